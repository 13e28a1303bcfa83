// The derived counter groups and the remote-office stage in an offline import by the built engine: a capture
// written here (clients in and out of 10.1.1.0/24 talking TCP to port 80 of one server and UDP to port 53 of
// another), one derived group of each kind on the Hosts group, and what the stand-in hub receives for each
// compared with what tshark reads from the same file.

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/engines/tests/support/FlushdImport.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/engines/tests/support/ImportCounts.h"
#include "hub/flushd/tests/support/HubTree.h"

namespace {

using veltor::test::CommandOutput;
using Totals = std::map<std::string, std::pair<long, long>>;  // key -> {bytes, packets}

// Keys of the Hosts group are the ones the derived groups are built from. The five groups below it
// exist only through the rows SetUp writes, while kBranch and kOrg are deleted there first and
// then recreated.
const std::string kHosts = veltor::test::kHostsGroupGuid;
const std::string kStat = "{D0000001-0001-4000-8000-000000000001}";
const std::string kKeyset = "{D0000002-0002-4000-8000-000000000002}";
const std::string kRuleset = "{D0000003-0003-4000-8000-000000000003}";
const std::string kDynamic = "{D0000004-0004-4000-8000-000000000004}";
const std::string kCross = "{D0000005-0005-4000-8000-000000000005}";
const std::string kBranch = "{664D68BF-5544-43CE-A895-50F2E179EA5A}";
const std::string kOrg = "{3A597F63-29C0-44AF-A7EF-641897D68693}";

uint32_t Ip(const char* text) {
  unsigned a, b, c, d;
  std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d);
  return a << 24 | b << 16 | c << 8 | d;
}

