// libflowdecoders as the host loads it: its package, the flow-export handlers, the NetFlow groups, and the
// NetFlow meter counting v1 and v5 datagrams made here into a stats engine that records what it is given.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"
#include "plugins/flowdecoders/FlowHelpers.h"
#include "plugins/flowdecoders/NetflowKeys.h"
#include "plugins/flowdecoders/NetflowMeter.h"
#include "plugins/flowdecoders/NetflowRecords.h"
#include "plugins/frame/GroupIds.h"
#include "plugins/frame/PluginIds.h"
#include "plugins/tests/support/ExportDatagram.h"
#include "plugins/tests/support/PluginHarness.h"
#include "sdk/VeltorBroadcasts.h"

using namespace veltor::plugins;
using namespace veltor::plugins::test;
using Bytes = std::vector<unsigned char>;

namespace {

void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = v >> 8;
  b[at + 1] = v & 0xFF;
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, v >> 16);
  Put16(b, at + 2, v & 0xFFFF);
}
uint32_t IP4(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

struct Record5 {
  const char* src;
  const char* dst;
  uint16_t srcPort, dstPort;
  uint8_t protocol;
  uint32_t packets, bytes;
  uint8_t flags = 0;
  uint16_t input = 2, output = 3;
};

// A v5 export datagram: the header and the records, or a `count` that differs from the records given.
Bytes V5(const std::vector<Record5>& records, uint16_t sampling = 0, int count = -1) {
  Bytes b(24 + 48 * records.size(), 0);
  Put16(b, 0, 5);
  Put16(b, 2, static_cast<uint16_t>(count < 0 ? records.size() : count));
  Put32(b, 4, 100000);  // SysUptime
  Put32(b, 8, 1700000000);
  Put16(b, 22, sampling);
  for (size_t i = 0; i < records.size(); ++i) {
    const Record5& r = records[i];
    const size_t at = 24 + 48 * i;
    Put32(b, at, IP4(r.src));
    Put32(b, at + 4, IP4(r.dst));
    Put16(b, at + 12, r.input);
    Put16(b, at + 14, r.output);
    Put32(b, at + 16, r.packets);
    Put32(b, at + 20, r.bytes);
    Put32(b, at + 24, 90000);
    Put32(b, at + 28, 95000);
    Put16(b, at + 32, r.srcPort);
    Put16(b, at + 34, r.dstPort);
    b[at + 37] = r.flags;
    b[at + 38] = r.protocol;
  }
  return b;
}

Bytes V1(const std::vector<Record5>& records) {
  Bytes b(16 + 48 * records.size(), 0);
  Put16(b, 0, 1);
  Put16(b, 2, static_cast<uint16_t>(records.size()));
  Put32(b, 4, 100000);
  for (size_t i = 0; i < records.size(); ++i) {
    const Record5& r = records[i];
    const size_t at = 16 + 48 * i;
    Put32(b, at, IP4(r.src));
    Put32(b, at + 4, IP4(r.dst));
    Put16(b, at + 12, r.input);
    Put16(b, at + 14, r.output);
    Put32(b, at + 16, r.packets);
    Put32(b, at + 20, r.bytes);
    Put16(b, at + 32, r.srcPort);
    Put16(b, at + 34, r.dstPort);
    b[at + 38] = r.protocol;
    b[at + 40] = r.flags;
  }
  return b;
}

// The IP and UDP headers of an export from `exporter` to port 2055.
Bytes ExportHeaders(const char* exporter) {
  Bytes ip(28, 0);
  ip[0] = 0x45;
  ip[9] = 17;
  Put32(ip, 12, IP4(exporter));
  Put32(ip, 16, IP4("127.0.0.1"));
  Put16(ip, 20, 40000);
  Put16(ip, 22, 2055);
  return ip;
}

// The recording engine with the operations the NetFlow meter uses.
class FlowEngine : public RecordingEngine {
 public:
  long now = 1700000000;
  int datagrams = 0;
  std::vector<std::string> attributes;
  // What the wait for earlier broadcasts does (counted); without it the engine does not answer for it.
  std::function<void()> earlierBroadcasts;
  int awaits = 0;
  struct Earlier final : veltor::sdk::CKovaLent<IVeltorEarlierBroadcasts, 0, false> {
    FlowEngine* engine;
    explicit Earlier(FlowEngine* e) : engine(e) {}
    long AwaitEarlierBroadcasts() override {
      ++engine->awaits;
      engine->earlierBroadcasts();
      return KOVA_S_OK;
    }
  } earlier{this};

  long QueryInterface(const IID& iid, void** out) override {
    if (!earlierBroadcasts || std::memcmp(&iid, &IID_IVeltorEarlierBroadcasts, sizeof iid) != 0)
      return KOVA_E_NOTIMPL;
    *out = static_cast<IVeltorEarlierBroadcasts*>(&earlier);
    return KOVA_S_OK;
  }

  long GetCurrentTime(long* seconds) override {
    *seconds = now;
    return KOVA_S_OK;
  }
  long NewDatagram() override {
    ++datagrams;
    return KOVA_S_OK;
  }
  long UpdateCounterWithLen(const IID& group, int keyLength, const char* key, int meter, long value) override {
    updates.push_back({"UpdateCounterWithLen", group, std::string(key, keyLength), {{meter, value}}});
    return KOVA_S_OK;
  }
  long UpdateCounter3(const IID& group, int keyLength, const char* key, int m1, long v1, int m2, long v2, int m3,
                      long v3) override {
    updates.push_back({"UpdateCounter3", group, std::string(key, keyLength), {{m1, v1}, {m2, v2}, {m3, v3}}});
    return KOVA_S_OK;
  }
  long UpdateFlow2(const IID& group, const char* key, int m1, long v1, int m2, long v2) override {
    updates.push_back({"UpdateFlow2", group, key, {{m1, v1}, {m2, v2}}});
    return KOVA_S_OK;
  }
  long AddFlowRecord(const char* key, unsigned long az, unsigned long za, unsigned long paz,
                     unsigned long pza) override {
    updates.push_back({"AddFlowRecord", GUID_GROUP_TCP_SESSIONS, key,
                       {{0, long(az)}, {1, long(za)}, {2, long(paz)}, {3, long(pza)}}});
    return KOVA_S_OK;
  }
  long SetFlowDuration(const IID& group, const char* key, unsigned int ms) override {
    updates.push_back({"SetFlowDuration", group, key, {{0, long(ms)}}});
    return KOVA_S_OK;
  }
  long TerminateFlow(const IID& group, const char* key) override {
    updates.push_back({"TerminateFlow", group, key, {}});
    return KOVA_S_OK;
  }
  // The two time stamps as seconds and microseconds.
  long SetFlowDurationTV(const IID& group, const char* key, const timeval* first, const timeval* last) override {
    updates.push_back({"SetFlowDurationTV", group, key,
                       {{0, long(first->tv_sec)}, {1, long(first->tv_usec)}, {2, long(last->tv_sec)}, {3, long(last->tv_usec)}}});
    return KOVA_S_OK;
  }
  std::vector<std::pair<IID, Bytes>> backend;
  long PostMessageBackend(const IID& channel, int, const void* data, unsigned long length) override {
    const auto* p = static_cast<const unsigned char*>(data);
    backend.push_back({channel, Bytes(p, p + length)});
    return KOVA_S_OK;
  }
  std::vector<std::string> edges;
  long AddEdge(const IID&, const char* key, const IID&, const char* other) override {
    edges.push_back(std::string(key) + " -> " + other);
    return KOVA_S_OK;
  }
  std::vector<std::string> tags;
  long TagFlow(const IID& group, const char*, const char* tag) override {
    EXPECT_TRUE(IsEqualIID(group, GUID_GROUP_TCP_SESSIONS));
    tags.push_back(tag);
    return KOVA_S_OK;
  }
  // Template broadcasts, and the exporters' versions told on the feed-type channel.
  std::vector<Bytes> broadcasts, feedTypeNews;
  long PostMessageFrontend(const IID& channel, const IID&, int length, const void* data) override {
    const auto* p = static_cast<const unsigned char*>(data);
    (IsEqualIID(channel, kFeedTypeChannel) ? feedTypeNews : broadcasts).emplace_back(p, p + length);
    return KOVA_S_OK;
  }
  long SetKeyAttribute(const IID&, const char* key, const char* name, const char* value) override {
    attributes.push_back(std::string(key) + " " + name + "=" + value);
    return KOVA_S_OK;
  }
  long OpTotal(const std::string& op, const std::string& key, int meter) const {
    long sum = 0;
    for (const Update& u : updates)
      if (u.op == op && u.key == key)
        for (const auto& [m, v] : u.meters) sum += m == meter ? v : 0;
    return sum;
  }
  int Count(const std::string& op) const {
    int n = 0;
    for (const Update& u : updates) n += u.op == op;
    return n;
  }
};

// The tests' site, with the plug-ins data directory, key databases and configuration values it is asked for.
class FlowSiteRoot : public PolicySiteRoot {
 public:
  std::string inflightTokens;
  std::vector<std::string> keyDatabases;
  long GetPluginsDataDirectory(char** path) override {
    *path = veltor::test::FreshText(dataDir);
    return KOVA_S_OK;
  }
  long SetKeyDatabase(const IID&, const char* path) override {
    keyDatabases.push_back(path);
    return access(path, R_OK) == 0 ? KOVA_S_OK : KOVA_E_FAIL;
  }
  std::string runStateDir;
  long GetRunStateDirectory(char** path) override {
    *path = veltor::test::FreshText(runStateDir);
    return KOVA_S_OK;
  }
  long GetConfigValue(const char*, char** value) override {
    if (inflightTokens.empty()) return KOVA_E_INVALIDARG;
    *value = veltor::test::FreshText(inflightTokens);
    return KOVA_S_OK;
  }
};

class FlowDecoders : public ::testing::Test {
 protected:
  void SetUp() override {
    site = new CKovaObject<FlowSiteRoot>();
    site->AddRef();
    site->confDir = dir.path();
    site->runStateDir = dir.path();
  }
  void TearDown() override {
    meterPlugin.Reset();
    meter.Reset();
    site->Release();
  }

  // A meter attached with these settings of its policy file; false when it refused its site.
  // `lists`: elements beside the policy (sampling rates and the like).
  bool Attach(const std::string& settings, const std::string& lists = "") {
    if (lists.empty())
      site->WritePolicy(CLSID_PI_NETFLOWMETER, settings);
    else
      veltor::test::WriteFile(site->PolicyPath(CLSID_PI_NETFLOWMETER), "<VeltorPluginConfiguration><Policy>" + settings +
                                                                      "</Policy>" + lists +
                                                                      "</VeltorPluginConfiguration>\n");
    CKovaPtr<IKovaUnknown> object = library.Make(CLSID_PI_NETFLOWMETER);
    meterPlugin = Query<IVeltorPlugin>(object, IID_IVeltorPlugin);
    meter = Query<IVeltorSimpleCounter>(object, IID_IVeltorSimpleCounter);
    return meterPlugin->AttachSite(site) == KOVA_S_OK;
  }
  long Count(const char* exporter, Bytes payload) {
    ExportDatagram datagram(ExportHeaders(exporter), std::move(payload), UPID_NETFLOW);
    return meter->Count(&engine, &datagram.layer);
  }
  // A second meter instance on the site, attached, as another slab context holds one.
  struct Instance {
    CKovaPtr<IVeltorPlugin> plugin;
    CKovaPtr<IVeltorSimpleCounter> meter;
    CKovaPtr<IVeltorChannelListener> listener;
  };
  Instance OtherInstance() {
    CKovaPtr<IKovaUnknown> object = library.Make(CLSID_PI_NETFLOWMETER);
    Instance other{Query<IVeltorPlugin>(object, IID_IVeltorPlugin),
                   Query<IVeltorSimpleCounter>(object, IID_IVeltorSimpleCounter),
                   Query<IVeltorChannelListener>(object, IID_IVeltorChannelListener)};
    EXPECT_EQ(other.plugin->AttachSite(site), KOVA_S_OK);
    return other;
  }

  veltor::test::TempDir dir;
  PluginLibrary library{"flowdecoders"};
  CKovaObject<FlowSiteRoot>* site = nullptr;
  CKovaPtr<IVeltorPlugin> meterPlugin;
  CKovaPtr<IVeltorSimpleCounter> meter;
  FlowEngine engine;
};

const IID kOrder[] = {CLSID_PI_NETFLOWMETER, CLSID_PI_NETFLOW,    CLSID_PI_NETFLOWGEN,
                      CLSID_PI_NETFLOWINTF,  CLSID_PI_SFLOWMETER, CLSID_PI_SFLOW};

TEST_F(FlowDecoders, PackageListsSixComponentsInOrderAndChecksItsArguments) {
  const std::vector<IID> components = library.Components();
  ASSERT_EQ(components.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(IsEqualIID(components[i], kOrder[i])) << i;
  IVeltorComponentPackage* package = library.Package();
  EXPECT_EQ(package->GetComponentCLSID(6, nullptr), KOVA_E_INVALIDARG);
  EXPECT_EQ(package->GetComponentCLSID(0, nullptr), KOVA_E_POINTER);
  // A group answers no protocol-handler query.
  CKovaPtr<IKovaUnknown> group = library.Make(CLSID_PI_NETFLOWGEN);
  EXPECT_FALSE(Query<IVeltorProtHandler>(group, IID_IVeltorProtHandler));
  EXPECT_TRUE(Query<IVeltorCounterGroupHost>(group, IID_IVeltorCounterGroupHost));
}

// The six class identifiers are exported by the library under their own names with their published values,
// in the order its package lists the components: as the symbol listing of the built library shows them, and
// as a host finds them by name in the loaded library.
TEST(FlowDecodersLibrary, ExportsTheClassIdentifiersOfItsComponents) {
  const std::string library = std::string(VELTOR_PLUGIN_DIR) + "/libflowdecoders.so";
  const std::string symbols = veltor::test::CommandOutput("nm -D --defined-only '" + library + "'");
  const std::pair<const char*, const char*> exports[] = {
      {"CLSID_PI_NETFLOWMETER", "{7CA09636-02D4-45E7-AA00-BE0D49B94E26}"},
      {"CLSID_PI_NETFLOW", "{CED041A0-EB30-4D8F-87A0-E82CFD85B7F1}"},
      {"CLSID_PI_NETFLOWGEN", "{86E049AD-0347-41C5-9B56-CCFAFCD59723}"},
      {"CLSID_PI_NETFLOWINTF", "{06F3B907-7E02-420E-853F-89A8F55C0F29}"},
      {"CLSID_PI_SFLOWMETER", "{819CEF8E-B6DB-431B-97D0-7DB2A5EA5392}"},
      {"CLSID_PI_SFLOW", "{90019992-EB30-4D8F-87A0-E82CFD85B7F1}"}};
  PluginLibrary loaded{"flowdecoders"};
  const std::vector<IID> components = loaded.Components();
  ASSERT_EQ(components.size(), 6u);
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NODELETE);
  ASSERT_NE(handle, nullptr) << dlerror();
  for (size_t i = 0; i < 6; ++i) {
    const auto [name, value] = exports[i];
    EXPECT_NE(symbols.find(std::string(" R ") + name + "\n"), std::string::npos) << name << "\n" << symbols;
    const auto* exported = static_cast<const IID*>(dlsym(handle, name));
    ASSERT_NE(exported, nullptr) << name;
    Dl_info from{};
    ASSERT_NE(dladdr(exported, &from), 0) << name;
    EXPECT_EQ(std::string(from.dli_fname).substr(std::string(from.dli_fname).rfind('/') + 1), "libflowdecoders.so")
        << name;
    EXPECT_EQ(GUIDToString(*exported), value) << name;
    EXPECT_EQ(GUIDToString(components[i]), value) << name;
    EXPECT_TRUE(IsEqualIID(kOrder[i], *exported)) << name;
  }
  dlclose(handle);
}

TEST_F(FlowDecoders, HandlersClaimTheirPortsAndTakeTheWholePayload) {
  struct Case {
    IID clsid;
    IID protocol;
    std::vector<unsigned> ports;
  };
  for (const Case& c : {Case{CLSID_PI_NETFLOW, UPID_NETFLOW, {2055, 2056, 2057, 4739, 5111, 9500, 9993}},
                        Case{CLSID_PI_SFLOW, UPID_SFLOW, {6343}}}) {
    CKovaPtr<IKovaUnknown> object = library.Make(c.clsid);
    auto client = Query<IVeltorAccessPointClient>(object, IID_IVeltorAccessPointClient);
    auto handler = Query<IVeltorProtHandler>(object, IID_IVeltorProtHandler);
    unsigned short count = 0;
    ACCPT_T* table = nullptr;
    ASSERT_EQ(client->GetPrefAPHosts(&count, &table), KOVA_S_OK);
    std::vector<unsigned> ports;
    for (int i = 0; i < count; ++i) {
      ports.push_back(table[i].value);
      EXPECT_TRUE(IsEqualIID(*table[i].protocol, UPID_UDP));
    }
    EXPECT_EQ(ports, c.ports);
    IID a{}, b{};
    char* name = nullptr;
    client->GetAPClientProtID(&a);
    handler->GetProtID(&b, &name);
    delete[] name;
    EXPECT_TRUE(IsEqualIID(a, c.protocol) && IsEqualIID(b, c.protocol));
    EXPECT_EQ(client->SetupFreeAP(nullptr, nullptr), KOVA_E_NOTIMPL);

    for (size_t size : {23u, 24u, 1500u}) {
      veltor::test::LentLayer layer(Bytes(size, 0), c.protocol);
      veltor::test::CountedParseContext context;
      DISPOSITION_CODE_T disposition = DC_LOOKUP_AP;
      const long hr = handler->GenerateParse(&layer, &disposition, &context);
      if (size < 24) {
        EXPECT_EQ(hr, 0x80000007);
        continue;
      }
      EXPECT_EQ(hr, KOVA_S_OK);
      EXPECT_EQ(disposition, DC_LAST_LAYER);
      int header = 0;
      context.GetHeaderLength(&header);
      EXPECT_EQ(header, static_cast<int>(size));
    }
  }
}

TEST_F(FlowDecoders, HandlerReleasesItsSiteAtDetach) {
  auto plugin = Query<IVeltorPlugin>(library.Make(CLSID_PI_NETFLOW), IID_IVeltorPlugin);
  const unsigned before = site->AddRef();
  site->Release();
  ASSERT_EQ(plugin->AttachSite(site), KOVA_S_OK);
  plugin->DetachSite();
  const unsigned after = site->AddRef();
  site->Release();
  EXPECT_EQ(after, before);
  EXPECT_TRUE(site->Logged("Attached site to NetFlow Protocol Plugin"));
}

TEST_F(FlowDecoders, GroupsDefineTheirMetersAndTheSourcesGroupInstallsItsKeyLabels) {
  struct Case {
    IID clsid;
    const char* name;
    unsigned short meters;
    unsigned short topN;
  };
  for (const Case& c : {Case{CLSID_PI_NETFLOWGEN, "FlowGens", 16, 20}, Case{CLSID_PI_NETFLOWINTF, "FlowIntfs", 7, 50}}) {
    auto group = Query<IVeltorCounterGroupHost>(library.Make(c.clsid), IID_IVeltorCounterGroupHost);
    unsigned short count = 0, topN = 0;
    VARDEFS_T* defs = nullptr;
    ASSERT_EQ(group->GetVariableDefs(&count, &defs), KOVA_S_OK);
    ASSERT_EQ(count, c.meters);
    for (unsigned i = 0; i < count; ++i) EXPECT_EQ(defs[i].index, i);
    char* name = nullptr;
    group->get_Name(&name);
    EXPECT_STREQ(name, c.name);
    delete[] name;
    group->get_TopNCount(&topN);
    EXPECT_EQ(topN, c.topN);
    char* table = nullptr;
    EXPECT_EQ(group->get_TrafTableName(&table), KOVA_E_NOTIMPL);
  }
  auto intf = Query<IVeltorCounterGroupHost>(library.Make(CLSID_PI_NETFLOWINTF), IID_IVeltorCounterGroupHost);
  EXPECT_EQ(intf->LoadInitialData(site), KOVA_E_NOTIMPL);

  // The built NBMAP.SQT is a key database the engine reads: a KEYS table of labels.
  auto gens = Query<IVeltorCounterGroupHost>(library.Make(CLSID_PI_NETFLOWGEN), IID_IVeltorCounterGroupHost);
  EXPECT_EQ(gens->LoadInitialData(site), KOVA_S_OK);
  const std::string nbmap = std::string(VELTOR_PLUGIN_DIR) + "/data/NBMAP.SQT";
  EXPECT_TRUE(site->Logged("NBAR: SUCCESS Set persistent key label database with " + nbmap));
  EXPECT_EQ(veltor::test::CommandOutput("sqlite3 " + nbmap + " \"SELECT UserLabel FROM KEYS WHERE Key='3:80'\""),
            "http\n");
  site->dataDir = dir.path();
  EXPECT_EQ(gens->LoadInitialData(site), KOVA_S_OK);
  EXPECT_TRUE(site->Logged("NBAR: ERROR   Set persistent key label database with " + dir.path() + "/NBMAP.SQT"));
}

TEST(FlowKeys, SessionKeysAreWrittenByteForByte) {
  using namespace flowkeys;
  const uint32_t client = IP4("10.0.0.5"), server = IP4("192.168.1.10"), exporter = IP4("192.168.0.254");
  struct Case {
    KeyOptions options;
    bool reverse;
    const char* key;
    FLOW_DIR_T direction;
  };
  const KeyOptions plain{}, http{false, false, true, false, false}, merged{false, true, false, false, false},
      ipdr{true, false, false, false, false};
  for (const Case& c : {
           Case{plain, false, "06C:0A.00.00.05:p-D431_C0.A8.01.0A:p-0050_C0.A8.00.FE_00000002_00000003", 0},
           Case{plain, true, "06C:0A.00.00.05:p-D431_C0.A8.01.0A:p-0050_C0.A8.00.FE_00000002_00000003", 1},
           Case{http, false, "06C:0A.00.00.05:p-FFFF_C0.A8.01.0A:p-0050_C0.A8.00.FE_00000002_00000003", 0},
           Case{http, true, "06C:0A.00.00.05:p-FFFF_C0.A8.01.0A:p-0050_C0.A8.00.FE_00000002_00000003", 1},
           Case{merged, false, "06C:0A.00.00.05:p-D431_C0.A8.01.0A:p-0050_00.00.00.00_00000000_00000000", 0},
           Case{ipdr, false, "06G:0A.00.00.05:p-D431_C0.A8.01.0A:p-0050_C0.A8.00.FE", 0},
       }) {
    char key[kKeyScratchSize];
    FLOW_DIR_T direction = 9;
    // The reverse record reports the same conversation from the server, with its interfaces swapped.
    if (c.reverse)
      MakeSessionKey_Bi(key, c.options, 6, server, 80, client, 54321, exporter, 3, 2, &direction);
    else
      MakeSessionKey_Bi(key, c.options, 6, client, 54321, server, 80, exporter, 2, 3, &direction);
    EXPECT_STREQ(key, c.key);
    EXPECT_EQ(direction, c.direction) << c.key;
  }
  char key[kKeyScratchSize];
  FLOW_DIR_T direction = 9;
  // Equal ports: the lower address first.
  MakeSessionKey_Bi(key, plain, 17, server, 500, client, 500, exporter, 2, 3, &direction);
  EXPECT_STREQ(key, "11C:0A.00.00.05:p-01F4_C0.A8.01.0A:p-01F4_C0.A8.00.FE_00000003_00000002");
  EXPECT_EQ(direction, 1u);
  EXPECT_EQ(std::strlen(key), size_t(kIPv4KeyLength));

  unsigned char a6[16] = {0x20, 0x01, 0x0d, 0xb8}, b6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  char key6[256];
  ASSERT_TRUE(MakeSessionKey_IPv6_Bi(key6, sizeof key6, plain, 6, a6, 443, b6, 50000, exporter, 1, 2, &direction));
  EXPECT_EQ(std::strlen(key6), size_t(kIPv6KeyLength));
  EXPECT_EQ(std::string(key6).substr(0, 40), "06D:20010DB8000000000000000000000001:p-C");
  EXPECT_EQ(MakeSessionKey_IPv6_Bi(key6, 113, plain, 6, a6, 443, b6, 50000, exporter, 1, 2, &direction), nullptr);
  MakeSessionKey_Nat(key, ipdr, 6, client, 54321, server, 80, exporter, IP4("10.9.9.9"), 1024, nullptr);
  EXPECT_STREQ(key, "06E:0A.00.00.05:p-D431_C0.A8.01.0A:p-0050_C0.A8.00.FE_0A.09.09.09:p-0400");

  EXPECT_STREQ(MakeIntfKey(key, exporter, 3), "C0.A8.00.FE_00000003");
  EXPECT_STREQ(MakeSubnetKey(key, IP4("10.1.2.3"), 20), "0A.01.00.00/14");
  const unsigned char mac[6] = {0, 0x1b, 0x21, 0x0a, 0x0b, 0x0c};
  EXPECT_STREQ(FormatMAC(mac, key), "00:1B:21:0A:0B:0C");
}

// The v9 record and sampling-rate prints: right-aligned columns of fixed widths, IPv6 ends in 40.
TEST(FlowPrints, V9RecordsAndSamplingRatesPrintTheirColumns) {
  nf9_record r{};
  r.exporter = 0xC0A800FE, r.srcaddr = 0x0A000001, r.dstaddr = 0x0A090807;
  r.srcport = 5000, r.dstport = 53, r.protocol = 17, r.direction = 1, r.input = 2, r.output = 3;
  r.inBytes = 1500, r.inPackets = 3, r.outBytes = 99, r.outPackets = 9;
  testing::internal::CaptureStdout();
  PrintV9Record(stdout, r);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "     192.168.0.254  17   1          10.0.0.1  5000          10.9.8.7    53           2           3"
            "          1500             3\n");

  nf9_record v6{};
  v6.exporter = 0xC0A800FE, v6.present = kHasSrc | kHasDst | kHasIPv6, v6.protocol = 6;
  inet_pton(AF_INET6, "2001:db8::1", v6.srcIPv6);
  inet_pton(AF_INET6, "2001:db8::2", v6.dstIPv6);
  testing::internal::CaptureStdout();
  PrintV9Record(stdout, v6);
  const std::string line = testing::internal::GetCapturedStdout();
  EXPECT_EQ(line.size(), 18u + 4 + 4 + 2 * (40 + 6) + 2 * 12 + 2 * 14 + 1) << line;
  EXPECT_NE(line.find(std::string(40 - 11, ' ') + "2001:db8::1     0"), std::string::npos) << line;

  std::map<uint32_t, SamplingRate> rates;
  rates[0xC0A800FE].rate = 100;
  rates[0x0A000001].rate = -1;
  testing::internal::CaptureStdout();
  PrintSamplingRates(stdout, rates);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "---- Sampling Rates -----\n Router  167772161   SamplingRate   -1\n"
            " Router  3232235774   SamplingRate   100\n");
}

