// veltor_guidcheck as the built program on configuration databases made from the control plane's schema.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "common/FileUtils.h"
#include "hub/flushd/tests/support/HubTree.h"
#include "idl/tests/support/PeerProcess.h"

namespace veltor::test {
namespace {

// Their first six 16-bit words agree (they differ in the last byte): they share all six cells.
constexpr const char* kFirst = "{11111111-2222-3333-4444-555555555555}";
constexpr const char* kTwin = "{11111111-2222-3333-4444-555555555556}";
// A control that clashes with neither of the pair: every test that lists it beside them expects no
// report naming it.
constexpr const char* kOther = "{0D39F2A7-2627-49D5-9DCF-707E6F1C0571}";

// status is the exit code, 0 to 255, or -1 when the program did not exit normally. 1 is the code
// of a completed check with or without a clash, so tests that care about the verdict also look at
// err; 255 is the code of a refusal.
struct Result {
  int status;
  std::string out, err;
};

// Each test gets its own directory and database, so rows left by one case cannot reach another.
class GuidCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir / "VELTORCONFIG.SQDB";
    CommandOutput("sqlite3 '" + db + "' < " VELTOR_SOURCE_DIR "/cplane/config/sql/crdb.sql3");
    // The schema seeds the fixed groups; the cases set every row themselves.
    Sql("DELETE FROM VELTOR_COUNTER_GROUPS;");
  }
  // The status text is stored exactly as given, which lets a case try another spelling such as
  // "inactive".
  void Add(const std::string& guid, const std::string& name, const std::string& status = "Active") {
    Sql("INSERT INTO VELTOR_COUNTER_GROUPS (CounterGUID, Name, RowStatus) VALUES ('" + guid + "','" + name + "','" +
        status + "');");
  }
  // The statement travels inside double quotes through the shell: SQL literals need single quotes,
  // and a double quote, dollar sign or backtick in it would be taken by the shell.
  std::string Sql(const std::string& sql) { return CommandOutput("sqlite3 '" + db + "' \"" + sql + "\""); }
  // args goes to the shell unquoted, so callers quote their own paths and GUIDs. Both output files
  // are truncated on each call, so a Result holds the text of its own run only.
  Result Check(const std::string& args) {
    const std::string out = dir / "out", err = dir / "err";
    const int rc = system((std::string(VELTOR_BIN_DIR) + "/veltor_guidcheck " + args + " >'" + out + "' 2>'" + err +
                           "' </dev/null").c_str());
    // A signal or a failed system() gives -1, which no expected exit status can match by accident.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ReadFile(out), ReadFile(err)};
  }

  TempDir dir;
  std::string db;
};

TEST_F(GuidCheck, AClashIsReportedAndFixed) {
  Add(kFirst, "first");
  Add(kTwin, "twin");
  Add(kOther, "other");
  const Result r = Check("-f '" + db + "'");
  EXPECT_EQ(r.status, 1);
  // imax is the offender's position and j that of the GUID it collides with: twin is entry 1,
  // first is entry 0.
  EXPECT_EQ(r.err, std::string("*** GUID CLASH DETECTED *** \nOFFENDING GUID ") + kTwin + " twin\nDetails \n" +
                       " Position imax=1, j=0\n Error adding GUID " + kFirst + " first\n Invalid block 57344 " +
                       kFirst + "\n");
  // The GUID after the offender is tested at its position.
  EXPECT_EQ(r.out, std::string("0 adding guid ") + kFirst + " first\n1 adding guid " + kTwin + " twin\n" +
                       "1 adding guid " + kOther + " other\n");

  // --fix turns off the later entry of the pair and keeps the earlier one. -q drops the "adding
  // guid" lines but not the line saying what was disabled.
  const Result fixed = Check("--fix -q -f '" + db + "'");
  EXPECT_EQ(fixed.status, 1);
  EXPECT_EQ(fixed.out, "Disabled twin in config \n");
  EXPECT_EQ(Sql("SELECT Name, RowStatus FROM VELTOR_COUNTER_GROUPS ORDER BY id"), "first|Active\ntwin|Inactive\nother|Active\n");
  // Inactive rows are left out unless asked for.
  EXPECT_EQ(Check("-q -f '" + db + "'").err, "");
  EXPECT_NE(Check("-q -i -f '" + db + "'").err.find("OFFENDING GUID"), std::string::npos);
}

