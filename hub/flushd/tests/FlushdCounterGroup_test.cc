// Counter-group flushes pushed to the built veltor_flushd: interval records read back from the store files by
// an independent reader, topper, key-space and key-label rows read with the sqlite3 program, the refusals of
// sizes and records a sender dictates, roll-backs and the bounded key-update lock.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/tests/support/TestSupport.h"
#include "hub/flushd/tests/support/HubTree.h"

namespace veltor::test {
namespace {

// The braces are part of the id as sent and logged, while the store paths carry it without them.
constexpr const char* kGroup = "{11111111-2222-4333-8444-555555555555}";
// The daemon adds a record of its own to this group, so tests that count exact records use kGroup
// or other ids instead.
constexpr const char* kMetricsGroup = "{0D39F2A7-2627-49D5-9DCF-707E6F1C0571}";


// Each test runs a real daemon process against its own tree. Settings are changed before Start,
// which writes them out. Messages then go through a FlusherSender, and the test waits for a log
// line before it reads files, because sending a message does not show that the daemon has handled
// it.
class FlushdCounterGroup : public ::testing::Test {
 protected:
  // The time lies 50 seconds into its minute. With 60 second buckets the store's epoch is
  // therefore t0 - 50, t0 + 5 still falls in the same minute, and t0 + 60 falls in the next one.
  void SetUp() override { t0 = DateSeconds("2026-03-10 10:05:50", "UTC"); }
  void TearDown() override { Stop(); }
  // An orderly stop: what the daemon holds is written.
  void Stop() {
    // Several tests stop the daemon themselves before reading its files. TearDown then finds no
    // process and returns here.
    if (!daemon) return;
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(), 0) << daemon->Output();
    daemon.reset();
  }
  void Start() {
    // The configuration must be on disk before the process is created, since the daemon reads it
    // when it starts.
    tree.Write();
    daemon = std::make_unique<FlushdProcess>(tree);
  }
  std::string LayerDir(const std::string& prefix, const std::string& guid, int layer = 0) {
    // The directory comes from the catalog's first slice, cut to the first 12 characters of its
    // name. A flush must have made a slice before this is called, and a test that fills several
    // slices would still get the first one's directory.
    const std::string slice = tree.Catalog("SELECT NAME FROM SLICES ORDER BY id LIMIT 1").substr(0, 12);
    // The id's first and last characters, its braces, are cut off: 38 characters become 36, giving
    // a name such as c-11111111-2222-4333-8444-555555555555.SQT.
    return tree.trafficRoot + "/oper/0/" + slice + "/" + prefix + guid.substr(1, guid.size() - 2) + ".SQT/" + "layer." +
           std::to_string(layer);
  }
  std::string Sql(const std::string& file, const std::string& sql) {
    // The statement stands in double quotes in a shell command. It may hold single-quoted SQL
    // strings, but a double quote, dollar sign or backtick would be taken by the shell.
    return CommandOutput("sqlite3 '" + file + "' \"" + sql + "\"");
  }
  std::string ReadStore(const std::string& dir) {
    // Error output and a failed exit are turned into text of the result, so a broken read shows up
    // in the failed comparison with its cause instead of as empty output.
    return CommandOutput(std::string("/usr/bin/python3 ") + VELTOR_TEST_DATA + "/read_intervals.py '" + dir +
                         "' 2>&1 || echo reader failed");
  }
  // CG_FLUSH records stamped `stamp`, the end of their bucket, whose interval the daemon stores them in.
  void Records(FlusherSender& s, int64_t stamp,
               const std::vector<std::pair<std::string, std::vector<int64_t>>>& records) {
    for (const auto& [key, values] : records) {
      FLUSHER::Message m;
      m.set_command(FLUSHER::Message::CG_FLUSH);
      m.mutable_cg_flush()->set_timestamp(stamp);
      m.mutable_cg_flush()->set_key(key);
      // An empty value list is allowed and sends a record with a key and no values.
      for (int64_t v : values) m.mutable_cg_flush()->add_values(v);
      s.Send(m);
    }
  }
  // Here ts is the stamp of the flush. Records carry their own stamps, and the two differ in the
  // tests of late or short buckets.
  void BeginCG(FlusherSender& s, const std::string& guid, int64_t ts, int64_t bucket, int64_t bits) {
    FLUSHER::Message m;
    m.set_command(FLUSHER::Message::BEGIN_CG_FLUSH);
    auto* b = m.mutable_begin_cg_flush();
    b->set_guid(guid);
    b->set_timestamp(ts);
    b->set_bucket_size(bucket);
    b->set_cardinality_bits(bits);
    s.Send(m);
  }
  void Topper(FlusherSender& s, int64_t bucket, const std::string& key, int64_t value) {
    FLUSHER::Message m;
    m.set_command(FLUSHER::Message::CGTOP_FLUSH);
    m.mutable_cgtop_flush()->set_timestamp(bucket);
    m.mutable_cgtop_flush()->set_key(key);
    m.mutable_cgtop_flush()->set_value(value);
    s.Send(m);
  }
  void BeginTop(FlusherSender& s, int64_t meter) {
    FLUSHER::Message m;
    m.set_command(FLUSHER::Message::BEGIN_CGTOP_FLUSH);
    m.mutable_begin_cgtop_flush()->set_guid(kGroup);
    m.mutable_begin_cgtop_flush()->set_meter(meter);
    s.Send(m);
  }
  void End(FlusherSender& s, FLUSHER::Message::Command command) {
    FLUSHER::Message m;
    m.set_command(command);
    // The id is filled in for these two commands only. END_CGINKEY_FLUSH goes out without its
    // name, so the test that checks that log line builds the message itself.
    if (command == FLUSHER::Message::END_KEY_UPDATE) m.mutable_end_key_update()->set_guid(kGroup);
    if (command == FLUSHER::Message::END_CGTOP_FLUSH) m.mutable_end_cgtop_flush()->set_guid(kGroup);
    s.Send(m);
  }
  void BeginKeys(FlusherSender& s) {
    FLUSHER::Message m;
    m.set_command(FLUSHER::Message::BEGIN_KEY_UPDATE);
    m.mutable_begin_key_update()->set_guid(kGroup);
    s.Send(m);
  }
  void Label(FlusherSender& s, const std::string& key, const char* label, const char* description) {
    FLUSHER::Message m;
    m.set_command(FLUSHER::Message::KEY_UPDATE);
    m.mutable_key_update()->set_key(key);
    // A null pointer leaves the field unset, which is not the same as sending an empty string. The
    // label test depends on it: an update without a label must keep the stored one.
    if (label != nullptr) m.mutable_key_update()->set_label(label);
    if (description != nullptr) m.mutable_key_update()->set_description(description);
    s.Send(m);
  }
  void Attribute(FlusherSender& s, const std::string& key, const std::string& name, const std::string& value) {
    FLUSHER::Message m;
    m.set_command(FLUSHER::Message::SET_KEY_ATTRIBUTE);
    m.mutable_set_key_attribute()->set_key(key);
    m.mutable_set_key_attribute()->set_attribute_name(name);
    m.mutable_set_key_attribute()->set_attribute_value(value);
    s.Send(m);
  }

