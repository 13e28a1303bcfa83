#include "engine/sessions/FTSGroup.h"

#include <cstring>

#include "common/KeyTexts.h"
#include "common/ScopedTimeLog.h"
#include "common/Utf8Text.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "engine/metering/FlusherEnvelope.h"
#include "engine/metering/TrafDBOwner.h"
#include "idl/FlusherFraming.h"
#include "sdk/VeltorHash.h"

// ---- Items -----------------------------------------------------------------------------------------------

CXFTSItem::CXFTSItem(const PMS_FTS_UPDATE* rec)
    : m_seconds(static_cast<uint32_t>(rec->head.tv.tv_sec)),
      m_microseconds(static_cast<uint32_t>(rec->head.tv.tv_usec)),
      m_key(rec->key, strnlen(rec->key, sizeof rec->key - 1)),
      m_attributes(rec->text1 != nullptr ? rec->text1 : ""),
      m_content(rec->text2 != nullptr ? rec->text2 : "") {}

uint32_t CXFTSItem::ContentHash() const { return veltor::MurmurHash2(m_content.data(), m_content.size(), kHashSeed); }

FLUSHER::FTSFlush* CXFTSItem::Start(FLUSHER::Message& msg, uint32_t hash) const {
  auto* f = veltor::metering::StartEnvelope(msg, FLUSHER::Message::FTS_FLUSH).mutable_fts_flush();
  f->set_timestamp(m_seconds);
  f->set_doc_id(hash);
  veltor::text::AssignUtf8Text(*f->mutable_flow_key(), m_key);
  return f;
}

void CXFTSItem::FlushFull(void* socket, FLUSHER::Message& msg, uint32_t hash) const {
  auto* f = Start(msg, hash);
  veltor::text::AssignUtf8Text(*f->mutable_attributes(), m_attributes);
  veltor::text::AssignUtf8Text(*f->mutable_full_content(), m_content);
  // A document no envelope can carry would fail every later flush of the group: its texts give, the content
  // first (the hub indexes the content's head all the same).
  for (std::string* text : {f->mutable_full_content(), f->mutable_attributes()}) {
    const size_t size = msg.ByteSizeLong();
    if (size <= FLUSHER::kMaxMessageBytes) break;
    const size_t over = size - FLUSHER::kMaxMessageBytes + 16;
    text->resize(veltor::text::Utf8CutLength(*text, text->size() > over ? text->size() - over : 0));
  }
  veltor::metering::SendEnvelope(socket, msg);
}

void CXFTSItem::FlushReference(void* socket, FLUSHER::Message& msg, uint32_t hash) const {
  Start(msg, hash);
  veltor::metering::SendEnvelope(socket, msg);
}

// ---- Group -----------------------------------------------------------------------------------------------

CXFTSGroup::CXFTSGroup(ITrafDBOwner* owner) : IFlushable(owner) { m_bound.limit = SliceBound::Read(owner); }

CXFTSGroup::~CXFTSGroup() {
  ClearItems();
  for (auto& m : m_monitors.RemoveIf([](IFTSMonitor&) { return true; })) m->DetachSite();
}

bool CXFTSGroup::LoadFromDB(sqlite3x::sqlite3_cursor& row) {
  const std::string guidText = row.getstring(1);
  if (!MiscUtils::ParseGUIDString(guidText, Guid)) {
    VELTLOG(ERROR) << "[FGLOAD] FTS group " << row.getstring(2) << ": FTSGUID \"" << guidText
                   << "\" is not a registry-form GUID; group not loaded";
    return false;
  }
  GuidText = GUIDToString(Guid);
  Name = row.getstring(2);
  Description = row.getstring(3);
  VELTLOG(INFO) << "Successfully Loaded FTS Group from config DB : " << Name;
  return true;
}

