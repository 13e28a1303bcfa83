// The store reader over slices and the ring playback stage on stores that the packet store's own writer
// (CRingWComplex) writes into a context tree: several slices, one moved to the archive tier, one deleted.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/FileUtils.h"
#include "common/sqlite3x.h"
#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/packetstore/RingWComplex.h"
#include "engine/packetstore/tests/support/RingFixtures.h"
#include "engine/pluginhost/Datagram.h"
#include "tools/probe/CaptureFiles.h"
#include "tools/probe/RingPlayback.h"
#include "tools/probe/RingRComplex.h"

namespace {

using namespace veltor::packetpipe;
using veltor::test::CommandOutput;

// A packet as the tests compare it: seconds, microseconds, first byte after the IPv4 header's addresses.
using Seen = std::tuple<int64_t, int64_t, uint32_t>;

constexpr uint32_t kBytes = 5000;
constexpr int kPerChunk = 500;  // 2.5 MB: one chunk per 4 MiB block, two blocks per 8 MB file
// Chunk k starts at second kStarts[k] and comes from kHosts[k]; slices: {0,1} {2,3} {4,5} {6}.
const int64_t kStarts[] = {1000, 2000, 3000, 4000, 5000, 6000, 7000};
const uint32_t kHosts[] = {0x0A000001, 0x0A000002, 0x0A000003, 0x0A000004, 0x0A000005, 0x0A000006, 0x0A000007};

struct Store {
  veltor::test::ContextTree tree;
  std::vector<Seen> all;  // every packet written, in order, with the chunk number as third field

  explicit Store(int chunks = 7) {
    veltor::test::PrepareMeteringTree(tree);
    veltor::test::EnablePacketStore(tree, "slices phrase");
    tree.Set("Ring/FileSizeMB", "8");
    CRingWComplex complex(tree.config);
    for (int k = 0; k < chunks; ++k) {
      CRingWriteChunk chunk;
      chunk.InitBytes(static_cast<uint64_t>(kPerChunk) * (kBytes + 32));
      veltor::ring_test::FillChunk(chunk, kPerChunk, kBytes, kStarts[k], kHosts[k]);
      complex.WriteChunk(chunk);
      chunk.Free();
      for (int i = 0; i < kPerChunk; ++i) all.emplace_back(kStarts[k] + i, i, k);
    }
  }
  std::string Db() const { return tree.ringDir + "/METASLICE.SQDB"; }
  std::vector<std::string> Sql(const std::string& q) const { return veltor::ring_test::Sql(Db(), q); }
  std::vector<Seen> Expected(const CVeltTimeWindow& w) const {
    std::vector<Seen> out;
    for (const Seen& s : all)
      if (w.Contains(CVeltTime(static_cast<uint32_t>(std::get<0>(s)), static_cast<int32_t>(std::get<1>(s)))))
        out.push_back(s);
    return out;
  }
};

uint32_t ChunkOf(const CXDatagram& d) {
  const uint32_t host = static_cast<uint32_t>(d.m_packet[12]) << 24 | d.m_packet[13] << 16 | d.m_packet[14] << 8 |
                        d.m_packet[15];
  for (uint32_t k = 0; k < 7; ++k)
    if (kHosts[k] == host) return k;
  return 99;
}

std::vector<Seen> ReadWindow(CRingRComplex& reader, const CVeltTimeWindow& w) {
  std::vector<Seen> out;
  int located = 0;
  reader.LocateWindow(w);
  while (CXDatagram* d = reader.NextPacket(w, located, nullptr)) {
    out.emplace_back(d->m_seconds, d->m_microseconds, ChunkOf(*d));
    FreeDatagram(d);
  }
  return out;
}

CVeltTimeWindow Window(int32_t fs, int32_t fu, int32_t ts, int32_t tu) {
  return CVeltTimeWindow(CVeltTime(fs, fu), CVeltTime(ts, tu));
}

class RingRComplexTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { s_store = new Store(); }
  static void TearDownTestSuite() {
    delete s_store;
    s_store = nullptr;
  }
  static Store* s_store;
};
Store* RingRComplexTest::s_store = nullptr;

