#pragma once
// The FTP data-connection endpoints announced by "227" replies and not yet connected to, shared by the TCP
// reassembly shards of one pipe: a control connection and its data connections hash to shards of their own.
// A lock guards the table; a new flow looks at it only while something waits (an atomic count), so a pipe
// without FTP takes no lock.
//
// A shard that walks every segment of a slab before the others (the pipe's first) also reads the replies of
// the other shards' control connections ahead of their owners (`CFtpReadAhead`, `AnnounceAhead`): the shards
// run one after the other over a slab, so without that a data connection of an earlier shard would be met
// before its reply was read by a later one. The owner stays the authority: its own reading of a reply read
// ahead changes nothing, and a reply read ahead that the owner has not read by the end of the slab it was met
// in (the owner never tracked the connection, dropped it or switched it off) leaves again, with its endpoint
// when still waiting (`SettleAhead`).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/FlowKeys.h"

class CXFlowProc;

namespace veltor::packetpipe {

class CFtpWaiting {
 public:
  static constexpr size_t kMaxWaiting = 32;  // a new reply finds more than this: the oldest leaves first
  // Replies read ahead whose owner has not read them yet, at most this many (the owners settle them at the
  // end of every slab; this bounds a slab of nothing but replies).
  static constexpr size_t kMaxAhead = 64;

  CFtpWaiting() = default;
  ~CFtpWaiting();
  CFtpWaiting(const CFtpWaiting&) = delete;
  CFtpWaiting& operator=(const CFtpWaiting&) = delete;

  // An endpoint text ("%02X.%02X.%02X.%02X:p-%02X%02X") announced with its data port by the reply's owner,
  // shard `shard`.
  void Announce(const std::string& endpoint, uint16_t dataPort, uint32_t shard);
  // The same, read ahead of shard `owner` in the reader's slab number `slab`.
  void AnnounceAhead(const std::string& endpoint, uint16_t dataPort, uint32_t owner, uint64_t slab);
  // Shard `owner` ended its slab number `slab`: what was read ahead of it up to that slab and it has not read
  // itself leaves, with the endpoint it announced when that still waits. How many replies left.
  size_t SettleAhead(uint32_t owner, uint64_t slab);
  // The FTP processor of a new flow whose 41-character key names a waiting endpoint (its first endpoint text
  // before its second), or null; the endpoint is taken: one data connection per announcement.
  CXFlowProc* Take(const char* key);
  size_t Keys() const;     // the insertion-order list
  size_t Entries() const;  // the map
  size_t Ahead() const;    // replies read ahead, not yet read or settled by their owner

 private:
  struct Waiting {
    std::unique_ptr<CXFlowProc> proc;
    uint64_t serial;  // which announcement made it
  };
  struct ReadAhead {
    std::string endpoint;
    uint32_t owner;
    uint64_t slab;
    uint64_t serial;  // of the entry it made, or 0 when the endpoint waited already
  };
  // The new entry's serial, or 0 when the endpoint waits already. Holds the lock.
  uint64_t Insert(const std::string& endpoint, uint16_t dataPort);
  void Remove(std::map<std::string, Waiting>::iterator it);

  mutable std::mutex m_lock;
  std::atomic<size_t> m_count{0};  // of m_waiting
  std::atomic<size_t> m_aheadCount{0};  // of m_ahead
  uint64_t m_serial = 0;
  std::deque<std::string> m_keys;
  std::map<std::string, Waiting> m_waiting;
  std::deque<ReadAhead> m_ahead;
};

// The first shard's view of the other shards' FTP control connections, the server's side only: what each has
// sent, in sequence from its SYN-ACK on, is read the way its owner reads it (`FtpReplyLines`), so that a reply
// split over segments is read once its line is whole and a retransmitted or overlapping segment adds only
// bytes not seen before. A gap (a segment lost or out of order) leaves the connection to its owner. Touched
// by one shard only: no lock.
class CFtpReadAhead {
 public:
  static constexpr size_t kMaxConnections = 1024;  // the least recently active leaves for a new one
  static constexpr size_t kMaxCarry = 512;         // of an unfinished line; a longer one is left to the owner

  explicit CFtpReadAhead(uint64_t kickoff) : m_kickoff(kickoff) {}
  // A segment sent from port 21, of a connection owned by shard `owner`, met in the reader's slab `slab`;
  // `payload` holds `length` captured bytes.
  void Segment(const unsigned char* ip, const unsigned char* tcp, const unsigned char* payload, uint32_t length,
               uint32_t owner, uint64_t slab, CFtpWaiting& table);

 private:
  struct EndsHash {
    size_t operator()(const IP4KeyEnds& e) const {
      return std::hash<uint64_t>()((uint64_t{e.addressA} << 32 | e.addressZ) ^
                                   (uint64_t{e.portA} << 16 | e.portZ) * 0x9E3779B97F4A7C15ull);
    }
  };
  struct Control {
    uint32_t next;   // the sequence number of the server's next unread byte
    uint64_t used;   // when last met, for the eviction
    std::string carry;  // the bytes of an unfinished line
  };
  uint64_t m_kickoff;
  uint64_t m_clock = 0;
  std::unordered_map<IP4KeyEnds, Control, EndsHash> m_connections;
};

// Of a control connection's unread reply bytes [b, b + n): how many its reader takes now (up to and including
// the last line end; all of them once `kickoff` bytes hold none; none while a line is still arriving), and in
// `lines` how many of those are complete lines, the only ones a "227" reply is read from.
uint64_t FtpReplyLines(const char* b, uint64_t n, uint64_t kickoff, uint64_t& lines);

// Reads a "227" reply from the complete lines in [b, b + n): the first "227 " and the six numbers in the
// parentheses on its line, whatever the words. Writes the endpoint text (19 bytes with the terminator) and
// the data port; the four address numbers for the log line.
bool ParsePassiveReply(const char* b, size_t n, char (&endpoint)[64], uint16_t& dataPort, int (&address)[4]);

}  // namespace veltor::packetpipe
