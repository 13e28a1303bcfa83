// The query side on what the built veltor_flushd stored from FLUSHER messages: counter-group series read
// back through the query base's slice directories and the streamer query, and key labels, descriptions and
// attributes read from the persist database the daemon keeps, also while it has a key update open.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "hub/flushd/tests/support/HubTree.h"
#include "hub/stores/TrfStreamerQ.h"
#include "hub/vrpd/QueryBase.h"

namespace veltor::test {
namespace {

// Both tests send and query under this one group, so what the second half of a test reads back can
// only match what its first half sent.
constexpr const char* kCG = "{0D39F2A7-2627-49D5-9DCF-707E6F1C0571}";

class CCounterQuery : public CQueryBase {
 public:
  using CQueryBase::CQueryBase;
  // Prefix and suffix tell the query base which files in a slice directory count as this query's
  // data.
  const char* DBFilePrefix() const override { return "c-"; }
  const char* DBFileSuffix() const override { return ".SQT"; }
};

class FlushdStores : public ::testing::Test {
 protected:
  void SetUp() override {
    // The start lies five seconds past a full minute on purpose: a stored bucket start (10:05:00)
    // then differs from the sent timestamp (10:05:05), and a missing rounding step would show.
    t0 = DateSeconds("2026-03-10 10:05:05", "UTC");
    const std::string configDB = tree.Path("VELTORCONFIG.SQDB");
    tree.Set("App/ConfigDB", configDB);
    // The configuration database and its empty table are in place before the daemon starts on the
    // next statement.
    CommandOutput("sqlite3 " + configDB +
                  " 'CREATE TABLE VELTOR_COUNTER_GROUPS (CounterGUID TEXT, ResolverCounterGUID TEXT);'");
    daemon = std::make_unique<FlushdProcess>(tree);
  }
  void TearDown() override {
    // Every test in this fixture also checks the shutdown: the daemon must exit with status 0 on
    // SIGTERM, or its output is printed.
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(), 0) << daemon->Output();
  }
  // Wraps one FLUSHER message: the command is set here, and fill has to set the submessage that
  // belongs to that command.
  void Send(FLUSHER::Message::Command command, const std::function<void(FLUSHER::Message&)>& fill) {
    FLUSHER::Message m;
    m.set_command(command);
    fill(m);
    probe0.Send(m);
  }

  // Declared first because probe0 and log take their endpoint and path from it in their
  // initializers, and because members are destroyed in reverse order, so the directory outlives
  // them.
  HubTree tree;
  std::unique_ptr<FlushdProcess> daemon;
  FlusherSender probe0{tree.endpoint, "probe0"};
  int64_t t0 = 0;
  VRP::Message request;
  LogCapture log{tree.Path("query.log")};
};

using Series = std::vector<std::pair<long, std::vector<uint64_t>>>;

}  // namespace

TEST_F(FlushdStores, SeriesAreReadBackKeyByKeyAndBucketByBucket) {
  const std::vector<std::string> keys = {"C0.A8.01.0A", "C0.A8.01.0B", "p-0050", "SYS:GROUP_TOTALS"};
  // What was sent: key -> (interval start, values).
  std::map<std::string, Series> sent;
  probe0.OpenEngine(0);
  for (int minute = 0; minute < 5; ++minute) {
    const int64_t ts = t0 + 60 * minute;
    probe0.BeginEngineFlush(0, ts);
    probe0.BeginCG(kCG, ts);  // 60-second buckets, 10 hash bits
    for (size_t k = 0; k < keys.size(); ++k) {
      // Values differ by minute and key, so a mix-up shows: minute 2 of key 1 sends {2001, 1,
      // 2^50, 0}. The third needs more than 32 bits, and the last shows that a trailing zero is
      // kept.
      const std::vector<uint64_t> values = {static_cast<uint64_t>(minute * 1000 + k), k, uint64_t{1} << 50, 0};
      Send(FLUSHER::Message::CG_FLUSH, [&](FLUSHER::Message& m) {
        m.mutable_cg_flush()->set_timestamp(ts);
        m.mutable_cg_flush()->set_key(keys[k]);
        for (uint64_t v : values) m.mutable_cg_flush()->add_values(static_cast<int64_t>(v));
      });
      // The expected time is the start of the 60-second bucket: 10:07:05 becomes 10:07:00.
      sent[keys[k]].emplace_back(ts - ts % 60, values);
    }
    probe0.EndCG(kCG);
    probe0.EndEngineFlush(0, ts);
    // The log is cumulative, so the wait is for minute + 1 lines; the next minute is sent after
    // this flush has been logged.
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", minute + 1)) << tree.Log();
  }
  ASSERT_TRUE(tree.WaitForLog("END-CG-FLUSH", 5));

  const CCounterQuery q(request, tree.config, 0, 1);
  // An hour on either side of t0 covers the five minutes with room to spare.
  const CVeltTimeWindow all(t0 - 3600, t0 + 3600);
  const CQueryBase::SliceList dirs = q.DBFilesForInterval(all, kCG);
  // Asserted rather than expected, since the lambda below indexes dirs[0].
  ASSERT_EQ(dirs.size(), 1u) << tree.Log();
  const auto query = [&](const CVeltTimeWindow& window, const std::string& key) {
    veltor::trf::CTrfStreamerQ streamer(dirs[0].second);
    Series got;
    streamer.query_packed(window, key.data(), key.size(), 60, [&](const timeval& t, int n, const uint64_t* v) {
      got.emplace_back(t.tv_sec, std::vector<uint64_t>(v, v + n));
    });
    return got;
  };
  for (const std::string& key : keys) EXPECT_EQ(query(all, key), sent[key]) << key;
  // A leading part of two stored keys must find nothing: keys match as a whole.
  EXPECT_EQ(query(all, "C0.A8.01"), Series{});
  // A window of minutes 1 and 2 returns exactly those buckets.
  const int64_t m1 = sent["p-0050"][1].first;
  // The window runs from 10:06:00 to 10:07:59, one second short of the bucket at 10:08:00; the
  // iterator range is half open and so holds entries 1 and 2.
  EXPECT_EQ(query(CVeltTimeWindow(m1, m1 + 119), "p-0050"),
            Series(sent["p-0050"].begin() + 1, sent["p-0050"].begin() + 3));
}

