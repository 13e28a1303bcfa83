#pragma once
// A threshold-crossing alert on the items of one counter group, as the group uses it; the alert pipeline
// provides the implementation through CTrafficStatsEngine::Settings::itemTCAs. The group owns its alerts,
// keyed by their row id in VELTOR_CI_TCAS, and rebuilds one only when its row changed.

#include <sys/time.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/messaging/PMSRecords.h"

namespace sqlite3x {
class sqlite3_connection;
class sqlite3_cursor;
}  // namespace sqlite3x

class ICounterItemTCA {
 public:
  virtual ~ICounterItemTCA() = default;

  // From a VELTOR_CI_TCAS row (id, Name, HandlerCLSID, TargetGUID, TargetKey, TargetStatID, HiWater,
  // HiWaterSus, LoWater, LoWaterSus, ConfigString, DisposalString, Priority); false when the row cannot be
  // used.
  virtual bool Configure(sqlite3x::sqlite3_connection& db, sqlite3x::sqlite3_cursor& row) = 0;
  virtual void SetMaxRangeAlerts(int count) = 0;
  // Whether the alert's key filter holds the key.
  virtual bool HoldsKey(std::string_view key) const = 0;
  // The text the key filter is built from: alerts whose texts are equal hold the same keys, so the group
  // tests a key once for all of them.
  virtual std::string_view KeyFilter() const = 0;
  // The keys the alert tracks now; the group feeds a key it no longer holds the single value 0.
  virtual const std::vector<std::string>& ExplicitKeys() const = 0;
  // The meter the alert watches. The group copies the closed level-0 buckets of that meter once per key
  // for the alerts on it and hands each alert whose filter holds the key the values to Evaluate.
  virtual int Meter() const = 0;
  // Readings of one key, oldest first.
  virtual void Evaluate(const char* key, const long* values, int count) = 0;
  // While the alert tracks no key, readings none of which is above its high water change nothing: the group
  // skips handing them over.
  virtual bool TracksKeys() const = 0;
  virtual int64_t HighWaterMark() const = 0;
  // Appends the alert records pending (state "ALARM" or "CLEAR"), which the caller then owns.
  virtual void Collect(const timeval& now, std::vector<PMS_ALERT_UPDATE_TCA*>& out) = 0;

  // The row's columns joined with "|": a changed row has another signature.
  static std::string RowSignature(sqlite3x::sqlite3_cursor& row);
  std::string signature;
};
