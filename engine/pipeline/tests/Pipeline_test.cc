// Whole packet pipelines: a real capture (made by curl and dig on loopback) replayed through capture, parse,
// meter, feedback, output and janitor stages on several workers, into back-end queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <sstream>

#include "common/tests/support/TestSupport.h"
#include "engine/pipeline/MsgSponge.h"
#include "engine/pipeline/tests/support/PipelineRig.h"

namespace veltor::test {
namespace {

using namespace veltor::packetpipe;

const std::string kCapture = VELTOR_SOURCE_DIR "/common/tests/data/loopback-http-dns.pcap";

// Packets per source address as tshark counts them.
std::map<std::string, int> TsharkSources(int loops) {
  std::map<std::string, int> counts;
  std::istringstream lines(CommandOutput("tshark -r '" + kCapture + "' -T fields -e ip.src -e ipv6.src 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address;
    while (fields >> address) counts[address] += loops;
  }
  return counts;
}

// Runs the stages, in order, on `workers` workers; gives the faults the workers met.
uint64_t RunStages(std::initializer_list<newpipe::filter*> stages, int workers) {
  newpipe::worker_group group;
  for (newpipe::filter* f : stages) group.add_filter(*f);
  group.run(workers);
  return group.faults().stage_exceptions.load();
}

struct PipeRig {
  TempDir logDir;
  LogCapture log{logDir / "engine.log"};
  HostTree tree{{}};
  std::unique_ptr<CXPlugInManager> manager = std::make_unique<CXPlugInManager>(tree.config, -1);
  std::vector<Frame> frames = ReadFrames(kCapture);
  TestStatsEngines engines;
};

// Sums a per-queue counter of the output page over every slab of the ring.
uint64_t PageSum(CSlabRing& ring, const char* page, const FilterStatField* fields, int q, int slot) {
  uint64_t sum = 0;
  for (size_t i = 0; i < ring.size(); ++i) sum += ring[i].GetFilterStats(page, fields)[4 * q + slot];
  return sum;
}

TEST(Pipeline, EveryRecordArrivesOnceBeforeTheEndInOfflineMode) {
  PipeRig run;
  const int loops = 40, queues = 4;
  CPMSQueueArray frontEnd(1);
  CAnalysisQueues analysis(queues, 16);  // small: the output waits for room
  // The back end's feedback: plain records and group sets, drained into the slabs and delivered too.
  CPMSQueue feedback(100);
  const timeval zero{0, 0};
  int fed = 0;
  for (int i = 0; i < 20; ++i) {
    char key[16];
    snprintf(key, sizeof key, "FB%04d", fed++);
    PMS_BASE* plain = NewPMS_CGU(&kSeqGroup, key, 0, &zero, 1);
    if (i % 2 == 0) {
      feedback.push(plain);
      continue;
    }
    PMS_BASE* inner[] = {plain};
    feedback.push(NewPMS_GROUPSET(&kSeqGroup, &zero, 1, inner));
    FreePMS(plain);
  }
  ReplayCapture capture(run.manager.get(), &run.frames, loops, 16, 6, &frontEnd);
  CFilterGPU parse;
  CFilterGCU meter;
  CFilterFBQ fbq("", &feedback, 500);
  CFilterMsgOutput output(queues, analysis.Queues(), 0);
  CFilterJanitor janitor;
  BackEnds backEnds(analysis);
  EXPECT_EQ(RunStages({&capture, &parse, &meter, &fbq, &output, &janitor}, 6), 0u);
  backEnds.Join();

  const uint32_t total = capture.Total();
  std::map<std::string, int> sources;
  uint64_t sequenced = 0;
  for (int q = 0; q < queues; ++q) {
    EXPECT_EQ(backEnds[q].ends, 1) << "queue " << q;
    EXPECT_EQ(backEnds[q].afterEnd, 0) << "queue " << q;
    for (const auto& [key, n] : backEnds[q].sequence) {
      EXPECT_EQ(n, 1) << key;
      // Records of one key always reach the same queue.
      EXPECT_EQ(PMSKeyHash(key.c_str()) & (queues - 1), q) << key;
      ++sequenced;
    }
    for (const auto& [address, n] : backEnds[q].sources) sources[address] += n;
  }
  EXPECT_EQ(sequenced, total + fed);
  EXPECT_EQ(feedback.size(), 0);
  EXPECT_EQ(sources, TsharkSources(loops));
  uint64_t packets = 0;
  for (size_t i = 0; i < capture.Ring()->size(); ++i)
    packets += (*capture.Ring())[i].GetFilterStats(CFilterGCU::kPage, CFilterGCU::kFields)[CFilterGCU::kPackets];
  EXPECT_EQ(packets, total);
  for (int q = 0; q < queues; ++q) EXPECT_EQ(PageSum(*capture.Ring(), CFilterMsgOutput::kPage, CFilterMsgOutput::kFields, q, kDrops), 0u);
}

TEST(Pipeline, LiveModeDeliversOrCountsEveryRecord) {
  for (bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batch output" : "single output");
    PipeRig run;
    const int loops = 30, queues = 2;
    CPMSQueueArray frontEnd(1);
    CAnalysisQueues analysis(queues, 8);
    const int grain = 16, tokens = 4;
    ReplayCapture capture(run.manager.get(), &run.frames, loops, grain, tokens, &frontEnd);
    CFilterGPU parse;
    CFilterGCU meter;
    std::unique_ptr<CFilterMsgOutput> output;
    const char* page = batched ? CFilterMsgOutputBatch::kPage : CFilterMsgOutput::kPage;
    const FilterStatField* fields = batched ? CFilterMsgOutputBatch::kFields : CFilterMsgOutput::kFields;
    if (batched)
      output = std::make_unique<CFilterMsgOutputBatch>(queues, analysis.Queues(), 512);
    else
      output = std::make_unique<CFilterMsgOutput>(queues, analysis.Queues(), 1);
    CFilterJanitor janitor;
    // The consumers start once a slab filled after both queues were full has come back from the output: the
    // ring gives out a slab only when one is free, so `tokens` + 1 more slabs taken means one of the later
    // ones passed the output while the queues were full, and drops are certain.
    std::atomic<bool> gate{false};
    std::thread opener([&] {
      const int slabs = static_cast<int>((capture.Total() + grain - 1) / grain);
      auto allTaken = [&] { return capture.slabsTaken.load() >= slabs; };
      while ((analysis[0].size() < 8 || analysis[1].size() < 8) && !allTaken()) std::this_thread::yield();
      const int full = capture.slabsTaken.load();
      while (capture.slabsTaken.load() < full + tokens + 1 && !allTaken()) std::this_thread::yield();
      gate = true;
    });
    BackEnds backEnds(analysis, &gate);
    RunStages({&capture, &parse, &meter, output.get(), &janitor}, 4);
    opener.join();
    backEnds.Join();

    uint64_t delivered = 0, pushed = 0, drops = 0;
    for (int q = 0; q < queues; ++q) {
      EXPECT_EQ(backEnds[q].ends, 1);
      EXPECT_EQ(backEnds[q].afterEnd, 0);
      delivered += backEnds[q].records;
      pushed += PageSum(*capture.Ring(), page, fields, q, kPushed);
      drops += PageSum(*capture.Ring(), page, fields, q, kDrops);
    }
    // Each frame gives a sequence record and one source record (IPv4 or IPv6).
    const uint64_t records = 2ull * capture.Total();
    EXPECT_EQ(delivered, pushed);
    EXPECT_GT(drops, 0u);
    EXPECT_EQ(delivered + drops, records);
  }
}

// A stage before the output that holds the first slab back until every other record has arrived: the end
// record must still come after the held slab's records.
class HoldFirst final : public CPacketFilter {
 public:
  HoldFirst(BackEnds*& backEnds, uint64_t release) : CPacketFilter(parallel), m_backEnds(backEnds), m_release(release) {}
  CPipeContext* Process(CPipeContext& slab) override {
    bool expected = false;
    if (m_held.compare_exchange_strong(expected, true)) {
      const uint64_t mine = 2 * slab.DatagramCount();
      while (m_backEnds->Received() < m_release - mine) std::this_thread::yield();
    }
    return &slab;
  }

 private:
  BackEnds*& m_backEnds;
  uint64_t m_release;
  std::atomic<bool> m_held{false};
};

TEST(Pipeline, TheEndWaitsForSlabsStillInFlight) {
  PipeRig run;
  const int loops = 4, queues = 2;
  CPMSQueueArray frontEnd(1);
  CAnalysisQueues analysis(queues, 100000);
  ReplayCapture capture(run.manager.get(), &run.frames, loops, 8, 4, &frontEnd);
  CFilterGPU parse;
  CFilterGCU meter;
  BackEnds* backEndsRef = nullptr;
  HoldFirst hold(backEndsRef, 2ull * capture.Total());
  CFilterMsgOutput output(queues, analysis.Queues(), 1);
  CFilterJanitor janitor;
  BackEnds backEnds(analysis);
  backEndsRef = &backEnds;
  RunStages({&capture, &parse, &meter, &hold, &output, &janitor}, 4);
  backEnds.Join();
  uint64_t delivered = 0;
  for (int q = 0; q < queues; ++q) {
    EXPECT_EQ(backEnds[q].afterEnd, 0);
    delivered += backEnds[q].records;
  }
  EXPECT_EQ(delivered, 2ull * capture.Total());
}

// Throws on every third slab it sees.
class Flaky final : public CPacketFilter {
 public:
  Flaky() : CPacketFilter(parallel) {}
  CPipeContext* Process(CPipeContext& slab) override {
    if (++m_calls % 3 == 0) throw std::runtime_error("flaky stage");
    return &slab;
  }

 private:
  std::atomic<int> m_calls{0};
};

TEST(Pipeline, AThrowingStageIsLoggedAndCountedAndLosesNothing) {
  PipeRig run;
  const int loops = 10, queues = 1;
  CPMSQueueArray frontEnd(1);
  CAnalysisQueues analysis(queues, 100000);
  ReplayCapture capture(run.manager.get(), &run.frames, loops, 8, 3, &frontEnd);
  CFilterGPU parse;
  CFilterGCU meter;
  Flaky flaky;
  CFilterMsgOutput output(queues, analysis.Queues(), 0);
  CFilterJanitor janitor;
  BackEnds backEnds(analysis);
  const uint64_t faults = RunStages({&capture, &parse, &meter, &flaky, &output, &janitor}, 3);
  backEnds.Join();
  EXPECT_EQ(faults, static_cast<uint64_t>(capture.slabsTaken.load() / 3));
  EXPECT_EQ(backEnds[0].sequence.size(), capture.Total());
  EXPECT_EQ(backEnds[0].ends, 1);
  EXPECT_TRUE(run.log.Has("[PIPELINE] Stage stage failed: flaky stage"));
}

TEST(Pipeline, OfflineOutputWaitsOutAGlobalFlush) {
  PipeRig run;
  CPMSQueueArray frontEnd(1);
  CAnalysisQueues analysis(1, 100000);
  ReplayCapture capture(run.manager.get(), &run.frames, 1, 8, 2, &frontEnd);
  CFilterGPU parse;
  CFilterGCU meter;
  CFilterMsgOutput output(1, analysis.Queues(), 0);
  CFilterJanitor janitor;
  GlobalFlushCounter() = 1;
  newpipe::worker_group group;
  for (newpipe::filter* f : std::initializer_list<newpipe::filter*>{&capture, &parse, &meter, &output, &janitor})
    group.add_filter(*f);
  group.start(2);
  // Both slabs are taken and stuck before the output while the flush runs.
  while (capture.slabsTaken.load() < 2) std::this_thread::yield();
  EXPECT_EQ(analysis[0].size(), 0);
  GlobalFlushCounter() = 0;
  GlobalFlushCounter().notify_all();
  group.join();
  BackEnds backEnds(analysis);
  backEnds.Join();
  EXPECT_EQ(backEnds[0].sequence.size(), capture.Total());
  EXPECT_EQ(backEnds[0].ends, 1);
}

// Holds the slab with datagram `held` before the sponge until `overtaken` (a later slab's records reached
// every queue), or until a later slab waits for the earlier ones to be out, which it then does for this one.
class HoldSliceEnd final : public CPacketFilter {
 public:
  HoldSliceEnd(uint32_t held, std::function<bool()> overtaken)
      : CPacketFilter(parallel), m_held(held), m_overtaken(std::move(overtaken)) {}
  CPipeContext* Process(CPipeContext& slab) override {
    if (slab.DatagramCount() == 0) return &slab;
    const uint32_t first = slab.DatagramAt(0)->m_captureFlags;
    if (m_held < first || m_held >= first + slab.DatagramCount()) return &slab;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!m_overtaken() && slab.Ring()->SlabsWaitingForEarlier() == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no later slab reached the sponge while datagram " << m_held << " was held";
        break;
      }
      std::this_thread::yield();
    }
    return &slab;
  }

