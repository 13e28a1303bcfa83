// Test plug-in libraries for the plug-in host, one source built into several libraries: the macro
// HOST_PLUGIN_SET picks the components. "groups": a counter group (variable count from the environment
// variable HOSTPLUGIN_COUNTER_VARS, default 3, with preset keys), a second component declaring the same
// group, and a protocol handler. "sessions": a session group with 4 variables and one whose volume cut-off
// fails. "listener": a plug-in that registers itself with its site as a channel listener and never takes
// itself off. "refuse": a plug-in that refuses its site with 0x80000002. "decoders": protocol handlers of
// Ethernet, IPv4, IPv6, TCP, UDP (each the access-point host of its protocol) and DNS (a client of UDP port
// 53), meters of their layers, a flow meter and a meter of a protocol nobody handles.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/pluginhost/tests/support/TestDecoders.h"
#include "sdk/KovaObject.h"
#include "sdk/VeltorEngine.h"
#include "sdk/VeltorPlugin.h"
#include "sdk/VeltorPluginMain.h"

// Builds one set of small plug-in components and registers them with the module that loads the
// library. TestPluginBase supplies the site handling and plug-in identity, while the group,
// decoder and meter templates take their names, identifiers and numbers from a derived class or a
// traits struct at compile time. Results go back through out pointers: texts are new heap copies,
// whereas variable and client tables are pointers to static arrays. VeltorRegisterComponents, at
// the end, is where the chosen set becomes visible to the host.
#define HOST_PLUGIN_groups 1
#define HOST_PLUGIN_sessions 2
#define HOST_PLUGIN_listener 3
#define HOST_PLUGIN_refuse 4
#define HOST_PLUGIN_decoders 5
// The extra macro level lets HOST_PLUGIN_SET expand before the paste: with groups it becomes
// HOST_PLUGIN_groups and then 1. Pasting directly would form HOST_PLUGIN_HOST_PLUGIN_SET. A set
// name without a number above counts as 0 in the #if tests, so no component block is compiled and
// the final #else fails to build for want of CRefuse.
#define HOST_PLUGIN_PICK2(set) HOST_PLUGIN_##set
#define HOST_PLUGIN_PICK(set) HOST_PLUGIN_PICK2(set)
#define HOST_SET HOST_PLUGIN_PICK(HOST_PLUGIN_SET)

namespace {

// Returns a new char array including the terminator, so "OK" takes three bytes. Ownership passes
// to whoever receives the pointer, and the text must not be null.
char* Fresh(const char* text) {
  size_t size = strlen(text) + 1;
  char* copy = new char[size];
  memcpy(copy, text, size);
  return copy;
}

// V is deduced from both arguments and they must agree. That is why callers write 60000u for an
// unsigned int, and name unsigned short explicitly where a plain literal would be deduced as int.
template <class V>
long Out(V* out, V value) {
  if (!out) return KOVA_E_POINTER;
  *out = value;
  return KOVA_S_OK;
}

// The null check comes before the copy is made, so a refused call allocates nothing. Some sets
// never call this, hence maybe_unused.
[[maybe_unused]] long Text(char** out, const char* text) {
  if (!out) return KOVA_E_POINTER;
  *out = Fresh(text);
  return KOVA_S_OK;
}

// What IVeltorProtHandler::GetProtID gives.
[[maybe_unused]] long ProtID(IID* protocol, char** name, const IID& id, const char* text) {
  // Both pointers are tested before either is written, so a failing call leaves the caller's
  // values as they were.
  if (!protocol || !name) return KOVA_E_POINTER;
  *protocol = id;
  *name = Fresh(text);
  return KOVA_S_OK;
}

// The IVeltorPlugin part every test component shares; the site is held with one reference.
template <class Derived>
class TestPluginBase : public CKovaObjectRootEx<CKovaSingleThreadModel>, public IVeltorPlugin, public IKovaClassFactory {
 public:
  long AttachSite(IVeltorContainer* site) override {
    if (!site) return KOVA_E_POINTER;
    // The new reference is taken before the old one is dropped. When the same site is attached
    // twice, its count goes up and then down and cannot reach zero in between.
    site->AddRef();
    DropSite();
    m_site = site;
    return KOVA_S_OK;
  }
  // Succeeds without a site as well, because DropSite skips a null pointer and clears the member
  // after releasing it.
  long DetachSite() override {
    DropSite();
    return KOVA_S_OK;
  }
  long GetPluginID(char** s, char** n, char** v, unsigned int* major, unsigned int* minor) override {
    // All five pointers are checked before the first copy is made, so an early return leaks no
    // text. The short name and name come from constants that every derived class must define.
    if (!s || !n || !v || !major || !minor) return KOVA_E_POINTER;
    *s = Fresh(Derived::kShortName);
    *n = Fresh(Derived::kName);
    *v = Fresh("Host Tests");
    *major = 2;
    *minor = 5;
    return KOVA_S_OK;
  }
  // Gives back the reference if the component is destroyed while still attached; after DetachSite
  // there is nothing left to release.
  ~TestPluginBase() override { DropSite(); }

