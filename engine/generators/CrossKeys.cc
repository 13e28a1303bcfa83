#include "engine/generators/CrossKeys.h"

#include <cstring>
#include <exception>

#include "common/VeltLogger.h"
#include "engine/pluginhost/Datagram.h"

using veltor::generators::BlockIn;
using veltor::generators::ConfigConnection;
using veltor::generators::KeyOf;

namespace {

constexpr const char* kTag = "[CROSSKEY] ";
constexpr const char* kNoThird = "{00000000-0000-0000-0000-000000000000}";

char* Put(char* p, std::string_view text) {
  CMeterAccumulator::CopyKeyBytes(p, text.data(), text.size());
  return p + text.size();
}

// "a\b" or "a\b\c" in `out` (130 bytes); its length, or 0 when the key would pass the accumulator's 124.
size_t Join(char* out, std::string_view a, std::string_view b, const std::string_view* c) {
  const size_t length = a.size() + 1 + b.size() + (c ? 1 + c->size() : 0);
  if (length > CMeterAccumulator::kKeyBytes) return 0;
  char* p = Put(out, a);
  *p++ = '\\';
  p = Put(p, b);
  if (c) *p++ = '\\', Put(p, *c);
  return length;
}

}  // namespace

void CounterGroupCrossKey::Init(const std::string& configDB) {
  m_guids.LoadFromConfig(configDB);
  m_entries.clear();
  try {
    Load(configDB);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "Cross Key filter cannot be initialized from DB " << configDB << " " << e.what();
    throw;
  }
}

void CounterGroupCrossKey::Load(const std::string& configDB) {
  ConfigConnection c(configDB, 5000);
  sqlite3x::sqlite3_command cmd(
      c.db,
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
    m_entries.push_back(entry);
  }
  VELTLOG(INFO) << kTag << "CounterGroupCrossKey Init: " << "Created " << m_entries.size()
                << " CROSS  crosskey counter groups ";
}

void CounterGroupCrossKey::Process(CXDatagram& datagram) const { Process(datagram.Meters()); }

void CounterGroupCrossKey::Process(CMeterAccumulator& view) const {
  char text[130];
  for (const CrossKeyEntry& entry : m_entries) {
    const int ps = entry.parent.In(view), cs = entry.crosskey.In(view), target = entry.target.In(view);
    const uint16_t p = BlockIn(view, ps), c = BlockIn(view, cs);
    if (p == CMeterAccumulator::kNone || c == CMeterAccumulator::kNone || target < 0) continue;
    uint16_t t = CMeterAccumulator::kNone;
    if (entry.threeKey) {
      t = BlockIn(view, entry.third.In(view));
      if (t == CMeterAccumulator::kNone) continue;
    }
    // Counts are taken first: keys appended to a block that is also a source (a target group that is one
    // of its own sources) land behind them and are not joined again.
    const int np = view.KeyCount(p), nc = view.KeyCount(c), nt = entry.threeKey ? view.KeyCount(t) : 0;
    auto add = [&](const CMeterAccumulator::Record& values, size_t length) {
      if (length > 0) view.AppendKeyCopyAs(target, values, text, length);
    };
    if (!entry.threeKey && np == 2 && nc == 2) {
      const CMeterAccumulator::Record &p0 = view.KeyAt(p, 0), &p1 = view.KeyAt(p, 1);
      const std::string_view c0 = KeyOf(view.KeyAt(c, 0)), c1 = KeyOf(view.KeyAt(c, 1));
      add(p1, Join(text, KeyOf(p0), c0, nullptr));
      add(p0, Join(text, KeyOf(p0), c1, nullptr));
      add(p1, Join(text, KeyOf(p1), c0, nullptr));
      add(p0, Join(text, KeyOf(p1), c1, nullptr));
      continue;
    }
    if (ps == cs && !entry.threeKey) {
      // One group on both sides: its first key with each later one, with the later key's values.
      if (np == 0) continue;
      const CMeterAccumulator::Record& p0 = view.KeyAt(p, 0);
      for (int j = 1; j < np; ++j) {
        const CMeterAccumulator::Record& pj = view.KeyAt(p, j);
        add(pj, Join(text, KeyOf(p0), KeyOf(pj), nullptr));
      }
      continue;
    }
    for (int i = 0; i < np; ++i) {
      const CMeterAccumulator::Record& pi = view.KeyAt(p, i);
      for (int j = 0; j < nc; ++j) {
        const CMeterAccumulator::Record& cj = view.KeyAt(c, j);
        if (!entry.threeKey) {
          add(pi, Join(text, KeyOf(pi), KeyOf(cj), nullptr));
          continue;
        }
        for (int k = 0; k < nt; ++k) {
          const CMeterAccumulator::Record& tk = view.KeyAt(t, k);
          const std::string_view third = KeyOf(tk);
          add(pi, Join(text, KeyOf(pi), KeyOf(cj), &third));
        }
      }
    }
  }
}
