/*
 * Loads the filter definitions and, per datagram, copies a parent group's keys into a dynamic
 * group when the filter group qualifies. Load sorts each valid row into one of two stores:
 * definitions naming one exact key go into a multimap under the filter group's slot, the rest into
 * a linear list. Apply serves the first store by looking up the datagram's own filter keys, then
 * tests the linear list entry by entry, and Adjust rewrites meters after a copy where an interface
 * flag is set. Init fills both stores before Apply reads them.
 */
#include "engine/generators/Dynagen.h"

#include <exception>

#include "common/KeyTexts.h"
#include "common/VeltLogger.h"
#include "engine/pluginhost/Datagram.h"

using veltor::generators::BlockIn;
using veltor::generators::ConfigConnection;
using veltor::generators::KeyOf;

const GUID CCmdDynagen::kFlowInterfaces = MiscUtils::ParseGUIDString("{C0B04CA7-95FA-44EF-8475-3835F3314761}");
const GUID CCmdDynagen::kApps = MiscUtils::ParseGUIDString("{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}");
const GUID CCmdDynagen::kHosts = MiscUtils::ParseGUIDString("{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}");
const GUID CCmdDynagen::kNetworkLayerStats = MiscUtils::ParseGUIDString("{E89BCD56-30AD-40F5-B1C8-8B7683F440BD}");

namespace {
constexpr const char* kInit = "[DYNAGEN] CounterGroupFilter Init: ";
}

CMeterAccumulator& CCmdDynagen::DatagramView(CXDatagram& datagram) { return datagram.Meters(); }

size_t CCmdDynagen::Size() const {
  size_t n = m_linear.size();
  for (const auto& [slot, set] : m_unikey) n += set.size();
  return n;
}

void CCmdDynagen::Init(const std::string& configDB) {
  ConfigConnection config(configDB);
  Init(config);
}

void CCmdDynagen::Init(ConfigConnection& config) {
  m_guids = config.Guids();
  m_linear.clear();
  m_unikey.clear();
  try {
    Load(config);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[DYNAGEN] Dynamic Cmd Generator cannot initialized from DB " << config.Path() << " " << e.what();
    throw;
  }
}

void CCmdDynagen::Load(ConfigConnection& config) {
  sqlite3x::sqlite3_connection& db = config.Db(5000);
  // The inner join drops a filter whose dynamic group has no row in the groups table or is not
  // active, whatever the letter case of its status.
  sqlite3x::sqlite3_command cmd(
      db,
      " SELECT F.ID, F.CounterGUID, ParentCounterGUID, FilterCounterGUID, FilterKeyList, FilterKeyInvList "
      " FROM VELTOR_COUNTER_GROUP_FILTERS F, VELTOR_COUNTER_GROUPS G "
      " WHERE F.CounterGUID = G.CounterGUID AND LOWER(G.RowStatus) = 'active' ; ");
  sqlite3x::sqlite3_cursor cur = cmd.executecursor();
  while (cur.step()) {
    const std::string id = cur.getstring(0), counter = cur.getstring(1), parent = cur.getstring(2),
                      filter = cur.getstring(3), list = cur.getstring(4), invList = cur.getstring(5);
    CFilterGroupEntry entry;
    if (!veltor::generators::ParseGuid(counter, entry.NewCGID.guid) ||
        !veltor::generators::ParseGuid(parent, entry.ParentCGID.guid) ||
        !veltor::generators::ParseGuid(filter, entry.FilterCGID.guid)) {
      VELTLOG(ERROR) << kInit << "One of the GUIDs is in an invalid format" << " p=" << counter << "f" << parent
                     << "t=" << filter;
      continue;
    }
    if (!list.empty() && !invList.empty()) {
      VELTLOG(ERROR) << kInit << "Both  FilterKeyList and FilterKeyInvList are specified. You can only use one"
                     << " p=" << counter;
      continue;
    }
    // The three parents are different GUIDs, so at most one flag is set per definition, and none
    // when the filter is another group.
    if (IsEqualIID(entry.FilterCGID.guid, kFlowInterfaces)) {
      entry.NFAppFilter = IsEqualIID(entry.ParentCGID.guid, kApps);
      entry.NFPortFilter = IsEqualIID(entry.ParentCGID.guid, kHosts);
      entry.NFProtoFilter = IsEqualIID(entry.ParentCGID.guid, kNetworkLayerStats);
    }
    entry.ParentCGID.Resolve(m_guids);
    entry.NewCGID.Resolve(m_guids);
    entry.FilterCGID.Resolve(m_guids);
    // Resolve leaves a negative slot for a group missing from the active table. One such group out
    // of the three is enough to drop the definition.
    if (!entry.ParentCGID.Active() || !entry.NewCGID.Active() || !entry.FilterCGID.Active()) {
      VELTLOG(INFO) << "[DYNAGEN] Dynagen: Skipping disabled cg " << "p=" << counter << "f" << parent << "t=" << filter;
      continue;
    }
    if (list.empty() && invList.empty()) {
      VELTLOG(ERROR) << kInit << "ERR ID " << id << " Must specify one of FilterKeyList or FilterKeyInvList "
                     << " par=" << GUIDToString(entry.ParentCGID.guid) << "filt=" << GUIDToString(entry.FilterCGID.guid)
                     << "cgguid=" << GUIDToString(entry.NewCGID.guid);
      continue;
    }
    char guid[40];
    MiscUtils::FormatUUIDRegistry(entry.FilterCGID.guid, guid, sizeof guid);
    // The operator carries the sense of the list: a key list "A,B" gives the GUID followed by
    // "=A,B", an inverse list the GUID followed by "!A,B".
    const std::string spec = std::string(guid) + (list.empty() ? "!" + invList : "=" + list);
    std::unique_ptr<IConstraintsBase> parsed = CCmdKeyConstraintsGroup::Parse(spec);
    const uint32_t single = parsed->SingleExactKey();
    // This raw pointer stays usable after the move below, because the shared pointer takes over
    // the same object.
    const auto* one = dynamic_cast<const CCmdKeyConstraints*>(parsed.get());
    entry.constraint = std::move(parsed);
    // A lookup by present keys cannot find a definition that passes on absent ones, so inverse
    // lists stay linear. Flagged definitions do too, since only the linear pass of Apply calls
    // Adjust.
    if (entry.NFAppFilter || entry.NFPortFilter || entry.NFProtoFilter || !invList.empty() || single == 0 ||
        one == nullptr) {
      m_linear.push_back(std::move(entry));
      continue;
    }
    entry.uniKey = one->ExactKeyText(0);
    const int slot = entry.FilterCGID.slot;
    // A multimap, because several definitions may name the same key, and different keys may share
    // a hash word.
    m_unikey[slot].emplace(single, std::move(entry));
  }
  VELTLOG(INFO) << kInit << "Created " << Size() << " auto filtered counter groups ";
}

