/*
 * Holds the live flows of one session group and applies incoming records to them. A flow sits both
 * in m_flows, which finds it by hash word and key, and in a doubly linked list that runs from the
 * most recently updated at the head to terminated ones at the tail; the two must hold the same
 * flows. Records arrive through Update and its variants, which create unknown flows, or through
 * Terminate, SetState, SetAuxKey and UpdateDuration. Creation, update and termination are passed
 * on to the monitors, updates also to the live subscriptions. A new or closed flow is turned into
 * counter updates on the engine's feedback queue. LoadFromDB must run before LoadTrackers, which
 * selects its rows by the group's GUID text.
 */
#include "engine/sessions/SessionGroup.h"

#include <algorithm>
#include <cstring>

#include "common/FlowKeys.h"
#include "common/KeyTexts.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/HomeNetworks.h"
#include "engine/metering/TrafDBOwner.h"

namespace {

// The groups that PushFlowFeedback counts in. It picks between the first two by the form of the
// key, and between kHomeHosts and kOutsideHosts by the home-network test.
const GUID kHosts4 = MiscUtils::ParseGUIDString("{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}");
const GUID kHosts6 = MiscUtils::ParseGUIDString("{9807E97A-6CD2-442F-BB18-8C104C8EB204}");
const GUID kAggregates = MiscUtils::ParseGUIDString("{393B5EBC-AB41-4387-8F31-8077DB917336}");
const GUID kHomeHosts = MiscUtils::ParseGUIDString("{889900CC-0063-11A5-8380-FEBDBABBDBEA}");
const GUID kOutsideHosts = MiscUtils::ParseGUIDString("{00AA77BB-0063-11A5-8380-FEBDBABBDBEA}");
const GUID kNetworkLayer = MiscUtils::ParseGUIDString("{E89BCD56-30AD-40F5-B1C8-8B7683F440BD}");
const GUID kApplications = MiscUtils::ParseGUIDString("{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}");
// Goes into the head of a whole group set, whose records name their groups one by one.
const GUID kNoGuid{};

// Any other form is handled as IPv4 by the feedback code.
bool IsIP6Form(char form) { return form == 'B' || form == 'D' || form == 'H'; }

}  // namespace

CXSessionGroup::CXSessionGroup(ITrafDBOwner* engine)
    : IFlushable(engine), m_edges(std::make_unique<CEdgeTable>(engine->HomeNetworks(), engine->ConfigFile())) {
  m_meterDefs.Clear();
}

// RemoveIf hands back the monitors it took out, so each can be detached before it is destroyed.
// The flows go first, and no OnTerminate is sent for them.
CXSessionGroup::~CXSessionGroup() {
  ReleaseFlows();
  for (auto& m : m_monitors.RemoveIf([](const ISGMonitor&) { return true; })) m->DetachSite();
}

// The subscriptions have been offered pointers to these flows, so they are cleared before the
// flows are destroyed. Flows are freed by hand along the list, which is why next is read before
// Destroy; the table is cleared afterwards, its pointers being stale by then.
void CXSessionGroup::ReleaseFlows() {
  m_stabbers.clear();
  for (CXSessItem* flow = m_head; flow != nullptr;) {
    CXSessItem* next = flow->next;
    CXSessItem::Destroy(flow);
    flow = next;
  }
  m_head = m_tail = nullptr;
  m_mruCount = 0;
  m_flows.Clear();
}

// ---- Loading ---------------------------------------------------------------------------------------------

