#pragma once
// The TCP reassembly stage: follows TCP connections over IPv4, meters their handshake latency and
// retransmissions (session-group records), marks the packets of large flows, reassembles the byte streams
// and hands them to the content handlers, the reassembly and packet-storage scripts and the flow monitors.
// A pipeline holds N instances; instance i takes the flows whose key hash AND (N - 1) is i, so the
// instances share no flow state; only the FTP endpoints waiting for their data connections are the pipe's
// (CFtpWaiting). Serial: one worker at a time, so nothing else in it locks.
//
// Flows without content work (no Direction setting, unclassifiable, switched off) stay in the table with
// their buffers freed until they close, go idle or are pruned, so that every connection is metered once.

#include <sys/time.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <oneapi/tbb/scalable_allocator.h>

#include "engine/pipeline/GenericStages.h"
#include "engine/pipeline/LocalStatsEngine.h"
#include "engine/reassembly/FlowIndex.h"
#include "engine/reassembly/FlowScripts.h"
#include "engine/reassembly/FtpWaiting.h"
#include "engine/reassembly/MruList.h"
#include "engine/reassembly/TCPFlow.h"

class IVeltorFlowMonitor;

namespace veltor::packetpipe {

class CFilterTCPReass : public CPacketFilter {
 public:
  enum Counter {
    kTotal, kExpired, kTailDisabled, kTailClosed, kTailActive, kPrunes, kPruneActive, kMarked10K, kMarked100K,
    kMarked1M, kMarked10M, kOutOfWindow, kUnableToId, kMasterSize, kCpuTicks, kX509Hits, kX509Misses, kRstFins,
    kLatencySamples, kRetranSamples, kExpireTailSize, kWaitingFpKeys, kWaitingFp, kSslSessionKeys, kSslSessions,
    kX509CacheSize, kFpAheadUnread, kFarSegments, kCounters
  };
  static const FilterStatField kFields[];

  // Flow flags of this stage (the record owns FLOWF_HDRS and FLOWF_SEQBASE).
  static constexpr uint32_t FLOWF_CLIENTLOWPORT = 0x2;
  static constexpr uint32_t FLOWF_REQOFF = 0x4;
  static constexpr uint32_t FLOWF_RESPOFF = 0x8;
  static constexpr uint32_t FLOWF_REASSOFF = 0xC;
  static constexpr uint32_t FLOWF_HTTP = 0x100;
  static constexpr uint32_t FLOWF_TLS = 0x200;
  static constexpr uint32_t FLOWF_FTPCTL = 0x400;
  static constexpr uint32_t FLOWF_CONNECT = 0x800;
  static constexpr uint32_t FLOWF_CLASSES = 0xFF00;
  static constexpr uint32_t FLOWF_LATENCYDONE = 0x80000;
  static constexpr uint32_t FLOWF_TLSREQDONE = 0x100000;
  static constexpr uint32_t FLOWF_NOLUA = 0x200000;
  static constexpr uint32_t FLOWF_FINRESP = 0x1000000;
  static constexpr uint32_t FLOWF_FINREQ = 0x2000000;
  static constexpr uint32_t FLOWF_RSTRESP = 0x4000000;
  static constexpr uint32_t FLOWF_RSTREQ = 0x8000000;
  static constexpr uint32_t FLOWF_TLSRESPDONE = 0x10000000;

  static constexpr int kMeterLatency = 6;
  static constexpr int kMeterRetransmissions = 7;
  static const GUID kSessionGroup;  // {99A78737-4B41-4387-8F31-8077DB917336}

  // `shard`: N - 1 in bits 8 to 15, the instance index in bits 0 to 7. `ftp`: the waiting FTP endpoints of
  // the pipe's shards (null: the instance's own). Throws what the configuration reader throws.
  CFilterTCPReass(const std::string& configfile, int shard, std::shared_ptr<CFtpWaiting> ftp = nullptr);
  ~CFilterTCPReass() override;
  const char* name() const override { return stagename; }
  CPipeContext* Process(CPipeContext& slab) override;

  // For tests and the benchmark.
  size_t FlowCount() const { return AllItems.size(); }
  const CXTCPFlow* FindFlow(const char* key) const;
  bool Enabled() const { return flowtrack; }
  int ExpireTailSize() const { return ExpireTailCount; }

  // The offset of the first HTTP start-line token in [b, b + n), or n + 1.
  static uint64_t FindHTTPStart(const char* b, uint64_t n);

  static uint32_t ClassifyContent(const unsigned char* b, uint64_t n, uint16_t sourcePort, uint16_t destinationPort);

