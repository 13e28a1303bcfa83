#pragma once
// CFlowAggregator: volumes and flow counts per key for the session aggregation. The flow-store query hands
// it each block's matching items; it keeps one entry per key and one per flow (by flow hash: the volume
// already counted and the start second), so a flow met again adds only its growth, and counts as a new flow
// only when it starts anew (an earlier start, or more than 600 s later). One request thread.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "hub/stores/SellColl.h"
#include "hub/stores/SessItem.h"

struct SAggCount {
  uint64_t volume = 0;
  uint64_t count = 0;
};

class CFlowAggregator {
 public:
  using CountMap = std::map<std::string, SAggCount>;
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

  void Add(const YSellColl& items);
  static void Count(CountMap& map, const std::string& key, uint64_t volume, bool newFlow);
  // An IPv4 address key inside a home network; IPv6 and other texts never are.
  bool IsHomeKey(const std::string& key) const;
  // The IPv4 rows of VELTOR_HOME_NETWORKS; a row whose prefix or mask is no dotted IPv4 text is skipped
  // (WARN). 1 when the table was read, 0 on a database error (ERROR; the rows read before stay).
  int LoadHomeNets(const std::string& configDB);
  // Adds a network directly (network-order address and mask), for callers without a database.
  void AddHomeNet(const uint8_t address[4], const uint8_t mask[4]);

  uint16_t flags = kAll;
  KeyFunction custom_key;
  CountMap any_ip, source_ip, dest_ip, any_port, source_port, dest_port, protocol, router, router_in, router_out,
      home_port, home_hosts, external_hosts, conversation, custom;
  std::map<std::string, CountMap> tag_groups;

 private:
  struct FlowSeen {
    uint64_t volume;
    uint64_t start;
  };
  struct HomeNet {
    uint8_t address[4];
    uint8_t mask[4];
  };
  void CountTags(const dbz::bumpz::CYSessItem& item, uint64_t volume, bool newFlow);

  std::unordered_map<uint64_t, FlowSeen> m_flows;
  std::vector<HomeNet> m_home;
  std::string m_key;  // reused for composite keys
};
