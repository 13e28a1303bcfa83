#include "common/GeoAPI.h"

#include <arpa/inet.h>
#include <sqlite3.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/GeoDB.h"
#include "common/StrTokenizer.h"
#include "common/VeltLogger.h"

using veltor::ptree::ParseIPv4;
using veltor::ptree::ReadLength;
using veltor::ptree::ReadPrefix4;

namespace {

using Block4 = CGeoDB::Block4;
using Block6 = CGeoDB::Block6;
using Names = CGeoDB::Names;
using MaybeBlock4 = std::optional<Block4>;
using MaybeBlock6 = std::optional<Block6>;
using MaybeNames = std::optional<Names>;

CGeoDB* Db(void* handle) { return static_cast<CGeoDB*>(handle); }

// ---- Text readers -------------------------------------------------------------------------------------------

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A signed decimal int at the start of `text` (blanks before it skipped); the characters read, or 0 when
// there is no number or it does not fit an int (then `tooLarge` is set).
size_t ReadInt(std::string_view text, int& out, bool* tooLarge = nullptr) {
  size_t pos = 0;
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  const size_t digits = pos;
  int64_t n = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    n = n * 10 + (text[pos] - '0');
    if (n > int64_t{INT_MAX} + 1) break;
  }
  if (pos == digits) return 0;
  if (negative) n = -n;
  if (n > INT_MAX || n < INT_MIN || (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')) {
    if (tooLarge != nullptr) *tooLarge = true;
    return 0;
  }
  out = static_cast<int>(n);
  return pos;
}

bool OnlyBlanks(std::string_view text) {
  for (char c : text)
    if (!IsBlank(c)) return false;
  return true;
}

// A field that is a decimal int as a whole, blanks around it aside; no value for an empty or non-numeric
// field ("", "n/a", "12abc") or one beyond the int range.
std::optional<int> WholeInt(std::string_view text) {
  int n = 0;
  const size_t end = ReadInt(text, n);
  if (end == 0 || !OnlyBlanks(text.substr(end))) return std::nullopt;
  return n;
}

// A base-10 conversion: the number the text begins with, 0 when it begins with none; no value when the number
// does not fit an int.
std::optional<int> Base10(std::string_view text) {
  int n = 0;
  bool tooLarge = false;
  if (ReadInt(text, n, &tooLarge) != 0) return n;
  if (tooLarge) return std::nullopt;
  return 0;
}

// "a.b.c.d/len" at the start of a line, followed by the end of the line or a comma: text after the length
// ("10.0.0.0/2x", "192.168.0.0/1 6") would otherwise load a wider prefix.
bool ReadLeadingPrefix4(std::string_view line, uint32_t& addr, unsigned& len) {
  const size_t end = ReadPrefix4(line, addr, len);
  if (end == 0) return false;
  const std::string_view rest = line.substr(end);
  return rest.empty() || rest == "\r" || rest[0] == ',';
}

// "address/length" with an IPv6 address and a length of 0 to 128.
bool ParsePrefix6(std::string_view text, unsigned char* addr, unsigned& len) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash >= 128) return false;
  char host[128];
  std::memcpy(host, text.data(), slash);
  host[slash] = '\0';
  return ReadLength(text.substr(slash + 1), 128, len) && inet_pton(AF_INET6, host, addr) == 1;
}

constexpr size_t kMaxField = 255;

// Field `n` (from 1) of a comma-separated line, read as CSV does: a field in double quotes may hold commas,
// and a doubled quote inside it stands for one quote; a carriage return at the end of the line belongs to the
// line end. A field beyond the end of the line is empty. Fields are cut to 255 bytes, never inside a UTF-8
// character. The result points into the line or into `scratch`.
std::string_view CsvField(std::string_view line, int n, std::string& scratch) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t pos = 0;
  for (int index = 1;; ++index) {
    if (pos > line.size()) return {};
    std::string_view field;
    size_t comma;
    if (pos < line.size() && line[pos] == '"') {
      scratch.clear();
      size_t p = pos + 1;
      for (;;) {
        const size_t quote = line.find('"', p);
        if (quote == std::string_view::npos) {  // unterminated: the rest of the line
          scratch.append(line.substr(p));
          p = line.size();
          break;
        }
        scratch.append(line.substr(p, quote - p));
        if (quote + 1 < line.size() && line[quote + 1] == '"') {
          scratch.push_back('"');
          p = quote + 2;
          continue;
        }
        p = quote + 1;
        break;
      }
      // Anything between the closing quote and the comma stays with the field, as CSV readers keep it.
      comma = line.find(',', p);
      scratch.append(line.substr(p, (comma == std::string_view::npos ? line.size() : comma) - p));
      field = scratch;
    } else {
      comma = line.find(',', pos);
      field = line.substr(pos, (comma == std::string_view::npos ? line.size() : comma) - pos);
    }
    if (index == n) {
      if (field.size() > kMaxField) {
        size_t cut = kMaxField;
        while (cut > 0 && (static_cast<unsigned char>(field[cut]) & 0xC0) == 0x80) --cut;
        field = field.substr(0, cut);
      }
      return field;
    }
    pos = comma == std::string_view::npos ? line.size() + 1 : comma + 1;
  }
}

