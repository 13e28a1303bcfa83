// Flow queries end to end: a generated capture of bidirectional TCP and UDP flows among many hosts is turned
// into nfcapd files by nfpcapd; the flows that `nfdump -B` lists are pushed into the built veltor_flushd as
// flow flushes on three operator instances over two hourly slices; then QUERY_SESSIONS and
// AGGREGATE_SESSIONS go to the built veltor_vrpd through the outside Python client, and every answer is
// compared with nfdump's on the same files.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/FileUtils.h"
#include "common/tests/support/TestSupport.h"
#include "hub/queries/tests/support/QueryHub.h"
#include "hub/stores/KeyRangeSet.h"

namespace veltor::test {
namespace {

// Used by the flushes and the requests, and again, without its braces, in the store path that the
// last test builds.
constexpr const char* kGroup = "{7B1C2E3F-0B4D-4E5F-8A9B-0C1D2E3F4A5B}";

std::string HostKey(const std::string& dotted) {
  in_addr a{};
  return inet_pton(AF_INET, dotted.c_str(), &a) == 1 ? CKeyRangeSet::IPv4ToKey(ntohl(a.s_addr)) : dotted;
}
// Port 53 gives "p-0035". The largest port gives "p-FFFF", seven bytes with the terminator, which
// fits the buffer.
std::string PortKey(long port) {
  char key[8];
  snprintf(key, sizeof key, "p-%04lX", port);
  return key;
}

// One flow as nfdump -B lists it, turned to the store's form: A side the higher port, its counters az.
struct BiFlow {
  std::string ipA, portA, ipZ, portZ, proto;
  int64_t start = 0, end = 0, azPackets = 0, zaPackets = 0, azBytes = 0, zaBytes = 0;
  // For a TCP flow from port 40000 to port 80 this gives a key such as
  // "06A:0A.00.00.01:p-9C40_0A.00.00.09:p-0050". Flushes send it and both Map overloads index by
  // it, so the three must agree on the form.
  std::string Key() const { return proto + "A:" + ipA + ":" + portA + "_" + ipZ + ":" + portZ; }
};
using FlowMap = std::map<std::string, std::tuple<int64_t, int64_t, int64_t, int64_t>>;  // key -> counters

// "2026-03-10 11:20:40" in UTC, as nfdump prints it under TZ=UTC.
int64_t UtcSeconds(const std::string& text) {
  // timegm reads the fields as UTC whatever the zone of the test process; mktime would shift them.
  // Text that does not parse gives 0, and the struct starts zeroed because strptime sets only the
  // fields it reads.
  struct tm t = {};
  if (!strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &t)) return 0;
  return timegm(&t);
}

// Empty fields between separators are kept, so column numbers hold, but an empty field after the
// last separator is not returned: "a,,b," gives "a", "" and "b". Quotes have no special meaning.
std::vector<std::string> Split(const std::string& line, char sep = ',') {
  std::vector<std::string> out;
  std::stringstream in(line);
  for (std::string f; std::getline(in, f, sep);) out.push_back(f);
  return out;
}

std::vector<std::string> NonEmptyLines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

// A test first sets nfdir and flows, through Generated or through Nfcapd and Nfdump, and then
// calls Push, which starts the hub, stores the flows and sets the window. Only then do Sessions
// and Aggregate write useful requests. Nfdump and the Map overloads bring nfdump's listing and the
// daemon's replies to one form for comparison.
class SessionQueries : public ::testing::Test {
 protected:
  // The generated capture's flows, over two hours from t0.
  void Generated() {
    t0 = DateSeconds("2026-03-10 10:00:00", "UTC");
    const std::string pcap = dir / "flows.pcap";
    CommandOutput("/usr/bin/python3 " VELTOR_TEST_DATA "/make_flows_pcap.py " + pcap + " 3000 " +
                  std::to_string(t0) + " 7000 7");
    nfdir = Nfcapd(pcap);
    flows = Nfdump("");
    // Guards the tests against a capture or conversion that went wrong, since few or no flows
    // would make the comparisons weak. It also makes indexing a fixed flow valid.
    ASSERT_GT(flows.size(), 2500u);
  }
  // nfcapd files made from a capture, in a directory of their own.
  std::string Nfcapd(const std::string& pcap) {
    const std::string out = pcap + ".nf";
    // The directory must not exist yet, so a capture can be converted once within a test.
    EXPECT_EQ(mkdir(out.c_str(), 0755), 0);
    CommandOutput("nfpcapd -r " + pcap + " -w " + out + " 2>&1");
    return out;
  }
  void TearDown() override { EXPECT_TRUE(hub.Stop()) << hub.tree.Log(); }

