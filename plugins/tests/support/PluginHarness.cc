#include "plugins/tests/support/PluginHarness.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "sdk/VeltorIds.h"

namespace veltor::plugins::test {

namespace {

std::string RegistryForm(const IID& id) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", id.Data1, id.Data2, id.Data3,
                id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  return text;
}

void Record(std::vector<Update>& updates, const char* op, const IID& group, std::string key,
            std::vector<std::pair<int, long>> meters) {
  updates.push_back(Update{op, group, std::move(key), std::move(meters)});
}

}  // namespace

PluginLibrary::PluginLibrary(const std::string& name) {
  const std::string path = VELTOR_PLUGIN_DIR "/lib" + name + ".so";
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE);
  if (!handle) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  auto entry = reinterpret_cast<PFN_VxPIGetPackage>(dlsym(handle, "VxPIGetPackage"));
  if (!entry || entry(m_package.Receive()) != 0 || !m_package) throw std::runtime_error("no package in " + path);
}

std::vector<IID> PluginLibrary::Components() const {
  unsigned int count = 0;
  m_package->GetComponentCount(&count);
  std::vector<IID> ids(count);
  for (unsigned int i = 0; i < count; ++i) m_package->GetComponentCLSID(i, &ids[i]);
  return ids;
}

CKovaPtr<IKovaUnknown> PluginLibrary::Make(const IID& clsid) const {
  CKovaPtr<IKovaClassFactory> factory;
  CKovaPtr<IKovaUnknown> object;
  if (m_package->GetClassFactory(clsid, factory.Receive()) == KOVA_S_OK && factory)
    factory->NewInstance(object.Receive());
  return object;
}

std::string PolicySiteRoot::PolicyPath(const IID& clsid) const {
  return confDir + "/PI-" + RegistryForm(clsid) + ".xml";
}

long PolicySiteRoot::GetPluginConfigFile(const IID& clsid, const char* templateName, char** path) {
  if (!path) return KOVA_E_POINTER;
  *path = nullptr;
  const std::string policy = PolicyPath(clsid);
  struct stat st;
  if (stat(policy.c_str(), &st) != 0) {
    const std::string source = dataDir + "/" + (templateName ? templateName : "");
    if (stat(source.c_str(), &st) != 0) return KOVA_E_FAIL;
    veltor::test::WriteFile(policy, veltor::test::ReadFile(source));
  }
  *path = veltor::test::FreshText(policy);
  return KOVA_S_OK;
}

long PolicySiteRoot::IsHomeNetworkIP(unsigned int address, bool* home) {
  if (!home) return KOVA_E_POINTER;
  *home = false;
  for (const auto& [network, mask] : homeNetworks)
    if ((address & mask) == network) *home = true;
  return KOVA_S_OK;
}

long PolicySiteRoot::GetPluginsDataDirectory(char** path) {
  if (!path) return KOVA_E_POINTER;
  *path = veltor::test::FreshText(dataDir);
  return KOVA_S_OK;
}

long PolicySiteRoot::IsHomeNetworkIPv6(const unsigned char* address, bool* home) {
  if (!home) return KOVA_E_POINTER;
  *home = false;
  for (const auto& prefix : homePrefixes6)
    if (std::equal(prefix.begin(), prefix.end(), address)) *home = true;
  return KOVA_S_OK;
}

void PolicySiteRoot::WritePolicy(const IID& clsid, const std::string& settings) const {
  veltor::test::WriteFile(PolicyPath(clsid),
                          "<VeltorPluginConfiguration><Policy>" + settings + "</Policy></VeltorPluginConfiguration>\n");
}

