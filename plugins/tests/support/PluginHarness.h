#pragma once
// What the plug-in tests drive the real libraries with: the built library loaded by its entry point, a
// counted site that serves policy files from a scratch directory and answers home networks, a stats engine
// that records the updates it is given, protocol tables filled from the loaded handlers and meters as the
// plug-in context fills them, capture frames and tshark's decoding of them.

#include <pcap/pcap.h>

#include <cstdint>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/pluginhost/KovaLent.h"
#include "engine/pluginhost/KovaPtr.h"
#include "engine/pluginhost/ProtocolTables.h"
#include "engine/pluginhost/tests/support/EngineStandIns.h"
#include "sdk/VeltorModule.h"

namespace veltor::plugins::test {

using veltor::sdk::CKovaPtr;

// A library of <build>/plugins, kept loaded (as the host keeps it) with its package.
class PluginLibrary {
 public:
  explicit PluginLibrary(const std::string& name);
  std::vector<IID> Components() const;
  // A new instance of the class, as the host makes it; empty when the package has no such class.
  CKovaPtr<IKovaUnknown> Make(const IID& clsid) const;
  IVeltorComponentPackage* Package() const { return m_package.get(); }

 private:
  CKovaPtr<IVeltorComponentPackage> m_package;
};

template <class I>
CKovaPtr<I> Query(const CKovaPtr<IKovaUnknown>& object, const IID& iid) {
  CKovaPtr<I> out;
  object.QueryInterface(iid, out);
  return out;
}

// The site of the tests: policy files "PI-<clsid>.xml" in a scratch configuration directory, copied on first
// use from the built templates (or a test's own data directory); IPv4 home networks as (address, mask).
class PolicySiteRoot : public veltor::test::CTestSite<veltor::test::CountedSiteRoot> {
 public:
  std::string confDir;
  std::string dataDir = VELTOR_PLUGIN_DIR "/data";
  std::vector<std::pair<uint32_t, uint32_t>> homeNetworks;
  // IPv6 home networks as a prefix of whole bytes.
  std::vector<std::vector<unsigned char>> homePrefixes6;

  long GetPluginConfigFile(const IID& clsid, const char* templateName, char** path) override;
  long GetPluginsDataDirectory(char** path) override;
  long IsHomeNetworkIP(unsigned int address, bool* home) override;
  long IsHomeNetworkIPv6(const unsigned char* address, bool* home) override;

  std::string PolicyPath(const IID& clsid) const;
  void WritePolicy(const IID& clsid, const std::string& settings) const;
  bool Logged(const std::string& text) const;
};

// Owns a site with one reference and its scratch directory.
class TestSite {
 public:
  TestSite();
  ~TestSite();
  TestSite(const TestSite&) = delete;
  TestSite& operator=(const TestSite&) = delete;
  PolicySiteRoot* operator->() const { return m_site; }
  IVeltorContainer* get() const { return m_site; }

 private:
  veltor::test::TempDir m_dir;
  CKovaObject<PolicySiteRoot>* m_site;
};

// One update the meters made.
struct Update {
  std::string op;
  IID group;
  std::string key;
  std::vector<std::pair<int, long>> meters;
  unsigned int hashWord = 0;
  int state = 0;
};

// A packet's one update of its flow's bytes and packets: UpdateFlowBytes, or the UpdateCounter3 in which the
// TCP session meter adds the payload to them.
inline bool IsFlowPacketUpdate(const Update& u) { return u.op == "UpdateFlowBytes" || u.op == "UpdateCounter3"; }

// The stats engine the meters count into; every operation they are not expected to use is recorded in
// `unexpected`. `wireLength` and `mark` stand for the current datagram's.
class RecordingEngine : public veltor::sdk::CKovaLent<IVeltorStatsEngine, 0, false> {
 public:
  uint32_t wireLength = 0;
  int mark = 0;
  std::vector<Update> updates;
  // Key labels sent with UpdateKeyInfo: group, key, label.
  struct KeyInfo {
    IID group;
    std::string key, label;
  };
  std::vector<KeyInfo> keyInfos;
  std::vector<std::string> unexpected;

  void Clear() {
    updates.clear();
    unexpected.clear();
  }
  // Sum of one meter of one key of a group over every update.
  long Total(const IID& group, const std::string& key, int meter) const;
  // Per key, the sum of one meter of a group.
  std::map<std::string, long> Totals(const IID& group, int meter) const;
  std::vector<const Update*> Of(const IID& group, const std::string& key) const;