TEST(FlowHelpers, RunningCountersBecomeDeltasAndTheCheckerReportsEachChangeOnce) {
  CRunningToDelta deltas(300, 900);
  EXPECT_EQ(deltas.add_sample("k", 100, 10, 1000, 1), std::make_pair(0L, 0L));
  EXPECT_EQ(deltas.add_sample("k", 150, 12, 1010, 2), std::make_pair(2L, 50L));
  EXPECT_EQ(deltas.add_sample("k", 40, 5, 1020, 3), std::make_pair(0L, 0L));
  EXPECT_EQ(deltas.add_sample("k", 50, 6, 1030, 2), std::make_pair(0L, 0L));  // an older mark
  deltas.add_sample("other", 1, 1, 5000, 1);  // purges "k", not refreshed for over 300 s
  EXPECT_EQ(deltas.size(), 1u);

  veltor::test::TempDir dir;
  const std::string file = dir.path() + "/policy.xml";
  veltor::test::WriteFile(file, "a");
  CPeriodicFileModifyChecker checker(file, 60);
  EXPECT_FALSE(checker.IsTimeToExecute(1000));
  EXPECT_FALSE(checker.IsTimeToExecute(1030));
  EXPECT_FALSE(checker.IsTimeToExecute(1060));
  const timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 100, 0}};
  utimensat(AT_FDCWD, file.c_str(), later, 0);
  EXPECT_TRUE(checker.IsTimeToExecute(1130));
  EXPECT_FALSE(checker.IsTimeToExecute(1190));
  EXPECT_FALSE(CPeriodicFileModifyChecker(file, 0).IsTimeToExecute(1000));

  veltor::test::WriteFile(dir.path() + "/incoming_7_homeas.txt", "1\n");
  veltor::test::WriteFile(dir.path() + "/incoming_12_homeas.txt", "1\n");
  std::string pattern;
  EXPECT_EQ(LatestDataFile(dir.path(), "homeas.txt", &pattern), dir.path() + "/incoming_12_homeas.txt");
  EXPECT_EQ(LatestDataFile(dir.path(), "other.txt", &pattern), "");
}