std::string Field(std::string_view line, int n) {
  std::string scratch;
  return std::string(CsvField(line, n, scratch));
}

// ---- Block parsers ------------------------------------------------------------------------------------------

// "a.b.c.d/len,number": a GeoLite2 IPv4 network with its geoname id or AS number.
bool ReadGeoLite4(std::string_view line, Block4& block) {
  unsigned len;
  size_t pos = ReadPrefix4(line, block.addr, len);
  if (pos == 0 || pos >= line.size() || line[pos] != ',') return false;
  const std::string_view rest = line.substr(pos + 1);
  const auto id = WholeInt(rest.substr(0, rest.find(',')));
  if (!id) return false;
  block.id = *id;
  block.len = static_cast<uint8_t>(len);
  return true;
}

MaybeBlock4 GeoLite4Block(uint64_t, std::string_view line) {
  Block4 block;
  if (!ReadGeoLite4(line, block)) return std::nullopt;
  return block;
}

// Country and city blocks read an empty geoname id as 0 (a block without names); ASN blocks need the AS
// number as a whole, as IPv4 rows do, so that a row without one neither loads as AS 0 nor masks the prefix
// that covers it.
template <std::optional<int> (*ReadId)(std::string_view)>
MaybeBlock6 Lite6Block(uint64_t, std::string_view line) {
  std::string scratch;
  Block6 block;
  unsigned len;
  if (!ParsePrefix6(CsvField(line, 1, scratch), block.addr.data(), len)) return std::nullopt;
  const auto id = ReadId(CsvField(line, 2, scratch));
  if (!id) return std::nullopt;
  block.len = static_cast<uint8_t>(len);
  block.id = *id;
  return block;
}
constexpr auto GeoLite6Block = Lite6Block<Base10>;
constexpr auto Asn6Block = Lite6Block<WholeInt>;

int LineId(uint64_t lineNo) { return static_cast<int>(lineNo); }

// Prefix lists count the lines they refuse, as route dumps do.
struct PrefixListParsers {
  uint64_t bad = 0;

  MaybeBlock4 Block(uint64_t lineNo, std::string_view line) {
    Block4 block;
    unsigned len;
    if (!ReadLeadingPrefix4(line, block.addr, len)) {
      if (!OnlyBlanks(line)) ++bad;
      return std::nullopt;
    }
    block.len = static_cast<uint8_t>(len);
    block.id = LineId(lineNo);
    return block;
  }
};

// A route dump line: tab-separated columns, the fourth on holding "AS path,network,length".
struct Route {
  uint32_t addr;
  unsigned len;
  std::string_view path;
  std::string_view network;
  std::string_view length;
};

std::optional<Route> ParseRoute(std::string_view line, std::string& pathScratch, std::string& netScratch,
                                std::string& lenScratch) {
  // The first tab is looked for from the second character on.
  size_t tab = 0;
  for (int i = 0; i < 3; ++i) {
    tab = line.find('\t', tab + 1);
    if (tab == std::string_view::npos) return std::nullopt;
  }
  const std::string_view text = line.substr(tab + 1);
  Route route;
  route.path = CsvField(text, 1, pathScratch);
  route.network = CsvField(text, 2, netScratch);
  route.length = CsvField(text, 3, lenScratch);
  // The length as a whole, digits only: "24abc" or "-0" is no length.
  if (!ParseIPv4(route.network, route.addr) || !ReadLength(route.length, 32, route.len)) return std::nullopt;
  return route;
}

// Route dumps count the lines that are neither routes nor marked with "*", so that a damaged dump is noticed
// without losing its good lines.
struct RouteDumpParsers {
  uint64_t bad = 0;

  MaybeBlock4 Block(uint64_t lineNo, std::string_view line) {
    if (line.find('*') != std::string_view::npos) return std::nullopt;
    std::string a, b, c;
    const auto route = ParseRoute(line, a, b, c);
    if (!route) {
      ++bad;
      return std::nullopt;
    }
    return Block4{route->addr, static_cast<uint8_t>(route->len), LineId(lineNo)};
  }

