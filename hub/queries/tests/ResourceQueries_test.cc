// Resource query end to end: resources that the built veltor_flushd stores in the hourly files of the operator
// instances' slices, read through the built veltor_vrpd by the Python client and checked with sqlite3 over the
// "<hour>.res" files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "idl/tests/support/PeerProcess.h"
#include "idl/tests/support/PythonSchemas.h"
#include "hub/queries/tests/support/QueryHub.h"

namespace veltor::test {
namespace {

// The flushes and the queries name the same group; with two different values the queries would
// look at a group that holds no rows.
constexpr const char* kResources = "{6B2F3C4D-5E6F-4071-9B8C-0D1E2F3A4B5C}";

// One row to store. The offset may be negative: -200 gives 10:01:40, still within the hour of t0.
struct SResource {
  int instance;
  int64_t offset;  // seconds after t0; each hour is flushed into its own slice
  const char *src, *sport, *dst, *dport, *uri, *label;
};

// Push stores the resources and then lists the hour files, and the two Rows overloads turn a
// sqlite3 answer and a reply into the same sorted text lines, so a test compares plain vectors.
// Push has to run first: before it the hub is not started and the file list is empty.
class ResourceQueries : public ::testing::Test {
 protected:
  void SetUp() override { t0 = DateSeconds("2026-03-10 10:05:00", "UTC"); }
  void TearDown() override { EXPECT_TRUE(hub.Stop()) << hub.tree.Log(); }

  // The assertion at the end returns from this method alone, so a caller needs
  // ASSERT_NO_FATAL_FAILURE around the call to stop as well.
  void Push(const std::vector<SResource>& resources) {
    hub.Start();
    QueryHub::EventFlushes flushes;
    for (const SResource& r : resources) {
      FLUSHER::Message m;
      m.set_command(FLUSHER::Message::RESOURCE_FLUSH);
      FLUSHER::ResourceFlush* f = m.mutable_resource_flush();
      f->set_timestamp(t0 + r.offset);
      f->set_source_ip(r.src);
      f->set_source_port(r.sport);
      f->set_dest_ip(r.dst);
      f->set_dest_port(r.dport);
      f->set_resource_uri(r.uri);
      f->set_user_label(r.label);
      // Integer division groups the rows by flush time: offsets -200, 0 and 3000 divide to 0 and
      // go out at t0, while 3600, 3650 and 3720 go out at t0 + 3600. The resource keeps its own
      // timestamp, which may lie before or after that of its flush.
      flushes[{r.instance, t0 + r.offset / 3600 * 3600}].emplace_back(kResources, m);
    }
    ASSERT_TRUE(hub.Flush(flushes)) << hub.tree.Log();
    // The list is taken once, after the flush. Files that a test adds later do not enter it.
    files = hub.Stores("*.res");
  }

  // "<slice id>.<layer>.<hour>." of an hour file.
  std::string IdPrefix(const std::string& file) const {
    // For a path ending in "/10.res" the subtraction of 4 drops ".res", which leaves "10" and
    // makes the last part of the prefix "10.".
    const size_t hour = file.rfind('/') + 1;
    return hub.IdPrefix(file) + file.substr(hour, file.size() - hour - 4) + ".";
  }