// A table of datagrams: what Count answers and what reaches the engine.
TEST_F(FlowDecoders, DatagramsAreMeteredOrDropped) {
  ASSERT_TRUE(Attach(""));
  const Record5 web{"10.0.0.5", "192.168.1.10", 54321, 80, 6, 3, 1500};
  std::vector<Record5> thirty(30, web);
  Bytes full = V5(thirty);
  ASSERT_EQ(full.size(), 1464u);
  Bytes shortByOne(full.begin(), full.end() - 1);
  Bytes seven = V5({web});
  seven[1] = 7;
  struct Case {
    const char* name;
    Bytes payload;
    long result;
    long totalBytes;  // -1: no totals update
    const char* lastError;
  };
  for (const Case& c : std::vector<Case>{
           {"v5 sampled", V5({web}, 0x4064), 0, 150000, ""},
           {"v5 thirty records", full, 0, 30 * 1500, ""},
           {"v5 one byte short", shortByOne, 1, -1, "Netflow 5 packet appears to be truncated\n"},
           {"v5 no records", V5({}), 0, 0, ""},
           {"v1", V1({web}), 0, 1500, ""},
           {"version 7", seven, KOVA_E_FAIL, -1, "Expecting Netflow Version 5 9 10 packet\n"},
           {"23 bytes", Bytes(23, 0), KOVA_E_FAIL, -1, "Incorrect or short Netflow  Header \n"},
           {"24-byte v5", V5({}), 0, 0, ""},
       }) {
    engine.Clear();
    EXPECT_EQ(Count("192.168.0.254", c.payload), c.result) << c.name;
    const auto totals = engine.Of(GUID_GROUP_AGGREGATES, "TOTALBW");
    if (c.totalBytes < 0) {
      EXPECT_TRUE(totals.empty()) << c.name;
      EXPECT_TRUE(engine.updates.empty()) << c.name;
    } else {
      ASSERT_EQ(totals.size(), 1u) << c.name;
      EXPECT_EQ(totals[0]->meters[0].second, c.totalBytes) << c.name;
      EXPECT_EQ(totals[0]->hashWord, kKeyTotalBW.hashWord);
      // The sources group: records, bytes and the datagram's length.
      const long length = static_cast<long>(c.payload.size());
      EXPECT_EQ(engine.Total(GUID_GROUP_FLOWGENS, "C0.A8.00.FE", 1), length) << c.name;
    }
    EXPECT_TRUE(engine.unexpected.empty()) << c.name << ": " << engine.unexpected.front();
  }
  // The sampled record: x100 on both counts, for both hosts.
  engine.Clear();
  Count("192.168.0.254", V5({web}, 0x4064));
  EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, "0A.00.00.05", 0), 150000);
  EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, "C0.A8.01.0A", 3), 300);
  EXPECT_EQ(engine.Total(GUID_GROUP_FLOWINTFS, "C0.A8.00.FE_00000002", 1), 150000);
  EXPECT_EQ(engine.datagrams, 1 + 30 + 1 + 1);  // one per record metered, over the whole table
  // The exporter's feed types, as versions arrive.
  EXPECT_EQ(engine.attributes.front(), "C0.A8.00.FE netflow.feed_type=NFv5");
}

TEST_F(FlowDecoders, ExporterThatLiesAboutItsCountIsSaidAtWarnFirstAndEveryThousandth) {
  ASSERT_TRUE(Attach(""));
  Bytes lying = V5({{"10.0.0.1", "10.0.0.2", 1, 2, 17, 1, 100}}, 0, 5);
  for (int i = 0; i < 1001; ++i) EXPECT_EQ(Count("192.168.0.254", lying), 1);
  int lines = 0;
  for (const std::string& line : site->logs)
    lines += line.rfind("5 [FLOWDECODERS] Netflow 5 datagram from 192.168.0.254 truncated: count=5 length=72", 0) == 0;
  EXPECT_EQ(lines, 2);
  EXPECT_TRUE(engine.updates.empty());
}

TEST_F(FlowDecoders, RecordsMeterHostsApplicationsAndFlows) {
  // Merges off, so that flows end; TCP ends on FIN or RST, not on the SYN every record carries.
  ASSERT_TRUE(Attach("<MergeHTTP>false</MergeHTTP><MergeHTTPS>false</MergeHTTPS><MergeDNS>false</MergeDNS>"
                     "<MergeMultipleSources>false</MergeMultipleSources><MeterTCPConnections>true</MeterTCPConnections>"));
  const char* key = "06C:0A.00.00.05:p-D431_C0.A8.01.0A:p-0050_C0.A8.00.FE_00000002_00000003";
  struct Case {
    uint8_t flags;
    bool terminated;
  };
  for (const Case& c : {Case{0x1A, false}, Case{0x1B, true}, Case{0x16, true}}) {
    engine.Clear();
    Count("192.168.0.254", V5({{"10.0.0.5", "192.168.1.10", 54321, 80, 6, 3, 1500, c.flags}}));
    EXPECT_EQ(engine.Count("TerminateFlow"), c.terminated ? 1 : 0) << int(c.flags);
  }
  EXPECT_EQ(engine.OpTotal("UpdateFlow2", key, 0), 1500);
  EXPECT_EQ(engine.OpTotal("UpdateFlow2", key, 2), 3);
  EXPECT_EQ(engine.OpTotal("AddFlowRecord", key, 0), 1500);
  EXPECT_EQ(engine.OpTotal("SetFlowDuration", key, 0), 5000);
  EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, "0A.00.00.05", 10), 1);  // SYN and ACK
  EXPECT_EQ(engine.Total(GUID_GROUP_APPS, "p-0050", 0), 1500);
  // The reply is the same flow, on its other side.
  engine.Clear();
  Count("192.168.0.254", V5({{"192.168.1.10", "10.0.0.5", 80, 54321, 6, 2, 800, 0x10, 3, 2}}));
  EXPECT_EQ(engine.OpTotal("UpdateFlow2", key, 1), 800);
  EXPECT_EQ(engine.OpTotal("UpdateFlow2", key, 3), 2);
  EXPECT_EQ(engine.OpTotal("AddFlowRecord", key, 1), 800);

  engine.Clear();
  Count("192.168.0.254", V5({{"10.0.0.1", "10.0.0.2", 0, 0, 1, 1, 84}, {"10.0.0.1", "10.0.0.2", 0, 0, 89, 1, 84}}));
  EXPECT_EQ(engine.Total(GUID_GROUP_APPS, "icmp", 0), 84);
  EXPECT_EQ(engine.Totals(GUID_GROUP_APPS, 0).size(), 1u);  // OSPF updates no application
  EXPECT_EQ(engine.Total(GUID_GROUP_NETWORK_LAYER, "59", 0), 84);
}

