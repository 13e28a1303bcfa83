// The event queries over items of real traffic: curl's HTTP requests and dig's DNS queries recorded with tcpdump in
// a network namespace of the test's own, listed by tshark, pushed into the built veltor_flushd as resources,
// documents and alerts (the DNS errors, with the querier as source), and asked of the built veltor_vrpd. Answers
// must equal what the same conditions (and Python's re for patterns) select from tshark's list. Needs root for the
// namespace.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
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

// Push files the records under these three ids and the queries name the same ids, so a change has
// to reach both sides through these constants.
constexpr const char* kAlerts = "{5A1E2B3C-4D5E-4F60-8A7B-9C0D1E2F3A4B}";
constexpr const char* kResources = "{6B2F3C4D-5E6F-4071-9B8C-0D1E2F3A4B5C}";
constexpr const char* kDocs = "{7C3A4D5E-6F70-4182-AC9D-1E2F3A4B5C6D}";

// Splits on tabs and keeps an empty cell in the middle of a line, so column numbers stay right. An
// empty last cell yields no field: "a\tb\t" gives two. SetUp reads the cells with at(), which
// throws when a column is missing.
std::vector<std::vector<std::string>> Rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    if (!fields.empty()) rows.push_back(fields);
  }
  return rows;
}

std::string KeyAddress(const std::string& dotted) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  char key[16];
  snprintf(key, sizeof key, "%02X.%02X.%02X.%02X", a, b, c, d);
  return key;
}

// Turns the decimal port into four hex digits: "8089" becomes "p-1F99", the key the resource
// queries ask for. Text that doesn't start with a number makes stoul throw.
std::string KeyPort(const std::string& port) {
  char key[8];
  snprintf(key, sizeof key, "p-%04X", static_cast<unsigned>(std::stoul(port)));
  return key;
}

// One item as tshark lists it, its texts and its endpoints in key form.
struct SItem {
  // Whole seconds. SetUp fills the struct by position, so the order of the fields matters. For a
  // request, text is host plus URI and label the user agent; for a DNS error, text is the queried
  // name and label is empty.
  int64_t ts;
  std::string src, sport, dst, dport, text, label;
  int rcode;
  // ResourceRows and AlertRows build the same shape from a reply, so expected and received rows
  // compare as plain strings. All three must change together.
  std::string Row() const { return src + "|" + sport + "|" + text + "|" + label; }
};

class CaptureQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before anything is recorded or the hub is started, and gtest
    // then leaves out the test body.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    dir = hub.tree.Path("capture");
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    const std::string pcap = dir + "/web.pcap";
    // The recording is the reference: one that a loaded machine kept a request or an answer from is recorded
    // again, and the queries are judged only on a whole one.
    ReferenceTries tries;
    // Declared outside the loop because the loop's condition and the asserts after it still use
    // the text of the last try.
    std::string said;
    // Each count is capped before the two are added, so a surplus of one kind can't hide a lack of
    // the other: 9 requests and 2 errors give 7 + 2 = 9, short of 11.
    do {
      // Both lists start empty on each try; otherwise a repeated recording would be appended to
      // the incomplete one and the counts would mix the two.
      requests.clear();
      errors.clear();
      CommandOutput("unshare -n sh '" VELTOR_SOURCE_DIR "/hub/queries/tests/data/record_web.sh' '" + pcap +
                    "' '" VELTOR_SOURCE_DIR "/plugins/tests/data/dns_responder.py'");
      said = CommandOutput("cat '" + dir + "/tcpdump.err'");
      const std::string tshark = "tshark -r '" + pcap + "' -T fields ";
      // The order of the -e options is the order of the r.at() indices below. stoll stops at the
      // decimal point of the epoch time, so 1700000000.25 is kept as 1700000000.
      for (const auto& r :
           Rows(CommandOutput(tshark + "-Y http.request -e frame.time_epoch -e ip.src -e tcp.srcport -e ip.dst "
                                       "-e tcp.dstport -e http.host -e http.request.uri -e http.user_agent "
                                       "2>/dev/null")))
        requests.push_back({std::stoll(r.at(0)), KeyAddress(r.at(1)), KeyPort(r.at(2)), KeyAddress(r.at(3)),
                            KeyPort(r.at(4)), r.at(5) + r.at(6), r.at(7), 0});
      // These are the answers, so the packet's destination is the querier. Destination address and
      // port are therefore read first and become src and sport. Answers with rcode 0 are left out.
      for (const auto& r :
           Rows(CommandOutput(tshark + "-Y 'dns.flags.response == 1' -e frame.time_epoch -e ip.dst -e "
                                       "udp.dstport -e ip.src -e udp.srcport -e dns.qry.name -e dns.flags.rcode "
                                       "2>/dev/null")))
        if (r.at(6) != "0")
          errors.push_back({std::stoll(r.at(0)), KeyAddress(r.at(1)), KeyPort(r.at(2)), KeyAddress(r.at(3)),
                            KeyPort(r.at(4)), r.at(5), "", std::stoi(r.at(6))});
    } while (tries.Again("tshark's reading of " + pcap + " (7 HTTP requests, 4 DNS errors)",
                         std::min<size_t>(requests.size(), 7) + std::min<size_t>(errors.size(), 4), 11, said));
    // The capped sum above also accepts a surplus, so the exact sizes are checked here. That also
    // guarantees the lists aren't empty before front() and back() are used.
    ASSERT_EQ(requests.size(), 7u) << "the reference stayed incomplete, not the hub\n" << said;
    ASSERT_EQ(errors.size(), 4u) << "the reference stayed incomplete, not the hub\n" << said;
    // tshark lists packets in capture order, so the first and last items of the two lists bound
    // the recording. Five seconds on either side keep the items at the edges inside the window.
    from = std::min(requests.front().ts, errors.front().ts) - 5;
    to = std::max(requests.back().ts, errors.back().ts) + 5;
    // An ASSERT inside Push returns from Push alone; this wrapper makes SetUp fail as well, so no
    // query runs against a half-filled hub.
    ASSERT_NO_FATAL_FAILURE(Push());
  }
  void TearDown() override {
    // gtest calls TearDown even after SetUp has skipped, and in that case the hub was never
    // started.
    if (geteuid() == 0) {
      EXPECT_TRUE(hub.Stop()) << hub.tree.Log();
    }
  }

  // Item i goes to instance i % 3, into the slice of its hour.
  void Push() {
    hub.Start();
    // Each engine flush at the time of its first record.
    std::map<std::pair<int, int64_t>, std::vector<std::pair<std::string, FLUSHER::Message>>> byHour;
    // Groups records by instance and hour number: item 4 at second 7200 lands under {1, 2}.
    // Requests and errors both count from 0, so one entry can hold resources, documents and alerts
    // together.
    auto add = [&](size_t i, int64_t ts, const char* group, FLUSHER::Message m) {
      byHour[{static_cast<int>(i % 3), ts / 3600}].emplace_back(group, std::move(m));
    };
    for (size_t i = 0; i < requests.size(); ++i) {
      const SItem& q = requests[i];
      FLUSHER::Message r;
      r.set_command(FLUSHER::Message::RESOURCE_FLUSH);
      FLUSHER::ResourceFlush* rf = r.mutable_resource_flush();
      rf->set_timestamp(q.ts);
      rf->set_source_ip(q.src);
      rf->set_source_port(q.sport);
      rf->set_dest_ip(q.dst);
      rf->set_dest_port(q.dport);
      rf->set_resource_uri(q.text);
      rf->set_user_label(q.label);
      add(i, q.ts, kResources, r);
      FLUSHER::Message d;
      d.set_command(FLUSHER::Message::FTS_FLUSH);
      FLUSHER::FTSFlush* df = d.mutable_fts_flush();
      df->set_timestamp(q.ts);
      // Derived from the index, so the ids differ between requests: 1000 for the first, 1006 for
      // the seventh.
      df->set_doc_id(static_cast<int64_t>(1000 + i));
      df->set_flow_key(FlowKey(q));
      // The documents test cuts the text back out between "GET " and " HTTP/1.1", so this framing
      // has to stay as it is.
      df->set_full_content("GET " + q.text + " HTTP/1.1\r\nUser-Agent: " + q.label + "\r\n");
      add(i, q.ts, kDocs, d);
    }
    for (size_t i = 0; i < errors.size(); ++i) {
      const SItem& e = errors[i];
      FLUSHER::Message a;
      a.set_command(FLUSHER::Message::ALERT_FLUSH);
      FLUSHER::AlertFlush* af = a.mutable_alert_flush();
      af->set_timestamp(e.ts);
      af->set_source_ip(e.src);
      af->set_source_port(e.sport);
      af->set_dest_ip(e.dst);
      af->set_dest_port(e.dport);
      af->set_sig_id("dns:rcode:" + std::to_string(e.rcode));
      // The rcode goes into both the signature id and the priority, which lets the grouping test
      // work out the expected values of either from the item alone.
      af->set_priority(e.rcode);
      af->set_dispatch_message_1(e.text);
      add(i, e.ts, kAlerts, a);
    }
    QueryHub::EventFlushes flushes;
    for (auto& [where, records] : byHour) {
      // Starts at the largest value so that the first record replaces it. An entry of byHour
      // exists only once a record was added, so a real time is always found.
      int64_t first = INT64_MAX;
      for (const auto& [group, record] : records)
        first = std::min(first, record.has_alert_flush()      ? record.alert_flush().timestamp()
                                : record.has_resource_flush() ? record.resource_flush().timestamp()
                                                              : record.fts_flush().timestamp());
      // Re-keys the group from its hour to its earliest second. Hours of one instance don't
      // overlap, so no two groups get the same key. The loop variable is a non-const reference so
      // that the records can be moved.
      flushes[{where.first, first}] = std::move(records);
    }
    ASSERT_TRUE(hub.Flush(flushes)) << hub.tree.Log();
  }

  static std::string FlowKey(const SItem& q) { return "06A:" + q.src + ":" + q.sport + "_" + q.dst + ":" + q.dport; }

  // Indices of the items whose text or label has a match of one of the patterns, by Python's re.
  std::set<size_t> PythonSearch(const std::vector<SItem>& items, const std::vector<std::string>& patterns) const {
    const std::string list = dir + "/items.tsv";
    std::ofstream out(list);
    // One line per item, so Python's line number is the item's index. A tab or line break within a
    // text would break the split into exactly two parts.
    for (const SItem& i : items) out << i.text << '\t' << i.label << '\n';
    // Python opens the file by name, so the buffered lines must be on disk before it starts.
    out.close();
    std::string argv;
    // Patterns are passed in single quotes through the shell, so a pattern can't contain a single
    // quote itself.
    for (const std::string& p : patterns) argv += " '" + p + "'";
    std::set<size_t> found;
    std::istringstream in(
        CommandOutput("/usr/bin/python3 -c 'import re, sys\n"
                      "p = re.compile(\"|\".join(sys.argv[2:]))\n"
                      "for n, line in enumerate(open(sys.argv[1])):\n"
                      "    text, label = line.rstrip(\"\\n\").split(\"\\t\")\n"
                      "    if p.search(text) or p.search(label): print(n)' '" +
                      list + "'" + argv));
    for (std::string n; std::getline(in, n);) found.insert(std::stoul(n));
    return found;
  }

  // The predicate also gets the index, so it can look an item up in the set PythonSearch returns.
  // Rows are sorted here and in the reply readers, so the order of a reply doesn't matter;
  // duplicates still count.
  template <class Keep>
  std::vector<std::string> Select(const std::vector<SItem>& items, Keep keep) const {
    std::vector<std::string> rows;
    for (size_t i = 0; i < items.size(); ++i)
      if (keep(i, items[i])) rows.push_back(items[i].Row());
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  std::string Window() const { return "time_interval { " + Interval(from, to) + " } "; }
  VRP::Message Ask(const std::string& command, const std::string& body) const {
    return hub.Query("command: " + command + " " + body);
  }
  // Instances and hours have separate store files, so the total is added up over the files found,
  // and is 0 when there are none. The statement stands in double quotes in the shell and can't
  // contain any.
  int64_t SqlSum(const std::string& name, const std::string& sql) const {
    int64_t total = 0;
    for (const std::string& f : hub.Stores(name))
      total += std::stoll(CommandOutput("sqlite3 '" + f + "' \"" + sql + "\""));
    return total;
  }

  QueryHub hub;
  std::string dir;
  // An item's position is its identity: it decides the instance, the document id and the match in
  // PythonSearch. The lists must not be reordered after SetUp.
  std::vector<SItem> requests, errors;
  int64_t from = 0, to = 0;
};

