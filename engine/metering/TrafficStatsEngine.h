#pragma once
// What the traffic database and its groups use of their back-end engine: its identity, settings, flush
// socket, feedback queue, home networks, statistics pages and the factories of the parts that other areas
// provide (threshold alerts on counter items). The engine's start-up fills one per back-end engine before
// it builds the engine's traffic database; tests fill one directly.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/messaging/PMSQueue.h"

class CHomeNetworks;
class ICounterItemTCA;

class CTrafficStatsEngine {
 public:
  using ItemTCAFactory = std::function<std::unique_ptr<ICounterItemTCA>()>;

  struct Settings {
    std::string instanceId = "0";  // decimal digits; engine 0 does the engine-wide work
    std::string configFile;        // the context's configuration file
    std::string dbRoot;            // "ZYDASurgeConfig/App/DBRoot"
    int maxTCARangeAlerts = 100;   // "ZYDASurgeConfig/Tuning/MaxTCARangeAlerts"
    void* flushSocket = nullptr;   // every FLUSHER message of a global flush goes out on it
    CPMSQueue* feedbackQueue = nullptr;  // records back into this engine's meter pipeline; null drops them
    const CHomeNetworks* homeNetworks = nullptr;
    ItemTCAFactory itemTCAs;       // empty: counter groups keep no threshold alerts
  };

  explicit CTrafficStatsEngine(Settings settings);
  CTrafficStatsEngine(const CTrafficStatsEngine&) = delete;
  CTrafficStatsEngine& operator=(const CTrafficStatsEngine&) = delete;

  const std::string& InstanceId() const { return m_settings.instanceId; }
  int EngineNumber() const { return m_engineNumber; }
  const std::string& ConfigFile() const { return m_settings.configFile; }
  const std::string& DBRoot() const { return m_settings.dbRoot; }
  int MaxTCARangeAlerts() const { return m_settings.maxTCARangeAlerts; }
  void* FlushSocket() const { return m_settings.flushSocket; }
  CNBQueue& Feedback() { return m_feedback; }
  const CHomeNetworks* HomeNetworks() const { return m_settings.homeNetworks; }
  const ItemTCAFactory& ItemTCAs() const { return m_settings.itemTCAs; }

  // The page of 64-bit counters named `page`, labelled with `names` on first use; it lives as long as the
  // engine. The engine's statistics file shows the pages.
  uint64_t* GetFilterStats(const std::string& page, const std::vector<const char*>& names);
  const std::map<std::string, std::vector<uint64_t>>& StatsPages() const { return m_pages; }

 private:
  Settings m_settings;
  int m_engineNumber;
  CNBQueue m_feedback;
  std::map<std::string, std::vector<uint64_t>> m_pages;
};
