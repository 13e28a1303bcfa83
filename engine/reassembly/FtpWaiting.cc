/*
 * Predicts FTP data connections from passive-mode replies, so that the flow opened to an announced
 * endpoint can be given a CXFlowProcFTP. CFtpReadAhead follows the server's side of control
 * connections, cuts it into complete lines and announces the endpoints it parses; Take later hands
 * the waiting processor to the first flow whose key names one. The owning shard's Announce cancels
 * the matching read-ahead record, and SettleAhead withdraws endpoints that were read ahead but not
 * announced by their owner. m_lock guards the tables, while the atomic counts let Take and
 * SettleAhead return early without it.
 */
#include "engine/reassembly/FtpWaiting.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/VeltLogger.h"
#include "engine/reassembly/FlowProcs.h"

namespace veltor::packetpipe {

CFtpWaiting::~CFtpWaiting() = default;

// Runs with m_lock held by its callers. Returns the serial of the new entry, or 0 when the
// endpoint was already waiting; the earlier entry and its port then stay as they are, and m_keys
// gets no second copy.
uint64_t CFtpWaiting::Insert(const std::string& endpoint, uint16_t dataPort) {
  if (m_waiting.size() > kMaxWaiting && !m_keys.empty()) {
    const std::string oldest = m_keys.front();
    m_keys.pop_front();
    if (auto it = m_waiting.find(oldest); it == m_waiting.end())
      VELTLOG(ERROR) << "Discrepancy in FTP Flow Tables. k=" << oldest;
    else
      m_waiting.erase(it);
  }
  uint64_t serial = 0;
  if (m_waiting.emplace(endpoint, Waiting{std::make_unique<CXFlowProcFTP>(dataPort), m_serial + 1}).second) {
    serial = ++m_serial;
    m_keys.push_back(endpoint);
  }
  // Pairs with the acquire load in Take, which skips the lock when the count is zero.
  m_count.store(m_waiting.size(), std::memory_order_release);
  return serial;
}

// The endpoint must be in m_keys, since erasing end() is undefined. The map entry goes last
// because `it->first` is needed for the search.
void CFtpWaiting::Remove(std::map<std::string, Waiting>::iterator it) {
  m_keys.erase(std::find(m_keys.begin(), m_keys.end(), it->first));
  m_waiting.erase(it);
  m_count.store(m_waiting.size(), std::memory_order_relaxed);
}

void CFtpWaiting::Announce(const std::string& endpoint, uint16_t dataPort, uint32_t shard) {
  const std::lock_guard<std::mutex> hold(m_lock);
  auto ahead = std::find_if(m_ahead.begin(), m_ahead.end(),
                            [&](const ReadAhead& r) { return r.owner == shard && r.endpoint == endpoint; });
  if (ahead != m_ahead.end()) {
    // Done when it was read ahead: announcing it again would bring back an endpoint a data connection took.
    m_ahead.erase(ahead);
    m_aheadCount.store(m_ahead.size(), std::memory_order_relaxed);
    return;
  }
  Insert(endpoint, dataPort);
}

void CFtpWaiting::AnnounceAhead(const std::string& endpoint, uint16_t dataPort, uint32_t owner, uint64_t slab) {
  const std::lock_guard<std::mutex> hold(m_lock);
  m_ahead.push_back({endpoint, owner, slab, Insert(endpoint, dataPort)});
  // Forgets only the oldest record; its endpoint stays in the waiting table.
  if (m_ahead.size() > kMaxAhead) m_ahead.pop_front();
  m_aheadCount.store(m_ahead.size(), std::memory_order_release);
}

// Call it once the owner has finished `slab`: 7 settles its records of slabs up to 7 and leaves
// those of 8. Returns how many records were settled.
size_t CFtpWaiting::SettleAhead(uint32_t owner, uint64_t slab) {
  if (m_aheadCount.load(std::memory_order_acquire) == 0) return 0;
  const std::lock_guard<std::mutex> hold(m_lock);
  size_t left = 0;
  for (auto r = m_ahead.begin(); r != m_ahead.end();) {
    if (r->owner != owner || r->slab > slab) {
      ++r;
      continue;
    }
    // Its owner would not have announced it: the endpoint goes too, unless a data connection took it already
    // or it is another announcement's.
    if (auto it = m_waiting.find(r->endpoint); it != m_waiting.end() && r->serial != 0 && it->second.serial == r->serial)
      Remove(it);
    r = m_ahead.erase(r);
    ++left;
  }
  m_aheadCount.store(m_ahead.size(), std::memory_order_relaxed);
  return left;
}

CXFlowProc* CFtpWaiting::Take(const char* key) {
  // An endpoint such as 0A.00.00.05:p-0401 has 18 characters. The key holds one at offset 4 and
  // one at 23, so it needs at least 23 + 18 = 41.
  if (m_count.load(std::memory_order_acquire) == 0 || std::strlen(key) < 41) return nullptr;
  const std::lock_guard<std::mutex> hold(m_lock);
  auto it = m_waiting.find(std::string(key + 4, 18));
  if (it == m_waiting.end()) it = m_waiting.find(std::string(key + 23, 18));
  if (it == m_waiting.end()) return nullptr;
  // One data connection per announcement: a later flow to the endpoint is not FTP data.
  CXFlowProc* proc = it->second.proc.release();
  Remove(it);
  return proc;
}

size_t CFtpWaiting::Keys() const {
  const std::lock_guard<std::mutex> hold(m_lock);
  return m_keys.size();
}

size_t CFtpWaiting::Entries() const {
  const std::lock_guard<std::mutex> hold(m_lock);
  return m_waiting.size();
}

size_t CFtpWaiting::Ahead() const {
  const std::lock_guard<std::mutex> hold(m_lock);
  return m_ahead.size();
}

void CFtpReadAhead::Segment(const unsigned char* ip, const unsigned char* tcp, const unsigned char* payload,
                            uint32_t length, uint32_t owner, uint64_t slab, CFtpWaiting& table) {
  constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
  const uint8_t flags = tcp[13];
  const uint32_t seq = static_cast<uint32_t>(tcp[4]) << 24 | static_cast<uint32_t>(tcp[5]) << 16 |
                       static_cast<uint32_t>(tcp[6]) << 8 | tcp[7];
  const IP4KeyEnds ends = IP4KeyEndsOfHeaders(ip, tcp);
  ++m_clock;
  if (flags & kSyn) {
    // The server's sequence base, as its owner takes it: from the first SYN-ACK of the connection.
    if ((flags & (kSyn | kAck)) != (kSyn | kAck) || m_connections.count(ends)) return;
    if (m_connections.size() >= kMaxConnections) {
      auto oldest = std::min_element(m_connections.begin(), m_connections.end(),
                                     [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      m_connections.erase(oldest);
    }
    // A SYN takes up one sequence number, so the first payload byte is at seq + 1.
    m_connections.emplace(ends, Control{seq + 1, m_clock, {}});
    return;
  }
  auto it = m_connections.find(ends);
  if (it == m_connections.end()) return;  // its start unseen, or left to its owner
  Control& c = it->second;
  c.used = m_clock;
  if (length > 0) {
    // The signed difference stays right when sequence numbers wrap. With next 1000, seq 900 and
    // length 150, 100 bytes are old and 50 are new, and next becomes 1050. A negative value means
    // a gap, and the connection is given up.
    const auto behind = static_cast<int32_t>(c.next - seq);
    if (behind < 0) {
      m_connections.erase(it);
      return;
    }
    if (static_cast<uint32_t>(behind) < length) {
      // Only the bytes after those read already: their first copy is the one the owner reads.
      c.carry.append(reinterpret_cast<const char*>(payload) + behind, length - static_cast<uint32_t>(behind));
      c.next = seq + length;
      uint64_t lines;
      const uint64_t take = FtpReplyLines(c.carry.data(), c.carry.size(), m_kickoff, lines);
      char key[64];
      uint16_t port;
      int h[4];
      if (lines > 0 && ParsePassiveReply(c.carry.data(), lines, key, port, h)) table.AnnounceAhead(key, port, owner, slab);
      // Only after parsing, which reads the lines in place; an unfinished line stays for the next
      // segment.
      c.carry.erase(0, take);
      if (c.carry.size() > kMaxCarry) {
        m_connections.erase(it);
        return;
      }
    }
  }
  // Checked after the payload, so a reply carried by the closing segment is still read.
  if (flags & (kFin | kRst)) m_connections.erase(it);
}

// Returns how many bytes to consume and sets `lines` to the length of the complete lines. "227
// x\r\n22" gives 7 for both and leaves two bytes. Without a line end `lines` is 0, and the bytes
// are kept until `kickoff` of them have gathered, then all consumed.
uint64_t FtpReplyLines(const char* b, uint64_t n, uint64_t kickoff, uint64_t& lines) {
  const size_t last = std::string_view(b, n).rfind("\r\n");
  if (last == std::string_view::npos) {
    lines = 0;
    return n >= kickoff ? n : 0;
  }
  lines = last + 2;
  return lines;
}

// "227 Ok (10,0,0,5,4,1)\r\n" gives endpoint 0A.00.00.05:p-0401 and port 4 * 256 + 1 = 1025. On
// false, endpoint and dataPort are untouched, but address may be partly filled.
bool ParsePassiveReply(const char* b, size_t n, char (&endpoint)[64], uint16_t& dataPort, int (&address)[4]) {
  const std::string_view bytes(b, n);
  const size_t at = bytes.find("227 ");
  if (at == std::string_view::npos) return false;
  const size_t open = bytes.find('(', at);
  const size_t end = bytes.find("\r\n", at);
  if (open == std::string_view::npos || end == std::string_view::npos || open > end) return false;
  // The packet's bytes end nowhere in particular: the numbers are read from a terminated copy of the line.
  char line[64] = {};
  std::memcpy(line, b + open, std::min(end - open, sizeof line - 1));
  int p1, p2;
  if (std::sscanf(line, "(%d,%d,%d,%d,%d,%d)", &address[0], &address[1], &address[2], &address[3], &p1, &p2) != 6)
    return false;
  std::snprintf(endpoint, sizeof endpoint, "%02X.%02X.%02X.%02X:p-%02X%02X", address[0], address[1], address[2],
                address[3], p1, p2);
  dataPort = static_cast<uint16_t>(p1 * 256 + p2);
  return true;
}

}  // namespace veltor::packetpipe
