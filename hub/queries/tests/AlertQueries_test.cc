// Alert deletion end to end: alerts that the built veltor_flushd stores in the slices of two operator
// instances, deleted through the built veltor_vrpd by the Python client, and counted with sqlite3 over the
// "0.alert" files before and after.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "hub/queries/tests/support/QueryHub.h"

namespace veltor::test {
namespace {

constexpr const char* kAlerts = "{5A1E2B3C-4D5E-4F60-8A7B-9C0D1E2F3A4B}";

struct SAlert {
  int instance;
  int64_t offset;  // seconds after t0
  const char *src, *sport, *dst, *dport, *sig, *message;
  int64_t priority;
};

class AlertQueries : public ::testing::Test {
 protected:
  void SetUp() override { t0 = DateSeconds("2026-03-10 10:05:00", "UTC"); }
  void TearDown() override { EXPECT_TRUE(hub.Stop()) << hub.tree.Log(); }

  void Push(const std::vector<SAlert>& alerts) {
    hub.Start();
    for (int i : {0, 1}) {
      FlusherSender& s = *hub.senders[i];
      s.OpenEngine(i);
      s.BeginEngineFlush(i, t0);
      FLUSHER::Message begin;
      begin.set_command(FLUSHER::Message::BEGIN_ALERT_FLUSH);
      begin.mutable_begin_alert_flush()->set_guid(kAlerts);
      begin.mutable_begin_alert_flush()->set_timestamp(t0);
      s.Send(begin);
      for (const SAlert& a : alerts) {
        if (a.instance != i) continue;
        FLUSHER::Message m;
        m.set_command(FLUSHER::Message::ALERT_FLUSH);
        FLUSHER::AlertFlush* f = m.mutable_alert_flush();
        f->set_timestamp(t0 + a.offset);
        f->set_source_ip(a.src);
        f->set_source_port(a.sport);
        f->set_dest_ip(a.dst);
        f->set_dest_port(a.dport);
        f->set_sig_id(a.sig);
        f->set_priority(a.priority);
        f->set_dispatch_message_1(a.message);
        s.Send(m);
      }
      FLUSHER::Message end;
      end.set_command(FLUSHER::Message::END_ALERT_FLUSH);
      end.mutable_end_alert_flush()->set_guid(kAlerts);
      end.mutable_end_alert_flush()->set_name("alerts");
      s.Send(end);
      s.EndEngineFlush(i, t0);
    }
    ASSERT_TRUE(hub.tree.WaitForLog("END-ENGINE-FLUSH", 2)) << hub.tree.Log();
    std::istringstream files(CommandOutput("find '" + hub.tree.trafficRoot + "' -name 0.alert | sort"));
    for (std::string f; std::getline(files, f);) stores.push_back(f);
  }

  // Rows matching the condition over every store, counted by sqlite3.
  int64_t Count(const std::string& condition) const {
    int64_t total = 0;
    for (const std::string& f : stores)
      total += std::stoll(CommandOutput("sqlite3 '" + f + "' \"SELECT COUNT(*) FROM ALERTS WHERE " + condition + "\""));
    return total;
  }

  QueryHub hub;
  int64_t t0 = 0;
  std::vector<std::string> stores;
};

}  // namespace

TEST_F(AlertQueries, DeletionRemovesExactlyTheMatchingRowsOfEveryInstance) {
  ASSERT_NO_FATAL_FAILURE(Push({
      {0, 0, "0A.00.00.01", "p-0050", "0A.00.00.02", "p-9C40", "1:2001", "ET Web attack", 1},
      {1, 10, "0A.00.00.01", "p-0050", "0A.00.00.03", "p-9C41", "1:2001", "et WEB probe", 2},
      {1, 20, "0A.00.00.02", "p-0035", "0A.00.00.01", "p-9C42", "1:2002", "dns error", 2},
      {0, 30, "0A.00.00.04", "p-0035", "0A.00.00.05", "p-0050", "1:2003", "it's 100%_", 3},
      {0, 40, "0A.00.00.'6", "p-0016", "0A.00.00.05", "p-0016", "1:2004", "ssh", 3},
      {1, 50, "0A.00.00.07", "p-0016", "0A.00.00.08", "p-0017", "1:2005", "", 1},
      {0, 2000, "0A.00.00.01", "p-0050", "0A.00.00.02", "p-9C40", "1:2001", "later", 1},
  }));
  ASSERT_GE(stores.size(), 2u) << hub.tree.Log();
  const std::string total = "1=1";
  ASSERT_EQ(Count(total), 7);
  const std::string window = "time_interval { from { tv_sec: " + std::to_string(t0 + 60) + " } to { tv_sec: " +
                             std::to_string(t0 + 70) + " } }";
  const std::string bucket =
      "BucketTS BETWEEN " + std::to_string(t0) + " AND " + std::to_string(t0 + 130) + " AND ";

  // Each request and the rows it must take, applied in order; the window is widened by 60 s each side.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(source_ip { key: "0A.00.00.01" } destination_ip { key: "0A.00.00.03" })",
       "SourceIP='0A.00.00.01' AND DestIP='0A.00.00.03'"},
      {R"(message_like: "%web%")", "DispatchMessage1 LIKE '%web%'"},
      {R"(source_ip { key: "0A.00.00.'6" })", "SourceIP='0A.00.00.''6'"},
      {R"(message_like: "")", "DispatchMessage1=''"},
      {R"(any_ip { key: "0A.00.00.01" } priority { key: "2" })",
       "(SourceIP='0A.00.00.01' OR DestIP='0A.00.00.01') AND Priority=2"},
      {R"(any_port { key: "p-0050" })", "(SourcePort='p-0050' OR DestPort='p-0050')"},
  };
  for (const auto& [fields, condition] : cases) {
    const int64_t before = Count(total), matching = Count(bucket + condition);
    EXPECT_EQ(matching, 1) << fields;
    const VRP::Message reply = hub.Query("command: DELETE_ALERTS_REQUEST delete_alerts_request { alert_group: \"" +
                                         std::string(kAlerts) + "\" " + window + " " + fields + " }");
    ASSERT_EQ(reply.command(), VRP::Message::OK_RESPONSE) << fields << ": " << ErrorOf(reply);
    EXPECT_EQ(reply.ok_response().original_command(), VRP::Message::DELETE_ALERTS_REQUEST);
    EXPECT_EQ(reply.ok_response().message(), "delete ok");
    EXPECT_EQ(Count(bucket + condition), 0) << fields;
    EXPECT_EQ(Count(total), before - matching) << fields;
  }
  // The one alert outside the widened window stays.
  EXPECT_EQ(Count(total), 1);
  EXPECT_EQ(Count("DispatchMessage1='later'"), 1);

  // A key with neither key nor label, and an unknown group's GUID form, are error replies.
  const VRP::Message bad = hub.Query("command: DELETE_ALERTS_REQUEST delete_alerts_request { alert_group: \"" +
                                     std::string(kAlerts) + "\" " + window + " source_ip { } }");
  EXPECT_NE(ErrorOf(bad).find("key: either key or label must be set"), std::string::npos) << ErrorOf(bad);
  const VRP::Message guid =
      hub.Query("command: DELETE_ALERTS_REQUEST delete_alerts_request { alert_group: \"nope\" " + window + " }");
  EXPECT_NE(ErrorOf(guid), "");
  EXPECT_EQ(Count(total), 1);
}

}  // namespace veltor::test
