#pragma once
// A session group: the flows of one kind a back end meters, in a table by key (FlowTable.h) and a most-
// recently-used list, with its high-water limit, the flow-tuple feedback into the counter groups, flow edges, Lua
// monitors, live subscriptions and its trackers; at each flush slice it writes the flows that ended, went
// idle or stayed long enough to the hub (SessionGroupFlush.cc). Runs on its back end's meter-pipeline thread
// (GlobalFlush on the flush worker while that thread waits) and takes no lock.

#include <sys/time.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/VeltTime.h"
#include "engine/metering/CounterGroup.h"
#include "engine/metering/EdgeTable.h"
#include "engine/metering/Flushable.h"
#include "engine/sessions/FlowStabber.h"
#include "engine/sessions/FlowTable.h"
#include "engine/sessions/HalfNAT.h"
#include "engine/sessions/SGMonitors.h"
#include "engine/sessions/SessItem.h"
#include "engine/sessions/SessTrackerManager.h"
#include "sdk/VeltorHash.h"

namespace sqlite3x {
class sqlite3_connection;
class sqlite3_cursor;
}  // namespace sqlite3x

class CXSessionGroup : public IFlushable {
 public:
  // The statistics reported with every flush (meters of the meta session counter group).
  enum Stat {
    kMasterSize = 0, kMruSize = 1, kNew = 2, kClosed = 3, kExpired = 4, kTerminated = 5, kFlushed = 6,
    kFlushedActive = 7, kKeyHits = 8, kHeapMem = 9, kTailPrunes = 10, kHiWaterRej = 11, kAfterTerm = 12,
    kFlushUSecs = 13, kStats = 14
  };
  static constexpr uint32_t kDefaultHiWater = 200;
  static constexpr uint32_t kDefaultLoWater = 100;

  explicit CXSessionGroup(ITrafDBOwner* engine);
  ~CXSessionGroup() override;

  // Reads one VELTOR_SESSION_GROUPS row; false (logged) for a SessionGUID that is no registry-form GUID.
  bool LoadFromDB(sqlite3x::sqlite3_cursor& row);
  // Meter types from VELTOR_CTL_COUNTERVARS, the trackers; throws the database layer's errors.
  bool LoadTrackers(sqlite3x::sqlite3_connection& db);
  bool ReloadTCAs(sqlite3x::sqlite3_connection& db);

  // Record operations. `key` is a key text of at most 128 bytes; it is looked up by its form's length.
  CXSessItem* Update(const char* key, const int* meters, const long* values, size_t count, const timeval& t);
  // The same with the key's hash word as a multi-meter record carries it (0, or a word of another length
  // than the key's, is not used).
  CXSessItem* UpdateHashed(const char* key, uint32_t word, const int* meters, const long* values, size_t count,
                           const timeval& t);
  CXSessItem* UpdateWithDuration(const char* key, const int* meters, const long* values, size_t count,
                                 const timeval& t, const CVeltTime& first, const CVeltTime& last);
  void Terminate(const timeval& t, const char* key);
  void SetState(const char* key, const timeval& t, uint32_t state);
  bool SetAuxKey(const char* key, const timeval& t, int index, const char* auxKey);
  bool UpdateDuration(const char* key, const timeval& t, const CVeltTime& first, const CVeltTime& last);

  // Live subscriptions. DelStabber removes the subscriptions of that pattern, every one for an empty pattern.
  void AddStabber(const std::string& pattern, void* context);
  void DelStabber(const std::string& pattern);
  void ClearStabbers();

  bool GlobalFlush(const timeval& flushTime) override;
  void OnMetronome(long now, long tick, long interval) override;
  void OnStateMessage(const std::string& id, const std::string& text) override;
  const char* TypePrefix() const { return "s-"; }

  void InstallLuaMonitor(std::unique_ptr<ISGMonitor> monitor);
  void UninstallLuaMonitor(const std::string& path);
  void InstallFlowTracker(std::unique_ptr<IFlowTrackerScript> script) { m_trackers.InstallFlowTracker(std::move(script)); }
  const CXSessTrackerManager& Trackers() const { return m_trackers; }

