#pragma once
// One in-memory table of IPv4 and IPv6 prefixes, each carrying an int id, plus two name texts per id. It
// serves every prefix table of the system (GeoLite2 country, city and ASN tables, BGP routes, home networks):
// it knows no file format, its loaders hand each line of a text file to parsers supplied by the caller.
// Filled by one thread, then only read; concurrent lookups are safe while nothing pushes, loads or collapses.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/ftrie.h"
#include "common/ftrie6.h"

class CGeoDB {
 public:
  struct Block4 {
    uint32_t addr;  // first byte most significant
    uint8_t len;
    int id;
  };
  struct Block6 {
    std::array<unsigned char, 16> addr;  // network order
    uint8_t len;
    int id;
  };
  struct Names {
    int id;
    std::string first;
    std::string second;
  };
  // Parsers get the line number (from 1) and the line without its line feed; no value rejects the line. A
  // parser may throw to end the load at that line.
  using BlockParser4 = std::function<std::optional<Block4>(uint64_t line_no, std::string_view line)>;
  using BlockParser6 = std::function<std::optional<Block6>(uint64_t line_no, std::string_view line)>;
  using NameParser = std::function<std::optional<Names>(uint64_t line_no, std::string_view line)>;

  CGeoDB() = default;
  virtual ~CGeoDB() = default;
  CGeoDB(const CGeoDB&) = delete;
  CGeoDB& operator=(const CGeoDB&) = delete;

  // Adds one prefix and, unless the id has names already, its names. 0.0.0.0/0 (::/0) sets the family's
  // default id instead. Throws std::domain_error for a length outside 0..32 (0..128).
  void Push(int id, unsigned ip, int len, const std::string& first, const std::string& second);
  void Push6(int id, const unsigned char* addr, int len, const std::string& first, const std::string& second);

  // Stream a file once, calling the block parser, then the name parser, on every line. Throw
  // std::domain_error with the system's error text when the file cannot be opened or read, or "not a regular
  // file" for anything else standing under the name; lines loaded before a failure stay. A line longer than
  // kMaxLine bytes is skipped (and counted in a warning) without being held.
  static constexpr size_t kMaxLine = 64 * 1024;
  void LoadBlocks(const std::string& path, const BlockParser4& blocks, const NameParser& names);
  void LoadBlocks6(const std::string& path, const BlockParser6& blocks, const NameParser& names);
  // Names only; the block parser is never called.
  void LoadNames(const std::string& path, const BlockParser4& blocks, const NameParser& names);

  // The id of the longest covering prefix, or -1; the default id is not consulted. Addresses in host order
  // (first byte most significant) or 16 bytes in network order; the text form takes a dotted IPv4 address.
  int LookupGeoname(unsigned ip) const;
  int LookupGeoname(const char* text) const;
  int LookupGeoname6(const unsigned char* addr) const;

  // 1 with the names of the covering prefix (or of the family's default id when nothing covers the
  // address), 0 when there is neither or the id has no names. The texts live as long as the database. The
  // text form answers 0 for a text that is not an IPv4 address.
  int LookupFull(unsigned ip, const char** first, const char** second) const;
  int LookupFull(const char* text, const char** first, const char** second) const;
  int LookupFull6(const unsigned char* addr, const char** first, const char** second) const;

  void collapse_leaves();
  void DebugPrint() const;

  // Prefixes accepted by pushes and block loads, both families, defaults included.
  uint64_t Count() const { return m_count; }

 private:
  void Insert4(int id, uint32_t ip, unsigned len);
  void Insert6(int id, const unsigned char* addr, unsigned len);
  void AddNames(int id, std::string_view first, std::string_view second);
  int NamesOf(int id, const char** first, const char** second) const;
  template <typename OnLine>
  static void ForEachLine(const std::string& path, OnLine&& onLine);
  static constexpr size_t kReadChunk = 64 * 1024;

  ptreearray_node_4_t m_tree4;
  ptreearray_node_5_t m_tree6;
  std::unordered_map<int, std::pair<std::string, std::string>> m_names;
  uint64_t m_count = 0;
  int m_default4 = -1;
  int m_default6 = -1;
};
