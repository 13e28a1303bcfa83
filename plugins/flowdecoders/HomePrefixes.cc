/*
 * Reads IPv4 prefixes from a SQLite table or a text file and answers whether an address falls in
 * one of them. Load passes each row or line through Add, which turns it into a first and last
 * address in host order, then sorts and merges the ranges. Holds depends on that last step, since
 * its binary search looks at one range only. A failed Load leaves no ranges, so Holds is then
 * false for every address.
 */
#include "plugins/flowdecoders/HomePrefixes.h"

#include <arpa/inet.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <memory>

namespace veltor::plugins {

namespace {

// "a.b.c.d/len" at the start of `text`, up to a separator or the end; false for anything else.
bool ReadPrefix(std::string_view text, uint32_t* first, uint32_t* last) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash > 15) return false;
  const std::string address(text.substr(0, slash));
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  size_t at = slash + 1;
  unsigned length = 0;
  const size_t digits = at;
  while (at < text.size() && at - digits < 3 && text[at] >= '0' && text[at] <= '9') length = length * 10 + (text[at++] - '0');
  if (at == digits || length > 32) return false;
  // At most three digits were read, so a fourth one lands here and is refused as no separator.
  if (at < text.size() && text[at] != ',' && text[at] != ' ' && text[at] != '\t' && text[at] != '\r') return false;
  const uint32_t mask = length == 0 ? 0 : ~uint32_t{0} << (32 - length);
  *first = ntohl(a.s_addr) & mask;
  *last = *first | ~mask;
  return true;
}

}  // namespace

void CHomePrefixes::Add(std::string_view prefix, size_t* skipped) {
  uint32_t first = 0, last = 0;
  if (ReadPrefix(prefix, &first, &last))
    m_ranges.emplace_back(first, last);
  else if (prefix.find_first_not_of(" \t\r") != std::string_view::npos)
    ++*skipped;
}

bool CHomePrefixes::Load(const std::string& path, std::string* error, size_t* skipped) {
  m_ranges.clear();
  *skipped = 0;
  if (path.find("sqlite3") != std::string::npos) {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // Owned before the result is checked, because SQLite usually gives a handle even when opening
    // fails, and it must be closed.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    sqlite3_stmt* rawStatement = nullptr;
    if (opened != SQLITE_OK ||
        sqlite3_prepare_v2(raw, "SELECT PREFIX FROM PREFIX_PATHS_V4", -1, &rawStatement, nullptr) != SQLITE_OK) {
      *error = raw ? sqlite3_errmsg(raw) : "cannot open";
      return false;
    }
    // Declared after db so that it is finalized first; sqlite3_close refuses a connection with
    // open statements.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(rawStatement, sqlite3_finalize);
    int step;
    while ((step = sqlite3_step(rawStatement)) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(rawStatement, 0));
      Add(text ? text : "", skipped);
    }
    if (step != SQLITE_DONE) {
      // Half a route table must not pass for the whole one.
      *error = sqlite3_errmsg(raw);
      m_ranges.clear();
      return false;
    }
  } else {
    std::ifstream in(path);
    if (!in) {
      *error = "cannot open";
      return false;
    }
    for (std::string line; std::getline(in, line);) Add(line, skipped);
    if (in.bad()) {
      *error = "read error";
      m_ranges.clear();
      return false;
    }
  }
  std::sort(m_ranges.begin(), m_ranges.end());
  size_t kept = 0;
  for (const auto& range : m_ranges) {
    if (kept > 0 && (m_ranges[kept - 1].second == UINT32_MAX || range.first <= m_ranges[kept - 1].second + 1))
      m_ranges[kept - 1].second = std::max(m_ranges[kept - 1].second, range.second);
    else
      m_ranges[kept++] = range;
  }
  m_ranges.resize(kept);
  return true;
}

bool CHomePrefixes::Holds(uint32_t address) const {
  // Finds the first range that starts after the address. As ranges are disjoint, only the one
  // before it can hold the address.
  auto after = std::upper_bound(m_ranges.begin(), m_ranges.end(), address,
                                [](uint32_t a, const std::pair<uint32_t, uint32_t>& r) { return a < r.first; });
  return after != m_ranges.begin() && address <= std::prev(after)->second;
}

}  // namespace veltor::plugins