bool CXSessionGroup::LoadFromDB(sqlite3x::sqlite3_cursor& row) {
  const std::string guidText = row.getstring(1);
  if (!MiscUtils::ParseGUIDString(guidText, Guid)) {
    VELTLOG(ERROR) << "[SGLOAD] session group " << row.getstring(2) << ": SessionGUID \"" << guidText
                   << "\" is not a registry-form GUID; group not loaded";
    return false;
  }
  // Made again from the parsed GUID, so the text has one spelling however the row wrote it.
  // LoadTrackers queries with it and the feedback uses it as a key; m_guidKeyWord must be the hash
  // of exactly this text.
  GuidText = GUIDToString(Guid);
  m_guidKeyWord = veltor::KeyHashWord(GuidText.data(), GuidText.size());
  Name = row.getstring(2);
  Description = row.getstring(3);
  m_timeout = static_cast<uint32_t>(row.getint64(4));
  m_hiWater = static_cast<uint32_t>(row.getint64(5));
  m_loWater = static_cast<uint32_t>(row.getint64(6));
  // Seconds become whole minutes, rounded down: 300 gives 5, while 59 gives 0, which switches
  // running flow updates off.
  m_ageLimit = static_cast<uint32_t>(row.getint64(7) / 60);
  m_volumeCutoff = static_cast<uint32_t>(row.getint64(8));
  // The high water must be at least 10 and the low water strictly below it; 1000 and 1000 is
  // refused. Both are replaced even if one of them alone is bad, so the pair stays consistent, and
  // the group still loads.
  if (m_hiWater < 10 || m_loWater >= m_hiWater) {
    VELTLOG(ERROR) << "Invalid values for track hi/lo watermark " << Name << " Bad values lo=" << m_loWater
                   << " hi= " << m_hiWater;
    // The defaults, not 0: a high water of 0 would let state and terminate records create flows unbounded.
    m_hiWater = kDefaultHiWater;
    m_loWater = kDefaultLoWater;
  }
  VELTLOG(INFO) << "Successfully Loaded Session Group from config DB : " << Name;
  if (m_ageLimit == 0) VELTLOG(INFO) << "Active Tracking age limit is zero. Running flow updates disabled " << Name;
  return true;
}

bool CXSessionGroup::LoadTrackers(sqlite3x::sqlite3_connection& db) {
  sqlite3x::sqlite3_command cmd(db, " SELECT ItemGUID, SubItem, VarType  FROM VELTOR_CTL_COUNTERVARS  WHERE  ItemGUID = ?;");
  cmd.bind(1, GuidText);
  sqlite3x::sqlite3_cursor cur = cmd.executecursor();
  while (cur.step()) {
    const int64_t meter = cur.getint64(1);
    // The range is checked before the number is narrowed to int for SetType. A bad row is skipped
    // and the others still count.
    if (meter < 0 || meter >= CMeterDefs::kMaxMeters) {
      VELTLOG(WARN) << "[SGLOAD] " << Name << ": meter " << meter << " outside 0 to 31 ignored";
      continue;
    }
    m_meterDefs.SetType(static_cast<int>(meter), cur.getint(2));
  }
  m_trackers.LoadPolicies(db, GuidText, Owner->SessTrackerTCAs());
  // Dropped first, so that loading again with the setting turned off leaves no half-NAT object
  // behind.
  m_halfNat.reset();
  if (Owner->Config().m_bEnableHalfNAT) m_halfNat = std::make_unique<CHalfNAT>(Owner);
  return true;
}

bool CXSessionGroup::ReloadTCAs(sqlite3x::sqlite3_connection& db) {
  m_trackers.ReloadTCAs(db);
  return true;
}

// ---- The flow table and the list ------------------------------------------------------------------------

std::string_view CXSessionGroup::LookupKey(const char* key) {
  // The form fixes the stored length; a longer text must still find its flow.
  const size_t held = strnlen(key, 128);
  // A result of 0 gives no length to cut to, and the text is then used as it stands, up to 128
  // characters. If the form says 45 and the text has 50, the first 45 are looked up. The view
  // points into the caller's buffer.
  const size_t form = SessKeyLength(key);
  return std::string_view(key, form != 0 && form < held ? form : held);
}

// A plain lookup: it neither moves the flow to the head of the list nor counts a hit.
CXSessItem* CXSessionGroup::Find(const char* key) const {
  const std::string_view k = LookupKey(key);
  return m_flows.Find(KeyWord(k), k);
}

