#pragma once
// The first stage of the alert pipe: unix datagram sockets that an IDS sensor writes alert records to. Snort
// sends its unix-socket alert record (the layout below, host order); Barnyard2 sends a smaller record with a
// Unified2 event in network order, which is converted into the Snort layout. Every record that leaves this
// stage has been checked: it is whole, and its IPv4 header (and, for TCP and UDP, the first four transport
// bytes) lies inside its packet bytes, so the later stages read nothing outside what was received.

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/messaging/PMSRecords.h"
#include "engine/pipeline/WorkerGroup.h"

namespace veltor::alertpipe {

#pragma pack(push, 1)
struct SnortAlertRecord {
  char message[256];
  uint32_t pktSec;
  uint32_t pktUsec;
  uint32_t capLen;
  uint32_t wireLen;
  uint32_t dlthdr;
  uint32_t nethdr;
  uint32_t transhdr;
  uint32_t data;
  uint32_t valFlags;  // bit 0: the record carries no packet
  uint8_t pkt[65535];
  uint8_t pad;
  uint32_t sigGenerator;
  uint32_t sigId;
  uint32_t sigRev;
  uint32_t classification;
  uint32_t priority;
  uint32_t eventId;
  uint32_t eventRef;
  uint32_t refSec;
  uint32_t refUsec;
};

struct Unified2AlertRecord {
  char message[256];
  uint64_t pktSec;
  uint64_t pktUsec;
  uint32_t capLen;
  uint32_t wireLen;
  uint32_t dlthdr;
  uint32_t nethdr;
  uint32_t transhdr;
  uint32_t data;
  uint32_t valFlags;
  uint8_t pkt[1514];
  uint8_t pad[2];
  // Network order from here.
  uint32_t sensorId;
  uint32_t eventId;
  uint32_t eventSecond;
  uint32_t eventMicrosecond;
  uint32_t signatureId;
  uint32_t generatorId;
  uint32_t signatureRevision;
  uint32_t classificationId;
  uint32_t priorityId;
  uint8_t pad2[4];
};
#pragma pack(pop)
static_assert(sizeof(SnortAlertRecord) == 65864);
static_assert(offsetof(SnortAlertRecord, sigGenerator) == 65828);
static_assert(sizeof(Unified2AlertRecord) == 1856);
static_assert(offsetof(Unified2AlertRecord, sensorId) == 1816);

// The text of the end-of-pipeline control datagram (its first 14 bytes; more may follow).
inline constexpr char kPipeEOF[] = "VELTOR_PIPEEOF";
inline constexpr size_t kPipeEOFLen = sizeof(kPipeEOF) - 1;

// Why a datagram is refused, or kAccept.
enum class RecordCheck { kAccept, kShort, kNoPacket, kOffset, kVersion };
// Checks a raw record's packet fields against the `packetBytes` it carries (65,535 or 1,514).
RecordCheck CheckRawRecord(const SnortAlertRecord& rec, size_t packetBytes);

// Raw records come from and go back to the scalable allocator.
SnortAlertRecord* NewRawAlert();
void FreeRawAlert(SnortAlertRecord* rec);

// The work item of the alert pipe: the raw alerts of one input call and every record made of them.
struct CAlertToken {
  std::vector<SnortAlertRecord*> inputs;
  bool endOfInput = false;
  std::vector<PMS_BASE*> outputs;
};

// Shared by every copy of one alert pipe: a stop request from another thread, seen at the next poll.
struct CAlertStop {
  std::atomic<bool> requested{false};
  bool (*external)() = nullptr;
  bool Requested() const { return requested.load() || (external != nullptr && external()); }
};

class CFilterSnortUnsock : public newpipe::filter {
 public:
  static constexpr int kRing = 8;
  static constexpr const char* kLogPrefix = "[FilterSnortUnsock] ";

  // Reads the socket settings (throws "Failed to load XML file: " for a file that does not load), opens the
  // sockets and builds the token ring. `overlay` selects the 1000 ms poll time-out (else 100 ms).
  CFilterSnortUnsock(const std::string& configFile, bool overlay, std::shared_ptr<CAlertStop> stop);
  // Logs the counts and closes the sockets; the socket files stay.
  ~CFilterSnortUnsock() override;
  const char* name() const override { return "AlertInput"; }

  // The next token, or null once the input has ended. The token that ends the input (control datagram,
  // stop request, poll or receive error) carries the end-of-input flag.
  void* operator()(void* item) override;

  // True when the input ended by a poll or receive error.
  bool Failed() const { return m_failed; }
  int64_t Alerts() const { return m_alerts; }
  int64_t Refused() const { return m_refused; }
  size_t SocketCount() const { return m_sockets.size(); }

 protected:
  // One datagram of a ready socket: appends an accepted alert to the token.
  virtual void Receive(int fd, CAlertToken& token);
  // Counts a refused datagram; ERROR on the first and every 1000th.
  void Refuse(RecordCheck why, ssize_t length);
  // Ends the input after an error: the token goes on with the end-of-input flag.
  void* EndByError(CAlertToken& token);

  std::string m_configFile;
  std::vector<int> m_sockets;
  int m_pollTimeout;
  int64_t m_alerts = 0;
  int64_t m_refused = 0;
  bool m_stopped = false;
  bool m_failed = false;
  std::shared_ptr<CAlertStop> m_stop;
  std::unique_ptr<uint8_t[]> m_buffer;

 private:
  int OpenSocket(const std::string& path);
  // True for a control datagram sent by root or the engine's own user; logs others.
  bool TrustedSender(const struct msghdr& msg) const;

  CAlertToken m_ring[kRing];
  int m_cursor = -1;
};

// Barnyard2's records: no control datagram, records converted into the Snort layout.
class CFilterUnified2Unsock : public CFilterSnortUnsock {
 public:
  using CFilterSnortUnsock::CFilterSnortUnsock;
  const char* name() const override { return "AlertInputU2"; }

  // The conversion, for the tests too: the fields of the Snort layout that later stages read.
  static void Convert(const Unified2AlertRecord& in, SnortAlertRecord& out);

 protected:
  void Receive(int fd, CAlertToken& token) override;
};

}  // namespace veltor::alertpipe