 protected:
  void DropSite() {
    if (m_site) m_site->Release();
    // Clearing the pointer keeps a later detach or the destructor from releasing the same
    // reference again.
    m_site = nullptr;
  }
  IVeltorContainer* m_site = nullptr;
};

// The groups hand out this array itself, not a copy, and a count picks how many leading rows are
// used. A count of 3 covers bytes, packets and bps; 4 adds flows. Reordering the rows therefore
// changes what each group declares. The null texts give the host rows with a missing description
// or unit.
[[maybe_unused]] VARDEFS_T g_vars[] = {{0, 2, 10, 0, "bytes", "Total bytes", "Bytes"}, {1, 2, 10, 0, "packets", nullptr, "Packets"},
                      {2, 4, 5, 5, "bps", "Bit rate", nullptr},        {3, 2, 0, 0, "flows", "Flows", "Flows"},
                      {4, 5, 0, 0, "peak", "Peak", "Bytes"}};

#if HOST_SET == HOST_PLUGIN_groups
const IID CLSID_Counter = {0x7E570001, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
const IID CLSID_CounterTwin = {0x7E570001, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};
const IID CLSID_Handler = {0x7E570001, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x03}};
// Both counter components return this value from get_GUID, while their class identifiers differ in
// the last byte. The host thus meets two components that claim one group.
const IID GUID_Counter = {0x12345678, 0x9ABC, 0xDEF0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};
const IID UPID_Test = {0x7E570001, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x10}};

// Everything but the group name is the same for both derived classes, so the name shows which of
// the two declarations the host kept.
template <class Derived>
class CounterGroup : public TestPluginBase<Derived>, public IVeltorCounterGroupHost {
 public:
  long get_GUID(IID* guid) override { return Out(guid, GUID_Counter); }
  long get_Name(char** name) override { return Text(name, Derived::kGroupName); }
  long get_Description(char** description) override { return Text(description, "Test counter group"); }
  long get_EnableTopN(bool* enable) override { return Out(enable, true); }
  long get_TopNCount(unsigned short* count) override { return Out<unsigned short>(count, 25); }
  long get_BucketSizeMS(unsigned int* ms) override { return Out(ms, 60000u); }
  // One water mark is refused and the other answered, so the host meets both outcomes in one
  // group. SessionGroup does it the other way round, with a high mark of 4000 and no low mark.
  long get_TrackHiWater(unsigned int*) override { return KOVA_E_NOTIMPL; }
  long get_TrackLoWater(unsigned int* mark) override { return Out(mark, 100u); }
  long GetVariableDefs(unsigned short* count, VARDEFS_T** records) override {
    if (!count || !records) return KOVA_E_POINTER;
    // The environment is read on each call, so a test can change the count between loads. Text
    // without leading digits gives 0 through atoi, which declares a group with no variables.
    const char* wanted = getenv("HOSTPLUGIN_COUNTER_VARS");
    *count = static_cast<unsigned short>(wanted ? atoi(wanted) : 3);
    *records = g_vars;
    return KOVA_S_OK;
  }
  // A duplicate key and null texts: the second add of "200" is refused by the key database.
  long LoadInitialData(IVeltorContainer* site) override {
    site->AddKeyLabel(GUID_Counter, "100", "Continue", nullptr);
    site->AddKeyLabel(GUID_Counter, "200", "OK", "Success");
    // The results of these calls are dropped, so the refused duplicate does not turn the whole
    // load into a failure.
    site->AddKeyLabel(GUID_Counter, "200", "again", nullptr);
    return KOVA_S_OK;
  }
  long get_TrafTableName(char**) override { return KOVA_E_NOTIMPL; }
};

class CCounter : public CounterGroup<CCounter> {
 public:
  static constexpr const char* kShortName = "Counter";
  static constexpr const char* kName = "Test counter group";
  static constexpr const char* kGroupName = "Test traffic";
  BEGIN_KOVA_MAP(CCounter)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorCounterGroupHost)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()
};

