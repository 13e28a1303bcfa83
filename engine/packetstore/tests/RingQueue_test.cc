#include "engine/packetstore/RingQueue.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/packetstore/tests/support/RingFixtures.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/reassembly/tests/support/FlowFixtures.h"

namespace {

using veltor::flow_test::FlowSlab;
using veltor::flow_test::Frame;
using veltor::packetpipe::CFilterRingQueue;
using veltor::packetpipe::CRingChunkQueue;
using veltor::packetpipe::CRingWriteChunk;

// Gives every datagram the disposition its frame asked for, in place of the rule chain: the ignore bit
// the capture sets is cleared unless the frame's own flags carry 0x80.
class Disposition : public veltor::packetpipe::CPacketFilter {
 public:
  Disposition() : CPacketFilter(parallel) {}
  const char* name() const override { return "test"; }
  veltor::packetpipe::CPipeContext* Process(veltor::packetpipe::CPipeContext& slab) override {
    for (size_t i = 0; i < slab.DatagramCount(); ++i) {
      CXDatagram* d = slab.DatagramAt(i);
      if (!(d->Flags() & 0x80)) d->ClearFlags(0x1);
    }
    return &slab;
  }
};

std::vector<Frame> Frames(int n, size_t bytes, uint32_t flags = 0x2) {
  std::vector<Frame> frames;
  for (int i = 0; i < n; ++i) {
    Frame f;
    f.bytes = veltor::flow_test::UdpPacket(0x0A000001, 1000, 0x0A000002, 53, std::string(bytes - 28, 'x'));
    f.linkType = 12;
    f.seconds = 2000 + i;
    f.flags = flags;
    frames.push_back(f);
  }
  return frames;
}

std::vector<std::unique_ptr<CRingWriteChunk>> Drain(CRingChunkQueue& queue) {
  std::vector<std::unique_ptr<CRingWriteChunk>> chunks;
  CRingWriteChunk* c = nullptr;
  while (queue.try_pop(c)) chunks.emplace_back(c);
  return chunks;
}

TEST(RingQueue, StoreLengths) {
  struct Case {
    uint32_t flags;
    uint32_t stored;  // of a 100-byte frame
  };
  const std::vector<Case> cases = {
      {0x2 | 0x1E0000, 100},  // full ignores the volume
      {0x8 | 0xE0000, 0},     // flowcap1m past its cap
      {0x8 | 0x60000, 100},   // not yet
      {0x40 | 0xE0000, 100},  {0x40 | 0x1E0000, 0}, {0x10 | 0x60000, 0}, {0x20 | 0x20000, 0}, {0x20, 100},
      {0x1 | 0x2, 0},         // ignore wins over every other bit
      {0x0, 100},             // no mode bit
      {0x4, 0},               // headers of a datagram no decoder walked: no layers, nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    veltor::flow_test::Packet p(veltor::flow_test::UdpPacket(1, 2, 3, 4, std::string(72, 'y')));
    p.d->ClearFlags(0x1);
    p.d->SetFlags(static_cast<int>(c.flags));
    EXPECT_EQ(CFilterRingQueue::StoreLength(*p.d), c.stored);
  }
}

TEST(RingQueue, SlabsBecomeChunks) {
  FlowSlab slab;
  Disposition dispose;
  CRingChunkQueue queue(100);
  CPMSQueue feedback(100);
  CFilterRingQueue stage(&queue, slab.ConfigPath(), CFilterRingQueue::kBlockingPush, true, &feedback);
  ASSERT_TRUE(stage.Enabled());

  // 64 frames of 1,514 bytes: 62 fill the chunk of 96,000 bytes, the 63rd closes it and starts the next.
  slab.Run({&dispose, &stage}, Frames(64, 1514), 64);
  auto chunks = Drain(queue);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0]->Capacity(), 96000u);
  EXPECT_EQ(chunks[0]->Count(), 62u);
  EXPECT_EQ(chunks[1]->Count(), 2u);
  EXPECT_EQ(chunks[1]->Window().from.tv_sec, 2062);
  auto page = slab.Page(CFilterRingQueue::kPage, CFilterRingQueue::kFields);
  EXPECT_EQ(page["push"], 64u);
  EXPECT_EQ(page["chunknomem"], 1u);
  EXPECT_EQ(page["slabbytes"], 64u * 1546);
  EXPECT_EQ(page["droppedpkts"], 0u);
  // The bytes queued reach the run statistics through the feedback queue.
  PMS_BASE* rec = nullptr;
  ASSERT_TRUE(feedback.try_pop(rec));
  EXPECT_EQ(reinterpret_cast<PMS_COUNTER_GROUP_UPDATE_STAT*>(rec)->value, 64u * 1546);
  EXPECT_EQ(reinterpret_cast<PMS_COUNTER_GROUP_UPDATE_STAT*>(rec)->meter, 14);
  EXPECT_STREQ(reinterpret_cast<PMS_COUNTER_GROUP_UPDATE_STAT*>(rec)->key, "inputfilter");
  FreePMS(rec);

  // Chunk sizes follow the slab: 7 datagrams 63,000 bytes, 8 datagrams 12,000 bytes.
  slab.Run({&dispose, &stage}, Frames(7, 100), 64);
  slab.Run({&dispose, &stage}, Frames(8, 100), 64);
  chunks = Drain(queue);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0]->Capacity(), 63000u);
  EXPECT_EQ(chunks[1]->Capacity(), 12000u);

  // A jumbo frame larger than a whole chunk gets one of its own size; its neighbours are kept too.
  std::vector<Frame> jumbo = Frames(8, 100);
  jumbo[3] = Frames(1, 20000)[0];
  slab.Run({&dispose, &stage}, jumbo, 64);
  chunks = Drain(queue);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0]->Count(), 3u);
  EXPECT_EQ(chunks[1]->Count(), 1u);
  EXPECT_EQ(chunks[1]->Capacity(), 20032u);
  EXPECT_EQ(chunks[2]->Count(), 4u);
  // Ignored and store-excluded datagrams: the first counted, the second not at all.
  std::vector<Frame> skipped = Frames(3, 100);
  skipped[0].flags = 0x80 | 0x2;  // keeps the ignore bit
  skipped[1].flags = 0x4000 | 0x2;
  const uint64_t before = slab.Page(CFilterRingQueue::kPage, CFilterRingQueue::kFields)["ignore"];
  slab.Run({&dispose, &stage}, skipped, 64);
  EXPECT_EQ(Drain(queue).at(0)->Count(), 1u);
  EXPECT_EQ(slab.Page(CFilterRingQueue::kPage, CFilterRingQueue::kFields)["ignore"], before + 1);
  while (feedback.try_pop(rec)) FreePMS(rec);
}