  // "id|SourceIP|DestIP|ResourceURI|UserLabel" of the rows matching the condition in every file, sorted.
  std::vector<std::string> Rows(const std::string& condition) const {
    // The condition stands inside a double-quoted shell argument, so it must hold no double quote,
    // dollar sign or backtick. Single quotes pass through to SQL, where one within a value is
    // written twice.
    std::vector<std::string> rows;
    for (const std::string& f : files)
      for (const std::string& line : Lines(CommandOutput(
               "sqlite3 -separator '|' '" + f +
               "' \"SELECT id, SourceIP, DestIP, ResourceURI, UserLabel FROM RESOURCES WHERE " + condition + "\"")))
        rows.push_back(IdPrefix(f) + line);
    // Both overloads sort in the same way, so the order of the files and of the reply does not
    // matter to a comparison. The std::includes check in the test also needs sorted input.
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // An error reply carries no resources and gives an empty list, the same as a search without
  // matches. Callers therefore check the command or the error text too.
  static std::vector<std::string> Rows(const VRP::QueryResourcesResponse& resp) {
    std::vector<std::string> rows;
    for (const VRP::ResourceT& r : resp.resources())
      rows.push_back(r.resource_id() + "|" + r.source_ip().key() + "|" + r.dest_ip().key() + "|" + r.uri() + "|" +
                     r.label());
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // The fields are protobuf text. The time interval is part of them and not added here, because
  // requests by id and one of the bad requests go without it.
  VRP::Message QueryResources(const std::string& fields) const {
    return hub.Query("command: QUERY_RESOURCES_REQUEST query_resources_request { resource_group: \"" +
                     std::string(kResources) + "\" " + fields + " }");
  }

  QueryHub hub;
  int64_t t0 = 0;
  // Filled by Push; it stays empty until then.
  std::vector<std::string> files;
};

// The text ends in " AND ", so a condition has to follow; "1=1" serves where there is no further
// filter. BETWEEN includes both ends.
std::string Between(int64_t from, int64_t to) {
  return "BucketTS BETWEEN " + std::to_string(from) + " AND " + std::to_string(to) + " AND ";
}

}  // namespace

TEST_F(ResourceQueries, QueryAnswersWhatTheHourFilesHold) {
  // Six of the seven rows fall into the window used below: four of instance 0, one of instance 1
  // and one of instance 2. The row at 3720 lies outside. The address with an apostrophe and the
  // URI with an apostrophe, an underscore and a percent sign must pass through the daemon's search
  // unharmed.
  ASSERT_NO_FATAL_FAILURE(Push({
      {0, 0, "0A.00.00.01", "p-C350", "0A.00.00.02", "p-0050", "http://a.example/index.html", "curl/8"},
      {0, 30, "0A.00.00.01", "p-C351", "0A.00.00.03", "p-0050", "http://b.example/img/logo.png", "Mozilla"},
      {0, 3000, "0A.00.00.04", "p-C352", "0A.00.00.02", "p-01BB", "https://a.example/it's_100%", "curl/8"},
      {0, 3600, "0A.00.00.'6", "p-C353", "0A.00.00.02", "p-0050", "http://c.example/search?q=x", "wget"},
      {1, -200, "0A.00.00.02", "p-0035", "0A.00.00.01", "p-0050", "http://a.example/api", "python"},
      {2, 3650, "0A.00.00.07", "p-C354", "0A.00.00.08", "p-0050", "http://d.example/", "curl/8"},
      {2, 3720, "0A.00.00.07", "p-C355", "0A.00.00.08", "p-0050", "http://d.example/late", "curl/8"},
  }));
  // Instance 0 has rows in two hours, instances 1 and 2 in one hour each, which makes four files.
  ASSERT_EQ(files.size(), 4u) << hub.tree.Log();
  // A journal beside an hour file is no hour file.
  std::ofstream(files.front().substr(0, files.front().rfind('/')) + "/7.res-journal") << "not a database";

  // The requested window runs from t0 - 200 to t0 + 3630, and the expected rows from t0 - 260 to
  // t0 + 3690, a minute more at each end. That is why the row at 3650 is expected although the
  // request ends at 3630.
  const std::string window = "time_interval { " + Interval(t0 - 200, t0 + 3630) + " } ";
  const std::string inWindow = Between(t0 - 260, t0 + 3690);
  std::string fifty;
  // With the pattern added after the loop there are 50, the largest number accepted here; the bad
  // requests below add one more and are refused. The 49 "zz" patterns match no row, so the answer
  // must equal that of "index" alone.
  for (int i = 0; i < 49; ++i) fifty += " regex_uri: \"zz" + std::to_string(i) + "\"";
  fifty += " regex_uri: \"index\"";

  // Each request against the same condition in sqlite3 over the files.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {window, inWindow + "1=1"},
      {window + R"(source_ip { key: "0A.00.00.01" })", inWindow + "SourceIP='0A.00.00.01'"},
      {window + R"(dest_port { key: "p-01BB" })", inWindow + "DestPort='p-01BB'"},
      {window + R"(uri_pattern: "a.example")",
       inWindow + "(ResourceURI LIKE '%a.example%' OR UserLabel LIKE '%a.example%')"},
      {window + R"(uri_pattern: "it's_1")", inWindow + "ResourceURI LIKE '%it''s_1%'"},
      {window + R"(uri_pattern: "Moz")", inWindow + "UserLabel LIKE '%Moz%'"},
      {window + R"(any_ip { key: "0A.00.00.02" })", inWindow + "(SourceIP='0A.00.00.02' OR DestIP='0A.00.00.02')"},
      {window + R"(any_port { key: "p-0035" })", inWindow + "(SourcePort='p-0035' OR DestPort='p-0035')"},
      {window + R"(ip_pair { key: "0A.00.00.01" } ip_pair { key: "0A.00.00.02" })",
       inWindow +
           "((SourceIP='0A.00.00.01' AND DestIP='0A.00.00.02') OR (SourceIP='0A.00.00.02' AND DestIP='0A.00.00.01'))"},
      {window + R"(source_ip { key: "0A.00.00.'6" })", inWindow + "SourceIP='0A.00.00.''6'"},
      {window + R"(exclude_ip_list: "0A.00.00.01" exclude_ip_list: "0A.00.00.'6" any_port { key: "p-0050" })",
       inWindow + "SourceIP NOT IN ('0A.00.00.01', '0A.00.00.''6') AND DestIP NOT IN ('0A.00.00.01', "
                  "'0A.00.00.''6') AND (SourcePort='p-0050' OR DestPort='p-0050')"},
      {window + R"(regex_uri: "a\\.example" regex_uri: "logo")",
       inWindow + "(ResourceURI REGEXP 'a\\.example|logo' OR UserLabel REGEXP 'a\\.example|logo')"},
      {window + R"(regex_uri: "curl" invert_regex: true)",
       inWindow + "NOT (ResourceURI REGEXP 'curl' OR UserLabel REGEXP 'curl')"},
      {window + "invert_regex: true", inWindow + "1=1"},
      {window + fifty, inWindow + "ResourceURI REGEXP 'index'"},
      // Rows on the widened window's first second are in it, also when a file holds nothing else.
      {"time_interval { " + Interval(t0 - 140, t0 + 500) + " }", Between(t0 - 200, t0 + 560) + "1=1"},
      // A short window is widened by two minutes.
      {"time_interval { " + Interval(t0 + 3600, t0 + 3610) + " }", Between(t0 + 3480, t0 + 3730) + "1=1"},
  };
  // In the last case, 3600 to 3610 grows by 120 seconds at each end to 3480 to 3730 and so takes
  // in the row at 3720 that the long window leaves out. In the case before it, -140 less 60 gives
  // -200, exactly the time of the only row in its file.
  for (const auto& [fields, condition] : cases) {
    const VRP::Message reply = QueryResources(fields);
    // Checked before the rows, since an error reply would otherwise pass as an empty answer
    // wherever the condition matches nothing.
    ASSERT_EQ(reply.command(), VRP::Message::QUERY_RESOURCES_RESPONSE) << fields << ": " << ErrorOf(reply);
    EXPECT_EQ(reply.query_resources_response().resource_group(), kResources);
    EXPECT_EQ(Rows(reply.query_resources_response()), Rows(condition)) << fields;
  }
  // Shows that the row on the edge really is in the files. Without it the edge case above could
  // agree because both sides lack the row.
  EXPECT_EQ(Rows("BucketTS = " + std::to_string(t0 - 200)).size(), 1u);

  // 20,000 excluded hosts are answered like three: a label and two keys with rows among keys of no row, which
  // a hub with many labelled hosts once looked up one by one in the labels, a scan of them each. The request
  // is built by an outside client, since its text would not fit one argument.
  const std::string persist = hub.tree.trafficRoot + "/persist/c-4CD742B1-C1CA-4708-BE78-0FCA2EB01A86.SQT";
  // The 50,000 generated keys run from 0D.00.00.00 to 0D.00.C3.4F and belong to none of the stored
  // rows; "web two" is the one label that leads to a stored address. Error output is joined to the
  // result, so an empty string means that the table was made and filled.
  ASSERT_EQ(CommandOutput("sqlite3 '" + persist +
                          "' \"CREATE TABLE KEYS (Key VARCHAR PRIMARY KEY, UserLabel VARCHAR, UserDescription VARCHAR); "
                          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49999) "
                          "INSERT INTO KEYS SELECT printf('0D.%02X.%02X.%02X', i >> 16, (i >> 8) & 255, i & 255), "
                          "'host ' || i, '' FROM n; INSERT INTO KEYS VALUES ('0A.00.00.02', 'web two', '');\" 2>&1"),
            "");
  // Run with -c, Python takes the schema directory as its argument 1, then the endpoint, the group
  // and the two ends of the window. getattr is needed because "from" is a Python keyword. Three
  // entries plus 19997 generated ones make 20,000. If no reply comes within 60 seconds, recv
  // raises and the exit status is no longer 0.
  const std::string script = R"PY(
import sys, zmq
sys.path.insert(0, sys.argv[1])
from idl import vrp_pb2
m = vrp_pb2.Message()
m.command = vrp_pb2.Message.QUERY_RESOURCES_REQUEST
q = m.query_resources_request
q.resource_group = sys.argv[3]
getattr(q.time_interval, "from").tv_sec = int(sys.argv[4])
q.time_interval.to.tv_sec = int(sys.argv[5])
q.exclude_ip_list.append("10.0.0.1")
q.exclude_ip_list.append("$0A.00.00.'6")
q.exclude_ip_list.append("web two")
for n in range(19997):
    q.exclude_ip_list.append("0C.%02X.%02X.%02X" % (n >> 16, (n >> 8) & 255, n & 255))
ctx = zmq.Context()
s = ctx.socket(zmq.REQ)
s.setsockopt(zmq.LINGER, 0)
s.setsockopt(zmq.RCVTIMEO, 60000)
s.connect(sys.argv[2])
s.send(m.SerializePartialToString())
r = vrp_pb2.Message()
r.ParseFromString(s.recv())
print("COMMAND", r.command)
for x in r.query_resources_response.resources:
    print("|".join([x.resource_id, x.source_ip.key, x.dest_ip.key, x.uri, x.label]))
)PY";
  CPeerProcess many({"/usr/bin/python3", "-c", script, PythonSchemaDir(), hub.vrpEndpoint, kResources,
                     std::to_string(t0 - 200), std::to_string(t0 + 3630)});
  ASSERT_EQ(many.Wait(), 0) << many.output();
  std::vector<std::string> excludedRows = Lines(many.output());
  ASSERT_FALSE(excludedRows.empty()) << many.output();
  // The first line is the reply's command. It is checked and removed before the sort, so that only
  // rows are compared.
  EXPECT_EQ(excludedRows.front(), "COMMAND " + std::to_string(VRP::Message::QUERY_RESOURCES_RESPONSE));
  excludedRows.erase(excludedRows.begin());
  std::sort(excludedRows.begin(), excludedRows.end());
  const std::string list = "('0A.00.00.01', '0A.00.00.''6', '0A.00.00.02')";
  EXPECT_EQ(excludedRows, Rows(inWindow + "SourceIP NOT IN " + list + " AND DestIP NOT IN " + list));
  // The row from 0A.00.00.07 to 0A.00.00.08 must survive the exclusion; two empty lists would be
  // equal and show nothing.
  EXPECT_FALSE(excludedRows.empty());
  // Takes the label table away again, so the requests that follow run without it.
  ASSERT_EQ(remove(persist.c_str()), 0);