class CCounterTwin : public CounterGroup<CCounterTwin> {
 public:
  static constexpr const char* kShortName = "Twin";
  static constexpr const char* kName = "Second declaration of the test group";
  static constexpr const char* kGroupName = "Twin traffic";
  BEGIN_KOVA_MAP(CCounterTwin)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorCounterGroupHost)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()
};

class CHandler : public TestPluginBase<CHandler>, public IVeltorProtHandler {
 public:
  static constexpr const char* kShortName = "Handler";
  static constexpr const char* kName = "Test protocol handler";
  BEGIN_KOVA_MAP(CHandler)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorProtHandler)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()
  long GetProtID(IID* protocol, char** name) override { return ProtID(protocol, name, UPID_Test, "TESTPROTO"); }
  // This handler only offers its identity; parsing is turned down without touching the arguments.
  long GenerateParse(IVeltorProtData*, DISPOSITION_CODE_T*, IVeltorParseContext*) override { return KOVA_E_NOTIMPL; }
};
#endif

#if HOST_SET == HOST_PLUGIN_sessions
const IID CLSID_Session = {0x7E570002, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
const IID CLSID_BadSession = {0x7E570002, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};
const IID GUID_Session = {0x7E570002, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x11}};
const IID GUID_BadSession = {0x7E570002, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x12}};

// The derived class supplies the group identifier and the cut-off. All other answers are shared,
// so a difference in how the host treats the two session groups comes from those and the plug-in
// names.
template <class Derived>
class SessionGroup : public TestPluginBase<Derived>, public IVeltorSessionGroupHost {
 public:
  long get_GUID(IID* guid) override { return Out(guid, Derived::Guid()); }
  long get_Name(char** name) override { return Text(name, "Test sessions"); }
  long get_Description(char** description) override { return Text(description, "Test session group"); }
  long get_EnableTopN(bool* enable) override { return Out(enable, false); }
  long get_TopNCount(unsigned short* count) override { return Out<unsigned short>(count, 0); }
  long get_BucketSizeMS(unsigned int* ms) override { return Out(ms, 5000u); }
  long get_TrackHiWater(unsigned int* mark) override { return Out(mark, 4000u); }
  long get_TrackLoWater(unsigned int*) override { return KOVA_E_NOTIMPL; }
  long GetVariableDefs(unsigned short* count, VARDEFS_T** records) override {
    // Four of the five rows in g_vars are declared, which leaves out peak.
    if (!count || !records) return KOVA_E_POINTER;
    *count = 4;
    *records = g_vars;
    return KOVA_S_OK;
  }
  long LoadInitialData(IVeltorContainer*) override { return KOVA_S_OK; }
  long get_TimeoutSecs(unsigned int* seconds) override { return Out(seconds, 120u); }
  long get_SessTableName(char**) override { return KOVA_E_NOTIMPL; }
  long get_EnableTrafficMonitor(bool* enable) override { return Out(enable, false); }
  long get_HandshakePackets(unsigned int* packets) override { return Out(packets, 3u); }
  long get_HandshakeTimeoutSecs(unsigned int* seconds) override { return Out(seconds, 10u); }
  long get_ActiveTrackAgeLimit(unsigned int* limit) override { return Out(limit, 999u); }
  long get_VolumeCutoffBytes(unsigned int* bytes) override {
    // A cut-off of zero selects the failure path. CSession writes 65536 and succeeds, while
    // CBadSession returns KOVA_E_FAIL and leaves the caller's value unwritten.
    return Derived::kCutoff ? Out(bytes, Derived::kCutoff) : KOVA_E_FAIL;
  }
};

class CSession : public SessionGroup<CSession> {
 public:
  static constexpr const char* kShortName = "Session";
  static constexpr const char* kName = "Test session group";
  static constexpr unsigned int kCutoff = 65536;
  static const IID& Guid() { return GUID_Session; }
  BEGIN_KOVA_MAP(CSession)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorSessionGroupHost)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()
};

class CBadSession : public SessionGroup<CBadSession> {
 public:
  static constexpr const char* kShortName = "BadSession";
  static constexpr const char* kName = "Session group without a volume cut-off";
  static constexpr unsigned int kCutoff = 0;
  static const IID& Guid() { return GUID_BadSession; }
  BEGIN_KOVA_MAP(CBadSession)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorSessionGroupHost)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()
};
#endif

