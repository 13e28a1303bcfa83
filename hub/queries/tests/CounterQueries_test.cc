// Counter queries end to end: FLUSHER messages pushed into the built veltor_flushd on three operator
// instances, then VRP requests to the built veltor_vrpd from the outside Python client. Every expectation
// is computed from what was sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "common/FileUtils.h"
#include "common/tests/support/TestSupport.h"
#include "hub/queries/tests/support/QueryHub.h"
#include "hub/stores/TrfCacheDB.h"

namespace veltor::test {
namespace {

// Drives the running daemons through a fixture that records each value it sends in sent and works
// out the expected replies from that record. A test first sets configuration, then calls
// SendTraffic, or starts the hub and flushes its own rows, waits until the log shows the expected
// number of finished flushes, and only then compares replies. The last but one test is the
// exception, since it queries while the flushes are still running. Some tests also edit the slice
// directories between queries, to show which file an answer was read from.
constexpr const char* kGroup = "{6A1C2E3F-0B4D-4E5F-8A9B-0C1D2E3F4A5B}";
// The group total travels as an ordinary row under this key, so the helpers that aggregate keys
// also work for it. It is the one key here that several instances hold, which makes it the test of
// merging.
constexpr const char* kTotals = "SYS:GROUP_TOTALS";
// Five one-minute buckets make 300 s, the length of one topper commit interval in the group's
// configuration below.
constexpr int kMinutes = 5;

using Values = std::vector<int64_t>;

// One entry of a topper list as the reply carries it.
struct Topper {
  std::string key;
  int64_t sum, max, min, avg;
  // Compares all five fields, so an expected list also pins the order, maximum, minimum and
  // average, not just keys and sums.
  bool operator==(const Topper&) const = default;
};

// GoogleTest finds this operator when an EXPECT_EQ on toppers fails and prints sum/max/min/avg in
// place of raw bytes.
std::ostream& operator<<(std::ostream& os, const Topper& t) {
  return os << t.key << " " << t.sum << "/" << t.max << "/" << t.min << "/" << t.avg;
}

// Keeps the reply's order, which the sorting tests depend on. An error reply has no topper
// response set, and protobuf then hands out an empty default, so the result is an empty list;
// callers stream ErrorOf to tell the two apart.
std::vector<Topper> Toppers(const VRP::Message& reply) {
  std::vector<Topper> out;
  for (const VRP::KeyT& k : reply.counter_group_topper_response().keys())
    out.push_back({k.key(), k.metric(), k.metric_max(), k.metric_min(), k.metric_avg()});
  return out;
}

class CounterQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    // 10:05:00 lies on a 300 s boundary, so the minutes 10:05 to 10:09 fall into a single topper
    // window and stay within one hour.
    t0 = DateSeconds("2026-03-10 10:05:00", "UTC");
    // Registers the group before the hub starts: 60000 ms buckets, a 300 s topper interval, and
    // two meters, bytes as 0 and packets as 1. The order of the meters is the order of the numbers
    // in Values.
    hub.ConfigSql(std::string("INSERT INTO VELTOR_COUNTER_GROUPS (CounterGUID, Name, TopNCommitIntervalSecs, "
                              "BucketSizeMS, RowStatus) VALUES ('") +
                  kGroup +
                  "', 'hosts under test', 300, 60000, 'Active');"
                  "INSERT INTO VELTOR_CTL_COUNTERVARS (ItemGUID, SubItem, VarType, TopNCount, Name, Description, "
                  "Units) VALUES ('" +
                  kGroup + "', 0, 2, 100, 'bytes', 'Bytes', 'B'), ('" + kGroup +
                  "', 1, 4, 100, 'packets', 'Packets', 'p');");
    // Three keys per instance, picked by the hash the query daemon uses.
    int perInstance[QueryHub::kInstances] = {};
    // Tries C0.A8.01.01, C0.A8.01.02 and so on, skipping a key whose instance already has three.
    // The loop ends only when every instance has its three, so the keys stay in ascending order
    // but their owners are interleaved; use owners, not the index, to find a key's instance.
    for (int n = 1; keys.size() < 3 * QueryHub::kInstances; ++n) {
      char key[32];
      snprintf(key, sizeof key, "C0.A8.01.%02X", n);
      const int owner = hub.InstanceOf(key);
      if (perInstance[owner] == 3) continue;
      ++perInstance[owner];
      keys.push_back(key);
      owners[key] = owner;
    }
  }

  // Stopping is part of the test: daemons that do not stop properly fail it, with the log as the
  // message.
  void TearDown() override { EXPECT_TRUE(hub.Stop()) << hub.tree.Log(); }

  // Bytes and packets of key k in minute m: distinct sums, and a spread inside each key's series.
  static Values Sample(size_t k, int m) {
    // The factor 3 shuffles the minutes so that bytes neither rise nor fall steadily: key 0 sends
    // 1000, 1111, 1037, 1148, 1074, which makes sum 5370, maximum 1148, minimum 1000 and average
    // 1074. The next key's sum is 5000 higher, so no two keys tie. Packets simply rise, 1 to 5 for
    // key 0.
    return {static_cast<int64_t>(1000 * (k + 1) + 37 * ((m * 3) % kMinutes)), static_cast<int64_t>(k + 1 + m)};
  }

  // Five minutes of traffic and meter-0 top and bottom lists, each key to its own instance and the group
  // total to every instance.
  void SendTraffic() {
    // Settings a test wants at start-up must be made before this call. Because the wait below is a
    // fatal assertion that only leaves this method, callers wrap it in ASSERT_NO_FATAL_FAILURE.
    hub.Start();
    // The engine id of an engine flush is the operator instance whose slices the flush daemon writes.
    for (int i = 0; i < QueryHub::kInstances; ++i) hub.senders[i]->OpenEngine(i);
    for (int m = 0; m < kMinutes; ++m) {
      const int64_t ts = t0 + 60 * m;
      for (int i = 0; i < QueryHub::kInstances; ++i) {
        std::vector<std::pair<std::string, Values>> rows;
        Values total = {0, 0};
        for (size_t k = 0; k < keys.size(); ++k) {
          // A key goes only to the instance the query daemon's hash names. Sent elsewhere it could
          // not stand for the sharing of keys that the expectations assume.
          if (owners[keys[k]] != i) continue;
          rows.emplace_back(keys[k], Sample(k, m));
          total[0] += rows.back().second[0];
          total[1] += rows.back().second[1];
        }
        // The total is added after the keys, so it covers just this instance's three keys; the sum
        // over all instances exists only after the query side has merged them.
        rows.emplace_back(kTotals, total);
        for (const auto& [key, values] : rows) sent[i][key].emplace_back(ts, values);
        Flush(*hub.senders[i], i, ts, rows);
      }
    }
    // Waits for 5 minutes times the number of instances, one log line per flush. Sending returns
    // before the daemons have written, so a query issued without this wait could see fewer
    // minutes.
    ASSERT_TRUE(hub.tree.WaitForLog("END-ENGINE-FLUSH", kMinutes * QueryHub::kInstances)) << hub.tree.Log();
  }