  // nfdump -B of the files with a filter, in the store's form.
  std::vector<BiFlow> Nfdump(const std::string& filter) const { return Nfdump(nfdir, filter); }
  static std::vector<BiFlow> Nfdump(const std::string& files, const std::string& filter) {
    std::vector<BiFlow> out;
    // The filter stands in single quotes and must not contain one; an empty filter lists every
    // flow. TZ=UTC makes the printed times match what UtcSeconds expects.
    for (const std::string& line : NonEmptyLines(CommandOutput("TZ=UTC nfdump -R " + files + " -B -q -o csv '" + filter + "'"))) {
      const std::vector<std::string> f = Split(line);
      // Skips the header, whose first column is "ts", and lines too short for the columns read
      // below.
      if (f.size() < 15 || f[0] == "ts") continue;
      BiFlow b;
      const long sp = std::stol(f[5]), dp = std::stol(f[6]);
      // The side with the higher port becomes A, and on equal ports the source does. From port 53
      // to port 40000, the destination is A, so addresses, ports and counters all have to be
      // swapped together.
      const bool srcIsA = sp >= dp;
      b.ipA = HostKey(srcIsA ? f[3] : f[4]);
      b.ipZ = HostKey(srcIsA ? f[4] : f[3]);
      b.portA = PortKey(srcIsA ? sp : dp);
      b.portZ = PortKey(srcIsA ? dp : sp);
      // A protocol without a mapping keeps nfdump's name.
      b.proto = f[7] == "TCP" ? "06" : f[7] == "UDP" ? "11" : f[7] == "ICMP" ? "01" : f[7];
      b.start = UtcSeconds(f[0]);
      b.end = UtcSeconds(f[1]);
      const int64_t ipkt = std::stoll(f[11]), ibyt = std::stoll(f[12]), opkt = std::stoll(f[13]), obyt = std::stoll(f[14]);
      // nfdump's input counters run from source to destination. They are the A to Z counters only
      // when the source is A; otherwise the output counters are.
      b.azPackets = srcIsA ? ipkt : opkt;
      b.azBytes = srcIsA ? ibyt : obyt;
      b.zaPackets = srcIsA ? opkt : ipkt;
      b.zaBytes = srcIsA ? obyt : ibyt;
      out.push_back(b);
    }
    return out;
  }
  static FlowMap Map(const std::vector<BiFlow>& list) {
    FlowMap m;
    // Flows with the same key would overwrite each other and leave the counters of the last, so
    // the comparisons rely on keys being distinct within a listing.
    for (const BiFlow& b : list) m[b.Key()] = {b.azPackets, b.zaPackets, b.azBytes, b.zaBytes};
    return m;
  }
  // Rebuilds the key from the parts of the reply, so a wrong address, port or protocol shows up as
  // a missing key and not just as a wrong counter.
  static FlowMap Map(const VRP::Message& reply) {
    FlowMap m;
    for (const VRP::SessionT& s : reply.query_sessions_response().sessions())
      m[s.protocol().key() + "A:" + s.source_ip().key() + ":" + s.source_port().key() + "_" + s.dest_ip().key() +
        ":" + s.dest_port().key()] = {s.az_packets(), s.za_packets(), s.az_bytes(), s.za_bytes()};
    return m;
  }

