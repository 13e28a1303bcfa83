/*
 * Reads capture files, plain, gzip or bzip2, and hands out packets as 16-byte record headers each
 * followed by its data. Stream readers deliver decompressed bytes; record readers sit on top of
 * one and own it. OpenCaptureReader picks the stream by the file's first bytes, reads 24 bytes and
 * picks the record reader by their magic: classic microsecond files are parsed here, nanosecond
 * and pcapng files go through libpcap. ReadSome returns 0 only at the end, or for a request of no
 * bytes, and -1 on an error, and the layers above rely on that difference.
 */
#include "common/CaptureReaders.h"

#include <byteswap.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

std::string SystemText(int err) { return strerror(err); }

// Fills `buf` from a stream reader's ReadSome: the count read (short only at the end), or -1 on an error.
long Fill(CIOWrap& stream, void* buf, size_t length) {
  size_t got = 0;
  // One ReadSome may give less than asked without being at the end, so only 0 stops the loop
  // early.
  while (got < length) {
    const long n = stream.ReadSome(static_cast<char*>(buf) + got, length - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<long>(got);
}

}  // namespace

// ---- plain

bool CIOWrap_Plain::Open(const char* path, const char* /*mode: read only*/) {
  Close();
  m_fd = open(path, O_RDONLY | O_CLOEXEC);
  if (m_fd < 0) {
    SetError(errno, SystemText(errno));
    return false;
  }
  // A hint for a longer read-ahead (a pipe refuses it): a capture is read once, front to back.
  posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (!m_buffer) m_buffer = std::make_unique<char[]>(kBufferBytes);
  m_at = m_end = 0;
  m_atEnd = false;
  return true;
}

// Called only when the buffer is used up, as it discards the old content. False means the end if
// m_atEnd is set, otherwise an error. The end is remembered: a file that grows later is not read
// further until it is opened again.
bool CIOWrap_Plain::Refill() {
  m_at = m_end = 0;
  if (m_fd < 0 || m_atEnd) return false;
  for (;;) {
    const ssize_t n = read(m_fd, m_buffer.get(), kBufferBytes);
    if (n > 0) {
      m_end = static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      m_atEnd = true;
      return false;
    }
    // A signal that interrupts the read is no error; the read is repeated.
    if (errno == EINTR) continue;
    SetError(errno, SystemText(errno));
    return false;
  }
}

// Copies across as many refills as the request needs. When the data ends early, m_short keeps the
// count of bytes that did arrive: 10 if 16 were asked for and 10 were left.
bool CIOWrap_Plain::ReadSlow(void* buf, size_t length) {
  if (m_fd < 0) return false;
  auto* out = static_cast<char*>(buf);
  while (length > 0) {
    if (m_at == m_end && !Refill()) {  // the end (Eof) or an error (LastError)
      m_short = static_cast<size_t>(out - static_cast<char*>(buf));
      return false;
    }
    const size_t n = std::min(length, m_end - m_at);
    std::memcpy(out, m_buffer.get() + m_at, n);
    m_at += n;
    out += n;
    length -= n;
  }
  return true;
}

// Gives what is buffered and refills only an empty buffer, so with 10 bytes left a request for 100
// returns 10.
long CIOWrap_Plain::ReadSome(void* buf, size_t length) {
  if (m_fd < 0) return -1;
  if (length == 0) return 0;
  if (m_at == m_end && !Refill()) return m_atEnd ? 0 : -1;
  const size_t n = std::min(length, m_end - m_at);
  std::memcpy(buf, m_buffer.get() + m_at, n);
  m_at += n;
  return static_cast<long>(n);
}

void CIOWrap_Plain::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_at = m_end = 0;
  m_atEnd = false;
}

// ---- gzip

bool CIOWrap_GZip::Open(const char* path, const char* mode) {
  Close();
  SetError(0, "");
  m_atEnd = false;
  m_handle = gzopen64(path, mode);
  return m_handle != nullptr;
}

