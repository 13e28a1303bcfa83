#include "tools/probe/ConfigAccount.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/tests/support/TestSupport.h"

namespace {

using veltor::packetpipe::AccountOfConfiguration;
using veltor::test::TempDir;
using veltor::test::WriteFile;

// The account of a configuration is the owner of the first entry on its path that root does not own: the
// path as given (a link counted by its own owner), then the canonical one.
TEST(ConfigAccount, FirstOwnerOnThePathThatIsNotRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the entries are given to other owners";
  TempDir dir;
  const uid_t account = 4711, other = 4712;
  const std::string tree = dir / "etc/veltor-probe/domain0", context = tree + "/probe0/context0";
  ASSERT_EQ(system(("mkdir -p '" + context + "'").c_str()), 0);
  const std::string config = context + "/veltorProbeConfig.xml";
  WriteFile(config, "<ZYDASurgeConfig/>\n");
  ASSERT_FALSE(AccountOfConfiguration(config)) << "all of it root's";

  // The domain's tree, below root's directories: its owner, though the file and the context are another's.
  ASSERT_EQ(chown(tree.c_str(), account, account), 0);
  ASSERT_EQ(chown(config.c_str(), other, other), 0);
  auto found = AccountOfConfiguration(config);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->uid, account);
  EXPECT_EQ(found->gid, account);
  EXPECT_EQ(found->where, tree);
  // A relative path is taken from the working directory.
  ASSERT_EQ(chdir(context.c_str()), 0);
  found = AccountOfConfiguration("veltorProbeConfig.xml");
  ASSERT_EQ(chdir("/"), 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->where, tree);

  // A file of another user in directories of root's is that user's.
  ASSERT_EQ(chown(tree.c_str(), 0, 0), 0);
  found = AccountOfConfiguration(config);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->uid, other);

  // Reached through a link of root's, the canonical path is walked too; through an account's link, the link
  // is the account's.
  ASSERT_EQ(chown(config.c_str(), 0, 0), 0);
  ASSERT_EQ(chown(context.c_str(), account, account), 0);
  const std::string rootLink = dir / "root-link", theirLink = dir / "their-link";
  ASSERT_EQ(symlink(context.c_str(), rootLink.c_str()), 0);
  ASSERT_EQ(symlink((dir / "etc").c_str(), theirLink.c_str()), 0);
  ASSERT_EQ(lchown(theirLink.c_str(), other, other), 0);
  found = AccountOfConfiguration(rootLink + "/veltorProbeConfig.xml");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->where, context);
  found = AccountOfConfiguration(theirLink + "/veltor-probe/domain0/probe0/context0/veltorProbeConfig.xml");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->uid, other);
  EXPECT_EQ(found->where, theirLink);
}

}  // namespace