 private:
  uint32_t m_held;
  std::function<bool()> m_overtaken;
};

// Per queue, the counter updates of the sequence and source groups in the order they arrived, with the flush
// slice of each (slices of `length` seconds from `start`), popped by a consumer per queue until the end record.
class SliceArrivals {
 public:
  SliceArrivals(CAnalysisQueues& analysis, int queues, int64_t start, int64_t length)
      : m_arrivals(static_cast<size_t>(queues)), m_latest(static_cast<size_t>(queues)) {
    for (int q = 0; q < queues; ++q)
      m_consumers.emplace_back([&analysis, this, q, start, length] {
        for (;;) {
          PMS_BASE* rec = nullptr;
          analysis[q].pop(rec);
          const bool end = rec->msgtype == PM_PIPE_SHUTDOWN;
          if (rec->msgtype == PM_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX) {
            const auto* mx = reinterpret_cast<const PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX*>(rec);
            const int64_t slice = start + (rec->tv.tv_sec - start) / length * length;
            m_arrivals[q].push_back({slice, IsEqualIID(rec->guid, kSeqGroup), mx->key, mx->values[0]});
            if (slice > m_latest[q].load()) m_latest[q].store(slice);
          }
          FreePMS(rec);
          if (end) return;
        }
      });
  }
  ~SliceArrivals() { Join(); }
  // Whether every queue has had an update of a slice after `slice`.
  bool AllPast(int64_t slice) const {
    return std::all_of(m_latest.begin(), m_latest.end(), [&](const auto& latest) { return latest.load() > slice; });
  }
  void Join() {
    for (auto& c : m_consumers)
      if (c.joinable()) c.join();
  }
  // Once joined: each queue had every slice's updates before the next slice's, each of the `total` datagrams
  // was sequenced once in its own slice (`sliceOf`), and each slice's source updates count its packets.
  void Check(uint32_t total, const std::function<int64_t(uint32_t)>& sliceOf) const {
    std::map<int64_t, int64_t> sourcePackets;  // slice -> packets counted per source address
    std::set<uint32_t> sequenced;
    for (size_t q = 0; q < m_arrivals.size(); ++q) {
      int64_t previous = 0;
      for (const Arrival& a : m_arrivals[q]) {
        EXPECT_GE(a.slice, previous) << "queue " << q << ": a record of slice " << a.slice << " after one of "
                                     << previous;
        previous = std::max(previous, a.slice);
        if (!a.sequence) {
          sourcePackets[a.slice] += a.value;
          continue;
        }
        const uint32_t n = static_cast<uint32_t>(std::stoul(a.key, nullptr, 16));
        EXPECT_TRUE(sequenced.insert(n).second) << "datagram " << n << " metered twice";
        EXPECT_EQ(a.slice, sliceOf(n)) << "datagram " << n;
      }
    }
    EXPECT_EQ(sequenced.size(), total);
    // Every frame has one IPv4 or IPv6 source.
    std::map<int64_t, int64_t> packets;
    for (uint32_t n = 0; n < total; ++n) ++packets[sliceOf(n)];
    EXPECT_EQ(sourcePackets, packets);
  }

