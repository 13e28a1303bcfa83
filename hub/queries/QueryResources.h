#pragma once
// QUERY_RESOURCES_REQUEST: the resources of one resource group in the hourly "<hour>.res" files of this
// instance's slices, in a window widened by 60 seconds on each side (120 for windows under 300 seconds), filtered by
// key conditions, a LIKE text search on ResourceURI or UserLabel, up to 50 RE2 patterns joined into one alternation
// (optionally inverted) and an exclusion list of hosts, at most field 4 per instance. Further modes: resources
// named by ids "slice.layer.hour.row" (or "slice.layer.row", hour 0), read by instance 0 alone, and an approximate
// count from the files' row ids. Instances' resources are appended and their counts added.
//
// A missing file, slice or row is no data, and an hour file without rows is skipped; any other store fault, like a
// bad request, is an error reply.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/sqlite3x_cursor.h"
#include "hub/vrpd/QueryBase.h"

namespace re2 {
class RE2;
}

class CQueryResources : public CQueryBase {
 public:
  CQueryResources(const VRP::Message& request, const std::string& configFile, int32_t instance, int32_t instances);

  const char* DBFilePrefix() const override { return "r-"; }
  const char* DBFileSuffix() const override { return ".SQT"; }

  void operator()();
  void reduce_to(VRP::Message& reply);

 private:
  void GetApproxCount(const CVeltTimeWindow& window);
  void QueryByIds();
  // The request's patterns as one alternation; throws std::domain_error for too many or an invalid one.
  std::unique_ptr<re2::RE2> CompileRegex() const;
  void FillResourceT(VRP::ResourceT& resource, sqlite3x::sqlite3_cursor& row) const;
  void ResolveLabels(VRP::QueryResourcesResponse& resp);

  const VRP::QueryResourcesRequest& m_req;
};
