#include "common/PidFile.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <system_error>

#include "common/ScopedCWD.h"
#include "common/tests/support/TestSupport.h"

namespace veltor::test {
namespace {

using veltor::utils::proc::CPidFile;
using veltor::utils::proc::PidFileError;
using veltor::utils::proc::PidFileHeld;
namespace fs = std::filesystem;

const std::string kVictim = "the victim of a link, left as it was\n";

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

bool IsRegular(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Self() { return std::to_string(getpid()); }

CPidFile::Options Locked() {
  CPidFile::Options options;
  options.lock = true;
  return options;
}

TEST(PidFile, IsMadeEmptyBeforeTheStartAndFilledWithTheDecimalIdOnceItServes) {
  TempDir dir;
  const std::string path = dir / "app.pid";
  const mode_t mask = umask(022);
  CPidFile pid(path);
  umask(mask);
  ASSERT_TRUE(IsRegular(path));
  EXPECT_EQ(ReadFile(path), "");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"app.pid"}) << "no hidden file is left beside it";
  // Whatever was written into it meanwhile, it then holds the id alone: no sign, blank or line end.
  WriteFile(path, "1234567890123 and more");
  pid.Fill();
  EXPECT_EQ(ReadFile(path), Self());
}

TEST(PidFile, WhatStandsAtTheNameIsReplacedNeverFollowedOrWaitedOn) {
  struct Case {
    const char* name;
    void (*put)(const TempDir&, const std::string& path);
  };
  const Case cases[] = {
      {"nothing", [](const TempDir&, const std::string&) {}},
      {"an older PID file", [](const TempDir&, const std::string& path) { WriteFile(path, "99999999 stale\n"); }},
      {"a link to a file", [](const TempDir& d, const std::string& path) {
         ASSERT_EQ(symlink((d / "victim").c_str(), path.c_str()), 0);
       }},
      {"a link to nothing", [](const TempDir& d, const std::string& path) {
         ASSERT_EQ(symlink((d / "absent").c_str(), path.c_str()), 0);
       }},
      {"a link to a directory", [](const TempDir& d, const std::string& path) {
         fs::create_directory(d / "victimdir");
         ASSERT_EQ(symlink((d / "victimdir").c_str(), path.c_str()), 0);
       }},
      // Opened, it would hold the start until a reader came.
      {"a FIFO", [](const TempDir&, const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
  };
  for (const bool lock : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (lock ? ", locked" : ""));
      TempDir dir;
      WriteFile(dir / "victim", kVictim);
      const std::string path = dir / "app.pid";
      c.put(dir, path);
      std::set<std::string> before = Names(dir.path());
      before.insert("app.pid");
      {
        CPidFile pid(path, lock ? Locked() : CPidFile::Options());
        pid.Fill();
        EXPECT_TRUE(IsRegular(path));
        EXPECT_EQ(ReadFile(path), Self());
      }
      EXPECT_EQ(ReadFile(dir / "victim"), kVictim);
      EXPECT_FALSE(fs::exists(dir / "absent"));
      if (fs::exists(dir / "victimdir")) {
        EXPECT_TRUE(fs::is_empty(dir / "victimdir"));
      }
      EXPECT_EQ(Names(dir.path()), before);
    }
  }
}

TEST(PidFile, APathThatCannotHoldOneFailsTheStartAndLeavesNothing) {
  TempDir dir;
  fs::create_directory(dir / "taken");
  const std::string socketPath = dir / "sock";
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  }
  const struct {
    std::string path;
    int code;
    const char* reason;
  } cases[] = {
      {"", ENOENT, "No such file or directory"},
      {dir / "missing/app.pid", ENOENT, "No such file or directory"},
      {dir / "victim/app.pid", ENOTDIR, "Not a directory"},
      {dir / "taken", EISDIR, "Is a directory"},
      {dir / "app.pid/", EISDIR, "Is a directory"},
      {socketPath, EEXIST, "a socket stands at its name"},
      {root ? dir / "null" : std::string("/dev/null"), EEXIST, "a device stands at its name"},
  };
  WriteFile(dir / "victim", kVictim);
  const std::set<std::string> before = Names(dir.path());
  for (const auto& c : cases) {
    for (const bool lock : {false, true}) {
      SCOPED_TRACE(c.path + (lock ? ", locked" : ""));
      try {
        CPidFile pid(c.path, lock ? Locked() : CPidFile::Options());
        ADD_FAILURE() << "made";
      } catch (const PidFileError& e) {
        EXPECT_EQ(e.code().value(), c.code);
        EXPECT_EQ(std::string(e.what()), "Unable to open PID file  " + c.path + ": " + c.reason);
      }
      EXPECT_EQ(Names(dir.path()), before);
    }
  }
  close(sock);
  struct stat st {};
  if (root) {
    EXPECT_TRUE(stat((dir / "null").c_str(), &st) == 0 && S_ISCHR(st.st_mode));
  }
  EXPECT_EQ(ReadFile(dir / "victim"), kVictim);