// The flow must not be linked at this point, since its old links are overwritten without telling
// its neighbours.
void CXSessionGroup::LinkHead(CXSessItem* flow) {
  flow->prev = nullptr;
  flow->next = m_head;
  if (m_head != nullptr) m_head->prev = flow;
  m_head = flow;
  if (m_tail == nullptr) m_tail = flow;
  ++m_mruCount;
}

void CXSessionGroup::LinkTail(CXSessItem* flow) {
  flow->next = nullptr;
  flow->prev = m_tail;
  if (m_tail != nullptr) m_tail->next = flow;
  m_tail = flow;
  if (m_head == nullptr) m_head = flow;
  ++m_mruCount;
}

// The flow must be linked. One with null links on both sides looks like the sole member of the
// list, so unlinking it twice would clear m_head and m_tail and lose the other flows.
void CXSessionGroup::Unlink(CXSessItem* flow) {
  (flow->prev != nullptr ? flow->prev->next : m_head) = flow->next;
  (flow->next != nullptr ? flow->next->prev : m_tail) = flow->prev;
  flow->next = flow->prev = nullptr;
  --m_mruCount;
}

// The table is asked first: if it does not hold this very flow, nothing is unlinked or freed. The
// word is computed anew from the stored key, so it has to equal the word the flow was inserted
// under. Destroy comes last because both earlier steps read the flow.
void CXSessionGroup::DeleteItem(CXSessItem* flow) {
  if (!m_flows.Erase(KeyWord({flow->Key(), flow->KeyLength()}), flow)) return;
  Unlink(flow);
  CXSessItem::Destroy(flow);
}

// ---- Record operations ----------------------------------------------------------------------------------

CXSessItem* CXSessionGroup::Update(const char* key, const int* meters, const long* values, size_t count,
                                   const timeval& t) {
  const std::string_view k = LookupKey(key);
  return UpdateKeyed(key, k, KeyWord(k), meters, values, count, t);
}

CXSessItem* CXSessionGroup::UpdateHashed(const char* key, uint32_t word, const int* meters, const long* values,
                                         size_t count, const timeval& t) {
  // The low byte of a word carries the key's length. For a text of 50 characters cut to 45, a word
  // ending in 0x32 does not fit 0x2D and is made again; a word of 0 means none was given. A word
  // that passes this test is used unchecked, so it must be made the way KeyWord makes it.
  const std::string_view k = LookupKey(key);
  // A word whose length byte is not the looked-up key's was made over other bytes (a cut or a NUL inside).
  if (word == 0 || (word & 0xFF) != (k.size() & 0xFF)) word = KeyWord(k);
  return UpdateKeyed(key, k, word, meters, values, count, t);
}

// The common path of both updates. It returns null when a new flow is refused or cannot be made,
// so callers must check the result; flows already in the table are updated however full it is.
CXSessItem* CXSessionGroup::UpdateKeyed(const char* key, std::string_view lookup, uint32_t word, const int* meters,
                                        const long* values, size_t count, const timeval& t) {
  // Set even when the flow is then refused. SetAuxKey falls back on this time for records that
  // carry none.
  m_lastUpdate = CVeltTime(t);
  CXSessItem* flow = m_flows.Find(word, lookup);
  if (flow != nullptr) {
    ++m_stats[kKeyHits];
  } else {
    // The test runs before the insert and uses a strict comparison, so the table can reach one
    // more than the mark: with a high water of 10 the eleventh flow still enters and the twelfth
    // is rejected.
    if (Owner->Config().m_nFlowMemcapPolicy != 0 && m_flows.size() > m_hiWater) {
      ++m_stats[kHiWaterRej];
      return nullptr;
    }
    flow = CXSessItem::Create(m_meterDefs, key);
    if (flow == nullptr) return nullptr;
    if (std::string_view(flow->Key(), flow->KeyLength()) != lookup) {
      // The item holds the looked-up text; one that did not could never be found again.
      VELTLOG(ERROR) << "SessGroup AllItems insert fail key=" << std::string(lookup)
                     << " stored as key=" << flow->Key();
      CXSessItem::Destroy(flow);
      return nullptr;
    }
    // Table and list are filled together. The feedback and OnNewFlow come before the record's
    // values are applied below, so a monitor sees the new flow without its first meters.
    m_flows.Insert(word, flow);
    LinkHead(flow);
    flow->flags |= kFlowCreated;
    ++m_stats[kNew];
    if (!Owner->Config().m_bDisableFlowTupleFeedback) CountNewFlow(flow->Key(), t);
    m_monitors.ForEach([&](ISGMonitor& m) { m.OnNewFlow(*flow); });
  }
  // A terminated flow stays where TerminateFlow put it. Late records still change its meters but
  // do not bring it back among the active flows at the head.
  if (!(flow->flags & kFlowTerminated) && m_head != flow) {
    Unlink(flow);
    LinkHead(flow);
  }
  // Terminate, SetState, SetAuxKey and UpdateDuration pass a count of 0 with null arrays to create
  // a bare flow; this test keeps those pointers from being read.
  if (count > 0) flow->Update(m_meterDefs, meters, values, count, t);
  for (CFlowStabber& s : m_stabbers) {
    s.Offer(flow);
    s.OnUpdate(t, *this, Owner->EngineNumber());
  }
  m_monitors.ForEach([&](ISGMonitor& m) { m.OnUpdate(*flow); });
  return flow;
}

