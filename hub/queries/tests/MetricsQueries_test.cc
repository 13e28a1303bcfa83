// Metrics summaries end to end: alerts, hourly resources, documents and flows that the built veltor_flushd
// stores in slices of two days and two operator instances, summary rows written into the catalogue as the
// summary task writes them, and totals, days and windows asked of the built veltor_vrpd, checked against
// the sqlite3 program over the same files.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "hub/queries/tests/support/QueryHub.h"

namespace veltor::test {
namespace {

// Each guid serves three times: in the begin and end messages that store a metric, in the
// METRIC_NAME of the summary rows, and as the metric name of a request. The braces are part of the
// name; the last test expects an error for the alert guid without them.
constexpr const char* kAlerts = "{5A1E2B3C-4D5E-4F60-8A7B-9C0D1E2F3A4B}";
constexpr const char* kResources = "{6B1E2B3C-4D5E-4F60-8A7B-9C0D1E2F3A4B}";
constexpr const char* kDocuments = "{7C1E2B3C-4D5E-4F60-8A7B-9C0D1E2F3A4B}";
constexpr const char* kFlows = "{8D1E2B3C-4D5E-4F60-8A7B-9C0D1E2F3A4B}";

// sqlite3 prints a NULL, such as MAX(ROWID) of an empty table, as a blank line, which counts as 0
// here. Otherwise stoll reads the leading number and passes over the newline after it; text that
// starts with no number throws and fails the test.
int64_t Number(const std::string& text) { return text.empty() || text == "\n" ? 0 : std::stoll(text); }

class MetricsQueries : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(hub.Stop()) << hub.tree.Log(); }

