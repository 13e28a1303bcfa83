// Alert query and deletion end to end: alerts that the built veltor_flushd stores in the slices of the operator
// instances, read and deleted through the built veltor_vrpd by the Python client, and checked with sqlite3 over
// the "0.alert" files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

// Push stores under this group and the requests ask for it, so both sides must use the same
// constant. The braces belong to the registry form of a GUID.
constexpr const char* kAlerts = "{5A1E2B3C-4D5E-4F60-8A7B-9C0D1E2F3A4B}";

// One alert to store. The texts go into the flush message as they stand, so they are written in
// key form, such as p-0050 for a port. The offset may be negative, for an alert stamped before t0.
struct SAlert {
  int instance;
  int64_t offset;  // seconds after t0; each hour is flushed into its own slice
  const char *src, *sport, *dst, *dport, *sig, *message;
  int64_t priority;
  const char* tactic = "";
};

// Push writes alerts through the daemons and records the resulting store files. Count and the
// first Rows then read those files directly with sqlite3, while QueryAlerts asks the server, so a
// test compares two independent readings of the same data.
class AlertQueries : public ::testing::Test {
 protected:
  // A fixed time keeps the slices the same on each run. It lies five minutes into an hour, so
  // small negative offsets stay within that hour.
  void SetUp() override { t0 = DateSeconds("2026-03-10 10:05:00", "UTC"); }
  // gtest runs this after a fatal failure in the test body too, so the hub is stopped either way.
  void TearDown() override { EXPECT_TRUE(hub.Stop()) << hub.tree.Log(); }

  // Called once per test, before any query: it starts the hub and sets stores. A failed ASSERT in
  // here returns from Push alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to end the test.
  void Push(const std::vector<SAlert>& alerts) {
    hub.Start();
    QueryHub::EventFlushes flushes;
    for (const SAlert& a : alerts) {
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
      f->set_tactic_id(a.tactic);
      f->set_dispatch_message_1(a.message);
      // The division cuts toward zero, which gives the flush time of the alert's slice: offset
      // 3610 goes to t0 + 3600, while -50 and -150 both go to t0, later than the alert's own
      // stamp.
      flushes[{a.instance, t0 + a.offset / 3600 * 3600}].emplace_back(kAlerts, m);
    }
    ASSERT_TRUE(hub.Flush(flushes)) << hub.tree.Log();
    // Taken after the flush, when the files exist. The list is not refreshed later, so it still
    // names a file that a test has deleted.
    stores = hub.Stores("0.alert");
  }

  // The operator instance of a store's slice.
  static int InstanceOfStore(const std::string& store) {
    const size_t oper = store.find("/oper/");
    // Skips the six characters of "/oper/"; stoi then stops at the first non-digit, so "/oper/2/x"
    // gives 2.
    return std::stoi(store.substr(oper + 6));
  }

  // "dotted id|SourceIP|DestIP|Priority|DispatchMessage1" of the rows matching the condition, per store.
  std::map<std::string, std::vector<std::string>> Rows(const std::string& condition) const {
    // The condition lands inside a double-quoted shell argument, so it may hold single-quoted SQL
    // text but no double quote. A store without a matching row gets no entry in the map.
    std::map<std::string, std::vector<std::string>> rows;
    for (const std::string& f : stores)
      for (const std::string& line : Lines(CommandOutput("sqlite3 -separator '|' '" + f +
                                                               "' \"SELECT id, SourceIP, DestIP, Priority, "
                                                               "DispatchMessage1 FROM ALERTS WHERE " +
                                                               condition + " ORDER BY id\"")))
        rows[f].push_back(hub.IdPrefix(f) + line);
    return rows;
  }
  // Builds the same text from a reply as the sqlite3 reading gives, so the two can be compared as
  // plain strings. A change to the columns must be made in both.
  static std::vector<std::string> Rows(const VRP::QueryAlertsResponse& resp) {
    std::vector<std::string> rows;
    for (const VRP::AlertT& a : resp.alerts())
      rows.push_back(a.alert_id() + "|" + a.source_ip().key() + "|" + a.destination_ip().key() + "|" +
                     a.priority().key() + "|" + a.dispatch_message1());
    return rows;
  }
  // Comparisons go through this so that they do not depend on reply order. Duplicates are kept, so
  // a row answered twice still shows as a difference.
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  static std::vector<std::string> All(const std::map<std::string, std::vector<std::string>>& rows) {
    std::vector<std::string> all;
    for (const auto& [store, r] : rows) all.insert(all.end(), r.begin(), r.end());
    return Sorted(all);
  }

