/*
 * Decides for each datagram which key a ruleset group counts. Init loads the groups and their
 * parsed rules from SQLite; Apply tries a group's rules in load order, stops at the first match
 * and files the parent's first key under that rule's target key, or copies the parent's whole
 * block when none match. Entries run in turn on one view, so a later group's rules can see what an
 * earlier group wrote. Init must finish before workers call Apply, as nothing is locked.
 */
#include "engine/generators/RuleSets.h"

#include <exception>
#include <stdexcept>

#include "common/VeltLogger.h"

using veltor::generators::BlockIn;
using veltor::generators::ConfigConnection;

namespace {
constexpr const char* kInit = "[RULESETS] CounterGroupRulesets  Init: ";
}

void CRuleSets::Init(const std::string& configDB) {
  ConfigConnection config(configDB);
  Init(config);
}

void CRuleSets::Init(ConfigConnection& config) {
  // LoadRules resolves both groups against this table, so it is set before Load.
  m_guids = config.Guids();
  m_entries.clear();
  try {
    Load(config);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[RULESETS] SQL Error configuring Rulesets (may have to quit) " << e.what();
    throw;
  }
}

void CRuleSets::Load(ConfigConnection& config) {
  sqlite3x::sqlite3_connection& db = config.Db(5000);
  sqlite3x::sqlite3_command cmd(db,
                                " SELECT R.id, R.CounterGUID, R.ParentCounterGUID "
                                " FROM VELTOR_COUNTER_GROUP_RULESETS R, VELTOR_COUNTER_GROUPS C "
                                " WHERE R.CounterGUID = C.CounterGUID AND LOWER(C.RowStatus) = 'active' ; ");
  sqlite3x::sqlite3_cursor cur = cmd.executecursor();
  while (cur.step()) {
    const long long id = cur.getint64(0);
    const std::string counter = cur.getstring(1), parent = cur.getstring(2);
    RulesetEntry entry;
    if (!veltor::generators::ParseGuid(counter, entry.CounterGUID.guid) ||
        !veltor::generators::ParseGuid(parent, entry.ParentCounterGUID.guid)) {
      VELTLOG(ERROR) << kInit << "One of the GUIDs is in an invalid format, check : " << counter << " or " << parent;
      continue;
    }
    LoadRules(db, id, std::move(entry));
  }
  VELTLOG(INFO) << kInit << "Created " << m_entries.size() << " rule based counter groups ";
}

// Takes the entry by value and adds it only at the end, so a group that is inactive, or whose
// parent is, leaves nothing behind. A group left with no rules is still kept, and Apply then
// copies the parent's keys for it.
void CRuleSets::LoadRules(sqlite3x::sqlite3_connection& db, long long id, RulesetEntry entry) {
  sqlite3x::sqlite3_command cmd(db, " SELECT id, TargetKey, TargetRule FROM VELTOR_COUNTER_GROUP_RULESET_RULES "
                                    " WHERE veltor_counter_group_ruleset_id = ? ; ");
  cmd.bind(1, id);
  entry.ParentCounterGUID.Resolve(m_guids);
  entry.CounterGUID.Resolve(m_guids);
  if (!entry.ParentCounterGUID.Active() || !entry.CounterGUID.Active()) {
    VELTLOG(WARN) << "[RULESETS] Rule Set : Ingoring vacant blocks ";
    return;
  }
  sqlite3x::sqlite3_cursor cur = cmd.executecursor();
  while (cur.step()) {
    const std::string target = cur.getstring(1), text = cur.getstring(2);
    // Only an invalid rule text is forgiven here, at the cost of that one rule; a database error
    // passes through to Init and ends the load.
    try {
      entry.rules.push_back(RulesetRule{CCmdKeyConstraintsGroup::Parse(text), target, KLenHash(target)});
    } catch (const std::invalid_argument& e) {
      VELTLOG(WARN) << "[RULESETS] Rule Set Error : Invalid rule for target : " << target << " bad rule : " << text
                    << " will ignore this rule " << e.what();
    }
  }
  m_entries.push_back(std::move(entry));
}

void CRuleSets::Apply(CMeterAccumulator& view) const {
  for (const RulesetEntry& entry : m_entries) {
    const RulesetRule* passed = nullptr;
    for (const RulesetRule& rule : entry.rules)
      if (rule.constraint->Match(view)) {
        passed = &rule;
        break;
      }
    const int target = entry.CounterGUID.In(view);
    const int parentSlot = entry.ParentCounterGUID.In(view);
    if (target < 0 || parentSlot < 0) continue;
    if (passed == nullptr) {
      view.CopyBlock(parentSlot, target);
      continue;
    }
    // A target key longer than kKeyBytes is not written, and the group gets nothing from this
    // datagram: a rule did match, so the parent's keys are not copied either.
    if (passed->TargetKey.size() > CMeterAccumulator::kKeyBytes) continue;
    const uint16_t parent = BlockIn(view, parentSlot);
    // The group's block is given before the parent is looked at, as a passing datagram always makes it.
    if (view.GiveBlock(target) == CMeterAccumulator::kNone) continue;
    if (parent == CMeterAccumulator::kNone || view.KeyCount(parent) == 0) continue;
    const CMeterAccumulator::Record& first = view.KeyAt(parent, 0);
    view.AppendKeyCopyAs(target, first, passed->TargetKey.data(), passed->TargetKey.size(), passed->targetHash);
  }
}