TEST_F(FlowDecoders, OptionsShapeTheMetering) {
  const Record5 one{"10.1.1.1", "8.8.8.8", 5000, 53, 17, 1, 100};
  const Record5 inside{"10.1.1.1", "10.1.1.2", 5000, 53, 17, 1, 100};
  struct Case {
    const char* settings;
    std::vector<Record5> records;
    long totalBytes;
  };
  for (const Case& c : std::vector<Case>{
           {"<FilterHostsExclude>10.1.1.1</FilterHostsExclude>", {one}, 100},
           {"<FilterHostsExclude>10.1.1.1,10.1.1.2,not-an-address</FilterHostsExclude>", {inside}, 0},
           {"<FilterHostsInclude>8.8.8.8</FilterHostsInclude>", {one, inside}, 100},
           // An include list passes nothing of a family it names nothing of, nor anything when it names nothing.
           {"<FilterHostsInclude>fd00::8</FilterHostsInclude>", {one, inside}, 0},
           {"<FilterHostsInclude>8.8.8.8.8</FilterHostsInclude>", {one}, 0},
           {"<FilterHostsExclude>fd00::8</FilterHostsExclude>", {one}, 100},
           {"<FilterFlowASNInclude>65001</FilterFlowASNInclude>", {one}, 0},
           {"<FilterAppsInclude>53</FilterAppsInclude>", {one, {"1.1.1.1", "2.2.2.2", 1, 2, 6, 1, 100}}, 100},
           {"<FilterInterfacesInclude>192.168.0.254_2</FilterInterfacesInclude>", {one}, 100},
           {"<FilterInterfacesExclude>C0.A8.00.FE_00000002,C0.A8.00.FE_00000003</FilterInterfacesExclude>", {one}, 0},
           {"<AddL2AccountingBytes>14</AddL2AccountingBytes>", {{"1.1.1.1", "2.2.2.2", 1, 2, 6, 10, 1000}}, 1140},
           {"<CheckPacketsForCorruption>true</CheckPacketsForCorruption>", {{"1.1.1.1", "2.2.2.2", 1, 2, 6, 1, 20}}, 0},
           {"<CheckPacketsForCorruption>true</CheckPacketsForCorruption>",
            {{"1.1.1.1", "2.2.2.2", 1, 2, 6, 1, 200, 0, 4, 4}},
            0},
           {"<CheckPacketsForCorruption>true</CheckPacketsForCorruption>", {{"1.1.1.1", "2.2.2.2", 1, 2, 6, 2, 200}}, 200},
       }) {
    ASSERT_TRUE(Attach(c.settings)) << c.settings;
    engine.Clear();
    Count("192.168.0.254", V5(c.records));
    EXPECT_EQ(engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 0), c.totalBytes) << c.settings;
  }
  EXPECT_TRUE(site->Logged("Router 192.168.0.254: Ignoring corrupt record byte=20 pkt=1 sysuptime_from=90000 to=95000"));
  EXPECT_TRUE(site->Logged("FilterHostsExclude : not an IPv4 or IPv6 address, ignored: not-an-address"));
}

TEST_F(FlowDecoders, PolicyConflictsAndBadFilesRefuseTheSite) {
  struct Case {
    std::string settings;
    bool attaches;
    const char* logged;
  };
  for (const Case& c : std::vector<Case>{
           {"<FilterHostsInclude>1.1.1.1</FilterHostsInclude><FilterHostsExclude>2.2.2.2</FilterHostsExclude>", false,
            "Cant have both include and exclude hosts  filter in netflow config"},
           {"<FilterInterfacesInclude>1.1.1.1_1</FilterInterfacesInclude>"
            "<FilterInterfacesExclude>1.1.1.1_2</FilterInterfacesExclude>",
            false, "Cant have both include and exclude interface filter in netflow config"},
           {"<FilterInterfacesInclude>1.1.1.1_1</FilterInterfacesInclude>"
            "<FilterInterfacePairInclude>1.1.1.1_2</FilterInterfacePairInclude>",
            false, "Cant have both exclude interface and PAIR"},
           {"<FilterFlowASNInclude>1</FilterFlowASNInclude><FilterFlowASNExclude>2</FilterFlowASNExclude>", false,
            "Cant have both include and exclude ASN filter in Netflow config"},
           {"<AllowRunningCounts>true</AllowRunningCounts>", false, "Failed to get InflightToken configuration"},
           {"<FilterInterfacesInclude>10.1.2_7,10.1.2.3_7</FilterInterfacesInclude>", true,
            "Added FilterInterfacesInclude by readable ip_ifindex=10.1.2.3_7 k=0A.01.02.03_00000007"},
           {"<FilterInterfacesInclude>10.1.2_7</FilterInterfacesInclude>", true,
            "FilterInterfacesInclude : Invalid interface supplied 10.1.2_7"},
           {"<ReloadConfigCheckSeconds>30</ReloadConfigCheckSeconds>", true,
            "CONFIGRELOAD: IGNORE. Minimum value must be 60 seconds, supplied input =  30"},
           {"<HomeASNumbers>0x10,010,10</HomeASNumbers>", true, "NETFLOW: HOME AS total number added = 3"},
           {"<AppMode>ipdr</AppMode>", true, "### IPDR Mode ### Processing type set to IPDR Mode"},
       }) {
    site->logs.clear();
    EXPECT_EQ(Attach(c.settings), c.attaches) << c.settings;
    EXPECT_TRUE(site->Logged(c.logged)) << c.settings;
  }
  site->inflightTokens = "2";
  EXPECT_FALSE(Attach("<AllowRunningCounts>true</AllowRunningCounts>"));
  site->inflightTokens = "1";
  EXPECT_TRUE(Attach("<AllowRunningCounts>true</AllowRunningCounts>"));
  // A file that does not parse refuses the meter, naming the file; the process goes on.
  veltor::test::WriteFile(site->PolicyPath(CLSID_PI_NETFLOWMETER), "<VeltorPluginConfiguration><Policy>");
  CKovaPtr<IKovaUnknown> object = library.Make(CLSID_PI_NETFLOWMETER);
  EXPECT_EQ(Query<IVeltorPlugin>(object, IID_IVeltorPlugin)->AttachSite(site), KOVA_E_FAIL);
  EXPECT_TRUE(site->Logged("XML Parsing error inside file '" + site->PolicyPath(CLSID_PI_NETFLOWMETER)));
}

TEST_F(FlowDecoders, ReloadAfterTheFileChangesAndTerminationFollowsTheMerges) {
  ASSERT_TRUE(Attach("<ReloadConfigCheckSeconds>60</ReloadConfigCheckSeconds>"));
  const Record5 fin{"10.0.0.5", "192.168.1.10", 54321, 80, 6, 3, 1500, 0x11};
  Count("192.168.0.254", V5({fin}));  // the checker's starting point
  EXPECT_EQ(engine.Count("TerminateFlow"), 0);  // merges on by default
  site->WritePolicy(CLSID_PI_NETFLOWMETER,
                    "<ReloadConfigCheckSeconds>60</ReloadConfigCheckSeconds><MergeHTTP>false</MergeHTTP>"
                    "<MergeHTTPS>false</MergeHTTPS><MergeDNS>false</MergeDNS>");
  const std::string path = site->PolicyPath(CLSID_PI_NETFLOWMETER);
  const timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 100, 0}};
  utimensat(AT_FDCWD, path.c_str(), later, 0);
  engine.now += 61;
  engine.Clear();
  Count("192.168.0.254", V5({fin}));
  EXPECT_TRUE(site->Logged("CONFIGREFRESH:  Reloaded configuration file"));
  EXPECT_EQ(engine.Count("TerminateFlow"), 1);
}

TEST_F(FlowDecoders, ShimNamesTheExporterWithoutChangingThePacket) {
  ASSERT_TRUE(Attach("<EnableShimTunnel>true</EnableShimTunnel>"));
  Bytes shim = {'V', 'E', 'L', 'T', 10, 9, 8, 7, 'L', 'N', 'S', 'M'};
  Bytes v5 = V5({{"1.1.1.1", "2.2.2.2", 1, 2, 17, 1, 100}});
  shim.insert(shim.end(), v5.begin(), v5.end());
  ExportDatagram datagram(ExportHeaders("192.168.0.254"), shim, UPID_NETFLOW);
  EXPECT_EQ(meter->Count(&engine, &datagram.layer), 0);
  EXPECT_EQ(engine.Total(GUID_GROUP_FLOWGENS, "0A.09.08.07", 0), 100);
  EXPECT_EQ(datagram.ip[12], 192);  // the IP header is left as received
  // Without the option the shim reads as an unknown version.
  ASSERT_TRUE(Attach(""));
  EXPECT_EQ(Count("192.168.0.254", shim), KOVA_E_FAIL);
}

TEST_F(FlowDecoders, FeedTypeNamesEveryVersionAnExporterSent) {
  ASSERT_TRUE(Attach(""));
  Count("127.0.0.1", V1({{"1.1.1.1", "2.2.2.2", 1, 2, 17, 1, 100}}));
  Count("127.0.0.1", V1({{"1.1.1.1", "2.2.2.2", 1, 2, 17, 1, 100}}));  // nothing new within 600 s
  Count("127.0.0.1", V5({{"1.1.1.1", "2.2.2.2", 1, 2, 17, 1, 100}}));  // a new version: at once
  ASSERT_EQ(engine.attributes.size(), 2u);
  EXPECT_EQ(engine.attributes[0], "7F.00.00.01 netflow.feed_type=NFv1");
  EXPECT_EQ(engine.attributes[1], "7F.00.00.01 netflow.feed_type=NFv1,NFv5");
  engine.now += 601;
  Count("127.0.0.1", V5({}));
  EXPECT_EQ(engine.attributes.size(), 3u);
}

}  // namespace

namespace {

// A dump written by one run is read back by the next one's attach and written again the same, field by
// field; a template line before any exporter line is not taken.
TEST_F(FlowDecoders, TemplateDumpOfOneRunIsReadBackByTheNext) {
  const std::string dump = dir.path() + "/TemplateDump-7.txt";
  veltor::test::WriteFile(dump,
                          "  ---- Template ID 300 -----\n"
                          "        1     1\t     4\t                 IN_BYTES\n"
                          "Dumped at Sun Dec 27 13:00:00 2026-000000\n"
                          "---- Templates for Router 10.0.0.1 Port 2055 -----\n"
                          "  ---- Received at unknown-timestamp -----\n"
                          "  ---- Template ID 256 -----\n"
                          "        1     8\t     4\t            IPV4_SRC_ADDR\n"
                          "        2    12\t     4\t            IPV4_DST_ADDR\n"
                          "  ---- Received at unknown-timestamp -----\n"
                          "  ---- Template ID 257 -----\n"
                          "        1 15611\t     2\t             Scope-System\n"
                          "Dumped at Sun Dec 27 13:00:00 2026-000000\n"
                          "---- Templates for Router 192.168.0.254 Port 0 -----\n"
                          "  ---- Received at unknown-timestamp -----\n"
                          "  ---- Template ID 258 -----\n"
                          "        1   999\t     8\t                  Unknown\n");
  ASSERT_TRUE(Attach("<AutoLoadPreviousTemplates>true</AutoLoadPreviousTemplates>"));
  std::remove(dump.c_str());
  meterPlugin->DetachSite();  // writes the store
  std::string written = veltor::test::ReadFile(dump);
  // The times differ; everything else is as it was read, the exporters in key order (port, then address).
  auto strip = [](const std::string& text) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Dumped at ", 0) != 0) out += line + "\n";
    return out;
  };
  EXPECT_EQ(strip(written),
            "---- Templates for Router 192.168.0.254 Port 0 -----\n"
            "  ---- Received at unknown-timestamp -----\n"
            "  ---- Template ID 258 -----\n"
            "        1   999\t     8\t                  Unknown\n"
            "---- Templates for Router 10.0.0.1 Port 2055 -----\n"
            "  ---- Received at unknown-timestamp -----\n"
            "  ---- Template ID 256 -----\n"
            "        1     8\t     4\t            IPV4_SRC_ADDR\n"
            "        2    12\t     4\t            IPV4_DST_ADDR\n"
            "  ---- Received at unknown-timestamp -----\n"
            "  ---- Template ID 257 -----\n"
            "        1 15611\t     2\t             Scope-System\n");
  EXPECT_NE(written.find("Dumped at "), std::string::npos);

  // Without a dump the attach says so and goes on.
  std::remove(dump.c_str());
  site->logs.clear();
  ASSERT_TRUE(Attach("<AutoLoadPreviousTemplates>true</AutoLoadPreviousTemplates>"));
  EXPECT_TRUE(site->Logged("FLOW: Error loading old template file"));
}

}  // namespace

