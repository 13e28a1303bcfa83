/*
 * Receives IDS alert datagrams on unix sockets and turns them into checked raw records for the
 * alert pipe. The constructor opens one socket per configured path; each call of operator() then
 * takes the next token of a fixed ring, polls the sockets and lets the virtual Receive append
 * accepted records to it. The Snort and Unified2 variants differ only in Receive and share the
 * buffer, counters and error handling. Once m_stopped is set, the current token carries the
 * end-of-input flag and later calls return null.
 */
#include "engine/capture/AlertInput.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/ConfigUtils.h"
#include "common/PrintErrno.h"
#include "common/VeltLogger.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/ScalableMemory.h"

namespace veltor::alertpipe {

namespace {

constexpr const char* kSetup = "FilterSnortUnsock[Setup]: ";
constexpr const char* kRecv = "FilterSnortUnsock[()]: ";

// Returns a copy, because a later strerror call may overwrite the text it points to.
std::string ErrnoText(int err) { return strerror(err); }

const char* CheckText(RecordCheck why) {
  switch (why) {
    case RecordCheck::kShort: return "datagram shorter than a record";
    case RecordCheck::kNoPacket: return "no packet";
    case RecordCheck::kOffset: return "network-header offset outside the packet bytes";
    case RecordCheck::kVersion: return "not IPv4";
    case RecordCheck::kAccept: break;
  }
  return "accepted";
}

}  // namespace

// The caller must already know that the whole record is present, since the fields are read without
// a length test here.
RecordCheck CheckRawRecord(const SnortAlertRecord& rec, size_t packetBytes) {
  if (rec.valFlags & 1) return RecordCheck::kNoPacket;
  const size_t off = rec.nethdr;
  // The first comparison keeps the unsigned subtraction from wrapping. With 1,514 packet bytes, an
  // offset of 14 leaves 1,500 and passes, while an offset of 1,500 leaves 14 and is refused.
  if (off > packetBytes || packetBytes - off < 20) return RecordCheck::kOffset;
  const uint8_t* ip = rec.pkt + off;
  if ((ip[0] >> 4) != 4) return RecordCheck::kVersion;
  // The low four bits count 32-bit words: a first byte of 0x45 gives 20 bytes, while 0x44 gives
  // 16, less than the smallest IPv4 header, and is refused as kVersion.
  const size_t ihl = 4u * (ip[0] & 0x0F);
  if (ihl < 20) return RecordCheck::kVersion;
  // Protocols 6 and 17 are TCP and UDP, whose first four bytes hold the ports. A 24-byte IP header
  // therefore needs at least 28 bytes from the offset.
  if (ip[9] == 6 || ip[9] == 17) {
    if (packetBytes - off < ihl + 4) return RecordCheck::kOffset;
  }
  return RecordCheck::kAccept;
}

SnortAlertRecord* NewRawAlert() {
  return static_cast<SnortAlertRecord*>(veltor::ScalableMalloc(sizeof(SnortAlertRecord)));
}

void FreeRawAlert(SnortAlertRecord* rec) { veltor::ScalableFree(rec); }

// A null stop is replaced by a private CAlertStop, so the other methods use m_stop without a test.
// The buffer has the size of the larger Snort record and so also fits a Unified2 record.
CFilterSnortUnsock::CFilterSnortUnsock(const std::string& configFile, bool overlay, std::shared_ptr<CAlertStop> stop)
    : newpipe::filter(serial_in_order),
      m_configFile(configFile),
      m_pollTimeout(overlay ? 1000 : 100),
      m_stop(stop ? std::move(stop) : std::make_shared<CAlertStop>()),
      m_buffer(new uint8_t[sizeof(SnortAlertRecord)]) {
  namespace cfg = veltor::utils::config;
  const std::vector<std::string> paths = cfg::GetStringArray(configFile, "/ZYDASurgeConfig/IDSAlerts/UnixSocket");
  const bool enabled = cfg::GetBool(configFile, "/ZYDASurgeConfig/IDSAlerts/Enabled", true);
  for (const std::string& p : paths) VELTLOG(INFO) << "IDS: Listening on snort unix socket : " << p;
  VELTLOG(DEBUG) << "IDS: Enabled = " << (enabled ? "TRUE" : "FALSE");
  // A path that cannot be opened is left out and the others still serve. With no sockets at all,
  // poll just waits for its time-out.
  for (const std::string& p : paths) {
    const int fd = OpenSocket(p);
    if (fd > 0) m_sockets.push_back(fd);
  }
}

CFilterSnortUnsock::~CFilterSnortUnsock() {
  VELTLOG(DEBUG) << "FilterSnortUnsock[Stats] Alerts =  " << m_alerts << " Refused = " << m_refused;
  for (int fd : m_sockets) close(fd);
  // Tokens own the records they still hold. A later stage that frees one must also take it out of
  // the token, or it would be freed twice here.
  for (CAlertToken& t : m_ring) {
    for (SnortAlertRecord* r : t.inputs) FreeRawAlert(r);
    for (PMS_BASE* r : t.outputs) FreePMS(r);
  }
}

int CFilterSnortUnsock::OpenSocket(const std::string& path) {
  VELTLOG(INFO) << kSetup << "Entering IDS Listener Loop ";
  int fd;
  while ((fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) < 0) {
    VELTLOG(WARN) << kSetup << "Unable to open unix domain socket : retrying in 5.." << ErrnoText(errno);
    // A stop request ends the wait (and the set-up) at the next poll step rather than after the 5 s.
    const auto retry = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!m_stop->Requested() && std::chrono::steady_clock::now() < retry)
      std::this_thread::sleep_for(std::chrono::milliseconds(m_pollTimeout));
    if (m_stop->Requested()) {
      VELTLOG(WARN) << kSetup << "Stop requested, no socket for " << path;
      return -1;
    }
  }
  VELTLOG(DEBUG) << kSetup << "Created unix domain socket" << path;
  sockaddr_un addr{};
  // The path needs room for its terminating zero: with the 108 bytes of sun_path on Linux, 107
  // characters is the longest accepted.
  if (path.size() >= sizeof addr.sun_path) {
    VELTLOG(ERROR) << kSetup << "Unix socket path is too long: " << path;
    close(fd);
    return -1;
  }
  // Only a socket left by an earlier run is removed: any other file at the path is someone else's.
  struct stat st{};
  // lstat does not follow links, so a symbolic link to a socket also counts as another kind of
  // file and stays.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      VELTLOG(ERROR) << kSetup << "Not a socket, left in place: " << path;
      close(fd);
      return -1;
    }
    // bind fails if the path already exists, so the old socket file has to go first.
    unlink(path.c_str());
  }
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int one = 1;
  // The address length is the two bytes of sun_family plus the path without its terminating zero.
  // SO_PASSCRED makes the kernel attach the sender's credentials, without which TrustedSender
  // would reject every control datagram.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(path.size() + 2)) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0 || chmod(path.c_str(), 0660) != 0) {
    VELTLOG(ERROR) << kSetup << "Unable to bind to unix domain socket : " << ErrnoText(errno) << path;
    close(fd);
    return -1;
  }
  VELTLOG(INFO) << kSetup << "IDS Waiting for IDS alerts on " << path;
  return fd;
}

