#pragma once
// The dispatch table of the request workers: one QueryKind per request command, built from its query class
// with one of the three run forms below and added to a CQueryTable that the program hands to every worker.
// HELLO_REQUEST is answered by the worker itself; a command without a kind is answered as unknown.
//
// A query class Q derives from CQueryBase and provides
//   Q(const VRP::Message& request, const std::string& configFile, int32_t instance, int32_t instances);
//   void operator()();                 // runs the query for its instance
//   void reduce_to(VRP::Message& r);   // merged kinds: merges the instance's result (the first sets r's command)
//   void RunInThread();                // parallel kinds: operator() with any std::exception caught into
//                                      // csErrorText, prefixed with the class's own text
// A single kind leaves its finished reply in msgResponse instead of merging.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "hub/vrpd/ParallelRunner.h"
#include "idl/vrp.pb.h"

// What a run needs beyond the request: read-only for the whole run.
struct QueryRun {
  const std::string& configFile;
  int32_t nOperInstances;
  bool parallel;  // "//Server/ParallelQueries"
};

struct QueryKind {
  using Run = std::function<void(VRP::Message& reply, const VRP::Message& request, const QueryRun& run)>;
  using Describe = std::function<std::string(const VRP::Message& request)>;

  QueryKind(int32_t command, Describe describe, Run run, std::string timer = {}, bool timerNamesServer = false)
      : command(command),
        describe(std::move(describe)),
        run(std::move(run)),
        timer(std::move(timer)),
        timerNamesServer(timerNamesServer) {}

  int32_t command;
  // The worker's debug statement for the request, after its identity ("Rcv TOPPER_TREND  ").
  Describe describe;
  Run run;
  // When set, the handling runs inside a CScopedTimeLog of this label; with `timerNamesServer` the label is
  // the name and " server=<worker identity>" its suffix.
  std::string timer;
  bool timerNamesServer;
};

class CQueryTable {
 public:
  // Adds or replaces the kind of its command.
  void Add(QueryKind kind);
  // Null when the command has no kind.
  const QueryKind* Find(int64_t command) const;
  size_t size() const { return m_kinds.size(); }

 private:
  std::map<int64_t, QueryKind> m_kinds;
};

namespace vrpd {

// One object per operator instance 0..n-1, each constructed, run, merged into the reply and destroyed in
// order. With no instances the reply stays empty.
template <class Q>
QueryKind::Run Merged() {
  return [](VRP::Message& reply, const VRP::Message& request, const QueryRun& run) {
    for (int32_t i = 0; i < run.nOperInstances; ++i) {
      Q query(request, run.configFile, i, run.nOperInstances);
      query();
      query.reduce_to(reply);
    }
  };
}

// As Merged, but one thread per instance when the run is parallel (same reply, or one error reply).
template <class Q>
QueryKind::Run MergedParallel() {
  return [](VRP::Message& reply, const VRP::Message& request, const QueryRun& run) {
    if (!run.parallel) return Merged<Q>()(reply, request, run);
    RunInstancesInThreads<Q>(reply, request, run.configFile, run.nOperInstances);
  };
}

// One object for instance 0 whose msgResponse is the reply.
template <class Q>
QueryKind::Run Single() {
  return [](VRP::Message& reply, const VRP::Message& request, const QueryRun& run) {
    Q query(request, run.configFile, 0, run.nOperInstances);
    query();
    reply = query.msgResponse;
  };
}

}  // namespace vrpd
