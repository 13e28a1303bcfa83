/*
 * Makes coarser copies of the traffic and topper stores of finished slices, one resol.<ID>
 * directory per configured resolution beside each source store. EachSlicePath picks the slices
 * that are ready and hands them to a callback; ProcessSlice walks one slice and calls
 * Rebucketize_Traffic and Rebucketize_Toppers for the stores it finds. Both build under a
 * temporary name, sync, and rename into place, and the final name doubles as the done mark that
 * makes a later run skip the store. Errors travel as exceptions up to ProcessSlice, which logs and
 * counts them and goes on with the next store.
 */
#include "tools/hubtasks/Bucketizer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "hub/flushd/SliceTables.h"
#include "hub/stores/TrfCacheDB.h"
#include "hub/stores/TrfCombinedDB.h"
#include "hub/stores/TrfIntervalFileR.h"
#include "hub/stores/TrfStreamerDB.h"
#include "tools/hubtasks/HubTask.h"

namespace veltor::hubtasks {

namespace proc = veltor::utils::proc;
namespace cfg = veltor::utils::config;
using namespace veltor::trf;

namespace {

constexpr const char* kCacheFile = "kcache.0";
constexpr int kBusyMs = 15000;
constexpr const char* kTopperFile = "0.topi";
// Inside the copy directory: the traffic copy is built here and its files renamed out of it when whole.
constexpr const char* kTrafficWork = "trf.tmp";
// In the copy directory as well, because a rename cannot cross file systems.
constexpr const char* kTopperTemp = "0.topi.tmp";

// ID 3 gives resol.3. ProcessSlice knows copies by the same "resol." prefix, so the two must
// change together.
std::string ResolDir(const Resolution& r) { return "resol." + std::to_string(r.ID); }

// Replaces an existing target. A failure throws, so that the callers' catch blocks clean up.
void Rename(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) CPrintErrno(errno).throw_runtime_exception("rename " + from);
}

// Removes a work directory and the plain files in it (a copy's work directory holds nothing else); a link
// in its place goes itself, what it names stays.
void RemoveWork(const std::string& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(dir.c_str());
    return;
  }
  if (DIR* d = opendir(dir.c_str())) {
    // Skipping names with a leading dot leaves out the directory's own two entries; any other such
    // file would stay and make the rmdir below fail.
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') unlink(proc::MkPath({dir, e->d_name}).c_str());
    closedir(d);
  }
  rmdir(dir.c_str());
}

// The copy directory of a failed or killed run: every file that is not a finished copy goes, and the
// directory itself when nothing is left in it.
void RemovePartialTraffic(const std::string& out) {
  RemoveWork(proc::MkPath({out, kTrafficWork}));
  unlink(proc::MkPath({out, kCacheFile}).c_str());
  unlink(proc::MkPath({out, kCombinedFile}).c_str());
  // Fails harmlessly while a topper copy is in the directory, as rmdir takes only an empty one.
  rmdir(out.c_str());
}

// Divides by the number of source intervals in a bucket, not by the samples present, so gaps count
// as zero: with a ratio of 5, samples 10 and 20 give 30 / 5 = 6. The fraction is dropped.
int64_t Mean(int64_t sum, int64_t ratio) { return sum / ratio; }

// The source must not be zero; Rebucketize_Traffic checks that first. 300 over 60 passes, 300 over
// 90 is logged and refused. The tag only marks the log line.
bool MultipleOf(int target, int source, const char* tag) {
  if (target % source == 0) return true;
  VELTLOG(ERROR) << tag << "Target bucket size (" << target << ") is not an integer multiple of source bucket size ("
                 << source << ")";
  return false;
}

void Rebucketize_KCache(const std::string& dir, const std::string& work, int sourceSecs, int targetSecs) {
  const std::string input = proc::MkPath({dir, kCacheFile});
  CTrfCacheDBR reader(input);
  VELTLOG(DEBUG) << " [RBKT-KCACHE] D: INPUT HIRES CACHE " << input;
  // The samples of all keys are held in memory at once, because the writer wants each key's
  // samples together between AddKey and EndKey.
  std::map<std::string, std::vector<KCacheRecord>> keys;
  reader.ForEach([&](const char* key, size_t keylen, const timeval& t, int count, const uint64_t* values) {
    KCacheRecord rec;
    rec.secs = static_cast<uint32_t>(t.tv_sec);
    rec.usecs = static_cast<int32_t>(t.tv_usec);
    rec.values.assign(values, values + count);
    keys[std::string(key, keylen)].push_back(std::move(rec));
    return true;
  });
  const std::string output = proc::MkPath({work, kCacheFile});
  {
    // The block ends the writer's life before the file is synced below.
    TrfCacheDBW writer(output);
    std::vector<KCacheRecord> coarse;
    std::vector<uint64_t> values;
    for (const auto& [key, records] : keys) {
      Rebucketize_Series(records, sourceSecs, coarse, targetSecs);
      writer.AddKey(key.data(), key.size());
      for (const KCacheRecord& rec : coarse) {
        values.assign(rec.values.begin(), rec.values.end());
        writer.AddSample(static_cast<uint64_t>(rec.secs), static_cast<uint32_t>(values.size()), values.data());
      }
      writer.EndKey();
    }
  }
  SyncPath(output, false);
}

