#pragma once
// Flow processors: small objects a flow record owns that act on every later packet of its flow. They write
// only into the datagram they are handed (pending records, meter accumulator, flags word), on the thread of
// the stage that owns the flow; none locks or keeps a reference past the call.

#include <netinet/ip.h>
#include <sys/time.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <oneapi/tbb/scalable_allocator.h>

#include "sdk/KovaIID.h"

class CXDatagram;
class IVeltorStatsEngine;

class CXFlowProc {
 public:
  enum FLOWPROC_T { FP_XFF = 5, FP_URILOG = 6, FP_COUNTER = 7, FP_FTS = 8, FP_CERTLOG = 9, FP_FTP = 10,
                    FP_RINGMARK = 11 };

  virtual ~CXFlowProc() = default;
  // `ip` is the packet's IPv4 header, writable; checksums are never touched.
  virtual void RewriteHeaders(unsigned char* ip) { (void)ip; }
  virtual void Spare() {}
  // `transport` is null for the UDP flow records.
  virtual void Process(const char* flowKey, const unsigned char* ip, const unsigned char* transport,
                       CXDatagram* datagram) {
    (void)flowKey, (void)ip, (void)transport, (void)datagram;
  }
  virtual void OnFlowEnd(const char* flowKey, CXDatagram* datagram) { (void)flowKey, (void)datagram; }
  virtual bool Equals(const CXFlowProc* other) const { (void)other; return false; }
  virtual CXFlowProc* Clone() const { return nullptr; }
  virtual void PushRequest(const timeval& tv, const std::string& text) { (void)tv, (void)text; }
  virtual void PushResponse(const timeval& tv, const std::string& text) { (void)tv, (void)text; }
};

// Undoes a proxy's address: one address per packet, the source when it matches, else the destination.
class CXFlowProcXFF final : public CXFlowProc {
 public:
  // Both addresses in network order.
  CXFlowProcXFF(uint32_t match, uint32_t replacement) : m_match(match), m_replacement(replacement) {}
  void RewriteHeaders(unsigned char* ip) override;

 private:
  uint32_t m_match;
  uint32_t m_replacement;
};

// Pairs HTTP requests with their responses in order; each pair becomes a resource record, the rest at the
// end of the flow. Each side keeps at most kMaxPending entries and kMaxPendingBytes of text unanswered;
// what comes beyond is dropped and counted, and so is the entry of the other side that would have been
// paired with a dropped one (pairing goes by position in the flow, so a drop never shifts the pairs).
class CXFlowProcURILog final : public CXFlowProc {
 public:
  static const GUID kGroup;  // {4EF9DEB9-4332-4867-A667-6A30C5900E9E}
  static constexpr size_t kMaxPending = 128;
  static constexpr size_t kMaxPendingBytes = 256 * 1024;
  void Process(const char* flowKey, const unsigned char* ip, const unsigned char* transport,
               CXDatagram* datagram) override;
  void OnFlowEnd(const char* flowKey, CXDatagram* datagram) override;
  void PushRequest(const timeval& tv, const std::string& text) override;
  void PushResponse(const timeval& tv, const std::string& text) override;
  // Requests and responses of this flow dropped so far, and of every flow since the start.
  uint64_t Dropped() const { return m_dropped; }
  static uint64_t DroppedTotal();

 private:
  struct Entry {
    std::string text;
    int64_t usec;
    uint64_t position;  // among the flow's requests (or responses), dropped ones included
  };
  struct Side {
    std::deque<Entry> entries;
    size_t bytes = 0;
    uint64_t next = 0;  // position of the next entry pushed
  };
  void Push(Side& side, const timeval& tv, const std::string& text);
  void Pop(Side& side);
  void Drop(Side& side);
  Side m_requests;
  Side m_responses;
  uint64_t m_dropped = 0;
};

// One certificate resource record for the flow, then the flow record drops it.
class CXFlowProcCertLog final : public CXFlowProc {
 public:
  static const GUID kGroup;  // {5AEE3F0B-9304-44BE-BBD0-0467052CF468}
  CXFlowProcCertLog(std::string uri, std::string label) : m_uri(std::move(uri)), m_label(std::move(label)) {}
  void Process(const char* flowKey, const unsigned char* ip, const unsigned char* transport,
               CXDatagram* datagram) override;

 private:
  std::string m_uri;
  std::string m_label;
};

