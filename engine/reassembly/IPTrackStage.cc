#include "engine/reassembly/IPTrackStage.h"

#include <netinet/ip.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/ConfigUtils.h"
#include "common/FlowKeys.h"
#include "common/VeltLogger.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/reassembly/FlowFrames.h"
#include "sdk/VeltorHash.h"

CXIPFlow::CXIPFlow(const char* k, const timeval& ts)
    : CXIPFlow(k, veltor::MurmurHash2(k, SessKeyLength(k), veltor::kKeyHashSeed), ts) {}

CXIPFlow::CXIPFlow(const char* k, uint32_t hash, const timeval& ts) : tvfirst(ts), tvlast(ts), keyhash(hash) {
  std::strncpy(key, k, sizeof key - 1);  // pads the rest with zeros
  key[sizeof key - 1] = '\0';
}

CXIPFlow::~CXIPFlow() { delete procRingMark; }

void CXIPFlow::SetIPHeader(const unsigned char* ip) { std::memcpy(iphdr, ip, sizeof iphdr); }

void CXIPFlow::RunFlowProcs(const unsigned char* ip, CXDatagram* d) {
  if (procRingMark) procRingMark->Process(key, ip, nullptr, d);
  counters.Run(key, ip, nullptr, d);
}

void CXIPFlow::AttachFlowProc(int type, CXFlowProc* proc) {
  if (type == CXFlowProc::FP_RINGMARK) {
    CXFlowProc* old = procRingMark;
    procRingMark = proc;
    if (old != proc) delete old;
  } else if (type == CXFlowProc::FP_COUNTER) {
    counters.Replace(static_cast<CXFlowProcCounter*>(proc));
  }
}

void CXIPFlow::AttachFlowProcCounter(int type, CXFlowProcCounter* proc) {
  if (type == CXFlowProc::FP_COUNTER) counters.AddUnlessEqual(proc);
}

void CXIPFlow::DetachFlowProc(int type, const GUID& group) {
  if (type == CXFlowProc::FP_COUNTER) counters.Detach(group);
}

void CXIPFlow::Dump() const {
  std::printf("fragbytes = %ld\n", static_cast<long>(fragbytes));
  std::printf("FlowProcs counters --[%ld] --\n", static_cast<long>(counters.size()));
  for (const CXFlowProcCounter* c : counters) std::printf(" %p\n", static_cast<const void*>(c));
}

