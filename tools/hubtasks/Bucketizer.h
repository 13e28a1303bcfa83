#pragma once
// The rebucketing task: coarser copies ("resol.<ID>") of a slice's stores, beside the stores they come from.
// A copy's files are written under temporary names and renamed when whole, its done mark last (the traffic
// copy's "bfilters.tbl", the topper copy's "0.topi"), so a copy that exists is complete and one that failed
// is made again by a later run.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace veltor::hubtasks {

class CHubTree;

struct Resolution {
  int32_t ID = 0;
  int32_t BucketSize = 0;
  int32_t TopperBucketSize = 0;
  int32_t TopperClipBelow = 0;
  int32_t ThresholdDays = 0;
};

// The valid "//DBTasks/Rebucketizer/Resolutions/Resolution" entries in document order; an invalid one is
// logged (ERROR) and skipped.
std::vector<Resolution> ReadConfiguration(const std::string& config);

// One record of a key-cache series: its time and its meter values.
struct KCacheRecord {
  uint32_t secs = 0;  // unsigned seconds
  int32_t usecs = 0;
  std::vector<int64_t> values;
};

// Merges one key's records (ascending time) of source buckets of `sourceSecs` into buckets of `targetSecs`
// labelled by their end; each value is the bucket's sum divided by targetSecs / sourceSecs.
void Rebucketize_Series(const std::vector<KCacheRecord>& in, int sourceSecs, std::vector<KCacheRecord>& out,
                        int targetSecs);

// The traffic copy (key cache and packed interval store) of one store directory. Does nothing when the copy
// exists or the store is not packed yet; throws the stores' errors, leaving no part of a copy behind.
void Rebucketize_Traffic(const Resolution& r, const std::string& dir);

// The topper copy of the directory's "0.topi": windows of TopperBucketSize, every key's sum ranked from 0;
// with TopperClipBelow above 0, rows of 2 or less are dropped. Throws sqlite3x::database_error.
void Rebucketize_Toppers(const Resolution& r, const std::string& dir);

constexpr const char* kBucketizerTag = "[RBUT-TRF] ";

// Both passes over every store of one slice directory; a store that throws is logged and skipped, one (or
// its copy's directory) that the tree does not hold is refused.
void ProcessSlice(const CHubTree& tree, const Resolution& r, const std::string& sliceDir);

// fn(tree, slice directory) for every existing slice of the catalogue under //App/TrafficDBRoot, newest
// first, that the flush daemon has left ("s.archivable"): a copy of a slice still being filled would hold
// that moment's data for good.
bool EachSlicePath(const std::string& config,
                   const std::function<void(const CHubTree&, const std::string&)>& fn);

}  // namespace veltor::hubtasks
