/*
 * Collects resource records into items for one slice and writes them to the flush socket between a
 * begin and an end envelope. A record enters through Update, which either counts it as refused or
 * stores it and shows it to the monitors. GlobalFlush then runs the monitors' flush hooks, sends
 * the items their filters pass, reports the refused count and empties the list. One message object
 * serves all envelopes of a group, so StartEnvelope has to come before the fields of each are set.
 */
#include "engine/sessions/ResourceGroup.h"

#include <algorithm>
#include <cstring>

#include "common/ConfigUtils.h"
#include "common/KeyTexts.h"
#include "common/ScopedTimeLog.h"
#include "common/Utf8Text.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "engine/metering/FlusherEnvelope.h"
#include "engine/metering/TrafDBOwner.h"
#include "idl/FlusherFraming.h"

// ---- Slice bound -----------------------------------------------------------------------------------------

size_t SliceBound::Read(ITrafDBOwner* owner) {
  if (owner == nullptr || owner->ConfigFile().empty()) return kDefault;
  const int v = veltor::utils::config::GetInt(owner->ConfigFile(), kKey, static_cast<int>(kDefault));
  // Zero would make Update refuse every record, since it compares size >= limit, and a negative
  // number cast to size_t would become an enormous bound. Both fall back to the default.
  if (v <= 0) {
    VELTLOG(WARN) << kKey << " " << v << " is not a positive count; " << kDefault << " items per slice";
    return kDefault;
  }
  return static_cast<size_t>(v);
}

void SliceBound::Report(const char* kind, const std::string& group) {
  if (refused == 0) return;
  VELTLOG(WARN) << kind << " group " << group << ": " << refused << " items past " << limit
                << " in this slice were dropped (" << kKey << ")";
  refused = 0;
}

// ---- Items -----------------------------------------------------------------------------------------------

CXResourceItem::CXResourceItem(const PMS_RESOURCE_GROUP_UPDATE* rec)
    : m_seconds(static_cast<uint32_t>(rec->head.tv.tv_sec)),
      m_microseconds(static_cast<uint32_t>(rec->head.tv.tv_usec)),
      m_uri(rec->uri != nullptr ? rec->uri : ""),
      m_label(rec->label != nullptr ? rec->label : "") {
  // The key is parsed from a local copy whose last byte is forced to NUL, so Parse finds an end
  // even when the record's field is filled completely. Such a key loses its last character.
  char key[sizeof rec->key];
  memcpy(key, rec->key, sizeof key);
  key[sizeof key - 1] = '\0';
  m_key.Parse(key);
  m_sourceIP = m_key.ipa;
  m_sourcePort = m_key.porta;
  m_destIP = m_key.ipz;
  m_destPort = m_key.portz;
}

std::string CXResourceItem::SourceIP() const {
  char buf[64];
  return m_key.IPAReadable(buf, sizeof buf);
}

std::string CXResourceItem::DestinationIP() const {
  char buf[64];
  return m_key.IPZReadable(buf, sizeof buf);
}

std::string CXResourceItem::SourcePort() const {
  char buf[16];
  return m_key.PortAReadable(buf, sizeof buf);
}

std::string CXResourceItem::DestinationPort() const {
  char buf[16];
  return m_key.PortZReadable(buf, sizeof buf);
}

std::string CXResourceItem::Flow() const {
  if (m_key.key[0] == '\0') return {};
  char buf[128];
  return m_key.KeyText(buf, sizeof buf);
}

void CXResourceItem::Flush(void* socket, FLUSHER::Message& msg) const {
  auto* r = veltor::metering::StartEnvelope(msg, FLUSHER::Message::RESOURCE_FLUSH).mutable_resource_flush();
  r->set_timestamp(m_seconds);
  veltor::text::AssignUtf8Text(*r->mutable_source_ip(), m_sourceIP);
  veltor::text::AssignUtf8Text(*r->mutable_source_port(), m_sourcePort);
  veltor::text::AssignUtf8Text(*r->mutable_dest_ip(), m_destIP);
  veltor::text::AssignUtf8Text(*r->mutable_dest_port(), m_destPort);
  veltor::text::AssignUtf8Text(*r->mutable_resource_uri(), m_uri);
  veltor::text::AssignUtf8Text(*r->mutable_user_label(), m_label);
  // A text no envelope can carry would fail every later flush of the group: the longer of the two gives.
  const size_t size = msg.ByteSizeLong();
  if (size > FLUSHER::kMaxMessageBytes) {
    // The 16 is cut on top of the excess: a message 100 bytes too long asks for 116 bytes off. A
    // text of 116 bytes or fewer is then emptied rather than shortened. Utf8CutLength may take a
    // little more to reach a character boundary.
    const size_t over = size - FLUSHER::kMaxMessageBytes + 16;
    // Cuts end on a character boundary, so that the texts stay valid.
    auto cut = [over](std::string* text) {
      text->resize(veltor::text::Utf8CutLength(*text, text->size() > over ? text->size() - over : 0));
    };
    // On equal lengths the URI is cut first.
    std::string* longer = r->resource_uri().size() >= r->user_label().size() ? r->mutable_resource_uri()
                                                                              : r->mutable_user_label();
    cut(longer);
    // The first cut may not be enough when the longer text was itself shorter than the excess, so
    // the size is measured again. The second cut uses the same amount as the first.
    if (msg.ByteSizeLong() > FLUSHER::kMaxMessageBytes)
      cut(longer == r->mutable_resource_uri() ? r->mutable_user_label() : r->mutable_resource_uri());
  }
  veltor::metering::SendEnvelope(socket, msg);
}

