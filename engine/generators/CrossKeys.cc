#include "engine/generators/CrossKeys.h"

#include <cstring>
#include <exception>

#include "common/VeltLogger.h"
#include "engine/pluginhost/Datagram.h"

using veltor::generators::BlockIn;
using veltor::generators::ConfigConnection;

namespace {

constexpr const char* kTag = "[CROSSKEY] ";
constexpr const char* kNoThird = "{00000000-0000-0000-0000-000000000000}";

using Record = CMeterAccumulator::Record;

// A join's length, or 0 when it would pass the accumulator's 124 bytes (such a join is left out).
size_t JoinedLength(const Record& a, const Record& b, const Record* c) {
  constexpr auto Length = CMeterAccumulator::KeyLength;
  const size_t length = Length(a) + 1 + Length(b) + (c ? 1 + Length(*c) : 0);
  return length > CMeterAccumulator::kKeyBytes ? 0 : length;
}

// The joins of one definition in their order, each handed to add(values, a, b, third).
template <typename Add>
void Joins(const CMeterAccumulator& view, bool threeKey, bool oneGroup, uint16_t p, uint16_t c, uint16_t t, int np,
           int nc, int nt, Add& add) {
  if (!threeKey && np == 2 && nc == 2) {
    // Each combination with the values of the parent key that belongs with it; one loop, so that the
    // join is made by one piece of code.
    const Record &p0 = view.KeyAt(p, 0), &p1 = view.KeyAt(p, 1);
    const Record &c0 = view.KeyAt(c, 0), &c1 = view.KeyAt(c, 1);
    const Record* const joins[4][3] = {{&p1, &p0, &c0}, {&p0, &p0, &c1}, {&p1, &p1, &c0}, {&p0, &p1, &c1}};
    for (const auto& j : joins) add(*j[0], *j[1], *j[2]);
    return;
  }
  if (oneGroup && !threeKey) {
    // One group on both sides: its first key with each later one, with the later key's values.
    if (np == 0) return;
    const Record& p0 = view.KeyAt(p, 0);
    for (int j = 1; j < np; ++j) {
      const Record& pj = view.KeyAt(p, j);
      add(pj, p0, pj);
    }
    return;
  }
  if (!threeKey) {
    for (int i = 0; i < np; ++i)
      for (int j = 0; j < nc; ++j) add(view.KeyAt(p, i), view.KeyAt(p, i), view.KeyAt(c, j));
    return;
  }
  for (int i = 0; i < np; ++i)
    for (int j = 0; j < nc; ++j)
      for (int k = 0; k < nt; ++k) add(view.KeyAt(p, i), view.KeyAt(p, i), view.KeyAt(c, j), &view.KeyAt(t, k));
}

}  // namespace

void CounterGroupCrossKey::Init(const std::string& configDB) {
  ConfigConnection config(configDB);
  Init(config);
}

void CounterGroupCrossKey::Init(ConfigConnection& config) {
  m_guids = config.Guids();
  m_entries.clear();
  try {
    Load(config);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "Cross Key filter cannot be initialized from DB " << config.Path() << " " << e.what();
    throw;
  }
}

void CounterGroupCrossKey::Load(ConfigConnection& config) {
  sqlite3x::sqlite3_connection& db = config.Db(5000);
  sqlite3x::sqlite3_command cmd(
      db,
      " SELECT F.ID, F.CounterGUID, ParentCounterGUID, CrosskeyCounterGUID, CrosskeyThirdCounterGUID, "
      " KeyLength1, KeyLength2, KeyLength3 FROM VELTOR_COUNTER_GROUP_CROSSKEYS F, VELTOR_COUNTER_GROUPS G "
      " WHERE F.CounterGUID = G.CounterGUID AND LOWER(G.RowStatus) = 'active' ; ");
  sqlite3x::sqlite3_cursor cur = cmd.executecursor();
  while (cur.step()) {
    const std::string counter = cur.getstring(1), parent = cur.getstring(2), cross = cur.getstring(3);
    std::string third = cur.getstring(4);
    if (third.empty()) third = kNoThird;
    CrossKeyEntry entry;
    if (!veltor::generators::ParseGuid(counter, entry.target.guid) ||
        !veltor::generators::ParseGuid(parent, entry.parent.guid) ||
        !veltor::generators::ParseGuid(cross, entry.crosskey.guid) ||
        !veltor::generators::ParseGuid(third, entry.third.guid)) {
      VELTLOG(ERROR) << kTag << "CounterGroupCrossKey Init: " << "One of the GUIDs is in an invalid format"
                     << " p=" << counter;
      continue;
    }
    entry.threeKey = third != kNoThird;
    entry.parent.Resolve(m_guids);
    entry.crosskey.Resolve(m_guids);
    entry.target.Resolve(m_guids);
    if (entry.threeKey) entry.third.Resolve(m_guids);
    if (!entry.parent.Active() || !entry.crosskey.Active() || !entry.target.Active()) {
      VELTLOG(INFO) << kTag << "Dynagen: Skipping disabled cg " << "p=" << counter << "f" << parent << "t=" << cross;
      continue;
    }
    for (size_t i = 0; i < m_entries.size() && entry.sameGroupsAs < 0; ++i) {
      const CrossKeyEntry& e = m_entries[i];
      if (IsEqualIID(e.parent.guid, entry.parent.guid) && IsEqualIID(e.crosskey.guid, entry.crosskey.guid) &&
          e.threeKey == entry.threeKey && (!entry.threeKey || IsEqualIID(e.third.guid, entry.third.guid)))
        entry.sameGroupsAs = static_cast<int>(i);
    }
    if (entry.sameGroupsAs >= 0) m_entries[static_cast<size_t>(entry.sameGroupsAs)].copiedLater = true;
    m_entries.push_back(entry);
  }
  VELTLOG(INFO) << kTag << "CounterGroupCrossKey Init: " << "Created " << m_entries.size()
                << " CROSS  crosskey counter groups ";
}

