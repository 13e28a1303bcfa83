/*
 * Assigns flows to branches of organisations by IPv4 address, meters and tags them, and raises an
 * alert when the peer of a branch is not whitelisted. Org, Branch and Whitelist write the
 * configuration rows, and Records turns what ProcessDatagram appends into short texts. The first
 * test exercises the range parsers and the whitelist check directly; the later ones load a
 * database with Init and send datagrams through. Alerts are limited by state kept in the
 * CRemoteOffices object, so the test of time slices uses one object for several datagrams.
 */
#include "engine/generators/RemoteOffices.h"

#include <gtest/gtest.h>

#include "engine/generators/tests/support/GeneratorRig.h"

namespace {

using namespace veltor::test;

const char* const kFlow = "06A:0A.01.01.07:p-9C40_C0.A8.00.01:p-0050";  // 10.1.1.7:40000 - 192.168.0.1:80

// The id is set explicitly because branch and whitelist rows refer to their organisation by it.
std::string Org(int id, const std::string& code) {
  return "INSERT INTO RO_ORGS (id, code) VALUES (" + std::to_string(id) + "," + Q(code) + ");\n";
}
std::string Branch(int org, const std::string& code, const std::string& ips) {
  return "INSERT INTO RO_BRANCHES (ro_org_id, code, ips) VALUES (" + std::to_string(org) + "," + Q(code) + "," +
         Q(ips) + ");\n";
}
std::string Whitelist(int org, const std::string& ips, const std::string& apps) {
  return "INSERT INTO RO_WHITELISTS (ro_org_id, ips, apps) VALUES (" + std::to_string(org) + "," + Q(ips) + "," +
         Q(apps) + ");\n";
}

// The records of a datagram, one text each: "aux<type>:<text>" or "alert:<source>:<message>".
std::vector<std::string> Records(TestDatagram& d) {
  // Records of any other type leave no text, so the size of the result counts only tags and
  // alerts.
  std::vector<std::string> out;
  for (void* r : d.d->Records()) {
    auto* head = static_cast<PMS_BASE*>(r);
    if (head->msgtype == PM_SESSION_GROUP_SET_AUXKEY) {
      auto* aux = static_cast<PMS_SESSION_GROUP_SET_AUXKEY*>(r);
      EXPECT_STREQ(aux->key, kFlow);
      out.push_back("aux" + std::to_string(aux->slot) + ":" + aux->auxkey);
    } else if (head->msgtype == PM_ALERT_UPDATE_BL) {
      auto* alert = static_cast<PMS_ALERT_UPDATE_BL*>(r);
      EXPECT_STREQ(alert->key, kFlow);
      out.push_back(std::string("alert:") + alert->signature + ":" + alert->message);
    }
  }
  return out;
}

TEST(RemoteOffices, RangesAndPorts) {
  struct Case {
    std::string text;
    bool ok;
    uint32_t low;
    uint64_t high;
  };
  const std::vector<Case> ips = {
      {"10.1.2.0/24", true, 0x0A010200, 0x0A010300}, {"10.1.2.7", true, 0x0A010207, 0x0A010208},
      {"10.1.2.9/24", true, 0x0A010200, 0x0A010300}, {"10.1.2", false, 0, 0},
      {"10.1.2.0/0", false, 0, 0},                   {"10.1.2.0/33", false, 0, 0},
      {"10.1.2.0/x", false, 0, 0},                   {"255.255.255.0/24", false, 0, 0},
      {"1.2.3.4/5/6", false, 0, 0},
  };
  for (const Case& c : ips) {
    CRemoteOffices::CIPv4Range r;
    EXPECT_EQ(CRemoteOffices::ParseIPv4Range(c.text, r), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::make_pair(r.low, r.high), std::make_pair(c.low, c.high)) << c.text;
    }
  }
  CRemoteOffices::CROOrg org;
  CRemoteOffices::CIPv4Range net;
  ASSERT_TRUE(CRemoteOffices::ParseIPv4Range("192.168.0.0/16", net));
  org.whitelistIPs.insert(net);
  // Has to be checked before the loop below adds ports: from then on only the listed ports pass.
  EXPECT_TRUE(org.IsWhitelisted(0xC0A80101, 1));  // no ports: every port of the addresses
  for (const char* text : {"8000~8080", "443"}) {
    CRemoteOffices::CPortRange p;
    ASSERT_TRUE(CRemoteOffices::ParsePortRange(text, p));
    org.whitelistPorts.insert(p);
  }
  CRemoteOffices::CPortRange refused;
  EXPECT_FALSE(CRemoteOffices::ParsePortRange("90~80", refused));
  // The port range is half open as well: 8079 passes and 8080 does not. A single port such as 443
  // covers itself and neither neighbour.
  for (auto [port, passes] : std::vector<std::pair<uint16_t, bool>>{
           {8000, true}, {8079, true}, {8080, false}, {443, true}, {444, false}, {442, false}})
    EXPECT_EQ(org.IsWhitelisted(0xC0A80101, port), passes) << port;
  EXPECT_FALSE(org.IsWhitelisted(0x0A000001, 443));
}

