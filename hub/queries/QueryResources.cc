/*
 * Finds resource rows in the hourly .res files of one group, by filters over a time window or by
 * dotted ids, or estimates how many there are. operator() picks the mode: an id list goes to
 * QueryByIds, a count to GetApproxCount, and otherwise it builds one SQL statement and runs it on
 * the hour files that pass the probe filter. Exclusions and regular expressions are tested in code
 * on the rows SQL returns. Rows pass through FillResourceT into msgResponse, ResolveLabels adds
 * names on request, and reduce_to, which must come last, merges the result into the shared reply.
 */
#include "hub/queries/QueryResources.h"

#include <re2/re2.h>
#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/FileUtils.h"
#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x_command.h"
#include "common/sqlite3x_connection.h"
#include "common/sqlite3x_transaction.h"
#include "hub/queries/DottedId.h"
#include "hub/queries/HourFiles.h"
#include "idl/PBufUtils.h"

namespace {

using veltor::queries::EachHourFile;
using veltor::queries::ReadHourFile;

// Rows are read by position, so the order is fixed: 0 is ID, 2 and 4 are the hosts, 6 and 7 the
// URI and label. A change here must be carried into FillResourceT, isExcluded and the regex test.
constexpr const char* kSelectList = " ID,BucketTS,SourceIP,SourcePort,DestIP,DestPort, ResourceURI,UserLabel ";
constexpr int kMaxPatterns = 50;

// Together with std::equal_to<>, is_transparent lets the set be searched with a string_view, so
// testing a row's host builds no std::string. The standard guarantees that a string and a
// string_view of the same text hash alike.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace

CQueryResources::CQueryResources(const VRP::Message& request, const std::string& configFile, int32_t instance,
                                 int32_t instances)
    : CQueryBase(request, configFile, instance, instances), m_req(request.query_resources_request()) {}

void CQueryResources::operator()() {
  CScopedTimeLog timer("Thr-Task - CQueryResources");
  if (m_req.idlist_size() > 0) {
    // One instance answers for all ids, whichever slice they name; if each instance did, reduce_to
    // would append the same rows several times.
    if (nOperInstance == 0) QueryByIds();
    return;
  }
  if (!m_req.has_time_interval()) throw std::domain_error("Need time_interval for QueryResources using parameters ");
  CVeltTimeWindow window = CPBufUtils::ToTimewin(m_req.time_interval());
  // Short windows get the larger margin: 300 seconds are expanded by 60, 299 seconds by 120. The
  // widened window serves both the choice of files and the BucketTS clause.
  window.Expand(window.DiffSecs() > 299 ? 60 : 120);

  // The first clause is always the time range and has no parameter. Every later clause must push
  // its values in the order of its question marks, because they are bound by position.
  std::vector<std::string> clauses{"BucketTS " + window.to_query_between()};
  std::vector<std::string> values;
  auto equals = [&](const char* column, const char* group, const VRP::KeyT& key) {
    values.push_back(KeyOf(group, key));
    clauses.push_back(std::string(column) + " = ?");
  };
  auto either = [&](const char* a, const char* b, const char* group, const VRP::KeyT& key) {
    const std::string k = KeyOf(group, key);
    values.insert(values.end(), {k, k});
    clauses.push_back(std::string("(") + a + " = ? OR " + b + " = ?)");
  };
  if (m_req.has_source_ip()) equals("SourceIP", szHostsGUID, m_req.source_ip());
  if (m_req.has_source_port()) equals("SourcePort", szAppsGUID, m_req.source_port());
  if (m_req.has_dest_ip()) equals("DestIP", szHostsGUID, m_req.dest_ip());
  if (m_req.has_dest_port()) equals("DestPort", szAppsGUID, m_req.dest_port());
  if (m_req.has_uri_pattern()) {
    // One copy for each LIKE. The text is not escaped, so % and _ in it act as wildcards: "a_b"
    // also finds "axb".
    values.insert(values.end(), 2, "%" + m_req.uri_pattern() + "%");
    clauses.push_back("(ResourceURI LIKE ? OR UserLabel LIKE ?)");
  }
  if (m_req.has_any_ip()) either("SourceIP", "DestIP", szHostsGUID, m_req.any_ip());
  if (m_req.has_any_port()) either("SourcePort", "DestPort", szAppsGUID, m_req.any_port());
  // Matches traffic between the two hosts in either direction, hence the values a, b, b, a. Any
  // other number of entries adds no clause.
  if (m_req.ip_pair_size() == 2) {
    const std::string a = KeyOf(szHostsGUID, m_req.ip_pair(0)), b = KeyOf(szHostsGUID, m_req.ip_pair(1));
    values.insert(values.end(), {a, b, b, a});
    clauses.push_back("((SourceIP = ? AND DestIP = ?) OR (SourceIP = ? AND DestIP = ?))");
  }
  // The excluded hosts are a set the rows are tested against: as statement parameters a long list made every
  // file's statement huge.
  std::unordered_set<std::string, TextHash, std::equal_to<>> excluded;
  if (m_req.exclude_ip_list_size() > 0) {
    if (m_req.has_source_ip() || m_req.has_dest_ip() || m_req.has_any_ip() || m_req.ip_pair_size() > 0)
      throw std::domain_error("QueryResource : exclude_ip_list cannot be used with other IP search fields");
    excluded.reserve(static_cast<size_t>(m_req.exclude_ip_list_size()) + 1);
    const std::vector<std::string> given(m_req.exclude_ip_list().begin(), m_req.exclude_ip_list().end());
    for (std::string& key : KeysForLabels(szHostsGUID, given)) excluded.insert(std::move(key));
    // Rows whose host key is "0" are dropped along with the listed ones. This entry also keeps the
    // set from being empty when a list was given, which the empty() tests below rely on.
    excluded.insert("0");
  }
  // As "NOT IN" did: a host column without a value never passes the exclusion.
  auto isExcluded = [&excluded](sqlite3x::sqlite3_cursor& row) {
    for (int column : {2, 4}) {
      int size = 0;
      const char* host = row.getstring(column, size);
      if (host == nullptr || excluded.find(std::string_view(host, static_cast<size_t>(size))) != excluded.end())
        return true;
    }
    return false;
  };

  if (m_req.approx_count_only()) {
    // The count comes from row id spans and cannot honour a filter, so anything beyond the time
    // clause is refused.
    if (clauses.size() > 1 || !excluded.empty())
      throw std::domain_error("QueryResource : et_onlyapprox_count cannot specify filter parameters,");
    GetApproxCount(window);
    return;
  }
  // Compiled before any file is opened and outside the try block, so a bad pattern is reported as
  // such and not as a DB error. Without patterns it stays null and the test is skipped.
  const std::unique_ptr<re2::RE2> regex = m_req.regex_uri_size() > 0 ? CompileRegex() : nullptr;
  const bool invert = m_req.invert_regex();

  // The statement has no LIMIT, because exclusion and regex drop rows afterwards and a LIMIT would
  // count those too. The cap is applied to the rows kept.
  std::string sql = std::string(" SELECT  ") + kSelectList + " FROM   RESOURCES  " + " WHERE ";
  for (size_t i = 0; i < clauses.size(); ++i) sql += (i == 0 ? "" : " AND ") + clauses[i];
  sql += ";";

  msgResponse.set_command(VRP::Message::QUERY_RESOURCES_RESPONSE);
  VRP::QueryResourcesResponse* resp = msgResponse.mutable_query_resources_response();
  resp->set_resource_group(m_req.resource_group());
  const int64_t cap = m_req.maxitems();
  try {
    EachHourFile(*this, window, m_req.resource_group(), ".res",
                 [&](int32_t slice, int32_t hour, const std::string& path) {
                   if (!PathMatchesProbe(*pProbeFilter, path)) return;
                   // The loop below adds a row before it checks the cap, and its break ends only
                   // the current file. Without this test every further file with a matching row
                   // would add one more, and a cap of 0 would still return rows.
                   if (resp->resources_size() >= cap) {
                     VELTLOG(DEBUG) << "[QRES] Max items reached " << cap;
                     return;
                   }
                   const int32_t layer = LayerOfPath(path);
                   const std::string probe = ProbeForLayer(layer);
                   ReadHourFile(path, window, "RESOURCES", "[QRES] ", [&](sqlite3x::sqlite3_connection& con) {
                     sqlite3x::sqlite3_command cmd(con, sql);
                     for (size_t i = 0; i < values.size(); ++i) cmd.bind(static_cast<int>(i + 1), values[i]);
                     sqlite3x::sqlite3_cursor row = cmd.executecursor();
                     while (row.step()) {
                       if (!excluded.empty() && isExcluded(row)) continue;
                       if (regex) {
                         int uriSize = 0, labelSize = 0;
                         const char* uri = row.getstring(6, uriSize);
                         const char* label = row.getstring(7, labelSize);
                         // A null column is searched as empty text. One hit in either the URI or
                         // the label is enough.
                         const bool match = RE2::PartialMatch(re2::StringPiece(uri ? uri : "", uriSize), *regex) ||
                                            RE2::PartialMatch(re2::StringPiece(label ? label : "", labelSize), *regex);
                         // Without invert, rows that do not match are skipped; with it, rows that
                         // match are, so a row stays only if neither its URI nor its label
                         // matches.
                         if (match == invert) continue;
                       }
                       VRP::ResourceT* r = resp->add_resources();
                       FillResourceT(*r, row);
                       // Four signed 64-bit numbers take at most 20 characters each, so with three
                       // dots and the terminator 84 bytes are enough.
                       char id[96];
                       r->set_resource_id(FormatId4(id, sizeof id, slice, layer, hour, row.getint64(0)));
                       r->set_probe_id(probe);
                       if (resp->resources_size() >= cap) {
                         VELTLOG(DEBUG) << "[QRES] Max items reached " << cap;
                         break;
                       }
                     }
                   });
                 });
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[QRES] DB Error querying resources :  " << e.what();
    throw std::domain_error(std::string("DB Error querying resources : ") + e.what());
  }
  if (m_req.resolve_keys()) ResolveLabels(*resp);
}

std::unique_ptr<re2::RE2> CQueryResources::CompileRegex() const {
  if (m_req.regex_uri_size() > kMaxPatterns) throw std::domain_error("Too many regex patterns for ResourceGroup ");
  std::string joined;
  // Alternation binds loosest in a regex, so the patterns remain separate choices: "^/a" and "b$"
  // become "^/a|b$", which matches if either does.
  for (int i = 0; i < m_req.regex_uri_size(); ++i) joined += (i == 0 ? "" : "|") + m_req.regex_uri(i);
  RE2::Options options;
  // Keeps RE2 from writing its own log line; the failure is reported by the exception below.
  options.set_log_errors(false);
  auto regex = std::make_unique<re2::RE2>(joined, options);
  if (!regex->ok()) throw std::domain_error("Invalid RE2 regular expression : " + joined);
  return regex;
}

void CQueryResources::GetApproxCount(const CVeltTimeWindow& window) {
  msgResponse.set_command(VRP::Message::QUERY_RESOURCES_RESPONSE);
  VRP::QueryResourcesResponse* resp = msgResponse.mutable_query_resources_response();
  resp->set_resource_group(m_req.resource_group());
  int64_t total = 0;
  try {
    EachHourFile(*this, window, m_req.resource_group(), ".res", [&](int32_t, int32_t, const std::string& path) {
      if (!PathMatchesProbe(*pProbeFilter, path)) return;
      ReadHourFile(path, window, "RESOURCES", "[QRES] ", [&](sqlite3x::sqlite3_connection& con) {
        sqlite3x::sqlite3_command cmd(con, " SELECT IFNULL(MAX(ID), 0), IFNULL(MIN(ID), 0) FROM RESOURCES ");
        sqlite3x::sqlite3_cursor row = cmd.executecursor();
        // IDs 3 to 12 add 10, whether or not rows between them are gone, and the span covers the
        // whole table, not just the window's rows. An empty table gives 0 and 0 and adds nothing.
        if (row.step() && row.getint64(0) >= 1) total += row.getint64(0) - row.getint64(1) + 1;
      });
    });
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[QRES] DB Error querying approx_count  :  " << e.what();
    throw std::domain_error(std::string("DB error retrieving resource approx_count ") + e.what());
  }
  resp->set_approx_count(total);
}

void CQueryResources::QueryByIds() {
  msgResponse.set_command(VRP::Message::QUERY_RESOURCES_RESPONSE);
  VRP::QueryResourcesResponse* resp = msgResponse.mutable_query_resources_response();
  resp->set_resource_group(m_req.resource_group());
  const int64_t cap = m_req.maxitems();
  const std::string sql = std::string(" SELECT  ") + kSelectList + " FROM   RESOURCES  " + " WHERE  id = ? ; ";
  for (const std::string& id : m_req.idlist()) {
    const bool withHour = std::count(id.begin(), id.end(), '.') == 3;
    std::vector<uint64_t> n;
    try {
      n = veltor::queries::ParseDottedId(id, withHour ? 4 : 3);
    } catch (const std::domain_error&) {
      throw std::domain_error("Invalid ResourceID : " + id);
    }
    if (!withHour) n.insert(n.begin() + 2, 0);    // slice.layer.row names hour 0
    // The first test also makes the cast to int32_t below lossless. Such an id is passed over
    // quietly, whereas a malformed one fails the whole request.
    if (n[0] > INT32_MAX || n[2] > 23) continue;  // no slice or hour file carries it
    try {
      for (const auto& [slice, dir] : DBFilesForSliceId(static_cast<int32_t>(n[0]), m_req.resource_group())) {
        const std::string path = dir + "/" + std::to_string(n[2]) + ".res";
        const int32_t layer = LayerOfPath(path);
        // A slice can have several directories, and the layer in the id picks the right one.
        // Missing or empty files are skipped here, since a read-only open does not create a file
        // and would fail.
        if (static_cast<uint64_t>(layer) != n[1] || !MiscUtils::ValidFile(path) || MiscUtils::EmptyFile(path)) continue;
        sqlite3x::sqlite3_connection con;
        con.open(path, SQLITE_OPEN_READONLY);
        con.setbusytimeout(kSliceBusyMs);
        sqlite3x::sqlite3_transaction trans(con);
        sqlite3x::sqlite3_command cmd(con, sql);
        cmd.bind(1, static_cast<long long>(n[3]));
        sqlite3x::sqlite3_cursor row = cmd.executecursor();
        if (!row.step()) continue;
        VRP::ResourceT* r = resp->add_resources();
        FillResourceT(*r, row);
        char text[96];
        r->set_resource_id(FormatId4(text, sizeof text, slice, layer, static_cast<int64_t>(n[2]), row.getint64(0)));
        r->set_probe_id(ProbeForLayer(layer));
        if (resp->resources_size() >= cap) {
          VELTLOG(DEBUG) << "[QRES] Max items reached " << cap;
          break;
        }
      }
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << "[QRES] QueyrResources  by sidlist :  " << e.what();
      throw std::domain_error(std::string("DB Error fetching resources by id : ") + e.what());
    }
  }
  if (m_req.resolve_keys()) ResolveLabels(*resp);
}

// Sets keys only; labels come later from ResolveLabels. Column 0 is left to the callers, because
// the full id also needs the slice, layer and hour, which the row does not hold.
void CQueryResources::FillResourceT(VRP::ResourceT& r, sqlite3x::sqlite3_cursor& row) const {
  CPBufUtils::SetTimestamp(r.mutable_time(), CVeltTime(row.getint(1), 0));
  r.mutable_source_ip()->set_key(row.getstring(2));
  r.mutable_source_port()->set_key(row.getstring(3));
  r.mutable_dest_ip()->set_key(row.getstring(4));
  r.mutable_dest_port()->set_key(row.getstring(5));
  r.set_uri(row.getstring(6));
  r.set_label(row.getstring(7));
}

void CQueryResources::ResolveLabels(VRP::QueryResourcesResponse& resp) {
  if (resp.resources_size() == 0) return;
  LabelMap hosts, ports;
  for (const VRP::ResourceT& r : resp.resources()) {
    // Indexing alone inserts the key, so a host found in 1000 rows is looked up once. Hosts and
    // ports need separate maps because they are resolved against different groups.
    hosts[r.source_ip().key()];
    hosts[r.dest_ip().key()];
    ports[r.source_port().key()];
    ports[r.dest_port().key()];
  }
  ResolveKeyLabels(szHostsGUID, hosts);
  ResolveKeyLabels(szAppsGUID, ports);
  for (VRP::ResourceT& r : *resp.mutable_resources()) {
    SetReadableLabel(*r.mutable_source_ip(), hosts);
    SetReadableLabel(*r.mutable_dest_ip(), hosts);
    SetReadableLabel(*r.mutable_source_port(), ports);
    SetReadableLabel(*r.mutable_dest_port(), ports);
  }
}

void CQueryResources::reduce_to(VRP::Message& reply) {
  reply.set_command(VRP::Message::QUERY_RESOURCES_RESPONSE);
  VRP::QueryResourcesResponse* out = reply.mutable_query_resources_response();
  // In id mode the instances other than 0 never fill msgResponse; protobuf then returns an empty
  // default response here, which adds no rows and a count of 0.
  const VRP::QueryResourcesResponse& own = msgResponse.query_resources_response();
  out->set_resource_group(m_req.resource_group());
  out->set_approx_count(out->approx_count() + own.approx_count());
  for (const VRP::ResourceT& r : own.resources()) *out->add_resources() = r;
}