#if HOST_SET == HOST_PLUGIN_listener
const IID CLSID_Listener = {0x7E570003, 0x0003, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};

// Hears every broadcast twice (the context's list and the container's) and writes what it heard to the
// file named by HOSTPLUGIN_LISTENER_LOG.
class CListener : public TestPluginBase<CListener>, public IVeltorChannelListener {
 public:
  static constexpr const char* kShortName = "Listener";
  static constexpr const char* kName = "Test channel listener";
  BEGIN_KOVA_MAP(CListener)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorChannelListener)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()
  long AttachSite(IVeltorContainer* site) override {
    // The base runs first because it rejects a null site; only after its success is the site known
    // to be usable for registering. The qualified name is needed, since a plain call would come
    // back to this override.
    long hr = TestPluginBase<CListener>::AttachSite(site);
    if (hr == KOVA_S_OK) site->AddChannelListener(this, &m_handle);
    return hr;
  }
  long OnChannelMessage(const IID&, unsigned int length, void* payload) override {
    // Without the variable, or when the file cannot be opened, the message is ignored and still
    // answered with success, so logging never affects the broadcast.
    if (const char* path = getenv("HOSTPLUGIN_LISTENER_LOG")) {
      // Appending keeps earlier lines, so a message delivered twice shows up as two lines. Closing
      // after each write puts the line in the file before the call returns.
      if (FILE* f = fopen(path, "a")) {
        // The length is also the precision, so the payload needs no terminator: five bytes of
        // hello give the line "5 hello". A zero byte inside the payload ends the text early, while
        // the number still shows the full length.
        fprintf(f, "%u %.*s\n", length, static_cast<int>(length), static_cast<const char*>(payload));
        fclose(f);
      }
    }
    return KOVA_S_OK;
  }
  long FlushDeferredMessages() override { return KOVA_S_OK; }
  long SetDeferredMode(bool) override { return KOVA_S_OK; }

 private:
  // Receives the registration handle through the pointer given to AddChannelListener; -1 stands
  // until something is written there.
  int m_handle = -1;
};
#endif

#if HOST_SET == HOST_PLUGIN_refuse
const IID CLSID_Refuse = {0x7E570004, 0x0004, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};

// The override does not call the base, so no reference to the site is taken, m_site stays null and
// the destructor has nothing to release.
class CRefuse : public TestPluginBase<CRefuse> {
 public:
  static constexpr const char* kShortName = "Refuse";
  static constexpr const char* kName = "A plug-in that refuses its site";
  BEGIN_KOVA_MAP(CRefuse)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()
  long AttachSite(IVeltorContainer*) override { return KOVA_E_FAIL; }
};
#endif

#if HOST_SET == HOST_PLUGIN_decoders
// The counter group of the layer meters: key the protocol's name, meter 0 bytes, meter 1 packets.
const IID GUID_Layers = {0x7E570005, 0x0005, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0xA0}};

// Each row ties a number in the lower layer to the protocol it announces: EtherType 0x0800 leads
// to IPv4 and 0x86DD to IPv6.
ACCPT_T g_ethernetClients[] = {{0, 0x0800, &UPID_IP}, {0, 0x86DD, &UPID_IPV6}};
// Serves both IP versions, since protocol numbers 6 and 17 mean TCP and UDP in either one.
ACCPT_T g_ipClients[] = {{0, 6, &UPID_TCP}, {0, 17, &UPID_UDP}};
// Here the identifier names the protocol that carries DNS, not the one being announced, because a
// client lists its hosts.
ACCPT_T g_dnsHosts[] = {{0, 53, &UPID_UDP}};

using Decode = long (*)(const unsigned char*, int, DISPOSITION_CODE_T*, IVeltorParseContext*);

