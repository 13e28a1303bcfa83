/*
 * Keeps one kind per command in a map; Find returns a pointer into it, not a copy.
 */
#include "hub/vrpd/QueryTable.h"

void CQueryTable::Add(QueryKind kind) {
  const int64_t command = kind.command;
  m_kinds.insert_or_assign(command, std::move(kind));
}

const QueryKind* CQueryTable::Find(int64_t command) const {
  const auto it = m_kinds.find(command);
  return it == m_kinds.end() ? nullptr : &it->second;
}