  // The flows of each hour go in one engine flush into that hour's slice, spread over the instances.
  void Push() {
    hub.Start();
    for (int i = 0; i < QueryHub::kInstances; ++i) hub.senders[i]->OpenEngine(i);
    std::set<int64_t> hours;
    // Hours are counted from the epoch. A flow belongs to the hour in which it starts, even if it
    // ends in the next one.
    for (const BiFlow& b : flows) hours.insert(b.start / 3600);
    // The window reaches one hour beyond the data at each end: flows starting in hours 10 and 11
    // give 09:00 to 13:00. The set must not be empty here, so the flows have to be loaded before
    // Push is called.
    from = (*hours.begin() - 1) * 3600;
    to = (*hours.rbegin() + 2) * 3600;
    int flushes = 0;
    for (int64_t hour : hours) {
      // The flush carries the last second of its hour, such as 10:59:59, which keeps it in the
      // slice of that hour.
      const int64_t ts = hour * 3600 + 3599;
      for (int i = 0; i < QueryHub::kInstances; ++i) {
        FlusherSender& s = *hub.senders[i];
        s.BeginEngineFlush(i, ts);
        std::vector<FLUSHER::IPFlowFlush> records;
        for (size_t n = 0; n < flows.size(); ++n) {
          const BiFlow& b = flows[n];
          // Flows are dealt out by their index: with three instances, flow 4 goes to instance 1.
          // No flow is stored twice, so sums over the instances must equal nfdump's.
          if (static_cast<int>(n % QueryHub::kInstances) != i || b.start / 3600 != hour) continue;
          FLUSHER::IPFlowFlush& f = records.emplace_back();
          f.set_key(b.Key());
          f.set_start_time(b.start);
          f.set_last_time(b.end);
          f.set_az_bytes(b.azBytes);
          f.set_za_bytes(b.zaBytes);
          f.set_az_packets(b.azPackets);
          f.set_za_packets(b.zaPackets);
          // The nfdump listing offers no values for these fields, so they are set to zero.
          for (auto set : {&FLUSHER::IPFlowFlush::set_az_payload_bytes, &FLUSHER::IPFlowFlush::set_za_payload_bytes,
                           &FLUSHER::IPFlowFlush::set_setup_rtt, &FLUSHER::IPFlowFlush::set_retransmissions})
            (f.*set)(0);
        }
        SendFlows(s, kGroup, records);
        s.EndEngineFlush(i, ts);
        // Counts each pair of hour and instance, including those with no flows, since they too end
        // an engine flush.
        ++flushes;
      }
    }
    // The requests must not start earlier: a query could otherwise run while flows are still being
    // stored and return too few.
    ASSERT_TRUE(hub.tree.WaitForLog("END-ENGINE-FLUSH", flushes)) << hub.tree.Log();
  }

  std::string Window() const { return "time_interval { " + Interval(from, to) + " }"; }
  // The comparisons with nfdump need an uncut reply, hence the high default; the test of the
  // maximum passes its own small one.
  std::string Sessions(const std::string& fields, int maxitems = 100000) const {
    return "command: QUERY_SESSIONS_REQUEST query_sessions_request { session_group: \"" + std::string(kGroup) +
           "\" " + Window() + " maxitems: " + std::to_string(maxitems) + " " + fields + " }";
  }
  // The top count applies to each aggregated field, and the flows beyond it are gathered in a row
  // named "others".
  std::string Aggregate(const std::string& fields, int top) const {
    return "command: AGGREGATE_SESSIONS_REQUEST aggregate_sessions_request { session_group: \"" +
           std::string(kGroup) + "\" " + Window() + " topcount: " + std::to_string(top) + " " + fields + " }";
  }
  QueryHub hub;
  TempDir dir;
  std::string nfdir;
  // t0 is set by Generated alone; from and to are set by Push, and Window is meaningless before
  // that.
  int64_t t0 = 0, from = 0, to = 0;
  std::vector<BiFlow> flows;
};

}  // namespace

