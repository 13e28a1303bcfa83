/*
 * Checks how CResourcePerms parses a user.group text, hands files, directory trees, sockets and
 * shared memory to that account, and drops root's rights. One fixture gives each test a log in a
 * scratch directory; a second builds on it for the tests that need root, looking up or creating
 * the account and holding the perms object under test. Ownership is read back with lstat, from the
 * segment itself or from /proc, not taken from the return values alone. Many cases pin what must
 * stay root's as much as what changes hands.
 */
#include "common/ResourcePerms.h"

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/FileUtils.h"
#include "common/Platform.h"
#include "common/ProcUtils.h"
#include "common/ShmTrail.h"
#include "common/SurgeLog.h"
#include "common/tests/support/TestSupport.h"

using veltor::test::ReadFile;
using veltor::test::RunInChild;
using veltor::test::TempDir;
using veltor::test::WriteFile;

namespace {

// GoogleTest builds a new fixture for each test, so the log starts in an empty directory and a
// line found through Log() was written during the same test.
class PermsTest : public ::testing::Test {
 protected:
  void SetUp() override { InitSurgeLogger((logs / "perms.log").c_str(), VeltLogger::DEBUG); }
  void TearDown() override { UninitSurgeLogger(); }
  std::string Log() { return ReadFile(logs / "perms.log"); }
  TempDir logs;
};

// Root only: the run-as user and group of the system, created when the machine has none.
class RootPermsTest : public PermsTest {
 protected:
  // The skip returns before the base SetUp starts the logger, yet GoogleTest still runs TearDown,
  // so UninitSurgeLogger must cope with a logger that was never started.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    PermsTest::SetUp();
    std::string out;
    // The command's result is not looked at: the two lookups below decide. Each || creates an
    // entry only when getent finds none, and the group comes first because useradd names it.
    veltor::utils::proc::RunPopen(
        "getent group veltor >/dev/null || groupadd --system veltor; "
        "getent passwd veltor >/dev/null || useradd --system --gid veltor --no-create-home "
        "--shell /usr/sbin/nologin veltor",
        out);
    const passwd* pw = getpwnam("veltor");
    const group* gr = getgrnam("veltor");
    // A fatal failure here keeps the test body from running, so no test sees a null perms.
    ASSERT_TRUE(pw != nullptr && gr != nullptr) << "no veltor user and group";
    uid = pw->pw_uid;
    gid = gr->gr_gid;
    perms = std::make_unique<CResourcePerms>("veltor.veltor");
  }
  // lstat judges a link itself, not its target; with stat the link checks would report the owner
  // of the file behind it.
  bool OwnedByVeltor(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && st.st_uid == uid && st.st_gid == gid;
  }
  bool OwnedByRoot(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && st.st_uid == 0 && st.st_gid == 0;
  }
  // bind creates the socket file, owned by the caller. The descriptor goes to the test, which
  // closes it; closing does not remove the file.
  int Socket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
  uid_t uid = 0;
  gid_t gid = 0;
  std::unique_ptr<CResourcePerms> perms;
};

