#include "hub/queries/QSessionTracker.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/FileUtils.h"
#include "common/FlowKeys.h"
#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "hub/queries/TopperTables.h"
#include "idl/PBufUtils.h"

namespace {

struct Candidate {
  std::string key;
  const std::string* probe;  // into the run's probe list, which outlives the candidates
  int64_t value, start, last;
  std::string flowTag;
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The rows of one run of one instance: the keys already taken and the heap of the best, smallest on top.
class Selection {
 public:
  // The heap grows with the rows taken: a request's count says how many may be kept, not how many there are.
  explicit Selection(int64_t keep) : m_keep(static_cast<size_t>(keep)) {}

  // A row is taken only when its key has not been and its value beats the threshold; what is refused costs no
  // allocation.
  void Offer(std::string_view key, int64_t value, int64_t start, int64_t last, std::string_view flowTag,
             const std::string* probe) {
    if (value <= m_threshold || m_seen.find(key) != m_seen.end()) return;
    m_seen.emplace(key);
    m_heap.push_back(Candidate{std::string(key), probe, value, start, last, std::string(flowTag)});
    std::push_heap(m_heap.begin(), m_heap.end(), Greater);
    if (m_heap.size() <= m_keep) return;
    std::pop_heap(m_heap.begin(), m_heap.end(), Greater);
    m_threshold = m_heap.back().value;
    m_heap.pop_back();
  }
  // The kept candidates, largest first.
  std::vector<Candidate> Take() {
    std::sort_heap(m_heap.begin(), m_heap.end(), Greater);
    return std::move(m_heap);
  }

 private:
  static bool Greater(const Candidate& a, const Candidate& b) { return a.value > b.value; }

