#include "common/LogUtils.h"

#include <gtest/gtest.h>
#include <utime.h>

#include "common/tests/support/TestSupport.h"

using veltor::test::TempDir;
using veltor::test::WriteFile;

TEST(LogUtils, ValidateTemplate) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"gs-???.log", true}, {"gs.log", true},  {"gs-001.log", false}, {"gs-???.", false},
      {"gs-???", false},    {".log", true},    {"", false},           {"/a-b/gs-???.log", true},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(CLogUtils::ValidateTemplate(t), want) << t;
}

TEST(LogUtils, SplitAssignsOnlyWhatItFinds) {
  std::string b = "B", n = "N", e = "E";
  CLogUtils::Split("/var/log/x/gs-003.log", b, n, e);
  EXPECT_EQ(b, "/var/log/x/gs");
  EXPECT_EQ(n, "003");
  EXPECT_EQ(e, "log");
  b = "B", n = "N", e = "E";
  CLogUtils::Split("gs.log", b, n, e);
  EXPECT_EQ(b, "B");
  EXPECT_EQ(n, "N");
  EXPECT_EQ(e, "log");
  b = "B", n = "N", e = "E";
  CLogUtils::Split("/a-b/c.d/gs", b, n, e);
  EXPECT_EQ(b + n + e, "BNE");
}

TEST(LogUtils, GetNextWrapsAfterTheCount) {
  const std::vector<std::tuple<const char*, int, std::string>> cases = {
      {"gs-004.log", 5, "gs-005.log"}, {"gs-005.log", 5, "gs-001.log"}, {"gs-009.log", 5, "gs-001.log"},
      {"gs.log", 5, "gs-001.log"},     {"gs-???.log", 5, "gs-001.log"}, {"d/x-1.txt", 3, "d/x-002.txt"},
      // A "-" or "." of a directory is not the file's: the family stays in its directory.
      {"/var/log/veltor-probe/p0/agent.log", 5, "/var/log/veltor-probe/p0/agent-001.log"},
      {"/a-b/c.d/gs-002.log", 5, "/a-b/c.d/gs-003.log"},
      {"/a.b/gs-002", 5, "/a.b/gs-003."},
  };
  for (const auto& [name, count, want] : cases) EXPECT_EQ(CLogUtils::GetNext(name, count), want) << name;
}

TEST(LogUtils, GetFirstContinuesTheNewestMember) {
  TempDir dir;
  const std::string templ = dir / "gs-???.log";
  EXPECT_EQ(CLogUtils::GetFirst(templ.c_str(), 5), dir / "gs-001.log");
  EXPECT_EQ(CLogUtils::GetFirst((dir / "sub-dir/agent.log").c_str(), 5), dir / "sub-dir/agent-001.log");
  auto touch = [&](const std::string& name, time_t mtime) {
    WriteFile(dir / name, "x");
    struct utimbuf t = {mtime, mtime};
    ASSERT_EQ(utime((dir / name).c_str(), &t), 0);
  };
  touch("gs-001.log", 1000);
  touch("gs-002.log", 2000);
  EXPECT_EQ(CLogUtils::GetFirst(templ.c_str(), 5), dir / "gs-002.log");
  touch("gs-004.log", 2000);  // a tie keeps the lower number
  EXPECT_EQ(CLogUtils::GetFirst(templ.c_str(), 5), dir / "gs-002.log");
  touch("gs-007.log", 9000);  // beyond the count
  EXPECT_EQ(CLogUtils::GetFirst(templ.c_str(), 5), dir / "gs-002.log");
}

TEST(LogUtils, MakeLogLevel) {
  const std::vector<std::pair<const char*, int>> cases = {
      {"EMERG", 0}, {"fatal", 1}, {"Alert", 2}, {"crit", 3}, {"error", 4}, {"warn", 5}, {"notice", 6},
      {"info", 7},  {"dbg", 8},   {"DBG", 8},   {"debug", 9}, {"DEBUG", 9}, {"", 9},    {"verbose", 9},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(CLogUtils::MakeLogLevel(word), want) << word;
}
