/*
 * Turns the remaining milliseconds of a request into a point on the local monotonic clock and
 * back. A receiver notes the arrival time, asks MsPastDeadline whether to refuse, and writes the
 * rest with PassOnDeadline before sending on. Requests without remaining_ms have no deadline and
 * are never late.
 */
#include "idl/Deadline.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "idl/PBufUtils.h"
#include "idl/VrpFraming.h"

namespace VRP {

std::optional<SteadyClock::time_point> DeadlineOf(const Message& request, SteadyClock::time_point arrival) {
  if (!request.has_remaining_ms()) return std::nullopt;
  // A negative rest counts as 0: the deadline is then the arrival itself.
  return arrival + std::chrono::milliseconds(std::max<int64_t>(request.remaining_ms(), 0));
}

std::optional<long long> MsPastDeadline(const Message& request, SteadyClock::time_point arrival) {
  const std::optional<SteadyClock::time_point> deadline = DeadlineOf(request, arrival);
  const SteadyClock::time_point now = SteadyClock::now();
  // At the exact deadline the request is already late, by 0 ms.
  if (!deadline || now < *deadline) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - *deadline).count();
}

std::chrono::milliseconds TimeToAnswer(const Message& request, std::chrono::milliseconds fallback,
                                       std::chrono::milliseconds margin) {
  if (!request.has_remaining_ms()) return fallback;
  // With a margin of 200 ms, 1000 left gives 800 and 100 gives 0; the fallback is returned without
  // the margin taken off.
  return std::max(std::chrono::milliseconds(request.remaining_ms()) - margin, std::chrono::milliseconds(0));
}

void PassOnDeadline(Message& request, SteadyClock::time_point deadline, int marginMs) {
  const long long left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count() - marginMs;
  request.set_remaining_ms(std::max<long long>(left, 0));
}

std::string SecondsText(long long ms) {
  // 5000 gives "5 s", 1500 "1.5 s".
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

Message MkPastDeadlineReply(const Message& request, const std::string& where, long long lateMs) {
  return CPBufUtils::MkErrorResponse(request, std::string(kPastDeadlineReply) + where + " got to " +
                                                  CommandName(request.command()) + " " + std::to_string(lateMs) +
                                                  " ms after its caller's deadline: not carried out");
}

}  // namespace VRP