// ---- Group -----------------------------------------------------------------------------------------------

CXResourceGroup::CXResourceGroup(ITrafDBOwner* owner) : IFlushable(owner) {
  m_bound.limit = SliceBound::Read(owner);
}

CXResourceGroup::~CXResourceGroup() {
  // The monitors leave the list before they are detached; the container RemoveIf returns keeps
  // them alive until the loop is done.
  for (auto& m : m_monitors.RemoveIf([](IResourceMonitor&) { return true; })) m->DetachSite();
}

bool CXResourceGroup::LoadFromDB(sqlite3x::sqlite3_cursor& row) {
  const std::string guidText = row.getstring(1);
  // A row that fails here returns before GuidText, Name or Description is assigned. On success
  // GuidText is rebuilt from the parsed value, so the envelopes carry GUIDToString's spelling
  // whatever the row's was.
  if (!MiscUtils::ParseGUIDString(guidText, Guid)) {
    VELTLOG(ERROR) << "[RGLOAD] resource group " << row.getstring(2) << ": ResourceGUID \"" << guidText
                   << "\" is not a registry-form GUID; group not loaded";
    return false;
  }
  GuidText = GUIDToString(Guid);
  Name = row.getstring(2);
  Description = row.getstring(3);
  VELTLOG(INFO) << "Successfully Loaded Resource Group from config DB : " << Name;
  return true;
}

bool CXResourceGroup::Update(const PMS_RESOURCE_GROUP_UPDATE* rec) {
  // With a limit of 3, the fourth record only raises the refused count: no item is made and no
  // monitor hears of it. The caller can't tell from the result.
  if (m_items.size() >= m_bound.limit) {
    ++m_bound.refused;
    return true;
  }
  // Items are held by pointer, so the reference given to the monitors stays good when the vector
  // grows, until ClearItems frees the item at the flush.
  m_items.push_back(std::make_unique<CXResourceItem>(rec));
  CXResourceItem& item = *m_items.back();
  m_monitors.ForEach([&](IResourceMonitor& m) { m.OnNewItem(item); });
  return true;
}

void CXResourceGroup::InstallLuaMonitor(std::unique_ptr<IResourceMonitor> monitor) {
  // The reference is taken first because the move leaves `monitor` empty. AttachSite thus runs on
  // a monitor that is already in the list.
  IResourceMonitor& m = *monitor;
  m_monitors.Add(std::move(monitor));
  m.AttachSite(Owner);
  VELTLOG(INFO) << "LUA-RESOURCE  : INSTALL  " << Name << " size=" << m_monitors.size();
}

void CXResourceGroup::UninstallLuaMonitor(const std::string& path) {
  auto removed = m_monitors.RemoveIf([&](IResourceMonitor& m) { return m.IsSameSource(path); });
  for (auto& m : removed) m->DetachSite();
  if (!removed.empty()) VELTLOG(INFO) << " RG  : UNINSTALL  " << Name << "f =" << path;
}

void CXResourceGroup::OnMetronome(long now, long tick, long interval) {
  m_monitors.ForEach([&](IResourceMonitor& m) { m.OnMetronome(now, tick, interval); });
}

void CXResourceGroup::OnStateMessage(const std::string& id, const std::string& text) {
  m_monitors.ForEach([&](IResourceMonitor& m) { m.OnMessage(id, text); });
}

bool CXResourceGroup::GlobalFlush(const timeval& flushTime) {
  CScopedTimeLog timer(Owner != nullptr ? Owner->EngineNumber() : 0, "RG-Glob-Flush", "[%20s]", Name.c_str());
  ++FlushCount;
  // Two passes rather than one: the pending responses of all monitors are drained before the first
  // of them gets OnBeginFlush.
  m_monitors.ForEach([](IResourceMonitor& m) { m.DrainAsyncResponses(); });
  m_monitors.ForEach([&](IResourceMonitor& m) { m.OnBeginFlush(flushTime.tv_sec); });
  void* socket = Owner->FlushSocket();
  auto* begin =
      veltor::metering::StartEnvelope(m_msg, FLUSHER::Message::BEGIN_RESOURCE_FLUSH).mutable_begin_resource_flush();
  begin->set_guid(GuidText);
  begin->set_timestamp(flushTime.tv_sec);
  begin->set_name(Name);
  veltor::metering::SendEnvelope(socket, m_msg);
  for (const auto& p : m_items) {
    // An item the filter turns down is not sent, yet it is cleared with the others after the end
    // envelope. The count in the timer note below therefore covers stored items, not sent ones.
    if (FlushPasses(m_monitors, *p)) p->Flush(socket, m_msg);
  }
  timer.Note(" (%u) ", static_cast<unsigned>(m_items.size()));
  m_bound.Report("Resource", Name);
  auto* end = veltor::metering::StartEnvelope(m_msg, FLUSHER::Message::END_RESOURCE_FLUSH).mutable_end_resource_flush();
  end->set_guid(GuidText);
  end->set_name(Name);
  veltor::metering::SendEnvelope(socket, m_msg);
  // Only once the end went out: the hub rolls an unfinished group back, so a failed send keeps the items
  // for the next flush.
  ClearItems();
  // Runs after the items are gone, and not at all when a send has thrown, so a monitor can see
  // OnBeginFlush without a matching OnEndFlush.
  m_monitors.ForEach([&](IResourceMonitor& m) { m.OnEndFlush(flushTime.tv_sec); });
  return true;
}