  // The command and the submessage that `fill` sets must belong together, because nothing here
  // derives one from the other.
  static void Send(FlusherSender& s, FLUSHER::Message::Command command,
                   const std::function<void(FLUSHER::Message&)>& fill) {
    FLUSHER::Message m;
    m.set_command(command);
    fill(m);
    s.Send(m);
  }
  // `count` alerts at ts, ts + 60, ...
  static void Alerts(FlusherSender& s, int64_t ts, int count) {
    // The single alert messages carry no guid. Only the begin and end messages around them do, so
    // the three kinds have to be sent in this order on one sender.
    Send(s, FLUSHER::Message::BEGIN_ALERT_FLUSH, [&](FLUSHER::Message& m) {
      m.mutable_begin_alert_flush()->set_guid(kAlerts);
      m.mutable_begin_alert_flush()->set_timestamp(ts);
    });
    for (int i = 0; i < count; ++i)
      Send(s, FLUSHER::Message::ALERT_FLUSH, [&](FLUSHER::Message& m) {
        m.mutable_alert_flush()->set_timestamp(ts + 60 * i);
        m.mutable_alert_flush()->set_sig_id("1:" + std::to_string(i));
      });
    Send(s, FLUSHER::Message::END_ALERT_FLUSH, [&](FLUSHER::Message& m) {
      m.mutable_end_alert_flush()->set_guid(kAlerts);
      m.mutable_end_alert_flush()->set_name("alerts");
    });
  }
  // `count` resources of the hour of `hour`, at ts, ts + 60, ...
  static void Resources(FlusherSender& s, int64_t hour, int64_t ts, int count) {
    // The hour goes into the begin message alone and the records carry their own times, so a
    // caller can put records into the file of an hour they do not fall in. Seed does this on
    // purpose.
    Send(s, FLUSHER::Message::BEGIN_RESOURCE_FLUSH, [&](FLUSHER::Message& m) {
      m.mutable_begin_resource_flush()->set_guid(kResources);
      m.mutable_begin_resource_flush()->set_timestamp(hour);
    });
    for (int i = 0; i < count; ++i)
      Send(s, FLUSHER::Message::RESOURCE_FLUSH, [&](FLUSHER::Message& m) {
        m.mutable_resource_flush()->set_timestamp(ts + 60 * i);
        m.mutable_resource_flush()->set_resource_uri("/r" + std::to_string(i));
      });
    Send(s, FLUSHER::Message::END_RESOURCE_FLUSH, [&](FLUSHER::Message& m) {
      m.mutable_end_resource_flush()->set_guid(kResources);
      m.mutable_end_resource_flush()->set_name("resources");
    });
  }
  // All documents share one timestamp and differ in id, flow key and text, so a count of them
  // cannot depend on a spread of times.
  static void Documents(FlusherSender& s, int64_t ts, int count) {
    Send(s, FLUSHER::Message::BEGIN_FTS_FLUSH, [&](FLUSHER::Message& m) {
      m.mutable_begin_fts_flush()->set_guid(kDocuments);
      m.mutable_begin_fts_flush()->set_timestamp(ts);
    });
    for (int i = 0; i < count; ++i)
      Send(s, FLUSHER::Message::FTS_FLUSH, [&](FLUSHER::Message& m) {
        m.mutable_fts_flush()->set_timestamp(ts);
        m.mutable_fts_flush()->set_doc_id(100 + i);
        m.mutable_fts_flush()->set_flow_key("k" + std::to_string(i));
        m.mutable_fts_flush()->set_full_content("document " + std::to_string(i));
      });
    Send(s, FLUSHER::Message::END_FTS_FLUSH, [&](FLUSHER::Message& m) {
      m.mutable_end_fts_flush()->set_guid(kDocuments);
      m.mutable_end_fts_flush()->set_name("documents");
    });
  }
  static void Flows(FlusherSender& s, int64_t ts, int count) {
    // Unlike the other metrics, the begin message has a guid but no timestamp, and the end message
    // has a flush type in place of guid and name.
    Send(s, FLUSHER::Message::BEGIN_IP_FLOW_FLUSH,
         [&](FLUSHER::Message& m) { m.mutable_begin_ip_flow_flush()->set_guid(kFlows); });
    for (int i = 0; i < count; ++i)
      Send(s, FLUSHER::Message::IP_FLOW_FLUSH, [&](FLUSHER::Message& m) {
        FLUSHER::IPFlowFlush* f = m.mutable_ip_flow_flush();
        // Only the last four digits differ, from 1000 up, so each pass makes a flow of its own.
        f->set_key("06A:0A.00.00.01:p-9C40_0A.00.00.02:p-" + std::to_string(1000 + i));
        // Both times lie before the flush time. Seed passes t0 + 30, which gives a start of t0 and
        // a last time of t0 + 28, inside the window from t0 to t0 + 60 that the test asks for.
        f->set_start_time(ts - 30);
        f->set_last_time(ts - 2);
        // The list holds pointers to member functions, which works because these setters all have
        // the same signature. Each counter becomes 1.
        for (auto set : {&FLUSHER::IPFlowFlush::set_az_bytes, &FLUSHER::IPFlowFlush::set_za_bytes,
                         &FLUSHER::IPFlowFlush::set_az_packets, &FLUSHER::IPFlowFlush::set_za_packets,
                         &FLUSHER::IPFlowFlush::set_az_payload_bytes, &FLUSHER::IPFlowFlush::set_za_payload_bytes,
                         &FLUSHER::IPFlowFlush::set_setup_rtt, &FLUSHER::IPFlowFlush::set_retransmissions})
          (f->*set)(1);
      });
    Send(s, FLUSHER::Message::END_IP_FLOW_FLUSH, [&](FLUSHER::Message& m) {
      m.mutable_end_ip_flow_flush()->set_flush_type(FLUSHER::EndIPFlowFlush::FLUSH_AND_CLOSE);
    });
  }

