// veltor_aaainj as a built program on slices the built veltor_flushd made, judged by sqlite3, sha1sum and
// stat.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/tests/support/TestSupport.h"
#include "tools/aaa/tests/AAAInjectorFixture.h"

namespace veltor::test {
namespace {

std::string Trim(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST_F(AAAInjector, LoadsEachFileIntoTheSliceOfItsStampNewestFirstAndOnce) {
  const int64_t h6 = DateSeconds("2026-03-10 06:06:00", kZone), h7 = h6 + 3600, h8 = h6 + 7200;
  Fill({h6, h7, h8});
  std::vector<std::string> files;
  for (int s = 0; s < 3; ++s) {
    const int64_t stamp = h6 + s * 3600;
    const std::string n = std::to_string(s);
    files.push_back(WriteLog(in, stamp, {EliteLine(stamp, "u" + n + "a", "100.64.0." + n, "120", "A" + n),
                                         EliteLine(stamp + 30, "u" + n + "b", "100.64.1." + n, "600", "B" + n)}));
  }
  const std::string lost = WriteLog(in, h6 + 1800, {EliteLine(h6, "nobody", "1.2.3.4", "5")});  // between slices
  WriteFile(in + "/other.csv", "not,a,log\n");

  InjRun run = Run({"-d", in, "-s"});
  ASSERT_EQ(run.status, 0) << run.output;
  for (int s = 0; s < 3; ++s) {
    const int64_t stamp = h6 + s * 3600;
    const std::string n = std::to_string(s);
    const std::string expect = "100.64.0." + n + "|" + std::to_string(stamp - 120) + "|" + std::to_string(stamp) +
                               "|u" + n + "a|" + EliteLine(stamp, "u" + n + "a", "100.64.0." + n, "120", "A" + n) +
                               "\n100.64.1." + n + "|" + std::to_string(stamp + 30 - 600) + "|" +
                               std::to_string(stamp + 30) + "|u" + n + "b|" +
                               EliteLine(stamp + 30, "u" + n + "b", "100.64.1." + n, "600", "B" + n) + "\n";
    EXPECT_EQ(Sql(Db(slices[s]), "SELECT IPADDR,LEASE_START,LEASE_END,USERID,FULL_RECORD FROM VELTOR_IP_AAA"),
              expect);
    const std::string hash = CommandOutput("sha1sum '" + files[s] + "' | cut -c1-40");
    const std::string size = CommandOutput("stat -c %s '" + files[s] + "'");
    // Header, comment, empty, short, bad and two leases, and the empty read after the last line end.
    EXPECT_EQ(Sql(Db(slices[s]), "SELECT NAME,SIZE,HASH,RECORD_COUNT,FIRST_TS,LAST_TS FROM VELTOR_AAA_FILES"),
              EliteName(stamp) + "|" + Trim(size) + "|" + Trim(hash) + "|8|" + std::to_string(stamp - 120) + "|" +
                  std::to_string(stamp + 30) + "\n");
    EXPECT_EQ(Sql(Db(slices[s]), "SELECT name FROM sqlite_master WHERE type='index'"), "IP_AAA_INDEX\n");
  }
  std::string log = TaskLog();
  const std::vector<std::string> messages = LogMessages(log);
  ASSERT_GE(messages.size(), 3u) << log;
  EXPECT_EQ(messages[1], "INFO Version  : 8.0.3434") << log;
  EXPECT_EQ(messages[2], "INFO Task     : AAA INGEST  ") << log;
  EXPECT_NE(log.find("[AAAING] Complete  3 Skipped 0"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "Skipping error line"), 6) << "the short line and the bad duration of each loaded file "
                                                     "are rejected, the rest stored\n" << log;
  EXPECT_LT(log.find("Processing AAA CDR file : " + EliteName(h8)), log.find("Processing AAA CDR file : " + EliteName(h7)));
  EXPECT_LT(log.find("Processing AAA CDR file : " + EliteName(h7)), log.find("Processing AAA CDR file : " + EliteName(h6)));
  EXPECT_NE(log.find("No slice for this time "), std::string::npos) << log;
  EXPECT_NE(log.find(" f=" + EliteName(h6 + 1800) + " available: 3 slice(s) covering ["), std::string::npos) << log;
  EXPECT_EQ(log.find("other.csv"), std::string::npos);

  // Again with -m: every file is known, so nothing is loaded or moved.
  run = Run({"-d", in, "-m"});
  ASSERT_EQ(run.status, 0) << run.output;
  log = TaskLog();
  EXPECT_EQ(Count(log, "Already processed this file "), 3) << log;
  EXPECT_NE(log.find("[AAAING] Complete  0 Skipped 3"), std::string::npos) << log;
  EXPECT_EQ(Sql(Db(slices[0]), "SELECT COUNT(*) FROM VELTOR_IP_AAA"), "2\n");
  for (const std::string& f : files) EXPECT_TRUE(MiscUtils::ValidFile(f)) << f;

  // A new file of the first slice is loaded and moved; the one without a slice stays.
  const std::string fresh = WriteLog(in, h6 + 60, {EliteLine(h6, "late", "100.64.9.9", "10")});
  run = Run({"-d", in, "-m"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(MiscUtils::ValidFile(fresh));
  EXPECT_TRUE(MiscUtils::ValidFile(slices[0] + "/IPDR/logs/" + EliteName(h6 + 60)));
  EXPECT_TRUE(MiscUtils::ValidFile(lost));
  EXPECT_EQ(Sql(Db(slices[0]), "SELECT USERID,FULL_RECORD IS NULL FROM VELTOR_IP_AAA WHERE USERID='late'"), "late|1\n");
  EXPECT_NE(TaskLog().find("[AAAING] Complete  1 Skipped 3"), std::string::npos) << TaskLog();
}

TEST_F(AAAInjector, AFailedLoadLeavesTheFileUnmarkedAndNothingTwice) {
  const int64_t h6 = DateSeconds("2026-03-10 06:06:00", kZone);
  Fill({h6});
  WriteLog(in, h6, {EliteLine(h6, "first", "100.64.0.1", "10")});
  ASSERT_EQ(Run({"-d", in}).status, 0);
  const std::string db = Db(slices[0]);
  ASSERT_EQ(Sql(db, "SELECT COUNT(*) FROM VELTOR_IP_AAA"), "1\n");

  // The record phase fails part-way: none of the file's leases and no file row.
  Sql(db, "CREATE TRIGGER no_boom BEFORE INSERT ON VELTOR_IP_AAA WHEN NEW.USERID='boom' "
          "BEGIN SELECT RAISE(ABORT,'refused'); END;");
  const std::string boom =
      WriteLog(in, h6 + 60, {EliteLine(h6, "ok1", "100.64.0.2", "10"), EliteLine(h6, "boom", "100.64.0.3", "10")});
  InjRun failed = Run({"-d", in});
  EXPECT_EQ(failed.status, 1) << failed.output;
  EXPECT_NE(failed.output.find("veltor_aaainj: " + boom + " not loaded: "), std::string::npos) << failed.output;
  EXPECT_NE(TaskLog().find("Error inserting record line no "), std::string::npos);
  EXPECT_EQ(Sql(db, "SELECT USERID FROM VELTOR_IP_AAA ORDER BY USERID"), "first\n");
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM VELTOR_AAA_FILES"), "1\n");
  Sql(db, "DROP TRIGGER no_boom;");
  ASSERT_EQ(Run({"-d", in}).status, 0);
  EXPECT_EQ(Sql(db, "SELECT USERID FROM VELTOR_IP_AAA ORDER BY USERID"), "boom\nfirst\nok1\n");

  // The file row fails: its leases are not kept either, and the next run stores them once.
  Sql(db, "CREATE TRIGGER no_row BEFORE INSERT ON VELTOR_AAA_FILES BEGIN SELECT RAISE(ABORT,'refused'); END;");
  WriteLog(in, h6 - 60, {EliteLine(h6, "third", "100.64.0.4", "10")});
  ASSERT_EQ(Run({"-d", in}).status, 1);
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM VELTOR_IP_AAA WHERE USERID='third'"), "0\n");
  Sql(db, "DROP TRIGGER no_row;");
  ASSERT_EQ(Run({"-d", in}).status, 0);
  ASSERT_EQ(Run({"-d", in}).status, 0);
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM VELTOR_IP_AAA WHERE USERID='third'"), "1\n");
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM VELTOR_AAA_FILES"), "3\n");
}

TEST_F(AAAInjector, WrapHourStagingAndMoveOut) {
  // A day's last hour and the next day's first: the wrapped file goes to both, and is moved once, after both.
  const int64_t late = DateSeconds("2026-03-10 23:30:00", kZone), early = late + 3600;
  Fill({late, early});
  const std::string staging = tree.Path("staging");
  CommandOutput("mkdir -p '" + staging + "'");
  const std::string file = WriteLog(in, early, {EliteLine(early, "night", "100.64.7.7", "60")});
  InjRun run = Run({"-d", in, "--wrap-hh", "00", "-m", "--staging-dir", staging});
  ASSERT_EQ(run.status, 0) << run.output;
  for (const std::string& s : slices)
    EXPECT_EQ(Sql(Db(s), "SELECT USERID FROM VELTOR_IP_AAA"), "night\n") << s;
  EXPECT_FALSE(MiscUtils::ValidFile(file));
  EXPECT_TRUE(MiscUtils::ValidFile(slices[1] + "/IPDR/logs/" + EliteName(early)));
  EXPECT_FALSE(MiscUtils::ValidFile(staging + "/STAGINGAAAA.SQDB"));
  const std::string log = TaskLog();
  EXPECT_NE(log.find("WRAP this AAA, move to the previous day slice "), std::string::npos) << log;
  EXPECT_NE(log.find("New Day: moving current staging DB to its archive location "), std::string::npos) << log;
  EXPECT_EQ(log.find("Unable to input file "), std::string::npos) << log;
}

TEST_F(AAAInjector, StagingFollowsTheSliceOfEachFile) {
  const int64_t h6 = DateSeconds("2026-03-10 06:06:00", kZone), h7 = h6 + 3600;
  Fill({h6, h7});
  const std::string staging = tree.Path("staging");
  CommandOutput("mkdir -p '" + staging + "'");
  WriteLog(in, h6, {EliteLine(h6, "six", "100.64.6.6", "60")});
  WriteLog(in, h7, {EliteLine(h7, "seven", "100.64.7.7", "60")});
  ASSERT_EQ(Run({"-d", in, "--staging-dir", staging}).status, 0);
  EXPECT_EQ(Sql(Db(slices[0]), "SELECT USERID FROM VELTOR_IP_AAA"), "six\n");
  EXPECT_EQ(Sql(Db(slices[1]), "SELECT USERID FROM VELTOR_IP_AAA"), "seven\n");
  EXPECT_FALSE(MiscUtils::ValidFile(staging + "/STAGINGAAAA.SQDB"));
  // A slice that has a database is written in place.
  WriteLog(in, h6 + 60, {EliteLine(h6, "again", "100.64.6.7", "60")});
  ASSERT_EQ(Run({"-d", in, "--staging-dir", staging}).status, 0);
  EXPECT_EQ(Sql(Db(slices[0]), "SELECT USERID FROM VELTOR_IP_AAA ORDER BY USERID"), "again\nsix\n");
  EXPECT_FALSE(MiscUtils::ValidFile(staging + "/STAGINGAAAA.SQDB"));
}

TEST_F(AAAInjector, DryRunBackupRootsAndTheLuaParser) {
  const int64_t h6 = DateSeconds("2026-03-10 06:06:00", kZone);
  Fill({h6});
  const std::string file = WriteLog(in, h6, {EliteLine(h6, "dry", "100.64.0.1", "10")});
  InjRun run = Run({"-d", in, "--dry-run", "-m"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Processing CDR " + file), std::string::npos) << run.output;
  EXPECT_EQ(Sql(Db(slices[0]), "SELECT (SELECT COUNT(*) FROM VELTOR_IP_AAA), (SELECT COUNT(*) FROM VELTOR_AAA_FILES)"),
            "0|0\n");
  EXPECT_TRUE(MiscUtils::ValidFile(file));
  EXPECT_NE(TaskLog().find("[AAAING] Complete  1 Skipped 0"), std::string::npos);

  // -b relocates the slice under another root, made as needed; -B takes it from the configuration.
  const std::string backup = tree.Path("backup"), fromConfig = tree.Path("backup2");
  CommandOutput("mkdir -p '" + backup + "' '" + fromConfig + "'");
  const std::string name = Trim(tree.Catalog("SELECT NAME FROM SLICES"));
  ASSERT_EQ(Run({"-d", in, "-b", backup, "--skip-index"}).status, 0);
  EXPECT_EQ(Sql(backup + "/" + name + "/IPDR/AAALOG.SQDB", "SELECT USERID FROM VELTOR_IP_AAA"), "dry\n");
  EXPECT_EQ(Sql(backup + "/" + name + "/IPDR/AAALOG.SQDB", "SELECT COUNT(*) FROM sqlite_master WHERE type='index'"),
            "0\n");
  tree.Set("IPDR/BackupSlicesDBRoot", fromConfig);
  tree.Write();
  ASSERT_EQ(Run({"-d", in, "-B"}).status, 0);
  EXPECT_EQ(Sql(fromConfig + "/" + name + "/IPDR/AAALOG.SQDB", "SELECT USERID FROM VELTOR_IP_AAA"), "dry\n");
  tree.Set("IPDR/BackupSlicesDBRoot", "");
  tree.Write();
  // -B with no root configured keeps the slices' own directories.
  WriteLog(in, h6 + 60, {EliteLine(h6, "bee", "100.64.0.2", "10")});
  ASSERT_EQ(Run({"-d", in, "-B"}).status, 0);
  EXPECT_EQ(Sql(Db(slices[0]), "SELECT USERID FROM VELTOR_IP_AAA ORDER BY USERID"), "bee\ndry\n");

  // A Lua parser for another format, in directory mode.
  const std::string luaIn = tree.Path("luain"), script = tree.Path("parser.lua");
  CommandOutput("mkdir -p '" + luaIn + "'");
  WriteFile(script, "function getfileprefix() return '^lease_' end\n"
                    "function timestampfromfilename(p) return tonumber(p:match('lease_(%d+)')) end\n"
                    "function parseline(l)\n"
                    "  local f = {}\n  for x in l:gmatch('[^|]+') do f[#f + 1] = x end\n"
                    "  if f[1] == 'five' then return {'a', 'b', '1', '2', 'e'} end\n"
                    "  if f[1] == 'nil' then return nil end\n"
                    "  return {f[1], f[2], f[3], f[4], f[5], l, f[6]}\nend\n");
  const std::string s = std::to_string(h6);
  WriteFile(luaIn + "/lease_" + s + ".log", "header\nluser|100.64.5.5|" + std::to_string(h6 - 50) + "|" + s +
                                                "|acct5|nas5\nfive\nnil\n");
  run = Run({"-d", luaIn, "--lua-parser", script, "--nas-scope", "--store-vorn-bb"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Sql(Db(slices[0]), "SELECT IPADDR,LEASE_START,LEASE_END,FULL_RECORD FROM VELTOR_IP_AAA WHERE USERID='luser'"),
            "nas5/100.64.5.5|" + std::to_string(h6 - 50) + "|" + s + "|acct5\n");
  EXPECT_NE(TaskLog().find("[AAAING] parseline  must return table"), std::string::npos);

  // Without getfileprefix a directory cannot be read: the run stops with the script's error.
  WriteFile(script, "function parseline(l) return nil end\nfunction timestampfromfilename(p) return 0 end\n");
  run = Run({"-d", luaIn, "--lua-parser", script});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("Error luapcall getfileprefix "), std::string::npos) << run.output;
}

TEST_F(AAAInjector, DirectModeAndTheCommandLine) {
  tree.Write();
  const int64_t end = DateSeconds("2026-03-10 06:06:00", kZone);
  const std::string file = WriteLog(in, end, {EliteLine(end, "d1", "100.64.0.1", "10", "V1")});
  const std::string out = tree.Path("direct.sqdb");
  InjRun run = Inj({"-o", out, "-i", file, "-d", in, "--store-vorn-bb", "--skip-index"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Sql(out, "SELECT USERID,FULL_RECORD FROM VELTOR_IP_AAA"), "d1|V1\n");
  EXPECT_EQ(Sql(out, "SELECT COUNT(*) FROM sqlite_master WHERE type='index'"), "0\n");
  run = Inj({"-o", tree.Path("nodir/x.sqdb"), "-i", file});
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.output.find("Error creating database "), std::string::npos) << run.output;
  // A file of which no line is a lease is no loaded file: said, not marked, and the database this run made
  // for it is gone again; one that was there keeps what it held.
  const std::string none = WriteLog(in, end + 60, {"not a lease", "nor this"});
  const std::string fresh = tree.Path("fresh.sqdb");
  for (const std::string& db : {fresh, out}) {
    run = Inj({"-o", db, "-i", none});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("veltor_aaainj: " + none + ": none of its 4 lease lines could be read; nothing loaded\n"),
              std::string::npos)
        << run.output;
  }
  EXPECT_FALSE(MiscUtils::ValidFile(fresh));
  EXPECT_EQ(Sql(out, "SELECT COUNT(*) FROM VELTOR_AAA_FILES"), "1\n");

  // -o with -d is a normal directory run: the named database is not used.
  const std::string unused = tree.Path("unused.sqdb");
  run = Inj({"-o", unused, "-d", in, "-c", tree.config});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(MiscUtils::ValidFile(unused));
  EXPECT_NE(TaskLog().find("No slice for this time "), std::string::npos) << TaskLog();
  CommandOutput("rm '" + tree.logDir + "/t_aaaing.log'");

  run = Inj({"-v"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "8.0.3434\n");
  const std::string usage =
      "Usage : veltor_aaainj -c hub-config-file -i input-aaa-file -o output-database [-F aaa-format]\n";
  const std::string c = tree.config, missing = tree.Path("missing");
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-h"}, usage},
      {{"--bogus"}, usage},
      {{"-c"}, usage},
      {{"-c", missing}, "Invalid veltor hub XML configuration  file  " + missing + "\n"},
      {{"-c", in}, "Invalid veltor hub XML configuration  file  " + in + "\n"},
      {{"-i", in}, "Input file containing AAA dump does not exist :  " + in + "\n"},
      {{"-d", file}, "Input directory containing AAA dump does not exist :  " + file + "\n"},
      {{"-F", "CSV"}, "Currently supported AAA formats [ELITE]: CSV\n"},
      {{"--lua-parser", missing}, "Invalid AAA LUA Parser file " + missing + "\n"},
      {{"--staging-dir", missing}, "Invalid value for --staging-dir : Does not exist " + missing + "\n"},
      {{"--wrap-hh", "5"}, "Invalid option for wrap-hh (must be HHMM 00 format) 5\n"},
      {{"--wrap-hh", "123"}, "Invalid option for wrap-hh (must be HHMM 00 format) 123\n"},
      {{"-b", missing}, "Invalid backup slices root directory: " + missing + "\n"},
      {{"-c", c, "-d", in, "-b", in, "-B"},
       "Do not specify both -b|--backupslices-root and -B|--use-backup-from-config at the same time \n"},
      {{"-o", out, "-d", in}, "Required argument -c <config-file> missing\n"},
      {{"-o", out, "-c", c}, "Required argument -i <input-aaa-dump-file> or -d <input-aaa-directory> missing\n"},
      {{"-d", in}, "Required argument -c <config-file> missing\n"},
      {{"-c", c, "-d", in, "-i", file},
       "Do not specify both -i <input-aaa-dump-file> and  -d <input-aaa-directory> at the same time \n"},
      {{"-c", c, "-F", "ELITE", "--wrap-hh", "05"},
       "Required argument -i <input-aaa-dump-file> or -d <input-aaa-directory> missing\n"},
  };
  for (const Case& k : cases) {
    const InjRun r = Inj(k.args);
    // Help asked for is an answer, anything else a refusal.
    EXPECT_EQ(r.status, k.args[0] == "-h" ? 0 : 255) << k.args[0];
    EXPECT_NE(r.output.find(k.line), std::string::npos) << k.args[0] << ": " << r.output;
  }
  EXPECT_FALSE(MiscUtils::ValidFile(tree.logDir + "/t_aaaing.log")) << "a refused run wrote its log";

  // Another run holds the lock: this one gives up at once.
  const int fd = open((tree.dbRoot + "/aaaingest.lock").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lockf(fd, F_TLOCK, 0), 0);
  const InjRun held = Inj({"-c", c, "-d", in});
  close(fd);
  EXPECT_NE(held.status, 0);
  EXPECT_NE(held.output.find("lockf"), std::string::npos) << held.output;
  EXPECT_NE(TaskLog().find("[veltor_aaaing]  lockf() : Unable to obtain lock."), std::string::npos) << TaskLog();
}

TEST_F(AAAInjector, TheLuaScriptRunsWithTheHubUsersRights) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  tree.Set("App/User", "nobody.nogroup");
  tree.Write();
  const std::string mark = tree.Path("made-by-script"), script = tree.Path("parser.lua");
  WriteFile(script, "local f = assert(io.open('" + mark + "', 'w'))\nf:write('x')\nf:close()\n"
                    "function timestampfromfilename(p) return 0 end\nfunction parseline(l) return nil end\n");
  const std::string file = WriteLog(in, 0, {});
  CommandOutput("chmod -R a+rwX '" + tree.root + "'");
  const InjRun run = Run({"-i", file, "--lua-parser", script});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(CommandOutput("stat -c %u '" + mark + "'"), "65534\n");
}

}  // namespace
}  // namespace veltor::test
