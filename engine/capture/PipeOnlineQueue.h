#pragma once
// The packet pipe of a live engine: one capture pipeline per capture head (one head per active capture
// profile, or the instant input's generated traffic), each on a worker group of its own, sharing every
// stage but the head, the IP tracker and the TCP shards. Records go to the back ends' analysis queues
// without waiting (a full queue drops and counts). The heads are built with the object, in the engine's
// constructor while the process still holds root; the thread runs a copy, which ends when every head has
// ended its input (the orderly stop, LiveStop.h) and deletes the heads.
//
// Stages whose processors come with later work stand in their places (AbsentStages.h): the IP tracker,
// the TCP reassembly and inline shards, the derived-group generators, remote offices, flow markers and the
// packet store's stages; the shards carry their values (T - 1) * 256 + k in their names.

#include <memory>
#include <string>
#include <vector>

#include "engine/messaging/PMSQueue.h"
#include "engine/pipeline/PipeTunables.h"

class CPMSQueueArray;

namespace veltor::packetpipe {

class CFilterAFPacket;
class CFilterInstant;
class CFilterMsgOutput;
class CFilterMsgOutputBatch;
class CFilterNetPcap;
class CFilterRXRing;

template <typename Head, typename Output>
class CPipeOnlineQueueT {
 public:
  // One head per active capture profile the tunables count; throws what a head's set-up throws (the heads
  // built before it are deleted). `analysis`: `backendCount` adjacent queues, owned by the engine.
  CPipeOnlineQueueT(const std::string& configFile, CPMSQueue* feedback, int backendCount, CPMSQueue* analysis);
  // The copy shares the heads and the record-queue array; only the thread's copy runs and frees them.
  CPipeOnlineQueueT(const CPipeOnlineQueueT&) = default;
  ~CPipeOnlineQueueT();

  // The thread body: returns when every pipeline has ended, after "End of pipeline" went to every back end
  // (sent here when there is no head). Throws what building a shared stage throws.
  void operator()();

  const CPipeTunables& Tunables() const { return m_tunables; }
  size_t HeadCount() const;
  // The stage names of each pipeline as its worker group holds them, once the thread has built it.
  std::vector<std::vector<std::string>> StageLists() const;
  // Whether the capture has come up: every head's (kUp), or one head's input failed first (kFailed); kStarting
  // until then, and kFailed once the thread has deleted the heads. Any thread may ask.
  enum class InputState { kStarting, kUp, kFailed };
  InputState Input() const;

 private:
  struct Shared;

  CPipeTunables m_tunables;
  CPMSQueue* m_feedback;
  CPMSQueue* m_analysis;
  int m_backendCount;
  std::shared_ptr<Shared> m_shared;
};

using CPipeOnlinePcap = CPipeOnlineQueueT<CFilterNetPcap, CFilterMsgOutput>;
using CPipeOnlineRXRing = CPipeOnlineQueueT<CFilterRXRing, CFilterMsgOutput>;
using CPipeOnlineAFPacket = CPipeOnlineQueueT<CFilterAFPacket, CFilterMsgOutput>;
using CPipeOnlineRXRingMax = CPipeOnlineQueueT<CFilterRXRing, CFilterMsgOutputBatch>;
using CPipeOnlineAFPacketMax = CPipeOnlineQueueT<CFilterAFPacket, CFilterMsgOutputBatch>;
using CPipeOnlineInstant = CPipeOnlineQueueT<CFilterInstant, CFilterMsgOutput>;

}  // namespace veltor::packetpipe
