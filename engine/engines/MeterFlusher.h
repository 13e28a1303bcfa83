#pragma once
// The last two stages of a meter pipe. The flusher runs the back end's global flush when the input stage
// asked for one (after the execution stage ran every record of the slice, before the next slice's first
// record), marking the shutdown flush as the final one. The janitor frees the slab's records, except those
// embedded in a batch, and hands the context back to the input stage.

#include <atomic>
#include <cstdint>
#include <string>

namespace veltor::meterpipe {

// Global flushes being run by offline meter pipes; the offline packet pipeline's output stage waits while it
// is not zero, so that an import cannot run ahead of a flush.
extern std::atomic<int32_t> OfflineFlushesInProgress;

class CFilterFlusher {
 public:
  static constexpr uint8_t kMode = 150;
  // `runMode`: the process's -mode text; "offline" makes each flush a pause point of the import.
  explicit CFilterFlusher(const std::string& runMode) : m_offline(runMode == "offline") {}
  void* operator()(void* item);
  bool Offline() const { return m_offline; }

 private:
  bool m_offline;
};

class CFilterJanitor {
 public:
  static constexpr uint8_t kMode = 150;
  CFilterJanitor() = default;
  ~CFilterJanitor();
  CFilterJanitor(const CFilterJanitor&) = delete;
  CFilterJanitor& operator=(const CFilterJanitor&) = delete;
  // Null after it freed PM_PIPE_SHUTDOWN, else the context.
  void* operator()(void* item);
  uint64_t Sucked() const { return m_sucked; }

 private:
  uint64_t m_sucked = 0;
};

}  // namespace veltor::meterpipe
