// The built libraries loaded by the plug-in host itself: the manager finds them in a context's plug-in
// directory, the plug-in context attaches them, builds the protocol slots and access points from their
// handlers and attaches their meters; frames of a real capture are parsed and counted through it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"
#include "engine/pluginhost/PlugInContext.h"
#include "engine/pluginhost/PlugInManager.h"
#include "engine/pluginhost/tests/support/HostTree.h"
#include "plugins/frame/GroupIds.h"
#include "plugins/frame/PluginIds.h"
#include "plugins/tests/support/PluginHarness.h"
#include "sdk/VeltorIds.h"

using namespace veltor::plugins;
using namespace veltor::plugins::test;
using veltor::test::CommandOutput;
using veltor::test::HostTree;
using veltor::test::LogCapture;

namespace {

// A probe context whose plug-in directory holds the three libraries and whose data directory their templates.
struct PluginTree {
  explicit PluginTree(std::initializer_list<const char*> libraries = {"protodecoders", "sessionmeter", "countgroups"})
      : tree({}), log(tree.root + "/log") {
    for (const char* name : libraries)
      CommandOutput(std::string("install -m 0755 '" VELTOR_PLUGIN_DIR "/lib") + name + ".so' '" + tree.libDir + "'");
    CommandOutput("cp '" VELTOR_PLUGIN_DIR "/data/'* '" + tree.dataDir + "'");
  }
  HostTree tree;
  LogCapture log;
};

// Parses and counts every frame of the capture through the context.
RecordingEngine CountThrough(CXPlugInContext& context, const std::string& capture, int* layered) {
  RecordingEngine engine;
  Capture frames = ReadCapture(CapturePath(capture));
  for (Frame& f : frames.frames) {
    auto d = std::make_unique<CXDatagram>(frames.linkType, 0, 0, f.header, f.bytes.data());
    d->ClearFlags(CXDatagram::kOwnsPacket);  // the frame stays the test's
    EXPECT_EQ(d->Parse(&context), KOVA_S_OK);
    if (d->LayerCount() >= 3) ++*layered;
    engine.wireLength = f.header.len;
    EXPECT_EQ(d->Count(&context, &engine), KOVA_S_OK);
  }
  return engine;
}

}  // namespace

TEST(HostRun, TheHostLoadsAttachesAndRunsTheLibraries) {
  PluginTree t;
  CXPlugInManager manager(t.tree.config, -1);
  CXPlugInContext context(&manager, 3);
  for (const char* attached : {"Attached site to ETHERNET Protocol Plugin", "Attached site to IP6 Protocol Plugin",
                               "Attached site to IP Statistics Plugin", "Attached site to Aggregates Plugin"})
    EXPECT_TRUE(t.log.Has(attached)) << attached;
  EXPECT_FALSE(t.log.Has("disabling the plugin"));
  // The groups the libraries define are registered.
  EXPECT_EQ(t.tree.Sql("SELECT Name FROM VELTOR_COUNTER_GROUPS ORDER BY Name"),
            "Aggregates\nApps\nDir Mac\nHosts\nHostsIPv6\nICMP Types\nLinkLayerStats\nMPLSStats\nMac\n"
            "NetworkLayerStats\nOrganization\nRemote Office\nVLANStats\n");
  // The session meters are labelled as the flow store reads them: 6 the handshake latency, 7 retransmissions.
  EXPECT_EQ(t.tree.Sql("SELECT SubItem, Name, Units FROM VELTOR_CTL_COUNTERVARS WHERE ItemGUID = '" +
                       GUIDToString(GUID_GROUP_TCP_SESSIONS) + "' AND SubItem IN (6, 7) ORDER BY SubItem"),
            "6|rtt|us\n7|retrans|packets\n");
  // The standard access points of the handlers are seeded.
  EXPECT_NE(t.tree.Sql("SELECT Value FROM VELTOR_ACCESS_POINTS WHERE ProtID = '" + GUIDToString(UPID_IPV6) + "'"), "");

  // tshark's IPv4 endpoint bytes of 10.0.0.2 in each capture; the cooked header is 2 bytes longer.
  for (const auto& [capture, bytes] : {std::pair{"ns-traffic.pcap", 1693}, std::pair{"sll.pcap", 1693 + 18 * 2}}) {
    SCOPED_TRACE(capture);
    int layered = 0;
    RecordingEngine engine = CountThrough(context, capture, &layered);
    EXPECT_EQ(layered, 30);  // every frame but the 4 ICMPv6 ones (no handler here) walks down to its transport
    EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, "0A.00.00.01", 3), 18);
    EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, "0A.00.00.02", 0), bytes);
    // Two HTTP sessions, the DNS exchange, one ICMP and one ICMPv6 flow.
    EXPECT_EQ(engine.Totals(GUID_GROUP_TCP_SESSIONS, 2).size(), 5u);
    EXPECT_TRUE(engine.unexpected.empty());
  }
}

