/*
 * Holds both directions of one TCP flow: it orders captured payload by 64-bit stream position,
 * hands out the contiguous run and drives the processors attached to the flow. AddSegment widens
 * the sequence number and stores a copy of the payload; GetContiguousBytes and CopyContiguous read
 * from seekpos onwards, and Consume then releases what was read. A skip drops the held fragments
 * and parks the target in skippos until a segment close enough arrives. Retransmit and keep-alive
 * checks use a separate record of recent sequence ranges, fed by TrackSegment, and need no stored
 * payload.
 */
#include "engine/reassembly/TCPFlow.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/VeltLogger.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/pluginhost/Datagram.h"
#include "sdk/VeltorHash.h"

namespace {

uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

constexpr unsigned kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

// Clearing the slot keeps a processor that has done its work from being run or deleted again.
void DeleteProc(CXFlowProc*& slot) {
  delete slot;
  slot = nullptr;
}

}  // namespace

// The set was built by placement new, so it is destroyed by hand. This frees the set alone, not
// the fragments it points to: those must have been erased before.
CXTCPFlow::LazyFragments::~LazyFragments() {
  if (m_set == nullptr) return;
  m_set->~Fragments();
  scalable_free(m_set);
}

// The set is created with the first fragment. On false the fragment was not taken and still
// belongs to the caller.
bool CXTCPFlow::LazyFragments::insert(FRAGMENT_T* fragment) {
  if (m_set == nullptr) {
    void* memory = scalable_malloc(sizeof(Fragments));
    if (memory == nullptr) return false;
    m_set = new (memory) Fragments;
  }
  m_set->insert(fragment);
  return true;
}

// A direction without a set reads as one shared empty set, so loops over fragments need no null
// check.
const CXTCPFlow::Fragments& CXTCPFlow::LazyFragments::Set() const {
  static const Fragments none;
  return m_set ? *m_set : none;
}

CXTCPFlow::CXTCPFlow(const char* k, const timeval& ts)
    : CXTCPFlow(k, veltor::MurmurHash2(k, SessKeyLength(k), veltor::kKeyHashSeed), ts) {}

CXTCPFlow::CXTCPFlow(const char* k, uint32_t hash, const timeval& ts) : tvfirst(ts), tvlast(ts), keyhash(hash) {
  std::strncpy(key, k, sizeof key - 1);  // pads the rest with zeros
  key[sizeof key - 1] = '\0';
}

CXTCPFlow::~CXTCPFlow() {
  // Has to run before the members go, because the fragment set does not free its fragments.
  DropBuffers();
  for (STREAM_T& s : m_stream) scalable_free(s.userbuf);
  for (CXFlowProc** slot : {&procXFF, &procFTP, &procURILog, &procCertLog, &procFTS, &procRingMark}) DeleteProc(*slot);
}

void CXTCPFlow::SetHeaders(const unsigned char* ip, const unsigned char* tcp) {
  std::memcpy(iphdr, ip, sizeof iphdr);
  std::memcpy(tcphdr, tcp, sizeof tcphdr);
  flags |= FLOWF_HDRS;
}

// The stored headers define the request side: a packet with the same source address and source
// port is a request, and anything else counts as a response.
CXTCPFlow::STREAM_DIR_T CXTCPFlow::DirectionOf(const unsigned char* ip, const unsigned char* tcp) const {
  return std::memcmp(ip + 12, iphdr + 12, 4) == 0 && std::memcmp(tcp, tcphdr, 2) == 0 ? STREAM_DIR_REQ
                                                                                       : STREAM_DIR_RESP;
}

// Takes both start positions from the SYN-ACK. Its SYN uses up one sequence number, and its
// acknowledgement names the next byte of the other side: sequence 1000 with acknowledgement 501
// gives 1001 for responses and 501 for requests. Only the first call has an effect.
void CXTCPFlow::InitSeqFromSynAck(const unsigned char* ip, const unsigned char* tcp) {
  if (flags & FLOWF_SEQBASE) return;
  STREAM_T& resp = m_stream[STREAM_DIR_RESP];
  STREAM_T& req = m_stream[STREAM_DIR_REQ];
  resp.seekpos = resp.startpos = static_cast<uint32_t>(Be32(tcp + 4) + 1);
  req.seekpos = req.startpos = Be32(tcp + 8);
  // Without stored headers, addresses and ports are written swapped, since this packet travels in
  // the response direction and DirectionOf expects those of a request.
  if (!(flags & FLOWF_HDRS)) {
    std::memcpy(iphdr + 12, ip + 16, 4);
    std::memcpy(iphdr + 16, ip + 12, 4);
    std::memcpy(tcphdr, tcp + 2, 2);
    std::memcpy(tcphdr + 2, tcp, 2);
    // A nonzero protocol also tells AddSegment that headers are present, so it does not overwrite
    // them.
    iphdr[9] = 6;
  }
  flags |= FLOWF_SEQBASE;
}

