/*
 * Checks the life of a pid file through real files in a scratch directory: written when a path is
 * given, removed when the object's scope ends. The inner blocks matter, since the checks after
 * them look at what the destructor left.
 */
#include "tools/flowexport/PidFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/tests/support/TestSupport.h"

namespace veltor::test {
namespace {

using veltor::flowexport::CPidFile;

TEST(PidFile, HoldsTheIdWhileAliveAndGoesAtTheEnd) {
  TempDir dir;
  const std::string path = dir / "qfs.pid";
  {
    CPidFile none;
    EXPECT_EQ(none.pid(), getpid());
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // Longer than any process id, so a write that did not truncate would leave a tail and fail the
  // exact comparison.
  WriteFile(path, "earlier content that is longer");
  {
    CPidFile pid(path);
    EXPECT_EQ(ReadFile(path), std::to_string(getpid()));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  {
    CPidFile pid;
    pid.SetPath(path);
    unlink(path.c_str());  // removed by someone else during the run
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(PidFile, AFileTakenOverByAnotherRunStays) {
  TempDir dir;
  const std::string path = dir / "qfs.pid";
  {
    CPidFile pid(path);
    // The object still holds this path at scope end; only the differing id inside tells it to
    // leave the file.
    WriteFile(path, "999999");
  }
  EXPECT_EQ(ReadFile(path), "999999");
}

TEST(PidFile, LinksDirectoriesAndDevicesAreRefusedAndLeftAlone) {
  TempDir dir;
  const std::string target = dir / "precious";
  WriteFile(target, "keep");
  const std::string link = dir / "link.pid";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string dangling = dir / "dangling.pid";
  // Creating a file through this link would make "absent", which is checked for below.
  ASSERT_EQ(symlink((dir / "absent").c_str(), dangling.c_str()), 0);
  const std::string fifo = dir / "fifo.pid";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {link, dangling, dir.path(), fifo, std::string("/dev/null")}) {
    CPidFile pid;
    EXPECT_THROW(pid.SetPath(path), std::runtime_error) << path;
    // With no path kept after the refusal, the destructor at the end of each pass has nothing to
    // remove.
    EXPECT_TRUE(pid.path().empty());
  }
  EXPECT_EQ(ReadFile(target), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
  EXPECT_TRUE(std::filesystem::exists("/dev/null"));
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

}  // namespace
}  // namespace veltor::test