  // Sends one complete engine flush: the values of each row, then the topper lists, all between
  // the begin and end messages. Each row needs at least one value, because the lists read
  // values[0].
  static void Flush(FlusherSender& s, int engine, int64_t ts,
                    const std::vector<std::pair<std::string, Values>>& rows) {
    s.BeginEngineFlush(engine, ts);
    s.BeginCG(kGroup, ts);
    for (const auto& [key, values] : rows) {
      FLUSHER::Message m;
      m.set_command(FLUSHER::Message::CG_FLUSH);
      m.mutable_cg_flush()->set_timestamp(ts);
      m.mutable_cg_flush()->set_key(key);
      for (int64_t v : values) m.mutable_cg_flush()->add_values(v);
      s.Send(m);
    }
    s.EndCG(kGroup);
    // Bit 0x80 selects the bottom list of the same meter, so both lists carry the meter 0 value of
    // each row. The rows go out unsorted and uncut; ranking is left to the receiving side.
    for (int meter : {0, 0x80}) {
      FLUSHER::Message b;
      b.set_command(FLUSHER::Message::BEGIN_CGTOP_FLUSH);
      b.mutable_begin_cgtop_flush()->set_guid(kGroup);
      b.mutable_begin_cgtop_flush()->set_meter(meter);
      s.Send(b);
      for (const auto& [key, values] : rows) {
        FLUSHER::Message m;
        m.set_command(FLUSHER::Message::CGTOP_FLUSH);
        m.mutable_cgtop_flush()->set_timestamp(ts);
        m.mutable_cgtop_flush()->set_key(key);
        m.mutable_cgtop_flush()->set_value(values[0]);
        s.Send(m);
      }
      FLUSHER::Message e;
      e.set_command(FLUSHER::Message::END_CGTOP_FLUSH);
      e.mutable_end_cgtop_flush()->set_guid(kGroup);
      s.Send(e);
    }
    s.EndEngineFlush(engine, ts);
  }

  // Meter 0 of a key on one instance, as one slice file aggregates it; a resolution copy's maximum, minimum
  // and average are divided by its scale.
  Topper Aggregate(int instance, const std::string& key, int64_t scale = 1) const {
    // The at() lookups keep this method const and throw for a key that was never sent to that
    // instance, instead of quietly aggregating an empty series.
    const auto& series = sent.at(instance).at(key);
    // The extremes start at the opposite ends of the range so that the first sample replaces both.
    Topper t{key, 0, INT64_MIN, INT64_MAX, 0};
    for (const auto& [ts, values] : series) {
      t.sum += values[0];
      t.max = std::max(t.max, values[0]);
      t.min = std::min(t.min, values[0]);
    }
    // Divides in two integer steps and leaves the sum unscaled. With scale 2, key 0 keeps sum 5370
    // while 1148/1000/1074 become 574/500/537.
    t.avg = t.sum / static_cast<int64_t>(series.size()) / scale;
    t.max /= scale;
    t.min /= scale;
    return t;
  }

  // Every key and the group total merged over the instances: the total's average is the mean of theirs.
  std::vector<Topper> Expected(int64_t scale = 1) const {
    std::vector<Topper> all;
    // A key lives on one instance, so its aggregate needs no merging.
    for (const std::string& key : keys) all.push_back(Aggregate(owners.at(key), key, scale));
    Topper total{kTotals, 0, INT64_MIN, INT64_MAX, 0};
    for (int i = 0; i < QueryHub::kInstances; ++i) {
      const Topper t = Aggregate(i, kTotals, scale);
      // Sums add up, but the maximum is the largest per-instance total, not the maximum of a
      // summed series. For sums of 10 and 20 whose maxima are 4 and 7, the merged entry has sum 30
      // and maximum 7.
      total.sum += t.sum;
      total.max = std::max(total.max, t.max);
      total.min = std::min(total.min, t.min);
      total.avg += t.avg;
    }
    total.avg /= QueryHub::kInstances;
    all.push_back(total);
    return all;
  }

  // The window ends one second before the sixth minute, so it covers exactly the five minutes
  // sent. The text in more is pasted into the request unchanged and must already be valid protobuf
  // text, escapes included.
  std::string TopperRequest(int meter, int maxitems, const std::string& more = "") const {
    return "command: COUNTER_GROUP_TOPPER_REQUEST counter_group_topper_request { counter_group: \"" +
           std::string(kGroup) + "\" meter: " + std::to_string(meter) + " maxitems: " + std::to_string(maxitems) +
           " time_interval { " + Interval(t0, t0 + 60 * kMinutes - 1) + " } " + more + " }";
  }
  // Asks for an hour on either side of t0, so a sample written outside the five minutes would show
  // up in the reply as an extra entry.
  std::string ItemRequest(const std::string& key, int volumesOnly, const std::string& more = "") const {
    return "command: COUNTER_ITEM_REQUEST counter_item_request { counter_group: \"" + std::string(kGroup) +
           "\" key { key: \"" + key + "\" } time_interval { " + Interval(t0 - 3600, t0 + 3600) +
           " } volumes_only: " + std::to_string(volumesOnly) + " " + more + " }";
  }
  // Layer 0 of the group in the one slice of an instance.
  std::string LayerDir(int instance) const {
    // Works only while the instance has a single slice; with several, the query would return
    // several names separated by newlines and the path would be useless.
    std::string name = hub.tree.Catalog("SELECT NAME FROM SLICES WHERE OPERINSTANCE=" + std::to_string(instance));
    // Removes the newline that ends the catalog output. An empty result stays empty, because npos
    // + 1 wraps to 0.
    name.erase(name.find_last_not_of("\n") + 1);
    const std::string guid(kGroup);
    // The directory name uses the GUID without its braces, hence the substring from 1 that is two
    // characters shorter.
    return hub.tree.trafficRoot + "/oper/" + std::to_string(instance) + "/" + name + "/c-" +
           guid.substr(1, guid.size() - 2) + ".SQT/layer.0";
  }

