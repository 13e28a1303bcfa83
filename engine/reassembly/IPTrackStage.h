#pragma once
// The UDP/IP flow-tracking stage: follows UDP flows over IPv4 so that packet-storage scripts can give each
// flow a verdict (a ring mark on every later datagram) and marks the datagrams of large flows with size
// classes. Without any packet-storage script it switches itself off on its first slab. Serial: one
// worker at a time, no locks; while on, it takes each group's slabs in take order.

#include <sys/time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <oneapi/tbb/scalable_allocator.h>

#include "engine/pipeline/GenericStages.h"
#include "engine/pipeline/LocalStatsEngine.h"
#include "engine/reassembly/FlowIndex.h"
#include "engine/reassembly/FlowScripts.h"
#include "engine/reassembly/TCPReassStage.h"

// One UDP flow. Allocated with scalable_malloc by the stage, constructed in place; owns its processors.
class CXIPFlow {
 public:
  CXIPFlow(const char* key, const timeval& ts);
  // `hash` is the key's flow-key hash, which the stage has already computed.
  CXIPFlow(const char* key, uint32_t hash, const timeval& ts);
  ~CXIPFlow();
  CXIPFlow(const CXIPFlow&) = delete;
  CXIPFlow& operator=(const CXIPFlow&) = delete;

  void SetIPHeader(const unsigned char* ip);
  void AddBytes(uint64_t n) { fragbytes += n; }
  void RunFlowProcs(const unsigned char* ip, CXDatagram* d);
  void AttachFlowProc(int type, CXFlowProc* proc);
  void AttachFlowProcCounter(int type, CXFlowProcCounter* proc);
  void DetachFlowProc(int type, const GUID& group);
  void Dump() const;
  const CXFlowProc* RingMark() const { return procRingMark; }

  timeval tvfirst;
  timeval tvlast;
  uint32_t keyhash;
  char key[128];
  uint32_t flags = 0;
  unsigned char iphdr[24] = {};
  uint64_t fragbytes = 0;
  CXIPFlow* mrunewer = nullptr;
  CXIPFlow* mruolder = nullptr;

 private:
  CXFlowProc* procRingMark = nullptr;
  CFlowCounterList counters;
};

namespace veltor::packetpipe {

class CFilterIPTrack : public CPacketFilter {
 public:
  enum Counter {
    kTotal, kExpired, kTailDisabled, kTailClosed, kTailActive, kPrunes, kPruneActive, kMarked10K, kMarked100K,
    kMarked1M, kMarked10M, kMasterSize, kCpuTicks, kExpireTailSize, kCounters
  };
  static const FilterStatField kFields[];

  // `shard`: mask in the high byte, index in the low byte. Throws what the configuration reader throws.
  CFilterIPTrack(const std::string& configPath, int shard);
  ~CFilterIPTrack() override;
  const char* name() const override { return Name; }
  CPipeContext* Process(CPipeContext& slab) override;
  void DumpTables() const;

  bool Enabled() const { return m_enabled; }
  size_t FlowCount() const { return AllItems.size(); }
  const CXIPFlow* FindFlow(const char* key) const;

 private:
  void ProcessDatagram(CXDatagram* d);
  void Expire(const timeval& now);
  void Prune(const timeval& now);
  void Remove(CXIPFlow* f);
  void AttachRingMark(CXIPFlow* f, int verdict);

  FlowIndex<CXIPFlow> AllItems;
  MruList<CXIPFlow> MruIndex;
  int64_t HiWater = 8000;
  int64_t LoWater = 4000;
  int32_t IdleSeconds = 30;
  bool m_enabled = false;
  uint64_t* Stats = nullptr;
  char Name[256] = {};
  const char* pagename = nullptr;
  std::string ConfigPath;
  uint8_t kFilterHashMask = 0;
  uint8_t kFilterHash = 0;
  CLocalStatsEngine Engine;
  int32_t ExpireTail = 1;
  std::vector<std::unique_ptr<IRingScript>> RingScripts;
  bool LuaLoaded = false;
  uint64_t m_scratch[kCounters] = {};
};

}  // namespace veltor::packetpipe