CXSessItem* CXSessionGroup::UpdateWithDuration(const char* key, const int* meters, const long* values, size_t count,
                                               const timeval& t, const CVeltTime& first, const CVeltTime& last) {
  CXSessItem* flow = Update(key, meters, values, count, t);
  // Applied after Update, so the times given by the caller are the last to act on the window.
  if (flow != nullptr) flow->UpdateTimeWindow(first, last);
  return flow;
}

// Marks the flow and moves it behind the active ones, but leaves it in m_flows, so Find still
// returns it until DeleteItem is called.
void CXSessionGroup::TerminateFlow(CXSessItem* flow) {
  flow->flags |= kFlowTerminated;
  Unlink(flow);
  LinkTail(flow);
  ++m_stats[kTerminated];
  m_monitors.ForEach([&](ISGMonitor& m) { m.OnTerminate(*flow); });
}

void CXSessionGroup::Terminate(const timeval& t, const char* key) {
  CXSessItem* flow = Find(key);
  // The end of an unknown flow can still be recorded: a bare flow is made and terminated at once,
  // unless MayCreateUnbidden refuses or Update returns null.
  if (flow == nullptr && MayCreateUnbidden()) flow = Update(key, nullptr, nullptr, 0, t);
  if (flow != nullptr) TerminateFlow(flow);
}

// State bits add up over calls. A FIN from side A alone leaves the flow open; a FIN or RST from
// side Z, in the same record or a later one, then terminates it.
void CXSessionGroup::SetState(const char* key, const timeval& t, uint32_t state) {
  CXSessItem* flow = Find(key);
  if (flow == nullptr && MayCreateUnbidden()) flow = Update(key, nullptr, nullptr, 0, t);
  if (flow == nullptr) return;
  flow->flags |= static_cast<uint16_t>(state);
  const bool zClosed = flow->flags & (kFlowFinZ | kFlowRstZ);
  const bool aClosed = flow->flags & (kFlowFinA | kFlowRstA);
  if (zClosed && aClosed) TerminateFlow(flow);
}

bool CXSessionGroup::SetAuxKey(const char* key, const timeval& t, int index, const char* auxKey) {
  CXSessItem* flow = Find(key);
  if (flow == nullptr) {
    timeval at = t;
    // The record has no time of its own, so the flow is created at the time of the group's latest
    // update.
    if (at.tv_sec == 0) at = {m_lastUpdate.tv_sec, m_lastUpdate.tv_usec};
    flow = Update(key, nullptr, nullptr, 0, at);
    if (flow == nullptr) return false;
  }
  flow->SetAuxKey(index, auxKey);
  return true;
}