void CXTCPFlow::TrackSegment(const unsigned char* ip, const unsigned char* tcp, uint64_t paylen) {
  STREAM_T& s = Mutable(DirectionOf(ip, tcp));
  // Counts each payload byte seen, repeated ones included, even before the sequence base is known.
  s.fragbytes += static_cast<int64_t>(paylen);
  if (!(flags & FLOWF_SEQBASE)) return;
  const uint32_t seq = Be32(tcp + 4);
  const uint32_t end = static_cast<uint32_t>(seq + paylen);
  // The signed 32-bit difference keeps the order across a wrap: with highseq 0xFFFFFFF0, an end of
  // 0x10 gives -32 and counts as newer.
  if (s.segcount != 0 && static_cast<int32_t>(static_cast<uint32_t>(s.highseq) - end) >= 0) return;
  s.highseq = end;
  if (paylen == 0) return;
  // Four ranges are kept; the oldest makes room for the new one.
  if (s.segcount == 4) {
    for (int i = 0; i < 3; ++i) {
      s.segstart[i] = s.segstart[i + 1];
      s.segend[i] = s.segend[i + 1];
    }
    s.segcount = 3;
  }
  s.segstart[s.segcount] = seq;
  s.segend[s.segcount] = end;
  ++s.segcount;
}

// With ranges 100-200 and 300-400, a segment at 150 overlaps and is a retransmit, and so is one at
// 50, before the oldest range. One at 200 of length 100 fills the hole and is not; neither is
// anything starting at or past highseq.
bool CXTCPFlow::IsRetransmit(int dir, uint32_t seq, uint32_t len) const {
  const STREAM_T& s = Stream(dir);
  if (s.segcount == 0 || static_cast<int32_t>(seq - static_cast<uint32_t>(s.highseq)) >= 0) return false;
  for (int i = 0; i < s.segcount; ++i)
    if (static_cast<int32_t>(seq - s.segend[i]) < 0 && static_cast<int32_t>(s.segstart[i] - (seq + len)) < 0)
      return true;
  return static_cast<int32_t>(seq - s.segstart[0]) < 0;
}

// A keep-alive repeats the last sequence number with one byte at most: with highseq 500 it starts
// at 499.
bool CXTCPFlow::IsKeepAlive(int dir, uint32_t seq, uint64_t len) const {
  const STREAM_T& s = Stream(dir);
  return len <= 1 && s.highseq != 0 && static_cast<uint32_t>(seq + 1) == static_cast<uint32_t>(s.highseq);
}