  // Members are destroyed in reverse order, so declaring the tree first keeps it alive until the
  // process object is gone.
  HubTree tree;
  std::unique_ptr<FlushdProcess> daemon;
  int64_t t0 = 0;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  // Text after the last newline is dropped, so "a\nb" gives just "a". Empty lines in between are
  // kept.
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  return lines;
}

TEST_F(FlushdCounterGroup, IntervalRecordsReadBackByAnIndependentReader) {
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  probe0.BeginEngineFlush(0, t0);
  BeginCG(probe0, kGroup, t0, 60, 10);
  // The four records cover a repeated key, a negative value and an empty key without values. All
  // are valid and all are counted, hence flushed=4 below.
  Records(probe0, t0, {{"10.0.0.1", {1, 2, 300}}, {"10.0.0.2", {-1}}, {"10.0.0.1", {4}}, {"", {}}});
  probe0.EndCG(kGroup);
  probe0.EndEngineFlush(0, t0);
  // The next flushes of the store fill the later intervals of its epoch.
  for (int64_t ts : {t0 + 60, t0 + 120}) {
    probe0.BeginEngineFlush(0, ts);
    BeginCG(probe0, kGroup, ts, 60, 12);  // the store keeps the parameters it was made with
    Records(probe0, ts, {{"k" + std::to_string(ts - t0), {ts - t0}}});
    probe0.EndCG(kGroup);
    probe0.EndEngineFlush(0, ts);
  }
  // The third end line shows that all three flushes were handled. The files are then read while
  // the daemon is still running.
  ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 3)) << tree.Log();
  EXPECT_TRUE(tree.WaitForLog("END-CG-FLUSH        " + std::string(kGroup) + " flushed=4")) << tree.Log();

  const std::string dir = LayerDir("c-", kGroup);
  const std::vector<std::string> lines = Lines(ReadStore(dir));
  ASSERT_FALSE(lines.empty());
  const int64_t epoch = t0 - 50;
  // The run "10 1023 1024 60 60" is hash bits, mask, slots, intervals and interval seconds, so the
  // 12 bits of the later flushes changed nothing. "0 2" is the range of filled intervals, followed
  // by the epoch. 491520 equals 60 * 1024 * 8.
  EXPECT_EQ(lines[0], "header 50200 56 4096 491520 10 1023 1024 60 60 0 2 " + std::to_string(epoch) + " size=495617");
  std::vector<std::string> records(lines.begin() + 1, lines.end());
  const auto first = std::find(records.begin(), records.end(), "0 10.0.0.1 1,2,300");
  const auto second = std::find(records.begin(), records.end(), "0 10.0.0.1 4");
  ASSERT_NE(first, records.end()) << ReadStore(dir);
  EXPECT_LT(first, second);  // one key's records in the order added
  // The order between different keys is not promised, so it is sorted away. The order within one
  // key had to be checked before this.
  std::sort(records.begin(), records.end());
  // The first entry is the empty key with no values, which leaves both spaces standing. The value
  // -1 is read back as an unsigned 64-bit number, 2^64 - 1.
  EXPECT_EQ(records, (std::vector<std::string>{"0  ", "0 10.0.0.1 1,2,300", "0 10.0.0.1 4",
                                               "0 10.0.0.2 18446744073709551615", "1 k60 60", "2 k120 120"}));
}

