/*
 * Stores messages a hub could not take in a file of length-prefixed records and later replays them
 * into its ZeroMQ socket. On the writing side, Open walks the existing records to find where the
 * last whole one ends, and Append relies on that offset, kept in m_nBytes, to undo a write that
 * fails. On the replay side, Pump checks and sends one record at a time, and KeepFrom shrinks the
 * file when the replay stops early. The pump's destructor deletes the file only if Pump set
 * m_bCompleted, so the pump object must outlive the replay.
 */
#include "engine/hublink/FlushBuffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/FileUtils.h"
#include "common/VeltLogger.h"
#include "engine/hublink/HubSend.h"
#include "idl/FlusherFraming.h"

namespace {

constexpr const char* kPumpTag = "[MULTIHOME --> PUMP]";

void PutLE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// Each byte is widened to uint32_t before its shift, since a plain unsigned char would become a
// signed int and a top byte of 128 or more would overflow it.
uint32_t GetLE32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Offset just past the last whole record of an open file, walking the length fields, and the number of
// records up to there; the size itself when the walk meets a length over the limit, since nothing after it
// can be told apart from damage.
off_t EndOfWholeRecords(int fd, off_t size, int64_t& records) {
  // With records of 100 and 50 payload bytes in a file of 160 bytes, the first ends at 108 and the
  // second would end at 166, so the walk returns 108 with one record counted.
  off_t pos = 0;
  records = 0;
  while (pos + static_cast<off_t>(kFlushBufferHeaderBytes) <= size) {
    unsigned char head[kFlushBufferHeaderBytes];
    // A failed read also returns the full size, so the caller cuts nothing from a file it could
    // not examine.
    if (pread(fd, head, sizeof head, pos) != static_cast<ssize_t>(sizeof head)) return size;
    const uint32_t len = GetLE32(head + 4);
    if (len > FLUSHER::kMaxMessageBytes) return size;
    const off_t next = pos + static_cast<off_t>(kFlushBufferHeaderBytes) + len;
    if (next > size) break;
    pos = next;
    ++records;
  }
  return pos;
}

}  // namespace

// ---- CFlushBufferWriter ----

CFlushBufferWriter::~CFlushBufferWriter() { Close(); }

void CFlushBufferWriter::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

bool CFlushBufferWriter::Open(const std::string& path) {
  Close();
  m_strPath = path;
  m_nRecords = 0;
  m_nBytes = 0;
  // O_APPEND puts each write at the current end of the file, so after a truncation the next record
  // lands right behind the last whole one without a seek.
  m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (m_fd < 0) return false;
  struct stat st;
  if (fstat(m_fd, &st) == 0 && st.st_size > 0) {
    // Appending behind a cut record would make its length swallow the records that follow.
    const off_t whole = EndOfWholeRecords(m_fd, st.st_size, m_nRecords);
    m_nBytes = whole;
    if (whole < st.st_size) {
      VELTLOG(WARN) << "[MULTIHOME]" << " buffer file " << path << " ends in a cut record: dropping its "
                    << (st.st_size - whole) << " bytes at offset " << whole;
      if (ftruncate(m_fd, whole) != 0) {
        VELTLOG(ERROR) << "[MULTIHOME]" << " cannot cut buffer file " << path << " err=" << strerror(errno);
        Close();
        return false;
      }
    }
  }
  return true;
}

bool CFlushBufferWriter::Append(const std::string& payload) {
  if (m_fd < 0 || payload.size() > FLUSHER::kMaxMessageBytes) return false;
  unsigned char head[kFlushBufferHeaderBytes];
  memcpy(head, kFlushBufferMarker, sizeof kFlushBufferMarker);
  PutLE32(head + 4, static_cast<uint32_t>(payload.size()));
  // iovec has no const form; writev only reads the payload.
  iovec parts[2] = {{head, sizeof head}, {const_cast<char*>(payload.data()), payload.size()}};
  size_t left = sizeof head + payload.size();
  int first = 0;
  while (left > 0) {
    const ssize_t n = writev(m_fd, parts + first, 2 - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (ftruncate(m_fd, m_nBytes) != 0) {
        // The file now ends in a cut record: no later record could be read back, so write none.
        Close();
      }
      // ftruncate and Close can overwrite errno, so the write's own error is put back for the
      // caller.
      errno = err;
      return false;
    }
    left -= static_cast<size_t>(n);
    // A short write moves the parts forward by what was written. If 50 of 8 + 100 bytes went out,
    // the header is used up, 42 bytes come off the payload, and the next writev starts at part 1
    // with 58 left.
    for (size_t done = static_cast<size_t>(n); done > 0 && first < 2;) {
      const size_t step = std::min(done, parts[first].iov_len);
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + step;
      parts[first].iov_len -= step;
      done -= step;
      if (parts[first].iov_len == 0) ++first;
    }
  }
  ++m_nRecords;
  // Advanced only after the whole record is written, so it stays the offset to cut back to.
  m_nBytes += static_cast<off_t>(sizeof head + payload.size());
  return true;
}

// ---- CFlushBufferPump ----

