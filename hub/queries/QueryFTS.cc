/*
 * Searches the hourly full-text shards of one group and builds this instance's part of the reply.
 * operator() either hands over to GetApproxCount or walks the shards with EachHourFile, drops
 * those the probe filter refuses and passes the rest to SearchShard. SearchShard first collects
 * the matching document ids, then loads their text and flows into msgResponse, the state these
 * steps share. reduce_to must run after operator(), as it copies msgResponse into the common
 * reply.
 */
#include "hub/queries/QueryFTS.h"

#include <re2/re2.h>

#include <stdexcept>

#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x_command.h"
#include "common/sqlite3x_cursor.h"
#include "hub/queries/BoundCursor.h"
#include "hub/queries/HourFiles.h"
#include "idl/PBufUtils.h"

namespace {

// Logs the text and returns the exception, leaving the throw to the caller. Both catch blocks use
// it, so a search expression that SQLite refuses comes out worded like a failed read.
std::domain_error StoreError(const std::exception& e) {
  VELTLOG(ERROR) << "[QFTS] DB Error querying fts :  " << e.what();
  return std::domain_error(std::string("DB Error querying fts : ") + e.what());
}

}  // namespace

// m_req is a reference into request, so request must outlive this object.
CQueryFTS::CQueryFTS(const VRP::Message& request, const std::string& configFile, int32_t instance, int32_t instances)
    : CQueryBase(request, configFile, instance, instances), m_req(request.query_fts_request()) {}

void CQueryFTS::operator()() {
  CScopedTimeLog timer("Thr-Task - CQueryFTS");
  const CVeltTimeWindow window = CPBufUtils::ToTimewin(m_req.time_interval());
  if (m_req.approx_count_only()) {
    GetApproxCount(window);
    return;
  }
  msgResponse.set_command(VRP::Message::QUERY_FTS_RESPONSE);
  msgResponse.mutable_query_fts_response()->set_fts_group(m_req.fts_group());
  try {
    veltor::queries::EachHourFile(*this, window, m_req.fts_group(), ".fts",
                                  [&](int32_t slice, int32_t, const std::string& path) {
                                    if (PathMatchesProbe(*pProbeFilter, path)) SearchShard(slice, path, window);
                                  });
  } catch (const std::exception& e) {
    throw StoreError(e);
  }
}

