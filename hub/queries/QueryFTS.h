#pragma once
// QUERY_FTS_REQUEST: the documents of one full-text-search group in the hourly "<hour>.fts" shards of this
// instance's slices whose flows meet the window: those on the flow named by "veltorflowkey KEY" in the search text,
// or else those that the text, an FTS4 match expression, finds in the shard's index; at most field 5 per instance,
// each with its text, attributes and every flow that carried it. In count mode, the span of the shards' row ids.
// Instances' documents are appended and their counts added.
//
// A missing shard is no data and a shard without flows is skipped; any other store fault, or an expression that
// SQLite refuses, is an error reply with SQLite's text.

#include <cstdint>
#include <string>

#include "hub/vrpd/QueryBase.h"

class CQueryFTS : public CQueryBase {
 public:
  CQueryFTS(const VRP::Message& request, const std::string& configFile, int32_t instance, int32_t instances);

  const char* DBFilePrefix() const override { return "f-"; }
  const char* DBFileSuffix() const override { return ".SQT"; }

  void operator()();
  void reduce_to(VRP::Message& reply);

 private:
  void GetApproxCount(const CVeltTimeWindow& window);
  void SearchShard(int32_t slice, const std::string& path, const CVeltTimeWindow& window);

  const VRP::QueryFTSRequest& m_req;
};