long CIOWrap_GZip::ReadSome(void* buf, size_t length) {
  if (m_handle == nullptr) return -1;
  // gzread returns an int, so one call is limited to INT_MAX bytes; Fill asks again for the rest.
  const int n = gzread(m_handle, buf, static_cast<unsigned>(std::min<size_t>(length, INT_MAX)));
  // From here on nothing was delivered, which is either the end or a failure; only gzerror tells
  // which.
  if (n > 0 || length == 0) return n;
  // zlib answers a file cut short with what it had and then 0, keeping Z_BUF_ERROR for gzerror.
  int code = Z_OK;
  const char* text = gzerror(m_handle, &code);
  if (code == Z_OK || code == Z_STREAM_END) {
    m_atEnd = true;
    return 0;
  }
  if (code == Z_ERRNO) {
    SetError(errno, SystemText(errno));
  } else {
    // zlib's only word for compressed data that ends before its stream does.
    const bool cut = code == Z_BUF_ERROR;
    SetError(code, cut ? "gzip data cut short" : std::string("gzip: ") + text, cut);
  }
  m_atEnd = false;
  return -1;
}

// All or nothing for the caller: a short read returns false, with the count that arrived left in
// m_short.
bool CIOWrap_GZip::Read(void* buf, size_t length) {
  const long n = Fill(*this, buf, length);
  if (n >= 0 && static_cast<size_t>(n) < length) m_short = static_cast<size_t>(n);
  return n >= 0 && static_cast<size_t>(n) == length;
}

void CIOWrap_GZip::Close() {
  if (m_handle != nullptr) gzclose(m_handle);
  m_handle = nullptr;
}

// ---- bzip2

namespace {

std::string BZip2Text(int code) {
  switch (code) {
    case BZ_DATA_ERROR_MAGIC: return "not bzip2 data";
    case BZ_DATA_ERROR: return "bzip2 data damaged";
    case BZ_UNEXPECTED_EOF: return "bzip2 data cut short";
    case BZ_MEM_ERROR: return "bzip2: out of memory";
    // errno may be 0 when libbz2 reports an I/O error, and the text would then speak of success;
    // EIO stands in.
    case BZ_IO_ERROR: return "bzip2: " + SystemText(errno != 0 ? errno : EIO);
    default: return "bzip2 error " + std::to_string(code);
  }
}

}  // namespace

bool CIOWrap_BZip2::Fail(int code) {
  SetError(code, BZip2Text(code), code == BZ_UNEXPECTED_EOF);
  return false;
}

bool CIOWrap_BZip2::Open(const char* path, const char* mode) {
  Close();
  SetError(0, "");
  m_atEnd = false;
  m_file = fopen64(path, mode);
  // No error is set here: fopen64 leaves the cause in errno, which the callers in this file look
  // at when LastError is 0.
  if (m_file == nullptr) return false;
  int e = BZ_OK;
  m_handle = BZ2_bzReadOpen(&e, m_file, 0, 0, nullptr, 0);
  if (e != BZ_OK) {
    Fail(e);
    if (m_handle != nullptr) BZ2_bzReadClose(&e, m_handle);
    m_handle = nullptr;
    fclose(m_file);  // nothing else would close it
    m_file = nullptr;
    return false;
  }
  return true;
}

// Moves on to the next of several bzip2 streams written one after another in a file. True means a
// new stream is open; false means the end if m_atEnd is set, otherwise an error. Call it only
// after BZ2_bzRead has reported BZ_STREAM_END, the only state in which libbz2 hands out its unused
// bytes.
bool CIOWrap_BZip2::NextStream() {
  void* unused = nullptr;
  int count = 0;
  int e = BZ_OK;
  BZ2_bzReadGetUnused(&e, m_handle, &unused, &count);
  if (e != BZ_OK) return Fail(e);
  char rest[BZ_MAX_UNUSED];
  memcpy(rest, unused, static_cast<size_t>(count));  // belongs to the handle closed next
  BZ2_bzReadClose(&e, m_handle);
  m_handle = nullptr;
  // libbz2 had read nothing beyond the finished stream, so one byte from the file tells whether
  // more follows. That byte is passed on to the next stream, which would otherwise lack its first
  // byte.
  if (count == 0) {
    const int c = fgetc(m_file);
    if (c == EOF) {
      if (ferror(m_file)) return Fail(BZ_IO_ERROR);
      m_atEnd = true;
      return false;
    }
    rest[0] = static_cast<char>(c);
    count = 1;
  }
  m_handle = BZ2_bzReadOpen(&e, m_file, 0, 0, rest, count);
  if (e != BZ_OK) {
    if (m_handle != nullptr) BZ2_bzReadClose(&e, m_handle);
    m_handle = nullptr;
    return Fail(e);
  }
  return true;
}

