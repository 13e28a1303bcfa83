#pragma once
// Session trackers: per commit interval, the top N flows a session group wrote to the hub, by a metric of
// each tracker's own, sent to the hub as one FLUSHER block (BEGIN_IPF_TRACK_FLUSH, one IPF_TRACK_FLUSH per
// ranked flow, END_IPF_TRACK_FLUSH). CXTopSessTracker holds the policy settings, the batch of one group
// flush, the top list, the merge and the flush, and the tracker's threshold alerts; each built-in class
// supplies GetMetric and, where it has settings of its own, Configure. All calls for one tracker come from
// its session group, one at a time (meter-pipe thread or the flush worker while the meter pipe waits).

#include <sys/time.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/VeltTimeWindow.h"
#include "engine/messaging/PMSRecords.h"
#include "engine/metering/KeyConstraints.h"
#include "engine/metering/SessTrackerTCA.h"
#include "engine/metering/TrafDBOwner.h"
#include "engine/sessions/FlowTrackerScript.h"
#include "idl/flusher.pb.h"

namespace sqlite3x {
class sqlite3_connection;
class sqlite3_cursor;
}  // namespace sqlite3x

class CXSessItem;

class CXTopSessTracker {
 public:
  struct TOPPER_ITEM_T {
    int64_t metric = 0;
    std::string key;
    uint32_t keyHash = 0;
    CVeltTimeWindow window;
    std::string aux;
  };

  CXTopSessTracker() = default;
  virtual ~CXTopSessTracker();
  CXTopSessTracker(const CXTopSessTracker&) = delete;
  CXTopSessTracker& operator=(const CXTopSessTracker&) = delete;

  // The alerts' factory; empty: the tracker reads its alert rows and keeps none. Set before Configure.
  void SetTCAFactory(ITrafDBOwner::SessTrackerTCAFactory factory) { m_tcaFactory = std::move(factory); }

  // From the policy row (id, TrackerCLSID, TrackerName, CommitIntervalSecs, Count, ConfigString); false when
  // the settings are rejected (logged), the tracker then runs with what it holds. Database errors throw.
  virtual bool Configure(sqlite3x::sqlite3_connection& db, sqlite3x::sqlite3_cursor& row);
  virtual void BeginBatchUpdate(const timeval& t);
  virtual void EndBatchUpdate();
  // Takes the script when it is this tracker's; returns it otherwise.
  virtual std::unique_ptr<IFlowTrackerScript> InstallFlowTracker(std::unique_ptr<IFlowTrackerScript> script) {
    return script;
  }
  virtual void UninstallFlowTracker(const std::string& path) { (void)path; }
  virtual void OnMetronome(int64_t a, int64_t b, int64_t c) { (void)a, (void)b, (void)c; }
  virtual void OnStateMessage(const std::string& id, const std::string& text) { (void)id, (void)text; }
  // 0 for a flow the tracker does not track; any other value (negative included) is its metric.
  virtual int64_t GetMetric(CXSessItem* flow) = 0;

  // Offers a flow the group just wrote to the hub to the batch and shows it to the alerts.
  void UpdateItem(CXSessItem* flow);
  bool IsFlushDue(const timeval& t) const { return static_cast<int64_t>(t.tv_sec) - m_lastFlush.tv_sec >= m_commitSecs; }
  // Sends the top list, smallest metric first with ranks N down to 1, and empties it. Throws what the
  // socket's sends throw.
  bool Flush(const std::string& groupGuid, void* socket, const timeval& t);
  bool LoadTCAs(sqlite3x::sqlite3_connection& db);
  bool ReloadTCAs(sqlite3x::sqlite3_connection& db);
  // Appends the alerts' pending records, which the caller then owns.
  bool CollectTCAAlerts(const timeval& t, std::vector<PMS_BASE*>& out);

  uint32_t PolicyId() const { return m_policyId; }
  uint32_t Count() const { return m_count; }
  uint32_t CommitIntervalSecs() const { return m_commitSecs; }
  const std::string& Name() const { return m_name; }
  const std::string& ConfigString() const { return m_config; }
  size_t TCACount() const { return m_tcas.size(); }
  // The batch and the top list, in no particular order (for tests).
  const std::vector<TOPPER_ITEM_T>& Batch() const { return m_batch; }
  const std::vector<TOPPER_ITEM_T>& TopList() const { return m_top; }

 protected:
  static int64_t VolumeOf(const CXSessItem* flow);

 private:
  uint32_t m_count = 100;
  uint32_t m_commitSecs = 1800;
  std::string m_config;
  timeval m_lastFlush{0, 0};
  std::vector<TOPPER_ITEM_T> m_top;    // min-heap on the metric
  std::vector<TOPPER_ITEM_T> m_batch;  // min-heap on the metric
  uint32_t m_policyId = 0;
  std::string m_name;
  std::vector<std::unique_ptr<ISessTrackerTCA>> m_tcas;
  ITrafDBOwner::SessTrackerTCAFactory m_tcaFactory;
  FLUSHER::Message m_msg;
};

// Bytes in both directions.
class CXSTVolume final : public CXTopSessTracker {
 public:
  int64_t GetMetric(CXSessItem* flow) override { return VolumeOf(flow); }
};

// Whole seconds between the first and the last packet.
class CXSTDuration final : public CXTopSessTracker {
 public:
  int64_t GetMetric(CXSessItem* flow) override;
};