  size_t m_keep;
  int64_t m_threshold = 0;
  std::unordered_set<std::string, TextHash, std::equal_to<>> m_seen;
  std::vector<Candidate> m_heap;
};

std::string_view Text(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  if (text == nullptr) return {};
  return {text, static_cast<size_t>(sqlite3_column_bytes(stmt, column))};
}

void SetKey(VRP::KeyT& key, const char* text) { key.set_key(text); }

void Fill(VRP::SessionT& s, const Candidate& c, CSessKeyParser& parser) {
  parser.Parse(c.key.c_str());
  s.set_session_key(c.key);
  s.set_session_id("0.0.0");
  VRP::TimeInterval* window = s.mutable_time_interval();
  window->mutable_from()->set_tv_sec(c.start);
  window->mutable_from()->set_tv_usec(0);
  window->mutable_to()->set_tv_sec(c.last);
  window->mutable_to()->set_tv_usec(0);
  SetKey(*s.mutable_source_ip(), parser.ipa);
  SetKey(*s.mutable_source_port(), parser.porta);
  SetKey(*s.mutable_dest_ip(), parser.ipz);
  SetKey(*s.mutable_dest_port(), parser.portz);
  SetKey(*s.mutable_protocol(), parser.protocol);
  if (*parser.router != '\0') {
    SetKey(*s.mutable_nf_routerid(), parser.router);
    s.mutable_nf_ifindex_in()->set_key(std::string(parser.router) + "_" + parser.ifin);
    s.mutable_nf_ifindex_out()->set_key(std::string(parser.router) + "_" + parser.ifout);
  }
  s.set_tags(c.flowTag);
  s.set_tracker_statval(c.value);
  s.set_probe_id(*c.probe);
}

}  // namespace

CQSessionTracker::CQSessionTracker(const VRP::Message& request, const std::string& configFile, int32_t instance,
                                   int32_t instances)
    : CSessionQueryBase(request, configFile, instance, instances), m_req(request.session_tracker_request()) {}

std::string CQSessionTracker::TrackerTable(int64_t tracker) {
  const auto n = static_cast<uint32_t>(tracker);
  char name[32];
  snprintf(name, sizeof name, n <= 0xFF ? "TRACKERS_%02X" : "TRACKERS_%03X", n);
  return name;
}

int32_t CQSessionTracker::TrackerIdForName(const std::string& name) const {
  sqlite3x::sqlite3_connection con;
  veltor::queries::OpenSliceFile(con, csConfigDB);
  sqlite3x::sqlite3_command cmd(con, "SELECT ID FROM VELTOR_SESS_TRACKER_POLICIES WHERE TRACKERNAME = ?;");
  cmd.bind(1, name);
  sqlite3x::sqlite3_cursor rows = cmd.executecursor();
  int32_t id = -1;
  while (rows.step()) id = static_cast<int32_t>(rows.getint64(0));
  return id;
}

void CQSessionTracker::operator()() {
  CScopedTimeLog timer("Thr-Task - QueryTracker ");
  std::string table;
  if (m_req.has_tracker_id()) {
    table = TrackerTable(m_req.tracker_id());
  } else if (m_req.has_tracker_name()) {
    const int32_t id = TrackerIdForName(m_req.tracker_name());
    if (id == -1) {
      VELTLOG(WARN) << "QueryTracker Cannot find tracker with name [" << m_req.tracker_name() << "]";
      return;
    }
    table = TrackerTable(id);
  } else {
    throw std::domain_error("QueryTracker: Need tracker_id or tracker_name");
  }

  const CVeltTimeWindow window = CPBufUtils::ToTimewin(m_req.time_interval());
  const std::string where = " WHERE LastTS BETWEEN ? AND ? ORDER BY BucketTS DESC;";
  const std::string withTags = "SELECT SessionKey, StatVal, BucketTS, StartTS, LastTS, FlowTag FROM " + table + where;
  const std::string withoutTags = "SELECT SessionKey, StatVal, BucketTS, StartTS, LastTS FROM " + table + where;
  // N + 1 of the request, where neither a negative count nor a huge one can overflow.
  const int64_t keep = std::clamp<int64_t>(m_req.maxitems(), -1, std::numeric_limits<int32_t>::max() - 1) + 1;

  Selection selection(keep);
  std::vector<std::string> probes;  // one per store read, so candidates point at their store's probe
  try {
    const SliceList stores = DBFilesForInterval(window, m_req.session_group());
    probes.reserve(stores.size());
    for (const auto& [sliceId, dir] : stores) {
      const std::string file = dir + "/0.trki";
      if (!PathMatchesProbe(*pProbeFilter, file)) continue;
      // A layer that never had this group's trackers flushed has no file: no rows, like a missing table.
      if (!MiscUtils::ValidFile(file)) continue;
      const std::string& probe = probes.emplace_back(ProbeOfPath(file));
      sqlite3x::sqlite3_connection con;
      // This thread's alone, so without SQLite's mutexes; read through a mapping rather than a copy per page.
      con.open(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
      con.setbusytimeout(kSliceBusyMs);
      con.executenonquery("PRAGMA mmap_size = 268435456;");
      sqlite3x::sqlite3_transaction trans(con);  // a read snapshot, rolled back
      if (!veltor::queries::HasTable(con, table)) continue;
      // Tables of older stores have no FlowTag column.
      std::unique_ptr<sqlite3x::sqlite3_command> cmd;
      bool tags = true;
      try {
        cmd = std::make_unique<sqlite3x::sqlite3_command>(con, withTags);
      } catch (const std::exception&) {
        tags = false;
        cmd = std::make_unique<sqlite3x::sqlite3_command>(con, withoutTags);
      }
      cmd->bind(1, static_cast<long long>(window.from.tv_sec));
      cmd->bind(2, static_cast<long long>(window.to.tv_sec));
      sqlite3_stmt* stmt = cmd->handle();
      int rc;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        selection.Offer(Text(stmt, 0), sqlite3_column_int64(stmt, 1), sqlite3_column_int64(stmt, 3),
                        sqlite3_column_int64(stmt, 4), tags ? Text(stmt, 5) : std::string_view(), &probe);
      if (rc != SQLITE_DONE) throw std::runtime_error(file + ": " + sqlite3_errmsg(con.db()));
    }
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "QueryTracker Error :  " << e.what();
    throw std::domain_error(std::string("Error getting trackers by id ") + e.what());
  }

  msgResponse.set_command(VRP::Message::SESSION_TRACKER_RESPONSE);
  VRP::SessionTrackerResponse* resp = msgResponse.mutable_session_tracker_response();
  resp->set_session_group(m_req.session_group());
  resp->set_spare_4(0);
  CSessKeyParser parser;
  for (const Candidate& c : selection.Take()) Fill(*resp->add_sessions(), c, parser);
  if (m_req.resolve_keys()) ResolveSessionLabels(*resp->mutable_sessions());
}

void CQSessionTracker::RunTask() {
  try {
    (*this)();
  } catch (const std::exception& e) {
    csErrorText = std::string("stracker exception: ") + e.what();
  }
}

void CQSessionTracker::reduce_to(VRP::Message& reply) {
  reply.set_command(VRP::Message::SESSION_TRACKER_RESPONSE);
  VRP::SessionTrackerResponse* out = reply.mutable_session_tracker_response();
  out->set_session_group(msgResponse.session_tracker_response().session_group());
  out->set_spare_4(0);
  // This instance's sessions ahead of those already merged, then largest first; equal values keep that order.
  google::protobuf::RepeatedPtrField<VRP::SessionT> merged(msgResponse.session_tracker_response().sessions());
  for (VRP::SessionT& s : *out->mutable_sessions()) merged.Add(std::move(s));
  std::stable_sort(merged.begin(), merged.end(), [](const VRP::SessionT& a, const VRP::SessionT& b) {
    return a.tracker_statval() > b.tracker_statval();
  });
  out->mutable_sessions()->Swap(&merged);
}