  // The limit holds per instance (4, 1 and 1 rows in the window).
  for (const auto& [limit, count] : std::vector<std::pair<int, size_t>>{{1, 3}, {3, 5}, {0, 0}}) {
    // A limit of 1 gives 1 + 1 + 1 = 3 rows and a limit of 3 gives 3 + 1 + 1 = 5. Zero means no
    // rows, not an unlimited answer.
    const VRP::Message reply = QueryResources(window + "maxitems: " + std::to_string(limit));
    const std::vector<std::string> got = Rows(reply.query_resources_response()), all = Rows(inWindow + "1=1");
    EXPECT_EQ(got.size(), count) << limit << ": " << ErrorOf(reply);
    // Which rows an instance keeps is left open; they only have to be rows of the full answer. A
    // row returned twice would fail, as std::includes counts repetitions.
    EXPECT_TRUE(std::includes(all.begin(), all.end(), got.begin(), got.end())) << limit;
  }

  // Ids fetch the same resources back, from instance 0 alone; an id of a missing hour file, slice or row finds nothing.
  const VRP::Message all = QueryResources(window);
  std::string ids;
  for (const VRP::ResourceT& r : all.query_resources_response().resources()) {
    ids += " idlist: \"" + r.resource_id() + "\"";
    EXPECT_EQ(r.probe_id(), "probe0");
    EXPECT_FALSE(r.source_ip().readable().empty());
  }
  const std::string first = all.query_resources_response().resources(0).resource_id();
  const std::string slice = first.substr(0, first.find('.'));
  // The three ids added here must neither add a row nor turn the reply into an error.
  ids += " idlist: \"" + slice + ".0.3\" idlist: \"999.0.10.1\" idlist: \"" + slice + ".0.10.999\"";
  // This request has no time interval, which is accepted because it names ids; the empty request
  // further down is refused for the lack of one.
  const VRP::Message fetched = QueryResources(ids);
  ASSERT_EQ(fetched.command(), VRP::Message::QUERY_RESOURCES_RESPONSE) << ErrorOf(fetched);
  EXPECT_EQ(Rows(fetched.query_resources_response()), Rows(all.query_resources_response()));