std::string HostKey(const std::string& address) {
  const uint32_t a = Ip(address.c_str());
  char key[16];
  std::snprintf(key, sizeof key, "%02X.%02X.%02X.%02X", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return key;
}

// An Ethernet frame of IPv4 and TCP (ACK|PSH) or UDP with `payload` bytes.
std::vector<u_char> Frame(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, bool tcp, size_t payload) {
  // `total` is the IPv4 length and leaves out the 14 Ethernet bytes that frame.len includes. A TCP
  // payload of 100 gives a total of 140 and a frame of 154 bytes.
  const size_t l4 = tcp ? 20 : 8, total = 20 + l4 + payload;
  std::vector<u_char> f(14 + total, 0);
  const u_char macs[12] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2};
  std::copy(macs, macs + 12, f.begin());
  f[12] = 0x08;
  u_char* ip = f.data() + 14;
  ip[0] = 0x45, ip[2] = static_cast<u_char>(total >> 8), ip[3] = static_cast<u_char>(total), ip[8] = 64;
  ip[9] = tcp ? 6 : 17;
  for (int i = 0; i < 4; ++i) ip[12 + i] = static_cast<u_char>(src >> (24 - 8 * i)), ip[16 + i] = static_cast<u_char>(dst >> (24 - 8 * i));
  // The header checksum is summed while its own two bytes are still zero and after every other
  // header field is set. A field changed below this point would leave the checksum stale.
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += ip[i] << 8 | ip[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = static_cast<u_char>(~sum >> 8), ip[11] = static_cast<u_char>(~sum);
  u_char* t = ip + 20;
  t[0] = static_cast<u_char>(sport >> 8), t[1] = static_cast<u_char>(sport), t[2] = static_cast<u_char>(dport >> 8);
  t[3] = static_cast<u_char>(dport);
  if (tcp) {
    // Sequence number 1, a header of five 32-bit words, the flags PSH and ACK, and a window of
    // 0x2000. Every TCP frame carries the same sequence number.
    t[7] = 1, t[12] = 0x50, t[13] = 0x18, t[14] = 0x20;
  } else {
    // The UDP length covers its 8 header bytes too, so 40 payload bytes give 48. The checksum
    // stays zero, which for UDP over IPv4 means that none was computed.
    t[4] = static_cast<u_char>((8 + payload) >> 8), t[5] = static_cast<u_char>(8 + payload);
  }
  return f;
}

void WriteCapture(const std::string& path) {
  // A dead handle only supplies the link type and snapshot length for the file header; no
  // interface is opened.
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* out = pcap_dump_open(dead, path.c_str());
  const uint32_t web = Ip("192.168.0.1"), dns = Ip("192.168.0.2");
  const char* clients[] = {"10.1.1.5", "10.1.1.9", "10.1.2.7", "172.16.0.3"};
  long usec = 0;
  auto put = [&](const std::vector<u_char>& f) {
    pcap_pkthdr h{};
    h.ts.tv_sec = 1700000040 + usec / 1000000;  // one minute: 1700000040 is a minute mark
    h.ts.tv_usec = usec % 1000000;
    h.caplen = h.len = static_cast<uint32_t>(f.size());
    pcap_dump(reinterpret_cast<u_char*>(out), &h, f.data());
    // Frames are 20 ms apart, so the last of the 96 lies 1.9 seconds after the first and the whole
    // capture stays inside one minute.
    usec += 20000;
  };
  for (int round = 0; round < 6; ++round)
    for (int c = 0; c < 4; ++c) {
      const uint32_t client = Ip(clients[c]);
      // A port of its own for each client and round: client 2 in round 3 uses 40023. More than ten
      // rounds would make the ranges of neighbouring clients overlap.
      const uint16_t port = static_cast<uint16_t>(40000 + c * 10 + round);
      // Sizes grow with the round so that frames fall on both sides of the 1000-byte rule.
      // Requests to the web server pass it from round 4 (1074 bytes for client 0), its answers
      // from round 3 (1054) and DNS answers only in round 5 (1082), which makes 24 large frames.
      // Changing a size can leave the stat-value group with nothing to tell apart.
      put(Frame(client, port, web, 80, true, 100 + 230 * round + 40 * c));
      put(Frame(web, 80, client, port, true, 400 + 200 * round + 30 * c));
      put(Frame(client, port, dns, 53, false, 40 + 5 * c));
      put(Frame(dns, 53, client, port, false, 90 + 190 * round));
    }
  pcap_dump_close(out);
  pcap_close(dead);
}

// The bytes and packets the hub received per key of a group (meters 0 and 3), and the cardinality meters.
Totals Flushed(const std::vector<FLUSHER::Message>& messages, const std::string& guid, std::map<std::string, long>* cards = nullptr) {
  Totals totals;
  // A counter message is matched to its group by position: it belongs to the group whose
  // BEGIN_CG_FLUSH came last, until the END_CG_FLUSH.
  bool in = false;
  for (const FLUSHER::Message& m : messages) {
    if (m.command() == FLUSHER::Message::BEGIN_CG_FLUSH) in = m.begin_cg_flush().guid() == guid;
    if (m.command() == FLUSHER::Message::END_CG_FLUSH) in = false;
    if (!in || m.command() != FLUSHER::Message::CG_FLUSH || m.cg_flush().key().rfind("SYS:", 0) == 0) continue;
    const auto& f = m.cg_flush();
    // Keys with neither bytes nor packets are dropped, because the totals made from tshark hold
    // only keys that occur in a frame and the maps are compared whole.
    if (f.values_size() < 4 || (f.values(0) == 0 && f.values(3) == 0)) continue;
    // Added up, since a key may be flushed more than once.
    totals[f.key()].first += f.values(0);
    totals[f.key()].second += f.values(3);
    // The cardinality is read from the last value but one. Repeated flushes keep the largest,
    // because distinct counts of overlapping sets cannot be added.
    if (cards) (*cards)[f.key()] = std::max((*cards)[f.key()], static_cast<long>(f.values(f.values_size() - 2)));
  }
  return totals;
}

// One captured frame, with `src` and `dst` in the form of HostKey and `len` including the Ethernet
// header.
struct Row {
  std::string src, dst;
  long len;
  uint16_t sport, dport;
};

std::vector<Row> TsharkRows(const std::string& pcap) {
  // Each row has four port columns, of which the two of the other protocol are empty. Extraction
  // with >> skips the empty ones, so a TCP row and a UDP row both yield one source and one
  // destination port.
  std::istringstream out(CommandOutput("tshark -r '" + pcap + "' -Y ip -T fields -e ip.src -e ip.dst -e frame.len "
                                       "-e tcp.srcport -e udp.srcport -e tcp.dstport -e udp.dstport 2>/dev/null"));
  std::vector<Row> rows;
  for (std::string line; std::getline(out, line);) {
    std::istringstream row(line);
    Row r;
    // A row that does not parse is left out silently; the count of 96 asserted in the first test
    // is what notices it.
    if (row >> r.src >> r.dst >> r.len >> r.sport >> r.dport) rows.push_back({HostKey(r.src), HostKey(r.dst), r.len, r.sport, r.dport});
  }
  return rows;
}

class OfflineDerived : public ::testing::Test {
 protected:
  void SetUp() override {
    if (CommandOutput("tshark -v 2>/dev/null").empty()) GTEST_SKIP() << "tshark is not available";
    veltor::test::PrepareMeteringTree(tree);
    // A fatal failure inside a helper only returns from that helper, so it has to be asked for
    // here before going on.
    if (HasFatalFailure()) return;
    WriteCapture(pcap);
    std::string sql = "BEGIN;\n";
    // Each derived group is a copy of the Hosts group's row and meters.
    auto group = [&](const std::string& guid, const std::string& name) {
      // The temporary tables carry no constraints, so id can be set to NULL and the copy does not
      // bring along the id of the Hosts row. Both are dropped at the end because the next call
      // creates them again on the same connection.
      sql += "CREATE TEMP TABLE g AS SELECT * FROM VELTOR_COUNTER_GROUPS WHERE CounterGUID='" + kHosts + "';"
             "UPDATE g SET id=NULL, CounterGUID='" + guid + "', Name='" + name + "';"
             "INSERT INTO VELTOR_COUNTER_GROUPS SELECT * FROM g; DROP TABLE g;"
             "CREATE TEMP TABLE v AS SELECT * FROM VELTOR_CTL_COUNTERVARS WHERE ItemGUID='" + kHosts + "';"
             "UPDATE v SET id=NULL, ItemGUID='" + guid + "'; INSERT INTO VELTOR_CTL_COUNTERVARS SELECT * FROM v;"
             "DROP TABLE v;\n";
    };
    // Any rows already present for these two groups go first, so that the copies below do not
    // stand beside them.
    sql += "DELETE FROM VELTOR_COUNTER_GROUPS WHERE CounterGUID IN ('" + kBranch + "','" + kOrg + "');"
           "DELETE FROM VELTOR_CTL_COUNTERVARS WHERE ItemGUID IN ('" + kBranch + "','" + kOrg + "');\n";
    for (const auto& [guid, name] : std::vector<std::pair<std::string, std::string>>{
             {kKeyset, "Nets"}, {kRuleset, "Rules"}, {kDynamic, "WebHosts"}, {kCross, "Pairs"},
             {kBranch, "Remote Office"}, {kOrg, "Organization"}})
      group(guid, name);
    // The stat-value group takes its meters from its parent when the traffic database loads it.
    sql += "CREATE TEMP TABLE g AS SELECT * FROM VELTOR_COUNTER_GROUPS WHERE CounterGUID='" + kHosts + "';"
           "UPDATE g SET id=NULL, CounterGUID='" + kStat + "', Name='Big'; INSERT INTO VELTOR_COUNTER_GROUPS SELECT * FROM g;"
           "DROP TABLE g;\n";
    sql += "INSERT INTO VELTOR_COUNTER_GROUP_STATVALS (CounterGUID, ParentCounterGUID, StatID, Operator, StatVal) VALUES "
           "('" + kStat + "','" + kHosts + "',0,'>',1000);\n";
    sql += "INSERT INTO VELTOR_COUNTER_GROUP_KEYSETS (id, CounterGUID, ParentCounterGUID, MeterOnlyKeysets) VALUES "
           "(1,'" + kKeyset + "','" + kHosts + "','true');"
           "INSERT INTO VELTOR_COUNTER_GROUP_KEYSET_KEYS (veltor_counter_group_keyset_id, KeysetKey, KeyFrom) VALUES "
           "(1,'NET1','0A.01.01.00~0A.01.02.00');\n";
    // C0.A8.00.02 is the DNS server: frames that touch it are counted under TOSRV2, and the others
    // stay under their own host keys, as FromTshark expects.
    sql += "INSERT INTO VELTOR_COUNTER_GROUP_RULESETS (id, CounterGUID, ParentCounterGUID) VALUES (1,'" + kRuleset +
           "','" + kHosts + "');"
           "INSERT INTO VELTOR_COUNTER_GROUP_RULESET_RULES (veltor_counter_group_ruleset_id, TargetKey, TargetRule) "
           "VALUES (1,'TOSRV2','" + kHosts + "=C0.A8.00.02');\n";
    // C0.A8.00.01 is the web server, so this group holds the hosts of frames to or from it.
    sql += "INSERT INTO VELTOR_COUNTER_GROUP_FILTERS (CounterGUID, ParentCounterGUID, FilterCounterGUID, FilterKeyList) "
           "VALUES ('" + kDynamic + "','" + kHosts + "','" + kHosts + "','C0.A8.00.01');\n";
    sql += "INSERT INTO VELTOR_COUNTER_GROUP_CROSSKEYS (CounterGUID, ParentCounterGUID, CrosskeyCounterGUID) VALUES "
           "('" + kCross + "','" + kHosts + "','" + kHosts + "');\n";
    // Counts distinct Hosts keys per Hosts key; the first test compares this with the number of
    // peers of each host.
    sql += "INSERT INTO VELTOR_CTL_CARDINALITYVARS (HostCounterGUID, CardinalCounterGUID, CardID) VALUES "
           "('" + kHosts + "','" + kHosts + "',0);\n";
    // The codes make up the keys: ACME for the organization and ACME_PUNE for the branch. Only
    // port 80 of the web server is whitelisted, which leaves the branch's DNS traffic to raise
    // alerts.
    sql += "INSERT INTO RO_ORGS (id, code) VALUES (1,'ACME');"
           "INSERT INTO RO_BRANCHES (ro_org_id, code, ips) VALUES (1,'PUNE','10.1.1.0/24');"
           "INSERT INTO RO_WHITELISTS (ro_org_id, ips, apps) VALUES (1,'192.168.0.1','80');\n";
    veltor::test::WriteFile(tree.Path("derived.sql"), sql + "COMMIT;\n");
    // With -bail a failing statement ends sqlite3 before the COMMIT, so the configuration gets all
    // of these rows or none.
    CommandOutput("sqlite3 -bail '" + tree.configDB + "' < '" + tree.Path("derived.sql") + "'");
  }

  veltor::test::RunResult Run(const std::string& endpoint) {
    veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
      return veltor::test::AgentAnswer(r, {endpoint});
    });
    return veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", pcap});
  }

  std::vector<FLUSHER::Message> Import() {
    veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
    hub.Start();
    const veltor::test::RunResult run = Run(hub.endpoint());
    // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
    // value. A closing CLOSE_ENGINE shows that the message stream is complete.
    EXPECT_EQ(run.status, 0) << run.output << tree.Log();
    std::vector<FLUSHER::Message> messages = veltor::test::UntilClosed(hub);
    EXPECT_TRUE(!messages.empty() && messages.back().command() == FLUSHER::Message::CLOSE_ENGINE) << tree.Log();
    return messages;
  }

  veltor::test::ContextTree tree;
  // Initialized from `tree`, which therefore has to be declared before it.
  std::string pcap = tree.Path("derived.pcap");
};