namespace {

constexpr IID kTemplateChannel = {0x82374096, 0xABAD, 0x38AB, {0xB1, 0xC8, 0x8B, 0x76, 0x83, 0xF4, 0x40, 0xBD}};

Bytes Append(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A flowset or set: id, length, content.
Bytes Set(uint16_t id, const Bytes& content) {
  Bytes b(4, 0);
  Put16(b, 0, id);
  Put16(b, 2, static_cast<uint16_t>(4 + content.size()));
  return Append(b, content);
}

// A template record: id, field count and {type, length} pairs (an enterprise type carries number 9).
Bytes Template(uint16_t id, const std::vector<std::pair<uint16_t, uint16_t>>& fields) {
  Bytes b(4, 0);
  Put16(b, 0, id);
  Put16(b, 2, static_cast<uint16_t>(fields.size()));
  for (const auto& [type, length] : fields) {
    Bytes f(type & 0x8000 ? 8 : 4, 0);
    Put16(f, 0, type);
    Put16(f, 2, length);
    if (type & 0x8000) Put32(f, 4, 9);
    b.insert(b.end(), f.begin(), f.end());
  }
  return b;
}

// A data record of 4-byte numbers, in template order.
Bytes Numbers(const std::vector<uint32_t>& values) {
  Bytes b(4 * values.size(), 0);
  for (size_t i = 0; i < values.size(); ++i) Put32(b, 4 * i, values[i]);
  return b;
}

Bytes V9(const std::vector<Bytes>& sets, int count = -1, uint32_t sourceId = 0) {
  Bytes b(20, 0);
  Put16(b, 0, 9);
  Put16(b, 2, static_cast<uint16_t>(count < 0 ? sets.size() : count));
  Put32(b, 4, 100000);
  Put32(b, 8, 1700000000);
  Put32(b, 16, sourceId);
  for (const Bytes& s : sets) b = Append(b, s);
  return b;
}

Bytes IPFIX(const std::vector<Bytes>& sets, uint32_t domain = 0) {
  Bytes b(16, 0);
  Put16(b, 0, 10);
  Put32(b, 4, 1700000000);
  Put32(b, 12, domain);
  for (const Bytes& s : sets) b = Append(b, s);
  Put16(b, 2, static_cast<uint16_t>(b.size()));
  return b;
}

const std::vector<std::pair<uint16_t, uint16_t>> kFields = {{8, 4}, {12, 4}, {7, 4}, {11, 4}, {4, 4}, {1, 4}, {2, 4}};
Bytes Flow(const char* src, const char* dst, uint32_t bytes) {
  return Numbers({IP4(src), IP4(dst), 40000, 80, 6, bytes, 2});
}

// Templates, then data decoded with them; faults end the flowset (or the message) where they stand.
TEST_F(FlowDecoders, V9AndIPFIXRecordsAreDecodedWithTheirExportersTemplates) {
  ASSERT_TRUE(Attach(""));
  const Bytes tmpl = Set(0, Template(256, kFields));
  const Bytes data = Set(256, Append(Flow("10.0.0.1", "10.0.0.2", 1000), Flow("10.0.0.3", "10.0.0.4", 500)));
  struct Case {
    const char* name;
    std::vector<Bytes> datagrams;
    long totalBytes;  // of the last datagram
  };
  Bytes cut = Flow("1.1.1.1", "2.2.2.2", 9);
  cut.resize(cut.size() - 2);
  const Bytes ipfixTmpl = Set(2, Template(300, {{8, 4}, {12, 4}, {4, 1}, {1, 3}, {2, 5}, {32769, 4}}));
  Bytes ipfixRecord(4 + 4 + 1 + 3 + 5 + 4, 0);
  Put32(ipfixRecord, 0, IP4("10.1.0.1"));
  Put32(ipfixRecord, 4, IP4("10.1.0.2"));
  ipfixRecord[8] = 17;
  ipfixRecord[11] = 0x10;  // 3-byte 16 bytes... read as 0x000010
  ipfixRecord[16] = 3;     // 5-byte packets
  Put32(ipfixRecord, 17, 700);
  for (const Case& c : std::vector<Case>{
           {"template and data in one message", {V9({tmpl, data})}, 1500},
           {"data before its template", {V9({Set(0, Template(257, kFields))}), V9({data})}, 0},
           {"count smaller than the flowsets", {V9({tmpl, data, data}, 2)}, 1500},
           {"re-sent template with other fields", {V9({tmpl}), V9({Set(0, Template(256, {{8, 4}, {12, 4}, {1, 4}}))}),
                                                   V9({Set(256, Numbers({IP4("10.0.0.1"), IP4("10.0.0.2"), 64}))})},
            64},
           {"record past the flowset end", {V9({tmpl, Set(256, cut)})}, 0},
           {"IPFIX reduced sizes and an enterprise field", {IPFIX({ipfixTmpl, Set(300, ipfixRecord)}, 7)}, 16 + 700},
           {"IPFIX set of length 0 ends the message",
            {IPFIX({ipfixTmpl}, 8), IPFIX({Bytes{0, 0, 0, 0}, Set(300, ipfixRecord)}, 8)}, 0},
       }) {
    meterPlugin.Reset();
    meter.Reset();
    ASSERT_TRUE(Attach(""));
    for (const Bytes& d : c.datagrams) {
      engine.Clear();
      EXPECT_EQ(Count("192.168.0.254", d), 1) << c.name;
    }
    const auto totals = engine.Of(GUID_GROUP_AGGREGATES, "TOTALBW");
    ASSERT_EQ(totals.size(), 1u) << c.name;
    EXPECT_EQ(totals[0]->meters[0].second, c.totalBytes) << c.name;
  }
  // The IPFIX record's reverse bytes meter the reversed flow.
  meterPlugin.Reset();
  meter.Reset();
  ASSERT_TRUE(Attach(""));
  engine.Clear();
  Count("192.168.0.254", IPFIX({ipfixTmpl, Set(300, ipfixRecord)}, 7));
  EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, "0A.01.00.01", 0), 16 + 700);
  EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, "0A.01.00.02", 3), 3);
  EXPECT_TRUE(engine.unexpected.empty()) << engine.unexpected.front();
}

// Sampling from options data, and half the configured rate for a listed interface pair.
TEST_F(FlowDecoders, SamplingRatesComeFromOptionsDataOrTheConfiguration) {
  ASSERT_TRUE(Attach(""));
  Bytes options(6 + 4 + 4, 0);
  Put16(options, 0, 400);  // id
  Put16(options, 2, 4);    // scope length
  Put16(options, 4, 4);    // option length
  Put16(options, 6, 1);    // System
  Put16(options, 8, 4);
  Put16(options, 10, 34);
  Put16(options, 12, 4);
  Count("192.168.0.254", V9({Set(1, options), Set(400, Numbers({0, 10})), Set(0, Template(256, kFields)),
                             Set(256, Flow("10.0.0.1", "10.0.0.2", 100))}));
  EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, "0A.00.00.01", 0), 1000);
  // The exporter's key carries the rate learned, at most once a minute.
  const std::string attribute = "C0.A8.00.FE netflow.sampling_rate=10";
  EXPECT_EQ(std::count(engine.attributes.begin(), engine.attributes.end(), attribute), 1);
  Count("192.168.0.254", V9({Set(400, Numbers({0, 10}))}));
  EXPECT_EQ(std::count(engine.attributes.begin(), engine.attributes.end(), attribute), 1);
  engine.now += 61;
  Count("192.168.0.254", V9({Set(400, Numbers({0, 10}))}));
  EXPECT_EQ(std::count(engine.attributes.begin(), engine.attributes.end(), attribute), 2);

  meterPlugin.Reset();
  meter.Reset();
  ASSERT_TRUE(Attach("", "<SamplingRates><Rate router=\"192.168.0.254\" rate=\"100\" ingress_egress_interfaces=\"0\"/></SamplingRates>"));
  engine.Clear();
  Count("192.168.0.254", V9({Set(0, Template(256, kFields)), Set(256, Flow("10.0.0.1", "10.0.0.2", 100))}));
  EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, "0A.00.00.01", 0), 5000);
}

// A template that one instance receives reaches the other instance's meter through its broadcast and is
// stored there under the exporter key the message carries.
TEST_F(FlowDecoders, TemplatesReachTheOtherInstanceThroughTheirBroadcast) {
  ASSERT_TRUE(Attach(""));
  auto [otherPlugin, otherMeter, listener] = OtherInstance();

  const Bytes tmpl = Set(0, Template(256, kFields));
  Count("192.168.0.254", V9({tmpl}, -1, 42));
  ASSERT_EQ(engine.broadcasts.size(), 1u);
  const Bytes& m = engine.broadcasts[0];
  ASSERT_EQ(m.size(), 32 + tmpl.size());
  EXPECT_EQ(m[8], 9);
  uint64_t key;
  std::memcpy(&key, m.data() + 24, 8);
  EXPECT_EQ(key >> 32, 42u);
  EXPECT_EQ(static_cast<uint32_t>(key), htonl(IP4("192.168.0.254")));
  EXPECT_TRUE(std::equal(tmpl.begin(), tmpl.end(), m.begin() + 32));

  // Another channel is ignored; the template channel stores without broadcasting again.
  FlowEngine otherEngine;
  ExportDatagram data(ExportHeaders("192.168.0.254"), V9({Set(256, Flow("10.0.0.1", "10.0.0.2", 100))}, -1, 42),
                      UPID_NETFLOW);
  Bytes copy = m;
  EXPECT_EQ(listener->OnChannelMessage(CLSID_PI_NETFLOWMETER, static_cast<unsigned>(copy.size()), copy.data()), 0);
  otherMeter->Count(&otherEngine, &data.layer);
  EXPECT_EQ(otherEngine.Total(GUID_GROUP_HOSTS, "0A.00.00.01", 0), 0);
  EXPECT_EQ(listener->OnChannelMessage(kTemplateChannel, static_cast<unsigned>(copy.size()), copy.data()), 0);
  otherMeter->Count(&otherEngine, &data.layer);
  EXPECT_EQ(otherEngine.Total(GUID_GROUP_HOSTS, "0A.00.00.01", 0), 100);
  EXPECT_TRUE(otherEngine.broadcasts.empty());
  otherPlugin->DetachSite();
}

// A data set metered before the earlier datagram that brings its template (another slab context's, whose
// broadcast has not come in yet) waits for the engine's earlier broadcasts and is decoded with the template
// they bring; waits that bring nothing are not repeated within the same second.
TEST_F(FlowDecoders, DataBeforeItsTemplatesBroadcastWaitsForTheEarlierBroadcasts) {
  ASSERT_TRUE(Attach(""));
  auto [otherPlugin, otherMeter, listener] = OtherInstance();
  Count("192.168.0.254", V9({Set(0, Template(256, kFields))}, -1, 42));
  ASSERT_EQ(engine.broadcasts.size(), 1u);

  FlowEngine otherEngine;
  std::vector<Bytes> pending;  // the earlier slab's broadcasts, not yet handed over
  otherEngine.earlierBroadcasts = [&] {
    for (Bytes& m : pending) listener->OnChannelMessage(kTemplateChannel, static_cast<unsigned>(m.size()), m.data());
    pending.clear();
  };
  auto countOther = [&](uint32_t sourceId, uint32_t bytes) {
    ExportDatagram data(ExportHeaders("192.168.0.254"),
                        V9({Set(256, Flow("10.0.0.1", "10.0.0.2", bytes)), Set(256, Flow("10.0.0.1", "10.0.0.2", bytes))},
                           -1, sourceId),
                        UPID_NETFLOW);
    otherMeter->Count(&otherEngine, &data.layer);
  };
  // The template of another exporter came in; this one's is still on its way.
  pending = {engine.broadcasts[0]};
  countOther(42, 100);
  EXPECT_EQ(otherEngine.awaits, 1);
  EXPECT_EQ(otherEngine.Total(GUID_GROUP_HOSTS, "0A.00.00.01", 0), 200);
  // Known now: no wait.
  countOther(42, 100);
  EXPECT_EQ(otherEngine.awaits, 1);
  // A template that no earlier datagram brings: one wait, then none for the rest of the second.
  countOther(7, 100);
  countOther(7, 100);
  EXPECT_EQ(otherEngine.awaits, 2);
  otherEngine.now += 1;
  countOther(7, 100);
  EXPECT_EQ(otherEngine.awaits, 3);
  EXPECT_EQ(otherEngine.Total(GUID_GROUP_HOSTS, "0A.00.00.01", 0), 400);
  otherPlugin->DetachSite();
}

