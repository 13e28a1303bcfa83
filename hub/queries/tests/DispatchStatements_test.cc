// The built veltor_vrpd's statement for each request it takes, and the elapsed-time lines of the requests
// it times, read from its log (nothing stored: each query finds no data or answers an error, which still
// ends its timer).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/queries/tests/support/QueryHub.h"

namespace veltor::test {
namespace {

// Sends one batch with a request for each command in a table, plus a closing hello, and then
// checks what the query daemon logged for them. The table pairs a request with the text that its
// log line must end with, so whatever the worker prints in front does not matter. The log is
// copied once, after a wait for the last timer, and the later checks search that copy.
constexpr const char* kGroup = "{6A1C2E3F-0B4D-4E5F-8A9B-0C1D2E3F4A5B}";

// A log line, its colour codes taken out, ends with `end`.
bool HasLineEndingWith(const std::string& log, const std::string& end) {
  // Taken by value, because the colour codes are erased from the line in place.
  for (std::string line : Lines(log)) {
    // Each pass cuts one code, from the escape to the next 'm' inclusive: "\x1b[32m" at position 0
    // has its 'm' at 4, so 5 characters go. A code without an 'm' takes the rest of the line with
    // it, so the loop still ends.
    for (size_t at; (at = line.find("\x1b[")) != std::string::npos;) {
      const size_t m = line.find('m', at);
      line.erase(at, m == std::string::npos ? std::string::npos : m - at + 1);
    }
    // The length test must come first: for a line shorter than `end` the unsigned subtraction
    // would wrap round.
    if (line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0) return true;
  }
  return false;
}

TEST(DispatchStatements, EachRequestIsLoggedAsTakenAndTheSessionAndAlertQueriesAreTimed) {
  QueryHub hub;
  hub.Start(false);
  const std::string g = std::string("\"") + kGroup + "\"";
  const std::string window = " time_interval { " + Interval(1773137100, 1773140700) + " }";
  const struct {
    std::string request;
    std::string statement;  // the end of the worker's line, after its identity
  } cases[] = {
      {"command: COUNTER_ITEM_REQUEST counter_item_request { counter_group: " + g + " key { key: \"0A.00.00.01\" }" +
           window + " }",
       std::string(":Rcv COUNTER_ITEM_REQUEST k=0A.00.00.01g=") + kGroup},
      {"command: COUNTER_ITEM_NG_REQUEST counter_item_ng_request { counter_group: " + g +
           " key { key: \"0A.00.00.01\" }" + window + " }",
       std::string(":Rcv COUNTER_ITEM_NG_REQUEST k=0A.00.00.01g=") + kGroup},
      {"command: SEARCH_KEYS_REQUEST search_keys_request { counter_group: " + g + " }", ":Rcv SEARCH-KEYS"},
      {"command: UPDATE_KEY_REQUEST update_key_request { counter_group: " + g + " }", ":Rcv UPDATE-KEY"},
      {"command: TOPPER_TREND_REQUEST topper_trend_request { counter_group: " + g + " }", ":Rcv TOPPER_TREND  "},
      {"command: UPDATE_SLICE_REQUEST update_slice_request { slice_id: 1 }", ":Rcv UPDATE-SLICE "},
      {"command: KEYSPACE_REQUEST key_space_request { counter_group: " + g + window + " }",
       ":Rcv KEYSPACE_REQUEST "},
      {"command: DELETE_ALERTS_REQUEST delete_alerts_request { alert_group: " + g + window + " }",
       ":Rcv DELETE-ALERTS "},
      {"command: METRICS_SUMMARY_REQUEST metrics_summary_request { metric_name: \"m\" }", ":Rcv METRICS_SUMMARY "},
      {"command: QUERY_RESOURCES_REQUEST query_resources_request { resource_group: " + g + " }",
       ":Rcv QUERY_RESOURCES  "},
      {"command: QUERY_FTS_REQUEST query_fts_request { fts_group: " + g + " query: \"q\"" + window + " }",
       ":Rcv QUERY-FTS "},
      {"command: QUERY_SESSIONS_REQUEST query_sessions_request { session_group: " + g + window + " }",
       ":Rcv QUERY_SESSIONS_REQUEST "},
      {"command: AGGREGATE_SESSIONS_REQUEST aggregate_sessions_request { session_group: " + g + window + " }",
       ":Rcv AGGREGATE_SESSIONS_REQUEST "},
      {"command: QUERY_ALERTS_REQUEST query_alerts_request { alert_group: " + g + window + " }",
       std::string(":Rcv QUERY_ALERTS  guid = ") + kGroup},
  };
  std::vector<std::string> requests;
  for (const auto& c : cases) requests.push_back(c.request);
  // The hello has no row in the table and so no expected statement; it only counts towards the
  // number of replies.
  requests.push_back("command: HELLO_REQUEST");
  const std::vector<VRP::Message> replies = hub.Query(requests);
  ASSERT_EQ(replies.size(), requests.size());
  // The checks below do not wait, so the alert timer has to be in the log before it is copied.
  ASSERT_TRUE(hub.tree.WaitForLog("QUERY-ALERTS      server=VRP-")) << hub.tree.Log();
  const std::string log = hub.tree.Log();
  for (const auto& c : cases) EXPECT_TRUE(HasLineEndingWith(log, c.statement)) << c.statement << "\n" << log;
  // Searched anywhere in the log rather than at a line's end, since more text follows "in ".
  for (const char* timer : {"VRP::Message::QUERY_SESSIONS_REQUEST in ", "VRP::Message::AGGREGATE_SESSIONS_REQUEST in "})
    EXPECT_NE(log.find(timer), std::string::npos) << timer << "\n" << log;
  EXPECT_TRUE(hub.Stop()) << hub.tree.Log();
}

}  // namespace
}  // namespace veltor::test
