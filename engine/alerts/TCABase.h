#pragma once
// The base of the threshold-crossing alerts of counter groups and session trackers: the fields both kinds
// share, the hooks their owners call, and a single-state crossing machine (high and low sustain) for alerts
// that keep one state. An alert is used by its owner only, on the owner's flush path; no lock.

#include <sys/time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/messaging/PMSRecords.h"

namespace sqlite3x {
class sqlite3_connection;
class sqlite3_cursor;
}  // namespace sqlite3x

class CBucketChain;
class CXSessItem;

class CXTCABase {
 public:
  virtual ~CXTCABase() = default;

  virtual bool Evaluate(const CBucketChain& chain) {
    (void)chain;
    return true;
  }
  virtual bool OnFlow(CXSessItem* flow, int64_t metric) {
    (void)flow, (void)metric;
    return true;
  }
  virtual bool Configure(sqlite3x::sqlite3_connection& db, sqlite3x::sqlite3_cursor& row) {
    (void)db, (void)row;
    return true;
  }
  // Appends the pending records, which the caller then owns.
  virtual void CollectAlerts(const timeval& now, std::vector<PMS_ALERT_UPDATE_TCA*>& out) { (void)now, (void)out; }

  // A high reading: counts toward the high sustain while not in alarm, and raises the alarm when reached.
  void OnHighCrossing(uint64_t time);
  // A low reading: counts toward the low sustain while in alarm, and clears it when reached.
  void OnLowCrossing(uint64_t time);
  void ResetCounts();

  uint32_t alertId = 0;
  std::string configString;
  std::string disposalString;
  std::string name;
  int64_t highWater = 0;
  int32_t highSustain = 0;
  int32_t lowSustain = 0;
  uint8_t alarm = 0;
  uint8_t cleared = 0;
  uint8_t reported = 0;
  int32_t highCount = 0;
  int32_t lowCount = 0;
  uint64_t transitionTime = 0;
  uint32_t priority = 1;
  int32_t subclassInt = 0;
};