// The traits structs feed the templates below. CDecoder needs all four members, while CLayerMeter
// uses only the name and the protocol, which is why DNSTraits and HTTPTraits stop there.
struct EthernetTraits {
  static constexpr const char* kName = "ETHERNET";
  static const IID& Protocol() { return UPID_ETHERNET2; }
  static constexpr Decode kDecode = veltor::test::decoders::Ethernet;
  // The comma expression stores the row count and then yields the array, so the 2 must be kept
  // equal to the number of rows in g_ethernetClients.
  static ACCPT_T* Clients(unsigned short* n) { return *n = 2, g_ethernetClients; }
};
struct IPv4Traits {
  static constexpr const char* kName = "IP";
  static const IID& Protocol() { return UPID_IP; }
  static constexpr Decode kDecode = veltor::test::decoders::IPv4;
  static ACCPT_T* Clients(unsigned short* n) { return *n = 2, g_ipClients; }
};
struct IPv6Traits {
  static constexpr const char* kName = "IPV6";
  static const IID& Protocol() { return UPID_IPV6; }
  static constexpr Decode kDecode = veltor::test::decoders::IPv6;
  static ACCPT_T* Clients(unsigned short* n) { return *n = 2, g_ipClients; }
};
// No standard clients, said with a failure as the real TCP handler does.
struct TCPTraits {
  static constexpr const char* kName = "TCP";
  static const IID& Protocol() { return UPID_TCP; }
  static constexpr Decode kDecode = veltor::test::decoders::TCP;
  static ACCPT_T* Clients(unsigned short*) { return nullptr; }
};
struct UDPTraits {
  static constexpr const char* kName = "UDP";
  static const IID& Protocol() { return UPID_UDP; }
  static constexpr Decode kDecode = veltor::test::decoders::UDP;
  // Says "no clients" with success: the count is 0, and the array is returned only so that the
  // pointer is not null. GetStdAPClients would report a null pointer as a failure, as happens for
  // TCP.
  static ACCPT_T* Clients(unsigned short* n) { return *n = 0, g_ipClients; }
};
struct DNSTraits {
  static constexpr const char* kName = "DNS";
  static const IID& Protocol() { return UPID_DNS; }
};

// One handler class for five protocols, acting both as parser and as access-point host. Both roles
// read the same traits, so the protocol a decoder parses and the one it hosts clients for cannot
// drift apart.
template <class Traits>
class CDecoder : public TestPluginBase<CDecoder<Traits>>, public IVeltorProtHandler, public IVeltorAccessPointHost {
 public:
  static constexpr const char* kShortName = Traits::kName;
  static constexpr const char* kName = Traits::kName;
  BEGIN_KOVA_MAP(CDecoder)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorProtHandler)
  KOVA_INTERFACE_ENTRY(IVeltorAccessPointHost)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()
  long GetProtID(IID* protocol, char** name) override {
    return ProtID(protocol, name, Traits::Protocol(), Traits::kName);
  }
  long GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* context) override {
    // Starting from null and 0 gives the decoder an empty buffer if GetBuffer fills in nothing,
    // since its result is not looked at.
    unsigned char* data = nullptr;
    int length = 0;
    layer->GetBuffer(&data, &length);
    return Traits::kDecode(data, length, disposition, context);
  }
  long GetStdAPClients(unsigned short* count, ACCPT_T** records) override {
    *records = Traits::Clients(count);
    // The pointer alone decides the result. UDP gives success with 0 rows; TCP gives
    // KOVA_E_NOTIMPL, a null pointer and a count that was never written.
    return *records ? KOVA_S_OK : KOVA_E_NOTIMPL;
  }
  // One 16-bit range is used for every protocol. It fits ports and EtherTypes, and is wider than
  // the IP protocol numbers, which end at 255.
  long GetAPRange(unsigned int* lowest, unsigned int* highest) override {
    *lowest = 0;
    *highest = 65535;
    return KOVA_S_OK;
  }
  long GetAPName(char** name) override { return Text(name, Traits::kName); }
  long GetAPHostProtID(IID* protocol) override { return Out(protocol, Traits::Protocol()); }
};

// The DNS handler, found through UDP port 53.
class CDNS : public TestPluginBase<CDNS>, public IVeltorProtHandler, public IVeltorAccessPointClient {
 public:
  static constexpr const char* kShortName = "DNS";
  static constexpr const char* kName = "Test DNS handler";
  BEGIN_KOVA_MAP(CDNS)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorProtHandler)
  KOVA_INTERFACE_ENTRY(IVeltorAccessPointClient)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()
  long GetProtID(IID* protocol, char** name) override { return ProtID(protocol, name, UPID_DNS, "DNS"); }
  // Ends the parse at this layer without reading its bytes, so DNS needs no decoder function and
  // malformed content makes no difference.
  long GenerateParse(IVeltorProtData*, DISPOSITION_CODE_T* disposition, IVeltorParseContext*) override {
    *disposition = DC_LAST_LAYER;
    return KOVA_S_OK;
  }
  // The count must match the single row of g_dnsHosts.
  long GetPrefAPHosts(unsigned short* count, ACCPT_T** records) override {
    *count = 1;
    *records = g_dnsHosts;
    return KOVA_S_OK;
  }
  long GetAPClientProtID(IID* protocol) override { return Out(protocol, UPID_DNS); }
  long SetupFreeAP(IVeltorProtData*, bool* taken) override { return Out(taken, false); }
};

