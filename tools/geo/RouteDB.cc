/*
 * Finds the route databases of a directory, turns targets into SQL patterns and picks the route
 * that best covers an address. For a best match, parse_target feeds coverage_like_patterns, whose
 * patterns are bound into CoveringStatement. SQL compares prefixes only as text and returns too
 * many rows; MostSpecificRoute then decides real containment with a temporary prefix tree. The
 * statement builders emit placeholders, and their count must equal the number of values bound.
 */
#include "tools/geo/RouteDB.h"

#include <arpa/inet.h>
#include <glob.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "common/GeoAPI.h"
#include "common/sqlite3x_command.h"
#include "common/sqlite3x_cursor.h"

namespace veltor::geo {

namespace {

// The member order matters: g is zeroed first, then the initializer of rc fills it. Declared the
// other way round, g{} would wipe the listing. No match also gives a nonzero rc.
struct GlobList {
  glob_t g{};
  int rc;
  explicit GlobList(const std::string& pattern) : rc(glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g)) {}
  ~GlobList() { globfree(&g); }
  GlobList(const GlobList&) = delete;
  GlobList& operator=(const GlobList&) = delete;
};

// Owns the tree, so each return path frees it; a copy would free the same handle twice. Texts
// found in the tree end with it.
struct GeoTree {
  void* h = GeoIP_new();
  ~GeoTree() { GeoIP_delete(h); }
  GeoTree() = default;
  GeoTree(const GeoTree&) = delete;
  GeoTree& operator=(const GeoTree&) = delete;
};

// Callers read the columns by position: 0 is the prefix, 1 the AS path.
std::string SelectFrom(IpFamily family) { return std::string("SELECT PREFIX, ASPATH FROM ") + RouteTable(family); }

}  // namespace

// With dir "/r", "/r/edge1_routes.db.sqlite3.86400" gives "edge1". The added slash keeps "/r" from
// being cut off "/r2/...". A path outside dir keeps its directories.
std::string peer_from_path(std::string dir, const std::string& path) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::string peer = path.compare(0, dir.size(), dir) == 0 ? path.substr(dir.size()) : path;
  size_t at = peer.find(kRouteDbSuffix);
  if (at != std::string::npos) peer.erase(at);
  return peer;
}

bool ListRouteDatabases(const std::string& dir, std::vector<std::string>& out, std::string& pattern) {
  out.clear();
  pattern = dir + "/*" + kRouteDbSuffix + "*";
  GlobList list(pattern);
  // True can still come with an empty list, when side files were all that matched.
  if (list.rc != 0) return false;
  // A receiver writing in WAL mode keeps "-wal" and "-shm" beside its database, one in rollback mode a
  // "-journal" while it writes: no peers, and no database to read first.
  for (size_t i = 0; i < list.g.gl_pathc; ++i)
    if (!IsSqliteSideFile(list.g.gl_pathv[i])) out.emplace_back(list.g.gl_pathv[i]);
  return true;
}

bool IsSqliteSideFile(const std::string& path) {
  const std::string_view name(path);
  return name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("-journal");
}

std::string CurrentRouteDatabase(const std::string& dir, const std::string& router) {
  return dir + "/" + router + kRouteDbSuffix;
}

uint64_t ReadAutoBase(const char* text) { return std::strtoull(text, nullptr, 0); }

// The router goes into the glob pattern as it stands, so it must have passed ValidRouter, which
// lets no "*", "?" or "[" through. The current database has no stamp after ".sqlite3" and is
// skipped.
std::string RotatedRouteDatabase(const std::string& dir, const std::string& router, uint64_t ts, bool& globFailed,
                                 std::string& pattern) {
  pattern = dir + "/" + router + kRouteDbSuffix + "*";
  GlobList list(pattern);
  globFailed = list.rc != 0;
  if (globFailed) return {};
  for (size_t i = 0; i < list.g.gl_pathc; ++i) {
    const char* path = list.g.gl_pathv[i];
    const char* dot = std::strstr(path, ".sqlite3.");
    // A journal beside a rotated database carries its stamp too, and may be listed first.
    if (dot == nullptr || IsSqliteSideFile(path)) continue;
    uint64_t stamp = ReadAutoBase(dot + 9);
    // A stamp closes its day: 172800 holds 86401 to 172800, while 86400 belongs to the file
    // before. The subtraction is unsigned and wraps for stamps below one day, which the last test
    // refuses.
    if (stamp >= ts && stamp - 86400 < ts && stamp >= 86400) return path;
  }
  return {};
}