long CIOWrap_BZip2::ReadSome(void* buf, size_t length) {
  // Checked before the handle, which is already closed at the end of the last stream; the end
  // would otherwise look like an error.
  if (m_atEnd) return 0;
  if (m_handle == nullptr) return -1;
  for (;;) {
    int e = BZ_OK;
    const int n = BZ2_bzRead(&e, m_handle, buf, static_cast<int>(std::min<size_t>(length, INT_MAX)));
    if (e == BZ_OK) return n;
    if (e != BZ_STREAM_END) {
      Fail(e);
      return -1;
    }
    // The last stream's final bytes are still returned; the next call then gives 0 through
    // m_atEnd.
    if (!NextStream()) return m_atEnd ? n : -1;
    // A stream may end without giving bytes. Returning that 0 would look like the end of the file,
    // so the loop reads on in the next stream.
    if (n > 0) return n;
  }
}

bool CIOWrap_BZip2::Read(void* buf, size_t length) {
  const long n = Fill(*this, buf, length);
  if (n >= 0 && static_cast<size_t>(n) < length) m_short = static_cast<size_t>(n);
  return n >= 0 && static_cast<size_t>(n) == length;
}

void CIOWrap_BZip2::Close() {
  if (m_handle != nullptr) {
    int e = BZ_OK;
    BZ2_bzReadClose(&e, m_handle);
  }
  if (m_file != nullptr) fclose(m_file);
  m_handle = nullptr;
  m_file = nullptr;
}

// ---- classic records over a stream

namespace {

constexpr uint32_t kMaxSnapLength = 262144;

// The longest packet libpcap accepts for a link type.
uint32_t MaxSnapLength(uint32_t linkType) {
  switch (linkType & 0x03FFFFFF) {  // the upper bits carry FCS information
    case DLT_DBUS: return 128 * 1024 * 1024;
    case DLT_EBHSCR: return 8 * 1024 * 1024;
    case DLT_USBPCAP: return 1024 * 1024;
    default: return kMaxSnapLength;
  }
}

// Swapping is its own inverse, so the same call turns file order into host order and back.
uint32_t Order(bool swapped, uint32_t v) { return swapped ? bswap_32(v) : v; }

}  // namespace

CIOWrap_PcapRecords::CIOWrap_PcapRecords(std::unique_ptr<CIOWrap> stream, const pcap_file_header& header)
    : m_stream(std::move(stream)) {
  Start(header);
}

// Takes the byte order and limits from the header, whose fields are in the file's own order. A
// snap length of 0 or above the link type's maximum is replaced by that maximum: for Ethernet 0
// and 300000 both become 262144, while 96 stays. So m_snap is never 0, and a record that holds
// data always has some to hand out.
void CIOWrap_PcapRecords::Start(const pcap_file_header& header) {
  m_swapped = header.magic == kPcapMagicSwapped;
  m_max = MaxSnapLength(Order(m_swapped, header.linktype));
  const uint32_t snap = Order(m_swapped, header.snaplen);
  m_snap = snap == 0 || snap > m_max ? m_max : snap;
  m_left = m_skip = 0;
  m_atEnd = false;
}

bool CIOWrap_PcapRecords::Open(const char* path, const char* mode) {
  Close();
  SetError(0, "");
  std::unique_ptr<CIOWrap> stream = NewStreamReader(path);
  // Cleared after the format check, which may have left a value behind; what is in errno after a
  // failed Open then belongs to that Open.
  errno = 0;
  if (!stream->Open(path, mode)) {
    const int e = stream->LastError() != 0 ? stream->LastError() : (errno != 0 ? errno : EINVAL);
    SetError(e, SystemText(e));
    return false;
  }
  pcap_file_header header;
  if (!stream->Read(&header, sizeof header)) {
    SetError(stream->LastError() != 0 ? stream->LastError() : EIO,
             stream->LastErrorText().empty() ? "no capture file header" : stream->LastErrorText());
    return false;
  }
  if (header.magic != kPcapMagic && header.magic != kPcapMagicSwapped) {
    SetError(EINVAL, "not a microsecond pcap file");
    return false;
  }
  m_stream = std::move(stream);
  Start(header);
  return true;
}

// Fills the whole buffer or fails, and tells three cases apart: the stream's own error is passed
// on, no bytes at all count as the regular end where `endAllowed` is set, and anything else is a
// truncated file. Getting 7 bytes of a record header gives "tried to read 16 header bytes, only
// got 7".
bool CIOWrap_PcapRecords::ReadExactly(void* buf, size_t length, const char* what, bool endAllowed) {
  const long n = Fill(*m_stream, buf, length);
  if (n < 0) {
    SetError(m_stream->LastError() != 0 ? m_stream->LastError() : EIO, m_stream->LastErrorText(),
             m_stream->CutShort());
    return false;
  }
  if (static_cast<size_t>(n) == length) return true;
  if (n == 0 && endAllowed) {
    m_atEnd = true;  // the file ends between records
    return false;
  }
  char text[128];
  snprintf(text, sizeof text, "truncated dump file; tried to read %zu %s bytes, only got %ld", length, what, n);
  SetError(EIO, text, true);
  return false;
}

