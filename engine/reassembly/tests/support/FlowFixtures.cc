#include "engine/reassembly/tests/support/FlowFixtures.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <oneapi/tbb/scalable_allocator.h>

#include "engine/capture/tests/support/CaptureFixtures.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/messaging/PMSRecords.h"
#include "engine/pluginhost/PlugInManager.h"

namespace veltor::flow_test {

namespace {

void Put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v >> 8);
  s[at + 1] = static_cast<char>(v);
}
void Put32(std::string& s, size_t at, uint32_t v) {
  Put16(s, at, static_cast<uint16_t>(v >> 16));
  Put16(s, at + 2, static_cast<uint16_t>(v));
}

std::string IpHeader(uint32_t src, uint32_t dst, uint8_t protocol, size_t total) {
  std::string ip(20, '\0');
  ip[0] = 0x45;
  Put16(ip, 2, static_cast<uint16_t>(total));
  ip[8] = 64;
  ip[9] = static_cast<char>(protocol);
  Put16(ip, 10, 0xBEEF);  // a checksum the stages must leave alone
  Put32(ip, 12, src);
  Put32(ip, 16, dst);
  return ip;
}

}  // namespace

Seg Seg::Reply() const {
  Seg r;
  r.src = dst;
  r.sport = dport;
  r.dst = src;
  r.dport = sport;
  return r;
}

std::string TcpPacket(const Seg& s) {
  std::string tcp(20, '\0');
  Put16(tcp, 0, s.sport);
  Put16(tcp, 2, s.dport);
  Put32(tcp, 4, s.seq);
  Put32(tcp, 8, s.ack);
  tcp[12] = 0x50;
  tcp[13] = static_cast<char>(s.flags);
  Put16(tcp, 14, 65535);
  Put16(tcp, 16, 0xCAFE);
  return IpHeader(s.src, s.dst, 6, 40 + s.payload.size()) + tcp + s.payload;
}

std::string UdpPacket(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, const std::string& payload) {
  std::string udp(8, '\0');
  Put16(udp, 0, sport);
  Put16(udp, 2, dport);
  Put16(udp, 4, static_cast<uint16_t>(8 + payload.size()));
  return IpHeader(src, dst, 17, 28 + payload.size()) + udp + payload;
}

std::string Ethernet(const std::string& ipPacket) {
  return std::string(12, '\x22') + std::string("\x08\x00", 2) + ipPacket;
}

std::string Mpls(const std::string& ipPacket, int labels, bool bottom) {
  std::string f = std::string(12, '\x22') + std::string("\x88\x47", 2);
  for (int i = 0; i < labels; ++i) {
    const bool last = bottom && i == labels - 1;
    f += std::string{'\x00', '\x01', static_cast<char>(last ? 0x01 : 0x00), '\x40'};
  }
  return f + ipPacket;
}

struct FlowSlab::Impl {
  explicit Impl(const std::map<std::string, std::string>& settings)
      : context(settings), manager(context.configPath(), -1), frontEnd(1),
        slab(&manager, 64, 0, 0, "flows", &frontEnd) {}
  veltor::capture_test::ImportContext context;
  CXPlugInManager manager;
  CPMSQueueArray frontEnd;
  veltor::packetpipe::CPipeContext slab;
};

FlowSlab::FlowSlab(const std::map<std::string, std::string>& settings) : m(std::make_unique<Impl>(settings)) {}
FlowSlab::~FlowSlab() = default;
const std::string& FlowSlab::ConfigPath() const { return m->context.configPath(); }
veltor::packetpipe::CPipeContext& FlowSlab::Slab() { return m->slab; }

namespace {

// Builds a datagram of the slab for each frame.
void Fill(veltor::packetpipe::CPipeContext& slab, std::vector<Frame>::const_iterator first,
          std::vector<Frame>::const_iterator last) {
  slab.BeginSlab();
  for (auto it = first; it != last; ++it) {
    const Frame& f = *it;
    auto* bytes = static_cast<unsigned char*>(scalable_malloc(f.bytes.size() + 1));
    std::memcpy(bytes, f.bytes.data(), f.bytes.size());
    pcap_pkthdr h{};
    h.ts.tv_sec = f.seconds;
    h.ts.tv_usec = f.microseconds;
    h.caplen = static_cast<bpf_u_int32>(f.bytes.size());
    h.len = h.caplen + f.wireExtra;
    auto* d = new (slab.NextSlab())
        CXDatagram(f.linkType, 0, veltor::packetpipe::CPipeContext::kInBlock, h, bytes, &slab.ActiveGuids());
    if (f.flags) d->SetFlags(static_cast<int>(f.flags));
    slab.PushDatagram(d);
  }
}

// What the slab's datagrams look like now; empties the slab.
void Collect(veltor::packetpipe::CPipeContext& slab, std::vector<Seen>& seen) {
  for (size_t i = 0; i < slab.DatagramCount(); ++i) {
    CXDatagram* d = slab.DatagramAt(i);
    Seen s{d->Flags(), d->m_flowFlags, {},
           std::string(reinterpret_cast<const char*>(d->m_packet), d->m_captureLength), {}, d->Meters().Dropped()};
    for (void* r : d->Records()) {
      const auto* rec = static_cast<const unsigned char*>(r);
      s.records.emplace_back(rec, rec + reinterpret_cast<const PMS_BASE*>(r)->msgsize);
    }
    d->Meters().ForEach([&](const CMeterAccumulator::Record& r, int slot) {
      for (int m = 0; m < CMeterAccumulator::kMeters; ++m)
        if (r.mask & (1u << m)) s.meters[{slot, std::string(r.key, strnlen(r.key, sizeof r.key)), m}] = r.values[m];
    });
    seen.push_back(std::move(s));
  }
  slab.ClearSlab();
}

// Gives out the slabs in order, then nothing.
class SlabInput : public newpipe::filter {
 public:
  explicit SlabInput(std::vector<veltor::packetpipe::CPipeContext*> slabs)
      : filter(serial_in_order), m_slabs(std::move(slabs)) {}
  void* operator()(void*) override { return m_next < m_slabs.size() ? m_slabs[m_next++] : nullptr; }

