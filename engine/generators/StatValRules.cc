/*
 * Copies to a counter group those parent keys whose chosen meter passes a threshold test. Init
 * reads the rules from SQLite through Load, which refuses the whole set on a bad GUID, operator or
 * meter number but merely skips disabled groups. Apply relies on those checks: it shifts and
 * indexes by StatID and compares through Holds without testing again. Init must finish before
 * workers call Apply, since m_rules has no lock.
 */
#include "engine/generators/StatValRules.h"

#include <exception>
#include <stdexcept>

#include "common/VeltLogger.h"

using veltor::generators::BlockIn;
using veltor::generators::ConfigConnection;

namespace {
constexpr const char* kInit = "[STATVALS] CounterGroupStatIdVals  Init: ";
}

// Equality and inequality each have two spellings. The match is exact, so ">" followed by a space
// gives -1, and Load then refuses the rule.
int CStatValRules::OperatorOf(const std::string& text) {
  if (text == ">") return GT;
  if (text == "=" || text == "==") return EQ;
  if (text == "<") return LT;
  if (text == ">=") return GE;
  if (text == "!=" || text == "<>") return NE;
  if (text == "<=") return LE;
  return -1;
}

void CStatValRules::Init(const std::string& configDB) {
  ConfigConnection config(configDB);
  Init(config);
}

void CStatValRules::Init(ConfigConnection& config) {
  m_guids = config.Guids();
  m_rules.clear();
  try {
    // A rule the engine cannot apply as written stops the load: the pipeline is not built on a half of its
    // configuration.
    if (!Load(config)) {
      // Rules read before the bad row are dropped too. The throw lands in the catch below, which
      // logs it and passes it on.
      m_rules.clear();
      throw std::domain_error("Non Sql error configuring cg statval, may have to quit");
    }
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[STATVALS] Error configuring StatIdVals (may have to quit) " << e.what();
    throw;
  }
}

bool CStatValRules::Load(ConfigConnection& config) {
  sqlite3x::sqlite3_connection& db = config.Db(5000);
  sqlite3x::sqlite3_command cmd(
      db,
      " SELECT cgsv.id, cgsv.CounterGUID, cgsv.ParentCounterGUID, StatID, Operator, StatVal "
      " FROM VELTOR_COUNTER_GROUP_STATVALS cgsv, VELTOR_COUNTER_GROUPS cg "
      " WHERE cgsv.CounterGUID = cg.CounterGUID AND LOWER(cg.RowStatus) = 'active' ; ");
  sqlite3x::sqlite3_cursor cur = cmd.executecursor();
  while (cur.step()) {
    const std::string counter = cur.getstring(1), parent = cur.getstring(2);
    CStatValRule rule;
    if (!veltor::generators::ParseGuid(counter, rule.CounterGUID.guid) ||
        !veltor::generators::ParseGuid(parent, rule.ParentCounterGUID.guid)) {
      VELTLOG(ERROR) << kInit << "One of the GUIDs is in an invalid format" << " p=" << parent << " sv=" << counter;
      return false;
    }
    rule.CounterGUID.Resolve(m_guids);
    rule.ParentCounterGUID.Resolve(m_guids);
    // The query filters on the counter group's status only, so the parent's state is tested here.
    if (!rule.CounterGUID.Active() || !rule.ParentCounterGUID.Active()) {
      VELTLOG(INFO) << "[STATVALS] StatIdValProc: Skipping disabled cg " << "p=" << parent << "sv=" << counter;
      continue;
    }
    rule.StatID = cur.getint(3);
    rule.StatVal = static_cast<int64_t>(cur.getint(5));
    const std::string op = cur.getstring(4);
    const int code = OperatorOf(op);
    if (code < 0) {
      VELTLOG(ERROR) << kInit << " Unknown operator for statval based counter group. Offending operator = " << op;
      return false;
    }
    // A key carries 32 meters: a rule on another meter would read past the key's record.
    if (rule.StatID < 0 || rule.StatID >= CMeterAccumulator::kMeters) {
      VELTLOG(ERROR) << kInit << " StatID outside 0 to 31 for statval based counter group " << counter
                     << ". Offending StatID = " << rule.StatID;
      return false;
    }
    rule.Operator = static_cast<uint32_t>(code);
    m_rules.push_back(rule);
  }
  VELTLOG(INFO) << kInit << "Created " << m_rules.size() << " statval counter groups ";
  return true;
}

namespace {

// The default branch is LE, the one code left over, as Load stores only what OperatorOf returned.
// At threshold 100 a value of 100 fails GT but passes GE and LE.
bool Holds(uint32_t op, int64_t value, int64_t threshold) {
  switch (op) {
    case CStatValRules::GT: return value > threshold;
    case CStatValRules::EQ: return value == threshold;
    case CStatValRules::LT: return value < threshold;
    case CStatValRules::GE: return value >= threshold;
    case CStatValRules::NE: return value != threshold;
    default: return value <= threshold;
  }
}

}  // namespace

void CStatValRules::Apply(CMeterAccumulator& view) const {
  for (const CStatValRule& rule : m_rules) {
    const int parentSlot = rule.ParentCounterGUID.In(view);
    const uint16_t parent = BlockIn(view, parentSlot);
    if (parent == CMeterAccumulator::kNone) continue;
    // Load keeps StatID within 0 to 31, so the shift stays inside 32 bits; StatID 5 gives 32.
    const uint32_t bit = 1u << rule.StatID;
    for (int i = 0; i < view.KeyCount(parent); ++i) {
      const CMeterAccumulator::Record& key = view.KeyAt(parent, i);
      // A key that does not carry the meter is passed over even for LT or NE, where a missing
      // value read as 0 could have passed.
      if (!(key.mask & bit) || !Holds(rule.Operator, key.values[rule.StatID], rule.StatVal)) continue;
      const int target = rule.CounterGUID.In(view);
      if (target < 0) continue;
      view.AppendKeyCopy(target, key);
    }
  }
}
