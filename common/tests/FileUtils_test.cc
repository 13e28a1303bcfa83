#include "common/FileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/Platform.h"
#include "common/ProcUtils.h"
#include "common/SurgeLog.h"
#include "common/tests/support/TestSupport.h"

using veltor::test::ReadFile;
using veltor::test::TempDir;
using veltor::test::WriteFile;

namespace {

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* de = readdir(d)) {
      const std::string name = de->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

// Every entry under `root` (relative): "name=contents" for files, "name/" for directories, "name->target"
// for links.
std::set<std::string> Tree(const std::string& root, const std::string& rel = "") {
  std::set<std::string> out;
  for (const auto& name : Names(rel.empty() ? root : root + "/" + rel)) {
    const std::string r = rel.empty() ? name : rel + "/" + name;
    const std::string path = root + "/" + r;
    struct stat st;
    lstat(path.c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      char target[512] = {};
      if (readlink(path.c_str(), target, sizeof target - 1) < 0) target[0] = '?';
      out.insert(r + "->" + target);
    } else if (S_ISDIR(st.st_mode)) {
      out.insert(r + "/");
      out.merge(Tree(root, r));
    } else {
      out.insert(r + "=" + ReadFile(path));
    }
  }
  return out;
}

void MakeTree(const std::string& root) {
  std::filesystem::create_directories(root + "/sub");
  WriteFile(root + "/a", "A");
  WriteFile(root + "/sub/b", "B");
  EXPECT_EQ(symlink("sub/b", (root + "/link").c_str()), 0);
}

mode_t Mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(FileUtils, PathTestsAndMetadata) {
  TempDir dir;
  WriteFile(dir / "empty", "");
  WriteFile(dir / "five", "12345");
  ASSERT_EQ(symlink((dir / "five").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    bool isDir, isFile, isLink, empty;
    long size;
    std::string notRegular;  // RegularFileError
    std::string notOutput;   // OutputFileError
  };
  const std::vector<Case> cases = {
      {dir.path(), true, false, false, false, -1, "not a regular file", "not a regular file"},
      {dir / "empty", false, true, false, true, 0, "", ""},
      {dir / "five", false, true, false, false, 5, "", ""},
      {dir / "link", false, true, true, false, 5, "", ""},
      {dir / "missing", false, false, false, false, -1, "No such file or directory", ""},
      {dir / "fifo", false, false, false, false, -1, "not a regular file", "not a regular file"},
      {"/dev/null", false, false, false, false, -1, "not a regular file", "not a regular file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MiscUtils::ValidDir(c.path), c.isDir) << c.path;
    EXPECT_EQ(MiscUtils::ValidFile(c.path), c.isFile) << c.path;
    EXPECT_EQ(MiscUtils::RegularFileError(c.path), c.notRegular) << c.path;
    EXPECT_EQ(MiscUtils::OutputFileError(c.path), c.notOutput) << c.path;
    EXPECT_EQ(MiscUtils::ValidSymlink(c.path), c.isLink) << c.path;
    EXPECT_EQ(MiscUtils::EmptyFile(c.path), c.empty) << c.path;
    EXPECT_EQ(MiscUtils::FileSize(c.path), c.size) << c.path;
  }
  EXPECT_FALSE(MiscUtils::ValidSocket(dir / "five"));
  EXPECT_EQ(MiscUtils::ModifyTime(dir / "missing"), 0);
  EXPECT_GT(MiscUtils::ModifyTime(dir / "five"), 0);
  EXPECT_GT(MiscUtils::CreateTime(dir / "five"), 0);

  long total = -1, avail = -1;
  MiscUtils::GetFSInfo(dir.path(), total, avail);
  EXPECT_GT(total, 0);
  EXPECT_LE(avail, total);
  const long free = MiscUtils::GetFreeDiskPercentage(dir.path());
  EXPECT_TRUE(free >= 0 && free <= 100) << free;
  MiscUtils::GetFSInfo(dir / "missing", total, avail);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(MiscUtils::GetFreeDiskPercentage(dir / "missing"), 0);
}

// An output is opened only when it is a regular or new file; a FIFO, read or not, is refused at once instead of
// holding the caller, and what is refused is left as it was.
TEST(FileUtils, OpenOutputFileTakesOnlyRegularOrNewFiles) {
  TempDir dir;
  WriteFile(dir / "kept", "12345");
  WriteFile(dir / "emptied", "12345");
  ASSERT_EQ(symlink((dir / "kept").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dir / "read").c_str(), 0600), 0);
  const int reader = open((dir / "read").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const struct {
    std::string path;
    bool truncate;
    std::string why, after;  // after: the file's contents once written "ab"
  } cases[] = {
      {dir / "new", true, "", "ab"},
      {dir / "kept", false, "", "ab345"},
      {dir / "emptied", true, "", "ab"},
      {dir / "link", false, "", "ab345"},  // the file it names, written again
      {dir / "fifo", true, "not a regular file", ""},
      {dir / "read", true, "not a regular file", ""},
      {dir.path(), true, "not a regular file", ""},
      {"/dev/null", true, "not a regular file", ""},
      {dir / "nodir/x", true, "No such file or directory", ""},
  };
  for (const auto& c : cases) {
    std::string why = "unset";
    const int fd = MiscUtils::OpenOutputFile(c.path, c.truncate, 0640, why);
    EXPECT_EQ(why, c.why) << c.path;
    EXPECT_EQ(fd >= 0, c.why.empty()) << c.path;
    if (fd < 0) continue;
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.path;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.path;
    EXPECT_EQ(write(fd, "ab", 2), 2);
    close(fd);
    EXPECT_EQ(ReadFile(c.path), c.after) << c.path;
  }
  EXPECT_EQ(Mode(dir / "new") & ~0640u, 0u);  // made with the mode asked for, less the umask
  char byte;
  EXPECT_EQ(read(reader, &byte, 1), 0);  // nothing was written into the FIFO that has a reader
  close(reader);
}

TEST(FileUtils, DirectoriesTemporaryFilesAndPaths) {
  TempDir dir;
  EXPECT_TRUE(MiscUtils::EnsureDirExists(dir / "one"));
  EXPECT_TRUE(MiscUtils::EnsureDirExists(dir / "one"));
  EXPECT_FALSE(MiscUtils::EnsureDirExists(dir / "x/y"));
  EXPECT_TRUE(MiscUtils::EnsureDirExists_P(dir / "x/y/z"));
  EXPECT_TRUE(MiscUtils::ValidDir(dir / "x/y/z"));

  const std::string plain = MiscUtils::MksTemp("");
  EXPECT_EQ(plain.rfind("/tmp/Dpi.Pipe.", 0), 0u);
  EXPECT_EQ(plain.size(), std::string("/tmp/Dpi.Pipe.").size() + 6);
  EXPECT_TRUE(MiscUtils::EmptyFile(plain));
  unlink(plain.c_str());
  const std::string suffixed = MiscUtils::MksTemp(dir / "xXXXXXX.log");
  EXPECT_EQ(suffixed.substr(suffixed.size() - 4), ".log");
  EXPECT_TRUE(MiscUtils::ValidFile(suffixed));
  EXPECT_THROW(MiscUtils::MksTemp(dir / "nox"), std::runtime_error);

  {
    const std::string start = MiscUtils::RealPath(".");
    EXPECT_EQ(MiscUtils::AbsolutePathFromCwd(""), "");
    EXPECT_EQ(MiscUtils::AbsolutePathFromCwd("/abs/x"), "/abs/x");
    EXPECT_EQ(MiscUtils::AbsolutePathFromCwd("."), start);
    EXPECT_EQ(MiscUtils::AbsolutePathFromCwd("no-such-entry"), start + "/no-such-entry");
  }
  EXPECT_EQ(MiscUtils::Dirname("/a/b/c.xml"), "/a/b");
}

// Capture stages build their plug-in contexts on their own threads, and each makes the same run-state
// directories: whoever loses the race to make one still has it.
TEST(FileUtils, ThreadsMakingOneDirectoryAtOnceAllHaveIt) {
  TempDir dir;
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    const std::string path = dir / ("d" + std::to_string(round));
    const std::string nested = path + "/a/b";
    std::atomic<int> waiting{kThreads};
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (--waiting; waiting.load() > 0;) std::this_thread::yield();
        const bool ok = t % 2 == 0 ? MiscUtils::EnsureDirExists(path) : MiscUtils::EnsureDirExists_P(nested);
        if (ok) ++made;
      });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(made.load(), kThreads) << "round " << round;
  }
}