  static MaybeNames Name(uint64_t lineNo, std::string_view line) {
    if (line.find('*') != std::string_view::npos) return std::nullopt;
    std::string a, b, c;
    const auto route = ParseRoute(line, a, b, c);
    if (!route) return std::nullopt;
    std::string first;
    first.reserve(route->path.size() + route->network.size() + route->length.size() + 2);
    first.append(route->path).append(" ").append(route->network).append("/").append(route->length);
    return Names{LineId(lineNo), std::move(first), ""};
  }
};

// Announce log lines: words separated by runs of blanks, the fifth the prefix, the ninth on the AS path.
MaybeBlock4 AnnounceBlock(uint64_t lineNo, std::string_view line) {
  if (line.find("announce") == std::string_view::npos || line.find('*') != std::string_view::npos)
    return std::nullopt;
  const StrTokenizer words(line.data(), line.size(), " ");
  if (words.GetCount() <= 8) return std::nullopt;
  Block4 block;
  unsigned len;
  if (!ReadLeadingPrefix4(words.GetToken(4), block.addr, len)) return std::nullopt;
  block.len = static_cast<uint8_t>(len);
  block.id = LineId(lineNo);
  return block;
}

MaybeNames AnnounceNames(uint64_t lineNo, std::string_view line) {
  const StrTokenizer words(line.data(), line.size(), " ");
  if (words.GetCount() <= 8) return std::nullopt;
  std::string first;
  for (size_t i = 8; i < words.GetCount(); ++i) first.append(words.GetToken(i)).append(" ");
  first.append(words.GetToken(4));
  return Names{LineId(lineNo), std::move(first), ""};
}

// ---- Name parsers -------------------------------------------------------------------------------------------

MaybeNames NoNames(uint64_t, std::string_view) { return std::nullopt; }

MaybeNames CountryNames(uint64_t, std::string_view line) {
  Names names;
  if (ReadInt(line, names.id) == 0) return std::nullopt;
  names.first = Field(line, 5);
  if (!names.first.empty()) {
    names.second = Field(line, 6);
  } else {  // a continent
    names.first = Field(line, 3);
    names.second = Field(line, 4);
  }
  return names;
}

MaybeNames CityNames(uint64_t, std::string_view line) {
  Names names;
  if (ReadInt(line, names.id) == 0) return std::nullopt;
  names.first = std::to_string(names.id);
  std::string country = Field(line, 5);
  if (country.empty()) country = Field(line, 3);
  names.second = country + "/" + Field(line, 7) + "/" + Field(line, 11);
  return names;
}

MaybeNames Asn4Names(uint64_t, std::string_view line) {
  Block4 block;
  if (!ReadGeoLite4(line, block)) return std::nullopt;
  return Names{block.id, Field(line, 2), Field(line, 3)};
}

MaybeNames Asn6Names(uint64_t, std::string_view line) {
  std::string scratch;
  unsigned char addr[16];
  unsigned len;
  if (!ParsePrefix6(CsvField(line, 1, scratch), addr, len)) return std::nullopt;
  std::string number = Field(line, 2);
  const auto id = WholeInt(number);
  if (!id) return std::nullopt;
  return Names{*id, std::move(number), Field(line, 3)};
}

MaybeNames PrefixNames(uint64_t lineNo, std::string_view line) {
  uint32_t addr;
  unsigned len;
  if (!ReadLeadingPrefix4(line, addr, len)) return std::nullopt;
  std::string prefix = Field(line, 1);
  return Names{LineId(lineNo), prefix, prefix};
}

// ---- Loading by kind ----------------------------------------------------------------------------------------

std::string ReplaceFirst(const std::string& path, std::string_view found, std::string_view with) {
  std::string out = path;
  out.replace(out.find(found), found.size(), with);
  return out;
}

