/*
 * Ranks the flows of a session group by a metric and sends the highest ones to a ZMQ socket at
 * every commit interval. A group flush runs BeginBatchUpdate, then UpdateItem per written flow,
 * then EndBatchUpdate, which merges the batch into the top list; Flush later drains that list
 * between a begin and an end envelope. Both lists are min-heaps, so the entry to give up next is
 * in front. The derived classes decide what a flow is worth through GetMetric, where 0 leaves it
 * out. Their Configure methods run the base Configure first and then read their own settings,
 * mostly from column 5 of the same policy row.
 */
#include "engine/sessions/SessTrackers.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "common/FlowKeys.h"
#include "common/ScopedTimeLog.h"
#include "common/StrTokenizer.h"
#include "common/TextUtils.h"
#include "common/Utf8Text.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "engine/metering/FlusherEnvelope.h"
#include "engine/metering/SessTrackerTCA.h"
#include "engine/sessions/SessItem.h"
#include "sdk/VeltorHash.h"

namespace {

// Hashes made in different batches are compared in EndBatchUpdate, so they must share one seed.
constexpr uint32_t kKeyHashSeed = 0x132B982;

// Min-heap on the metric: std::*_heap keep the largest in front under operator<, so compare reversed.
bool Above(const CXTopSessTracker::TOPPER_ITEM_T& a, const CXTopSessTracker::TOPPER_ITEM_T& b) {
  return a.metric > b.metric;
}

using Item = CXTopSessTracker::TOPPER_ITEM_T;

void PushHeap(std::vector<Item>& heap, Item&& item) {
  heap.push_back(std::move(item));
  std::push_heap(heap.begin(), heap.end(), Above);
}

// Takes the item with the smallest metric. The heap must not be empty, because back() is then
// undefined.
Item PopHeap(std::vector<Item>& heap) {
  std::pop_heap(heap.begin(), heap.end(), Above);
  Item item = std::move(heap.back());
  heap.pop_back();
  return item;
}

}  // namespace

// ---- The base ------------------------------------------------------------------------------------------

CXTopSessTracker::~CXTopSessTracker() = default;

// A flow without a bucket counts as 0, which UpdateItem treats as not tracked.
int64_t CXTopSessTracker::VolumeOf(const CXSessItem* flow) { return flow->HasBucket() ? flow->Volume() : 0; }

// Fields are stored before they are checked, so a rejected row still leaves its values in the
// tracker. Column 5 is kept as m_config and read again by the derived classes that have settings
// of their own.
bool CXTopSessTracker::Configure(sqlite3x::sqlite3_connection& db, sqlite3x::sqlite3_cursor& row) {
  m_policyId = static_cast<uint32_t>(row.getint64(0));
  m_name = row.getstring(2);
  m_commitSecs = static_cast<uint32_t>(row.getint64(3));
  m_count = static_cast<uint32_t>(row.getint64(4));
  m_config = row.getstring(5);
  // The interval must be whole minutes: 300 passes, 90 is rejected because 90 % 60 leaves 30. A
  // count of 0 would give a tracker that can hold no flow.
  if (m_count == 0 || m_commitSecs == 0 || m_commitSecs % 60 != 0) {
    VELTLOG(ERROR) << "Invalid params for FlowTracker " << m_name << " count = " << m_count << " flushfreq "
                   << m_commitSecs;
    return false;
  }
  return LoadTCAs(db);
}

// Appends to m_tcas, so a caller that wants a fresh set clears it first. The first alert that
// cannot be made or configured ends the loop; those loaded before it stay, and the result is still
// true, so a bad alert row does not make Configure fail.
bool CXTopSessTracker::LoadTCAs(sqlite3x::sqlite3_connection& db) {
  sqlite3x::sqlite3_command cmd(db,
                                " SELECT id, Name, HandlerCLSID, veltor_sess_tracker_policy_id, HiWater, FilterString, "
                                "       ConfigString, DisposalString, Priority   "
                                " FROM   VELTOR_ST_TCAS "
                                "    WHERE   veltor_sess_tracker_policy_id = ? ; ");
  cmd.bind(1, static_cast<long long>(m_policyId));
  sqlite3x::sqlite3_cursor cur = cmd.executecursor();
  while (cur.step()) {
    if (!m_tcaFactory) continue;
    std::unique_ptr<ISessTrackerTCA> tca = m_tcaFactory();
    if (tca == nullptr || !tca->Configure(db, cur)) {
      VELTLOG(ERROR) << "TCA : SQL Error initializing TCA ST, Alert will not fire ";
      return true;
    }
    m_tcas.push_back(std::move(tca));
  }
  VELTLOG(DEBUG) << "Sess Tracker TCA : Successfully configured [" << m_tcas.size() << "] policies  for " << m_name;
  return true;
}