// Alternates between headers and data by m_left, the bytes of the current record not yet handed
// out. At 0 it expects a request for a 16-byte header; otherwise it gives packet bytes, in one
// read or several. Once an error is set, further reads fail, as the position within the file is no
// longer known.
bool CIOWrap_PcapRecords::Read(void* buf, size_t length) {
  if (!m_stream || m_atEnd || m_error != 0) return false;
  if (m_left == 0) {
    if (length == 0) return true;  // the packet of a record of no bytes
    uint32_t h[4];
    if (length != sizeof h) {
      SetError(EINVAL, "a record header is 16 bytes");
      return false;
    }
    // Only here may the file end; within a packet the end means truncation.
    if (!ReadExactly(h, sizeof h, "header", true)) return false;
    const uint32_t caplen = Order(m_swapped, h[2]);
    // Checked before the length is used, so a damaged header cannot send the reader through
    // gigabytes of data.
    if (caplen > m_max) {
      char text[128];
      snprintf(text, sizeof text, "invalid packet capture length %u, bigger than maximum of %u", caplen, m_max);
      SetError(EIO, text);
      return false;
    }
    // As libpcap does: the caller gets the snap length's worth, the rest is dropped.
    m_skip = caplen > m_snap ? caplen - m_snap : 0;
    m_left = caplen - m_skip;
    // The header must agree with what the caller will get. With a snap length of 96 and 300
    // captured bytes, m_skip is 204, m_left is 96 and the header says 96, written in the file's
    // byte order like the other fields. The original packet length in h[3] stays.
    if (m_skip > 0) h[2] = Order(m_swapped, m_snap);
    memcpy(buf, h, sizeof h);
    return true;
  }
  if (length > m_left) {
    SetError(EINVAL, "more bytes asked for than the record holds");
    return false;
  }
  if (!ReadExactly(buf, length, "captured", false)) return false;
  m_left -= static_cast<uint32_t>(length);
  // The dropped bytes are read past as soon as the last wanted byte is out, so the stream stands
  // at the next header. If they are missing, this read fails although the buffer was filled.
  if (m_left == 0) {
    char drop[4096];
    while (m_skip > 0) {
      const uint32_t n = std::min<uint32_t>(m_skip, sizeof drop);
      if (!ReadExactly(drop, n, "captured", false)) return false;
      m_skip -= n;
    }
  }
  return true;
}

void CIOWrap_PcapRecords::Close() {
  if (m_stream) m_stream->Close();
  m_stream.reset();
  m_left = m_skip = 0;
}

// ---- libpcap

namespace {

// libpcap reads from a FILE*; a cookie stream lets it read through a decompressor, starting with the bytes
// already read to tell the file's format, so that the path is never opened a second time.
struct PcapSource {
  // Owned here, and so destroyed with the source when the FILE is closed.
  std::unique_ptr<CIOWrap> stream;
  std::string consumed;
  size_t replayed = 0;
};

cookie_io_functions_t SourceCookie() {
  cookie_io_functions_t io{};
  io.read = [](void* cookie, char* buf, size_t size) -> ssize_t {
    auto* source = static_cast<PcapSource*>(cookie);
    // The bytes taken for the format check come first, in as many calls as needed; the stream
    // continues right behind them.
    if (source->replayed < source->consumed.size()) {
      const size_t n = std::min(size, source->consumed.size() - source->replayed);
      memcpy(buf, source->consumed.data() + source->replayed, n);
      source->replayed += n;
      return static_cast<ssize_t>(n);
    }
    const long n = source->stream->ReadSome(buf, size);
    if (n < 0) errno = EIO;  // libpcap words the failure with errno; the cause is the stream's text
    return n;
  };
  // Runs when the FILE is closed, by fclose or by pcap_close, and frees the source with its
  // stream.
  io.close = [](void* cookie) -> int {
    delete static_cast<PcapSource*>(cookie);
    return 0;
  };
  return io;
}

bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

enum class Compression { None, GZip, BZip2 };

Compression ByName(const std::string& path) {
  if (EndsWith(path, ".bz2") || EndsWith(path, ".bzip2")) return Compression::BZip2;
  if (EndsWith(path, ".gz")) return Compression::GZip;
  return Compression::None;
}

// A regular file is told by its first bytes, whatever its name; anything else (a pipe, which a look would
// consume) by its name.
Compression ByContent(const std::string& path) {
  // A regular file named x.gz that holds plain pcap data is read as plain, while a pipe of that
  // name is decompressed. If the file can't be looked at, the name decides and the reader's own
  // Open reports the failure.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ByName(path);
  FILE* file = fopen64(path.c_str(), "rb");
  if (file == nullptr) return ByName(path);
  unsigned char magic[3] = {};
  const size_t n = fread(magic, 1, sizeof magic, file);
  fclose(file);
  if (n >= 2 && magic[0] == 0x1F && magic[1] == 0x8B) return Compression::GZip;
  if (n == 3 && magic[0] == 'B' && magic[1] == 'Z' && magic[2] == 'h') return Compression::BZip2;
  return Compression::None;
}

}  // namespace