bool PolicySiteRoot::Logged(const std::string& text) const {
  for (const std::string& line : logs)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TestSite::TestSite() : m_site(new CKovaObject<PolicySiteRoot>()) {
  m_site->AddRef();
  m_site->confDir = m_dir.path();
}

TestSite::~TestSite() { m_site->Release(); }

long RecordingEngine::Total(const IID& group, const std::string& key, int meter) const {
  long sum = 0;
  for (const Update* u : Of(group, key))
    for (const auto& [m, v] : u->meters)
      if (m == meter) sum += v;
  return sum;
}

std::map<std::string, long> RecordingEngine::Totals(const IID& group, int meter) const {
  std::map<std::string, long> sums;
  for (const Update& u : updates)
    if (IsEqualIID(u.group, group))
      for (const auto& [m, v] : u.meters)
        if (m == meter) sums[u.key] += v;
  return sums;
}

std::vector<const Update*> RecordingEngine::Of(const IID& group, const std::string& key) const {
  std::vector<const Update*> found;
  for (const Update& u : updates)
    if (IsEqualIID(u.group, group) && u.key == key) found.push_back(&u);
  return found;
}

long RecordingEngine::UpdateCounter2(const IID& group, int keyLength, const char* key, int m1, long v1, int m2,
                                     long v2) {
  Record(updates, "UpdateCounter2", group, std::string(key, keyLength), {{m1, v1}, {m2, v2}});
  return KOVA_S_OK;
}

long RecordingEngine::UpdateCounter3(const IID& group, int keyLength, const char* key, int m1, long v1, int m2,
                                     long v2, int m3, long v3) {
  Record(updates, "UpdateCounter3", group, std::string(key, keyLength), {{m1, v1}, {m2, v2}, {m3, v3}});
  return KOVA_S_OK;
}

long RecordingEngine::UpdateCounterN(const IID& group, int keyLength, const char* key, int count, const int* meters,
                                     const long* values) {
  std::vector<std::pair<int, long>> pairs;
  for (int i = 0; i < count; ++i) pairs.emplace_back(meters[i], values[i]);
  Record(updates, "UpdateCounterN", group, std::string(key, keyLength), std::move(pairs));
  return KOVA_S_OK;
}

long RecordingEngine::UpdateCounterHashed(const IID& group, unsigned int hashWord, const char* key, int meter,
                                          long value) {
  Record(updates, "UpdateCounterHashed", group, std::string(key, hashWord & 0xFF), {{meter, value}});
  updates.back().hashWord = hashWord;
  return KOVA_S_OK;
}

long RecordingEngine::UpdateCounterHashed2(const IID& group, unsigned int hashWord, const char* key, int m1, long v1,
                                           int m2, long v2) {
  Record(updates, "UpdateCounterHashed2", group, std::string(key, hashWord & 0xFF), {{m1, v1}, {m2, v2}});
  updates.back().hashWord = hashWord;
  return KOVA_S_OK;
}

long RecordingEngine::UpdateFlow(const IID& group, const char* flowKey, int meter, long value) {
  Record(updates, "UpdateFlow", group, flowKey, {{meter, value}});
  return KOVA_S_OK;
}

long RecordingEngine::UpdateFlowBytes(const IID& group, const char* flowKey, int byteMeter, int packetMeter) {
  Record(updates, "UpdateFlowBytes", group, flowKey, {{byteMeter, wireLength}, {packetMeter, 1}});
  return KOVA_S_OK;
}

long RecordingEngine::SetFlowState(const IID& group, const char* flowKey, int state) {
  Record(updates, "SetFlowState", group, flowKey, {});
  updates.back().state = state;
  return KOVA_S_OK;
}

long RecordingEngine::UpdateFlowMX(const IID& group, const char* flowKey, int meter) {
  Record(updates, "UpdateFlowMX", group, flowKey, {{meter, wireLength}});
  return KOVA_S_OK;
}

long RecordingEngine::UpdateCounter(const IID& group, const char* key, int meter, long value) {
  Record(updates, "UpdateCounter", group, key, {{meter, value}});
  return KOVA_S_OK;
}

long RecordingEngine::UpdateCounterWithLen(const IID& group, int keyLength, const char* key, int meter, long value) {
  Record(updates, "UpdateCounterWithLen", group, std::string(key, keyLength), {{meter, value}});
  return KOVA_S_OK;
}

long RecordingEngine::UpdateCounterBytes(const IID& group, const char* key, int meter) {
  Record(updates, "UpdateCounterBytes", group, key, {{meter, wireLength}});
  return KOVA_S_OK;
}

long RecordingEngine::UpdateCounterOne(const IID& group, int keyLength, const char* key, int meter) {
  Record(updates, "UpdateCounterOne", group, std::string(key, keyLength), {{meter, wireLength}});
  return KOVA_S_OK;
}

long RecordingEngine::UpdateCounterBytesHashed(const IID& group, unsigned int hashWord, const char* key, int meter) {
  Record(updates, "UpdateCounterBytesHashed", group, std::string(key, hashWord & 0xFF), {{meter, wireLength}});
  updates.back().hashWord = hashWord;
  return KOVA_S_OK;
}

long RecordingEngine::UpdateKeyInfo(const IID& group, const char* key, const char* label, const char*) {
  keyInfos.push_back({group, key, label ? label : ""});
  return KOVA_S_OK;
}

long RecordingEngine::GetDatagramMark(int* out) {
  if (!out) return KOVA_E_POINTER;
  *out = mark;
  return KOVA_S_OK;
}

PluginStack::PluginStack(IVeltorContainer* site, bool withMeters) : m_tables(std::make_unique<CProtocolTables>()) {
  std::vector<std::string> names = {"protodecoders"};
  if (withMeters) names.insert(names.end(), {"sessionmeter", "countgroups"});
  for (const std::string& name : names) {
    m_libraries.push_back(std::make_unique<PluginLibrary>(name));
    for (const IID& clsid : m_libraries.back()->Components())
      m_components.emplace_back(clsid, m_libraries.back()->Make(clsid));
  }
  // Attach as the context does: a component that refuses with KOVA_E_FAIL is dropped.
  std::vector<GUID> protocols;
  for (auto& [clsid, object] : m_components) {
    CKovaPtr<IVeltorPlugin> plugin = Query<IVeltorPlugin>(object, IID_IVeltorPlugin);
    if (!plugin || plugin->AttachSite(site) == KOVA_E_FAIL) continue;
    m_attached.push_back(plugin);
    if (auto handler = Query<IVeltorProtHandler>(object, IID_IVeltorProtHandler)) {
      IID protocol{};
      char* name = nullptr;
      handler->GetProtID(&protocol, &name);
      delete[] name;
      protocols.push_back(protocol);
      m_handlers.push_back(handler);
    }
    if (auto meter = Query<IVeltorSimpleCounter>(object, IID_IVeltorSimpleCounter)) m_meters.push_back(meter);
  }
  m_tables->slots.Rebuild(protocols);
  for (auto& handler : m_handlers) {
    IID protocol{};
    char* name = nullptr;
    handler->GetProtID(&protocol, &name);
    delete[] name;
    m_tables->handlers[m_tables->slots.Lookup(protocol)] = handler.get();
    CKovaPtr<IVeltorAccessPointHost> host;
    if (handler.QueryInterface(IID_IVeltorAccessPointHost, host) == KOVA_S_OK)
      m_tables->accessPoints.AddHost(host.get());
  }
  for (auto& meter : m_meters) {
    IID protocol{};
    meter->GetAttachmentProtID(&protocol);
    const int slot = m_tables->slots.Lookup(protocol);
    if (slot >= 0) m_tables->meters[slot].push_back(meter.get());
  }
}

PluginStack::~PluginStack() {
  m_tables.reset();
  m_meters.clear();
  m_handlers.clear();
  for (auto& plugin : m_attached) plugin->DetachSite();
}

IVeltorProtHandler* PluginStack::Handler(const IID& clsid) const {
  for (const auto& [id, object] : m_components) {
    if (!IsEqualIID(id, clsid)) continue;
    for (const auto& handler : m_handlers) {
      CKovaPtr<IKovaUnknown> a, b;
      handler.QueryInterface(IID_IKovaUnknown, a);
      object.QueryInterface(IID_IKovaUnknown, b);
      if (a.get() == b.get()) return handler.get();
    }
  }
  return nullptr;
}

Capture ReadCapture(const std::string& path) {
  char error[PCAP_ERRBUF_SIZE];
  pcap_t* pcap = pcap_open_offline(path.c_str(), error);
  if (!pcap) throw std::runtime_error(error);
  Capture capture;
  capture.linkType = pcap_datalink(pcap);
  pcap_pkthdr* h;
  const u_char* data;
  while (pcap_next_ex(pcap, &h, &data) == 1)
    capture.frames.push_back({*h, std::vector<unsigned char>(data, data + h->caplen)});
  pcap_close(pcap);
  return capture;
}

std::string CapturePath(const std::string& name) { return VELTOR_TEST_DATA "/" + name; }

WalkedFrame::WalkedFrame(int linkType, Frame& frame, CProtocolTables& tables)
    : m_datagram(linkType, 0, CXDatagram::kPoolCell, frame.header, frame.bytes.data()) {
  m_datagram.ClearFlags(CXDatagram::kOwnsPacket);  // the frame stays the caller's
  result = m_datagram.Walk(linkType == DLT_LINUX_SLL ? UPID_LINUX_SLL : UPID_ETHERNET2, tables);
}

bool WriteUDPCapture(const std::string& path, uint16_t sourcePort, uint16_t port,
                     const std::vector<std::vector<unsigned char>>& payloads, std::string* error) {
  std::vector<std::pair<uint32_t, std::vector<unsigned char>>> datagrams;
  for (const auto& payload : payloads) datagrams.push_back({0xC0000201, payload});  // 192.0.2.1
  return WriteExportCapture(path, sourcePort, port, datagrams, 1000000, error);
}

bool WriteExportCapture(const std::string& path, uint16_t sourcePort, uint16_t port,
                        const std::vector<std::pair<uint32_t, std::vector<unsigned char>>>& datagrams,
                        long gapMicros, std::string* error) {
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* out = pcap_dump_open(dead, path.c_str());
  if (!out) {
    *error = pcap_geterr(dead);
    pcap_close(dead);
    return false;
  }
  for (size_t i = 0; i < datagrams.size(); ++i) {
    const auto& [exporter, payload] = datagrams[i];
    std::vector<unsigned char> f = {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 6, 0x08, 0x00};
    const size_t ipLength = 28 + payload.size(), udpLength = 8 + payload.size();
    unsigned char ip[28] = {0x45, 0, static_cast<unsigned char>(ipLength >> 8), static_cast<unsigned char>(ipLength),
                            0, 0, 0x40, 0, 64, 17, 0, 0,
                            static_cast<unsigned char>(exporter >> 24), static_cast<unsigned char>(exporter >> 16),
                            static_cast<unsigned char>(exporter >> 8), static_cast<unsigned char>(exporter),
                            127, 0, 0, 1,
                            static_cast<unsigned char>(sourcePort >> 8), static_cast<unsigned char>(sourcePort),
                            static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port),
                            static_cast<unsigned char>(udpLength >> 8), static_cast<unsigned char>(udpLength), 0, 0};
    uint32_t sum = 0;
    for (int w = 0; w < 20; w += 2) sum += ip[w] << 8 | ip[w + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<unsigned char>(~sum >> 8);
    ip[11] = static_cast<unsigned char>(~sum);
    f.insert(f.end(), ip, ip + 28);
    f.insert(f.end(), payload.begin(), payload.end());
    const long at = static_cast<long>(i) * gapMicros;
    pcap_pkthdr header{};
    header.ts.tv_sec = 1700000000 + at / 1000000;
    header.ts.tv_usec = at % 1000000;
    header.caplen = header.len = static_cast<bpf_u_int32>(f.size());
    pcap_dump(reinterpret_cast<u_char*>(out), &header, f.data());
  }
  pcap_dump_close(out);
  pcap_close(dead);
  return true;
}

std::vector<TsharkFrame> TsharkDecode(const std::string& path) {
  const std::string xml = veltor::test::CommandOutput("tshark -r '" + path + "' -T pdml 2>/dev/null");
  pugi::xml_document doc;
  std::vector<TsharkFrame> frames;
  if (!doc.load_string(xml.c_str())) return frames;
  for (pugi::xml_node packet : doc.child("pdml").children("packet")) {
    TsharkFrame frame;
    for (pugi::xml_node proto : packet.children("proto")) {
      const std::string name = proto.attribute("name").value();
      if (name == "geninfo") continue;
      if (name == "frame") {
        frame.protocols = proto.find_child_by_attribute("field", "name", "frame.protocols").attribute("show").value();
        continue;
      }
      frame.layers.push_back({name, proto.attribute("pos").as_int(), proto.attribute("size").as_int()});
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace veltor::plugins::test
