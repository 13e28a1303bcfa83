#pragma once
// A counter group's threshold alert (one VELTOR_CI_TCAS row): one meter of the items whose keys pass its key
// filter, with a state machine per key. A key whose value stays above the high water for the high sustain
// raises ALARM; one in alarm that then stays below the low water for the low sustain raises CLEAR. With a
// LoWater of 0 the high water is the only threshold and the key's state ends without CLEAR. The records go
// to the threshold-crossing alert group. Used by its counter group only, on the group's flush path.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/alerts/TCABase.h"
#include "engine/metering/ItemTCA.h"
#include "engine/metering/KeyConstraints.h"

class CXTCACounterItem final : public CXTCABase, public ICounterItemTCA {
 public:
  enum State : uint32_t { kCreated, kRising, kAlarmDue, kInAlarm, kFalling, kClearDue, kFinished };
  struct KeyState {
    uint32_t state = kCreated;
    int32_t hits = 0;
    int64_t lastValue = 0;
    // The transitions follow the settings the key started with.
    int32_t highSustain = 0;
    int32_t lowSustain = 0;
    bool single = false;
  };

  CXTCACounterItem() { subclassInt = 100; }

  bool Configure(sqlite3x::sqlite3_connection& db, sqlite3x::sqlite3_cursor& row) override;
  void SetMaxRangeAlerts(int count) override { subclassInt = count; }
  bool HoldsKey(std::string_view key) const override;
  std::string_view KeyFilter() const override { return targetKey; }
  // The keys the alert tracks now; the group reads a key it no longer holds as 0.
  const std::vector<std::string>& ExplicitKeys() const override;
  int Meter() const override { return meter; }
  bool Evaluate(const CBucketChain& chain) override;
  void Evaluate(const char* key, const long* values, int count) override { EvaluateValues(key, values, count); }
  bool EvaluateValues(const char* key, const long* values, int count);
  bool TracksKeys() const override { return !m_states.empty(); }
  int64_t HighWaterMark() const override { return hiWater; }
  void CollectAlerts(const timeval& now, std::vector<PMS_ALERT_UPDATE_TCA*>& out) override;
  void Collect(const timeval& now, std::vector<PMS_ALERT_UPDATE_TCA*>& out) override { CollectAlerts(now, out); }
  void DumpStates(const timeval& now) const;

  const std::map<std::string, KeyState, std::less<>>& States() const { return m_states; }
  size_t FilterEntries() const { return m_filter.size(); }

  int64_t hiWater = 0;
  int64_t loWater = 0;
  int32_t hiSustain = 0;
  int32_t loSustain = 0;
  int32_t id = 0;
  int32_t meter = 0;
  int32_t alertPriority = 0;
  std::string targetGuid;
  std::string targetKey;
  bool singleThreshold = false;

 private:
  void HighReading(KeyState& s, int64_t v);
  void LowReading(KeyState& s, int64_t v);
  void InBandReading(KeyState& s, int64_t v);
  void Report(const std::string& key, const KeyState& s, const char* status, const timeval& now,
              std::vector<PMS_ALERT_UPDATE_TCA*>& out) const;

  // Sorted by CCmdKeyConstraints::Less: looked up for every key of the group at each flush.
  std::vector<CKeyRange> m_filter;
  std::map<std::string, KeyState, std::less<>> m_states;
  mutable std::vector<std::string> m_tracked;
};

