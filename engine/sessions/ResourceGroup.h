#pragma once
// A resource group: the named things flows carried (a URI with its status line, a certificate chain, ...)
// that one back-end engine collected since its last global flush. The traffic database hands it the
// resource records by the GUID they carry; the group keeps them in arrival order, shows each to its
// resource monitors and sends them to the hub at its flush. Every operation runs on the engine's meter-pipe
// thread, the flush on a flush worker while that thread waits; no lock is taken.

#include <sys/time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/FlowKeys.h"
#include "engine/messaging/PMSRecords.h"
#include "engine/metering/Flushable.h"
#include "engine/sessions/ItemMonitor.h"
#include "idl/flusher.pb.h"

namespace sqlite3x {
class sqlite3_cursor;
}

// One resource. The endpoint parts are kept in key form; the readable forms are for scripts.
class CXResourceItem {
 public:
  explicit CXResourceItem(const PMS_RESOURCE_GROUP_UPDATE* rec);

  uint32_t Seconds() const { return m_seconds; }
  uint32_t Microseconds() const { return m_microseconds; }
  // Dotted decimal for the IPv4 key forms, IPv6 text for the others.
  std::string SourceIP() const;
  std::string DestinationIP() const;
  // "p-%04X" as its decimal number; another part of at most 6 characters as it is; a longer one empty.
  std::string SourcePort() const;
  std::string DestinationPort() const;
  const std::string& URI() const { return m_uri; }
  const std::string& Label() const { return m_label; }
  void SetURI(std::string uri) { m_uri = std::move(uri); }
  void SetLabel(std::string label) { m_label = std::move(label); }
  // The re-joined flow key, empty when the record had none.
  std::string Flow() const;
  const CSessKeyParser& Key() const { return m_key; }
  const std::string& SourcePortKey() const { return m_sourcePort; }

  // One RESOURCE_FLUSH envelope; a URI and label too long for one envelope are cut to fit.
  void Flush(void* socket, FLUSHER::Message& msg) const;

 private:
  uint32_t m_seconds;
  uint32_t m_microseconds;
  CSessKeyParser m_key;
  std::string m_sourceIP, m_sourcePort, m_destIP, m_destPort;
  std::string m_uri;
  std::string m_label;
};

class IResourceMonitor : public IItemMonitor<CXResourceItem> {};
using ResourceMonitorList = CLuaMonitors<IResourceMonitor>;

// The items a resource or full-text-search group keeps in one slice, and what it refused past the bound.
struct SliceBound {
  static constexpr const char* kKey = "ZYDASurgeConfig/Tuning/MaxSliceItems";
  static constexpr size_t kDefault = 200000;
  // The bound from the engine's configuration file (the default without an engine or the key).
  static size_t Read(ITrafDBOwner* owner);
  size_t limit = kDefault;
  uint64_t refused = 0;
  // Logs the refused items of the slice in one WARN line and starts counting again.
  void Report(const char* kind, const std::string& group);
};

class CXResourceGroup : public IFlushable {
 public:
  explicit CXResourceGroup(ITrafDBOwner* owner);
  ~CXResourceGroup() override;

  // From a row of " SELECT id, ResourceGUID, Name, Description ..."; false (logged) when ResourceGUID is no
  // registry-form GUID.
  bool LoadFromDB(sqlite3x::sqlite3_cursor& row);
  // Adds one resource (the record stays the caller's); past the slice bound it is counted and dropped.
  // Always true.
  bool Update(const PMS_RESOURCE_GROUP_UPDATE* rec);

  void InstallLuaMonitor(std::unique_ptr<IResourceMonitor> monitor);
  void UninstallLuaMonitor(const std::string& path);

  bool GlobalFlush(const timeval& flushTime) override;
  void OnMetronome(long now, long tick, long interval) override;
  void OnStateMessage(const std::string& id, const std::string& text) override;
  const char* TypePrefix() const { return "r-"; }

  const std::vector<std::unique_ptr<CXResourceItem>>& Items() const { return m_items; }
  size_t MonitorCount() const { return m_monitors.size(); }
  size_t SliceLimit() const { return m_bound.limit; }
  void SetSliceLimit(size_t limit) { m_bound.limit = limit; }

 private:
  void ClearItems() { m_items.clear(); }

  std::vector<std::unique_ptr<CXResourceItem>> m_items;
  ResourceMonitorList m_monitors;
  SliceBound m_bound;
  FLUSHER::Message m_msg;
};
