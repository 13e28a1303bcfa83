#include "engine/capture/PipeOnlineQueue.h"

#include <cstdio>
#include <mutex>
#include <type_traits>

#include "common/VeltLogger.h"
#include "engine/capture/FilterAFPacket.h"
#include "engine/capture/FilterInstant.h"
#include "engine/capture/FilterNetPcap.h"
#include "engine/capture/FilterRXRing.h"
#include "engine/capture/IpReassemblyStage.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/pipeline/AbsentStages.h"
#include "engine/pipeline/GenericStages.h"
#include "engine/pipeline/MsgOutputStages.h"
#include "engine/pipeline/MsgSponge.h"
#include "engine/pipeline/WorkerGroup.h"
#include "engine/reassembly/IPTrackStage.h"
#include "engine/reassembly/TCPReassStage.h"

namespace veltor::packetpipe {

template <typename Head, typename Output>
struct CPipeOnlineQueueT<Head, Output>::Shared {
  // Declared first, destroyed last: the heads' slabs hold queues of it.
  std::unique_ptr<CPMSQueueArray> broadcasts;
  std::vector<std::unique_ptr<Head>> heads;
  mutable std::mutex mutex;
  std::vector<std::vector<std::string>> stageLists;
};

namespace {

// "01-00" for the shard value 256: its two bytes, as the shard stages name themselves.
std::string ShardName(const char* stage, int shard) {
  char name[32];
  snprintf(name, sizeof name, "%s-%02d-%02d", stage, (shard >> 8) & 0xff, shard & 0xff);
  return name;
}

template <typename Output>
std::unique_ptr<Output> MakeOutput(int count, CPMSQueue* queues, int batchBytes) {
  if constexpr (std::is_same_v<Output, CFilterMsgOutputBatch>)
    return std::make_unique<Output>(count, queues, batchBytes);
  else
    return std::make_unique<Output>(count, queues, 1);  // live: one try, a full queue drops
}

}  // namespace

template <typename Head, typename Output>
CPipeOnlineQueueT<Head, Output>::CPipeOnlineQueueT(const std::string& configFile, CPMSQueue* feedback,
                                                   int backendCount, CPMSQueue* analysis)
    : m_tunables(configFile),
      m_feedback(feedback),
      m_analysis(analysis),
      m_backendCount(backendCount),
      m_shared(std::make_shared<Shared>()) {
  m_shared->broadcasts = std::make_unique<CPMSQueueArray>(m_tunables.m_inputFilters);
  for (int i = 0; i < m_tunables.m_inputFilters; ++i)
    m_shared->heads.push_back(std::make_unique<Head>(configFile, i, m_shared->broadcasts.get()));
}

template <typename Head, typename Output>
CPipeOnlineQueueT<Head, Output>::~CPipeOnlineQueueT() = default;

template <typename Head, typename Output>
size_t CPipeOnlineQueueT<Head, Output>::HeadCount() const {
  return m_shared->heads.size();
}

template <typename Head, typename Output>
std::vector<std::vector<std::string>> CPipeOnlineQueueT<Head, Output>::StageLists() const {
  std::lock_guard lock(m_shared->mutex);
  return m_shared->stageLists;
}

template <typename Head, typename Output>
void CPipeOnlineQueueT<Head, Output>::operator()() {
  const std::string& config = m_tunables.m_configFile;
  Shared& shared = *m_shared;
  VELTLOG(INFO) << "PipeT_Online_Queue: Started";

  CFilterIPReass ipReass(config);
  CFilterAbsent broadcast("BRDCAST");
  CFilterGPU parse;
  CFilterGCU meter;
  CFilterFBQ feedback(config, m_feedback, m_tunables.m_fbqDrainChunk);
  CFilterAbsent messageMonitors("MMON");
  CFilterAbsent statValues("STID");
  CFilterAbsent keySets("KSET");
  CFilterAbsent ruleSets("RSET");
  CFilterAbsent dynamicGroups("DYNC");
  CFilterAbsent crossKeys("CROSS");
  CFilterAbsent remoteOffices("ro");
  CFilterAbsent flowMarkers("fm");
  CFilterAbsent ringDisposition("RingDispose");
  CFilterAbsent cardinality("CARDNL");
  CFilterMsgSponge sponge(m_tunables.m_spongeWindow);
  std::unique_ptr<Output> output = MakeOutput<Output>(m_backendCount, m_analysis, m_tunables.m_batchBufferBytes);
  sponge.ExpectInputs(static_cast<int>(shared.heads.size()));
  output->ExpectInputs(static_cast<int>(shared.heads.size()));
  CFilterAbsent ringQueue("RINGQ");
  CFilterJanitor janitor;

  const int shards = m_tunables.m_tcpReassFilters < 0 ? 0 : m_tunables.m_tcpReassFilters;
  std::vector<std::unique_ptr<newpipe::filter>> ownStages;  // per pipeline: IP tracker, TCP shards
  std::vector<std::unique_ptr<newpipe::worker_group>> groups;
  for (auto& head : shared.heads) {
    auto group = std::make_unique<newpipe::worker_group>(m_tunables.m_cpuNet);
    group->add_filter(*head);
    group->add_filter(ipReass);
    group->add_filter(*ownStages.emplace_back(std::make_unique<CFilterIPTrack>(config, 0)));
    for (int k = 0; k < shards; ++k) {
      group->add_filter(broadcast);
      group->add_filter(
          *ownStages.emplace_back(std::make_unique<CFilterTCPReass>(config, (shards - 1) * 256 + k)));
    }
    for (int k = 0; k < shards; ++k)
      group->add_filter(
          *ownStages.emplace_back(std::make_unique<CFilterAbsent>(ShardName("TCPInline", (shards - 1) * 256 + k))));
    for (newpipe::filter* stage : {static_cast<newpipe::filter*>(&broadcast), static_cast<newpipe::filter*>(&parse),
                                   static_cast<newpipe::filter*>(&meter), static_cast<newpipe::filter*>(&feedback),
                                   static_cast<newpipe::filter*>(&messageMonitors),
                                   static_cast<newpipe::filter*>(&statValues), static_cast<newpipe::filter*>(&keySets),
                                   static_cast<newpipe::filter*>(&ruleSets),
                                   static_cast<newpipe::filter*>(&dynamicGroups),
                                   static_cast<newpipe::filter*>(&crossKeys),
                                   static_cast<newpipe::filter*>(&remoteOffices),
                                   static_cast<newpipe::filter*>(&flowMarkers),
                                   static_cast<newpipe::filter*>(&ringDisposition),
                                   static_cast<newpipe::filter*>(&cardinality), static_cast<newpipe::filter*>(&sponge),
                                   static_cast<newpipe::filter*>(output.get()),
                                   static_cast<newpipe::filter*>(&ringQueue), static_cast<newpipe::filter*>(&janitor)})
      group->add_filter(*stage);
    {
      std::vector<std::string> names;
      for (const newpipe::filter* stage : group->stages()) names.emplace_back(stage->name());
      std::lock_guard lock(shared.mutex);
      shared.stageLists.push_back(std::move(names));
    }
    group->start(m_tunables.m_inflightTokens);
    groups.push_back(std::move(group));
  }
  for (auto& group : groups) group->join();
  // Without a head no slab carries the end of input; the back ends still need theirs.
  if (shared.heads.empty())
    for (int q = 0; q < m_backendCount; ++q)
      if (PMS_BASE* end = NewPMS_PIPE_SHUTDOWN(CFilterMsgOutput::kEndOfPipeline)) m_analysis[q].push(end);
  groups.clear();
  shared.heads.clear();
  shared.broadcasts.reset();
  VELTLOG(INFO) << "PipeT_Online_Queue: every capture pipeline has ended";
}

template class CPipeOnlineQueueT<CFilterNetPcap, CFilterMsgOutput>;
template class CPipeOnlineQueueT<CFilterRXRing, CFilterMsgOutput>;
template class CPipeOnlineQueueT<CFilterAFPacket, CFilterMsgOutput>;
template class CPipeOnlineQueueT<CFilterRXRing, CFilterMsgOutputBatch>;
template class CPipeOnlineQueueT<CFilterAFPacket, CFilterMsgOutputBatch>;
template class CPipeOnlineQueueT<CFilterInstant, CFilterMsgOutput>;

}  // namespace veltor::packetpipe
