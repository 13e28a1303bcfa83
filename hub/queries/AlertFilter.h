#pragma once
// The row condition on an alert store's ALERTS table that the alert query and the alert deletion share.
// Callers add the roles they were asked for in this order: window, source host, source port, destination
// host, destination port, signature, classification, priority, any host, any port, host pair, tactic,
// technique, sub-technique; the clauses are joined with AND in the order added.
//
// Every value is compared as text with equality and reaches SQLite as a bound parameter; the statement
// text holds only column names of the fixed list and the window's whole seconds. Keys are resolved in the
// role's counter group (CQueryBase::KeyOf, which throws std::domain_error for a key with neither key nor
// label); tactic, technique and sub-technique texts through CQueryBase::KeyForLabel.

#include <string>
#include <vector>

#include "common/VeltTimeWindow.h"
#include "common/sqlite3x_command.h"
#include "hub/vrpd/QueryBase.h"

class CAlertFilter {
 public:
  explicit CAlertFilter(CQueryBase& base) : m_base(base) {}

  // BucketTS within the window, both ends included.
  void Window(const CVeltTimeWindow& window);
  // `column` equals the key resolved in the group.
  void Equals(const char* column, const char* groupGuid, const VRP::KeyT& key);
  // Either column equals the one resolved key.
  void Either(const char* columnA, const char* columnB, const char* groupGuid, const VRP::KeyT& key);
  // A to B or B to A; no clause unless exactly two keys are given.
  void HostPair(const CQueryBase::KeyList& keys);
  // `column` equals the text resolved by KeyForLabel in the group.
  void Text(const char* column, const char* groupGuid, const std::string& text);
  // `column` LIKE the pattern, SQLite's LIKE without escape character.
  void Like(const char* column, const std::string& pattern);

  // The key roles that the alert requests share, in order, each when the request sets it: source host, source
  // port, destination host, destination port, signature, classification, priority, any host, any port.
  template <class Request>
  void KeyRoles(const Request& r) {
    if (r.has_source_ip()) Equals("SourceIP", CQueryBase::szHostsGUID, r.source_ip());
    if (r.has_source_port()) Equals("SourcePort", CQueryBase::szAppsGUID, r.source_port());
    if (r.has_destination_ip()) Equals("DestIP", CQueryBase::szHostsGUID, r.destination_ip());
    if (r.has_destination_port()) Equals("DestPort", CQueryBase::szAppsGUID, r.destination_port());
    if (r.has_sigid()) Equals("SigID", CQueryBase::szAlertSigsGUID, r.sigid());
    if (r.has_classification()) Equals("Classification", CQueryBase::szAlertClassGUID, r.classification());
    if (r.has_priority()) Equals("Priority", CQueryBase::szAlertPrioGUID, r.priority());
    if (r.has_any_ip()) Either("SourceIP", "DestIP", CQueryBase::szHostsGUID, r.any_ip());
    if (r.has_any_port()) Either("SourcePort", "DestPort", CQueryBase::szAppsGUID, r.any_port());
  }

  // The joined condition, empty when no role was added.
  std::string Condition() const;
  // " WHERE " and the condition, or empty.
  std::string Where() const;
  // Binds the compared texts to parameters first, first + 1, ...
  void Bind(sqlite3x::sqlite3_command& cmd, int first = 1) const;
  const std::vector<std::string>& Values() const { return m_values; }

 private:
  CQueryBase& m_base;
  std::vector<std::string> m_clauses;
  std::vector<std::string> m_values;
};