// A policy file with another root refuses only its component, with an ERROR line naming the file; the
// engine goes on with the others.
TEST(HostRun, ABrokenPolicyFileDropsOnlyItsPlugin) {
  PluginTree t;
  TestSite names;  // for the policy file name of the class
  const std::string file = names->PolicyPath(CLSID_PI_IPSTATS);
  const std::string policy = t.tree.confDir + file.substr(file.rfind('/'));
  veltor::test::WriteFile(policy, "<SomethingElse><Policy/></SomethingElse>\n");
  CXPlugInManager manager(t.tree.config, -1);
  CXPlugInContext context(&manager, 4);
  EXPECT_TRUE(t.log.Has("XML Parsing error inside file '" + policy + "'"));
  EXPECT_TRUE(t.log.Has("Unable to AttachSite to plugin, disabling the plugin!"));
  int layered = 0;
  RecordingEngine engine = CountThrough(context, "ns-traffic.pcap", &layered);
  EXPECT_TRUE(engine.Totals(GUID_GROUP_HOSTS, 0).empty());
  EXPECT_EQ(engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 1), 34);
  EXPECT_FALSE(engine.Totals(GUID_GROUP_TCP_SESSIONS, 0).empty());
}

namespace {

// The key table of a group's key database under the tree: "key|label" rows of the keys asked for.
std::string Labels(const HostTree& tree, const IID& group, const std::string& keys) {
  std::string guid = GUIDToString(group);
  guid = guid.substr(1, guid.size() - 2);
  const std::string db = CommandOutput("find '" + tree.root + "' -iname 'c-" + guid + ".SQT' | head -1");
  if (db.empty()) return "(no key database)";
  return tree.SqlIn(db.substr(0, db.size() - 1),
                    "SELECT Key, UserLabel FROM KEYS WHERE Key IN (" + keys + ") ORDER BY Key");
}

}  // namespace

// The label files reach the groups' key databases when those are first made, and only then.
TEST(HostRun, LabelFilesFillNewKeyDatabasesOnce) {
  PluginTree t;
  {
    CXPlugInManager manager(t.tree.config, -1);
    CXPlugInContext context(&manager, 5);
  }
  EXPECT_EQ(Labels(t.tree, GUID_GROUP_LINK_LAYER, "'0800','86DD'"), "0800|IPv4\n86DD|IPv6\n");
  EXPECT_EQ(Labels(t.tree, GUID_GROUP_NETWORK_LAYER, "'11','3A'"), "11|UDP\n3A|IPv6-ICMP\n");
  EXPECT_EQ(Labels(t.tree, GUID_GROUP_APPS, "'p-0050'"), "p-0050|http\n");
  EXPECT_EQ(Labels(t.tree, GUID_GROUP_ICMP_TYPES, "'0800','0303'"), "0303|Port Unreachable\n0800|Echo\n");
  EXPECT_TRUE(t.log.Has("Loading default ethertypes "));

  // A second start finds the databases and writes nothing, whatever the files hold now.
  veltor::test::WriteFile(t.tree.dataDir + "/std-ethertypes.txt", "0800|Changed|x\n");
  const size_t logged = t.log.text().size();
  {
    CXPlugInManager manager(t.tree.config, -1);
    CXPlugInContext context(&manager, 6);
  }
  ASSERT_GT(t.log.text().size(), logged);
  EXPECT_EQ(t.log.text().find("Loading default ethertypes ", logged), std::string::npos);
  EXPECT_EQ(Labels(t.tree, GUID_GROUP_LINK_LAYER, "'0800'"), "0800|IPv4\n");
}

