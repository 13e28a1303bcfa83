#include "engine/engines/PipeMeter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"
#include "engine/EngineGlobals.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/TrafficDB.h"
#include "engine/pipeline/MsgOutputStages.h"
#include "engine/metering/tests/support/ConfigDb.h"
#include "engine/metering/tests/support/TrafDBRig.h"
#include "sdk/VeltorHash.h"

namespace {

using namespace veltor::meterpipe;
using veltor::test::CounterGroupRow;
using veltor::test::CounterVarsRows;
using veltor::test::LogCapture;
using veltor::test::TrafDBRig;

const char* const kHostsText = "{AAAA0001-0000-0000-0000-000000000001}";
const GUID kHosts = MiscUtils::ParseGUIDString(kHostsText);

// The back end of a meter pipe over a test rig's traffic database (which flushes into the rig's sink).
struct RigBackend : IMeterBackend {
  RigBackend(TrafDBRig& r, bool& f) : rig(r), final(f) {}
  CXTrafDB& TrafDB() override { return *rig.trafdb; }
  void SetFinalFlush() override { final = true; }
  bool FinalFlush() const override { return final; }
  void SetFlushDue(const timeval& due) override { rig.engine->SetFlushDue(due); }
  TrafDBRig& rig;
  bool& final;  // outlives the back end, which goes with its meter pipe
};

struct Pipe {
  // `top` keys of each meter are the group's toppers (none by default).
  explicit Pipe(int top = 0)
      : rig(CounterGroupRow(kHostsText, "Hosts2") + CounterVarsRows(kHostsText, "22", top), "0", {},
            "<StatsEngine><SQLInsertThresholdMSecs>60000</SQLInsertThresholdMSecs></StatsEngine>") {
    g_strProbeID = "probe-7";
    veltor::test::PinTimeZone("UTC");
    backends = [this](const std::string&, const std::string& id, CPMSQueue*) {
      EXPECT_EQ(id, "0");
      ++built;
      return std::make_unique<RigBackend>(rig, finalFlush);
    };
  }
  TrafDBRig rig;
  CPMSQueue queue;
  int built = 0;
  bool finalFlush = false;
  MeterBackendFactory backends;
};

PMS_BASE* Counter(long sec, const char* key = "0A.00.00.01", long bytes = 100) {
  const timeval tv{sec, 250000};
  return NewPMS_CGU(&kHosts, key, 0, &tv, static_cast<uint64_t>(bytes));
}

PMS_BASE* Shutdown() { return NewPMS_PIPE_SHUTDOWN("End of pipeline"); }

// A key's label, as a group posts it when it is set up: without a time.
PMS_BASE* KeyLabel() {
  const timeval zero{0, 0};
  return NewPMS_CGUKY(&zero, &kHosts, "0A.00.00.01", "host one", "");
}

// What one slab held: record seconds in order, slice start after it, flush request, flush time and due time,
// the held record's seconds (-1 none).
struct Slab {
  std::vector<long> secs;
  long sliceStart;
  bool flush;
  long flushSec;
  long dueSec;
  long heldSec;
  bool operator==(const Slab&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Slab& s) {
  os << "{[";
  for (long t : s.secs) os << t << " ";
  return os << "] R=" << s.sliceStart << " flush=" << s.flush << "@" << s.flushSec << " due=" << s.dueSec
            << " held=" << s.heldSec << "}";
}

// Feeds the records, then reads slabs until the input stage ends; the janitor frees each slab. Batches, which
// only wait in a slab for the janitor, are left out of what a slab held.
template <typename Input = CFilterCmdQueue>
std::vector<Slab> Slabs(const std::vector<PMS_BASE*>& recs, std::vector<uint64_t>* stats = nullptr) {
  Pipe p;
  for (PMS_BASE* r : recs) p.queue.push(r);
  Input input("0", p.rig.configFile, &p.queue, nullptr, false, p.backends);
  CFilterJanitor janitor;
  std::vector<Slab> out;
  while (void* item = input(nullptr)) {
    auto* ctx = static_cast<CSPipeContext*>(item);
    Slab s{{},
           static_cast<long>(ctx->sliceStart.sec),
           ctx->flushRequired,
           static_cast<long>(ctx->flushTime.sec),
           static_cast<long>(ctx->dueTime.sec),
           ctx->held ? static_cast<long>(ctx->held->tv.tv_sec) : -1};
    for (PMS_BASE* r : ctx->records)
      if (r->msgtype != PM_BATCH) s.secs.push_back(r->msgtype == PM_NOOP ? -2 : static_cast<long>(r->tv.tv_sec));
    out.push_back(s);
    ctx->flushRequired = false;
    janitor(ctx);
  }
  if (stats) {
    const uint64_t* page = input.Context(0).GetFilterStats(CFilterMsgInputBase::kPage, CFilterMsgInputBase::kFields);
    stats->assign(page, page + 14);
  }
  EXPECT_EQ(input.Context(0).held, nullptr);
  return out;
}

TEST(MeterInput, SlicesTimeAndHoldsTheRecordThatOpensASlice) {
  const long far = 120 + CFilterMsgInputBase::kFarAheadSecs;
  struct Case {
    const char* name;
    std::vector<PMS_BASE*> recs;
    std::vector<Slab> slabs;
  };
  const std::vector<Case> cases = {
      {"late records are re-stamped to the slice start",
       {Counter(125), Counter(119), Counter(130), Counter(180), Shutdown()},
       {{{125, 120, 130}, 180, true, 180, 180, 180}, {{180, 180}, 180, true, 240, 240, -1}}},
      // Each flush is stamped with the end of the slice it closes. After a gap, what falls due before the
      // record after it goes with that flush: a live run would have flushed it in the gap.
      {"a jump of several slices is one flush at the end of the slice it closes",
       {Counter(120), Counter(420), Shutdown()},
       {{{120}, 420, true, 180, 420, 420}, {{420, 420}, 420, true, 480, 480, -1}}},
      {"a record later in the next slice",
       {Counter(120), Counter(239), Shutdown()},
       {{{120}, 180, true, 180, 180, 239}, {{239, 180}, 180, true, 240, 240, -1}}},
      {"400 days ahead still flushes",
       {Counter(120), Counter(far), Shutdown()},
       {{{120}, far, true, 180, far, far}, {{far, far}, far, true, far + 60, far + 60, -1}}},
      // A live clock's bad stamp is no record of a slice: the last flush is not stamped 400 days ahead.
      {"beyond 400 days becomes a no-op",
       {Counter(120), Counter(far + 1), Shutdown()},
       {{{120, -2, 120}, 120, true, 180, 180, -1}}},
      // Nothing to flush and no time to stamp it with: no flush in 1970's first minute. Records at second 0
      // are records like any other.
      {"a shutdown before any record flushes nothing",
       {Shutdown()},
       {{{0}, 0, false, 60, 60, -1}}},
      {"keys' labels alone flush nothing",
       {KeyLabel(), Shutdown()},
       {{{0, 0}, 0, false, 60, 60, -1}}},
      {"records at second 0 alone are flushed",
       {Counter(0), Shutdown()},
       {{{0, 0}, 0, true, 60, 60, -1}}},
      // Stamps are unsigned seconds; the slice of 1970's first minute starts at 0 and is a slice like any other.
      {"the first minute of 1970 is a slice",
       {Counter(0), Counter(1), Counter(61), Shutdown()},
       {{{0, 1}, 60, true, 60, 60, 61}, {{61, 60}, 60, true, 120, 120, -1}}},
      {"2038 follows the seconds before it",
       {Counter(2147483600), Counter(2147483650), Shutdown()},
       {{{2147483600}, 2147483640, true, 2147483640, 2147483640, 2147483650},
        {{2147483650, 2147483640}, 2147483640, true, 2147483700, 2147483700, -1}}},
      {"the last slice of the 32-bit seconds is flushed at their end",
       {Counter(4294967290), Shutdown()},
       {{{4294967290, 4294967280}, 4294967280, true, 4294967295, 4294967295, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Slabs(c.recs), c.slabs);
  }
}

// The records in batches of `per` (records that travel alone, and the shutdown, stay alone).
std::vector<PMS_BASE*> Packed(const std::vector<PMS_BASE*>& recs, size_t per) {
  std::vector<PMS_BASE*> out;
  PMS_BATCH* open = nullptr;
  for (PMS_BASE* r : recs) {
    if (r->msgtype == PM_PIPE_SHUTDOWN || r->msgtype == PM_METRONOME) {
      if (open) out.push_back(&open->head);
      open = nullptr;
      out.push_back(r);
      continue;
    }
    if (open == nullptr) open = NewPMS_BATCH(4096);
    EXPECT_TRUE(PMSBatchAppend(open, r));
    FreePMS(r);
    if (open->count == per) {
      out.push_back(&open->head);
      open = nullptr;
    }
  }
  if (open) out.push_back(&open->head);
  return out;
}

TEST(MeterInput, PackedRecordsAreSlicedAndCountedAsWhenAlone) {
  // Each case twice, in batches of 1 and 3: a batch's last record opening a slice, a late one or one too far
  // ahead inside a batch. The sanitizer checks that no batch is freed before the records taken from it.
  const long far = 120 + CFilterMsgInputBase::kFarAheadSecs;
  const std::vector<std::vector<long>> cases = {
      {125, 119, 130, 180, 181, 240},
      {120, 420, 421, 119, 422},
      {120, far + 1, 121, 122},
      {120, 121, 179, 180},
  };
  for (const auto& secs : cases) {
    for (size_t per : {1u, 3u}) {
      SCOPED_TRACE(testing::Message() << "first " << secs[0] << ", " << per << " a batch");
      auto make = [&] {
        std::vector<PMS_BASE*> recs;
        for (long t : secs) recs.push_back(Counter(t));
        recs.push_back(Shutdown());
        return recs;
      };
      std::vector<uint64_t> alone, packed;
      const std::vector<Slab> want = Slabs(make(), &alone);
      EXPECT_EQ(Slabs<CFilterCmdQueueBatch>(Packed(make(), per), &packed), want);
      for (auto stat : {CFilterMsgInputBase::MESSAGES, CFilterMsgInputBase::LATE_DISCARDS,
                        CFilterMsgInputBase::FLUSH_REQS, CFilterMsgInputBase::OOW_NOOP})
        EXPECT_EQ(packed[stat], alone[stat]) << stat;
    }
  }
}

TEST(MeterInput, SlabsEndAfterAHundredRecordsAndAtATick) {
  std::vector<PMS_BASE*> recs{Counter(120), Counter(180)};
  for (int i = 0; i < 100; ++i) recs.push_back(Counter(181));
  PMS_BASE* tick = NewPMS_METRONOME(7, 1);
  tick->tv = CVeltTime(185, 0);
  recs.push_back(tick);
  recs.push_back(Counter(186));
  recs.push_back(Shutdown());
  std::vector<uint64_t> stats;
  const std::vector<Slab> slabs = Slabs(recs, &stats);
  ASSERT_EQ(slabs.size(), 4u);
  EXPECT_EQ(slabs[0].secs, std::vector<long>{120});
  EXPECT_EQ(slabs[1].secs.size(), 101u);  // the held record on top of 100 taken from the queue
  EXPECT_EQ(slabs[2].secs, std::vector<long>{185});
  EXPECT_EQ(slabs[3].secs, (std::vector<long>{186, 180}));
  ASSERT_FALSE(stats.empty());
  EXPECT_EQ(stats[CFilterMsgInputBase::MESSAGES], 104u);  // a held record counts once, when taken
  EXPECT_EQ(stats[CFilterMsgInputBase::METRONOME], 1u);
  EXPECT_EQ(stats[CFilterMsgInputBase::FLUSH_REQS], 1u);
  EXPECT_EQ(stats[CFilterMsgInputBase::LATE_DISCARDS], 1u);  // the shutdown record's time 0
}

TEST(MeterInput, FarFutureRecordsAreLoggedTwice) {
  veltor::test::TempDir dir;
  LogCapture log(dir / "log");
  std::vector<uint64_t> stats;
  Slabs({Counter(120), Counter(121 + CFilterMsgInputBase::kFarAheadSecs), Shutdown()}, &stats);
  EXPECT_TRUE(log.Has("Timestamp too far ahead in future, Last=120, PMS= 34560121 Code=PM_COUNTER_GROUP_UPDATE_STAT"));
  EXPECT_TRUE(log.Has("PMS_Dump="));
  EXPECT_EQ(stats[CFilterMsgInputBase::OOW_NOOP], 1u);
}

TEST(MeterInput, BatchesAreUnpackedAndFreedOnce) {
  Pipe p;
  PMS_BATCH* batch = NewPMS_BATCH(4096);
  for (long t : {121, 122}) {
    PMS_BASE* r = Counter(t);
    ASSERT_TRUE(PMSBatchAppend(batch, r));
    FreePMS(r);
  }
  batch->head.tv = CVeltTime(100, 0);
  PMS_BATCH* empty = NewPMS_BATCH(64);
  empty->head.tv = CVeltTime(123, 5);
  p.queue.push(&batch->head);
  p.queue.push(&empty->head);
  p.queue.push(Shutdown());
  CFilterCmdQueueBatch input("0", p.rig.configFile, &p.queue, nullptr, false, p.backends);
  auto* ctx = static_cast<CSPipeContext*>(input(nullptr));
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(ctx->records.size(), 5u);
  EXPECT_EQ(ctx->records[0]->flags & PMS_BATCH_EMBEDDED, PMS_BATCH_EMBEDDED);
  EXPECT_EQ(ctx->records[1]->flags & PMS_BATCH_EMBEDDED, PMS_BATCH_EMBEDDED);
  EXPECT_EQ(ctx->records[2], &batch->head);  // last, stamped with its last inner record
  EXPECT_EQ(batch->head.flags & PMS_BATCH_EMBEDDED, 0);
  EXPECT_EQ(batch->head.tv.tv_sec, 122);
  EXPECT_EQ(ctx->records[3], &empty->head);  // no inner record: its own time
  EXPECT_EQ(empty->head.tv.tv_usec, 5);
  CFilterJanitor janitor;
  EXPECT_EQ(janitor(ctx), nullptr);  // LeakSanitizer checks that each record was freed once
  EXPECT_EQ(janitor.Sucked(), 5u);
  EXPECT_EQ(input(nullptr), nullptr);
}

TEST(MeterInput, ASliceShorterThanASecondIsRefused) {
  veltor::test::TempDir dir;
  const std::string config = dir / "c.xml";
  veltor::test::WriteFile(config, "<ZYDASurgeConfig><App><DBRoot>" + dir.path() +
                                      "</DBRoot></App><StatsEngine><SQLInsertThresholdMSecs>500"
                                      "</SQLInsertThresholdMSecs></StatsEngine></ZYDASurgeConfig>");
  CPMSQueue q;
  EXPECT_NE(veltor::test::ThrownText<std::invalid_argument>([&] {
              CFilterCmdQueue input("0", config, &q, nullptr, false, [](auto&&...) { return nullptr; });
            }).find("SQLInsertThresholdMSecs"),
            std::string::npos);
  EXPECT_EQ(CFilterMsgInputBase::ReadSliceLength(dir / "missing.xml"), 60);
}

TEST(CmdExec, CountsEveryFamilyAndExecutesWhatTheDatabaseHolds) {
  Pipe p;
  CSPipeContext ctx(p.rig.configFile, 60, "0", nullptr, p.backends);
  const timeval tv{1000, 0};
  auto* mx = NewPMS_CGUMX(&kHosts, &tv, "0A.00.00.09");
  mx->nslots = 3;
  mx->meter_mask = 0x5 | (1u << 3);  // bit 3 lies past the slot count
  mx->values[0] = 10;
  mx->values[2] = 20;
  mx->values[3] = 99;
  PMS_BASE* noop = Counter(1000);
  noop->msgtype = PM_NOOP;
  const std::vector<PMS_BASE*> recs = {&mx->head, noop, Counter(1001, "0A.00.00.09", 5), NewPMS_STABBER_CLEAR_ALL(),
                                       NewPMS_SGTRM(&kHosts, "06A:0A.00.00.01:p-0050_0A.00.00.02:p-1234", &tv)};
  ctx.records = recs;
  CFilterCmdExec exec(p.rig.configFile);
  EXPECT_EQ(exec(&ctx), &ctx);
  const uint64_t* stats = ctx.GetFilterStats(CFilterCmdExec::kPage, CFilterCmdExec::kFields);
  EXPECT_EQ(stats[CFilterCmdExec::TOTAL], 5u);
  EXPECT_EQ(stats[CFilterCmdExec::CGUMX], 1u);
  EXPECT_EQ(stats[CFilterCmdExec::CGUSTAT], 1u);
  EXPECT_EQ(stats[CFilterCmdExec::SGT], 1u);
  EXPECT_EQ(stats[CFilterCmdExec::OTHERS], 0u);
  CFilterJanitor janitor;
  janitor(&ctx);

  ASSERT_TRUE(p.rig.trafdb->GlobalFlush({1060, 0}));
  long bytes = -1;
  for (const auto& m : p.rig.sink.Collect())
    if (m.command() == FLUSHER::Message::CG_FLUSH && m.cg_flush().key() == "0A.00.00.09")
      bytes = m.cg_flush().values(0) + 1000 * (m.cg_flush().values_size() > 1 ? m.cg_flush().values(1) : 0);
  EXPECT_EQ(bytes, 15);  // meter 0: 10 + 5; meter 3 was outside the record's slots
}

// The groups' state after `recs` ran through the execution stage's loop (`whole`) or one by one through the
// traffic database: per group its statistics, item and evictee counts and totals, then every key's live
// values and second (or "-" when the group does not hold it), and its distinct-key estimate's registers. Two
// groups whose high-water mark (200 keys) the 400 keys pass, so that items are evicted, and taken back from
// the evictees, between a key's look-ahead and its update.
std::vector<std::string> Metered(const std::vector<PMS_BASE*>& recs, bool whole) {
  const char* other = "{AAAA0002-0000-0000-0000-000000000002}";
  TrafDBRig rig(CounterGroupRow(kHostsText, "Hosts2") + CounterVarsRows(kHostsText, "22") +
                CounterGroupRow(other, "Other") + CounterVarsRows(other, "2"));
  EXPECT_TRUE(rig.initialised);
  uint64_t stats[32] = {};
  if (whole)
    CFilterCmdExec::ExecuteAll(recs, stats, *rig.trafdb);
  else
    for (PMS_BASE* r : recs) CFilterCmdExec::Execute(r, stats, *rig.trafdb);
  auto values = [](const CXCounterItem* item) {
    if (item == nullptr) return std::string("-");
    std::string text = std::to_string(item->CurrentBucketTime());
    for (int m = 0; m < item->MeterCount(); ++m) text += " " + std::to_string(item->LiveValues()[m]);
    return text;
  };
  std::vector<std::string> out;
  for (int i = 0; i < 32; ++i) out.push_back(std::to_string(stats[i]));
  for (const GUID& guid : {kHosts, MiscUtils::ParseGUIDString(other)}) {
    const CXCounterGroup* g = rig.trafdb->FindCounterGroup(guid);
    if (g == nullptr) return {"no group"};
    std::string head = std::to_string(g->ItemCount()) + " " + std::to_string(g->EvicteeCount()) + " " + values(g->Totals());
    for (int s = 0; s < CXCounterGroup::kStatCount; ++s) head += " " + std::to_string(g->Stats()[s]);
    for (int r = 0; r < 256; ++r) head += " " + std::to_string(g->KeyRegisters().Register(r));
    out.push_back(head);
    for (unsigned k = 0; k < 400; ++k) {
      char key[16];
      snprintf(key, sizeof key, "0A.00.%02X.%02X", k >> 8, k & 0xFF);
      out.push_back(values(g->FindItem(key)));
    }
  }
  return out;
}

TEST(CmdExec, ASlabMetersTheSameWithTheLookAheadAsRecordByRecord) {
  g_strProbeID = "probe-7";
  const GUID other = MiscUtils::ParseGUIDString("{AAAA0002-0000-0000-0000-000000000002}");
  const GUID unknown = MiscUtils::ParseGUIDString("{AAAA0003-0000-0000-0000-000000000003}");
  // Around the look-ahead's distances (4, 8, 12, 16) and a slab long enough to evict.
  for (const size_t length : {0, 1, 4, 11, 12, 13, 16, 17, 3000}) {
    SCOPED_TRACE(length);
    std::mt19937 rng(static_cast<unsigned>(length));
    std::vector<PMS_BASE*> recs;
    for (size_t i = 0; i < length; ++i) {
      const timeval tv{static_cast<long>(1000 + i / 20), 0};  // three level-0 closes over the long slab
      char key[16] = {};
      const unsigned k = rng() % 400;
      snprintf(key, sizeof key, "0A.00.%02X.%02X", k >> 8, k & 0xFF);
      const GUID& group = i % 11 == 10 ? unknown : (i % 3 == 0 ? other : kHosts);
      if (i % 7 == 6) {
        recs.push_back(NewPMS_CGU(&group, key, 1, &tv, i));
        if (i % 13 == 12) recs.back()->msgtype = PM_NOOP;
        // Some carry their key's word, as the flow feedback's do, and some the word of more bytes than the
        // key's text, which must not serve.
        if (i % 2 == 0) {
          auto* r = reinterpret_cast<PMS_COUNTER_GROUP_UPDATE_STAT*>(recs.back());
          r->head.flags |= PMS_KEYWORD_SET;
          r->reserved = veltor::KeyHashWord(r->key, strlen(r->key) + (i % 4 == 0 ? 0 : 1));
        }
        continue;
      }
      // Most carry the key's word, as the sponge's records do; some come from a text key without one, and
      // some carry the word of key bytes past a NUL, which the group's text key ends at.
      auto* mx = i % 5 == 0 ? NewPMS_CGUMX(&group, &tv, key)
                            : NewPMS_CGUMX_Values(&group, &tv, key, strlen(key) + (i % 5 == 1 ? 2 : 0));
      mx->meter_mask = 0x3;
      mx->values[0] = 1500 + static_cast<int64_t>(i);
      mx->values[1] = 1;
      recs.push_back(&mx->head);
    }
    const std::vector<std::string> lookAhead = Metered(recs, true), oneByOne = Metered(recs, false);
    EXPECT_EQ(lookAhead, oneByOne);
    if (length == 3000) {
      EXPECT_GT(std::count(oneByOne.begin(), oneByOne.end(), "-"), 0);  // keys were evicted
    }
    for (PMS_BASE* r : recs) FreePMS(r);
  }
}

TEST(PipeMeter, MetersFlushesAtEachSliceAndEndsAfterTheFinalFlush) {
  Pipe p;
  for (PMS_BASE* r : {Counter(1000, "0A.00.00.01", 100), Counter(1010, "0A.00.00.02", 50),
                      Counter(1015, "0A.00.00.01", 7), Counter(1100, "0A.00.00.01", 1), Shutdown()})
    p.queue.push(r);
  CPipeMeterT<CFilterCmdQueue> meter(&p.queue, nullptr, p.rig.configFile, 0, false, "offline", p.backends);
  std::thread thread(meter);
  thread.join();
  EXPECT_EQ(p.built, 1);
  EXPECT_TRUE(p.finalFlush);
  EXPECT_EQ(veltor::packetpipe::GlobalFlushCounter().load(), 0);
  std::vector<long> engineFlushes;
  std::map<std::string, long> firstSlice;
  bool inFirst = true;
  for (const auto& m : p.rig.sink.Collect()) {
    if (m.command() == FLUSHER::Message::BEGIN_ENGINE_FLUSH) engineFlushes.push_back(m.begin_engine_flush().timestamp());
    if (m.command() == FLUSHER::Message::END_ENGINE_FLUSH) inFirst = false;
    if (inFirst && m.command() == FLUSHER::Message::CG_FLUSH) firstSlice[m.cg_flush().key()] += m.cg_flush().values(0);
  }
  ASSERT_EQ(engineFlushes.size(), 2u);
  EXPECT_EQ(engineFlushes[0], 1020);  // the end of the slice it closed, not the 1100 record's time after the gap
  EXPECT_EQ(engineFlushes[1], 1140);  // the shutdown flush: the end of the highest stamp's slice
  EXPECT_EQ(firstSlice["0A.00.00.01"], 107);  // the 1100 record came after that flush
  EXPECT_EQ(firstSlice["0A.00.00.02"], 50);
  EXPECT_TRUE(p.queue.empty());
}

// What each engine flush of the pipe's rig sent of the hosts' keys: {flush stamp -> {"bucket KEY@time" or
// "top KEY@time" -> value}}.
std::map<long, std::map<std::string, long>> SentByFlush(Pipe& p) {
  std::map<long, std::map<std::string, long>> flushes;
  long at = -1;
  for (const auto& m : p.rig.sink.Collect()) {
    if (m.command() == FLUSHER::Message::BEGIN_ENGINE_FLUSH) at = m.begin_engine_flush().timestamp();
    if (m.command() == FLUSHER::Message::CG_FLUSH && m.cg_flush().key().rfind("0A.", 0) == 0)
      flushes[at]["bucket " + m.cg_flush().key() + "@" + std::to_string(m.cg_flush().timestamp())] +=
          m.cg_flush().values(0);
    if (m.command() == FLUSHER::Message::CGTOP_FLUSH && m.cgtop_flush().key().rfind("0A.", 0) == 0)
      flushes[at]["top " + m.cgtop_flush().key() + "@" + std::to_string(m.cgtop_flush().timestamp())] +=
          m.cgtop_flush().value();
  }
  return flushes;
}

// After a gap, the flush that closes the last busy slice is stamped with that slice's end, and what a live run's
// flushes through the gap would have sent goes with it under its own time: the topper period that ended in the
// gap. The slice after the gap has its own bucket (its topper period has not ended at the last flush, which
// the rig's groups do not know as the final one).
TEST(PipeMeter, AGapsFlushIsStampedBeforeItAndSendsWhatFellDueInIt) {
  Pipe p(10);
  for (PMS_BASE* r : {Counter(1000, "0A.00.00.01", 100), Counter(1010, "0A.00.00.02", 50),
                      Counter(5000, "0A.00.00.01", 7), Shutdown()})
    p.queue.push(r);
  CPipeMeterT<CFilterCmdQueue> meter(&p.queue, nullptr, p.rig.configFile, 0, false, "offline", p.backends);
  std::thread thread(meter);
  thread.join();
  using Sent = std::map<std::string, long>;
  EXPECT_EQ(SentByFlush(p), (std::map<long, Sent>{
                         {1020, Sent{{"bucket 0A.00.00.01@1020", 100}, {"bucket 0A.00.00.02@1020", 50},
                                     {"top 0A.00.00.01@1200", 100}, {"top 0A.00.00.02@1200", 50}}},
                         {5040, Sent{{"bucket 0A.00.00.01@5040", 7}}}}));
}

// Runs the pipe over `recs` as an import's back end runs, with an end of run whose feedback queue gets
// `fed` once the pipe runs (what the back end pushes back at its last flush); returns, with the number of
// records the end of run routed, once the final flush is done. The input is that of the engines that end in
// two steps: the end of run packs what it routes.
uint64_t RunAsImport(Pipe& p, std::initializer_list<PMS_BASE*> recs, std::initializer_list<PMS_BASE*> fed = {}) {
  CPMSQueue feedback;
  CEndOfRun end(&feedback, &p.queue, 1);
  for (PMS_BASE* r : recs) p.queue.push(r);
  CPipeMeterT<CFilterCmdQueueBatch> meter(&p.queue, &feedback, p.rig.configFile, 0, false, "offline", p.backends,
                                             &end);
  std::thread thread(meter);
  for (PMS_BASE* r : fed) feedback.push(r);
  end.Finish();  // returns once the last flush of the input ran
  thread.join();
  return end.Routed();
}

// With an end of run, the first shutdown is the last flush of the input: the pipe goes on, meters what the
// feedback brought back in the slice that flush opened, and ends after the final flush.
TEST(PipeMeter, AnEndOfRunMetersTheFeedbackOfTheLastFlushBeforeTheFinalOne) {
  Pipe p;
  // Pushed by the back end at its last flush, without a time of its own.
  EXPECT_EQ(RunAsImport(p, {Counter(1000, "0A.00.00.01", 100), Shutdown()}, {Counter(0, "0A.00.00.03", 9)}), 1u);
  EXPECT_TRUE(p.finalFlush);
  std::vector<long> engineFlushes;
  std::map<std::string, long> lastSlice;
  for (const auto& m : p.rig.sink.Collect()) {
    if (m.command() == FLUSHER::Message::BEGIN_ENGINE_FLUSH) {
      engineFlushes.push_back(m.begin_engine_flush().timestamp());
      lastSlice.clear();
    }
    if (m.command() == FLUSHER::Message::CG_FLUSH) lastSlice[m.cg_flush().key()] += m.cg_flush().values(0);
  }
  EXPECT_EQ(engineFlushes, (std::vector<long>{1020, 1080}));
  EXPECT_EQ(lastSlice["0A.00.00.03"], 9);  // stamped at the last flush of the input, sent by the final one
  EXPECT_EQ(lastSlice.count("0A.00.00.01"), 0u);
  EXPECT_TRUE(p.queue.empty());
}

// An import takes its time from its capture alone: a jump of more than 400 days is the capture's (a
// directory of captures years apart, a stamp of 2106) and opens its slice, where a live clock's is neutralised.
TEST(PipeMeter, AnImportsJumpOfMoreThan400DaysOpensItsSlice) {
  Pipe p;
  const long far = 1000 + CFilterMsgInputBase::kFarAheadSecs + 3600;
  RunAsImport(p, {Counter(1000, "0A.00.00.01", 100), Counter(far, "0A.00.00.02", 50), Shutdown()});
  std::vector<long> engineFlushes;
  std::map<std::string, long> bytes;
  for (const auto& m : p.rig.sink.Collect()) {
    if (m.command() == FLUSHER::Message::BEGIN_ENGINE_FLUSH) engineFlushes.push_back(m.begin_engine_flush().timestamp());
    if (m.command() == FLUSHER::Message::CG_FLUSH) bytes[m.cg_flush().key()] += m.cg_flush().values(0);
  }
  ASSERT_FALSE(engineFlushes.empty());
  EXPECT_EQ(engineFlushes[0], 1020);  // the end of the slice before the jump, which holds the first record
  EXPECT_EQ(bytes["0A.00.00.01"], 100);
  EXPECT_EQ(bytes["0A.00.00.02"], 50);
}

// An import's time is its capture's alone, where second 0 is 1970's first (a pcapng simple packet block before
// any dated packet): a record there opens that minute's slice, flushed on its own before the next record's
// slice, so its bucket is not filed with the later one's. A key's label without a time opens nothing.
TEST(PipeMeter, AnImportsRecordAtSecondZeroIsFlushedInTheFirstMinuteOf1970) {
  Pipe p;
  RunAsImport(p, {KeyLabel(), Counter(0, "0A.00.00.03", 9), Counter(1000, "0A.00.00.01", 100),
                  Counter(1065, "0A.00.00.01", 7), Shutdown()});
  using Sent = std::map<std::string, long>;
  EXPECT_EQ(SentByFlush(p), (std::map<long, Sent>{{60, Sent{{"bucket 0A.00.00.03@60", 9}}},
                                                {1020, Sent{{"bucket 0A.00.00.01@1020", 100}}},
                                                {1080, Sent{{"bucket 0A.00.00.01@1080", 7}}}}));
}

// Feedback of a flush before the last one that the packet pipe had not taken when it ended reaches the back
// end only after the last flush of the input: it keeps its own stamp, not the slice that flush opened.
TEST(PipeMeter, FeedbackOfAnEarlierSliceAfterTheInputEndedKeepsItsStamp) {
  Pipe p;
  // The last flush (1020) opens the slice of 1020.
  RunAsImport(p, {Counter(1000, "0A.00.00.01", 100), Shutdown()}, {Counter(1010, "0A.00.00.04", 5)});
  std::map<long, long> stamps;  // bucket stamp -> bytes of the late key
  for (const auto& m : p.rig.sink.Collect())
    if (m.command() == FLUSHER::Message::CG_FLUSH && m.cg_flush().key() == "0A.00.00.04")
      stamps[m.cg_flush().timestamp()] += m.cg_flush().values(0);
  EXPECT_EQ(stamps, (std::map<long, long>{{1020, 5}}));  // re-stamped into the slice of 1020 it would be 1080's
  EXPECT_TRUE(p.queue.empty());
}

}  // namespace