TEST_F(FlushdCounterGroup, SizesAndRecordsBeyondTheBoundsAreRefusedAndCountedAsDropped) {
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  probe0.BeginEngineFlush(0, t0);
  // 33 values is one more than a record may hold.
  const std::vector<int64_t> tooMany(33, 7);
  struct Case {
    const char* guid;
    int64_t ts, bucket, bits;
    const char* log;
  };
  // Each case has an id of its own, so no case can find a store made by another. In the last one
  // an hour holds 3600 / 7200 = 0 intervals.
  const Case cases[] = {
      {"{21111111-2222-4333-8444-555555555555}", t0, 0, 10, "refused: bucket size 0"},
      {"{31111111-2222-4333-8444-555555555555}", t0, -60, 10, "refused: bucket size -60"},
      {"{41111111-2222-4333-8444-555555555555}", t0, 60, -1, "hash bits -1"},
      {"{51111111-2222-4333-8444-555555555555}", t0, 7200, 8, "intervals 0"},  // a bucket longer than the slice
  };
  for (const Case& c : cases) {
    BeginCG(probe0, c.guid, c.ts, c.bucket, c.bits);
    // The sender does not learn of the refusal and goes on sending. Both records must be read and
    // counted as dropped, leaving the connection usable for the next case.
    Records(probe0, c.ts, {{"a", {1}}, {"b", {2}}});
    probe0.EndCG(c.guid);
    ASSERT_TRUE(tree.WaitForLog(c.log)) << tree.Log();
    EXPECT_TRUE(tree.WaitForLog(std::string(c.guid) + " flushed=0  dropped=2")) << tree.Log();
    // The refusal must come before the store is made, so no offsets table may be left behind.
    EXPECT_FALSE(MiscUtils::ValidFile(LayerDir("c-", c.guid) + "/bfilters.tbl"));
  }
  // An interval outside the store: its records are dropped. More than 32 values: the record is dropped.
  BeginCG(probe0, kGroup, t0, 60, 4);
  // The wide record is dropped alone: "ok" from the same group is stored, which gives flushed=1
  // dropped=1.
  Records(probe0, t0, {{"ok", {1}}, {"wide", tooMany}});
  probe0.EndCG(kGroup);
  // The store counts from t0 - 50 and has 60 intervals, 0 to 59. This stamp is 3650 seconds after
  // the epoch and would need interval 60. The engine flush is still the one opened at t0, so no
  // new slice is begun for it.
  BeginCG(probe0, kGroup, t0 + 3600, 60, 4);
  Records(probe0, t0 + 3600, {{"late", {1}}});
  probe0.EndCG(kGroup);
  probe0.EndEngineFlush(0, t0);
  EXPECT_TRUE(tree.WaitForLog("CG-FLUSH record of key wide refused: 33 values, at most 32")) << tree.Log();
  EXPECT_TRUE(tree.WaitForLog(std::string(kGroup) + " flushed=1  dropped=1")) << tree.Log();
  EXPECT_TRUE(
      tree.WaitForLog("Error creating TrfStreamerDB = DB Interval out of bounds ts=" + std::to_string(t0 + 3600)));
  EXPECT_TRUE(tree.WaitForLog(std::string(kGroup) + " flushed=0  dropped=1")) << tree.Log();
  const std::vector<std::string> lines = Lines(ReadStore(LayerDir("c-", kGroup)));
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), std::vector<std::string>{"0 ok 1"});
}

TEST_F(FlushdCounterGroup, EverySliceWindowStoresThePluginDefaultsAndWideHashes) {
  struct Case {
    const char* window;
    int64_t bucket, bits;
    const char* header;  // nhashbits nhashmask nslots maxintervals interval_secs
  };
  // The interval count is the longest slice divided by the bucket: 25 * 3600 / 5 = 18000 for a
  // day, 3600 / 1 = 3600 and 3600 / 60 = 60 for an hour. 17 bits give 2^17 = 131072 slots and the
  // mask 131071.
  const Case cases[] = {
      {"daily", 5, 8, "8 255 256 18000 5"},  // a day of 25 hours at the end of summer time
      {"hourly", 1, 8, "8 255 256 3600 1"},
      {"hourly", 60, 17, "17 131071 131072 60 60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + std::to_string(c.bucket) + " s, " + std::to_string(c.bits) + " bits");
    tree.Set("StatsEngine/SlicePolicy/SliceWindow", c.window);
    // The old slices must go before the next start. LayerDir takes the first slice of the catalog,
    // and an existing store would keep the parameters of the previous case.
    CommandOutput("rm -rf '" + tree.trafficRoot + "' && mkdir -p '" + tree.trafficRoot + "'");
    Start();
    FlusherSender probe0(tree.endpoint, "probe0");
    probe0.OpenEngine(0);
    probe0.BeginEngineFlush(0, t0);
    BeginCG(probe0, kGroup, t0, c.bucket, c.bits);
    Records(probe0, t0, {{"10.0.0.1", {7, 8}}});
    probe0.EndCG(kGroup);
    probe0.EndEngineFlush(0, t0);
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH")) << tree.Log();
    Stop();
    EXPECT_EQ(tree.Log().find("refused"), std::string::npos) << tree.Log();
    const std::vector<std::string> lines = Lines(ReadStore(LayerDir("c-", kGroup)));
    ASSERT_EQ(lines.size(), 2u) << ReadStore(LayerDir("c-", kGroup));
    // The spaces on both sides make the match start and end at whole fields, so "8 255" cannot
    // match inside "18 255".
    EXPECT_NE(lines[0].find(std::string(" ") + c.header + " "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "0 10.0.0.1 7,8");
    // The logs are removed between cases, otherwise the next wait would be met at once by the
    // END-ENGINE-FLUSH line of this run.
    CommandOutput("rm -f '" + tree.logDir + "'/*");
  }
}

TEST_F(FlushdCounterGroup, TheLastHourOfAMonthOf31DaysIsStored) {
  tree.Set("StatsEngine/SlicePolicy/SliceWindow", "monthly");
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  // The first flush comes at the very start of the month, so interval numbers are hours of the
  // month. 23:00 on the 31st is hour 30 * 24 + 23 = 743, the last of 31 * 24 = 744.
  const int64_t first = DateSeconds("2026-03-01 00:00:00", "UTC"), last = DateSeconds("2026-03-31 23:00:00", "UTC");
  for (int64_t ts : {first, last}) {
    probe0.BeginEngineFlush(0, ts);
    BeginCG(probe0, kGroup, ts, 3600, 8);
    Records(probe0, ts, {{"k", {ts == first ? 1 : 2}}});
    probe0.EndCG(kGroup);
    probe0.EndEngineFlush(0, ts);
  }
  // Both flushes must be finished before the stop, since the second one fills the interval under
  // test.
  ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 2)) << tree.Log();
  Stop();
  const std::vector<std::string> lines = Lines(ReadStore(LayerDir("c-", kGroup)));
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), (std::vector<std::string>{"0 k 1", "743 k 2"}))
      << tree.Log();
}