  QueryHub hub;
  int64_t t0 = 0;
  std::vector<std::string> keys;
  std::map<std::string, int> owners;
  // instance -> key -> (bucket time, values)
  std::map<int, std::map<std::string, std::vector<std::pair<int64_t, Values>>>> sent;
};

}  // namespace

TEST_F(CounterQueries, ToppersAreTheLargestSumsOverEveryInstanceWithTheGroupTotalMerged) {
  ASSERT_NO_FATAL_FAILURE(SendTraffic());
  std::vector<Topper> expected = Expected();
  std::stable_sort(expected.begin(), expected.end(), [](const Topper& a, const Topper& b) { return a.sum > b.sum; });

  // The list sorted above starts with the group total, the sum of all keys, followed by the
  // largest keys. One request cuts the list and the other asks for more entries than exist.
  const std::vector<VRP::Message> replies = hub.Query({TopperRequest(0, 3), TopperRequest(0, 100)});
  ASSERT_EQ(replies[0].command(), VRP::Message::COUNTER_GROUP_TOPPER_RESPONSE) << ErrorOf(replies[0]);
  EXPECT_EQ(replies[0].counter_group_topper_response().counter_group(), kGroup);
  EXPECT_EQ(replies[0].counter_group_topper_response().meter(), 0);
  EXPECT_FALSE(replies[0].counter_group_topper_response().has_spare_4());
  // A limit of 3 gives four entries: the group total and three keys.
  EXPECT_EQ(Toppers(replies[0]), std::vector<Topper>(expected.begin(), expected.begin() + 4));
  EXPECT_EQ(Toppers(replies[1]), expected);
  // Labels are resolved by default: without a label of its own a key is named by its readable form.
  for (const VRP::KeyT& k : replies[1].counter_group_topper_response().keys()) {
    if (k.key() == kTotals) continue;
    // The key prefix C0.A8.01. is nine characters long, so substr(9) is the last byte in hex: 0A
    // becomes 10 and the readable form 192.168.1.10.
    EXPECT_EQ(k.readable(), "192.168.1." + std::to_string(std::stoi(k.key().substr(9), nullptr, 16)));
    EXPECT_EQ(k.label(), k.readable());
  }
}

TEST_F(CounterQueries, ResolutionCopiesAreScaledAndACopyThatWouldScaleByZeroIsRefused) {
  hub.tree.Set("DBTasks/Rebucketizer/Resolutions",
               "<Resolution><ID>1</ID><BucketSize>300</BucketSize><TopperBucketSize>120</TopperBucketSize>"
               "<ThresholdDays>0</ThresholdDays></Resolution>");
  ASSERT_NO_FATAL_FAILURE(SendTraffic());
  // Both directories get the same unaltered topper file, so the stored numbers cannot explain a
  // difference between replies; only the configured scale can. Both exist from the start, although
  // resol.3 is not configured until later.
  for (int i = 0; i < QueryHub::kInstances; ++i)
    for (const char* copy : {"resol.1", "resol.3"})
      CommandOutput("mkdir '" + LayerDir(i) + "/" + copy + "' && cp '" + LayerDir(i) + "/0.topi' '" + LayerDir(i) +
                    "/" + copy + "/'");
  std::vector<Topper> expected = Expected();
  std::stable_sort(expected.begin(), expected.end(), [](const Topper& a, const Topper& b) { return a.sum > b.sum; });
  // Against 300 s, a topper bucket of 120 s would give the integer scale 120 / 300 = 0. The
  // refused copy must leave the answer as the raw files give it, hence the unscaled expectation.
  EXPECT_EQ(Toppers(hub.Query(TopperRequest(0, 100))), expected);
  EXPECT_TRUE(hub.tree.WaitForLog("Resolution ID=1 refused: TopperBucketSize 120 is below 300 s"));

  // Read per request: a copy of 600-second topper buckets halves the maxima, minima and averages.
  hub.tree.Set("DBTasks/Rebucketizer/Resolutions",
               "<Resolution><ID>3</ID><BucketSize>300</BucketSize><TopperBucketSize>600</TopperBucketSize>"
               "<ThresholdDays>0</ThresholdDays></Resolution>");
  // The hub is already running, so the new setting has to be written out before the next request.
  // No restart follows, which is what shows that it is read per request.
  hub.tree.Write();
  // 600 / 300 gives scale 2; sums stay as they are, so the order of the list does not change.
  expected = Expected(2);
  std::stable_sort(expected.begin(), expected.end(), [](const Topper& a, const Topper& b) { return a.sum > b.sum; });
  EXPECT_EQ(Toppers(hub.Query(TopperRequest(0, 100))), expected);
}

