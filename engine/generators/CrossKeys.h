#pragma once
// Cross-key groups: every key of the parent group joined with every key of the crosskey group (and of a
// third group when configured) into "P\C" or "P\C\T", metered with the parent key's values (rows of
// VELTOR_COUNTER_GROUP_CROSSKEYS). When both groups hold exactly two keys the pairs rule applies: each
// combination takes the values of the parent key that belongs with it (see Process). Loaded once, then
// only read; Process allocates nothing. Definitions over the same groups (targets with other bucket policies)
// copy the joins the first of them made instead of joining and hashing again.

#include <string>
#include <vector>

#include "engine/generators/GeneratorSupport.h"

class CXDatagram;

class CounterGroupCrossKey {
 public:
  struct CrossKeyEntry {
    veltor::generators::GroupRef parent, crosskey, third, target;
    bool threeKey = false;
    // The first earlier definition over the same groups, whose joins this one can copy; -1 when none.
    int sameGroupsAs = -1;
    // A later definition copies this one's joins (so Process keeps what it made).
    bool copiedLater = false;
  };

  // Loads the definitions; logs "Cross Key filter cannot be initialized from DB <path>" and throws on a
  // database error. Bad rows are logged and skipped.
  void Init(const std::string& configDB);
  void Init(veltor::generators::ConfigConnection& config);
  void Process(CXDatagram& datagram) const;
  void Process(CMeterAccumulator& view) const;
  // The definitions' groups found in one table (a slab's) once for all the datagrams keyed by it: their
  // slots, for the first kEntries definitions (the others are looked up per datagram).
  struct Slots {
    static constexpr size_t kEntries = 64;
    const CActiveGuidTable* table = nullptr;
    int of[kEntries][4];  // parent, crosskey, third, target
  };
  void Resolve(const CActiveGuidTable* table, Slots& slots) const;
  // As Process(view); a datagram keyed by another table than the one of `slots` is looked up as there.
  void Process(CMeterAccumulator& view, const Slots& slots) const;
  bool Enabled() const { return !m_entries.empty(); }
  const std::vector<CrossKeyEntry>& Entries() const { return m_entries; }

 private:
  void Load(veltor::generators::ConfigConnection& config);
  void Run(CMeterAccumulator& view, const Slots* slots) const;

  CActiveGuidTable m_guids;
  std::vector<CrossKeyEntry> m_entries;
};