// Places a copy of the payload in its direction. kSegmentIgnored covers segments that are empty,
// incomplete, already delivered or already held, and also running out of memory; kSegmentFarOut
// means the position fits neither the window nor a wrap.
CXTCPFlow::SegmentFate CXTCPFlow::AddSegment(const unsigned char* ip, const unsigned char* tcp,
                                             const CXDatagram* dgram) {
  tvlast.tv_sec = static_cast<time_t>(dgram->m_seconds);
  // Protocol 0 means no headers yet, so the sender of this packet becomes the request side.
  if (iphdr[9] == 0) {
    std::memcpy(iphdr, ip, sizeof iphdr);
    std::memcpy(tcphdr, tcp, sizeof tcphdr);
  }
  STREAM_T& s = Mutable(DirectionOf(ip, tcp));
  // Both header lengths are stored in 4-byte words. A first IP byte of 0x45 gives 20 and a TCP
  // offset byte of 0x80 gives 32, so a total length of 1500 leaves 1448 bytes of payload.
  const int64_t headers = static_cast<int64_t>((ip[0] & 0x0F) * 4) + (tcp[12] >> 4) * 4;
  const int64_t paylen = static_cast<int64_t>(Be16(ip + 2)) - headers;
  if (paylen <= 0 || static_cast<uint64_t>(paylen) > dgram->m_captureLength) return kSegmentIgnored;
  // The payload must lie whole in the captured bytes, whatever the headers claim.
  const unsigned char* payload = tcp + (tcp[12] >> 4) * 4;
  if (payload < dgram->m_packet || payload + paylen > dgram->m_packet + dgram->m_captureLength)
    return kSegmentIgnored;
  const uint32_t seq = Be32(tcp + 4);
  const uint64_t len = static_cast<uint64_t>(paylen);
  // The wrap count forms the upper 32 bits: one wrap and sequence 16 give 4294967312.
  uint64_t pos = (s.wrapcount << 32) + seq;
  // While a skip is armed the skip target stands for the stream's position.
  const uint64_t here = s.seekpos != 0 ? s.seekpos : s.skippos;
  if (here != 0) {
    // The window is added on either side rather than subtracted, so positions near 0 cannot
    // underflow.
    const auto within = [here, len](uint64_t at) {
      return at + len + kStreamWindow > here && at < here + kStreamWindow;
    };
    if (!within(pos)) {
      const uint64_t wrapped = pos + (uint64_t{1} << 32);
      // The number lies far behind, but one wrap further it fits. With the stream at 0xFFFFFF00,
      // sequence 0x100 becomes 0x100000100 and the wrap count goes up.
      if (pos + kStreamWindow < here && within(wrapped)) {
        ++s.wrapcount;
        pos = wrapped;
      } else if (s.wrapcount > 0 && pos > here && within(pos - (uint64_t{1} << 32))) {
        pos -= uint64_t{1} << 32;  // sent before the wrap, arriving after it
      } else {
        // Behind a skip target is where a skip drops anyway.
        return s.seekpos == 0 && pos < here ? kSegmentIgnored : kSegmentFarOut;
      }
    }
  }
  if (pos + len <= s.seekpos) return kSegmentIgnored;
  // Up to 3000 bytes before the skip target are tolerated: for a target of 10000, a segment ending
  // at 6999 is dropped and one ending at 7000 is taken.
  if (s.skippos != 0 && pos + len + 3000 < s.skippos) return kSegmentIgnored;
  // The first segment accepted ends the skip, and its own start, not the target, becomes the
  // position to deliver from.
  if (s.skippos != 0) {
    s.skippos = 0;
    s.seekpos = pos;
  }
  // Checked before allocating, so a duplicate costs no copy.
  if (Holds(s, pos, len)) return kSegmentIgnored;
  auto* data = static_cast<unsigned char*>(scalable_malloc(len));
  auto* fragment = static_cast<FRAGMENT_T*>(scalable_malloc(sizeof(FRAGMENT_T)));
  if (data == nullptr || fragment == nullptr) {
    scalable_free(data);
    scalable_free(fragment);
    return kSegmentIgnored;
  }
  std::memcpy(data, payload, len);
  *fragment = FRAGMENT_T{pos, len, data};
  if (!s.fragments.insert(fragment)) {
    scalable_free(data);
    scalable_free(fragment);
    return kSegmentIgnored;
  }
  // Without a known base, the stream starts at the first segment that arrives.
  if (s.seekpos == 0) s.seekpos = pos;
  s.buffered += len;
  // Erasing fragments does not lower this, so it is an upper bound and can only serve Holds for a
  // quick no.
  s.heldend = std::max(s.heldend, pos + len);
  if (s.startpos == 0) s.startpos = pos;
  return kSegmentPlaced;
}

// Overlaps count once. From 100, fragments 100-200, 150-250 and 300-400 give 100 + 50 = 150 and
// the walk stops at the gap. A position of 0 means unset and starts at the first fragment.
uint64_t CXTCPFlow::GetContiguousBytes(int dir) const {
  const STREAM_T& s = Stream(dir);
  uint64_t p = s.seekpos, sum = 0;
  for (const FRAGMENT_T* f : s.fragments) {
    const uint64_t end = f->pos + f->len;
    if (f->pos == p || p == 0) {
      sum += f->len;
      p = end;
    } else if (f->pos > p) {
      break;
    } else if (end > p) {
      sum += end - p;
      p = end;
    }
  }
  return sum;
}

