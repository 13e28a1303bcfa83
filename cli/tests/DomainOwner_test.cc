// changeuser's helpers on real files and a real child process: the layout walk, the hand-over steps (admitted
// only inside the domain's trees, run without following a link) and a context's processes found by their PID
// files.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/DomainOwner.h"
#include "cli/ProcessControl.h"
#include "common/Platform.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"
#include "common/tests/support/TestSupport.h"

namespace veltor::test {
namespace {

namespace fs = std::filesystem;
using veltor::cli::ContextProcess;
using veltor::cli::ContextProcessPid;
using veltor::cli::DiscoverDomainLayout;
using veltor::cli::DomainLayout;
using veltor::cli::LayoutContextDir;
using veltor::cli::AddStep;
using veltor::cli::HandOverStep;
using veltor::cli::HandOverSteps;
using veltor::cli::RunSteps;

// Each test gets a temporary directory of its own. root_ is initialised from dir_, so dir_ must
// stay declared first. The canonical form keeps links above the directory out of the paths that
// the tests build and compare.
class DomainOwnerTest : public ::testing::Test {
 protected:
  // The temporary stream is closed at the end of its statement, so the content is on disk when
  // this returns.
  void Touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "<x/>\n";
  }

  TempDir dir_;
  fs::path root_ = fs::canonical(dir_.path());
};

TEST_F(DomainOwnerTest, LayoutHoldsProbesInByteOrderAndSkipsOtherPaths) {
  const fs::path d = root_ / "domain0";
  for (const char* p : {"probe2/context0", "probe10/context_nf1", "probe1/context_a", "probe1/context0"})
    Touch(d / p / "veltorProbeConfig.xml");
  // Neither of these two may appear: "other" does not begin with probe, and in probe3 no component
  // begins with "context", so probe3 is missing from the layout altogether.
  Touch(d / "other/context0/veltorProbeConfig.xml");
  Touch(d / "probe3/notcontext/veltorProbeConfig.xml");
  DomainLayout layout;
  // The pattern's first group becomes the key of the layout and the second one an entry below it:
  // probe10/context_nf1 is stored as "_nf1" under "probe10".
  EXPECT_TRUE(DiscoverDomainLayout(d, "veltorProbeConfig.xml", "/(probe\\S+)/context(\\S+)/veltorProbeConfig.xml", layout));
  std::vector<std::string> probes;
  for (const auto& entry : layout) probes.push_back(entry.first);
  // Byte order, not numeric order: "probe10" comes before "probe2" because '1' sorts before '2'.
  EXPECT_EQ(probes, (std::vector<std::string>{"probe1", "probe10", "probe2"}));
  EXPECT_EQ(layout["probe1"].size(), 2u);
  EXPECT_EQ(layout["probe10"], std::vector<std::string>{"_nf1"});
  // The way back from a stored entry to its directory name: "context" is put in front, except that
  // "default" stands for context0.
  EXPECT_EQ(LayoutContextDir("_nf1"), "context_nf1");
  EXPECT_EQ(LayoutContextDir("0"), "context0");
  EXPECT_EQ(LayoutContextDir("default"), "context0");

  // The hub's pattern ends at the file name: a name with trailing characters is no context.
  Touch(d / "hub0/context0/veltorHubConfig.xml");
  Touch(d / "hub0/context_old/veltorHubConfig.xml.bak");
  DomainLayout hubs;
  DiscoverDomainLayout(d, "veltorHubConfig.xml$", "/(hub\\S+)/context(\\S+)/veltorHubConfig.xml$", hubs);
  EXPECT_EQ(hubs, (DomainLayout{{"hub0", {"0"}}}));

  DomainLayout none;
  // A directory that does not exist is reported by the return value, with the layout left empty,
  // and not by an exception.
  EXPECT_FALSE(DiscoverDomainLayout(root_ / "missing", "x", "(a)(b)", none));
  EXPECT_TRUE(none.empty());
}

TEST_F(DomainOwnerTest, HandOverStepsStayInsideTheDomainTrees) {
  const fs::path tree = root_ / "lib/domain0";
  fs::create_directories(tree / "probe0/context0/caps");
  // domain0x begins with the text of domain0 without lying below it, so a plain prefix comparison
  // would wrongly admit it.
  fs::create_directories(root_ / "lib/domain0x");
  fs::create_directories(root_ / "etc");
  std::ofstream(root_ / "etc/key") << "secret";
  std::ofstream(tree / "probe0/file") << "x";
  std::ofstream(tree / "probe0/context0/caps/slice") << "x";
  // The link sits inside the admitted tree but leads out of it, to a file that must not change
  // hands.
  fs::create_symlink(root_ / "etc", tree / "probe0/link");
  const std::vector<std::string> roots = {tree.string()};
  struct Case {
    fs::path path;
    bool admitted;
  } cases[] = {{tree, true},
               {tree / "probe0/context0", true},
               {tree.string() + "/", true},
               {tree / "probe0/missing", true},
               {root_ / "lib/domain0x", false},
               {tree / "probe0/../../../etc", false},
               {tree / "probe0/link", false},
               {tree / "probe0/link/key", false},
               {root_ / "lib", false},
               {root_ / "not/there", false}};
  // A refused path must throw before anything is appended, so the list stays empty. A path that
  // does not exist is admitted if it lies in the tree, and refused outside it like any other.
  for (const Case& c : cases) {
    HandOverSteps steps;
    if (c.admitted) {
      AddStep(steps, c.path, HandOverStep::kTree, roots, "/d/domain.xml", "//App/DBRoot");
      EXPECT_EQ(steps.size(), 1u) << c.path;
    } else {
      EXPECT_THROW(AddStep(steps, c.path, HandOverStep::kTree, roots, "/d/domain.xml", "//App/DBRoot"),
                   veltor::cli::PathRefused)
          << c.path;
      EXPECT_TRUE(steps.empty()) << c.path;
    }
  }
  HandOverSteps none;
  // An empty setting is no error: it adds no step and does not throw.
  AddStep(none, "", HandOverStep::kTree, roots, "/d/domain.xml", "//App/PluginsConfDirectory");
  EXPECT_TRUE(none.empty());

  // The admission checks above need no privileges and have run by now. Only the real change of
  // owner is left out for other accounts.
  if (geteuid() != 0) GTEST_SKIP() << "handing over to another account needs root";
  uid_t uid = 0;
  gid_t gid = 0;
  ASSERT_EQ(veltor::platform::LookupUser("nobody", uid, gid), 0);
  CResourcePerms perms(veltor::platform::UserName(uid) + "." + veltor::platform::GroupName(gid));
  // lstat reports the owner of a link itself rather than of its target. A failed lookup gives -1,
  // which cannot be mistaken for root's 0.
  auto owner = [](const fs::path& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  };
  // A socket beside a file, for the socket step and the directory-only one.
  fs::create_directories(tree / "run");
  std::ofstream(tree / "run/other.sock.file") << "x";
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (tree / "run/agent.req").string();
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Closing the descriptor leaves the socket's entry in the directory, which is all the hand-over
  // needs.
  close(sock);

  HandOverSteps steps;
  // The four kinds differ in reach, as the owners checked below show: kItself changes the
  // directory alone, kSocket the socket, kShallow the directory and the files directly in it,
  // kTree everything below as well.
  AddStep(steps, tree / "run", HandOverStep::kItself, roots, "f", "k");
  AddStep(steps, socketPath, HandOverStep::kSocket, roots, "f", "k");
  AddStep(steps, tree / "probe0", HandOverStep::kShallow, roots, "f", "k");
  AddStep(steps, tree / "probe0/context0", HandOverStep::kTree, roots, "f", "k");
  // Admitted although it does not exist; running this step must not throw.
  AddStep(steps, tree / "probe0/missing", HandOverStep::kTree, roots, "f", "k");
  // Admitted, then replaced by a link before the hand-over runs: the link's target keeps its owner.
  fs::create_directories(tree / "later");
  AddStep(steps, tree / "later", HandOverStep::kTree, roots, "f", "k");
  fs::remove(tree / "later");
  fs::create_symlink(root_ / "etc", tree / "later");
  RunSteps(perms, steps);

  // All entries were created by root, so owner 0 means untouched. The directory run changes hands,
  // while the plain file in it stays with root because kItself does not descend.
  EXPECT_EQ(owner(tree / "run"), uid);
  EXPECT_EQ(owner(tree / "run/other.sock.file"), 0u);
  EXPECT_EQ(owner(socketPath), uid);
  EXPECT_EQ(owner(tree / "probe0"), uid);
  EXPECT_EQ(owner(tree / "probe0/file"), uid);
  // The shallow step changes the file beside this link but passes over the link itself.
  EXPECT_EQ(owner(tree / "probe0/link"), 0u);
  EXPECT_EQ(owner(tree / "probe0/context0/caps/slice"), uid);
  EXPECT_EQ(owner(root_ / "etc"), 0u);
  EXPECT_EQ(owner(root_ / "etc/key"), 0u);
  // No step names the top of the tree, and handing over entries below it does not reach upwards.
  EXPECT_EQ(owner(tree), 0u);
}

TEST_F(DomainOwnerTest, ContextProcessIsTheProgramNamingTheContext) {
  const fs::path cfg = root_ / "context_nf1/veltorProbeConfig.xml";
  const fs::path other = root_ / "other/veltorProbeConfig.xml";
  Touch(cfg);
  Touch(other);
  // A copy of tail under the engine's name gives a real process with the wanted program path that
  // keeps running with the configuration file among its arguments.
  fs::copy_file("/usr/bin/tail", root_ / "veltor");
  auto start = [&](const fs::path& follows) {
    const pid_t pid = fork();
    if (pid == 0) {
      // After the fork the child leaves through _exit alone, so a failed exec cannot run on into
      // the test's own code or its exit handlers.
      if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
      const std::string program = (root_ / "veltor").string(), file = follows.string();
      execl(program.c_str(), program.c_str(), "-f", file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  };
  // Both run the same program and differ only in the file they name, so only the arguments can
  // tell one context from the other.
  const pid_t ours = start(cfg), theirs = start(other);
  // Each child shows its arguments once its exec is through.
  auto execed = [&](pid_t pid) {
    const std::vector<std::string> args = veltor::utils::proc::ProcessArguments(pid);
    return args.size() == 3 && args[0] == (root_ / "veltor").string();
  };
  // Until its exec, a child still shows the test program's arguments. Each one is polled every
  // millisecond, up to 5000 times, so the wait is bounded at roughly five seconds.
  for (const pid_t pid : {ours, theirs})
    for (int i = 0; i < 5000 && !execed(pid); ++i) usleep(1000);
  const fs::path pidFile = root_ / "veltor.pid";
  auto record = [&](pid_t pid) { std::ofstream(pidFile) << pid; };

  record(ours);
  EXPECT_EQ(ContextProcessPid({"veltor", pidFile, cfg}), ours);
  // The PID is alive and names the right file, but the program's name differs, so it does not
  // count.
  EXPECT_EQ(ContextProcessPid({"veltor_bulkping", pidFile, cfg}), 0);
  // A PID file pointed at another context's engine names no process of this context.
  record(theirs);
  EXPECT_EQ(ContextProcessPid({"veltor", pidFile, cfg}), 0);
  // The test's own process is alive too, yet it is neither this program nor does it name the
  // context.
  record(getpid());
  EXPECT_EQ(ContextProcessPid({"veltor", pidFile, cfg}), 0);
  std::ofstream(pidFile) << "junk";
  EXPECT_EQ(ContextProcessPid({"veltor", pidFile, cfg}), 0);
  EXPECT_EQ(ContextProcessPid({"veltor", root_ / "none.pid", cfg}), 0);

  // Stopped only as the account it must run as, through the handle the admission opened; a PID file that is
  // not that account's is not even read.
  record(ours);
  // read shows how far a refused stop got: it stays 0 if the PID file was not read, and holds the
  // PID if the file was accepted but the process was not.
  pid_t read = 0;
  std::string failed = "unset";
  EXPECT_FALSE(veltor::cli::StopContextProcess({"veltor", pidFile, cfg}, getuid() + 1, read, failed));
  EXPECT_EQ(read, 0);
  if (geteuid() == 0) {
    // With the file now owned by the expected account, the PID is read, but the process still runs
    // as another user and is left alone. Giving a file away needs root, hence the condition.
    ASSERT_EQ(chown(pidFile.c_str(), getuid() + 1, getgid()), 0);
    EXPECT_FALSE(veltor::cli::StopContextProcess({"veltor", pidFile, cfg}, getuid() + 1, read, failed));
    EXPECT_EQ(read, ours);
    ASSERT_EQ(chown(pidFile.c_str(), getuid(), getgid()), 0);
  }
  // Signal 0 delivers nothing and only asks whether the PID exists, here after the refused
  // attempts.
  EXPECT_EQ(kill(ours, 0), 0);
  EXPECT_TRUE(veltor::cli::StopContextProcess({"veltor", pidFile, cfg}, getuid(), read, failed));
  // Success clears the text, which held "unset" before.
  EXPECT_EQ(failed, "");
  EXPECT_FALSE(veltor::cli::StopContextProcess({"veltor", pidFile, cfg}, std::nullopt, read, failed));

  kill(ours, SIGKILL);
  kill(theirs, SIGKILL);
  // Until it is waited for, an ended child keeps its PID. Reaping it lets the last check record a
  // PID that no longer names the process.
  waitpid(ours, nullptr, 0);
  waitpid(theirs, nullptr, 0);
  record(ours);
  EXPECT_EQ(ContextProcessPid({"veltor", pidFile, cfg}), 0);
}

}  // namespace
}  // namespace veltor::test
