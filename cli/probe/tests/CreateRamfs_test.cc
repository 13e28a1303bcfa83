/*
 * Checks the path containment test and the lookup of the file system type mounted at a path, both
 * on literal strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli/probe/CreateRamfs.h"

namespace veltor::cli::probe {
namespace {

TEST(RamfsPaths, BelowByComponentsAndExactMountPoint) {
  EXPECT_TRUE(PathIsBelow("/data/ctx/ramfs", "/data/ctx"));
  EXPECT_FALSE(PathIsBelow("/data/ctx", "/data/ctx"));
  EXPECT_FALSE(PathIsBelow("/data/ctx2/ramfs", "/data/ctx"));
  EXPECT_FALSE(PathIsBelow("/etc", "/data/ctx"));
  // Rows have the /proc mountinfo layout: the type follows the lone dash, and a blank in a mount
  // point is written \040.
  const std::string table =
      "22 1 0:20 / /data/ctx/ramfs-long rw,relatime shared:1 - tmpfs tmpfs rw,size=40960k\n"
      "23 1 0:21 / /data/ctx/with\\040blank rw - tmpfs tmpfs rw\n"
      "24 1 0:22 / /data/ctx/ext rw - ext4 /dev/vda rw\n";
  EXPECT_EQ(MountedTypeAt(table, "/data/ctx/ramfs"), "");
  EXPECT_EQ(MountedTypeAt(table, "/data/ctx/ramfs-long"), "tmpfs");
  EXPECT_EQ(MountedTypeAt(table, "/data/ctx/with blank"), "tmpfs");
  EXPECT_EQ(MountedTypeAt(table, "/data/ctx/ext"), "ext4");
}

}  // namespace
}  // namespace veltor::cli::probe