uint64_t CXTCPFlow::CopyContiguous(int dir, void* dst, uint64_t max) const {
  const STREAM_T& s = Stream(dir);
  auto* out = static_cast<unsigned char*>(dst);
  uint64_t p = s.seekpos, copied = 0;
  for (const FRAGMENT_T* f : s.fragments) {
    if (copied >= max) break;
    if (p == 0) p = f->pos;
    const uint64_t end = f->pos + f->len;
    if (f->pos > p) break;
    if (end <= p) continue;
    const uint64_t n = std::min(end - p, max - copied);
    // Skips the head of the fragment that was already delivered or already copied from an earlier
    // one.
    std::memcpy(out + copied, f->data + (p - f->pos), n);
    copied += n;
    p = end;
  }
  return copied;
}

bool CXTCPFlow::Holds(const STREAM_T& s, uint64_t pos, uint64_t len) {
  // A segment that reaches past every held byte (the in-order case) cannot be held: no walk.
  if (pos + len > s.heldend) return false;
  // The fragments in position order, overlaps allowed: walk the run that covers `pos` onwards.
  uint64_t covered = std::max(pos, s.seekpos);
  for (const FRAGMENT_T* f : s.fragments) {
    if (f->pos > covered) break;
    covered = std::max(covered, f->pos + f->len);
    if (covered >= pos + len) return true;
  }
  return false;
}

// The set holds only the pointer, so the bytes and the record are freed here. The iterator is
// invalid afterwards.
void CXTCPFlow::EraseFragment(STREAM_T& s, Fragments::iterator it) {
  FRAGMENT_T* f = *it;
  s.buffered -= f->len;
  s.fragments.erase(it);
  scalable_free(f->data);
  scalable_free(f);
}

// Moves the position by n and frees the fragments that end by then. One that is only partly used
// stays whole: after taking 50 bytes of 100-200 it is still held, and readers start inside it at
// 150.
void CXTCPFlow::Consume(int dir, uint64_t n) {
  STREAM_T& s = Mutable(dir);
  const uint64_t to = s.seekpos + n;
  // Ends are compared, not their distance from the old position: a fragment lying inside a longer one that
  // starts before it ends behind that position once the longer one goes, and must go too.
  while (!s.fragments.empty()) {
    const FRAGMENT_T* f = *s.fragments.begin();
    if (f->pos + f->len > to) break;
    EraseFragment(s, s.fragments.begin());
  }
  s.seekpos = to;
}

// Replaces the contiguous run by a single fragment. On false nothing has changed: there were no
// fragments or memory ran out.
bool CXTCPFlow::Coalesce(int dir) {
  STREAM_T& s = Mutable(dir);
  if (s.fragments.empty()) return false;
  const uint64_t n = GetContiguousBytes(dir);
  auto* data = static_cast<unsigned char*>(scalable_malloc(n ? n : 1));
  auto* fragment = static_cast<FRAGMENT_T*>(scalable_malloc(sizeof(FRAGMENT_T)));
  // The bytes are copied out before Consume below frees the fragments they come from.
  if (data == nullptr || fragment == nullptr || CopyContiguous(dir, data, n) != n) {
    scalable_free(data);
    scalable_free(fragment);
    return false;
  }
  // The copy starts at the next byte to deliver, which is where the merged fragment must sit.
  const uint64_t seek = s.seekpos ? s.seekpos : (*s.fragments.begin())->pos;
  const uint64_t before = s.seekpos;
  // Consume counts from seekpos, so an unset 0 is replaced by the real start for the call and put
  // back afterwards.
  s.seekpos = seek;
  Consume(dir, n);
  s.seekpos = before;
  *fragment = FRAGMENT_T{seek, n, data};
  // The set already exists, having held the fragments just merged, so insert does not return false
  // here.
  s.fragments.insert(fragment);
  s.buffered += n;
  s.heldend = std::max(s.heldend, seek + n);
  return true;
}

