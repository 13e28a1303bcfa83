// The relocation's helpers: the progress line, the shared root and the literal path rewrite, and the tree
// copy within one file system (hard links) and across two (/dev/shm, a tmpfs, against the scratch
// directory's disk).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/RelocContext.h"
#include "common/Platform.h"
#include "common/tests/support/TestSupport.h"

namespace veltor::cli {
namespace {

namespace fs = std::filesystem;

std::string Bar(int plus, int under, int percent) {
  return std::string(plus, '+') + std::string(under, '_') + " " + std::to_string(percent) + "%\r";
}

TEST(RelocProgress, LineOfThirtyFilesAndTotalsBeyond32Bits) {
  const std::string head = "Progress: Items to reloc 30        : ";
  EXPECT_EQ(RelocProgressLine(15, 30), head + Bar(17, 17, 50));
  EXPECT_EQ(RelocProgressLine(30, 30), head + Bar(34, 0, 100));
  EXPECT_EQ(RelocProgressLine(1, 30), head + Bar(1, 33, 3));
  // Nothing counted (files that arrived after the count): a full bar, no division by zero.
  EXPECT_EQ(RelocProgressLine(1, 0), "Progress: Items to reloc 0         : " + Bar(34, 0, 100));
  // 30 million files: counter x 100 passes 2^31.
  EXPECT_EQ(RelocProgressLine(15000000, 30000000), "Progress: Items to reloc 30000000  : " + Bar(17, 17, 50));
  EXPECT_EQ(RelocProgressLine(31, 30), head + Bar(34, 0, 100));
}

TEST(RelocPaths, SharedRootAndLiteralRewrite) {
  EXPECT_EQ(SharedRoot("/usr/local/var/lib/veltor-probe/domain0/probe0/context0",
                       "/usr/local/var/log/veltor-probe/domain0/probe0/context0"),
            "/usr/local/var");
  EXPECT_EQ(SharedRoot("/a/b", "/a/b"), "/a/b");
  // By whole components: "/a/bc" and "/a/bd" share "/a", not "/a/b".
  EXPECT_EQ(SharedRoot("/a/bc/x", "/a/bd/x"), "/a");
  EXPECT_EQ(SharedRoot("/a/b/", "/a//b/c"), "/a/b");
  EXPECT_EQ(SharedRoot("/x/y", "/z/y"), "/");
  const std::string root = "/tmp/v+1.x/lib/c";
  const std::string text = "<a>/tmp/v+1.x/lib/c</a><b>/tmp/v+1.x/lib/c/run/p.pid</b><c>/tmp/vv1Zx/lib/c</c>"
                           "<d>/tmp/v+1.x/lib/cc</d><e>/tmp/v+1.x/lib/c</e>";
  EXPECT_EQ(ReplacePathPrefix(text, root, "/n\\1/lib/c"),
            "<a>/n\\1/lib/c</a><b>/n\\1/lib/c/run/p.pid</b><c>/tmp/vv1Zx/lib/c</c><d>/tmp/v+1.x/lib/cc</d>"
            "<e>/n\\1/lib/c</e>");
}

// Two files in two levels and a link, the way a data tree holds them.
void MakeTree(const std::string& top) {
  fs::create_directories(top + "/slice0/idx");
  veltor::test::WriteFile(top + "/slice0/a.db", std::string(70000, 'a'));
  chmod((top + "/slice0/a.db").c_str(), 0600);
  veltor::test::WriteFile(top + "/slice0/idx/b.idx", "b");
  fs::create_symlink("a.db", top + "/slice0/last");
}

void ExpectTree(const std::string& top) {
  EXPECT_EQ(veltor::test::ReadFile(top + "/slice0/a.db"), std::string(70000, 'a'));
  EXPECT_EQ(veltor::test::ReadFile(top + "/slice0/idx/b.idx"), "b");
  EXPECT_EQ(fs::read_symlink(top + "/slice0/last"), "a.db");
  struct stat st {};
  EXPECT_EQ(stat((top + "/slice0/a.db").c_str(), &st) == 0 ? st.st_mode & 0777 : 0, 0600u);  // kept private
}

int OpenDir(const std::string& path) { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

TEST(RelocCopy, LinkedWithinAFileSystemAndCopiedAcross) {
  veltor::test::TempDir here;
  struct stat disk {}, shm {};
  const bool across = stat(here.path().c_str(), &disk) == 0 && stat("/dev/shm", &shm) == 0 && disk.st_dev != shm.st_dev;
  std::vector<std::string> targets = {here / "new"};
  std::string shmTop;
  if (across) {
    char templ[] = "/dev/shm/reloc-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    shmTop = templ;
    targets.push_back(shmTop);
  }
  MakeTree(here / "old/meters");
  for (size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    fs::create_directories(targets[i]);
    veltor::platform::UniqueFd from(OpenDir(here / "old")), to(OpenDir(targets[i]));
    std::ostringstream progress;
    int landed = 0;
    // 3 counted before: each regular file's line, then the full line after the link.
    RelocCopyEntry(from.get(), here / "old", to.get(), targets[i], "meters", &progress, 3, MiscUtils::TreeCopy(),
                   [&] { ++landed; });
    ExpectTree(targets[i] + "/meters");
    ExpectTree(here / "old/meters");  // the source stays whole until the configuration names the copy
    EXPECT_EQ(progress.str(), RelocProgressLine(1, 3) + RelocProgressLine(2, 3) + RelocProgressLine(3, 3));
    EXPECT_EQ(landed, 2);
    struct stat a {}, b {};
    ASSERT_EQ(stat((here / "old/meters/slice0/a.db").c_str(), &a), 0);
    ASSERT_EQ(stat((targets[i] + "/meters/slice0/a.db").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino == b.st_ino, i == 0);  // one file on one file system, a copy on the other
  }
  // A target that already holds files gets the tree merged into it.
  fs::create_directories(here / "merge/meters");
  veltor::test::WriteFile(here / "merge/meters/kept", "k");
  veltor::platform::UniqueFd from(OpenDir(here / "old")), to(OpenDir(here / "merge"));
  RelocCopyEntry(from.get(), here / "old", to.get(), here / "merge", "meters", nullptr, 3, MiscUtils::TreeCopy());
  ExpectTree(here / "merge/meters");
  EXPECT_EQ(veltor::test::ReadFile(here / "merge/meters/kept"), "k");
  if (!shmTop.empty()) fs::remove_all(shmTop);
}

}  // namespace
}  // namespace veltor::cli