TEST_F(FlushdCounterGroup, ALateFlushIntoAStoredMinuteAddsToItAndTheMarkerStays) {
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  // One call is a complete engine flush with a single group in it, and so adds one
  // END-ENGINE-FLUSH line to the count awaited below.
  const auto flush = [&](int64_t ts, const std::vector<std::pair<std::string, std::vector<int64_t>>>& records) {
    probe0.BeginEngineFlush(0, ts);
    BeginCG(probe0, kGroup, ts, 60, 10);
    Records(probe0, ts, records);
    probe0.EndCG(kGroup);
    probe0.EndEngineFlush(0, ts);
  };
  flush(t0, {{"a", {1, 100}}, {"b", {2}}, {"c", {3}}, {"d", {4}}, {"e", {5}}});
  flush(t0 + 60, {{"a", {10}}});
  flush(t0 + 120, {{"a", {20}}});
  // An engine restarted within the first minute flushes it once more.
  flush(t0 + 5, {{"a", {1000, 1}}, {"f", {6}}});
  flush(t0 + 180, {{"a", {30}}});
  ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 5)) << tree.Log();
  Stop();
  const std::vector<std::string> lines = Lines(ReadStore(LayerDir("c-", kGroup)));
  ASSERT_FALSE(lines.empty());
  // The last-interval marker reads 3 after the final flush. The late write to interval 0 must not
  // stop the store from moving on.
  EXPECT_NE(lines[0].find(" 60 60 0 3 "), std::string::npos) << lines[0];  // intervals 0 to 3
  std::vector<std::string> records(lines.begin() + 1, lines.end());
  std::sort(records.begin(), records.end());
  // Values are added position by position: 1 + 1000 and 100 + 1 give "1001,101". Key f is new to
  // the minute, and b to e keep their values although the late flush did not mention them. Within
  // a single flush, by contrast, a repeated key stays as two records.
  EXPECT_EQ(records, (std::vector<std::string>{"0 a 1001,101", "0 b 2", "0 c 3", "0 d 4", "0 e 5", "0 f 6",
                                               "1 a 10", "2 a 20", "3 a 30"}));
}

// An engine flush brings each closed bucket stamped with its end: a group whose buckets are shorter than the
// flush has several of a key in it (none for a second without traffic), and a flush that comes after idle
// minutes brings the last busy minute's bucket. Each is stored in the interval of its end, where the
// query stamps it, and the store of the slice's first flush counts from its earliest bucket.
TEST_F(FlushdCounterGroup, EachBucketIsStoredInTheIntervalOfItsEnd) {
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  // This is the full minute, 10:05:00, so the bucket ends below are easy to read as offsets from
  // it.
  const int64_t minute = t0 - 50;
  const std::string shortBuckets = "{61111111-2222-4333-8444-555555555555}";
  probe0.BeginEngineFlush(0, minute + 62);
  BeginCG(probe0, shortBuckets, minute + 62, 10, 8);
  // There is no bucket ending at 40, so interval 3 must stay empty and the later buckets must not
  // move up into it.
  for (int64_t end : {10, 20, 30, 50, 60}) Records(probe0, minute + end, {{"a", {end}}});
  Records(probe0, minute + 60, {{"b", {1}}});
  probe0.EndCG(shortBuckets);
  probe0.EndEngineFlush(0, minute + 62);
  // Three idle minutes later: the minute that ended at minute + 60 reaches the hub with the next packet's flush.
  probe0.BeginEngineFlush(0, minute + 242);
  BeginCG(probe0, kGroup, minute + 242, 60, 8);
  // The record is stamped with the end of the busy minute, 182 seconds before the stamp of the
  // flush that brings it.
  Records(probe0, minute + 60, {{"k", {2}}});
  probe0.EndCG(kGroup);
  probe0.EndEngineFlush(0, minute + 242);
  ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 2)) << tree.Log();
  Stop();
  // With 10 second buckets the epoch is minute + 10, so the bucket ending at 60 is interval (60 -
  // 10) / 10 = 5. The idle group's epoch is its one record's minute + 60, not the flush time
  // minute + 242, which puts the record in interval 0.
  const struct {
    std::string guid;
    int64_t epoch;
    std::vector<std::string> records;
  } stores[] = {
      {shortBuckets, minute + 10, {"0 a 10", "1 a 20", "2 a 30", "4 a 50", "5 a 60", "5 b 1"}},
      {kGroup, minute + 60, {"0 k 2"}},
  };
  for (const auto& store : stores) {
    SCOPED_TRACE(store.guid);
    const std::vector<std::string> lines = Lines(ReadStore(LayerDir("c-", store.guid)));
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(" " + std::to_string(store.epoch) + " size="), std::string::npos) << lines[0];
    std::vector<std::string> records(lines.begin() + 1, lines.end());
    std::sort(records.begin(), records.end());
    EXPECT_EQ(records, store.records);
  }
}

