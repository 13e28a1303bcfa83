/*
 * Limits how many different keys a counter group takes in below a shared prefix of a
 * backslash-separated key. Load reads the two depths, and Admit then tests the second part under
 * its first part before the whole key under its two-part prefix. Both tests hand out a quota of
 * free admissions first, then an equal quota for keys with a large share of the contending volume,
 * estimated in one shared sketch. Clear starts all quotas afresh.
 */
#include "engine/metering/CrossKeyBalancer.h"

#include <algorithm>
#include <cstring>

#include "sdk/VeltorHash.h"
#include "common/sqlite3x.h"

namespace {

constexpr uint64_t kFirstPartSeed = 0x737812;
constexpr uint64_t kSecondPartSeed = 0xB1637271;
constexpr uint64_t kPairSeed = 0xC9EEC311;
constexpr uint64_t kPrefixSeed = 0x39D25E12;
constexpr uint64_t kWholeKeySeed = 0x7FEB352D;

uint64_t Hash(std::string_view text, uint64_t seed) { return veltor::MurmurHash64A(text.data(), text.size(), seed); }

}  // namespace

// The GUID is bound rather than spliced into the statement.
const char* const CCrossKeyBalancer::kSelectSql =
    "SELECT BalanceDepth1, BalanceDepth2  FROM VELTOR_COUNTER_GROUP_CROSSKEYS   WHERE  CounterGUID  = ?;";

void CCrossKeyBalancer::Load(sqlite3x::sqlite3_connection& db, const std::string& guidText) {
  std::unique_ptr<sqlite3x::sqlite3_command> own;
  Load(
      [&]() -> sqlite3x::sqlite3_command& {
        // Prepared inside the callback so that a throwing preparation reaches the other Load's
        // catch.
        own = std::make_unique<sqlite3x::sqlite3_command>(db, kSelectSql);
        return *own;
      },
      guidText);
}

// With no row, or after a failure, both depths stay zero and Admit lets every key through. If
// several rows match, the last one counts.
void CCrossKeyBalancer::Load(const std::function<sqlite3x::sqlite3_command&()>& select, const std::string& guidText) {
  enabled = false;
  depth1 = depth2 = 0;
  Clear();
  try {
    sqlite3x::sqlite3_command& cmd = select();
    cmd.bind(1, guidText);
    sqlite3x::sqlite3_cursor rows = cmd.executecursor();
    while (rows.step()) {
      enabled = true;
      depth1 = rows.getint(0);
      depth2 = rows.getint(1);
    }
  } catch (const std::exception&) {
    enabled = false;
    depth1 = depth2 = 0;
    Clear();
  }
}

void CCrossKeyBalancer::Clear() {
  m_firstParts.clear();
  m_prefixes.clear();
  if (m_sketchUsed) {
    memset(m_sketch.get(), 0, sizeof(int64_t) * kSketchRows * kSketchWidth);
    m_sketchUsed = false;
  }
}

// A key refused at depth 1 uses up nothing at depth 2.
bool CCrossKeyBalancer::Admit(std::string_view key, int64_t volume) {
  return AdmitDepth1(key, volume) && AdmitDepth2(key, volume);
}

bool CCrossKeyBalancer::AdmitDepth1(std::string_view key, int64_t volume) {
  if (depth1 <= 0) return true;
  const size_t slash = key.find('\\');
  if (slash == std::string_view::npos) return true;
  const size_t secondEnd = key.find('\\', slash + 1);
  const std::string_view second =
      key.substr(slash + 1, secondEnd == std::string_view::npos ? std::string_view::npos : secondEnd - slash - 1);
  if (second.empty()) return true;
  FirstPartEntry& e = m_firstParts[Hash(key.substr(0, slash), kFirstPartSeed)];
  const uint64_t secondHash = Hash(second, kSecondPartSeed);
  // Known second parts pass without using quota, so one first part admits at most 2 * depth1 of
  // them until Clear.
  if (e.admitted.count(secondHash) != 0) return true;
  if (e.freeAdmissions < depth1) {
    ++e.freeAdmissions;
    e.admitted.insert(secondHash);
    return true;
  }
  if (volume <= 0) return false;
  e.volume += volume;
  ++e.samples;
  const int64_t est = SketchAdd(Hash(key.substr(0, slash + 1 + second.size()), kPairSeed), volume);
  // Heavy means at least 1/depth1 of the volume counted here: with depth1 4 and volume 1000, an
  // estimate of 250 passes and 249 does not. Without the sample minimum, the first contender would
  // pass as the whole volume so far.
  if (e.heavyAdmissions < depth1 && e.samples >= depth1 && depth1 * est >= e.volume) {
    ++e.heavyAdmissions;
    e.admitted.insert(secondHash);
    return true;
  }
  return false;
}

// Unlike depth 1, no admitted keys are remembered: each call that passes uses up an admission,
// even for a repeated key.
bool CCrossKeyBalancer::AdmitDepth2(std::string_view key, int64_t volume) {
  if (depth2 <= 0) return true;
  const size_t slash = key.find('\\');
  if (slash == std::string_view::npos) return true;
  const size_t secondSlash = key.find('\\', slash + 1);
  if (secondSlash == std::string_view::npos) return true;
  Entry& e = m_prefixes[Hash(key.substr(0, secondSlash), kPrefixSeed)];
  if (e.freeAdmissions < depth2) {
    ++e.freeAdmissions;
    return true;
  }
  if (volume <= 0) return false;
  e.volume += volume;
  ++e.samples;
  const int64_t est = SketchAdd(Hash(key, kWholeKeySeed), volume);
  if (e.heavyAdmissions < depth2 && e.samples >= depth2 && depth2 * est >= e.volume) {
    ++e.heavyAdmissions;
    return true;
  }
  return false;
}

int64_t CCrossKeyBalancer::SketchAdd(uint64_t hash, int64_t amount) {
  if (!m_sketch) m_sketch = std::make_unique<int64_t[]>(kSketchRows * kSketchWidth);  // zeroed
  m_sketchUsed = true;
  const uint32_t a = static_cast<uint32_t>(hash);
  // The odd step is never zero, which would put every row on the same column.
  const uint32_t b = static_cast<uint32_t>(hash >> 32) | 1u;
  int64_t* cells[kSketchRows];
  int64_t least = INT64_MAX;
  for (size_t r = 0; r < kSketchRows; ++r) {
    const uint32_t column = static_cast<uint32_t>(a + r * b) % kSketchWidth;
    cells[r] = &m_sketch[r * kSketchWidth + column];
    least = std::min(least, *cells[r]);
  }
  const int64_t est = least + amount;
  // Raises only cells below the new estimate, which limits overcounting from collisions: cells 5
  // and 9 plus 3 give 8, leaving 8 and 9.
  for (int64_t* cell : cells) *cell = std::max(*cell, est);
  return est;
}