 private:
  void LoadConfig();
  void LoadLuaScripts(IVeltorContainer* container);
  void ProcessDatagram(CXDatagram* d);
  // Examines the oldest flows; true when `current` was removed.
  bool ExpireTail(CXDatagram* d, const CXTCPFlow* current);
  void Prune(const timeval& t, const CXTCPFlow* current);
  // How a flow leaves the table; every way gives the attribute "^D". The tail expiry also tells the scripts
  // that took the flow and runs its processors' end; the end of input tells the scripts only.
  enum class Removal { kPrune, kExpiry, kEndOfInput };
  void RemoveFlow(CXTCPFlow* f, CXDatagram* d, Removal how);
  // A record's memory: a destroyed flow's when one is kept, else the allocator's (null when out of memory).
  void* FlowMemory();
  void DestroyFlow(CXTCPFlow* f);
  void NewFlowScripts(CXTCPFlow* f, const timeval& ts);
  void DeliverStreams(CXTCPFlow* f);
  void SwitchOff(CXTCPFlow* f);
  void NotifyFlowAttribute(CXTCPFlow* f, const char* name, const void* value, uint64_t length);
  void AttachRingMark(CXTCPFlow* f, int verdict);
  void Count(Counter c, uint64_t n = 1) { statspage[c] += n; }

  // Content handlers, each for one direction of the flow (TCPReassHandlers.cc).
  void HandleHTTP(int dir, CXTCPFlow* f);
  // Where the bytes may be consumed up to, or null to wait for more.
  const char* ParseHTTPMessage(int dir, CXTCPFlow* f, const char* first, const char* last);
  // `block`: from the start line up to and including the line end of its last header line.
  bool ProcessHTTPHeader(int dir, CXTCPFlow* f, const char* block, uint64_t length);
  void HandleTLS(int dir, CXTCPFlow* f);
  // 0 when the flow was stopped (content work off, nothing consumed), 1 otherwise.
  int WalkTLSHandshake(int dir, CXTCPFlow* f, const unsigned char* p, const unsigned char* end);
  int ProcessCertificates(int dir, CXTCPFlow* f, const unsigned char* p, const unsigned char* end);
  void EndTLSHandshake(CXTCPFlow* f);
  // The six texts of a decoded certificate, cached by the SHA-1 of its DER bytes.
  const std::vector<std::string>& LookupCertificate(const std::string& sha, const std::string& der);
  void HandleFTP(int dir, CXTCPFlow* f);
  // A segment from port 21 of a flow of shard `owner`, met ahead of it: a "227" reply on it is announced early.
  void ReadAheadFTP(const CXDatagram& d, const unsigned char* ip, const unsigned char* tcp, uint32_t length,
                    uint32_t owner);
  void HandleConnect(int dir, CXTCPFlow* f);
  // The waiting FTP processor of a predicted data connection, or null.
  CXFlowProc* FindPredictedDataFlow(const char* key) { return ftpwaiting->Take(key); }

  FlowIndex<CXTCPFlow> AllItems;
  // Destroyed flows' memory, for the next new ones: a busy link opens and closes flows all the time, and the
  // allocator's cross-thread frees are slow (shards move between workers).
  static constexpr size_t kKeptRecords = 256;
  std::vector<void*> keptrecords;
  MruList<CXTCPFlow> MruIndex;
  uint64_t hiwater = 8000;
  uint64_t lowater = 4000;
  int32_t idletimeout = 120;
  bool flowtrack = true;
  bool reassenabled = true;
  std::vector<uint16_t> ports;
  uint64_t kickoffbytes = 5000;
  uint64_t maxbuffered = 1 << 20;
  bool dirin = false, dirout = false, xffdeproxy = false, urilog = true, hostmeter = true, contenttypemeter = true,
       httpfts = true, sslfts = true, sslcertlog = true, ftptrack = true, fullcertchain = true,
       sslrecordextraction = false;
  const std::vector<IVeltorFlowMonitor*>* flowmonitors = nullptr;
  uint64_t* statspage = nullptr;
  char stagename[256] = {};
  const char* pagename = nullptr;
  std::shared_ptr<CFtpWaiting> ftpwaiting;
  bool ftpreadahead = false;  // the pipe's first of several shards, reading FTP control replies
  std::unique_ptr<CFtpReadAhead> ftpahead;  // with ftpreadahead
  uint64_t slabcount = 0;  // slabs taken
  std::deque<std::string> sslkeys;
  std::map<std::string, std::string> sslsessions;
  uint64_t certcacheSize = 0;
  std::map<std::string, std::vector<std::string>> certcache;
  std::minstd_rand evictrandom{0x5EED};  // this instance's own: shards run on several threads
  // Of the last header block of a HandleHTTP call: its response body length and where the block ended.
  uint64_t pendingskip = 0;
  const char* lastblockend = nullptr;
  std::string configfile;
  uint8_t kFilterHashMask = 0;
  uint8_t kFilterHash = 0;
  CLocalStatsEngine statsengine;
  int32_t ExpireTailCount = 1;
  std::vector<std::unique_ptr<IReassScript>> reassscripts;
  std::vector<std::unique_ptr<IRingScript>> ringscripts;
  bool scriptsloaded = false;
  uint64_t scratchpage[kCounters] = {};  // counters of a datagram processed outside a slab page
};

}  // namespace veltor::packetpipe
