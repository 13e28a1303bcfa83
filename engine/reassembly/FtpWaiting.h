#pragma once
// The FTP data-connection endpoints announced by "227" replies and not yet connected to, shared by the TCP
// reassembly shards of one pipe: a control connection and its data connections hash to shards of their own.
// A lock guards the table; a new flow looks at it only while something waits (an atomic count), so a pipe
// without FTP takes no lock.
//
// A shard that walks every segment of a slab before the others (the pipe's first) also reads the replies of
// the other shards' control connections from their single segments (`Announce` with `early`): the shards run
// one after the other over a slab, so without that a data connection of an earlier shard would be met before
// its reply was read by a later one. The owner's own reading of a reply read ahead then changes nothing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class CXFlowProc;

namespace veltor::packetpipe {

class CFtpWaiting {
 public:
  static constexpr size_t kMaxWaiting = 32;  // a new reply finds more than this: the oldest leaves first

  CFtpWaiting() = default;
  ~CFtpWaiting();
  CFtpWaiting(const CFtpWaiting&) = delete;
  CFtpWaiting& operator=(const CFtpWaiting&) = delete;

  // Replies read ahead whose owner has not read them yet, at most this many (a control connection whose
  // owner never reads it must not grow the list).
  static constexpr size_t kMaxAhead = 64;

  // An endpoint text ("%02X.%02X.%02X.%02X:p-%02X%02X") announced with its data port. `early`: read by a
  // shard that does not own the control connection, ahead of its owner.
  void Announce(const std::string& endpoint, uint16_t dataPort, bool early);
  // The FTP processor of a new flow whose 41-character key names a waiting endpoint (its first endpoint text
  // before its second), or null; the endpoint is taken: one data connection per announcement.
  CXFlowProc* Take(const char* key);
  size_t Keys() const;     // the insertion-order list
  size_t Entries() const;  // the map

 private:
  mutable std::mutex m_lock;
  std::atomic<size_t> m_count{0};  // of m_waiting
  std::deque<std::string> m_keys;
  std::map<std::string, std::unique_ptr<CXFlowProc>> m_waiting;
  std::deque<std::string> m_ahead;
};

// Reads a "227" reply from the complete lines in [b, b + n): the first "227 " and the six numbers in the
// parentheses on its line, whatever the words. Writes the endpoint text (19 bytes with the terminator) and
// the data port; the four address numbers for the log line.
bool ParsePassiveReply(const char* b, size_t n, char (&endpoint)[64], uint16_t& dataPort, int (&address)[4]);

}  // namespace veltor::packetpipe
