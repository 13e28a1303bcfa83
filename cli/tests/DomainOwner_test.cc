// changeuser's helpers on real files and a real child process: the layout walk, the domain's own trees (whole
// components, links and ".." resolved) and a context's processes found by their PID files.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/DomainOwner.h"
#include "cli/ProcessControl.h"

namespace veltor::test {
namespace {

namespace fs = std::filesystem;
using veltor::cli::ContextProcess;
using veltor::cli::ContextProcessPid;
using veltor::cli::DiscoverDomainLayout;
using veltor::cli::DomainLayout;
using veltor::cli::LayoutContextDir;
using veltor::cli::OwnTrees;

class DomainOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/vdomainowner.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = fs::canonical(name);
  }
  void TearDown() override { fs::remove_all(root_); }

  void Touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "<x/>\n";
  }

  fs::path root_;
};

TEST_F(DomainOwnerTest, LayoutHoldsProbesInByteOrderAndSkipsOtherPaths) {
  const fs::path d = root_ / "domain0";
  for (const char* p : {"probe2/context0", "probe10/context_nf1", "probe1/context_a", "probe1/context0"})
    Touch(d / p / "veltorProbeConfig.xml");
  Touch(d / "other/context0/veltorProbeConfig.xml");
  Touch(d / "probe3/notcontext/veltorProbeConfig.xml");
  DomainLayout layout;
  EXPECT_TRUE(DiscoverDomainLayout(d, "veltorProbeConfig.xml", "/(probe\\S+)/context(\\S+)/veltorProbeConfig.xml", layout));
  std::vector<std::string> probes;
  for (const auto& entry : layout) probes.push_back(entry.first);
  EXPECT_EQ(probes, (std::vector<std::string>{"probe1", "probe10", "probe2"}));
  EXPECT_EQ(layout["probe1"].size(), 2u);
  EXPECT_EQ(layout["probe10"], std::vector<std::string>{"_nf1"});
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
  EXPECT_FALSE(DiscoverDomainLayout(root_ / "missing", "x", "(a)(b)", none));
  EXPECT_TRUE(none.empty());
}

TEST_F(DomainOwnerTest, OwnTreesTakeWholeComponentsOfResolvedPaths) {
  fs::create_directories(root_ / "lib/domain0/probe0/context0");
  fs::create_directories(root_ / "lib/domain0x");
  fs::create_directories(root_ / "etc");
  fs::create_symlink(root_ / "etc", root_ / "lib/domain0/probe0/link");
  OwnTrees trees;
  trees.Add(root_ / "lib/domain0");
  trees.Add(root_ / "not/there");
  struct Case {
    fs::path path;
    bool held;
  } cases[] = {{root_ / "lib/domain0", true},
               {root_ / "lib/domain0/probe0/context0", true},
               {root_ / "lib/domain0/", true},
               {root_ / "lib/domain0x", false},
               {root_ / "lib/domain0/probe0/../../../etc", false},
               {root_ / "lib/domain0/probe0/link", false},
               {root_ / "lib", false},
               {root_ / "not/there", false}};
  for (const Case& c : cases) {
    std::string canonical;
    EXPECT_EQ(trees.Holds(c.path, canonical), c.held) << c.path;
  }
  std::string canonical;
  trees.Holds(root_ / "lib/domain0/probe0/link", canonical);
  EXPECT_EQ(canonical, (root_ / "etc").string());
}

TEST_F(DomainOwnerTest, ContextProcessIsTheProgramNamingTheContext) {
  const fs::path cfg = root_ / "context_nf1/veltorProbeConfig.xml";
  const fs::path other = root_ / "other/veltorProbeConfig.xml";
  Touch(cfg);
  Touch(other);
  fs::copy_file("/usr/bin/tail", root_ / "veltor");
  auto start = [&](const fs::path& follows) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
      const std::string program = (root_ / "veltor").string(), file = follows.string();
      execl(program.c_str(), program.c_str(), "-f", file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  };
  const pid_t ours = start(cfg), theirs = start(other);
  // Each child shows its arguments once its exec is through.
  auto execed = [&](pid_t pid) {
    const std::vector<std::string> args = veltor::cli::ProcessCommandLine(pid);
    return args.size() == 3 && args[0] == (root_ / "veltor").string();
  };
  for (const pid_t pid : {ours, theirs})
    for (int i = 0; i < 5000 && !execed(pid); ++i) usleep(1000);
  const fs::path pidFile = root_ / "veltor.pid";
  auto record = [&](pid_t pid) { std::ofstream(pidFile) << pid; };

  record(ours);
  EXPECT_EQ(ContextProcessPid({"veltor", pidFile, cfg}), ours);
  EXPECT_EQ(ContextProcessPid({"veltor_bulkping", pidFile, cfg}), 0);
  // A PID file pointed at another context's engine names no process of this context.
  record(theirs);
  EXPECT_EQ(ContextProcessPid({"veltor", pidFile, cfg}), 0);
  record(getpid());
  EXPECT_EQ(ContextProcessPid({"veltor", pidFile, cfg}), 0);
  std::ofstream(pidFile) << "junk";
  EXPECT_EQ(ContextProcessPid({"veltor", pidFile, cfg}), 0);
  EXPECT_EQ(ContextProcessPid({"veltor", root_ / "none.pid", cfg}), 0);

  kill(ours, SIGKILL);
  kill(theirs, SIGKILL);
  waitpid(ours, nullptr, 0);
  waitpid(theirs, nullptr, 0);
  record(ours);
  EXPECT_EQ(ContextProcessPid({"veltor", pidFile, cfg}), 0);
}

}  // namespace
}  // namespace veltor::test