  // The fields are protobuf text format, appended after the group; an empty string sends a request
  // with the group alone.
  VRP::Message QueryAlerts(const std::string& fields) const {
    return hub.Query("command: QUERY_ALERTS_REQUEST query_alerts_request { alert_group: \"" + std::string(kAlerts) +
                     "\" " + fields + " }");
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
  // Paths of the "0.alert" files, one per slice that received alerts.
  std::vector<std::string> stores;
};

}  // namespace

TEST_F(AlertQueries, DeletionRemovesExactlyTheMatchingRowsOfEveryInstance) {
  // All seven offsets fall in the same hour, so the two instances get one flush each. The quote in
  // 0A.00.00.'6 and the empty message are there for the cases below.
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
  // Count always puts its condition after WHERE, so counting everything needs one that is always
  // true.
  const std::string total = "1=1";
  ASSERT_EQ(Count(total), 7);
  // No alert is stamped between t0 + 60 and t0 + 70, so each deletion below depends on the
  // widening to t0 through t0 + 130. The first alert sits exactly on the lower edge and the one at
  // t0 + 2000 lies outside.
  const std::string window = "time_interval { from { tv_sec: " + std::to_string(t0 + 60) +
                             " } to { tv_sec: " + std::to_string(t0 + 70) + " } }";
  const std::string bucket = "BucketTS BETWEEN " + std::to_string(t0) + " AND " + std::to_string(t0 + 130) + " AND ";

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
  // The order matters, as each case finds one row only because earlier ones have removed others.
  // The first takes the alert at offset 10; "%web%" would otherwise match that one as well as
  // offset 0. Then go offsets 40, 50, 20 and 30, which leaves the alert at 2000.
  for (const auto& [fields, condition] : cases) {
    const int64_t before = Count(total), matching = Count(bucket + condition);
    // Without this, a condition that matches nothing would let the checks after the request pass
    // without testing anything.
    EXPECT_EQ(matching, 1) << fields;
    const VRP::Message reply = hub.Query("command: DELETE_ALERTS_REQUEST delete_alerts_request { alert_group: \"" +
                                         std::string(kAlerts) + "\" " + window + " " + fields + " }");
    // Fatal, because the later cases count on this one's row being gone.
    ASSERT_EQ(reply.command(), VRP::Message::OK_RESPONSE) << fields << ": " << ErrorOf(reply);
    EXPECT_EQ(reply.ok_response().original_command(), VRP::Message::DELETE_ALERTS_REQUEST);
    EXPECT_EQ(reply.ok_response().message(), "delete ok");
    EXPECT_EQ(Count(bucket + condition), 0) << fields;
    // Together with the check above, this shows that the matching rows went and that no other row
    // went with them.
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
  // The refused requests must not have deleted anything either.
  EXPECT_EQ(Count(total), 1);
}

// An alert stamped minutes before the first flush of the slice that holds it (an IDS sensor's alert written
// late, one of a flow that timed out) is found by a window around its own time, and by no window before it.
TEST_F(AlertQueries, AnAlertMinutesBeforeItsSlicesFirstFlushIsFoundByItsOwnTime) {
  ASSERT_NO_FATAL_FAILURE(Push({{0, -150, "0A.00.00.01", "p-0050", "0A.00.00.02", "p-9C40", "1:2001", "late", 1}}));
  ASSERT_EQ(stores.size(), 1u) << hub.tree.Log();
  // Confirms the setup: the slice's first flush is t0 itself, so the alert at t0 - 150 really does
  // precede it.
  EXPECT_EQ(hub.tree.Catalog("SELECT FIRST_FLUSH_TS - " + std::to_string(t0) + " FROM SLICES"), "0\n");
  // The last window ends at -211, and 60 s of widening brings it to -151, one second short of the
  // alert. The middle one has no length and still finds it.
  for (const auto& [from, to, found] : std::vector<std::tuple<int64_t, int64_t, int>>{
           {-155, -145, 1}, {-150, -150, 1}, {-300, -211, 0}}) {
    const VRP::Message reply = QueryAlerts("time_interval { " + Interval(t0 + from, t0 + to) + " } ");
    ASSERT_EQ(reply.command(), VRP::Message::QUERY_ALERTS_RESPONSE) << ErrorOf(reply);
    EXPECT_EQ(reply.query_alerts_response().alerts_size(), found) << from << ".." << to;
  }
}

TEST_F(AlertQueries, QueryAnswersWhatTheStoresHoldInEveryMode) {
  // Instance 0 holds three alerts in the first hour and three in the second, instance 1 two in the
  // first, and instance 2 two in the second.
  ASSERT_NO_FATAL_FAILURE(Push({
      {0, 0, "0A.00.00.01", "p-0050", "0A.00.00.02", "p-9C40", "1:2001", "ET Web attack", 1, "T1059"},
      {0, 10, "0A.00.00.01", "p-0050", "0A.00.00.03", "p-9C41", "1:2001", "et WEB probe", 2},
      {0, -50, "0A.00.00.04", "p-0035", "0A.00.00.05", "p-0050", "1:2003", "it's 100%_", 3},
      {0, 3600, "0A.00.00.01", "p-0050", "0A.00.00.02", "p-9C40", "1:2001", "ET Web again", 1},
      {0, 3610, "0A.00.00.'6", "p-0016", "0A.00.00.05", "p-0016", "1:2004", "ssh", 3},
      {0, 3900, "0A.00.00.01", "p-0050", "0A.00.00.02", "p-9C40", "1:2001", "outside", 1},
      {1, 20, "0A.00.00.02", "p-0035", "0A.00.00.01", "p-9C42", "1:2002", "dns error", 2, "T1071"},
      {1, 30, "0A.00.00.01", "p-0016", "0A.00.00.08", "p-0017", "1:2005", "", 1},
      {2, 3620, "0A.00.00.02", "p-0050", "0A.00.00.01", "p-9C40", "1:2001", "Web reply", 1},
      {2, 3630, "0A.00.00.07", "p-0035", "0A.00.00.08", "p-0035", "1:2002", "dns error again", 2},
  }));
  // Two slices for instance 0 and one each for instances 1 and 2.
  ASSERT_EQ(stores.size(), 4u) << hub.tree.Log();
  // Widened by 60 s on each side, this takes in the alert at -50 and ends at t0 + 3760, which
  // leaves out the one at 3900.
  const std::string window = "time_interval { " + Interval(t0, t0 + 3700) + " } ";
  const std::string inWindow =
      "BucketTS BETWEEN " + std::to_string(t0 - 60) + " AND " + std::to_string(t0 + 3760) + " AND ";

  // Plain mode: each filter against the same condition in sqlite3, over the instances' slices.
  const std::vector<std::pair<std::string, std::string>> plain = {
      {"", "1=1"},
      {R"(source_ip { key: "0A.00.00.01" })", "SourceIP='0A.00.00.01'"},
      {R"(destination_port { key: "p-9C40" })", "DestPort='p-9C40'"},
      {R"(sigid { key: "1:2001" } priority { key: "1" })", "SigID='1:2001' AND Priority=1"},
      {R"(any_ip { key: "0A.00.00.01" })", "(SourceIP='0A.00.00.01' OR DestIP='0A.00.00.01')"},
      {R"(any_port { key: "p-0050" })", "(SourcePort='p-0050' OR DestPort='p-0050')"},
      {R"(ip_pair { key: "0A.00.00.01" } ip_pair { key: "0A.00.00.02" })",
       "((SourceIP='0A.00.00.01' AND DestIP='0A.00.00.02') OR (SourceIP='0A.00.00.02' AND DestIP='0A.00.00.01'))"},
      {R"(ip_pair { key: "0A.00.00.01" })", "1=1"},
      {R"(source_ip { key: "0A.00.00.'6" })", "SourceIP='0A.00.00.''6'"},
      {R"(tactic_id: "$T1059")", "TacticID='T1059'"},
      {R"(source_ip { key: "0A.00.00.04" } ip_pair { key: "0A.00.00.01" } ip_pair { key: "0A.00.00.02" })", "0"},
  };
  // Some expectations are less obvious. A lone ip_pair entry filters nothing, "$T1059" finds the
  // stored T1059, and source 0A.00.00.04 combined with the pair of 01 and 02 finds no row, because
  // filters must all hold.
  for (const auto& [fields, condition] : plain) {
    const VRP::Message reply = QueryAlerts(window + fields);
    ASSERT_EQ(reply.command(), VRP::Message::QUERY_ALERTS_RESPONSE) << fields << ": " << ErrorOf(reply);
    EXPECT_EQ(reply.query_alerts_response().alert_group(), kAlerts);
    EXPECT_EQ(Sorted(Rows(reply.query_alerts_response())), All(Rows(inWindow + condition))) << fields;
    EXPECT_FALSE(reply.query_alerts_response().has_approx_count());
  }
  const VRP::Message all = QueryAlerts(window);
  // Ten alerts less the one at 3900. The check is fatal because the code below takes the first
  // alert and the first id without testing for an empty list.
  ASSERT_EQ(all.query_alerts_response().alerts_size(), 9) << ErrorOf(all);
  for (const VRP::AlertT& a : all.query_alerts_response().alerts()) {
    EXPECT_EQ(a.probe_id(), "probe0");
    EXPECT_FALSE(a.source_ip().readable().empty()) << a.alert_id();
  }
  // Readable names are filled in by default, as the loop above checks, and left empty when the
  // request turns resolving off.
  EXPECT_TRUE(
      QueryAlerts(window + "resolve_keys: false").query_alerts_response().alerts(0).source_ip().readable().empty());

  // Pattern mode matches RE2 on DispatchMessage1; the caps count per instance (5, 2 and 2 rows; 2, 1 and 2 matches).
  const std::string matching = "DispatchMessage1 REGEXP 'Web|dns'";
  const std::vector<std::tuple<std::string, std::string, int>> capped = {
      {R"(message_regex: "Web|dns")", matching, 5},
      {R"(message_regex: "Web|dns" maxitems: 1)", matching, 3},
      {"maxitems: 2", "1=1", 6},
      {"maxitems: 0", "1=1", 0},
  };
  // With maxitems 1, each of the three instances gives one match, so three in all; with maxitems 2
  // and no pattern, each gives two rows, so six. The sum may therefore exceed maxitems.
  for (const auto& [fields, condition, count] : capped) {
    const VRP::Message reply = QueryAlerts(window + fields);
    const std::vector<std::string> got = Sorted(Rows(reply.query_alerts_response())),
                                   want = All(Rows(inWindow + condition));
    EXPECT_EQ(static_cast<int>(got.size()), count) << fields << ": " << ErrorOf(reply);
    // A capped reply may hold any of the matching rows, so only membership is tested.
    // std::includes needs both sides sorted, and it also fails on a row answered more often than
    // it is stored.
    EXPECT_TRUE(std::includes(want.begin(), want.end(), got.begin(), got.end())) << fields;
  }

  // Grouped mode: the counts of a value add up over the stores, and a value stays one row per store of the first
  // instance that holds it, later instances adding into the first of them.
  for (const auto& [name, column] : std::vector<std::pair<std::string, std::string>>{
           {"source_ip", "SourceIP"}, {"priority", "Priority"}, {"DESTPORT", "DestPort"}}) {
    // DESTPORT is written in capitals to show that the name is matched without regard to case.
    const VRP::Message reply = QueryAlerts(window + "group_by: \"" + name + "\"");
    ASSERT_EQ(reply.command(), VRP::Message::QUERY_ALERTS_RESPONSE) << name << ": " << ErrorOf(reply);
    // For source 0A.00.00.01 the stores hold 2 and 1 rows in instance 0 and 1 in instance 1. The
    // expected count is 4, spread over two reply rows, one for each store of instance 0.
    std::map<std::string, int64_t> wantCount, gotCount;
    std::map<std::string, std::pair<int, int>> wantRows;  // value -> (first instance, its stores)
    std::map<std::string, int> gotRows;
    for (const std::string& f : stores)
      for (const std::string& line :
           Lines(CommandOutput("sqlite3 -separator '|' '" + f + "' \"SELECT " + column +
                                     ", COUNT(*) FROM ALERTS WHERE " + inWindow + "1=1 GROUP BY " + column + "\""))) {
        // The count is the last column, so the line is split at its last separator.
        const std::string value = line.substr(0, line.rfind('|'));
        wantCount[value] += std::stoll(line.substr(line.rfind('|') + 1));
        // emplace leaves an existing entry alone, so the instance that first showed the value
        // stays. This relies on stores listing lower instances first.
        auto [it, fresh] = wantRows.emplace(value, std::make_pair(InstanceOfStore(f), 0));
        if (it->second.first == InstanceOfStore(f)) ++it->second.second;
      }
    for (const VRP::AlertT& a : reply.query_alerts_response().alerts()) {
      gotCount[a.group_value()] += a.group_count();
      ++gotRows[a.group_value()];
    }
    EXPECT_EQ(gotCount, wantCount) << name;
    // A value missing from the reply reads as 0 rows here and fails; an unexpected one already
    // fails the comparison of the counts.
    for (const auto& [value, first] : wantRows) EXPECT_EQ(gotRows[value], first.second) << name << " " << value;
  }

  // By ids: read by instance 0 alone, each once, whatever else the request asks; an id of another layer finds nothing.
  std::vector<std::string> ids;
  std::string idFields;
  for (const VRP::AlertT& a : all.query_alerts_response().alerts()) {
    ids.push_back(a.alert_id());
    idFields += " idlist: \"" + a.alert_id() + "\"";
  }
  const std::string first = ids.front();
  // Adds two ids to the nine: the first one again, and the first one with its middle number
  // replaced by 7, so that 1.0.3 would become 1.7.3. Neither may add a row to the reply.
  idFields += " idlist: \"" + first + "\" idlist: \"" + first.substr(0, first.find('.')) + ".7." +
              first.substr(first.rfind('.') + 1) + "\"";
  for (const std::string& extra : {std::string(), std::string(" approx_count_only: true group_by: \"priority\"")}) {
    // The request has no time_interval, which a query by ids does not need. The second round also
    // asks for a count and for grouping, and must still return the plain rows.
    const VRP::Message reply = QueryAlerts(idFields + extra);
    ASSERT_EQ(reply.command(), VRP::Message::QUERY_ALERTS_RESPONSE) << ErrorOf(reply);
    EXPECT_EQ(Sorted(Rows(reply.query_alerts_response())), Sorted(Rows(all.query_alerts_response()))) << extra;
  }

  // The approximate count: the row-id span of every store of the window's slices.
  int64_t span = 0;
  // IFNULL turns an empty table into 0. The span covers the whole file, so the alert at 3900
  // counts although it lies outside the window.
  for (const std::string& f : stores)
    span += std::stoll(CommandOutput("sqlite3 '" + f + "' \"SELECT IFNULL(MAX(id) - MIN(id) + 1, 0) FROM ALERTS\""));
  // No alert has this source address, so a count equal to the full span shows that filters play no
  // part in it.
  const VRP::Message count = QueryAlerts(window + "approx_count_only: true source_ip { key: \"0A.00.00.09\" }");
  EXPECT_EQ(count.query_alerts_response().approx_count(), span) << ErrorOf(count);
  EXPECT_EQ(count.query_alerts_response().alerts_size(), 0);

  // Bad requests are error replies naming what was refused.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "Need time_interval for QueryAlerts"},
      {window + R"(message_regex: "Web(")", "Web("},
      {window + R"(group_by: "DispatchMessage1; DROP TABLE ALERTS")", "DispatchMessage1; DROP TABLE ALERTS"},
      {window + R"(group_by: "nope")", "nope"},
      {R"(idlist: "1.2")", "1.2"},
      {R"(idlist: "1.x.3")", "1.x.3"},
      {R"(idlist: "1.0.3.4")", "1.0.3.4"},
      {window + "source_ip { }", "key: either key or label must be set"},
  };
  // Each reply must contain the refused text itself. A group_by value names a column, which SQL
  // cannot take as a bound parameter, so an unknown name has to be refused rather than passed on.
  for (const auto& [fields, text] : bad) {
    const VRP::Message reply = QueryAlerts(fields);
    EXPECT_NE(ErrorOf(reply).find(text), std::string::npos) << fields << ": " << ErrorOf(reply);
  }

  // A store that cannot be read fails the request with SQLite's text; a store that is missing is no data.
  ASSERT_EQ(CommandOutput("sqlite3 '" + stores.back() + "' 'DROP TABLE ALERTS'"), "");
  // Both modes must fail as a whole, even though the other three stores can still be read.
  for (const std::string& fields : {window, window + "approx_count_only: true"}) {
    const VRP::Message reply = QueryAlerts(fields);
    EXPECT_NE(ErrorOf(reply).find("no such table: ALERTS"), std::string::npos)
        << fields << ": " << ErrorOf(reply);
  }
  // The file can go only after the step above, which needs it present without its table. The last
  // store held two of the nine alerts in the window, which leaves seven.
  ASSERT_EQ(unlink(stores.back().c_str()), 0);
  EXPECT_EQ(QueryAlerts(window).query_alerts_response().alerts_size(), 7);
  // The list still names the alerts of the deleted file, and asking for them is no error.
  EXPECT_EQ(ErrorOf(QueryAlerts(idFields)), "");
}

}  // namespace veltor::test
