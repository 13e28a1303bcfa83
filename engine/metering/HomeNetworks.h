#pragma once
// The home-network table: does an address belong to the monitored networks? Prefixes come from the
// configuration database table VELTOR_HOME_NETWORKS (IPv4 and IPv6 rows). Fewer than 12 prefixes are
// scanned in table order; from 12 on a prefix tree (the geo/ASN prefix database, value "HOME") answers.
// Loaded by its holder during set-up; afterwards any thread may look up (nothing changes it).

#include <cstdint>
#include <string>
#include <vector>

class CHomeNetworks {
 public:
  struct V4Prefix {
    uint8_t address[4];  // network order
    uint8_t mask[4];
  };
  struct V6Prefix {
    uint8_t address[16];
    int32_t length;
  };

  CHomeNetworks() = default;
  ~CHomeNetworks();
  CHomeNetworks(const CHomeNetworks&) = delete;
  CHomeNetworks& operator=(const CHomeNetworks&) = delete;

  // Reads the table from the database at `path` and, with 12 prefixes or more, builds the tree. False (with
  // an ERROR line) when a row cannot be used, the table is empty or unreadable, or the tree cannot be built;
  // what was read stays and is scanned.
  bool Load(const std::string& path);

  // Inline, as a few compares: every plug-in context asks about both addresses of nearly every packet.
  bool IsHomeIPv4(uint32_t hostOrderAddress) const {
    if (UseTrie && Trie != nullptr) return IsHomeIPv4InTree(hostOrderAddress);
    for (const ScanPrefix& p : m_v4Scan)
      if ((hostOrderAddress & p.mask) == p.network) return true;
    return false;
  }
  bool IsHomeIPv4Bytes(const uint8_t* address) const { return IsHomeIPv4(HostWord(address)); }
  bool IsHomeIPv6(const uint8_t* address) const;
  // An IPv4 key "%02X.%02X.%02X.%02X" (hexadecimal digits in either case). False for null, a text shorter
  // than 11 characters or one whose pairs are not hexadecimal.
  bool IsHomeKey(const char* key) const;

  size_t GetPrefixCount() const { return V4Prefixes.size(); }
  // i below GetPrefixCount() (V6Prefixes.size()); out of range copies nothing and returns false.
  bool GetPrefix(size_t i, uint8_t* address, uint8_t* mask) const;
  bool GetPrefix6(size_t i, uint8_t* address, int* length) const;
  void DeleteTrie();
  bool UsesTrie() const { return UseTrie; }

  // The prefix length of a contiguous mask (network order): 0 for 0.0.0.0, 32 for all ones; -1 otherwise.
  static int MaskToPrefixLen(const uint8_t* mask);

  std::vector<V4Prefix> V4Prefixes;
  std::vector<V6Prefix> V6Prefixes;

 private:
  // V4Prefixes in host order, the network with its mask applied, as the scan compares them.
  struct ScanPrefix {
    uint32_t network;
    uint32_t mask;
  };

  // Four address bytes in network order as one host-order word.
  static uint32_t HostWord(const uint8_t* b) {
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
           b[3];
  }
  bool LoadFromDB(const std::string& path);
  bool BuildTrie();
  bool IsHomeIPv4InTree(uint32_t hostOrderAddress) const;

  std::vector<ScanPrefix> m_v4Scan;

  void* Trie = nullptr;
  bool UseTrie = false;
};

// The holders' forwarding calls.
inline CHomeNetworks* HomeNets_Init() { return new CHomeNetworks(); }
inline void HomeNets_Free(CHomeNetworks* table) { delete table; }
inline bool HomeNets_Load(CHomeNetworks* table, const std::string& path) { return table->Load(path); }
inline bool HomeNets_IsHomeKey(const CHomeNetworks* table, const char* key) { return table->IsHomeKey(key); }
inline bool HomeNets_IsHomeIPv4(const CHomeNetworks* table, uint32_t address) { return table->IsHomeIPv4(address); }
inline bool HomeNets_IsHomeIPv4Bytes(const CHomeNetworks* table, const uint8_t* address) {
  return table->IsHomeIPv4Bytes(address);
}
inline bool HomeNets_IsHomeIPv6(const CHomeNetworks* table, const uint8_t* address) {
  return table->IsHomeIPv6(address);
}