// Reads "SELECT ROWID, PREFIX, ASPATH FROM PREFIX_PATHS_V4" into the database; false when the file cannot be
// opened or read as such a database.
bool LoadRouteDatabase(CGeoDB& db, const char* path) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path, &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> conn(raw, sqlite3_close);
  if (opened != SQLITE_OK) return false;
  sqlite3_stmt* rawStmt = nullptr;
  if (sqlite3_prepare_v2(raw, "SELECT ROWID, PREFIX, ASPATH FROM PREFIX_PATHS_V4 ", -1, &rawStmt, nullptr) !=
      SQLITE_OK)
    return false;
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(rawStmt, sqlite3_finalize);
  auto text = [&](int column) {
    const auto* cell = reinterpret_cast<const char*>(sqlite3_column_text(rawStmt, column));
    return std::string_view(cell != nullptr ? cell : "");
  };
  int rc;
  while ((rc = sqlite3_step(rawStmt)) == SQLITE_ROW) {
    const int id = static_cast<int>(sqlite3_column_int64(rawStmt, 0));
    const std::string prefix(text(1));
    uint32_t addr;
    unsigned len;
    if (ReadPrefix4(prefix, addr, len) == 0) continue;
    db.Push(id, addr, static_cast<int>(len), std::string(text(2)) + " " + prefix, "");
  }
  if (rc != SQLITE_DONE) {
    // Half a route table must not pass for a whole one.
    SURGELOG.error("[GEOIP] Reading routes from %s failed: %s", path, sqlite3_errmsg(raw));
    return false;
  }
  return true;
}

enum class Kind { Country4, Country6, Asn4, Asn6, PrefixList, City4, City6, RouteDump, AnnounceLog, RouteDb };

// Texts that name a file's kind, in the order they are looked for: the first one in the path decides.
struct KindText {
  const char* text;
  Kind kind;
};
constexpr KindText kKinds[] = {
    {"GeoLite2-Country-Blocks-IPv4.csv", Kind::Country4}, {"GeoLite2-Country-Blocks-IPv6.csv", Kind::Country6},
    {"GeoLite2-ASN-Blocks-IPv4.csv", Kind::Asn4},         {"GeoLite2-ASN-Blocks-IPv6.csv", Kind::Asn6},
    {"GeoLite2-Prefix-Blocks-IPv4.csv", Kind::PrefixList}, {"GeoLite2-City-Blocks-IPv4.csv", Kind::City4},
    {"GeoLite2-City-Blocks-IPv6.csv", Kind::City6},       {"routeviews-aspath", Kind::RouteDump},
    {"zudadar-aspath", Kind::AnnounceLog},                {"sqlite3", Kind::RouteDb},
};
constexpr const char* kCountryLocations = "GeoLite2-Country-Locations-en.csv";
constexpr const char* kCityLocations = "GeoLite2-City-Locations-en.csv";

}  // namespace

