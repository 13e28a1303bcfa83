#pragma once
// One live flow subscription of a session group: the flows whose key matches the pattern, collected between
// two publication points (multiples of 5 s of update time) and published fastest first through the group's
// PublishStabber. Holds plain pointers to the group's flows; the group resets every subscription before its
// flush removes any flow. Used on the meter pipe's thread (Reset also on the flush worker while it waits).

#include <sys/time.h>

#include <string>
#include <vector>

class CXSessItem;
class IFlushable;

class CFlowStabber {
 public:
  static constexpr size_t kMaxFlows = 20;

  explicit CFlowStabber(std::string pattern) : m_pattern(std::move(pattern)) { m_flows.reserve(kMaxFlows); }

  // Whether a pattern can travel in the space- and bar-separated publication text.
  static bool PatternUsable(const std::string& pattern);

  // Keeps the flow when it matches and is among the 20 fastest of the interval; a flow is held once.
  void Offer(CXSessItem* flow);
  // Publishes and resets when the update time t reached the next publication point.
  void OnUpdate(const timeval& t, IFlushable& group, int engineId);
  // The publication text of what is held, fastest first; empty when nothing is held.
  std::string PublicationText(int engineId) const;
  void Reset() { m_flows.clear(); }

  const std::string& Pattern() const { return m_pattern; }
  size_t Held() const { return m_flows.size(); }
  // Bytes per second of the flow's lifetime.
  static int64_t Rate(const CXSessItem& flow);

 private:
  std::vector<CXSessItem*> m_flows;
  std::string m_pattern;
  int64_t m_nextSec = 0;
  int32_t m_nextUsec = 0;
};