bool CXTopSessTracker::ReloadTCAs(sqlite3x::sqlite3_connection& db) {
  sqlite3x::sqlite3_command retired(db,
                                    " SELECT COUNT(*)   FROM   VELTOR_ST_TCAS "
                                    "    WHERE  veltor_sess_tracker_policy_id = ? AND InEffect = 0; ");
  retired.bind(1, static_cast<long long>(m_policyId));
  const int c = retired.executeint();
  sqlite3x::sqlite3_command all(db, "SELECT COUNT(*) FROM VELTOR_ST_TCAS;");
  const int t = all.executeint();
  if (c != 0 || static_cast<size_t>(t) != m_tcas.size()) {
    // LoadTCAs appends, so without this the alerts already held would stand twice. The new objects
    // also start without whatever the old ones had gathered.
    m_tcas.clear();
    LoadTCAs(db);
  }
  return true;
}

// The alerts fill a list of their own record type, and the output takes the address of each
// record's head, the common form its other entries have.
bool CXTopSessTracker::CollectTCAAlerts(const timeval& t, std::vector<PMS_BASE*>& out) {
  std::vector<PMS_ALERT_UPDATE_TCA*> records;
  for (auto& tca : m_tcas) tca->CollectAlerts(t, records);
  for (PMS_ALERT_UPDATE_TCA* r : records) out.push_back(&r->head);
  return true;
}

void CXTopSessTracker::BeginBatchUpdate(const timeval&) { m_batch.clear(); }

// Keeps the batch at no more than m_count entries. A full batch gives up its smallest entry only
// for a strictly larger metric: with a count of 3 and metrics 5, 8 and 9 held, a flow of 5 stays
// out, while a flow of 7 pushes out the 5. On a tie the entry already held wins.
void CXTopSessTracker::UpdateItem(CXSessItem* flow) {
  const int64_t m = GetMetric(flow);
  if (m == 0) return;
  bool insert = m_count != 0;
  if (insert && m_batch.size() >= m_count) {
    if (m_batch.front().metric >= m) {
      insert = false;
    } else {
      std::pop_heap(m_batch.begin(), m_batch.end(), Above);
      m_batch.pop_back();
    }
  }
  if (insert) {
    // The item holds its own copies of the key and the other texts, so it stays valid after the
    // flow is destroyed.
    Item item;
    item.metric = m;
    item.key.assign(flow->Key(), flow->KeyLength());
    item.keyHash = veltor::MurmurHash2(item.key.data(), item.key.size(), kKeyHashSeed);
    item.window = flow->window;
    char aux[CXSessItem::kAuxKeysBuffer];
    item.aux = flow->GetAuxKeys(aux, 2);
    PushHeap(m_batch, std::move(item));
  }
  // Outside the insert branch on purpose of reach: a flow too small for the batch, or any flow
  // when m_count is 0, is still shown to the alerts, provided its metric is not 0.
  for (auto& tca : m_tcas) tca->OnFlow(flow, m);
}