TEST_F(SessionQueries, FlowsByFilterAndByIdAreThoseNfdumpLists) {
  // Set before Push, because Push starts the daemons and the export at the end of the test depends
  // on this directory.
  hub.tree.Set("Server/SessionExportDir", dir.path());
  ASSERT_NO_FATAL_FAILURE(Generated());
  ASSERT_NO_FATAL_FAILURE(Push());
  // One host of each side, a pair, a port, a protocol and two prefixes.
  const BiFlow& f = flows[17];
  const std::string a = f.ipA, z = f.ipZ;
  auto dotted = [](const std::string& key) {
    unsigned v[4];
    sscanf(key.c_str(), "%X.%X.%X.%X", &v[0], &v[1], &v[2], &v[3]);
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
  };
  struct Case {
    std::string fields, filter;
  };
  // Each case pairs a request with the nfdump filter that must select the same flows. The host
  // pair is given with Z first, which shows that its order does not matter. The first 8 characters
  // of a key are its /24 prefix and the first 5 its /16, as "0A.4D.00" and "0A.4D".
  const std::vector<Case> all = {
      {"any_ip { key: \"" + a + "\" }", "host " + dotted(a)},
      {"any_ip { key: \"" + z + "\" }", "host " + dotted(z)},
      {"ip_pair { key: \"" + z + "\" } ip_pair { key: \"" + a + "\" }", "host " + dotted(a) + " and host " + dotted(z)},
      {"any_port { key: \"p-0035\" }", "port 53"},
      {"protocol { key: \"11\" }", "proto udp"},
      {"subnet_24: \"" + z.substr(0, 8) + "\"", "net " + dotted(z.substr(0, 8) + ".00") + "/24"},
      {"subnet_16: \"" + a.substr(0, 5) + "\"", "net " + dotted(a.substr(0, 5) + ".00.00") + "/16"},
  };
  std::vector<std::string> requests;
  for (const Case& c : all) requests.push_back(Sessions(c.fields));
  const std::vector<VRP::Message> replies = hub.Query(requests);
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(ErrorOf(replies[i]), "") << all[i].fields;
    const FlowMap expected = Map(Nfdump(all[i].filter));
    // A filter that matches nothing would let an empty reply pass.
    EXPECT_FALSE(expected.empty()) << all[i].filter;
    EXPECT_EQ(Map(replies[i]), expected) << all[i].fields << " / " << all[i].filter;
  }
  // The maximum cuts the reply, largest first (a slice that yields more ends the scan).
  const VRP::Message cut = hub.Query(Sessions("protocol { key: \"11\" }", 5));
  ASSERT_EQ(cut.query_sessions_response().sessions_size(), 5);
  const FlowMap udp = Map(Nfdump("proto udp"));
  // Map sorts by key and loses the order of the reply, so order is checked on the sessions
  // themselves. Starting at the largest value lets the first session pass.
  int64_t last = INT64_MAX;
  for (const auto& [key, counters] : Map(cut)) EXPECT_EQ(udp.at(key), counters) << key;
  for (const VRP::SessionT& s : cut.query_sessions_response().sessions()) {
    EXPECT_LE(s.az_bytes() + s.za_bytes(), last);
    last = s.az_bytes() + s.za_bytes();
  }

  // By id: exactly the named flows, in the named order, whatever window or filter.
  const auto& found = replies[1].query_sessions_response().sessions();
  ASSERT_GE(found.size(), 2);
  // The last and the first flow of the reply for host Z are named, in reverse of their order
  // there, so at least two flows are needed.
  const std::string id0 = found[found.size() - 1].session_id(), id1 = found[0].session_id();
  const VRP::Message byId = hub.Query("command: QUERY_SESSIONS_REQUEST query_sessions_request { session_group: \"" +
                                      std::string(kGroup) + "\" idlist: \"" + id0 + "\" idlist: \"" + id1 +
                                      "\" idlist: \"999.0.1\" }");
  ASSERT_EQ(ErrorOf(byId), "");
  // Three ids are named but only two flows come back: the unknown 999.0.1 is passed over without
  // an error. The request has no time interval, which ids make unnecessary.
  ASSERT_EQ(byId.query_sessions_response().sessions_size(), 2);
  std::set<std::string> ids;
  for (const auto& s : byId.query_sessions_response().sessions()) ids.insert(s.session_id());
  EXPECT_EQ(ids, (std::set<std::string>{id0, id1}));
  EXPECT_EQ(byId.query_sessions_response().session_group(), kGroup);

  // The export holds the reply's flows.
  const VRP::Message exported = hub.Query(Sessions("any_ip { key: \"" + z + "\" } outputpath: \"flows.csv\""));
  ASSERT_EQ(ErrorOf(exported), "");
  const std::vector<std::string> lines = NonEmptyLines(MiscUtils::File2String((dir / "flows.csv").c_str()));
  // The export has one line per flow and no header line, otherwise the counts would differ.
  ASSERT_EQ(lines.size(), static_cast<size_t>(found.size()));
  std::set<std::string> exportedIds, replyIds;
  // The first column of an exported line is the session id.
  for (const std::string& l : lines) exportedIds.insert(Split(l)[0]);
  for (const auto& s : found) replyIds.insert(s.session_id());
  EXPECT_EQ(exportedIds, replyIds);

  // Parallel instances give the same replies.
  ASSERT_TRUE(hub.Stop());
  hub.tree.Set("Server/ParallelQueries", "true");
  hub.Start(false);
  const std::vector<VRP::Message> parallel = hub.Query(requests);
  // Comparing the serialized bytes covers every field and the order of the flows, which is
  // stricter than the maps used above. Results of instances that finish in a varying order must
  // still come out alike.
  for (size_t i = 0; i < all.size(); ++i)
    EXPECT_EQ(parallel[i].SerializeAsString(), replies[i].SerializeAsString()) << all[i].fields;
}