// The first credentials entry decides; a message without one is rejected. The casts are there
// because the CMSG macros expect a non-const header.
bool CFilterSnortUnsock::TrustedSender(const msghdr& msg) const {
  for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&msg)); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
    ucred cred{};
    memcpy(&cred, CMSG_DATA(c), sizeof cred);
    if (cred.uid == 0 || cred.uid == geteuid()) return true;
    VELTLOG(WARN) << kRecv << "control message from uid " << cred.uid << " pid " << cred.pid << " ignored";
    return false;
  }
  VELTLOG(WARN) << kRecv << "control message without sender credentials ignored";
  return false;
}

void CFilterSnortUnsock::Refuse(RecordCheck why, ssize_t length) {
  // The test uses the count before the increment, so the 1st, 1001st and 2001st refusals are
  // logged, which keeps a flood of bad datagrams from flooding the log.
  if (m_refused++ % 1000 == 0)
    VELTLOG(ERROR) << kRecv << "alert record refused (" << CheckText(why) << ", " << length << " bytes), "
                   << m_refused << " refused so far";
}

// Returns the token rather than null so that the later stages still see the end-of-input flag; the
// next operator() call returns null because of m_stopped.
void* CFilterSnortUnsock::EndByError(CAlertToken& token) {
  m_failed = true;
  m_stopped = true;
  token.endOfInput = true;
  return &token;
}

