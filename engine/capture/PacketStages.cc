/*
 * Assembles the stages of a packet pipeline and fixes the order in which a slab passes them.
 * CFlowStages builds the stages that belong to one pipeline and keeps two lists: the stages it
 * owns, and the running order, which also contains the borrowed broadcast stage. CPacketStages
 * builds the stages that the pipelines share, and AddPipeline joins a head, one flow and the
 * shared stages in a worker group. The flow has to be built with the stage that Broadcast()
 * returns, because AddPipeline adds no broadcast of its own.
 */
#include "engine/capture/PacketStages.h"

#include <cstdio>
#include <string>

#include "engine/capture/IpReassemblyStage.h"
#include "engine/generators/GeneratorStages.h"
#include "engine/packetstore/RingDispose.h"
#include "engine/pipeline/AbsentStages.h"
#include "engine/packetstore/RingQueue.h"
#include "engine/pipeline/ChannelStages.h"
#include "engine/pipeline/GenericStages.h"
#include "engine/pipeline/MsgSponge.h"
#include "engine/reassembly/IPTrackStage.h"
#include "engine/reassembly/TCPInlineStage.h"
#include "engine/reassembly/TCPReassStage.h"

namespace veltor::packetpipe {

CFlowStages::CFlowStages() = default;
// The stages live on the heap behind unique_ptr, so the raw pointers in m_order stay valid when
// the object moves.
CFlowStages::CFlowStages(CFlowStages&&) noexcept = default;
CFlowStages& CFlowStages::operator=(CFlowStages&&) noexcept = default;
CFlowStages::~CFlowStages() = default;

// Puts a stage in both lists; a borrowed stage goes into m_order alone, or it would be destroyed
// here as well as by its owner.
void CFlowStages::Own(std::unique_ptr<newpipe::filter> stage) {
  m_owned.push_back(std::move(stage));
  m_order.push_back(m_owned.back().get());
}

// Two shards give the values 256 and 257 and the order tracker, broadcast, reassembler 256,
// broadcast, reassembler 257, inline 256, inline 257, broadcast. A single shard has the value 0.
// With no shards, or a negative count, only the tracker and one broadcast remain.
CFlowStages CFlowStages::Online(const std::string& config, int shards, newpipe::filter& broadcast) {
  if (shards < 0) shards = 0;
  CFlowStages flow;
  flow.Own(std::make_unique<CFilterIPTrack>(config, 0));
  auto ftp = std::make_shared<CFtpWaiting>();  // an FTP data connection and its control one may hash apart
  for (int k = 0; k < shards; ++k) {
    flow.m_order.push_back(&broadcast);
    flow.Own(std::make_unique<CFilterTCPReass>(config, (shards - 1) * 256 + k, ftp));
  }
  // The inline filters take the shard value in 16 bits, which holds up to 256 shards: 255 * 256 +
  // 255 = 65535.
  for (int k = 0; k < shards; ++k)
    flow.Own(std::make_unique<CFilterTCPInline>(config, static_cast<uint16_t>((shards - 1) * 256 + k)));
  flow.m_order.push_back(&broadcast);
  return flow;
}

CFlowStages CFlowStages::Capfile(const std::string& config, newpipe::filter& broadcast) {
  CFlowStages flow;
  flow.Own(std::make_unique<CFilterIPTrack>(config, 0));
  flow.m_order.push_back(&broadcast);
  auto ftp = std::make_shared<CFtpWaiting>();
  // 256 and 257 are the values Online computes for two shards, (2 - 1) * 256 + k. Here one
  // broadcast precedes both reassemblers, and both share the same FTP state.
  flow.Own(std::make_unique<CFilterTCPReass>(config, 256, ftp));
  flow.Own(std::make_unique<CFilterTCPReass>(config, 257, ftp));
  flow.Own(std::make_unique<CFilterTCPInline>(config, 0));
  return flow;
}

CFlowStages CFlowStages::CapfileStandIns(const std::string& config, newpipe::filter& broadcast) {
  CFlowStages flow;
  flow.Own(std::make_unique<CFilterAbsent>("IPTrack"));
  flow.m_order.push_back(&broadcast);
  flow.Own(std::make_unique<CFilterAbsent>("TCPReass-01-00"));
  flow.Own(std::make_unique<CFilterAbsent>("TCPReass-01-01"));
  // The inline filter stays real, so a comparison with Capfile shows the cost of the three
  // replaced stages only.
  flow.Own(std::make_unique<CFilterTCPInline>(config, 0));
  return flow;
}

CPacketStages::CPacketStages(const CPipeTunables& tunables, CPMSQueue* feedback, CPMSQueueArray& broadcasts,
                             int32_t spongeSlice, newpipe::filter& output, int inputs, CRingChunkQueue* ringChunks,
                             int ringPushMode)
    : m_output(output) {
  const std::string& config = tunables.m_configFile;
  m_ipReass = std::make_unique<CFilterIPReass>(config);
  m_broadcast = std::make_unique<CFilterBCast>(broadcasts);
  m_parse = std::make_unique<CFilterGPU>();
  m_meter = std::make_unique<CFilterGCU>();
  m_feedback = std::make_unique<CFilterFBQ>(config, feedback, tunables.m_fbqDrainChunk);
  m_messageMonitors = std::make_unique<CFilterMMON>();
  // One read of the configuration database for every generator.
  generators::ConfigConnection db(tunables.m_configDB);
  // AddPipeline walks this vector from front to back, so the order of these calls is the running
  // order. `db` ends with the constructor.
  m_generators.push_back(std::make_unique<CFilterSTID>(db));
  m_generators.push_back(std::make_unique<CFilterKSET>(db));
  m_generators.push_back(std::make_unique<CFilterRSET>(db));
  m_generators.push_back(std::make_unique<CFilterDYNC>(db));
  m_generators.push_back(std::make_unique<CFilterCROSS>(db));
  m_generators.push_back(std::make_unique<CFilterRO>(db, spongeSlice));
  m_generators.push_back(std::make_unique<CFilterFM>(db));
  auto dispose = std::make_unique<CFilterRingDispose>(config);
  // The plain pointer is taken before the move empties `dispose`; the vector keeps the stage at
  // the same address, so it stays good for the ring queue below.
  m_ringDispose = dispose.get();
  m_generators.push_back(std::move(dispose));
  m_generators.push_back(std::make_unique<CFilterCard>(db));
  m_sponge = std::make_unique<CFilterMsgSponge>(tunables.m_spongeWindow, spongeSlice);
  m_sponge->ExpectInputs(inputs);
  // Needs the dispose stage to exist already, since it asks that stage's chain whether storing is
  // on.
  m_ringQueue = std::make_unique<CFilterRingQueue>(ringChunks, config, ringPushMode, m_ringDispose->Chain().StoreOn(),
                                                   feedback);
  m_janitor = std::make_unique<CFilterJanitor>();
}

// Defined here because the header only forward-declares the stage classes, and unique_ptr needs
// the complete types to delete them.
CPacketStages::~CPacketStages() = default;

newpipe::filter& CPacketStages::Broadcast() { return *m_broadcast; }

bool CPacketStages::RingStoreOn() const { return m_ringQueue->Enabled(); }
uint64_t CPacketStages::UnstoredPackets() const { return m_ringQueue->UnstoredPackets(); }

// Each call adds the same shared objects again, so one stage object can serve several pipelines;
// only `head` and `flow` are the pipeline's own.
void CPacketStages::AddPipeline(newpipe::worker_group& group, newpipe::filter& head, const CFlowStages& flow) {
  group.add_filter(head);
  group.add_filter(*m_ipReass);
  for (newpipe::filter* stage : flow.Order()) group.add_filter(*stage);
  group.add_filter(*m_parse);
  group.add_filter(*m_meter);
  group.add_filter(*m_feedback);
  group.add_filter(*m_messageMonitors);
  for (auto& stage : m_generators) group.add_filter(*stage);
  group.add_filter(*m_sponge);
  group.add_filter(m_output);
  group.add_filter(*m_ringQueue);
  // Slabs come back to their ring from the janitor, so a stage that still reads a slab has to be
  // added before it.
  group.add_filter(*m_janitor);
}

}  // namespace veltor::packetpipe
