#pragma once
// The last two stages of a meter pipe. The flusher runs the back end's global flush when the input stage
// asked for one (after the execution stage ran every record of the slice, before the next slice's first
// record), marking the shutdown flush as the final one. The janitor frees the slab's records, except those
// embedded in a batch, and hands the context back to the input stage.

#include <cstdint>
#include <string>

#include "engine/pipeline/WorkerGroup.h"

namespace veltor::meterpipe {

class CFilterFlusher : public newpipe::filter {
 public:
  // `runMode`: the process's -mode text. With "offline" each flush raises the pipeline core's global-flush
  // counter for its length: the import's output stage waits while it is not zero, so that reading cannot
  // run ahead of a flush.
  explicit CFilterFlusher(const std::string& runMode) : newpipe::filter(parallel), m_offline(runMode == "offline") {}
  void* operator()(void* item) override;
  const char* name() const override { return "FLUSHER"; }
  bool Offline() const { return m_offline; }

 private:
  bool m_offline;
};

class CFilterJanitor : public newpipe::filter {
 public:
  CFilterJanitor() : newpipe::filter(parallel) {}
  ~CFilterJanitor() override;
  // Null after it freed PM_PIPE_SHUTDOWN, else the context.
  void* operator()(void* item) override;
  const char* name() const override { return "JANITOR"; }
  uint64_t Sucked() const { return m_sucked; }

 private:
  uint64_t m_sucked = 0;
};

}  // namespace veltor::meterpipe
