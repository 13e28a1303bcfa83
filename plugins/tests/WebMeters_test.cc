#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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
  IID group{};
  std::vector<std::string> calls;
  long AddFlowProcCounter(const IID& sessions, const char* flow, const IID& g, const char* key, int meter,
                          int direction) override {
    EXPECT_TRUE(IsEqualIID(sessions, GUID_GROUP_TCP_SESSIONS));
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
    site->WritePolicy(CLSID_PI_CG_HTTP_HOSTS, settings);
    object = library.Make(clsid);
    plugin = Query<IVeltorPlugin>(object, IID_IVeltorPlugin);
    monitor = Query<IVeltorFlowMonitor>(object, IID_IVeltorFlowMonitor);
    auto group = Query<IVeltorCounterGroupHost>(object, IID_IVeltorCounterGroupHost);
    group->get_GUID(&engine.group);
    plugin->AttachSite(site.get());
  }
  ~Monitor() { plugin->DetachSite(); }
  // The value as the flow processor hands it: its bytes with a zero byte after them.
  long Meter(const char* attribute, const std::string& value, int length = -1) {
    std::vector<unsigned char> bytes(value.begin(), value.end());
    bytes.push_back(0);
    return monitor->GetFlowCounters(&engine, "flow-1", 0, attribute, bytes.data(),
                                    length < 0 ? static_cast<unsigned>(value.size()) : static_cast<unsigned>(length));
  }
  PluginLibrary library{"webmeters"};
  TestSite site;
  CKovaPtr<IKovaUnknown> object;
  CKovaPtr<IVeltorPlugin> plugin;
  CKovaPtr<IVeltorFlowMonitor> monitor;
  MonitorEngine engine;
};

}  // namespace

TEST(WebMeters, FlowMonitorsKeyTheirAttributes) {
  const std::string longHost = std::string(70, 'h');
  const std::string longOrg = std::string(60, 'o');
  const std::string longCA = std::string(130, 'c');
  struct Case {
    IID clsid;
    std::string settings;
    const char* attribute;
    std::string value;
    int length;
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
    TestSite site;
    auto group = Query<IVeltorCounterGroupHost>(library.Make(c.clsid), IID_IVeltorCounterGroupHost);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->LoadInitialData(site.get()), KOVA_S_OK);
    ASSERT_EQ(site->labels.size(), c.count);
    EXPECT_EQ(site->labels.front().key + "=" + site->labels.front().label, c.first);
    EXPECT_EQ(site->labels.back().key + "=" + site->labels.back().label, c.last);
    for (const auto& l : site->labels)
      if (l.key == "C02F") EXPECT_EQ(l.label, "ECDHE_RSA_W_AES_128_GCM_SHA256");
  }
  // HTTP Hosts gives its site back at detach, so that the container is freed.
  TestSite site;
  {
    auto plugin = Query<IVeltorPlugin>(library.Make(CLSID_PI_CG_HTTP_HOSTS), IID_IVeltorPlugin);
    const unsigned long before = site->AddRef();
    site->Release();
    ASSERT_EQ(plugin->AttachSite(site.get()), KOVA_S_OK);
    EXPECT_TRUE(site->Logged("Attached site to  HTTP Host Plugin"));
    EXPECT_EQ(plugin->DetachSite(), KOVA_S_OK);
    EXPECT_EQ(site->AddRef(), before);
    site->Release();
  }
}