// Merges the batch into m_top, keeping m_count entries. Example with a count of 3, batch A=50 and
// B=20, top list A=40, C=30, D=10: the top list is popped smallest first, so D fills the free
// third place, C then replaces D as the smallest, and A=40 is dropped because the batch holds A at
// 50. The result is A=50, C=30, B=20.
void CXTopSessTracker::EndBatchUpdate() {
  // The smallest batch metric of each flow; keyed by hash and text so that two keys sharing a hash stay
  // apart. The merge works on pointers so that the keys the map views never move before it is done.
  std::sort(m_batch.begin(), m_batch.end(), [](const Item& a, const Item& b) { return a.metric < b.metric; });
  std::map<std::pair<uint32_t, std::string_view>, int64_t> newest;
  for (const Item& b : m_batch) newest.try_emplace({b.keyHash, b.key}, b.metric);
  auto above = [](const Item* a, const Item* b) { return a->metric > b->metric; };
  std::vector<Item*> merged;
  merged.reserve(m_batch.size() + m_top.size());
  for (Item& b : m_batch) merged.push_back(&b);  // ascending: already a min-heap
  std::vector<Item> kept;
  // merged holds pointers into kept, so kept must not grow by reallocation. Each pass pops one
  // entry of m_top and keeps at most one, so its starting size is enough.
  kept.reserve(m_top.size());
  while (!m_top.empty()) {
    Item t = PopHeap(m_top);
    const auto it = newest.find({t.keyHash, t.key});
    if (it != newest.end() && t.metric <= it->second) continue;  // the batch's newer entry replaces it
    // While there is room any remaining entry is taken. After that it has to beat the smallest one
    // strictly, so on a tie the entry already merged stays, which favours the batch. With m_count
    // 0 both lists are empty and the empty check guards front().
    if (merged.size() < m_count) {
      kept.push_back(std::move(t));
      merged.push_back(&kept.back());
      std::push_heap(merged.begin(), merged.end(), above);
    } else if (!merged.empty() && t.metric > merged.front()->metric) {
      std::pop_heap(merged.begin(), merged.end(), above);
      kept.push_back(std::move(t));
      // pop_heap has moved the pointer to the smallest item to the back. It is overwritten in
      // place, and push_heap then restores the order; the displaced item itself stays behind in
      // kept or m_batch and is dropped at the end.
      merged.back() = &kept.back();
      std::push_heap(merged.begin(), merged.end(), above);
    }
  }
  std::vector<Item> top;
  top.reserve(merged.size());
  for (Item* item : merged) top.push_back(std::move(*item));
  std::make_heap(top.begin(), top.end(), Above);
  m_top = std::move(top);
  m_batch.clear();
}

// Sends one block and leaves m_top empty for the next interval. m_lastFlush is set before the
// first send, so if a send throws, the tracker comes due again only after a further m_commitSecs.
// The entries not yet popped then remain in m_top.
bool CXTopSessTracker::Flush(const std::string& groupGuid, void* socket, const timeval& t) {
  CScopedTimeLog timer("SessTracker FZMQ[" + m_name + "] ");
  // The flush time, not the wall clock: an import of an older capture must still come due at its slices.
  m_lastFlush = t;
  VELTLOG(DEBUG) << "Flushing Tracker " << m_policyId << " to ZMQ Flusher ";
  // m_msg is refilled for each envelope, so a pointer taken from one StartEnvelope call must not
  // be used after the next.
  auto* begin = veltor::metering::StartEnvelope(m_msg, FLUSHER::Message::BEGIN_IPF_TRACK_FLUSH).mutable_begin_ipf_track_flush();
  begin->set_guid(groupGuid);
  begin->set_tracker_id(m_policyId);
  begin->set_tracker_name(m_name);
  veltor::metering::SendEnvelope(socket, m_msg);
  // Read before the loop drains the heap, since the ranks count down from it: with 3 flows, i = 0,
  // 1, 2 gives ranks 3, 2, 1, and the largest metric goes last with rank 1.
  const size_t n = m_top.size();
  for (size_t i = 0; !m_top.empty(); ++i) {
    Item item = PopHeap(m_top);
    auto* f = veltor::metering::StartEnvelope(m_msg, FLUSHER::Message::IPF_TRACK_FLUSH).mutable_ipf_track_flush();
    f->set_timestamp(t.tv_sec);
    f->set_rank(static_cast<int64_t>(n - i));
    veltor::text::AssignUtf8Text(*f->mutable_key(), item.key);
    f->set_value(item.metric);
    f->set_start_time(item.window.from.tv_sec);
    f->set_last_time(item.window.to.tv_sec);
    veltor::text::AssignUtf8Text(*f->mutable_flow_tag(), item.aux);
    veltor::metering::SendEnvelope(socket, m_msg);
  }
  auto* end = veltor::metering::StartEnvelope(m_msg, FLUSHER::Message::END_IPF_TRACK_FLUSH).mutable_end_ipf_track_flush();
  end->set_guid(groupGuid);
  end->set_tracker_id(m_policyId);
  end->set_tracker_name(m_name);
  veltor::metering::SendEnvelope(socket, m_msg);
  VELTLOG(DEBUG) << "Flush Toppers: " << "Session Tracker Flushed : " << m_name << " flows = " << n;
  return true;
}

