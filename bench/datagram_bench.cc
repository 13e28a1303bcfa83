// ns per datagram to walk and count three layers (Ethernet, IPv4, UDP) and ns per active-GUID lookup.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/pluginhost/Datagram.h"
#include "sdk/VeltorIds.h"

namespace {

// Builds a minimal protocol stack of stub handlers and a stub meter around one synthetic frame,
// then times walking and counting its layers. Each handler reports its header length and, except
// for the last layer, the value by which the access point map finds the next protocol. A second
// benchmark times lookups in a table of 1024 GUIDs, all of them present.
uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

class Handler final : public IVeltorProtHandler {
 public:
  // Kind 0 parses Ethernet and kind 1 IPv4; any other value is treated as UDP, which ends the
  // walk.
  explicit Handler(int kind) : m_kind(kind) {}
  // The count is a constant because the handlers are static objects that no Release may delete.
  unsigned int AddRef() override { return 1; }
  unsigned int Release() override { return 1; }
  long QueryInterface(const IID&, void**) override { return KOVA_E_NOINTERFACE; }
  long GetProtID(IID*, char**) override { return KOVA_E_NOTIMPL; }
  long GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* c) override {
    unsigned char* d;
    int n;
    layer->GetBuffer(&d, &n);
    if (m_kind == 0) {
      c->SetHeaderLength(14);
      c->SetAPValue(Be16(d + 12));
      *disposition = DC_LOOKUP_AP;
    } else if (m_kind == 1) {
      // The low four bits give the header length in 32-bit words: 0x45 yields 5 * 4 = 20 bytes.
      c->SetHeaderLength((d[0] & 0x0F) * 4);
      c->SetAPValue(d[9]);
      *disposition = DC_LOOKUP_AP;
    } else {
      c->SetHeaderLength(8);
      *disposition = DC_LAST_LAYER;
    }
    return KOVA_S_OK;
  }

 private:
  int m_kind;
};

class Meter final : public IVeltorSimpleCounter {
 public:
  unsigned int AddRef() override { return 1; }
  unsigned int Release() override { return 1; }
  long QueryInterface(const IID&, void**) override { return KOVA_E_NOINTERFACE; }
  long GetAttachmentProtID(IID*) override { return KOVA_E_NOTIMPL; }
  long Count(IVeltorStatsEngine*, IVeltorProtData* layer) override {
    int n;
    layer->GetTrailingBytes(&n);
    benchmark::DoNotOptimize(n);
    return KOVA_S_OK;
  }
  long IsFlowCounter(bool* f) override {
    *f = false;
    return KOVA_S_OK;
  }
};

void BM_ParseAndCountThreeLayers(benchmark::State& state) {
  static Handler eth(0), ip(1), udp(2);
  static Meter meter;
  auto tables = std::make_unique<CProtocolTables>();
  // The slots must exist before the lookups below, since a slot number is the index into both
  // handlers and meters.
  tables->slots.Rebuild({UPID_ETHERNET2, UPID_IP, UPID_UDP});
  tables->handlers[tables->slots.Lookup(UPID_ETHERNET2)] = &eth;
  tables->handlers[tables->slots.Lookup(UPID_IP)] = &ip;
  tables->handlers[tables->slots.Lookup(UPID_UDP)] = &udp;
  for (const IID* p : {&UPID_ETHERNET2, &UPID_IP, &UPID_UDP}) tables->meters[tables->slots.Lookup(*p)] = {&meter};
  // These two entries chain the layers: EtherType 0x0800 leads from Ethernet to IP, and protocol
  // 17 from IP to UDP.
  tables->accessPoints.Map().AddHost(UPID_ETHERNET2, "Ethernet").SetValue(0x0800, UPID_IP);
  tables->accessPoints.Map().AddHost(UPID_IP, "IP").SetValue(17, UPID_UDP);
  // 74 bytes are 14 of Ethernet, 20 of IPv4, 8 of UDP and 32 of payload.
  std::vector<unsigned char> frame(74, 0);
  frame[12] = 0x08;
  frame[14] = 0x45;
  frame[14 + 9] = 17;
  pcap_pkthdr h{};
  h.caplen = h.len = static_cast<uint32_t>(frame.size());
  auto d = std::make_unique<CXDatagram>(DLT_EN10MB, 0, 0, h, frame.data());
  // The packet bytes belong to the vector, not to the datagram.
  d->ClearFlags(CXDatagram::kOwnsPacket);
  // The stats engine is not called for an Ethernet frame; the meters ignore it.
  IVeltorStatsEngine* engine = reinterpret_cast<IVeltorStatsEngine*>(&meter);
  for (auto _ : state) {
    d->Walk(UPID_ETHERNET2, *tables);
    d->CountLayers(*tables, engine);
    benchmark::DoNotOptimize(d->LayerCount());
  }
  // Checks the last walk, so a broken chain of access points shows as an error and not as a fast
  // result.
  if (d->LayerCount() != 3) state.SkipWithError("walk did not reach three layers");
}
BENCHMARK(BM_ParseAndCountThreeLayers);

void BM_ActiveGuidLookup(benchmark::State& state) {
  std::vector<GUID> guids;
  // The product wraps modulo 2^32, and as the multiplier is odd, no two of the 1024 first fields
  // are equal.
  for (uint32_t i = 0; i < 1024; ++i) guids.push_back(GUID{i * 2654435761u, static_cast<uint16_t>(i * 7), 3, {1}});
  auto table = std::make_unique<CActiveGuidTable>();
  table->Rebuild(guids);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(table->Lookup(guids[i++ & 1023]));
}
BENCHMARK(BM_ActiveGuidLookup);

}  // namespace

BENCHMARK_MAIN();
