// The traffic-interval store's query side on stores written by the flush daemon's writer: records read back
// key by key, their time stamps, damaged and cut-off files, packed files and key caches.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include "common/FileUtils.h"
#include "common/tests/support/TestSupport.h"
#include "hub/stores/TrfCacheDB.h"
#include "hub/stores/TrfCombinedDB.h"
#include "hub/stores/TrfStreamerDB.h"
#include "hub/stores/TrfStreamerQ.h"
#include "hub/stores/TrfVarint.h"

using namespace veltor::trf;
using veltor::test::ThrownText;

namespace {

// One record as a query callback delivers it, with only the seconds of its time stamp. Equality
// and the stream operator let gtest compare whole series and print them when they differ.
struct Sample {
  long t;
  std::vector<uint64_t> values;
  bool operator==(const Sample& o) const { return t == o.t && values == o.values; }
};
std::ostream& operator<<(std::ostream& os, const Sample& s) {
  os << s.t << ":";
  for (uint64_t v : s.values) os << " " << v;
  return os;
}
using Series = std::vector<Sample>;

// The callback copies the n values out of the reader's buffer, but holds the series by reference,
// so the series must outlive the query.
RecordFn Collect(Series& out) {
  return [&out](const timeval& t, int n, const uint64_t* v) { out.push_back({t.tv_sec, {v, v + n}}); };
}

// Rounded down to a whole minute, 1699999980, so that it is itself the start of a 60-second
// interval and expected stamps are plain multiples of 60 from it.
constexpr int64_t kEpoch = 1'700'000'000 - 1'700'000'000 % 60;

// A store with 60-second intervals, one record per key per interval (as the flush daemon writes with a
// group's bucket size as the interval): key "k<i>" has values (interval, i, big) in interval `interval`.
class TrfStoreTest : public ::testing::Test {
 protected:
  // In a new store the first interval listed fixes the epoch, so the list must start with 0 for
  // the stamps of S() to hold. The loop closes nothing in between: setting the next interval
  // finishes the one before, and CloseInterval finishes the last.
  void Write(const std::vector<int>& intervals, const std::vector<std::string>& keys, uint32_t hashBits = 4) {
    TrfStreamerDB db(dir.path(), hashBits, 1440, 60);
    for (int interval : intervals) {
      // Five seconds into the minute, to show that a flush time is rounded down to its interval:
      // kEpoch + 125 still lands in interval 2.
      db.SetInterval(kEpoch + interval * 60 + 5);
      for (size_t i = 0; i < keys.size(); ++i) {
        const int64_t values[] = {interval, static_cast<int64_t>(i), int64_t{1} << 40};
        ASSERT_TRUE(db.Add(keys[i], 3, values));
      }
    }
    db.CloseInterval();
  }
  // Opens the store anew on every call, so a test can change files between two queries and see the
  // effect. The bucket size equals the interval, so a record is stamped with the start of its
  // interval.
  Series Query(const std::string& key, long from, long to) {
    CTrfStreamerQ q(dir.path());
    Series s;
    q.query_packed(CVeltTimeWindow(from, to), key.data(), key.size(), 60, Collect(s));
    return s;
  }
  // The sample Write() leaves for key number i: S(2, 4) is stamped kEpoch + 120 and holds 2, 4 and
  // 2^40.
  static Sample S(int interval, uint64_t i) {
    return {kEpoch + interval * 60, {static_cast<uint64_t>(interval), i, uint64_t{1} << 40}};
  }

  veltor::test::TempDir dir;
};

}  // namespace