void CounterGroupCrossKey::Process(CXDatagram& datagram) const { Process(datagram.Meters()); }

void CounterGroupCrossKey::Process(CMeterAccumulator& view) const { Run(view, nullptr); }

void CounterGroupCrossKey::Resolve(const CActiveGuidTable* table, Slots& slots) const {
  slots.table = table;
  for (size_t e = 0; e < m_entries.size() && e < Slots::kEntries; ++e) {
    const CrossKeyEntry& entry = m_entries[e];
    slots.of[e][0] = entry.parent.In(table);
    slots.of[e][1] = entry.crosskey.In(table);
    slots.of[e][2] = entry.threeKey ? entry.third.In(table) : -1;
    slots.of[e][3] = entry.target.In(table);
  }
}

void CounterGroupCrossKey::Process(CMeterAccumulator& view, const Slots& slots) const {
  Run(view, slots.table == view.Table() ? &slots : nullptr);
}

void CounterGroupCrossKey::Run(CMeterAccumulator& view, const Slots* slots) const {
  // What each of the first definitions appended, for the later ones over the same groups.
  struct Made {
    bool whole;  // every join landed; false when the definition made none
    int np, nc, nt;  // the source counts the joins were made from
    uint16_t block;
    int first, count;
  };
  constexpr size_t kRemembered = 32;
  Made made[kRemembered];  // set as each definition comes
  const CrossKeyEntry* const entries = m_entries.data();
  const size_t count = m_entries.size();
  for (size_t e = 0; e < count; ++e) {
    const CrossKeyEntry& entry = entries[e];
    const bool remember = entry.copiedLater && e < kRemembered;
    if (remember) made[e].whole = false;
    const int* const resolved = slots != nullptr && e < Slots::kEntries ? slots->of[e] : nullptr;
    const int ps = resolved ? resolved[0] : entry.parent.In(view);
    const int cs = resolved ? resolved[1] : entry.crosskey.In(view);
    const int target = resolved ? resolved[3] : entry.target.In(view);
    const uint16_t p = BlockIn(view, ps), c = BlockIn(view, cs);
    if (p == CMeterAccumulator::kNone || c == CMeterAccumulator::kNone || target < 0) continue;
    uint16_t t = CMeterAccumulator::kNone;
    if (entry.threeKey) {
      t = BlockIn(view, resolved ? resolved[2] : entry.third.In(view));
      if (t == CMeterAccumulator::kNone) continue;
    }
    // Counts are taken first: keys appended to a block that is also a source (a target group that is one
    // of its own sources) land behind them and are not joined again.
    const int np = view.KeyCount(p), nc = view.KeyCount(c), nt = entry.threeKey ? view.KeyCount(t) : 0;
    if (entry.sameGroupsAs >= 0 && static_cast<size_t>(entry.sameGroupsAs) < kRemembered) {
      // The same sources, unchanged since (appends only add keys, so equal counts mean the same keys): the
      // same joins with the same values, copied whole.
      const Made& m = made[entry.sameGroupsAs];
      if (m.whole && m.np == np && m.nc == nc && m.nt == nt) {
        for (int k = m.first; k < m.first + m.count; ++k) view.AppendKeyCopy(target, view.KeyAt(m.block, k));
        continue;
      }
    }
    int had = 0;
    if (remember) {
      const uint16_t before = view.BlockOfSlot(target);
      had = before == CMeterAccumulator::kNone ? 0 : view.KeyCount(before);
    }
    int joins = 0;
    auto add = [&](const Record& values, const Record& a, const Record& b, const Record* third = nullptr) {
      if (JoinedLength(a, b, third) == 0) return;
      ++joins;
      view.AppendJoinedKeyCopy(target, values, a, b, third, '\\');
    };
    Joins(view, entry.threeKey, ps == cs, p, c, t, np, nc, nt, add);
    if (remember) {
      const uint16_t block = view.BlockOfSlot(target);
      const int landed = block == CMeterAccumulator::kNone ? 0 : view.KeyCount(block) - had;
      made[e] = Made{landed == joins, np, nc, nt, block, had, landed};
    }
  }
}