TEST_F(FlushdStores, LabelsDescriptionsAndAttributesOfTheDaemonsPersistDatabase) {
  probe0.OpenEngine(0);
  probe0.BeginEngineFlush(0, t0);
  probe0.EndEngineFlush(0, t0);
  ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 1)) << tree.Log();
  // Sends one key update with label, description and a valid_from attribute one minute after t0.
  // With end false the closing message is held back and the daemon is left with the update open.
  const auto update = [&](const std::string& label, bool end) {
    Send(FLUSHER::Message::BEGIN_KEY_UPDATE, [&](FLUSHER::Message& m) { m.mutable_begin_key_update()->set_guid(kCG); });
    Send(FLUSHER::Message::KEY_UPDATE, [&](FLUSHER::Message& m) {
      m.mutable_key_update()->set_key("C0.A8.01.0A");
      m.mutable_key_update()->set_label(label);
      m.mutable_key_update()->set_description("the gateway");
    });
    Send(FLUSHER::Message::SET_KEY_ATTRIBUTE, [&](FLUSHER::Message& m) {
      m.mutable_set_key_attribute()->set_key("C0.A8.01.0A");
      m.mutable_set_key_attribute()->set_attribute_name("valid_from");
      m.mutable_set_key_attribute()->set_attribute_value(std::to_string(t0 + 60));
    });
    if (!end) return;
    Send(FLUSHER::Message::END_KEY_UPDATE, [&](FLUSHER::Message& m) {
      m.mutable_end_key_update()->set_guid(kCG);
      m.mutable_end_key_update()->set_status("ok");
    });
  };
  update("router", true);
  ASSERT_TRUE(tree.WaitForLog("END-KEY-UPDATE", 1)) << tree.Log();

  CCounterQuery q(request, tree.config, 0, 1);
  VRP::KeyT key;
  key.set_key("C0.A8.01.0A");
  q.ResolveKey(kCG, key);
  // The readable form is the key's four hex bytes in decimal: C0.A8.01.0A gives 192.168.1.10.
  EXPECT_EQ(key.readable() + "|" + key.label() + "|" + key.description(), "192.168.1.10|router|the gateway");
  q.SetKeyAttributes(kCG, key);
  ASSERT_EQ(key.attributes_size(), 1);
  EXPECT_EQ(key.attributes(0).attr_value(), std::to_string(t0 + 60));
  // The window's start moves from t0 up to the key's valid_from, t0 + 60. The next key has no
  // attributes, and the end of its window must stay as given.
  EXPECT_EQ(q.ClipTimeWin(CVeltTimeWindow(t0, 2'000'000'000), kCG, "C0.A8.01.0A").from.tv_sec, t0 + 60);
  EXPECT_EQ(q.ClipTimeWin(CVeltTimeWindow(t0, 2'000'000'000), kCG, "C0.A8.01.0B").to.tv_sec, 2'000'000'000);
  EXPECT_EQ(q.KeyForLabel(kCG, "router"), "C0.A8.01.0A");

  // While the daemon has the next update open, lookups still find the committed label.
  update("core-router", false);
  // The count is 2 because the first update has already logged this line once.
  ASSERT_TRUE(tree.WaitForLog("BEGIN-KEY-UPDATE", 2)) << tree.Log();
  std::string label, description;
  EXPECT_TRUE(q.KeyLabelAndDescription(kCG, "C0.A8.01.0A", label, description));
  // Either label passes, as the wait above covers the BEGIN message and not the KEY_UPDATE after
  // it. What must hold is that the lookup succeeds during the open update and returns one whole
  // label.
  EXPECT_TRUE(label == "router" || label == "core-router") << label;
  Send(FLUSHER::Message::END_KEY_UPDATE, [&](FLUSHER::Message& m) {
    m.mutable_end_key_update()->set_guid(kCG);
    m.mutable_end_key_update()->set_status("ok");
  });
  ASSERT_TRUE(tree.WaitForLog("END-KEY-UPDATE", 2)) << tree.Log();
  EXPECT_TRUE(q.KeyLabelAndDescription(kCG, "C0.A8.01.0A", label, description));
  // Once the end of the update is logged, the old label is no longer accepted.
  EXPECT_EQ(label, "core-router");
  EXPECT_FALSE(log.Has("ERROR")) << log.text();
}

}  // namespace veltor::test
