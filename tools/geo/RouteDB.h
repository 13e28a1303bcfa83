#pragma once
// The per-peer BGP route databases that an outside route receiver writes, as both the geo server's BGP query
// handler and veltor_bgpquery read them: file naming and peer names, the choice of a database for a router and
// a time stamp, target parsing, covering patterns, the input checks and the statements. Nothing here writes a
// route database. Every function may be called from any thread; none keeps state.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/sqlite3x_connection.h"

namespace veltor::geo {

inline constexpr const char* kRouteDbSuffix = "_routes.db.sqlite3";
inline constexpr const char* kDefaultRoutesDir = "/usr/local/var/ramdisk";
inline constexpr const char* kReceiverStatusFile = "/usr/local/var/log/veltor-probe/zudadar.status";
// The receiver writes while we read: wait for its locks rather than fail or read torn pages.
inline constexpr int kRouteDbBusyMs = 5000;
inline constexpr int kRouteDbOpenFlags = SQLITE_OPEN_READONLY;

enum IpFamily { IPV4 = 0, IPV6 = 1 };

struct ParsedTarget {
  int32_t is_v6 = 0;
  std::string addr;
  int32_t prefix_len = 32;
};

// The peer a database path belongs to: the path without the directory in front and without everything from
// "_routes.db.sqlite3" on.
std::string peer_from_path(std::string dir, const std::string& path);

// The paths matching dir + "/*_routes.db.sqlite3*" in directory order, SQLite's side files left out
// (IsSqliteSideFile). False (and `pattern` set) when the listing fails or matches nothing.
bool ListRouteDatabases(const std::string& dir, std::vector<std::string>& out, std::string& pattern);

// True for a name SQLite gives the files it keeps beside a database ("-wal", "-shm", "-journal"). The listing
// pattern matches them too, but they are no databases: a write-ahead log's committed routes are read through
// its database.
bool IsSqliteSideFile(const std::string& path);

// dir + "/" + router + "_routes.db.sqlite3".
std::string CurrentRouteDatabase(const std::string& dir, const std::string& router);

// The first rotated database of the router whose stamp T holds ts (T - 86400 < ts <= T), SQLite's side files
// left out; empty when none.
// `globFailed` tells a failed or empty listing apart, with `pattern` the listing pattern.
std::string RotatedRouteDatabase(const std::string& dir, const std::string& router, uint64_t ts, bool& globFailed,
                                 std::string& pattern);

// Unsigned number with automatic base ("0x" hexadecimal, leading "0" octal), read up to the first character
// that does not belong to it.
uint64_t ReadAutoBase(const char* text);

ParsedTarget parse_target(const std::string& text);
// 32 for an IPv4 target, 128 for an IPv6 one.
inline int MaxPrefixLength(const ParsedTarget& t) { return t.is_v6 ? 128 : 32; }
// True when the target's prefix length lies between 0 and its family's longest.
bool PrefixLengthFits(const ParsedTarget& t);
// 1 to 4 LIKE patterns, longest first, matching the target's prefix and the shorter ones that may contain it.
std::vector<std::string> coverage_like_patterns(const ParsedTarget& target);

// 1 to 128 characters, each a letter, digit, ".", "/", ":" or "_".
bool safe_token(const std::string& text);
// Empty, or a safe token without "/": a router names a file directly inside the routes directory.
bool ValidRouter(const std::string& router);
// The first refused statement word (DELETE, INSERT, UPDATE, DROP, CREATE, ALTER, ATTACH) found in the
// upper-cased text, or null.
const char* RefusedWord(const std::string& text);

const char* RouteTable(IpFamily family);
std::string ExactPrefixStatement(IpFamily family, size_t count);
std::string AsStatement(IpFamily family);
// The two parameters of the AS statement: the number inside the path, and at its end.
std::pair<std::string, std::string> AsPatterns(const std::string& asText);
std::string CoveringStatement(IpFamily family, size_t count);
inline constexpr const char* kCountV4Statement = "SELECT COUNT(*) FROM PREFIX_PATHS_V4";
inline constexpr const char* kCountV6Statement = "SELECT COUNT(*) FROM PREFIX_PATHS_V6";
inline constexpr const char* kFirstTwentyStatement = "SELECT PREFIX, ASPATH FROM PREFIX_PATHS_V4 LIMIT 20";
inline constexpr const char* kPeerAsStatement = "SELECT ASPATH FROM PREFIX_PATHS_V4";

// Targets split by family, the IPv4 group first, each only when not empty; order kept inside a group.
std::vector<std::pair<IpFamily, std::vector<std::string>>> group_prefixes_by_family(
    const std::vector<std::string>& targets);

// The first token of an AS path as a decimal number; 0 when there is none.
int64_t FirstAs(const std::string& asPath);
// Leading decimal digits (with an optional sign) of a token; 0 when there are none.
int64_t LeadingNumber(const std::string& token);

// Opens a route database (or ASKEYS.SQT) read-only with SQLite's normal locking and a busy time-out, so that
// committed routes in a write-ahead log are seen. Throws sqlite3x::database_error.
void OpenRouteDatabase(sqlite3x::sqlite3_connection& con, const std::string& path);

// The IPv4 routes of an open database counted by the first AS of their path, largest count first (ascending AS
// among equal counts). Throws sqlite3x::database_error.
std::vector<std::pair<int64_t, int64_t>> CountRoutesByFirstAs(sqlite3x::sqlite3_connection& con);

// The longest prefix of a geo prefix tree holding the address text (GeoIP_by_ip6_str or GeoIP_by_ipaddr).
int LookupAddress(void* tree, const char* addr, bool isV6, const char** first, const char** second);

struct RouteRow {
  std::string prefix;
  std::string aspath;
};

// The most specific row among `candidates` whose prefix contains the target's address (rows with a prefix seen
// before are skipped, rows whose prefix does not read are ignored). False when none contains it.
bool MostSpecificRoute(const ParsedTarget& target, const std::vector<RouteRow>& candidates, RouteRow& best);

// Runs the covering statement for the target on an open database and picks the most specific route.
// Throws sqlite3x::database_error when the statement fails.
bool BestMatchRoute(sqlite3x::sqlite3_connection& con, const ParsedTarget& target, RouteRow& best);

}  // namespace veltor::geo
