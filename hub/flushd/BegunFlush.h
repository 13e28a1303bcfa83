#pragma once
// The record of the engine flush a layer thread has begun and not yet stored, kept where a kill of the daemon
// cannot take it: "flush-<probe>.begun" in the engine instance's backend state directory
// (<DBRoot>/run/backend_states/<instance>/; the probe id with anything but letters, digits, ".", "-" and "_"
// made "_"), one line "engine=E timestamp=T begun=B messages=N probe=P". It is
// written at BEGIN_ENGINE_FLUSH, brought up to date at most once a second while the flush lasts, and removed
// once END_ENGINE_FLUSH has stored the flush. A flush that never reaches its end (the daemon killed or stopped
// meanwhile, or its engine starting anew) becomes "flush-<probe>.lost" beside it: one line of text saying which
// flush was not stored and why, which replaces the probe's earlier one, and which the hub agent's context
// information shows. Written whole or not at all (MiscUtils::PartialOutput); a record that cannot be written
// is logged and the flush goes on.

#include <chrono>
#include <cstdint>
#include <string>

class CBegunFlush {
 public:
  // `dir`: the instance's backend state directory (made when missing); `probe`: the layer's probe id; `tag`:
  // the layer thread's log tag.
  CBegunFlush(std::string dir, const std::string& probe, std::string tag);

  // A flush began (an earlier one still open is to be reported first, with NotEnded).
  void Begin(int64_t engine, int64_t timestamp);
  // The count of the open flush's messages taken so far; written when a second has passed since the last write.
  // Cheap otherwise: one clock read.
  void Progress(uint64_t messages) {
    if (m_open && std::chrono::steady_clock::now() >= m_nextWrite) Write(messages);
  }
  // The open flush is stored: its record goes.
  void Stored();
  // The open flush will have no end: logged at ERROR and kept as the probe's lost record.
  void NotEnded(const std::string& why, uint64_t messages);
  bool Open() const { return m_open; }

  const std::string& BegunPath() const { return m_begun; }
  const std::string& LostPath() const { return m_lost; }

 private:
  void Write(uint64_t messages);

  std::string m_dir, m_probe, m_tag, m_begun, m_lost;
  bool m_open = false;
  int64_t m_engine = 0, m_timestamp = 0, m_begunAt = 0;
  std::chrono::steady_clock::time_point m_nextWrite;
};

// At the daemon's start, before any layer thread: every begun record an earlier run left under
// `backendStateRoot` (its flush was neither stored nor said to be lost: that daemon was killed) becomes its
// probe's lost record, each logged at ERROR. Returns how many.
int ReportFlushesNotStored(const std::string& backendStateRoot);
