#pragma once
// The keys a counter group saw for the first time since its filter was last cleared: a Bloom filter and
// the list of keys it let in, in arrival order. Owner thread only.

#include <string>
#include <vector>

#include "common/BloomFilter.h"

class CBloomKeySet {
 public:
  CBloomKeySet(int bits, int hashes) : m_filter(bits, hashes) {}

  // 0 when the filter holds the key already (false positives included); otherwise 1 and the key is
  // collected.
  int Add(const char* key, size_t length) {
    if (m_filter.insert(key, length)) return 0;  // its bits were all set: nothing changed
    m_keys.emplace_back(key, length);
    return 1;
  }
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (const auto& k : m_keys) fn(k);
  }
  // Drops the collected keys; the filter's bits stay. Returns the filter's fill ratio.
  double Reset() {
    m_keys.clear();
    return m_filter.FillRatio();
  }
  void ClearFilter() { m_filter.reset(); }
  size_t size() const { return m_keys.size(); }

 private:
  CBloomFRW m_filter;
  std::vector<std::string> m_keys;
};
