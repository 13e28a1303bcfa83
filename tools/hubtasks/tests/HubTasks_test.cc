// The packing and slice metrics tasks as built programs on hub trees the built veltor_flushd wrote, judged
// by an independent store reader, sqlite3, du and sha1sum.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/FileLocker.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/sqlite3x.h"
#include "common/tests/support/TestSupport.h"
#include "tools/hubtasks/SummSlice.h"
#include "tools/hubtasks/tests/HubTasksFixture.h"

namespace veltor::test {
namespace {

TEST_F(HubTasks, CattrfPacksTheMarkedSlicesOnceAndReadersSeeTheSameSeries) {
  Fill();
  std::vector<std::string> before;
  for (int slice = 0; slice < 3; ++slice)
    for (int layer : {0, 2}) {
      const std::string store = Store(slice, layer), copy = tree.Path("copy" + std::to_string(slice * 10 + layer));
      CommandOutput("cp -a '" + store + "' '" + copy + "'");
      before.push_back(Read(store));
      ASSERT_EQ(Lines(before.back()).size(), 60u) << before.back();
    }
  const std::string tables = CommandOutput("cd '" + tree.trafficRoot + "' && find . -name bfilters.tbl | sort | xargs sha1sum");

  const TaskRun run = Task("veltor_cattrf", {tree.config});
  ASSERT_EQ(run.status, 0) << run.output;
  for (int slice = 0; slice < 3; ++slice)
    for (int layer : {0, 2}) {
      const std::string store = Store(slice, layer), copy = tree.Path("copy" + std::to_string(slice * 10 + layer));
      EXPECT_EQ(Read(store), before[static_cast<size_t>(slice * 2 + layer / 2)]) << store;
      if (slice < 2) {
        EXPECT_EQ(Read(store, "--blocks '" + copy + "'"), "blocks ok 3\n") << store;
        EXPECT_FALSE(HasIntervalFiles(store)) << store;
        EXPECT_FALSE(MiscUtils::ValidFile(store + "/combined.blki.tmp"));
      } else {
        EXPECT_FALSE(MiscUtils::ValidFile(store + "/combined.blki")) << "the slice still written is packed";
        EXPECT_TRUE(HasIntervalFiles(store));
      }
    }
  EXPECT_EQ(CommandOutput("cd '" + tree.trafficRoot + "' && find . -name bfilters.tbl | sort | xargs sha1sum"), tables);

  const std::string log = TaskLog("t_cattrf.log");
  for (const char* line : {"Version  : 8.0.3434", "Task     : CATTRF   ", "[veltor_cattrf]  Obtained Lock, success!! ",
                           "[CATTRF]      Slice does not have s.archivable flag set, not ready. Skipping  ",
                           "[CATTRF]     Processing directory ", "[CATTRF]     Task End. Quitting",
                           "[veltor_cattrf]  Released Lock. Success. "})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_LT(log.find("Processing slice : " + slices[2]), log.find("Processing slice : " + slices[0]))
      << "newest first";

  const std::string digest = TreeDigest();
  ASSERT_EQ(Task("veltor_cattrf", {tree.config}).status, 0);
  EXPECT_EQ(TreeDigest(), digest) << "a second run changed files";
}

TEST_F(HubTasks, TheFlushDaemonRunsTheBuiltTasksAtItsSlides) {
  tree.Set("App/BinDirectory", VELTOR_BIN_DIR);
  tree.Set("DBTasks/Rebucketizer/Enable", "true");
  tree.Set("DBTasks/Rebucketizer/Resolutions",
           "<Resolution><ID>1</ID><BucketSize>300</BucketSize><TopperBucketSize>900</TopperBucketSize></Resolution>");
  Fill(2);
  auto count = [&](const std::string& log, const std::string& piece) {
    if (!MiscUtils::ValidFile(tree.logDir + "/" + log)) return 0;
    const std::string text = TaskLog(log);
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  };
  // Every run started has ended, and the slides have made at least one run of each after both were left.
  auto settled = [&](const std::string& log) {
    const int started = count(log, "Trying to lock file");
    return started > 0 && count(log, "Released Lock. Success.") == started;
  };
  ASSERT_TRUE(WaitFor([&] { return settled("t_cattrf.log") && settled("t_summslice.log") && settled("t_bucketizer.log") &&
                                   tree.Catalog("SELECT COUNT(*) FROM METRICS_SUMMARY WHERE METRIC_NAME = "
                                                "'dataslices'") == "2\n" &&
                                   MiscUtils::ValidFile(Store(1, 2) + "/combined.blki"); },
                      60000))
      << tree.Log();
  EXPECT_TRUE(MiscUtils::ValidFile(Store(0, 0) + "/combined.blki"));
  EXPECT_TRUE(MiscUtils::ValidFile(Store(1, 2) + "/combined.blki"));
  EXPECT_EQ(tree.Catalog("SELECT COUNT(*) FROM METRICS_SUMMARY WHERE METRIC_NAME = 'dataslices'"), "2\n");
  const std::string log = tree.Log();
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  // The tasks run side by side from the slides, so the bucketizer may find a slice not packed yet; whatever
  // it found, its runs end cleanly.
  EXPECT_EQ(TaskLog("t_bucketizer.log").find("ERROR"), std::string::npos) << TaskLog("t_bucketizer.log");
  // A program the system does not deliver is reported once, not at every slide.
  const std::string missing = "veltor_archiver not installed";
  EXPECT_NE(log.find(missing), std::string::npos) << log;
  EXPECT_EQ(log.find(missing), log.rfind(missing));
}

// Layer 0 lags a whole slice behind layer 2: the slice layer 2 leaves first is marked only once layer 0 has
// left it too, so that the packed store holds every interval layer 0 wrote there.
TEST_F(HubTasks, ASliceIsMarkedOnlyOnceTheLaggingLayerHasLeftIt) {
  Start();
  FlusherSender probe0(tree.endpoint, "probe0"), probe2(tree.endpoint, "probe2");
  for (FlusherSender* s : {&probe0, &probe2}) s->OpenEngine(0);
  auto ended = [&](const std::string& layer, int n) {
    return tree.WaitForLog("[LAYERF][I.0-L." + layer + "]  END-ENGINE-FLUSH", n, 60000);
  };
  auto marked = [&](int slice) { return MiscUtils::ValidFile(slices[slice] + "/s.archivable"); };
  for (int hour = 0; hour < 3; ++hour) SendFlush(probe2, t0 + hour * 3600, hour, 0);
  SendFlush(probe0, t0, 0, 0);
  ASSERT_TRUE(ended("2:probe2", 3) && ended("0:probe0", 1)) << tree.Log();
  ListSlices();
  EXPECT_FALSE(marked(0)) << "marked while layer 0 still writes it";
  EXPECT_FALSE(marked(1)) << "marked before layer 0 has been through it";
  ASSERT_EQ(Task("veltor_cattrf", {tree.config}).status, 0);

  SendFlush(probe0, t0 + 60, 1, 0);
  SendFlush(probe0, t0 + 3600, 2, 0);
  ASSERT_TRUE(ended("0:probe0", 3)) << tree.Log();
  EXPECT_TRUE(marked(0));
  EXPECT_FALSE(marked(1));
  ASSERT_EQ(Task("veltor_cattrf", {tree.config}).status, 0);
  for (int layer : {0, 2}) {
    EXPECT_TRUE(MiscUtils::ValidFile(Store(0, layer) + "/combined.blki")) << layer;
    EXPECT_FALSE(HasIntervalFiles(Store(0, layer))) << layer;
    EXPECT_EQ(Lines(Read(Store(0, layer))).size(), layer == 0 ? 40u : 20u) << Read(Store(0, layer));
  }
  EXPECT_FALSE(MiscUtils::ValidFile(Store(1, 0) + "/combined.blki"));

  // Each layer ended in the slice it goes on with when it comes back; the restart flags those it has left.
  Stop();
  EXPECT_FALSE(marked(1));
  EXPECT_FALSE(marked(2));
  Start();
  ASSERT_TRUE(tree.WaitForLog("PROBE_LAYER_MAP   layer=2 probe=probe2", 2)) << tree.Log();
  EXPECT_TRUE(marked(1));
  EXPECT_FALSE(marked(2));
}

TEST_F(HubTasks, CattrfLeavesAStoreItCannotReadAsItWas) {
  Fill(2);
  const std::string store = Store(0, 0), victim = store + "/1.blki";
  // The task runs as //App/User: as root, a user that cannot open a root-only file; else no read bit.
  if (geteuid() == 0) {
    CommandOutput("chown -R nobody:nogroup '" + tree.Path("") + "' && chown root:root '" + victim + "'");
    tree.Set("App/User", "nobody.nogroup");
    tree.Write();
  }
  chmod(victim.c_str(), 0);
  const TaskRun run = Task("veltor_cattrf", {tree.config});
  // The other stores are packed; the task ends as one whose work was not all done, and says where to look.
  ASSERT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("veltor_cattrf: the work failed in 1 place, left for a later run; see " + tree.logDir +
                            "/t_cattrf.log\n"),
            std::string::npos)
      << run.output;
  const std::string log = TaskLog("t_cattrf.log");
  EXPECT_NE(log.find("[CATTRF]     Skip: Error processing dir " + store + " Err = "), std::string::npos) << log;
  EXPECT_FALSE(MiscUtils::ValidFile(store + "/combined.blki"));
  EXPECT_FALSE(MiscUtils::ValidFile(store + "/combined.blki.tmp"));
  EXPECT_TRUE(MiscUtils::ValidFile(store + "/0.blki") && MiscUtils::ValidFile(victim));
  EXPECT_TRUE(MiscUtils::ValidFile(Store(0, 2) + "/combined.blki")) << "the next store is still packed";
}

// A layer lagging behind the one that marked the slice may still be making its store in it: the run leaves
// such a store whole and quietly, and a later run packs it.
TEST_F(HubTasks, CattrfLeavesAStoreStillBeingMadeForALaterRun) {
  Fill(2);
  struct Case {
    std::string store, make, undo;
  } cases[] = {
      // The table is made under a neighbour name and renamed into place once whole.
      {Store(0, 0), "mv bfilters.tbl bfilters.tbl.new", "mv bfilters.tbl.new bfilters.tbl"},
      // In place, but no interval closed yet (interval_from and interval_to of the header are -1).
      {Store(1, 2), "cp -a bfilters.tbl ../table.keep && printf '\\377\\377\\377\\377\\377\\377\\377\\377' | "
                    "dd of=bfilters.tbl bs=1 seek=36 conv=notrunc status=none",
       "mv ../table.keep bfilters.tbl"},
  };
  std::vector<std::string> before;
  for (const Case& c : cases) {
    before.push_back(Read(c.store));
    CommandOutput("cd '" + c.store + "' && " + c.make);
  }
  ASSERT_EQ(Task("veltor_cattrf", {tree.config}).status, 0);
  const std::string log = TaskLog("t_cattrf.log");
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  for (const Case& c : cases) {
    EXPECT_FALSE(MiscUtils::ValidFile(c.store + "/combined.blki")) << c.make;
    EXPECT_TRUE(HasIntervalFiles(c.store)) << c.make;
  }
  EXPECT_TRUE(MiscUtils::ValidFile(Store(0, 2) + "/combined.blki")) << "the finished stores are packed";

  for (const Case& c : cases) CommandOutput("cd '" + c.store + "' && " + c.undo);
  ASSERT_EQ(Task("veltor_cattrf", {tree.config}).status, 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(MiscUtils::ValidFile(cases[i].store + "/combined.blki")) << cases[i].make;
    EXPECT_FALSE(HasIntervalFiles(cases[i].store)) << cases[i].make;
    EXPECT_EQ(Read(cases[i].store), before[i]) << cases[i].make;
  }
}

// du's own outputs: a file that vanished under it marks a slice still being written, not a failure.
TEST(HubTasksDiskUse, VanishedFilesMeanBusyAndOtherFailuresStayErrors) {
  TempDir dir;
  WriteFile(dir.path() + "/data", std::string(5000, 'x'));
  enum Outcome { kBytes, kBusy, kError };
  const struct Case {
    std::vector<std::string> args;
    Outcome outcome;
  } cases[] = {{{"du", "-b", "-s", dir.path()}, kBytes},
               {{"du", "-b", "-s", dir.path(), dir.path() + "/gone"}, kBusy},
               {{"du", "-b", "-s", "--no-such-option", dir.path()}, kError}};
  for (const Case& c : cases) {
    std::string out;
    const int status = veltor::utils::proc::RunPopen2(c.args, out);
    try {
      EXPECT_GE(veltor::hubtasks::ParseDiskUse(status, out), 5000);
      EXPECT_EQ(c.outcome, kBytes) << out;
    } catch (const veltor::hubtasks::CSliceBusy&) {
      EXPECT_EQ(c.outcome, kBusy) << out;
    } catch (const std::runtime_error&) {
      EXPECT_EQ(c.outcome, kError) << out;
    }
  }
}

TEST_F(HubTasks, CattrfKilledWhilePackingLeavesEveryStoreWholeAndTheNextRunPacks) {
  Fill(30);
  std::vector<std::string> before;
  for (int slice = 0; slice < 2; ++slice)
    for (int layer : {0, 2}) before.push_back(Read(Store(slice, layer)));
  // A killed run's leftover: a partial packed file under the temporary name.
  const std::string leftover = Store(0, 2) + "/combined.blki.tmp";
  WriteFile(leftover, "CBKI partial");

  CPeerProcess task({std::string(VELTOR_BIN_DIR) + "/veltor_cattrf", tree.config});
  // Killed as soon as it packs a store (or after it has ended, which must leave the same whole series).
  WaitFor([&] { return MiscUtils::ValidFile(Store(1, 0) + "/combined.blki.tmp") || MiscUtils::ValidFile(Store(1, 0) + "/combined.blki"); },
          60000);
  task.Signal(SIGKILL);
  task.WaitFor(30000);
  for (int slice = 0; slice < 2; ++slice)
    for (int layer : {0, 2})
      EXPECT_EQ(Read(Store(slice, layer)), before[static_cast<size_t>(slice * 2 + layer / 2)]) << Store(slice, layer);

  ASSERT_EQ(Task("veltor_cattrf", {tree.config}).status, 0);
  for (int slice = 0; slice < 2; ++slice)
    for (int layer : {0, 2}) {
      const std::string store = Store(slice, layer);
      EXPECT_EQ(Read(store), before[static_cast<size_t>(slice * 2 + layer / 2)]) << store;
      EXPECT_TRUE(MiscUtils::ValidFile(store + "/combined.blki")) << store;
      EXPECT_FALSE(MiscUtils::ValidFile(store + "/combined.blki.tmp")) << store;
    }
}

TEST_F(HubTasks, DisabledTasksLogTheirLineAndTakeNoLock) {
  tree.Write();
  for (const char* value : {"false", ""}) {
    tree.Set("DBTasks/CatTrf/Enable", value);
    tree.Set("DBTasks/SummSlice/Enable", value[0] ? value : "false");
    tree.Write();
    EXPECT_EQ(Task("veltor_cattrf", {tree.config}).status, 0);
    EXPECT_EQ(Task("veltor_summslice", {tree.config}).status, 0);
  }
  EXPECT_NE(TaskLog("t_cattrf.log").find("[CATTRF]     Hub config option DBTasks>CatTrf>Enable not found or disabled by user "),
            std::string::npos);
  EXPECT_NE(TaskLog("t_summslice.log").find("[SUMMSLICE ]Hub task SUMMSLICE  disabled by user "), std::string::npos);
  EXPECT_FALSE(MiscUtils::ValidFile(tree.dbRoot + "/cron.lock"));

  // The summary task's flag has no default: its absence is a configuration error.
  tree.Set("DBTasks/SummSlice/Enable", "");
  tree.Write();
  const TaskRun missing = Task("veltor_summslice", {tree.config});
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.output.find("SummSlice/Enable"), std::string::npos) << missing.output;
}

