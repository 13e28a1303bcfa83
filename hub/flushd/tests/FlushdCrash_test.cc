// The built veltor_flushd killed with SIGKILL at many points of a run of engine flushes (counter-group
// intervals, toppers, flows ending with FLUSH_FLOWBLOCK, slice slides) and restarted, and run with its traffic
// root on a small file system of the test's own that fills up. After each restart every flush completed
// before the kill is read back whole: intervals by the independent reader, toppers and store checks by the
// sqlite3 program on read-only opens, flows with the store's readers, each found through the bitmap index or
// above its covered limit, as a key query looks for it; flow ids never repeat within a slice. The restart says
// the flush the kill cut off, and never one that completed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/tests/support/TestSupport.h"
#include "hub/flushd/tests/support/FlushdFixture.h"
#include "hub/stores/Bumpx.h"
#include "hub/stores/FlowBlockZR.h"

namespace veltor::test {
namespace {

constexpr const char* kGroup = "{11111111-2222-4333-8444-555555555555}";
constexpr const char* kSessions = "{21111111-2222-4333-8444-555555555555}";
constexpr int kKeys = 200;
constexpr int kToppers = 10;
constexpr int kFlows = 300;
constexpr int kFlowHosts = 8;  // distinct ip_a per engine flush, so that key lookups stay few

using FLUSHER::Message;

std::string Hex2(int v) {
  char b[4];
  snprintf(b, sizeof b, "%02X", v & 0xFF);
  return b;
}

// The ip_a key of flow j of engine flush n.
std::string FlowHost(int n, int j) { return "0A." + Hex2(n) + "." + Hex2(n >> 8) + "." + Hex2(j % kFlowHosts); }

struct Slice {
  std::string name;
  int64_t first, due;
};

class FlushdCrash : public FlushdFixture {
 protected:
  void SetUp() override {
    FlushdFixture::SetUp();
    tree.probes = {{"probe0", 0}};  // the only probe fed: another, silent, would hold the slices' flags back
  }
  // Engine flush n: four per slice, a minute apart, each slice an hour after the last.
  int64_t Ts(int n) const { return t0 + (n % 4) * 60 + (n / 4) * 3600; }

  static std::string Refused(int k) { return "{3111111" + std::to_string(k) + "-2222-4333-8444-555555555555}"; }

  static void Record(FlusherSender& s, int64_t ts, const std::string& key, const std::vector<int64_t>& values) {
    Message m;
    m.set_command(Message::CG_FLUSH);
    m.mutable_cg_flush()->set_timestamp(ts);
    m.mutable_cg_flush()->set_key(key);
    for (int64_t v : values) m.mutable_cg_flush()->add_values(v);
    s.Send(m);
  }

  // The toppers of engine flush n: one group of meter 0.
  void SendToppers(FlusherSender& s, int n) {
    const int64_t ts = Ts(n);
    Message begin;
    begin.set_command(Message::BEGIN_CGTOP_FLUSH);
    begin.mutable_begin_cgtop_flush()->set_guid(kGroup);
    begin.mutable_begin_cgtop_flush()->set_meter(0);
    s.Send(begin);
    for (int j = 0; j < kToppers; ++j) {
      Message m;
      m.set_command(Message::CGTOP_FLUSH);
      m.mutable_cgtop_flush()->set_timestamp(ts);
      m.mutable_cgtop_flush()->set_key("T" + std::to_string(n) + "-" + std::to_string(j));
      m.mutable_cgtop_flush()->set_value(j);
      s.Send(m);
    }
    Message end;
    end.set_command(Message::END_CGTOP_FLUSH);
    end.mutable_end_cgtop_flush()->set_guid(kGroup);
    s.Send(end);
  }

  void SendFlush(FlusherSender& s, int n) {
    const int64_t ts = Ts(n);
    s.BeginEngineFlush(0, ts);
    s.BeginCG(kGroup, ts);
    for (int i = 0; i < kKeys; ++i) Record(s, ts, "K" + std::to_string(i), {n, i});
    s.EndCG(kGroup);
    SendToppers(s, n);

    BeginFlows(s, kSessions);
    for (int j = 0; j < kFlows; ++j)
      SendFlowRecord(s, "06A:" + FlowHost(n, j) + ":p-9C40_0A.00.00.02:p-0050", ts - 30, ts - 2, n * 1000 + j);
    EndFlows(s);
    s.EndEngineFlush(0, ts);
  }