// Each instance meets the datagrams of its own slabs: a version one meets first reaches the others on the
// feed-type channel, and a label waits for the earlier datagrams and their news, so it names every version
// that came before it.
TEST_F(FlowDecoders, FeedTypeNamesTheVersionsOtherInstancesMet) {
  ASSERT_TRUE(Attach(""));
  auto [otherPlugin, otherMeter, listener] = OtherInstance();
  const Bytes tmpl = Set(0, Template(256, kFields));
  Count("192.168.0.254", V9({tmpl}));
  Count("192.168.0.254", V9({tmpl}));  // no news the second time
  ASSERT_EQ(engine.feedTypeNews.size(), 1u);
  EXPECT_EQ(engine.attributes, std::vector<std::string>{"C0.A8.00.FE netflow.feed_type=NFv9"});

  FlowEngine otherEngine;
  std::vector<Bytes> pending = engine.feedTypeNews;
  otherEngine.earlierBroadcasts = [&] {
    for (Bytes& m : pending) listener->OnChannelMessage(kFeedTypeChannel, static_cast<unsigned>(m.size()), m.data());
    pending.clear();
  };
  ExportDatagram ipfix(ExportHeaders("192.168.0.254"), IPFIX({Set(2, Template(256, kFields))}), UPID_NETFLOW);
  otherMeter->Count(&otherEngine, &ipfix.layer);
  EXPECT_EQ(otherEngine.awaits, 1);
  EXPECT_EQ(otherEngine.attributes, std::vector<std::string>{"C0.A8.00.FE netflow.feed_type=NFv9,IPFIX"});
  ASSERT_EQ(otherEngine.feedTypeNews.size(), 1u);
  // The first instance takes the news with its broadcasts; a message of another length is ignored.
  IVeltorChannelListener* own = nullptr;
  ASSERT_EQ(meter->QueryInterface(IID_IVeltorChannelListener, reinterpret_cast<void**>(&own)), KOVA_S_OK);
  Bytes bad(7, 0);
  EXPECT_EQ(own->OnChannelMessage(kFeedTypeChannel, static_cast<unsigned>(bad.size()), bad.data()), 0);
  Bytes& news = otherEngine.feedTypeNews[0];
  EXPECT_EQ(own->OnChannelMessage(kFeedTypeChannel, static_cast<unsigned>(news.size()), news.data()), 0);
  own->Release();
  engine.now += 601;
  Count("192.168.0.254", V9({tmpl}));
  EXPECT_EQ(engine.attributes.back(), "C0.A8.00.FE netflow.feed_type=NFv9,IPFIX");
  otherPlugin->DetachSite();
}

// Spoofed exporters cannot grow the store without bound: the least recently used exporter goes. One address
// holds no more than its share, under however many source ids it sends, and takes no other's room.
TEST_F(FlowDecoders, TemplateStoreIsBoundedByExportersAndByAddress) {
  ASSERT_TRUE(Attach(""));
  const Bytes tmpl = Set(0, Template(256, kFields));
  auto address = [](uint32_t n) { return "10.9." + std::to_string(n >> 8) + "." + std::to_string(n & 0xFF); };
  Count("192.168.0.254", V9({tmpl}, -1, 1));
  for (uint32_t n = 2; n <= 1025; ++n) Count(address(n).c_str(), V9({tmpl}, -1, 1));
  EXPECT_TRUE(site->Logged("Template store full (1024 exporters): dropped the templates of router 192.168.0.254"));
  engine.Clear();
  Count(address(5).c_str(), V9({Set(256, Flow("10.0.0.1", "10.0.0.2", 100))}, -1, 1));
  EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, "0A.00.00.01", 0), 100);
  engine.Clear();
  Count("192.168.0.254", V9({Set(256, Flow("10.0.0.1", "10.0.0.2", 100))}, -1, 1));
  EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, "0A.00.00.01", 0), 0);

  site->logs.clear();
  ASSERT_TRUE(Attach(""));
  Count("192.168.0.254", V9({tmpl}, -1, 1));
  for (uint32_t id = 2; id <= 1025; ++id) Count("10.9.9.9", V9({tmpl}, -1, id));
  EXPECT_FALSE(site->Logged("dropped the templates of router 192.168.0.254"));
  EXPECT_TRUE(site->Logged("Template 256 of router 10.9.9.9 key " + std::to_string(uint64_t{258} << 32 | htonl(IP4("10.9.9.9"))) +
                           " not kept: its address holds templates under 256 source ids or domains (templates refused so far: 1)"));
  for (const auto& [id, metered] : std::vector<std::pair<uint32_t, long>>{{1, 100}, {257, 100}, {258, 0}}) {
    engine.Clear();
    Count(id == 1 ? "192.168.0.254" : "10.9.9.9", V9({Set(256, Flow("10.0.0.1", "10.0.0.2", 100))}, -1, id));
    EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, "0A.00.00.01", 0), metered) << id;
  }
  // Templates of 16,000 fields: one whose records no datagram carries is refused whole; of those that fit,
  // the address keeps its share's worth, and its small templates still come.
  site->logs.clear();
  ASSERT_TRUE(Attach(""));
  Count("10.8.8.8", V9({Set(0, Template(300, std::vector<std::pair<uint16_t, uint16_t>>(16000, {1, 8})))}, -1, 1));
  EXPECT_TRUE(site->Logged("Template 300 of router 10.8.8.8 key " + std::to_string(uint64_t{1} << 32 | htonl(IP4("10.8.8.8"))) +
                           " not kept: its records are longer than a datagram carries (templates refused so far: 1)"));
  ASSERT_TRUE(Attach(""));
  for (uint16_t id = 301; id <= 305; ++id)
    Count("10.8.8.8", V9({Set(0, Template(id, std::vector<std::pair<uint16_t, uint16_t>>(16000, {1, 4})))}, -1, id));
  EXPECT_FALSE(site->Logged("Template 304 of router 10.8.8.8"));
  EXPECT_TRUE(site->Logged("Template 305 of router 10.8.8.8 key " + std::to_string(uint64_t{305} << 32 | htonl(IP4("10.8.8.8"))) +
                           " not kept: its address holds its share of the template store (templates refused so far: 1)"));
  Count("10.8.8.8", V9({tmpl}, -1, 1));
  engine.Clear();
  Count("10.8.8.8", V9({Set(256, Flow("10.0.0.1", "10.0.0.2", 100))}, -1, 1));
  EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, "0A.00.00.01", 0), 100);
}

// Every front-end queue takes a copy of a broadcast: a template the store refused is not broadcast (the other
// instances hold the same bounds), and the flowsets an address's templates come in are broadcast up to its
// budget of a packet second.
TEST_F(FlowDecoders, RefusedTemplatesAreNotBroadcastAndAnAddressHasABroadcastBudget) {
  ASSERT_TRUE(Attach(""));
  auto big = [](uint16_t id) { return Set(0, Template(id, std::vector<std::pair<uint16_t, uint16_t>>(16000, {1, 4}))); };
  for (uint16_t id = 301; id <= 305; ++id) Count("10.8.8.8", V9({big(id)}, -1, 1));
  EXPECT_TRUE(site->Logged("not kept: its address holds its share of the template store"));
  EXPECT_EQ(engine.broadcasts.size(), 4u);
  // Four more flowsets of 64,008 bytes fit the second's 512 KiB; the next ones wait for the next second.
  for (int i = 0; i < 6; ++i) Count("10.8.8.8", V9({big(301)}, -1, 1));
  EXPECT_EQ(engine.broadcasts.size(), 8u);
  EXPECT_TRUE(site->Logged("Template flowset of router 10.8.8.8 key " + std::to_string(uint64_t{1} << 32 | htonl(IP4("10.8.8.8"))) +
                           " not broadcast: the address used its broadcast budget of the second (flowsets not broadcast so far: 1)"));
  // Another address has its own budget.
  Count("192.168.0.254", V9({Set(0, Template(256, kFields))}, -1, 1));
  EXPECT_EQ(engine.broadcasts.size(), 9u);
  engine.now += 1;
  Count("10.8.8.8", V9({big(302)}, -1, 1));
  EXPECT_EQ(engine.broadcasts.size(), 10u);
}

}  // namespace

namespace {

// An egress record that repeats an ingress record of its flowset is not metered twice; the reverse
// direction of the flow, and a repeat in another flowset, are.
TEST_F(FlowDecoders, EgressTwinsInOneFlowsetAreIgnored) {
  ASSERT_TRUE(Attach(""));
  std::vector<std::pair<uint16_t, uint16_t>> fields = kFields;
  fields.push_back({61, 1});
  auto record = [](const char* src, const char* dst, uint8_t direction) {
    Bytes b = Flow(src, dst, 100);
    b.push_back(direction);
    return b;
  };
  Bytes flowset = Append(Append(record("10.0.0.1", "10.0.0.2", 0), record("10.0.0.1", "10.0.0.2", 1)),
                         record("10.0.0.2", "10.0.0.1", 1));
  Count("192.168.0.254", V9({Set(0, Template(256, fields)), Set(256, flowset)}));
  EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, "0A.00.00.01", 0), 200);
  EXPECT_TRUE(site->Logged("Ingress report from router=192.168.0.254 index=0"));
  EXPECT_TRUE(site->Logged("Egress  report from router=192.168.0.254 index=0"));
  engine.Clear();
  Count("192.168.0.254", V9({Set(256, record("10.0.0.1", "10.0.0.2", 1))}));
  EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, "0A.00.00.01", 0), 100);
}

// The dump follows the store soon after its first change (written by a thread of its own), then at most
// every few seconds, and at detach.
TEST_F(FlowDecoders, TemplateDumpIsWrittenWhenTheStoreChangesButNotOnEveryChange) {
  ASSERT_TRUE(Attach(""));
  const std::string dump = dir.path() + "/TemplateDump-7.txt";
  Count("192.168.0.254", V9({Set(0, Template(256, kFields))}));
  // Bounded: the writer comes at once, a loaded machine may keep it a while.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (veltor::test::ReadFile(dump).find("Template ID 256") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(veltor::test::ReadFile(dump).find("Template ID 256"), std::string::npos);
  Count("192.168.0.254", V9({Set(0, Template(257, kFields))}));
  EXPECT_EQ(veltor::test::ReadFile(dump).find("Template ID 257"), std::string::npos);
  meterPlugin->DetachSite();
  EXPECT_NE(veltor::test::ReadFile(dump).find("Template ID 257"), std::string::npos);
  // Only a regular file at the name is written: the run-state directory may be another account's.
  const std::string target = dir.path() + "/target";
  veltor::test::WriteFile(target, "kept\n");
  unlink(dump.c_str());
  ASSERT_EQ(symlink(target.c_str(), dump.c_str()), 0);
  ASSERT_TRUE(Attach(""));
  Count("192.168.0.254", V9({Set(0, Template(256, kFields))}));
  meterPlugin->DetachSite();
  EXPECT_EQ(veltor::test::ReadFile(target), "kept\n");
  EXPECT_TRUE(site->Logged("Dump Template DB Error Too many levels of symbolic links f=" + dump));
}

}  // namespace

namespace {

// A restarted meter that loads the previous run's dump meters a data-only export with its templates.
TEST_F(FlowDecoders, RestartedMeterMetersDataWithTheDumpedTemplates) {
  ASSERT_TRUE(Attach(""));
  Count("192.168.0.254", V9({Set(0, Template(256, kFields))}, -1, 3));
  meterPlugin->DetachSite();
  ASSERT_TRUE(Attach("<AutoLoadPreviousTemplates>true</AutoLoadPreviousTemplates>"));
  engine.Clear();
  Count("192.168.0.254", V9({Set(256, Flow("10.0.0.1", "10.0.0.2", 100))}, -1, 3));
  EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, "0A.00.00.01", 0), 100);
  // Under another source id the exporter is another one.
  engine.Clear();
  Count("192.168.0.254", V9({Set(256, Flow("10.0.0.1", "10.0.0.2", 100))}, -1, 4));
  EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, "0A.00.00.01", 0), 0);
}

}  // namespace

