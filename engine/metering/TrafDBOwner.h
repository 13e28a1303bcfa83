#pragma once
// What the traffic database and its groups (counter, session, alert, resource and full-text-search groups,
// the trackers and the monitors) need of the back-end engine that owns them: its identity and settings, the
// flush socket to the hub, the home networks, the feedback queue into the packet pipeline (which carries
// the groups' alerts and derived records), the statistics pages, the run statistics and the reload of the
// back-end scripts. The data model declares it so that it stands below the engine objects;
// CTrafficStatsEngine implements it. Every call comes from the owner's meter-pipe thread (loading from
// the thread that builds it).

#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CHomeNetworks;
class ICounterItemTCA;
namespace FLUSHER {
class Message;
}
class ISessTrackerTCA;
struct CNBQueue;

// Settings read once from the context configuration file.
struct CTSEConfig {
  int32_t m_nStreamingWindowMSecs = 60000;
  uint32_t m_nFlowMemcapPolicy = 0;  // 0 flexible, 1 fixed
  std::string m_strLuaDirs;          // ";"-separated
  std::string m_strLuaIncludePath;
  bool m_bEnableFlowEdges = true;
  bool m_bDisableFlowTupleFeedback = false;
  int32_t m_nMaxTCARangeAlerts = 100;
  bool m_bEnableHalfNAT = false;
};

class ITrafDBOwner {
 public:
  // Threshold alerts of counter groups and session trackers; an empty factory keeps none.
  using ItemTCAFactory = std::function<std::unique_ptr<ICounterItemTCA>()>;
  using SessTrackerTCAFactory = std::function<std::unique_ptr<ISessTrackerTCA>()>;

  virtual ~ITrafDBOwner() = default;

  // The engine's number as decimal text ("0" does the engine-wide work) and as a number.
  virtual const std::string& InstanceId() const = 0;
  virtual int EngineNumber() const = 0;
  // The context's configuration file and "ZYDASurgeConfig/App/DBRoot".
  virtual const std::string& ConfigFile() const = 0;
  virtual const std::string& DBRoot() const = 0;
  // "ZYDASurgeConfig/Tuning/MaxTCARangeAlerts".
  virtual int MaxTCARangeAlerts() const = 0;
  virtual const CTSEConfig& Config() const = 0;
  // Every FLUSHER message of a global flush goes out on it (a ZeroMQ socket; null for a view).
  virtual void* FlushSocket() const = 0;
  // Sends `msg`, the END_ENGINE_FLUSH of the engine flush `what` of `messages` messages (its end included),
  // on the flush socket after every other message of the flush. The owner follows it out of the socket, so
  // that a stop whose hub is not there can say which flushes the hub never got. Throws as FLUSHER::Send does.
  virtual void SendFlushEnd(const FLUSHER::Message& msg, const std::string& what, uint64_t messages) = 0;
  // Records back into the packet pipeline: derived counters, flow tuples, alerts; never blocks.
  virtual CNBQueue& Feedback() = 0;
  // Null when the engine has none.
  virtual const CHomeNetworks* HomeNetworks() const = 0;
  virtual const ItemTCAFactory& ItemTCAs() const = 0;
  virtual const SessTrackerTCAFactory& SessTrackerTCAs() const = 0;
  // Set before the last global flush at shutdown; InputEnded also before the last flush of an import's input.
  virtual bool FinalFlush() const = 0;
  virtual bool InputEnded() const = 0;
  // The time by which what falls due (a route's buckets and toppers, a flow's time-out, a tracker's commit)
  // goes with the global flush at `flushTime`: that time itself, or later when the input's next record lies
  // whole slices after the flush (a gap in an import). The flush, stamped at the end of the slice it closes,
  // then also sends what the flushes of a live run through the gap would have sent.
  virtual timeval FlushDueTime(const timeval& flushTime) const = 0;

  // The page of 64-bit counters named `page`, labelled with `names` on first use; it lives as long as the
  // owner.
  virtual uint64_t* GetFilterStats(const std::string& page, const std::vector<const char*>& names) = 0;
  // Rescans the back-end script directories (after every END_ENGINE_FLUSH).
  virtual void ReloadLuaPlugins() = 0;
  // Refreshes this run's row of the run statistics; false after a database error (logged).
  virtual bool UpdateRunStats() = 0;
};
