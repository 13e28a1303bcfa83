/*
 * Drains one queue by blocking or by polling, freeing records until the end condition holds.
 */
#include "engine/engines/UnmeteredDrain.h"

#include <chrono>
#include <thread>

#include "common/VeltLogger.h"

namespace veltor::engines {

uint64_t DiscardUnmetered(CPMSQueue& queue, const UnmeteredEnd& end, const std::string& tag, int backend) {
  uint64_t discarded = 0;
  for (;;) {
    PMS_BASE* rec = nullptr;
    if (!end.nothingMore) {
      queue.pop(rec);
    } else if (!queue.try_pop(rec)) {
      // Asked in this order, a record pushed just before nothingMore turned true still shows in
      // empty() and gets freed.
      if (end.nothingMore() && queue.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (rec == nullptr) continue;
    // Both flags are read before FreePMS ends the record's life.
    const bool shutdown = rec->msgtype == PM_PIPE_SHUTDOWN;
    const bool last = end.isLast(*rec);
    FreePMS(rec);
    if (last) break;
    if (!shutdown) ++discarded;
  }
  VELTLOG(FATAL) << tag << " meter pipe " << backend << ": " << discarded << " records discarded unmetered";
  return discarded;
}

}  // namespace veltor::engines
