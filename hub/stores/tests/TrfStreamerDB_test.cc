// The traffic-interval store writer: table geometry, epoch and interval numbering, reopening, buckets in the
// intervals of their ends, merging a late flush, refusals.

#include "hub/stores/TrfStreamerDB.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "hub/stores/TrfIntervalFileR.h"
#include "hub/stores/TrfStreamerQ.h"

#include "common/tests/support/TestSupport.h"

namespace veltor::trf {
namespace {

using veltor::test::ReadFile;
using veltor::test::TempDir;
using veltor::test::WriteFile;

off_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

constexpr int64_t kMinute = 1773137100;  // a whole minute

TEST(TrfStreamerDB, ANewStoreHasItsFullTableAndCountsIntervalsFromItsEpoch) {
  TempDir dir;
  {
    TrfStreamerDB db(dir.path(), 10, 60, 60);
    const TrfHeader& h = db.Header();
    EXPECT_EQ(h.version, kVersion);
    EXPECT_EQ(h.nslots, 1024u);
    EXPECT_EQ(h.nhashmask, 1023u);
    EXPECT_EQ(h.sztable, 491520u);
    EXPECT_EQ(h.szsegment, 4096u);
    EXPECT_EQ(h.epoch, -1);
    EXPECT_EQ(FileSize(dir / "bfilters.tbl"), 495617);
    db.SetInterval(kMinute + 50);
    EXPECT_EQ(h.epoch, kMinute);
    const int64_t v[] = {1};
    EXPECT_TRUE(db.Add("k", 1, v));
    db.CloseInterval();
    EXPECT_FALSE(db.Add("late", 1, v));  // no open interval
    EXPECT_EQ(h.interval_from, 0);
    EXPECT_EQ(h.interval_to, 0);
  }
  // Reopened with other parameters, the store keeps its own.
  TrfStreamerDB db(dir.path(), 4, 10, 30);
  EXPECT_EQ(db.Header().nhashbits, 10u);
  EXPECT_EQ(db.Header().maxintervals, 60u);
  db.SetInterval(kMinute + 180);
  db.CloseInterval();
  EXPECT_EQ(db.Header().interval_from, 0);
  EXPECT_EQ(db.Header().interval_to, 3);
  EXPECT_EQ(FileSize(dir / "3.blki"), 0);  // an interval without records: no entries, an empty file

  // Out of bounds: 60 intervals after the epoch, and before it, even by less than one interval.
  for (int64_t ts : {kMinute + 3600, kMinute - 1, kMinute - 3600}) {
    EXPECT_NE(test::ThrownText([&] { db.SetInterval(ts); }).find("DB Interval out of bounds ts=" + std::to_string(ts)),
              std::string::npos)
        << ts;
    EXPECT_FALSE(db.HasInterval());
  }
}

// The epoch is fixed once: 0 is the epoch of a store whose first interval is 1970's first minute, and a store
// made late in its slice counts from the slice's first flush, so that an earlier flush of the slice still
// has its interval.
TEST(TrfStreamerDB, TheEpochIsTheFirstIntervalOfTheSlice) {
  const struct {
    const char* name;
    int64_t first, from, epoch, later;
  } cases[] = {
      {"1970's first minute", 30, -1, 0, 90},
      {"a store made late in its slice", kMinute + 600, kMinute + 10, kMinute, kMinute + 61},
      {"a slice start after the flush", kMinute + 600, kMinute + 900, kMinute + 600, kMinute + 660},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TrfStreamerDB db(dir.path(), 4, 60, 60);
    db.SetInterval(c.first, c.from);
    EXPECT_EQ(db.Header().epoch, c.epoch);
    db.SetInterval(c.later);
    db.CloseInterval();
    EXPECT_EQ(db.Header().epoch, c.epoch);
    EXPECT_EQ(db.Header().interval_from, std::min((c.first - c.epoch) / 60, (c.later - c.epoch) / 60));
    EXPECT_EQ(db.Header().interval_to, std::max((c.first - c.epoch) / 60, (c.later - c.epoch) / 60));
  }
}

TEST(TrfStreamerDB, OneSlotsRecordsAreOneRunInTheOrderAdded) {
  TempDir dir;
  TrfStreamerDB db(dir.path(), 0, 1, 60);  // one slot: every record in it
  db.SetInterval(kMinute);
  const int64_t a[] = {1, 300}, b[] = {-1};
  ASSERT_TRUE(db.Add("ab", 2, a));
  ASSERT_TRUE(db.Add("c", 1, b));
  db.CloseInterval();
  const std::string bytes = ReadFile(dir / "0.blki");
  const std::string expected = std::string(
                                   "\x09\x00\x02\x00"
                                   "ab"
                                   "\x01\xAC\x02",
                                   9) +
                               std::string(
                                   "\x0F\x00\x01\x00"
                                   "c",
                                   5) +
                               std::string(9, '\xFF') + '\x01';
  EXPECT_EQ(bytes, expected);
  uint64_t entry = 0;
  memcpy(&entry, ReadFile(dir / "bfilters.tbl").data() + 4096, 8);
  EXPECT_EQ(entry, uint64_t{expected.size()});  // offset 0, the whole run
}

// The records of one interval as "key v1,v2,..." lines, in file order.
std::vector<std::string> IntervalRecords(const std::string& dir, int interval) {
  TrfOffsetsR offsets;
  offsets.OpenBloomFilters(dir);
  CTrfIntervalFileR file(dir, offsets, interval);
  std::vector<std::string> out;
  file.CallbackAllKeys([&](const char* key, int count, const uint64_t* values) {
    std::string line = key;
    for (int i = 0; i < count; ++i) line += (i == 0 ? " " : ",") + std::to_string(static_cast<int64_t>(values[i]));
    out.push_back(line);
  });
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TrfStreamerDB, ALateFlushIntoAnIntervalMergesWithWhatItHolds) {
  TempDir dir;
  auto db = std::make_unique<TrfStreamerDB>(dir.path(), 8, 60, 60);
  const auto flush = [&](int64_t ts, const std::vector<std::pair<std::string, std::vector<int64_t>>>& records,
                         bool close = true) {
    db->SetInterval(ts);
    for (const auto& [key, values] : records)
      ASSERT_TRUE(db->Add(key, static_cast<int>(values.size()), values.data()));
    if (close) db->CloseInterval();
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  flush(kMinute, {{"a", {1, 10}}, {"b", {2}}, {"big", {kMax - 1}}, {"twice", {1}}, {"twice", {2}}});
  flush(kMinute + 120, {{"later", {5}}});
  // The second flush into minute 0: keys it shares add up (record by record), new keys join, the sum stops
  // at the 64-bit limit, and a record with more values keeps them.
  flush(kMinute + 30, {{"a", {3, 20, 7}}, {"c", {4}}, {"big", {5}}, {"twice", {10}}, {"twice", {20}}, {"twice", {30}}});
  EXPECT_EQ(db->Header().interval_from, 0);
  EXPECT_EQ(db->Header().interval_to, 2);  // the marker never moves back
  const std::vector<std::string> merged = {"a 4,30,7",   "b 2",         "big " + std::to_string(kMax), "c 4",
                                           "twice 11",   "twice 22",    "twice 30"};
  EXPECT_EQ(IntervalRecords(dir.path(), 0), merged);
  EXPECT_EQ(IntervalRecords(dir.path(), 2), std::vector<std::string>{"later 5"});
  // A third flush cut off by a reset leaves the interval as the second left it, and no file beside it.
  flush(kMinute + 40, {{"a", {100}}}, false);
  db.reset();
  EXPECT_EQ(IntervalRecords(dir.path(), 0), merged);
  EXPECT_FALSE(MiscUtils::ValidFile(dir / "0.blki.merge"));
}

// Every record of a store as "interval key v1,v2,..." lines, sorted.
std::vector<std::string> StoreRecords(const std::string& dir) {
  TrfOffsetsR offsets;
  offsets.OpenBloomFilters(dir);
  std::vector<std::string> out;
  for (int i = offsets.Header().interval_from; i >= 0 && i <= offsets.Header().interval_to; ++i) {
    if (!MiscUtils::ValidFile(IntervalFilePath(dir, i))) continue;
    for (const std::string& record : IntervalRecords(dir, i)) out.push_back(std::to_string(i) + " " + record);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One key's series as the query reads it: "second:v1,v2,..." per sample.
std::vector<std::string> Series(const std::string& dir, const std::string& key) {
  std::vector<std::string> out;
  CTrfStreamerQ q(dir);
  q.query_packed(CVeltTimeWindow(CVeltTime(1, 0), CVeltTime(UINT32_MAX, 0)), key.data(), key.size(), 10,
                 [&](const timeval& t, int n, const uint64_t* v) {
                   std::string line = std::to_string(t.tv_sec - kMinute) + ":";
                   for (int i = 0; i < n; ++i) line += (i == 0 ? "" : ",") + std::to_string(v[i]);
                   out.push_back(line);
                 });
  return out;
}

// A flush of buckets shorter than its slice brings several of a key, each stamped with its end: each goes into
// the interval of its end, so that the query gives each its own time, a missing bucket leaving a gap. The
// store's first flush moves the epoch back to its earliest bucket, as far as the intervals still reach the
// slice's end; what lies outside the store goes into the flush's own interval.
TEST(TrfStreamerDB, EachBucketGoesIntoTheIntervalOfItsEnd) {
  const int64_t hour = kMinute - kMinute % 3600, flush = kMinute + 62;
  const struct {
    const char* name;
    int64_t until;
    int64_t epoch;
    std::vector<std::string> records;
  } cases[] = {
      {"the slice holds the flush's minute", hour + 3600, kMinute + 10,
       {"0 a 1", "1 a 2", "2 a 3", "4 a 5", "5 a 6", "5 b 7", "5 before 8", "5 beyond 9"}},
      {"the intervals reach the slice's end from the third bucket on", kMinute + 3630, kMinute + 30,
       {"0 a 3", "2 a 5", "3 a 1", "3 a 2", "3 a 6", "3 b 7", "3 before 8", "3 beyond 9"}},
      {"no slice end: the epoch of the flush", -1, kMinute + 60,
       {"0 a 1", "0 a 2", "0 a 3", "0 a 5", "0 a 6", "0 b 7", "0 before 8", "0 beyond 9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = std::make_unique<TrfStreamerDB>(dir.path(), 8, 360, 10);  // an hour of 10-second buckets
    db->SetInterval(flush, flush, c.until);
    const auto add = [&](int64_t stamp, const char* key, int64_t value) {
      ASSERT_TRUE(db->AddAt(stamp, key, 1, &value));
    };
    for (int64_t end : {10, 20, 30, 50, 60}) add(kMinute + end, "a", end / 10);  // none ends at +40
    add(kMinute + 60, "b", 7);
    add(hour - 10, "before", 8);  // the slice before
    add(hour + 7200, "beyond", 9);
    db->CloseInterval();
    EXPECT_EQ(db->Header().epoch, c.epoch);
    EXPECT_EQ(StoreRecords(dir.path()), c.records);
    if (c.until != hour + 3600) continue;

    EXPECT_EQ(Series(dir.path(), "a"), (std::vector<std::string>{"10:1", "20:2", "30:3", "50:5", "60:6"}));
    // The next flush: a bucket of the minute before that the engine closed early adds to its stored part.
    db->SetInterval(flush + 60, flush, c.until);
    add(kMinute + 60, "a", 100);
    add(kMinute + 70, "a", 10);
    add(kMinute + 120, "a", 20);
    db->CloseInterval();
    const std::vector<std::string> series = {"10:1", "20:2", "30:3", "50:5", "60:106", "70:10", "120:20"};
    EXPECT_EQ(Series(dir.path(), "a"), series);
    EXPECT_EQ(db->Header().interval_to, 11);
    // A flush cut off by a reset changes none of them and leaves no merge file.
    db->SetInterval(flush + 120, flush, c.until);
    add(kMinute + 60, "a", 1000);
    add(kMinute + 130, "a", 1);
    db.reset();
    EXPECT_EQ(Series(dir.path(), "a"), series);
    EXPECT_FALSE(MiscUtils::ValidFile(dir / "5.blki.merge"));
  }
}

size_t OpenDescriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d != nullptr && readdir(d) != nullptr) ++n;
  if (d != nullptr) closedir(d);
  return n;
}

// One-second buckets of a minute's flush: 60 intervals open at once, and no descriptor held for each.
TEST(TrfStreamerDB, AFlushOfManyIntervalsHoldsNoDescriptorForEach) {
  TempDir dir;
  TrfStreamerDB db(dir.path(), 4, 3600, 1);
  db.SetInterval(kMinute + 60, kMinute);
  const size_t before = OpenDescriptors();
  for (int64_t s = 1; s <= 60; ++s) ASSERT_TRUE(db.AddAt(kMinute + s, "k", 1, &s));
  EXPECT_EQ(OpenDescriptors(), before);
  db.CloseInterval();
  EXPECT_EQ(db.Header().interval_from, 1);
  EXPECT_EQ(db.Header().interval_to, 60);
  EXPECT_EQ(IntervalRecords(dir.path(), 60), std::vector<std::string>{"k 60"});
}

TEST(TrfStreamerDB, HashBitsAreReducedOnlyWhereTheTableWouldPassItsSizeField) {
  struct Case {
    uint32_t wanted, intervals, want;
  };
  const Case cases[] = {
      {8, 120960, 8},    // weekly slices of 5 s buckets
      {8, 518400, 8},    // monthly, 5 s
      {17, 720, 17},     // hourly, 5 s
      {16, 17280, 14},   // daily, 5 s: 2^14 slots are what 32 bits of table hold
      {40, 60, 23},      // beyond 31 bits
      {10, 1u << 29, 0}, // not even one slot fits: the table is refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.wanted) + " bits, " + std::to_string(c.intervals) + " intervals");
    EXPECT_EQ(FittingHashBits(c.wanted, c.intervals), c.want);
    if (c.want > 0) {
      EXPECT_LE(PageRound((uint64_t{c.intervals} << c.want) * 8), std::numeric_limits<uint32_t>::max());
    }
  }
}

TEST(TrfStreamerDB, RefusesWhatItCannotStore) {
  TempDir dir;
  // A table beyond the header's 32-bit size even with one slot.
  EXPECT_NE(test::ThrownText([&] { TrfStreamerDB(dir.path(), 0, 1u << 29, 60); }).find("does not fit"),
            std::string::npos);
  TrfStreamerDB db(dir.path(), 4, 60, 60);
  db.SetInterval(kMinute);
  int64_t values[33] = {};
  EXPECT_TRUE(db.Add("k", 32, values));
  EXPECT_FALSE(db.Add("k", 33, values));
  EXPECT_FALSE(db.Add(std::string(70000, 'k'), 1, values));

  // An offsets table whose header does not describe its file is not mapped: one of another kind, and one of
  // full length whose header a crash left zero.
  for (const std::string& content : {std::string(100, '\x01'), std::string(FileSize(dir / "bfilters.tbl"), '\0')}) {
    TempDir bad;
    WriteFile(bad / "bfilters.tbl", content);
    EXPECT_THROW(TrfStreamerDB(bad.path(), 4, 60, 60), TrfDamagedTable);
    EXPECT_NE(test::ThrownText([&] { TrfStreamerDB(bad.path(), 4, 60, 60); }).find("holds no valid offsets table"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace veltor::trf