TEST_F(FlushdCounterGroup, AnEngineFlushStampWithoutALocalTimeIsRefused) {
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  // The year of this time does not fit the int that struct tm keeps it in, so the conversion to
  // local time fails.
  const int64_t absurd = std::numeric_limits<int64_t>::max();
  // The bad flush goes first on the same connection, so the good one after it shows that the
  // refusal left no state behind.
  for (int64_t ts : {absurd, t0}) {
    probe0.BeginEngineFlush(0, ts);
    BeginCG(probe0, kGroup, ts, 60, 8);
    Records(probe0, ts, {{ts == t0 ? "ok" : "absurd", {1}}});
    probe0.EndCG(kGroup);
    probe0.EndEngineFlush(0, ts);
  }
  // The refused flush logs its end line as well, which is why two are awaited.
  ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 2)) << tree.Log();
  EXPECT_TRUE(tree.WaitForLog("BEGIN-ENGINE-FLUSH refused: time stamp " + std::to_string(absurd) +
                              " cannot be broken down into local time; the flush's records are dropped"))
      << tree.Log();
  // One slice, the valid flush's, holding only its record.
  EXPECT_EQ(tree.Catalog("SELECT FIRST_FLUSH_TS FROM SLICES"), std::to_string(t0) + "\n");
  const std::vector<std::string> lines = Lines(ReadStore(LayerDir("c-", kGroup)));
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), std::vector<std::string>{"0 ok 1"});
}

TEST_F(FlushdCounterGroup, ADamagedOffsetsTableIsSetAsideAndItsStoreStartsAnew) {
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  for (int n = 0; n < 2; ++n) {
    const int64_t ts = t0 + 60 * n;
    probe0.BeginEngineFlush(0, ts);
    BeginCG(probe0, kGroup, ts, 60, 10);
    Records(probe0, ts, {{"k" + std::to_string(n), {n}}});
    probe0.EndCG(kGroup);
    probe0.EndEngineFlush(0, ts);
    // Each flush must be finished before the next step: the first so that its table exists and can
    // be damaged, the second so that its result can be read.
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", n + 1)) << tree.Log();
    if (n > 0) break;
    // A table of full length whose header a crash left zero.
    const std::string table = LayerDir("c-", kGroup) + "/bfilters.tbl";
    // The file keeps its length and loses its contents, so a check of the size alone would accept
    // it.
    WriteFile(table + ".torn", std::string(std::filesystem::file_size(table), '\0'));
    // The rename swaps the name in one step. Overwriting the table in place would instead change
    // the file under a daemon that still has it open.
    ASSERT_EQ(rename((table + ".torn").c_str(), table.c_str()), 0);
  }
  // The log line is matched up to ".malformed." and the rest of the new name is left open.
  EXPECT_TRUE(tree.WaitForLog("holds no valid offsets table, set aside as " + LayerDir("c-", kGroup) +
                              "/bfilters.tbl.malformed."))
      << tree.Log();
  // The new store counts from the slice's first flush: its record is in interval 1.
  const std::vector<std::string> lines = Lines(ReadStore(LayerDir("c-", kGroup)));
  // The stamp t0 + 60 lies 110 seconds after the epoch t0 - 50, and 110 / 60 gives interval 1.
  // Record k0 was in the table set aside and is no longer read.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), std::vector<std::string>{"1 k1 1"});
}

TEST_F(FlushdCounterGroup, TheMetricsGroupGetsTheFlushDurationRecord) {
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  probe0.BeginEngineFlush(0, t0);
  BeginCG(probe0, kMetricsGroup, t0, 60, 2);
  Records(probe0, t0, {{"x", {5}}});
  probe0.EndCG(kMetricsGroup);
  probe0.EndEngineFlush(0, t0);
  // The count of 1 covers the record sent. The daemon's own record is not part of it.
  ASSERT_TRUE(tree.WaitForLog(std::string("END-CG-FLUSH        ") + kMetricsGroup + " flushed=1")) << tree.Log();
  std::vector<std::string> lines = Lines(ReadStore(LayerDir("c-", kMetricsGroup)));
  // The sort starts after the header line, which has to remain first to be skipped in the
  // comparison.
  std::sort(lines.begin() + 1, lines.end());
  // The added record has the key "fe-f", the first of FlusherMetricKeys, and stands in the same
  // interval as the record sent.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), (std::vector<std::string>{"0 fe-f 0", "0 x 5"}));
}