namespace veltor::packetpipe {

namespace {
constexpr uint32_t kHeldFragment = 0x10000;
}  // namespace

const FilterStatField CFilterIPTrack::kFields[] = {
    {"total", 8},       {"expired", 8},     {"taildisabled", 8}, {"tailclosed", 8},  {"tailactive", 8},
    {"prunes", 8},      {"pruneactive", 8}, {"marked-10K", 8},   {"marked-100K", 8}, {"marked-1M", 8},
    {"marked-10M", 8},  {"master-size", 8}, {"cpu-ticks-token", 8}, {"expire-tail-size", 8}, {nullptr, 0},
};

CFilterIPTrack::CFilterIPTrack(const std::string& configPath, int shard)
    : CPacketFilter(serial_in_order), ConfigPath(configPath) {
  kFilterHashMask = static_cast<uint8_t>((shard >> 8) & 0xFF);
  kFilterHash = static_cast<uint8_t>(shard & 0xFF);
  std::snprintf(Name, sizeof Name, "IPTrack-%02X-%02X", kFilterHashMask, kFilterHash);
  pagename = LastingStageName(Name);
  namespace cfg = veltor::utils::config;
  m_enabled = cfg::GetBool(configPath, "ZYDASurgeConfig/Reassembly/UDPFlowTrack/Enabled", true);
  HiWater = cfg::GetInt(configPath, "ZYDASurgeConfig/Reassembly/UDPFlowTrack/HiWater", 10000);
  LoWater = cfg::GetInt(configPath, "ZYDASurgeConfig/Reassembly/UDPFlowTrack/LoWater", 8000);
  if (LoWater >= HiWater) {
    VELTLOG(ERROR) << "Error in config file UDPFlowTrack : Lowater cant be greater than Hiwater";
    m_enabled = false;
  }
  VELTLOG(INFO) << "UDP Flow Tracking is : " << (m_enabled ? "TRUE" : "FALSE");
  if (cfg::GetString(configPath, "ZYDASurgeConfig/App/VeltorMode", "TAP") == "NETFLOW_TAP") {
    m_enabled = false;
    VELTLOG(INFO) << "Mode is NETFLOW_TAP , all UDP TRACK options are disabled ";
  }
  // A flow's first datagram decides its direction and its scripts' verdicts, and its byte total its size
  // marks: the slabs must come in capture order.
  keep_take_order(m_enabled);
  Stats = m_scratch;
}

CFilterIPTrack::~CFilterIPTrack() {
  AllItems.ForEach([](CXIPFlow* flow) {
    flow->~CXIPFlow();
    scalable_free(flow);
  });
  AllItems.Clear();
}

const CXIPFlow* CFilterIPTrack::FindFlow(const char* key) const {
  const size_t length = SessKeyLength(key);
  return AllItems.Find(veltor::MurmurHash2(key, length, veltor::kKeyHashSeed), std::string_view(key, length));
}

CPipeContext* CFilterIPTrack::Process(CPipeContext& slab) {
  if (!m_enabled) return &slab;
  Engine.SetName(slab.Name());
  Engine.SetMessageSink(slab.FrontEnd());
  if (!LuaLoaded) {
    LuaLoaded = true;
    if (IFlowScriptDiscovery* discovery = FlowScriptDiscovery()) {
      try {
        RingScripts = discovery->FindRingScripts(ConfigPath, kFilterHash, slab.PluginContext().Site());
      } catch (const std::exception& e) {
        VELTLOG(ERROR) << "Filter [" << Name << "] Error Loading Lua for UDP Reass = " << e.what();
        RingScripts.clear();
      }
    }
    VELTLOG(INFO) << "Filter [" << Name << "] Lua Ring Disposition script count = " << RingScripts.size();
    if (RingScripts.empty()) {
      m_enabled = false;
      drop_take_order();
      VELTLOG(INFO) << "FIPTRACK No LUA functionality attached to IPTRACK, disabling ";
      return &slab;
    }
  }
  ServiceScripts(RingScripts, &Engine);
  Stats = slab.GetFilterStats(pagename, kFields);
  if (Stats == nullptr) Stats = m_scratch;
  for (size_t i = 0; i < slab.DatagramCount(); ++i) {
    CXDatagram* d = slab.DatagramAt(i);
    if (!(d->Flags() & kHeldFragment)) ProcessDatagram(d);
  }
  Stats[kMasterSize] = AllItems.size();
  Stats[kExpireTailSize] = static_cast<uint64_t>(ExpireTail);
  Stats = m_scratch;
  Engine.SetDatagram(nullptr);
  return &slab;
}

void CFilterIPTrack::AttachRingMark(CXIPFlow* f, int verdict) {
  if (verdict >= 0) f->AttachFlowProc(CXFlowProc::FP_RINGMARK, new CXFlowProcRingMark(static_cast<uint32_t>(verdict)));
}

void CFilterIPTrack::ProcessDatagram(CXDatagram* d) {
  FlowFrame frame;
  if (!FindFlowFrame(*d, IPPROTO_UDP, 8, frame)) return;
  const unsigned char* ip = frame.ip;
  const unsigned char* udp = frame.transport;
  char keybuf[128];
  MakeSessionKeyFromIP4Header(reinterpret_cast<const iphdr*>(ip), reinterpret_cast<const udphdr*>(udp), keybuf);
  const uint32_t hash = DatagramFlowHash(*d, keybuf, kIP4KeyLength);
  if ((hash & kFilterHashMask) != kFilterHash) return;
  Engine.SetDatagram(d);
  const timeval ts = DatagramTime(d);

  CXIPFlow* f = AllItems.Find(hash, std::string_view(keybuf, kIP4KeyLength));
  if (f != nullptr) {
    MruIndex.Unlink(f);
    MruIndex.PushNewest(f);
    // A flow that keeps sending must not expire as idle.
    f->tvlast.tv_sec = ts.tv_sec;
  } else {
    void* memory = scalable_malloc(sizeof(CXIPFlow));
    if (memory == nullptr) throw std::bad_alloc();
    f = new (memory) CXIPFlow(keybuf, hash, ts);
    try {
      AllItems.Insert(f);
    } catch (...) {
      f->~CXIPFlow();
      scalable_free(f);
      throw;
    }
    MruIndex.PushNewest(f);
    ++Stats[kTotal];
    f->SetIPHeader(ip);
    for (auto& script : RingScripts) AttachRingMark(f, script->Filter(&Engine, ts, f->key));
    Expire(ts);
    if (AllItems.empty()) {
      VELTLOG(INFO) << "FREASS EXPIRE_TAIL cleaned up all items size = 0 ";
      return;
    }
    if (FindFlow(keybuf) == nullptr) return;  // the expiry took the new flow itself
  }

  if (f->fragbytes == 0 && !RingScripts.empty()) {
    const int64_t payload = static_cast<int64_t>(frame.ipLength) - (ip[0] & 0x0F) * 4 - 8;
    const unsigned char* bytes = udp + 8;
    // Only payload that lies whole in the captured bytes goes to the scripts.
    if (payload > 0 && bytes + payload <= d->m_packet + d->m_captureLength) {
      const int direction = std::memcmp(ip + 12, f->iphdr + 12, 4) == 0 ? 1 : 0;
      for (auto& script : RingScripts)
        AttachRingMark(f, script->FilterPayloadUDP(&Engine, f, direction, bytes, static_cast<uint64_t>(payload)));
    }
  }
  f->AddBytes(frame.ipLength);
  if (f->fragbytes > 10485760) {
    d->SetFlags(static_cast<int>(CXDatagram::kFlowSize10M));
    ++Stats[kMarked10M];
  } else if (f->fragbytes > 1048576) {
    d->SetFlags(static_cast<int>(CXDatagram::kFlowSize1M));
    ++Stats[kMarked1M];
  } else if (f->fragbytes > 102400) {
    d->SetFlags(static_cast<int>(CXDatagram::kFlowSize100K));
    ++Stats[kMarked100K];
  } else if (f->fragbytes > 10240) {
    d->SetFlags(static_cast<int>(CXDatagram::kFlowSize10K));
    ++Stats[kMarked10K];
  }
  f->RunFlowProcs(ip, d);
  if (static_cast<int64_t>(AllItems.size()) > HiWater) {
    Prune(ts);
    ++Stats[kPrunes];
  }
}

void CFilterIPTrack::Remove(CXIPFlow* f) {
  MruIndex.Unlink(f);
  AllItems.Erase(f);
  f->~CXIPFlow();
  scalable_free(f);
}

void CFilterIPTrack::Expire(const timeval& now) {
  const int c = ExpireTail;
  int examined = 0, removed = 0;
  for (CXIPFlow* g = MruIndex.oldest; g != nullptr && examined < c; ++examined) {
    CXIPFlow* newer = g->mrunewer;
    if (static_cast<int64_t>(now.tv_sec) - g->tvlast.tv_sec > IdleSeconds) {
      Remove(g);
      ++Stats[kExpired];
      ++removed;
    } else {
      ++Stats[kTailActive];
    }
    g = newer;
  }
  if (removed == c)
    ExpireTail = std::min(2 * removed, 16384);
  else
    ExpireTail = c <= 3 ? 1 : c / 2;
}

void CFilterIPTrack::Prune(const timeval& now) {
  int64_t n = static_cast<int64_t>(MruIndex.count) - LoWater;
  for (CXIPFlow* g = MruIndex.oldest; g != nullptr && n > 0; --n) {
    CXIPFlow* newer = g->mrunewer;
    if (static_cast<int64_t>(now.tv_sec) - g->tvlast.tv_sec <= IdleSeconds) ++Stats[kPruneActive];
    Remove(g);
    g = newer;
  }
  VELTLOG(INFO) << "UDP Reass : Pruned down to " << LoWater << " from " << HiWater;
}

void CFilterIPTrack::DumpTables() const {
  std::printf("AllItems ---%lu\n", static_cast<unsigned long>(AllItems.size()));
  AllItems.ForEach(
      [](const CXIPFlow* flow) { std::printf("%s -->  %p \n", flow->key, static_cast<const void*>(flow)); });
  std::printf("---\n");
  std::printf("MruIndex ---%lu\n", static_cast<unsigned long>(MruIndex.count));
  for (const CXIPFlow* f = MruIndex.oldest; f != nullptr; f = f->mrunewer)
    std::printf("%s -->  %p \n", f->key, static_cast<const void*>(f));
}

}  // namespace veltor::packetpipe