  int Count(const std::string& piece) const {
    const std::string text = tree.Log();
    int found = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++found;
    return found;
  }
  bool Completed(int n) const {
    return tree.Log().find("n=0, timestamp= " + std::to_string(Ts(n)) + " msgts=") != std::string::npos;
  }
  bool Begun(int n) const {
    return tree.Log().find("BEGIN-ENGINE-FLUSH  engineid=0, timestamp= " + std::to_string(Ts(n)) + ",") !=
           std::string::npos;
  }

  std::vector<Slice> Slices() const {
    std::vector<Slice> out;
    // Before the first engine flush there is no catalogue yet (and the sqlite3 program must not make one).
    if (!MiscUtils::ValidFile(tree.trafficRoot + "/METASLICE.SQDB") ||
        tree.Catalog("SELECT COUNT(*) FROM sqlite_master WHERE name = 'SLICES'") != "1\n")
      return out;
    for (const std::string& line : Lines(tree.Catalog("SELECT NAME, FIRST_FLUSH_TS, SLICE_DUE_TS FROM SLICES ORDER BY ID"))) {
      const size_t a = line.find('|'), b = line.rfind('|');
      out.push_back({line.substr(0, a), std::stoll(line.substr(a + 1, b - a - 1)), std::stoll(line.substr(b + 1))});
    }
    return out;
  }
  Slice SliceOf(int64_t ts) const {
    for (const Slice& s : Slices())
      if (ts >= s.first && ts < s.due) return s;
    ADD_FAILURE() << "no slice holds " << ts;
    return {};
  }
  std::string SliceDir(const Slice& s) const { return tree.trafficRoot + "/oper/0/" + s.name; }
  std::string GroupDir(const Slice& s, const char* prefix, const std::string& guid) const {
    return SliceDir(s) + "/" + prefix + guid.substr(1, guid.size() - 2) + ".SQT/layer.0";
  }

  // Every SQLite file of the traffic root opens read-only (no hot journal left) and passes integrity_check.
  void CheckSqliteFiles() {
    const std::string out = CommandOutput(
        "cd '" + tree.trafficRoot + "' && find . -type f \\( -name '*.flw' -o -name '*.topi' -o -name 'METASLICE.SQDB' \\)"
        " | while read f; do echo \"$f $(sqlite3 -readonly \"$f\" 'PRAGMA integrity_check' 2>&1)\"; done");
    for (const std::string& line : Lines(out)) EXPECT_EQ(line.substr(line.rfind(' ') + 1), "ok") << line;
  }

  // Every slice but the newest carries its flags, and every slice directory has its row.
  void CheckSliceFlags(const std::vector<Slice>& slices) {
    std::set<std::string> names;
    for (size_t i = 0; i < slices.size(); ++i) {
      names.insert(slices[i].name);
      if (i + 1 == slices.size()) break;
      EXPECT_TRUE(MiscUtils::ValidFile(SliceDir(slices[i]) + "/s.archivable")) << slices[i].name;
      EXPECT_NE(CommandOutput("ls '" + SliceDir(slices[i]) + "' | grep -c '^slide-'; true"), "0\n") << slices[i].name;
    }
    for (const std::string& dir : Lines(CommandOutput("ls '" + tree.trafficRoot + "/oper/0' 2>/dev/null; true")))
      EXPECT_EQ(names.count(dir), 1u) << "slice directory without its row: " << dir;
  }

