// The counter item NG query end to end: one key's samples pushed into the built veltor_flushd, a coarser
// copy of its store written beside it with the store writer as the rebucketing task writes one, and the
// series, summaries and rate volumes asked of the built veltor_vrpd through the Python client.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "hub/queries/tests/support/QueryHub.h"
#include "hub/stores/TrfStreamerDB.h"

namespace veltor::test {
namespace {

constexpr const char* kGroup = "{6A1C2E3F-0B4D-4E5F-8A9B-0C1D2E3F4A5B}";

using Values = std::vector<int64_t>;

// "ts:v,v" of a block.
std::string Block(const VRP::StatsArray& a) {
  std::string out = std::to_string(a.ts()) + ":";
  for (int i = 0; i < a.values_size(); ++i) out += (i ? "," : "") + std::to_string(a.values(i));
  return out;
}

std::string Series(const VRP::CounterItemResponse& r) {
  std::string out;
  for (const VRP::StatsArray& e : r.stats()) out += Block(e) + " ";
  return out;
}

class CounterItemNG : public ::testing::Test {
 protected:
  void SetUp() override {
    t0 = DateSeconds("2026-03-10 10:05:00", "UTC");
    // Meter 0 a plain counter, meter 1 a rate counter.
    hub.ConfigSql(std::string("INSERT INTO VELTOR_COUNTER_GROUPS (CounterGUID, Name, TopNCommitIntervalSecs, "
                              "BucketSizeMS, RowStatus) VALUES ('") +
                  kGroup +
                  "', 'hosts', 300, 60000, 'Active');"
                  "INSERT INTO VELTOR_CTL_COUNTERVARS (ItemGUID, SubItem, VarType, TopNCount, Name, Description, "
                  "Units) VALUES ('" +
                  kGroup + "', 0, 2, 100, 'bytes', 'Bytes', 'B'), ('" + kGroup +
                  "', 1, 4, 100, 'rate', 'Rate', 'r');");
    hub.tree.Set("DBTasks/Rebucketizer/Resolutions",
                 "<Resolution><ID>1</ID><BucketSize>300</BucketSize><TopperBucketSize>300</TopperBucketSize>"
                 "<ThresholdDays>1</ThresholdDays></Resolution>");
  }
  void TearDown() override { EXPECT_TRUE(hub.Stop()) << hub.tree.Log(); }

  // Samples of kKey at t0, t0 + 60 and t0 + 300 (a gap of four minutes), one negative.
  void Seed() {
    hub.Start();
    owner = hub.InstanceOf(kKey);
    FlusherSender& s = *hub.senders[owner];
    s.OpenEngine(owner);
    const std::vector<std::pair<int64_t, Values>> samples = {{t0, {100, 10}}, {t0 + 60, {-5, 20}}, {t0 + 300, {50, 0}}};
    for (const auto& [ts, values] : samples) {
      s.BeginEngineFlush(owner, ts);
      s.BeginCG(kGroup, ts);
      FLUSHER::Message m;
      m.set_command(FLUSHER::Message::CG_FLUSH);
      m.mutable_cg_flush()->set_timestamp(ts);
      m.mutable_cg_flush()->set_key(kKey);
      for (int64_t v : values) m.mutable_cg_flush()->add_values(v);
      s.Send(m);
      s.EndCG(kGroup);
      s.EndEngineFlush(owner, ts);
    }
    ASSERT_TRUE(hub.tree.WaitForLog("END-ENGINE-FLUSH", static_cast<int>(samples.size()))) << hub.tree.Log();
  }

  // Layer 0 of the group in the owner's one slice.
  std::string LayerDir() const {
    std::string name = hub.tree.Catalog("SELECT NAME FROM SLICES WHERE OPERINSTANCE=" + std::to_string(owner));
    name.erase(name.find_last_not_of("\n") + 1);
    const std::string guid(kGroup);
    return hub.tree.trafficRoot + "/oper/" + std::to_string(owner) + "/" + name + "/c-" +
           guid.substr(1, guid.size() - 2) + ".SQT/layer.0";
  }

  std::string Request(int64_t from, int64_t to, const std::string& more) const {
    return "command: COUNTER_ITEM_NG_REQUEST counter_item_ng_request { counter_group: \"" + std::string(kGroup) +
           "\" key { key: \"" + kKey + "\" } time_interval { " + Interval(from, to) + " } " + more + " }";
  }

