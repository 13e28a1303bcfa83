// The rebucketing task as the built veltor_bucketizer on hub trees the built veltor_flushd wrote (and on
// stores made with the stores' own writers), judged by independent readers and SQL references run by sqlite3.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "hub/flushd/SliceTables.h"
#include "hub/stores/TrfCacheDB.h"
#include "hub/stores/TrfCombinedDB.h"
#include "hub/stores/TrfStreamerDB.h"
#include "tools/hubtasks/Bucketizer.h"
#include "tools/hubtasks/tests/HubTasksFixture.h"

namespace veltor::test {
namespace {

using veltor::hubtasks::KCacheRecord;
using veltor::hubtasks::Rebucketize_Series;

TEST(RebucketizeSeries, LabelsEachCoarseBucketByItsEndAndDividesBySourceBuckets) {
  struct Case {
    const char* name;
    int source, target;
    std::vector<std::pair<int32_t, int64_t>> in;   // (time, value)
    std::vector<std::pair<int32_t, int64_t>> out;  // (label, mean)
  };
  std::vector<std::pair<int32_t, int64_t>> hour, hourOut;
  for (int t = 60; t <= 3600; t += 60) hour.push_back({t, t / 60});
  for (int k = 1; k <= 12; ++k) hourOut.push_back({300 * k, 5 * k - 2});  // (5k-4 + ... + 5k) / 5
  const Case cases[] = {
      {"an hour of minutes", 60, 300, hour, hourOut},
      {"one late record", 60, 300, {{3660, 50}}, {{3900, 10}}},
      {"the end joins, one past opens", 60, 300, {{540, 10}, {600, 20}, {601, 30}}, {{600, 6}, {900, 6}}},
      {"equal sizes", 60, 60, {{60, 7}, {130, 8}}, {{60, 7}, {180, 8}}},
      {"a mean truncates toward zero", 60, 300, {{60, -7}, {120, 1}}, {{300, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<KCacheRecord> in, out{KCacheRecord{1, 0, {99}}};
    for (const auto& [t, v] : c.in) in.push_back(KCacheRecord{static_cast<uint32_t>(t), 0, {v, 2 * v}});
    Rebucketize_Series(in, c.source, out, c.target);
    std::vector<std::pair<int32_t, int64_t>> got;
    for (const KCacheRecord& r : out) {
      ASSERT_EQ(r.values.size(), 2u);
      EXPECT_EQ(r.values[1], 2 * r.values[0]) << r.secs;
      got.push_back({r.secs, r.values[0]});
    }
    EXPECT_EQ(got, c.out);
  }
}

class Bucketizer : public HubTasks {
 protected:
  void SetUp() override {
    HubTasks::SetUp();
    tree.Set("DBTasks/Rebucketizer/Enable", "true");
  }
  void Resolutions(const std::string& xml) { tree.Set("DBTasks/Rebucketizer/Resolutions", xml); }
  static std::string Res(const std::string& id, int trf, int top, int clip = 0) {
    return "<Resolution>" + (id.empty() ? "" : "<ID>" + id + "</ID>") + "<BucketSize>" + std::to_string(trf) +
           "</BucketSize><TopperBucketSize>" + std::to_string(top) + "</TopperBucketSize><TopperClipBelow>" +
           std::to_string(clip) + "</TopperClipBelow><ThresholdDays>0</ThresholdDays></Resolution>";
  }
  static std::vector<int64_t> Numbers(const std::string& text) {
    std::vector<int64_t> out;
    std::istringstream in(text);
    for (int64_t v; in >> v;) out.push_back(v);
    return out;
  }
  // The coarse store that the source store should give at T seconds, as read_store.py prints it: groups of
  // R = T / S source intervals from interval_from (the last one possibly short), each value the group's sum
  // over R, numbered from the copy's epoch, the time of the first group's last source interval rounded down.
  static std::string ExpectedCoarse(const std::string& source, int64_t target) {
    const std::vector<int64_t> h = Numbers(Read(source, "--header"));
    const int64_t secs = h[0], from = h[1], to = h[2], epoch = h[3], ratio = target / secs;
    std::map<int64_t, std::map<std::string, std::vector<int64_t>>> groups;
    for (const std::string& line : Lines(Read(source))) {
      std::istringstream in(line);
      int64_t interval;
      std::string key, values;
      in >> interval >> key >> values;
      std::vector<int64_t>& sums = groups[(interval - from) / ratio][key];
      std::istringstream v(values);
      size_t at = 0;
      for (std::string n; std::getline(v, n, ','); ++at) {
        if (sums.size() <= at) sums.push_back(0);
        sums[at] += std::stoll(n);
      }
    }
    const int64_t first = epoch + (from + ratio - 1) * secs, coarseEpoch = first - first % target;
    std::vector<std::string> lines;
    for (const auto& [group, keys] : groups)
      for (const auto& [key, sums] : keys) {
        std::string line = std::to_string((first + group * target - coarseEpoch) / target) + " " + key + " ";
        for (size_t i = 0; i < sums.size(); ++i) line += (i ? "," : "") + std::to_string(sums[i] / ratio);
        lines.push_back(line);
      }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    (void)to;
    return text;
  }
  // The topper copy of `table` against the windowing done in SQL on the source rows: windows anchored at the
  // first row, the next at the first row `window` or more after a start; a key's sums; rows of 2 or less
  // gone when clipped. Ranks are checked apart: from 0 in each window, larger sums first.
  static void ExpectTopperCopy(const std::string& dir, const std::string& copy, const std::string& table, int window,
                               bool clipped) {
    SCOPED_TRACE(copy + " " + table);
    const std::string w = std::to_string(window);
    const std::string reference =
        "ATTACH '" + dir + "/0.topi' AS src; WITH RECURSIVE w(s) AS (SELECT MIN(BucketTS) FROM src." + table +
        " UNION ALL SELECT (SELECT MIN(BucketTS) FROM src." + table + " WHERE BucketTS >= s + " + w +
        ") FROM w WHERE s IS NOT NULL), r AS (SELECT (SELECT MAX(s) FROM w WHERE s <= t.BucketTS) AS win, Key, "
        "StatVal FROM src." + table + " t) SELECT win, Key, SUM(StatVal) FROM r GROUP BY win, Key" +
        (clipped ? " HAVING SUM(StatVal) > 2" : "") + " ORDER BY 1, 2;";
    const std::string expected = Sql(copy, reference);
    EXPECT_EQ(Sql(copy, "SELECT BucketTS, Key, StatVal FROM " + table + " ORDER BY 1, 2;"), expected);
    if (!clipped) {
      EXPECT_EQ(Sql(copy, "SELECT COUNT(*) FROM (SELECT BucketTS FROM " + table + " GROUP BY BucketTS HAVING MIN(Rank) != 0 "
                          "OR MAX(Rank) != COUNT(*) - 1 OR COUNT(DISTINCT Rank) != COUNT(*));"),
                "0\n");
    }
    EXPECT_EQ(Sql(copy, "SELECT COUNT(*) FROM " + table + " a JOIN " + table +
                            " b ON a.BucketTS = b.BucketTS AND a.Rank < b.Rank AND a.StatVal < b.StatVal;"),
              "0\n");
  }
  std::vector<std::string> Copies() const {
    return Lines(CommandOutput("cd '" + tree.trafficRoot + "' && find . -name 'resol.*' | sort"));
  }
};

TEST_F(Bucketizer, CopiesEveryLeftSliceForEachResolutionOnce) {
  Resolutions(Res("1", 300, 900) + Res("2", 60, 60, 1) + Res("3", 59, 900) + Res("", 300, 900) + Res("4", 300, 59));
  Fill(7);
  ASSERT_EQ(Task("veltor_cattrf", {tree.config}).status, 0);
  // One topper table with the cases the flush daemon does not make: a gap of hours, a sum beyond 32 bits, ties
  // and rows at the clip's edge.
  const std::string crafted = Store(0, 0) + "/0.topi";
  Sql(crafted, "DELETE FROM TOPS_01; INSERT INTO TOPS_01 VALUES (1,1234,'a',5),(2,1234,'b',2),(1,1294,'a',7),"
               "(2,1294,'c',3),(1,1354,'a',9),(3,1354,'d',3000000000),(1,2134,'e',30),(2,2134,'f',30),(3,2134,'g',50),"
               "(1,20134,'a',1),(2,20134,'h',2);");

  const TaskRun run = Task("veltor_bucketizer", {tree.config});
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string log = TaskLog("t_bucketizer.log");
  for (const char* line : {"Task     : REBUCKETIZER  ", "Bucketizer loaded resolutions count = 2",
                           "Bucketizer parameters wrong - check id>0 trf and topperSecs > 60", "Candidate Set 2 items",
                           "[veltor_bucketizer]  Obtained Lock, success!! "})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_LT(log.find("PROCESSING RESOLUTION id=1 trf=300 top=900"), log.find("PROCESSING RESOLUTION id=2 trf=60 top=60"));
  EXPECT_EQ(log.find("PROCESSING RESOLUTION id=3"), std::string::npos);
  EXPECT_EQ(log.find("Skip: Error"), std::string::npos) << log;

  for (int slice = 0; slice < 2; ++slice)
    for (int layer : {0, 2}) {
      const std::string store = Store(slice, layer);
      SCOPED_TRACE(store);
      EXPECT_EQ(Read(store + "/resol.1"), ExpectedCoarse(store, 300));
      EXPECT_EQ(Numbers(Read(store + "/resol.1", "--header"))[4], 2) << "one interval per group of five";
      EXPECT_EQ(Read(store + "/resol.2"), ExpectedCoarse(store, 60));
      for (const char* table : {"TOPS_00", "TOPS_01"}) {
        ExpectTopperCopy(store, store + "/resol.1/0.topi", table, 900, false);
        ExpectTopperCopy(store, store + "/resol.2/0.topi", table, 60, true);
      }
      EXPECT_NE(Sql(store + "/0.topi", "SELECT COUNT(*) FROM TOPS_80;"), "0\n");
      EXPECT_EQ(Sql(store + "/resol.1/0.topi", "SELECT COUNT(*) FROM TOPS_80; SELECT COUNT(*) FROM sqlite_master;"),
                "0\n64\n");
      EXPECT_EQ(CommandOutput("ls '" + store + "/resol.1'"), "0.topi\nbfilters.tbl\ncombined.blki\n");
    }
  EXPECT_EQ(Sql(Store(0, 0) + "/resol.1/0.topi", "SELECT Rank, BucketTS, Key, StatVal FROM TOPS_01 WHERE Key != 'e' AND "
                                                 "Key != 'f' ORDER BY BucketTS, Rank;"),
            "0|1234|d|3000000000\n1|1234|a|21\n2|1234|c|3\n3|1234|b|2\n0|2134|g|50\n0|20134|h|2\n1|20134|a|1\n");
  EXPECT_EQ(Sql(Store(0, 0) + "/resol.2/0.topi", "SELECT COUNT(*) FROM TOPS_01 WHERE StatVal <= 2;"), "0\n");
  for (const std::string& copy : Copies()) EXPECT_EQ(copy.find(slices[2].substr(tree.trafficRoot.size())), std::string::npos) << copy;
  EXPECT_EQ(Copies().size(), 8u);

  const std::string digest = TreeDigest();
  ASSERT_EQ(Task("veltor_bucketizer", {tree.config}).status, 0);
  EXPECT_EQ(TreeDigest(), digest) << "a second run changed files";
  const std::string again = TaskLog("t_bucketizer.log").substr(log.size());
  EXPECT_NE(again.find("[RBUT-TRF] Resolution already exists resol.1 path = " + Store(0, 0) + "/resol.1/bfilters.tbl"),
            std::string::npos) << again;
  EXPECT_NE(again.find("[RBUT-TOP] Resolution already exists for counter resol.2"), std::string::npos) << again;
  EXPECT_EQ(again.find("Resolution made"), std::string::npos) << again;
}

TEST_F(Bucketizer, RefusedAndFailedCopiesLeaveNothingAndAreMadeLater) {
  Resolutions(Res("1", 300, 900));
  Fill(2);
  ASSERT_EQ(Task("veltor_cattrf", {tree.config}).status, 0);
  // interval_secs is the header's ninth word.
  auto setSecs = [](const std::string& store, const char* bytes) {
    CommandOutput("printf '" + std::string(bytes) + "' | dd of='" + store + "/bfilters.tbl' bs=1 seek=32 conv=notrunc 2>&1");
  };
  const std::string zero = Store(0, 0), odd = Store(0, 2), broken = Store(1, 0), leftover = Store(1, 2);
  setSecs(zero, "\\0\\0\\0\\0");
  setSecs(odd, "\\170\\0\\0\\0");  // 120 s
  for (const std::string& s : {zero, odd}) unlink((s + "/0.topi").c_str());
  // A packed file cut short fails the copy after its directory was made.
  CommandOutput("mv '" + broken + "/combined.blki' '" + tree.Path("saved.blki") + "' && head -c 1000 '" +
                tree.Path("saved.blki") + "' > '" + broken + "/combined.blki' && rm '" + broken + "/0.topi'");
  // What a killed run left: a half-made work directory and topper file.
  CommandOutput("mkdir -p '" + leftover + "/resol.1/trf.tmp' && echo x > '" + leftover + "/resol.1/trf.tmp/3.blki' && echo x > '" +
                leftover + "/resol.1/0.topi.tmp' && echo x > '" + leftover + "/resol.1/kcache.0'");

  // Copies that fail are said, and the task ends as one whose work was not all done.
  ASSERT_EQ(Task("veltor_bucketizer", {tree.config}).status, 1);
  const std::string log = TaskLog("t_bucketizer.log");
  EXPECT_NE(log.find("Skip: Error processing dir " + zero + " Err = store header has an interval length of 0 s"),
            std::string::npos) << log;
  EXPECT_NE(log.find("[REBUCKETIZE--COMBINED]Target bucket size (300) is not an integer multiple of source bucket size (120)"),
            std::string::npos) << log;
  EXPECT_NE(log.find("Skip: Error processing dir " + broken + " Err = "), std::string::npos) << log;
  for (const std::string& s : {zero, odd, broken}) EXPECT_FALSE(MiscUtils::ValidDir(s + "/resol.1")) << s;
  EXPECT_EQ(CommandOutput("ls '" + leftover + "/resol.1'"), "0.topi\nbfilters.tbl\ncombined.blki\n");
  EXPECT_EQ(Read(leftover + "/resol.1"), ExpectedCoarse(leftover, 300));

  CommandOutput("mv '" + tree.Path("saved.blki") + "' '" + broken + "/combined.blki'");
  ASSERT_EQ(Task("veltor_bucketizer", {tree.config}).status, 1);  // the store of no interval length stays one
  EXPECT_EQ(Read(broken + "/resol.1"), ExpectedCoarse(broken, 300));
}

// A store written with the interval writer: 1502 one-minute intervals (a day and more), every seventh
// without records, packed; a key cache beside it.
void MakeLongStore(const std::string& dir) {
  constexpr int64_t kBase = 1773100800;
  {
    veltor::trf::TrfStreamerDB store(dir, 8, 1502, 60);
    for (int i = 0; i < 1502; ++i) {
      store.SetInterval(kBase + i * 60);
      if (i % 7 == 3) continue;
      for (int k = 0; k < 3; ++k) {
        const int64_t values[] = {i * 10 + k, 1000 + k};
        ASSERT_TRUE(store.Add("key" + std::to_string(k), 2, values));
      }
    }
    store.CloseInterval();
  }
  veltor::trf::CTrfCombinedDBW packed(dir);
  packed.ProcessDirectory();
  packed.Close();
  packed.DeleteRawFiles();
  veltor::trf::TrfCacheDBW cache(dir + "/kcache.0");
  const auto key = [&](const char* name, const std::vector<std::pair<uint64_t, uint64_t>>& samples) {
    cache.AddKey(name, strlen(name));
    for (const auto& [t, v] : samples) {
      const uint64_t values[] = {v, 2 * v};
      cache.AddSample(t, 2, values);
    }
    cache.EndKey();
  };
  std::vector<std::pair<uint64_t, uint64_t>> hour;
  for (uint64_t t = 60; t <= 3600; t += 60) hour.push_back({t, t / 60});
  key("hour", hour);
  key("late", {{3660, 50}});
  key("edge", {{540, 10}, {600, 20}, {601, 30}});
}

TEST_F(Bucketizer, SingleDirectoryRunsBothFixedResolutionsInOrderOverAStoreLongerThanADay) {
  tree.Write();
  const std::string dir = tree.Path("store");
  ASSERT_TRUE(MiscUtils::EnsureDirExists(dir));
  MakeLongStore(dir);
  CTopperDBW::CreateSchema(dir + "/0.topi");
  Sql(dir + "/0.topi", "INSERT INTO TOPS_00 VALUES (1,1000,'a',5),(1,1900,'a',6);");

  const TaskRun run = Task("veltor_bucketizer", {"-d", dir, "-c", tree.config});
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string log = TaskLog("t_bucketizer.log");
  const size_t t1 = log.find("[RBUT-TRF] Resolution made resol.1"), p1 = log.find("[RBUT-TOP] Resolution made resol.1"),
               t2 = log.find("[RBUT-TRF] Resolution made resol.2"), p2 = log.find("[RBUT-TOP] Resolution made resol.2");
  ASSERT_NE(p2, std::string::npos) << log;
  EXPECT_TRUE(t1 < p1 && p1 < t2 && t2 < p2) << log;
  EXPECT_EQ(log.find("Skip: Error"), std::string::npos) << log;

  // 1502 minutes: 300 whole groups of five and a last one of two; 100 of fifteen and one of two.
  EXPECT_EQ(Numbers(Read(dir + "/resol.1", "--header")), (std::vector<int64_t>{300, 0, 300, 1773100800, 301}));
  EXPECT_EQ(Numbers(Read(dir + "/resol.2", "--header")), (std::vector<int64_t>{900, 0, 100, 1773100800, 101}));
  EXPECT_EQ(Read(dir + "/resol.1"), ExpectedCoarse(dir, 300));
  EXPECT_EQ(Read(dir + "/resol.2"), ExpectedCoarse(dir, 900));
  EXPECT_EQ(CommandOutput("/usr/bin/python3 " VELTOR_TEST_DATA "/read_kcache.py '" + dir + "/resol.1/kcache.0' | sort -k1,1 -k2n"),
            "edge 600 6,12\nedge 900 6,12\n" + [] {
              std::string h;
              for (int k = 1; k <= 12; ++k)
                h += "hour " + std::to_string(300 * k) + " " + std::to_string(5 * k - 2) + "," + std::to_string(10 * k - 4) + "\n";
              return h;
            }() + "late 3900 10,20\n");
  EXPECT_EQ(Sql(dir + "/resol.1/0.topi", "SELECT * FROM TOPS_00;"), "0|1000|a|5\n0|1900|a|6\n");
}

TEST_F(Bucketizer, CommandLine) {
  tree.Write();
  const std::string canonical = MiscUtils::RealPath(tree.config);
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, "Required argument -c <config-file> missing\n"},
      {{"-c", tree.Path("none.xml")}, "Invalid veltor hub XML configuration  file  " + tree.Path("none.xml") + "\n"},
      {{"-c", tree.logDir}, "Invalid veltor hub XML configuration  file  " + tree.logDir + "\n"},
      {{"-d", tree.Path("nodir"), tree.config}, "Process single directory does not exist :  " + tree.Path("nodir") + "\n"},
      {{"-c", tree.config, tree.config}, "Config file already specified with -c option " + canonical + " invalid\n"},
      {{"-h"}, "Usage : "},
      {{"--help"}, "Usage : "},
      {{"-x", tree.config}, "Usage : "},
  };
  for (const Case& c : cases) {
    const TaskRun run = Task("veltor_bucketizer", c.args);
    // Help asked for is an answer, anything else a refusal.
    const bool help = !c.args.empty() && (c.args[0] == "-h" || c.args[0] == "--help");
    EXPECT_EQ(run.status, help ? 0 : 255) << c.line;
    EXPECT_NE(run.output.find(c.line), std::string::npos) << c.line << ": " << run.output;
  }
  EXPECT_EQ(CommandOutput("ls '" + tree.logDir + "'"), "");

  // Disabled: its line, no lock; no resolutions: the count line, the lock taken and released.
  tree.Set("DBTasks/Rebucketizer/Enable", "");
  tree.Write();
  EXPECT_EQ(Task("veltor_bucketizer", {"--config-file", tree.config}).status, 0);
  EXPECT_NE(TaskLog("t_bucketizer.log").find("Hub task REBUCKETIZER disabled by user or not availabe in this release of Veltor "),
            std::string::npos);
  EXPECT_FALSE(MiscUtils::ValidFile(tree.dbRoot + "/cron.lock"));
  tree.Set("DBTasks/Rebucketizer/Enable", "true");
  tree.Write();
  EXPECT_EQ(Task("veltor_bucketizer", {tree.config}).status, 0);
  const std::string log = TaskLog("t_bucketizer.log");
  EXPECT_NE(log.find("Bucketizer loaded resolutions count = 0"), std::string::npos) << log;
  EXPECT_NE(log.find("[veltor_bucketizer]  Released Lock. Success. "), std::string::npos) << log;
}


// Links and catalogue rows that lead out of the traffic tree, and a lock file that is a link: no task changes
// anything outside the tree, each refusal is logged, and what lies inside is still done.
TEST_F(Bucketizer, NoTaskChangesFilesOutsideTheHubTree) {
  Resolutions(Res("1", 300, 900) + Res("2", 600, 900) + Res("3", 900, 900));
  Fill(3);
  const std::string outside = tree.Path("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  // In the real store of slice 0: the copy directory of resolution 2 a link outside, and the work directory of
  // resolution 3's copy (left by a killed run) a link to a directory outside holding a file.
  ASSERT_EQ(mkdir((outside + "/resol-bait").c_str(), 0755), 0);
  ASSERT_EQ(symlink((outside + "/resol-bait").c_str(), (Store(0, 2) + "/resol.2").c_str()), 0);
  ASSERT_EQ(mkdir((outside + "/work-bait").c_str(), 0755), 0);
  WriteFile(outside + "/work-bait/kept", "kept\n");
  ASSERT_EQ(mkdir((Store(0, 2) + "/resol.3").c_str(), 0755), 0);
  ASSERT_EQ(symlink((outside + "/work-bait").c_str(), (Store(0, 2) + "/resol.3/trf.tmp").c_str()), 0);
  // Whole copies of left slices outside, reached through a slice directory that is a link and through
  // catalogue rows whose names climb out ('..' in NAME, STATUS and OPERINSTANCE).
  for (const auto& [slice, copy] : std::vector<std::pair<int, std::string>>{
           {0, "copy-linked"}, {1, "copy-named"}, {0, "copy-status"}, {1, "copy-instance"}})
    CommandOutput("cp -a '" + slices[static_cast<size_t>(slice)] + "' '" + outside + "/" + copy + "'");
  ASSERT_EQ(symlink((outside + "/copy-linked").c_str(), (tree.trafficRoot + "/oper/0/linked").c_str()), 0);
  tree.Catalog("INSERT INTO SLICES (NAME, STATUS, OPERINSTANCE) VALUES ('linked', 'oper', '0'), "
               "('../../../outside/copy-named', 'oper', '0'), ('copy-status', '../outside', '0'), "
               "('copy-instance', 'oper', '../../outside');");
  // A store of slice 0 and the group directory of slice 1 moved outside, links in their places.
  const std::string store = Store(0, 0), group = MiscUtils::Dirname(Store(1, 0));
  ASSERT_EQ(rename(store.c_str(), (outside + "/layer.0").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/layer.0").c_str(), store.c_str()), 0);
  ASSERT_EQ(rename(group.c_str(), (outside + "/group").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/group").c_str(), group.c_str()), 0);
  // The lock file a link to a file outside.
  WriteFile(outside + "/bait.lock", "bait\n");
  const std::string lock = tree.dbRoot + "/cron.lock";
  ASSERT_EQ(symlink((outside + "/bait.lock").c_str(), lock.c_str()), 0);

  const auto digest = [&] {
    return CommandOutput("cd '" + outside + "' && find . -type f | sort | xargs sha1sum && find . | sort && "
                         "find . -type f -newer bait.lock");
  };
  const std::string before = digest();
  const std::vector<std::pair<std::string, std::string>> tasks = {
      {"veltor_cattrf", "t_cattrf.log"}, {"veltor_summslice", "t_summslice.log"},
      {"veltor_bucketizer", "t_bucketizer.log"}};
  for (const auto& [program, log] : tasks) {
    const TaskRun run = Task(program, {tree.config});
    EXPECT_EQ(run.status, 255) << program << ": " << run.output;
    EXPECT_NE(run.output.find("open/lockf " + lock), std::string::npos) << program << ": " << run.output;
    EXPECT_NE(TaskLog(log).find("open/lockf " + lock), std::string::npos) << TaskLog(log);
  }
  EXPECT_EQ(ReadFile(outside + "/bait.lock"), "bait\n");

  ASSERT_EQ(unlink(lock.c_str()), 0);
  for (const auto& [program, log] : tasks) {
    const TaskRun run = Task(program, {tree.config});
    EXPECT_EQ(run.status, 0) << program << ": " << run.output;
  }
  EXPECT_EQ(digest(), before) << "a task changed files outside the tree";
  struct stat st {};
  ASSERT_EQ(lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the lock file is made in the tree";

  // What the tree holds is done: the real store of slice 0 is packed and copied.
  EXPECT_TRUE(MiscUtils::ValidFile(Store(0, 2) + "/combined.blki"));
  EXPECT_TRUE(MiscUtils::ValidFile(Store(0, 2) + "/resol.1/bfilters.tbl"));
  EXPECT_TRUE(MiscUtils::ValidFile(Store(0, 2) + "/resol.3/bfilters.tbl"));
  EXPECT_NE(TaskLog("t_bucketizer.log").find("Refused " + Store(0, 2) + "/resol.2 : it leads to " + outside +
                                             "/resol-bait"),
            std::string::npos);
  const std::string root = tree.trafficRoot;
  for (const auto& [program, log] : tasks) {
    const std::string text = TaskLog(log);
    for (const std::string& line :
         {std::string("of the catalogue: NAME '../../../outside/copy-named', STATUS 'oper'"),
          std::string("of the catalogue: NAME 'copy-status', STATUS '../outside'"),
          std::string("of the catalogue: NAME 'copy-instance', STATUS 'oper', OPERINSTANCE '../../outside'"),
          "Refused " + root + "/oper/0/linked : it leads to " + outside + "/copy-linked, outside the hub tree " +
              root})
      EXPECT_NE(text.find(line), std::string::npos) << program << ": " << line << "\n" << text;
  }
  for (const auto& [program, log] : {tasks[0], tasks[2]}) {
    const std::string text = TaskLog(log);
    for (const std::string& line : {"Refused " + store + " : it leads to " + outside + "/layer.0",
                                    "Refused " + group + "/layer.0 : it leads to " + outside + "/group/layer.0"})
      EXPECT_NE(text.find(line), std::string::npos) << program << ": " << line << "\n" << text;
  }
}

}  // namespace
}  // namespace veltor::test