 private:
  struct Arrival {
    int64_t slice;
    bool sequence;
    std::string key;
    int64_t value;
  };
  std::vector<std::vector<Arrival>> m_arrivals;
  std::vector<std::atomic<int64_t>> m_latest;
  std::vector<std::thread> m_consumers;
};

// The slabs of a ring run only the sequence and source groups.
void SequenceAndSourcesOnly(CSlabRing& ring) {
  for (size_t i = 0; i < ring.size(); ++i) {
    CActiveGuidTable& groups = ring[i].ActiveGuids();
    groups.Clear();
    groups.AddGuids({kSeqGroup, kSourceGroup}, CActiveGuidTable::kCounterKind);
    groups.ResolveTies();
  }
}

// Slabs overtake one another between stages. With the meter pipes' 60 s flush slices, a sponge window longer
// than the capture, eight workers and the last slab of a slice held back before the sponge, each queue still
// gets every slice's records before the next slice's, each update stamped in the slice of its packet.
TEST(Pipeline, EveryUpdateReachesItsQueueInTheSliceOfItsPacket) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two hardware threads";
  PipeRig run;
  AccumulatingStatsEngines accumulating;
  constexpr int kQueues = 2, kGrain = 6, kWorkers = 8;
  constexpr uint32_t kPerSlice = 64;  // slices start in mid-slab and on a fresh slab
  constexpr int64_t kStart = 1800000000, kSlice = 60;
  auto sliceOf = [](uint32_t n) { return kStart + kSlice * (n / kPerSlice); };
  CPMSQueueArray frontEnd(1);
  CAnalysisQueues analysis(kQueues, 100000);
  ReplayCapture capture(run.manager.get(), &run.frames, 20, kGrain, kWorkers, &frontEnd);
  capture.SetClock([&](uint32_t n) { return timeval{sliceOf(n) + (n % kPerSlice) / 2, static_cast<suseconds_t>(n)}; });
  capture.Prepare();
  SequenceAndSourcesOnly(*capture.Ring());
  const uint32_t total = capture.Total();
  ASSERT_GT(total, 4 * kPerSlice);