TEST_F(RingRComplexTest, WindowsInsideAcrossAndPastTheSlices) {
  Store& store = *s_store;
  ASSERT_EQ(store.Sql("SELECT COUNT(*) FROM SLICES;"), std::vector<std::string>{"4"});
  const struct {
    const char* what;
    CVeltTimeWindow window;
  } cases[] = {
      {"inside one block", Window(1100, 0, 1200, 0)},
      {"from a block's last packet to the next block's first", Window(1499, 499, 2000, 0)},
      {"one microsecond short at both ends", Window(1499, 500, 1999, 999999)},
      {"across two slices", Window(1400, 0, 3100, 0)},
      {"before the oldest slice", Window(0, 0, 1050, 0)},
      {"past the last packet", Window(6400, 0, 9000, 0)},
      {"the whole store", Window(0, 0, 99999, 0)},
      {"a gap between blocks", Window(1600, 0, 1700, 0)},
      {"a gap between slices", Window(2600, 0, 2900, 0)},
  };
  for (const auto& c : cases) {
    CRingRComplex reader(store.tree.config, {});
    EXPECT_EQ(ReadWindow(reader, c.window), store.Expected(c.window)) << c.what;
  }
  CRingRComplex reader(store.tree.config, {});
  EXPECT_EQ(veltor::test::ThrownText([&] { reader.LocateWindow(Window(8000, 0, 9000, 0)); }),
            "No slice of the packet store " + store.tree.ringDir + " holds the window of seconds 8000 to 9000");
}

// Slices moved to another tier are read where they lie; a deleted slice is passed over; block rules skip
// the blocks of other hosts without decrypting them.
TEST_F(RingRComplexTest, ArchivedAndDeletedSlicesAndBlockRules) {
  Store store;
  const std::string name = store.Sql("SELECT NAME FROM SLICES WHERE id = 2;").at(0);
  MiscUtils::EnsureDirExists(store.tree.ringDir + "/archive");
  ASSERT_EQ(rename((store.tree.ringDir + "/oper/" + name).c_str(), (store.tree.ringDir + "/archive/" + name).c_str()), 0);
  store.Sql("UPDATE SLICES SET STATUS = 'archive' WHERE id = 2;");
  const CVeltTimeWindow all = Window(0, 0, 99999, 0);
  {
    CRingRComplex reader(store.tree.config, {});
    EXPECT_EQ(ReadWindow(reader, all), store.Expected(all));
  }
  {
    // Rules of chunk 3's host: only its block is entered, in slice 2 (archived).
    BlockBitmapRuleList rules;
    rules.push_back({kHosts[3], 0, 0, 0, 1});
    CRingRComplex reader(store.tree.config, rules);
    std::vector<Seen> want;
    for (const Seen& s : store.all)
      if (std::get<2>(s) == 3) want.push_back(s);
    EXPECT_EQ(ReadWindow(reader, all), want);
  }
  // Slice 3 gone, row and file: the walk goes from slice 2 to slice 4.
  const std::string third = store.Sql("SELECT STATUS || '/' || NAME FROM SLICES WHERE id = 3;").at(0);
  unlink((store.tree.ringDir + "/" + third).c_str());
  store.Sql("DELETE FROM SLICES WHERE id = 3;");
  {
    veltor::test::TempDir dir;
    veltor::test::LogCapture log(dir / "log");
    CRingRComplex reader(store.tree.config, {});
    std::vector<Seen> want;
    for (const Seen& s : store.all)
      if (std::get<2>(s) != 4 && std::get<2>(s) != 5) want.push_back(s);
    EXPECT_EQ(ReadWindow(reader, all), want);
    EXPECT_TRUE(log.Has("Ring Move (File does not exist)  error f="));
  }
  // The first slice's file gone but its row kept: positioning passes over it, and the window that starts
  // there is read from the next slice on.
  const std::string first = store.Sql("SELECT STATUS || '/' || NAME FROM SLICES WHERE id = 1;").at(0);
  unlink((store.tree.ringDir + "/" + first).c_str());
  {
    CRingRComplex reader(store.tree.config, {});
    EXPECT_EQ(reader.CurrentSlice(), 2);
    const CVeltTimeWindow w = Window(1000, 0, 3100, 0);
    int located = 0;
    std::vector<Seen> got;
    while (CXDatagram* d = reader.NextPacket(w, located, nullptr)) {
      got.emplace_back(d->m_seconds, d->m_microseconds, ChunkOf(*d));
      FreeDatagram(d);
    }
    std::vector<Seen> want;
    for (const Seen& s : store.Expected(w))
      if (std::get<2>(s) >= 2) want.push_back(s);
    EXPECT_EQ(got, want);
    EXPECT_EQ(located, 2);
  }
}