// The coarse intervals of a packed store: groups of R source intervals counted from interval_from, each
// written at the start of its last source interval; a last group of fewer than R intervals is written too,
// at the place it would have as a whole group.
void Rebucketize_CombinedBlki(const std::string& dir, const std::string& work, const TrfOffsetsR& offsets,
                              int targetSecs) {
  const TrfHeader& h = offsets.Header();
  const int64_t sourceSecs = h.interval_secs, ratio = targetSecs / sourceSecs;
  // A negative start or a start past the end means an empty store: no interval is read, but the
  // output files are still made.
  const bool any = h.interval_from >= 0 && h.interval_from <= h.interval_to;
  // Both ends are included. Widening before the sum keeps it from overflowing an int.
  const int64_t sources = any ? int64_t{h.interval_to} - h.interval_from + 1 : 0;
  // One coarse interval per group: the copy holds the source's whole span, however long the slice.
  const int64_t groups = (sources + ratio - 1) / ratio;
  CTrfCombinedDBR packed(dir);
  {
    // At least one interval slot is asked for, even when there are no groups.
    TrfStreamerDB out(work, h.nhashbits, static_cast<uint32_t>(std::max<int64_t>(groups, 1)),
                      static_cast<uint32_t>(targetSecs));
    std::map<std::string, std::vector<int64_t>> sums;
    int64_t count = 0, group = 0;
    std::vector<int64_t> means;
    auto flush = [&] {
      // Places the group at its last source interval, whether or not all of them exist. With
      // interval_from 0, a ratio of 5 and 60 s intervals, group 0 gets epoch + 240 and group 1
      // gets epoch + 540.
      const int64_t ts = h.epoch + (h.interval_from + (group + 1) * ratio - 1) * sourceSecs;
      out.SetInterval(ts);
      for (const auto& [key, values] : sums) {
        means.resize(values.size());
        for (size_t v = 0; v < values.size(); ++v) means[v] = Mean(values[v], ratio);
        // A refused record ends the whole copy rather than leaving a key out unnoticed.
        if (!out.Add(key, static_cast<int>(means.size()), means.data()))
          throw std::runtime_error("coarse record refused for key " + key);
      }
      out.CloseInterval();
      sums.clear();
      count = 0;
      ++group;
    };
    for (int64_t i = any ? h.interval_from : 0; any && i <= h.interval_to; ++i) {
      if (std::unique_ptr<CTrfIntervalFileR> file = packed.IntervalFile(offsets, static_cast<int>(i)))
        file->CallbackAllKeys([&](const char* key, int n, const uint64_t* values) {
          std::vector<int64_t>& s = sums[key];
          // Records of one key may differ in length; the sums grow to the longest and the missing
          // values count as zero.
          if (s.size() < static_cast<size_t>(n)) s.resize(static_cast<size_t>(n), 0);
          for (int v = 0; v < n; ++v) s[static_cast<size_t>(v)] = SaturatingAdd(s[static_cast<size_t>(v)], static_cast<int64_t>(values[v]));
        });
      // Counts intervals, also those without a file, so that groups stay aligned with time.
      if (++count == ratio) flush();
    }
    // A source interval without a record counts as zero in its group's mean, the last group's too.
    if (count > 0) flush();
  }
  SyncPath(proc::MkPath({work, kOffsetsFile}), false);
  // The streamer is gone with the block above before its directory is packed here, and the raw
  // files are deleted only after the packed store is closed.
  CTrfCombinedDBW writer(work);
  writer.ProcessDirectory();
  writer.Close();
  writer.DeleteRawFiles();
}

}  // namespace