ParsedTarget parse_target(const std::string& text) {
  ParsedTarget t;
  t.is_v6 = text.find(':') != std::string::npos ? 1 : 0;
  std::string addr = text;
  size_t slash = text.find('/');
  if (slash != std::string::npos) {
    addr = text.substr(0, slash);
    // Read saturated: a length past the int range is out of every family's range, not undefined.
    const long long len = std::strtoll(text.c_str() + slash + 1, nullptr, 10);
    t.prefix_len = static_cast<int32_t>(std::clamp<long long>(len, INT32_MIN, INT32_MAX));
  } else {
    t.prefix_len = t.is_v6 ? 128 : 32;
  }
  unsigned char buf[16];
  char canon[INET6_ADDRSTRLEN];
  int af = t.is_v6 ? AF_INET6 : AF_INET;
  // Rewrites the address in its canonical spelling, so "2001:DB8:0::1" becomes "2001:db8::1". A
  // shortened "10.1" is refused here and stays as it is.
  if (inet_pton(af, addr.c_str(), buf) == 1 && inet_ntop(af, buf, canon, sizeof canon) != nullptr)
    t.addr = canon;
  else
    t.addr = addr;
  return t;
}

bool PrefixLengthFits(const ParsedTarget& t) { return t.prefix_len >= 0 && t.prefix_len <= MaxPrefixLength(t); }

std::vector<std::string> coverage_like_patterns(const ParsedTarget& t) {
  std::vector<std::string> out;
  // Beyond the family's longest prefix every length asks for the whole address.
  const int len = std::min(t.prefix_len, MaxPrefixLength(t));
  if (t.is_v6 == 1) {
    unsigned char a[16];
    if (inet_pton(AF_INET6, t.addr.c_str(), a) != 1) return {t.addr + "%"};
    const int k = len <= 0 ? 1 : (len + 15) / 16;
    for (int j = k; j >= 1 && out.size() < 4; --j) {
      std::string p;
      for (int g = 0; g < j; ++g) {
        char grp[8];
        // Joins two network-order bytes: 0x0d and 0xb8 become "db8", without leading zeros as
        // inet_ntop writes them.
        std::snprintf(grp, sizeof grp, "%x", (a[2 * g] << 8) | a[2 * g + 1]);
        if (g) p += ':';
        p += grp;
      }
      out.push_back(p + "%");
    }
    return out;
  }
  int n4[4] = {0, 0, 0, 0};
  // Octets that are not given stay 0, so "10.1" still works; only text without a leading number
  // falls back to itself.
  if (std::sscanf(t.addr.c_str(), "%d.%d.%d.%d", &n4[0], &n4[1], &n4[2], &n4[3]) < 1) return {t.addr + "%"};
  const int n = len <= 0 ? 1 : (len + 7) / 8;
  for (int j = n; j >= 1; --j) {
    std::string p = std::to_string(n4[0]);
    for (int g = 1; g < j; ++g) p += "." + std::to_string(n4[g]);
    out.push_back(p + (j == 4 ? "%" : ".%"));
  }
  return out;
}

