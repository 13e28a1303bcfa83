/*
 * Checks which paths count as system directories, using spellings with extra slashes, dots and
 * symbolic links; a directory below a system one, such as /etc/veltor, need not count itself.
 */
#include "common/SystemPaths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/tests/support/TestSupport.h"

namespace {

TEST(SystemPaths, SystemDirectoriesByNameAndByWhatTheyResolveTo) {
  veltor::test::TempDir dir;
  ASSERT_EQ(symlink("/etc", (dir / "etc-link").c_str()), 0);
  // The trailing slash in the target makes the resolved name differ in spelling from /var/log.
  ASSERT_EQ(symlink("/var/log/", (dir / "log-link").c_str()), 0);
  const struct {
    std::string path;
    bool system;
  } cases[] = {
      {"/", true},
      {"/etc", true},
      {"/etc/", true},
      {"//usr//", true},
      {"/usr/local/lib", true},
      {"/var/log", true},
      {"/var/lib/veltor/../../log", true},
      {"/tmp/.", true},
      {"/root", true},
      {"/home", true},
      {dir / "etc-link", true},
      {dir / "log-link", true},
      {dir.path(), false},
      {"/etc/veltor", false},
      {"/var/lib/veltor", false},
      {"/opt/veltor/log", false},
      {"/no/such/dir", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MiscUtils::IsSystemDirectory(c.path), c.system) << c.path;
}

}  // namespace