  void CheckIntervals(const Slice& slice, const std::vector<int>& flushes) {
    const std::string dir = GroupDir(slice, "c-", kGroup);
    const std::vector<std::string> lines = Lines(CommandOutput(std::string("/usr/bin/python3 ") + VELTOR_TEST_DATA +
                                                               "/read_intervals.py '" + dir + "' --partial-ok 2>&1 || echo reader failed"));
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back().find("reader failed"), std::string::npos) << dir << ": " << lines[lines.size() > 1 ? lines.size() - 2 : 0];
    ASSERT_EQ(lines[0].rfind("header ", 0), 0u) << lines[0];
    std::vector<std::string> header;
    for (size_t at = 0, sp; at < lines[0].size(); at = sp + 1) {
      sp = lines[0].find(' ', at);
      if (sp == std::string::npos) sp = lines[0].size();
      header.push_back(lines[0].substr(at, sp - at));
    }
    const int64_t epoch = std::stoll(header.at(12));
    std::map<int64_t, std::set<std::string>> byInterval;
    for (size_t i = 1; i < lines.size(); ++i) {
      if (lines[i].rfind("partial ", 0) == 0) continue;
      const size_t sp = lines[i].find(' ');
      byInterval[std::stoll(lines[i].substr(0, sp))].insert(lines[i].substr(sp + 1));
    }
    for (int n : flushes) {
      std::set<std::string> expected;
      for (int i = 0; i < kKeys; ++i) expected.insert("K" + std::to_string(i) + " " + std::to_string(n) + "," + std::to_string(i));
      EXPECT_EQ(byInterval[(Ts(n) - epoch) / 60], expected) << "flush " << n << " in " << dir;
    }
  }

  void CheckToppers(const Slice& slice, const std::vector<int>& flushes) {
    const std::string file = GroupDir(slice, "c-", kGroup) + "/0.topi";
    for (int n : flushes) {
      std::string expected;
      for (int j = 0; j < kToppers; ++j) expected += "T" + std::to_string(n) + "-" + std::to_string(j) + "|" + std::to_string(j) + "\n";
      EXPECT_EQ(CommandOutput("sqlite3 -readonly '" + file + "' 'SELECT Key, StatVal FROM TOPS_00 WHERE BucketTS = " +
                              std::to_string(Ts(n)) + " ORDER BY Rank' 2>&1"),
                expected)
          << "flush " << n;
    }
  }

  // The flows of the completed flushes are stored once each, their ids never repeat, and each block is found
  // for its hosts' keys: in the candidates of an index block, or above the limit the index covers.
  void CheckFlows(const Slice& slice, const std::vector<int>& flushes) {
    const std::string dir = GroupDir(slice, "s-", kSessions);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir + "/0.flw").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << dir;
    std::map<std::string, int> stored;                   // "ip_a bytes" -> times stored
    std::map<std::string, std::set<int64_t>> hostBlocks;  // ip_a -> blocks holding it
    std::set<uint64_t> ids;
    for (const std::string& block : Lines(Sql(dir + "/0.flw", "SELECT BLK FROM ZFLOWBLOCKS ORDER BY BLK"))) {
      dbz::bumpz::CFlowBlockZR reader;
      reader.Load(db, std::stoll(block), dir);
      for (uint32_t i = 0; i < reader.record_count(); ++i) {
        const auto item = reader.ExtractItem(i);
        ++stored[item->ip_a + " " + std::to_string(item->az_bytes)];
        hostBlocks[item->ip_a].insert(std::stoll(block));
        EXPECT_TRUE(ids.insert(item->flow_id).second) << "flow id " << item->flow_id << " repeated in " << dir;
      }
    }
    const std::vector<std::string> limits = Lines(Sql(dir + "/0.flw", "SELECT IFNULL(MIN(BLK),0), IFNULL(MAX(BLK),0), "
                                                                      "IFNULL(MAX(FBLK_TO),0) FROM ZBUMPX_K1"));
    ASSERT_EQ(limits.size(), 1u);
    int64_t first = 0, last = 0, covered = 0;
    ASSERT_EQ(sscanf(limits[0].c_str(), "%ld|%ld|%ld", &first, &last, &covered), 3) << limits[0];
    for (int n : flushes) {
      for (int j = 0; j < kFlows; ++j)
        EXPECT_EQ(stored[FlowHost(n, j) + " " + std::to_string(n * 1000 + j)], 1) << "flow " << j << " of flush " << n;
      for (int h = 0; h < kFlowHosts; ++h) {
        const std::string host = FlowHost(n, h);
        std::set<uint64_t> found;
        for (int64_t b = first; b != 0 && b <= last; ++b) {
          CBumpxRQ q(db, "ZBUMPX_K1", b, dir, host.data(), host.size());
          std::vector<uint64_t> candidates;
          q.CandidateBlocks(candidates);
          found.insert(candidates.begin(), candidates.end());
        }
        for (int64_t block : hostBlocks[host])
          EXPECT_TRUE(block > covered || found.count(static_cast<uint64_t>(block)) != 0)
              << "block " << block << " of host " << host << " hidden from key queries (covered up to " << covered
              << ") in " << dir;
      }
    }
    sqlite3_close(db);
  }