// Real traffic: curl, dig and ping recorded in a network namespace of the test's own (needs root).
TEST_F(SessionQueries, FlowsOfRealTrafficAgreeWithNfdumpAndTshark) {
  // TearDown runs after a skip too, so Stop also has to return true for a hub that was not
  // started.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const std::string pcap = dir / "real.pcap";
  const std::string said = CommandOutput(VELTOR_TEST_DATA "/make_namespace_pcap.sh " + pcap + " 2>&1");
  // A script that fails leaves no usable capture; its output is then shown as the reason.
  ASSERT_TRUE(MiscUtils::ValidFile(pcap)) << said;
  nfdir = Nfcapd(pcap);
  flows = Nfdump("");
  ASSERT_GE(flows.size(), 7u);  // three HTTP, three DNS and the pings
  ASSERT_NO_FATAL_FAILURE(Push());
  // The traffic runs between these two hosts alone, so asking for either one must return every
  // flow.
  const std::vector<VRP::Message> replies = hub.Query({Sessions("any_ip { key: \"0A.4D.00.01\" }"),
                                                       Sessions("any_ip { key: \"0A.4D.00.02\" }")});
  const FlowMap all = Map(flows);
  EXPECT_EQ(Map(replies[0]), all);
  EXPECT_EQ(Map(replies[1]), all);
  // tshark's conversations: packets each way, and bytes less the 14 of each Ethernet header.
  size_t conversations = 0;
  for (const char* kind : {"tcp", "udp"}) {
    const std::string proto = std::string(kind) == "tcp" ? "06" : "11";
    for (const std::string& line : NonEmptyLines(CommandOutput("tshark -r " + pcap + " -q -z conv," + kind + " 2>/dev/null"))) {
      std::vector<std::string> t;
      std::stringstream in(line);
      for (std::string w; in >> w;) t.push_back(w);
      // A conversation line holds both endpoints around "<->", followed by frames, bytes and unit
      // for each direction. Titles and rulers do not have this shape and are skipped.
      if (t.size() < 9 || t[1] != "<->") continue;
      auto endpoint = [](const std::string& e) {
        // The last colon separates the port, so an address that contains colons itself is still
        // split correctly.
        const size_t colon = e.rfind(':');
        return std::make_pair(HostKey(e.substr(0, colon)), std::stol(e.substr(colon + 1)));
      };
      const auto [hostA, portA] = endpoint(t[0]);
      const auto [hostB, portB] = endpoint(t[2]);
      // The same rule as in Nfdump, with a tie going to the first endpoint, so both sources arrive
      // at one key.
      const bool firstIsA = portA >= portB;
      // tshark prints the direction towards the first endpoint first, so the frames sent by the
      // first endpoint are in column 6 and those of the second in column 3.
      const int64_t fromFirst = std::stoll(t[6]), fromSecond = std::stoll(t[3]);
      const std::string key = proto + "A:" + (firstIsA ? hostA + ":" + PortKey(portA) + "_" + hostB + ":" + PortKey(portB)
                                                        : hostB + ":" + PortKey(portB) + "_" + hostA + ":" + PortKey(portA));
      ASSERT_TRUE(all.count(key)) << key;
      const auto& [azP, zaP, azB, zaB] = all.at(key);
      EXPECT_EQ(azP, firstIsA ? fromFirst : fromSecond) << key;
      EXPECT_EQ(zaP, firstIsA ? fromSecond : fromFirst) << key;
      // For larger volumes tshark prints a rounded figure in another unit, which cannot be
      // compared exactly. In plain bytes, 5 frames with 500 bytes leave 500 - 5 * 14 = 430.
      if (t[5] == "bytes" && t[8] == "bytes") {
        const int64_t bytesFirst = std::stoll(t[7]) - 14 * fromFirst, bytesSecond = std::stoll(t[4]) - 14 * fromSecond;
        EXPECT_EQ(azB, firstIsA ? bytesFirst : bytesSecond) << key;
        EXPECT_EQ(zaB, firstIsA ? bytesSecond : bytesFirst) << key;
      }
      ++conversations;
    }
  }
  EXPECT_GE(conversations, 6u);  // a connection tried before the server listened adds one
}