// An entry with a bad value is logged and left out, and the others still load; a size of exactly
// 60 is accepted. The ID alone names the copy directory, so a new bucket size under an old ID
// leaves finished copies as they are.
std::vector<Resolution> ReadConfiguration(const std::string& config) {
  std::vector<Resolution> list;
  cfg::ForEachChild(config, "//DBTasks/Rebucketizer/Resolutions", "Resolution", [&](void* node) {
    Resolution r;
    r.ID = cfg::GetNodeChildInt(node, "ID");
    r.BucketSize = cfg::GetNodeChildInt(node, "BucketSize");
    r.TopperBucketSize = cfg::GetNodeChildInt(node, "TopperBucketSize");
    r.ThresholdDays = cfg::GetNodeChildInt(node, "ThresholdDays");
    r.TopperClipBelow = cfg::GetNodeChildInt(node, "TopperClipBelow");
    if (r.ID <= 0 || r.BucketSize < 60 || r.TopperBucketSize < 60) {
      VELTLOG(ERROR) << "Bucketizer parameters wrong - check id>0 trf and topperSecs > 60";
      return;
    }
    list.push_back(r);
  });
  VELTLOG(INFO) << "Bucketizer loaded resolutions count = " << list.size();
  return list;
}

// Puts samples into buckets labelled by their end and writes the mean of each. With a target of
// 300 s, samples at 360, 420, 480, 540 and 600 all go to label 600. Input should be in time order:
// a late sample is added to whichever bucket is open. targetSecs must be a whole multiple of
// sourceSecs, or the ratio is wrong, and a ratio of 0 divides by zero. Stretches without samples
// produce no bucket. The output is cleared first, so the caller can reuse one vector.
void Rebucketize_Series(const std::vector<KCacheRecord>& in, int sourceSecs, std::vector<KCacheRecord>& out,
                        int targetSecs) {
  out.clear();
  const int64_t ratio = targetSecs / sourceSecs, target = targetSecs;
  KCacheRecord open;
  int64_t label = 0;  // 0: no bucket open
  auto close = [&] {
    for (int64_t& v : open.values) v = Mean(v, ratio);
    open.secs = static_cast<uint32_t>(label);
    open.usecs = 0;
    out.push_back(std::move(open));
    // A moved-from record has no defined content, so the next bucket starts from a new one.
    open = KCacheRecord();
  };
  for (const KCacheRecord& rec : in) {
    const int64_t t = rec.secs;
    if (label != 0 && (t < label || (t == label && rec.usecs <= 0))) {
      // A longer sample widens the bucket; the earlier, shorter ones count as zero in the added
      // places.
      if (open.values.size() < rec.values.size()) open.values.resize(rec.values.size(), 0);
      for (size_t v = 0; v < rec.values.size(); ++v) open.values[v] = SaturatingAdd(open.values[v], rec.values[v]);
      continue;
    }
    if (label != 0) close();
    // The bucket ending at the first multiple of T at or after t.
    label = (t % target == 0 ? t / target : t / target + (t > 0 ? 1 : 0)) * target;
    open.values = rec.values;
  }
  // The last bucket has no later sample to close it.
  if (label != 0) close();
}

void Rebucketize_Traffic(const Resolution& r, const std::string& dir) {
  const std::string name = ResolDir(r), out = proc::MkPath({dir, name}), mark = proc::MkPath({out, kOffsetsFile});
  if (MiscUtils::ValidFile(mark)) {
    VELTLOG(DEBUG) << "[RBUT-TRF] Resolution already exists " << name << " path = " << mark;
    return;
  }
  // Only a packed store is whole: until then, no part of the copy is made.
  const std::string combined = proc::MkPath({dir, kCombinedFile});
  if (!MiscUtils::ValidFile(combined)) {
    VELTLOG(WARN) << "[REBUCKETIZE--COMBINED]Combined DB does not exist  " << combined;
    return;
  }
  TrfOffsetsR offsets;
  offsets.OpenBloomFilters(dir);
  const int sourceSecs = static_cast<int>(offsets.Header().interval_secs);
  // Zero would divide by zero in MultipleOf, and a negative length would give a negative ratio.
  if (sourceSecs <= 0)
    throw std::runtime_error("store header has an interval length of " + std::to_string(sourceSecs) + " s: not rebucketed");
  // The cache is optional: without it the packed store is still copied.
  const bool cache = MiscUtils::ValidFile(proc::MkPath({dir, kCacheFile}));
  if (!cache) VELTLOG(WARN) << " [RBKT-KCACHE]Combined DB does not exist  " << proc::MkPath({dir, kCacheFile});
  if ((cache && !MultipleOf(r.BucketSize, sourceSecs, " [RBKT-KCACHE]")) ||
      !MultipleOf(r.BucketSize, sourceSecs, "[REBUCKETIZE--COMBINED]"))
    return;

  // Clears what a killed run left. It comes after the checks, so a store that is refused loses
  // nothing.
  RemovePartialTraffic(out);
  const std::string work = proc::MkPath({out, kTrafficWork});
  try {
    MiscUtils::EnsureDirExists(out);
    if (!MiscUtils::EnsureDirExists(work)) CPrintErrno(errno).throw_runtime_exception("mkdir " + work);
    if (cache) Rebucketize_KCache(dir, work, sourceSecs, r.BucketSize);
    Rebucketize_CombinedBlki(dir, work, offsets, r.BucketSize);
    if (cache) Rename(proc::MkPath({work, kCacheFile}), proc::MkPath({out, kCacheFile}));
    Rename(proc::MkPath({work, kCombinedFile}), proc::MkPath({out, kCombinedFile}));
    // The data files' names must reach the disk before the mark does, or a crash could leave a
    // mark without them.
    SyncPath(out, true);
    // The done mark goes last: a reader or a later run that sees it finds the rest in place.
    Rename(proc::MkPath({work, kOffsetsFile}), mark);
    SyncPath(out, true);
    RemoveWork(work);
    VELTLOG(DEBUG) << "[RBUT-TRF] Resolution made " << name << " path = " << mark;
  } catch (...) {
    RemovePartialTraffic(out);
    throw;
  }
}