TEST_F(HubTasks, CommandLineRefusals) {
  tree.Write();
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {{{}, " config-file \n"}, {{tree.config, tree.config}, " config-file \n"},
               {{tree.logDir}, "Config file " + tree.logDir + " invalid\n"}};
  for (const char* program : {"veltor_cattrf", "veltor_summslice"})
    for (const Case& c : cases) {
      const TaskRun run = Task(program, c.args);
      EXPECT_EQ(run.status, 255) << program;
      EXPECT_NE(run.output.find(c.line), std::string::npos) << program << ": " << run.output;
    }
  EXPECT_EQ(CommandOutput("ls '" + tree.logDir + "'"), "");
}

TEST_F(HubTasks, TasksWaitForCronLockAndANonBlockingLockGivesUp) {
  tree.Write();
  const std::string lockPath = tree.dbRoot + "/cron.lock";
  auto held = std::make_unique<CFileLockerBlock>(lockPath, "test");
  struct stat st{};
  ASSERT_EQ(stat(lockPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Read by another process: closing a descriptor of the file here would release this process's lock.
  EXPECT_EQ(CommandOutput("cat '" + lockPath + "'"), "locked by p=test,pid=" + std::to_string(getpid()) + "\n");
  // Another process is refused at once without waiting.
  EXPECT_EQ(RunInChild([&] {
              try {
                CFileLockerNonBlock again(lockPath, "other");
              } catch (const std::runtime_error& e) {
                return std::string(e.what()).find("lockf(): ") != std::string::npos ? 7 : 1;
              }
              return 2;
            }),
            7);

  CPeerProcess task({std::string(VELTOR_BIN_DIR) + "/veltor_cattrf", tree.config});
  ASSERT_TRUE(WaitFor([&] { return MiscUtils::ValidFile(tree.logDir + "/t_cattrf.log") &&
                                   TaskLog("t_cattrf.log").find("Trying to lock file " + lockPath) != std::string::npos; },
                      20000));
  EXPECT_EQ(TaskLog("t_cattrf.log").find("Obtained Lock"), std::string::npos) << "did not wait";
  held.reset();
  EXPECT_EQ(task.WaitFor(30000), 0) << task.output();
  const std::string log = TaskLog("t_cattrf.log");
  EXPECT_NE(log.find("[veltor_cattrf]  Obtained Lock, success!! "), std::string::npos) << log;
  EXPECT_NE(log.find("TimeToLock/veltor_cattrf in "), std::string::npos) << log;
  EXPECT_NE(log.find("LockHeldFor/veltor_cattrf in "), std::string::npos) << log;
  EXPECT_TRUE(MiscUtils::ValidFile(lockPath)) << "the lock file is never removed";
}

TEST_F(HubTasks, SummsliceRowsMatchTheQueriesAndDuAndEveryMarkedSliceIsDoneOnce) {
  Fill(2);
  const std::string guidA = "0d39f2a7-2627-49d5-9dcf-707e6f1c0571", guidB = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
  const std::string alert = slices[0] + "/a-" + guidA + ".SQT/layer.0/0.alert",
                    res = slices[0] + "/a-" + guidA + ".SQT/layer.2/10.0.res",
                    flw = slices[0] + "/s-" + guidB + ".SQT/layer.0/0.flw", fts = slices[0] + "/x-" + guidB + "/10.fts",
                    loose = slices[0] + "/misc/0.alert";
  for (const std::string& f : {alert, res, flw, fts, loose}) CommandOutput("mkdir -p '" + MiscUtils::Dirname(f) + "'");
  Sql(alert, "CREATE TABLE ALERTS (ID INTEGER); INSERT INTO ALERTS VALUES (4),(9),(17);");
  Sql(res, "CREATE TABLE RESOURCES (ID INTEGER); INSERT INTO RESOURCES VALUES (5);");
  Sql(flw, "CREATE TABLE ZFLOWBLOCKS (ID_FROM INTEGER, ID_TO INTEGER); INSERT INTO ZFLOWBLOCKS VALUES (100,4195),(4196,9000);");
  Sql(fts, "CREATE VIRTUAL TABLE VELTOR_FTSC USING fts4(doc); INSERT INTO VELTOR_FTSC VALUES ('a'),('b'),('c');");
  Sql(loose, "CREATE TABLE ALERTS (ID INTEGER); INSERT INTO ALERTS VALUES (1),(3);");
  auto q = [&](const std::string& f, const std::string& sql) { return std::stoll("0" + Sql(f, sql)); };
  const long long a = q(alert, "SELECT MAX(ID) - MIN(ID) FROM ALERTS") + q(res, "SELECT MAX(ID) - MIN(ID) FROM RESOURCES"),
                  b = q(flw, "SELECT MAX(ID_TO) - MIN(ID_FROM) FROM ZFLOWBLOCKS") +
                      q(fts, "SELECT ROWID FROM VELTOR_FTSC ORDER BY ROWID DESC LIMIT 1");
  const std::string du0 = CommandOutput("du -b -s '" + slices[0] + "' | cut -f1"),
                    du1 = CommandOutput("du -b -s '" + slices[1] + "' | cut -f1");

  const TaskRun run = Task("veltor_summslice", {tree.config});
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string ids = tree.Catalog("SELECT ID FROM SLICES ORDER BY ID");
  const std::vector<std::string> id = Lines(ids);
  EXPECT_EQ(tree.Catalog("SELECT SLICE_ID, METRIC_NAME, METRIC_VALUE FROM METRICS_SUMMARY ORDER BY ID"),
            id[0] + "|{}|2\n" + id[0] + "|{" + guidA + "}|" + std::to_string(a) + "\n" + id[0] + "|{" + guidB + "}|" +
                std::to_string(b) + "\n" + id[0] + "|dataslices|" + du0 + id[1] + "|dataslices|" + du1)
      << TaskLog("t_summslice.log");
  EXPECT_NE(TaskLog("t_summslice.log").find("[SUMMSLICE ] Slice not yet archivable - skipping   " + slices[2]),
            std::string::npos);

  const std::string rows = tree.Catalog("SELECT * FROM METRICS_SUMMARY");
  ASSERT_EQ(Task("veltor_summslice", {tree.config}).status, 0);
  EXPECT_EQ(tree.Catalog("SELECT * FROM METRICS_SUMMARY"), rows) << "a second run added rows";

  // A slice marked later is still summarised, although slices before it have rows already.
  WriteFile(slices[2] + "/s.archivable", "");
  const std::string du2 = CommandOutput("du -b -s '" + slices[2] + "' | cut -f1");
  ASSERT_EQ(Task("veltor_summslice", {tree.config}).status, 0);
  EXPECT_EQ(tree.Catalog("SELECT SLICE_ID, METRIC_NAME, METRIC_VALUE FROM METRICS_SUMMARY WHERE SLICE_ID = " + id[2]),
            id[2] + "|dataslices|" + du2);
}

// A catalogue whose writer holds it past the task's wait: the slice whose rows cannot be written gets none, the
// next slice is still done once the writer lets go, and a later run does the first.
TEST_F(HubTasks, SummsliceSkipsASliceItCannotWriteAndDoesItLater) {
  Fill(2);
  auto held = std::make_unique<sqlite3x::sqlite3_connection>(tree.trafficRoot + "/METASLICE.SQDB");
  held->executenonquery("BEGIN IMMEDIATE;");
  CPeerProcess task({std::string(VELTOR_BIN_DIR) + "/veltor_summslice", tree.config});
  const std::string failed = " Calling processors for slice : ";
  // The task waits 15 s on the lock before it gives the slice up.
  ASSERT_TRUE(WaitFor([&] { return MiscUtils::ValidFile(tree.logDir + "/t_summslice.log") &&
                                   TaskLog("t_summslice.log").find(failed) != std::string::npos; },
                      60000))
      << (MiscUtils::ValidFile(tree.logDir + "/t_summslice.log") ? TaskLog("t_summslice.log") : "no log");
  held->executenonquery("ROLLBACK;");
  held.reset();
  ASSERT_EQ(task.WaitFor(60000), 1) << task.output();
  const std::string log = TaskLog("t_summslice.log");
  const size_t at = log.find(failed) + failed.size();
  const std::string skipped = log.substr(at, log.find(" e=", at) - at);
  ASSERT_TRUE(skipped == slices[0] || skipped == slices[1]) << log;
  const std::string done = skipped == slices[0] ? slices[1] : slices[0];
  const auto rowsOf = [&](const std::string& slice) {
    const std::string name = slice.substr(slice.rfind('/') + 1);
    return tree.Catalog("SELECT COUNT(*) FROM METRICS_SUMMARY WHERE SLICE_ID = (SELECT ID FROM SLICES WHERE NAME = '" +
                        name + "')");
  };
  EXPECT_EQ(rowsOf(skipped), "0\n") << log;
  EXPECT_EQ(rowsOf(done), "1\n") << log;

  ASSERT_EQ(Task("veltor_summslice", {tree.config}).status, 0);
  EXPECT_EQ(rowsOf(skipped), "1\n");
  EXPECT_EQ(rowsOf(done), "1\n");
}

}  // namespace
}  // namespace veltor::test
