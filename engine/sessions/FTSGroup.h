#pragma once
// A full-text-search group: the documents (a header block, a certificate chain, ...) that one back-end
// engine collected for the hub's full-text index since its last global flush. Like the resource group it
// keeps them in arrival order and sends them at its flush; a document whose content the group already sent
// in full (and still remembers) goes out as a reference, its content hash with the time and flow key. Every
// operation runs on the engine's meter-pipe thread, the flush on a flush worker while that thread waits; no
// lock is taken.

#include <sys/time.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/messaging/PMSRecords.h"
#include "engine/metering/Flushable.h"
#include "engine/sessions/ResourceGroup.h"
#include "idl/flusher.pb.h"

namespace sqlite3x {
class sqlite3_cursor;
}

class CXFTSItem {
 public:
  static constexpr uint32_t kHashSeed = 0x31150604;

  explicit CXFTSItem(const PMS_FTS_UPDATE* rec);

  uint32_t Seconds() const { return m_seconds; }
  uint32_t Microseconds() const { return m_microseconds; }
  const std::string& Key() const { return m_key; }
  const std::string& Attributes() const { return m_attributes; }
  const std::string& Content() const { return m_content; }
  // MurmurHash2 of the content's bytes with kHashSeed: the document's id at the hub.
  uint32_t ContentHash() const;

  // FTS_FLUSH with both texts (cut to fit one envelope, content first) or, as a reference, without them.
  void FlushFull(void* socket, FLUSHER::Message& msg, uint32_t hash) const;
  void FlushReference(void* socket, FLUSHER::Message& msg, uint32_t hash) const;

 private:
  FLUSHER::FTSFlush* Start(FLUSHER::Message& msg, uint32_t hash) const;

  uint32_t m_seconds;
  uint32_t m_microseconds;
  std::string m_key;
  std::string m_attributes;
  std::string m_content;
};

class IFTSMonitor : public IItemMonitor<CXFTSItem> {};
using FTSMonitorList = CLuaMonitors<IFTSMonitor>;

class CXFTSGroup : public IFlushable {
 public:
  // The sent-hash set is emptied at the end of a flush that left it larger than this.
  static constexpr size_t kMaxSentHashes = 0x10000;

  explicit CXFTSGroup(ITrafDBOwner* owner);
  ~CXFTSGroup() override;

  // From a row of " SELECT id, FTSGUID, Name, Description ..."; false (logged) for a GUID not in registry form.
  bool LoadFromDB(sqlite3x::sqlite3_cursor& row);
  // Adds one document (the record stays the caller's); past the slice bound it is counted and dropped.
  bool Update(const PMS_FTS_UPDATE* rec);

  void InstallLuaMonitor(std::unique_ptr<IFTSMonitor> monitor);
  void UninstallLuaMonitor(const std::string& path);

  bool GlobalFlush(const timeval& flushTime) override;
  void OnMetronome(long now, long tick, long interval) override;
  void OnStateMessage(const std::string& id, const std::string& text) override;

  const std::vector<std::unique_ptr<CXFTSItem>>& Items() const { return m_items; }
  size_t SentHashes() const { return m_sent.size(); }
  size_t MonitorCount() const { return m_monitors.size(); }
  size_t SliceLimit() const { return m_bound.limit; }
  void SetSliceLimit(size_t limit) { m_bound.limit = limit; }

 private:
  void ClearItems() { m_items.clear(); }

  std::set<uint32_t> m_sent;
  std::vector<std::unique_ptr<CXFTSItem>> m_items;
  FTSMonitorList m_monitors;
  SliceBound m_bound;
  FLUSHER::Message m_msg;
};