  // Everything above for the flushes that completed.
  void CheckStored(const std::vector<int>& completed) {
    CheckSqliteFiles();
    const std::vector<Slice> slices = Slices();
    CheckSliceFlags(slices);
    std::map<std::string, std::vector<int>> bySlice;
    std::map<std::string, Slice> named;
    for (int n : completed) {
      const Slice s = SliceOf(Ts(n));
      bySlice[s.name].push_back(n);
      named[s.name] = s;
    }
    for (const auto& [name, flushes] : bySlice) {
      ASSERT_NO_FATAL_FAILURE(CheckIntervals(named[name], flushes));
      ASSERT_NO_FATAL_FAILURE(CheckToppers(named[name], flushes));
      ASSERT_NO_FATAL_FAILURE(CheckFlows(named[name], flushes));
    }
  }
};

TEST_F(FlushdCrash, KilledAtManyPointsEveryCompletedFlushStaysWholeAndReachable) {
  // Each run sends `flushes` engine flushes and is killed once the log holds `more` further lines of
  // `piece`. A run of four always slides once; a run that continues the slice its predecessor was killed in
  // reopens that slice's stores, and its slide writes their index block.
  struct Run {
    int flushes;
    const char* piece;
    int more;
  };
  const Run runs[] = {
      {3, "END-ENGINE-FLUSH", 2},     {4, "END-IPFLOW-FLUSH", 3},     {3, "SLICE SLIDE detected", 1},
      {4, "BEGIN-CG-FLUSH", 4},       {3, "END-CG-FLUSH", 1},         {4, "BEGIN-IP_FLOW_FLUSH", 4},
      {3, "BEGIN-CGTOP-FLUSH", 2},    {4, "SLICE SLIDE detected", 1}, {3, "END-ENGINE-FLUSH", 3},
      {4, "END-IPFLOW-FLUSH", 2},     {3, "BEGIN-IP_FLOW_FLUSH", 1},  {4, "END-CG-FLUSH", 4},
  };
  std::vector<int> completed;
  int n = 0, started = 0;
  // The first flush the killed run did not complete, the one the restart may say was not stored; -1 for none.
  int open = -1, said = 0;
  const auto expectSaid = [&] {
    if (open >= 0) {
      const int times = Count("ENGINE FLUSH NOT STORED: probe probe0, engine 0: the engine flush stamped " +
                              std::to_string(Ts(open)) + " (");
      said += times;
      // Not said only when its record went at its end, which it had then stored whole, though unlogged.
      if (times == 0 && Begun(open)) completed.push_back(open);
    }
    // Never a flush the log says ended, nor one said twice.
    EXPECT_EQ(Count("ENGINE FLUSH NOT STORED: "), said) << tree.Log();
  };
  for (const Run& run : runs) {
    Start();
    ASSERT_TRUE(tree.WaitForLog(" Thread inited on ZMQ endpoint ", ++started)) << tree.Log();
    expectSaid();
    ASSERT_NO_FATAL_FAILURE(CheckStored(completed));
    const int target = Count(run.piece) + run.more;
    {
      FlusherSender probe0(tree.endpoint, "probe0");
      probe0.SetLinger(0);  // what the killed daemon did not take is lost, as an engine's unsent flush is
      probe0.OpenEngine(0);
      for (int i = 0; i < run.flushes; ++i) SendFlush(probe0, n + i);
      ASSERT_TRUE(tree.WaitForLog(run.piece, target)) << run.piece << "\n" << tree.Log();
      daemon->Signal(SIGKILL);
      EXPECT_EQ(daemon->Wait(), 128 + SIGKILL);
      daemon.reset();
    }
    open = -1;
    for (int i = 0; i < run.flushes; ++i) {
      if (Completed(n + i))
        completed.push_back(n + i);
      else if (open < 0)
        open = n + i;
    }
    n += run.flushes;
  }

  // The window between a block's commit and the save of the flow id counter, made certain: the counter left
  // behind what the store holds. Flushes after the last restart are stored whole as well, and an orderly end
  // writes the held index block.
  const std::string sid =
      tree.dbRoot + "/run/backend_states/0/0/" + std::string(kSessions).substr(1, 36) + "/running_sid";
  WriteFile(sid, "1");
  Start();
  ASSERT_TRUE(tree.WaitForLog(" Thread inited on ZMQ endpoint ", ++started)) << tree.Log();
  expectSaid();
  {
    FlusherSender probe0(tree.endpoint, "probe0");
    probe0.OpenEngine(0);
    for (int i = 0; i < 3; ++i) SendFlush(probe0, n + i);
    ASSERT_TRUE(WaitFor([&] { return Completed(n + 2); }, 30000)) << tree.Log();
  }
  Stop();
  for (int i = 0; i < 3; ++i) completed.push_back(n + i);
  EXPECT_GE(completed.size(), 20u);
  CheckStored(completed);
  EXPECT_EQ(Sql(GroupDir(Slices().back(), "s-", kSessions) + "/0.flw",
                "SELECT COUNT(*) FROM ZFLOWBLOCKS WHERE NOT EXISTS (SELECT 1 FROM ZBUMPX_K1 WHERE ZFLOWBLOCKS.BLK "
                "BETWEEN FBLK_FROM AND FBLK_TO)"),
            "0\n");
}
// A topper group's rows are committed with its engine flush: a kill after the group's end but before the
// flush's leaves none of them, and the restart rolls the file's transaction back (no hot journal stays).
TEST_F(FlushdCrash, KilledAfterAToppersGroupButBeforeItsEngineFlushEndsKeepsNoneOfItsRows) {
  Start();
  ASSERT_TRUE(tree.WaitForLog(" Thread inited on ZMQ endpoint ", 1)) << tree.Log();
  {
    FlusherSender probe0(tree.endpoint, "probe0");
    probe0.SetLinger(0);
    probe0.OpenEngine(0);
    SendFlush(probe0, 0);
    ASSERT_TRUE(WaitFor([&] { return Completed(0); }, 30000)) << tree.Log();
    probe0.BeginEngineFlush(0, Ts(1));
    SendToppers(probe0, 1);
    probe0.BeginCG(kGroup, Ts(1));
    Record(probe0, Ts(1), "K0", {1, 0});
    probe0.EndCG(kGroup);
    // The layer thread has handled the toppers' end before it logs the next group's.
    ASSERT_TRUE(tree.WaitForLog("END-CG-FLUSH", 2)) << tree.Log();
    daemon->Signal(SIGKILL);
    EXPECT_EQ(daemon->Wait(), 128 + SIGKILL);
    daemon.reset();
  }
  Start();
  ASSERT_TRUE(tree.WaitForLog(" Thread inited on ZMQ endpoint ", 2)) << tree.Log();
  ASSERT_NO_FATAL_FAILURE(CheckStored({0}));
  EXPECT_EQ(CommandOutput("sqlite3 -readonly '" + GroupDir(SliceOf(Ts(1)), "c-", kGroup) +
                          "/0.topi' 'SELECT COUNT(*) FROM TOPS_00 WHERE BucketTS = " + std::to_string(Ts(1)) + "' 2>&1"),
            "0\n");
}