// Bytes of flows none of whose addresses and ports is a key that some key-filter tracker lists.
class CXSTFilterFail final : public CXTopSessTracker {
 public:
  bool Configure(sqlite3x::sqlite3_connection& db, sqlite3x::sqlite3_cursor& row) override;
  int64_t GetMetric(CXSessItem* flow) override;

 private:
  std::set<std::string, std::less<>> m_keys;
};

// Bytes or payload into, out of or within the home networks (VELTOR_HOME_NETWORKS, IPv4 rows).
class CXSTHomeNets : public CXTopSessTracker {
 public:
  enum Mode : uint32_t { kIn = 0, kOut = 1, kLocal = 2, kNone = 3, kInPayload = 4, kOutPayload = 5 };
  // The mode of a configuration word, matched exactly; kNone for any other word.
  static Mode ModeOf(std::string_view word);

  bool Configure(sqlite3x::sqlite3_connection& db, sqlite3x::sqlite3_cursor& row) override;
  int64_t GetMetric(CXSessItem* flow) override;
  bool LoadHomeNets(sqlite3x::sqlite3_connection& db);
  // The address part of a flow key (dotted hex, its first 11 characters read).
  bool IsHomeAddress(const char* address) const;
  Mode GetMode() const { return m_mode; }

 protected:
  struct Net {
    unsigned char prefix[4];
    unsigned char mask[4];
  };
  std::vector<Net> m_nets;
  Mode m_mode = kNone;
};

// The home-network tracker inside a pair: its mode comes from the factory, not from the row.
class CXSTHomeNetsSimple final : public CXSTHomeNets {
 public:
  explicit CXSTHomeNetsSimple(const char* word);
  bool Configure(sqlite3x::sqlite3_connection& db, sqlite3x::sqlite3_cursor& row) override;
};

// Bytes of flows that match (or, with "NOT " or as CXSTKeyInvFilter, do not match) a list of keys and key
// ranges, or a single flow-export interface key "RR.RR.RR.RR_IIIIIIII".
class CXSTKeyFilter : public CXTopSessTracker {
 public:
  bool Configure(sqlite3x::sqlite3_connection& db, sqlite3x::sqlite3_cursor& row) override;
  int64_t GetMetric(CXSessItem* flow) override;
  virtual bool FlowMatches(CXSessItem* flow) const;

  size_t EntryCount() const { return m_ranges.size(); }
  const std::string& InterfaceKey() const { return m_interfaceKey; }
  bool Inverted() const { return m_invert; }

 private:
  bool Lookup(std::string_view part) const;

  std::set<CKeyRange, CCmdKeyConstraints::Less> m_ranges;
  std::string m_interfaceKey;
  bool m_invert = false;
};

class CXSTKeyInvFilter final : public CXSTKeyFilter {
 public:
  bool FlowMatches(CXSessItem* flow) const override { return !CXSTKeyFilter::FlowMatches(flow); }
};

// Bytes of flows whose volume lies in [low, high]; "lower" ranks the smallest first by negating them.
class CXSTRangeVolume final : public CXTopSessTracker {
 public:
  bool Configure(sqlite3x::sqlite3_connection& db, sqlite3x::sqlite3_cursor& row) override;
  int64_t GetMetric(CXSessItem* flow) override;
  int64_t Low() const { return m_low; }
  int64_t High() const { return m_high; }
  bool Higher() const { return m_higher; }

 private:
  int64_t m_low = 0;
  int64_t m_high = 0;
  bool m_higher = false;
};

// A key filter selects the flows, the first tracker gives their metric.
class CXSTPair final : public CXTopSessTracker {
 public:
  CXSTPair(std::unique_ptr<CXTopSessTracker> first, std::unique_ptr<CXSTKeyFilter> filter)
      : m_first(std::move(first)), m_filter(std::move(filter)) {}
  bool Configure(sqlite3x::sqlite3_connection& db, sqlite3x::sqlite3_cursor& row) override;
  int64_t GetMetric(CXSessItem* flow) override;
  CXTopSessTracker& First() { return *m_first; }
  CXSTKeyFilter& Filter() { return *m_filter; }

 private:
  std::unique_ptr<CXTopSessTracker> m_first;
  std::unique_ptr<CXSTKeyFilter> m_filter;
};

// 1 for flows that carry a tag in aux-key set 2.
class CXSTRoguelist final : public CXTopSessTracker {
 public:
  int64_t GetMetric(CXSessItem* flow) override;
};

// The metric and flush reactions of the flow-tracker script whose path is the configuration string.
class CXSTLua final : public CXTopSessTracker {
 public:
  ~CXSTLua() override;
  void BeginBatchUpdate(const timeval& t) override;
  void EndBatchUpdate() override;
  std::unique_ptr<IFlowTrackerScript> InstallFlowTracker(std::unique_ptr<IFlowTrackerScript> script) override;
  void UninstallFlowTracker(const std::string& path) override;
  void OnMetronome(int64_t a, int64_t b, int64_t c) override;
  void OnStateMessage(const std::string& id, const std::string& text) override;
  int64_t GetMetric(CXSessItem* flow) override;
  bool HasScript() const { return m_script != nullptr; }

 private:
  std::unique_ptr<IFlowTrackerScript> m_script;
};