// For a known flow just the window changes, and it keeps its place in the list, unlike with
// UpdateWithDuration, which goes through Update.
bool CXSessionGroup::UpdateDuration(const char* key, const timeval& t, const CVeltTime& first, const CVeltTime& last) {
  CXSessItem* flow = Find(key);
  if (flow == nullptr) flow = Update(key, nullptr, nullptr, 0, t);
  if (flow == nullptr) return false;
  flow->UpdateTimeWindow(first, last);
  return true;
}

// ---- Flow-tuple feedback --------------------------------------------------------------------------------

void CXSessionGroup::CountNewFlow(const char* key, const timeval& t) { PushFlowFeedback(key, t, true); }
void CXSessionGroup::CountClosedFlow(const char* key, const timeval& t) { PushFlowFeedback(key, t, false); }

namespace {

// A key of the flow-tuple feedback with its hash word and its records' key field, made once however many of a
// group set's records use it: each record then takes the field whole, not a copy of the text's length.
struct FeedbackKey {
  // Borrowed, not copied, so the parser or string it points into must outlive the key.
  const char* text;
  size_t length;
  // Hashed over the whole text, even where field holds a shortened one.
  uint32_t word;
  char field[sizeof(PMS_COUNTER_GROUP_UPDATE_STAT::key)];  // the text cut to the field, then NULs
};

// The field starts zeroed and at most its size less one is copied, so it ends in a NUL whatever
// the length of the text.
FeedbackKey MakeFeedbackKey(const char* text, size_t length, uint32_t word) {
  FeedbackKey key{text, length, word, {}};
  std::memcpy(key.field, text, std::min(length, sizeof key.field - 1));
  return key;
}

FeedbackKey MakeFeedbackKey(const char* text) {
  const size_t length = strlen(text);
  return MakeFeedbackKey(text, length, veltor::KeyHashWord(text, length));
}

// Holds pointers to the group and the key, so both must live until WriteFeedbackGroupSet has run.
struct FeedbackUpdate {
  const GUID* group;
  const FeedbackKey* key;
  int meter;
};

constexpr size_t FeedbackGroupSetSize(size_t count) {
  return sizeof(PMS_PM_GROUPSET) + count * sizeof(PMS_COUNTER_GROUP_UPDATE_STAT);
}

// The group set of counter updates, written straight into `mem` (FeedbackGroupSetSize bytes); each record
// carries its key's hash word (PMS_KEYWORD_SET) when the key fits the record, so that the worker metering it
// hashes nothing.
void WriteFeedbackGroupSet(void* mem, const timeval& t, uint64_t value, const FeedbackUpdate* updates, size_t count) {
  constexpr size_t kRecord = sizeof(PMS_COUNTER_GROUP_UPDATE_STAT);
  const size_t size = FeedbackGroupSetSize(count);
  auto* set = static_cast<PMS_PM_GROUPSET*>(mem);
  set->head.msgtype = PM_PM_GROUPSET;
  // The size field has 16 bits, which limits how many records one set may hold.
  set->head.msgsize = static_cast<uint16_t>(size);
  set->head.keyhash = 0;
  set->head.flags = 0;
  set->head.tv = CVeltTime(t);
  CopyIID(set->head.guid, kNoGuid);
  set->reserved = 0;
  // One record serves the whole loop. Type, size, time and value stay the same, and the loop
  // replaces the rest before each copy into the set.
  PMS_COUNTER_GROUP_UPDATE_STAT rec{};
  rec.head.msgtype = PM_COUNTER_GROUP_UPDATE_STAT;
  rec.head.msgsize = static_cast<uint16_t>(kRecord);
  rec.head.tv = CVeltTime(t);
  rec.value = value;
  uint8_t* at = set->data;
  for (size_t i = 0; i < count; ++i, at += kRecord) {
    const FeedbackKey& key = *updates[i].key;
    CopyIID(rec.head.guid, *updates[i].group);
    rec.meter = updates[i].meter;
    rec.head.keyhash = PMSKeyWordHash(key.word);
    // A key cut to the record's field has a word of its whole text, which the cut key no longer matches.
    const bool fits = key.length < sizeof rec.key;
    // The full field is copied, padding included, so nothing of the previous, perhaps longer, key
    // is left in the reused record.
    std::memcpy(rec.key, key.field, sizeof rec.key);
    rec.head.flags = fits ? PMS_KEYWORD_SET : 0;
    rec.reserved = fits ? key.word : 0;
    std::memcpy(at, &rec, kRecord);
  }
}

}  // namespace