TEST(RingRComplex, EmptyStoreAndPassPhrases) {
  veltor::test::ContextTree tree;
  veltor::test::EnablePacketStore(tree, "x");
  { CRingWComplex layout(tree.config); }
  veltor::ring_test::Sql(tree.ringDir + "/METASLICE.SQDB", "DELETE FROM SLICES;");
  // A store the engine made but wrote no slice in yet is said as such, not as a window with nothing to read.
  EXPECT_EQ(veltor::test::ThrownText([&] { CRingRComplex reader(tree.config, {}); }),
            "The packet store " + tree.ringDir + " holds no slices (" + tree.ringDir + "/METASLICE.SQDB has no slice)");
  // A file of comments holds no pass phrase: the reader refuses the store, as its writer does.
  const std::string passFile = tree.config.substr(0, tree.config.rfind('/')) + "/ringpass.txt";
  veltor::test::WriteFile(passFile, "# one\n# two\n");
  veltor::test::TempDir dir;
  veltor::test::LogCapture log(dir / "log");
  EXPECT_EQ(veltor::test::ThrownText([&] { CRingRComplex reader(tree.config, {}); }),
            "Error loading ring configuration parameters: the pass phrase file " + passFile +
                " holds no pass phrase (its first line that is no comment is empty or missing)");
  EXPECT_TRUE(log.Has("Ring: Unable to read passphrase file " + passFile));
  EXPECT_TRUE(log.Has("Ring: Cannot continue due to error loading ring security parameters"));
  // A FIFO that nobody writes would hold the read for ever.
  ASSERT_EQ(unlink(passFile.c_str()), 0);
  ASSERT_EQ(mkfifo(passFile.c_str(), 0600), 0);
  EXPECT_EQ(veltor::test::ThrownText([&] { CRingRComplex reader(tree.config, {}); }),
            "Error loading ring configuration parameters: the pass phrase file " + passFile +
                " cannot be read: not a regular file");
  EXPECT_TRUE(log.Has("Ring: Unable to read passphrase file " + passFile + " (not a regular file)"));
}

// The playback stage called as the pipeline's workers call it, the janitor's part done by the test.
class PlaybackTest : public RingRComplexTest {
 protected:
  // Runs the stage to its end; per slab handed on: its datagram count and whether it is marked last.
  std::vector<std::pair<size_t, bool>> Run(CFilterRingPlayback& stage, std::vector<Seen>* seen = nullptr,
                                           int stopAfter = -1) {
    std::vector<std::pair<size_t, bool>> slabs;
    while (void* item = stage(nullptr)) {
      auto& slab = *static_cast<CPipeContext*>(item);
      slabs.emplace_back(slab.DatagramCount(), slab.EndOfInput());
      for (size_t i = 0; seen && i < slab.DatagramCount(); ++i)
        seen->emplace_back(slab.DatagramAt(i)->m_seconds, slab.DatagramAt(i)->m_microseconds, ChunkOf(*slab.DatagramAt(i)));
      if (static_cast<int>(slabs.size()) == stopAfter) slab.RequestStop();
      slab.ClearSlab();
      slab.MarkFree();
      if (slabs.size() > 1000) break;
    }
    return slabs;
  }
};

