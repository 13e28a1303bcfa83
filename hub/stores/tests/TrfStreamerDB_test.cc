// The traffic-interval store writer: table geometry, epoch and interval numbering, reopening, refusals.

#include "hub/stores/TrfStreamerDB.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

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

TEST(TrfStreamerDB, ASecondFlushIntoOneIntervalLeavesNoEntryOfTheFirst) {
  TempDir dir;
  TrfStreamerDB db(dir.path(), 8, 60, 60);
  const int64_t v[] = {1};
  const uint32_t first = SlotOf("first", 255), second = SlotOf("second", 255);
  ASSERT_NE(first, second);
  for (const char* key : {"first", "second"}) {
    db.SetInterval(kMinute);
    db.Add(key, 1, v);
    db.CloseInterval();
  }
  db.SetInterval(kMinute);  // and discarded by a reset
  const std::string table = ReadFile(dir / "bfilters.tbl");
  for (uint32_t slot : {first, second}) {
    uint64_t entry = 1;
    memcpy(&entry, table.data() + 4096 + EntryIndex(slot, 0, 60) * 8, 8);
    EXPECT_EQ(entry, 0u) << slot;
  }
}

TEST(TrfStreamerDB, RefusesWhatItCannotStore) {
  TempDir dir;
  // A table beyond the header's 32-bit size.
  EXPECT_NE(test::ThrownText([&] { TrfStreamerDB(dir.path(), 20, 1440, 60); }).find("does not fit"), std::string::npos);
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