// Serves both opening and closing. The meters added only when opened is true get nothing on
// closing; the others get 1 when the flow opens and -1, as an unsigned 64-bit number, when it
// closes. A key that does not parse produces no records.
void CXSessionGroup::PushFlowFeedback(const char* key, const timeval& t, bool opened) {
  CSessKeyParser k;
  if (!k.Parse(key)) return;
  const GUID& hosts = IsIP6Form(k.form) ? kHosts6 : kHosts4;
  const char* service = k.LowerPortText();
  const FeedbackKey a = MakeFeedbackKey(k.ipa), z = MakeFeedbackKey(k.ipz);
  const FeedbackKey protocol = MakeFeedbackKey(k.protocol), port = MakeFeedbackKey(service);
  // The group's GUID text has its word from LoadFromDB; a group made otherwise (tests) hashes it here.
  const FeedbackKey group = m_guidKeyWord != 0 ? MakeFeedbackKey(GuidText.c_str(), GuidText.size(), m_guidKeyWord)
                                               : MakeFeedbackKey(GuidText.c_str());
  // Sized for the largest case, an opened IPv4 flow: four host records, one aggregate, two home or
  // outside, two protocol and two application make 11. Closing the same flow makes 7. Another add
  // needs a larger array, since the lambda does not check.
  FeedbackUpdate updates[11];
  size_t n = 0;
  auto add = [&](const GUID& g, const FeedbackKey& rkey, int meter) { updates[n++] = {&g, &rkey, meter}; };
  add(hosts, a, 4);
  if (opened) add(hosts, a, 13);
  add(hosts, z, 4);
  if (opened) add(hosts, z, 13);
  add(kAggregates, group, 2);
  if (!IsIP6Form(k.form)) {
    // With no home networks at hand both ends count as outside. IPv6 flows get neither record.
    const CHomeNetworks* home = Owner->HomeNetworks();
    for (const FeedbackKey* ip : {&a, &z})
      add(home != nullptr && home->IsHomeKey(ip->text) ? kHomeHosts : kOutsideHosts, *ip, 4);
  }
  add(kNetworkLayer, protocol, 2);
  if (opened) add(kNetworkLayer, protocol, 3);
  if (opened) add(kApplications, port, 4);
  add(kApplications, port, 7);
  // Written into the back end's open feedback batch: one queue push per batch (see CNBQueue).
  const uint64_t value = opened ? 1 : static_cast<uint64_t>(-1);
  const size_t size = FeedbackGroupSetSize(n);
  CNBQueue& feedback = Owner->Feedback();
  if (void* room = feedback.PackedRoom(static_cast<uint32_t>(size), t.tv_sec)) {
    WriteFeedbackGroupSet(room, t, value, updates, n);
  } else {
    // No batch for it (no memory): alone, behind what is packed; a failed allocation counts as a drop.
    auto* rec = static_cast<PMS_BASE*>(AllocPMS(size));
    if (rec != nullptr) WriteFeedbackGroupSet(rec, t, value, updates, n);
    feedback.SendPacked();
    feedback.TryPush(rec);
  }

  // Checked before the edges' key texts are made: edges are off unless the configuration turns them on.
  if (!opened || !Owner->Config().m_bEnableFlowEdges || m_edges == nullptr || !m_edges->Enabled()) return;
  // An edge has a direction, so each link is entered from both of its ends. This happens on
  // opening only, so closing a flow adds nothing.
  m_edges->AddEdge(kApplications, service, hosts, k.ipa);
  m_edges->AddEdge(kApplications, service, hosts, k.ipz);
  m_edges->AddEdge(hosts, k.ipa, kApplications, service);
  m_edges->AddEdge(hosts, k.ipz, kApplications, service);
  m_edges->AddEdge(hosts, k.ipa, hosts, k.ipz);
  m_edges->AddEdge(hosts, k.ipz, hosts, k.ipa);
  // 06 and 11 are TCP and UDP in hex. Their flows are already tied to an application by the port,
  // so the protocol edge is kept for the rest.
  if (strcmp(k.protocol, "06") != 0 && strcmp(k.protocol, "11") != 0) {
    m_edges->AddEdge(kNetworkLayer, k.protocol, hosts, k.ipz);
    m_edges->AddEdge(kNetworkLayer, k.protocol, hosts, k.ipa);
  }
}

