/*
 * Sets up one engine's identity and feedback queue, then hands out zeroed counter pages by name.
 */
#include "engine/metering/TrafficStatsEngine.h"

#include <cstdlib>

// An id without leading digits parses as engine 0.
CTrafficStatsEngine::CTrafficStatsEngine(Settings settings)
    : m_settings(std::move(settings)), m_engineNumber(static_cast<int>(strtol(m_settings.instanceId.c_str(), nullptr, 10))) {
  m_feedback.Init(m_settings.feedbackQueue);
}

uint64_t* CTrafficStatsEngine::GetFilterStats(const std::string& page, const std::vector<const char*>& names) {
  auto& counters = m_pages[page];
  // A page keeps its first size: callers hold its address.
  if (counters.empty()) counters.assign(names.size() + 1, 0);
  // The extra slot keeps even a nameless page non-empty, so it is sized once.
  return counters.data();
}