void CQueryFTS::SearchShard(int32_t slice, const std::string& path, const CVeltTimeWindow& window) {
  VRP::QueryFTSResponse* resp = msgResponse.mutable_query_fts_response();
  const int64_t cap = m_req.maxitems();
  // Leaves the shard unopened once the cap is met; the walk itself goes on. It also keeps room
  // below at 1 or more, which matters because SQLite takes a negative LIMIT as no limit.
  if (resp->documents_size() >= cap) {
    VELTLOG(DEBUG) << "[QFTS] Max items reached " << cap;
    return;
  }
  const int32_t layer = LayerOfPath(path);
  const std::string probe = ProbeForLayer(layer);
  veltor::queries::ReadHourFile(path, window, "VELTOR_FTSF", "[QFTS] ", [&](sqlite3x::sqlite3_connection& con) {
    sqlite3x::sqlite3_command content(con, " SELECT DOCID, FULLCONTENT, ATTRIBUTES FROM VELTOR_FTSC  WHERE DOCID = ?");
    sqlite3x::sqlite3_command flows(con, " SELECT DOCID, BUCKETTS, FLOWKEY FROM VELTOR_FTSF  WHERE DOCID = ?");
    auto addDocument = [&](int64_t docId) {
      // The document is added before its text is looked up, so an id without a row in VELTOR_FTSC
      // still yields an entry with its id and probe.
      VRP::DocumentT* doc = resp->add_documents();
      doc->set_doc_id(MakeDottedId(slice, layer, docId));
      doc->set_probe_id(probe);
      content.bind(1, static_cast<long long>(docId));
      {
        sqlite3x::sqlite3_cursor row = content.executecursor();
        if (row.step()) {
          doc->set_fullcontent(row.getstring(1));
          doc->set_attributes(row.getstring(2));
        }
      }
      flows.bind(1, static_cast<long long>(docId));
      sqlite3x::sqlite3_cursor row = flows.executecursor();
      while (row.step()) {
        VRP::DocumentT::Flow* flow = doc->add_flows();
        CPBufUtils::SetTimestamp(flow->mutable_time(), CVeltTime(row.getint(1), 0));
        flow->set_flowkey(row.getstring(2));
      }
    };

    // The limit holds per instance: a shard adds at most what is left of it.
    const int64_t room = cap - resp->documents_size();
    // Finds the keyword anywhere in the text and captures up to the next whitespace: "foo
    // veltorflowkey K1 bar" gives K1, and foo and bar play no part.
    static const RE2 kFlowKey("veltorflowkey\\s*(\\S+)");
    std::string flowKey;
    std::vector<int64_t> docIds;
    if (RE2::PartialMatch(m_req.query(), kFlowKey, &flowKey)) {
      sqlite3x::sqlite3_command match(con, " SELECT DOCID FROM VELTOR_FTSF WHERE FLOWKEY = ? LIMIT ?");
      match.bind(1, flowKey);
      match.bind(2, static_cast<long long>(room));
      sqlite3x::sqlite3_cursor row = match.executecursor();
      while (row.step()) docIds.push_back(row.getint64(0));
    } else {
      sqlite3x::sqlite3_command match(con, " SELECT DOCID FROM VELTOR_FTSI WHERE FULLCONTENT MATCH ? LIMIT ?");
      match.bind(1, m_req.query());
      match.bind(2, static_cast<long long>(room));
      sqlite3x::sqlite3_cursor row = match.executecursor();
      while (row.step()) docIds.push_back(row.getint64(0));
    }
    for (const int64_t docId : docIds) addDocument(docId);
  });
}

void CQueryFTS::GetApproxCount(const CVeltTimeWindow& window) {
  msgResponse.set_command(VRP::Message::QUERY_FTS_RESPONSE);
  VRP::QueryFTSResponse* resp = msgResponse.mutable_query_fts_response();
  resp->set_fts_group(m_req.fts_group());
  int64_t total = 0;
  try {
    veltor::queries::EachHourFile(
        *this, window, m_req.fts_group(), ".fts", [&](int32_t, int32_t, const std::string& path) {
          if (!PathMatchesProbe(*pProbeFilter, path)) return;
          BoundCursor(path, kSliceBusyMs, " SELECT IFNULL(MAX(ROWID), 0), IFNULL(MIN(ROWID), 0) FROM VELTOR_FTSC ", {},
                      false, [&](sqlite3x::sqlite3_cursor& row) {
                        // Row ids 5 to 14 count as 10, gaps included. An empty table yields 0 and
                        // 0 and is left out, since the formula would make it 1.
                        if (row.getint64(0) > 0) total += row.getint64(0) - row.getint64(1) + 1;
                      });
        });
  } catch (const std::exception& e) {
    throw StoreError(e);
  }
  resp->set_approx_count(total);
}

void CQueryFTS::reduce_to(VRP::Message& reply) {
  reply.set_command(VRP::Message::QUERY_FTS_RESPONSE);
  VRP::QueryFTSResponse* out = reply.mutable_query_fts_response();
  const VRP::QueryFTSResponse& own = msgResponse.query_fts_response();
  out->set_fts_group(m_req.fts_group());
  // Adds to the sum that earlier instances left in reply. The documents below are appended without
  // a second cap, so 4 instances with a cap of 100 may return 400.
  out->set_approx_count(out->approx_count() + own.approx_count());
  for (const VRP::DocumentT& d : own.documents()) *out->add_documents() = d;
}
