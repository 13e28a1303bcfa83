#include "engine/capture/PipeCapfile.h"

#include "engine/capture/OfflineImport.h"
#include "engine/capture/PacketStages.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/packetstore/RingQueue.h"
#include "engine/pipeline/MsgOutputStages.h"
#include "engine/pipeline/WorkerGroup.h"

namespace veltor::packetpipe {

CPipeCapfile::CPipeCapfile(const std::string& configFile, const std::string& input, CPMSQueue* feedback,
                           int backendCount, CPMSQueue* analysis, FlowLayout flowLayout)
    : m_tunables(configFile),
      m_input(input),
      m_feedback(feedback),
      m_analysis(analysis),
      m_backendCount(backendCount),
      m_flowLayout(flowLayout) {}

bool CPipeCapfile::operator()() const {
  // The broadcast queues of this pipe, shared by the capture and broadcast stages; held until the capture
  // stage has made its slabs.
  CPMSQueueArray broadcasts(1);
  CRingChunkQueue ringChunks(m_tunables.m_pcapQueueCapacity);

  // Locals, so that a stage that fails to build leaves the ones before it destroyed in reverse order.
  CFilterFilePcap capture(m_tunables.m_configFile, m_input, &broadcasts);
  // Waits for room and out every global flush; packed, so that records cost a push and a free per batch.
  CFilterMsgOutput output(m_backendCount, m_analysis, 0, CFilterMsgOutput::kPackBytes);
  // Squeezed by the meter pipes' flush slices, so that no record reaches a slice after its own.
  CPacketStages stages(m_tunables, m_feedback, broadcasts,
                       CPipeTunables::ReadSliceLength(m_tunables.m_configFile), output, 1,
                       &ringChunks, CFilterRingQueue::kBlockingPush);
  const CFlowStages flow = m_flowLayout(m_tunables.m_configFile, stages.Broadcast());

  // Started before the workers; its destructor queues the stop request after they end and joins it.
  CRingDrainThread drainer(stages.RingStoreOn(), m_tunables.m_configFile, ringChunks, m_tunables.m_cpuRaid);

  capture.SignalOpened(m_opened);
  capture.Prepare();
  newpipe::worker_group group;
  stages.AddPipeline(group, capture, flow);
  // One worker per slab of the capture stage's ring, which defaults to the machine's hardware threads.
  group.run(capture.Settings().inflightTokens);
  group.finalize();
  output.EndInputsLeft();
  drainer.Finish();
  return !capture.Failed();
}

}  // namespace veltor::packetpipe
