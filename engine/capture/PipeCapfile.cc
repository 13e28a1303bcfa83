#include "engine/capture/PipeCapfile.h"

#include <initializer_list>

#include "engine/capture/IpReassemblyStage.h"
#include "engine/capture/OfflineImport.h"
#include "engine/engines/MeterInput.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/pipeline/AbsentStages.h"
#include "engine/pipeline/GenericStages.h"
#include "engine/pipeline/MsgOutputStages.h"
#include "engine/pipeline/MsgSponge.h"
#include "engine/pipeline/WorkerGroup.h"
#include "engine/reassembly/IPTrackStage.h"
#include "engine/reassembly/TCPReassStage.h"

namespace veltor::packetpipe {

CPipeCapfile::CPipeCapfile(const std::string& configFile, const std::string& input, CPMSQueue* feedback,
                           int backendCount, CPMSQueue* analysis)
    : m_tunables(configFile), m_input(input), m_feedback(feedback), m_analysis(analysis), m_backendCount(backendCount) {}

bool CPipeCapfile::operator()() const {
  const std::string& config = m_tunables.m_configFile;
  // The broadcast queues of this pipe, shared by the capture and broadcast stages; held until the capture
  // stage has made its slabs.
  CPMSQueueArray broadcasts(1);

  // The fixed stage list, in pipeline order; locals, so that a stage that fails to build leaves the ones
  // before it destroyed in reverse order.
  CFilterFilePcap capture(config, m_input, &broadcasts);
  CFilterIPReass ipReass(config);
  CFilterIPTrack ipTrack(config, 0);
  CFilterAbsent broadcast("BRDCAST");
  CFilterTCPReass tcpReass0(config, 256);
  CFilterTCPReass tcpReass1(config, 257);
  CFilterAbsent tcpInline("TCPInline");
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
  // Squeezed by the meter pipes' flush slices, so that no record reaches a slice after its own.
  CFilterMsgSponge sponge(m_tunables.m_spongeWindow, veltor::meterpipe::CFilterMsgInputBase::ReadSliceLength(config));
  CFilterMsgOutput output(m_backendCount, m_analysis, 0);  // waits for room and out every global flush
  CFilterAbsent ringQueue("RINGQ");
  CFilterJanitor janitor;

  newpipe::worker_group group;
  for (newpipe::filter* stage : std::initializer_list<newpipe::filter*>{
           &capture, &ipReass, &ipTrack, &broadcast, &tcpReass0, &tcpReass1, &tcpInline, &parse, &meter, &feedback,
           &messageMonitors, &statValues, &keySets, &ruleSets, &dynamicGroups, &crossKeys, &remoteOffices,
           &flowMarkers, &ringDisposition, &cardinality, &sponge, &output, &ringQueue, &janitor})
    group.add_filter(*stage);
  // One worker per slab of the capture stage's ring, which defaults to the machine's hardware threads.
  group.run(capture.Settings().inflightTokens);
  group.finalize();
  return !capture.Failed();
}

}  // namespace veltor::packetpipe