// Only invalid_argument is turned into text; an exception of another type escapes and fails the
// test.
std::string Thrown(const std::string& text) {
  try {
    CResourcePerms perms(text);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

}  // namespace

TEST_F(PermsTest, UserDotGroupTexts) {
  const gid_t daemonGid = getgrnam("daemon")->gr_gid;
  // Empty parts between dots are skipped and parts after the second ignored: ".root.root." and
  // "root.root.extra" both read as user root, group root.
  const std::vector<std::pair<std::string, int>> good = {
      {"root.root", 0}, {"root..root", 0}, {".root.root.", 0}, {"root.root.extra", 0}, {"root.daemon", daemonGid}};
  for (const auto& [text, wantGid] : good) {
    CResourcePerms perms(text);
    EXPECT_EQ(perms.uid(), 0) << text;
    EXPECT_EQ(perms.gid(), wantGid) << text;  // the named group, not the user's primary one
  }
  // Each row holds the text, the exception's words and the log line. For an unknown name the
  // exception quotes the whole text in brackets, while the log names only the part that failed.
  const std::vector<std::tuple<std::string, std::string, std::string>> bad = {
      {"root", "expecting user.group format string for userid",
       "Resource Perms : Invalid user root Expecting format like username.groupname "},
      {"nosuchveltoruser.root", "Resource Perms: User does not exist [nosuchveltoruser.root] ",
       "Resource Perms: User does not exist  nosuchveltoruser"},
      {"root.nosuchveltorgroup", "Resource Perms: Group does not exist [root.nosuchveltorgroup] ",
       "Resource Perms: Group does not exist  nosuchveltorgroup"},
  };
  for (const auto& [text, error, line] : bad) {
    EXPECT_EQ(Thrown(text), error);
    EXPECT_NE(Log().find(line), std::string::npos) << line;
  }
  EXPECT_EQ(CResourcePerms::Root(), geteuid() == 0);
}

TEST_F(RootPermsTest, DirectoryTreesAreHandedOverWithoutFollowingLinks) {
  TempDir tree, outside;
  const std::string d = tree.path();
  mkdir((d + "/sub").c_str(), 0755);
  WriteFile(d + "/f", "");
  WriteFile(d + "/sub/g", "");
  WriteFile(outside / "target", "");
  const int sock = Socket(d + "/sock");
  ASSERT_EQ(symlink((outside / "target").c_str(), (d + "/file-link").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (d + "/dir-link").c_str()), 0);

  // Without recursion the directory and its direct files and sockets change hands, but a
  // subdirectory stays root's, itself as well as its contents.
  EXPECT_TRUE(perms->TransferDirOwner(d, false));
  for (const char* p : {"", "/f", "/sock"}) EXPECT_TRUE(OwnedByVeltor(d + p)) << p;
  for (const char* p : {"/sub", "/sub/g", "/file-link", "/dir-link"}) EXPECT_TRUE(OwnedByRoot(d + p)) << p;

  // The top directory already belongs to the account by now, which must not stop the walk from
  // going down into sub.
  EXPECT_TRUE(perms->TransferDirOwner(d, true));
  for (const char* p : {"/sub", "/sub/g"}) EXPECT_TRUE(OwnedByVeltor(d + p)) << p;
  // Links stay as they are, and so does what they point to.
  for (const std::string& p : {d + "/file-link", d + "/dir-link", outside / "target", outside.path()})
    EXPECT_TRUE(OwnedByRoot(p)) << p;

  // A link given as the directory itself is not followed either.
  TempDir other;
  ASSERT_EQ(symlink(outside.path().c_str(), (other / "link").c_str()), 0);
  EXPECT_FALSE(perms->TransferDirOwner(other / "link", true));
  EXPECT_FALSE(perms->TransferDirOwner(d + "/f", true));
  EXPECT_TRUE(OwnedByRoot(outside.path()));
  EXPECT_NE(Log().find("Transfer Ownership DIR : This is not a directory " + (other / "link")), std::string::npos);
  close(sock);
}

TEST_F(RootPermsTest, OneOwnedIntervalFileStandsForTheRestOfItsDirectory) {
  TempDir tree;
  const std::string d = tree.path();
  for (const char* f : {"a.blki", "b.blki", "c.blki", "d.blki"}) WriteFile(d + "/" + f, "");
  mkdir((d + "/sub").c_str(), 0755);
  // The listing order decides which files come after the first owned one.
  std::vector<std::string> order;
  // readdir promises no sorted order, so the order is read from the directory rather than assumed
  // from the names.
  DIR* dir = opendir(d.c_str());
  while (dirent* de = readdir(dir))
    if (std::string(de->d_name).find(".blki") != std::string::npos) order.push_back(de->d_name);
  closedir(dir);
  ASSERT_EQ(order.size(), 4u);
  // Index 1 of four leaves one file before the owned one and two after it: order[0] is handed
  // over, order[2] and order[3] stay root's.
  const size_t owned = 1;
  ASSERT_EQ(chown((d + "/" + order[owned]).c_str(), uid, gid), 0);

  EXPECT_TRUE(perms->TransferDirOwner(d, true));
  EXPECT_TRUE(OwnedByVeltor(d + "/" + order[0]));  // before the owned one: handed over
  for (size_t i = owned + 1; i < order.size(); ++i) EXPECT_TRUE(OwnedByRoot(d + "/" + order[i])) << order[i];
  // The shortcut covers only the interval files: the subdirectory is still handed over.
  EXPECT_TRUE(OwnedByVeltor(d + "/sub"));
  EXPECT_TRUE(OwnedByVeltor(d));
}

TEST_F(RootPermsTest, FilesAndSockets) {
  TempDir dir, outside;
  WriteFile(dir / "f", "");
  WriteFile(outside / "target", "");
  ASSERT_EQ(symlink((outside / "target").c_str(), (dir / "link").c_str()), 0);
  const int sock = Socket(dir / "s.sock");

  // Starts as true so that the false expected for a missing file proves the call wrote it. A
  // missing file counts as success with nothing changed.
  bool changed = true;
  EXPECT_TRUE(perms->TransferFileOwner(dir / "missing", changed));
  EXPECT_FALSE(changed);
  EXPECT_TRUE(perms->TransferFileOwner(dir / "f", changed));
  EXPECT_TRUE(changed);
  EXPECT_TRUE(perms->TransferFileOwner(dir / "f", changed));
  EXPECT_FALSE(changed);  // already owned
  // A link is refused without an error: the result is true, changed is false and the log tells
  // why. MiscUtils::TransferFileOwner below returns false for the same link.
  EXPECT_TRUE(perms->TransferFileOwner(dir / "link", changed));
  EXPECT_FALSE(changed);
  EXPECT_TRUE(OwnedByRoot(outside / "target"));
  EXPECT_NE(Log().find("Transfer ownership  :  Unable to find resource must be file or directory  " + (dir / "link")),
            std::string::npos);

  bool miscChanged = true;
  EXPECT_FALSE(MiscUtils::TransferFileOwner((dir / "link").c_str(), uid, gid, miscChanged));
  EXPECT_FALSE(miscChanged);
  EXPECT_TRUE(OwnedByRoot(outside / "target"));

  EXPECT_TRUE(perms->TransferSocketOwner("ipc://" + (dir / "s.sock")));
  EXPECT_TRUE(OwnedByVeltor(dir / "s.sock"));
  EXPECT_TRUE(perms->TransferSocketOwner(outside / "target"));  // not a socket: ignored
  EXPECT_TRUE(OwnedByRoot(outside / "target"));
  close(sock);
}

TEST_F(RootPermsTest, SharedMemorySegment) {
  TempDir dir;
  WriteFile(dir / "VELTORCONFIG.SQDB", "");
  const std::string key = dir / "VELTORCONFIG.SQDB";
  // The key file exists but has no segment yet, which is a success; a missing key file is a
  // failure.
  EXPECT_TRUE(perms->TransferIPCOwner(key));  // no segment: nothing to hand over
  EXPECT_FALSE(perms->TransferIPCOwner(dir / "missing"));

  CShmTrail trail(key, 1, SHMTRAIL_CREATE);
  EXPECT_TRUE(perms->TransferIPCOwner(key));
  // Finds the segment again by its key file, so owner and mode come from the system and not from
  // the trail object.
  const int id = veltor::platform::ShmFind(veltor::platform::ShmKey(key), 4096, 0);
  uid_t u;
  gid_t g;
  unsigned mode;
  ASSERT_EQ(veltor::platform::ShmOwner(id, u, g, mode), 0);
  EXPECT_EQ(u, uid);
  EXPECT_EQ(g, gid);
  EXPECT_EQ(mode, 0600u);
  // A System V segment outlives the process that made it, so the test has to remove it.
  EXPECT_TRUE(trail.RemoveSegment(key));
}

TEST_F(RootPermsTest, DropPrivilegesLeavesNoneOfRootsGroups) {
  // Checked in a child, through the kernel's own view of the process.
  const int rc = RunInChild([&] {
    // Groups planted before the drop, so that the check has something to miss if the drop leaves
    // the old supplementary groups in place.
    const gid_t extra[] = {0, 4};
    if (setgroups(2, extra) != 0) return 10;
    if (!perms->DropPrivileges()) return 11;
    std::ifstream in("/proc/self/status");
    std::string line, uids, gids, groups;
    while (std::getline(in, line)) {
      if (line.rfind("Uid:", 0) == 0) uids = line.substr(4);
      if (line.rfind("Gid:", 0) == 0) gids = line.substr(4);
      if (line.rfind("Groups:", 0) == 0) groups = line.substr(7);
    }
    // The Uid and Gid lines carry four ids: real, effective, saved and filesystem. All must match,
    // since a saved id of 0 would let the process become root again; the count also fails an empty
    // or short line.
    auto all = [](const std::string& fields, unsigned want) {
      std::istringstream s(fields);
      int n = 0;
      for (unsigned v; s >> v; ++n)
        if (v != want) return false;
      return n == 4;
    };
    if (!all(uids, uid)) return 12;
    if (!all(gids, gid)) return 13;
    std::istringstream s(groups);
    for (unsigned g; s >> g;)
      if (g == 0 || g == 4) return 14;
    return 0;
  });
  // The child's exit code tells the step that failed, from 10 for setgroups to 14 for a group left
  // over.
  EXPECT_EQ(rc, 0);
  perms->Log();
  EXPECT_NE(Log().find("[SECURITY]Drop Privilege : Dropped down to user=" + std::to_string(uid) +
                       " group=" + std::to_string(gid)),
            std::string::npos);
}
