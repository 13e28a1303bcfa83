#pragma once
// What a test or benchmark pipeline runs on: protocol handlers for Ethernet, IPv4, IPv6, TCP and UDP
// written from the handler interface, two meters (one records every datagram under its own sequence number,
// group kSeqGroup; one counts IPv4 and IPv6 packets per source address, group kSourceGroup), and a capture
// stage that replays a capture file's frames a number of times through a ring of slabs. Needs no test
// framework.

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/messaging/PMSQueueArray.h"
#include "engine/pipeline/GenericStages.h"
#include "engine/pluginhost/PlugInManager.h"
#include "sdk/VeltorIds.h"

namespace veltor::test {

inline const IID kSeqGroup = {0x5e9a0001, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
inline const IID kSourceGroup = {0x5e9a0002, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};

struct Frame {
  pcap_pkthdr header;
  std::vector<unsigned char> bytes;
};

inline std::vector<Frame> ReadFrames(const std::string& path) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (!p) throw std::runtime_error(err);
  std::vector<Frame> frames;
  pcap_pkthdr* h;
  const u_char* data;
  while (pcap_next_ex(p, &h, &data) == 1) frames.push_back({*h, std::vector<unsigned char>(data, data + h->caplen)});
  pcap_close(p);
  return frames;
}

inline uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

class TestHandler final : public IVeltorProtHandler {
 public:
  enum Kind { kEthernet, kIPv4, kIPv6, kTransport };
  explicit TestHandler(Kind kind) : m_kind(kind) {}
  unsigned int AddRef() override { return 1; }
  unsigned int Release() override { return 1; }
  long QueryInterface(const IID&, void** out) override {
    if (out) *out = nullptr;
    return KOVA_E_NOINTERFACE;
  }
  long GetProtID(IID*, char**) override { return KOVA_E_NOTIMPL; }
  long GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* c) override {
    unsigned char* d;
    int n;
    layer->GetBuffer(&d, &n);
    switch (m_kind) {
      case kEthernet:
        if (n < 14) return KOVA_E_FAIL;
        c->SetHeaderLength(14);
        c->SetAPValue(Be16(d + 12));
        *disposition = DC_LOOKUP_AP;
        break;
      case kIPv4:
        if (n < 20) return KOVA_E_FAIL;
        c->SetHeaderLength((d[0] & 0x0F) * 4);
        c->SetAPValue(d[9]);
        *disposition = DC_LOOKUP_AP;
        break;
      case kIPv6:
        if (n < 40) return KOVA_E_FAIL;
        c->SetHeaderLength(40);
        c->SetAPValue(d[6]);
        *disposition = DC_LOOKUP_AP;
        break;
      case kTransport:
        c->SetHeaderLength(n);
        *disposition = DC_LAST_LAYER;
        break;
    }
    return KOVA_S_OK;
  }

 private:
  Kind m_kind;
};

// A static, non-flow test counter: what is left to a meter is its Count.
class TestMeter : public IVeltorSimpleCounter {
 public:
  unsigned int AddRef() override { return 1; }
  unsigned int Release() override { return 1; }
  long QueryInterface(const IID&, void** out) override {
    if (out) *out = nullptr;
    return KOVA_E_NOINTERFACE;
  }
  long GetAttachmentProtID(IID*) override { return KOVA_E_NOTIMPL; }
  long IsFlowCounter(bool* f) override {
    *f = false;
    return KOVA_S_OK;
  }
};

// Records each datagram once under its sequence number (the capture stage keeps it in m_captureFlags).
class SequenceMeter final : public TestMeter {
 public:
  long Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) override {
    IVeltorDatagram* d = nullptr;
    layer->GetDatagram(&d);
    char key[16];
    snprintf(key, sizeof key, "%08X", static_cast<CXDatagram*>(d)->m_captureFlags);
    return engine->UpdateCounter(kSeqGroup, key, 0, 1);
  }
};

// Packets per source address of IPv4 and IPv6 layers, keyed by the address as inet_ntop writes it.
class SourceMeter final : public TestMeter {
 public:
  explicit SourceMeter(bool v6) : m_v6(v6) {}
  long Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) override {
    unsigned char* d;
    int n;
    layer->GetBuffer(&d, &n);
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(m_v6 ? AF_INET6 : AF_INET, d + (m_v6 ? 8 : 12), text, sizeof text)) return KOVA_E_FAIL;
    return engine->UpdateCounter(kSourceGroup, text, 0, 1);
  }

 private:
  bool m_v6;
};