  static constexpr const char* kKey = "C0.A8.01.07";
  QueryHub hub;
  int64_t t0 = 0;
  int owner = 0;
};

}  // namespace

TEST_F(CounterItemNG, GapsRatesAndNegativesInSeriesAndSummary) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  const std::string t = std::to_string(t0);
  // Zero buckets one interval after the last sample before the gap and one before the first after it.
  const std::string series = t + ":100,10 " + std::to_string(t0 + 60) + ":0,20 " + std::to_string(t0 + 120) +
                             ":0,0 " + std::to_string(t0 + 240) + ":0,0 " + std::to_string(t0 + 300) + ":50,0 ";
  for (const auto& [volumesOnly, expectedSeries] : std::vector<std::pair<int, std::string>>{{0, series}, {1, ""}}) {
    const VRP::Message reply =
        hub.Query(Request(t0 - 3600, t0 + 3600, "volumes_only: " + std::to_string(volumesOnly)));
    ASSERT_EQ(reply.command(), VRP::Message::COUNTER_ITEM_RESPONSE) << ErrorOf(reply);
    const VRP::CounterItemResponse& r = reply.counter_item_response();
    EXPECT_EQ(r.counter_group(), kGroup);
    EXPECT_EQ(r.key().key(), kKey);
    EXPECT_EQ(Series(r), expectedSeries) << volumesOnly;
    EXPECT_EQ(Block(r.totals()), t + ":150,30");
    EXPECT_EQ(Block(r.maximums()), t + ":100,20");
    EXPECT_EQ(Block(r.minimums()), t + ":0,0");
    EXPECT_EQ(Block(r.counts()), t + ":5,5");
    EXPECT_EQ(Block(r.latest()), t + ":50,0");
    // The rate counter's samples times the store's 60-second interval; the plain counter as summed.
    EXPECT_EQ(Block(r.volumes()), "0:150,1800");
  }
  EXPECT_TRUE(hub.tree.WaitForLog("Trf: Scrubbed a spurious negative maybe SNMP"));
}

TEST_F(CounterItemNG, LongWindowsReadTheCoarserCopy) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  {
    // One 300-second bucket, as the rebucketing task would write it.
    ASSERT_TRUE(std::filesystem::create_directory(LayerDir() + "/resol.1"));
    trf::TrfStreamerDB copy(LayerDir() + "/resol.1", 10, 4, 300);
    copy.SetInterval(t0);
    const int64_t values[] = {777, 7};
    ASSERT_TRUE(copy.Add(kKey, 2, values));
    copy.CloseInterval();
  }
  const int64_t to = t0 + 3000;
  struct Case {
    int64_t from;
    std::string series, volumes;
  };
  const std::vector<Case> cases = {
      // The copy stamps its one record at its own interval's start.
      {to - 86400, ":777,7 ", "0:777,2100"},
      {to - 86400 + 1, std::to_string(t0) + ":100,10 " + std::to_string(t0 + 60) + ":0,20 " +
                           std::to_string(t0 + 120) + ":0,0 " + std::to_string(t0 + 240) + ":0,0 " +
                           std::to_string(t0 + 300) + ":50,0 ",
       "0:150,1800"},
  };
  for (const Case& c : cases) {
    const VRP::Message reply = hub.Query(Request(c.from, to, "volumes_only: 0"));
    ASSERT_EQ(reply.command(), VRP::Message::COUNTER_ITEM_RESPONSE) << ErrorOf(reply);
    const std::string series = Series(reply.counter_item_response());
    if (c.series[0] == ':') {
      ASSERT_EQ(reply.counter_item_response().stats_size(), 1) << series;
      EXPECT_LE(t0 - reply.counter_item_response().stats(0).ts(), 300) << series;
      EXPECT_EQ(series.substr(series.find(':')), c.series);
    } else {
      EXPECT_EQ(series, c.series) << to - c.from;
    }
    EXPECT_EQ(Block(reply.counter_item_response().volumes()), c.volumes) << to - c.from;
  }
}

TEST_F(CounterItemNG, BadRequestsGetErrorReplies) {
  hub.Start();
  const std::string head =
      "command: COUNTER_ITEM_NG_REQUEST counter_item_ng_request { counter_group: \"" + std::string(kGroup) + "\" ";
  const std::string window = "time_interval { " + Interval(t0, t0 + 60) + " } ";
  for (const std::string& bad : {Request(t0, t0 + 60, "volumes_only: 2"), Request(t0, t0 + 60, "get_percentile: 101"),
                                 head + "key { } " + window + "}", head + "key { key: \"" + kKey + "\" } }"}) {
    const VRP::Message reply = hub.Query(bad);
    EXPECT_EQ(reply.command(), VRP::Message::ERROR_RESPONSE) << bad;
    EXPECT_NE(ErrorOf(reply), "") << bad;
  }
}

}  // namespace veltor::test
