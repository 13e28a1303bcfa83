// The domain trees root computes and the admission of paths read from owner-writable files, on real
// directories with links planted in them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/DomainTrees.h"
#include "common/Platform.h"
#include "common/tests/support/TestSupport.h"

namespace veltor::test {
namespace {

namespace fs = std::filesystem;
using veltor::cli::AdmitPath;
using veltor::cli::AdmittedSetting;
using veltor::cli::DomainAccount;
using veltor::cli::DomainTrees;
using veltor::cli::DomainTreesOf;
using veltor::cli::OpenDirInside;
using veltor::cli::PathRefused;

// Every test starts from the same small directory layout, built anew in a temporary directory.
// top_ is canonical, so the links met on the way are the planted ones, and it must stay declared
// after dir_, from which it is initialised.
class DomainTreesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A domain tree with a context below it; a victim tree beside it; links planted in the domain's tree.
    fs::create_directories(top_ / "tree/probe0/context0/caps");
    fs::create_directories(top_ / "tree-other");
    fs::create_directories(top_ / "victim");
    std::ofstream(top_ / "tree/probe0/file") << "x";
    // Two kinds of link are planted: "out" leaves the tree for the victim, while "in" leads to a
    // directory of the same tree. The second shows that a link is refused for being one, wherever
    // it leads.
    fs::create_directory_symlink(top_ / "victim", top_ / "tree/probe0/out");
    fs::create_directory_symlink(top_ / "tree/probe0/context0", top_ / "tree/probe0/in");
    // This one stands in for the tree itself, to tell a link at the root from a link below it.
    fs::create_directory_symlink(top_ / "tree", top_ / "linked-tree");
  }
  std::string Path(const std::string& rel) const { return (top_ / rel).string(); }

  TempDir dir_;
  fs::path top_ = fs::canonical(dir_.path());
};

TEST_F(DomainTreesTest, TreesAreComputedFromPrefixTreeAndDomain) {
  // Trailing slashes of the prefix are dropped, so "/opt/v//" gives the same trees as "/opt/v".
  const DomainTrees probe = DomainTreesOf("/opt/v//", "veltor-probe", "domain3");
  EXPECT_EQ(probe.config, "/opt/v/etc/veltor-probe/domain3");
  EXPECT_EQ(probe.data, "/opt/v/var/lib/veltor-probe/domain3");
  EXPECT_EQ(probe.log, "/opt/v/var/log/veltor-probe/domain3");
  // The run tree does not follow the tree name as the other three do: veltor-probe and veltor-hub
  // both use "veltor", whereas veltor-geo keeps its own name.
  EXPECT_EQ(probe.run, "/opt/v/var/run/veltor/domain3");
  EXPECT_EQ(probe.All(), (std::vector<std::string>{probe.config, probe.data, probe.log, probe.run}));
  EXPECT_EQ(DomainTreesOf("/opt/v", "veltor-hub", "domain0").run, "/opt/v/var/run/veltor/domain0");
  EXPECT_EQ(DomainTreesOf("/opt/v", "veltor-hub", "domain0").data, "/opt/v/var/lib/veltor-hub/domain0");
  EXPECT_EQ(DomainTreesOf("/opt/v", "veltor-geo", "domain0").run, "/opt/v/var/run/veltor-geo/domain0");
  // The prefix "/" must not lead to a doubled slash at the front.
  EXPECT_EQ(DomainTreesOf("/", "veltor-probe", "domain0").config, "/etc/veltor-probe/domain0");

  // Each row breaks one part: a domain that is empty, has a ".." or lacks the domain name form, a
  // tree name with a "..", and a prefix that is relative or climbs. All end in the same exception
  // rather than in a repaired path.
  for (const auto& [prefix, tree, domain] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"/p", "veltor-probe", "../etc"},
                                                                      {"/p", "veltor-probe", "domain0/../x"},
                                                                      {"/p", "veltor-probe", "probe0"},
                                                                      {"/p", "veltor-probe", ""},
                                                                      {"/p", "veltor-geo/..", "domain0"},
                                                                      {"/p", "../etc", "domain0"},
                                                                      {"relative", "veltor-probe", "domain0"},
                                                                      {"/p/../etc", "veltor-hub", "domain0"}})
    EXPECT_THROW(DomainTreesOf(prefix, tree, domain), std::invalid_argument) << prefix << " " << tree << " " << domain;
}