  // The count: the row-id spans of the window's hour files.
  int64_t span = 0;
  // The span covers a whole file and not the window, so the row at 3720 counts too although the
  // search leaves it out. IFNULL turns the NULL that MAX gives on an empty table into 0, which
  // std::stoll can read.
  for (const std::string& f : files)
    span += std::stoll(CommandOutput("sqlite3 '" + f + "' \"SELECT IFNULL(MAX(id) - MIN(id) + 1, 0) FROM RESOURCES\""));
  // The regex pattern has no effect on the count, whereas a uri_pattern beside approx_count_only
  // is refused, as the bad requests show.
  const VRP::Message count = QueryResources(window + "approx_count_only: true regex_uri: \"ignored\"");
  EXPECT_EQ(count.query_resources_response().approx_count(), span) << ErrorOf(count);
  EXPECT_EQ(count.query_resources_response().resources_size(), 0);

  // Bad requests are error replies.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "Need time_interval for QueryResources"},
      {window + fifty + " regex_uri: \"x\"", "Too many regex patterns for ResourceGroup"},
      {window + R"(regex_uri: "a" regex_uri: "b(" regex_uri: "c")", "Invalid RE2 regular expression : a|b(|c"},
      {window + R"(exclude_ip_list: "0A.00.00.01" source_ip { key: "0A.00.00.02" })",
       "exclude_ip_list cannot be used with other IP search fields"},
      {window + R"(exclude_ip_list: "0A.00.00.01" ip_pair { key: "0A.00.00.02" })",
       "exclude_ip_list cannot be used with other IP search fields"},
      {window + R"(approx_count_only: true uri_pattern: "a")", "et_onlyapprox_count cannot specify filter parameters"},
      {R"(idlist: "1.2")", "Invalid ResourceID : 1.2"},
      {R"(idlist: "1.a.3.4")", "Invalid ResourceID : 1.a.3.4"},
      {R"(idlist: "1.2.3.4.5")", "Invalid ResourceID : 1.2.3.4.5"},
      {window + "dest_ip { }", "key: either key or label must be set"},
  };
  // The text may stand anywhere in the error. The RE2 case shows the patterns joined by "|", so
  // one broken pattern is reported with its neighbours.
  for (const auto& [fields, text] : bad) {
    const VRP::Message reply = QueryResources(fields);
    EXPECT_NE(ErrorOf(reply).find(text), std::string::npos) << fields << ": " << ErrorOf(reply);
  }

  // A file that cannot be read fails the search, the count and the fetch with SQLite's text.
  ASSERT_EQ(CommandOutput("sqlite3 '" + files.front() + "' 'DROP TABLE RESOURCES'"), "");
  for (const std::string& fields : {window, window + "approx_count_only: true", ids}) {
    const VRP::Message reply = QueryResources(fields);
    EXPECT_NE(ErrorOf(reply).find("no such table: RESOURCES"), std::string::npos)
        << fields << ": " << ErrorOf(reply);
  }
}

}  // namespace veltor::test
