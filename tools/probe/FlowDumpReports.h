#pragma once
// The top-N reports of veltor_nfdump: the flow records the flow-export plug-in printed into flows.txt of a
// report directory, added up per router, address, interface, port, AS number, protocol, protocol and port,
// and TCP flags, one report file per aggregation in the same directory. Every record counts with its
// packets and bytes multiplied by its sampling multiplier.

#include <cstdint>
#include <map>
#include <string>

namespace veltor::packetpipe {

struct FlowTotals {
  int flows = 0;
  int64_t packets = 0;
  int64_t bytes = 0;
};

template <typename Key>
class FlowTotalsMap {
 public:
  // A new key starts at one flow; products and sums wrap as unsigned 64-bit numbers, never overflow.
  void Add(const Key& key, int64_t packets, int64_t bytes, int64_t multiplier) {
    FlowTotals& t = m_totals[key];
    t.flows += 1;
    t.packets = Wrap(t.packets, packets, multiplier);
    t.bytes = Wrap(t.bytes, bytes, multiplier);
  }
  const std::map<Key, FlowTotals>& Entries() const { return m_totals; }

 private:
  static int64_t Wrap(int64_t sum, int64_t value, int64_t multiplier) {
    return static_cast<int64_t>(static_cast<uint64_t>(sum) +
                                static_cast<uint64_t>(value) * static_cast<uint64_t>(multiplier));
  }
  std::map<Key, FlowTotals> m_totals;
};

using StringFlowTotals = FlowTotalsMap<std::string>;
using IntFlowTotals = FlowTotalsMap<int32_t>;

// The keys by bytes, largest first, the first `limit` of them (every key for a negative limit), then
// "showing=" and "total=" lines. A file that cannot be created or written whole is said on standard error, as
// `shownAs` when given (the file's own name where `path` reaches it through a handle), and answered false.
bool WriteStringReport(const std::string& path, const StringFlowTotals& totals, int limit,
                       const std::string& shownAs = "");
bool WriteIntReport(const std::string& path, const IntFlowTotals& totals, int limit, const std::string& shownAs = "");

// Reads `directory`/flows.txt and writes the thirteen reports beside it; without flows.txt an ERROR is
// logged and nothing is written. Messages name the directory as `shownAs` when given. True when every report
// was written whole; a report that was not is said, and the others are still written.
bool WriteFlowReports(const std::string& directory, int limit, const std::string& shownAs = "");

}  // namespace veltor::packetpipe
