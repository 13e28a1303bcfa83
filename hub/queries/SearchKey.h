#pragma once
// SEARCH_KEYS_REQUEST: keys of a counter group from the persist database of the group that resolves its
// labels, in the first mode the request asks for: a pattern (LIKE on labels, attribute values and key texts;
// only when those find nothing, REGEXP on labels, descriptions and attribute values), one exact key or label,
// a key list, a count, or a page of all keys. Hits are not de-duplicated: a key found twice is listed twice.
// Run once, for instance 0.
//
// The search text reaches SQLite only as a bound parameter. A missing or empty persist database skips the
// pattern search and leaves count and paging empty; a statement that fails (a missing table, an invalid
// regular expression) is an error reply.

#include <cstdint>
#include <string>

#include "hub/vrpd/QueryBase.h"

class CSearchKey : public CQueryBase {
 public:
  CSearchKey(const VRP::Message& request, const std::string& configFile, int32_t instance, int32_t instances);

  const char* DBFilePrefix() const override { return "c-"; }
  const char* DBFileSuffix() const override { return ".SQT"; }

  void operator()();

 private:
  // Runs `sql` with `param` bound to "?1" (when not null) on the persist database, read-only, calling fn per
  // row; failures throw std::domain_error "Error in proc cursor , check qs-xxx log <text>".
  void Cursor(const std::string& db, const std::string& sql, const std::string* param, bool regexp,
              const RowCallback& fn) const;
  void PatternSearch(const std::string& db);
  // Appends the key of a (key, userlabel, userdescription) row.
  void AddKeyRow(sqlite3x::sqlite3_cursor& row);
  // Appends the key of a (KEY, ATTR_NAME, ATTR_VALUE) row with its label from `lookup` and the attribute.
  void AddAttributeRow(sqlite3x::sqlite3_cursor& row, sqlite3x::sqlite3_command& lookup);
  void AttributeStep(const std::string& db, const std::string& sql, const std::string& param, bool regexp);

  const VRP::SearchKeysRequest& m_req;
  VRP::SearchKeysResponse* m_resp = nullptr;
};
