#pragma once
// The bounds on unpacking a downloaded feed archive (threat feeds, geo feeds). A feed's archive comes from
// outside: what it unpacks to is bounded in total ("//Node/ArchiveMaxMiB", as for every received archive)
// and in ratio to its own size, and none of its members may be a link or a special file, so that nothing it
// holds names a file of the node.

#include <cstdint>
#include <string>
#include <vector>

namespace veltor::cplane {

struct FeedArchiveLimits {
  uint64_t maxBytes = uint64_t{512} << 20;
  // Unpacked bytes per archive byte: real feeds stay far below it (GeoLite2 and list archives about 10).
  uint64_t maxRatio = 100;
  // An archive below this size may unpack to that much whatever its ratio.
  uint64_t ratioFloor = uint64_t{1} << 20;
};

// The total bound from the node's configuration file, the ratio bound fixed.
FeedArchiveLimits ReadFeedArchiveLimits(const std::string& configFile);

// What an archive of `archiveBytes` may unpack to: the lower of the total bound and the ratio bound.
uint64_t UnpackBound(const FeedArchiveLimits& limits, uint64_t archiveBytes);

// Reads a gzip-compressed tar archive through without unpacking it: "" when it may be unpacked, else why not
// (a link, hard link, device or FIFO member, more unpacked bytes than UnpackBound, not a tar archive).
std::string CheckTarGz(const std::string& path, const FeedArchiveLimits& limits);

// Runs a program (no shell) in `workDir` with every file it writes bounded to `fileLimit` bytes: a write past
// it ends the program. Standard output and error are discarded. The exit status; -1 when it could not run
// or ended by a signal.
int RunWithFileLimit(const std::vector<std::string>& args, const std::string& workDir, uint64_t fileLimit);

}  // namespace veltor::cplane
