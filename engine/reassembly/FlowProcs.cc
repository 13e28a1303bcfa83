/*
 * Acts on a flow's packets by patching addresses or ports in the IPv4 packet, appending records to
 * the datagram, metering wire lengths and setting flag bits. The URI log keeps state between
 * packets: requests and responses queue up until Process pairs them by position, and OnFlowEnd
 * emits what is still queued, so entries left unpaired are reported only if it is called.
 * CFlowCounterList owns its counters and keeps m_words parallel to m_counters, so each insertion
 * or removal must change both. Apart from the per-flow objects, the code shares only the atomic
 * drop count and the counter that thins out the log.
 */
#include "engine/reassembly/FlowProcs.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "common/VeltLogger.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/reassembly/FlowFrames.h"
#include "sdk/VeltorEngine.h"
#include "sdk/VeltorHash.h"

namespace {

// Copies through memcpy because header fields may be unaligned. The bytes keep their order in
// memory, so a value read from a packet is still in network order.
uint32_t Load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void PutBe16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

using veltor::packetpipe::Append;
using veltor::packetpipe::DatagramTime;

// Null with length 0 gives an empty string; null with any other length throws, which the
// CXFlowProcFTS constructors rely on to refuse bad input.
std::string Text(const char* text, size_t length) {
  if (text == nullptr) {
    if (length != 0) throw std::logic_error("basic_string: construction from null is not valid");
    return {};
  }
  return std::string(text, length);
}

}  // namespace

const GUID CXFlowProcURILog::kGroup = {0x4EF9DEB9, 0x4332, 0x4867, {0xA6, 0x67, 0x6A, 0x30, 0xC5, 0x90, 0x0E, 0x9E}};
const GUID CXFlowProcCertLog::kGroup = {0x5AEE3F0B, 0x9304, 0x44BE, {0xBB, 0xD0, 0x04, 0x67, 0x05, 0x2C, 0xF4, 0x68}};

// Offsets 12 and 16 hold the IPv4 source and destination. Both sides of the comparison are in
// network order, so no swap is needed.
void CXFlowProcXFF::RewriteHeaders(unsigned char* ip) {
  if (Load32(ip + 12) == m_match)
    std::memcpy(ip + 12, &m_replacement, 4);
  else if (Load32(ip + 16) == m_match)
    std::memcpy(ip + 16, &m_replacement, 4);
}

void CXFlowProcFTP::RewriteHeaders(unsigned char* ip) {
  // The low four bits of the first byte give the header length in 32-bit words: 0x45 means 5 * 4 =
  // 20 bytes. Options therefore move the ports, which are the first two 16-bit fields after the
  // header.
  unsigned char* tcp = ip + (ip[0] & 0x0F) * 4;
  if (Be16(tcp) == m_port)
    PutBe16(tcp + 2, 20);
  else if (Be16(tcp + 2) == m_port)
    PutBe16(tcp, 20);
}

namespace {
// Relaxed order is enough: this is a plain tally that publishes no other data.
std::atomic<uint64_t> g_uriLogDropped{0};
}  // namespace

uint64_t CXFlowProcURILog::DroppedTotal() { return g_uriLogDropped.load(std::memory_order_relaxed); }

