/*
 * Gives each tracked flow a byte budget: Account finds or adds the flow's record, moves it to the
 * front of the list and decides on the packet, while the map points into that list.
 */
#include "tools/probe/FlowCapTable.h"

namespace veltor::packetpipe {

CFlowCapTable::CFlowCapTable(int32_t hiwater, int32_t capbytes, int32_t sampleRate)
    : m_hiwater(hiwater),
      m_capbytes(static_cast<uint64_t>(static_cast<int64_t>(capbytes))),
      m_sampleRate(sampleRate) {
  m_map.max_load_factor(1.0f);
}

CFlowCapTable::Decision CFlowCapTable::Account(const std::string& key, uint32_t captured) {
  auto found = m_map.find(key);
  if (found == m_map.end()) {
    if (m_map.size() >= static_cast<size_t>(m_hiwater)) {
      Record& oldest = m_recent.back();
      if (oldest.bytes > m_capbytes) ++m_capped;
      // The key lives in the record, so the map entry goes first.
      m_map.erase(oldest.key);
      m_recent.pop_back();
    }
    m_recent.push_front(Record{key, 0, 0});
    found = m_map.emplace(key, m_recent.begin()).first;
    ++m_flows;
  } else if (found->second != m_recent.begin()) {
    m_recent.splice(m_recent.begin(), m_recent, found->second);
  }
  Record& r = *found->second;
  r.bytes += captured;
  ++r.packets;
  Decision d;
  if (r.bytes < m_capbytes) {
    d.write = true;
  } else if (m_sampleRate > 0 && r.packets % static_cast<uint64_t>(m_sampleRate) == 0) {
    d.write = true;
    // With a rate of 10, packet 20 of a flow over budget, 100 bytes long, is written with wire
    // length 1000.
    d.wireLength = captured * static_cast<uint32_t>(m_sampleRate);
  }
  return d;
}

void CFlowCapTable::Finish() {
  for (const Record& r : m_recent)
    if (r.bytes > m_capbytes) ++m_capped;
  m_recent.clear();
  m_map.clear();
}

}  // namespace veltor::packetpipe
