#pragma once
// The flow converter's table of recently seen flows: per flow key its captured bytes and packets while it is
// tracked, at most `hiwater` flows; a new flow beyond that drops the least recently seen one, which starts
// again with a fresh budget when it comes back. One thread.

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

namespace veltor::packetpipe {

class CFlowCapTable {
 public:
  // hiwater of at least 1; a capbytes below 0 acts as no limit (the comparison is unsigned).
  CFlowCapTable(int32_t hiwater, int32_t capbytes, int32_t sampleRate);

  // Accounts a packet of `captured` bytes of the flow `key`; whether it is written and, when sampled, the wire
  // length to give it (0: keep its own).
  struct Decision {
    bool write = false;
    uint32_t wireLength = 0;
  };
  Decision Account(const std::string& key, uint32_t captured);
  // Counts the flows still tracked that went over the budget; the table is then empty.
  void Finish();

  uint64_t Flows() const { return m_flows; }
  uint64_t Capped() const { return m_capped; }
  size_t Tracked() const { return m_map.size(); }

 private:
  struct Record {
    std::string key;
    uint64_t bytes = 0;
    uint64_t packets = 0;
  };
  using List = std::list<Record>;

  int32_t m_hiwater;
  uint64_t m_capbytes;
  int32_t m_sampleRate;
  List m_recent;  // most recently seen first
  std::unordered_map<std::string, List::iterator> m_map;
  uint64_t m_flows = 0;
  uint64_t m_capped = 0;
};

}  // namespace veltor::packetpipe
