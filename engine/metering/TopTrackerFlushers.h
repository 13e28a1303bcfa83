#pragma once
// Where a counter group's top and bottom lists go when its topper route is due: to the hub as FLUSHER topper
// messages (CXTopTrackerFlusherZMQ) or to real-time subscribers as one text (CXTopTrackerFlusherZPubSub).
// One flusher serves all trackers of one route flush in turn and keeps nothing between them. Both close the
// level's open bucket of the totals item and of every reported item before reading it. Meter-pipeline
// thread only.

#include <string>

#include "engine/metering/BucketChain.h"
#include "engine/metering/CGMonitors.h"
#include "engine/metering/CounterItem.h"
#include "engine/metering/TopTrackerFlusher.h"
#include "idl/flusher.pb.h"

class CXTopTracker;
class IFlushable;

class CXTopTrackerFlusherZMQ final : public ITopTrackerFlusher {
 public:
  // Keeps its arguments; sends nothing yet.
  CXTopTrackerFlusherZMQ(void* socket, const std::string& guid, const std::string& name,
                         const CBucketChainPolicy& policy, const CGMonitorList& monitors);
  // Nothing when the totals item has no closed value at the tracker's level. Otherwise BEGIN_CGTOP_FLUSH,
  // one CGTOP_FLUSH per reported key the monitors let through, one for the totals (for VT_RATE_COUNTER
  // raised to the reported sum when that passes it by more than 1, logged; for VT_DELTA_RATE_COUNTER always
  // the reported sum) and END_CGTOP_FLUSH. Sends throw what FLUSHER::Send throws. 1.
  int flush(CXTopTracker* tracker, CXCounterItem* totals) override;

 private:
  void* m_socket;
  std::string m_guid;
  std::string m_name;
  const CBucketChainPolicy* m_policy;
  const CGMonitorList& m_monitors;
  FLUSHER::Message m_msg;
};

class CXTopTrackerFlusherZPubSub final : public ITopTrackerFlusher {
 public:
  CXTopTrackerFlusherZPubSub(const CBucketChainPolicy* policy, const std::string& guid, IFlushable* group);
  // "PUBLISH /stab/cg/<guid>/<meter> <ts>,<level>,<meter>|<key>=<v>,...,<totals key>=<total>" through the
  // group's PublishStabber, whose result it returns; 1 without publishing when the total is not above 0.
  int flush(CXTopTracker* tracker, CXCounterItem* totals) override;

 private:
  const CBucketChainPolicy* m_policy;
  std::string m_topic;
  IFlushable* m_group;
  std::string m_text;
};