bool CXFTSGroup::Update(const PMS_FTS_UPDATE* rec) {
  if (m_items.size() >= m_bound.limit) {
    ++m_bound.refused;
    return true;
  }
  m_items.push_back(std::make_unique<CXFTSItem>(rec));
  CXFTSItem& item = *m_items.back();
  m_monitors.ForEach([&](IFTSMonitor& m) { m.OnNewItem(item); });
  return true;
}

void CXFTSGroup::InstallLuaMonitor(std::unique_ptr<IFTSMonitor> monitor) {
  IFTSMonitor& m = *monitor;
  m_monitors.Add(std::move(monitor));
  m.AttachSite(Owner);
  VELTLOG(INFO) << "LUA-FTS  : INSTALL  " << Name;
}

void CXFTSGroup::UninstallLuaMonitor(const std::string& path) {
  auto removed = m_monitors.RemoveIf([&](IFTSMonitor& m) { return m.IsSameSource(path); });
  for (auto& m : removed) m->DetachSite();
  if (removed.empty()) return;
  const std::string head = "FTS-" + std::to_string(Owner != nullptr ? Owner->EngineNumber() : 0) + "-" + Name;
  VELTLOG(INFO) << head << "UNINSTALL  " << path;
  VELTLOG(INFO) << head << "Now active LUA count=   " << m_monitors.size();
}

void CXFTSGroup::OnMetronome(long now, long tick, long interval) {
  m_monitors.ForEach([&](IFTSMonitor& m) { m.OnMetronome(now, tick, interval); });
}

void CXFTSGroup::OnStateMessage(const std::string& id, const std::string& text) {
  m_monitors.ForEach([&](IFTSMonitor& m) { m.OnMessage(id, text); });
}

bool CXFTSGroup::GlobalFlush(const timeval& flushTime) {
  CScopedTimeLog timer(Owner != nullptr ? Owner->EngineNumber() : 0, "FG-Glob-Flush", "[%20s]", Name.c_str());
  ++FlushCount;
  m_monitors.ForEach([](IFTSMonitor& m) { m.DrainAsyncResponses(); });
  m_monitors.ForEach([&](IFTSMonitor& m) { m.OnBeginFlush(flushTime.tv_sec); });
  void* socket = Owner->FlushSocket();
  auto* begin = veltor::metering::StartEnvelope(m_msg, FLUSHER::Message::BEGIN_FTS_FLUSH).mutable_begin_fts_flush();
  begin->set_guid(GuidText);
  begin->set_timestamp(flushTime.tv_sec);
  begin->set_name(Name);
  veltor::metering::SendEnvelope(socket, m_msg);

  // The hashes this flush sends in full count as sent only once its end went out: the hub rolls an
  // unfinished group back, and the next flush must send those contents again.
  std::set<uint32_t> fresh;
  for (const auto& p : m_items) {
    CXFTSItem& item = *p;
    const uint32_t hash = item.ContentHash();
    if (!FlushPasses(m_monitors, item)) continue;
    if (m_sent.count(hash) == 0 && fresh.insert(hash).second)
      item.FlushFull(socket, m_msg, hash);
    else
      item.FlushReference(socket, m_msg, hash);
  }
  auto* end = veltor::metering::StartEnvelope(m_msg, FLUSHER::Message::END_FTS_FLUSH).mutable_end_fts_flush();
  end->set_guid(GuidText);
  end->set_name(Name);
  veltor::metering::SendEnvelope(socket, m_msg);
  m_sent.merge(fresh);
  timer.Note(" (%u) ", static_cast<unsigned>(m_items.size()));
  m_bound.Report("FTS", Name);
  ClearItems();
  if (m_sent.size() > kMaxSentHashes) {
    VELTLOG(INFO) << "FTS : Content hash clear at size =" << m_sent.size();
    m_sent.clear();
  }
  m_monitors.ForEach([&](IFTSMonitor& m) { m.OnEndFlush(flushTime.tv_sec); });
  return true;
}