  // Three slices of instance 0 on two days (the middle one late on the first day), and the day after 10:05
  // in instances 0 and 1.
  void Seed() {
    hub.Start();
    // late1 and day2 are one hour apart but on either side of midnight UTC. Grouped by day, the
    // alerts are 3 + 2 = 5 for the first day and 4 for the second, so a grouping by distance in
    // time or by local day could give other sums.
    day1 = DateSeconds("2026-03-09 10:05:00", "UTC");
    late1 = DateSeconds("2026-03-09 23:30:00", "UTC");
    day2 = DateSeconds("2026-03-10 00:30:00", "UTC");
    t0 = DateSeconds("2026-03-10 10:05:00", "UTC");
    FlusherSender& s0 = *hub.senders[0];
    FlusherSender& s1 = *hub.senders[1];
    s0.OpenEngine(0);
    s1.OpenEngine(1);
    // Counts the finished flushes of both instances, since WaitForLog is given the running total
    // and not the number of new lines.
    int flushes = 0;
    for (const auto& [ts, count] : std::vector<std::pair<int64_t, int>>{{day1, 3}, {late1, 2}, {day2, 4}}) {
      s0.BeginEngineFlush(0, ts);
      Alerts(s0, ts, count);
      s0.EndEngineFlush(0, ts);
      ++flushes;
    }
    // The newer slices get the higher ids, as the summary task's slices are the older ones.
    ASSERT_TRUE(hub.tree.WaitForLog("END-ENGINE-FLUSH", flushes)) << hub.tree.Log();
    // Instance 0 finishes this slice before instance 1 begins its own, so the order in which the
    // two are stored does not vary between runs.
    s0.BeginEngineFlush(0, t0);
    Alerts(s0, t0, 5);
    Resources(s0, t0, t0, 3);                // 10.res
    // The begin message says 09:05 while the records are at t0 + 400 and t0 + 460, after 10:05. A
    // window from t0 to t0 + 3600 must therefore find 3 + 2 = 5 records in two files; choosing
    // files by the hour in their name would lose two.
    Resources(s0, t0 - 3600, t0 + 400, 2);   // 9.res of the same slice
    Documents(s0, t0, 4);
    s0.EndEngineFlush(0, t0);
    ASSERT_TRUE(hub.tree.WaitForLog("END-ENGINE-FLUSH", flushes + 1)) << hub.tree.Log();
    s1.BeginEngineFlush(1, t0 + 30);
    Alerts(s1, t0 + 30, 2);
    Flows(s1, t0 + 30, 6);
    s1.EndEngineFlush(1, t0 + 30);
    // Adds the flush of instance 0 that was awaited above as `flushes + 1` and the one of instance
    // 1, so the total goes from 3 to 5.
    flushes += 2;
    ASSERT_TRUE(hub.tree.WaitForLog("END-ENGINE-FLUSH", flushes)) << hub.tree.Log();
    // The flow blocks are polled for separately, so the flow cases do not rest on the log line
    // alone as a sign that the blocks can be read.
    ASSERT_TRUE(WaitFor([&] { return Sum(Files("0.flw"), "SELECT COUNT(*) FROM ZFLOWBLOCKS") > 0; }, 20000))
        << hub.tree.Log();
    // The summary task's rows for the three older slices, from their stores as it counts them.
    for (const std::string& id : Lines(hub.tree.Catalog("SELECT ID FROM SLICES WHERE FIRST_FLUSH_TS < " +
                                                        std::to_string(t0) + " ORDER BY ID"))) {
      // The output ends in a newline, which the substr below cuts off. The slashes put around the
      // name make it match a whole directory, not a part of a longer name.
      const std::string name = hub.tree.Catalog("SELECT NAME FROM SLICES WHERE ID = " + id);
      int64_t value = 0;
      for (const std::string& f : Files("0.alert"))
        if (f.find("/" + name.substr(0, name.size() - 1) + "/") != std::string::npos)
          value += Number(Sql(f, "SELECT MAX(ROWID) FROM ALERTS"));
      // Only the alerts get summary rows. The other metrics have none, which is why their totals
      // without a window are expected with the time 0.
      hub.tree.Catalog("INSERT INTO METRICS_SUMMARY (SLICE_ID, METRIC_NAME, METRIC_VALUE) VALUES (" + id + ", '" +
                       kAlerts + "', " + std::to_string(value) + ")");
    }
  }