  SliceArrivals arrivals(analysis, kQueues, kStart, kSlice);
  const uint32_t held = 2 * kPerSlice - 1;
  CFilterGPU parse;
  CFilterGCU meter;
  HoldSliceEnd hold(held, [&] { return arrivals.AllPast(sliceOf(held)); });
  CFilterMsgSponge sponge(300, kSlice);
  CFilterMsgOutput output(kQueues, analysis.Queues(), 0);
  CFilterJanitor janitor;
  EXPECT_EQ(RunStages({&capture, &parse, &meter, &hold, &sponge, &output, &janitor}, kWorkers), 0u);
  arrivals.Join();
  arrivals.Check(total, sliceOf);
}

// Holds the first slab before the sponge until the next one has been taken: the next slab then goes to
// another slab context, whatever worker takes it.
class HoldFirstUntilTaken final : public CPacketFilter {
 public:
  explicit HoldFirstUntilTaken(const std::atomic<int>& taken) : CPacketFilter(parallel), m_taken(taken) {}
  CPipeContext* Process(CPipeContext& slab) override {
    if (slab.DatagramCount() == 0 || slab.DatagramAt(0)->m_captureFlags != 0) return &slab;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (m_taken.load() < 2) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the second slab was not taken while the first was held";
        break;
      }
      std::this_thread::yield();
    }
    return &slab;
  }

 private:
  const std::atomic<int>& m_taken;
};