// ---- Live subscriptions ---------------------------------------------------------------------------------

void CXSessionGroup::AddStabber(const std::string& pattern, void* context) {
  if (!CFlowStabber::PatternUsable(pattern)) {
    VELTLOG(WARN) << "FLOWSTABBER: refused pattern with blanks, \"|\" or control characters cg=" << GuidText
                  << " engine=" << Owner->InstanceId();
    return;
  }
  // A pattern added twice is held twice. PubContext is shared by the subscriptions, and the latest
  // accepted one sets it.
  m_stabbers.emplace_back(pattern);
  PubContext = context;
  VELTLOG(INFO) << "FLOWSTABBER: Subscribe real time request cg=" << " key=" << pattern
                << " total=" << m_stabbers.size() << " engine=" << Owner->InstanceId();
}

void CXSessionGroup::DelStabber(const std::string& pattern) {
  // An empty pattern removes every subscription; any other removes all entries equal to it,
  // including duplicates.
  std::erase_if(m_stabbers, [&](const CFlowStabber& s) { return pattern.empty() || s.Pattern() == pattern; });
  VELTLOG(INFO) << "FLOWSTABBER: Unsubscribe real time request cg=" << " total=" << m_stabbers.size()
                << " engine=" << Owner->InstanceId();
}

void CXSessionGroup::ClearStabbers() {
  VELTLOG(INFO) << "FLOWSTABBER: CLEAR existing stabbers count =" << m_stabbers.size()
                << " engine=" << Owner->InstanceId();
  m_stabbers.clear();
}

// ---- Notifications and monitors -------------------------------------------------------------------------

void CXSessionGroup::OnMetronome(long now, long tick, long interval) {
  m_monitors.ForEach([&](ISGMonitor& m) { m.OnMetronome(now, tick, interval); });
  m_trackers.OnMetronome(now, tick, interval);
}

void CXSessionGroup::OnStateMessage(const std::string& id, const std::string& text) {
  m_monitors.ForEach([&](ISGMonitor& m) { m.OnMessage(id, text); });
  m_trackers.OnStateMessage(id, text);
  // Null unless half-NAT was enabled when LoadTrackers ran.
  if (m_halfNat != nullptr) m_halfNat->OnStateMessage(id, text);
}

void CXSessionGroup::InstallLuaMonitor(std::unique_ptr<ISGMonitor> monitor) {
  // Attached before it joins the list, so the monitor has its site by the first callback.
  // Ownership passes to m_monitors.
  monitor->AttachSite(Owner);
  m_monitors.Add(std::move(monitor));
  VELTLOG(INFO) << "LUA SessionGroup  : INSTALL  " << Name;
}

void CXSessionGroup::UninstallLuaMonitor(const std::string& path) {
  m_monitors.RemoveIf([&](const ISGMonitor& m) { return m.IsSameSource(path); });
  // The path may belong to a tracker's script instead of a monitor, so the trackers are asked as
  // well; CXSTLua ignores a path that is not its own.
  m_trackers.UninstallFlowTracker(path);
  VELTLOG(INFO) << "LUA SessionGroup  : UNINSTALL  " << Name << "f =" << path;
}