// One full-text document for the flow, then the flow record drops it. A null text with a length, or a null
// first text, throws std::logic_error.
class CXFlowProcFTS final : public CXFlowProc {
 public:
  CXFlowProcFTS(const GUID& group, const char* first, const char* second, size_t secondLength);
  CXFlowProcFTS(const GUID& group, std::string first, std::string second);
  CXFlowProcFTS(const GUID& group, std::string first, const char* second, size_t secondLength);
  void Process(const char* flowKey, const unsigned char* ip, const unsigned char* transport,
               CXDatagram* datagram) override;

 private:
  GUID m_group;
  std::string m_first;
  std::string m_second;
};

// Adds the wire length of the flow's packets to one meter of a counter-group key. Direction filter 1 counts
// packets whose source address is below the destination (host order), 2 the others, anything else all.
class CXFlowProcCounter final : public CXFlowProc {
 public:
  CXFlowProcCounter(const char* key, const GUID& group, int meter, int direction);
  void Process(const char* flowKey, const unsigned char* ip, const unsigned char* transport,
               CXDatagram* datagram) override;
  // Same key, group and meter; the direction filter is not compared.
  bool Equals(const CXFlowProc* other) const override;
  const GUID& Group() const { return m_group; }
  // Equal counters have equal words (the key's hash word mixed with the group and the meter).
  uint32_t IdentityWord() const;

 private:
  std::string m_key;
  GUID m_group;
  int32_t m_meter;
  int32_t m_direction;
  uint32_t m_hashWord;
};

// Shows the end opposite a predicted FTP data port as port 20.
class CXFlowProcFTP final : public CXFlowProc {
 public:
  explicit CXFlowProcFTP(uint16_t dataPort) : m_port(dataPort) {}
  void RewriteHeaders(unsigned char* ip) override;
  CXFlowProc* Clone() const override { return new CXFlowProcFTP(m_port); }
  uint16_t DataPort() const { return m_port; }

 private:
  uint16_t m_port;  // host order
};

// ORs packet-store mark bits into every datagram of the flow.
class CXFlowProcRingMark final : public CXFlowProc {
 public:
  explicit CXFlowProcRingMark(uint32_t bits) : m_bits(bits) {}
  void Process(const char* flowKey, const unsigned char* ip, const unsigned char* transport,
               CXDatagram* datagram) override;
  uint32_t Bits() const { return m_bits; }

 private:
  uint32_t m_bits;
};

// The counters of one flow record, in attachment order; owns them. A flow holds at most kMaxCounters, at
// most kMaxPerGroup of one counter group: traffic that names a new value on every request must not make
// every later packet of its flow run a counter per value. A datagram holds four keys of a group, so three
// counters leave room for a value past the bound, counted once with its packet. A counter is found by its
// identity word first, so a lookup compares a key text only on a likely match.
class CFlowCounterList {
 public:
  static constexpr size_t kMaxCounters = 16;
  static constexpr size_t kMaxPerGroup = 3;
  CFlowCounterList() = default;
  ~CFlowCounterList();
  CFlowCounterList(const CFlowCounterList&) = delete;
  CFlowCounterList& operator=(const CFlowCounterList&) = delete;
  // Destroys the first counter of the same counter group, then appends.
  void Replace(CXFlowProcCounter* proc);
  // Appends unless an equal counter is attached (then destroys proc; true). False, destroying proc, when
  // the flow holds its bound of counters (of the group, or in all).
  bool AddUnlessEqual(CXFlowProcCounter* proc);
  // Destroys the first counter of the group.
  void Detach(const GUID& group);
  void Run(const char* flowKey, const unsigned char* ip, const unsigned char* transport, CXDatagram* datagram);
  size_t size() const { return m_counters.size(); }
  auto begin() const { return m_counters.begin(); }
  auto end() const { return m_counters.end(); }

 private:
  std::vector<CXFlowProcCounter*, tbb::scalable_allocator<CXFlowProcCounter*>> m_counters;
  uint32_t m_words[kMaxCounters] = {};  // IdentityWord of m_counters[i]
};

// Hands at most 63 characters of `value` to the engine as the flow's vertex key of `vertexGroup`.
void EmitTruncatedValue(IVeltorStatsEngine* engine, const char* flowKey, const GUID& vertexGroup, const char* value,
                        size_t length);
