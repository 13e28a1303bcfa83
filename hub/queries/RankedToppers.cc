#include "hub/queries/RankedToppers.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "common/sqlite3x.h"
#include "hub/queries/TopperTables.h"

namespace veltor::queries {
namespace {

using Wide = __int128;

[[noreturn]] void Fail(sqlite3x::sqlite3_connection& con, const char* what) {
  throw std::runtime_error(std::string("topper copy ") + what + ": " + sqlite3_errmsg(con.db()));
}

// The first row at or after a rowid: the windows' bounds are found by bisection on rowids, as BucketTS
// never falls from one row to the next.
class RowSeeker {
 public:
  RowSeeker(sqlite3x::sqlite3_connection& con, const std::string& table)
      : m_con(con), m_cmd(con, "SELECT rowid, BucketTS FROM " + table + " WHERE rowid >= ?1 ORDER BY rowid LIMIT 1;") {}

  bool At(int64_t rowid, int64_t& row, int64_t& ts) {
    sqlite3_stmt* stmt = m_cmd.handle();
    sqlite3_bind_int64(stmt, 1, rowid);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      row = sqlite3_column_int64(stmt, 0);
      ts = sqlite3_column_int64(stmt, 1);
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail(m_con, "seek");
    return rc == SQLITE_ROW;
  }

  // The smallest position in [lo, hi] from which the first row has a BucketTS of at least ts (hi: none does).
  int64_t LowerBound(int64_t lo, int64_t hi, int64_t ts) {
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      int64_t row = 0, at = 0;
      if (!At(mid, row, at) || at >= ts)
        hi = mid;
      else
        lo = row + 1;
    }
    return lo;
  }

 private:
  sqlite3x::sqlite3_connection& m_con;
  sqlite3x::sqlite3_command m_cmd;
};

struct Window {
  int64_t next;  // the rowid to read from
  int64_t end;   // one past the window's last rowid
  int64_t ts;
  int64_t last = 0;  // the last value read: no unread row of the window is larger
  bool started = false;
  bool done = false;

  // What a key not met in this window may still gain from it.
  Wide Bound() const { return done ? 0 : std::max<int64_t>(last, 0); }
};

class RankedReader {
 public:
  RankedReader(sqlite3x::sqlite3_connection& con, const std::string& table, const std::string& filter,
               const std::string& pattern, int64_t keep, std::vector<Window> windows)
      : m_con(con),
        m_read(con, "SELECT rowid, BucketTS, Key, StatVal FROM " + table + " WHERE rowid >= ?1 AND rowid < ?2" +
                        filter + ";"),
        m_keep(keep),
        m_windows(std::move(windows)),
        m_words((m_windows.size() + 63) / 64) {
    if (!pattern.empty()) m_read.bind(3, pattern);
  }

  // False when the rows break the copy's order.
  bool Run(const RankedAdd& add, int64_t& rowsRead) {
    // A first stretch past `keep` lets one window (an hourly slice at hourly buckets) answer in one round.
    constexpr int64_t kLongest = int64_t{1} << 20;
    int64_t stretch = std::clamp<int64_t>(2 * m_keep, 64, kLongest);
    bool ok = true;
    for (bool answered = false; ok && !answered; stretch = std::min(2 * stretch, kLongest)) {
      for (size_t w = 0; ok && w < m_windows.size(); ++w)
        if (!m_windows[w].done) ok = Read(w, stretch);
      while (ok && !answered) {
        std::vector<size_t> open;
        if (!Decided(open)) break;
        if (open.empty()) {
          answered = true;
          break;
        }
        for (const size_t w : open)
          while (ok && !m_windows[w].done) ok = Read(w, kLongest);
      }
    }
    rowsRead += m_rows;
    if (!ok) return false;
    for (size_t i = 0; i < std::min(m_order.size(), static_cast<size_t>(m_keep)); ++i) {
      const Entry& e = m_entries[m_order[i]];
      add(*e.key, e.sum, e.max, e.min, static_cast<int64_t>(e.sum / e.count));
    }
    return true;
  }

 private:
  struct Entry {
    const std::string* key;
    Wide sum = 0;
    int64_t max = std::numeric_limits<int64_t>::min();
    int64_t min = std::numeric_limits<int64_t>::max();
    int64_t count = 0;
  };

  uint64_t* Seen(uint32_t entry) { return m_seen.data() + static_cast<size_t>(entry) * m_words; }
  bool SeenIn(uint32_t entry, size_t w) { return (Seen(entry)[w / 64] >> (w % 64) & 1) != 0; }