TEST(RingQueue, TryModeDropsARefusedChunkAndTheRestOfItsSlab) {
  FlowSlab slab;
  Disposition dispose;
  CRingChunkQueue queue(1);
  CPMSQueue feedback(100);
  queue.push(new CRingWriteChunk());  // the queue is full
  CFilterRingQueue stage(&queue, slab.ConfigPath(), CFilterRingQueue::kTryPush, true, &feedback);
  slab.Run({&dispose, &stage}, Frames(64, 1514), 64);
  auto page = slab.Page(CFilterRingQueue::kPage, CFilterRingQueue::kFields);
  EXPECT_EQ(page["drop"], 1u);
  EXPECT_EQ(page["droppedpkts"], 62u);
  EXPECT_EQ(page["push"], 63u);  // the 64th was never looked at
  // Reported even with nothing queued.
  PMS_BASE* rec = nullptr;
  ASSERT_TRUE(feedback.try_pop(rec));
  EXPECT_EQ(reinterpret_cast<PMS_COUNTER_GROUP_UPDATE_STAT*>(rec)->value, 0u);
  FreePMS(rec);
  EXPECT_EQ(Drain(queue).size(), 1u);
}

TEST(RingQueue, OffStagesPassSlabsThrough) {
  FlowSlab slab(std::map<std::string, std::string>{{"Ring/Enabled", "false"}});
  Disposition dispose;
  CRingChunkQueue queue(10);
  CFilterRingQueue off(&queue, slab.ConfigPath(), CFilterRingQueue::kBlockingPush, true);
  CFilterRingQueue refused(&queue, FlowSlab().ConfigPath(), CFilterRingQueue::kBlockingPush, false);
  EXPECT_FALSE(off.Enabled());
  EXPECT_FALSE(refused.Enabled());
  slab.Run({&dispose, &off, &refused}, Frames(5, 100), 64);
  EXPECT_EQ(queue.size(), 0);
  EXPECT_EQ(slab.Page(CFilterRingQueue::kPage, CFilterRingQueue::kFields)["push"], 0u);
}

TEST(RingQueue, DrainerWritesUntilTheNullChunk) {
  veltor::ring_test::RingContext ctx;
  CRingChunkQueue queue(10);
  auto a = std::make_unique<CRingWriteChunk>();
  a->InitBytes(10000);
  veltor::ring_test::FillChunk(*a, 3, 100, 5000);
  auto b = std::make_unique<CRingWriteChunk>();
  b->InitBytes(10000);
  veltor::ring_test::FillChunk(*b, 2, 100, 6000);
  queue.push(a.release());
  queue.push(nullptr);
  queue.push(b.release());
  std::string path;
  {
    veltor::packetpipe::CRingQDrainer drainer(ctx.configPath(), &queue, {});
    path = drainer.Complex()->Writer()->Path();
    drainer();
  }
  EXPECT_EQ(queue.size(), 1);  // the chunk after the stop request stays queued
  // The file holds chunk a only (read in clear is not possible: only the counts are checked here).
  const auto view = veltor::ring_test::ReadRingFile(path, "");
  ASSERT_EQ(view.blockMeta.size(), 1u);
  EXPECT_EQ(veltor::ring_test::U64(view.blockMeta[0], 16), 3u);
}

}  // namespace
