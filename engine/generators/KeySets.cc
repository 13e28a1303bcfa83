/*
 * Copies the keys of a parent group into a counter group, renaming those that a keyset lists. Init
 * loads the groups and their key ranges from SQLite into m_entries; LoadKeys keeps a group's
 * ranges sorted and free of overlap, which the binary search in Find depends on. Apply then runs
 * on a datagram's meters and reads only what Init built. Nothing here locks, so Init must finish
 * before workers call Apply.
 */
#include "engine/generators/KeySets.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <set>

#include "common/VeltLogger.h"
#include "engine/metering/KeyConstraints.h"

using veltor::generators::BlockIn;
using veltor::generators::ConfigConnection;
using veltor::generators::KeyOf;

namespace {

constexpr const char* kInit = "[KEYSETS] CounterGroupKeysets  Init: ";


}  // namespace

// lower_bound yields the first element that is not wholly below the key. It may lie wholly above
// it, so the low end is checked too. With the range 0A.01.01.01~0A.01.01.05, key 0A.01.01.03 is
// found, while 0A.01.01.05 counts as past the range and gives null.
const CKeySets::KeysetRange* CKeySets::Find(const RangeSet& set, std::string_view key) {
  const auto it = std::lower_bound(set.begin(), set.end(), key, Less());
  if (it == set.end() || KeyPrefixCompare(key, it->low) < 0) return nullptr;
  return &*it;
}

void CKeySets::Init(const std::string& configDB) {
  ConfigConnection config(configDB);
  Init(config);
}

void CKeySets::Init(ConfigConnection& config) {
  // Set before Load, which resolves both groups of a row against this table.
  m_guids = config.Guids();
  m_entries.clear();
  try {
    Load(config);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[KEYSETS] Error configuring Keysets (may have to quit) " << e.what();
    throw;
  }
}

void CKeySets::Load(ConfigConnection& config) {
  sqlite3x::sqlite3_connection& db = config.Db(5000);
  sqlite3x::sqlite3_command cmd(
      db, " SELECT id, CounterGUID, ParentCounterGUID, LOWER(MeterOnlyKeysets) FROM VELTOR_COUNTER_GROUP_KEYSETS ; ");
  sqlite3x::sqlite3_cursor cur = cmd.executecursor();
  while (cur.step()) {
    const long long id = cur.getint64(0);
    const std::string counter = cur.getstring(1), parent = cur.getstring(2);
    KeysetEntry entry;
    if (!veltor::generators::ParseGuid(counter, entry.CounterGUID.guid) ||
        !veltor::generators::ParseGuid(parent, entry.ParentCounterGUID.guid)) {
      VELTLOG(ERROR) << kInit << "One of the GUIDs is in an invalid format" << " p=" << parent << " sv=" << counter;
      continue;
    }
    entry.CounterGUID.Resolve(m_guids);
    entry.ParentCounterGUID.Resolve(m_guids);
    if (!entry.CounterGUID.Active() || !entry.ParentCounterGUID.Active()) {
      VELTLOG(INFO) << "[KEYSETS] KeySetProc: Skipping disabled cg " << "p=" << parent << "sv=" << counter;
      continue;
    }
    // The query lower-cases the column, so TRUE and True also match; other text leaves unlisted
    // keys passing through.
    entry.meterOnly = cur.getstring(3) == "true";
    LoadKeys(entry, db, id);
    m_entries.push_back(std::move(entry));
  }
  VELTLOG(INFO) << kInit << "Created " << m_entries.size() << " keyset counter groups ";
}

void CKeySets::LoadKeys(KeysetEntry& entry, sqlite3x::sqlite3_connection& db, long long id) {
  sqlite3x::sqlite3_command cmd(db, " SELECT id, KeysetKey, KeyFrom, KeyTo FROM VELTOR_COUNTER_GROUP_KEYSET_KEYS "
                                    " WHERE veltor_counter_group_keyset_id = ? ; ");
  cmd.bind(1, id);
  sqlite3x::sqlite3_cursor cur = cmd.executecursor();
  // The set both sorts and filters: an element that overlaps one already held is equivalent under
  // Less, and insert drops it.
  std::set<KeysetRange, Less> ranges;
  while (cur.step()) {
    const std::string name = cur.getstring(1);
    // One row may list several keys: "0A.01.01.01,0A.01.01.05~0A.01.01.09" gives a point and a
    // range, both counted under the row's name.
    for (const std::string& piece : SplitTokens(cur.getstring(2), ",")) {
      KeysetRange element;
      element.KeysetKey = name;
      element.keyHash = KLenHash(name);
      if (piece.find('~') != std::string::npos) {
        std::vector<std::string> ends = SplitTokens(piece, "~");
        if (ends.size() != 2) {
          // Only the malformed piece goes: the keyset keeps its other keys.
          VELTLOG(ERROR) << "[KEYSETS] Key Set Range not in correct format"
                         << " (expecting 0A.01.01.01~0A.01.01.02) will not activate " << piece;
          continue;
        }
        element.low = std::move(ends[0]);
        element.high = std::move(ends[1]);
        element.point = false;
      } else {
        element.low = piece;
      }
      ranges.insert(std::move(element));
    }
  }
  // The order of the set carries over, and Find searches the vector with the same Less.
  entry.ranges.assign(std::make_move_iterator(ranges.begin()), std::make_move_iterator(ranges.end()));
}

void CKeySets::Apply(CMeterAccumulator& view) const {
  for (const KeysetEntry& entry : m_entries) {
    const uint16_t parent = BlockIn(view, entry.ParentCounterGUID.In(view));
    if (parent == CMeterAccumulator::kNone) continue;
    const int keys = view.KeyCount(parent);
    int target = -2;  // looked up at the first key that goes in
    for (int j = 0; j < keys; ++j) {
      const CMeterAccumulator::Record& key = view.KeyAt(parent, j);
      const KeysetRange* element = Find(entry.ranges, KeyOf(key));
      if (element == nullptr && entry.meterOnly) continue;
      // Asked for only when a key is about to be written: with meterOnly and no listed key, the
      // target group is not looked up. A negative answer ends the loop, as no key could be stored.
      if (target == -2) target = entry.CounterGUID.In(view);
      if (target < 0) break;
      if (element == nullptr)
        view.AppendKeyCopy(target, key);
      else
        view.AppendKeyCopyAs(target, key, element->KeysetKey.data(), element->KeysetKey.size(), element->keyHash);
    }
  }
}
