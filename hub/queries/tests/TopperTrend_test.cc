// Topper trends end to end: topper lists pushed into the built veltor_flushd on three operator instances
// (one of them in two slices, one with fewer buckets), trends asked of the built veltor_vrpd through the
// Python client, and every series total, point and order checked against the sqlite3 program over the
// "0.topi" files of the window.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "hub/queries/tests/support/QueryHub.h"

namespace veltor::test {
namespace {

constexpr const char* kGroup = "{6A1C2E3F-0B4D-4E5F-8A9B-0C1D2E3F4A5B}";
constexpr const char* kTotals = "SYS:GROUP_TOTALS";
constexpr int kMinutes = 5;

// "a|b|c" into its fields; the key is the first and never holds "|".
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, '|');) out.push_back(f);
  return out;
}

struct Expected {
  std::map<std::string, int64_t> totals;        // by key
  std::map<std::string, int64_t> points;        // number of points by key
  std::map<int64_t, int64_t> groupTotal;        // bucket -> value, over every instance
};

class TopperTrend : public ::testing::Test {
 protected:
  void SetUp() override {
    t0 = DateSeconds("2026-03-10 10:05:00", "UTC");
    hub.ConfigSql(std::string("INSERT INTO VELTOR_COUNTER_GROUPS (CounterGUID, Name, TopNCommitIntervalSecs, "
                              "BucketSizeMS, RowStatus) VALUES ('") +
                  kGroup + "', 'hosts', 300, 60000, 'Active');");
  }
  void TearDown() override { EXPECT_TRUE(hub.Stop()) << hub.tree.Log(); }

  // Keys per instance, with texts that SQL LIKE treats specially on instance 1.
  std::vector<std::string> KeysOf(int instance) const {
    std::vector<std::string> keys;
    for (int k = 0; k < 4; ++k) keys.push_back("C0.A8.0" + std::to_string(instance) + ".0" + std::to_string(k));
    if (instance == 1)
      for (const char* special : {"50%_off", "o'hare", "x_y"}) keys.push_back(special);
    return keys;
  }

  // Each bucket's list in value order, the group total last; ranks move between buckets. Instance 0 also
  // flushes an hour later (a second slice), instance 2 only three buckets.
  void Seed() {
    hub.Start();
    int flushes = 0;
    for (int i = 0; i < QueryHub::kInstances; ++i) {
      FlusherSender& s = *hub.senders[i];
      s.OpenEngine(i);
      std::vector<int64_t> times;
      for (int m = 0; m < (i == 2 ? 3 : kMinutes); ++m) times.push_back(t0 + 60 * m);
      if (i == 0) times.push_back(t0 + 3600);
      const std::vector<std::string> keys = KeysOf(i);
      for (size_t m = 0; m < times.size(); ++m) {
        std::vector<std::pair<int64_t, std::string>> rows;
        int64_t total = 0;
        for (size_t k = 0; k < keys.size(); ++k) {
          const int64_t v = 1000 + 37 * static_cast<int64_t>(k) + static_cast<int64_t>((k * 31 + m * 17) % 50) * 20 + i;
          rows.emplace_back(v, keys[k]);
          total += v;
        }
        std::sort(rows.rbegin(), rows.rend());
        rows.emplace_back(total, kTotals);
        s.BeginEngineFlush(i, times[m]);
        FLUSHER::Message b;
        b.set_command(FLUSHER::Message::BEGIN_CGTOP_FLUSH);
        b.mutable_begin_cgtop_flush()->set_guid(kGroup);
        b.mutable_begin_cgtop_flush()->set_meter(0);
        s.Send(b);
        for (const auto& [value, key] : rows) {
          FLUSHER::Message r;
          r.set_command(FLUSHER::Message::CGTOP_FLUSH);
          r.mutable_cgtop_flush()->set_timestamp(times[m]);
          r.mutable_cgtop_flush()->set_key(key);
          r.mutable_cgtop_flush()->set_value(value);
          s.Send(r);
        }
        FLUSHER::Message e;
        e.set_command(FLUSHER::Message::END_CGTOP_FLUSH);
        e.mutable_end_cgtop_flush()->set_guid(kGroup);
        s.Send(e);
        s.EndEngineFlush(i, times[m]);
        ++flushes;
      }
    }
    ASSERT_TRUE(hub.tree.WaitForLog("END-ENGINE-FLUSH", flushes)) << hub.tree.Log();
  }

  // What sqlite3 selects from the "0.topi" files: per key the sum and count of its bucket values under the
  // condition, the group total by bucket (under a rank condition too; a key text never drops it).
  Expected FromSqlite(int64_t from, int64_t to, const std::string& condition, bool keyText) const {
    Expected e;
    const std::string window = " BucketTS BETWEEN " + std::to_string(from) + " AND " + std::to_string(to);
    for (const std::string& file : Lines(CommandOutput("find '" + hub.tree.trafficRoot + "' -name 0.topi"))) {
      const std::string keys = "SELECT Key, SUM(StatVal), COUNT(*) FROM TOPS_00 WHERE" + window + " AND Key <> '" +
                               kTotals + "' AND (" + condition + ") GROUP BY Key;";
      for (const std::string& line : Lines(Sql(file, keys))) {
        const std::vector<std::string> f = Fields(line);
        e.totals[f[0]] += std::stoll(f[1]);
        e.points[f[0]] += std::stoll(f[2]);
      }
      const std::string total = "SELECT BucketTS, StatVal FROM TOPS_00 WHERE" + window + " AND Key = '" + kTotals + "'" +
                                (keyText ? "" : " AND " + condition) + ";";
      for (const std::string& line : Lines(Sql(file, total))) {
        const std::vector<std::string> f = Fields(line);
        e.groupTotal[std::stoll(f[0])] += std::stoll(f[1]);
      }
    }
    return e;
  }
  // The statement goes to sqlite3 on its standard input, so that quotes in it need no shell quoting.
  static std::string Sql(const std::string& file, const std::string& sql) {
    TempDir dir;
    const std::string script = dir.path() + "/q.sql";
    FILE* f = fopen(script.c_str(), "w");
    fputs(sql.c_str(), f);
    fclose(f);
    return CommandOutput("sqlite3 '" + file + "' < '" + script + "'");
  }

