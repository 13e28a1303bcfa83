/*
 * Fills the home-network table from SQLite and answers whether an address or a key lies in it.
 * Load first drops any tree, then LoadFromDB refills the prefix vectors, and BuildTrie makes a
 * tree of them when there are enough. Lookups use the tree only while UseTrie is set and Trie is
 * not null; otherwise they scan the vectors, so a failed load or build still answers from the rows
 * read so far. Load rewrites these members without a lock and so must finish before other threads
 * look up.
 */
#include "engine/metering/HomeNetworks.h"

#include <atomic>

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "common/GeoAPI.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"

namespace {

// Compared with both families together: 6 IPv4 and 6 IPv6 prefixes already make a tree.
constexpr size_t kTreeFrom = 12;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // The cast to unsigned char keeps toupper defined for bytes above 0x7F, which may be negative as
  // char.
  const char u = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

// The digits after the first "/" that digits follow, as a number; -1 without such digits, 999 for more
// than three of them (out of range either way).
long PrefixLengthOf(const std::string& mask) {
  // A slash that no digit follows is passed over: "a/b/64" gives 64, while "64" without a slash
  // gives -1.
  for (size_t slash = mask.find('/'); slash != std::string::npos; slash = mask.find('/', slash + 1)) {
    size_t end = slash + 1;
    while (end < mask.size() && isdigit(static_cast<unsigned char>(mask[end]))) ++end;
    if (end == slash + 1) continue;
    // At most three digits reach stol, so it cannot overflow.
    return end - slash - 1 > 3 ? 999 : std::stol(mask.substr(slash + 1, end - slash - 1));
  }
  return -1;
}

}  // namespace

CHomeNetworks::~CHomeNetworks() { DeleteTrie(); }

// Nulling the pointer keeps a later call (Load, BuildTrie and the destructor all come here) from
// freeing the same tree twice, and sends lookups back to the scan.
void CHomeNetworks::DeleteTrie() {
  GeoIP_delete(Trie);
  Trie = nullptr;
}

bool CHomeNetworks::Load(const std::string& path) {
  DeleteTrie();
  // Cleared before reading, so that the early return below leaves lookups on the scan.
  UseTrie = false;
  if (!LoadFromDB(path)) return false;
  const size_t n = V4Prefixes.size() + V6Prefixes.size();
  UseTrie = n >= kTreeFrom;
  bool ok = true;
  if (UseTrie && !BuildTrie()) {
    // The prefixes read are still good: scanning them is slower, not wrong.
    UseTrie = false;
    // The caller gets false although the table is filled and can be asked.
    ok = false;
    VELTLOG(ERROR) << "[HOMENET] prefix tree not built; " << n << " prefixes are scanned in table order";
  }
  VELTLOG(INFO) << "[HOMENET] " << "HOME NET: " << n << " prefixes (v4=" << V4Prefixes.size()
                << " v6=" << V6Prefixes.size() << ") mode=" << (UseTrie ? "ftrie" : "linear");
  return ok;
}

bool CHomeNetworks::LoadFromDB(const std::string& path) {
  V4Prefixes.clear();
  V6Prefixes.clear();
  // m_v4Scan must be cleared and filled together with V4Prefixes, since the IPv4 scan reads only
  // m_v4Scan.
  m_v4Scan.clear();
  // Tells the catch block which of the two queries was running.
  const char* part = "IPv4";
  try {
    sqlite3x::sqlite3_connection db(path);
    db.setbusytimeout(5000);
    {
      sqlite3x::sqlite3_command cmd(db, std::string(" SELECT Af,Prefix, Mask ") + " FROM   VELTOR_HOME_NETWORKS " +
                                            " WHERE  Af = \"IPv4\" ;");
      sqlite3x::sqlite3_cursor rows = cmd.executecursor();
      while (rows.step()) {
        const std::string prefix = rows.getstring(1);
        const std::string mask = rows.getstring(2);
        V4Prefix entry;
        if (!MiscUtils::IP4ToArr(prefix, entry.address) || !MiscUtils::IP4ToArr(mask, entry.mask)) {
          VELTLOG(ERROR) << "[HOMENET] " << "Invalid IPv4 home net: " << prefix << " / " << mask;
          // One unusable row ends the load; the rows before it stay in the vectors, and IPv6 rows
          // are not reached.
          return false;
        }
        V4Prefixes.push_back(entry);
        m_v4Scan.push_back({HostWord(entry.address) & HostWord(entry.mask), HostWord(entry.mask)});
      }
    }
    part = "IPv6";
    {
      sqlite3x::sqlite3_command cmd(db, std::string(" SELECT Af,Prefix, Mask ") + " FROM   VELTOR_HOME_NETWORKS " +
                                            " WHERE  Af = \"IPv6\" ;");
      sqlite3x::sqlite3_cursor rows = cmd.executecursor();
      while (rows.step()) {
        const std::string prefix = rows.getstring(1);
        const std::string mask = rows.getstring(2);
        // For IPv6 rows the Mask column has to hold a slash and a length, such as "/64"; a bare
        // number is refused.
        const long length = PrefixLengthOf(mask);
        if (length < 0 || length > 128) {
          VELTLOG(ERROR) << "[HOMENET] " << "Invalid IPv6 home net prefix length: " << mask;
          return false;
        }
        V6Prefix entry;
        if (inet_pton(AF_INET6, prefix.c_str(), entry.address) != 1) {
          VELTLOG(ERROR) << "[HOMENET] " << "Invalid IPv6 home net prefix: " << prefix;
          return false;
        }
        entry.length = static_cast<int32_t>(length);
        V6Prefixes.push_back(entry);
      }
    }
  } catch (const sqlite3x::database_error& e) {
    VELTLOG(ERROR) << "[HOMENET] " << "SQL Error initing HOME NET " << part << ": " << e.what();
    return false;
  }
  if (V4Prefixes.empty() && V6Prefixes.empty()) {
    // A context without home networks is a normal configuration, and every plug-in context loads them.
    static std::atomic<bool> told{false};
    // exchange returns the earlier value, so one caller in the process logs this even when several
    // load at once.
    if (!told.exchange(true)) VELTLOG(INFO) << "[HOMENET] " << "Sess Tracker (HOME NETS): no prefixes configured";
    return false;
  }
  return true;
}