// The hub's own tasks on the slices: packing changes no answer; the rebucketing's copies give the toppers'
// sums (one window of 300 s, so a key's maximum and minimum are its sum), bottom lists, which the copies do
// not hold, still come from the raw files, and a copy directory that does not hold the topper file yet is
// passed over.
TEST_F(CounterQueries, PackedStoresAndResolutionCopiesAnswerAsTheRawFiles) {
  hub.tree.Set("DBTasks/CatTrf/Enable", "true");
  hub.tree.Set("DBTasks/Rebucketizer/Enable", "true");
  hub.tree.Set("DBTasks/Rebucketizer/Resolutions",
               "<Resolution><ID>1</ID><BucketSize>300</BucketSize><TopperBucketSize>300</TopperBucketSize>"
               "<ThresholdDays>0</ThresholdDays></Resolution>");
  ASSERT_NO_FATAL_FAILURE(SendTraffic());
  // Runs a task to its end, at most two minutes, against the same configuration as the daemons.
  // The checks after it rely on its files being complete.
  const auto task = [&](const char* program) {
    CPeerProcess p({std::string(VELTOR_BIN_DIR) + "/" + program, hub.tree.config});
    EXPECT_EQ(p.WaitFor(120000), 0) << program << ": " << p.output();
  };
  // The later checks address these by index: 0 the series of a key, 1 the summary of the merged
  // total, 2 the top list, 3 the bottom list.
  const std::vector<std::string> requests = {ItemRequest(keys[4], 0), ItemRequest(kTotals, 1), TopperRequest(0, 100),
                                             TopperRequest(0x80, 100)};
  // The baseline has to be taken before any directory is touched. Its sizes are checked first,
  // since otherwise two equally empty or failed replies would count as equal.
  const std::vector<VRP::Message> raw = hub.Query(requests);
  ASSERT_EQ(raw[0].counter_item_response().stats_size(), kMinutes) << ErrorOf(raw[0]);
  ASSERT_EQ(Toppers(raw[2]).size(), keys.size() + 1) << ErrorOf(raw[2]);
  for (int i = 0; i < QueryHub::kInstances; ++i) {
    // The daemon marks a slice when it leaves it; these slices stand for left ones.
    WriteFile(MiscUtils::Dirname(MiscUtils::Dirname(LayerDir(i))) + "/s.archivable", "");
    ASSERT_TRUE(MiscUtils::EnsureDirExists(LayerDir(i) + "/resol.1"));
  }
  std::vector<VRP::Message> now = hub.Query(requests);
  // Compares the serialized replies, so a change in any field counts, including ones that no other
  // test looks at.
  for (size_t r = 0; r < requests.size(); ++r) EXPECT_EQ(now[r].SerializeAsString(), raw[r].SerializeAsString()) << "empty copy";

  task("veltor_cattrf");
  // Proves that packing took place; without this file the comparison below would only repeat the
  // raw answer.
  for (int i = 0; i < QueryHub::kInstances; ++i) ASSERT_TRUE(MiscUtils::ValidFile(LayerDir(i) + "/combined.blki"));
  now = hub.Query(requests);
  for (size_t r = 0; r < requests.size(); ++r) EXPECT_EQ(now[r].SerializeAsString(), raw[r].SerializeAsString()) << "packed";

  task("veltor_bucketizer");
  for (int i = 0; i < QueryHub::kInstances; ++i)
    for (const char* file : {"/resol.1/0.topi", "/resol.1/bfilters.tbl"}) ASSERT_TRUE(MiscUtils::ValidFile(LayerDir(i) + file));
  now = hub.Query(requests);
  // The top list, index 2, is left out because its maxima and minima are meant to change; it is
  // compared field by field below.
  for (size_t r : {0, 1, 3}) EXPECT_EQ(now[r].SerializeAsString(), raw[r].SerializeAsString()) << "items and bottom list after rebucketing";
  ASSERT_EQ(Toppers(raw[3]).size(), keys.size() + 1) << ErrorOf(raw[3]);
  const std::vector<Topper> before = Toppers(raw[2]), after = Toppers(now[2]);
  ASSERT_EQ(after.size(), before.size());
  bool anySpread = false;
  for (size_t k = 0; k < before.size(); ++k) {
    EXPECT_EQ(after[k].key, before[k].key);
    EXPECT_EQ(after[k].sum, before[k].sum) << after[k];
    // The total is merged over the instances: its sum adds theirs while its maximum is that of the
    // largest one, so the two differ even with a single window.
    if (after[k].key == kTotals) continue;
    EXPECT_EQ(after[k].max, after[k].sum) << after[k];
    EXPECT_EQ(after[k].min, after[k].sum) << after[k];
    // For key 0 the raw maximum is 1148 and the sum 5370, so a maximum equal to the sum can only
    // have come from the copy. If no key had such a spread, the checks above would pass on the raw
    // files too.
    anySpread |= before[k].max != before[k].sum;
  }
  EXPECT_TRUE(anySpread) << "the raw files and the copies cannot be told apart";
}

TEST_F(CounterQueries, ParallelInstancesGiveTheSameReply) {
  // Set before SendTraffic, which starts the hub. The expectation is computed the same way as for
  // the default setting, so replies must not depend on the order in which instances finish.
  hub.tree.Set("Server/ParallelQueries", "true");
  ASSERT_NO_FATAL_FAILURE(SendTraffic());
  std::vector<Topper> expected = Expected();
  std::stable_sort(expected.begin(), expected.end(), [](const Topper& a, const Topper& b) { return a.sum > b.sum; });
  const std::vector<VRP::Message> replies = hub.Query({TopperRequest(0, 4), TopperRequest(0x40, 4)});
  // Five entries for a limit of 4, the group total again coming on top of the limit.
  EXPECT_EQ(Toppers(replies[0]), std::vector<Topper>(expected.begin(), expected.begin() + 5));
  // A meter whose table no slice file holds (yet) has no toppers.
  EXPECT_EQ(ErrorOf(replies[1]), "");
  EXPECT_EQ(Toppers(replies[1]), std::vector<Topper>{});
}

TEST_F(CounterQueries, BottomListsKeepTheSmallestSumsInAscendingOrder) {
  ASSERT_NO_FATAL_FAILURE(SendTraffic());
  std::vector<Topper> expected = Expected();
  // Ascending order puts the group total last, being the sum of all keys.
  std::stable_sort(expected.begin(), expected.end(), [](const Topper& a, const Topper& b) { return a.sum < b.sum; });
  const VRP::Message reply = hub.Query(TopperRequest(0x80, 2));
  ASSERT_EQ(reply.command(), VRP::Message::COUNTER_GROUP_TOPPER_RESPONSE) << ErrorOf(reply);
  EXPECT_EQ(reply.counter_group_topper_response().meter(), 0x80);
  // A limit of 2 gives three entries here as well, but they are the three smallest keys: the total
  // is too large to be among them.
  EXPECT_EQ(Toppers(reply), std::vector<Topper>(expected.begin(), expected.begin() + 3));
}