extern "C" {

void* GeoIP_new(void) { return new CGeoDB; }

void GeoIP_delete(void* handle) { delete Db(handle); }

void* GeoIP_open(const char* path, int flags) {
  auto db = std::make_unique<CGeoDB>();
  if (GeoIP_load(db.get(), path, flags) == nullptr) return nullptr;
  return db.release();
}

void* GeoIP_load(void* handle, const char* path, int) {
  if (handle == nullptr || path == nullptr) return nullptr;
  CGeoDB& db = *Db(handle);
  const std::string file(path);
  const KindText* found = nullptr;
  for (const auto& kind : kKinds) {
    if (file.find(kind.text) != std::string::npos) {
      found = &kind;
      break;
    }
  }
  if (found == nullptr) {
    std::fprintf(stderr, "database name must contain GeoLite2-City/Country/ASN-Blocks-IPv4 or -IPv6, etc.\n");
    return nullptr;
  }
  // The locations file lies beside the blocks file, named in its place; it is read after the blocks.
  auto locations = [&](const char* name) { return ReplaceFirst(file, found->text, name); };

  switch (found->kind) {
    case Kind::Country4:
      db.LoadBlocks(file, GeoLite4Block, NoNames);
      db.LoadNames(locations(kCountryLocations), GeoLite4Block, CountryNames);
      return handle;  // country tables stay uncollapsed
    case Kind::Country6:
      db.LoadBlocks6(file, GeoLite6Block, NoNames);
      db.LoadNames(locations(kCountryLocations), GeoLite4Block, CountryNames);
      return handle;
    case Kind::Asn4: db.LoadBlocks(file, GeoLite4Block, Asn4Names); break;
    case Kind::Asn6: db.LoadBlocks6(file, Asn6Block, Asn6Names); break;
    case Kind::PrefixList: {
      PrefixListParsers list;
      db.LoadBlocks(
          file, [&](uint64_t n, std::string_view line) { return list.Block(n, line); }, PrefixNames);
      if (list.bad > 0)
        SURGELOG.warn("[GEOIP] %s: skipped %llu lines that are not prefixes", path,
                      static_cast<unsigned long long>(list.bad));
      break;
    }
    case Kind::City4:
      db.LoadBlocks(file, GeoLite4Block, NoNames);
      db.LoadNames(locations(kCityLocations), GeoLite4Block, CityNames);
      break;
    case Kind::City6:
      db.LoadBlocks6(file, GeoLite6Block, NoNames);
      db.LoadNames(locations(kCityLocations), GeoLite4Block, CityNames);
      break;
    case Kind::RouteDump: {
      RouteDumpParsers route;
      db.LoadBlocks(
          file, [&](uint64_t n, std::string_view line) { return route.Block(n, line); }, RouteDumpParsers::Name);
      if (route.bad > 0)
        SURGELOG.warn("[GEOIP] %s: skipped %llu lines that are not routes", path,
                      static_cast<unsigned long long>(route.bad));
      break;
    }
    case Kind::AnnounceLog: db.LoadBlocks(file, AnnounceBlock, AnnounceNames); break;
    case Kind::RouteDb:
      if (!LoadRouteDatabase(db, path)) return nullptr;
      break;
  }
  db.collapse_leaves();
  return handle;
}

int GeoIP_size(void* handle) { return handle == nullptr ? 0 : static_cast<int>(Db(handle)->Count()); }

int GeoIP_by_ipnum(void* handle, unsigned ipnum, const char** first, const char** second) {
  return handle == nullptr ? 0 : Db(handle)->LookupFull(ipnum, first, second);
}

int GeoIP_by_ipaddr(void* handle, const char* text, const char** first, const char** second) {
  return handle == nullptr ? 0 : Db(handle)->LookupFull(text, first, second);
}

int GeoIP_by_key(void* handle, const char* key, const char** first, const char** second) {
  // Hex digit values by the low 7 bits of a character; anything else counts as 0.
  static constexpr auto kHex = [] {
    std::array<unsigned char, 128> table{};
    for (int c = 0; c < 10; ++c) table['0' + c] = static_cast<unsigned char>(c);
    for (int c = 0; c < 6; ++c) table['A' + c] = table['a' + c] = static_cast<unsigned char>(10 + c);
    return table;
  }();
  if (handle == nullptr || key == nullptr || strnlen(key, 11) < 11) return 0;
  unsigned ipnum = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned high = kHex[static_cast<unsigned char>(key[3 * i]) & 0x7F];
    const unsigned low = kHex[static_cast<unsigned char>(key[3 * i + 1]) & 0x7F];
    ipnum = ipnum << 8 | high << 4 | low;
  }
  return Db(handle)->LookupFull(ipnum, first, second);
}

int GeoIP_by_ip6(void* handle, const unsigned char* addr, const char** first, const char** second) {
  return handle == nullptr || addr == nullptr ? 0 : Db(handle)->LookupFull6(addr, first, second);
}

int GeoIP_by_ip6_str(void* handle, const char* text, const char** first, const char** second) {
  unsigned char addr[16];
  if (handle == nullptr || text == nullptr || inet_pton(AF_INET6, text, addr) != 1) return 0;
  return Db(handle)->LookupFull6(addr, first, second);
}

int GeoIP_push_v4(void* handle, unsigned ipnum, int len, const char* first, const char* second) {
  if (handle == nullptr || first == nullptr || second == nullptr || len < 0 || len > 32) return 0;
  CGeoDB& db = *Db(handle);
  db.Push(static_cast<int>(db.Count() + 1), ipnum, len, first, second);
  return 1;
}

int GeoIP_push_v4_str(void* handle, const char* cidr, const char* first, const char* second) {
  if (cidr == nullptr) return 0;
  const std::string_view text(cidr);
  uint32_t addr;
  unsigned len;
  size_t end = ReadPrefix4(text, addr, len);
  if (end == 0) return 0;
  while (end < text.size() && IsBlank(text[end])) ++end;
  if (end != text.size()) return 0;
  return GeoIP_push_v4(handle, addr, static_cast<int>(len), first, second);
}

int GeoIP_push_v6(void* handle, const unsigned char* addr, int len, const char* first, const char* second) {
  if (handle == nullptr || addr == nullptr || first == nullptr || second == nullptr || len < 0 || len > 128) return 0;
  CGeoDB& db = *Db(handle);
  db.Push6(static_cast<int>(db.Count() + 1), addr, len, first, second);
  return 1;
}

int GeoIP_push_v6_str(void* handle, const char* cidr, const char* first, const char* second) {
  unsigned char addr[16];
  unsigned len;
  if (cidr == nullptr || !ParsePrefix6(cidr, addr, len)) return 0;
  return GeoIP_push_v6(handle, addr, static_cast<int>(len), first, second);
}

}  // extern "C"