// What tshark's frames give for each derived group.
struct Expected {
  // The first test unpacks this struct by position, so adding or reordering members means changing
  // its structured binding too.
  Totals big, nets, rules, web, pairs, branch, org;
  std::map<std::string, std::set<std::string>> peers;
  long branchDnsFrames = 0;
};

Expected FromTshark(const std::vector<Row>& rows) {
  Expected x;
  const std::string srv1 = HostKey("192.168.0.1"), srv2 = HostKey("192.168.0.2");
  auto add = [](Totals& t, const std::string& key, long len) {
    t[key].first += len;
    t[key].second += 1;
  };
  auto inBranch = [](const std::string& key) { return key.rfind("0A.01.01.", 0) == 0; };
  for (const Row& r : rows) {
    // A frame counts once under each of its two ends, as the Hosts group does. The capture has at
    // most one branch client per frame, so NET1 gets a frame once: 48 frames and 28914 bytes.
    for (const std::string& end : {r.src, r.dst}) {
      if (r.len > 1000) add(x.big, end, r.len);
      if (inBranch(end)) add(x.nets, "NET1", r.len);
      if (r.src != srv2 && r.dst != srv2) add(x.rules, end, r.len);
      if (r.src == srv1 || r.dst == srv1) add(x.web, end, r.len);
    }
    // Outside the loop over the ends, so that a DNS frame counts once under TOSRV2 and not twice.
    if (r.src == srv2 || r.dst == srv2) add(x.rules, "TOSRV2", r.len);
    // Hosts x Hosts: each frame's two keys (source first) under the pairs rule.
    for (const std::string& key : {r.src + "\\" + r.src, r.src + "\\" + r.dst, r.dst + "\\" + r.src, r.dst + "\\" + r.dst})
      add(x.pairs, key, r.len);
    // Only destinations are noted, which is enough because the capture has traffic both ways: each
    // client has 2 peers and each server 4.
    x.peers[r.src].insert(r.dst);
    if (inBranch(r.src) || inBranch(r.dst)) {
      add(x.branch, "ACME_PUNE", r.len);
      add(x.org, "ACME", r.len);
      // Adds one per DNS frame in either direction: 2 branch clients, 6 rounds and 2 directions
      // give 24.
      x.branchDnsFrames += r.sport == 53 || r.dport == 53;
    }
  }
  return x;
}

