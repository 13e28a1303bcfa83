/*
 * Turns a sorted tracker into output, either as a framed run of FLUSHER messages or as one publish
 * text. In both flush methods ClosedValueOf first closes and reads the totals item, which fixes
 * the timestamp and may end the flush early; the first ReportedCount items are then read the same
 * way and summed against the total. The tracker's scores only set the order, as the values sent
 * are read afresh here.
 */
#include "engine/metering/TopTrackerFlushers.h"

#include <algorithm>
#include <climits>

#include "common/Utf8Text.h"
#include "common/VeltLogger.h"
#include "engine/metering/BucketChainFlushers.h"
#include "engine/metering/Flushable.h"
#include "engine/metering/FlusherEnvelope.h"
#include "engine/metering/TopTracker.h"

using veltor::metering::SendEnvelope;
using veltor::metering::StartEnvelope;

namespace {

// Closes the item's open bucket of the level, then reads its newest closed value.
long ClosedValueOf(const CBucketChainPolicy& policy, int level, int meter, CXCounterItem* item, uint32_t* time) {
  CBucketChainFlusherNULL closer(&policy, level);
  item->FlushInterval(&closer, item->Key());
  long value = 0;
  uint32_t t = 0;
  item->LastClosed(level, meter, &value, &t);
  if (time != nullptr) *time = t;
  return value;
}

size_t ReportedCount(const CXTopTracker& tracker) {
  // A tracker can hold more than maxItems copies between compactions: with maxItems 10, 14 copies
  // give 10 and 3 give 3. The lower bound of 0 keeps a negative limit from turning into a huge
  // size_t.
  return static_cast<size_t>(std::clamp<int64_t>(tracker.maxItems, 0, static_cast<int64_t>(tracker.Size())));
}

}  // namespace

// The guid and name are copied, but the policy is held by address and the monitor list by
// reference, so both must outlive the flusher.
CXTopTrackerFlusherZMQ::CXTopTrackerFlusherZMQ(void* socket, const std::string& guid, const std::string& name,
                                               const CBucketChainPolicy& policy, const CGMonitorList& monitors)
    : m_socket(socket), m_guid(guid), m_name(name), m_policy(&policy), m_monitors(monitors) {}

