/*
 * Turns subnets into pairs of lowest and highest address key text, one list per family, and
 * answers membership by comparing strings. Adding a subnet appends a pair and marks the lists
 * unsorted; the next test sorts them by low key before its binary search. An address taken from a
 * tag text is converted to the same key form and tested the same way.
 */
#include "hub/stores/KeyRangeSet.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/HexDigits.h"
#include "common/KeyTexts.h"

namespace {

bool IsHex(char c) { return veltor::hex::IsDigit(c); }

std::string HexOf(const unsigned char* bytes, size_t n) {
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) veltor::hex::WriteByte(&out[i * 2], bytes[i]);
  return out;
}

}  // namespace

std::string CKeyRangeSet::IPv4ToKey(uint32_t a) { return UInt32ToIP4Key(a); }

bool CKeyRangeSet::IsIPv4Key(std::string_view t) {
  if (t.size() != 11) return false;
  for (size_t i = 0; i < 11; ++i)
    if (i % 3 == 2 ? t[i] != '.' : !IsHex(t[i])) return false;
  return true;
}

bool CKeyRangeSet::IsIPv6Key(std::string_view t) {
  return t.size() == 32 && std::all_of(t.begin(), t.end(), IsHex);
}

void CKeyRangeSet::AddSubnet(const std::string& subnet) {
  const size_t slash = subnet.find('/');
  const std::string address = subnet.substr(0, slash);
  const bool hasLength = slash != std::string::npos;
  const int length = hasLength ? std::stoi(subnet.substr(slash + 1)) : -1;
  if (address.find('.') != std::string::npos) {
    const int l = hasLength ? length : 32;
    if (l < 0 || l > 32) throw std::invalid_argument("Invalid IPv4 prefix length: " + std::to_string(l));
    AddIPv4Range(address, l);
  } else if (address.find(':') != std::string::npos) {
    const int l = hasLength ? length : 128;
    if (l < 0 || l > 128) throw std::invalid_argument("Invalid IPv6 prefix length: " + std::to_string(l));
    AddIPv6Range(address, l);
  } else {
    throw std::invalid_argument("Cannot determine IP version from: " + subnet);
  }
  // Reached only after a range was appended; a throw above leaves the lists and this flag as they
  // were.
  m_sorted = false;
}

void CKeyRangeSet::AddIPv4Range(const std::string& address, int length) {
  in_addr a;
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) throw std::invalid_argument("Invalid IPv4 address: " + address);
  const uint32_t host = ntohl(a.s_addr);
  const uint32_t mask = length == 0 ? 0 : 0xFFFFFFFFu << (32 - length);
  m_v4.emplace_back(IPv4ToKey(host & mask), IPv4ToKey(host | ~mask));
}

void CKeyRangeSet::AddIPv6Range(const std::string& address, int length) {
  unsigned char low[16];
  if (inet_pton(AF_INET6, address.c_str(), low) != 1) throw std::invalid_argument("Invalid IPv6 address: " + address);
  unsigned char high[16];
  memcpy(high, low, 16);
  // For 2001:db8::/33 this gives 4 and 1: byte 4 is masked with 0x80 and spans 00 to 7F, bytes 5
  // to 15 span 00 to FF. Length 128 gives 16 and 0, so no byte changes.
  const int whole = length / 8, rest = length % 8;
  int first = whole;
  if (rest != 0) {
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    low[whole] &= mask;
    high[whole] |= static_cast<unsigned char>(~mask);
    first = whole + 1;
  }
  for (int i = first; i < 16; ++i) {
    low[i] = 0x00;
    high[i] = 0xFF;
  }
  m_v6.emplace_back(HexOf(low, 16), HexOf(high, 16));
}

void CKeyRangeSet::Sort() {
  if (m_sorted) return;
  auto byLow = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(m_v4.begin(), m_v4.end(), byLow);
  std::sort(m_v6.begin(), m_v6.end(), byLow);
  m_sorted = true;
}

bool CKeyRangeSet::Lookup(const Ranges& ranges, std::string_view key) {
  // Finds the first low key not below the key, which needs the ranges sorted. If it is equal, that
  // range decides, otherwise the one before it.
  auto it = std::lower_bound(ranges.begin(), ranges.end(), key,
                             [](const auto& r, std::string_view k) { return std::string_view(r.first) < k; });
  if (it != ranges.end() && it->first == key) return key <= it->second;
  if (it == ranges.begin()) return false;
  return key <= std::prev(it)->second;
}

bool CKeyRangeSet::Contains(std::string_view key) {
  Sort();
  // The form is tested before the search because text order equals address order only between keys
  // of one form.
  if (key.find('.') != std::string_view::npos) return IsIPv4Key(key) && Lookup(m_v4, key);
  return IsIPv6Key(key) && Lookup(m_v6, key);
}

bool CKeyRangeSet::ContainsNatIP(std::string_view tags) {
  if (tags.empty() || m_v4.empty()) return false;
  const size_t at = tags.find("[natip]");
  if (at == std::string_view::npos) return false;
  std::string_view value = tags.substr(at + 7);
  value = value.substr(0, value.find('|'));
  // A dotted address has at most 15 characters, so the value and the terminator that inet_pton
  // needs fit the buffer.
  if (value.empty() || value.size() > 15) return false;
  char text[16];
  memcpy(text, value.data(), value.size());
  text[value.size()] = '\0';
  in_addr a;
  if (inet_pton(AF_INET, text, &a) != 1 || a.s_addr == 0) return false;
  return Contains(IPv4ToKey(ntohl(a.s_addr)));
}