  long UpdateCounter2(const IID& group, int keyLength, const char* key, int m1, long v1, int m2, long v2) override;
  long UpdateCounter3(const IID& group, int keyLength, const char* key, int m1, long v1, int m2, long v2, int m3,
                      long v3) override;
  long UpdateCounterN(const IID& group, int keyLength, const char* key, int count, const int* meters,
                      const long* values) override;
  long UpdateCounterHashed(const IID& group, unsigned int hashWord, const char* key, int meter, long value) override;
  long UpdateCounterHashed2(const IID& group, unsigned int hashWord, const char* key, int m1, long v1, int m2,
                            long v2) override;
  long UpdateFlow(const IID& group, const char* flowKey, int meter, long value) override;
  long UpdateFlowBytes(const IID& group, const char* flowKey, int byteMeter, int packetMeter) override;
  long SetFlowState(const IID& group, const char* flowKey, int state) override;
  long UpdateFlowMX(const IID& group, const char* flowKey, int meter) override;
  long UpdateCounter(const IID& group, const char* key, int meter, long value) override;
  long UpdateCounterWithLen(const IID& group, int keyLength, const char* key, int meter, long value) override;
  long UpdateCounterBytes(const IID& group, const char* key, int meter) override;
  long UpdateCounterOne(const IID& group, int keyLength, const char* key, int meter) override;
  long UpdateCounterBytesHashed(const IID& group, unsigned int hashWord, const char* key, int meter) override;
  long UpdateKeyInfo(const IID& group, const char* key, const char* label, const char* description) override;
  long GetDatagramMark(int* mark) override;

  // Every stats-engine operation the meters of these libraries must not call.
  long UpdateCounterBin(const IID&, int, const unsigned char*, int, int) override {
    return Unexpected("UpdateCounterBin");
  }
  long UpdateCounterBin2(const IID&, int, const unsigned char*, int, int, int) override {
    return Unexpected("UpdateCounterBin2");
  }
  long Reserved17() override { return Unexpected("Reserved17"); }
  long UpdateFlow2(const IID&, const char*, int, long, int, long) override { return Unexpected("UpdateFlow2"); }
  long Reserved22() override { return Unexpected("Reserved22"); }
  long SetFlowDurationTV(const IID&, const char*, const timeval*, const timeval*) override {
    return Unexpected("SetFlowDurationTV");
  }
  long SetFlowDuration(const IID&, const char*, unsigned int) override { return Unexpected("SetFlowDuration"); }
  long UpdateFlowDuration(const IID&, const char*, int, long, const timeval*, const timeval*) override {
    return Unexpected("UpdateFlowDuration");
  }
  long UpdateFlowDurationMS(const IID&, const char*, int, long, unsigned int) override {
    return Unexpected("UpdateFlowDurationMS");
  }
  long TerminateFlow(const IID&, const char*) override { return Unexpected("TerminateFlow"); }
  long Reserved29() override { return Unexpected("Reserved29"); }
  long Reserved30() override { return Unexpected("Reserved30"); }
  long Reserved31() override { return Unexpected("Reserved31"); }
  long Reserved32() override { return Unexpected("Reserved32"); }
  long AddResourceForFlow(const IID&, const char*, const char*) override { return Unexpected("AddResourceForFlow"); }
  long AddAlertBL(const IID&, const char*, const char*, int, const char*) override { return Unexpected("AddAlertBL"); }
  long GetCurrentTime(long*) override { return Unexpected("GetCurrentTime"); }
  long NewDatagram() override { return Unexpected("NewDatagram"); }
  long AddFlowProcCounter(const IID&, const char*, const IID&, const char*, int, int) override {
    return Unexpected("AddFlowProcCounter");
  }
  long ResetFlowCounter(const IID&, const IID&, const char*) override { return Unexpected("ResetFlowCounter"); }
  long AddFlowRecord(const char*, unsigned long, unsigned long, unsigned long, unsigned long) override {
    return Unexpected("AddFlowRecord");
  }
  long AddAlertFull(const IID&, const char*, const char*, const char*, int, const char*) override {
    return Unexpected("AddAlertFull");
  }
  long TagFlow(const IID&, const char*, const char*) override { return Unexpected("TagFlow"); }
  long AddFTSDocument(const IID&, const char*, const char*) override { return Unexpected("AddFTSDocument"); }
  long UpdateCounterRaw(const IID&, const char*, int, long) override { return Unexpected("UpdateCounterRaw"); }
  long PostMessageBackend(const IID&, int, const void*, unsigned long) override {
    return Unexpected("PostMessageBackend");
  }
  long SetDisposition(int) override { return Unexpected("SetDisposition"); }
  long GetEngineIndex(int*) override { return Unexpected("GetEngineIndex"); }
  long UpdateFlowRaw(const IID&, const char*, int, long) override { return Unexpected("UpdateFlowRaw"); }
  long DisableReassembly(const char*) override { return Unexpected("DisableReassembly"); }
  long InFlowContext(bool*) override { return Unexpected("InFlowContext"); }
  long PostMessageFrontend(const IID&, const IID&, int, const void*) override {
    return Unexpected("PostMessageFrontend");
  }
  long AddResource(const IID&, const char*, const char*, const char*) override { return Unexpected("AddResource"); }
  long AddAlertTCA(const IID&, int, const char*, const char*) override { return Unexpected("AddAlertTCA"); }
  long GetInstanceID(char*, int) override { return Unexpected("GetInstanceID"); }
  long AddEdge(const IID&, const char*, const IID&, const char*) override { return Unexpected("AddEdge"); }
  long AddFlowEdges(const char*, const IID&, const char*) override { return Unexpected("AddFlowEdges"); }
  long SetKeyAttribute(const IID&, const char*, const char*, const char*) override {
    return Unexpected("SetKeyAttribute");
  }
  long AddFlowAttribute(const char*, const char*, const char*) override { return Unexpected("AddFlowAttribute"); }
  long AddEdgeBidirectional(const IID&, const char*, const IID&, const char*) override {
    return Unexpected("AddEdgeBidirectional");
  }
  long AddFlowAuxKey(const IID&, const char*, int, long, const char*) override { return Unexpected("AddFlowAuxKey"); }
  long AddAlertEx(const IID&, const char*, const char*, const char*, int, const char*, const char*,
                  const char*) override {
    return Unexpected("AddAlertEx");
  }

