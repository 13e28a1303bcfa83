#pragma once
// CFlowAggregator: volumes and flow counts per key for the session aggregation. The flow-store query hands
// it each block's matching flows (AddBlock reads them from the block's columns without building items; Add
// takes a collection); it keeps one entry per key and one per flow (by flow hash: the volume already counted
// and the start second), so a flow met again adds only its growth, and counts as a new flow only when it
// starts anew (an earlier start, or more than 600 s later). One request thread.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hub/stores/FlowBlockZR.h"
#include "hub/stores/SellColl.h"
#include "hub/stores/SessItem.h"

struct SAggCount {
  uint64_t volume = 0;
  uint64_t count = 0;
};

// Totals per key text: entries in insertion order, found through an open-addressing index of their
// positions, so that a look-up touches one small slot and one entry.
class KeyCounts {
 public:
  struct Entry {
    std::string first;
    SAggCount second;
  };
  // Adds to the key's totals: a new key gets (volume, 1); a known one the volume, and one flow more when new.
  void Count(std::string_view key, uint64_t volume, bool newFlow);
  SAggCount& operator[](std::string_view key);
  size_t count(std::string_view key) const { return Find(key, Hash(key)) != nullptr; }
  size_t size() const { return m_entries.size(); }
  bool empty() const { return m_entries.empty(); }
  std::vector<Entry>::const_iterator begin() const { return m_entries.begin(); }
  std::vector<Entry>::const_iterator end() const { return m_entries.end(); }

 private:
  struct Slot {
    uint32_t position;  // + 1; 0 for a free slot
    uint32_t hash;
  };
  static uint32_t Hash(std::string_view key);
  const Entry* Find(std::string_view key, uint32_t hash) const;
  Entry& Insert(std::string_view key, uint32_t hash);
  std::vector<Entry> m_entries;
  std::vector<Slot> m_index;
};

class CFlowAggregator {
 public:
  using CountMap = KeyCounts;
  using KeyFunction = std::function<std::string(const dbz::bumpz::CYSessItem&)>;

  enum Group : uint16_t {
    kAnyIP = 0x0001,
    kSourceIP = 0x0002,
    kDestIP = 0x0004,
    kAnyPort = 0x0008,
    kSourcePort = 0x0010,
    kDestPort = 0x0020,
    kProtocol = 0x0040,
    kHomePort = 0x0080,
    kHomeHosts = 0x0100,
    kTags = 0x0200,
    kRouter = 0x0400,
    kRouterIn = 0x0800,
    kRouterOut = 0x1000,
    kConversation = 0x2000,
    kCustom = 0x4000,
    kAll = 0xFFFF,
  };

  // Loads the home networks of the configuration database (LoadHomeNets).
  explicit CFlowAggregator(const std::string& configDB);

  // Counts the items from the last to the first.
  void Add(const YSellColl& items);
  // Counts the block's records that match the template, from the last to the first, as Add would count
  // their items.
  void AddBlock(const dbz::bumpz::CFlowBlockZR& block, const dbz::bumpz::CYSessItem& tmpl);
  static void Count(CountMap& map, std::string_view key, uint64_t volume, bool newFlow);
  // An IPv4 address key inside a home network; IPv6 and other texts never are.
  bool IsHomeKey(std::string_view key) const;
  // The IPv4 rows of VELTOR_HOME_NETWORKS; a row whose prefix or mask is no dotted IPv4 text is skipped
  // (WARN). 1 when the table was read, 0 on a database error (ERROR; the rows read before stay).
  int LoadHomeNets(const std::string& configDB);

  uint16_t flags = kAll;
  KeyFunction custom_key;
  CountMap any_ip, source_ip, dest_ip, any_port, source_port, dest_port, protocol, router, router_in, router_out,
      home_port, home_hosts, external_hosts, conversation, custom;
  std::map<std::string, CountMap> tag_groups;

 private:
  // One flow's fields that the groups read, as views into an item or a block's columns.
  struct FlowView {
    std::string_view ip_a, ip_z, port_a, port_z, protocol, router, intf_in, intf_out, tags;
    uint64_t bytes, hash;
    uint32_t start;
    const dbz::bumpz::CYSessItem* item;  // for the custom key; may be null
  };
  void AddFlow(const FlowView& f);
  void CountTags(std::string_view tags, uint64_t volume, bool newFlow);

  // The flows seen: open addressing on the flow hash (linear probing, at most half full).
  struct FlowSeen {
    uint64_t hash;
    uint64_t volume;
    uint32_t start;
    bool used;
  };
  FlowSeen& Seen(uint64_t hash, bool& inserted);
  std::vector<FlowSeen> m_flows;
  size_t m_flowCount = 0;

  struct HomeNet {
    uint8_t address[4];
    uint8_t mask[4];
  };
  std::vector<HomeNet> m_home;
  std::string m_key;  // reused for composite keys
  std::vector<uint32_t> m_slots;
  std::vector<uint64_t> m_hashes;
};
