#include "cplane/ArrivalClock.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <thread>

namespace veltor::cplane {

namespace {

using Clock = CArrivalClock::Clock;

int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
Clock::time_point At(int64_t ticks) { return Clock::time_point(Clock::duration(ticks)); }

// The process's watchdog: its last tick and its last stall. Made once and never destroyed, so that its thread
// may run until the process ends.
class CStallWatch {
 public:
  static CStallWatch& Get() {
    static CStallWatch* watch = new CStallWatch;
    return *watch;
  }

  // The start of a stall that ended at or after `since` or goes on now (the watchdog has not ticked since it
  // ended), else nothing.
  bool StallSince(Clock::time_point since, Clock::time_point now, Clock::time_point& start) const {
    const Clock::time_point tick = At(m_lastTick.load());
    if (now - tick > std::chrono::milliseconds(CArrivalClock::kStallMs)) {
      start = tick;
      return true;
    }
    if (At(m_stallEnd.load()) < since) return false;
    start = At(m_stallStart.load());
    return true;
  }

 private:
  CStallWatch() : m_lastTick(Ticks(Clock::now())), m_stallStart(0), m_stallEnd(0) {
    std::thread([this] { Run(); }).detach();
  }

  [[noreturn]] void Run() {
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(CArrivalClock::kTickMs));
      const Clock::time_point now = Clock::now();
      const Clock::time_point last = At(m_lastTick.load());
      if (now - last > std::chrono::milliseconds(CArrivalClock::kStallMs)) {
        m_stallStart.store(Ticks(last));
        m_stallEnd.store(Ticks(now));
      }
      m_lastTick.store(Ticks(now));
    }
  }

  std::atomic<int64_t> m_lastTick;
  std::atomic<int64_t> m_stallStart;
  std::atomic<int64_t> m_stallEnd;
};

}  // namespace

CArrivalClock::CArrivalClock() : m_mark(Clock::now()) { CStallWatch::Get(); }

int CArrivalClock::Wait(zmq_pollitem_t* items, int count, long timeoutMs) {
  const CStallWatch& watch = CStallWatch::Get();
  const Clock::time_point before = Clock::now();
  const int waiting = zmq_poll(items, count, 0);
  if (waiting != 0) return waiting;
  // Nothing waits now, and nothing can lie unseen in the kernel's buffer unless a stall just ended.
  Clock::time_point stalled;
  if (!watch.StallSince(before - std::chrono::milliseconds(kSettleMs), before, stalled)) m_mark = before;
  if (timeoutMs == 0) return 0;
  const int rc = zmq_poll(items, count, timeoutMs);
  if (rc <= 0) return rc;
  // What woke the wait came just now, or, when a stall ended only just before, during that stall.
  const Clock::time_point after = Clock::now();
  if (watch.StallSince(after - std::chrono::milliseconds(kSettleMs), after, stalled))
    m_mark = std::max(m_mark, stalled - std::chrono::milliseconds(kTickMs));
  else
    m_mark = after;
  return rc;
}

namespace {
constexpr std::string_view kHandOverPrefix = "handed-over-at ";
}  // namespace

std::string HandOverLabel(Clock::time_point sent) {
  return std::string(kHandOverPrefix) + std::to_string(Ticks(sent));
}

std::optional<Clock::time_point> HandedOverAt(const std::vector<std::string>& labels) {
  for (const std::string& label : labels) {
    const std::string_view text(label);
    if (text.substr(0, kHandOverPrefix.size()) != kHandOverPrefix) continue;
    int64_t ticks = 0;
    const char* first = text.data() + kHandOverPrefix.size();
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, ticks);
    if (ec == std::errc() && end == last && first != last) return At(ticks);
  }
  return std::nullopt;
}

}  // namespace veltor::cplane
