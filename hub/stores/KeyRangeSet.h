#pragma once
// A set of IPv4 and IPv6 subnets held as ranges of address key texts ("0A.01.02.00", 32 hex digits for
// IPv6), tested by binary search: the subnet filter of flow queries. Within one family all keys have one
// length, so byte-wise text order is address order. Copyable; copies are independent. No lock: Contains
// sorts a set changed since the last test, so a set shared between threads is sorted (Sort) before.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class CKeyRangeSet {
 public:
  // "10.1.2.0/24", "2001:db8::/33" or an address alone. Throws std::invalid_argument ("Cannot determine IP
  // version from: ", "Invalid IPv4 prefix length: ", "Invalid IPv6 prefix length: ", "Invalid IPv4 address: ",
  // "Invalid IPv6 address: ", "stoi") or std::out_of_range ("stoi"); the set is unchanged then.
  void AddSubnet(const std::string& subnet);
  void Sort();
  // Whether the key lies in the range with the greatest low key at or below it (exact for disjoint subnets).
  bool Contains(std::string_view key);
  // Whether the "[natip]" value of a flow tag text is an IPv4 address inside the set (0.0.0.0 never is).
  bool ContainsNatIP(std::string_view tags);

  static std::string IPv4ToKey(uint32_t hostOrderAddress);
  static bool IsIPv4Key(std::string_view text);
  static bool IsIPv6Key(std::string_view text);

  void AddIPv4Range(const std::string& address, int length);
  void AddIPv6Range(const std::string& address, int length);

  bool empty() const { return m_v4.empty() && m_v6.empty(); }

 private:
  using Ranges = std::vector<std::pair<std::string, std::string>>;
  static bool Lookup(const Ranges& ranges, std::string_view key);

  Ranges m_v4;
  Ranges m_v6;
  bool m_sorted = true;
};