 private:
  long Unexpected(const char* name) {
    unexpected.emplace_back(name);
    return KOVA_E_NOTIMPL;
  }
};

// The three libraries' components attached to one site, and protocol tables filled from them: a slot per
// protocol, each handler in its slot, the standard access points of every host, each meter on its protocol.
class PluginStack {
 public:
  explicit PluginStack(IVeltorContainer* site, bool withMeters = true);
  ~PluginStack();
  PluginStack(const PluginStack&) = delete;
  PluginStack& operator=(const PluginStack&) = delete;

  CProtocolTables& Tables() { return *m_tables; }
  IVeltorProtHandler* Handler(const IID& clsid) const;

 private:
  std::vector<std::unique_ptr<PluginLibrary>> m_libraries;
  std::vector<std::pair<IID, CKovaPtr<IKovaUnknown>>> m_components;
  std::vector<CKovaPtr<IVeltorPlugin>> m_attached;
  std::vector<CKovaPtr<IVeltorProtHandler>> m_handlers;
  std::vector<CKovaPtr<IVeltorSimpleCounter>> m_meters;
  std::unique_ptr<CProtocolTables> m_tables;
};

struct Frame {
  pcap_pkthdr header;
  std::vector<unsigned char> bytes;
};
struct Capture {
  int linkType = 0;
  std::vector<Frame> frames;
};
Capture ReadCapture(const std::string& path);
// The fixture captures of plugins/tests/data.
std::string CapturePath(const std::string& name);
// An Ethernet capture of the payloads as UDP datagrams from 192.0.2.1:`sourcePort` to 127.0.0.1:`port`, one a
// second from 1700000000; false (with `error` set) when the file cannot be written.
bool WriteUDPCapture(const std::string& path, uint16_t sourcePort, uint16_t port,
                     const std::vector<std::vector<unsigned char>>& payloads, std::string* error);
// The same of datagrams each from its own exporter (IPv4, host order), `gapMicros` apart.
bool WriteExportCapture(const std::string& path, uint16_t sourcePort, uint16_t port,
                        const std::vector<std::pair<uint32_t, std::vector<unsigned char>>>& datagrams,
                        long gapMicros, std::string* error);

// A datagram over a frame that stays the caller's, walked from the capture's base protocol. Large: one at a
// time on the stack.
class WalkedFrame {
 public:
  WalkedFrame(int linkType, Frame& frame, CProtocolTables& tables);
  CXDatagram& Datagram() { return m_datagram; }
  long result = 0;

 private:
  CXDatagram m_datagram;
};

// tshark's decoding of one frame: its frame.protocols text and each protocol's position and size.
struct TsharkProto {
  std::string name;
  int pos = 0;
  int size = 0;
};
struct TsharkFrame {
  std::string protocols;
  std::vector<TsharkProto> layers;
};
// Empty when tshark cannot be run.
std::vector<TsharkFrame> TsharkDecode(const std::string& path);

}  // namespace veltor::plugins::test