TEST_F(FlushdCounterGroup, ToppersAndKeysSeenAreRowsOfTheirTables) {
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  probe0.BeginEngineFlush(0, t0);
  Topper(probe0, t0, "early", 1);  // before its Begin: dropped
  // The table name is the meter in two upper-case hexadecimal digits, so 0x81 goes to TOPS_81.
  BeginTop(probe0, 0x81);
  Topper(probe0, t0, "a", 30);
  Topper(probe0, t0, "b", 20);
  // The low 32 bits are 0x80000005, stored as 2147483653 and not as a negative number. The value
  // -4 keeps its sign.
  Topper(probe0, 0x180000005LL, "c", -4);  // a stamp beyond 32 bits keeps its low 32 bits, unsigned
  End(probe0, FLUSHER::Message::END_CGTOP_FLUSH);
  FLUSHER::Message inkeys;
  inkeys.set_command(FLUSHER::Message::BEGIN_CGINKEY_FLUSH);
  inkeys.mutable_begin_cginkey_flush()->set_guid(kGroup);
  // The keys repeat both within a round and between rounds. Six messages must leave two rows, as
  // Key is the table's primary key.
  for (int round = 0; round < 2; ++round) {
    probe0.Send(inkeys);
    for (const char* key : {"k1", "k2", "k1"}) {
      FLUSHER::Message m;
      m.set_command(FLUSHER::Message::CGINKEY_FLUSH);
      m.mutable_cginkey_flush()->set_key(key);
      probe0.Send(m);
    }
    End(probe0, FLUSHER::Message::END_CGINKEY_FLUSH);
  }
  probe0.EndEngineFlush(0, t0);
  ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH")) << tree.Log();
  EXPECT_TRUE(tree.WaitForLog("CGTOP-FLUSH outside its flush in state Stm_INIT: dropped=1")) << tree.Log();
  EXPECT_TRUE(tree.WaitForLog("END-CGTOP-FLUSH     " + std::string(kGroup) + " flushed=3 dropped=0")) << tree.Log();

  const std::string dir = LayerDir("c-", kGroup);
  // Ranks run from 1 in the order sent. The topper dropped before its Begin uses up no rank.
  EXPECT_EQ(Sql(dir + "/0.topi", "SELECT * FROM TOPS_81"),
            "1|" + std::to_string(t0) + "|a|30\n2|" + std::to_string(t0) + "|b|20\n3|2147483653|c|-4\n");
  // All 64 tables exist in the file although a single meter was flushed.
  EXPECT_EQ(Sql(dir + "/0.topi", "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name LIKE 'TOPS_%'"),
            "64\n");
  // The schema text is compared to the last tab, so a change in spacing of the CREATE statement
  // fails here too.
  EXPECT_EQ(Sql(dir + "/0.topi", "SELECT sql FROM sqlite_master WHERE name='TOPS_1F'"),
            "CREATE TABLE TOPS_1F ( Rank\t\tNUMERIC, BucketTS\t\tNUMERIC, Key\t\tVARCHAR, StatVal\t\tNUMERIC)\n");
  EXPECT_EQ(Sql(dir + "/0.inki", "SELECT Key FROM IN_KEYS ORDER BY Key"), "k1\nk2\n");
  EXPECT_EQ(Sql(dir + "/0.inki", "SELECT sql FROM sqlite_master WHERE name='IN_KEYS'"),
            "CREATE TABLE IN_KEYS ( Key\t\tVARCHAR, PRIMARY KEY (Key))\n");
}

// Seen keys go into their table several to a statement: the rows, their row ids (the order a key-space
// query lists them in) and the keys skipped (seen before in the flush, or stored by an earlier flush of the
// slice) must be those of one statement per key, over batch ends and a remainder.
TEST_F(FlushdCounterGroup, SeenKeysKeepTheOrderTheyFirstCameInOverManyKeys) {
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  std::vector<std::string> expected;
  auto flush = [&](int64_t ts, int from, int to) {
    probe0.BeginEngineFlush(0, ts);
    FLUSHER::Message begin;
    begin.set_command(FLUSHER::Message::BEGIN_CGINKEY_FLUSH);
    begin.mutable_begin_cginkey_flush()->set_guid(kGroup);
    probe0.Send(begin);
    for (int i = from; i < to; ++i) {
      // Every seventh key is sent twice in a row, so repeats fall at many positions within a
      // batch.
      for (int again = 0; again < (i % 7 == 0 ? 2 : 1); ++again) {
        FLUSHER::Message m;
        m.set_command(FLUSHER::Message::CGINKEY_FLUSH);
        // 37 and 1000 share no factor, so different i below 1000 give different keys. They do not
        // come in sorted order either: i = 27 gives h999 and i = 28 gives h36, so a table ordered
        // by key would be noticed.
        m.mutable_cginkey_flush()->set_key("h" + std::to_string(i * 37 % 1000));
        probe0.Send(m);
      }
      // The expected list is built one key at a time and keeps the first appearance, across both
      // flushes.
      if (std::find(expected.begin(), expected.end(), "h" + std::to_string(i * 37 % 1000)) == expected.end())
        expected.push_back("h" + std::to_string(i * 37 % 1000));
    }
    End(probe0, FLUSHER::Message::END_CGINKEY_FLUSH);
    probe0.EndEngineFlush(0, ts);
  };
  flush(t0, 0, 150);
  // Keys 140 to 149 are already stored by the first flush and must be skipped. The remaining 71
  // follow the first 150, giving 221 rows.
  flush(t0 + 60, 140, 221);  // ten stored already
  ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 2)) << tree.Log();
  std::string rows;
  for (const std::string& key : expected) rows += key + "\n";
  // Ordering by rowid shows the order of insertion, which ordering by Key would hide.
  EXPECT_EQ(Sql(LayerDir("c-", kGroup) + "/0.inki", "SELECT Key FROM IN_KEYS ORDER BY rowid"), rows);
  EXPECT_EQ(expected.size(), 221u);
}

