#pragma once
// GRAPH_REQUEST: the vertices linked to a subject (a key of a counter group) in every edge store
// ("e-<hour>.ldb") of the window that the request's probe may see: one graph per store whose own window
// meets the query's, each with the subject's vertex groups (or the one the request names) and their keys,
// readable forms and labels. Run once per operator instance; the instances' graphs are appended in order.
//
// A store is never opened in place: LevelDB admits one process per database, and the flush daemon must be
// able to open it for the next engine flush, so the query reads a private copy. A store that cannot be
// read, or a subject group not in registry form, is an error reply.

#include <cstdint>
#include <string>

#include "hub/vrpd/QueryBase.h"

class CEdgeGraph : public CQueryBase {
 public:
  static constexpr const char* kEdgeGroupGuid = "{00000000-0000-4000-0000-000006152010}";

  CEdgeGraph(const VRP::Message& request, const std::string& configFile, int32_t instance, int32_t instances);

  const char* DBFilePrefix() const override { return "e-"; }
  const char* DBFileSuffix() const override { return ".SQT"; }

  void operator()();
  void reduce_to(VRP::Message& reply);
  // Readable forms and labels of the group's vertices, from one lookup in the group's KEYS table.
  void ResolveVertexLabels(VRP::VertexGroupT& group);

 private:
  const VRP::GraphRequest& m_req;
};