TEST(TrfVarint, EncodesAndDecodesWithinTheBytesGiven) {
  struct Case {
    uint64_t value;
    std::vector<uint8_t> bytes;
  };
  // Seven bits go into a byte, lowest first, and the high bit says that more follow. 300 is 2 *
  // 128 + 44, so it becomes 0x2C | 0x80 = 0xAC and then 0x02. The largest value needs ten bytes,
  // which is the size of the output buffer.
  for (const Case& c :
       std::vector<Case>{{0, {0x00}},
                         {127, {0x7F}},
                         {128, {0x80, 0x01}},
                         {300, {0xAC, 0x02}},
                         {~uint64_t{0}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}}) {
    uint8_t out[10];
    uint8_t n = 0;
    veltor::utils::varint::EncodeU64(c.value, out, &n);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.value;
    // The count works both ways: it goes in as the bytes available and comes back as the bytes
    // used.
    uint8_t avail = static_cast<uint8_t>(c.bytes.size());
    EXPECT_EQ(veltor::utils::varint::DecodeU64(c.bytes.data(), &avail), c.value);
    EXPECT_EQ(avail, c.bytes.size());
  }
  // A cut-off varint reports one byte more than it had, so loops end; an empty one is 0.
  const uint8_t cut[] = {0x80, 0x80};
  uint8_t avail = 2;
  EXPECT_EQ(veltor::utils::varint::DecodeU64(cut, &avail), 0u);
  EXPECT_EQ(avail, 3);
  avail = 0;
  EXPECT_EQ(veltor::utils::varint::DecodeU64(cut, &avail), 0u);
  EXPECT_EQ(avail, 1);
  // Value areas past 255 bytes decode every value.
  for (size_t len : {256u, 257u}) {
    // These lengths would wrap to 0 and 1 in a one-byte count like the one DecodeU64 takes. With
    // one byte per value, the number of values must equal the length.
    std::vector<uint8_t> area(len, 0x05);
    std::vector<uint64_t> values(len);
    int count = 0;
    veltor::utils::varint::DecodeU64Array(area.data(), len, values.data(), &count);
    EXPECT_EQ(count, static_cast<int>(len));
    EXPECT_EQ(values[len - 1], 5u);
  }
}

