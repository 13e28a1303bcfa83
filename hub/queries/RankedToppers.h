#pragma once
// The best keys of a rebucketing copy's topper table, read in rank order. The copy writes its windows one
// after another (rising BucketTS), and each window's keys once, by falling sum, so every window is a list
// sorted downward: a key not met yet in a window can add at most the window's last value read, and nothing
// when it is absent. The windows are read side by side, a growing stretch of each per round, each key's
// partial sum kept, until the `keep` best cannot be passed by any other key (the threshold algorithm
// without random access); then the candidates' windows not read to their end are read whole, so their
// sums, extremes and counts are exact. When heavy keys recur, a small share of the rows answers.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/sqlite3x_connection.h"

namespace veltor::queries {

// A key's totals over the file's windows: (key, sum, max, min, average), the average a quotient truncated
// toward zero, as the whole table's aggregation gives them.
using RankedAdd = std::function<void(std::string_view, __int128, int64_t, int64_t, int64_t)>;

// The `keep` keys of `table` with the largest sums over the windows whose BucketTS lies in [from, to]
// (ties by key), among the rows that `filter` (" AND (...)" SQL text, empty for none, its one parameter
// bound to `pattern`) keeps, handed to `add` in no particular order; `rowsRead` counts the rows stepped.
// Returns false, having handed nothing, when a row read breaks the copy's order (a value above its
// window's previous one, a key twice in one window); the caller then aggregates the whole table. Throws
// std::runtime_error on a database error.
bool RankedTop(sqlite3x::sqlite3_connection& con, const std::string& table, int64_t from, int64_t to,
               const std::string& filter, const std::string& pattern, int64_t keep, const RankedAdd& add,
               int64_t& rowsRead);

}  // namespace veltor::queries