bool safe_token(const std::string& text) {
  if (text.empty() || text.size() > 128) return false;
  for (unsigned char c : text) {
    // Comes before isalnum, which in some locales accepts bytes above 127.
    if (c > 127) return false;
    if (!std::isalnum(c) && c != '.' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

bool ValidRouter(const std::string& router) {
  return router.empty() || (safe_token(router) && router.find('/') == std::string::npos);
}

// Finds the words anywhere, not just as whole words: "updated" is refused for UPDATE. The order of
// the list decides which one is reported.
const char* RefusedWord(const std::string& text) {
  static const char* const kRefused[] = {"DELETE", "INSERT", "UPDATE", "DROP", "CREATE", "ALTER", "ATTACH"};
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* word : kRefused)
    if (upper.find(word) != std::string::npos) return word;
  return nullptr;
}

const char* RouteTable(IpFamily family) { return family == IPV6 ? "PREFIX_PATHS_V6" : "PREFIX_PATHS_V4"; }

// A count of 3 gives "IN (?,?,?)". Count must be at least 1, since the first placeholder is
// written regardless. The match is on text, so a prefix must be spelled as stored.
std::string ExactPrefixStatement(IpFamily family, size_t count) {
  std::string sql = SelectFrom(family) + " WHERE PREFIX IN (?";
  for (size_t i = 1; i < count; ++i) sql += ",?";
  return sql + ")";
}

std::string AsStatement(IpFamily family) { return SelectFrom(family) + " WHERE ASPATH LIKE ? OR ASPATH LIKE ?"; }

// The spaces make the number match as a whole token: 6450 does not match inside 64500.
std::pair<std::string, std::string> AsPatterns(const std::string& asText) {
  return {"% " + asText + " %", "% " + asText};
}

std::string CoveringStatement(IpFamily family, size_t count) {
  std::string sql = SelectFrom(family) + " WHERE ";
  for (size_t i = 0; i < count; ++i) sql += i ? " OR PREFIX LIKE ?" : "PREFIX LIKE ?";
  return sql;
}

// Uses the same colon test as parse_target. A family without targets gets no group, so each group
// has the one value ExactPrefixStatement needs at least.
std::vector<std::pair<IpFamily, std::vector<std::string>>> group_prefixes_by_family(
    const std::vector<std::string>& targets) {
  std::vector<std::string> v4, v6;
  for (const auto& t : targets) (t.find(':') != std::string::npos ? v6 : v4).push_back(t);
  std::vector<std::pair<IpFamily, std::vector<std::string>>> out;
  if (!v4.empty()) out.emplace_back(IPV4, std::move(v4));
  if (!v6.empty()) out.emplace_back(IPV6, std::move(v6));
  return out;
}

// Decimal only, unlike ReadAutoBase: "010" is 10 here and 8 there.
int64_t LeadingNumber(const std::string& token) { return std::strtoll(token.c_str(), nullptr, 10); }

// " 64500 64501" gives 64500. With a single AS the second find returns npos, and substr stops at
// the end of the text. A token that starts with a brace reads as 0.
int64_t FirstAs(const std::string& asPath) {
  size_t start = asPath.find_first_not_of(' ');
  if (start == std::string::npos) return 0;
  return LeadingNumber(asPath.substr(start, asPath.find(' ', start) - start));
}

void OpenRouteDatabase(sqlite3x::sqlite3_connection& con, const std::string& path) {
  con.open(path, kRouteDbOpenFlags);
  con.setbusytimeout(kRouteDbBusyMs);
}

// The map yields ascending AS numbers and the stable sort compares counts alone, which keeps that
// order among equal counts; an unordered map or a plain sort would lose it. Paths without a
// leading number are counted under 0.
std::vector<std::pair<int64_t, int64_t>> CountRoutesByFirstAs(sqlite3x::sqlite3_connection& con) {
  std::map<int64_t, int64_t> counts;
  sqlite3x::sqlite3_command cmd(con, kPeerAsStatement);
  sqlite3x::sqlite3_cursor cur = cmd.executecursor();
  while (cur.step()) ++counts[FirstAs(cur.getstring(0))];
  std::vector<std::pair<int64_t, int64_t>> sorted(counts.begin(), counts.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return sorted;
}

// The tree must hold prefixes of the same family as isV6; callers take a nonzero result as found.
int LookupAddress(void* tree, const char* addr, bool isV6, const char** first, const char** second) {
  return isV6 ? GeoIP_by_ip6_str(tree, addr, first, second) : GeoIP_by_ipaddr(tree, addr, first, second);
}

bool MostSpecificRoute(const ParsedTarget& target, const std::vector<RouteRow>& candidates, RouteRow& best) {
  GeoTree tree;
  std::set<std::string_view> seen;
  // The tree keeps its own copies of both texts; the first carries the row's index.
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string& prefix = candidates[i].prefix;
    // The set holds views into candidates, which must not change during the loop. Of equal
    // prefixes the first row wins.
    if (!seen.insert(prefix).second) continue;
    std::string index = std::to_string(i);
    if (target.is_v6)
      GeoIP_push_v6_str(tree.h, prefix.c_str(), index.c_str(), "");
    else
      GeoIP_push_v4_str(tree.h, prefix.c_str(), index.c_str(), "");
  }
  const char* first = nullptr;
  const char* second = nullptr;
  // Empty text has to be refused, because strtoul would read it as 0 and pick the first row.
  if (!LookupAddress(tree.h, target.addr.c_str(), target.is_v6, &first, &second) || first == nullptr || *first == '\0')
    return false;
  best = candidates[std::strtoul(first, nullptr, 10)];
  return true;
}

bool BestMatchRoute(sqlite3x::sqlite3_connection& con, const ParsedTarget& target, RouteRow& best) {
  std::vector<std::string> patterns = coverage_like_patterns(target);
  IpFamily family = target.is_v6 ? IPV6 : IPV4;
  sqlite3x::sqlite3_command cmd(con, CoveringStatement(family, patterns.size()));
  // SQLite numbers parameters from 1, hence i + 1.
  for (size_t i = 0; i < patterns.size(); ++i) cmd.bind(static_cast<int>(i + 1), patterns[i]);
  std::vector<RouteRow> rows;
  sqlite3x::sqlite3_cursor cur = cmd.executecursor();
  while (cur.step()) rows.push_back({cur.getstring(0), cur.getstring(1)});
  return MostSpecificRoute(target, rows, best);
}

}  // namespace veltor::geo