namespace {

// Sums values per key, where the traffic copy takes means, and ranks the keys anew in each bucket.
// A bucket is labelled by its first row's time, not by a multiple of the size: with 300 s and rows
// at 1000, 1299 and 1300, the first two share bucket 1000 and the third opens bucket 1300.
void Rebucketize_TopperDB(const std::string& input, const std::string& output, int32_t topperBucketSecs) {
  VELTLOG(DEBUG) << " [RBKT-TOPI] Topper DB Bucketize " << input << " to " << topperBucketSecs;
  CTopperDBW::CreateSchema(output);
  // The tables are TOPS_00 to TOPS_1F, each copied on its own connections and transactions.
  for (int m = 0; m < 32; ++m) {
    char select[512], insert[512];
    snprintf(select, sizeof select, "SELECT RANK, BUCKETTS, KEY, STATVAL FROM TOPS_%02X", m);
    snprintf(insert, sizeof insert, "INSERT INTO TOPS_%02X VALUES(?,?,?,?)", m);
    sqlite3x::sqlite3_connection in(input);
    // The flush daemon may be writing the slice's toppers: wait for it rather than skip the store.
    in.setbusytimeout(kBusyMs);
    sqlite3x::sqlite3_command read(in, select);
    sqlite3x::sqlite3_transaction readTrans(in);
    sqlite3x::sqlite3_connection copy(output);
    sqlite3x::sqlite3_command write(copy, insert);
    sqlite3x::sqlite3_transaction writeTrans(copy);
    int64_t start = 0;
    std::map<std::string, int64_t> sums;
    std::vector<std::pair<std::string, int64_t>> ranked;
    auto flush = [&] {
      ranked.assign(sums.begin(), sums.end());
      // Rank 0 is the largest sum; keys with equal sums may come in any order.
      std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
      for (size_t i = 0; i < ranked.size(); ++i) {
        write.bind(1, static_cast<int>(i));
        write.bind(2, static_cast<long long>(start));
        write.bind(3, ranked[i].first);
        write.bind(4, static_cast<long long>(ranked[i].second));
        write.executenonquery();
      }
      sums.clear();
    };
    sqlite3x::sqlite3_cursor rows = read.executecursor();
    while (rows.step()) {
      const int64_t ts = rows.getint64(1);
      // Zero means that no bucket is open yet. After a gap the next bucket starts at the next row,
      // with no empty ones between.
      if (start == 0) {
        start = ts;
      } else if (ts - start >= topperBucketSecs) {
        flush();
        start = ts;
      }
      int64_t& sum = sums[rows.getstring(2)];
      sum = SaturatingAdd(sum, rows.getint64(3));
    }
    rows.close();
    if (!sums.empty()) flush();
    writeTrans.commit();
  }
}

// A value equal to the limit goes too: with 2, sums of 1 and 2 are deleted and 3 stays. Ranks fall
// with the sums, so only the tail of each bucket is cut and the ranks left still run from 0
// without holes.
void Clip_TopperDB(const std::string& path, int64_t clipBelow) {
  sqlite3x::sqlite3_connection con(path);
  VELTLOG(DEBUG) << " [RBKT-TOP-CLIP] Clipping " << path << " to less than  " << clipBelow;
  for (int m = 0; m < 32; ++m) {
    char sql[512];
    snprintf(sql, sizeof sql, "DELETE FROM TOPS_%02X WHERE STATVAL <= %ld", m, static_cast<long>(clipBelow));
    sqlite3x::sqlite3_transaction trans(con);
    con.executenonquery(sql);
    trans.commit();
  }
}

}  // namespace

