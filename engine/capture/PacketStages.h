#pragma once
// The stage assembly both packet pipes share. CPacketStages holds the stages one object serves for every
// pipeline of a pipe (IP reassembly, broadcasts, parse, meter, feedback, message monitors, the derived-group
// generators, sponge, packet store, janitor; the output stage is the pipe's own) and adds a pipeline to a
// worker group in the fixed order: head, IP reassembly, the pipeline's flow stages, then parse through
// janitor (the derived-group generators and the marker stages read the configuration database when built).
// CFlowStages are the per-pipeline flow stages (IP tracker, TCP reassembly and inline shards) in
// their pipeline order, in one of the two layouts below, built from the context's configuration file (a
// file-extraction setting the inline filters cannot run with throws std::domain_error).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/messaging/PMSQueue.h"
#include "engine/pipeline/PipeTunables.h"
#include "engine/pipeline/WorkerGroup.h"

class CPMSQueueArray;

namespace veltor::packetpipe {

class CFilterAbsent;
class CFilterBCast;
class CFilterFBQ;
class CFilterGCU;
class CFilterGPU;
class CFilterIPReass;
class CFilterJanitor;
class CFilterMMON;
class CFilterMsgSponge;
class CFilterRingDispose;
class CFilterRingQueue;
class CRingChunkQueue;

class CFlowStages {
 public:
  // A live pipeline's: the IP tracker; per shard k < `shards` the shared broadcast stage, then reassembler
  // k; then the inline filters, shard values (shards - 1) * 256 + k; then the broadcast stage again.
  static CFlowStages Online(const std::string& config, int shards, newpipe::filter& broadcast);
  // The capture-file pipeline's fixed five: IP tracker, broadcast, reassemblers 256 and 257, inline 0.
  static CFlowStages Capfile(const std::string& config, newpipe::filter& broadcast);
  // The same five with stand-ins (CFilterAbsent) for the IP tracker and both reassemblers, for the
  // benchmarks that measure what those add to the pipe.
  static CFlowStages CapfileStandIns(const std::string& config, newpipe::filter& broadcast);

  CFlowStages(CFlowStages&&) noexcept;
  CFlowStages& operator=(CFlowStages&&) noexcept;
  ~CFlowStages();
  const std::vector<newpipe::filter*>& Order() const { return m_order; }

 private:
  CFlowStages();
  void Own(std::unique_ptr<newpipe::filter> stage);

  std::vector<std::unique_ptr<newpipe::filter>> m_owned;
  std::vector<newpipe::filter*> m_order;
};

class CPacketStages {
 public:
  // Builds the shared stages in pipeline order (a stage that throws leaves the ones before it destroyed).
  // `broadcasts`: the pipe's record-queue array; `spongeSlice`: the sponge's flush slice in seconds (0 keeps
  // none); `output`: the pipe's output stage, not owned; `inputs`: the number of pipelines, which end one by
  // one; `ringChunks`: the packet store's chunk queue (not owned; null stores nothing), pushed to blocking
  // (`ringPushMode` 1) or dropping when full (0).
  CPacketStages(const CPipeTunables& tunables, CPMSQueue* feedback, CPMSQueueArray& broadcasts, int32_t spongeSlice,
                newpipe::filter& output, int inputs, CRingChunkQueue* ringChunks = nullptr, int ringPushMode = 1);
  ~CPacketStages();
  CPacketStages(const CPacketStages&) = delete;
  CPacketStages& operator=(const CPacketStages&) = delete;

  newpipe::filter& Broadcast();
  // Whether the packet store keeps anything, so that the pipe starts its drainer.
  bool RingStoreOn() const;
  // The packets the store lost because its chunk queue was full (CFilterRingQueue::UnstoredPackets).
  uint64_t UnstoredPackets() const;
  // Head, IP reassembly, the flow stages, then the shared stages with the output.
  void AddPipeline(newpipe::worker_group& group, newpipe::filter& head, const CFlowStages& flow);

 private:
  std::unique_ptr<CFilterIPReass> m_ipReass;
  std::unique_ptr<CFilterBCast> m_broadcast;
  std::unique_ptr<CFilterGPU> m_parse;
  std::unique_ptr<CFilterGCU> m_meter;
  std::unique_ptr<CFilterFBQ> m_feedback;
  std::unique_ptr<CFilterMMON> m_messageMonitors;
  std::vector<std::unique_ptr<newpipe::filter>> m_generators;  // stat values .. cardinality, in order
  CFilterRingDispose* m_ringDispose = nullptr;                 // one of them
  std::unique_ptr<CFilterMsgSponge> m_sponge;
  newpipe::filter& m_output;
  std::unique_ptr<CFilterRingQueue> m_ringQueue;
  std::unique_ptr<CFilterJanitor> m_janitor;
};

}  // namespace veltor::packetpipe