void CCmdDynagen::Apply(CMeterAccumulator& view) const {
  for (const auto& [loadSlot, set] : m_unikey) {
    if (set.empty()) continue;
    // The definitions of one set share their filter group, so the first one's reference finds the
    // block for all. In checks the load-time slot against the datagram's own table.
    const uint16_t filter = BlockIn(view, set.begin()->second.FilterCGID.In(view));
    if (filter == CMeterAccumulator::kNone) continue;
    const int keys = view.KeyCount(filter);
    for (int i = 0; i < keys; ++i) {
      const CMeterAccumulator::Record& key = view.KeyAt(filter, i);
      const auto [from, to] = set.equal_range(key.hashWord);
      for (auto it = from; it != to; ++it) {
        const CFilterGroupEntry& entry = it->second;
        // Equal klenhash is not enough: 24 hash bits clash.
        if (entry.uniKey != KeyOf(key)) continue;
        const int parent = entry.ParentCGID.In(view), target = entry.NewCGID.In(view);
        if (parent >= 0 && target >= 0) view.CopyBlock(parent, target);
      }
    }
  }
  for (const CFilterGroupEntry& entry : m_linear) {
    if (!entry.constraint->Match(view)) continue;
    const int parent = entry.ParentCGID.In(view), target = entry.NewCGID.In(view);
    // Adjust runs only after a successful copy, as it overwrites meters of the copied keys.
    if (parent < 0 || target < 0 || !view.CopyBlock(parent, target)) continue;
    if (entry.NFPortFilter || entry.NFAppFilter || entry.NFProtoFilter) Adjust(view, entry);
  }
}

// Reads meters 1 and 2 of the interface key that satisfied the constraint and writes them into the
// target's keys, at meter numbers chosen by the definition's flag.
void CCmdDynagen::Adjust(CMeterAccumulator& view, const CFilterGroupEntry& entry) const {
  int32_t slot = -1, index = -1;
  // A constraint can pass without pointing at a key, which leaves slot or index negative; then
  // there are no values to take.
  if (!entry.constraint->MatchKey(view, &slot, &index) || slot < 0 || index < 0) return;
  const uint16_t iface = view.BlockOfSlot(slot);
  if (iface == CMeterAccumulator::kNone || index >= view.KeyCount(iface)) return;
  const CMeterAccumulator::Record& key = view.KeyAt(iface, index);
  // Bit n of the mask tells whether meter n was set, so a meter without its bit counts as 0. With
  // mask 2, r1 is the recorded value and r2 is 0.
  const int64_t r1 = (key.mask & 2u) ? key.values[1] : 0, r2 = (key.mask & 4u) ? key.values[2] : 0;
  const uint16_t target = BlockIn(view, entry.NewCGID.In(view));
  if (target == CMeterAccumulator::kNone) return;
  // Value and mask bit are written together, since a meter without its bit reads as unset.
  auto set = [](CMeterAccumulator::Record& r, int meter, int64_t value) {
    r.values[meter] = value;
    r.mask |= 1u << meter;
  };
  const int keys = view.KeyCount(target);
  if (entry.NFPortFilter && keys > 0) {
    // The first two keys get mirrored values. With r1=100 and r2=40, key 0 holds 0, 0, 100, 40 in
    // meters 1, 2, 14, 15 and key 1 holds 100, 40, 0, 0. Further keys keep what was copied.
    CMeterAccumulator::Record& k0 = view.KeyAt(target, 0);
    set(k0, 1, 0), set(k0, 2, 0), set(k0, 14, r1), set(k0, 15, r2);
    if (keys > 1) {
      CMeterAccumulator::Record& k1 = view.KeyAt(target, 1);
      set(k1, 1, r1), set(k1, 2, r2), set(k1, 14, 0), set(k1, 15, 0);
    }
  }
  if (entry.NFAppFilter)
    for (int i = 0; i < keys; ++i) set(view.KeyAt(target, i), 8, r1), set(view.KeyAt(target, i), 9, r2);
  if (entry.NFProtoFilter)
    for (int i = 0; i < keys; ++i) set(view.KeyAt(target, i), 4, r1), set(view.KeyAt(target, i), 5, r2);
}
