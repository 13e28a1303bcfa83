#pragma once
// Ruleset groups: a datagram that passes one of the ruleset's rules (key constraints on any groups) is
// counted once under the first passing rule's target key, with the meters of the parent's first key; one
// that passes none is counted under the parent's own keys (rows of VELTOR_COUNTER_GROUP_RULESETS and
// VELTOR_COUNTER_GROUP_RULESET_RULES). Loaded once, then only read; Apply allocates nothing.

#include <memory>
#include <string>
#include <vector>

#include "engine/generators/GeneratorSupport.h"
#include "engine/metering/KeyConstraints.h"

class CRuleSets {
 public:
  struct RulesetRule {
    std::shared_ptr<const IConstraintsBase> constraint;
    std::string TargetKey;
    uint32_t targetHash = 0;  // its klenhash, made once
  };
  struct RulesetEntry {
    veltor::generators::GroupRef ParentCounterGUID;
    veltor::generators::GroupRef CounterGUID;
    std::vector<RulesetRule> rules;
  };

  // Loads the rulesets; logs "SQL Error configuring Rulesets (may have to quit) " and throws on a database
  // error. Bad rows and rules that do not parse are logged and skipped.
  void Init(const std::string& configDB);
  void Init(veltor::generators::ConfigConnection& config);
  void Apply(CMeterAccumulator& view) const;
  bool Empty() const { return m_entries.empty(); }
  const std::vector<RulesetEntry>& Entries() const { return m_entries; }

 private:
  void Load(veltor::generators::ConfigConnection& config);
  void LoadRules(sqlite3x::sqlite3_connection& db, long long id, RulesetEntry entry);

  CActiveGuidTable m_guids;
  std::vector<RulesetEntry> m_entries;
};