TEST_F(OfflineDerived, EveryDerivedGroupAddsUpToTsharksFrames) {
  const std::vector<FLUSHER::Message> messages = Import();
  const std::vector<Row> rows = TsharkRows(pcap);
  // 6 rounds of 4 clients with 4 frames each. Without this check, a reading that lost frames would
  // look like an error of the engine.
  ASSERT_EQ(rows.size(), 96u);
  Expected x = FromTshark(rows);
  auto& [big, nets, rules, web, pairs, branch, org, peers, dnsFrames] = x;
  EXPECT_EQ(Flushed(messages, kStat), big);
  EXPECT_EQ(Flushed(messages, kKeyset), nets);
  EXPECT_EQ(Flushed(messages, kRuleset), rules);
  EXPECT_EQ(Flushed(messages, kDynamic), web);
  EXPECT_EQ(Flushed(messages, kCross), pairs);
  std::map<std::string, long> cards;
  Flushed(messages, kHosts, &cards);
  // A host the hub never reported reads as 0 here and fails, since every host in `peers` has at
  // least one peer.
  for (const auto& [host, seen] : peers) EXPECT_EQ(cards[host], static_cast<long>(seen.size())) << host;
  // Bytes and, in meter 3, the whitelist alerts: the DNS frames of the branch's clients are not whitelisted.
  Totals branchAlerts = branch, orgAlerts = org;
  // Only the second number is replaced, the 48 frames by the 24 alerts; the byte totals stay as
  // tshark gives them.
  branchAlerts["ACME_PUNE"].second = orgAlerts["ACME"].second = dnsFrames;
  EXPECT_EQ(Flushed(messages, kBranch), branchAlerts);
  EXPECT_EQ(Flushed(messages, kOrg), orgAlerts);
}