// Arms a skip only when the target lies more than 3000 bytes past the end of the last fragment;
// otherwise nothing changes. With that end at 5000 and seekpos 4000, n = 3000 does nothing, while
// n = 5000 sets skippos to 9000 and drops what is held. The result is -1 either way.
long CXTCPFlow::Skip(int dir, uint64_t n) {
  STREAM_T& s = Mutable(dir);
  if (s.fragments.empty()) return -1;
  const FRAGMENT_T* last = *s.fragments.rbegin();
  if (last->pos + last->len + 3000 >= s.seekpos + n) return -1;
  s.skippos = s.seekpos + n;
  s.seekpos = 0;
  while (!s.fragments.empty()) EraseFragment(s, s.fragments.begin());
  return -1;
}

// Positions are left alone, so later segments still line up.
void CXTCPFlow::DropBuffers() {
  for (STREAM_T& s : m_stream)
    while (!s.fragments.empty()) EraseFragment(s, s.fragments.begin());
}

// Takes ownership and frees the previous buffer. `buf` must come from the scalable allocator, or
// be null to clear, and must not be the buffer already held.
void CXTCPFlow::SetUserBuffer(int dir, void* buf) {
  STREAM_T& s = Mutable(dir);
  scalable_free(s.userbuf);
  s.userbuf = buf;
}

// One state serves both directions, and the sender is not looked at. SYN, SYN, ACK leads to
// TS_ESTABLISHED; from there FIN, FIN, ACK leads through TS_FIN1 and TS_FIN2 to TS_CLOSED.
void CXTCPFlow::UpdateTCPState(uint8_t f) {
  if (tcpstate > 7) return;
  // Shared by the states up to TS_ESTABLISHED; a reset takes precedence over a FIN in the same
  // packet.
  auto ruleR = [&] {
    if (f & kRst)
      tcpstate = TS_RESET;
    else if (f & kFin)
      tcpstate = TS_FIN1;
  };
  switch (tcpstate) {
    case TS_NEW:
      if (f & kSyn) tcpstate = TS_SYN; else ruleR();
      break;
    case TS_SYN:
      if (f & kSyn) tcpstate = TS_SYNACK; else ruleR();
      break;
    case TS_SYNACK:
      if (f & kAck) tcpstate = TS_ESTABLISHED; else ruleR();
      break;
    case TS_ESTABLISHED:
      ruleR();
      break;
    case TS_FIN1:
      if (f & kRst) tcpstate = TS_RESET; else if (f & kFin) tcpstate = TS_FIN2;
      break;
    case TS_FIN2:
      if (f & kRst) tcpstate = TS_RESET; else if (f & kAck) tcpstate = TS_CLOSED;
      break;
    default:  // TS_RESET and 7
      if (f & kRst) tcpstate = TS_CLOSED; else if (f & kFin) tcpstate = TS_FIN1;
      break;
  }
}

// Counters live in their own collection, not in a slot, so FP_COUNTER gives null.
const CXFlowProc* CXTCPFlow::Slot(int type) const {
  switch (type) {
    case CXFlowProc::FP_XFF: return procXFF;
    case CXFlowProc::FP_URILOG: return procURILog;
    case CXFlowProc::FP_FTS: return procFTS;
    case CXFlowProc::FP_CERTLOG: return procCertLog;
    case CXFlowProc::FP_FTP: return procFTP;
    case CXFlowProc::FP_RINGMARK: return procRingMark;
    default: return nullptr;
  }
}

// The flow takes ownership of `proc` and deletes the one it replaces. Attaching the same pointer
// again leaves it alive.
void CXTCPFlow::AttachFlowProc(int type, CXFlowProc* proc) {
  CXFlowProc** slot = nullptr;
  switch (type) {
    case CXFlowProc::FP_XFF: slot = &procXFF; break;
    case CXFlowProc::FP_URILOG: slot = &procURILog; break;
    case CXFlowProc::FP_FTS: slot = &procFTS; break;
    case CXFlowProc::FP_CERTLOG: slot = &procCertLog; break;
    case CXFlowProc::FP_FTP: slot = &procFTP; break;
    case CXFlowProc::FP_RINGMARK: slot = &procRingMark; break;
    case CXFlowProc::FP_COUNTER:
      // The cast is unchecked: a proc passed as FP_COUNTER must really be a CXFlowProcCounter.
      counters.Replace(static_cast<CXFlowProcCounter*>(proc));
      return;
    default: return;
  }
  CXFlowProc* old = *slot;
  *slot = proc;
  if (old != proc) delete old;
}

