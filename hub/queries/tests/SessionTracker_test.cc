// Session trackers end to end: tracker rows pushed as tracker flushes into the built veltor_flushd on three
// operator instances, SESSION_TRACKER asked of the built veltor_vrpd through the Python client, and the
// answers checked against what the sqlite3 program reads from the "0.trki" files.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "hub/queries/tests/support/QueryHub.h"

namespace veltor::test {
namespace {

constexpr const char* kGroup = "{5D1C2E3F-0B4D-4E5F-8A9B-0C1D2E3F4A5B}";
constexpr const char* kOtherGroup = "{5D1C2E3F-0B4D-4E5F-8A9B-0C1D2E3F4A5C}";

struct Row {
  int instance;
  int64_t flushTs;  // the engine flush, and so the slice, the row goes in
  int64_t tracker;
  int64_t bucket, rank;
  std::string key;
  int64_t value, start, last;
  std::string tag;
};

std::string Key(int a, int b, int port) {
  char key[64];
  snprintf(key, sizeof key, "06A:0A.00.%02X.%02X:p-%04X_0A.00.00.01:p-0050", a, b, port);
  return key;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, '|');) out.push_back(f);
  if (!line.empty() && line.back() == '|') out.emplace_back();
  return out;
}

// (key, value, tag) of a reply, in its order.
using Listed = std::vector<std::tuple<std::string, int64_t, std::string>>;
Listed ListOf(const VRP::Message& reply) {
  Listed out;
  for (const VRP::SessionT& s : reply.session_tracker_response().sessions())
    out.emplace_back(s.session_key(), s.tracker_statval(), s.tags());
  return out;
}

class SessionTracker : public ::testing::Test {
 protected:
  void SetUp() override {
    t0 = DateSeconds("2026-03-10 10:05:00", "UTC");
    for (const auto& [id, name] : std::vector<std::pair<int, std::string>>{
             {10, "top bytes"}, {255, "top packets"}, {256, "longest"}, {20, "twice"}, {30, "twice"}})
      hub.ConfigSql("INSERT INTO VELTOR_SESS_TRACKER_POLICIES (id, TrackerCLSID, SessionGroupID, TrackerName, "
                    "RowStatus) VALUES (" +
                    std::to_string(id) + ", '{00000000-0000-0000-0000-000000000001}', '" + kGroup + "', '" + name +
                    "', 'Active');");
  }
  void TearDown() override { EXPECT_TRUE(hub.Stop()) << hub.tree.Log(); }

  // Each (instance, flush) is one engine flush holding one tracker block per tracker, rows in the given order.
  void Push(const std::vector<Row>& rows, const std::string& group = kGroup) {
    std::map<std::pair<int, int64_t>, std::map<int64_t, std::vector<const Row*>>> flushes;
    for (const Row& r : rows) flushes[{r.instance, r.flushTs}][r.tracker].push_back(&r);
    for (const auto& [at, trackers] : flushes) {
      FlusherSender& s = *hub.senders[at.first];
      if (opened.insert(at.first).second) s.OpenEngine(at.first);
      s.BeginEngineFlush(at.first, at.second);
      for (const auto& [tracker, list] : trackers) {
        FLUSHER::Message b;
        b.set_command(FLUSHER::Message::BEGIN_IPF_TRACK_FLUSH);
        b.mutable_begin_ipf_track_flush()->set_guid(group);
        b.mutable_begin_ipf_track_flush()->set_tracker_id(tracker);
        s.Send(b);
        for (const Row* r : list) {
          FLUSHER::Message m;
          m.set_command(FLUSHER::Message::IPF_TRACK_FLUSH);
          FLUSHER::IPFTrackFlush* f = m.mutable_ipf_track_flush();
          f->set_timestamp(r->bucket);
          f->set_rank(r->rank);
          f->set_key(r->key);
          f->set_value(r->value);
          f->set_start_time(r->start);
          f->set_last_time(r->last);
          f->set_flow_tag(r->tag);
          s.Send(m);
        }
        FLUSHER::Message e;
        e.set_command(FLUSHER::Message::END_IPF_TRACK_FLUSH);
        e.mutable_end_ipf_track_flush()->set_guid(group);
        e.mutable_end_ipf_track_flush()->set_tracker_id(tracker);
        s.Send(e);
      }
      s.EndEngineFlush(at.first, at.second);
      ++engineFlushes;
    }
    ASSERT_TRUE(hub.tree.WaitForLog("END-ENGINE-FLUSH", engineFlushes)) << hub.tree.Log();
  }

