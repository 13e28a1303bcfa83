#pragma once
// Runs the operator instances of one request side by side, one thread per instance, and merges their
// results in instance order, so the reply is the one the sequential path gives; when any instance failed
// the reply is one error reply (the text of the last failed instance in instance order) and nothing is
// merged. Every thread is joined and every query released before the runner returns, also when a
// constructor or a thread start throws (the exception then leaves the runner).

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "idl/vrp.pb.h"

namespace vrpd {

// After every thread has been joined: logs the failure and makes the reply the error reply of `errorText`.
void ReportParallelFailure(VRP::Message& reply, const VRP::Message& request, const std::string& errorText);

template <class Q>
void RunInstancesInThreads(VRP::Message& reply, const VRP::Message& request, const std::string& configFile,
                           int32_t instances) {
  reply.Clear();
  std::vector<std::unique_ptr<Q>> queries;
  std::vector<std::thread> threads;
  // Declared last, so that it joins the threads before the queries they use are released.
  struct Joiner {
    std::vector<std::thread>& threads;
    ~Joiner() {
      for (std::thread& t : threads)
        if (t.joinable()) t.join();
    }
  } joiner{threads};

  queries.reserve(static_cast<size_t>(instances > 0 ? instances : 0));
  for (int32_t i = 0; i < instances; ++i) {
    queries.push_back(std::make_unique<Q>(request, configFile, i, instances));
    Q* query = queries.back().get();
    threads.emplace_back([query] { query->RunInThread(); });
  }
  std::string errorText;
  bool failed = false;
  for (size_t i = 0; i < threads.size(); ++i) {
    threads[i].join();
    if (!queries[i]->csErrorText.empty()) {
      failed = true;
      errorText = queries[i]->csErrorText;
    }
  }
  if (failed) return ReportParallelFailure(reply, request, errorText);
  for (auto& query : queries) query->reduce_to(reply);
}

}  // namespace vrpd