  // What tests and tools read.
  CXSessItem* Find(const char* key) const;
  size_t FlowCount() const { return m_flows.size(); }
  size_t MruCount() const { return m_mruCount; }
  CXSessItem* MruHead() const { return m_head; }
  CXSessItem* MruTail() const { return m_tail; }
  const std::array<int64_t, kStats>& Stats() const { return m_stats; }
  const CMeterDefs& MeterDefs() const { return m_meterDefs; }
  const std::vector<CFlowStabber>& Stabbers() const { return m_stabbers; }
  const CHalfNAT* HalfNAT() const { return m_halfNat.get(); }
  uint32_t HiWater() const { return m_hiWater; }
  uint32_t LoWater() const { return m_loWater; }
  uint32_t TimeoutSecs() const { return m_timeout; }
  uint32_t AgeLimitMinutes() const { return m_ageLimit; }
  uint32_t VolumeCutoff() const { return m_volumeCutoff; }

 private:
  enum class Removal { Term, Timeout, Shutdown };
  struct FlushCounts {
    int term = 0, timeout = 0, active = 0, shutdown = 0, pass = 0, failvol = 0;
  };

  static std::string_view LookupKey(const char* key);
  static uint32_t KeyWord(std::string_view key) { return veltor::KeyHashWord(key.data(), key.size()); }
  CXSessItem* UpdateKeyed(const char* key, std::string_view lookup, uint32_t word, const int* meters,
                          const long* values, size_t count, const timeval& t);
  void LinkHead(CXSessItem* flow);
  void Unlink(CXSessItem* flow);
  void LinkTail(CXSessItem* flow);
  // The bound under which state and terminate records create a flow they do not know.
  bool MayCreateUnbidden() const { return m_flows.size() < static_cast<size_t>(m_hiWater) - 1; }
  void TerminateFlow(CXSessItem* flow);
  void CountNewFlow(const char* key, const timeval& t);
  void CountClosedFlow(const char* key, const timeval& t);
  void PushFlowFeedback(const char* key, const timeval& t, bool opened);
  void DeleteItem(CXSessItem* flow);
  bool PollFlushFilters(CXSessItem& flow);
  void WriteFlow(CXSessItem& flow);
  void WriteAndRemove(CXSessItem* flow, const timeval& t, Removal why, FlushCounts& n);
  void FlushTCAs(const timeval& t);
  void PostMetaCounters(const timeval& t);
  void ReleaseFlows();

  CFlowTable m_flows;
  CXSessItem* m_head = nullptr;
  CXSessItem* m_tail = nullptr;
  uint64_t m_mruCount = 0;
  uint32_t m_hiWater = kDefaultHiWater;
  uint32_t m_loWater = kDefaultLoWater;
  uint32_t m_timeout = 0;
  uint32_t m_ageLimit = 60;
  uint32_t m_volumeCutoff = 10000;
  CMeterDefs m_meterDefs{};
  CXSessTrackerManager m_trackers;
  std::array<int64_t, kStats> m_stats{};
  CVeltTime m_lastUpdate;
  std::vector<CFlowStabber> m_stabbers;
  SGMonitorList m_monitors;
  std::unique_ptr<CEdgeTable> m_edges;
  std::unique_ptr<CHalfNAT> m_halfNat;  // only when the engine enables half-NAT
  bool m_anyFlushFilter = false;
  uint32_t m_guidKeyWord = 0;  // the hash word of GuidText (the feedback's Aggregates key), set by LoadFromDB
  FLUSHER::Message m_msg;  // reused by the flush's begin and end
  // The flows' IP_FLOW_FLUSH records, written as bytes; made anew at each flush, with the probe id of then.
  veltor::metering::CRecordWriter m_flowRecord{FLUSHER::Message::IP_FLOW_FLUSH};
};
