/*
 * Drives the log rotation task of CHouseKeeper against real files in a temporary directory. The
 * fixture's Start writes a configuration, fills one log file to a chosen size and opens the logger
 * on it; a keeper built from the returned path then runs its task, and the tests read the files
 * back. Logger, task and tests share the global g_strCurrentLogFile, which names the live log and
 * changes on a roll-over.
 */
#include "common/HouseKeeper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/SurgeLog.h"
#include "common/tests/support/TestSupport.h"

using veltor::test::ReadFile;
using veltor::test::TempDir;
using veltor::test::WriteFile;

namespace {

class RotationTest : public ::testing::Test {
 protected:
  // The logger and the path are process-wide, so without this reset the next test would start with
  // this one's log. It runs before dir is destroyed.
  void TearDown() override {
    UninitSurgeLogger();
    g_strCurrentLogFile.clear();
  }
  // A configuration file with the rotation settings, and the log opened on member `first` holding `bytes`
  // bytes.
  std::string Start(int size, int count, int first, size_t bytes) {
    const std::string config = dir / "veltorProbeConfig.xml";
    WriteFile(config, "<ZYDASurgeConfig><Logging><LogRotateSize>" + std::to_string(size) +
                          "</LogRotateSize><LogRotateCount>" + std::to_string(count) +
                          "</LogRotateCount></Logging></ZYDASurgeConfig>");
    const std::string log = Member(first);
    // Written before the logger opens it, so that the log starts at exactly this size; opening
    // must neither empty the file nor add to it.
    WriteFile(log, std::string(bytes, 'x'));
    EXPECT_TRUE(InitSurgeLogger(log.c_str(), VeltLogger::INFO));
    return config;
  }
  std::string Member(int n) {
    char name[32];
    snprintf(name, sizeof name, "gs-%03d.log", n);
    return dir / name;
  }
  TempDir dir;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST_F(RotationTest, RollsOverOnlyAboveTheSize) {
  CHouseKeeper keeper(Start(100, 3, 1, 100), "surge");
  ASSERT_EQ(keeper.TaskCount(), 1u);
  EXPECT_TRUE(keeper.RunAll());
  EXPECT_EQ(g_strCurrentLogFile, Member(1));  // exactly the size: stays
  EXPECT_EQ(ReadFile(Member(1)).size(), 100u);

  // One byte over the limit of 100 is enough. The old file then names its successor, and the new
  // one opens with a note of its own.
  WriteFile(Member(1), std::string(101, 'x'));
  EXPECT_TRUE(keeper.RunAll());
  EXPECT_EQ(g_strCurrentLogFile, Member(2));
  EXPECT_TRUE(Has(ReadFile(Member(1)), "Log File : Rolling over. Exceeded size  100 to file : " + Member(2)));
  EXPECT_TRUE(Has(ReadFile(Member(2)), "Log File : Rolled over from previous log file : Success"));
  VELTLOG(INFO) << "[TEST] after the roll-over";
  EXPECT_TRUE(Has(ReadFile(Member(2)), "[TEST] after the roll-over"));
}

TEST_F(RotationTest, WrapsAfterTheCountAndEmptiesTheMemberItReaches) {
  // Member 3 of 3 is live, so the next one is 1 again, and its leftover contents must go.
  CHouseKeeper keeper(Start(100, 3, 3, 500), "surge");
  WriteFile(Member(1), "old contents of member one");
  keeper.RunAll();
  EXPECT_EQ(g_strCurrentLogFile, Member(1));
  EXPECT_FALSE(Has(ReadFile(Member(1)), "old contents"));
  EXPECT_EQ(ReadFile(Member(3)).substr(0, 500), std::string(500, 'x'));  // the previous file is untouched
}

TEST_F(RotationTest, ASingleFileFamilyKeepsTheLiveLog) {
  // With a count of 1 the next member would be the live log itself, and emptying it would lose the
  // 500 bytes. The second run checks that the notice is not repeated.
  CHouseKeeper keeper(Start(100, 1, 1, 500), "surge");
  keeper.RunAll();
  keeper.RunAll();
  EXPECT_EQ(g_strCurrentLogFile, Member(1));
  const std::string log = ReadFile(Member(1));
  EXPECT_EQ(log.substr(0, 500), std::string(500, 'x'));
  EXPECT_TRUE(Has(log, "LogRotateCount 1 leaves no other file to roll over to, keeping " + Member(1)));
  EXPECT_EQ(log.find("leaves no other file"), log.rfind("leaves no other file"));  // said once
}

TEST_F(RotationTest, ANextFileThatCannotBeOpenedKeepsTheCurrentOne) {
  CHouseKeeper keeper(Start(100, 3, 1, 500), "surge");
  // Opening a directory for writing fails even for root, unlike a file with its permissions taken
  // away.
  mkdir(Member(2).c_str(), 0755);  // in the way of the next member
  keeper.RunAll();
  EXPECT_EQ(g_strCurrentLogFile, Member(1));
  const std::string log = ReadFile(Member(1));
  EXPECT_TRUE(Has(log, "Log File : Cannot open or truncate next log file " + Member(2)));
  EXPECT_TRUE(Has(log, "Log File : Error = Is a directory"));
  VELTLOG(INFO) << "[TEST] still here";
  EXPECT_TRUE(Has(ReadFile(Member(1)), "[TEST] still here"));
}

TEST_F(RotationTest, MissingLogFileIsReported) {
  CHouseKeeper keeper(Start(100, 3, 1, 0), "surge");
  const std::string gone = Member(1);
  // The task looks at the path in the global while the logger still writes to the file it has
  // open, so the report lands in member 1.
  g_strCurrentLogFile = dir / "missing.log";
  keeper.RunAll();
  EXPECT_TRUE(Has(ReadFile(gone), "TaskLogRotator:Execute not a regular file, unusual " + (dir / "missing.log")));
}

TEST_F(RotationTest, SettingsKeywordsAndCopies) {
  CHouseKeeper defaults(dir / "missing.xml", "surge");
  ASSERT_EQ(defaults.TaskCount(), 1u);
  // With no configuration file to read, the keyword decides: "surge" gets a task, "flushd" none,
  // and running no tasks counts as success.
  CHouseKeeper none(dir / "missing.xml", "flushd");
  EXPECT_EQ(none.TaskCount(), 0u);
  EXPECT_TRUE(none.RunAll());

  auto* keeper = new CHouseKeeper(Start(100, 2, 1, 500), "engine-surge");
  CHouseKeeper::Value value{};
  value[0] = 7;
  value[15] = 9;
  keeper->SetValue(value);
  // The copied task must not refer back to the original, which is gone when the copy rolls from
  // member 1 to 2.
  CHouseKeeper copy(*keeper);
  delete keeper;  // the copy runs its own tasks
  EXPECT_EQ(copy.GetValue(), value);
  ASSERT_EQ(copy.TaskCount(), 1u);
  copy.RunAll();
  EXPECT_EQ(g_strCurrentLogFile, Member(2));
}

TEST(LogRotator, ReadsItsSettingsWithDefaults) {
  TempDir dir;
  CHouseKeeper keeper(dir / "missing.xml", "");
  // The task holds a pointer to its keeper, so the keeper is declared first and outlives it.
  CTaskLogRotator defaults(&keeper);
  EXPECT_EQ(defaults.RotateSize(), 5000000);
  EXPECT_EQ(defaults.RotateCount(), 5);
  EXPECT_EQ(defaults.Name(), "LogRotator");
  EXPECT_EQ(defaults.Description(), "Rotates log files as per policy");
  std::unique_ptr<CTaskLogRotator> clone(defaults.Clone());
  EXPECT_EQ(clone->RotateCount(), 5);
  EXPECT_EQ(clone->Owner(), &keeper);
  EXPECT_FALSE(clone->Skipped());
}
