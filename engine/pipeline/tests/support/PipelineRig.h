#pragma once
// A packet pipeline for tests: the protocols and replaying capture stage of TestProtocols.h over a scratch
// probe context (no plug-in libraries), and back-end consumers that pop the analysis queues until
// "End of pipeline" and keep what they got.

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/PMSQueue.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/pipeline/GenericStages.h"
#include "engine/pipeline/MsgOutputStages.h"
#include "engine/pipeline/tests/support/TestProtocols.h"
#include "engine/pipeline/tests/support/TestStatsEngine.h"

#ifndef VELTOR_CONFIG_SQL
#define VELTOR_CONFIG_SQL VELTOR_SOURCE_DIR "/engine/pluginhost/tests/data/veltorconfig.sql"
#endif
#ifndef VELTOR_HOST_PLUGINS
#define VELTOR_HOST_PLUGINS ""
#endif
#include "engine/pluginhost/tests/support/HostTree.h"

namespace veltor::test {

// One consumer per analysis queue: pops until "End of pipeline", keeping each counter record's group and
// key; what arrives later is kept apart (it would have overtaken the end).
class BackEnds {
 public:
  struct Got {
    std::map<std::string, int> sequence;  // sequence key -> deliveries
    std::map<std::string, int> sources;   // source address -> packets
    int ends = 0;
    int afterEnd = 0;
    uint64_t records = 0;
  };

  explicit BackEnds(CAnalysisQueues& queues, std::atomic<bool>* gate = nullptr) : m_queues(queues), m_got(queues.Count()) {
    for (int q = 0; q < queues.Count(); ++q)
      m_threads.emplace_back([this, q, gate] {
        if (gate)
          while (!gate->load()) std::this_thread::yield();
        Consume(q);
      });
  }
  ~BackEnds() { Join(); }
  void Join() {
    for (auto& t : m_threads)
      if (t.joinable()) t.join();
    // Anything still queued came after the end.
    for (int q = 0; q < m_queues.Count(); ++q) {
      PMS_BASE* rec = nullptr;
      while (m_queues[q].try_pop(rec)) {
        ++m_got[q].afterEnd;
        FreePMS(rec);
      }
    }
  }
  const Got& operator[](int q) const { return m_got[q]; }
  uint64_t Received() const { return m_received.load(); }

 private:
  void Take(Got& got, PMS_BASE* rec) {
    if (rec->msgtype == PM_COUNTER_GROUP_UPDATE_STAT) {
      auto* cgu = PMSCast<PMS_COUNTER_GROUP_UPDATE_STAT>(rec);
      if (IsEqualIID(rec->guid, kSeqGroup)) ++got.sequence[cgu->key];
      if (IsEqualIID(rec->guid, kSourceGroup)) got.sources[cgu->key] += static_cast<int>(cgu->value);
      ++got.records;
      m_received.fetch_add(1);
    } else if (rec->msgtype == PM_BATCH) {
      PMSBatchForEach(PMSCast<PMS_BATCH>(rec), [&](PMS_BASE* inner) { Take(got, inner); });
      return;
    }
  }
  void Consume(int q) {
    Got& got = m_got[q];
    for (;;) {
      PMS_BASE* rec = nullptr;
      m_queues[q].pop(rec);
      if (rec->msgtype == PM_PIPE_SHUTDOWN) {
        ++got.ends;
        FreePMS(rec);
        return;
      }
      Take(got, rec);
      FreePMS(rec);
    }
  }

  CAnalysisQueues& m_queues;
  std::vector<Got> m_got;
  std::vector<std::thread> m_threads;
  std::atomic<uint64_t> m_received{0};
};

}  // namespace veltor::test
