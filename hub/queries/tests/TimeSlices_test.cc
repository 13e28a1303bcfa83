// The time slices query's measurements, in process: a directory's size as du counts it and the mount that
// holds a path as df names it.

#include "hub/queries/TimeSlices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "common/tests/support/TestSupport.h"

namespace veltor::test {
namespace {

std::string FirstWord(const std::string& text) {
  std::istringstream in(text);
  std::string word;
  in >> word;
  return word;
}

TEST(TimeSlices, DirectorySizesAreCountedAsDuCountsThem) {
  TempDir dir;
  const std::string root = dir.path();
  mkdir((root + "/a").c_str(), 0755);
  mkdir((root + "/a/b").c_str(), 0755);
  WriteFile(root + "/a/one", std::string(1000, 'x'));
  WriteFile(root + "/a/b/two", std::string(12345, 'y'));
  WriteFile(root + "/empty", "");
  ASSERT_EQ(link((root + "/a/b/two").c_str(), (root + "/a/hard").c_str()), 0);  // one inode, counted once
  ASSERT_EQ(symlink("/usr", (root + "/a/usr").c_str()), 0);                    // the link, not its target
  EXPECT_EQ(std::to_string(CTimeSlices::DirectoryBytes(root)), FirstWord(CommandOutput("du -bs '" + root + "'")));

  EXPECT_THROW(CTimeSlices::DirectoryBytes(root + "/missing"), std::runtime_error);
}

TEST(TimeSlices, TheMountOfAPathIsTheOneDfNames) {
  TempDir dir;
  for (const std::string& path : {dir.path(), std::string("/proc/self"), std::string("/")}) {
    std::istringstream df(CommandOutput("df --output=source,target '" + path + "' | tail -1"));
    std::string source, target;
    df >> source >> target;
    const auto [fs, mount] = CTimeSlices::MountOf(path);
    EXPECT_EQ(fs, source) << path;
    EXPECT_EQ(mount, target) << path;
  }
  EXPECT_THROW(CTimeSlices::MountOf(dir.path() + "/missing"), std::runtime_error);
}

}  // namespace
}  // namespace veltor::test