bool CIOWrap_PcapNG::Open(const char* path, const char* /*mode*/) {
  Close();
  std::unique_ptr<CIOWrap> stream = NewStreamReader(path);
  errno = 0;
  if (!stream->Open(path, "rb")) {
    const int e = stream->LastError() != 0 ? stream->LastError() : (errno != 0 ? errno : EINVAL);
    SetError(e, std::string(path) + ": " + SystemText(e));
    return false;
  }
  // This route has consumed nothing beforehand, so there is nothing to replay.
  return Open(std::move(stream), "");
}

// Hands the stream to libpcap through a cookie FILE. `consumed` must be exactly the bytes already
// taken from the stream, or libpcap would see a shifted file.
bool CIOWrap_PcapNG::Open(std::unique_ptr<CIOWrap> stream, std::string consumed) {
  Close();
  SetError(0, "");
  m_failed = false;
  auto source = std::make_unique<PcapSource>();
  source->stream = std::move(stream);
  source->consumed = std::move(consumed);
  // Kept to ask for the stream's error later, as the source that owns it passes to the FILE.
  CIOWrap* raw = source->stream.get();
  // On failure no FILE exists and `source` still frees the stream.
  FILE* file = fopencookie(source.get(), "rb", SourceCookie());
  if (file == nullptr) {
    SetError(errno, SystemText(errno));
    return false;
  }
  source.release();  // owned by the FILE from here on
  m_stream = raw;
  char errbuf[PCAP_ERRBUF_SIZE];  // 256 bytes
  errbuf[0] = '\0';
  errno = 0;
  m_pcap = pcap_fopen_offline(file, errbuf);
  if (m_pcap == nullptr) {
    std::string text = errbuf;
    // The stream's texts are read before fclose below, which destroys the stream.
    if (!raw->LastErrorText().empty()) text += " (" + raw->LastErrorText() + ")";
    SetError(raw->LastError() != 0 ? raw->LastError() : (errno != 0 ? errno : EINVAL), text);
    fclose(file);  // libpcap leaves a FILE it refused to its caller
    m_stream = nullptr;
    return false;
  }
  return true;
}

// Loads one packet for Read to hand out. Both pointers are cleared first, so at the end of the
// file or after an error nothing of the last packet is left to read. After an error m_failed stops
// further calls into libpcap.
void CIOWrap_PcapNG::Next() {
  m_header = nullptr;
  m_data = nullptr;
  if (m_pcap == nullptr || m_failed) return;
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  const int rc = pcap_next_ex(m_pcap, &header, &data);
  if (rc == PCAP_ERROR) {
    // A damaged or truncated file is not its end.
    m_failed = true;
    std::string text = pcap_geterr(m_pcap);
    // libpcap says "truncated dump file" when the data ended inside a record and nothing failed below it.
    const bool cut = m_stream != nullptr &&
                     (m_stream->CutShort() || (text.rfind("truncated dump file", 0) == 0 && m_stream->Eof()));
    if (m_stream != nullptr && !m_stream->LastErrorText().empty()) text += " (" + m_stream->LastErrorText() + ")";
    SetError(m_stream != nullptr && m_stream->LastError() != 0 ? m_stream->LastError() : EIO, text, cut);
    return;
  }
  // For a file, any other value than 1 here means that there are no more packets; no error is set.
  if (rc != 1) return;
  m_header = header;
  m_data = data;
  // The record is rebuilt in the classic 16-byte layout in host order, so callers see the same
  // form whatever the file's format. libpcap gives microseconds here, also for nanosecond files.
  m_record[0] = static_cast<uint32_t>(header->ts.tv_sec);
  m_record[1] = static_cast<uint32_t>(header->ts.tv_usec);
  m_record[2] = header->caplen;
  m_record[3] = header->len;
}