// ---- Duration, filter-fail, home networks ----------------------------------------------------------------

int64_t CXSTDuration::GetMetric(CXSessItem* flow) {
  // Only the seconds fields are compared, fractions are ignored: a flow from 100.1 to 100.9 gives
  // 0 and is not ranked, while one from 100.9 to 101.1 gives 1.
  return static_cast<uint32_t>(flow->window.to.tv_sec - flow->window.from.tv_sec);
}

// The keys do not come from this tracker's own row. They are gathered from the ConfigString of the
// policy rows with the class id below, whichever session group those belong to. With no such rows
// m_keys stays empty, and GetMetric then returns the volume of any flow that has a bucket.
bool CXSTFilterFail::Configure(sqlite3x::sqlite3_connection& db, sqlite3x::sqlite3_cursor& row) {
  if (!CXTopSessTracker::Configure(db, row)) return false;
  try {
    sqlite3x::sqlite3_command cmd(db, " SELECT TrackerCLSID,ConfigString  FROM   VELTOR_SESS_TRACKER_POLICIES "
                                      " WHERE  TrackerCLSID = ? ;");
    cmd.bind(1, std::string("{00000000-0000-0000-0000-000000000004}"));
    sqlite3x::sqlite3_cursor cur = cmd.executecursor();
    while (cur.step()) {
      const std::string list = cur.getstring(1);
      if (list.empty()) continue;
      StrTokenizer pieces(list.c_str(), ",");
      for (size_t i = 0; i < pieces.GetCount(); ++i) m_keys.emplace(pieces.GetToken(i));
    }
  } catch (const sqlite3x::database_error& e) {
    VELTLOG(ERROR) << "SQL Error initing HOME NET sess tracker " << Name() << " err " << e.what();
    return false;
  }
  return true;
}

int64_t CXSTFilterFail::GetMetric(CXSessItem* flow) {
  if (!flow->HasBucket()) return 0;
  CSessKeyParser p;
  p.Parse(flow->Key());
  // One listed part is enough to leave the flow out. The comparison is on the exact text, and the
  // protocol is not looked at. The set's transparent comparator finds a string_view without
  // building a string.
  for (const char* part : {p.ipa, p.porta, p.ipz, p.portz})
    if (m_keys.find(std::string_view(part)) != m_keys.end()) return 0;
  return flow->Volume();
}

CXSTHomeNets::Mode CXSTHomeNets::ModeOf(std::string_view w) {
  if (w == "IN") return kIn;
  if (w == "OUT") return kOut;
  if (w == "LOCAL") return kLocal;
  if (w == "INPAY" || w == "INPAYLOAD") return kInPayload;
  if (w == "OUTPAY" || w == "OUTPAYLOAD") return kOutPayload;
  return kNone;
}

// m_mode is set only once the word is known to be valid. Until then it stays kNone, for which
// GetMetric gives 0, so a rejected tracker ranks nothing.
bool CXSTHomeNets::Configure(sqlite3x::sqlite3_connection& db, sqlite3x::sqlite3_cursor& row) {
  if (!CXTopSessTracker::Configure(db, row)) return false;
  const std::string word = row.getstring(5);
  const Mode mode = ModeOf(word);
  if (mode == kNone) {
    VELTLOG(ERROR) << "Sess Tracker (HOME NETS) invalid ConfigString. Expecting IN or OUT (note case)" << Name();
    return false;
  }
  m_mode = mode;
  return LoadHomeNets(db);
}

// A constructor cannot report failure by a result: an unknown word is logged and leaves kNone,
// Configure may still succeed, and GetMetric gives 0 for every flow.
CXSTHomeNetsSimple::CXSTHomeNetsSimple(const char* word) {
  m_mode = ModeOf(word);
  if (m_mode == kNone)
    VELTLOG(ERROR) << "Invalid config string for HOMENET, expecting IN,OUT,LOCAL,INPAYLOAD,INPAY,etc" << word;
}