// The daemon keeps a table file's connection between flushes: a file removed or replaced in between must get
// the later flush's rows all the same, never the file the connection still holds open.
TEST_F(FlushdCounterGroup, AToppersFileRemovedOrReplacedBetweenFlushesTakesTheLaterRows) {
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  // The stamp is t0 for every call, so all flushes share one slice and one toppers file. The
  // argument done is the number of end lines expected in the log so far.
  const auto flush = [&](int64_t meter, const std::string& key, int done) {
    probe0.BeginEngineFlush(0, t0);
    BeginTop(probe0, meter);
    Topper(probe0, t0, key, 1);
    End(probe0, FLUSHER::Message::END_CGTOP_FLUSH);
    probe0.EndEngineFlush(0, t0);
    return tree.WaitForLog("END-ENGINE-FLUSH", done);
  };
  // The "kept" case is the control: it shows that both rows arrive when the file is left alone.
  const struct {
    const char* name;
    void (*change)(const std::string& file);
  } cases[] = {
      {"kept", [](const std::string&) {}},
      {"removed", [](const std::string& file) { ASSERT_EQ(unlink(file.c_str()), 0); }},
      {"replaced",
       [](const std::string& file) {
         // Copy and rename leave the same rows under the same name but in a different file, so a
         // check that the name exists cannot tell the difference.
         std::filesystem::copy_file(file, file + ".copy");
         ASSERT_EQ(rename((file + ".copy").c_str(), file.c_str()), 0);
       }},
  };
  // The count runs on over the cases because one daemon and one log serve them all.
  int done = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keys carry the case name, since rows from earlier cases may still be in the file.
    const std::string first = std::string(c.name) + "-1", second = std::string(c.name) + "-2";
    ASSERT_TRUE(flush(1, first, ++done)) << tree.Log();
    const std::string file = LayerDir("c-", kGroup) + "/0.topi";
    c.change(file);
    ASSERT_TRUE(flush(2, second, ++done)) << tree.Log();
    EXPECT_EQ(Sql(file, "SELECT Key FROM TOPS_02 WHERE Key='" + second + "'"), second + "\n");
    // After a removal the first row is gone with its file, and the new file must have its tables
    // again for the query to answer 0. In the other cases the earlier row must survive.
    EXPECT_EQ(Sql(file, "SELECT COUNT(*) FROM TOPS_01 WHERE Key='" + first + "'"),
              std::string(c.name) == std::string("removed") ? "0\n" : "1\n");
  }
}

TEST_F(FlushdCounterGroup, EachKindsLabelFillsTwentyColumnsAfterTheTag) {
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  probe0.BeginEngineFlush(0, t0);
  // Each kind is opened and closed with no records between, so the end lines all show flushed=0.
  BeginCG(probe0, kGroup, t0, 60, 10);
  probe0.EndCG(kGroup);
  BeginTop(probe0, 2);
  End(probe0, FLUSHER::Message::END_CGTOP_FLUSH);
  FLUSHER::Message inkeys;
  inkeys.set_command(FLUSHER::Message::BEGIN_CGINKEY_FLUSH);
  inkeys.mutable_begin_cginkey_flush()->set_guid(kGroup);
  probe0.Send(inkeys);
  FLUSHER::Message endInkeys;
  endInkeys.set_command(FLUSHER::Message::END_CGINKEY_FLUSH);
  // The end line prints this name, so it has to be set here.
  endInkeys.mutable_end_cginkey_flush()->set_name(kGroup);
  probe0.Send(endInkeys);
  BeginKeys(probe0);
  End(probe0, FLUSHER::Message::END_KEY_UPDATE);
  probe0.EndEngineFlush(0, t0);
  ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH")) << tree.Log();
  const std::string g = kGroup;
  // A piece starts at the tag's closing bracket and two spaces, then pads the label to 20 columns:
  // BEGIN-CG-FLUSH has 14 letters and signs and 6 spaces, BEGIN-CGINKEY-FLUSH has 19 and one
  // space.
  for (const std::string& piece : {
           "]  BEGIN-CG-FLUSH      " + g + "  ts=",
           "]  END-CG-FLUSH        " + g + " flushed=0",
           "]  BEGIN-CGTOP-FLUSH   " + g + " meter=2",
           "]  END-CGTOP-FLUSH     " + g + " flushed=0",
           "]  BEGIN-CGINKEY-FLUSH " + g + ", ",
           "]  END-CGINKEY-FLUSH   flushed=0 " + g,
           "]  BEGIN-KEY-UPDATE    " + g,
           "]  END-KEY-UPDATE      " + g + "  flushed=0",
       })
    EXPECT_NE(tree.Log().find(piece), std::string::npos) << piece << "\n" << tree.Log();
}

TEST_F(FlushdCounterGroup, AResetOrAFailedRowLeavesNoRowOfTheFlush) {
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  probe0.BeginEngineFlush(0, t0);
  BeginTop(probe0, 2);
  Topper(probe0, t0, "kept", 1);
  End(probe0, FLUSHER::Message::END_CGTOP_FLUSH);
  BeginTop(probe0, 2);
  Topper(probe0, t0, "lost", 2);
  // Opening the engine again in the middle of the topper group resets the state, and the open
  // group must be rolled back. "kept" was closed by its End and stays.
  probe0.OpenEngine(0);  // cuts the flush off
  probe0.BeginEngineFlush(0, t0);
  // The file's groups of one engine flush: the failed one takes none of the others with it.
  for (const auto& [meter, key] : {std::pair<int64_t, const char*>{1, "before"}, {0x40, "none"}, {3, "after"}}) {
    BeginTop(probe0, meter);  // a meter without a table (0x40) fails its Prepare
    Topper(probe0, t0, key, 3);
    End(probe0, FLUSHER::Message::END_CGTOP_FLUSH);
  }
  probe0.EndEngineFlush(0, t0);
  ASSERT_TRUE(tree.WaitForLog("no such table: TOPS_40")) << tree.Log();
  // One end line is enough, because the first engine flush was cut off and never sent its end.
  ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH")) << tree.Log();
  EXPECT_TRUE(tree.WaitForLog("ResetState: State not clean Resetting current state=2[Stm_Topper]"));
  const std::string file = LayerDir("c-", kGroup) + "/0.topi";
  // Both "kept" and "lost" were meant for TOPS_02, so a missing roll-back would show as a second
  // row.
  EXPECT_EQ(Sql(file, "SELECT Key FROM TOPS_02"), "kept\n");
  EXPECT_EQ(Sql(file, "SELECT Key FROM TOPS_01 UNION ALL SELECT Key FROM TOPS_03"), "before\nafter\n");
}