// A stat-value rule the engine cannot apply as written keeps the packet pipeline from starting: the run ends
// with errors, saying why, instead of metering without the rule.
TEST_F(OfflineDerived, AStatValueRuleThatCannotBeAppliedEndsTheRun) {
  // The values for StatID, Operator and StatVal: first an operator the engine refuses, then a
  // StatID it refuses. Both have to end in the same message.
  for (const char* rule : {"0,'=>',1000", "32,'>',1000"}) {
    SCOPED_TRACE(rule);
    // Replaces the valid rule from SetUp and leaves the other derived groups as they are, so this
    // row is the only change from the configuration that imports well.
    CommandOutput("sqlite3 -bail '" + tree.configDB + "' \"DELETE FROM VELTOR_COUNTER_GROUP_STATVALS; "
                  "INSERT INTO VELTOR_COUNTER_GROUP_STATVALS (CounterGUID, ParentCounterGUID, StatID, Operator, StatVal) "
                  "VALUES ('" + kStat + "','" + kHosts + "'," + rule + ");\"");
    // Both rounds write to the same log. Looking only at what was added since keeps the second
    // from passing on the messages of the first.
    const size_t logged = tree.Log().size();
    veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
    hub.Start();
    const veltor::test::RunResult run = Run(hub.endpoint());
    const std::string log = tree.Log().substr(logged);
    EXPECT_NE(run.status, 0) << log;
    EXPECT_NE(log.find("Error configuring StatIdVals (may have to quit) Non Sql error configuring cg statval, "
                       "may have to quit"), std::string::npos) << log;
    EXPECT_NE(log.find("packet pipe ended by an error: Non Sql error configuring cg statval, may have to quit"),
              std::string::npos) << log;
  }
}

