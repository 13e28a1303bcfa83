/*
 * Exercises the string helpers behind a context's relocation: the progress line, the directory two
 * paths share, and the rewriting of a path prefix inside a text. The path and mount table checks
 * follow. Everything works on literal values, so no files are moved and no mount is needed.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli/probe/CreateRamfs.h"
#include "cli/probe/RelocContext.h"

namespace veltor::cli::probe {
namespace {

// In these tests plus and under add up to 34, the width of the bar. The closing \r returns to the
// line start, so the next progress line overwrites this one.
std::string Bar(int plus, int under, int percent) {
  return std::string(plus, '+') + std::string(under, '_') + " " + std::to_string(percent) + "%\r";
}

TEST(RelocProgress, LineOfThirtyFilesAndTotalsBeyond32Bits) {
  const std::string head = "Progress: Items to reloc 30        : ";
  // Cells and percentage are both rounded down: 15 x 34 / 30 is 17 cells, while 1 of 30 gives 1
  // cell and 3%.
  EXPECT_EQ(RelocProgressLine(15, 30), head + Bar(17, 17, 50));
  EXPECT_EQ(RelocProgressLine(30, 30), head + Bar(34, 0, 100));
  EXPECT_EQ(RelocProgressLine(1, 30), head + Bar(1, 33, 3));
  // Nothing counted (files that arrived after the count): a full bar, no division by zero.
  EXPECT_EQ(RelocProgressLine(1, 0), "Progress: Items to reloc 0         : " + Bar(34, 0, 100));
  // 30 million files: counter x 100 passes 2^31.
  EXPECT_EQ(RelocProgressLine(15000000, 30000000), "Progress: Items to reloc 30000000  : " + Bar(17, 17, 50));
  // A counter past the total is held at a full bar and 100%.
  EXPECT_EQ(RelocProgressLine(31, 30), head + Bar(34, 0, 100));
}

TEST(RelocPaths, SharedRootAndLiteralRewrite) {
  // The texts agree up to "/usr/local/var/l" (lib against log), so the result is cut back to the
  // last slash.
  EXPECT_EQ(SharedRoot("/usr/local/var/lib/veltor-probe/domain0/probe0/context0",
                       "/usr/local/var/log/veltor-probe/domain0/probe0/context0"),
            "/usr/local/var/");
  EXPECT_EQ(SharedRoot("/a/b", "/a/b"), "/a/b");
  // As a regular expression, this root would also match /tmp/vv1Zx/lib/c, and the \1 of the new
  // root would be a group reference. Both must be taken literally.
  const std::string root = "/tmp/v+1.x/lib/c";
  const std::string text = "<a>/tmp/v+1.x/lib/c</a><b>/tmp/v+1.x/lib/c/run/p.pid</b><c>/tmp/vv1Zx/lib/c</c>"
                           "<d>/tmp/v+1.x/lib/cc</d><e>/tmp/v+1.x/lib/c</e>";
  EXPECT_EQ(ReplacePathPrefix(text, root, "/n\\1/lib/c"),
            "<a>/n\\1/lib/c</a><b>/n\\1/lib/c/run/p.pid</b><c>/tmp/vv1Zx/lib/c</c><d>/tmp/v+1.x/lib/cc</d>"
            "<e>/n\\1/lib/c</e>");
}

TEST(RamfsPaths, BelowByComponentsAndExactMountPoint) {
  EXPECT_TRUE(PathIsBelow("/data/ctx/ramfs", "/data/ctx"));
  EXPECT_FALSE(PathIsBelow("/data/ctx", "/data/ctx"));
  EXPECT_FALSE(PathIsBelow("/data/ctx2/ramfs", "/data/ctx"));
  EXPECT_FALSE(PathIsBelow("/etc", "/data/ctx"));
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
