// Record arenas: a chunk is used again only once its writer has left it and every record cut from it is
// freed, by whichever thread; a writer that makes and frees as many records window after window keeps to
// the chunks of its first window.
#include "engine/messaging/RecordArena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "engine/messaging/PMSBuilders.h"

namespace {

using veltor::CRecordArena;

constexpr size_t kRecord = sizeof(PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX);
constexpr size_t kPerChunk = CRecordArena::kChunkBytes / ((kRecord + 63) / 64 * 64);

char* ChunkOf(const void* p) {
  return reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(p) & ~(CRecordArena::kChunkBytes - 1));
}

void FreeOnAnotherThread(const std::vector<void*>& records) {
  std::thread([&records] {
    for (void* p : records) veltor::ReleaseArenaRecord(p);
  }).join();
}

TEST(RecordArena, AChunkComesBackOnlyWhenLeftAndAllItsRecordsFreed) {
  auto writer = std::make_unique<CRecordArena>();
  std::vector<void*> first;
  for (size_t i = 0; i < kPerChunk; ++i) first.push_back(writer->Allocate(kRecord));
  ASSERT_NE(first.front(), nullptr);
  ASSERT_TRUE(veltor::InRecordArena(first.front()));
  char* chunk = ChunkOf(first.front());
  EXPECT_EQ(ChunkOf(first.back()), chunk);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first[0]) % 64, 0u);
  EXPECT_EQ(static_cast<char*>(first[1]) - static_cast<char*>(first[0]), 448);
  void* second = writer->Allocate(kRecord);  // the chunk is full: the writer leaves it
  EXPECT_NE(ChunkOf(second), chunk);

  // One record still out: the chunk stays away from every writer.
  void* last = first.back();
  first.pop_back();
  FreeOnAnotherThread(first);
  void* elsewhere;
  {
    CRecordArena other;
    elsewhere = other.Allocate(kRecord);
    EXPECT_NE(ChunkOf(elsewhere), chunk);
  }
  veltor::ReleaseArenaRecord(elsewhere);
  veltor::ReleaseArenaRecord(last);
  CRecordArena next;
  void* again = next.Allocate(kRecord);
  EXPECT_EQ(ChunkOf(again), chunk);
  veltor::ReleaseArenaRecord(again);
  veltor::ReleaseArenaRecord(second);
}

TEST(RecordArena, RecordsMadeAndFreedWindowAfterWindowTakeNoNewChunk) {
  CRecordArena writer;
  std::vector<void*> window;
  size_t chunksAfterFirst = 0;
  for (int w = 0; w < 40; ++w) {
    for (size_t i = 0; i < 3 * kPerChunk + 17; ++i) {
      void* p = writer.Allocate(kRecord);
      ASSERT_NE(p, nullptr);
      memset(p, w, kRecord);
      window.push_back(p);
    }
    FreeOnAnotherThread(window);
    window.clear();
    if (w == 0) chunksAfterFirst = CRecordArena::ChunksMade();
  }
  // The chunk being written and the ones the first window filled are all it takes.
  EXPECT_LE(CRecordArena::ChunksMade(), chunksAfterFirst + 1);
}

TEST(RecordArena, BuildersTakeTheArenaAndFreePMSGivesTheRecordBack) {
  CRecordArena writer;
  const timeval tv{100, 5};
  const IID guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  struct {
    uint32_t word = 5;
    char key[8] = "abcde";
  } wordkey;
  auto* rec = NewPMS_CGUMX_Copy(&guid, &tv, &wordkey, 5, &writer);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->head.msgsize, kRecord);
  EXPECT_STREQ(rec->key, "abcde");
  EXPECT_EQ(rec->values[31], 0);
  PMS_BATCH* batch = NewPMS_BATCH(4000, &writer);
  ASSERT_NE(batch, nullptr);
  EXPECT_TRUE(PMSBatchAppend(batch, &rec->head));
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer sees every record as a block of its own.
  EXPECT_FALSE(veltor::InRecordArena(rec));
#else
  EXPECT_TRUE(veltor::InRecordArena(rec));
  EXPECT_TRUE(veltor::InRecordArena(batch));
#endif
  // A copy of an arena record is the scalable allocator's.
  PMS_BASE* copy = ClonePMS(&rec->head);
  EXPECT_FALSE(veltor::InRecordArena(copy));
  FreePMS(copy);
  FreePMS(&rec->head);
  FreePMS(&batch->head);
}

}  // namespace