// A small tmpfs of the test's own under the scratch directory, unmounted at the end.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& dir, const std::string& size) : m_dir(dir) {
    CommandOutput("mkdir -p '" + dir + "'");
    m_mounted = CommandOutput("mount -t tmpfs -o size=" + size + " tmpfs '" + dir + "' 2>&1; echo $?") == "0\n";
  }
  ~SmallFileSystem() {
    if (m_mounted) CommandOutput("umount '" + m_dir + "' 2>&1 || umount -l '" + m_dir + "' 2>&1");
  }
  bool mounted() const { return m_mounted; }
  // Fills the file system up to `pagesLeft` free pages with a filler file (none: 0 left). A running daemon
  // may write between the measure and the fill, so a fill that finds less room measures again.
  void Fill(uint64_t pagesLeft) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    std::string filled;
    for (int attempt = 0; attempt < 20 && filled != "0\n"; ++attempt) {
      Free();
      struct statvfs st {};
      ASSERT_EQ(statvfs(m_dir.c_str(), &st), 0);
      const uint64_t free = st.f_bavail * st.f_frsize;
      ASSERT_GT(free, pagesLeft * page);
      filled = CommandOutput("fallocate -l " + std::to_string(free - pagesLeft * page) + " '" + Filler() +
                             "' 2>&1; echo $?");
    }
    ASSERT_EQ(filled, "0\n");
  }
  void Free() { unlink(Filler().c_str()); }

 private:
  std::string Filler() const { return m_dir + "/filler"; }
  std::string m_dir;
  bool m_mounted = false;
};

