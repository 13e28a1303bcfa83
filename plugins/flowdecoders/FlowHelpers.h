#pragma once
// Small helpers of the NetFlow meter that need no site: when to read the policy file again, running
// counters turned into deltas, the policy lists' tokens and the numbered data files. Header-only so that
// the tests use the library's own code.

#include <arpa/inet.h>
#include <glob.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace veltor::plugins {

// An IPv4 address given in host order, as dotted decimal.
inline std::string DottedText(uint32_t hostOrder) {
  char text[INET_ADDRSTRLEN];
  in_addr a;
  a.s_addr = htonl(hostOrder);
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// The text of a NAT event in keys and prints.
inline const char* NatEventString(unsigned event) {
  return event == 1 ? "CREATE(1)" : event == 2 ? "DELETE(2)" : "UNKNOWN  ";
}

// Reports a change of a file at most once per interval, at the first check after the interval passed.
class CPeriodicFileModifyChecker {
 public:
  CPeriodicFileModifyChecker() = default;
  CPeriodicFileModifyChecker(std::string path, int interval) : m_path(std::move(path)), m_interval(interval) {}
  CPeriodicFileModifyChecker(const CPeriodicFileModifyChecker& o) : m_path(o.m_path), m_interval(o.m_interval) {}
  CPeriodicFileModifyChecker& operator=(const CPeriodicFileModifyChecker& o) {
    m_path = o.m_path;
    m_interval = o.m_interval;
    m_lastCheck = m_lastModified = 0;
    return *this;
  }

  // The first call only records the starting point; a file that cannot be examined never triggers.
  bool IsTimeToExecute(uint32_t now) {
    if (m_interval <= 0) return false;
    if (m_lastCheck == 0) {
      m_lastCheck = now;
      m_lastModified = GetFileModifyTime();
      return false;
    }
    if (now - m_lastCheck >= static_cast<uint32_t>(m_interval)) {
      m_lastCheck = now;
      const uint32_t modified = GetFileModifyTime();
      if (modified > m_lastModified) {
        m_lastModified = modified;
        return true;
      }
    }
    return false;
  }
  uint32_t GetFileModifyTime() const {
    struct stat st;
    if (m_path.empty() || stat(m_path.c_str(), &st) != 0) return 0;
    return static_cast<uint32_t>(st.st_mtime);
  }
  const std::string& Path() const { return m_path; }
  int Interval() const { return m_interval; }

 private:
  std::string m_path;
  int m_interval = 0;
  uint32_t m_lastCheck = 0;
  uint32_t m_lastModified = 0;
};

// Running counters (totals an exporter keeps growing) as the growth since the previous sample of a key.
class CRunningToDelta {
 public:
  CRunningToDelta(uint32_t maxAge, uint32_t purgeInterval) : m_maxAge(maxAge), m_purgeInterval(purgeInterval) {}

  // {growth of b, growth of a}; {0, 0} for a first sample, a counter that went back or an older mark.
  std::pair<long, long> add_sample(const std::string& key, long a, long b, long now, long mark) {
    if (now - m_lastPurge > static_cast<long>(m_purgeInterval)) {
      for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (now - it->second.time > static_cast<long>(m_maxAge))
          it = m_entries.erase(it);
        else
          ++it;
      }
      m_lastPurge = now;
    }
    Entry& e = m_entries[key];
    std::pair<long, long> result{0, 0};
    if ((e.a != 0 || e.b != 0) && mark >= e.mark && a >= e.a && b >= e.b) result = {b - e.b, a - e.a};
    e = {a, b, now, mark};
    return result;
  }
  size_t size() const { return m_entries.size(); }

 private:
  struct Entry {
    long a = 0, b = 0, time = 0, mark = 0;
  };
  std::map<std::string, Entry> m_entries;
  uint32_t m_maxAge;
  uint32_t m_purgeInterval;
  long m_lastPurge = 0;
};

// A flow's bytes and packets as the meters take them: sampled counts scaled by the rate, at most 2^63 - 1
// each, and no more bytes than the packets could carry at 65,535 bytes apiece (a record without a packet
// count is taken as one packet). `suspect` when a count had to be clamped: the record cannot be true.
struct FlowCounts {
  int64_t bytes = 0, packets = 0;
  bool suspect = false;
};
constexpr uint64_t kMaxPacketBytes = 65535;
inline FlowCounts BoundFlowCounts(uint64_t bytes, uint64_t packets, uint64_t rate) {
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  FlowCounts c;
  uint64_t p, b;
  if (__builtin_mul_overflow(packets, rate, &p) || p > kMax) {
    p = kMax;
    c.suspect = true;
  }
  if (__builtin_mul_overflow(bytes, rate, &b) || b > kMax) {
    b = kMax;
    c.suspect = true;
  }
  uint64_t carried;
  if (__builtin_mul_overflow(p == 0 ? 1 : p, kMaxPacketBytes, &carried) || carried > kMax) carried = kMax;
  if (b > carried) {
    b = carried;
    c.suspect = true;
  }
  c.bytes = static_cast<int64_t>(b);
  c.packets = static_cast<int64_t>(p);
  return c;
}