void CFilterSnortUnsock::Receive(int fd, CAlertToken& token) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec iov{m_buffer.get(), sizeof(SnortAlertRecord)};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &msg, 0);
  if (n < 0) {
    const int err = errno;
    // An interrupted or empty read leaves the token unchanged, and the caller polls again.
    if (err == EINTR || err == EAGAIN) return;
    VELTLOG(ERROR) << kRecv << "Error receiving from unix domain socket " << " Code = " << ErrnoText(err);
    EndByError(token);
    return;
  }
  // Tested before the record size because a control datagram may be much shorter than a record.
  // The length comes first so that memcmp does not match bytes left in the buffer by an earlier
  // datagram.
  if (static_cast<size_t>(n) >= kPipeEOFLen && memcmp(m_buffer.get(), kPipeEOF, kPipeEOFLen) == 0) {
    if (!TrustedSender(msg)) return;
    VELTLOG(INFO) << "Recv control message VELTOR_PIPELINE_EOF_MESSAGE, Quitting pipeline ";
    token.endOfInput = true;
    m_stopped = true;
    return;
  }
  const auto* rec = reinterpret_cast<const SnortAlertRecord*>(m_buffer.get());
  // Must precede CheckRawRecord: after a short datagram the rest of the buffer still holds older
  // data.
  if (static_cast<size_t>(n) < sizeof(SnortAlertRecord)) return Refuse(RecordCheck::kShort, n);
  const RecordCheck check = CheckRawRecord(*rec, sizeof rec->pkt);
  // Logged on its own and not counted in m_refused.
  if (check == RecordCheck::kNoPacket) {
    VELTLOG(ALERT) << kRecv << "No packet data in Snort Alert, cant derive transport headers";
    return;
  }
  if (check != RecordCheck::kAccept) return Refuse(check, n);
  // The record is copied because the next datagram overwrites m_buffer; from push_back on, the
  // token owns the copy.
  SnortAlertRecord* raw = NewRawAlert();
  memcpy(raw, rec, sizeof *raw);
  token.inputs.push_back(raw);
  ++m_alerts;
}

void* CFilterSnortUnsock::operator()(void*) {
  if (m_stopped) return nullptr;
  // m_cursor starts at -1, so the first call uses slot 0, and slot 7 is followed by 0. A slot
  // comes round again after kRing calls, by which time its earlier records must have been taken
  // out, or the loop below would start with them.
  m_cursor = (m_cursor + 1) % kRing;
  CAlertToken& token = m_ring[m_cursor];
  std::vector<pollfd> fds(m_sockets.size());
  while (token.inputs.size() != 1) {
    for (size_t i = 0; i < m_sockets.size(); ++i) fds[i] = {m_sockets[i], POLLIN, 0};
    const int ready = poll(fds.data(), fds.size(), m_pollTimeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      VELTLOG(WARN) << kLogPrefix << "poll()  error  = " << ErrnoText(errno);
      return EndByError(token);
    }
    // A quiet time-out hands out a token without alerts, not null, because null means that the
    // input has ended.
    if (ready == 0) {
      if (m_stop->Requested()) {
        VELTLOG(INFO) << kLogPrefix << "stop requested, ending the alert input";
        m_stopped = true;
        token.endOfInput = true;
      }
      break;
    }
    // Errors and hang-ups also go to Receive, whose read then reports the cause. The loop stops at
    // the end-of-input flag, leaving the remaining sockets unread.
    for (size_t i = 0; i < fds.size() && !token.endOfInput; ++i)
      if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) Receive(fds[i].fd, token);
    if (token.endOfInput) break;
  }
  return &token;
}