TEST_F(GuidCheck, CandidatesAndNewGuids) {
  // With -n, inactive rows count too, although -i is not given: first holds position 0, other 1,
  // and the candidate is therefore tested at position 2.
  Add(kFirst, "first", "inactive");
  Add(kOther, "other");
  const Result clash = Check("-f '" + db + "' -n '" + std::string(kTwin) + "'");
  EXPECT_EQ(clash.status, 1);
  EXPECT_NE(clash.out.find(std::string("2 adding guid ") + kTwin + " New-GUID-From-CmdLine\n"), std::string::npos)
      << clash.out;
  EXPECT_NE(clash.err.find(std::string("OFFENDING GUID ") + kTwin + " New-GUID-From-CmdLine"), std::string::npos);

  const Result fresh = Check("-N -f '" + db + "'");
  ASSERT_EQ(fresh.status, 1) << fresh.err;
  // 32 hex digits, 4 dashes and 2 braces make 38 characters, and the newline makes 39. The next
  // call cuts the newline off before passing the GUID back as a candidate.
  ASSERT_EQ(fresh.out.size(), 39u) << fresh.out;
  const Result passes = Check("-q -f '" + db + "' -n '" + fresh.out.substr(0, 38) + "'");
  EXPECT_EQ(passes.status, 1);
  EXPECT_EQ(passes.err, "");

  // The only clash is now between an inactive row and an active one, so the refusal shows that -N
  // also takes inactive rows into account.
  Add(kTwin, "twin");
  const Result refused = Check("-N -f '" + db + "'");
  EXPECT_EQ(refused.status, 255);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("Supplied database has a clashing GUID, hence cannot be used to generate new GUID\n"
                             "Re-run with --fix\n"),
            std::string::npos);
}

TEST_F(GuidCheck, AListFileHasNoNames) {
  const std::string list = dir / "guids.txt";
  // Entries are separated by blanks as well as newlines. The malformed one is reported and takes
  // no position, which is why kTwin is expected at 2 and not 3.
  WriteFile(list, std::string(kFirst) + "\n" + kOther + " not-a-guid\n" + kTwin + "\n");
  const Result r = Check("-l '" + list + "'");
  EXPECT_EQ(r.status, 1);
  // Every line that names a GUID from the database leaves its name empty, and nothing fails for the lack.
  EXPECT_EQ(r.err, std::string("Invalid GUID format: not-a-guid\n*** GUID CLASH DETECTED *** \nOFFENDING GUID ") +
                       kTwin + " \nDetails \n Position imax=2, j=0\n Error adding GUID " + kFirst +
                       " \n Invalid block 57344 " + kFirst + "\n");
  EXPECT_EQ(r.out, std::string("0 adding guid ") + kFirst + " \n1 adding guid " + kOther + " \n2 adding guid " + kTwin +
                       " \n");
}

