#include "engine/reassembly/TCPReassStage.h"

#include <netinet/ip.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sanitizer/asan_interface.h>

#include "common/ConfigUtils.h"
#include "common/FlowKeys.h"
#include "common/VeltLogger.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/reassembly/FlowFrames.h"
#include "sdk/VeltorPlugin.h"

namespace veltor::packetpipe {

namespace {

uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
constexpr uint32_t kHeldFragment = 0x10000;

const char* TrueFalse(bool b) { return b ? "TRUE" : "FALSE"; }
const char* EnabledDisabled(bool b) { return b ? "ENABLED" : "DISABLED"; }

bool StartsWith(const unsigned char* b, uint64_t n, const char* prefix) {
  const size_t len = std::strlen(prefix);
  return n >= len && std::memcmp(b, prefix, len) == 0;
}

// The off bit of one direction.
uint32_t DirectionOff(int dir) {
  return dir == CXTCPFlow::STREAM_DIR_REQ ? CFilterTCPReass::FLOWF_REQOFF : CFilterTCPReass::FLOWF_RESPOFF;
}

}  // namespace

const FilterStatField CFilterTCPReass::kFields[] = {
    {"total", 8},          {"expired", 8},          {"taildisabled", 8},     {"tailclosed", 8},
    {"tailactive", 8},     {"prunes", 8},           {"pruneactive", 8},      {"marked-10K", 8},
    {"marked-100K", 8},    {"marked-1M", 8},        {"marked-10M", 8},       {"out-of-window", 8},
    {"unable-to-id", 8},   {"master-size", 8},      {"cpu-ticks-token", 8},  {"x509-hits", 8},
    {"x509-misses", 8},    {"rst-fins", 8},         {"latency-samp", 8},     {"retran-samp", 8},
    {"expire-tail-size", 8}, {"waiting-fpkeys", 8}, {"waiting-fp", 8},       {"ssl-seesion-keys", 8},
    {"ssl-sessions", 8},   {"x509-cache-sz", 8},    {"fp-ahead-unread", 8}, {"far-segments", 8},
    {nullptr, 0},
};

const GUID CFilterTCPReass::kSessionGroup = {
    0x99A78737, 0x4B41, 0x4387, {0x8F, 0x31, 0x80, 0x77, 0xDB, 0x91, 0x73, 0x36}};

CFilterTCPReass::CFilterTCPReass(const std::string& config, int shard, std::shared_ptr<CFtpWaiting> ftp)
    : CPacketFilter(serial_in_order), ftpwaiting(std::move(ftp)), configfile(config) {
  // A connection's segments are reassembled and counted in capture order.
  keep_take_order();
  kFilterHashMask = static_cast<uint8_t>((shard >> 8) & 0xFF);
  kFilterHash = static_cast<uint8_t>(shard & 0xFF);
  LoadConfig();
  std::snprintf(stagename, sizeof stagename, "TCPReass-%02X-%02X", kFilterHashMask, kFilterHash);
  pagename = LastingStageName(stagename);
  statspage = scratchpage;
  keptrecords.reserve(kKeptRecords);
  // The first shard walks every segment before the others: it reads the other shards' replies on their
  // behalf, so that no data connection is met before its reply is read.
  ftpreadahead = ftpwaiting && kFilterHashMask != 0 && kFilterHash == 0 && flowtrack && reassenabled && ftptrack &&
                 dirin && (ports.empty() || std::find(ports.begin(), ports.end(), 21) != ports.end());
  if (ftpreadahead) ftpahead = std::make_unique<CFtpReadAhead>(kickoffbytes);
  if (!ftpwaiting) ftpwaiting = std::make_shared<CFtpWaiting>();
}

void CFilterTCPReass::LoadConfig() {
  namespace cfg = veltor::utils::config;
  const std::string& c = configfile;
  flowtrack = cfg::GetBool(c, "ZYDASurgeConfig/Reassembly/TCPFlowTrack/Enabled", true);
  hiwater = static_cast<uint64_t>(cfg::GetInt(c, "ZYDASurgeConfig/Reassembly/TCPFlowTrack/HiWater", 1000));
  lowater = static_cast<uint64_t>(cfg::GetInt(c, "ZYDASurgeConfig/Reassembly/TCPFlowTrack/LoWater", 500));
  if (static_cast<int64_t>(lowater) >= static_cast<int64_t>(hiwater)) {
    VELTLOG(ERROR) << "Error in config file TCPFlowTrack : Lowater cant be greater than Hiwater";
    flowtrack = false;
  }
  VELTLOG(INFO) << "TCP Flow Tracking is : " << TrueFalse(flowtrack);

  const char* app = "ZYDASurgeConfig/Reassembly/TCPReassembly/Applications/";
  auto appBool = [&](const char* name, bool def) { return cfg::GetBool(c, (std::string(app) + name).c_str(), def); };
  reassenabled = cfg::GetBool(c, "ZYDASurgeConfig/Reassembly/TCPReassembly/Enabled", true);
  kickoffbytes = static_cast<uint64_t>(cfg::GetInt(c, "ZYDASurgeConfig/Reassembly/TCPReassembly/KickoffBytes", 5000));
  const int maxBuffered = cfg::GetInt(c, "ZYDASurgeConfig/Reassembly/TCPReassembly/MaxBufferedBytes", 1 << 20);
  if (maxBuffered > 0) {
    maxbuffered = static_cast<uint64_t>(maxBuffered);
  } else {
    VELTLOG(ERROR) << "TCP Reass MaxBufferedBytes must be above 0, using " << maxbuffered;
  }
  const std::string portList = cfg::GetString(c, "ZYDASurgeConfig/Reassembly/TCPReassembly/Ports", "");
  for (size_t at = 0; at < portList.size();) {
    size_t comma = portList.find(',', at);
    if (comma == std::string::npos) comma = portList.size();
    const std::string token = portList.substr(at, comma - at);
    if (!token.empty()) ports.push_back(static_cast<uint16_t>(std::strtol(token.c_str(), nullptr, 10)));
    at = comma + 1;
  }
  const std::string direction = cfg::GetString(c, "ZYDASurgeConfig/Reassembly/TCPReassembly/Direction", "");
  dirin = direction.find("IN") != std::string::npos;
  dirout = direction.find("OUT") != std::string::npos;
  // Off unless asked: any client can send the header that rewrites its address.
  xffdeproxy = appBool("EnableXFFDeproxy", false);
  urilog = appBool("EnableURILog", true);
  hostmeter = appBool("EnableHostMeter", true);
  contenttypemeter = appBool("EnableContentTypeMeter", true);
  sslcertlog = appBool("EnableSSLCertLog", true);
  httpfts = appBool("EnableHTTPFTS", true);
  sslfts = appBool("EnableSSLFTS", true);
  ftptrack = appBool("EnableFTPTrack", true);
  sslrecordextraction = appBool("EnableSSLRecordExtraction", false);
  fullcertchain = appBool("LogFullCertChain", true);
  VELTLOG(INFO) << "TCP Reass is..............: " << TrueFalse(reassenabled);
  VELTLOG(INFO) << "TCP Reass IN..............: " << TrueFalse(dirin) << " , OUT " << TrueFalse(dirout);
  VELTLOG(INFO) << "TCP Reass XFF.............: " << EnabledDisabled(xffdeproxy);
  VELTLOG(INFO) << "TCP Reass URILOG..........: " << EnabledDisabled(urilog);
  VELTLOG(INFO) << "TCP Reass HTTPHost........: " << EnabledDisabled(hostmeter);
  VELTLOG(INFO) << "TCP Reass HTTPContent-Type: " << EnabledDisabled(contenttypemeter);
  VELTLOG(INFO) << "TCP Reass SSLCertLog......: " << EnabledDisabled(sslcertlog);
  VELTLOG(INFO) << "TCP Reass HTTP FTS........: " << EnabledDisabled(httpfts);
  VELTLOG(INFO) << "TCP Reass SSL  FTS........: " << EnabledDisabled(sslfts);
  VELTLOG(INFO) << "TCP Reass SSL Rec XTract..: " << EnabledDisabled(sslrecordextraction);

  if (cfg::GetString(c, "ZYDASurgeConfig/App/VeltorMode", "TAP") == "NETFLOW_TAP") {
    flowtrack = false;
    VELTLOG(INFO) << "Mode is NETFLOW_TAP , all TCP Reassembly options are disabled ";
  }
}

CFilterTCPReass::~CFilterTCPReass() {
  // Flows are left only when the input ended without its last slab: no monitor list and no datagram now, so
  // the scripts that took a flow hear of its end and nothing else does.
  AllItems.ForEach([&](CXTCPFlow* flow) {
    if (!(flow->flags & FLOWF_NOLUA))
      for (auto& script : reassscripts) script->OnTerminateFlow(&statsengine, flow->tvlast, flow->key);
    DestroyFlow(flow);
  });
  AllItems.Clear();
  reassscripts.clear();
  ringscripts.clear();
  for (void* memory : keptrecords) {
    ASAN_UNPOISON_MEMORY_REGION(memory, sizeof(CXTCPFlow));
    scalable_free(memory);
  }
}

void CFilterTCPReass::LoadLuaScripts(IVeltorContainer* container) {
  scriptsloaded = true;
  if (IFlowScriptDiscovery* discovery = FlowScriptDiscovery()) {
    try {
      reassscripts = discovery->FindReassScripts(configfile, kFilterHash, container);
      ringscripts = discovery->FindRingScripts(configfile, kFilterHash, container);
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << "Filter [" << stagename << "] Error Loading Lua for TCP Reass = " << e.what();
      reassscripts.clear();
      ringscripts.clear();
    }
  }
  VELTLOG(INFO) << "Filter [" << stagename << "] Lua TCP Reassembly script count = " << reassscripts.size();
  VELTLOG(INFO) << "Filter [" << stagename << "] Lua Ring Disposition script count = " << ringscripts.size();
}

const CXTCPFlow* CFilterTCPReass::FindFlow(const char* key) const {
  const size_t length = SessKeyLength(key);
  return AllItems.Find(veltor::MurmurHash2(key, length, veltor::kKeyHashSeed), std::string_view(key, length));
}

CPipeContext* CFilterTCPReass::Process(CPipeContext& slab) {
  if (!flowtrack) return &slab;
  // Every shard of a pipe takes every slab, in order: the count names a slab alike for all of them.
  ++slabcount;
  statsengine.SetName(slab.Name());
  statsengine.SetMessageSink(slab.FrontEnd());
  flowmonitors = &slab.PluginContext().m_flowMonitors;
  if (!scriptsloaded) LoadLuaScripts(slab.PluginContext().Site());
  ServiceScripts(reassscripts, &statsengine);
  ServiceScripts(ringscripts, &statsengine);
  statspage = slab.GetFilterStats(pagename, kFields);
  if (statspage == nullptr) statspage = scratchpage;
  for (size_t i = 0; i < slab.DatagramCount(); ++i) {
    CXDatagram* d = slab.DatagramAt(i);
    if (d->Flags() & kHeldFragment) continue;
    statsengine.SetFlow(nullptr);
    ProcessDatagram(d);
  }
  if (slab.EndOfInput() && MruIndex.oldest != nullptr) {
    // The run ends: the flows left go now, while the slab's monitors and a datagram for their records are
    // at hand.
    CXDatagram* carrier = EndOfInputCarrier(slab, static_cast<uint64_t>(MruIndex.newest->tvlast.tv_sec));
    statsengine.SetDatagram(carrier);
    while (MruIndex.oldest != nullptr) RemoveFlow(MruIndex.oldest, carrier, Removal::kEndOfInput);
  }
  // What was read ahead of this shard in this slab and not read by it here, it never reads.
  Count(kFpAheadUnread, ftpwaiting->SettleAhead(kFilterHash, slabcount));
  statspage[kMasterSize] = AllItems.size();
  statspage[kExpireTailSize] = static_cast<uint64_t>(ExpireTailCount);
  statspage[kWaitingFpKeys] = ftpwaiting->Keys();
  statspage[kWaitingFp] = ftpwaiting->Entries();
  statspage[kSslSessionKeys] = sslkeys.size();
  statspage[kSslSessions] = sslsessions.size();
  statspage[kX509CacheSize] = certcacheSize;
  statsengine.SetFlow(nullptr);
  statsengine.SetDatagram(nullptr);
  statspage = scratchpage;
  flowmonitors = nullptr;
  return &slab;
}

void CFilterTCPReass::ProcessDatagram(CXDatagram* d) {
  // Another shard's flow: its hash is already stored, no frame walk or key is needed to pass it by (but for the
  // FTP reader, which looks at its ports).
  if (!ftpreadahead && (d->Flags() & CXDatagram::kFlowHashPresent) && (d->m_flowHash & kFilterHashMask) != kFilterHash)
    return;
  FlowFrame frame;
  if (!FindTCPFrame(*d, frame)) return;
  unsigned char* ip = frame.ip;
  const unsigned char* tcp = frame.transport;
  const uint32_t headers = (ip[0] & 0x0F) * 4u + (tcp[12] >> 4) * 4u;
  if ((tcp[12] >> 4) < 5 || frame.ipLength < headers) return;  // headers that do not describe the packet
  // The key text is needed only for the hash and for a new flow (the table compares the endpoints, which name
  // the same flow), and is written once per datagram for every shard.
  const char* keybuf = nullptr;
  auto writeKey = [&] { keybuf = TCPFlowKey(*d, frame); };
  uint32_t hash;
  if (d->Flags() & CXDatagram::kFlowHashPresent) {
    hash = d->m_flowHash;
  } else {
    writeKey();
    hash = DatagramFlowHash(*d, keybuf, kIP4KeyLength);
  }
  if ((hash & kFilterHashMask) != kFilterHash) {
    if (ftpreadahead && tcp[0] == 0 && tcp[1] == 21)
      ReadAheadFTP(*d, ip, tcp, frame.ipLength - headers, hash & kFilterHashMask);
    return;
  }

  statsengine.SetDatagram(d);
  const uint8_t tcpflags = tcp[13];
  const timeval ts = DatagramTime(d);
  const IP4KeyEnds ends = IP4KeyEndsOfHeaders(ip, tcp);
  CXTCPFlow* f = AllItems.FindIf(hash, [&ends](const CXTCPFlow* g) { return g->ends == ends; });
  if (f != nullptr) {
    MruIndex.Unlink(f);
    MruIndex.PushNewest(f);
  } else {
    if (!(tcpflags & kSyn)) return;
    writeKey();
    void* memory = FlowMemory();
    if (memory == nullptr) {
      VELTLOG(ERROR) << " FREASS out of memory for a new flow key=" << keybuf;
      return;
    }
    f = new (memory) CXTCPFlow(keybuf, hash, ts);
    f->ends = ends;
    f->reassOffBits = FLOWF_REASSOFF;
    if (!dirin) f->flags |= FLOWF_RESPOFF;
    if (!dirout) f->flags |= FLOWF_REQOFF;
    CXTCPFlow* held = nullptr;
    try {
      held = AllItems.Insert(f);
    } catch (const std::bad_alloc&) {
      VELTLOG(ERROR) << " FREASS out of memory for a new flow key=" << keybuf;
      DestroyFlow(f);
      return;
    }
    if (held != nullptr) {
      VELTLOG(ERROR) << " FREASS " << " AllItems unordered-map insert fail key=" << f->key
                     << " prevented by key=" << held->key;
      DestroyFlow(f);
      return;
    }
    MruIndex.PushNewest(f);
    Count(kTotal);
    statsengine.SetFlow(f);
    Append(d, NewPMS_NEW_FLOW(&ts, f->key));
    NewFlowScripts(f, ts);
    if (CXFlowProc* predicted = FindPredictedDataFlow(f->key)) {
      f->AttachFlowProc(CXFlowProc::FP_FTP, predicted);
      f->flags |= FLOWF_REASSOFF;
    }
    const bool removed = ExpireTail(d, f);
    if (AllItems.empty()) {
      VELTLOG(INFO) << "FREASS EXPIRE_TAIL cleaned up all items size = 0 ";
      return;
    }
    if (removed) return;
  }

  // Segment accounting.
  const uint64_t payload = frame.ipLength - headers;
  const uint32_t seq = Be32(tcp + 4);
  statsengine.SetFlow(f);
  // Activity keeps the flow off the idle test also when nothing of it is buffered.
  f->tvlast.tv_sec = ts.tv_sec;
  auto retransmission = [&](int dir) {
    if (f->IsRetransmit(dir, seq, static_cast<uint32_t>(payload))) {
      Append(d, NewPMS_SGU(&kSessionGroup, f->key, kMeterRetransmissions, &ts, 1));
      Count(kRetranSamples);
    }
  };
  auto latency = [&] {
    if ((f->flags & (CXTCPFlow::FLOWF_SEQBASE | FLOWF_LATENCYDONE)) != CXTCPFlow::FLOWF_SEQBASE) return;
    f->flags |= FLOWF_LATENCYDONE;
    const int64_t usec = (static_cast<int64_t>(ts.tv_sec) - f->tvfirst.tv_sec) * 1000000 +
                         (static_cast<int64_t>(ts.tv_usec) - f->tvfirst.tv_usec);
    Append(d, NewPMS_SGU(&kSessionGroup, f->key, kMeterLatency, &ts, static_cast<uint64_t>(std::max<int64_t>(usec, 0))));
    Count(kLatencySamples);
  };
  int dir;
  if ((tcpflags & (kSyn | kAck)) == (kSyn | kAck)) {
    f->InitSeqFromSynAck(ip, tcp);
    if (Be16(tcp + 2) < Be16(tcp)) f->flags |= FLOWF_CLIENTLOWPORT;
    d->m_flowFlags = f->flags;
    dir = f->DirectionOf(ip, tcp);
    if (payload > 0) retransmission(dir);
    f->TrackSegment(ip, tcp, payload);
  } else {
    d->m_flowFlags = f->flags;
    dir = f->DirectionOf(ip, tcp);
    if (!(tcpflags & (kFin | kSyn | kRst))) {
      if (!f->IsKeepAlive(dir, seq, payload) && payload > 0) retransmission(dir);
      f->TrackSegment(ip, tcp, payload);
      latency();
    } else {
      if (payload > 0) retransmission(dir);
      f->TrackSegment(ip, tcp, payload);
      if (!(tcpflags & kSyn)) latency();
    }
  }

  // Size marks.
  const int64_t total = f->Stream(0).fragbytes + f->Stream(1).fragbytes;
  if (total > 10485760) {
    d->SetFlags(static_cast<int>(CXDatagram::kFlowSize10M));
    Count(kMarked10M);
  } else if (total > 1048576) {
    d->SetFlags(static_cast<int>(CXDatagram::kFlowSize1M));
    Count(kMarked1M);
  } else if (total > 102400) {
    d->SetFlags(static_cast<int>(CXDatagram::kFlowSize100K));
    Count(kMarked100K);
  } else if (total > 10240) {
    d->SetFlags(static_cast<int>(CXDatagram::kFlowSize10K));
    Count(kMarked10K);
  }

  f->RewriteHeaders(ip, tcp, d);

  // Reassembly feed.
  if (reassenabled && (f->flags & (FLOWF_NOLUA | FLOWF_REASSOFF)) != (FLOWF_NOLUA | FLOWF_REASSOFF)) {
    if (f->AddSegment(ip, tcp, d) == CXTCPFlow::kSegmentFarOut) Count(kFarSegments);
    for (int s : {CXTCPFlow::STREAM_DIR_RESP, CXTCPFlow::STREAM_DIR_REQ}) {
      const bool gap = f->GetFragmentCount(s) > 16 && f->GetContiguousBytes(s) < 50;
      if (gap || f->GetBufferedBytes(s) > maxbuffered) {
        Count(kOutOfWindow);
        f->flags |= FLOWF_NOLUA | FLOWF_REASSOFF;
        f->DropBuffers();
      }
    }
    if (!(f->flags & FLOWF_NOLUA)) DeliverStreams(f);
  }

  // Content selection.
  if (reassenabled && (f->flags & FLOWF_REASSOFF) != FLOWF_REASSOFF) {
    const uint16_t sport = Be16(tcp), dport = Be16(tcp + 2);
    const bool selected = ports.empty() || std::find(ports.begin(), ports.end(), sport) != ports.end() ||
                          std::find(ports.begin(), ports.end(), dport) != ports.end();
    if (selected) {
      if ((f->flags & FLOWF_CLASSES) == 0) {
        // An FTP control flow may carry fewer than 50 bytes each way before its "227" reply (the server
        // speaks first, in short lines), so on its port any byte decides.
        const uint64_t enough = sport == 21 || dport == 21 ? 0 : 50;
        int cdir = CXTCPFlow::STREAM_DIR_REQ;
        uint64_t n = f->GetContiguousBytes(cdir);
        if (n <= enough) {
          cdir = CXTCPFlow::STREAM_DIR_RESP;
          n = f->GetContiguousBytes(cdir);
        }
        if (n > enough) {
          auto* bytes = static_cast<unsigned char*>(scalable_malloc(n));
          if (bytes != nullptr) {
            const uint64_t m = f->CopyContiguous(cdir, bytes, n);
            const uint32_t cls = ClassifyContent(bytes, m, sport, dport);
            scalable_free(bytes);
            f->flags |= cls;
            if (cls == 0) {
              Count(kUnableToId);
              SwitchOff(f);
            }
          }
        }
      }
      void (CFilterTCPReass::*handler)(int, CXTCPFlow*) = nullptr;
      if (f->flags & FLOWF_HTTP)
        handler = &CFilterTCPReass::HandleHTTP;
      else if (f->flags & FLOWF_TLS)
        handler = &CFilterTCPReass::HandleTLS;
      else if (f->flags & FLOWF_FTPCTL)
        handler = ftptrack ? &CFilterTCPReass::HandleFTP : nullptr;
      else if (f->flags & FLOWF_CONNECT)
        handler = &CFilterTCPReass::HandleConnect;
      if (handler != nullptr && (f->flags & FLOWF_REASSOFF) != FLOWF_REASSOFF) {
        if (dirout) (this->*handler)(CXTCPFlow::STREAM_DIR_REQ, f);
        if (dirin) (this->*handler)(CXTCPFlow::STREAM_DIR_RESP, f);
      }
    }
  }

  f->RunFlowProcs(ip, tcp, d);

  if (AllItems.size() > hiwater) {
    Prune(ts, f);
    Count(kPrunes);
  }

  if (tcpflags & (kFin | kRst)) {
    if (tcpflags & kRst)
      f->flags |= dir == CXTCPFlow::STREAM_DIR_REQ ? FLOWF_RSTREQ : FLOWF_RSTRESP;
    else
      f->flags |= dir == CXTCPFlow::STREAM_DIR_REQ ? FLOWF_FINREQ : FLOWF_FINRESP;
    const uint32_t fins = FLOWF_FINREQ | FLOWF_FINRESP, rsts = FLOWF_RSTREQ | FLOWF_RSTRESP;
    if ((f->flags & fins) == fins || (f->flags & rsts) == rsts) {
      MruIndex.Unlink(f);
      MruIndex.PushOldest(f);
      Count(kRstFins);
      ExpireTail(d, f);
    }
  }
}

void CFilterTCPReass::SwitchOff(CXTCPFlow* f) {
  f->flags |= FLOWF_REASSOFF;
  // Without scripts nobody reads the buffered bytes any more.
  if (f->flags & FLOWF_NOLUA) f->DropBuffers();
}

void CFilterTCPReass::NewFlowScripts(CXTCPFlow* f, const timeval& ts) {
  NotifyFlowAttribute(f, "", "", 0);
  bool accepted = false;
  for (auto& script : reassscripts)
    if (script->Filter(&statsengine, ts, f->key)) {
      accepted = true;
      break;
    }
  if (accepted) {
    f->flags &= ~FLOWF_NOLUA;
    for (auto& script : reassscripts) script->OnNewFlow(&statsengine, ts, f->key);
  } else {
    f->flags |= FLOWF_NOLUA;
  }
  for (auto& script : ringscripts) AttachRingMark(f, script->Filter(&statsengine, ts, f->key));
}

void CFilterTCPReass::AttachRingMark(CXTCPFlow* f, int verdict) {
  if (verdict >= 0) f->AttachFlowProc(CXFlowProc::FP_RINGMARK, new CXFlowProcRingMark(static_cast<uint32_t>(verdict)));
}

void CFilterTCPReass::DeliverStreams(CXTCPFlow* f) {
  for (int dir : {CXTCPFlow::STREAM_DIR_RESP, CXTCPFlow::STREAM_DIR_REQ}) {
    const uint64_t n = f->GetContiguousBytes(dir);
    if (n == 0) continue;
    auto* buffer = static_cast<unsigned char*>(scalable_malloc(n));
    if (buffer == nullptr) continue;
    const uint64_t m = f->CopyContiguous(dir, buffer, n);
    for (auto& script : reassscripts) script->OnPayload(&statsengine, f, dir, buffer, m);
    if (!ringscripts.empty() && f->GetConsumedBytes(dir) == 0)
      for (auto& script : ringscripts) AttachRingMark(f, script->FilterPayload(&statsengine, f, dir, buffer, m));
    // A direction no handler reads is consumed here, or the scripts would see its bytes again forever.
    if (f->flags & DirectionOff(dir)) f->Consume(dir, n);
    scalable_free(buffer);
  }
}

void CFilterTCPReass::NotifyFlowAttribute(CXTCPFlow* f, const char* name, const void* value, uint64_t length) {
  if (flowmonitors != nullptr)
    for (IVeltorFlowMonitor* monitor : *flowmonitors)
      monitor->GetFlowCounters(&statsengine, f->key, static_cast<long>(f->tvfirst.tv_sec), name,
                               static_cast<const unsigned char*>(value), static_cast<unsigned int>(length));
  if (reassscripts.empty()) return;
  const std::string text(static_cast<const char*>(value), length);
  for (auto& script : reassscripts) script->OnAttribute(&statsengine, f->tvlast, f->key, name, text);
}

void* CFilterTCPReass::FlowMemory() {
  if (keptrecords.empty()) return scalable_malloc(sizeof(CXTCPFlow));
  void* memory = keptrecords.back();
  keptrecords.pop_back();
  ASAN_UNPOISON_MEMORY_REGION(memory, sizeof(CXTCPFlow));
  return memory;
}

void CFilterTCPReass::DestroyFlow(CXTCPFlow* f) {
  f->~CXTCPFlow();
  if (keptrecords.size() < kKeptRecords) {
    // A late write into the flow still shows under AddressSanitizer as one into freed memory.
    ASAN_POISON_MEMORY_REGION(f, sizeof(CXTCPFlow));
    keptrecords.push_back(f);  // within the reserved room: cannot throw
  } else {
    scalable_free(f);
  }
}

void CFilterTCPReass::RemoveFlow(CXTCPFlow* f, CXDatagram* d, Removal how) {
  // Monitors meter the flow being removed, not the segment's.
  statsengine.SetFlow(f);
  NotifyFlowAttribute(f, "^D", "", 0);
  if (how != Removal::kPrune && !(f->flags & FLOWF_NOLUA))
    for (auto& script : reassscripts) script->OnTerminateFlow(&statsengine, f->tvlast, f->key);
  MruIndex.Unlink(f);
  if (how == Removal::kExpiry) f->OnFlowEnd(d);
  AllItems.Erase(f);
  DestroyFlow(f);
  statsengine.SetFlow(nullptr);
}

bool CFilterTCPReass::ExpireTail(CXDatagram* d, const CXTCPFlow* current) {
  const int c = ExpireTailCount;
  int examined = 0, removed = 0;
  bool removedCurrent = false;
  const uint32_t fins = FLOWF_FINREQ | FLOWF_FINRESP, rsts = FLOWF_RSTREQ | FLOWF_RSTRESP;
  for (CXTCPFlow* g = MruIndex.oldest; g != nullptr && examined < c; ++examined) {
    CXTCPFlow* newer = g->mrunewer;
    bool remove = true;
    if ((g->flags & fins) == fins || (g->flags & rsts) == rsts) {
      Count(kTailClosed);
    } else if (static_cast<int64_t>(d->m_seconds) - g->tvlast.tv_sec > idletimeout) {
      Count(kExpired);
    } else if ((g->flags & FLOWF_REASSOFF) != FLOWF_REASSOFF) {
      Count(kTailActive);
      remove = false;
    } else {
      // No content work: kept for its handshake and retransmission metering, its buffers freed.
      Count(kTailDisabled);
      g->DropBuffers();
      remove = false;
    }
    if (remove) {
      removedCurrent |= g == current;
      RemoveFlow(g, d, Removal::kExpiry);
      ++removed;
    }
    g = newer;
  }
  if (removed == c)
    ExpireTailCount = std::min(2 * c, 16384);
  else
    ExpireTailCount = c < 4 ? 1 : c / 2;
  if (current != nullptr && !removedCurrent) statsengine.SetFlow(const_cast<CXTCPFlow*>(current));
  return removedCurrent;
}

void CFilterTCPReass::Prune(const timeval& t, const CXTCPFlow* current) {
  uint64_t n = MruIndex.count > lowater ? MruIndex.count - lowater : 0;
  // The flow of the segment being processed stays: the stage still writes to it.
  for (CXTCPFlow* g = MruIndex.oldest; g != nullptr && n > 0;) {
    CXTCPFlow* newer = g->mrunewer;
    if (g != current) {
      if (static_cast<int64_t>(t.tv_sec) - g->tvlast.tv_sec <= idletimeout) Count(kPruneActive);
      RemoveFlow(g, nullptr, Removal::kPrune);
      --n;
    }
    g = newer;
  }
  if (current != nullptr) statsengine.SetFlow(const_cast<CXTCPFlow*>(current));
  VELTLOG(INFO) << "TCP Reass : Pruned down to " << lowater << " from " << hiwater;
}

void CFilterTCPReass::HandleConnect(int dir, CXTCPFlow* f) {
  const uint64_t n = f->GetContiguousBytes(dir);
  if (n == 0) return;
  auto* bytes = static_cast<unsigned char*>(scalable_malloc(n));
  if (bytes == nullptr) return;
  const uint64_t m = f->CopyContiguous(dir, bytes, n);
  f->Consume(dir, n);
  static constexpr char kOk[] = "HTTP/1.1 200";
  if (dir == CXTCPFlow::STREAM_DIR_RESP && memmem(bytes, m, kOk, sizeof kOk - 1) != nullptr)
    f->flags &= ~FLOWF_CONNECT;
  scalable_free(bytes);
}

uint32_t CFilterTCPReass::ClassifyContent(const unsigned char* b, uint64_t n, uint16_t sourcePort,
                                          uint16_t destinationPort) {
  static const char* const kHttp[] = {"GET /", "POST ", "HTTP/", "PUT ", "DELETE ", "TRACE ", "OPTIONS ", "HEAD "};
  bool http = false;
  for (const char* prefix : kHttp) http |= StartsWith(b, n, prefix);
  if (http) {
    if (n < 5) return 0;
    // A header line may end where the block ends ("\r\n\r\n" closing the buffer), so a line end is looked
    // for up to the last two bytes, which keeps b[cr + 2] inside.
    const uint64_t limit = n - 2;
    auto findCr = [&](uint64_t from) -> uint64_t {
      for (uint64_t i = from; i < limit; ++i)
        if (b[i] == '\r') return i;
      return limit;
    };
    uint64_t cr = findCr(0);
    if (cr == limit) return 0;
    for (int line = 0; line < 3 && b[cr + 2] != '\r'; ++line) {
      const uint64_t start = cr + 2;
      const uint64_t next = findCr(start);
      if (next == limit) return 0;
      if (std::memchr(b + start, ':', next - start) == nullptr) return 0;
      cr = next;
    }
    return FLOWF_HTTP;
  }
  if (n >= 9 && b[0] == 22 && b[1] == 3 && b[2] >= 1 && b[2] <= 3 && b[5] == 1) {
    const uint32_t record = Be16(b + 3);
    const uint32_t hello = static_cast<uint32_t>(b[6]) << 16 | static_cast<uint32_t>(b[7]) << 8 | b[8];
    if (record <= 0x3FFF && hello + 4 == record) return FLOWF_TLS;
  }
  if (StartsWith(b, n, "CONNECT ") && memmem(b, n, "\r\n\r\n", 4) != nullptr) return FLOWF_CONNECT;
  return sourcePort == 21 || destinationPort == 21 ? FLOWF_FTPCTL : 0;
}

}  // namespace veltor::packetpipe