// Only the part before pkt is zeroed, and only the first 1,514 bytes of out.pkt are written, so
// nothing may read the packet beyond them.
void CFilterUnified2Unsock::Convert(const Unified2AlertRecord& in, SnortAlertRecord& out) {
  memset(&out, 0, offsetof(SnortAlertRecord, pkt));
  memcpy(out.message, in.message, sizeof out.message);
  out.pktSec = static_cast<uint32_t>(in.pktSec);
  out.pktUsec = static_cast<uint32_t>(in.pktUsec);
  out.capLen = in.capLen;
  out.wireLen = in.wireLen;
  out.dlthdr = in.dlthdr;
  out.nethdr = in.nethdr;
  out.transhdr = in.transhdr;
  out.data = in.data;
  out.valFlags = in.valFlags;
  memcpy(out.pkt, in.pkt, sizeof in.pkt);
  // The event fields arrive in network order and need ntohl; those above are copied without
  // swapping. The sensor id is stored in eventRef.
  out.eventRef = ntohl(in.sensorId);
  out.eventId = ntohl(in.eventId);
  out.refSec = ntohl(in.eventSecond);
  out.refUsec = ntohl(in.eventMicrosecond);
  out.sigId = ntohl(in.signatureId);
  out.sigGenerator = ntohl(in.generatorId);
  out.sigRev = ntohl(in.signatureRevision);
  out.classification = ntohl(in.classificationId);
  out.priority = ntohl(in.priorityId);
}

// Plain recv is enough, as this variant takes no control datagram; its input ends by a stop
// request or an error.
void CFilterUnified2Unsock::Receive(int fd, CAlertToken& token) {
  const ssize_t n = recv(fd, m_buffer.get(), sizeof(Unified2AlertRecord), 0);
  if (n < 0) {
    const int err = errno;
    if (err == EINTR || err == EAGAIN) return;
    VELTLOG(ERROR) << "[FilterUnified2Unsock] " << "Error receiving from unix domain socket " << " Code = "
                   << ErrnoText(err);
    EndByError(token);
    return;
  }
  if (static_cast<size_t>(n) < sizeof(Unified2AlertRecord)) return Refuse(RecordCheck::kShort, n);
  const auto* in = reinterpret_cast<const Unified2AlertRecord*>(m_buffer.get());
  // Testing the flag here avoids allocating and converting a record that would be dropped.
  if (in->valFlags & 1) {
    VELTLOG(ERROR) << "[FilterUnified2Unsock] " << "No packet data in Snort Alert, cant derive transport headers";
    return;
  }
  VELTLOG(DEBUG) << "UNIFIED2 Filter got a Alert msg of size " << n;
  SnortAlertRecord* raw = NewRawAlert();
  Convert(*in, *raw);
  // The check works on the Snort layout, so it follows the conversion, but it gets the 1,514 bytes
  // of the source packet as its limit, not the 65,535 of the target.
  const RecordCheck check = CheckRawRecord(*raw, sizeof in->pkt);
  if (check != RecordCheck::kAccept) {
    // The token does not own the record yet, so it must be freed here.
    FreeRawAlert(raw);
    return Refuse(check, n);
  }
  token.inputs.push_back(raw);
  ++m_alerts;
}

}  // namespace veltor::alertpipe