int CHomeNetworks::MaskToPrefixLen(const uint8_t* mask) {
  const uint32_t m = static_cast<uint32_t>(mask[0]) << 24 | static_cast<uint32_t>(mask[1]) << 16 |
                     static_cast<uint32_t>(mask[2]) << 8 | mask[3];
  if (m == 0) return 0;
  const int ones = ~m == 0 ? 32 : __builtin_clz(~m);
  const uint32_t contiguous = ones == 0 ? 0 : 0xFFFFFFFFu << (32 - ones);
  return m == contiguous ? ones : -1;
}

bool CHomeNetworks::BuildTrie() {
  DeleteTrie();
  Trie = GeoIP_new();
  bool ok = Trie != nullptr;
  for (const V4Prefix& p : V4Prefixes) {
    if (!ok) break;
    const int length = MaskToPrefixLen(p.mask);
    // The tree knows prefix lengths only, whereas the scan can apply a mask with gaps; one such
    // mask therefore gives up the tree for all prefixes.
    if (length < 0) {
      VELTLOG(ERROR) << "[HOMENET] " << "Invalid IPv4 home net mask for ftrie";
      ok = false;
      break;
    }
    uint32_t address;
    memcpy(&address, p.address, 4);
    ok = GeoIP_push_v4(Trie, ntohl(address), length, "HOME", "") != 0;
  }
  for (const V6Prefix& p : V6Prefixes) {
    if (!ok) break;
    ok = GeoIP_push_v6(Trie, p.address, p.length, "HOME", "") != 0;
  }
  // A partly filled tree would miss home networks, so it is dropped whole.
  if (!ok) DeleteTrie();
  return ok;
}

bool CHomeNetworks::IsHomeIPv4InTree(uint32_t hostOrderAddress) const {
  const char* value = nullptr;
  const char* name = nullptr;
  return GeoIP_by_ipnum(Trie, hostOrderAddress, &value, &name) != 0;
}

bool CHomeNetworks::IsHomeIPv6(const uint8_t* address) const {
  if (UseTrie && Trie != nullptr) {
    const char* value = nullptr;
    const char* name = nullptr;
    return GeoIP_by_ip6(Trie, address, &value, &name) != 0;
  }
  for (const V6Prefix& p : V6Prefixes) {
    // Whole bytes are compared first, then the bits left over: length 20 compares 2 bytes and the
    // top 4 bits of the third (mask 0xF0). Length 0 compares nothing and holds every address.
    const int whole = p.length / 8;
    if (memcmp(address, p.address, whole) != 0) continue;
    const int rest = p.length % 8;
    if (rest != 0 && p.length < 128) {
      const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
      if (((address[whole] ^ p.address[whole]) & mask) != 0) continue;
    }
    return true;
  }
  return false;
}

bool CHomeNetworks::IsHomeKey(const char* key) const {
  if (key == nullptr || strnlen(key, 11) < 11) return false;
  uint32_t address = 0;
  // Each pair starts at offset 0, 3, 6 or 9 and is shifted in from the right: "C0.A8.01.05"
  // becomes 0xC0A80105, in host order as IsHomeIPv4 takes it. Text after the eleventh character is
  // not looked at.
  for (int pair = 0; pair < 4; ++pair) {
    const int hi = HexDigit(key[pair * 3]);
    const int lo = HexDigit(key[pair * 3 + 1]);
    if (hi < 0 || lo < 0) return false;
    address = address << 8 | static_cast<uint32_t>(hi << 4 | lo);
  }
  return IsHomeIPv4(address);
}

bool CHomeNetworks::GetPrefix(size_t i, uint8_t* address, uint8_t* mask) const {
  if (i >= V4Prefixes.size()) return false;
  memcpy(address, V4Prefixes[i].address, 4);
  memcpy(mask, V4Prefixes[i].mask, 4);
  return true;
}

bool CHomeNetworks::GetPrefix6(size_t i, uint8_t* address, int* length) const {
  if (i >= V6Prefixes.size()) return false;
  memcpy(address, V6Prefixes[i].address, 16);
  *length = V6Prefixes[i].length;
  return true;
}