  // A directory the program may not write in; root writes everywhere, so the case runs as nobody.
  TempDir shared;
  chmod(shared.path().c_str(), 0755);
  const std::string ro = shared / "ro";
  fs::create_directory(ro);
  chmod(ro.c_str(), 0555);
  const int status = RunInChild([&] {
    if (root && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
    try {
      CPidFile pid(ro + "/app.pid");
    } catch (const PidFileError& e) {
      return e.code().value() == EACCES && std::string(e.what()) == "Unable to open PID file  " + ro +
                                                                        "/app.pid: Permission denied"
                 ? 0
                 : 3;
    }
    return 4;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::is_empty(ro));
}

TEST(PidFile, ARelativePathFollowsALinkInItsDirectoryButNeverAtItsLastName) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory(dir / "elsewhere");
  ASSERT_EQ(symlink("real", (dir / "rundir").c_str()), 0);
  WriteFile(dir / "elsewhere/victim", kVictim);
  ASSERT_EQ(symlink("../elsewhere/victim", (dir / "real/last.pid").c_str()), 0);
  CPidFile throughDir, atLast;
  {
    CScopedCWD cwd(dir.path());
    throughDir = CPidFile("rundir/dir.pid");
    atLast = CPidFile("rundir/last.pid");
  }
  // A daemon works from /tmp once detached: the file stays the one its start made.
  CScopedCWD away("/");
  throughDir.Fill();
  atLast.Fill();
  EXPECT_EQ(ReadFile(dir / "real/dir.pid"), Self());
  EXPECT_TRUE(IsRegular(dir / "real/last.pid"));
  EXPECT_EQ(ReadFile(dir / "real/last.pid"), Self());
  EXPECT_EQ(ReadFile(dir / "elsewhere/victim"), kVictim);
  EXPECT_EQ(Names(dir / "elsewhere"), std::set<std::string>{"victim"});
  EXPECT_TRUE(throughDir.Remove());
  EXPECT_FALSE(fs::exists(dir / "real/dir.pid"));
}

TEST(PidFile, IsRemovedOnlyWhileItIsStillThisRunsFile) {
  TempDir dir;
  const std::string path = dir / "app.pid";
  CPidFile::Options atEnd;
  atEnd.removeAtEnd = true;
  {
    CPidFile filled(path, atEnd);
    filled.Fill();
  }
  EXPECT_FALSE(fs::exists(path)) << "filled and still ours";
  {
    CPidFile unfilled(path, atEnd);
  }
  EXPECT_FALSE(fs::exists(path)) << "a start that failed before it served";
  {
    CPidFile first(path);
    first.Fill();
    CPidFile second(path);  // another run took the name
    second.Fill();
    EXPECT_FALSE(first.Remove());
    EXPECT_EQ(ReadFile(path), Self());
    EXPECT_TRUE(second.Remove());
  }
  {
    CPidFile rewritten(path, atEnd);
    WriteFile(path, "4711");  // the same file, now naming another process
  }
  EXPECT_EQ(ReadFile(path), "4711");
  unlink(path.c_str());
  {
    CPidFile gone(path, atEnd);
    unlink(path.c_str());
    WriteFile(dir / "other", "x");
    EXPECT_FALSE(gone.Remove());
  }
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"other"});

  // Made before a detach, filled and removed by the child that serves; the starter's id is not the file's.
  CPidFile made(path);
  EXPECT_EQ(RunInChild([&] {
              made.Fill();
              return ReadFile(path) == Self() && made.Remove() ? 0 : 1;
            }),
            0);
  EXPECT_FALSE(fs::exists(path));
}

TEST(PidFile, ALockedFileKeepsASecondInstanceOutUntilItsHolderEnds) {
  TempDir dir;
  const std::string path = dir / "engine.pid";
  // What a second start of the same program does, in a process of its own: 1 when refused, 0 when it
  // replaced a file that held `expected`.
  const auto secondStart = [&](bool admit, const std::string& expected) {
    return RunInChild([&] {
      std::string seen;
      CPidFile::Options options = Locked();
      options.admitPrevious = [&](int fd) {
        char buf[32] = "";
        const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
        seen.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
        return admit;
      };
      try {
        CPidFile pid(path, options);
        pid.Fill();
        return seen == expected && ReadFile(path) == Self() ? 0 : 2;
      } catch (const PidFileHeld&) {
        return 1;
      }
    });
  };
  auto first = std::make_unique<CPidFile>(path, Locked());
  ASSERT_TRUE(first->locked());
  first->Fill();
  EXPECT_EQ(secondStart(true, Self()), 1) << "held: the recorded process is not even looked at";
  EXPECT_EQ(ReadFile(path), Self());
  first.reset();
  // Released, the file is looked at under its lock: refused, it stays; admitted, it is replaced.
  EXPECT_EQ(secondStart(false, Self()), 1);
  EXPECT_EQ(ReadFile(path), Self());
  EXPECT_EQ(secondStart(true, Self()), 0);
  EXPECT_NE(ReadFile(path), Self());
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"engine.pid"});

  // Made by a starter that detaches: the child that serves keeps the lock once the starter is gone.
  int hold[2], said[2];
  ASSERT_EQ(pipe(hold), 0);
  ASSERT_EQ(pipe(said), 0);
  const pid_t starter = fork();
  if (starter == 0) {
    CPidFile made(path, Locked());
    if (fork() == 0) {
      close(hold[1]);
      made.Fill();
      char c = 'x';
      if (write(said[1], &c, 1) == 1) (void)!read(hold[0], &c, 1);
      _exit(0);
    }
    _exit(0);
  }
  close(said[1]);
  close(hold[0]);
  ASSERT_EQ(waitpid(starter, nullptr, 0), starter);
  char c = 0;
  ASSERT_EQ(read(said[0], &c, 1), 1);
  const std::string child = ReadFile(path);
  EXPECT_EQ(secondStart(true, child), 1);
  close(hold[1]);
  EXPECT_EQ(read(said[0], &c, 1), 0);  // the child has ended, and its lock with it
  close(said[0]);
  EXPECT_EQ(secondStart(true, child), 0);
}

}  // namespace
}  // namespace veltor::test