// Puts the tree's traffic root on the small file system; false when it could not be mounted.
bool RootOn(HubTree& tree, const SmallFileSystem& small, const std::string& dir) {
  if (!small.mounted()) return false;
  tree.trafficRoot = dir + "/traffic";
  CommandOutput("mkdir -p '" + tree.trafficRoot + "'");
  tree.Set("App/TrafficDBRoot", tree.trafficRoot);
  return true;
}

TEST_F(FlushdCrash, OnAFullFileSystemItLivesLogsAndStoresAgainOnceSpaceIsFreed) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  SmallFileSystem small(tree.Path("small"), "8m");
  if (!RootOn(tree, small, tree.Path("small"))) GTEST_SKIP() << "no tmpfs could be mounted here";
  Start();
  std::vector<int> completed;
  {
    FlusherSender probe0(tree.endpoint, "probe0");
    probe0.OpenEngine(0);
    SendFlush(probe0, 0);
    ASSERT_TRUE(WaitFor([&] { return Completed(0); }, 30000)) << tree.Log();
    completed.push_back(0);

    // Flushes into a new interval store (its table needs 121 pages) and across slides, with 0 to 120 pages
    // free: each is refused and logged, the daemon lives and what it stored stays whole. Flushes 4 and 8 slide.
    const uint64_t pagesLeft[] = {0, 1, 16, 120};
    for (int k = 0; k < 4; ++k) {
      ASSERT_NO_FATAL_FAILURE(small.Fill(pagesLeft[k]));
      const std::string guid = Refused(k);
      const int n = 1 + 2 * k;
      probe0.BeginEngineFlush(0, Ts(n));
      probe0.BeginCG(guid, Ts(n));
      probe0.EndCG(guid);
      probe0.EndEngineFlush(0, Ts(n));
      SendFlush(probe0, n + 1);
      ASSERT_TRUE(WaitFor([&] { return Completed(n + 1) || daemon->Wait(0) != -1; }, 30000)) << tree.Log();
      ASSERT_EQ(daemon->Wait(0), -1) << "the daemon ended on a full disk\n" << tree.Log();
    }
    EXPECT_NE(tree.Log().find("Error creating TrfStreamerDB"), std::string::npos) << tree.Log();
    EXPECT_NE(tree.Log().find("No space left on device"), std::string::npos) << tree.Log();
    small.Free();
    CheckStored(completed);

    // Once space is freed the next flushes are stored whole, in the current slice and in a new one, also
    // into the stores that were refused.
    probe0.BeginEngineFlush(0, Ts(9));
    for (int k = 0; k < 4; ++k) {
      probe0.BeginCG(Refused(k), Ts(9));
      Record(probe0, Ts(9), "R", {k});
      probe0.EndCG(Refused(k));
    }
    probe0.EndEngineFlush(0, Ts(9));
    SendFlush(probe0, 9);
    SendFlush(probe0, 12);
    ASSERT_TRUE(WaitFor([&] { return Completed(12); }, 30000)) << tree.Log();
    completed.push_back(9);
    completed.push_back(12);
  }
  Stop();
  CheckStored(completed);
  // A fresh store, counting its intervals from its slice's first flush.
  const Slice slice = SliceOf(Ts(9));
  const std::string interval = std::to_string((Ts(9) - (slice.first - slice.first % 60)) / 60);
  for (int k = 0; k < 4; ++k) {
    const std::string lines = CommandOutput(std::string("/usr/bin/python3 ") + VELTOR_TEST_DATA + "/read_intervals.py '" +
                                            GroupDir(slice, "c-", Refused(k)) + "' 2>&1 || echo reader failed");
    EXPECT_NE(lines.find("\n" + interval + " R " + std::to_string(k) + "\n"), std::string::npos) << lines;
  }
}

