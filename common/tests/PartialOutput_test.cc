#include "common/PartialOutput.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "common/FileUtils.h"
#include "common/tests/support/TestSupport.h"

using veltor::test::ReadFile;
using veltor::test::TempDir;
using veltor::test::WriteFile;

namespace {

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

bool Write(MiscUtils::PartialOutput& out, const std::string& text) {
  return MiscUtils::WriteAll(out.Fd(), text.data(), text.size());
}

// Until it is published the output's name shows nothing of the run; published, the name holds the file
// whole, replacing what stood there (a link as a link) or, without `replace`, only where the name was free.
TEST(PartialOutput, TheNameShowsTheFileOnlyOncePublished) {
  TempDir dir;
  WriteFile(dir / "old", "the earlier output");
  WriteFile(dir / "victim", "a link's target");
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "link").c_str()), 0);
  const struct {
    std::string name;
    bool replace, published;
    std::string after;  // what the name holds afterwards
  } cases[] = {
      {"new", false, true, "made"},
      {"old", false, false, "the earlier output"},
      {"old", true, true, "made"},
      {"link", true, true, "made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::set<std::string> before = Names(dir.path());
    MiscUtils::PartialOutput out(dir / c.name);
    std::string why;
    ASSERT_TRUE(out.Open(0640, why)) << why;
    ASSERT_TRUE(Write(out, "made"));
    EXPECT_EQ(Names(dir.path()), before);  // nothing named yet
    errno = 0;
    EXPECT_EQ(out.Publish(c.replace), c.published);
    if (!c.published) {
      EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(out.Fd(), -1);
    EXPECT_EQ(ReadFile(dir / c.name), c.after);
    std::set<std::string> expected = before;
    expected.insert(c.name);
    EXPECT_EQ(Names(dir.path()), expected);  // no hidden name left
  }
  struct stat st {};
  ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(dir / "victim"), "a link's target");
}

// A run that fails (or never publishes) leaves nothing; names that take no file are refused at once.
TEST(PartialOutput, DiscardedOrRefusedLeavesNothing) {
  TempDir dir;
  {
    MiscUtils::PartialOutput out(dir / "out");
    std::string why;
    ASSERT_TRUE(out.Open(0600, why));
    ASSERT_TRUE(Write(out, "half"));
    // The writers that open a path reach the same file through it.
    EXPECT_EQ(ReadFile(out.WritePath()), "half");
  }
  EXPECT_TRUE(Names(dir.path()).empty());
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir / "dir").c_str(), 0700), 0);
  const struct {
    std::string path, why;
  } refused[] = {
      {dir / "fifo", "not a regular file"},
      {dir / "dir", "not a regular file"},
      {"/dev/full", "not a regular file"},
      {dir / "missing/out", "No such file or directory"},
  };
  for (const auto& c : refused) {
    MiscUtils::PartialOutput out(c.path);
    std::string why;
    EXPECT_FALSE(out.Open(0600, why)) << c.path;
    EXPECT_EQ(why, c.why) << c.path;
    EXPECT_FALSE(out.Publish(true)) << c.path;
  }
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"dir", "fifo"}));
}

}  // namespace