int CXTopTrackerFlusherZMQ::flush(CXTopTracker* tracker, CXCounterItem* totals) {
  const int level = tracker->level;
  const int meter = tracker->meter;
  const int tableMeter = tracker->TableMeter();
  uint32_t ts = 0;
  long total = ClosedValueOf(*m_policy, level, meter, totals, &ts);
  // A closed bucket whose value is 0 still has a time and is sent; only value and time both 0 end
  // the flush.
  if (total == 0 && ts == 0) return 1;

  auto* begin = StartEnvelope(m_msg, FLUSHER::Message::BEGIN_CGTOP_FLUSH).mutable_begin_cgtop_flush();
  begin->set_guid(m_guid);
  begin->set_meter(tableMeter);
  begin->set_name(m_name);
  SendEnvelope(m_socket, m_msg);
  bool perKey = false;
  m_monitors.ForEach([&](ICGMonitor& m) { perKey |= m.OnBeginTopperFlush(ts, tableMeter); });

  auto sendTopper = [&](const char* key, long value) {
    auto* top = StartEnvelope(m_msg, FLUSHER::Message::CGTOP_FLUSH).mutable_cgtop_flush();
    top->set_timestamp(ts);
    veltor::text::AssignUtf8Text(*top->mutable_key(), key);
    top->set_value(value);
    SendEnvelope(m_socket, m_msg);
  };

  const size_t n = ReportedCount(*tracker);
  long sum = 0;
  for (size_t i = 0; i < n; ++i) {
    CXCounterItem* item = tracker->Item(i);
    const long v = ClosedValueOf(*m_policy, level, meter, item, nullptr);
    // Without monitors each key is sent; with monitors at least one filter must accept it. A key
    // held back still counts in the sum.
    bool send = m_monitors.empty();
    m_monitors.ForEach([&](ICGMonitor& m) { send |= m.TopperFlushFilter(item->Key(), v); });
    if (send) sendTopper(item->Key(), v);
    if (perKey) m_monitors.ForEach([&](ICGMonitor& m) { m.OnTopperFlush(item->Key(), v); });
    // Held at the top, as the chains hold the values it adds.
    if (__builtin_add_overflow(sum, v, &sum)) sum = v < 0 ? LONG_MIN : LONG_MAX;
    // With total 100 and values 60, 30 and 12, the running sums are 60, 90 and 102; 101 would
    // pass, but 102 replaces the total.
    if (tracker->meterType == static_cast<int>(VT_RATE_COUNTER) && sum - 1 > total) {
      VELTLOG(WARN) << "[TOPFLUSH] " << "Statistics Error in TT: tot=" << total << "  cumu=" << sum
                    << " ts_track= " << ts << " table-meter=" << tableMeter;
      VELTLOG(WARN) << "[TOPFLUSH] " << "Pulling up SYSTOTAL based on SUM(items) to " << sum << " from " << total;
      total = sum;
    } else if (tracker->meterType == static_cast<int>(VT_DELTA_RATE_COUNTER)) {
      // Overwritten at each key, so the last pass leaves the full sum; with no keys reported, the
      // value read from the totals item stands.
      total = sum;
    }
  }

  // The totals entry follows the keys because the loop may change total. It bypasses the filters,
  // and monitors get it whatever they answered at the start.
  sendTopper(totals->Key(), total);
  m_monitors.ForEach([&](ICGMonitor& m) { m.OnTopperFlush(totals->Key(), total); });

  auto* end = StartEnvelope(m_msg, FLUSHER::Message::END_CGTOP_FLUSH).mutable_end_cgtop_flush();
  end->set_guid(m_guid);
  end->set_name(m_name);
  SendEnvelope(m_socket, m_msg);
  m_monitors.ForEach([&](ICGMonitor& m) { m.OnEndTopperFlush(tableMeter); });
  return 1;
}

CXTopTrackerFlusherZPubSub::CXTopTrackerFlusherZPubSub(const CBucketChainPolicy* policy, const std::string& guid,
                                                       IFlushable* group)
    : m_policy(policy), m_topic("/stab/cg/" + guid), m_group(group) {}

int CXTopTrackerFlusherZPubSub::flush(CXTopTracker* tracker, CXCounterItem* totals) {
  const int level = tracker->level;
  const int meter = tracker->meter;
  uint32_t ts = 0;
  const long total = ClosedValueOf(*m_policy, level, meter, totals, &ts);
  if (total <= 0) return 1;

  m_text.assign("PUBLISH ");
  m_text.append(m_topic).append("/").append(std::to_string(meter)).append(" ");
  m_text.append(std::to_string(ts)).append(",").append(std::to_string(level)).append(",");
  m_text.append(std::to_string(meter)).append("|");
  const size_t n = ReportedCount(*tracker);
  long sum = 0;
  for (size_t i = 0; i < n; ++i) {
    CXCounterItem* item = tracker->Item(i);
    const long v = ClosedValueOf(*m_policy, level, meter, item, nullptr);
    m_text.append(item->Key()).append("=").append(std::to_string(v)).append(",");
    sum += v;
    // A mismatch is only logged here; the text keeps the total read from the totals item.
    if (sum - 1 > total)
      VELTLOG(WARN) << "[TOPFLUSH] " << "PUBSUB: Statistics Mismatch in TT: tot=" << total << "  cumu=" << sum
                    << " ts_track= " << ts << " meter=" << meter;
  }
  m_text.append(totals->Key()).append("=").append(std::to_string(total));
  return m_group->PublishStabber(m_text);
}
