/*
 * Finds a host protocol by a linear scan and a value by binary search, which works only because
 * binding keeps each host's values sorted.
 */
#include "engine/pipeline/ProtocolTables.h"

#include <algorithm>

void CAccessPointTable::Bind(const IID& host, uint32_t value, const IID& client) {
  auto h = std::find_if(m_hosts.begin(), m_hosts.end(), [&](const Host& x) { return IsEqualIID(x.protocol, host); });
  if (h == m_hosts.end()) h = m_hosts.insert(m_hosts.end(), Host{host, {}});
  auto e = std::lower_bound(h->entries.begin(), h->entries.end(), value,
                            [](const Entry& x, uint32_t v) { return x.value < v; });
  if (e != h->entries.end() && e->value == value)
    e->client = client;
  else
    h->entries.insert(e, Entry{value, client});
}

const IID* CAccessPointTable::Lookup(const IID& host, uint32_t value) const {
  // Answers null before the search, even if an entry was bound under this value.
  if (value == 0xFFFFFFFFu) return nullptr;
  for (const Host& h : m_hosts) {
    if (!IsEqualIID(h.protocol, host)) continue;
    auto e = std::lower_bound(h.entries.begin(), h.entries.end(), value,
                              [](const Entry& x, uint32_t v) { return x.value < v; });
    // A client equal to the default IID counts as no binding.
    if (e == h.entries.end() || e->value != value || IsEqualIID(e->client, IID{})) return nullptr;
    // Points into the host's vector, so a later Bind or Clear can invalidate it.
    return &e->client;
  }
  return nullptr;
}