// a + b for counts that are never negative, held at 2^63 - 1 instead of wrapping.
inline int64_t SaturatedAdd(int64_t a, int64_t b) {
  int64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? (b < 0 ? INT64_MIN : INT64_MAX) : sum;
}

// Every comma ends a token, so adjacent or trailing commas give empty tokens; an empty text gives none.
inline std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> tokens;
  if (text.empty()) return tokens;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    tokens.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return tokens;
}

// A dotted IPv4 address in host order; false for any other text.
inline bool ParseIPv4(const std::string& text, uint32_t* address) {
  in_addr a;
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *address = ntohl(a.s_addr);
  return true;
}

// The host filter of a policy: the IPv4 and IPv6 addresses of its list (FilterHostsInclude or
// FilterHostsExclude). An include list passes a flow one of whose ends it names in the flow's own family, so
// it passes no flow of a family it names nothing of, nor any flow when none of its tokens was an address;
// an exclude list drops a flow whose two ends it both names.
class CHostFilter {
 public:
  using IPv6 = std::array<unsigned char, 16>;

  void Clear() { *this = CHostFilter(); }
  // The list of an include or exclude option; `bad` gets the tokens that are no address of either family. A
  // list without a token leaves the filter off.
  void Set(bool include, const std::string& list, std::vector<std::string>* bad) {
    Clear();
    const std::vector<std::string> tokens = SplitList(list);
    m_active = !tokens.empty();
    m_include = include;
    for (const std::string& token : tokens) {
      uint32_t a4;
      IPv6 a6;
      if (ParseIPv4(token, &a4))
        m_v4.insert(a4);
      else if (inet_pton(AF_INET6, token.c_str(), a6.data()) == 1)
        m_v6.insert(a6);
      else if (bad)
        bad->push_back(token);
    }
  }
  bool Active() const { return m_active; }
  // A flow of IPv4 ends in host order.
  bool Passes(uint32_t src, uint32_t dst) const { return Judge(m_v4.count(src) != 0, m_v4.count(dst) != 0); }
  // A flow of IPv6 ends, 16 bytes each in wire order.
  bool Passes(const unsigned char* src, const unsigned char* dst) const {
    if (m_v6.empty()) return !m_include;
    IPv6 s, d;
    std::memcpy(s.data(), src, 16);
    std::memcpy(d.data(), dst, 16);
    return Judge(m_v6.count(s) != 0, m_v6.count(d) != 0);
  }

 private:
  bool Judge(bool srcListed, bool dstListed) const {
    if (!m_active) return true;
    return m_include ? srcListed || dstListed : !(srcListed && dstListed);
  }

  bool m_active = false, m_include = false;
  std::set<uint32_t> m_v4;
  std::set<IPv6> m_v6;
};

// The interface key of a filter token: a 20-character key as it stands, or "a.b.c.d_index" made into
// one; false when the token is neither.
inline bool InterfaceFilterKey(const std::string& token, std::string* key) {
  if (token.size() == 20) {
    *key = token;
    return true;
  }
  int a, b, c, d;
  unsigned index;
  if (std::sscanf(token.c_str(), "%d.%d.%d.%d_%u", &a, &b, &c, &d, &index) != 5) return false;
  char text[32];
  std::snprintf(text, sizeof text, "%02X.%02X.%02X.%02X_%08X", a & 0xFF, b & 0xFF, c & 0xFF, d & 0xFF, index);
  *key = text;
  return true;
}

// The leading decimal number of a token; false when it has none.
inline bool LeadingNumber(const std::string& token, long* value) {
  const char* text = token.c_str();
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text) return false;
  *value = v;
  return true;
}

// Of the files "<directory>/incoming_<n>_<name>", the one with the largest n (read with automatic base, so
// incoming_12 is newer than incoming_7); empty when there is none. `pattern` gets the pattern searched.
inline std::string LatestDataFile(const std::string& directory, const std::string& name, std::string* pattern) {
  *pattern = directory + "/incoming_*_" + name;
  glob_t found{};
  std::string best;
  if (glob(pattern->c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
    unsigned long bestNumber = 0;
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      const std::string path = found.gl_pathv[i];
      const size_t at = path.find("incoming_", directory.size());
      const unsigned long number = std::strtoul(path.c_str() + at + 9, nullptr, 0);
      if (best.empty() || number >= bestNumber) {
        best = path;
        bestNumber = number;
      }
    }
  }
  globfree(&found);
  return best;
}

}  // namespace veltor::plugins