TEST_F(CounterQueries, KeyFiltersKeepTheGroupTotalAndPercentilesComeFromTheBuckets) {
  ASSERT_NO_FATAL_FAILURE(SendTraffic());
  // The first two keys by an RE2 pattern that a single quote does not end.
  std::string pattern = "^(" + keys[0] + "|" + keys[1] + ")$|'";
  std::string escaped;
  // Each dot becomes two backslashes and a dot in the request text. Protobuf's text parser reduces
  // that to one backslash, and RE2 then sees a literal dot instead of any character.
  for (char c : pattern) escaped += c == '.' ? std::string("\\\\.") : std::string(1, c);
  const std::vector<VRP::Message> replies =
      hub.Query({TopperRequest(0, 100, "key_filter: \"" + escaped + "\""),
                 TopperRequest(0, 100, "inverse_key_filter: \"" + escaped + "\""),
                 TopperRequest(0, 100, "key_filter: \"(\""),
                 TopperRequest(0, 100, "get_percentile: 0 get_percentile: 50 get_percentile: 100")});
  // Sorts the names, because the filter tests ask which keys remain and not in which order.
  const auto keysOf = [](const VRP::Message& reply) {
    std::vector<std::string> out;
    for (const VRP::KeyT& k : reply.counter_group_topper_response().keys()) out.push_back(k.key());
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> kept = {keys[0], keys[1], kTotals};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(keysOf(replies[0]), kept) << ErrorOf(replies[0]);
  // The inverse filter drops the first two keys and keeps the rest; the group total stays in both
  // directions, though it does not match the pattern.
  std::vector<std::string> rest(keys.begin() + 2, keys.end());
  rest.push_back(kTotals);
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(keysOf(replies[1]), rest) << ErrorOf(replies[1]);
  // Compares only the beginning of the message, as the rest of the text is not fixed here.
  EXPECT_EQ(ErrorOf(replies[2]).rfind("Error handling VRP Request : Invalid RE2 regex in key_filter VRP field ", 0), 0u)
      << ErrorOf(replies[2]);

  ASSERT_EQ(replies[3].command(), VRP::Message::COUNTER_GROUP_TOPPER_RESPONSE) << ErrorOf(replies[3]);
  for (const VRP::KeyT& k : replies[3].counter_group_topper_response().keys()) {
    if (k.key() == kTotals) continue;
    std::vector<int64_t> bytes;
    for (const auto& [ts, values] : sent[owners[k.key()]][k.key()]) bytes.push_back(values[0]);
    std::sort(bytes.begin(), bytes.end());
    ASSERT_EQ(k.percentiles_size(), 2) << k.key();  // 0 is refused, with a warning
    EXPECT_EQ(k.percentiles(0).percentile(), 50);
    // Of five sorted buckets the 50th percentile is the third and the 100th the fifth. Key 0 sorts
    // to 1000, 1037, 1074, 1111, 1148 and so gives 1074 and 1148.
    EXPECT_EQ(k.percentiles(0).value(), bytes[2]) << k.key();
    EXPECT_EQ(k.percentiles(1).value(), bytes[4]) << k.key();
  }
  EXPECT_TRUE(hub.tree.WaitForLog("Requesting percentile 0 is an error. CounterGroupTopperRequest"));
}

TEST_F(CounterQueries, CounterItemsAnswerEachKeysSeriesAndSummaryAsSent) {
  ASSERT_NO_FATAL_FAILURE(SendTraffic());
  const std::string& key = keys[4];
  const auto& series = sent[owners[key]][key];
  const std::vector<VRP::Message> replies =
      hub.Query({ItemRequest(key, 0), ItemRequest(key, 1, "get_percentile: 50"), ItemRequest(kTotals, 0),
                 ItemRequest("$" + key, 0, "get_percentile: 100")});

  const VRP::CounterItemResponse& s = replies[0].counter_item_response();
  ASSERT_EQ(replies[0].command(), VRP::Message::COUNTER_ITEM_RESPONSE) << ErrorOf(replies[0]);
  EXPECT_EQ(s.counter_group(), kGroup);
  EXPECT_EQ(s.key().key(), key);
  EXPECT_EQ(s.key().readable(), "192.168.1." + std::to_string(std::stoi(key.substr(9), nullptr, 16)));
  ASSERT_EQ(s.stats_size(), kMinutes);
  for (int m = 0; m < kMinutes; ++m) {
    EXPECT_EQ(s.stats(m).ts(), series[m].first);
    EXPECT_EQ(Values(s.stats(m).values().begin(), s.stats(m).values().end()), series[m].second);
  }
  // A series that comes from one instance carries no totals block; the group total below, merged
  // from several, does.
  EXPECT_FALSE(s.has_totals());  // one instance's series
  EXPECT_FALSE(s.has_percentiles());

  const VRP::CounterItemResponse& v = replies[1].counter_item_response();
  ASSERT_EQ(replies[1].command(), VRP::Message::COUNTER_ITEM_RESPONSE) << ErrorOf(replies[1]);
  EXPECT_EQ(v.stats_size(), 0);
  // For keys[4] the bytes are 5000, 5111, 5037, 5148, 5074 and the packets 5 to 9. Latest and
  // median are both 5074 in bytes, but 9 and 7 in packets; latest and maximum are both 9 in
  // packets, but 5074 and 5148 in bytes. It takes both meters to tell the blocks apart.
  for (size_t i = 0; i < 2; ++i) {
    std::vector<int64_t> column;
    for (const auto& [ts, values] : series) column.push_back(values[i]);
    std::vector<int64_t> sorted = column;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(v.totals().values(i), std::accumulate(column.begin(), column.end(), int64_t{0}));
    EXPECT_EQ(v.maximums().values(i), sorted.back());
    EXPECT_EQ(v.minimums().values(i), sorted.front());
    EXPECT_EQ(v.counts().values(i), kMinutes);
    EXPECT_EQ(v.latest().values(i), column.back());
    EXPECT_EQ(v.percentiles().values(i), sorted[2]);
  }
  for (const VRP::StatsArray* block : {&v.totals(), &v.maximums(), &v.minimums(), &v.counts(), &v.latest(),
                                       &v.percentiles()})
    EXPECT_EQ(block->ts(), series.front().first);

  // The group total is read by every instance: one entry per minute with their values added, and the
  // totals of the merged series.
  const VRP::CounterItemResponse& g = replies[2].counter_item_response();
  ASSERT_EQ(g.stats_size(), kMinutes) << ErrorOf(replies[2]);
  Values totals = {0, 0};
  for (int m = 0; m < kMinutes; ++m) {
    Values sum = {0, 0};
    for (int i = 0; i < QueryHub::kInstances; ++i)
      for (size_t j = 0; j < 2; ++j) sum[j] += sent[i][kTotals][m].second[j];
    // A minute must appear once with the instances' values added, not once per instance.
    EXPECT_EQ(Values(g.stats(m).values().begin(), g.stats(m).values().end()), sum) << m;
    for (size_t j = 0; j < 2; ++j) totals[j] += sum[j];
  }
  EXPECT_EQ(Values(g.totals().values().begin(), g.totals().values().end()), totals);
  EXPECT_EQ(g.totals().ts(), t0);

  // "$" marks a literal key; percentile 100 is the largest bucket.
  const VRP::CounterItemResponse& d = replies[3].counter_item_response();
  // The reply names the key without the leading dollar sign.
  EXPECT_EQ(d.key().key(), key);
  EXPECT_EQ(d.stats_size(), kMinutes);
  ASSERT_EQ(d.percentiles().values_size(), 2);
  // Packets rise with every minute, so the last bucket is also the largest.
  EXPECT_EQ(d.percentiles().values(1), series.back().second[1]);
}

TEST_F(CounterQueries, BadRequestsAreErrorRepliesAndADamagedStoreIsSkipped) {
  ASSERT_NO_FATAL_FAILURE(SendTraffic());
  const std::string& key = keys[0];
  const int owner = owners[key];
  // A layer that carries a third meter for one more minute: buckets wider than the first.
  FlusherSender probe2(owner == 0 ? hub.tree.endpoint : hub.tree.Ipc("flusher" + std::to_string(owner)), "probe2");
  probe2.OpenEngine(owner);
  // The sixth minute, t0 + 300 s, follows the ones already sent. The series then has five buckets
  // of two values and one of three.
  Flush(probe2, owner, t0 + 60 * kMinutes, {{key, {1, 2, 3}}});
  ASSERT_TRUE(hub.tree.WaitForLog("END-ENGINE-FLUSH", kMinutes * QueryHub::kInstances + 1)) << hub.tree.Log();

  std::vector<VRP::Message> replies = hub.Query(
      {ItemRequest(key, 2), ItemRequest(key, 0, "get_percentile: 101"), ItemRequest(key, 0, "get_percentile: 50"),
       ItemRequest(key, 0)});
  EXPECT_EQ(ErrorOf(replies[0]), "Error handling VRP Request : Invalid volumes_only 2, must be 0 (series) or 1 (summary)");
  EXPECT_EQ(ErrorOf(replies[1]), "Error handling VRP Request : Invalid percentile requested, must be in range [1..100]");
  // A percentile is taken per meter over all buckets, so buckets of unequal width are refused. The
  // plain series below is still answered, each bucket with its own width.
  EXPECT_EQ(ErrorOf(replies[2]), "Error handling VRP Request : Percentile requested over buckets of 2 and 3 meters");
  ASSERT_EQ(replies[3].counter_item_response().stats_size(), kMinutes + 1) << ErrorOf(replies[3]);
  EXPECT_EQ(replies[3].counter_item_response().stats(kMinutes).values_size(), 3);

  // A group that is no GUID names no directory.
  replies = hub.Query({"command: COUNTER_GROUP_TOPPER_REQUEST counter_group_topper_request { counter_group: \"../x\" }",
                       std::string("command: COUNTER_ITEM_REQUEST counter_item_request { counter_group: \"../x\" key { key: \"") +
                           kTotals + "\" } time_interval { " + Interval(t0, t0 + 60) + " } }"});
  for (const VRP::Message& reply : replies)
    EXPECT_EQ(ErrorOf(reply), "Error handling VRP Request : Invalid GUID format: ../x");

  // A damaged store is skipped with a warning; the other layer's sample is still answered.
  WriteFile(LayerDir(owner) + "/bfilters.tbl", "short");
  replies = hub.Query(std::vector<std::string>{ItemRequest(key, 0)});
  ASSERT_EQ(replies[0].command(), VRP::Message::COUNTER_ITEM_RESPONSE) << ErrorOf(replies[0]);
  // Only the sixth minute is left, because the five others are in layer 0, whose table was just
  // overwritten.
  ASSERT_EQ(replies[0].counter_item_response().stats_size(), 1);
  EXPECT_EQ(replies[0].counter_item_response().stats(0).ts(), t0 + 60 * kMinutes);
  EXPECT_EQ(replies[0].counter_item_response().stats(0).values_size(), 3);
  EXPECT_TRUE(hub.tree.WaitForLog("Trf: error reading time series " + LayerDir(owner)));
}

TEST_F(CounterQueries, SumsAndAveragesSaturateAtThe64BitLimitsAndSortAsWhatTheyAre) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  std::vector<std::string> own;  // keys of one instance, so that one instance orders them all
  for (const std::string& key : keys)
    if (owners[key] == 0) own.push_back(key);
  // These refer to elements of own, which must not grow or change from here on.
  const std::string &once = own[0], &twice = own[1], &fourTimes = own[2];
  hub.Start();
  hub.senders[0]->OpenEngine(0);
  for (int m = 0; m < 4; ++m) {
    // fourTimes is sent in four minutes, twice in two and once in one. No group total is sent, so
    // the list below holds exactly these three.
    std::vector<std::pair<std::string, Values>> rows = {{fourTimes, {kMax, 1}}};
    if (m < 2) rows.emplace_back(twice, Values{int64_t{1} << 62, 1});
    if (m == 0) rows.emplace_back(once, Values{kMax, 1});
    Flush(*hub.senders[0], 0, t0 + 60 * m, rows);
  }
  ASSERT_TRUE(hub.tree.WaitForLog("END-ENGINE-FLUSH", 4)) << hub.tree.Log();

  const std::vector<VRP::Message> replies = hub.Query({TopperRequest(0, 10), ItemRequest(fourTimes, 1),
                                                       ItemRequest(fourTimes, 0)});
  // True sums 4(2^63-1), 2^63 and 2^63-1: in that order, each answered as the largest 64-bit value.
  EXPECT_EQ(Toppers(replies[0]), (std::vector<Topper>{{fourTimes, kMax, kMax, kMax, kMax},
                                                      {twice, kMax, int64_t{1} << 62, int64_t{1} << 62, int64_t{1} << 62},
                                                      {once, kMax, kMax, kMax, kMax}}))
      << ErrorOf(replies[0]);
  const VRP::CounterItemResponse& summary = replies[1].counter_item_response();
  ASSERT_EQ(summary.totals().values_size(), 2) << ErrorOf(replies[1]);
  EXPECT_EQ(summary.totals().values(0), kMax);
  // The second meter, 1 in each of four minutes, adds up normally beside the saturated one.
  EXPECT_EQ(summary.totals().values(1), 4);
  EXPECT_EQ(summary.maximums().values(0), kMax);
  ASSERT_EQ(replies[2].counter_item_response().stats_size(), 4) << ErrorOf(replies[2]);
  for (const VRP::StatsArray& bucket : replies[2].counter_item_response().stats()) EXPECT_EQ(bucket.values(0), kMax);
}