namespace {

// Static templates serve an exporter that sent none of its own; a long variable-length field (255 and two
// length bytes) keeps the fields behind it in place.
TEST_F(FlowDecoders, StaticTemplatesAndVariableLengthFields) {
  ASSERT_TRUE(Attach("", "<StaticTemplates><Template id=\"256\" name=\"fixed\"><Fields>8,12,7,11,4,1,2</Fields></Template>"
                         "<Template id=\"257\" name=\"bad\"><Fields>8,99999</Fields></Template>"
                         "<Template id=\"256\" name=\"dup\"><Fields>8</Fields></Template></StaticTemplates>"));
  EXPECT_TRUE(site->Logged("Unsupported attribute: 99999 in static template 257, bad"));
  EXPECT_TRUE(site->Logged("Duplicate templ id : in static template 256, dup"));
  // Default lengths: addresses and counts 4, ports 2, the protocol 1.
  Bytes record = Numbers({IP4("10.0.0.1"), IP4("10.0.0.2"), 0, 0, 0, 0});
  record.resize(21);
  Put16(record, 8, 40000);
  Put16(record, 10, 80);
  record[12] = 6;
  Put32(record, 13, 1000);
  Put32(record, 17, 2);
  struct Case {
    const char* name;
    std::vector<Bytes> datagrams;
    long totalBytes;
  };
  for (const Case& c : std::vector<Case>{
           {"data of a static template", {V9({Set(256, record)})}, 1000},
           {"a dropped static template", {V9({Set(257, record)})}, 0},
           {"an exporter with templates of its own", {V9({Set(0, Template(300, kFields))}), V9({Set(256, record)})}, 0},
       }) {
    ASSERT_TRUE(Attach("", "<StaticTemplates><Template id=\"256\" name=\"fixed\"><Fields>8,12,7,11,4,1,2</Fields>"
                           "</Template></StaticTemplates>"));
    for (const Bytes& d : c.datagrams) {
      engine.Clear();
      Count("192.168.0.254", d);
    }
    EXPECT_EQ(engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 0), c.totalBytes) << c.name;
  }

  const Bytes tmpl = Set(2, Template(310, {{8, 4}, {12, 4}, {1, 4}, {82, 65535}, {2, 4}}));
  for (size_t text : {5u, 300u}) {
    Bytes data = Numbers({IP4("10.5.0.1"), IP4("10.5.0.2"), 900});
    if (text < 255) {
      data.push_back(static_cast<unsigned char>(text));
    } else {
      data.insert(data.end(), {255, static_cast<unsigned char>(text >> 8), static_cast<unsigned char>(text)});
    }
    data.insert(data.end(), text, 'x');
    data = Append(data, Numbers({3}));
    ASSERT_TRUE(Attach(""));
    engine.Clear();
    Count("192.168.0.254", IPFIX({tmpl, Set(310, data)}, 11));
    EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, "0A.05.00.01", 0), 900) << text;
    EXPECT_EQ(engine.Total(GUID_GROUP_HOSTS, "0A.05.00.01", 3), 3) << text;
  }
}

// With router time stamps the flow's first and last come from the exporter's uptime clock.
TEST_F(FlowDecoders, RouterTimestampsPlaceTheFlowOnTheExportersClock) {
  ASSERT_TRUE(Attach("<UseRouterTimestamps>true</UseRouterTimestamps>"));
  Count("192.168.0.254", V5({{"10.0.0.1", "10.0.0.2", 40000, 80, 6, 2, 100}}));
  const Update* tv = nullptr;
  for (const Update& u : engine.updates)
    if (u.op == "SetFlowDurationTV") tv = &u;
  ASSERT_TRUE(tv);
  // Uptime 100000 at 1700000000: first 90000 and last 95000 are 10 and 5 seconds before.
  EXPECT_EQ(tv->meters, (std::vector<std::pair<int, long>>{{0, 1699999990}, {1, 0}, {2, 1699999995}, {3, 0}}));
  EXPECT_EQ(engine.Count("SetFlowDuration"), 0);
}

}  // namespace

namespace {

// A fixed-size data record: each value written big-endian in its field's length.
Bytes Record(const std::vector<std::pair<uint64_t, int>>& values) {
  Bytes b;
  for (const auto& [value, length] : values)
    for (int i = length - 1; i >= 0; --i) b.push_back(static_cast<unsigned char>(value >> (8 * i)));
  return b;
}

Bytes Text(const std::string& text, size_t length) {
  Bytes b(text.begin(), text.end());
  b.resize(length, 0);
  return b;
}

// In IPDR mode a NAT event record is reported on the NAT channel (and as a half-NAT edge) and not metered.
TEST_F(FlowDecoders, NATEventsAreReportedNotMetered) {
  ASSERT_TRUE(Attach("<AppMode>ipdr</AppMode><AddHalfNATEdge>true</AddHalfNATEdge>"));
  const Bytes tmpl = Set(0, Template(260, {{8, 4}, {225, 4}, {7, 2}, {227, 2}, {4, 1}, {230, 1}, {12, 4}, {11, 2}}));
  const Bytes event = Record({{IP4("10.0.0.5"), 4}, {IP4("203.0.113.7"), 4}, {40000, 2}, {1234, 2}, {6, 1}, {1, 1},
                              {0, 4}, {0, 2}});
  Count("192.168.0.254", V9({tmpl, Set(260, event)}));
  ASSERT_EQ(engine.backend.size(), 1u);
  EXPECT_TRUE(IsEqualIID(engine.backend[0].first, {0x6ECC7051, 0x616B, 0x4AD8, {0x91, 0xC7, 0x40, 0xBE, 0x8B, 0x39, 0x6A, 0x26}}));
  // The private source was exchanged with the public post-NAT one: A is the public end, B the private.
  Bytes expected(40, 0);
  const uint64_t ms = static_cast<uint64_t>(engine.now) * 1000;
  const unsigned char head[] = {0xC0, 0xA8, 0x00, 0xFE, 203, 0, 113, 7, 0xD2, 0x04, 0, 0, 10, 0, 0, 5, 0x40, 0x9C};
  std::memcpy(expected.data(), head, sizeof head);
  std::memcpy(expected.data() + 24, &ms, 8);
  expected[32] = 6;
  expected[33] = 1;
  EXPECT_EQ(engine.backend[0].second, expected);
  EXPECT_EQ(engine.edges, std::vector<std::string>{"192.168.0.254/10.0.0.5/40000/6/CREATE(1)/" + std::to_string(engine.now) +
                                                   " -> 203.0.113.7/1234"});
  EXPECT_EQ(engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 1), 0);
}

// PrintRecords: a line of right-aligned columns per record, and a line per NAT event, on standard output.
TEST_F(FlowDecoders, PrintRecordsWritesALinePerRecordAndNATEvent) {
  auto words = [](const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  };
  const std::string now = std::to_string(engine.now);
  ASSERT_TRUE(Attach("<PrintRecords>true</PrintRecords>"));
  testing::internal::CaptureStdout();
  Count("192.168.0.254", V5({{"10.0.0.1", "10.9.8.7", 5000, 53, 17, 3, 1500, 0x1B}}, 0x4064));
  const std::string record = testing::internal::GetCapturedStdout();
  EXPECT_EQ(words(record), (std::vector<std::string>{now, "5000", "192.168.0.254", "17", "10.0.0.1", "5000", "10.9.8.7",
                                                     "53", "2", "3", "0", "0", "1500", "3", "27", "100"}));
  // A v5 record's own counts, not yet multiplied. The widths: 12 duration, 18 exporter, 4 protocol, 18 + 6 per end, 12 per interface, 8 per AS, 14 for bytes
  // and packets, 4 flags, 10 sampling factor.
  EXPECT_EQ(record.size(), now.size() + 12 + 18 + 4 + 2 * (18 + 6) + 2 * 12 + 2 * 8 + 2 * 14 + 4 + 10 + 1) << record;

  ASSERT_TRUE(Attach("<AppMode>ipdr</AppMode><PrintRecords>true</PrintRecords>"));
  const Bytes tmpl = Set(0, Template(260, {{8, 4}, {225, 4}, {7, 2}, {227, 2}, {4, 1}, {230, 1}, {12, 4}, {11, 2}}));
  const Bytes event = Record({{IP4("10.0.0.5"), 4}, {IP4("203.0.113.7"), 4}, {40000, 2}, {1234, 2}, {6, 1}, {1, 1},
                              {0, 4}, {0, 2}});
  testing::internal::CaptureStdout();
  Count("192.168.0.254", V9({tmpl, Set(260, event)}));
  const std::vector<std::string> nat = words(testing::internal::GetCapturedStdout());
  ASSERT_EQ(nat.size(), 13u) << testing::PrintToString(nat);
  EXPECT_EQ(std::vector<std::string>(nat.begin(), nat.begin() + 5),
            (std::vector<std::string>{now, "NATEVENT", "CREATE(1)", "192.168.0.254", "6"}));
  // Source and its port, the destination, the post-NAT ends: the private and public ends as exchanged.
  EXPECT_EQ(std::vector<std::string>(nat.begin() + 5, nat.end()),
            (std::vector<std::string>{"203.0.113.7", "1234", "0.0.0.0", "0", "10.0.0.5", "40000", "0.0.0.0", "0"}));
}

// NBAR names label the application ids they came with; interface names label the exporter's interfaces.
TEST_F(FlowDecoders, NBARAndInterfaceNamesBecomeKeyLabels) {
  const std::vector<std::pair<uint16_t, uint16_t>> base = {{8, 4}, {12, 4}, {1, 4}, {2, 4}, {10, 4}};
  const Bytes flow = Record({{IP4("10.0.0.1"), 4}, {IP4("10.0.0.2"), 4}, {100, 4}, {1, 4}, {5, 4}});
  struct Case {
    const char* name;
    std::vector<std::pair<uint16_t, uint16_t>> extra;
    Bytes values;
    std::vector<std::string> labels;  // group initial, key, label
  };
  for (const Case& c : std::vector<Case>{
           {"selector id", {{95, 4}, {96, 8}, {94, 8}}, Append(Record({{0x03000050, 4}}), Append(Text("http", 8), Text("web", 8))),
            {"N 3:80 http"}},
           {"64-bit id", {{95, 8}, {96, 8}}, Append(Record({{0x0000000D00000050ull, 8}}), Text("bittorr", 8)),
            {"N 1:55834574928 bittorr", "N 3:55834574928 bittorr", "N 6:55834574928 bittorr",
             "N 13:55834574928 bittorr", "N d00000050 bittorr"}},
           {"interface name", {{82, 8}, {83, 8}}, Append(Text("Gi0/1", 8), Text("uplink", 8)), {"I C0.A8.00.FE_00000005 Gi0/1"}},
       }) {
    ASSERT_TRUE(Attach(""));
    engine.Clear();
    engine.keyInfos.clear();
    std::vector<std::pair<uint16_t, uint16_t>> fields = base;
    fields.insert(fields.end(), c.extra.begin(), c.extra.end());
    Count("192.168.0.254", V9({Set(0, Template(270, fields)), Set(270, Append(flow, c.values))}));
    std::vector<std::string> labels;
    for (const auto& info : engine.keyInfos)
      labels.push_back(std::string(IsEqualIID(info.group, GUID_GROUP_NBAR) ? "N " : IsEqualIID(info.group, GUID_GROUP_FLOWINTFS) ? "I " : "? ") +
                       info.key + " " + info.label);
    EXPECT_EQ(labels, c.labels) << c.name;
    EXPECT_EQ(engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 0), 100) << c.name;
  }
}

