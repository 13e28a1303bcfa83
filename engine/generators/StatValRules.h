#pragma once
// Stat-value groups: a derived group holds those keys of its parent whose value of one meter passes a
// comparison with a threshold in the current datagram (rows of VELTOR_COUNTER_GROUP_STATVALS). Loaded once,
// then only read: any number of pipeline workers share one. Apply allocates nothing.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/generators/GeneratorSupport.h"

class CStatValRules {
 public:
  enum Operator : uint32_t { GT = 0, EQ = 1, LT = 2, GE = 3, NE = 4, LE = 5 };

  struct CStatValRule {
    int32_t StatID = 0;
    int64_t StatVal = 0;
    uint32_t Operator = GT;
    veltor::generators::GroupRef CounterGUID;
    veltor::generators::GroupRef ParentCounterGUID;
  };

  // Loads the rules of the configuration database; a row of a disabled group is skipped. A malformed GUID, an
  // unknown operator or a StatID outside 0 to 31 is logged and stops the load with std::domain_error "Non Sql
  // error configuring cg statval, may have to quit"; that and a database error are logged as "Error
  // configuring StatIdVals (may have to quit) " and thrown on.
  void Init(const std::string& configDB);
  void Init(veltor::generators::ConfigConnection& config);
  // Copies every parent key that passes a rule into the rule's group, in the datagram's accumulator.
  void Apply(CMeterAccumulator& view) const;
  bool Empty() const { return m_rules.empty(); }
  const std::vector<CStatValRule>& Rules() const { return m_rules; }

  // The operator's code for its text ("=" and "==", "!=" and "<>" are the same), or -1.
  static int OperatorOf(const std::string& text);

 private:
  // False at the first row that cannot be loaded (logged).
  bool Load(veltor::generators::ConfigConnection& config);

  CActiveGuidTable m_guids;
  std::vector<CStatValRule> m_rules;
};