  std::vector<std::string> Files(const std::string& name) const {
    // The name is a pattern for find, so "*.res" collects the files of every hour and "0.alert"
    // the one file name in every slice.
    return Lines(CommandOutput("find '" + hub.tree.trafficRoot + "' -name '" + name + "' | sort"));
  }
  static std::string Sql(const std::string& file, const std::string& sql) {
    // The statement stands in double quotes for the shell, so SQL passed here must quote its
    // strings with single quotes.
    return CommandOutput("sqlite3 '" + file + "' \"" + sql + "\"");
  }
  static int64_t Sum(const std::vector<std::string>& files, const std::string& sql) {
    // The statement runs once per file and must yield a single number. MAX(ROWID) is thus taken
    // per store and then added up, not taken over all stores.
    int64_t total = 0;
    for (const std::string& f : files) total += Number(Sql(f, sql));
    return total;
  }
  // Files of the slices whose first flush is from t0 on, the ones not summarized.
  std::vector<std::string> Unsummarized(const std::string& name) const {
    std::vector<std::string> out;
    // The condition is the exact complement of the one Seed uses for its summary rows (`<` there,
    // `>=` here), so each slice counts once, either by its summary row or by its store.
    const std::vector<std::string> names =
        Lines(hub.tree.Catalog("SELECT NAME FROM SLICES WHERE FIRST_FLUSH_TS >= " + std::to_string(t0)));
    for (const std::string& f : Files(name))
      for (const std::string& n : names)
        if (f.find("/" + n + "/") != std::string::npos) out.push_back(f);
    return out;
  }

  static std::string Window(int64_t from, int64_t to) { return "time_interval { " + Interval(from, to) + " }"; }
  static std::string Request(const std::string& guid, const std::string& body) {
    return "command: METRICS_SUMMARY_REQUEST metrics_summary_request { metric_name: \"" + guid + "\" " + body + " }";
  }
  // "time|value" lines of the reply.
  static std::string Values(const VRP::Message& reply) {
    // The bar and the newline are how sqlite3 prints a row of two columns by default, so a reply
    // can be compared directly with the output of a catalogue query.
    std::string out;
    for (const VRP::StatsTuple& t : reply.metrics_summary_response().values())
      out += std::to_string(t.ts().tv_sec()) + "|" + std::to_string(t.val()) + "\n";
    return out;
  }

  QueryHub hub;
  // Zero until Seed sets them. Unsummarized reads t0, so it is meaningful only after that.
  int64_t day1 = 0, late1 = 0, day2 = 0, t0 = 0;
};

}  // namespace

