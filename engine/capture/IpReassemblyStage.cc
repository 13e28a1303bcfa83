#include "engine/capture/IpReassemblyStage.h"

#include <algorithm>
#include <cctype>
#include <new>
#include <vector>
#include <oneapi/tbb/scalable_allocator.h>

#include "common/ConfigUtils.h"
#include "common/VeltLogger.h"

namespace veltor::packetpipe {

const FilterStatField CFilterIPReass::kFields[] = {
    {"total", 8},       {"fragmented", 8}, {"reassembled", 8}, {"prunes", 8},
    {"frag-tbl-sz", 8}, {"qkeys-sz", 8},   {"frag-drops", 8},  {nullptr, 0},
};

const IID CFilterIPReass::kAggregateGroup = {
    0x393B5EBC, 0xAB41, 0x4387, {0x8F, 0x31, 0x80, 0x77, 0xDB, 0x91, 0x73, 0x36}};

CFilterIPReass::Settings CFilterIPReass::ReadSettings(const std::string& configPath) {
  namespace cfg = veltor::utils::config;
  // An Enabled element without text is an invalid value, not the default: read what the node holds.
  // A file that does not load leaves the stage off with the defaults, like the other settings read here.
  const std::vector<std::string> values = cfg::IsGoodXML(configPath)
      ? cfg::GetStringArray(configPath, "ZYDASurgeConfig/Reassembly/IPDefrag/Enabled")
      : std::vector<std::string>{};
  std::string enabled = values.empty() ? "False" : values.front();
  std::transform(enabled.begin(), enabled.end(), enabled.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  Settings s{Mode::kDisabled, cfg::GetInt(configPath, "ZYDASurgeConfig/Reassembly/IPDefrag/HiWater", 10),
             cfg::GetInt(configPath, "ZYDASurgeConfig/Reassembly/IPDefrag/LoWater", 5)};
  if (enabled == "true") {
    s.mode = Mode::kReassemble;
  } else if (enabled == "metricsonly") {
    s.mode = Mode::kMetricsOnly;
  } else if (enabled != "false") {
    VELTLOG(ERROR) << "[IPDEFRAG] Disabling due to Invalid value for config param <Enabled>. Expect "
                      "True,False,MetricsOnly val="
                   << enabled;
  }
  if (s.loWater >= s.hiWater) {
    VELTLOG(ERROR) << "[IPDEFRAG] IPReassl Config Error : Lowater cant be greater than Hiwater";
    s.mode = Mode::kDisabled;
  }
  return s;
}

CFilterIPReass::CFilterIPReass(const std::string& configPath) : CFilterIPReass(configPath, ReadSettings(configPath)) {}

CFilterIPReass::CFilterIPReass(const std::string& configPath, Mode mode, int hiWater, int loWater)
    : CFilterIPReass(configPath, Settings{mode, hiWater, loWater}) {}

CFilterIPReass::CFilterIPReass(const std::string& configPath, const Settings& settings)
    : CPacketFilter(serial_in_order), m_mode(settings.mode), m_table(settings.hiWater, settings.loWater) {
  m_activeGuids.LoadFromConfig(configPath);
  // The table prunes the least recently used entries: a later slab's fragments met first would count as
  // the older ones and could be pruned before the earlier slab completes their datagram. Counting alone
  // does not depend on the order.
  keep_take_order(m_mode == Mode::kReassemble);
}

CXDatagram* CFilterIPReass::BuildDatagram(const CXDatagram& completing, unsigned char* frame, uint32_t length) {
  // Freed by the slab's ClearSlab, as the slab's own NewDatagram blocks are.
  void* block = scalable_malloc(CXDatagram::kBlockSize);
  if (block == nullptr) {
    VELTLOG(ERROR) << "[IPDEFRAG] Out of memory for a reassembled datagram";
    scalable_free(frame);
    return nullptr;
  }
  pcap_pkthdr header{};
  header.ts.tv_sec = static_cast<time_t>(completing.m_seconds);
  header.ts.tv_usec = static_cast<suseconds_t>(completing.m_microseconds);
  header.caplen = length;
  header.len = length;
  auto* datagram = new (block) CXDatagram(1, completing.m_adapterIndex, 0, header, frame, &m_activeGuids);
  datagram->SetFlags(static_cast<int>(CXDatagram::kOwnsPacket | kBuiltByReassembly));
  return datagram;
}

CXDatagram* CFilterIPReass::Step(CXDatagram& datagram, uint64_t* page) {
  if (datagram.m_captureLength != datagram.m_wireLength) return nullptr;
  ++m_packets;
  m_bytes += datagram.m_wireLength;
  if (datagram.m_packet == nullptr) return nullptr;
  const int ip = FindIPv4Header(datagram.LinkType(), datagram.m_packet, datagram.m_captureLength);
  if (ip < 0 || !IsIPv4Fragment(datagram.m_packet + ip)) return nullptr;
  ++m_fragments;
  if (m_mode == Mode::kMetricsOnly) return nullptr;
  ++page[kFragmented];
  datagram.SetFlags(static_cast<int>(CXDatagram::kSkipMeters));
  const uint64_t prunes = m_table.Stats().prunes;
  unsigned char* frame;
  uint32_t length;
  const CIpFragmentTable::Verdict verdict =
      m_table.Add(datagram.m_packet, datagram.m_captureLength, static_cast<uint32_t>(ip), &frame, &length);
  page[kPrunes] += m_table.Stats().prunes - prunes;
  if (verdict == CIpFragmentTable::Verdict::kDropped) ++page[kDropped];
  if (verdict != CIpFragmentTable::Verdict::kComplete) return nullptr;
  return BuildDatagram(datagram, frame, length);
}

CPipeContext* CFilterIPReass::Process(CPipeContext& slab) {
  if (m_mode == Mode::kDisabled) return &slab;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bytes = m_packets = m_fragments = 0;
  uint64_t* page = slab.GetFilterStats(kPage, kFields);
  // Datagrams built here join the end of the slab; the walk covers the captured ones only.
  const size_t captured = slab.DatagramCount();
  for (size_t i = 0; i < captured; ++i) {
    CXDatagram* whole = Step(*slab.DatagramAt(i), page);
    ++page[kTotal];
    if (whole == nullptr) continue;
    ++page[kReassembled];
    slab.PushDatagram(whole);
  }
  page[kTableSize] = m_table.Size();
  if (slab.DatagramCount() > 0 && slab.StatsEngine() != nullptr) {
    ISlabStatsEngine* engine = slab.StatsEngine();
    engine->SetDatagram(slab.DatagramAt(0));
    engine->UpdateCounter3(kAggregateGroup, 6, "ipfrag", kMeterBytes, m_bytes, kMeterPackets, m_packets,
                           kMeterFragments, m_fragments);
  }
  return &slab;
}

}  // namespace veltor::packetpipe