TEST_F(CounterQueries, WindowEndsPastThe32BitSecondsAreClampedInEveryQuery) {
  ASSERT_NO_FATAL_FAILURE(SendTraffic());
  const std::string& key = keys[4];
  const auto item = [&](int64_t from, int64_t to) {
    return "command: COUNTER_ITEM_REQUEST counter_item_request { counter_group: \"" + std::string(kGroup) +
           "\" key { key: \"" + key + "\" } time_interval { " + Interval(from, to) + " } volumes_only: 0 }";
  };
  const auto topper = [&](int64_t from, int64_t to) {
    return "command: COUNTER_GROUP_TOPPER_REQUEST counter_group_topper_request { counter_group: \"" +
           std::string(kGroup) + "\" meter: 0 maxitems: 100 time_interval { " + Interval(from, to) + " } }";
  };
  // wrap is 2^32: a time moved by it has the same low 32 bits as the original.
  const int64_t top = std::numeric_limits<int64_t>::max(), wrap = int64_t{1} << 32;
  const std::vector<VRP::Message> whole = hub.Query({item(t0 - 3600, t0 + 3600), topper(t0 - 3600, t0 + 3600)});
  ASSERT_EQ(whole[0].counter_item_response().stats_size(), kMinutes) << ErrorOf(whole[0]);
  ASSERT_EQ(Toppers(whole[1]).size(), keys.size() + 1) << ErrorOf(whole[1]);
  struct Case {
    int64_t from, to;
    bool data;
  };
  // Cut to 32 bits, the first end would turn negative as a signed number, and the last window
  // would become the one that holds the data. Clamping keeps the first three windows open over the
  // data and leaves the last one empty.
  const Case cases[] = {
      {t0 - 3600, (int64_t{1} << 31) + 10, true},
      {0, top, true},
      {std::numeric_limits<int64_t>::min(), top, true},
      {wrap + t0 - 3600, wrap + t0 + 3600, false},  // the year 2162, not 2026
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    const std::vector<VRP::Message> replies = hub.Query({item(c.from, c.to), topper(c.from, c.to)});
    const VRP::CounterItemResponse& series = replies[0].counter_item_response();
    EXPECT_EQ(series.stats_size(), c.data ? kMinutes : 0) << ErrorOf(replies[0]);
    // The size check above does not stop the test, so the loop also stays within a reply that came
    // back shorter.
    for (int m = 0; c.data && m < std::min(series.stats_size(), kMinutes); ++m) {
      EXPECT_EQ(series.stats(m).ts(), whole[0].counter_item_response().stats(m).ts());
    }
    EXPECT_EQ(Toppers(replies[1]), c.data ? Toppers(whole[1]) : std::vector<Topper>{}) << ErrorOf(replies[1]);
  }
}

