#include "engine/capture/PipeOnlineQueue.h"

#include <mutex>
#include <stdexcept>
#include <type_traits>

#include "common/VeltLogger.h"
#include "engine/capture/FilterAFPacket.h"
#include "engine/capture/FilterInstant.h"
#include "engine/capture/FilterNetPcap.h"
#include "engine/capture/FilterRXRing.h"
#include "engine/capture/PacketStages.h"
#include "engine/packetstore/RingQueue.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/pipeline/MsgOutputStages.h"
#include "engine/pipeline/WorkerGroup.h"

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

template <typename Output>
std::unique_ptr<Output> MakeOutput(int count, CPMSQueue* queues, int batchBytes) {
  if constexpr (std::is_same_v<Output, CFilterMsgOutputBatch>)
    return std::make_unique<Output>(count, queues, batchBytes);
  else
    return std::make_unique<Output>(count, queues, 1);  // live: one try, a full queue drops
}

// What the run lost, once every pipeline has ended: the kernel's drops beside the engine's own, so that a
// user can tell what the counts at the hub miss and where.
template <typename Head>
void ReportDrops(const std::vector<std::unique_ptr<Head>>& heads, const CFilterMsgOutput& output,
                 const CPacketStages& stages) {
  uint64_t kernel = 0, capture = 0;
  for (const auto& head : heads) {
    kernel += head->Stats().m_droppedPcapTotal;
    capture += head->LostFrames();
  }
  const uint64_t records = output.DroppedRecords(), unstored = stages.UnstoredPackets();
  const auto level = kernel + capture + records + unstored > 0 ? VeltLogger::WARN : VeltLogger::INFO;
  VeltLogger::StreamGuard line(&(SURGELOG << level));
  *line << "PipeT_Online_Queue: drops in this run: kernel " << kernel << " frames; engine " << capture
        << " frames at capture, " << records << " of " << output.RoutedRecords() << " records to the back ends, "
        << unstored << " packets not stored";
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
  // Without a head the run would end at once and flush an empty slice as if it had captured.
  if (m_tunables.m_inputFilters < 1)
    throw std::domain_error("no active capture profile in VELTOR_CAPTURE_PROFILES of " + m_tunables.m_configDB +
                            ": a live run needs one to capture from");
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
typename CPipeOnlineQueueT<Head, Output>::InputState CPipeOnlineQueueT<Head, Output>::Input() const {
  std::lock_guard lock(m_shared->mutex);
  if (m_shared->heads.empty()) return InputState::kFailed;
  bool up = true;
  for (const auto& head : m_shared->heads) {
    const auto state = head->State();
    if (state == CLiveCaptureHead::CaptureState::kFailed) return InputState::kFailed;
    up = up && state == CLiveCaptureHead::CaptureState::kUp;
  }
  return up ? InputState::kUp : InputState::kStarting;
}

template <typename Head, typename Output>
void CPipeOnlineQueueT<Head, Output>::operator()() {
  Shared& shared = *m_shared;
  VELTLOG(INFO) << "PipeT_Online_Queue: Started";

  std::unique_ptr<Output> output = MakeOutput<Output>(m_backendCount, m_analysis, m_tunables.m_batchBufferBytes);
  const int inputs = static_cast<int>(shared.heads.size());
  output->ExpectInputs(inputs);
  // A live back end meters what arrives in the slice open at its arrival, so the sponge keeps no slices.
  CRingChunkQueue ringChunks(m_tunables.m_pcapQueueCapacity);
  CPacketStages stages(m_tunables, m_feedback, *shared.broadcasts, 0, *output, inputs, &ringChunks,
                       CFilterRingQueue::kTryPush);
  CRingDrainThread drainer(stages.RingStoreOn(), m_tunables.m_configFile, ringChunks, m_tunables.m_cpuRaid);

  std::vector<CFlowStages> flows;  // per pipeline
  std::vector<std::unique_ptr<newpipe::worker_group>> groups;
  for (auto& head : shared.heads) {
    auto group = std::make_unique<newpipe::worker_group>(m_tunables.m_cpuNet);
    flows.push_back(CFlowStages::Online(m_tunables.m_configFile, m_tunables.m_tcpReassFilters, stages.Broadcast()));
    stages.AddPipeline(*group, *head, flows.back());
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
  drainer.Finish();
  // Without a head, or after one failed before it had slabs, no slab carries that input's end; the back ends
  // still need theirs.
  output->EndInputsLeft();
  ReportDrops(shared.heads, *output, stages);
  std::string failure;
  for (const auto& head : shared.heads)
    if (failure.empty() && head->Failed())
      failure = "capture input " + std::to_string(head->Instance()) + ": " + head->FailureText();
  groups.clear();
  {
    // Input() reads the heads under the mutex; they are deleted outside it.
    std::vector<std::unique_ptr<Head>> ended;
    std::lock_guard lock(shared.mutex);
    ended.swap(shared.heads);
  }
  shared.broadcasts.reset();
  VELTLOG(INFO) << "PipeT_Online_Queue: every capture pipeline has ended";
  if (!failure.empty()) throw std::runtime_error(failure);
}

template class CPipeOnlineQueueT<CFilterNetPcap, CFilterMsgOutput>;
template class CPipeOnlineQueueT<CFilterRXRing, CFilterMsgOutput>;
template class CPipeOnlineQueueT<CFilterAFPacket, CFilterMsgOutput>;
template class CPipeOnlineQueueT<CFilterRXRing, CFilterMsgOutputBatch>;
template class CPipeOnlineQueueT<CFilterAFPacket, CFilterMsgOutputBatch>;
template class CPipeOnlineQueueT<CFilterInstant, CFilterMsgOutput>;

}  // namespace veltor::packetpipe