TEST_F(DomainTreesTest, PathsAreAdmittedOnlyInsideTheRootsWithoutLinks) {
  // The second root is deliberately not created, since a root may be admitted before it exists.
  const std::vector<std::string> roots = {Path("tree"), Path("run")};
  struct Case {
    std::string value;
    std::string admitted;  // "" when refused
    std::string why;       // a piece of the refusal
  };
  const std::vector<Case> cases = {
      {Path("tree"), Path("tree"), ""},
      {Path("tree") + "/", Path("tree"), ""},
      {Path("tree") + "//probe0///context0/", Path("tree/probe0/context0"), ""},
      {Path("tree/probe0/context0/caps"), Path("tree/probe0/context0/caps"), ""},
      {Path("tree/probe0/new/deeper"), Path("tree/probe0/new/deeper"), ""},  // made later by root
      {Path("run/probe0/run"), Path("run/probe0/run"), ""},                  // a root not made yet
      {Path("tree/probe0/file"), Path("tree/probe0/file"), ""},              // the last may be a file
      {Path("tree/probe0/file/below"), "", "is not a directory"},
      {Path("tree-other"), "", "outside the domain's trees"},
      {Path("tree-other/x"), "", "outside the domain's trees"},
      {top_.string(), "", "outside the domain's trees"},
      {"/", "", "outside the domain's trees"},
      {"/etc", "", "outside the domain's trees"},
      {Path("victim"), "", "outside the domain's trees"},
      {Path("linked-tree/probe0"), "", "outside the domain's trees"},  // by its text, not where it leads
      {Path("tree/probe0/out"), "", "tree/probe0/out is a symbolic link"},
      {Path("tree/probe0/out/key"), "", "tree/probe0/out is a symbolic link"},
      {Path("tree/probe0/in/caps"), "", "tree/probe0/in is a symbolic link"},  // a link inside counts too
      {Path("tree/probe0/../../victim"), "", "a \".\" or \"..\" component"},
      {Path("tree/./probe0"), "", "a \".\" or \"..\" component"},
      {Path("tree/.."), "", "a \".\" or \"..\" component"},
      {"tree/probe0", "", "not an absolute path"},
      {"", "", "not an absolute path"},
  };
  for (const Case& c : cases) {
    if (!c.admitted.empty()) {
      // What comes back is the tidied path, not the input: "tree//probe0///context0/" returns as
      // "tree/probe0/context0". Callers should go on with the returned text.
      EXPECT_EQ(AdmitPath(c.value, "/x/domain.xml", "//Node/DomainRoot", roots), c.admitted) << c.value;
      continue;
    }
    try {
      AdmitPath(c.value, "/x/domain.xml", "//Node/DomainRoot", roots);
      // Reached only if nothing was thrown; the failure is recorded and the loop goes on with the
      // next row.
      ADD_FAILURE() << "admitted " << c.value;
    } catch (const PathRefused& e) {
      const std::string what = e.what();
      // The message must lead to the cause: it names the file, the setting and the quoted value as
      // it was written, followed by the reason.
      EXPECT_NE(what.find("/x/domain.xml"), std::string::npos) << what;
      EXPECT_NE(what.find("//Node/DomainRoot"), std::string::npos) << what;
      EXPECT_NE(what.find("\"" + c.value + "\""), std::string::npos) << what;
      EXPECT_NE(what.find(c.why), std::string::npos) << what;
    }
  }
  // No roots admit nothing; a root given with a trailing slash is the same root.
  EXPECT_THROW(AdmitPath(Path("tree"), "f", "k", {}), PathRefused);
  EXPECT_EQ(AdmitPath(Path("tree/probe0"), "f", "k", {Path("tree") + "/"}), Path("tree/probe0"));
  // A root reached through a link is root's own: the link above the root is not judged.
  EXPECT_EQ(AdmitPath(Path("linked-tree/probe0"), "f", "k", {Path("linked-tree")}), Path("linked-tree/probe0"));
}

TEST_F(DomainTreesTest, SettingsAreReadAndAdmitted) {
  const std::string file = Path("tree/domain.xml");
  // One file holds both outcomes: DomainRoot lies in the tree, while Logdir points to /etc.
  std::ofstream(file) << "<ZYDASurgeConfig><Node><DomainRoot>" << Path("tree/probe0")
                      << "</DomainRoot><Logdir>/etc</Logdir></Node></ZYDASurgeConfig>\n";
  EXPECT_EQ(AdmittedSetting(file, "//Node/DomainRoot", {Path("tree")}), Path("tree/probe0"));
  EXPECT_THROW(AdmittedSetting(file, "//Node/Logdir", {Path("tree")}), PathRefused);
  // A setting that is absent is reported as an invalid argument, not as an empty path.
  EXPECT_THROW(AdmittedSetting(file, "//Node/Missing", {Path("tree")}), std::invalid_argument);
}

TEST_F(DomainTreesTest, TheAccountIsTheOwnerOfTheConfigurationTree) {
  // Only the configuration tree is filled in, so the account must be found without the other
  // three.
  DomainTrees trees;
  trees.config = Path("tree");
  // The expected form is user.group. The directory was made by this process, so its own effective
  // names are the answer.
  const std::string me = veltor::platform::UserName(geteuid()) + "." + veltor::platform::GroupName(getegid());
  EXPECT_EQ(DomainAccount(trees), me);
  // Only root can give the directory to another account, so this half depends on who runs the
  // test.
  if (geteuid() == 0) {
    // nobody's tree is nobody's, whatever a file says.
    uid_t uid = 0;
    gid_t gid = 0;
    ASSERT_EQ(veltor::platform::LookupUser("nobody", uid, gid), 0);
    ASSERT_EQ(chown(trees.config.c_str(), uid, gid), 0);
    EXPECT_EQ(DomainAccount(trees),
              veltor::platform::UserName(uid) + "." + veltor::platform::GroupName(gid));
  }
  // A link in the tree's place is not followed; a missing tree is an error naming it.
  trees.config = Path("linked-tree");
  EXPECT_THROW(DomainAccount(trees), std::runtime_error);
  trees.config = Path("missing");
  // Caught by hand instead of with EXPECT_THROW, because the message has to be looked at too.
  try {
    DomainAccount(trees);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(Path("missing")), std::string::npos) << e.what();
  }
}