TEST(RemoteOffices, BranchTrafficIsMeteredTaggedAndChecked) {
  struct Case {
    std::string name, whitelist;
    std::vector<std::string> records;
    int64_t alerts;
  };
  const std::vector<Case> cases = {
      {"whitelisted peer", Whitelist(1, "192.168.0.0/24", "80"), {"aux0:ACME_PUNE", "aux1:ACME"}, 0},
      {"peer port not listed", Whitelist(1, "192.168.0.0/24", "443"),
       {"aux0:ACME_PUNE", "aux1:ACME", "alert:ACME_PUNE:bad activity detected from branch", "aux2:WHITELIST_VIOLATE"}, 1},
      {"no whitelist row", "",
       {"aux0:ACME_PUNE", "aux1:ACME", "alert:ACME_PUNE:bad activity detected from branch", "aux2:WHITELIST_VIOLATE"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeneratorDb db(Org(1, "ACME") + Branch(1, "PUNE", "10.1.1.0/24") + c.whitelist);
    CRemoteOffices offices;
    offices.Init(db.path);
    TestDatagram d(db.path);
    d.Key(kSessions, kFlow, {300, 200});  // bytes A to Z, Z to A
    offices.ProcessDatagram(*d.d);
    EXPECT_EQ(Records(d), c.records);
    // Without an alert the meter stays unset and prints as a dash, not as 0.
    const std::string alerts = c.alerts ? "/" + std::to_string(c.alerts) : "/-";
    // The branch is the A side, so the 200 bytes from Z to A land in meter 1, the 300 from A to Z
    // in meter 2, and their sum of 500 in meter 0. The organisation gets the same values.
    EXPECT_EQ(d.Keys(kBranch, 4), std::vector<std::string>{"ACME_PUNE=500/200/300" + alerts});
    EXPECT_EQ(d.Keys(kOrg, 4), std::vector<std::string>{"ACME=500/200/300" + alerts});
  }
}

TEST(RemoteOffices, AnAlertPerFlowAndSidePerSlice) {
  GeneratorDb db(Org(1, "ACME") + Branch(1, "PUNE", "10.1.1.0/24"));
  CRemoteOffices offices(60);
  offices.Init(db.path);
  // Sends the same flow at the given time and tells whether an alert was raised: with one there
  // are four records, without it the three tags.
  auto raise = [&](uint64_t seconds) {
    TestDatagram d(db.path);
    // Set before processing, because the slice is taken from the datagram's time.
    d.d->m_seconds = seconds;
    d.Key(kSessions, kFlow, {1, 1});
    offices.ProcessDatagram(*d.d);
    const std::vector<std::string> records = Records(d);
    EXPECT_EQ(records.back(), "aux2:WHITELIST_VIOLATE");  // the tag stays per datagram
    return records.size() == 4;
  };
  EXPECT_TRUE(raise(6000));
  // With slices of 60 seconds, 6000 to 6059 all fall into slice 100 and 6060 starts slice 101. The
  // alert is thus raised at 6000 and 6060 and held back twice in between.
  EXPECT_FALSE(raise(6001));
  EXPECT_FALSE(raise(6059));
  EXPECT_TRUE(raise(6060));
  EXPECT_EQ(offices.Alerts().raised.load(), 2u);
  EXPECT_EQ(offices.Alerts().repeated.load(), 2u);
}

TEST(RemoteOffices, DatagramsOutsideBranchesOrWithoutFlowsAreLeftAlone) {
  GeneratorDb db(Org(1, "ACME") + Branch(1, "PUNE", "10.9.9.0/24"));
  CRemoteOffices offices;
  offices.Init(db.path);
  for (const std::string& flow : {std::string(kFlow), std::string("06B:") + std::string(79, '0'), std::string()}) {
    TestDatagram d(db.path);
    if (!flow.empty()) d.Key(kSessions, flow, {1, 1});
    d.Key(kP, "A");
    offices.ProcessDatagram(*d.d);
    EXPECT_TRUE(d.d->Records().empty());
    EXPECT_FALSE(d.HasBlock(kBranch));
  }
}

TEST(RemoteOffices, LoadingRefusesBadPiecesAndRows) {
  GeneratorDb db(Org(1, "ACME") + Branch(1, "PUNE", "10.1.2,10.1.1.0/24") + Branch(7, "LOST", "10.7.0.0/16") +
                 Whitelist(9, "1.2.3.4", "") + Whitelist(1, "1.2.3.4", "90~80,443"));
  LogCapture log(db.log);
  CRemoteOffices offices;
  offices.Init(db.path);
  EXPECT_EQ(offices.OrgCount(), 1u);
  EXPECT_NE(offices.FindBranch(0x0A010105), nullptr);
  EXPECT_EQ(offices.FindBranch(0x0A070001), nullptr);
  for (const std::string& line : std::vector<std::string>{
           "Created 1 remote office orgs ", " Branch IP not in correct format 10.1.2 ignoring ",
           "RO_BRANCH:  Branch IP added for [PUNE] : 167837952 to  167838208", "RO_BRANCHES row 2 names no organisation",
           "RO_WHITELISTS row 1 names no organisation", "Key Set Range not in correct format (from > to ) 90~80",
           "RO_BRANCH:  Whitelist ports 443 to 443"})
    EXPECT_TRUE(log.Has(line)) << line;
  GeneratorDb broken("DROP TABLE RO_WHITELISTS;");
  CRemoteOffices failing;
  EXPECT_THROW(failing.Init(broken.path), std::exception);
  EXPECT_TRUE(log.Has("Error configuring remote offices  (may have to quit) "));
}

}  // namespace