  std::string Request(const std::string& tracker, int64_t maxitems, const std::string& group = kGroup) const {
    return "command: SESSION_TRACKER_REQUEST session_tracker_request { session_group: \"" + group + "\" " +
           tracker + " maxitems: " + std::to_string(maxitems) + " time_interval { " +
           Interval(t0 - 3600, t0 + 3 * 3600) + " } resolve_keys: false }";
  }
  std::string ById(int64_t id, int64_t maxitems) const {
    return Request("tracker_id: " + std::to_string(id), maxitems);
  }

  // The tracker files of the group, with the operator instance of each.
  std::vector<std::pair<std::string, int>> Files(const std::string& group = kGroup) const {
    std::vector<std::pair<std::string, int>> out;
    const std::string dir = "s-" + std::string(group).substr(1, 36) + ".SQT";
    for (const std::string& file : hub.Stores("0.trki")) {
      if (file.find(dir) == std::string::npos) continue;
      const std::string slice = hub.IdPrefix(file).substr(0, hub.IdPrefix(file).find('.'));
      const std::string instance =
          hub.tree.Catalog("SELECT OPERINSTANCE FROM SLICES WHERE id = " + slice + ";");
      out.emplace_back(file, std::stoi(instance));
    }
    return out;
  }
  std::string Sql(const std::string& file, const std::string& sql) const {
    return CommandOutput("sqlite3 '" + file + "' \"" + sql + "\"");
  }

  QueryHub hub;
  int64_t t0 = 0;
  int engineFlushes = 0;
  std::set<int> opened;
};

// Sequential and parallel runs of the instances (true: "//Server/ParallelQueries").
class SessionTrackerRuns : public SessionTracker, public ::testing::WithParamInterface<bool> {};

// Rows whose newest value per key is the largest of the key, so the instance's answer is its N + 1 keys of
// the largest positive values whatever order its stores are read in.
TEST_P(SessionTrackerRuns, InstancesKeepTheirLargestAndMergeLargestFirst) {
  if (GetParam()) hub.tree.Set("Server/ParallelQueries", "true");
  hub.Start();
  std::vector<Row> rows;
  const int64_t trackers[] = {10, 255, 256};
  for (int i = 0; i < QueryHub::kInstances; ++i)
    for (int64_t tracker : trackers)
      for (int slice = 0; slice < (i == 0 ? 2 : 1); ++slice)
        for (int b = 0; b < 4; ++b) {
          const int64_t flush = t0 + slice * 3600 + 300;
          const int64_t bucket = t0 + slice * 3600 + 60 * b;
          for (int k = 0; k < 9; ++k) {
            // Key 8 of the first slice is the same conversation on every instance; the second slice has keys
            // of its own.
            const std::string key = k == 8 && slice == 0 ? Key(0xEE, 0, 0x9000)
                                                         : Key(i * 16 + slice, k, 0x9000 + static_cast<int>(tracker));
            int64_t value = 1000 * (k + 1) + 100 * b + 10 * i + 50 * slice + (tracker % 7);
            if (k == 3) value = b == 3 ? 0 : -5;  // never returned
            rows.push_back({i, flush, tracker, bucket, k + 1, key, value, bucket - 30, bucket + 50,
                            k % 2 == 0 ? "" : "tag" + std::to_string(k)});
          }
        }
  Push(rows);

  const int64_t n = 3;
  for (int64_t tracker : trackers) {
    SCOPED_TRACE(tracker);
    const char* table = tracker == 10 ? "TRACKERS_0A" : tracker == 255 ? "TRACKERS_FF" : "TRACKERS_100";
    // Per instance: each key's largest row (its newest here), positive, the N + 1 largest.
    std::map<int, std::vector<std::tuple<int64_t, std::string, std::string, int64_t, int64_t>>> perInstance;
    for (const auto& [file, instance] : Files())
      for (const std::string& line :
           Lines(Sql(file, std::string("SELECT SessionKey, MAX(StatVal), FlowTag, StartTS, LastTS FROM ") + table +
                               " GROUP BY SessionKey HAVING MAX(StatVal) > 0;"))) {
        const std::vector<std::string> f = Fields(line);
        perInstance[instance].emplace_back(std::stoll(f[1]), f[0], f[2], std::stoll(f[3]), std::stoll(f[4]));
      }
    std::vector<std::tuple<int64_t, std::string, std::string, int64_t, int64_t>> expected;
    for (auto& [instance, list] : perInstance) {
      std::sort(list.rbegin(), list.rend());
      list.resize(std::min<size_t>(list.size(), n + 1));
      expected.insert(expected.end(), list.begin(), list.end());
    }
    std::sort(expected.rbegin(), expected.rend());
    ASSERT_EQ(expected.size(), 3u * (n + 1));

    const VRP::Message reply = hub.Query(ById(tracker, n));
    ASSERT_EQ(reply.command(), VRP::Message::SESSION_TRACKER_RESPONSE) << ErrorOf(reply);
    EXPECT_EQ(reply.session_tracker_response().session_group(), kGroup);
    ASSERT_EQ(reply.session_tracker_response().sessions_size(), static_cast<int>(expected.size()));
    for (size_t j = 0; j < expected.size(); ++j) {
      const VRP::SessionT& s = reply.session_tracker_response().sessions(static_cast<int>(j));
      const auto& [value, key, tag, start, last] = expected[j];
      EXPECT_EQ(s.session_key(), key) << j;
      EXPECT_EQ(s.tracker_statval(), value) << j;
      EXPECT_EQ(s.tags(), tag) << j;
      EXPECT_EQ(s.time_interval().from().tv_sec(), start) << j;
      EXPECT_EQ(s.time_interval().to().tv_sec(), last) << j;
      EXPECT_EQ(s.session_id(), "0.0.0");
      EXPECT_EQ(s.probe_id(), "probe0");
      EXPECT_EQ(s.source_ip().key(), key.substr(4, 11));
      EXPECT_EQ(s.source_port().key(), key.substr(16, 6));
      EXPECT_EQ(s.dest_ip().key(), key.substr(23, 11));
      EXPECT_EQ(s.dest_port().key(), key.substr(35, 6));
      EXPECT_EQ(s.protocol().key(), "06");
      EXPECT_FALSE(s.has_nf_routerid());
    }
  }

  // By name; two policies of one name give the last one's number.
  const VRP::Message byName = hub.Query(Request("tracker_name: \"top packets\"", n));
  EXPECT_EQ(ListOf(byName), ListOf(hub.Query(ById(255, n))));
  EXPECT_EQ(ListOf(byName).size(), 3u * (n + 1));
}
INSTANTIATE_TEST_SUITE_P(Modes, SessionTrackerRuns, ::testing::Bool());