TEST_F(DomainTreesTest, DirectoriesOpenOnlyInsideTheRootWithoutLinks) {
  // Device and inode together identify a directory, so this proves that the descriptor refers to
  // the expected one and not just that something opened. stat follows links, which the row with
  // the linked root relies on.
  auto same = [](int fd, const std::string& path) {
    struct stat a {}, b {};
    return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  };
  struct Case {
    std::string root, path;
    int err;  // 0 when it opens
  };
  // The error tells the causes apart: ELOOP for a link below the root, ENOTDIR for a file, ENOENT
  // for something missing, and EINVAL when the path's text already rules it out, being relative,
  // outside the root or containing "..".
  const std::vector<Case> cases = {
      {Path("tree"), Path("tree"), 0},
      {Path("tree"), Path("tree/probe0/context0/caps"), 0},
      {Path("tree") + "/", Path("tree") + "//probe0/", 0},
      {Path("linked-tree"), Path("linked-tree/probe0"), 0},  // the root may be a link
      {Path("tree"), Path("tree/probe0/out"), ELOOP},
      {Path("tree"), Path("tree/probe0/in/caps"), ELOOP},
      {Path("tree"), Path("tree/probe0/file"), ENOTDIR},
      {Path("tree"), Path("tree/probe0/missing"), ENOENT},
      {Path("tree"), Path("tree-other"), EINVAL},
      {Path("tree"), Path("victim"), EINVAL},
      {Path("tree"), Path("tree/probe0/../../victim"), EINVAL},
      {Path("tree"), "tree/probe0", EINVAL},
      {Path("missing"), Path("missing/x"), ENOENT},
  };
  for (const Case& c : cases) {
    // Cleared for each row, so a value left by an earlier one cannot pass for this call's error.
    errno = 0;
    const int fd = OpenDirInside(c.root, c.path);
    if (c.err == 0) {
      EXPECT_GE(fd, 0) << c.path << " " << errno;
      EXPECT_TRUE(same(fd, c.path)) << c.path;
    } else {
      EXPECT_EQ(fd, -1) << c.path;
      EXPECT_EQ(errno, c.err) << c.path;
    }
    // The caller owns the descriptor; it is closed here for an unexpected success as well.
    if (fd >= 0) close(fd);
  }
}

TEST_F(DomainTreesTest, DirectoriesAreMadeOnlyInsideTheRoots) {
  // The order matters for the first check: the root that does not exist comes first and has to be
  // skipped, not created.
  const std::vector<std::string> roots = {Path("run"), Path("tree")};
  // The second root holds it; the first is passed over (and not made).
  const int made = veltor::cli::MakeDirInside(roots, Path("tree/probe0/new/deeper"));
  ASSERT_GE(made, 0) << errno;
  // On success the call returns an open descriptor of the new directory, which the caller has to
  // close.
  close(made);
  // Two levels were missing, "new" and "deeper", and a single call makes both.
  EXPECT_TRUE(fs::is_directory(top_ / "tree/probe0/new/deeper"));
  EXPECT_FALSE(fs::exists(top_ / "run"));
  // A missing root is made, with its parents.
  const int run = veltor::cli::MakeDirInside(roots, Path("run/domain0/probe0"));
  ASSERT_GE(run, 0) << errno;
  close(run);
  EXPECT_TRUE(fs::is_directory(top_ / "run/domain0/probe0"));
  // Nothing is made through a link, outside the roots or with a dot component.
  for (const auto& [path, err] : std::vector<std::pair<std::string, int>>{{Path("tree/probe0/out/made"), ELOOP},
                                                                          {Path("victim/made"), EINVAL},
                                                                          {Path("tree/../victim/made"), EINVAL}}) {
    errno = 0;
    EXPECT_EQ(veltor::cli::MakeDirInside(roots, path), -1) << path;
    EXPECT_EQ(errno, err) << path;
  }
  // The error codes alone would not show a directory made before the refusal. The empty victim
  // does.
  EXPECT_TRUE(fs::is_empty(top_ / "victim"));
  // The overload taking several roots finds the one that holds the path, here the second, although
  // the first exists by now as well.
  const int open = OpenDirInside(roots, Path("tree/probe0"));
  EXPECT_GE(open, 0);
  if (open >= 0) close(open);
}

}  // namespace
}  // namespace veltor::test