TEST_F(FlushdCounterGroup, KeyLabelsAndAttributesLandInThePersistTable) {
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  probe0.BeginEngineFlush(0, t0);
  Label(probe0, "stray", "x", nullptr);  // before its Begin: dropped
  BeginKeys(probe0);
  Label(probe0, "a", "label-a", nullptr);
  Label(probe0, "b", nullptr, "desc-b");
  Label(probe0, "b", "label-b", nullptr);
  Label(probe0, "c", "old", "old");
  // This update has neither field. It still counts as a key message in the total of the first
  // update.
  Label(probe0, "c", nullptr, nullptr);
  Attribute(probe0, "a", "os", "linux");
  // The same attribute of the same key is set again, and the later value must replace the first in
  // one row.
  Attribute(probe0, "a", "os", "bsd");
  End(probe0, FLUSHER::Message::END_KEY_UPDATE);
  BeginKeys(probe0);
  // The second update gives a description only. It must join the label stored by the first update,
  // while both fields of c are replaced.
  Label(probe0, "a", nullptr, "desc-a");
  Label(probe0, "c", "new", "newer");
  End(probe0, FLUSHER::Message::END_KEY_UPDATE);
  probe0.EndEngineFlush(0, t0);
  ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH")) << tree.Log();
  EXPECT_TRUE(tree.WaitForLog("KEY-UPDATE outside its flush in state Stm_INIT: dropped=1")) << tree.Log();
  // Five label messages and two attributes make 7. The stray label sent before the Begin is
  // counted on its own line above.
  EXPECT_TRUE(tree.WaitForLog("END-KEY-UPDATE      " + std::string(kGroup) + "  flushed=7 dropped=0")) << tree.Log();

  // Labels are kept under persist and not in a slice directory, so the path does not come from
  // LayerDir.
  const std::string file = tree.trafficRoot + "/persist/c-" + std::string(kGroup).substr(1, 36) + ".SQT";
  // quote() prints NULL without quotes and text with them, so an unset field cannot pass for an
  // empty one.
  EXPECT_EQ(Sql(file, "SELECT Key, quote(UserLabel), quote(UserDescription) FROM KEYS ORDER BY Key"),
            "a|'label-a'|'desc-a'\nb|'label-b'|'desc-b'\nc|'new'|'newer'\n");
  EXPECT_EQ(Sql(file, "SELECT KEY, ATTR_NAME, ATTR_VALUE, quote(TS_MODIFIED) FROM KEY_ATTRIBUTES"), "a|os|bsd|NULL\n");
  // Ordering by rowid lists the tables in the order they were made.
  EXPECT_EQ(Sql(file, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid"),
            "KEYS\nSHITLIST\nKEY_ATTRIBUTES\n");
}

TEST_F(FlushdCounterGroup, AKeyUpdateLockHeldPastItsTimeIsTakenOver) {
  // One second keeps the wait for the takeover short. It has to be set before Start writes the
  // configuration.
  tree.Set("StatsEngine/KeyUpdateLockSeconds", "1");
  Start();
  FlusherSender probe0(tree.endpoint, "probe0"), probe2(tree.endpoint, "probe2");
  for (FlusherSender* s : {&probe0, &probe2}) {
    s->OpenEngine(0);
    s->BeginEngineFlush(0, t0);
  }
  BeginKeys(probe0);  // and probe0 goes silent
  // The two senders use separate connections, whose messages have no fixed order between them.
  // Waiting here makes certain that probe0 holds the lock before probe2 asks for it.
  ASSERT_TRUE(tree.WaitForLog("[LAYERF][I.0-L.0:probe0]  BEGIN-KEY-UPDATE")) << tree.Log();
  BeginKeys(probe2);
  Label(probe2, "k", "from-2", nullptr);
  End(probe2, FLUSHER::Message::END_KEY_UPDATE);
  ASSERT_TRUE(tree.WaitForLog("key-update lock held by [LAYERF][I.0-L.0:probe0]   for more than 1 s: taken over"))
      << tree.Log();
  // The new holder must have finished before the old one speaks again, so that the final table
  // shows whether the late label was kept out.
  ASSERT_TRUE(tree.WaitForLog("[LAYERF][I.0-L.2:probe2]  END-KEY-UPDATE")) << tree.Log();
  // The old holder's next key message finds its lock gone and rolls its update back.
  Label(probe0, "k", "from-0", nullptr);
  End(probe0, FLUSHER::Message::END_KEY_UPDATE);
  ASSERT_TRUE(tree.WaitForLog("key-update lock lost after its hold time")) << tree.Log();
  const std::string file = tree.trafficRoot + "/persist/c-" + std::string(kGroup).substr(1, 36) + ".SQT";
  // A single row with the new holder's label shows that nothing of the old holder's update was
  // stored for the same key.
  EXPECT_EQ(Sql(file, "SELECT UserLabel FROM KEYS"), "from-2\n");
}

}  // namespace
}  // namespace veltor::test
