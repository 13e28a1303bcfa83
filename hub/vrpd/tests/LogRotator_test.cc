// The log roll-over on a real family of files, with the process logger writing them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/SurgeLog.h"
#include "common/VeltLogger.h"
#include "common/tests/support/TestSupport.h"
#include "hub/vrpd/LogRotator.h"

using veltor::test::ReadFile;
using veltor::test::TempDir;
using veltor::test::WriteFile;

namespace {

// Drives a CLogRotator over numbered files in a temporary directory while the process-wide logger
// has one of them open. StartOn fills a file to a chosen size and points the logger at it, and the
// rotator under test then gets the same path and a limit of 100 bytes. Tests close the logger
// before reading a file back, and TearDown closes it again, so a second close has to be harmless.
class LogRotatorTest : public ::testing::Test {
 protected:
  // The logger writes `start` (which then holds exactly `bytes` bytes).
  void StartOn(const std::string& start, size_t bytes) {
    WriteFile(start, std::string(bytes, 'x'));
    ASSERT_TRUE(InitSurgeLogger(start.c_str(), VeltLogger::DEBUG));
  }
  void TearDown() override { UninitSurgeLogger(); }
  std::string Member(int n) const {
    char name[32];
    snprintf(name, sizeof name, "/vrpd-%03d.log", n);
    return dir.path() + name;
  }

  TempDir dir;
};

}  // namespace

TEST_F(LogRotatorTest, RollsOverOnlyPastTheLimitAndWrapsAfterTheCount) {
  struct Case {
    int start, count;
    size_t bytes;
    int next;  // 0: no roll-over
  };
  // With the limit at 100, a file of 100 bytes stays and one of 101 rolls. Member 5 of 5 wraps to
  // 1, and so does 7, which lies beyond the count.
  for (const Case& c : std::vector<Case>{{1, 5, 100, 0}, {1, 5, 101, 2}, {5, 5, 101, 1}, {7, 5, 101, 1}, {1, 1, 101, 1}}) {
    SCOPED_TRACE(testing::Message() << c.start << "/" << c.count << " " << c.bytes);
    StartOn(Member(c.start), c.bytes);
    // Seeded so that a missing truncation shows up; skipped when the next member is the current
    // file, whose size is under test.
    if (c.next != 0 && c.next != c.start) WriteFile(Member(c.next), "old text of a re-used member\n");
    CLogRotator rotator(Member(c.start), 100, c.count);
    EXPECT_TRUE(rotator.CheckRollOver());
    if (c.next == 0) {
      EXPECT_EQ(rotator.CurrentPath(), Member(c.start));
      continue;
    }
    EXPECT_EQ(rotator.CurrentPath(), Member(c.next));
    VELTLOG(INFO) << "after the switch";
    UninitSurgeLogger();
    const std::string next = ReadFile(Member(c.next));
    EXPECT_EQ(next.find("old text"), std::string::npos);
    EXPECT_EQ(next.find("xxxx"), std::string::npos);  // a count of 1 re-uses the current file, emptied
    EXPECT_NE(next.find("Log File : Rolled over from previous log file : Success"), std::string::npos);
    EXPECT_NE(next.find("after the switch"), std::string::npos);
    // The farewell line goes to the old file before the switch and names the limit, not the 101
    // bytes found.
    if (c.next != c.start) {
      EXPECT_NE(ReadFile(Member(c.start)).find("Log File : Rolling over. Exceeded size  100 to file : " + Member(c.next)),
                std::string::npos);
    }
  }
}

TEST_F(LogRotatorTest, AMissingFileNeverRollsAndAnUncreatableNextFileKeepsTheCurrentOne) {
  StartOn(Member(1), 500);
  CLogRotator gone(dir.path() + "/other-001.log", 100, 5);
  EXPECT_TRUE(gone.CheckRollOver());
  EXPECT_EQ(gone.CurrentPath(), dir.path() + "/other-001.log");

  // A directory in the next member's place cannot be opened for writing, even by root.
  ASSERT_EQ(mkdir(Member(2).c_str(), 0755), 0);
  CLogRotator blocked(Member(1), 100, 5);
  EXPECT_FALSE(blocked.CheckRollOver());
  // A failed roll-over must not advance the rotator: the second call tries member 2 again and
  // fails again.
  EXPECT_FALSE(blocked.CheckRollOver());
  EXPECT_EQ(blocked.CurrentPath(), Member(1));
  VELTLOG(INFO) << "still here";
  UninitSurgeLogger();
  const std::string log = ReadFile(Member(1));
  EXPECT_NE(log.find("Log File : Cannot open or truncate next log file " + Member(2)), std::string::npos);
  EXPECT_NE(log.find("Log File : Error = Is a directory"), std::string::npos);
  EXPECT_NE(log.find("still here"), std::string::npos);
}
