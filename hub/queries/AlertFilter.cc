#include "hub/queries/AlertFilter.h"

void CAlertFilter::Window(const CVeltTimeWindow& window) {
  m_clauses.push_back("BucketTS" + window.to_query_between());
}

void CAlertFilter::Equals(const char* column, const char* groupGuid, const VRP::KeyT& key) {
  m_values.push_back(m_base.KeyOf(groupGuid, key));
  m_clauses.push_back(std::string(column) + " = ?");
}

void CAlertFilter::Either(const char* columnA, const char* columnB, const char* groupGuid, const VRP::KeyT& key) {
  const std::string value = m_base.KeyOf(groupGuid, key);
  m_values.push_back(value);
  m_values.push_back(value);
  m_clauses.push_back(std::string("(") + columnA + " = ? OR " + columnB + " = ?)");
}

void CAlertFilter::HostPair(const CQueryBase::KeyList& keys) {
  if (keys.size() != 2) return;
  const std::string a = m_base.KeyOf(CQueryBase::szHostsGUID, keys.Get(0));
  const std::string b = m_base.KeyOf(CQueryBase::szHostsGUID, keys.Get(1));
  m_values.insert(m_values.end(), {a, b, b, a});
  m_clauses.push_back("((SourceIP = ? AND DestIP = ?) OR (SourceIP = ? AND DestIP = ?))");
}

void CAlertFilter::Text(const char* column, const char* groupGuid, const std::string& text) {
  m_values.push_back(m_base.KeyForLabel(groupGuid, text));
  m_clauses.push_back(std::string(column) + " = ?");
}

void CAlertFilter::Like(const char* column, const std::string& pattern) {
  m_values.push_back(pattern);
  m_clauses.push_back(std::string(column) + " LIKE ?");
}

std::string CAlertFilter::Condition() const {
  std::string out;
  for (const std::string& clause : m_clauses) {
    if (!out.empty()) out += " AND ";
    out += clause;
  }
  return out;
}

std::string CAlertFilter::Where() const {
  return m_clauses.empty() ? std::string() : " WHERE " + Condition();
}

void CAlertFilter::Bind(sqlite3x::sqlite3_command& cmd, int first) const {
  for (const std::string& value : m_values) cmd.bind(first++, value);
}