TEST_F(PlaybackTest, SlabsOfTheGrainUntilTheWindowEnds) {
  Store& store = *s_store;
  store.tree.Set("Tuning/GrainSize", "100");
  store.tree.Set("Tuning/InflightTokens", "2");
  using Slabs = std::vector<std::pair<size_t, bool>>;
  veltor::test::TempDir dir;
  {
    veltor::test::LogCapture log(dir / "short");
    CFilterRingPlayback stage(store.tree.config, Window(1000, 0, 1049, 49), {}, nullptr);
    EXPECT_EQ(stage.GrainSize(), 100);
    EXPECT_EQ(stage.Tokens(), 2);
    EXPECT_EQ(Run(stage), (Slabs{{50, true}}));
    EXPECT_EQ(stage(nullptr), nullptr);
    EXPECT_TRUE(log.Has("FilterRingPlayback: Reached End of Window. Stopping pipeline.Playedpkts=50"));
  }
  {
    // Exactly two grains (seconds 1000.0 to 1199.000199): the full slabs go on unmarked, an empty one ends.
    CFilterRingPlayback stage(store.tree.config, Window(1000, 0, 1199, 500), {}, nullptr);
    EXPECT_EQ(Run(stage), (Slabs{{100, false}, {100, false}, {0, true}}));
  }
  {
    // Across slices, every packet once and in order.
    const CVeltTimeWindow w = Window(1300, 0, 4100, 0);
    std::vector<Seen> seen;
    CFilterRingPlayback stage(store.tree.config, w, {}, nullptr);
    Run(stage, &seen);
    EXPECT_EQ(seen, store.Expected(w));
    EXPECT_EQ(stage.Played(), seen.size());
  }
  {
    // A stop asked on the first slab ends the input at the next call, whichever slab it takes.
    veltor::test::LogCapture log(dir / "stop");
    CFilterRingPlayback stage(store.tree.config, Window(0, 0, 99999, 0), {}, nullptr);
    EXPECT_EQ(Run(stage, nullptr, 1), (Slabs{{100, false}, {0, true}}));
    EXPECT_TRUE(log.Has("FilterRingPlayback : Downstream filter requested terminate"));
  }
  EXPECT_THROW(CFilterRingPlayback(store.tree.config, Window(9000, 0, 9999, 0), {}, nullptr), std::domain_error);
}

// A read that fails on the way (the slices database gone when the next slice is looked up) ends the input
// in a worker group: the slab in hand goes on marked last, the group drains, and the failure is kept.
TEST_F(PlaybackTest, AFailedReadEndsTheInputAsAFailure) {
  Store& store = *s_store;
  store.tree.Set("Tuning/GrainSize", "100");
  store.tree.Set("Tuning/InflightTokens", "2");
  const std::string db = store.Db(), away = store.Db() + ".away";
  {
    CFilterRingPlayback stage(store.tree.config, Window(0, 0, 99999, 0), {}, nullptr);
    ASSERT_EQ(rename(db.c_str(), away.c_str()), 0);
    CFilterJanitor janitor;
    newpipe::worker_group group;
    group.add_filter(stage);
    group.add_filter(janitor);
    group.run(2);
    // The reader made no database in the store's place.
    EXPECT_NE(access(db.c_str(), F_OK), 0);
    ASSERT_EQ(rename(away.c_str(), db.c_str()), 0);
    EXPECT_TRUE(stage.Failed());
    EXPECT_EQ(stage.FailureText(), "The packet store " + store.tree.ringDir + " holds no slices (" + db +
                                       ": No such file or directory)");
    // Slice 1 whole (two chunks), nothing after it.
    EXPECT_EQ(stage.Played(), 2u * kPerChunk);
    for (size_t i = 0; i < stage.Ring().size(); ++i) EXPECT_TRUE(stage.Ring()[i].IsFree()) << i;
  }
  // A copy of a reader reads the slice it stood on again, without the rules.
  BlockBitmapRuleList rules;
  rules.push_back({kHosts[1], 0, 0, 0, 1});
  CRingRComplex reader(store.tree.config, rules);
  reader.LocateWindow(Window(4000, 0, 4100, 0));
  CRingRComplex copy(reader);
  EXPECT_EQ(copy.CurrentSlice(), 2);
  const CVeltTimeWindow w = Window(3000, 0, 3010, 0);
  int located = 0;
  std::vector<Seen> got;
  while (CXDatagram* d = copy.NextPacket(w, located, nullptr)) {
    got.emplace_back(d->m_seconds, d->m_microseconds, ChunkOf(*d));
    FreeDatagram(d);
  }
  EXPECT_EQ(got, store.Expected(w));
}

}  // namespace