TEST(FileUtils, WholeFiles) {
  TempDir dir;
  const mode_t old = umask(077);  // new files get 0644 whatever the process's mask
  const std::string data("bin\0ary\n", 8);
  MiscUtils::String2File(data, (dir / "f").c_str());
  umask(old);
  EXPECT_EQ(MiscUtils::File2String((dir / "f").c_str()), data);
  EXPECT_EQ(Mode(dir / "f"), 0644u);
  try {
    MiscUtils::File2String((dir / "missing").c_str());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "No such file or directory : " + (dir / "missing"));
  }
  EXPECT_THROW(MiscUtils::String2File("x", (dir / "no/such").c_str()), std::runtime_error);

  MiscUtils::Int2File(12345, dir / "n");
  EXPECT_EQ(ReadFile(dir / "n"), "12345");  // no line end
  EXPECT_EQ(MiscUtils::File2Int(dir / "n"), 12345);
  WriteFile(dir / "junk", "junk");
  EXPECT_EQ(MiscUtils::File2Int(dir / "junk"), 0);

  EXPECT_TRUE(MiscUtils::CopyFile(dir / "f", dir / "g"));
  EXPECT_EQ(ReadFile(dir / "g"), data);
  EXPECT_FALSE(MiscUtils::CopyFile(dir / "missing", dir / "h"));
  // A pseudo-file that reports no length still gives its bytes (the kernel copy moves none of them).
  EXPECT_TRUE(MiscUtils::CopyFile("/proc/self/mounts", dir / "mounts"));
  EXPECT_NE(ReadFile(dir / "mounts").find(" / "), std::string::npos);
  EXPECT_FALSE(MiscUtils::CopyFile(dir / "f", dir / "no/such"));
  EXPECT_TRUE(MiscUtils::AppendFile(dir / "n", dir / "g"));
  EXPECT_EQ(ReadFile(dir / "g"), data + "12345");
  EXPECT_TRUE(MiscUtils::AppendFile(dir / "n", dir / "new"));  // not there yet: a copy
  EXPECT_EQ(ReadFile(dir / "new"), "12345");
  EXPECT_TRUE(MiscUtils::AppendBuffer("67", dir / "new"));
  EXPECT_TRUE(MiscUtils::AppendBuffer("ab", dir / "fresh"));
  EXPECT_EQ(ReadFile(dir / "new") + ReadFile(dir / "fresh"), "1234567ab");

  EXPECT_TRUE(MiscUtils::WriteBuffer("XY", dir / "new", 2));
  EXPECT_EQ(ReadFile(dir / "new"), "12XY567");
  EXPECT_TRUE(MiscUtils::WriteBuffer("only", dir / "created", 100));
  EXPECT_EQ(ReadFile(dir / "created"), "only");
  // New files are private (they may hold packet bytes), and a link at the name is never followed.
  struct stat st;
  for (const char* name : {"fresh", "created"}) {
    ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  ASSERT_EQ(symlink((dir / "n").c_str(), (dir / "link").c_str()), 0);
  EXPECT_FALSE(MiscUtils::AppendBuffer("x", dir / "link"));
  EXPECT_FALSE(MiscUtils::WriteBuffer("x", dir / "link", 0));
  EXPECT_FALSE(MiscUtils::AppendBuffer("x", dir.path()));  // not a regular file
  EXPECT_EQ(ReadFile(dir / "n"), "12345");
}

