#pragma once
// The NetFlow meter's home-prefix database: the IPv4 prefixes of a data file, asked whether one holds an
// address. The engine's prefix database lives in common/, which plug-ins do not link, so the meter reads the
// two forms a home-prefix file takes itself: a SQLite route database and a text list of prefixes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltor::plugins {

class CHomePrefixes {
 public:
  // Reads `path`. A name holding "sqlite3" is a route database (the prefixes "a.b.c.d/len" of the PREFIX column
  // of PREFIX_PATHS_V4); any other file is text whose lines begin with a prefix (prefix lists, GeoLite2 blocks
  // files), other lines counted in `skipped`. False with `error` set when the file cannot be read whole.
  bool Load(const std::string& path, std::string* error, size_t* skipped);
  // `address` in host order. No allocation: a binary search over merged ranges.
  bool Holds(uint32_t address) const;
  size_t Ranges() const { return m_ranges.size(); }

 private:
  void Add(std::string_view prefix, size_t* skipped);
  std::vector<std::pair<uint32_t, uint32_t>> m_ranges;  // first and last address, sorted and disjoint
};

}  // namespace veltor::plugins