// Gives the packet loaded by Next in two steps, first the header, then the data, each once. With
// 60 captured bytes, reads of 16 and 60 succeed and a data read of 61 is refused. A shorter data
// read is allowed, but the rest of the packet can't be fetched afterwards.
bool CIOWrap_PcapNG::Read(void* buf, size_t length) {
  if (m_header != nullptr) {
    // Anything but the 16-byte record header would over- or under-fill the caller's buffer.
    if (length != sizeof m_record) return false;
    memcpy(buf, m_record, sizeof m_record);
    m_header = nullptr;
    return true;
  }
  if (m_data != nullptr) {
    if (length > m_record[2]) return false;  // beyond the captured bytes libpcap holds
    memcpy(buf, m_data, length);
    m_data = nullptr;
    return true;
  }
  return false;
}

void CIOWrap_PcapNG::Close() {
  if (m_pcap != nullptr) pcap_close(m_pcap);  // closes the FILE, and with it the stream
  m_pcap = nullptr;
  // The stream was freed together with the FILE, so the pointer is only dropped, not closed.
  m_stream = nullptr;
  m_header = nullptr;
  m_data = nullptr;
}

// ---- choosing a reader

std::unique_ptr<CIOWrap> NewStreamReader(const std::string& path) {
  switch (ByContent(path)) {
    case Compression::BZip2: return std::make_unique<CIOWrap_BZip2>();
    case Compression::GZip: return std::make_unique<CIOWrap_GZip>();
    case Compression::None: break;
  }
  return std::make_unique<CIOWrap_Plain>();
}

// Returns a reader placed before the first record and fills `header`, or returns null with the
// reason in `error`.
std::unique_ptr<CIOWrap> OpenCaptureReader(const std::string& path, pcap_file_header& header, std::string& error) {
  std::unique_ptr<CIOWrap> reader = NewStreamReader(path);
  errno = 0;
  if (!reader->Open(path.c_str(), "rb")) {
    const int e = reader->LastError() != 0 ? reader->LastError() : errno;
    error = "cannot open " + path + ": " + (e != 0 ? strerror(e) : "not readable");
    return nullptr;
  }
  static_assert(sizeof(pcap_file_header) == 24);
  if (!reader->Read(&header, sizeof header)) {
    error = "cannot read the capture file header of " + path;
    if (!reader->LastErrorText().empty()) error += ": " + reader->LastErrorText();
    return nullptr;
  }
  switch (header.magic) {
    case kPcapMagic:
    case kPcapMagicSwapped: {
      auto records = std::make_unique<CIOWrap_PcapRecords>(std::move(reader), header);
      // The header stays in the file's byte order, so the corrected snap length is put back in
      // that order.
      header.snaplen = Order(header.magic == kPcapMagicSwapped, records->SnapLength());
      return records;
    }
    case kPcapNanoMagic:
    case kPcapNanoMagicSwapped:
    // The pcapng block type reads the same in both byte orders, so one value covers both.
    case kPcapNGMagic:
      break;
    default: {
      char text[64];
      snprintf(text, sizeof text, "unknown capture file magic 0x%08X in ", header.magic);
      error = text + path;
      return nullptr;
    }
  }
  auto pcap = std::make_unique<CIOWrap_PcapNG>();
  // The 24 bytes are gone from the stream, which may be a pipe, so they go along for libpcap to
  // read first.
  if (!pcap->Open(std::move(reader), std::string(reinterpret_cast<const char*>(&header), sizeof header))) {
    error = pcap->LastErrorText();
    return nullptr;
  }
  // A pcapng file has no such header, and a nanosecond one would not fit the records, so one is
  // made up in host order that matches what Next builds.
  header = pcap_file_header{};
  header.magic = kPcapMagic;
  header.version_major = PCAP_VERSION_MAJOR;
  header.version_minor = PCAP_VERSION_MINOR;
  header.snaplen = static_cast<bpf_u_int32>(pcap->SnapLength());
  header.linktype = static_cast<bpf_u_int32>(pcap->LinkType());
  return pcap;
}