inline void InstallTestProtocols(CProtocolTables& t) {
  static TestHandler eth(TestHandler::kEthernet), ip(TestHandler::kIPv4), ip6(TestHandler::kIPv6),
      transport(TestHandler::kTransport);
  static SequenceMeter sequence;
  static SourceMeter source4(false), source6(true);
  t.slots.Rebuild({UPID_ETHERNET2, UPID_IP, UPID_IPV6, UPID_TCP, UPID_UDP});
  t.handlers[t.slots.Lookup(UPID_ETHERNET2)] = &eth;
  t.handlers[t.slots.Lookup(UPID_IP)] = &ip;
  t.handlers[t.slots.Lookup(UPID_IPV6)] = &ip6;
  t.handlers[t.slots.Lookup(UPID_TCP)] = &transport;
  t.handlers[t.slots.Lookup(UPID_UDP)] = &transport;
  t.meters[t.slots.Lookup(UPID_ETHERNET2)] = {&sequence};
  t.meters[t.slots.Lookup(UPID_IP)] = {&source4};
  t.meters[t.slots.Lookup(UPID_IPV6)] = {&source6};
  auto bind = [&t](const IID& host, uint32_t value, const IID& client) {
    t.accessPoints.Map().AddHost(host, "test").SetValue(value, client);
  };
  bind(UPID_ETHERNET2, 0x0800, UPID_IP);
  bind(UPID_ETHERNET2, 0x86DD, UPID_IPV6);
  bind(UPID_IP, 6, UPID_TCP);
  bind(UPID_IP, 17, UPID_UDP);
  bind(UPID_IPV6, 6, UPID_TCP);
  bind(UPID_IPV6, 17, UPID_UDP);
}

// Replays `frames` `loops` times; datagram n (from 0) carries n in m_captureFlags. The frames are lent. A
// caller that drives the stage without a worker group calls complete_input on what it returns.
class ReplayCapture final : public veltor::packetpipe::CPacketFilter {
 public:
  ReplayCapture(CXPlugInManager* manager, const std::vector<Frame>* frames, int loops, int grain, int tokens,
                CPMSQueueArray* frontEnd, int pipeIndex = 0)
      : CPacketFilter(serial_in_order),
        m_manager(manager),
        m_frames(frames),
        m_total(static_cast<uint32_t>(frames->size() * static_cast<size_t>(loops))),
        m_grain(grain),
        m_tokens(tokens),
        m_frontEnd(frontEnd),
        m_pipe(pipeIndex) {}
  const char* name() const override { return "REPLAY"; }

  veltor::packetpipe::CPipeContext* Process(veltor::packetpipe::CPipeContext&) override { return nullptr; }
  void* operator()(void*) override {
    if (m_done) return nullptr;
    if (!m_ring) Prepare();
    veltor::packetpipe::CPipeContext* slab = m_ring->Take();
    ++slabsTaken;
    // As the import head does: the serial call notes the packets, the worker builds their datagrams.
    for (int i = 0; i < m_grain && m_next < m_total; ++i) {
      Frame& f = const_cast<Frame&>((*m_frames)[m_next % m_frames->size()]);
      pcap_pkthdr header = f.header;
      if (m_clock) header.ts = m_clock(m_next);
      if (!slab->StagePacket(DLT_EN10MB, m_next, header, f.bytes.data())) break;
      ++m_next;
    }
    if (m_next >= m_total) {
      slab->SetEndOfInput();
      m_done = true;
    }
    return slab;
  }

  void* complete_input(void* item) override {
    if (item) static_cast<veltor::packetpipe::CPipeContext*>(item)->BuildStaged();
    return item;
  }

  // Builds the ring of slabs (the first call does it otherwise).
  void Prepare() {
    m_ring = std::make_unique<veltor::packetpipe::CSlabRing>(m_tokens, m_manager, m_grain, m_pipe, "replay",
                                                            m_frontEnd);
    m_ring->KeepOwnSlab(true);
    for (size_t i = 0; i < m_ring->size(); ++i) InstallTestProtocols((*m_ring)[i].PluginContext().m_protocolTables);
    if (m_frontEnd) m_frontEnd->DecHold();
  }
  veltor::packetpipe::CSlabRing* Ring() { return m_ring.get(); }
  // Stamps datagram n with clock(n) instead of its frame's time.
  void SetClock(std::function<timeval(uint32_t)> clock) { m_clock = std::move(clock); }
  uint32_t Total() const { return m_total; }
  std::atomic<int> slabsTaken{0};

 private:
  CXPlugInManager* m_manager;
  const std::vector<Frame>* m_frames;
  uint32_t m_total;
  int m_grain, m_tokens;
  CPMSQueueArray* m_frontEnd;
  int m_pipe;
  uint32_t m_next = 0;
  bool m_done = false;
  std::function<timeval(uint32_t)> m_clock;
  std::unique_ptr<veltor::packetpipe::CSlabRing> m_ring;
};

}  // namespace veltor::test