TEST_F(GuidCheck, RefusalsAndStatuses) {
  Add(kFirst, "first");
  const std::string config = dir / "hub.xml";
  // The configuration itself is readable but names a database that does not exist, so this case
  // gets past the config check and fails at the next one.
  WriteFile(config, "<ZYDASurgeConfig><App><ConfigDB>" + dir / "none.SQDB" + "</ConfigDB></App></ZYDASurgeConfig>");
  struct Case {
    std::string args;
    int status;
    std::string err;  // a piece of standard error; empty: none at all
  } cases[] = {
      {"", 0, ""},
      {"-n '" + std::string(kFirst) + "'", 0, ""},
      {"-t", 255, "Need to supply config file [-c] or database [-f] with the test option [-t]\nUsage : veltor_guidcheck "},
      {"-N", 255, "Need to supply config file [-c]"},
      {"-h", 0, " [--testnewguid|-n]  guid \n"},  // asked for: an answer
      {"-z", 255, "Usage : veltor_guidcheck "},
      {"-c " + dir / "missing.xml", 255, "Config file does not exist or not readable : " + dir / "missing.xml"},
      {"-c '" + config + "'", 255, "VELTORCONFIG.SQDB  file  does not exist or not readable : " + dir / "none.SQDB"},
      {"-f " + dir / "none.SQDB", 255, "VELTORCONFIG.SQDB  file  does not exist or not readable : "},
      {"-l " + dir / "none.txt", 255, "GUID list file not found : "},
      {"-f '" + db + "' -n nonsense", 255, "Invalid guid : nonsense"},
  };
  for (const Case& c : cases) {
    const Result r = Check(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    // An empty expectation covers both streams: such a run must print nothing on standard output
    // either.
    if (c.err.empty())
      EXPECT_EQ(r.out + r.err, "") << c.args;
    else
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
  }
}

TEST_F(GuidCheck, ADatabaseThatCannotBeReadWholeGivesNoVerdict) {
  Add(kFirst, "first");
  // The bad row sits between two that clash. Unlike a bad entry in a list file, it stops the whole
  // run, and the empty standard output shows that no GUID was tested before the refusal.
  Add("{12345678-oops}", "broken");
  Add(kTwin, "twin");
  const Result malformed = Check("-f '" + db + "'");
  EXPECT_EQ(malformed.status, 255);
  EXPECT_NE(malformed.err.find("{12345678-oops}"), std::string::npos) << malformed.err;
  EXPECT_EQ(malformed.out, "");

  Sql("DELETE FROM VELTOR_COUNTER_GROUPS;");
  // i runs from 0 to 1024 inclusive, giving 1025 distinct, well-formed GUIDs, one more than the
  // limit; the refusal can then come only from the count.
  Sql("INSERT INTO VELTOR_COUNTER_GROUPS (CounterGUID, Name, RowStatus) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL "
      "SELECT i + 1 FROM n WHERE i < 1024) SELECT printf('{%08X-0000-4000-8000-%012X}', i, i), 'g', 'Active' FROM n;");
  const Result tooMany = Check("-q -f '" + db + "'");
  EXPECT_EQ(tooMany.status, 255);
  EXPECT_NE(tooMany.err.find("more than 1024"), std::string::npos) << tooMany.err;

  // A writer holding the database locked is waited for, not taken for an empty list.
  Sql("DELETE FROM VELTOR_COUNTER_GROUPS;");
  // A clashing pair is needed here because status 1 alone would not prove that the rows were read;
  // the clash text does.
  Add(kFirst, "first");
  Add(kTwin, "twin");
  // The peer creates the "held" file only after it has the exclusive lock, then keeps the lock for
  // 1.5 seconds. isolation_level=None stops Python from opening transactions of its own around the
  // explicit BEGIN and COMMIT.
  CPeerProcess holder({"/usr/bin/python3", "-c",
                       "import sqlite3,sys,time\n"
                       "c=sqlite3.connect(sys.argv[1],isolation_level=None)\n"
                       "c.execute('BEGIN EXCLUSIVE')\nopen(sys.argv[2],'w').close()\ntime.sleep(1.5)\nc.execute('COMMIT')\n",
                       db, dir / "held"});
  // Without this wait the check could read the database before it is locked and pass without
  // having waited for anything.
  ASSERT_TRUE(WaitFor([&] { return MiscUtils::ValidFile(dir / "held"); }, 20000));
  const Result waited = Check("-q -f '" + db + "'");
  EXPECT_EQ(waited.status, 1) << waited.err;
  EXPECT_NE(waited.err.find("OFFENDING GUID"), std::string::npos) << waited.err;
  holder.WaitFor(30000);
}

}  // namespace
}  // namespace veltor::test