TEST(HostRun, AMissingLabelFileLeavesTheGroupWithoutLabels) {
  PluginTree missing;
  CommandOutput("rm '" + missing.tree.dataDir + "/std-ip-protocols.txt'");
  // The group stays, without labels, and the context counts.
  CXPlugInManager manager(missing.tree.config, -1);
  CXPlugInContext context(&manager, 7);
  EXPECT_TRUE(missing.log.Has("Error loading IP protocols key"));
  EXPECT_EQ(Labels(missing.tree, GUID_GROUP_NETWORK_LAYER, "'11'"), "");
  int layered = 0;
  RecordingEngine engine = CountThrough(context, "ns-traffic.pcap", &layered);
  EXPECT_EQ(engine.Total(GUID_GROUP_NETWORK_LAYER, "06", 1), 24);
}

// The alert, meta, HTTP and TLS groups and the DNS watcher through the real host: the groups and their meters are
// registered, and the class and priority presets reach the new key databases.
TEST(HostRun, AlertMetaAndDNSLibrariesRegisterTheirGroups) {
  PluginTree t({"protodecoders", "alertcounts", "monitorcounts", "dnsmonitor", "webmeters"});
  {
    CXPlugInManager manager(t.tree.config, -1);
    CXPlugInContext context(&manager, 8);
    EXPECT_TRUE(t.log.Has("Attached site to DNS Watch Plugin"));
    EXPECT_FALSE(t.log.Has("disabling the plugin"));
  }
  EXPECT_EQ(t.tree.Sql("SELECT Name FROM VELTOR_COUNTER_GROUPS ORDER BY Name"),
            "Alert Classes\nAlert Priorities\nAlert Signatures\nHTTP Content Types\nHTTP Hosts\nHTTP Methods\n"
            "HTTP Status Codes\nMeta Counter Group\nMeta Session Group\nTLS CAs\nTLS Ciphers\nTLS Orgs\n");
  EXPECT_EQ(t.tree.Sql("SELECT SubItem, Name, Description FROM VELTOR_CTL_COUNTERVARS WHERE ItemGUID = '" +
                       GUIDToString(GUID_GROUP_META_SESSIONS) + "' AND SubItem IN (0, 13) ORDER BY SubItem"),
            "0|i|Master Size\n13|i|Flush USecs\n");
  EXPECT_EQ(t.tree.Sql("SELECT SubItem, Name, Description FROM VELTOR_CTL_COUNTERVARS WHERE ItemGUID = '" +
                       GUIDToString(GUID_GROUP_ALERT_SIGS) + "' AND SubItem = 0"),
            "0|Tot|Total Alerts\n");
  EXPECT_EQ(Labels(t.tree, GUID_GROUP_ALERT_CLASSES, "'cid-0','cid-34','cid-35','cid-40'"),
            "cid-0|unclassified (0)\ncid-34|default-login-attempt\ncid-35|sdf\n");
  EXPECT_EQ(Labels(t.tree, GUID_GROUP_ALERT_PRIOS, "'sn-1','sn-2','sn-3'"), "sn-1|1 (High)\nsn-2|2 (Medium)\nsn-3|3 (Low)\n");
  EXPECT_EQ(Labels(t.tree, GUID_GROUP_TLS_CIPHERS, "'C02F'"), "C02F|ECDHE_RSA_W_AES_128_GCM_SHA256\n");
  EXPECT_EQ(Labels(t.tree, GUID_GROUP_HTTP_STATUS_CODES, "'306','404'"), "306|Reserved\n404|Not Found\n");
  // The watcher made sure the domain tracker's rules file exists.
  EXPECT_EQ(CommandOutput("ls '" + t.tree.confDir + "' | grep -c 081336B3"), "1\n");
}