  std::string Request(int maxitems, int64_t from, int64_t to, const std::string& more) const {
    return "command: TOPPER_TREND_REQUEST topper_trend_request { counter_group: \"" + std::string(kGroup) +
           "\" meter: 0 maxitems: " + std::to_string(maxitems) + " time_interval { " + Interval(from, to) + " } " +
           more + " }";
  }

  QueryHub hub;
  int64_t t0 = 0;
};

// Text-form escaping of a key text for the request.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "\"";
}

// SQL literal of a LIKE text as the query builds it.
std::string LikeLiteral(const std::string& text) {
  std::string out = "'%";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "%'";
}

}  // namespace

TEST_F(TopperTrend, SeriesTotalsAndOrderEqualWhatSqliteSelects) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  const int64_t from = t0, to = t0 + 3600;
  struct Case {
    const char* name;
    int maxitems;
    std::string more, condition;
    bool keyText = true;
  };
  const std::vector<Case> cases = {
      {"ranks up to the count plus one", 3, "", "Rank <= 4", false},
      {"every rank once a count allows", 100, "", "Rank <= 101", false},
      {"a negative count is the top entry", -5, "", "Rank <= 1", false},
      {"contained text", 100, "key_filter: \"a8.01\"", "Key LIKE " + LikeLiteral("a8.01")},
      {"a quote", 100, "key_filter: " + Quoted("'"), "Key LIKE " + LikeLiteral("'")},
      {"LIKE wildcards", 100, "key_filter: " + Quoted("%_o"), "Key LIKE " + LikeLiteral("%_o")},
      {"not contained", 100, "inverse_key_filter: \"C0.A8\"", "Key NOT LIKE " + LikeLiteral("C0.A8")},
  };
  for (const Case& c : cases) {
    const VRP::Message reply = hub.Query(Request(c.maxitems, from, to, c.more));
    ASSERT_EQ(reply.command(), VRP::Message::TOPPER_TREND_RESPONSE) << c.name << ": " << ErrorOf(reply);
    const VRP::TopperTrendResponse& r = reply.topper_trend_response();
    EXPECT_EQ(r.counter_group(), kGroup);
    EXPECT_EQ(r.meter(), 0);

    Expected e = FromSqlite(from, to, c.condition, c.keyText);
    EXPECT_FALSE(e.totals.empty()) << c.name;  // every case selects keys, so the comparison is not of nothing
    int64_t groupTotal = 0;
    for (const auto& [bucket, value] : e.groupTotal) groupTotal += value;
    std::vector<int64_t> order;
    for (const auto& [key, total] : e.totals) order.push_back(total);
    if (!e.groupTotal.empty()) order.push_back(groupTotal);
    std::sort(order.rbegin(), order.rend());
    order.resize(std::min<size_t>(order.size(), static_cast<size_t>(std::max(c.maxitems, 0) + 1)));

    std::vector<int64_t> got;
    for (const VRP::KeyStats& s : r.keystats()) {
      ASSERT_EQ(s.meters_size(), 1);
      const VRP::MeterValues& m = s.meters(0);
      const std::string& key = s.key_info().key();
      got.push_back(m.total());
      int64_t sum = 0;
      for (const VRP::StatsTuple& p : m.values()) sum += p.val();
      EXPECT_EQ(sum, m.total()) << c.name << " " << key;
      if (key == kTotals) {
        // Every instance's total added by bucket, in time order, whatever number of buckets each holds.
        std::map<int64_t, int64_t> points;
        std::vector<int64_t> times;
        for (const VRP::StatsTuple& p : m.values()) {
          points[p.ts().tv_sec()] = p.val();
          times.push_back(p.ts().tv_sec());
        }
        EXPECT_EQ(points, e.groupTotal) << c.name;
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << c.name;
        EXPECT_EQ(times.size(), points.size()) << c.name;
        continue;
      }
      ASSERT_TRUE(e.totals.count(key)) << c.name << " " << key;
      EXPECT_EQ(m.total(), e.totals[key]) << c.name << " " << key;
      EXPECT_EQ(m.values_size(), e.points[key]) << c.name << " " << key;
      EXPECT_EQ(s.key_info().label(), s.key_info().readable()) << key;
    }
    EXPECT_EQ(got, order) << c.name;
  }

  // Without a window nothing is read; a group that cannot name a directory is refused.
  const VRP::Message none = hub.Query("command: TOPPER_TREND_REQUEST topper_trend_request { counter_group: \"" +
                                      std::string(kGroup) + "\" meter: 0 }");
  ASSERT_EQ(none.command(), VRP::Message::TOPPER_TREND_RESPONSE) << ErrorOf(none);
  EXPECT_EQ(none.topper_trend_response().keystats_size(), 0);
  EXPECT_EQ(none.topper_trend_response().counter_group(), kGroup);
  EXPECT_NE(ErrorOf(hub.Query("command: TOPPER_TREND_REQUEST topper_trend_request { counter_group: \"{../x}\" "
                              "meter: 0 time_interval { " + Interval(from, to) + " } }")),
            "");
}

}  // namespace veltor::test