 private:
  std::vector<veltor::packetpipe::CPipeContext*> m_slabs;
  size_t m_next = 0;
};

}  // namespace

std::vector<Seen> FlowSlab::Run(const std::vector<newpipe::filter*>& stages, const std::vector<Frame>& frames,
                                size_t batch, bool endOfInput) {
  std::vector<Seen> seen;
  batch = std::min<size_t>(batch, 64);
  for (size_t at = 0; at < frames.size() || (frames.empty() && at == 0); at += batch) {
    auto& slab = m->slab;
    Fill(slab, frames.begin() + static_cast<std::ptrdiff_t>(at),
         frames.begin() + static_cast<std::ptrdiff_t>(std::min(frames.size(), at + batch)));
    if (endOfInput && at + batch >= frames.size()) slab.SetEndOfInput();
    for (newpipe::filter* stage : stages) (*stage)(&slab);
    Collect(slab, seen);
    if (frames.empty()) break;
  }
  return seen;
}

std::vector<Seen> FlowSlab::RunOnWorkers(const std::vector<newpipe::filter*>& stages,
                                         const std::vector<std::vector<Frame>>& batches, int workers) {
  std::vector<std::unique_ptr<veltor::packetpipe::CPipeContext>> slabs;
  std::vector<veltor::packetpipe::CPipeContext*> order;
  for (size_t i = 0; i < batches.size(); ++i) {
    const std::string prefix = "flows" + std::to_string(i);
    slabs.push_back(std::make_unique<veltor::packetpipe::CPipeContext>(&m->manager, 64, 0, static_cast<int>(i) + 1,
                                                                       prefix.c_str(), &m->frontEnd));
    Fill(*slabs.back(), batches[i].begin(), batches[i].end());
    order.push_back(slabs.back().get());
  }
  if (!slabs.empty()) slabs.back()->SetEndOfInput();
  SlabInput input(order);
  newpipe::worker_group group;
  group.add_filter(input);
  for (newpipe::filter* stage : stages) group.add_filter(*stage);
  group.run(workers);
  std::vector<Seen> seen;
  for (auto& slab : slabs) Collect(*slab, seen);
  return seen;
}

void* LastSlabFirst::operator()(void* item) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (static_cast<veltor::packetpipe::CPipeContext*>(item)->EndOfInput()) {
    m_lastPassed = true;
    m_passed.notify_all();
  } else {
    m_passed.wait_for(lock, std::chrono::seconds(60), [&] { return m_lastPassed; });
  }
  return item;
}

std::map<std::string, uint64_t> FlowSlab::Page(const char* stage, const FilterStatField* fields) {
  const uint64_t* page = m->slab.GetFilterStats(stage, fields);
  std::map<std::string, uint64_t> out;
  for (int i = 0; fields[i].label != nullptr; ++i) out[fields[i].label] = page[i];
  return out;
}

uint16_t RecordType(const std::vector<unsigned char>& record) {
  return reinterpret_cast<const PMS_BASE*>(record.data())->msgtype;
}

bool SessionRecord(const std::vector<unsigned char>& record, int* meter, uint64_t* value) {
  if (RecordType(record) != PM_SESSION_GROUP_UPDATE_STAT) return false;
  PMS_SESSION_GROUP_UPDATE_STAT r;
  std::memcpy(&r, record.data(), sizeof r);
  *meter = r.meter;
  *value = r.value;
  return true;
}

}  // namespace veltor::flow_test

namespace veltor::flow_test {

Packet::Packet(const std::string& ipPacket, int64_t seconds, int64_t microseconds, const CActiveGuidTable* meters) {
  auto* bytes = static_cast<unsigned char*>(scalable_malloc(ipPacket.size()));
  std::memcpy(bytes, ipPacket.data(), ipPacket.size());
  pcap_pkthdr h{};
  h.ts.tv_sec = seconds;
  h.ts.tv_usec = microseconds;
  h.caplen = h.len = static_cast<bpf_u_int32>(ipPacket.size());
  d = new (scalable_malloc(CXDatagram::kBlockSize)) CXDatagram(12, 0, 0, h, bytes, meters);
  ip = d->m_packet;
  tcp = ip + 20;
  payload = ipPacket.size() - 40;
}

Packet::~Packet() {
  d->~CXDatagram();
  scalable_free(d);
}

}  // namespace veltor::flow_test