// The smallest import whose end opens a slice: three packets in one slab, then the last slab with two packets
// of the next slice, taken while the first is still in flight (so its updates wait in another slab context's
// table). Each queue still gets the first slice's updates before the last slab's, each in its own slice.
TEST(Pipeline, TheLastSlabsNewSliceComesAfterTheUpdatesOfTheSliceBefore) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two hardware threads";
  PipeRig run;
  AccumulatingStatsEngines accumulating;
  constexpr int kQueues = 2;
  constexpr int64_t kStart = 1800000000, kSlice = 60;
  // T + 52 s, + 0.25 s, + 0.5 s; then T + 62.2 s and + 62.21 s, in the next slice.
  const std::vector<timeval> stamps = {{kStart + 52, 0}, {kStart + 52, 250000}, {kStart + 52, 500000},
                                       {kStart + 62, 200000}, {kStart + 62, 210000}};
  auto sliceOf = [&](uint32_t n) { return kStart + (stamps[n].tv_sec - kStart) / kSlice * kSlice; };
  run.frames.resize(stamps.size());
  CPMSQueueArray frontEnd(1);
  CAnalysisQueues analysis(kQueues, 100000);
  ReplayCapture capture(run.manager.get(), &run.frames, 1, 3, 2, &frontEnd);
  capture.SetClock([&](uint32_t n) { return stamps[n]; });
  capture.Prepare();
  SequenceAndSourcesOnly(*capture.Ring());

  SliceArrivals arrivals(analysis, kQueues, kStart, kSlice);
  CFilterGPU parse;
  CFilterGCU meter;
  HoldFirstUntilTaken hold(capture.slabsTaken);
  CFilterMsgSponge sponge(300, kSlice);
  CFilterMsgOutput output(kQueues, analysis.Queues(), 0);
  CFilterJanitor janitor;
  EXPECT_EQ(RunStages({&capture, &parse, &meter, &hold, &sponge, &output, &janitor}, 2), 0u);
  arrivals.Join();
  arrivals.Check(static_cast<uint32_t>(stamps.size()), sliceOf);
}

}  // namespace
}  // namespace veltor::test