// An error reply has no resources and gives an empty list here, so callers that may expect no rows
// need to check the reply's command first.
std::vector<std::string> ResourceRows(const VRP::Message& reply) {
  std::vector<std::string> rows;
  for (const VRP::ResourceT& r : reply.query_resources_response().resources())
    rows.push_back(r.source_ip().key() + "|" + r.source_port().key() + "|" + r.uri() + "|" + r.label());
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The closing "|" stands for the empty label of a DNS error, as in SItem::Row.
std::vector<std::string> AlertRows(const VRP::Message& reply) {
  std::vector<std::string> rows;
  for (const VRP::AlertT& a : reply.query_alerts_response().alerts())
    rows.push_back(a.source_ip().key() + "|" + a.source_port().key() + "|" + a.dispatch_message1() + "|");
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Lowers a copy of the text but not the part sought, which must be passed in lower case.
bool Contains(std::string text, const std::string& lowerPart) {
  std::transform(text.begin(), text.end(), text.begin(), ::tolower);
  return text.find(lowerPart) != std::string::npos;
}

}  // namespace

TEST_F(CaptureQueries, ResourcesAreWhatTsharkListed) {
  // Leaves the brace open: the lambda below closes it after the window, and the query by ids
  // closes it without giving a window.
  const std::string group = "query_resources_request { resource_group: \"" + std::string(kResources) + "\" ";
  auto ask = [&](const std::string& fields) {
    return Ask("QUERY_RESOURCES_REQUEST", group + Window() + fields + " }");
  };
  const std::string client = requests[3].src;  // 127.0.0.12
  std::string fifty;
  std::vector<std::string> fiftyList;
  // Forty-nine filler patterns go ahead of "png", so the result depends on the last of fifty being
  // applied.
  for (int i = 0; i < 49; ++i) fiftyList.push_back("never" + std::to_string(i));
  fiftyList.push_back("png");
  for (const std::string& p : fiftyList) fifty += " regex_uri: \"" + p + "\"";
  const std::set<size_t> byRe = PythonSearch(requests, {"/a/", "items$", "Wget"}),
                         byFifty = PythonSearch(requests, fiftyList);
  // With no match at all, the regex case would expect an empty list and show nothing about
  // matching.
  ASSERT_FALSE(byRe.empty());

  // Each case pairs request fields with the rows they must select. "LOGO" must match without
  // regard to case, in the URI or the label. The quote and underscore of "it's_1", both special in
  // SQL, must count as plain characters. In the last case any_port is missing from the predicate,
  // so it must not drop a row.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", Select(requests, [](size_t, const SItem&) { return true; })},
      {R"(uri_pattern: "LOGO")",
       Select(requests, [](size_t, const SItem& q) { return Contains(q.text, "logo") || Contains(q.label, "logo"); })},
      {R"(uri_pattern: "it's_1")", Select(requests, [](size_t, const SItem& q) { return Contains(q.text, "it's_1"); })},
      {R"(regex_uri: "/a/" regex_uri: "items$" regex_uri: "Wget")",
       Select(requests, [&](size_t i, const SItem&) { return byRe.count(i) == 1; })},
      {R"(regex_uri: "/a/" regex_uri: "items$" regex_uri: "Wget" invert_regex: true)",
       Select(requests, [&](size_t i, const SItem&) { return byRe.count(i) == 0; })},
      {fifty, Select(requests, [&](size_t i, const SItem&) { return byFifty.count(i) == 1; })},
      {"source_ip { key: \"" + client + "\" } dest_port { key: \"p-1F99\" }",
       Select(requests, [&](size_t, const SItem& q) { return q.src == client && q.dport == "p-1F99"; })},
      {"exclude_ip_list: \"" + client + "\" any_port { key: \"p-1F99\" }",
       Select(requests, [&](size_t, const SItem& q) { return q.src != client && q.dst != client; })},
  };
  for (const auto& [fields, want] : cases) {
    const VRP::Message reply = ask(fields);
    ASSERT_EQ(reply.command(), VRP::Message::QUERY_RESOURCES_RESPONSE) << fields << ": " << ErrorOf(reply);
    EXPECT_EQ(ResourceRows(reply), want) << fields;
  }

  // Ids fetch the same resources back; the count is the rows of the window's hour files.
  const VRP::Message all = ask("");
  std::string ids;
  for (const VRP::ResourceT& r : all.query_resources_response().resources())
    ids += " idlist: \"" + r.resource_id() + "\"";
  EXPECT_EQ(ResourceRows(Ask("QUERY_RESOURCES_REQUEST", group + ids + " }")), ResourceRows(all));
  const VRP::Message count = ask("approx_count_only: true");
  EXPECT_EQ(count.query_resources_response().approx_count(), SqlSum("*.res", "SELECT COUNT(*) FROM RESOURCES"));
  // Fixes the number itself, so that the reply and the stores can't merely agree on a wrong count.
  EXPECT_EQ(count.query_resources_response().approx_count(), 7);
}

TEST_F(CaptureQueries, AlertsAreTheDnsErrors) {
  const std::string group = "query_alerts_request { alert_group: \"" + std::string(kAlerts) + "\" ";
  auto ask = [&](const std::string& fields) { return Ask("QUERY_ALERTS_REQUEST", group + Window() + fields + " }"); };
  const std::set<size_t> org = PythonSearch(errors, {"\\.org$"});
  // Makes sure the pattern splits the four errors in half, so the regex query below has rows to
  // keep and rows to leave out.
  ASSERT_EQ(org.size(), 2u);

  const VRP::Message all = ask("");
  EXPECT_EQ(AlertRows(all), Select(errors, [](size_t, const SItem&) { return true; })) << ErrorOf(all);
  EXPECT_EQ(AlertRows(ask(R"(message_regex: "\\.org$")")),
            Select(errors, [&](size_t i, const SItem&) { return org.count(i) == 1; }));
  // The predicate compares the source alone although the query also names a signature, so this
  // querier's errors must all carry rcode 3.
  const std::string querier = errors[0].src;
  EXPECT_EQ(AlertRows(ask("any_ip { key: \"" + querier + "\" } sigid { key: \"dns:rcode:3\" }")),
            Select(errors, [&](size_t, const SItem& e) { return e.src == querier; }));

  // Grouped, the counts per value add up to tshark's.
  for (const auto& [name, valueOf] : std::vector<std::pair<std::string, std::function<std::string(const SItem&)>>>{
           {"source_ip", [](const SItem& e) { return e.src; }},
           {"priority", [](const SItem& e) { return std::to_string(e.rcode); }},
           {"SigID", [](const SItem& e) { return "dns:rcode:" + std::to_string(e.rcode); }}}) {
    const VRP::Message reply = ask("group_by: \"" + name + "\"");
    // Counts are added per value, so a value that comes back in several alerts, for instance one
    // per instance, still compares by its total.
    std::map<std::string, int64_t> got, want;
    for (const VRP::AlertT& a : reply.query_alerts_response().alerts()) got[a.group_value()] += a.group_count();
    for (const SItem& e : errors) ++want[valueOf(e)];
    EXPECT_EQ(got, want) << name << ": " << ErrorOf(reply);
  }

  std::string ids;
  for (const VRP::AlertT& a : all.query_alerts_response().alerts()) ids += " idlist: \"" + a.alert_id() + "\"";
  EXPECT_EQ(AlertRows(Ask("QUERY_ALERTS_REQUEST", group + ids + " }")), AlertRows(all));
  EXPECT_EQ(ask("approx_count_only: true").query_alerts_response().approx_count(),
            SqlSum("0.alert", "SELECT COUNT(*) FROM ALERTS"));
  EXPECT_EQ(SqlSum("0.alert", "SELECT COUNT(*) FROM ALERTS"), 4);
}

TEST_F(CaptureQueries, DocumentsAreTheRequests) {
  auto search = [&](const std::string& query, const std::string& more = "") {
    return Ask("QUERY_FTS_REQUEST", "query_fts_request { fts_group: \"" + std::string(kDocs) + "\" " + Window() +
                                        " query: \"" + query + "\" " + more + " }");
  };
  // Undoes the framing from Push: in "GET a/b HTTP/1.1" the marker is found at 7, so 7 - 4 = 3
  // characters from position 4 give "a/b".
  auto texts = [](const VRP::Message& reply) {
    std::vector<std::string> rows;
    for (const VRP::DocumentT& d : reply.query_fts_response().documents())
      rows.push_back(d.fullcontent().substr(4, d.fullcontent().find(" HTTP/1.1") - 4));
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  auto uris = [&](auto keep) {
    std::vector<std::string> rows;
    for (const SItem& q : requests)
      if (keep(q)) rows.push_back(q.text);
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  EXPECT_EQ(texts(search("mozilla")), uris([](const SItem& q) { return Contains(q.label, "mozilla"); }));
  EXPECT_EQ(texts(search("logo AND png")), uris([](const SItem& q) { return Contains(q.text, "logo.png"); }));
  // The reference here is the full-text index itself, asked directly in each store file, and not
  // tshark's list.
  int64_t matches = 0;
  for (const std::string& f : hub.Stores("*.fts"))
    matches += std::stoll(
        CommandOutput("sqlite3 '" + f + "' \"SELECT COUNT(*) FROM VELTOR_FTSI WHERE VELTOR_FTSI MATCH 'curl'\""));
  EXPECT_EQ(search("curl").query_fts_response().documents_size(), matches);

  for (const SItem& q : {requests[2], requests[5]}) {
    const VRP::Message reply = search("veltorflowkey " + FlowKey(q));
    // Stops before documents(0) would be read from an empty reply, and shows that the flow key
    // picks out a single request.
    ASSERT_EQ(reply.query_fts_response().documents_size(), 1) << ErrorOf(reply);
    const VRP::DocumentT& d = reply.query_fts_response().documents(0);
    EXPECT_EQ(texts(reply), std::vector<std::string>{q.text});
    ASSERT_EQ(d.flows_size(), 1);
    EXPECT_EQ(d.flows(0).flowkey(), FlowKey(q));
    EXPECT_EQ(d.flows(0).time().tv_sec(), q.ts);
  }
  // The expected 7 is the number of documents pushed, one per request, and isn't worked out from
  // matches of the query word.
  EXPECT_EQ(search("x", "approx_count_only: true").query_fts_response().approx_count(), 7);
}

}  // namespace veltor::test