void Rebucketize_Toppers(const Resolution& r, const std::string& dir) {
  const std::string name = ResolDir(r), out = proc::MkPath({dir, name}), copy = proc::MkPath({out, kTopperFile});
  if (MiscUtils::ValidFile(copy)) {
    VELTLOG(DEBUG) << "[RBUT-TOP] Resolution already exists for counter " << name << " path = " << copy;
    return;
  }
  const std::string input = proc::MkPath({dir, kTopperFile});
  if (!MiscUtils::ValidFile(input)) {
    VELTLOG(WARN) << " [RBKT-TOPI]Input Topper DB does not exist  " << input;
    return;
  }
  const std::string temp = proc::MkPath({out, kTopperTemp});
  // The journal has to go with its database: SQLite could otherwise roll a stale one back into a
  // new file of the same name.
  auto removeTemp = [&] {
    unlink(temp.c_str());
    unlink((temp + "-journal").c_str());
  };
  removeTemp();
  MiscUtils::EnsureDirExists(out);
  try {
    Rebucketize_TopperDB(input, temp, r.TopperBucketSize);
    // The constant, not the configured value: the setting only switches the clip on.
    if (r.TopperClipBelow > 0) Clip_TopperDB(temp, 2);
    // The content is synced before the rename, so that after a crash the final name does not stand
    // for data never written.
    SyncPath(temp, false);
    Rename(temp, copy);
    SyncPath(out, true);
    VELTLOG(DEBUG) << "[RBUT-TOP] Resolution made " << name << " path = " << copy;
  } catch (...) {
    removeTemp();
    // A traffic copy in the directory keeps it, since rmdir fails on one that is not empty.
    rmdir(out.c_str());
    throw;
  }
}

void ProcessSlice(const CHubTree& tree, const Resolution& r, const std::string& sliceDir) {
  VELTLOG(INFO) << "Processing slice : " << sliceDir;
  const auto pass = [&](const char* pattern, void (*rebucketize)(const Resolution&, const std::string&)) {
    // The file found only points to its store; the work is done on the directory that holds it.
    proc::L_files_in_directory_log(sliceDir, pattern, 2, [&](const std::string& path) {
      const std::string dir = MiscUtils::Dirname(path);
      // A store laid out one level below the slice has its own copies within the walk's reach.
      if (dir.substr(dir.rfind('/') + 1).rfind("resol.", 0) == 0) return true;
      // The walk follows links, and the copy is written through whatever stands under its name.
      if (!tree.Holds(dir) || !tree.Holds(proc::MkPath({dir, ResolDir(r)}))) return true;
      // Caught per store, so one that fails does not stop the walk.
      try {
        rebucketize(r, dir);
      } catch (const std::exception& e) {
        VELTLOG(ERROR) << "Skip: Error processing dir " << dir << " Err = " << e.what();
        CountFailure();
      }
      return true;
    });
  };
  // The order of the passes does not matter: each has its own source file and done mark.
  pass("bfilters.tbl", Rebucketize_Traffic);
  pass("0.topi", Rebucketize_Toppers);
}

// Goes through the slices from the highest ID down. Missing directories are passed over silently,
// unready slices with a log line. An exception from fn is not caught here and ends the run over
// the slices.
bool EachSlicePath(const std::string& config, const std::function<void(const CHubTree&, const std::string&)>& fn) {
  const CHubTree tree(cfg::GetString(config, "//App/TrafficDBRoot", "/tmp"), kBucketizerTag);
  std::vector<SliceRow> rows;
  ReadSlices(tree, "SELECT ID,NAME,STATUS,OPERINSTANCE  FROM SLICES ORDER BY ID DESC;", rows);
  std::vector<std::string> candidates;
  for (const SliceRow& row : rows) {
    if (!MiscUtils::ValidDir(row.dir)) continue;
    if (!SliceReady(row.dir)) {
      VELTLOG(DEBUG) << "Slice not yet archivable - skipping " << row.dir;
      continue;
    }
    candidates.push_back(row.dir);
  }
  VELTLOG(INFO) << "Candidate Set " << candidates.size() << " items";
  // Holds is asked right before each call, not while the list is built, so the answer comes after
  // the earlier callbacks have run.
  for (const std::string& dir : candidates)
    if (tree.Holds(dir)) fn(tree, dir);
  return true;
}

}  // namespace veltor::hubtasks