// A whole file is read only from a regular file, opened without waiting: a FIFO at the name is refused at once
// (nobody ever writes it), a directory too; a link to a file, /proc's files and an open file's
// /proc/self/fd entry read as themselves.
TEST(FileUtils, WholeFileReadsOnlyARegularFileAndNeverWaits) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir / "dir").c_str(), 0700), 0);
  for (const char* name : {"fifo", "dir"}) {
    errno = 0;
    EXPECT_EQ(veltor::test::ThrownText<std::runtime_error>([&] { MiscUtils::File2String((dir / name).c_str()); }),
              "not a regular file : " + (dir / name))
        << name;
    EXPECT_EQ(errno, EINVAL) << name;
  }
  WriteFile(dir / "text", "kept");
  ASSERT_EQ(symlink((dir / "text").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(MiscUtils::File2String((dir / "link").c_str()), "kept");
  EXPECT_NE(MiscUtils::File2String("/proc/self/status").find("Pid:"), std::string::npos);
  const veltor::platform::UniqueFd held(open((dir / "text").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(MiscUtils::File2String(("/proc/self/fd/" + std::to_string(held.get())).c_str()), "kept");
  // At a name another account writes: a link there is refused, whatever it names, and a file is read up to a
  // bound.
  for (const char* name : {"link", "fifo", "dir"})
    EXPECT_EQ(veltor::test::ThrownText<std::runtime_error>(
                  [&] { MiscUtils::File2StringNoFollow((dir / name).c_str(), 100); }),
              "not a regular file : " + (dir / name))
        << name;
  EXPECT_EQ(MiscUtils::File2StringNoFollow((dir / "text").c_str(), 100), "kept");
  WriteFile(dir / "long", std::string(10000, 'x'));
  EXPECT_EQ(MiscUtils::File2StringNoFollow((dir / "long").c_str(), 5000), std::string(5000, 'x'));
}

TEST(FileUtils, ByteRangesOfStreams) {
  TempDir dir;
  std::string content(10000, '.');
  content.replace(4094, 5, "MAGIC");  // across the first 4096-byte block
  content.replace(9000, 3, "END");
  WriteFile(dir / "f", content);
  FILE* f = fopen((dir / "f").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(MiscUtils::Seek_To_Pattern(f, "MAGIC", 5), 4094);
  EXPECT_EQ(ftell(f), 4094);
  EXPECT_EQ(MiscUtils::Seek_To_Pattern(f, "END", 3), 9000);
  rewind(f);
  EXPECT_EQ(MiscUtils::Seek_To_Pattern(f, "ABSENT", 6), 0);

  char buf[16] = {};
  EXPECT_FALSE(MiscUtils::ReadFileRange(f, buf, 4, 4094, 4099));  // one byte short: nothing read
  EXPECT_EQ(std::string(buf), "");
  EXPECT_TRUE(MiscUtils::ReadFileRange(f, buf, 5, 4094, 4099));
  EXPECT_EQ(std::string(buf, 5), "MAGIC");

  FILE* out = fopen((dir / "tail").c_str(), "wb");
  EXPECT_TRUE(MiscUtils::WriteFileRange(f, out, 9000, 0));  // 0: to the end
  fclose(out);
  fclose(f);
  EXPECT_EQ(ReadFile(dir / "tail"), content.substr(9000));
}

TEST(FileUtils, MoveDirectory) {
  TempDir dir;
  MakeTree(dir / "a/x");
  mkdir((dir / "b").c_str(), 0755);
  std::vector<std::string> moved;
  MiscUtils::RecursiveMoveDirectory(dir / "a/x", dir / "b", [&](const std::string& p) { moved.push_back(p); });
  EXPECT_EQ(Tree(dir / "b"), (std::set<std::string>{"a=A", "link->sub/b", "sub/", "sub/b=B"}));
  EXPECT_FALSE(MiscUtils::ValidDir(dir / "a/x"));
  EXPECT_EQ(std::set<std::string>(moved.begin(), moved.end()),
            (std::set<std::string>{dir / "a/x/a", dir / "a/x/sub/b"}));

  MakeTree(dir / "a/y");
  EXPECT_THROW(MiscUtils::RecursiveMoveDirectory(dir / "a/y", dir / "missing", nullptr), std::domain_error);
  EXPECT_EQ(Tree(dir / "a/y").size(), 4u);  // nothing moved
}

TEST(FileUtils, CopyDirectoryMergesOrNests) {
  TempDir dir;
  MakeTree(dir / "a/x");
  mkdir((dir / "b").c_str(), 0755);
  mkdir((dir / "b/x").c_str(), 0755);
  WriteFile(dir / "b/x/kept", "K");
  mkdir((dir / "c").c_str(), 0755);
  mkdir((dir / "c/y").c_str(), 0755);
  std::vector<std::string> copied;
  auto note = [&](const std::string& p) { copied.push_back(p); };
  MiscUtils::RecursiveCopyDirectory(dir / "a/x", dir / "b/x", note);
  MiscUtils::RecursiveCopyDirectory(dir / "a/x", dir / "c/y", note);
  EXPECT_EQ(Tree(dir / "b/x"), (std::set<std::string>{"a=A", "kept=K", "link->sub/b", "sub/", "sub/b=B"}));
  EXPECT_EQ(Tree(dir / "c/y"), (std::set<std::string>{"x/", "x/a=A", "x/link->sub/b", "x/sub/", "x/sub/b=B"}));
  EXPECT_EQ(Tree(dir / "a/x").size(), 4u);  // the source stays
  EXPECT_EQ(copied.size(), 4u);
  EXPECT_EQ(MiscUtils::RecursiveCountFiles(dir / "c"), 3u);  // two files and a link; directories not counted
}

TEST(FileUtils, MoveOrCopyGivesTheSameTreeWithinAndAcrossFileSystems) {
  TempDir here;
  struct stat a, b;
  const char* other = "/dev/shm";
  if (stat(here.path().c_str(), &a) != 0 || stat(other, &b) != 0 || a.st_dev == b.st_dev || access(other, W_OK) != 0)
    GTEST_SKIP() << "needs " << other << " on another file system";
  char templ[] = "/dev/shm/veltor-test-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string there = templ;

  const std::set<std::string> want = {"a=A", "link->sub/b", "sub/", "sub/b=B"};
  for (const std::string& target : {here / "moved", there + "/moved", there + "/renamed"}) {
    MakeTree(here / "src");
    std::set<std::string> files;
    MiscUtils::MoveOrCopy(here / "src", target, [&](const std::string& p) { files.insert(p); });
    EXPECT_EQ(Tree(target), want) << target;
    EXPECT_FALSE(MiscUtils::ValidDir(here / "src")) << target;
    EXPECT_EQ(files, (std::set<std::string>{here / "src/a", here / "src/sub/b"})) << target;
  }
  WriteFile(here / "file", "F");
  MiscUtils::MoveOrCopy(here / "file", there + "/file");
  EXPECT_EQ(ReadFile(there + "/file"), "F");
  EXPECT_FALSE(MiscUtils::ValidFile(here / "file"));
  MiscUtils::RecursiveRmDirectory(there);
  EXPECT_FALSE(MiscUtils::ValidDir(there));
}

// What a copy across file systems meets in a tree its owner may change: a link at the top, links inside to
// private files outside, and a second name of a file another user owns. None of it is read.
TEST(FileUtils, CopiesNeverFollowALink) {
  TempDir here, outside;
  WriteFile(outside / "secret", "S");
  chmod((outside / "secret").c_str(), 0600);
  struct stat a, b;
  const char* other = "/dev/shm";
  const bool across = stat(here.path().c_str(), &a) == 0 && stat(other, &b) == 0 && a.st_dev != b.st_dev &&
                      access(other, W_OK) == 0;
  char templ[] = "/dev/shm/veltor-test-XXXXXX";
  const std::string there = across && mkdtemp(templ) ? templ : here / "there";
  std::filesystem::create_directories(there);
  for (const std::string& target : {here / "moved", there + "/moved"}) {
    SCOPED_TRACE(target);
    // A link given as the tree: moved or copied as a link, whatever it points at stays where it is.
    ASSERT_EQ(symlink(outside.path().c_str(), (here / "top").c_str()), 0);
    MiscUtils::MoveOrCopy(here / "top", target);
    EXPECT_TRUE(MiscUtils::ValidSymlink(target));
    EXPECT_EQ(std::filesystem::read_symlink(target), outside.path());
    EXPECT_EQ(ReadFile(outside / "secret"), "S");
    std::filesystem::remove(target);
    // Links inside are links in the copy.
    MakeTree(here / "src");
    ASSERT_EQ(symlink((outside / "secret").c_str(), (here / "src/sub/secret").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), (here / "src/out").c_str()), 0);
    MiscUtils::MoveOrCopy(here / "src", target);
    EXPECT_EQ(Tree(target), (std::set<std::string>{"a=A", "link->sub/b", "out->" + outside.path(), "sub/", "sub/b=B",
                                                   "sub/secret->" + outside / "secret"}));
    MiscUtils::RecursiveRm(target);
  }
  std::filesystem::remove(here / "top");
  // RecursiveCopy of a link makes a link too.
  ASSERT_EQ(symlink((outside / "secret").c_str(), (here / "file-link").c_str()), 0);
  MiscUtils::RecursiveCopy(here / "file-link", there + "/copied", nullptr);
  EXPECT_EQ(std::filesystem::read_symlink(there + "/copied"), outside / "secret");
  MiscUtils::RecursiveRm(there);
}

// CopyTreeAt's links and owners: files hard-linked on one file system, every made entry given to the owner,
// permission bits kept, and a second name of another user's file refused before it is read.
TEST(FileUtils, CopyTreeAtLinksAndHandsOver) {
  TempDir dir;
  MakeTree(dir / "src");
  chmod((dir / "src/a").c_str(), 0640);
  chmod((dir / "src/sub").c_str(), 0750);
  std::filesystem::create_directories(dir / "dst");
  veltor::platform::UniqueFd src(open((dir / "src").c_str(), O_RDONLY | O_DIRECTORY));
  veltor::platform::UniqueFd dst(open((dir / "dst").c_str(), O_RDONLY | O_DIRECTORY));
  const bool root = geteuid() == 0;
  MiscUtils::TreeCopy how;
  how.link = true;
  if (root) how.uid = how.gid = 65534;
  std::set<std::string> landed;
  how.callback = [&](const std::string& p) { landed.insert(p); };
  MiscUtils::CopyTreeAt(src.get(), dir / "src", dst.get(), dir / "dst", how);
  EXPECT_EQ(Tree(dir / "dst"), Tree(dir / "src"));
  EXPECT_EQ(landed, (std::set<std::string>{dir / "src/a", dir / "src/sub/b"}));
  struct stat s1, s2, d;
  ASSERT_EQ(stat((dir / "src/a").c_str(), &s1), 0);
  ASSERT_EQ(stat((dir / "dst/a").c_str(), &s2), 0);
  ASSERT_EQ(stat((dir / "dst/sub").c_str(), &d), 0);
  EXPECT_EQ(s1.st_ino, s2.st_ino);  // one file, two names
  EXPECT_EQ(s2.st_mode & 0777, 0640u);
  EXPECT_EQ(d.st_mode & 0777, 0750u);
  if (root) {
    EXPECT_EQ(d.st_uid, 65534u);
    EXPECT_EQ(s2.st_uid, 65534u);
    struct stat l;
    ASSERT_EQ(lstat((dir / "dst/link").c_str(), &l), 0);
    EXPECT_EQ(l.st_uid, 65534u);
    // A second name of a file of root's in the tree: refused, nothing of it made.
    WriteFile(dir / "private", "P");
    chmod((dir / "private").c_str(), 0600);
    std::filesystem::create_directories(dir / "src2");
    ASSERT_EQ(link((dir / "private").c_str(), (dir / "src2/planted").c_str()), 0);
    std::filesystem::create_directories(dir / "dst2");
    veltor::platform::UniqueFd src2(open((dir / "src2").c_str(), O_RDONLY | O_DIRECTORY));
    veltor::platform::UniqueFd dst2(open((dir / "dst2").c_str(), O_RDONLY | O_DIRECTORY));
    for (bool link : {true, false}) {
      how.link = link;
      EXPECT_THROW(MiscUtils::CopyTreeAt(src2.get(), dir / "src2", dst2.get(), dir / "dst2", how), std::domain_error);
      EXPECT_TRUE(Names(dir / "dst2").empty());
    }
    struct stat p;
    ASSERT_EQ(stat((dir / "private").c_str(), &p), 0);
    EXPECT_EQ(p.st_uid, 0u);
  }
}

// The disk use of a tree is what "du -s" says of it, on trees of the shapes a context's data root takes and of a
// few it should not: hard links counted once, a sparse file by its blocks, links not followed (one at the top
// too), a tree too deep refused.
TEST(FileUtils, DiskUsageIsWhatDuSays) {
  TempDir dir, outside;
  WriteFile(outside / "big", std::string(300000, 'o'));
  const std::string root = dir / "data";
  MakeTree(root);
  std::filesystem::create_directories(root + "/caps/oper/0001");
  std::filesystem::create_directories(root + "/empty");
  for (int i = 0; i < 30; ++i) WriteFile(root + "/caps/oper/0001/ring" + std::to_string(i), std::string(700 * i + 1, 'r'));
  WriteFile(root + "/odd", std::string(1, 'x'));
  ASSERT_EQ(link((root + "/caps/oper/0001/ring29").c_str(), (root + "/hard").c_str()), 0);
  ASSERT_EQ(link((outside / "big").c_str(), (root + "/outside-hard").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (root + "/caps/out").c_str()), 0);
  {
    const veltor::platform::UniqueFd sparse(open((root + "/sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(sparse.valid());
    ASSERT_EQ(pwrite(sparse.get(), "s", 1, 50 << 20), 1);
  }
  ASSERT_EQ(symlink(root.c_str(), (dir / "top-link").c_str()), 0);
  for (const std::string& path : {root, root + "/caps", root + "/empty", root + "/odd", dir / "top-link"}) {
    std::string out;
    ASSERT_EQ(veltor::utils::proc::RunPopen2(std::vector<std::string>{"du", "-s", path}, out), 0) << out;
    EXPECT_EQ(MiscUtils::DiskUsageBytes(path), std::stoll(out) * 1024) << path;
  }
  EXPECT_EQ(MiscUtils::DiskUsageBytes(dir / "missing"), 0);

  veltor::platform::UniqueFd level(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int depth = 0; depth <= MiscUtils::kMaxDiskUseDepth; ++depth) {
    const char* name = depth == 0 ? "deep" : "d";
    ASSERT_EQ(mkdirat(level.get(), name, 0755), 0);
    level.reset(openat(level.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(level.valid());
  }
  try {
    MiscUtils::DiskUsageBytes(dir / "deep");
    ADD_FAILURE() << "a tree deeper than the bound was measured";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("deeper than 256 directories"), std::string::npos) << e.what();
  }
  MiscUtils::RecursiveRm(dir / "deep");
}

TEST(FileUtils, RemovalNeverFollowsALink) {
  TempDir dir, outside;
  WriteFile(outside / "precious", "P");
  MakeTree(dir / "t");
  ASSERT_EQ(symlink(outside.path().c_str(), (dir / "t/sub/out").c_str()), 0);
  ASSERT_EQ(symlink((outside / "precious").c_str(), (dir / "t/file-link").c_str()), 0);
  EXPECT_EQ(MiscUtils::RecursiveCountFiles(dir / "t"), 5u);
  MiscUtils::RecursiveRm(dir / "t");
  EXPECT_FALSE(MiscUtils::ValidDir(dir / "t"));
  EXPECT_EQ(ReadFile(outside / "precious"), "P");

  ASSERT_EQ(symlink(outside.path().c_str(), (dir / "top-link").c_str()), 0);
  MiscUtils::RecursiveRm(dir / "top-link");  // removed as a link
  EXPECT_FALSE(MiscUtils::ValidSymlink(dir / "top-link"));
  EXPECT_EQ(ReadFile(outside / "precious"), "P");
  EXPECT_THROW(MiscUtils::RecursiveRmDirectory(dir / "missing"), std::domain_error);

  MakeTree(dir / "r");
  EXPECT_FALSE(MiscUtils::RmDirectoryAndFiles(dir / "r"));  // the subdirectory stays, so the directory does
  EXPECT_EQ(Tree(dir / "r"), (std::set<std::string>{"link->sub/b", "sub/", "sub/b=B"}));
}

// A removal told to stop ends at the entry it comes to, at any depth, is not asked again, and leaves the rest
// in place for a later removal.
TEST(FileUtils, ARemovalToldToStopEndsAtItsNextEntryAndLeavesTheRest) {
  for (int allowed : {0, 1, 2, 3, 4, 5}) {
    SCOPED_TRACE(allowed);
    TempDir dir;
    MakeTree(dir / "t");
    const int entries = static_cast<int>(Tree(dir / "t").size());
    int asked = 0;
    const bool done = MiscUtils::RecursiveRmAt(AT_FDCWD, dir / "t", dir / "t", [&] { return ++asked > allowed; });
    EXPECT_EQ(done, allowed >= entries);
    EXPECT_EQ(asked, std::min(allowed + 1, entries));
    if (done) {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "t")));
      continue;
    }
    EXPECT_GE(static_cast<int>(Tree(dir / "t").size()), entries - allowed);
    MiscUtils::RecursiveRm(dir / "t");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "t")));
  }
}

// A unix socket left at `path` by a server that ended (the file stays after the close).
void LeftSocket(const std::string& path) {
  const veltor::platform::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
}

// Whatever a tree holds goes, sockets and FIFOs among it (a daemon's leftovers), at any depth and at the top;
// what cannot be removed is said by name instead of passed over.
TEST(FileUtils, RemovalTakesEveryKindOfEntryAndSaysWhatItCannotRemove) {
  TempDir dir;
  MakeTree(dir / "t");
  std::filesystem::create_directories(dir / "t/run/deep");
  LeftSocket(dir / "t/run/agent.req");
  LeftSocket(dir / "t/run/deep/agent.rep");
  ASSERT_EQ(mkfifo((dir / "t/run/deep/pipe").c_str(), 0600), 0);
  MiscUtils::RecursiveRm(dir / "t");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "t")));

  LeftSocket(dir / "sock");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const char* name : {"sock", "fifo"}) MiscUtils::RecursiveRm(dir / name);
  std::filesystem::create_directories(dir / "at/sub");
  LeftSocket(dir / "at/sub/s");
  const veltor::platform::UniqueFd at(open((dir / "at").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  MiscUtils::RecursiveRmAt(at.get(), "sub", dir / "at/sub");
  EXPECT_EQ(Names(dir / "at"), std::vector<std::string>{});
  MiscUtils::RecursiveRm(dir / "gone");  // nothing there: nothing to do

  WriteFile(dir / "file", "F");
  MakeTree(dir / "d");
  for (const std::string& bad : {dir / "d/.", dir / "file/x"}) {
    SCOPED_TRACE(bad);
    const std::string why = veltor::test::ThrownText([&] { MiscUtils::RecursiveRm(bad); });
    EXPECT_NE(why.find(bad), std::string::npos) << why;
  }
}

class UntarTest : public ::testing::Test {
 protected:
  void SetUp() override { InitSurgeLogger((logs / "untar.log").c_str(), VeltLogger::DEBUG); }
  void TearDown() override { UninitSurgeLogger(); }
  // A gzip tar made by tar itself, from `files` under `src`, with extra tar options.
  std::string Archive(const std::string& options, const std::string& files) {
    std::string out;
    const std::string path = src / "out.tgz";
    veltor::utils::proc::RunPopen("cd " + src.path() + " && tar -czf " + path + " " + options + " " + files, out);
    return ReadFile(path);
  }
  TempDir src, dest, logs;
};

TEST_F(UntarTest, UnpacksIntoTheDirectory) {
  mkdir((src / "cfg").c_str(), 0755);
  WriteFile(src / "cfg/veltorProbeConfig.xml", "<ZYDASurgeConfig/>");
  WriteFile(src / "profile", "profile0");
  const std::string start = MiscUtils::RealPath(".");
  EXPECT_TRUE(MiscUtils::UntarStringToDir(Archive("--owner=4321 --group=4321", "cfg profile"), dest.path()));
  EXPECT_EQ(MiscUtils::RealPath("."), start);
  EXPECT_EQ(ReadFile(dest / "cfg/veltorProbeConfig.xml"), "<ZYDASurgeConfig/>");
  struct stat st;
  ASSERT_EQ(stat((dest / "profile").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());  // the archive's owner is not restored
  EXPECT_THROW(MiscUtils::UntarStringToDir(Archive("", "profile"), dest / "missing"), std::runtime_error);
}

TEST_F(UntarTest, ArchivesThatUnpackPastTheLimitsAreRefusedWhole) {
  // 4 MiB of zeros packs to a few KiB: the bound is on what it unpacks to.
  WriteFile(src / "zeros", std::string(4 << 20, '\0'));
  mkdir((src / "many").c_str(), 0755);
  for (int i = 0; i < 30; ++i) WriteFile(src / ("many/f" + std::to_string(i)), "x");
  const std::string zeros = Archive("", "zeros");
  const std::string many = Archive("", "many");
  ASSERT_LT(zeros.size(), 64u * 1024);
  struct Case {
    std::string name, archive;
    MiscUtils::UntarLimits limits;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"bytes over", zeros, {uint64_t{1} << 20, 100}, false},
      {"bytes within", zeros, {uint64_t{8} << 20, 100}, true},
      {"members over", many, {uint64_t{8} << 20, 20}, false},
      {"members within", many, {uint64_t{8} << 20, 40}, true},
      {"defaults", many, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir into;
    EXPECT_EQ(MiscUtils::UntarStringToDir(c.archive, into.path(), c.limits), c.accepted);
    // A refused archive leaves nothing, not even its staging directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(into.path()), {}), c.accepted ? 1 : 0);
  }
}

TEST_F(UntarTest, RefusesMembersOutsideTheDirectoryAndBrokenArchives) {
  TempDir outside;
  WriteFile(src / "ok", "ok");
  WriteFile(outside / "evil", "evil");
  const std::string up = "../" + outside.path().substr(outside.path().rfind('/') + 1) + "/evil";
  struct Case {
    std::string name, archive;
  };
  const std::vector<Case> cases = {
      {"absolute", Archive("-P", "ok " + (outside / "evil"))},
      {"dot-dot", Archive("-P", "ok " + up)},
      {"not an archive", "this is no gzip data"},
      {"cut short", Archive("", "ok").substr(0, 20)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(MiscUtils::UntarStringToDir(c.archive, dest.path())) << c.name;
    EXPECT_FALSE(MiscUtils::ValidFile(dest / "ok")) << c.name;  // refused as a whole
  }
  EXPECT_EQ(ReadFile(outside / "evil"), "evil");
  const std::string log = ReadFile(logs / "untar.log");
  EXPECT_NE(log.find("[UNTAR] Archive refused for " + dest.path() + " : member leaves the directory : " + up),
            std::string::npos);
}

namespace {

// A gzip tar of members written by Python's tarfile, so that it can hold what tar itself would not make:
// each member is "name type detail mode" with type f (file, detail its text), l (symbolic link to detail),
// d (directory), c (character device), p (FIFO).
std::string CraftedArchive(const TempDir& scratch, const std::vector<std::string>& members) {
  const std::string script = scratch / "craft.py";
  const std::string out = scratch / "crafted.tgz";
  WriteFile(script,
            "import io, sys, tarfile\n"
            "kinds = {'f': tarfile.REGTYPE, 'l': tarfile.SYMTYPE, 'd': tarfile.DIRTYPE, 'c': tarfile.CHRTYPE,\n"
            "         'p': tarfile.FIFOTYPE}\n"
            "with tarfile.open(sys.argv[1], 'w:gz') as t:\n"
            "    for spec in sys.argv[2:]:\n"
            "        name, kind, detail, mode = spec.split(' ')\n"
            "        m = tarfile.TarInfo(name)\n"
            "        m.type, m.mode = kinds[kind], int(mode, 8)\n"
            "        data = detail.encode() if kind == 'f' else b''\n"
            "        if kind == 'l': m.linkname = detail\n"
            "        if kind == 'c': m.devmajor, m.devminor = 1, 3\n"
            "        m.size = len(data)\n"
            "        t.addfile(m, io.BytesIO(data))\n");
  std::vector<std::string> argv{"/usr/bin/python3", script, out};
  argv.insert(argv.end(), members.begin(), members.end());
  std::string output;
  if (veltor::utils::proc::RunPopen2(argv, output) != 0) throw std::runtime_error("craft: " + output);
  return ReadFile(out);
}

}  // namespace

TEST_F(UntarTest, RefusesLinksThatLeadOutAndNeverWritesThroughOne) {
  TempDir outside;
  const std::string up = "../" + outside.path().substr(outside.path().rfind('/') + 1);
  struct Case {
    std::string name;
    std::vector<std::string> members;
  };
  const std::vector<Case> refused = {
      {"absolute link", {"ok f ok 644", "lnk l " + outside.path() + " 777"}},
      {"climbing link", {"ok f ok 644", "lnk l " + up + " 777"}},
      {"climbing from a subdirectory", {"d d - 755", "d/lnk l ../../x 777"}},
      {"climbing through another link", {"s l . 777", "r l s/.. 777"}},
      {"file through a link", {"lnk l " + outside.path() + " 777", "lnk/file f evil 644"}},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(MiscUtils::UntarStringToDir(CraftedArchive(src, c.members), dest.path())) << c.name;
    EXPECT_EQ(Tree(dest.path()), std::set<std::string>{}) << c.name << ": a refused archive leaves nothing";
  }
  EXPECT_TRUE(Tree(outside.path()).empty());

  // Links that stay inside are kept, and new files replace a link rather than write through it.
  ASSERT_TRUE(MiscUtils::UntarStringToDir(
      CraftedArchive(src, {"sub d - 755", "sub/a f A 644", "sub/up l ../sub/a 777", "top l sub 777"}),
      dest.path()));
  EXPECT_EQ(Tree(dest.path()), (std::set<std::string>{"sub/", "sub/a=A", "sub/up->../sub/a", "top->sub"}));

  // A link standing in the target from before: an archive reaching through it is refused as a whole, and
  // one whose own link climbs out through it too.
  ASSERT_EQ(symlink(outside.path().c_str(), (dest / "old").c_str()), 0);
  ASSERT_EQ(symlink(".", (dest / "here").c_str()), 0);
  for (const auto& members : std::vector<std::vector<std::string>>{{"new f N 644", "old/file f evil 644"},
                                                                   {"new f N 644", "r l here/.. 777"}}) {
    EXPECT_FALSE(MiscUtils::UntarStringToDir(CraftedArchive(src, members), dest.path())) << members[1];
    EXPECT_FALSE(MiscUtils::ValidFile(dest / "new")) << members[1];
  }
  EXPECT_TRUE(Tree(outside.path()).empty());
  ASSERT_TRUE(MiscUtils::UntarStringToDir(CraftedArchive(src, {"old f now-a-file 644"}), dest.path()));
  EXPECT_FALSE(MiscUtils::ValidSymlink(dest / "old"));
  EXPECT_EQ(ReadFile(dest / "old"), "now-a-file");
  EXPECT_TRUE(Tree(outside.path()).empty());
  EXPECT_NE(ReadFile(logs / "untar.log").find("[UNTAR] Archive refused for " + dest.path() +
                                              " : member would pass through a link in the directory : old"),
            std::string::npos);
}

TEST_F(UntarTest, StripsSetIdBitsAndRefusesSpecialFiles) {
  // Extraction runs as root in production; only root can make device nodes and keep set-id bits.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(MiscUtils::UntarStringToDir(CraftedArchive(src, {"bin d - 2755", "bin/tool f x 6755"}), dest.path()));
  struct stat st;
  ASSERT_EQ(stat((dest / "bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((dest / "bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  TempDir fresh;
  for (const char* special : {"null c - 666", "fifo p - 644"}) {
    EXPECT_FALSE(MiscUtils::UntarStringToDir(CraftedArchive(src, {"ok f ok 644", special}), fresh.path()))
        << special;
    EXPECT_EQ(Tree(fresh.path()), std::set<std::string>{}) << special;
  }
}
