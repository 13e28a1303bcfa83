#pragma once
// Keyset groups: the keys of a parent group counted under other names (rows of VELTOR_COUNTER_GROUP_KEYSETS
// and their keys and key ranges in VELTOR_COUNTER_GROUP_KEYSET_KEYS); parent keys no keyset lists are passed
// on unchanged, or dropped when the group meters only keysets. Loaded once, then only read: any number of
// pipeline workers share one. Apply allocates nothing.

#include <string>
#include <string_view>
#include <vector>

#include "engine/generators/GeneratorSupport.h"
#include "engine/metering/KeyConstraints.h"

class CKeySets {
 public:
  // One element of a keyset: a single key (point, matched as a prefix either way) or a range lo~hi whose
  // high end is excluded, with the name its keys count under.
  struct KeysetRange {
    std::string low;
    std::string high;
    bool point = true;
    std::string KeysetKey;
    uint32_t keyHash = 0;  // its klenhash, made once
  };
  // Elements that overlap are equivalent: loading keeps the first.
  struct Less {
    using is_transparent = void;
    bool operator()(const KeysetRange& a, const KeysetRange& b) const {
      if (a.point) return KeyPrefixCompare(a.low, b.low) < 0;
      return KeyPrefixCompare(a.low, b.low) < 0 && KeyPrefixCompare(a.high, b.low) <= 0;
    }
    bool operator()(const KeysetRange& a, std::string_view key) const {
      if (a.point) return KeyPrefixCompare(a.low, key) < 0;
      return KeyPrefixCompare(a.low, key) < 0 && KeyPrefixCompare(a.high, key) <= 0;
    }
    bool operator()(std::string_view key, const KeysetRange& b) const { return KeyPrefixCompare(key, b.low) < 0; }
  };
  // The elements in that order: a binary search over one flat array per key.
  using RangeSet = std::vector<KeysetRange>;

  struct KeysetEntry {
    veltor::generators::GroupRef ParentCounterGUID;
    veltor::generators::GroupRef CounterGUID;
    bool meterOnly = false;
    RangeSet ranges;
  };

  // Loads the keysets; logs "Error configuring Keysets (may have to quit) " and throws on a database error.
  // Bad rows and malformed ranges are logged and skipped.
  void Init(const std::string& configDB);
  void Init(veltor::generators::ConfigConnection& config);
  void Apply(CMeterAccumulator& view) const;
  bool Empty() const { return m_entries.empty(); }
  const std::vector<KeysetEntry>& Entries() const { return m_entries; }

  // The element holding `key`, or null.
  static const KeysetRange* Find(const RangeSet& set, std::string_view key);

 private:
  void Load(veltor::generators::ConfigConnection& config);
  void LoadKeys(KeysetEntry& entry, sqlite3x::sqlite3_connection& db, long long id);

  CActiveGuidTable m_guids;
  std::vector<KeysetEntry> m_entries;
};