TEST_F(CounterQueries, ALateFlushIntoAMinuteKeepsTheSeriesOfItsOtherKeys) {
  const std::string &a = keys[0], &b = keys[1];
  const int owner = owners[a];
  // Looks for a second key on the instance of a among keys[1] to keys[3]. The assertion that
  // follows ends the test should the hash put none of them there.
  const std::string& other = owners[b] == owner ? b : keys[owners[keys[2]] == owner ? 2 : 3];
  ASSERT_EQ(owners[other], owner);
  hub.Start();
  hub.senders[owner]->OpenEngine(owner);
  Flush(*hub.senders[owner], owner, t0, {{a, {1, 2}}, {other, {30, 40}}});
  Flush(*hub.senders[owner], owner, t0 + 60, {{a, {5, 6}}});
  Flush(*hub.senders[owner], owner, t0 + 120, {{a, {7, 8}}});
  // t0 + 10 belongs to the bucket that began at t0 but arrives after two later minutes. Its values
  // are added there, 1 + 100 and 2 + 200, and the reply keeps the bucket's start as the time.
  Flush(*hub.senders[owner], owner, t0 + 10, {{a, {100, 200}}});  // an engine restarted within the first minute
  Flush(*hub.senders[owner], owner, t0 + 180, {{a, {9, 10}}});
  ASSERT_TRUE(hub.tree.WaitForLog("END-ENGINE-FLUSH", 5)) << hub.tree.Log();
  const auto series = [](const VRP::Message& reply) {
    std::vector<std::pair<int64_t, Values>> out;
    for (const VRP::StatsArray& s : reply.counter_item_response().stats())
      out.emplace_back(s.ts(), Values(s.values().begin(), s.values().end()));
    return out;
  };
  const std::vector<VRP::Message> replies = hub.Query({ItemRequest(other, 0), ItemRequest(a, 0)});
  // The late flush did not mention this key, so its sample must come back exactly as first
  // written.
  EXPECT_EQ(series(replies[0]), (std::vector<std::pair<int64_t, Values>>{{t0, {30, 40}}})) << ErrorOf(replies[0]);
  EXPECT_EQ(series(replies[1]), (std::vector<std::pair<int64_t, Values>>{
                                    {t0, {101, 202}}, {t0 + 60, {5, 6}}, {t0 + 120, {7, 8}}, {t0 + 180, {9, 10}}}))
      << ErrorOf(replies[1]);
}