TEST_F(TrfStoreTest, ReadsEveryKeyBackFromItsSlotAcrossIntervals) {
  // One hash bit: the keys share slots, and "k1" is a prefix of "k10".
  const std::vector<std::string> keys = {"k1", "k10", "C0.A8.01.0A", "p-0050", "x"};
  // Interval 3 is left out, so queries across the whole range also have to step over a gap. Five
  // keys in two slots put at least three into one slot, so the reader has to tell them apart by
  // the full key.
  Write({0, 1, 2, 4}, keys, 1);
  for (size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(Query(keys[i], kEpoch, kEpoch + 4 * 60 + 59), (Series{S(0, i), S(1, i), S(2, i), S(4, i)})) << keys[i];
  // No record has this key, though two stored keys begin with it.
  EXPECT_EQ(Query("k", kEpoch, kEpoch + 1000), Series{});
  // Only the window's samples: one interval, then two.
  EXPECT_EQ(Query("x", kEpoch + 60, kEpoch + 119), (Series{S(1, 4)}));
  // The window's end is inclusive: one second more than above takes in the sample stamped exactly
  // kEpoch + 120.
  EXPECT_EQ(Query("x", kEpoch + 60, kEpoch + 120), (Series{S(1, 4), S(2, 4)}));
  // A window before the first interval or after the last touches only the end interval, and none of its
  // samples lie inside.
  EXPECT_EQ(Query("x", kEpoch - 500, kEpoch - 1), Series{});
  EXPECT_EQ(Query("x", kEpoch + 9000, kEpoch + 9999), Series{});

  TrfOffsetsR offsets;
  offsets.OpenBloomFilters(dir.path());
  // Times outside the store are clamped to its first or last interval: 9000 seconds would be
  // interval 150, but 4 is the last one written. Inside it the division rounds down, so 150
  // seconds give 2.
  EXPECT_EQ(offsets.IntervalOf(kEpoch - 500), 0);
  EXPECT_EQ(offsets.IntervalOf(kEpoch + 9000), 4);
  EXPECT_EQ(offsets.IntervalOf(kEpoch + 150), 2);
  std::map<std::string, int> seen;
  CTrfIntervalFileR(dir.path(), offsets, 2).CallbackAllKeys([&](const char* key, int n, const uint64_t* v) {
    EXPECT_EQ(n, 3);
    EXPECT_EQ(v[0], 2u);
    ++seen[key];
  });
  EXPECT_EQ(seen.size(), keys.size());
  std::vector<int> files;
  offsets.ForEachIntervalFile(dir.path(), [&](int i, const std::string&) { files.push_back(i); });
  EXPECT_EQ(files, (std::vector<int>{0, 1, 2, 4}));
}

TEST_F(TrfStoreTest, AnIntervalFileHoldsItsRecordsBySlotInTheOrderAdded) {
  // Few slots for many records (counted into place) and many slots for few (sorted); keys repeat, so a
  // slot holds several records of one key, which must stay in the order they came.
  for (const uint32_t hashBits : {1u, 3u, 20u}) {
    SCOPED_TRACE(hashBits);
    veltor::test::TempDir store;
    std::vector<std::pair<std::string, uint64_t>> added;
    {
      TrfStreamerDB db(store.path(), hashBits, 10, 60);
      db.SetInterval(kEpoch);
      // Since 7 and 23 share no factor, i * 7 % 23 runs through all 23 keys, and 300 records give
      // 13 or 14 to each. The value i is unique, so a swap of two records of one key would show.
      for (uint64_t i = 0; i < 300; ++i) {
        const std::string key = "k" + std::to_string(i * 7 % 23);
        const int64_t values[] = {static_cast<int64_t>(i)};
        ASSERT_TRUE(db.Add(key, 1, values));
        added.emplace_back(key, i);
      }
      db.CloseInterval();
    }
    TrfOffsetsR offsets;
    offsets.OpenBloomFilters(store.path());
    const uint32_t mask = (1u << hashBits) - 1;
    // Builds the expected file order: by slot, and within a slot as added. The sort has to be
    // stable, because records of different keys can share a slot and must keep their order too.
    std::stable_sort(added.begin(), added.end(),
                     [&](const auto& a, const auto& b) { return SlotOf(a.first, mask) < SlotOf(b.first, mask); });
    std::vector<std::pair<std::string, uint64_t>> read;
    CTrfIntervalFileR(store.path(), offsets, 0).CallbackAllKeys([&](const char* key, int n, const uint64_t* v) {
      ASSERT_EQ(n, 1);
      read.emplace_back(key, v[0]);
    });
    EXPECT_EQ(read, added);
    for (const auto& [key, value] : added) {
      Series s;
      CTrfStreamerQ(store.path()).query_packed(CVeltTimeWindow(kEpoch, kEpoch + 59), key.data(), key.size(), 60,
                                               Collect(s));
      EXPECT_FALSE(s.empty()) << key;
    }
  }
}

TEST_F(TrfStoreTest, StampsRecordsOfTheNewestAndOfOlderIntervals) {
  // Three flushes of one key inside a 3600-second interval with 60-second buckets.
  {
    TrfStreamerDB db(dir.path(), 2, 10, 3600);
    for (int interval : {0, 1}) {
      // 720000000 is a multiple of 3600, so both flush times are exact interval starts.
      db.SetInterval(7200 * 100'000 + interval * 3600);
      for (int64_t v : {1, 2, 3}) ASSERT_TRUE(db.Add("key", 1, &v));
    }
    db.CloseInterval();
  }
  TrfOffsetsR offsets;
  offsets.OpenBloomFilters(dir.path());
  const auto stamps = [&](int interval, int bucket) {
    Series s;
    CTrfIntervalFileR(dir.path(), offsets, interval).QueryKey("key", 3, bucket, Collect(s));
    return s;
  };
  const long s0 = offsets.IntervalStart(0).tv_sec, s1 = offsets.IntervalStart(1).tv_sec;
  // In the newest interval the records are stamped forwards from one interval before its start: s1
  // - 3600 + 60 for the first, then 60 seconds more for each that follows.
  EXPECT_EQ(stamps(1, 60), (Series{{s1 - 3540, {1}}, {s1 - 3480, {2}}, {s1 - 3420, {3}}}));
  // In an older interval the stamps run backwards: the last record comes first and gets the
  // interval's start, and the earlier ones lie 60 seconds apart before it.
  EXPECT_EQ(stamps(0, 60), (Series{{s0, {3}}, {s0 - 60, {2}}, {s0 - 120, {1}}}));
  // Bucket 0 stamps the first record with the interval's start. A bucket as long as the interval
  // gives the same: s1 - 3600 + 3600.
  EXPECT_EQ(stamps(1, 0)[0].t, s1);
  EXPECT_EQ(stamps(1, 3600)[0].t, s1);
}

TEST_F(TrfStoreTest, RefusesShortOrDamagedOffsetTables) {
  const std::string tbl = dir / "bfilters.tbl";
  EXPECT_NE(ThrownText([&] { CTrfStreamerQ q(dir.path()); }).find("TrfOffsetsR: Error in open()"), std::string::npos);
  veltor::test::WriteFile(tbl, std::string(55, '\0'));
  EXPECT_NE(ThrownText([&] { CTrfStreamerQ q(dir.path()); }).find("Invalid bfilters (sz=55) "), std::string::npos);

  // The fake table has to go first, or the writer would find it and refuse the directory instead
  // of making a new store.
  ASSERT_EQ(unlink(tbl.c_str()), 0);
  Write({0}, {"a"});
  const off_t full = static_cast<off_t>(MiscUtils::FileSize(tbl));
  // Cut inside the table: refused at open, where a mapping would fault when touched.
  ASSERT_EQ(truncate(tbl.c_str(), full - 4096), 0);
  EXPECT_NE(ThrownText([&] { CTrfStreamerQ q(dir.path()); }).find("Invalid bfilters"), std::string::npos);
  ASSERT_EQ(truncate(tbl.c_str(), 100), 0);
  EXPECT_NE(ThrownText([&] { CTrfStreamerQ q(dir.path()); }).find("Invalid bfilters"), std::string::npos);
}

TEST_F(TrfStoreTest, NothingClosedYieldsNothingAndMissingOrCutFilesAreGaps) {
  { TrfStreamerDB db(dir.path(), 4, 100, 60); }
  EXPECT_EQ(Query("a", 0, 2'000'000'000), Series{});

  // Reopens the store made above, whose epoch is still unset, so interval 0 fixes it here.
  Write({0, 1, 2}, {"a", "b"});
  ASSERT_EQ(unlink((dir / "1.blki").c_str()), 0);
  // Three bytes are fewer than the four that precede a record's key, so not even one record can be
  // read.
  ASSERT_EQ(truncate((dir / "2.blki").c_str(), 3), 0);
  EXPECT_EQ(Query("a", kEpoch, kEpoch + 179), (Series{S(0, 0)}));
}

TEST_F(TrfStoreTest, PackedFilesServeTheStoreAndUnpackWhatTheyHold) {
  Write({0, 1, 2, 3}, {"a", "b"});
  ASSERT_EQ(unlink((dir / "2.blki").c_str()), 0);
  // Taken while the raw files still exist; the log line, the header and the unpacked files are
  // compared with it later.
  const long sizes =
      MiscUtils::FileSize(dir / "0.blki") + MiscUtils::FileSize(dir / "1.blki") + MiscUtils::FileSize(dir / "3.blki");
  veltor::test::LogCapture log(dir / "test.log");
  {
    CTrfCombinedDBW w(dir.path());
    // The header and the index have their full size before any block is added, so adding blocks
    // lengthens the file by just their bytes.
    EXPECT_EQ(MiscUtils::FileSize(dir / "combined.blki"), 131128);
    w.ProcessDirectory();
    w.DeleteRawFiles();
  }
  EXPECT_TRUE(log.Has(" Wrote nfiles=3 bytes=" + std::to_string(sizes) + " dir=" + dir.path()));
  EXPECT_FALSE(MiscUtils::ValidFile(dir / "0.blki"));
  {
    const CTrfCombinedDBR r(dir.path());
    EXPECT_EQ(r.Meta().ActiveBlocks, 3u);
    EXPECT_EQ(r.Meta().NBytes, static_cast<uint64_t>(sizes));
    // Blocks are found by interval number, so the missing interval 2 keeps its place as an entry
    // of size 0 and interval 3 stays at index 3.
    EXPECT_EQ(r.Block(2).size, 0);
    EXPECT_EQ(r.Block(3).interval, 3);
  }
  // A raw file beside the packed file is never read.
  veltor::test::WriteFile(dir / "2.blki", "garbage");
  EXPECT_EQ(Query("b", kEpoch, kEpoch + 239), (Series{S(0, 1), S(1, 1), S(3, 1)}));

  // Unpacking writes the intervals the index holds, gaps included.
  veltor::test::TempDir out;
  EXPECT_EQ(CTrfCombinedDBR(dir.path()).UnpackToDirectory(out.path()), 3);
  EXPECT_TRUE(MiscUtils::ValidFile(out / "3.blki"));
  EXPECT_FALSE(MiscUtils::ValidFile(out / "2.blki"));
  EXPECT_EQ(
      MiscUtils::FileSize(out / "3.blki") + MiscUtils::FileSize(out / "0.blki") + MiscUtils::FileSize(out / "1.blki"),
      sizes);

  // Reopened for writing, it keeps its blocks and appends after them.
  const long before = MiscUtils::FileSize(dir / "combined.blki");
  {
    CTrfCombinedDBW w(dir.path());
    // Fills the gap with the contents of interval 1's file; the number passed in, not the file's
    // name, decides which entry is set.
    w.AddIntervalFile(2, out / "1.blki");
  }
  EXPECT_EQ(MiscUtils::FileSize(dir / "combined.blki"), before + MiscUtils::FileSize(out / "1.blki"));
  EXPECT_EQ(CTrfCombinedDBR(dir.path()).Meta().NFiles, 4u);

  // A block that points past the file's end: one QUERYPACK line, the other intervals still come.
  {
    CTrfCombinedDBR r(dir.path());
    BLOCKMETA bad = r.Block(1);
    bad.offset = before * 10;
    FILE* f = fopen((dir / "combined.blki").c_str(), "r+b");
    // Entries are 32 bytes each and start after the 56-byte header, so this is the entry of block
    // 1. Only its offset differs from what was there.
    fseek(f, 56 + 32, SEEK_SET);
    fwrite(&bad, sizeof bad, 1, f);
    fclose(f);
  }
  EXPECT_EQ(Query("a", kEpoch, kEpoch + 59), (Series{S(0, 0)}));
  EXPECT_EQ(Query("a", kEpoch + 60, kEpoch + 119), Series{});
  EXPECT_TRUE(log.Has("QUERYPACK:"));
}

TEST_F(TrfStoreTest, PackedFileHeaderDamage) {
  Write({0}, {"a"});
  { CTrfCombinedDBW w(dir.path()); }
  const std::string packed = dir / "combined.blki";
  ASSERT_EQ(truncate(packed.c_str(), 1000), 0);
  EXPECT_NE(ThrownText([&] { CTrfCombinedDBR r(dir.path()); }).find("shorter than its metadata"), std::string::npos);
  // The raw file 0.blki is still in place, but a damaged packed file makes the query fail rather
  // than fall back to it.
  EXPECT_NE(ThrownText([&] { Query("a", kEpoch, kEpoch + 59); }).find("shorter than its metadata"), std::string::npos);
  FILE* f = fopen(packed.c_str(), "r+b");
  // Overwrites the eight-byte block limit at byte 16 of the header. The file is still cut to 1000
  // bytes, yet the writer complains about the limit.
  const uint64_t maxblocks = 5000;
  fseek(f, 16, SEEK_SET);
  fwrite(&maxblocks, 8, 1, f);
  fclose(f);
  EXPECT_EQ(ThrownText([&] { CTrfCombinedDBW w(dir.path()); }), "maxblocks too big, corrupted FileHeader");
  ASSERT_EQ(unlink(packed.c_str()), 0);
  EXPECT_NE(ThrownText([&] { CTrfCombinedDBR r(dir.path()); }).find("CombinerDBR: cant find packed [combined.blki] "),
            std::string::npos);
  EXPECT_EQ(ThrownText([&] { CTrfCombinedDBR r(dir / "none"); }), "Combiner: Invalid directory " + (dir / "none"));
}

TEST(TrfCache, RoundTripsEverySampleAndBoundsItsKeys) {
  veltor::test::TempDir dir;
  const std::string path = dir / "kcache.0";
  {
    TrfCacheDBW w(path);
    EXPECT_EQ(MiscUtils::FileSize(path), 178204);
    w.AddKey("C0.A8.01.0A", 11);
    for (uint64_t t = 1000; t < 1003; ++t) {
      const uint64_t v[] = {t, 2, 3, ~uint64_t{0}};
      w.AddSample(t, 4, v);
    }
    const uint64_t two[] = {1, 2};
    // The key's first sample set four meters, so one with two is refused. The key stays open, and
    // its three samples are kept when it ends.
    EXPECT_EQ(ThrownText([&] { w.AddSample(1003, 2, two); }), "all stat items must have the same number of meters ");
    w.EndKey();
    w.AddKey("empty", 5);
    w.EndKey();  // no sample: not counted
    EXPECT_EQ(ThrownText([&] { w.AddKey("C0.A8.01.0A", 11); }), "Key already exists, cannot reopen");
    const std::string longKey(137, 'k');
    EXPECT_NE(ThrownText([&] { w.AddKey(longKey.data(), longKey.size()); }).find("longer than 136"), std::string::npos);
    const std::string maxKey(136, 'm');
    w.AddKey(maxKey.data(), maxKey.size());
    // The number of meters is fixed per key, not per cache: two are fine here. The refusals above
    // have left the writer usable.
    w.AddSample(2000, 2, two);
    w.EndKey();
  }
  CTrfCacheDBR r(path);
  EXPECT_EQ(r.KeyCount(), 2u);
  EXPECT_FALSE(r.HasKey("empty", 5));
  EXPECT_TRUE(r.HasKey(std::string(136, 'm').data(), 136));
  Series s;
  // Both ends of the window are inclusive: of the samples at 1000, 1001 and 1002, the last two
  // come back.
  r.QueryKey("C0.A8.01.0A", 11, CVeltTimeWindow(1001, 1002), Collect(s));
  EXPECT_EQ(s, (Series{{1001, {1001, 2, 3, ~uint64_t{0}}}, {1002, {1002, 2, 3, ~uint64_t{0}}}}));
  int calls = 0;
  // The callback's result decides whether the walk goes on. False on the first call ends it after
  // one sample; true throughout gives 3 + 1 = 4.
  r.ForEach([&](const char*, size_t, const timeval&, int, const uint64_t*) { return ++calls < 0; });
  EXPECT_EQ(calls, 1);
  calls = 0;
  r.ForEach([&](const char*, size_t, const timeval&, int, const uint64_t*) { return ++calls > 0; });
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(ThrownText([&] { CTrfCacheDBR missing(dir / "none"); }), "CacheR : file does not exist");
}

TEST(TrfCache, ACrashLeavesTheCompletedKeysReadableAndDamagedBlocksAreRefused) {
  veltor::test::TempDir dir;
  const std::string path = dir / "kcache.0";
  // The writer dies without its destructor after two keys and half a third.
  EXPECT_EQ(veltor::test::RunInChild([&]() -> int {
              auto* w = new TrfCacheDBW(path);
              for (const char* key : {"a", "b", "c"}) {
                w->AddKey(key, 1);
                const uint64_t v = 7;
                w->AddSample(100, 1, &v);
                // Ending a key is what makes it count. The third is left open, and _exit skips the
                // destructors, so nothing can finish it afterwards.
                if (*key != 'c') w->EndKey();
              }
              _exit(0);
            }),
            0);
  {
    CTrfCacheDBR r(path);
    EXPECT_EQ(r.KeyCount(), 2u);
    Series s;
    r.QueryKey("b", 1, CVeltTimeWindow(0, 200), Collect(s));
    EXPECT_EQ(s, (Series{{100, {7}}}));
  }
  // Reopened, the cache takes more keys; up to 1024 in all.
  {
    TrfCacheDBW w(path);
    // The two keys that survived plus the 1022 added here make 1024, so the next one finds the
    // cache full.
    for (int i = 2; i < 1024; ++i) {
      const std::string key = "k" + std::to_string(i);
      w.AddKey(key.data(), key.size());
      const uint64_t v = static_cast<uint64_t>(i);
      w.AddSample(100, 1, &v);
      w.EndKey();
    }
    EXPECT_EQ(ThrownText([&] { w.AddKey("full", 4); }), "TrfCache: No space left in cache to add new key. Maxout");
  }
  // A block whose bytes were damaged does not decompress to its size: refused, not reported.
  {
    CTrfCacheDBR r(path);
    EXPECT_EQ(r.KeyCount(), 1024u);
  }
  FILE* f = fopen(path.c_str(), "r+b");
  TrfCacheEntry e;
  // The entries follow the header directly, and the first belongs to "a", the first key added. It
  // tells where the compressed block lies and how long it is, so the junk replaces exactly that
  // block.
  fseek(f, kCacheHeaderBytes, SEEK_SET);
  ASSERT_EQ(fread(&e, sizeof e, 1, f), 1u);
  std::vector<char> junk(e.compressed, '\xff');
  fseek(f, e.offset, SEEK_SET);
  fwrite(junk.data(), 1, junk.size(), f);
  fclose(f);
  // Opening still succeeds, since the entries are intact. The damage shows only when the key's
  // block is decompressed, before any sample reaches the callback.
  CTrfCacheDBR r(path);
  Series s;
  EXPECT_NE(ThrownText([&] { r.QueryKey("a", 1, CVeltTimeWindow(0, 200), Collect(s)); }).find("damaged"),
            std::string::npos);
  EXPECT_TRUE(s.empty());
}