// Counts the bytes and packets of every layer of its protocol under the protocol's name.
template <class Traits, bool kFlow = false>
class CLayerMeter : public TestPluginBase<CLayerMeter<Traits, kFlow>>, public IVeltorSimpleCounter {
 public:
  static constexpr const char* kShortName = Traits::kName;
  static constexpr const char* kName = "Test layer meter";
  BEGIN_KOVA_MAP(CLayerMeter)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorSimpleCounter)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()
  long GetAttachmentProtID(IID* protocol) override { return Out(protocol, Traits::Protocol()); }
  long Count(IVeltorStatsEngine* engine, IVeltorProtData*) override {
    // The flow meter attaches to the same protocol as the plain IPv4 meter, so it needs its own
    // key; under "IP" the two would add into one counter.
    const char* key = kFlow ? "FLOW" : Traits::kName;
    // No size is passed, so the amount of bytes comes from the engine. The result is dropped, and
    // only that of the packet update is returned.
    engine->UpdateCounterBytes(GUID_Layers, key, 0);
    // Adds 1 to meter 1 for each call, so after three IPv4 layers the key "IP" has been given
    // three packets.
    return engine->UpdateCounter(GUID_Layers, key, 1, 1);
  }
  long IsFlowCounter(bool* flow) override { return Out(flow, kFlow); }
};

// Used by a meter only. No decoder in this set handles the protocol, so the meter is registered
// for layers that these handlers do not provide.
struct HTTPTraits {
  static constexpr const char* kName = "HTTP";
  static const IID& Protocol() { return UPID_HTTP; }
};

// Registers the components in order, with the class identifiers ...01, ...02, ...
template <class... Components>
long RegisterAll(CVeltorModule& package) {
  // The last byte starts at 0 and is raised before each registration, so the position in the list
  // fixes the identifier: the Ethernet decoder gets 01, CDNS 06 and the thirteenth entry, the HTTP
  // meter, 0D. Inserting a component in the middle shifts all later ones. Once a registration
  // fails, the fold keeps that result and skips the rest without raising the byte.
  IID clsid = {0x7E570005, 0x0005, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0}};
  long hr = KOVA_S_OK;
  ((hr = hr != KOVA_S_OK ? hr : (++clsid.Data4[7], package.RegisterComponent<Components>(clsid))), ...);
  return hr;
}
#endif

}  // namespace

// The module's hook for learning its components; exactly one branch is compiled. In the branches
// that register step by step, a non-zero result ends the registration at once and is returned.
long VeltorRegisterComponents(CVeltorModule& package) {
#if HOST_SET == HOST_PLUGIN_groups
  if (long hr = package.RegisterComponent<CCounter>(CLSID_Counter)) return hr;
  // Registered after CCounter, so the twin is the second to declare GUID_Counter.
  if (long hr = package.RegisterComponent<CCounterTwin>(CLSID_CounterTwin)) return hr;
  return package.RegisterComponent<CHandler>(CLSID_Handler);
#elif HOST_SET == HOST_PLUGIN_sessions
  if (long hr = package.RegisterComponent<CSession>(CLSID_Session)) return hr;
  return package.RegisterComponent<CBadSession>(CLSID_BadSession);
#elif HOST_SET == HOST_PLUGIN_listener
  return package.RegisterComponent<CListener>(CLSID_Listener);
#elif HOST_SET == HOST_PLUGIN_decoders
  // The order here sets the class identifiers, so new components belong at the end if the existing
  // identifiers are to stay as they are.
  return RegisterAll<CDecoder<EthernetTraits>, CDecoder<IPv4Traits>, CDecoder<IPv6Traits>, CDecoder<TCPTraits>,
                     CDecoder<UDPTraits>, CDNS, CLayerMeter<IPv4Traits>, CLayerMeter<IPv6Traits>,
                     CLayerMeter<TCPTraits>, CLayerMeter<UDPTraits>, CLayerMeter<DNSTraits>,
                     CLayerMeter<IPv4Traits, true>, CLayerMeter<HTTPTraits>>(package);
#else
  return package.RegisterComponent<CRefuse>(CLSID_Refuse);
#endif
}
