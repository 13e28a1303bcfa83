#pragma once
// The reassembled TCP flow record: per direction, the out-of-order payload as position-ordered fragments,
// the position of the next byte to deliver, a window of the last segments for retransmission and
// keep-alive tests, and a pending skip; a copy of the first packet's IPv4 and TCP headers, a small TCP
// state machine and the flow processors attached to the connection. Stream positions are 64-bit
// (wrap count × 2^32 + sequence number); position 0 means "not set yet".
//
// The owning stage allocates the record with scalable_malloc, constructs it in place and frees it after the
// destructor; the record owns its fragments, user buffers and processors (all scalable memory but the
// processors). One thread at a time, no locks. Of the flags word the record owns kHdrs and kSeqBase; every
// other bit belongs to the owning stage.

#include <sys/time.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <oneapi/tbb/scalable_allocator.h>

#include "common/FlowKeys.h"
#include "engine/pipeline/LocalStatsEngine.h"
#include "engine/reassembly/FlowProcs.h"

class CXFlowProcCounter;

class CXTCPFlow final : public IMeteredFlow {
 public:
  enum STREAM_DIR_T { STREAM_DIR_RESP = 0, STREAM_DIR_REQ = 1 };
  enum TCP_STATE_T { TS_NEW = 0, TS_SYN = 1, TS_SYNACK = 2, TS_ESTABLISHED = 3, TS_FIN1 = 4, TS_FIN2 = 5,
                     TS_RESET = 6, TS_CLOSED = 9 };
  static constexpr uint32_t FLOWF_HDRS = 0x20000;
  static constexpr uint32_t FLOWF_SEQBASE = 0x40000;

  struct FRAGMENT_T {
    uint64_t pos;
    uint64_t len;
    unsigned char* data;
  };
  struct ByPos {
    bool operator()(const FRAGMENT_T* a, const FRAGMENT_T* b) const { return a->pos < b->pos; }
  };
  // multiset::insert puts an equal position after the ones already there.
  using Fragments = std::multiset<FRAGMENT_T*, ByPos, tbb::scalable_allocator<FRAGMENT_T*>>;
  // A direction's fragments, the set made at the first one: most flows never hold any, and the record stays
  // small.
  class LazyFragments {
   public:
    LazyFragments() = default;
    ~LazyFragments();
    LazyFragments(const LazyFragments&) = delete;
    LazyFragments& operator=(const LazyFragments&) = delete;
    // False, keeping nothing, when the set could not be made.
    bool insert(FRAGMENT_T* fragment);
    void erase(Fragments::iterator it) { m_set->erase(it); }
    bool empty() const { return m_set == nullptr || m_set->empty(); }
    size_t size() const { return m_set ? m_set->size() : 0; }
    Fragments::iterator begin() const { return Set().begin(); }
    Fragments::iterator end() const { return Set().end(); }
    Fragments::reverse_iterator rbegin() const { return Set().rbegin(); }

   private:
    const Fragments& Set() const;
    Fragments* m_set = nullptr;
  };

  struct STREAM_T {
    uint64_t highseq = 0;
    uint32_t segstart[4] = {};
    uint32_t segend[4] = {};
    uint8_t segcount = 0;
    int64_t fragbytes = 0;
    uint64_t seekpos = 0;
    uint64_t startpos = 0;
    uint64_t skippos = 0;
    uint64_t wrapcount = 0;
    uint64_t buffered = 0;  // bytes held in fragments
    uint64_t heldend = 0;   // not below the end of any fragment held (kept when fragments go)
    LazyFragments fragments;
    void* userbuf = nullptr;
  };

  CXTCPFlow(const char* key, const timeval& ts);
  // `hash` is the key's flow-key hash, which the stage has already computed.
  CXTCPFlow(const char* key, uint32_t hash, const timeval& ts);
  ~CXTCPFlow() override;
  CXTCPFlow(const CXTCPFlow&) = delete;
  CXTCPFlow& operator=(const CXTCPFlow&) = delete;