bool CXTCPFlow::AttachFlowProcCounter(int type, CXFlowProcCounter* proc) {
  if (type == CXFlowProc::FP_COUNTER) return counters.AddUnlessEqual(proc);
  return true;
}

// Only counters can be detached; other types are ignored.
void CXTCPFlow::DetachFlowProc(int type, const GUID& group) {
  if (type == CXFlowProc::FP_COUNTER) counters.Detach(group);
}

bool CXTCPFlow::AttachFlowProcCounter(const char* counterKey, int direction, const GUID& counterGroup, int meter) {
  return AttachFlowProcCounter(CXFlowProc::FP_COUNTER,
                               new CXFlowProcCounter(counterKey, counterGroup, meter, direction));
}

void CXTCPFlow::DetachFlowProc(const GUID& counterGroup) { DetachFlowProc(CXFlowProc::FP_COUNTER, counterGroup); }

void CXTCPFlow::RewriteHeaders(unsigned char* ip, const unsigned char*, CXDatagram* dgram) {
  // With no rewriting processor attached, the datagram keeps its flow key.
  if (!procXFF && !procFTP) return;
  if (procXFF) procXFF->RewriteHeaders(ip);
  if (procFTP) procFTP->RewriteHeaders(ip);
  // Later stages key the datagram by its new headers, as they did before any stage kept the key.
  if (dgram != nullptr) dgram->m_flowKey[0] = '\0';
}

// The FTS and certificate processors see one packet and are then deleted; the others stay attached
// and see later packets too.
void CXTCPFlow::RunFlowProcs(const unsigned char* ip, const unsigned char* tcp, CXDatagram* dgram) {
  if (procURILog) procURILog->Process(key, ip, tcp, dgram);
  if (procFTS) {
    procFTS->Process(key, ip, tcp, dgram);
    DeleteProc(procFTS);
  }
  if (procCertLog) {
    procCertLog->Process(key, ip, tcp, dgram);
    DeleteProc(procCertLog);
  }
  if (procRingMark) procRingMark->Process(key, ip, tcp, dgram);
  counters.Run(key, ip, tcp, dgram);
}

void CXTCPFlow::OnFlowEnd(CXDatagram* dgram) {
  if (procURILog) procURILog->OnFlowEnd(key, dgram);
}

// The first push creates the processor, so a flow without requests or responses carries none.
// Other types are logged and dropped.
void CXTCPFlow::PushRequest(int type, const timeval& tv, const std::string& text) {
  if (type != CXFlowProc::FP_URILOG) {
    VELTLOG(ERROR) << "PushRequest of type " << type << " not supported";
    return;
  }
  if (procURILog == nullptr) procURILog = new CXFlowProcURILog;
  procURILog->PushRequest(tv, text);
}

void CXTCPFlow::PushResponse(int type, const timeval& tv, const std::string& text) {
  if (type != CXFlowProc::FP_URILOG) {
    VELTLOG(ERROR) << "PushResponse of type " << type << " not supported";
    return;
  }
  if (procURILog == nullptr) procURILog = new CXFlowProcURILog;
  procURILog->PushResponse(tv, text);
}

// Each fragment line gives index, start, length and end: bytes 100-200 print as 000, 100, 100,
// 200.
void CXTCPFlow::Dump(int dir) const {
  const STREAM_T& s = Stream(dir);
  std::printf("ID %s ---\n", key);
  std::printf("State ----\n");
  std::printf("fragbytes = %ld\n", static_cast<long>(s.fragbytes));
  std::printf("seekpos = %ld\n", static_cast<long>(s.seekpos));
  std::printf("wrapcount  = %ld\n", static_cast<long>(s.wrapcount));
  std::printf("skippos = %ld\n", static_cast<long>(s.skippos));
  std::printf("Fragments --[%ld]--\n", static_cast<long>(s.fragments.size()));
  int i = 0;
  for (const FRAGMENT_T* f : s.fragments)
    std::printf("%03d\t%ld\t%ld\t%ld\n", i++, static_cast<long>(f->pos), static_cast<long>(f->len),
                static_cast<long>(f->pos + f->len));
  std::printf("FlowProcs counters --[%ld] --\n", static_cast<long>(counters.size()));
  for (const CXFlowProcCounter* c : counters) std::printf(" %p\n", static_cast<const void*>(c));
}