CFlushBufferPump::~CFlushBufferPump() {
  if (m_strPath.empty()) return;  // never replayed anything
  CloseFile();
  if (m_bCompleted) {
    VELTLOG(INFO) << kPumpTag << "(COMPLETED) sent=" << m_nCount << " Closing and deleting pump file " << m_strPath;
    // A file that is already gone counts as deleted.
    if (unlink(m_strPath.c_str()) != 0 && errno != ENOENT)
      VELTLOG(ERROR) << kPumpTag << " cannot delete pump file " << m_strPath << " err=" << strerror(errno);
  } else {
    VELTLOG(INFO) << kPumpTag << "(COMPLETED) sent=" << m_nCount << " Closing NODELETE pump file " << m_strPath;
  }
}

void CFlushBufferPump::SetParameters(int32_t timeoutUsecs, int32_t retries) {
  m_nTimeoutUsecs = timeoutUsecs;
  m_nRetries = retries;
}

void CFlushBufferPump::CloseFile() {
  if (m_pFile != nullptr) fclose(m_pFile);
  m_pFile = nullptr;
}

bool CFlushBufferPump::Pump(const std::string& path, void* socket, const std::function<bool()>& mayTake) {
  CloseFile();
  m_strPath = path;
  m_pFile = fopen(path.c_str(), "rbe");
  VELTLOG(INFO) << kPumpTag << " Pumping to hub from  " << path;
  VELTLOG(INFO) << kPumpTag << " Parameters TimeoutUS = " << m_nTimeoutUsecs << " Retries=" << m_nRetries;
  // Cleared before the open is checked, so a failed open cannot leave an earlier replay's
  // completion standing and have the destructor delete this file.
  m_bCompleted = false;
  if (m_pFile == nullptr) return false;
  setvbuf(m_pFile, nullptr, _IOFBF, 1 << 16);

  char payload[FLUSHER::kMaxMessageBytes];
  for (;;) {
    // Taken before the header is read, so a stop at this record keeps it whole, header included.
    const long offset = ftell(m_pFile);
    unsigned char head[kFlushBufferHeaderBytes];
    if (fread(head, 1, sizeof head, m_pFile) != sizeof head) break;
    const uint32_t len = GetLE32(head + 4);
    // This check also keeps the read below within the payload array.
    if (len > FLUSHER::kMaxMessageBytes) {
      VELTLOG(ERROR) << kPumpTag << " MAX length error len=" << len;
      ++m_nCount;
      // The length is damage, so it cannot say where the next record starts: look for the next marker.
      if (fseek(m_pFile, offset + 1, SEEK_SET) != 0 ||
          MiscUtils::Seek_To_Pattern(m_pFile, kFlushBufferMarker, sizeof kFlushBufferMarker) == 0)
        break;
      continue;
    }
    if (fread(payload, 1, len, m_pFile) != len) break;
    // The parse is only a check: the bytes sent are those read from the file, not a new
    // serialization.
    if (!m_msg.ParseFromArray(payload, static_cast<int>(len))) {
      VELTLOG(ERROR) << kPumpTag << " Protobuf msg parse error len=" << len;
      ++m_nCount;
      continue;
    }
    if (mayTake && !mayTake()) {
      VELTLOG(INFO) << kPumpTag << " hub gone after " << m_nSent << " records, keeping the rest of " << path;
      KeepFrom(offset);
      return false;
    }
    int err = 0;
    const veltor::hublink::SendOutcome sent =
        veltor::hublink::SendNonBlocking(socket, payload, len, m_nRetries, m_nTimeoutUsecs, err);
    if (sent == veltor::hublink::SendOutcome::kSent) {
      ++m_nCount;
      ++m_nSent;
      continue;
    }
    // Any other outcome than kSent or kFailed stops the replay as well, but without an ERROR line.
    if (sent == veltor::hublink::SendOutcome::kFailed)
      VELTLOG(ERROR) << kPumpTag << " zmq_send() failed errno=" << err << " msg= " << zmq_strerror(err);
    KeepFrom(offset);
    return false;
  }
  // A short fread means either the end of the file or a read error; only the former may count as
  // complete, because completion deletes the file.
  if (ferror(m_pFile) != 0) {
    VELTLOG(ERROR) << kPumpTag << " read error in " << path << " after " << m_nCount << " records";
    return false;
  }
  VELTLOG(INFO) << kPumpTag << " Finished Pumping cnt=" << m_nCount << " messages to hub from " << path;
  CloseFile();
  m_bCompleted = true;
  return true;
}

bool CFlushBufferPump::KeepFrom(long offset) {
  if (offset <= 0) return true;  // nothing was taken yet: the file is already what is left
  const std::string temp = m_strPath + ".part";
  FILE* out = fopen(temp.c_str(), "wbe");
  bool ok = out != nullptr && MiscUtils::WriteFileRange(m_pFile, out, offset, 0);
  if (out != nullptr) {
    // The data is forced to disk before the rename, so the final name never refers to contents
    // still unwritten. `ok` comes last so that an earlier copy failure still counts.
    ok = fflush(out) == 0 && ferror(out) == 0 && fsync(fileno(out)) == 0 && ok;
    fclose(out);
  }
  // The rename replaces the file in one step: a crash before it leaves the whole old file, never half of it.
  if (ok && rename(temp.c_str(), m_strPath.c_str()) == 0) return true;
  VELTLOG(ERROR) << kPumpTag << " cannot drop the " << offset << " bytes already sent from " << m_strPath
                 << " err=" << strerror(errno) << "; its next replay sends them again";
  unlink(temp.c_str());
  return false;
}