// Sums per key of the -B flows, as the aggregation counts them.
std::map<std::string, std::pair<int64_t, int64_t>> Sums(const std::vector<BiFlow>& flows,
                                                       const std::function<std::string(const BiFlow&)>& key) {
  std::map<std::string, std::pair<int64_t, int64_t>> m;
  for (const BiFlow& b : flows) {
    // A new key starts at zero for both numbers. The first sums the bytes of both directions, the
    // second counts flows.
    auto& e = m[key(b)];
    e.first += b.azBytes + b.zaBytes;
    e.second += 1;
  }
  return m;
}

TEST_F(SessionQueries, AggregationsAreNfdumpsStatisticsAndTheFlowsSums) {
  ASSERT_NO_FATAL_FAILURE(Generated());
  ASSERT_NO_FATAL_FAILURE(Push());
  const int top = 10;
  // One batch with four kinds of request: two short top lists, four fields at once with a top
  // count high enough to leave nothing over, and a host pair with a top count of 0.
  const std::vector<VRP::Message> replies =
      hub.Query({Aggregate("aggregate_fields: \"any_ip\"", top), Aggregate("aggregate_fields: \"any_port\"", top),
                 Aggregate("aggregate_fields: \"source_ip\" aggregate_fields: \"dest_port\" aggregate_fields: "
                           "\"protocol\" aggregate_fields: \"conversation\"",
                           100000),
                 Aggregate("aggregate_fields: \"ip_pair\"", 0)});
  for (const auto& r : replies) ASSERT_EQ(ErrorOf(r), "");
  // Against nfdump -s: the same keys with the same volumes, largest first, and the rest in "others".
  auto statistic = [&](const std::string& kind, const std::function<std::string(const std::string&)>& toKey) {
    std::map<std::string, int64_t> volumes;
    // With -n 0 nfdump lists every key and not just its first few, which the total for "others"
    // needs.
    for (const std::string& line : NonEmptyLines(CommandOutput("TZ=UTC nfdump -R " + nfdir + " -q -o csv -n 0 -s " + kind + "/bytes"))) {
      const std::vector<std::string> f = Split(line);
      if (f.size() < 10 || f[0] == "ts") continue;
      // Adds up, in case several lines lead to the same key.
      volumes[toKey(f[4])] += std::stoll(f[9]);
    }
    return volumes;
  };
  // The rows are held by reference and belong to the replies, which must outlive this struct.
  struct Stat {
    const google::protobuf::RepeatedPtrField<VRP::AggregateSessionsResponse_KeyTCount>& rows;
    std::map<std::string, int64_t> nfdump;
  };
  const std::vector<Stat> stats = {
      {replies[0].aggregate_sessions_response().any_ip(), statistic("ip", HostKey)},
      {replies[1].aggregate_sessions_response().any_port(),
       statistic("port", [](const std::string& p) { return PortKey(std::stol(p)); })},
  };
  for (const Stat& s : stats) {
    // Ten ranked rows and the "others" row.
    ASSERT_EQ(s.rows.size(), top + 1);
    std::vector<int64_t> volumes;
    int64_t total = 0;
    for (const auto& [k, v] : s.nfdump) {
      volumes.push_back(v);
      total += v;
    }
    std::sort(volumes.rbegin(), volumes.rend());
    int64_t kept = 0;
    for (int i = 0; i < top; ++i) {
      const auto& row = s.rows[i];
      // The volume is checked by rank and then by key. Two keys with equal volumes may come in
      // either order, and both checks still hold.
      EXPECT_EQ(row.volume(), volumes[static_cast<size_t>(i)]) << i;
      EXPECT_EQ(row.volume(), s.nfdump.at(row.key().key())) << row.key().key();
      kept += row.volume();
    }
    EXPECT_EQ(s.rows[top].key().key(), "others");
    // With a total of 1000 and 900 in the ten rows, "others" must hold 100, so no volume is lost
    // or counted twice.
    EXPECT_EQ(s.rows[top].volume(), total - kept);
  }
  // source_ip, dest_port, protocol and conversation: every key with the sums and counts of its flows.
  const auto& r = replies[2].aggregate_sessions_response();
  auto asMap = [](const google::protobuf::RepeatedPtrField<VRP::AggregateSessionsResponse_KeyTCount>& rows) {
    std::map<std::string, std::pair<int64_t, int64_t>> m;
    for (const auto& e : rows) m[e.key().key()] = {e.volume(), e.count()};
    return m;
  };
  // An "others" row would appear as an additional key and fail the comparison, so these checks
  // also show that nothing was cut off.
  EXPECT_EQ(asMap(r.source_ip()), Sums(flows, [](const BiFlow& b) { return b.ipA; }));
  EXPECT_EQ(asMap(r.dest_port()), Sums(flows, [](const BiFlow& b) { return b.portZ; }));
  EXPECT_EQ(asMap(r.protocol()), Sums(flows, [](const BiFlow& b) { return b.proto; }));
  // A conversation leaves out the A port: "0A.00.00.01/0A.00.00.09/p-0050" gathers the flows from
  // one host to one service, whatever their high ports.
  EXPECT_EQ(asMap(r.conversation()), Sums(flows, [](const BiFlow& b) { return b.ipA + "/" + b.ipZ + "/" + b.portZ; }));
  // Fields that were not asked for stay empty.
  EXPECT_TRUE(r.dest_ip().empty());
  EXPECT_TRUE(r.any_ip().empty());
  // A top count of 0 keeps only the "others" row, holding every flow.
  const auto& pair = replies[3].aggregate_sessions_response().any_ip();
  ASSERT_EQ(pair.size(), 1);
  EXPECT_EQ(pair[0].key().key(), "others");
  // Each flow counts once for either of its hosts, hence twice the number of flows.
  EXPECT_EQ(pair[0].count(), 2 * static_cast<int64_t>(flows.size()));
}