// Once into the built flush daemon: the derived groups' toppers of the slice hold tshark's bytes per key.
TEST_F(OfflineDerived, TheHubStoresTheDerivedGroupsToppers) {
  veltor::test::HubTree hub;
  veltor::test::ImportIntoFlushd(hub, tree, [&](const std::string& endpoint) { return Run(endpoint); });
  if (HasFatalFailure()) return;

  const Expected x = FromTshark(TsharkRows(pcap));
  // The first 12 characters of the slice's name are the name of its directory in the path below.
  const std::string slice = hub.Catalog("SELECT NAME FROM SLICES ORDER BY ID LIMIT 1").substr(0, 12);
  auto stored = [&](const std::string& guid) {
    // The directory is named after the GUID without its braces, which the substr removes.
    const std::string topi = hub.trafficRoot + "/oper/0/" + slice + "/c-" + guid.substr(1, guid.size() - 2) +
                             ".SQT/layer.0/0.topi";
    // Errors of sqlite3 are sent into the result, so a missing file shows up in the failed
    // comparison.
    return CommandOutput("sqlite3 '" + topi + "' \"SELECT Key, SUM(StatVal) FROM TOPS_00 WHERE Key NOT LIKE 'SYS:%' "
                         "GROUP BY Key\" 2>&1");
  };
  auto rows = [](const Totals& t) {
    std::string out;
    // Written in sqlite3's default list form, as in NET1|28914. The comparison relies on the query
    // returning its keys in byte order, the order of the map.
    for (const auto& [key, v] : t) out += key + "|" + std::to_string(v.first) + "\n";
    return out;
  };
  EXPECT_EQ(stored(kStat), rows(x.big)) << hub.Log();
  EXPECT_EQ(stored(kKeyset), rows(x.nets));
  EXPECT_EQ(stored(kRuleset), rows(x.rules));
  EXPECT_EQ(stored(kDynamic), rows(x.web));
}

}  // namespace
