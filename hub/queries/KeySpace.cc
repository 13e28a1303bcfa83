/*
 * Builds one SQL condition from the requested key ranges and runs it on the key store of each
 * slice in the window. A count request adds up numbers and returns early; otherwise the keys pass
 * through a set before they are dressed with readable forms, attributes and labels. reduce_to then
 * merges the instances.
 */
#include "hub/queries/KeySpace.h"

#include <algorithm>
#include <vector>

#include "common/ScopedTimeLog.h"
#include "hub/queries/BoundCursor.h"
#include "idl/PBufUtils.h"

CKeySpace::CKeySpace(const VRP::Message& request, const std::string& configFile, int32_t instance,
                     int32_t instances)
    : CQueryBase(request, configFile, instance, instances), m_req(request.key_space_request()) {}

void CKeySpace::operator()() {
  CScopedTimeLog timer("Thr-Task - CKeySpace");
  msgResponse.set_command(VRP::Message::KEYSPACE_RESPONSE);
  VRP::KeySpaceResponse* resp = msgResponse.mutable_key_space_response();
  const std::string& group = m_req.counter_group();
  resp->set_counter_group(group);

  // Holds two entries per range, in the order of the question marks: two ranges give four bounds
  // for "(KEY BETWEEN ? AND ?) OR (KEY BETWEEN ? AND ?)".
  std::vector<std::string> bounds;
  std::string where;
  for (const VRP::KeySpaceRequest::KeySpace& r : m_req.ranges()) {
    bounds.push_back(KeyOf(group, r.from_key()));
    bounds.push_back(KeyOf(group, r.to_key()));
    where += where.empty() ? " WHERE " : " OR ";
    where += "(KEY BETWEEN ? AND ?)";
  }
  const SliceList stores = DBFilesForInterval(CPBufUtils::ToTimewin(m_req.time_interval()), group);

  if (m_req.count_only()) {
    // Without ranges the count is the span of row ids, which spares a scan: ids 1 to 500 give 500.
    const std::string sql = bounds.empty() ? " SELECT MAX(ROWID) - MIN(ROWID) + 1  FROM IN_KEYS"
                                           : " SELECT COUNT(*) FROM IN_KEYS" + where + " LIMIT 1";
    for (const auto& [slice, dir] : stores)
      BoundCursor(dir + "/0.inki", kSliceBusyMs, sql, bounds, false,
                  [&](sqlite3x::sqlite3_cursor& row) { resp->set_hits(resp->hits() + row.getint64(0)); });
    return;
  }

  // Drops keys that several slices share and hands them out in key order.
  std::set<std::string> keys;
  const std::string sql = " SELECT KEY FROM IN_KEYS " + where + " LIMIT " + std::to_string(m_req.maxitems());
  for (const auto& [slice, dir] : stores)
    BoundCursor(dir + "/0.inki", kSliceBusyMs, sql, bounds, false,
                [&](sqlite3x::sqlite3_cursor& row) { keys.insert(row.getstring(0)); });
  for (const std::string& key : keys) {
    VRP::KeyT* k = resp->add_keys();
    k->set_key(key);
    k->set_readable(KeyFormatter().ToReadable(group, key));
    if (m_req.get_key_attributes()) SetKeyAttributes(group, *k);
  }
  resp->set_hits(resp->keys_size());
  if (m_req.resolve_keys()) ResolveKeys(group, *resp->mutable_keys());
}

void CKeySpace::reduce_to(VRP::Message& reply) {
  reply.set_command(VRP::Message::KEYSPACE_RESPONSE);
  VRP::KeySpaceResponse* out = reply.mutable_key_space_response();
  const VRP::KeySpaceResponse& own = msgResponse.key_space_response();
  out->set_counter_group(own.counter_group());
  for (const VRP::KeyT& k : own.keys()) *out->add_keys() = k;
  out->set_hits(out->hits() + own.hits());
  // Each list is sorted only in itself, so the joined list is sorted again. A key from two
  // instances stays twice: a, c and b, c become a, b, c, c with 4 hits.
  std::sort(out->mutable_keys()->begin(), out->mutable_keys()->end(),
            [](const VRP::KeyT& a, const VRP::KeyT& b) { return a.key() < b.key(); });
}