TEST_F(SessionQueries, BadRequestsAndBrokenStoresAreErrorRepliesAndTheDaemonGoesOn) {
  ASSERT_NO_FATAL_FAILURE(Generated());
  ASSERT_NO_FATAL_FAILURE(Push());
  const std::string group = "session_group: \"" + std::string(kGroup) + "\" ";
  // Each request is paired with a part of the error it must give. A host pair fails with one host
  // and also with an empty second key; an id fails with too few parts and with a part that is not
  // a number.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"command: QUERY_SESSIONS_REQUEST query_sessions_request { " + group + " }", "time interval"},
      {"command: AGGREGATE_SESSIONS_REQUEST aggregate_sessions_request { " + group + " }", "time interval"},
      {Sessions("any_ip { }"), "either key or label"},
      {Aggregate("dest_port { }", 10), "either key or label"},
      {Sessions("ip_pair { key: \"0A.00.00.01\" }"), "host pair"},
      {Aggregate("ip_pair { key: \"0A.00.00.01\" } ip_pair { key: \"\" }", 10), "host pair"},
      {"command: QUERY_SESSIONS_REQUEST query_sessions_request { " + group + " idlist: \"5.1\" }",
       "Invalid session id: \"5.1\""},
      {"command: QUERY_SESSIONS_REQUEST query_sessions_request { " + group + " idlist: \"1.0.x7\" }",
       "Invalid session id: \"1.0.x7\""},
  };
  std::vector<std::string> requests;
  for (const auto& [req, text] : bad) requests.push_back(req);
  // A good request at the end of the same batch shows that the refused ones did not disturb the
  // daemon.
  requests.push_back(Sessions("protocol { key: \"06\" }"));
  const std::vector<VRP::Message> replies = hub.Query(requests);
  for (size_t i = 0; i < bad.size(); ++i)
    EXPECT_NE(ErrorOf(replies[i]).find(bad[i].second), std::string::npos) << bad[i].first << ": " << ErrorOf(replies[i]);
  EXPECT_EQ(Map(replies.back()), Map(Nfdump("proto tcp")));

  // A slice directory without a store is skipped with an ERROR line.
  std::string slice = hub.tree.Catalog("SELECT NAME FROM SLICES WHERE OPERINSTANCE=1 ORDER BY id LIMIT 1");
  // sqlite3 ends its output with a newline, which would otherwise become part of the directory
  // name.
  slice.erase(slice.find_last_not_of('\n') + 1);
  const std::string guid(kGroup);
  // The store directory carries the group's GUID without its braces.
  const std::string groupDir =
      hub.tree.trafficRoot + "/oper/1/" + slice + "/s-" + guid.substr(1, guid.size() - 2) + ".SQT";
  // Creating the directory must succeed, which shows that the flush had not made a layer.2 itself.
  ASSERT_EQ(mkdir((groupDir + "/layer.2").c_str(), 0755), 0);
  EXPECT_EQ(Map(hub.Query(Sessions("protocol { key: \"06\" }"))), Map(Nfdump("proto tcp")));
  EXPECT_TRUE(hub.tree.WaitForLog("FlowDBStreamer Skipping empty flow dir :  " + groupDir + "/layer.2"));

  // A store without tables (as a full disk cuts a new store's schema off) holds no flows: the others answer, for
  // a window and for ids, with a WARN line.
  WriteFile(groupDir + "/layer.2/0.flw", "");
  // The ordering is the same as for the name above, so this is the id of the same slice.
  std::string sliceId = hub.tree.Catalog("SELECT ID FROM SLICES WHERE OPERINSTANCE=1 ORDER BY id LIMIT 1");
  sliceId.erase(sliceId.find_last_not_of('\n') + 1);
  const std::vector<VRP::Message> empty = hub.Query(
      {Sessions("protocol { key: \"06\" }"),
       "command: QUERY_SESSIONS_REQUEST query_sessions_request { " + group + " idlist: \"" + sliceId + ".2.1\" }"});
  EXPECT_EQ(Map(empty[0]), Map(Nfdump("proto tcp"))) << ErrorOf(empty[0]);
  EXPECT_EQ(ErrorOf(empty[1]), "");
  EXPECT_EQ(empty[1].query_sessions_response().sessions_size(), 0);
  // Two lines are expected, one from the query by window and one from the query by id.
  EXPECT_TRUE(hub.tree.WaitForLog("FlowDBStreamer flow store without tables taken as holding no flows :  " + groupDir +
                                  "/layer.2/0.flw", 2));
  // Removes the empty store, so the errors checked next come from the damaged layer.0 store alone.
  ASSERT_EQ(unlink((groupDir + "/layer.2/0.flw").c_str()), 0);

  // A store that cannot be read fails both queries with its error, and the next request is answered.
  CommandOutput("sqlite3 '" + groupDir + "/layer.0/0.flw' 'DROP TABLE ZFLOWBLOCKS'");
  // The HELLO follows the two failing queries in the same batch; an answer without an error shows
  // that the daemon goes on.
  const std::vector<VRP::Message> broken =
      hub.Query({Sessions(""), Aggregate("", 10), "command: HELLO_REQUEST"});
  EXPECT_NE(ErrorOf(broken[0]).find("Error getting sessions for key"), std::string::npos) << ErrorOf(broken[0]);
  EXPECT_NE(ErrorOf(broken[0]).find("ZFLOWBLOCKS"), std::string::npos) << ErrorOf(broken[0]);
  EXPECT_NE(ErrorOf(broken[1]).find("ZFLOWBLOCKS"), std::string::npos) << ErrorOf(broken[1]);
  EXPECT_EQ(ErrorOf(broken[2]), "");
}

}  // namespace veltor::test