// Goes past CXSTHomeNets::Configure, which would read a mode word from column 5. CXSTPair hands
// the same row to its key filter, which expects its key list in that column.
bool CXSTHomeNetsSimple::Configure(sqlite3x::sqlite3_connection& db, sqlite3x::sqlite3_cursor& row) {
  return CXTopSessTracker::Configure(db, row) && LoadHomeNets(db);
}

bool CXSTHomeNets::LoadHomeNets(sqlite3x::sqlite3_connection& db) {
  try {
    sqlite3x::sqlite3_command cmd(db, " SELECT Af,Prefix, Mask  FROM   VELTOR_HOME_NETWORKS  WHERE  Af = ? ;");
    cmd.bind(1, std::string("IPv4"));
    sqlite3x::sqlite3_cursor cur = cmd.executecursor();
    while (cur.step()) {
      Net net{};
      MiscUtils::IP4ToArr(cur.getstring(1), net.prefix);
      MiscUtils::IP4ToArr(cur.getstring(2), net.mask);
      m_nets.push_back(net);
    }
  } catch (const sqlite3x::database_error& e) {
    VELTLOG(ERROR) << "SQL Error initing HOME NET sess tracker " << Name() << " err " << e.what();
    return false;
  }
  // Without a network no address could be a home address and every metric would be 0, so an empty
  // table counts as a failed configuration.
  if (m_nets.empty()) {
    VELTLOG(ERROR) << "Unable to find any home nets in VELTOR_HOME_NETWORKS while loading tracker :  " << Name();
    return false;
  }
  return true;
}

namespace {
// Any other character counts as 0, so malformed text is not reported to the caller.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}
}  // namespace

// Reads byte i from characters 3i and 3i+1, skipping the separators: "C0.A8.01.05" becomes 192,
// 168, 1, 5. The last character read is number 10, hence the demand for 11 characters; a shorter
// or empty part is not a home address.
bool CXSTHomeNets::IsHomeAddress(const char* a) const {
  if (strnlen(a, 11) < 11) return false;
  unsigned char addr[4];
  for (int i = 0; i < 4; ++i) addr[i] = static_cast<unsigned char>(HexDigit(a[3 * i]) * 16 + HexDigit(a[3 * i + 1]));
  for (const Net& n : m_nets)
    if (MiscUtils::MatchSubnet(addr, n.prefix, n.mask)) return true;
  return false;
}

int64_t CXSTHomeNets::GetMetric(CXSessItem* flow) {
  if (!flow->HasBucket() || m_mode == kNone) return 0;
  CSessKeyParser p;
  p.Parse(flow->Key());
  const bool a = IsHomeAddress(p.ipa);
  const bool z = IsHomeAddress(p.ipz);
  // Traffic between two home addresses counts in kLocal mode alone, and there in both directions:
  // meters of 700 and 300 give 1000. The other modes skip it, as it neither enters nor leaves.
  if (a && z) return m_mode == kLocal ? flow->Meter(0) + flow->Meter(1) : 0;
  // The case of two home addresses has returned above, so equal here means that neither side is
  // home.
  if (a == z) return 0;
  // a: the A side is home, so A to Z (meter 0, payload 4) leaves and Z to A (meter 1, payload 5) enters.
  switch (m_mode) {
    case kIn: return flow->Meter(a ? 1 : 0);
    case kOut: return flow->Meter(a ? 0 : 1);
    case kInPayload: return flow->Meter(a ? 5 : 4);
    case kOutPayload: return flow->Meter(a ? 4 : 5);
    default: return 0;
  }
}

// ---- Key filters ---------------------------------------------------------------------------------------