// Several outside clients query in a loop while three engines push an hour of minutes as fast as they can,
// across slice boundaries, into the groups being read. No reply may be an error, and each answer must hold
// exactly a whole prefix of the minutes: what is not written yet is absent, what is written is complete.
TEST_F(CounterQueries, QueriesWhileTheFlushDaemonMakesSlicesAndWritesGetWholeAnswers) {
  // Seventy minutes from 10:55 reach 12:04, which gives each instance three slices, of 5, 60 and 5
  // minutes.
  constexpr int kRunMinutes = 70, kClients = 4;
  const int64_t start = DateSeconds("2026-03-10 10:55:00", "UTC");  // slides at 11:00 and 12:00
  // Values rise by one per minute, so a sum identifies how many minutes it holds and the maximum
  // is the value of the last of them.
  const auto value = [](size_t k, int m) { return static_cast<int64_t>(1000 * (k + 1) + m); };
  hub.tree.Set("Server/NumServers", "4");
  hub.Start();
  for (int i = 0; i < QueryHub::kInstances; ++i) hub.senders[i]->OpenEngine(i);

  const std::string window = Interval(start - 3600, start + 60 * kRunMinutes + 3600);
  std::vector<std::string> requests;
  for (int meter : {0, 0x80})
    requests.push_back("command: COUNTER_GROUP_TOPPER_REQUEST counter_group_topper_request { counter_group: \"" +
                       std::string(kGroup) + "\" meter: " + std::to_string(meter) +
                       " maxitems: 100 time_interval { " + window + " } }");
  for (const std::string& key : keys)
    requests.push_back("command: COUNTER_ITEM_REQUEST counter_item_request { counter_group: \"" + std::string(kGroup) +
                       "\" key { key: \"" + key + "\" } time_interval { " + window + " } volumes_only: 0 }");

  // A failure text per answer that is an error or not a whole prefix; `full` asks for every minute.
  const auto check = [&](const std::vector<VRP::Message>& replies, bool full) {
    std::vector<std::string> faults;
    for (size_t r = 0; r < replies.size(); ++r) {
      const VRP::Message& reply = replies[r];
      if (reply.command() == VRP::Message::ERROR_RESPONSE) {
        faults.push_back(ErrorOf(reply));
        continue;
      }
      if (r < 2) {
        for (const Topper& t : Toppers(reply)) {
          const size_t k = std::find(keys.begin(), keys.end(), t.key) - keys.begin();
          int64_t sum = 0;
          int m = 0;
          while (m < kRunMinutes && sum < t.sum) sum += value(k, m++);
          // An unknown key gives k equal to keys.size(); value() only calculates with it, so
          // nothing is read out of bounds before it is reported.
          if (k == keys.size() || sum != t.sum || t.max != value(k, m - 1) || (full && m != kRunMinutes))
            faults.push_back("topper " + t.key + " sum " + std::to_string(t.sum));
        }
        if (full && Toppers(reply).size() != keys.size()) faults.push_back("topper list cut");
        continue;
      }
      // The first two requests are the topper lists, so request r belongs to key r - 2.
      const size_t k = r - 2;
      const auto& stats = reply.counter_item_response().stats();
      // Checks time and value at each position, so a gap in the middle shows up as a shifted
      // entry. A series that is merely shorter passes unless full is set.
      for (int m = 0; m < stats.size(); ++m)
        if (stats[m].ts() != start + 60 * m || stats[m].values(0) != value(k, m))
          faults.push_back("series of " + keys[k] + " at " + std::to_string(m));
      if (full && stats.size() != kRunMinutes) faults.push_back("series of " + keys[k] + " cut");
    }
    return faults;
  };

  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  std::mutex mutex;
  std::vector<std::string> faults;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&] {
      do {
        // The query and its check run outside the lock, so the clients really overlap; the lock
        // covers only the shared list of faults. The loop tests done at its end, which gives each
        // client at least one round.
        const std::vector<std::string> found = check(hub.Query(requests), false);
        ++rounds;
        std::lock_guard<std::mutex> lock(mutex);
        faults.insert(faults.end(), found.begin(), found.end());
      } while (!done);
    });
  // The main thread does all the sending. It alone uses owners, whose operator[] may insert; the
  // clients only read keys and requests, which no longer change.
  for (int m = 0; m < kRunMinutes; ++m)
    for (int i = 0; i < QueryHub::kInstances; ++i) {
      std::vector<std::pair<std::string, Values>> rows;
      for (size_t k = 0; k < keys.size(); ++k)
        if (owners[keys[k]] == i) rows.emplace_back(keys[k], Values{value(k, m), 1});
      Flush(*hub.senders[i], i, start + 60 * m, rows);
    }
  // The result is kept and asserted only after the joins. Returning earlier would destroy joinable
  // threads, which ends the process.
  const bool flushed = hub.tree.WaitForLog("END-ENGINE-FLUSH", kRunMinutes * QueryHub::kInstances, 120000);
  done = true;
  for (std::thread& t : clients) t.join();
  ASSERT_TRUE(flushed) << hub.tree.Log();
  EXPECT_EQ(faults, std::vector<std::string>{}) << rounds << " rounds";
  EXPECT_EQ(hub.tree.Catalog("SELECT COUNT(*) FROM SLICES"), std::to_string(3 * QueryHub::kInstances) + "\n");
  // With the writers finished, every minute of every key must be there, across all three slices.
  EXPECT_EQ(check(hub.Query(requests), true), std::vector<std::string>{});
}

TEST_F(CounterQueries, AKeyInTheStoresKeyCacheIsReadFromTheCache) {
  ASSERT_NO_FATAL_FAILURE(SendTraffic());
  const std::string& key = keys[2];
  {
    // The block closes the cache writer before the query. A sample belongs to the key added before
    // it, so the order is AddKey, AddSample, EndKey.
    veltor::trf::TrfCacheDBW cache(LayerDir(owners[key]) + "/kcache.0");
    cache.AddKey(key.data(), key.size());
    // Deliberately different from what was sent: the flushed minute at t0 + 60 holds 3111 and 4
    // for this key. One bucket of 7 and 8, instead of five buckets, can only come from the cache.
    const uint64_t values[2] = {7, 8};
    cache.AddSample(static_cast<uint64_t>(t0 + 60), 2, values);
    cache.EndKey();
  }
  const VRP::CounterItemResponse r = hub.Query(ItemRequest(key, 0)).counter_item_response();
  ASSERT_EQ(r.stats_size(), 1);
  EXPECT_EQ(r.stats(0).ts(), t0 + 60);
  EXPECT_EQ(Values(r.stats(0).values().begin(), r.stats(0).values().end()), (Values{7, 8}));
  EXPECT_TRUE(hub.tree.WaitForLog("Trf: Cache Hit - returned stats from cache " + LayerDir(owners[key]) + " items=1"));
}

}  // namespace veltor::test
