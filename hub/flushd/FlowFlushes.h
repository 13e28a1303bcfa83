#pragma once
// The flush handlers of a session group's flows (into the flow store "0.flw" of its layer directory, each flow
// numbered by the group's persistent flow id counter) and of its flow trackers ("0.trki"), set into the
// handler table by MakeFlushHandlers.

#include <cstdint>
#include <string>

#include "hub/flushd/FlushHandlers.h"

// The running flow id of one session group, kept in a one-line decimal file so that numbering resumes after
// a restart. Saved by writing a neighbour file and renaming it over the old one, so that a crash leaves
// either value whole; the flow flush saves it at every End.
class CRunningSid : public IHeldStore {
 public:
  explicit CRunningSid(const std::string& path);
  ~CRunningSid() override;
  CRunningSid(const CRunningSid&) = delete;
  CRunningSid& operator=(const CRunningSid&) = delete;

  // A missing or unreadable file gives 0.
  int64_t Load();
  int64_t Next() { return ++m_counter; }
  void Reset() { m_counter = 0; }
  // Continues after `id` when the counter is below it.
  void RaiseTo(int64_t id) {
    if (id > m_counter) m_counter = id;
  }
  // A failure is logged.
  void Save() noexcept;
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
  int64_t m_counter = 0;
};

void AddFlowHandlers(CFlushHandlers& table);
