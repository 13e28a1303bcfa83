// The plug-in boundary on the per-packet path: finding a protocol among a datagram's layers compares
// identifiers, and a component query walks its interface map.
#include <benchmark/benchmark.h>

#include <vector>

#include "sdk/KovaObject.h"
#include "sdk/VeltorIds.h"
#include "sdk/VeltorPlugin.h"

namespace {

// A layer stack as a TCP/IPv4 packet over VLAN-tagged Ethernet has it; the search looks for the last one.
void BM_FindLayerProtocol(benchmark::State& state) {
  const std::vector<IID> layers = {UPID_ETHERNET2, UPID_8021Q, UPID_IP, UPID_TCP, UPID_HTTP};
  const IID wanted = UPID_HTTP;
  for (auto _ : state) {
    benchmark::DoNotOptimize(layers.data());
    size_t at = 0;
    while (at < layers.size() && !IsEqualIID(layers[at], wanted)) ++at;
    benchmark::DoNotOptimize(at);
  }
}
BENCHMARK(BM_FindLayerProtocol);

class Meter : public CKovaObjectRootEx<CKovaSingleThreadModel>,
              public IVeltorPlugin,
              public IVeltorSimpleCounter,
              public IVeltorFlowMonitor,
              public IKovaClassFactory {
 public:
  BEGIN_KOVA_MAP(Meter)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorSimpleCounter)
  KOVA_INTERFACE_ENTRY(IVeltorFlowMonitor)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()
  long AttachSite(IVeltorContainer*) override { return KOVA_S_OK; }
  long DetachSite() override { return KOVA_S_OK; }
  long GetPluginID(char**, char**, char**, unsigned int*, unsigned int*) override { return KOVA_E_NOTIMPL; }
  long GetAttachmentProtID(IID*) override { return KOVA_E_NOTIMPL; }
  long Count(IVeltorStatsEngine*, IVeltorProtData*) override { return KOVA_S_OK; }
  long IsFlowCounter(bool*) override { return KOVA_E_NOTIMPL; }
  long GetFlowProtocol(IID*) override { return KOVA_E_NOTIMPL; }
  long GetFlowProtocolAttribute(char**) override { return KOVA_E_NOTIMPL; }
  long GetFlowCounterType(int*) override { return KOVA_E_NOTIMPL; }
  long GetFlowCounters(IVeltorStatsEngine*, const char*, long, const char*, const unsigned char*,
                       unsigned int) override {
    return KOVA_E_FAIL;
  }
};

// The query for the last interface of a four-entry map, with its AddRef and the caller's Release.
void BM_QueryInterfaceLastEntry(benchmark::State& state) {
  IKovaUnknown* unknown = nullptr;
  CKovaObject<Meter>* made = nullptr;
  CKovaObject<Meter>::CreateInstance(&made);
  made->QueryInterface(IID_IKovaUnknown, reinterpret_cast<void**>(&unknown));
  for (auto _ : state) {
    void* out = nullptr;
    unknown->QueryInterface(IID_IKovaClassFactory, &out);
    static_cast<IKovaUnknown*>(out)->Release();
  }
  unknown->Release();
}
BENCHMARK(BM_QueryInterfaceLastEntry);

}  // namespace

BENCHMARK_MAIN();