// The fields only templates carry meter their groups: prefixes by mask, next hops, VRFs, NBAR applications,
// user names and application ids, MAC addresses; in IPDR mode they tag the flow. A v5 record after them
// meters none of them.
TEST_F(FlowDecoders, TemplateFieldsMeterTheirGroups) {
  const std::vector<std::pair<uint16_t, uint16_t>> base = {{8, 4}, {12, 4}, {1, 4}, {2, 4}, {10, 4}, {4, 1}, {7, 2}, {11, 2}};
  const Bytes flow = Record({{IP4("10.0.0.1"), 4}, {IP4("10.9.8.7"), 4}, {100, 4}, {1, 4}, {5, 4}, {17, 1}, {5000, 2}, {53, 2}});
  const Bytes enterprise = Record({{25461, 4}});
  struct Expected {
    IID group;
    std::string key;
    int meter;
    long value;
  };
  struct Case {
    const char* name;
    std::string settings;
    std::vector<std::pair<uint16_t, uint16_t>> extra;
    Bytes values;
    std::vector<Expected> totals;
    std::vector<std::string> tags;
  };
  const std::string nameValue = "alice";
  for (const Case& c : std::vector<Case>{
           {"masks", "", {{9, 1}, {13, 1}}, Record({{24, 1}, {12, 1}}),
            {{GUID_GROUP_PREFIXES4, "10.0.0.0/24", 0, 100}, {GUID_GROUP_PREFIXES4, "10.0.0.0/24", 3, 1},
             {GUID_GROUP_PREFIXES4, "10.0.0.0/24", 4, 100}, {GUID_GROUP_PREFIXES4, "10.0.0.0/24", 1, 0},
             {GUID_GROUP_PREFIXES4, "10.0.0.0/12", 0, 100}, {GUID_GROUP_PREFIXES4, "10.0.0.0/12", 2, 100}},
            {}},
           {"next hops", "", {{15, 4}, {18, 4}}, Record({{IP4("192.0.2.1"), 4}, {IP4("198.51.100.1"), 4}}),
            {{GUID_GROUP_IP_NEXTHOPS, "C0.00.02.01", 0, 100}, {GUID_GROUP_BGP_NEXTHOPS, "C6.33.64.01", 0, 100}},
            {}},
           {"next hops off", "<MeterIPNextHop>false</MeterIPNextHop>", {{15, 4}}, Record({{IP4("192.0.2.1"), 4}}),
            {{GUID_GROUP_IP_NEXTHOPS, "C0.00.02.01", 0, 0}}, {}},
           {"VRF", "", {{234, 4}}, Record({{7, 4}}), {{GUID_GROUP_VRFS, "VRF:7", 0, 100}}, {}},
           {"NBAR application", "<MeterBothPorts>false</MeterBothPorts>", {{95, 4}}, Record({{0x03000050, 4}}),
            {{GUID_GROUP_NBAR, "3:80", 0, 100}, {GUID_GROUP_NBAR, "3:80", 3, 100}}, {}},
           {"MACs", "", {{56, 6}, {57, 6}}, Record({{0x001B210A0B0Cull, 6}, {0, 6}}),
            {{GUID_GROUP_MAC, "00:1B:21:0A:0B:0C", 0, 100}, {GUID_GROUP_MAC, "00:00:00:00:00:00", 1, 0}}, {}},
           {"user name and application id", "", {{346, 4}, {56701, 32}, {56702, 64}},
            Append(enterprise, Append(Text("web-app", 32), Text(nameValue, 64))),
            {{GUID_GROUP_USER_NAMES, "alice", 0, 100}, {GUID_GROUP_USER_NAMES, "alice", 5, 1},
             {GUID_GROUP_USER_NAMES, "alice", 2, 100}, {GUID_GROUP_APP_IDS, "web-app", 0, 100},
             {GUID_GROUP_APP_IDS, "web-app", 2, 100}},
            {}},
           {"IPDR tags", "<AppMode>ipdr</AppMode><CollectIPDRMAC>true</CollectIPDRMAC>",
            {{45, 4}, {13, 1}, {56, 6}, {346, 4}, {56702, 64}},
            Append(Record({{IP4("192.168.7.7"), 4}, {32, 1}, {0x001B210A0B0Cull, 6}}), Append(enterprise, Text(nameValue, 64))),
            {{GUID_GROUP_MAC, "00:1B:21:0A:0B:0C", 0, 0}},
            {"[natip]192.168.7.7", "[username]alice", "[mac]00:1B:21:0A:0B:0C"}},
       }) {
    SCOPED_TRACE(c.name);
    site->homeNetworks = {{IP4("10.0.0.0"), 0xFFFF0000u}};  // the source is home, the destination not
    ASSERT_TRUE(Attach(c.settings));
    engine.Clear();
    engine.tags.clear();
    std::vector<std::pair<uint16_t, uint16_t>> fields = base;
    fields.insert(fields.end(), c.extra.begin(), c.extra.end());
    // IPFIX, whose templates carry the enterprise numbers of the user name and application id fields.
    Count("192.168.0.254", IPFIX({Set(2, Template(271, fields)), Set(271, Append(flow, c.values))}));
    for (const Expected& e : c.totals) EXPECT_EQ(engine.Total(e.group, e.key, e.meter), e.value) << e.key << " " << e.meter;
    EXPECT_EQ(engine.tags, c.tags);

    // The texts of the record above stay its own.
    engine.Clear();
    Count("192.168.0.254", V5({{"10.0.0.1", "10.9.8.7", 5000, 53, 17, 1, 100}}));
    for (const IID& group : {GUID_GROUP_PREFIXES4, GUID_GROUP_IP_NEXTHOPS, GUID_GROUP_VRFS, GUID_GROUP_NBAR,
                             GUID_GROUP_USER_NAMES, GUID_GROUP_APP_IDS, GUID_GROUP_MAC})
      EXPECT_TRUE(engine.Totals(group, 0).empty());
  }
}

}  // namespace

// An end without an AS number is home when the newest home-prefix file holds its address: a text list of
// prefixes or a SQLite route database (made with the sqlite3 program). Without a readable file the end is
// not home by the AS rule; the file is looked for again with the home AS file.
TEST_F(FlowDecoders, HomePrefixFilesDecideTheHomeOfEndsWithoutAS) {
  if (veltor::test::CommandOutput("command -v sqlite3").empty()) GTEST_SKIP() << "sqlite3 is not available";
  const std::string data = dir.path() + "/data";
  ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
  site->dataDir = data;
  veltor::test::WriteFile(data + "/incoming_7_home.txt", "10.1.0.0/16\n8.8.8.0/24\n");
  veltor::test::WriteFile(data + "/incoming_12_home.txt", "network,asn\n10.1.0.0/16,65001\nnot a prefix\n\n");
  veltor::test::WriteFile(data + "/incoming_1_homeas.txt", "65001\n");
  veltor::test::CommandOutput("sqlite3 '" + data + "/incoming_5_routes.sqlite3' \"CREATE TABLE PREFIX_PATHS_V4 "
                              "(PREFIX TEXT, ASPATH TEXT); INSERT INTO PREFIX_PATHS_V4 VALUES "
                              "('8.0.0.0/8', '3356 15169'), ('8.8.0.0/16', '15169'), ('192.0.2.0/24', '64500')\"");
  veltor::test::WriteFile(data + "/incoming_1_broken.sqlite3", "not a database");
  const Record5 record{"10.1.1.1", "8.8.8.8", 5000, 53, 17, 1, 100};
  struct Case {
    const char* file;
    long meters[4];  // of AS 0: source outside, destination outside, source home, destination home
    const char* logged;
  };
  for (const Case& c : std::vector<Case>{
           {"", {100, 100, 0, 0}, nullptr},
           {"home.txt", {0, 100, 100, 0}, "HOMEPREFIXREFRESH: Moved to newer HomePrefixesFile=/incoming_12_home.txt"},
           {"routes.sqlite3", {100, 0, 0, 100}, "FLOW: loading home prefixes from sqlite3 /incoming_5_routes.sqlite3"},
           {"missing.txt", {100, 100, 0, 0}, "Glob cannot find any data files for use. Pattern=/incoming_*_missing.txt"},
           {"broken.sqlite3", {100, 100, 0, 0}, "FLOW: Error loading home prefixes file /incoming_1_broken.sqlite3: "},
       }) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(Attach(std::string("<MeterASN>true</MeterASN><HomeASNumbers>65001</HomeASNumbers>") +
                       "<HomePrefixesFile>" + c.file + "</HomePrefixesFile>"));
    engine.Clear();
    Count("192.168.0.254", V5({record}));
    for (int m = 0; m < 4; ++m) EXPECT_EQ(engine.Total(GUID_GROUP_ASNS, "0", m + 1), c.meters[m]) << "meter " << m + 1;
    if (c.logged) {
      std::string text = c.logged;
      text.insert(text.find('/'), data);
      EXPECT_TRUE(site->Logged(text)) << text;
    }
  }
  EXPECT_TRUE(site->Logged("FLOW: home prefixes file " + data + "/incoming_12_home.txt: skipped 2 lines that are not prefixes"));

  // A newer file is taken at the home files' next check, 1800 s on.
  ASSERT_TRUE(Attach("<MeterASN>true</MeterASN><HomeASNumbersFile>homeas.txt</HomeASNumbersFile>"
                     "<HomePrefixesFile>home.txt</HomePrefixesFile>"));
  Count("192.168.0.254", V5({record}));
  veltor::test::WriteFile(data + "/incoming_13_home.txt", "8.8.8.8/32\n");
  engine.now += 1801;
  engine.Clear();
  Count("192.168.0.254", V5({record}));
  EXPECT_EQ(engine.Total(GUID_GROUP_ASNS, "0", 1), 100);
  EXPECT_EQ(engine.Total(GUID_GROUP_ASNS, "0", 4), 100);
  EXPECT_TRUE(site->Logged("HOMEPREFIXREFRESH: Moved to newer HomePrefixesFile=" + data + "/incoming_13_home.txt"));
}

namespace {

// An IPv6 record: addresses in wire order, then ports, protocol, bytes, packets, direction and the enterprise
// number, as kIPv6Fields lays them out.
const std::vector<std::pair<uint16_t, uint16_t>> kIPv6Fields = {{27, 16}, {28, 16}, {7, 2}, {11, 2}, {4, 1},
                                                                {1, 4},   {2, 4},   {61, 1}, {346, 4}};
Bytes Flow6(const char* src, const char* dst, uint16_t srcPort, uint16_t dstPort, uint8_t protocol, uint32_t bytes,
            uint8_t direction, uint32_t enterprise = 0) {
  Bytes b(32);
  inet_pton(AF_INET6, src, b.data());
  inet_pton(AF_INET6, dst, b.data() + 16);
  return Append(b, Record({{srcPort, 2}, {dstPort, 2}, {protocol, 1}, {bytes, 4}, {1, 4}, {direction, 1},
                           {enterprise, 4}}));
}

// IPv6 records have no IPv4 addresses: the duplicate-egress test and the running counts keep their flows
// apart by their IPv6 addresses, in v9 and IPFIX alike.
TEST_F(FlowDecoders, IPv6RecordsAreKeyedByTheirIPv6Addresses) {
  struct Case {
    const char* name;
    std::vector<Bytes> records;
    long totalBytes;
  };
  const char *a = "fd00::1", *b = "fd00::2", *c = "fd00::3", *d = "fd00::4";
  for (const Case& k : std::vector<Case>{
           {"echo request and its reply, no ports",
            {Flow6(a, b, 0, 0, 58, 100, 0), Flow6(b, a, 0, 0, 58, 100, 1)}, 200},
           {"egress record of other hosts on the same ports",
            {Flow6(a, b, 40000, 80, 6, 100, 0), Flow6(c, d, 40000, 80, 6, 300, 1)}, 400},
           {"egress twin of an ingress record", {Flow6(a, b, 40000, 80, 6, 100, 0), Flow6(a, b, 40000, 80, 6, 100, 1)},
            100},
       }) {
    for (const bool ipfix : {false, true}) {
      meterPlugin.Reset();
      meter.Reset();
      ASSERT_TRUE(Attach(""));
      engine.Clear();
      Bytes flowset;
      for (const Bytes& r : k.records) flowset = Append(flowset, r);
      const Bytes tmpl = Set(ipfix ? 2 : 0, Template(256, kIPv6Fields));
      Count("192.168.0.254", ipfix ? IPFIX({tmpl, Set(256, flowset)}) : V9({tmpl, Set(256, flowset)}));
      EXPECT_EQ(engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 0), k.totalBytes)
          << k.name << (ipfix ? " (IPFIX)" : " (v9)");
    }
  }

  // Running counts: each flow's growth from its own last count. Sharing one key, the second flow's count
  // would read as the first's going back, and the first's next as growth from the second's.
  site->inflightTokens = "1";
  meterPlugin.Reset();
  meter.Reset();
  ASSERT_TRUE(Attach("<AllowRunningCounts>true</AllowRunningCounts>"));
  engine.Clear();
  Count("192.168.0.254", V9({Set(0, Template(256, kIPv6Fields)), Set(256, Flow6(a, b, 40000, 80, 6, 1000, 0, 2620)),
                             Set(256, Flow6(c, d, 40000, 80, 6, 400, 0, 2620)),
                             Set(256, Flow6(a, b, 40000, 80, 6, 1500, 0, 2620))}));
  EXPECT_EQ(engine.Total(GUID_GROUP_AGGREGATES, "TOTALBW", 0), 1000 + 400 + 500);
}

}  // namespace