bool CXSTKeyFilter::Configure(sqlite3x::sqlite3_connection& db, sqlite3x::sqlite3_cursor& row) {
  if (!CXTopSessTracker::Configure(db, row)) return false;
  std::string list = row.getstring(5);
  if (!list.empty()) {
    // FullMatch needs the whole text to be one key, such as "0A.01.01.01_00000002". A list of
    // interface keys, or one behind "NOT ", therefore goes on to the list code and ends up in
    // m_ranges.
    static const RE2 kInterfaceKey(R"(([[:xdigit:]]{2}\.){3}[[:xdigit:]]{2}_[[:xdigit:]]{8})");
    if (RE2::FullMatch(list, kInterfaceKey)) {
      m_interfaceKey = list;
      return true;
    }
    // The prefix is matched exactly, at the very start, and turns the result of the whole list,
    // not of its first piece.
    if (list.rfind("NOT ", 0) == 0) {
      m_invert = true;
      list.erase(0, 4);
    }
    StrTokenizer pieces(list.c_str(), ",");
    for (size_t i = 0; i < pieces.GetCount(); ++i) {
      const std::string piece = pieces.GetToken(i);
      if (piece.find('~') == std::string::npos) {
        m_ranges.insert(CKeyRange{piece, {}, false});
        continue;
      }
      StrTokenizer ends(piece.c_str(), "~");
      if (ends.GetCount() != 2) {
        VELTLOG(ERROR) << "Sess Tracker (Key Filter) Range not in correct format"
                       << " (expecting 0A.01.01.01~0A.01.01.02" << Name();
        return false;
      }
      m_ranges.insert(CKeyRange{ends.GetToken(0), ends.GetToken(1), false});
    }
  }
  // Also reached when column 5 is empty. The interface-key form has already returned and may leave
  // m_ranges empty.
  if (m_ranges.empty()) {
    VELTLOG(WARN) << "Sess Tracker (Key Filter) has no keys or key ranges specified " << Name();
    return false;
  }
  return true;
}

bool CXSTKeyFilter::Lookup(std::string_view part) const {
  // An empty part (one the key's form lacks) would equal every entry over the shorter length.
  return !part.empty() && m_ranges.find(part) != m_ranges.end();
}

// With an interface key set nothing else of the flow is compared. Otherwise the ports, addresses
// and protocol are tried first, then the router joined with either interface, then the first aux
// key of set 0; the first hit ends the search.
bool CXSTKeyFilter::FlowMatches(CXSessItem* flow) const {
  CSessKeyParser p;
  p.Parse(flow->Key());
  char composed[64];
  const bool hasRouter = p.router[0] != '\0';
  if (!m_interfaceKey.empty()) {
    if (!hasRouter) return false;
    snprintf(composed, sizeof composed, "%s_%s", p.router, p.ifin);
    if (m_interfaceKey == composed) return true;
    // Keeps the router and underscore and swaps the interface: the router's 11 characters and the
    // underscore make 12, so "0A.01.01.01_00000002" becomes "0A.01.01.01_00000005". The min keeps
    // the write inside the text when it is shorter than that.
    snprintf(composed + std::min<size_t>(12, strlen(composed)), sizeof composed - 12, "%s", p.ifout);
    return m_interfaceKey == composed;
  }
  for (const char* part : {p.porta, p.portz, p.ipa, p.ipz, p.protocol})
    if (Lookup(part)) return true;
  // An all-zero router address is passed over, so no list entry can match through it.
  if (hasRouter && strcmp(p.router, "00.00.00.00") != 0) {
    snprintf(composed, sizeof composed, "%s_%s", p.router, p.ifin);
    if (Lookup(composed)) return true;
    snprintf(composed + std::min<size_t>(12, strlen(composed)), sizeof composed - 12, "%s", p.ifout);
    if (Lookup(composed)) return true;
  }
  return flow->HasAuxKeySet(0) && Lookup(flow->FirstAuxKey(0));
}

// Two inversions can meet here, m_invert from the list's "NOT " and the FlowMatches override of
// CXSTKeyInvFilter. They cancel out: with both, a flow that is in the list is counted again.
int64_t CXSTKeyFilter::GetMetric(CXSessItem* flow) {
  bool m = FlowMatches(flow);
  if (m_invert) m = !m;
  return m ? VolumeOf(flow) : 0;
}

// ---- Range volume --------------------------------------------------------------------------------------

