/*
 * Feeds attribute values to the flow monitors of the webmeters library and compares the engine
 * calls they make with expected lines of text. Monitor sets a plugin up with a policy and a site,
 * its Meter passes a value in, and MonitorEngine turns the callbacks into strings kept in order.
 * One test works from a table of values, one checks the preset labels and the release of the site,
 * and one takes its values from recorded traffic as tshark reads it. The order of setup matters:
 * the policy is written before the plugin attaches, and the engine learns the group's GUID before
 * anything is metered.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "plugins/frame/GroupIds.h"
#include "plugins/frame/PluginIds.h"
#include "plugins/tests/support/PluginHarness.h"
#include "sdk/VeltorIds.h"

using namespace veltor::plugins;
using namespace veltor::plugins::test;

namespace {

// Every call of the flow monitors as one line: "flow <key>", "hit <key> <meter>", "edge <key>".
class MonitorEngine : public RecordingEngine {
 public:
  // Filled in by Monitor's constructor from the plugin itself; the callbacks compare the group
  // they are given with it.
  IID group{};
  std::vector<std::string> calls;
  long AddFlowProcCounter(const IID& sessions, const char* flow, const IID& g, const char* key, int meter,
                          int direction) override {
    EXPECT_TRUE(IsEqualIID(sessions, GUID_GROUP_TCP_SESSIONS));
    // The flow key is the literal that Monitor::Meter passes in, so the two have to change
    // together.
    EXPECT_STREQ(flow, "flow-1");
    EXPECT_TRUE(IsEqualIID(g, group));
    calls.push_back("flow " + std::string(key) + " " + std::to_string(meter) + " " + std::to_string(direction));
    return KOVA_S_OK;
  }
  long UpdateCounter(const IID& g, const char* key, int meter, long value) override {
    EXPECT_TRUE(IsEqualIID(g, group));
    calls.push_back("hit " + std::string(key) + " " + std::to_string(meter) + " " + std::to_string(value));
    return KOVA_S_OK;
  }
  long AddFlowEdges(const char* flow, const IID& g, const char* key) override {
    EXPECT_STREQ(flow, "flow-1");
    EXPECT_TRUE(IsEqualIID(g, group));
    calls.push_back("edge " + std::string(key));
    return KOVA_S_OK;
  }
};

struct Monitor {
  Monitor(const IID& clsid, const std::string& settings = "") {
    // The settings are always stored under the HTTP Hosts id, whichever plugin is made, so they
    // configure that plugin and no other.
    site->WritePolicy(CLSID_PI_CG_HTTP_HOSTS, settings);
    object = library.Make(clsid);
    plugin = Query<IVeltorPlugin>(object, IID_IVeltorPlugin);
    monitor = Query<IVeltorFlowMonitor>(object, IID_IVeltorFlowMonitor);
    auto group = Query<IVeltorCounterGroupHost>(object, IID_IVeltorCounterGroupHost);
    group->get_GUID(&engine.group);
    plugin->AttachSite(site.get());
  }
  // Detaching comes first, while the site and the library are still alive; the members are
  // destroyed after this body has run.
  ~Monitor() { plugin->DetachSite(); }
  // The value as the flow processor hands it: its bytes with a zero byte after them.
  long Meter(const char* attribute, const std::string& value, int length = -1) {
    // A copy that can be written to, since data() of a const string could not be passed as a
    // mutable buffer. The zero byte added is not part of the length handed over.
    std::vector<unsigned char> bytes(value.begin(), value.end());
    bytes.push_back(0);
    return monitor->GetFlowCounters(&engine, "flow-1", 0, attribute, bytes.data(),
                                    length < 0 ? static_cast<unsigned>(value.size()) : static_cast<unsigned>(length));
  }
  // First among the members and so destroyed last, after the pointers to objects whose code it
  // holds.
  PluginLibrary library{"webmeters"};
  TestSite site;
  CKovaPtr<IKovaUnknown> object;
  CKovaPtr<IVeltorPlugin> plugin;
  CKovaPtr<IVeltorFlowMonitor> monitor;
  MonitorEngine engine;
};

}  // namespace

TEST(WebMeters, FlowMonitorsKeyTheirAttributes) {
  // The three long values exceed their groups' key limits: a host is cut to 62 characters, an
  // organisation to 50 and an authority to 124. The 60-character organisation is also used as an
  // authority's name, where it stays whole.
  const std::string longHost = std::string(70, 'h');
  const std::string longOrg = std::string(60, 'o');
  const std::string longCA = std::string(130, 'c');
  struct Case {
    IID clsid;
    std::string settings;
    const char* attribute;
    std::string value;
    // Minus one passes the whole value. The 8 given with "Acme Ltd trailing" passes its first 8
    // characters, "Acme Ltd".
    int length;
    // An empty list means that the monitor does not handle the attribute, and the loop then
    // expects KOVA_E_FAIL as well as no calls.
    std::vector<std::string> calls;
  } cases[] = {
      {CLSID_PI_CG_HTTP_HOSTS, "<DomainDepth>2</DomainDepth>", "Host", "mail.example.com", -1,
       {"flow example.com 0 0", "edge example.com"}},
      {CLSID_PI_CG_HTTP_HOSTS, "<DomainDepth>2</DomainDepth>", "Host", "mail.example.com:8080", -1,
       {"flow example.com:8080 0 0", "edge example.com:8080"}},
      {CLSID_PI_CG_HTTP_HOSTS, "<DomainDepth>2</DomainDepth>", "Host", "localhost", -1,
       {"flow localhost 0 0", "edge localhost"}},
      {CLSID_PI_CG_HTTP_HOSTS, "<DomainDepth>1</DomainDepth>", "Host", "mail.example.com", -1,
       {"flow com 0 0", "edge com"}},
      {CLSID_PI_CG_HTTP_HOSTS, "", "Host", longHost, -1,
       {"flow " + longHost.substr(0, 62) + " 0 0", "edge " + longHost.substr(0, 62)}},
      {CLSID_PI_CG_HTTP_HOSTS, "", "User-Agent", "curl/8", -1, {}},
      {CLSID_PI_CG_HTTP_CONTENT_TYPES, "", "Content-Type", "text/html; charset=UTF-8", -1,
       {"flow text/html 0 0", "hit text/html 1 1", "edge text/html"}},
      {CLSID_PI_CG_HTTP_CONTENT_TYPES, "", "Content-Type", "application/json", -1,
       {"flow application/json 0 0", "hit application/json 1 1", "edge application/json"}},
      {CLSID_PI_CG_TLS_ORGS, "", "TLS:O", "Example, Inc.", -1, {"flow Example 0 0", "hit Example 1 1", "edge Example"}},
      {CLSID_PI_CG_TLS_ORGS, "", "TLS:O", "Example Corp INC", -1,
       {"flow Example Corp 0 0", "hit Example Corp 1 1", "edge Example Corp"}},
      {CLSID_PI_CG_TLS_ORGS, "", "TLS:O", "Acme Incorporated", -1,
       {"flow Acme Incorporated 0 0", "hit Acme Incorporated 1 1", "edge Acme Incorporated"}},
      // The given length ends the value, whatever follows it.
      {CLSID_PI_CG_TLS_ORGS, "", "TLS:O", "Acme Ltd trailing", 8, {"flow Acme Ltd 0 0", "hit Acme Ltd 1 1", "edge Acme Ltd"}},
      {CLSID_PI_CG_TLS_ORGS, "", "TLS:O", longOrg, -1,
       {"flow " + longOrg.substr(0, 50) + " 0 0", "hit " + longOrg.substr(0, 50) + " 1 1", "edge " + longOrg.substr(0, 50)}},
      {CLSID_PI_CG_TLS_ORGS, "", "TLS:Org", "Example", -1, {}},
      {CLSID_PI_CG_TLS_CIPHERS, "", "TLS:CIPHER", "C02F", -1, {"flow C02F 0 0", "hit C02F 1 1", "edge C02F"}},
      {CLSID_PI_CG_TLS_CA, "", "TLS:CA:ROOT", "Self Signed", -1, {"hit Self Signed 1 1", "edge Self Signed"}},
      {CLSID_PI_CG_TLS_CA, "", "TLS:CA:INTER", longOrg, -1, {"hit " + longOrg + " 0 1", "edge " + longOrg}},
      {CLSID_PI_CG_TLS_CA, "", "TLS:CA:ROOT", longCA, -1, {"hit " + longCA.substr(0, 124) + " 1 1", "edge " + longCA.substr(0, 124)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.attribute) + " " + c.value + " " + c.settings);
    // A new plugin, site and engine for each case, so the recorded calls start empty.
    Monitor m(c.clsid, c.settings);
    EXPECT_EQ(m.Meter(c.attribute, c.value, c.length), c.calls.empty() ? KOVA_E_FAIL : KOVA_S_OK);
    EXPECT_EQ(m.engine.calls, c.calls);
    EXPECT_TRUE(m.engine.unexpected.empty());
  }
}

TEST(WebMeters, PresetsAndTheHostsSite) {
  PluginLibrary library("webmeters");
  struct Case {
    IID clsid;
    size_t count;
    std::string first, last;
  } cases[] = {
      {CLSID_PI_CG_HTTPSTATUSCODES, 62, "100=Continue", "511=Network Authentication Required"},
      {CLSID_PI_CG_TLS_CIPHERS, 328, "0000=NULL_W_NULL_NULL", "CCAE=TLS_RSA_PSK_WITH_CHACHA20_POLY1305_SHA256"},
  };
  for (const Case& c : cases) {
    // A site for each group, so that the labels of one do not add to the count of the other.
    TestSite site;
    auto group = Query<IVeltorCounterGroupHost>(library.Make(c.clsid), IID_IVeltorCounterGroupHost);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->LoadInitialData(site.get()), KOVA_S_OK);
    ASSERT_EQ(site->labels.size(), c.count);
    EXPECT_EQ(site->labels.front().key + "=" + site->labels.front().label, c.first);
    EXPECT_EQ(site->labels.back().key + "=" + site->labels.back().label, c.last);
    for (const auto& l : site->labels) {
      if (l.key == "C02F") {
        EXPECT_EQ(l.label, "ECDHE_RSA_W_AES_128_GCM_SHA256");
      }
    }
  }
  // HTTP Hosts gives its site back at detach, so that the container is freed.
  TestSite site;
  {
    auto plugin = Query<IVeltorPlugin>(library.Make(CLSID_PI_CG_HTTP_HOSTS), IID_IVeltorPlugin);
    // AddRef returns the new count, which is the reference to compare with; the Release takes the
    // extra one back. The same pair after the detach has to return the same number.
    const unsigned long before = site->AddRef();
    site->Release();
    ASSERT_EQ(plugin->AttachSite(site.get()), KOVA_S_OK);
    EXPECT_TRUE(site->Logged("Attached site to  HTTP Host Plugin"));
    EXPECT_EQ(plugin->DetachSite(), KOVA_S_OK);
    // Measured while the plugin still exists, so it is DetachSite that gives the reference back
    // and not the plugin's destruction.
    EXPECT_EQ(site->AddRef(), before);
    site->Release();
  }
}

namespace {

// One line of tshark's fields per matching frame, each field's occurrences split at the commas tshark puts
// between them (the values of this capture hold a comma only where the test knows it).
std::vector<std::vector<std::string>> TsharkFields(const std::string& pcap, const std::string& filter,
                                                   const std::string& fields) {
  // The occurrences of a field are joined with '|', so a comma inside a value such as "Example,
  // Inc." does not split it.
  std::istringstream out(veltor::test::CommandOutput("tshark -r '" + pcap + "' -Y '" + filter + "' -T fields -E occurrence=a -E aggregator='|' " +
                                                     fields + " 2>/dev/null"));
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(out, line);) {
    // A frame without a value prints an empty line. Skipping it means that a returned row has at
    // least one entry, and the callers can read row[0].
    if (line.empty()) continue;
    std::vector<std::string> values;
    std::istringstream split(line);
    for (std::string v; std::getline(split, v, '|');) values.push_back(v);
    rows.push_back(values);
  }
  return rows;
}

}  // namespace

// curl against a small HTTP server and openssl s_client against TLS servers with a self-signed certificate and
// with a chain under an intermediate and a root authority: the values tshark reads from that traffic (Host,
// Content-Type, the chosen cipher suite, the certificates' names) give the flow counters, hits and edges of
// the groups' keys.
TEST(WebMeters, ValuesOfRealTrafficAsTsharkReadsThem) {
  // Creating a network namespace with unshare needs root privileges; without them the test is
  // skipped, not failed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root: records its traffic in a network namespace of its own";
  for (const char* tool : {"curl", "openssl", "tcpdump", "tshark"})
    if (veltor::test::CommandOutput(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " is not available";
  veltor::test::TempDir dir;
  const std::string capture = dir / "web.pcap";

  struct Value {
    IID clsid;
    const char* attribute;
    std::string value, key;
    std::vector<std::string> calls;
  };
  // Host names are expected without a hit line, hence the flag. The order flow, hit, edge matters
  // because whole lists are compared.
  auto flowCalls = [](const std::string& key, bool hit) {
    std::vector<std::string> calls = {"flow " + key + " 0 0"};
    if (hit) calls.push_back("hit " + key + " 1 1");
    calls.push_back("edge " + key);
    return calls;
  };
  // The recording is the reference: one that a loaded machine kept a frame from is recorded again.
  std::vector<Value> values;
  size_t chains = 0;
  veltor::test::ReferenceTries tries;
  // The condition at the end adds the values, capped at 11, and the chains, capped at 2, against
  // 13. Without the caps a surplus value could make up for a missing chain.
  do {
    // A repeated recording is read from the start, so the results of the incomplete one must not
    // remain.
    values.clear();
    chains = 0;
    veltor::test::CommandOutput("unshare -n sh '" VELTOR_SOURCE_DIR "/plugins/tests/data/record_web.sh' '" + capture +
                                "' '" + (dir / "work") + "'");
    for (const auto& row : TsharkFields(capture, "http.host", "-e http.host")) {
      // Two labels of the name, the port kept.
      const std::smatch m = [&] {
        std::smatch found;
        std::regex_match(row[0], found, std::regex(R"(.*?([^.]+\.[^.:]+)(:\d+)?)"));
        return found;
      }();
      values.push_back({CLSID_PI_CG_HTTP_HOSTS, "Host", row[0], m[1].str() + m[2].str(),
                        flowCalls(m[1].str() + m[2].str(), false)});
    }
    for (const auto& row : TsharkFields(capture, "http.content_type", "-e http.content_type")) {
      // Without a semicolon find returns npos and substr takes the whole value, so
      // application/json stays as it is.
      const std::string type = row[0].substr(0, row[0].find(';'));
      values.push_back({CLSID_PI_CG_HTTP_CONTENT_TYPES, "Content-Type", row[0], type, flowCalls(type, true)});
    }
    for (const auto& row : TsharkFields(capture, "tls.handshake.type == 2", "-e tls.handshake.ciphersuite")) {
      // tshark prints the suite as 0xc02f; dropping the prefix and raising the case gives the key
      // C02F.
      std::string suite = row[0].substr(2);
      for (char& c : suite) c = static_cast<char>(toupper(c));
      values.push_back({CLSID_PI_CG_TLS_CIPHERS, "TLS:CIPHER", suite, suite, flowCalls(suite, true)});
    }
    // Each certificate's issuer and subject names, organisation then common name.
    for (const auto& row : TsharkFields(capture, "tls.handshake.type == 11", "-e x509sat.uTF8String")) {
      ASSERT_EQ(row.size() % 4, 0u) << "every name has an organisation and a common name";
      ++chains;
      // The first certificate is the server's own, and index 2 is its subject's organisation. The
      // expression removes a closing Inc or INC with its optional comma and full stop, so
      // "Example, Inc." becomes "Example".
      const std::string org = std::regex_replace(row[2], std::regex(",? (Inc|INC)\\.?$"), "");
      values.push_back({CLSID_PI_CG_TLS_ORGS, "TLS:O", row[2], org, flowCalls(org, true)});
      const size_t certificates = row.size() / 4;
      // The last certificate's four names start at size - 4, so size - 3 is its issuer's common
      // name. With three certificates, 12 names, that is index 9. A lone certificate is reported
      // as "Self Signed" instead.
      const std::string root = certificates == 1 ? "Self Signed" : row[row.size() - 3];
      values.push_back({CLSID_PI_CG_TLS_CA, "TLS:CA:ROOT", root, root, {"hit " + root + " 1 1", "edge " + root}});
      // Covers the certificates between the first and the last. With three, c is 1 and index 4 x 1
      // + 3 = 7 is the middle one's subject common name; with one or two the loop does not run.
      for (size_t c = 1; c + 1 < certificates; ++c)
        values.push_back({CLSID_PI_CG_TLS_CA, "TLS:CA:INTER", row[4 * c + 3], row[4 * c + 3],
                          {"hit " + row[4 * c + 3] + " 0 1", "edge " + row[4 * c + 3]}});
    }
  } while (tries.Again("tshark's reading of " + capture + " (11 values, 2 certificate chains)",
                       std::min<size_t>(values.size(), 11) + std::min<size_t>(chains, 2), 13));
  // What the capture must hold for the comparison to mean anything.
  ASSERT_EQ(values.size(), 11u) << "the reference stayed incomplete, not the groups\n"
                                << veltor::test::CommandOutput("tshark -r '" + capture + "' 2>&1");
  ASSERT_EQ(chains, 2u) << "the reference stayed incomplete, not the groups";

  for (const Value& v : values) {
    SCOPED_TRACE(std::string(v.attribute) + " " + v.value);
    Monitor m(v.clsid, "<DomainDepth>2</DomainDepth>");
    EXPECT_EQ(m.Meter(v.attribute, v.value), KOVA_S_OK);
    EXPECT_EQ(m.engine.calls, v.calls);
    EXPECT_TRUE(m.engine.unexpected.empty());
  }
  // The keys themselves, so that a fault shared by the test's reading and the groups' does not pass.
  std::vector<std::string> keys;
  for (const Value& v : values) keys.push_back(v.key);
  // The order is that of the collecting loops above: hosts, content types, ciphers, then for each
  // chain its organisation, root and intermediates.
  EXPECT_EQ(keys, (std::vector<std::string>{"example.com:8080", "example.com:8080", "text/html", "application/json",
                                            "C02F", "C030", "Example Web Corp", "Veltor Test Root CA",
                                            "Veltor Test Issuing CA", "Example Self", "Self Signed"}));
}