TEST_F(MetricsQueries, TotalsDaysAndWindowsEqualWhatSqliteCounts) {
  // An ASSERT inside Seed leaves only Seed. Without this wrapper the test would go on with a
  // half-filled tree.
  ASSERT_NO_FATAL_FAILURE(Seed());
  // Starts at FROM and ends in an open WHERE, so each use puts its columns in front and may add a
  // GROUP BY behind.
  const std::string join = " FROM METRICS_SUMMARY JOIN SLICES ON SLICES.ID = METRICS_SUMMARY.SLICE_ID WHERE "
                           "METRIC_NAME = '" + std::string(kAlerts) + "'";
  // Both ends are inclusive, like BETWEEN. Of the alerts sent, instance 0 has t0, + 60, + 120 and
  // + 180 inside and + 240 outside, and instance 1 has + 30 and + 90 inside, which makes 6.
  const std::string window = Window(t0, t0 + 180);
  const std::string between = " BETWEEN " + std::to_string(t0) + " AND " + std::to_string(t0 + 180);
  struct Case {
    const char* name;
    std::string request;
    std::string expected;
  };
  // The expected strings are computed while this list is built, before the first request goes out.
  // A reply with a window carries the start of the window as its time, even when the value is 0.
  const std::vector<Case> cases = {
      {"alert total: summary rows, then the highest row id of each newer store", Request(kAlerts, ""),
       std::to_string(Number(hub.tree.Catalog("SELECT MIN(FIRST_FLUSH_TS)" + join))) + "|" +
           std::to_string(Number(hub.tree.Catalog("SELECT SUM(METRIC_VALUE)" + join)) +
                          Sum(Unsummarized("0.alert"), "SELECT MAX(ROWID) FROM ALERTS")) +
           "\n"},
      {"alerts per whole UTC day, the late slice in its own day", Request(kAlerts, "totals_only: false"),
       hub.tree.Catalog("SELECT MIN(FIRST_FLUSH_TS), SUM(METRIC_VALUE)" + join +
                        " GROUP BY FIRST_FLUSH_TS / 86400 ORDER BY 1")},
      {"alerts in a window, field 3 ignored, every record counted", Request(kAlerts, window + " totals_only: false"),
       std::to_string(t0) + "|" + std::to_string(Sum(Files("0.alert"), "SELECT COUNT(*) FROM ALERTS WHERE BucketTS" + between)) +
           "\n"},
      {"resources of every hourly file", Request(kResources, ""),
       "0|" + std::to_string(Sum(Files("*.res"), "SELECT MAX(ROWID) FROM RESOURCES")) + "\n"},
      {"resources of every hourly file in a window", Request(kResources, Window(t0, t0 + 3600)),
       std::to_string(t0) + "|" +
           std::to_string(Sum(Files("*.res"), "SELECT COUNT(*) FROM RESOURCES WHERE BucketTS BETWEEN " +
                                                  std::to_string(t0) + " AND " + std::to_string(t0 + 3600))) +
           "\n"},
      {"documents, whatever the window", Request(kDocuments, Window(t0, t0 + 1)),
       std::to_string(t0) + "|" + std::to_string(Sum(Files("*.fts"), "SELECT MAX(ROWID) FROM VELTOR_FTSC")) + "\n"},
      {"flows: the span of ids", Request(kFlows, ""),
       "0|" + std::to_string(Sum(Files("0.flw"), "SELECT MAX(ID_TO) - MIN(ID_FROM) + 1 FROM ZFLOWBLOCKS")) + "\n"},
      {"flows in a window", Request(kFlows, Window(t0, t0 + 60)),
       std::to_string(t0) + "|" + std::to_string(Sum(Files("0.flw"), "SELECT MAX(ID_TO) - MIN(ID_FROM) + 1 FROM ZFLOWBLOCKS")) +
           "\n"},
      {"a window without records", Request(kAlerts, Window(t0 + 7200, t0 + 7300)), std::to_string(t0 + 7200) + "|0\n"},
  };
  for (const Case& c : cases) {
    const VRP::Message reply = hub.Query(c.request);
    // The command is checked first, so an error reply stops the test with its message and is not
    // compared as an empty list of values.
    ASSERT_EQ(reply.command(), VRP::Message::METRICS_SUMMARY_RESPONSE) << c.name << ": " << ErrorOf(reply);
    EXPECT_EQ(Values(reply), c.expected) << c.name;
  }
  // What the stores hold, so the comparisons above are not of empty sets.
  EXPECT_EQ(Sum(Files("0.alert"), "SELECT COUNT(*) FROM ALERTS"), 16);
  EXPECT_EQ(Files("*.res").size(), 2u);
  // Instance 1 alone sent flows, six of them, so the span of ids must be 6.
  EXPECT_EQ(Sum(Files("0.flw"), "SELECT MAX(ID_TO) - MIN(ID_FROM) + 1 FROM ZFLOWBLOCKS"), 6);
  EXPECT_EQ(Lines(hub.tree.Catalog("SELECT 1" + join + " GROUP BY FIRST_FLUSH_TS / 86400")).size(), 2u);

  // A relative path, the alert guid without its braces, and the full guid with more text after it.
  // The last shows that a valid beginning is not enough, and it comes with a window so that form
  // of request is covered too.
  for (const std::string& bad : {Request("../../etc", ""), Request("5A1E2B3C-4D5E-4F60-8A7B-9C0D1E2F3A4B", ""),
                                 Request("{5A1E2B3C-4D5E-4F60-8A7B-9C0D1E2F3A4B}/..", Window(t0, t0 + 60))})
    EXPECT_NE(ErrorOf(hub.Query(bad)), "") << bad;
}

}  // namespace veltor::test