bool CXSTRangeVolume::Configure(sqlite3x::sqlite3_connection& db, sqlite3x::sqlite3_cursor& row) {
  if (!CXTopSessTracker::Configure(db, row)) return false;
  const std::string text = row.getstring(5);
  if (text.empty()) {
    VELTLOG(ERROR) << "Sess Tracker (Range Volume) has no ranges specified " << Name();
    return false;
  }
  StrTokenizer pieces(text.c_str(), ",");
  if (pieces.GetCount() != 3) {
    VELTLOG(ERROR) << "Range volume not in correct format " << text;
    VELTLOG(ERROR) << "Use (lower|higher,r1,r2) Eg: lower,100,500 ";
    return false;
  }
  // Any first word other than "higher" selects the lower ranking.
  m_higher = strcmp(pieces.GetToken(0), "higher") == 0;
  // strtol gives 0 for text without digits, so "lower,x,y" yields 0 and 0 and fails the comparison
  // below.
  m_low = static_cast<int32_t>(strtol(pieces.GetToken(1), nullptr, 10));
  m_high = static_cast<int32_t>(strtol(pieces.GetToken(2), nullptr, 10));
  if (m_high > m_low) {
    VELTLOG(DEBUG) << "Successfully configured tracker " << (m_higher ? 1 : 0) << " with " << text;
    return true;
  }
  VELTLOG(ERROR) << "Range volumes not right (min is >= max) or not numbers " << text;
  return false;
}

// Both bounds are included. Because the heaps keep the largest metrics, negating ranks small
// volumes first: for "lower,100,500", volumes 120 and 400 become -120 and -400, and -120 wins.
// Flush sends the negative number as the value.
int64_t CXSTRangeVolume::GetMetric(CXSessItem* flow) {
  const int64_t a = VolumeOf(flow);
  if (a < m_low || a > m_high) return 0;
  return m_higher ? a : -a;
}

// ---- Pair, roguelist, script ---------------------------------------------------------------------------

bool CXSTPair::Configure(sqlite3x::sqlite3_connection& db, sqlite3x::sqlite3_cursor& row) {
  if (!CXTopSessTracker::Configure(db, row)) return false;
  if (!m_filter->Configure(db, row)) return false;
  return m_first->Configure(db, row);
}

int64_t CXSTPair::GetMetric(CXSessItem* flow) {
  // The filter answers with a volume, so a selected flow without bytes is dropped too, even if the
  // first tracker would rank it by something else.
  if (m_filter->GetMetric(flow) < 1) return 0;
  return m_first->GetMetric(flow);
}

// With every metric equal, ties decide: UpdateItem keeps the first m_count flows of a batch, and
// the merge prefers the batch to older entries.
int64_t CXSTRoguelist::GetMetric(CXSessItem* flow) { return flow->HasAuxKeySet(2) ? 1 : 0; }

CXSTLua::~CXSTLua() {
  if (m_script != nullptr) m_script->DetachSite();
}

// Gives back a script meant for another tracker, so the caller still owns it and can offer it
// elsewhere. A null result for a real script means it was taken.
std::unique_ptr<IFlowTrackerScript> CXSTLua::InstallFlowTracker(std::unique_ptr<IFlowTrackerScript> script) {
  if (script == nullptr || !script->IsSameSource(ConfigString())) return script;
  // A newer load of the same script replaces the one attached; the old one is no longer called.
  if (m_script != nullptr) m_script->DetachSite();
  m_script = std::move(script);
  return nullptr;
}

void CXSTLua::UninstallFlowTracker(const std::string& path) {
  if (m_script == nullptr || !m_script->IsSameSource(path)) return;
  m_script->DetachSite();
  m_script.reset();
}

// Without a script GetMetric gives 0 and nothing can enter the batch, so there is nothing to
// prepare. Otherwise the script hears of the flush before it is asked for a metric, and
// EndBatchUpdate tells it of the end after the merge.
void CXSTLua::BeginBatchUpdate(const timeval& t) {
  if (m_script == nullptr) return;
  m_script->OnBeginFlush(t.tv_sec);
  CXTopSessTracker::BeginBatchUpdate(t);
}

void CXSTLua::EndBatchUpdate() {
  if (m_script == nullptr) return;
  CXTopSessTracker::EndBatchUpdate();
  m_script->OnEndFlush();
}

void CXSTLua::OnMetronome(int64_t a, int64_t b, int64_t c) {
  if (m_script != nullptr) m_script->OnMetronome(a, b, c);
}

void CXSTLua::OnStateMessage(const std::string& id, const std::string& text) {
  if (m_script != nullptr) m_script->OnMessage(id, text);
}

int64_t CXSTLua::GetMetric(CXSessItem* flow) {
  if (m_script == nullptr) return 0;
  // The cast puts the metric in the signed 32-bit range, whatever the script returns. As
  // elsewhere, 0 leaves the flow out.
  return static_cast<int32_t>(m_script->GetMetric(flow));
}