// A flow store whose schema a full disk cut off leaves no file of no byte behind (a store without tables, which
// every reader refuses, in a slice that may see no further flow to complete it): at each level of fill that
// fails the store, its slice holds no "0.flw" or a whole one, and once space is back the group's next flush
// there makes the store whole.
TEST_F(FlushdCrash, AFlowStoreAFullDiskCutOffLeavesNoEmptyFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  SmallFileSystem small(tree.Path("small"), "8m");
  if (!RootOn(tree, small, tree.Path("small"))) GTEST_SKIP() << "no tmpfs could be mounted here";
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  // One flow of engine flush n, in the group's store.
  const auto flows = [&](int n, int64_t ts) {
    probe0.BeginEngineFlush(0, ts);
    BeginFlows(probe0, kSessions);
    SendFlowRecord(probe0, "06A:" + FlowHost(n, 0) + ":p-9C40_0A.00.00.02:p-0050", ts - 30, ts - 2, n + 1);
    EndFlows(probe0);
    probe0.EndEngineFlush(0, ts);
  };
  int last = 0;
  for (const uint64_t pagesLeft : {0, 4, 16, 32}) {
    SCOPED_TRACE(std::to_string(pagesLeft) + " pages left");
    ASSERT_NO_FATAL_FAILURE(small.Fill(pagesLeft));
    last += 4;  // a slice of its own
    flows(last, Ts(last));
    ASSERT_TRUE(WaitFor([&] { return Completed(last) || daemon->Wait(0) != -1; }, 30000)) << tree.Log();
    ASSERT_EQ(daemon->Wait(0), -1) << "the daemon ended on a full disk\n" << tree.Log();
    small.Free();
    for (const Slice& slice : Slices()) {
      const std::string store = GroupDir(slice, "s-", kSessions) + "/0.flw";
      if (!MiscUtils::ValidFile(store)) continue;
      EXPECT_NE(MiscUtils::FileSize(store), 0) << store;
      EXPECT_EQ(CommandOutput("sqlite3 -readonly '" + store + "' 'SELECT COUNT(*) FROM ZFLOWBLOCKS' 2>&1 | tr -d 0-9"),
                "\n")
          << store;
    }
  }
  EXPECT_NE(tree.Log().find("fsdb/schema"), std::string::npos) << "no fill level cut a store's schema off\n"
                                                                 << tree.Log();
  // Space is back: the group's next flush in the last slice makes its store whole.
  flows(last + 1, Ts(last + 1));
  ASSERT_TRUE(WaitFor([&] { return Completed(last + 1); }, 30000)) << tree.Log();
  const std::string store = GroupDir(SliceOf(Ts(last + 1)), "s-", kSessions) + "/0.flw";
  EXPECT_EQ(CommandOutput("sqlite3 -readonly '" + store + "' 'SELECT COUNT(*) > 0 FROM ZFLOWBLOCKS' 2>&1"), "1\n");
}

}  // namespace
}  // namespace veltor::test
