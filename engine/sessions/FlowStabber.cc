/*
 * Keeps a bounded set of matching flows between publication points. Offer fills it, and OnUpdate
 * sends the text PublicationText builds and then empties it, also when the first call only sets
 * the schedule. Rates and meters are read live from the borrowed flow pointers, so each flow must
 * outlive its stay here.
 */
#include "engine/sessions/FlowStabber.h"

#include <algorithm>

#include "engine/metering/Flushable.h"
#include "engine/sessions/SessItem.h"

namespace {
constexpr const char* kTopicHead = "/stab/sess/{99A78737-4B41-4387-8F31-8077DB917336}/";
}

bool CFlowStabber::PatternUsable(const std::string& pattern) {
  return std::none_of(pattern.begin(), pattern.end(), [](char c) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and be refused as control
    // characters.
    const auto u = static_cast<unsigned char>(c);
    return u <= ' ' || u == '|' || u == 0x7F;
  });
}

int64_t CFlowStabber::Rate(const CXSessItem& flow) {
  if (!flow.HasBucket()) return 0;
  // Counts both end seconds: 5000 bytes from second 100 to 109 give 5000 / 10 = 500. The sum can
  // wrap to 0, hence the test before dividing.
  const uint32_t span = static_cast<uint32_t>(flow.window.to.tv_sec - flow.window.from.tv_sec) + 1u;
  return span == 0 ? 0 : flow.Volume() / static_cast<int64_t>(span);
}

void CFlowStabber::Offer(CXSessItem* flow) {
  if (!flow->MatchKey(m_pattern.c_str())) return;
  if (std::find(m_flows.begin(), m_flows.end(), flow) != m_flows.end()) return;
  if (m_flows.size() < kMaxFlows) {
    m_flows.push_back(flow);
    return;
  }
  // Full: the new flow takes the place of the slowest held, when it is faster.
  auto slowest = std::min_element(m_flows.begin(), m_flows.end(),
                                  [](const CXSessItem* a, const CXSessItem* b) { return Rate(*a) < Rate(*b); });
  if (Rate(*flow) > Rate(**slowest)) *slowest = flow;
}

std::string CFlowStabber::PublicationText(int engineId) const {
  if (m_flows.empty()) return {};
  std::vector<const CXSessItem*> order(m_flows.begin(), m_flows.end());
  std::stable_sort(order.begin(), order.end(),
                   [](const CXSessItem* a, const CXSessItem* b) { return Rate(*a) > Rate(*b); });
  std::string text = std::string(" PUBLISH ") + kTopicHead + m_pattern + "/channel ";
  for (const CXSessItem* f : order) {
    text += std::to_string(engineId) + "," + std::to_string(f->window.from.tv_sec) + "," +
            std::to_string(f->window.to.tv_sec) + "," + f->Key() + "," + std::to_string(f->Meter(0)) + "," +
            std::to_string(f->Meter(1)) + "|";
  }
  return text;
}

void CFlowStabber::OnUpdate(const timeval& t, IFlushable& group, int engineId) {
  const bool due = m_nextSec < t.tv_sec || (m_nextSec == t.tv_sec && t.tv_usec >= m_nextUsec);
  if (!due) return;
  // The first point after a subscription only sets the schedule.
  if (!(m_nextSec == 0 && m_nextUsec == 0) && !m_flows.empty()) group.PublishStabber(PublicationText(engineId));
  // Counted from t, not from the old point, so a gap in updates causes no catch-up: 1003 and 1004
  // give 1005, 1005 gives 1010.
  m_nextSec = (t.tv_sec / 5) * 5 + 5;
  m_nextUsec = 0;
  Reset();
}