  // Headers: `ip` at the IPv4 header, `tcp` at the TCP header of the packet (no alignment needed).
  void SetHeaders(const unsigned char* ip, const unsigned char* tcp);
  void InitSeqFromSynAck(const unsigned char* ip, const unsigned char* tcp);
  void TrackSegment(const unsigned char* ip, const unsigned char* tcp, uint64_t paylen);
  // What became of a segment given to AddSegment.
  enum SegmentFate { kSegmentPlaced, kSegmentIgnored, kSegmentFarOut };
  // The largest window TCP can advertise (65535 << 14): no sender puts a segment further than this from
  // the receiver's next byte.
  static constexpr uint64_t kStreamWindow = 0x40000000;
  // Buffers the segment's payload; payload that does not lie whole in the captured bytes is dropped
  // (kSegmentIgnored), and so is a segment that lies more than kStreamWindow from the stream's position, on
  // either side, with the sequence number read as it is, wrapped or from before the last wrap
  // (kSegmentFarOut): taken as a wrap, a spoofed segment far behind would move the stream 4 GiB ahead.
  SegmentFate AddSegment(const unsigned char* ip, const unsigned char* tcp, const CXDatagram* dgram);
  bool IsRetransmit(int dir, uint32_t seq, uint32_t len) const;
  bool IsKeepAlive(int dir, uint32_t seq, uint64_t len) const;
  uint64_t GetFragmentCount(int dir) const { return Stream(dir).fragments.size(); }
  uint64_t GetContiguousBytes(int dir) const;
  uint64_t CopyContiguous(int dir, void* dst, uint64_t max) const;
  void Consume(int dir, uint64_t n);
  bool Coalesce(int dir);
  long Skip(int dir, uint64_t n);
  int64_t GetConsumedBytes(int dir) const {
    return static_cast<int64_t>(Stream(dir).seekpos - Stream(dir).startpos);
  }
  uint64_t GetBufferedBytes(int dir) const { return Stream(dir).buffered; }
  // Frees every buffered fragment of both directions; positions stay as they are.
  void DropBuffers();
  void* GetUserBuffer(int dir) const { return Stream(dir).userbuf; }
  void* GetPeerUserBuffer(int dir) const { return m_stream[dir ? 0 : 1].userbuf; }
  void SetUserBuffer(int dir, void* buf);
  void UpdateTCPState(uint8_t tcpflags);
  void AttachFlowProc(int type, CXFlowProc* proc);
  // False when the flow holds its bound of counters (proc destroyed).
  bool AttachFlowProcCounter(int type, CXFlowProcCounter* proc);
  void DetachFlowProc(int type, const GUID& group);
  void RewriteHeaders(unsigned char* ip, const unsigned char* tcp, CXDatagram* dgram);
  void RunFlowProcs(const unsigned char* ip, const unsigned char* tcp, CXDatagram* dgram);
  void OnFlowEnd(CXDatagram* dgram);
  void PushRequest(int type, const timeval& tv, const std::string& text);
  void PushResponse(int type, const timeval& tv, const std::string& text);
  void Dump(int dir) const;

  // The direction of a segment by the stored header copies.
  STREAM_DIR_T DirectionOf(const unsigned char* ip, const unsigned char* tcp) const;
  const STREAM_T& Stream(int dir) const { return m_stream[dir ? 1 : 0]; }
  const CXFlowProc* Slot(int type) const;
  size_t CounterCount() const { return counters.size(); }

  // IMeteredFlow: the stats engine's seams for the current flow.
  const char* FlowKey() const override { return key; }
  bool AttachFlowProcCounter(const char* counterKey, int direction, const GUID& counterGroup, int meter) override;
  void DetachFlowProc(const GUID& counterGroup) override;
  // Sets the owner's "no content work" bits (reassOffBits).
  void DisableReassembly() override { flags |= reassOffBits; }

  timeval tvfirst;
  timeval tvlast;
  uint32_t keyhash;
  IP4KeyEnds ends;  // of the key, set by the owner: the table compares these
  char key[kSessionKeyIP4Size];  // the stages' flows are IPv4 ones; a longer key is cut
  uint32_t flags = 0;
  uint32_t reassOffBits = 0;  // set by the owner
  unsigned char iphdr[24] = {};
  unsigned char tcphdr[20] = {};
  uint32_t tcpstate = TS_NEW;
  CXTCPFlow* mrunewer = nullptr;
  CXTCPFlow* mruolder = nullptr;

 private:
  STREAM_T& Mutable(int dir) { return m_stream[dir ? 1 : 0]; }
  void EraseFragment(STREAM_T& s, Fragments::iterator it);
  // Whether the bytes from `pos` for `len` are all held already (a repeated segment is stored once).
  static bool Holds(const STREAM_T& s, uint64_t pos, uint64_t len);

  STREAM_T m_stream[2];
  CXFlowProc* procXFF = nullptr;
  CXFlowProc* procFTP = nullptr;
  CXFlowProc* procURILog = nullptr;
  CXFlowProc* procCertLog = nullptr;
  CXFlowProc* procFTS = nullptr;
  CXFlowProc* procRingMark = nullptr;
  CFlowCounterList counters;
};