TEST_F(SessionTracker, SelectionCases) {
  hub.Start();
  const int64_t b0 = t0, b1 = t0 + 60, flush = t0 + 300;
  // Two keys of one 32-bit hash, as the seen set once compared them.
  const std::string collideA = "06A:0A.00.4B.F2:p-9000_0A.00.00.01:p-0050";
  const std::string collideB = "06A:0A.00.C5.E1:p-9000_0A.00.00.01:p-0050";
  const std::string routed = "06C:0A.00.00.01:p-9C40_0A.00.00.02:p-0050_C0.A8.00.01_00000003_00000004";
  std::vector<Row> rows;
  const auto add = [&](int64_t tracker, int64_t bucket, const std::string& key, int64_t value) {
    const int64_t rank = static_cast<int64_t>(std::count_if(rows.begin(), rows.end(), [&](const Row& r) {
                           return r.tracker == tracker && r.bucket == bucket;
                         })) + 1;
    rows.push_back({0, flush, tracker, bucket, rank, key, value, bucket - 10, bucket + 20, "t"});
  };
  for (int64_t v : {5, 9, 7, 3, 8}) add(1, b0, Key(1, static_cast<int>(v), 0x9000), v);
  // The newest row of a key is its answer even when an older one is larger.
  add(2, b1, Key(2, 1, 0x9000), 50);
  add(2, b0, Key(2, 1, 0x9000), 900);
  add(2, b0, Key(2, 2, 0x9000), 0);
  add(2, b1, Key(2, 3, 0x9000), -4);
  add(3, b0, collideA, 11);
  add(3, b0, collideB, 12);
  add(4, b0, Key(4, 1, 0x9000), 40);
  add(6, b0, Key(6, 1, 0x9000), 60);
  add(30, b0, Key(30, 1, 0x9000), 300);
  add(7, b0, routed, 70);
  Push(rows);
  Push({{0, flush, 10, b0, 1, Key(9, 9, 0x9000), 1, b0, b0, ""}}, kOtherGroup);

  const auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  const std::string& file = files[0].first;
  // A table of an older store, without FlowTag; a store made before tracker 6 existed.
  Sql(file, "DROP TABLE TRACKERS_04; CREATE TABLE TRACKERS_04 (BucketTS NUMERIC, Rank NUMERIC, SessionKey VARCHAR, "
            "StatVal NUMERIC, StartTS NUMERIC, LastTS NUMERIC); INSERT INTO TRACKERS_04 VALUES (" +
                std::to_string(b0) + ", 1, '" + Key(4, 1, 0x9000) + "', 40, " + std::to_string(b0) + ", " +
                std::to_string(b0) + ");");
  Sql(file, "DROP TABLE TRACKERS_06;");

  struct Case {
    std::string what, request;
    Listed expected;
  };
  Listed allOfOne;
  for (int v : {9, 8, 7, 5, 3}) allOfOne.emplace_back(Key(1, v, 0x9000), v, "t");
  const std::vector<Case> cases = {
      {"N + 1 largest, largest first", ById(1, 2),
       {{Key(1, 9, 0x9000), 9, "t"}, {Key(1, 8, 0x9000), 8, "t"}, {Key(1, 7, 0x9000), 7, "t"}}},
      // A limit far above the rows held answers the rows: nothing is sized from it.
      {"limit 2^31-1", ById(1, 2147483647), allOfOne},
      {"limit 2^32", ById(1, int64_t{1} << 32), allOfOne},
      {"limit 2^63-1", ById(1, std::numeric_limits<int64_t>::max()), allOfOne},
      {"newest row per key, none at or below 0", ById(2, 10), {{Key(2, 1, 0x9000), 50, "t"}}},
      {"keys of one hash", ById(3, 10), {{collideB, 12, "t"}, {collideA, 11, "t"}}},
      {"no FlowTag column", ById(4, 10), {{Key(4, 1, 0x9000), 40, ""}}},
      {"empty table", ById(5, 10), {}},
      {"store without the table", ById(6, 10), {}},
      {"name of two policies", Request("tracker_name: \"twice\"", 10), {{Key(30, 1, 0x9000), 300, "t"}}},
      {"unknown name", Request("tracker_name: \"nobody\"", 10), {}},
  };
  for (const Case& c : cases) {
    const VRP::Message reply = hub.Query(c.request);
    ASSERT_EQ(reply.command(), VRP::Message::SESSION_TRACKER_RESPONSE) << c.what << ": " << ErrorOf(reply);
    EXPECT_EQ(ListOf(reply), c.expected) << c.what;
  }
  EXPECT_TRUE(hub.tree.WaitForLog("QueryTracker Cannot find tracker with name [nobody]"));

  // A routed key fills the router and interface keys; labels resolved on request leave the keys as stored.
  std::string labelled = ById(7, 10);
  labelled.replace(labelled.find("resolve_keys: false"), 19, "resolve_keys: true");
  const VRP::Message routedReply = hub.Query(labelled);
  ASSERT_EQ(routedReply.session_tracker_response().sessions_size(), 1) << ErrorOf(routedReply);
  const VRP::SessionT& s = routedReply.session_tracker_response().sessions(0);
  EXPECT_EQ(s.source_ip().key(), "0A.00.00.01");
  EXPECT_EQ(s.dest_port().key(), "p-0050");
  EXPECT_EQ(s.nf_routerid().key(), "C0.A8.00.01");
  EXPECT_EQ(s.nf_ifindex_in().key(), "C0.A8.00.01_00000003");
  EXPECT_EQ(s.nf_ifindex_out().key(), "C0.A8.00.01_00000004");

  // Errors: no tracker named; a store that is not a database.
  const std::string unnamed = ErrorOf(hub.Query(Request("", 10)));
  EXPECT_NE(unnamed.find("Need tracker_id or tracker_name"), std::string::npos) << unnamed;
  const auto other = Files(kOtherGroup);
  ASSERT_EQ(other.size(), 1u);
  CommandOutput("printf 'not a database at all, not at all%.0s' $(seq 200) > '" + other[0].first + "'");
  const std::string error = ErrorOf(hub.Query(Request("tracker_id: 10", 10, kOtherGroup)));
  EXPECT_NE(error.find("Error getting trackers by id"), std::string::npos) << error;
}

}  // namespace
}  // namespace veltor::test