  // Up to `rows` more rows of window w.
  bool Read(size_t w, int64_t rows) {
    Window& win = m_windows[w];
    sqlite3_stmt* stmt = m_read.handle();
    sqlite3_bind_int64(stmt, 1, win.next);
    sqlite3_bind_int64(stmt, 2, win.end);
    int rc = SQLITE_DONE;
    for (int64_t n = 0; n < rows && (rc = sqlite3_step(stmt)) == SQLITE_ROW; ++n) {
      ++m_rows;
      const int64_t value = sqlite3_column_int64(stmt, 3);
      if (sqlite3_column_int64(stmt, 1) != win.ts || (win.started && value > win.last)) {
        sqlite3_reset(stmt);
        return false;
      }
      win.next = sqlite3_column_int64(stmt, 0) + 1;
      win.last = value;
      win.started = true;
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
      const std::string_view key(text != nullptr ? text : "",
                                 text != nullptr ? static_cast<size_t>(sqlite3_column_bytes(stmt, 2)) : 0);
      auto at = m_index.find(key);
      if (at == m_index.end()) {
        at = m_index.emplace(std::string(key), static_cast<uint32_t>(m_entries.size())).first;
        m_entries.push_back(Entry{&at->first});
        m_seen.resize(m_seen.size() + m_words, 0);
      }
      const uint32_t id = at->second;
      if (SeenIn(id, w)) {
        sqlite3_reset(stmt);
        return false;
      }
      Seen(id)[w / 64] |= uint64_t{1} << (w % 64);
      Entry& e = m_entries[id];
      e.sum += value;
      e.max = std::max(e.max, value);
      e.min = std::min(e.min, value);
      ++e.count;
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail(m_con, "rows");
    if (rc == SQLITE_DONE) win.done = true;
    return true;
  }

  bool Better(uint32_t a, uint32_t b) const {
    const Entry &x = m_entries[a], &y = m_entries[b];
    if (x.sum != y.sum) return x.sum > y.sum;
    return *x.key < *y.key;
  }

  // True when the `keep` best partial sums are the answer's keys: no key met can pass the last of them, nor
  // can one not met, even with the most every unread stretch could hold. `open` then lists the windows that
  // a candidate was not met in and that are not read to their end.
  bool Decided(std::vector<size_t>& open) {
    Wide unseen = 0;
    bool allDone = true;
    for (const Window& w : m_windows) {
      unseen += w.Bound();
      allDone &= w.done;
    }
    const size_t keep = static_cast<size_t>(m_keep);
    if (!allDone && m_entries.size() < keep) return false;
    m_order.resize(m_entries.size());
    std::iota(m_order.begin(), m_order.end(), 0u);
    const auto better = [this](uint32_t a, uint32_t b) { return Better(a, b); };
    if (allDone) {
      if (m_order.size() > keep) std::nth_element(m_order.begin(), m_order.begin() + keep - 1, m_order.end(), better);
      return true;
    }
    std::nth_element(m_order.begin(), m_order.begin() + keep - 1, m_order.end(), better);
    const uint32_t last = m_order[keep - 1];
    const Wide threshold = m_entries[last].sum;
    if (unseen >= threshold) return false;
    for (size_t i = keep; i < m_order.size(); ++i) {
      const uint32_t id = m_order[i];
      Wide bound = m_entries[id].sum + unseen;
      const uint64_t* seen = Seen(id);
      for (size_t word = 0; word < m_words; ++word)
        for (uint64_t bits = seen[word]; bits != 0; bits &= bits - 1)
          bound -= m_windows[word * 64 + static_cast<size_t>(__builtin_ctzll(bits))].Bound();
      if (bound > threshold || (bound == threshold && *m_entries[id].key < *m_entries[last].key)) return false;
    }
    for (size_t w = 0; w < m_windows.size(); ++w) {
      if (m_windows[w].done) continue;
      for (size_t i = 0; i < keep; ++i)
        if (!SeenIn(m_order[i], w)) {
          open.push_back(w);
          break;
        }
    }
    return true;
  }

  sqlite3x::sqlite3_connection& m_con;
  sqlite3x::sqlite3_command m_read;
  const int64_t m_keep;
  std::vector<Window> m_windows;
  const size_t m_words;
  std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> m_index;
  std::vector<Entry> m_entries;
  std::vector<uint64_t> m_seen;  // m_words bits per entry: the windows it was met in
  std::vector<uint32_t> m_order;
  int64_t m_rows = 0;
};

}  // namespace

bool RankedTop(sqlite3x::sqlite3_connection& con, const std::string& table, int64_t from, int64_t to,
               const std::string& filter, const std::string& pattern, int64_t keep, const RankedAdd& add,
               int64_t& rowsRead) {
  if (keep < 1) return true;
  RowSeeker seeker(con, table);
  int64_t first = 0, last = -1, ts = 0;
  if (!seeker.At(std::numeric_limits<int64_t>::min(), first, ts)) return true;
  {
    // One aggregate alone: MIN and MAX in one statement would scan the table.
    sqlite3x::sqlite3_command end(con, "SELECT MAX(rowid) FROM " + table + ";");
    last = end.executeint64();
  }
  std::vector<Window> windows;
  for (int64_t at = seeker.LowerBound(first, last + 1, from);;) {
    int64_t row = 0;
    if (!seeker.At(at, row, ts) || ts > to) break;
    const int64_t end = ts == std::numeric_limits<int64_t>::max() ? last + 1 : seeker.LowerBound(row + 1, last + 1, ts + 1);
    windows.push_back(Window{row, end, ts});
    at = end;
  }
  if (windows.empty()) return true;
  return RankedReader(con, table, filter, pattern, keep, std::move(windows)).Run(add, rowsRead);
}

}  // namespace veltor::queries
