/*
 * Runs the loaded processors over the datagrams of a slab, in order, and hands the same slab on.
 * The cardinality, remote office and flow marker stages also add to counters on their statistics
 * page, which they fetch only once their processor is known to hold something.
 */
#include "engine/generators/GeneratorStages.h"

namespace veltor::packetpipe {

// The names stand in the order of the Field enumerators, which index the page; a null name ends
// the list.
const FilterStatField CFilterCard::kFields[] = {
    {"in-packets", 8}, {"skip-packets", 8}, {"card-msgs", 8}, {"long-keys", 8}, {nullptr, 0}};
const FilterStatField CFilterRO::kFields[] = {{"messages-in", 8}, {"messages-gen", 8}, {"messages-out", 8},
                                              {nullptr, 0}};
const FilterStatField CFilterFM::kFields[] = {{"in", 8}, {"gen", 8}, {"out", 8}, {nullptr, 0}};

CFilterCard::CFilterCard(const std::string& configDB) : CPacketFilter(parallel) { m_matrix.Init(configDB); }
CFilterCard::CFilterCard(generators::ConfigConnection& config) : CPacketFilter(parallel) { m_matrix.Init(config); }

CPipeContext* CFilterCROSS::Process(CPipeContext& slab) {
  const CounterGroupCrossKey& cross = Core();
  if (!cross.Enabled()) return &slab;
  CounterGroupCrossKey::Slots slots;
  // The slots belong to this slab's table, so they are resolved anew for each slab and kept on the
  // stack, where parallel workers cannot share them.
  cross.Resolve(&slab.ActiveGuids(), slots);
  for (size_t i = 0; i < slab.DatagramCount(); ++i) cross.Process(slab.DatagramAt(i)->Meters(), slots);
  return &slab;
}

CPipeContext* CFilterCard::Process(CPipeContext& slab) {
  if (m_matrix.Empty()) return &slab;
  uint64_t* page = slab.GetFilterStats(kPage, kFields);
  const size_t n = slab.DatagramCount();
  for (size_t i = 0; i < n; ++i) {
    CXDatagram& d = *slab.DatagramAt(i);
    // Both bits must be set: flags 0x60000 skip the datagram, 0x20000 alone does not.
    if ((d.Flags() & kSkipBoth) == kSkipBoth) {
      ++page[kSkipPackets];
      continue;
    }
    page[kCardMsgs] += static_cast<uint64_t>(m_matrix.Process(d, &page[kLongKeys]));
  }
  // Counts skipped datagrams too.
  page[kInPackets] += n;
  return &slab;
}

CFilterRO::CFilterRO(const std::string& configDB, int sliceSeconds)
    : CPacketFilter(parallel), m_offices(sliceSeconds) {
  m_offices.Init(configDB);
}

CFilterRO::CFilterRO(generators::ConfigConnection& config, int sliceSeconds)
    : CPacketFilter(parallel), m_offices(sliceSeconds) {
  m_offices.Init(config);
}

CPipeContext* CFilterRO::Process(CPipeContext& slab) {
  if (m_offices.Empty()) return &slab;
  uint64_t* page = slab.GetFilterStats(kPage, kFields);
  for (size_t i = 0; i < slab.DatagramCount(); ++i) {
    CXDatagram& d = *slab.DatagramAt(i);
    m_offices.ProcessDatagram(d);
    page[kMessagesOut] += d.Records().size();
  }
  return &slab;
}

CFilterFM::CFilterFM(const std::string& configDB) : CPacketFilter(parallel) { m_markers.Init(configDB); }
CFilterFM::CFilterFM(generators::ConfigConnection& config) : CPacketFilter(parallel) { m_markers.Init(config); }

CPipeContext* CFilterFM::Process(CPipeContext& slab) {
  if (m_markers.Empty()) return &slab;
  uint64_t* page = slab.GetFilterStats(kPage, kFields);
  for (size_t i = 0; i < slab.DatagramCount(); ++i) {
    CXDatagram& d = *slab.DatagramAt(i);
    // Taken before marking: with 3 records present and 2 tags added, "in" grows by 3 and "out" by
    // 5.
    page[kIn] += d.Records().size();
    m_markers.MarkDatagram(d);
    page[kOut] += d.Records().size();
  }
  return &slab;
}

}  // namespace veltor::packetpipe