void CXFlowProcURILog::Push(Side& side, const timeval& tv, const std::string& text) {
  // The position is used up even when the entry is refused below. If request 5 is refused, the
  // next one is still 6, and response 5 can be recognised as having lost its partner.
  const uint64_t position = side.next++;
  if (side.entries.size() >= kMaxPending || side.bytes + text.size() > kMaxPendingBytes) {
    ++m_dropped;
    g_uriLogDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  side.entries.push_back({text, static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec, position});
  side.bytes += text.size();
}

void CXFlowProcURILog::Pop(Side& side) {
  side.bytes -= side.entries.front().text.size();
  side.entries.pop_front();
}

// Counts the orphaned partner as well, so a pair with one refused side adds two to the totals: one
// in Push and one here.
void CXFlowProcURILog::Drop(Side& side) {
  Pop(side);
  ++m_dropped;
  g_uriLogDropped.fetch_add(1, std::memory_order_relaxed);
}

void CXFlowProcURILog::PushRequest(const timeval& tv, const std::string& text) { Push(m_requests, tv, text); }

void CXFlowProcURILog::PushResponse(const timeval& tv, const std::string& text) { Push(m_responses, tv, text); }

// Emits every pair that is ready and leaves entries whose partner has not been pushed yet. The
// records carry this datagram's time, while the label carries the time between request and
// response.
void CXFlowProcURILog::Process(const char* flowKey, const unsigned char*, const unsigned char*, CXDatagram* d) {
  const timeval tv = DatagramTime(d);
  auto& requests = m_requests.entries;
  auto& responses = m_responses.entries;
  // Each turn drops one orphan or emits one pair, until a side is empty and no orphan is left.
  // With response 5 in front, request 6 in front and m_requests.next at 7, request 5 was refused,
  // so response 5 goes. Were m_requests.next still 5, that request would be yet to come and the
  // response would wait.
  for (;;) {
    // An entry whose partner of the same position was dropped has nothing left to pair with.
    if (!responses.empty() && responses.front().position < m_requests.next &&
        (requests.empty() || requests.front().position > responses.front().position)) {
      Drop(m_responses);
      continue;
    }
    if (!requests.empty() && requests.front().position < m_responses.next &&
        (responses.empty() || responses.front().position > requests.front().position)) {
      Drop(m_requests);
      continue;
    }
    if (requests.empty() || responses.empty()) break;
    // These references point into the deques, so both Pop calls must come after the record is
    // built.
    const Entry& request = requests.front();
    const Entry& response = responses.front();
    const std::string label = response.text + " usec:" + std::to_string(response.usec - request.usec);
    Append(d, NewPMS_RGUPD_Len(&kGroup, &tv, flowKey, request.text.data(), request.text.size(), label.data(),
                               label.size()));
    Pop(m_requests);
    Pop(m_responses);
  }
}

// Leftover responses go out under a placeholder request, then leftover requests without a label.
// The queues are emptied, but positions and the drop count keep their values.
void CXFlowProcURILog::OnFlowEnd(const char* flowKey, CXDatagram* d) {
  const timeval tv = DatagramTime(d);
  static constexpr char kUnknown[] = "unknown request";
  for (const Entry& response : m_responses.entries)
    Append(d, NewPMS_RGUPD_Len(&kGroup, &tv, flowKey, kUnknown, sizeof kUnknown - 1, response.text.data(),
                               response.text.size()));
  for (const Entry& request : m_requests.entries)
    Append(d, NewPMS_RGUPD_Len(&kGroup, &tv, flowKey, request.text.data(), request.text.size(), nullptr, 0));
  m_responses.entries.clear();
  m_requests.entries.clear();
  m_responses.bytes = m_requests.bytes = 0;
  if (m_dropped != 0) {
    // One line per flow would let such traffic fill the log: the first flow and every 1000th.
    static std::atomic<uint64_t> flows{0};
    // Only flows that dropped something advance this count, and fetch_add returns the value before
    // the addition: 2500 such flows log at 0, 1000 and 2000, three lines in all.
    if (flows.fetch_add(1, std::memory_order_relaxed) % 1000 == 0)
      VELTLOG(WARN) << "[URILOG] " << flowKey << ": " << m_dropped
                    << " requests and responses dropped past the bound of unanswered ones (" << DroppedTotal()
                    << " in all)";
  }
}

void CXFlowProcCertLog::Process(const char* flowKey, const unsigned char*, const unsigned char*, CXDatagram* d) {
  const timeval tv = DatagramTime(d);
  Append(d, NewPMS_RGUPD_Len(&kGroup, &tv, flowKey, m_uri.data(), m_uri.size(), m_label.data(), m_label.size()));
}

// A null first text is passed on with length 1 so that Text throws instead of strlen reading a
// null pointer.
CXFlowProcFTS::CXFlowProcFTS(const GUID& group, const char* first, const char* second, size_t secondLength)
    : m_group(group), m_first(Text(first, first ? std::strlen(first) : 1)), m_second(Text(second, secondLength)) {}

CXFlowProcFTS::CXFlowProcFTS(const GUID& group, std::string first, std::string second)
    : m_group(group), m_first(std::move(first)), m_second(std::move(second)) {}

CXFlowProcFTS::CXFlowProcFTS(const GUID& group, std::string first, const char* second, size_t secondLength)
    : m_group(group), m_first(std::move(first)), m_second(Text(second, secondLength)) {}

void CXFlowProcFTS::Process(const char* flowKey, const unsigned char*, const unsigned char*, CXDatagram* d) {
  const timeval tv = DatagramTime(d);
  Append(d, NewPMS_FTS_UPDATE(&m_group, &tv, flowKey, m_first.c_str(), m_second.c_str()));
}

// m_hashWord is computed from m_key, so m_key must stay declared before it in the class: members
// are initialised in declaration order.
CXFlowProcCounter::CXFlowProcCounter(const char* key, const GUID& group, int meter, int direction)
    : m_key(key ? key : ""), m_group(group), m_meter(meter), m_direction(direction),
      m_hashWord(veltor::KeyHashWord(m_key.data(), m_key.size())) {}

void CXFlowProcCounter::Process(const char*, const unsigned char* ip, const unsigned char*, CXDatagram* d) {
  const uint32_t source = __builtin_bswap32(Load32(ip + 12));
  const uint32_t destination = __builtin_bswap32(Load32(ip + 16));
  if (m_direction == 1 && !(source < destination)) return;
  if (m_direction == 2 && source < destination) return;
  d->Meters().Accumulate(m_group, m_hashWord, m_key.data(), m_key.size(), m_meter, d->m_wireLength);
}

// dynamic_cast yields null for a null pointer or another kind of processor, so both compare
// unequal.
bool CXFlowProcCounter::Equals(const CXFlowProc* other) const {
  const auto* counter = dynamic_cast<const CXFlowProcCounter*>(other);
  return counter != nullptr && counter->m_key == m_key && std::memcmp(&counter->m_group, &m_group, sizeof m_group) == 0 &&
         counter->m_meter == m_meter;
}

// Built from the same fields that Equals compares; the direction is left out of both. Unequal
// counters may still share a word, so a match has to be confirmed with Equals.
uint32_t CXFlowProcCounter::IdentityWord() const {
  uint32_t group[4];
  std::memcpy(group, &m_group, sizeof group);
  return m_hashWord ^ (group[0] * 0x9E3779B1u) ^ group[1] ^ group[2] ^ group[3] ^
         (static_cast<uint32_t>(m_meter) << 24);
}

void CXFlowProcRingMark::Process(const char*, const unsigned char*, const unsigned char*, CXDatagram* d) {
  d->SetFlags(static_cast<int>(m_bits));
}

CFlowCounterList::~CFlowCounterList() {
  for (CXFlowProcCounter* c : m_counters) delete c;
}

// Takes ownership of proc in every case, and deletes it when the list is full. Detaching first
// frees a slot, so a full list still accepts a replacement for a group it already holds.
void CFlowCounterList::Replace(CXFlowProcCounter* proc) {
  Detach(proc->Group());
  if (m_counters.size() >= kMaxCounters) {
    delete proc;
    return;
  }
  // Written before push_back, while size() is still the index of the new counter; the bound check
  // above keeps that index inside m_words.
  m_words[m_counters.size()] = proc->IdentityWord();
  m_counters.push_back(proc);
}

// The caller must not use proc afterwards, whatever the result: it is either stored or deleted.
// The loop also counts the group's counters, so a fourth distinct key of one group is refused even
// when the list has free slots.
bool CFlowCounterList::AddUnlessEqual(CXFlowProcCounter* proc) {
  const uint32_t word = proc->IdentityWord();
  size_t sameGroup = 0;
  for (size_t i = 0; i < m_counters.size(); ++i) {
    const CXFlowProcCounter* c = m_counters[i];
    if (m_words[i] == word && proc->Equals(c)) {
      delete proc;
      return true;
    }
    if (std::memcmp(&c->Group(), &proc->Group(), sizeof(GUID)) == 0) ++sameGroup;
  }
  if (m_counters.size() >= kMaxCounters || sameGroup >= kMaxPerGroup) {
    delete proc;
    return false;
  }
  m_words[m_counters.size()] = word;
  m_counters.push_back(proc);
  return true;
}

// `group` may refer to the counter being destroyed, since it is not read again after the delete.
void CFlowCounterList::Detach(const GUID& group) {
  for (size_t i = 0; i < m_counters.size(); ++i)
    if (std::memcmp(&m_counters[i]->Group(), &group, sizeof group) == 0) {
      delete m_counters[i];
      m_counters.erase(m_counters.begin() + static_cast<std::ptrdiff_t>(i));
      // The vector has already shrunk here, so size() - i is the number of words behind the gap.
      // Removing index 1 of 5 leaves size 4 and moves three words, from 2..4 to 1..3.
      std::memmove(m_words + i, m_words + i + 1, (m_counters.size() - i) * sizeof m_words[0]);
      return;
    }
}

void CFlowCounterList::Run(const char* flowKey, const unsigned char* ip, const unsigned char* transport,
                           CXDatagram* datagram) {
  for (CXFlowProcCounter* c : m_counters) c->Process(flowKey, ip, transport, datagram);
}

// Does nothing without an engine or a value. The copy supplies the terminator that `value` need
// not have; of 100 bytes the first 63 are passed on.
void EmitTruncatedValue(IVeltorStatsEngine* engine, const char* flowKey, const GUID& vertexGroup, const char* value,
                        size_t length) {
  if (engine == nullptr || value == nullptr) return;
  char text[64];
  const size_t n = std::min<size_t>(length, 63);
  std::memcpy(text, value, n);
  text[n] = '\0';
  engine->AddFlowEdges(flowKey, vertexGroup, text);
}
