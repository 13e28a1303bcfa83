#pragma once
// The edge list of an engine flush (the hourly edge store "e-<hour>.ldb" of the current slice layer) and the
// handlers of the edge flushes that write into it, set into the handler table by MakeFlushHandlers.

#include <cstdint>
#include <string>

#include "hub/flushd/FlushHandlers.h"
#include "hub/stores/EdgeDB.h"
#include "idl/flusher.pb.h"

class CEdgeListW : public IHeldStore {
 public:
  // Opens (creating) the store of the local hour of `ts` in `dir`; throws CEdgeDB's errors.
  CEdgeListW(const std::string& dir, int64_t ts);
  void BeginEdges(const FLUSHER::BeginEdgeFlush& begin);
  void AddEdges(const FLUSHER::EdgeFlush& edges);
  void EndEdges(const FLUSHER::EndEdgeFlush& end);
  const std::string& path() const { return m_path; }

 private:
  static std::string StorePath(const std::string& dir, int64_t ts);
  std::string m_path;
  std::string m_prefix;
  CEdgeDB m_store;
};

void AddEdgeHandlers(CFlushHandlers& table);
