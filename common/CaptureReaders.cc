#include "common/CaptureReaders.h"

#include <cerrno>
#include <cstring>

// ---- plain

bool CIOWrap_Plain::Open(const char* path, const char* mode) {
  Close();
  m_file = fopen64(path, mode);
  if (m_file == nullptr) {
    m_error = errno;
    return false;
  }
  return true;
}

bool CIOWrap_Plain::Read(void* buf, size_t length) {
  if (m_file == nullptr) return false;
  if (fread(buf, length, 1, m_file) == 1) return true;
  m_error = ferror(m_file) ? errno : 0;  // errno means nothing after a clean end of file
  return false;
}

long CIOWrap_Plain::ReadSome(void* buf, size_t length) {
  if (m_file == nullptr) return -1;
  const size_t n = fread(buf, 1, length, m_file);
  if (n == 0 && ferror(m_file)) return -1;
  return static_cast<long>(n);
}

void CIOWrap_Plain::Close() {
  if (m_file != nullptr) fclose(m_file);
  m_file = nullptr;
}

bool CIOWrap_Plain::Eof() { return m_file == nullptr || feof(m_file) != 0; }

// ---- gzip

bool CIOWrap_GZip::Open(const char* path, const char* mode) {
  Close();
  m_atEnd = false;
  m_handle = gzopen64(path, mode);
  return m_handle != nullptr;
}

bool CIOWrap_GZip::Read(void* buf, size_t length) {
  if (m_handle == nullptr) return false;
  const int n = gzread(m_handle, buf, static_cast<unsigned>(length));
  if (n >= 0 && static_cast<size_t>(n) == length) return true;
  m_atEnd = n >= 0;
  return false;
}

long CIOWrap_GZip::ReadSome(void* buf, size_t length) { return gzread(m_handle, buf, static_cast<unsigned>(length)); }

void CIOWrap_GZip::Close() {
  if (m_handle != nullptr) gzclose(m_handle);
  m_handle = nullptr;
}

// ---- bzip2

bool CIOWrap_BZip2::Open(const char* path, const char* mode) {
  Close();
  m_atEnd = false;
  m_file = fopen64(path, mode);
  if (m_file == nullptr) return false;
  int e = BZ_OK;
  m_handle = BZ2_bzReadOpen(&e, m_file, 0, 0, nullptr, 0);
  if (e != BZ_OK) {
    m_error = e;
    if (m_handle != nullptr) BZ2_bzReadClose(&e, m_handle);
    m_handle = nullptr;
    fclose(m_file);  // nothing else would close it
    m_file = nullptr;
    return false;
  }
  return true;
}

bool CIOWrap_BZip2::Read(void* buf, size_t length) {
  // After the end of the stream libbz2 only answers a sequence error; the end itself is no error.
  if (m_handle == nullptr || m_atEnd) return false;
  int e = BZ_OK;
  const int n = BZ2_bzRead(&e, m_handle, buf, static_cast<int>(length));
  if (e == BZ_STREAM_END) m_atEnd = true;
  if (e == BZ_OK || e == BZ_STREAM_END) return n >= 0 && static_cast<size_t>(n) == length;
  m_error = e;
  return false;
}

long CIOWrap_BZip2::ReadSome(void* buf, size_t length) {
  if (m_atEnd) return 0;
  int e = BZ_OK;
  const int n = BZ2_bzRead(&e, m_handle, buf, static_cast<int>(length));
  if (e == BZ_STREAM_END) m_atEnd = true;
  if (e != BZ_OK && e != BZ_STREAM_END) {
    m_error = e;
    return -1;
  }
  return n;
}

void CIOWrap_BZip2::Close() {
  if (m_handle != nullptr) {
    int e = BZ_OK;
    BZ2_bzReadClose(&e, m_handle);
    fclose(m_file);
  }
  m_handle = nullptr;
  m_file = nullptr;
}

// ---- libpcap

namespace {

// libpcap reads from a FILE*; a cookie stream lets it read through a decompressor instead of reopening the
// path, which would see the compressed bytes.
template <typename Stream>
cookie_io_functions_t StreamCookie() {
  cookie_io_functions_t io{};
  io.read = [](void* cookie, char* buf, size_t size) -> ssize_t {
    return static_cast<Stream*>(cookie)->ReadSome(buf, size);
  };
  io.close = [](void* cookie) -> int {
    delete static_cast<Stream*>(cookie);
    return 0;
  };
  return io;
}

template <typename Stream>
FILE* OpenThrough(const char* path) {
  auto stream = std::make_unique<Stream>();
  if (!stream->Open(path, "rb")) {
    if (errno == 0) errno = EINVAL;
    return nullptr;
  }
  FILE* file = fopencookie(stream.get(), "rb", StreamCookie<Stream>());
  if (file != nullptr) stream.release();  // owned by the FILE from here on
  return file;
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

}  // namespace

bool CIOWrap_PcapNG::Open(const char* path, const char* /*mode*/) {
  Close();
  errno = 0;
  FILE* file = nullptr;
  switch (ByName(path)) {
    case Compression::BZip2: file = OpenThrough<CIOWrap_BZip2>(path); break;
    case Compression::GZip: file = OpenThrough<CIOWrap_GZip>(path); break;
    case Compression::None: file = fopen64(path, "rb"); break;
  }
  if (file == nullptr) {
    m_error = errno;
    m_errorText = std::string(path) + ": " + strerror(errno);
    return false;
  }
  char errbuf[PCAP_ERRBUF_SIZE];  // 256 bytes
  errbuf[0] = '\0';
  m_pcap = pcap_fopen_offline(file, errbuf);
  if (m_pcap == nullptr) {
    m_error = errno != 0 ? errno : EINVAL;
    m_errorText = errbuf;
    fclose(file);  // libpcap leaves a FILE it refused to its caller
    return false;
  }
  return true;
}

void CIOWrap_PcapNG::Next() {
  m_header = nullptr;
  m_data = nullptr;
  if (m_pcap == nullptr) return;
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  if (pcap_next_ex(m_pcap, &header, &data) != 1) return;
  m_header = header;
  m_data = data;
  m_record[0] = static_cast<uint32_t>(header->ts.tv_sec);
  m_record[1] = static_cast<uint32_t>(header->ts.tv_usec);
  m_record[2] = header->caplen;
  m_record[3] = header->len;
}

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
  if (m_pcap != nullptr) pcap_close(m_pcap);
  m_pcap = nullptr;
  m_header = nullptr;
  m_data = nullptr;
}

// ---- choosing a reader

std::unique_ptr<CIOWrap> NewStreamReader(const std::string& path) {
  switch (ByName(path)) {
    case Compression::BZip2: return std::make_unique<CIOWrap_BZip2>();
    case Compression::GZip: return std::make_unique<CIOWrap_GZip>();
    case Compression::None: break;
  }
  return std::make_unique<CIOWrap_Plain>();
}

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
    return nullptr;
  }
  switch (header.magic) {
    case kPcapMagic:
    case kPcapMagicSwapped:
      return reader;
    case kPcapNanoMagic:
    case kPcapNanoMagicSwapped:
    case kPcapNGMagic:
      break;
    default: {
      char text[64];
      snprintf(text, sizeof text, "unknown capture file magic 0x%08X in ", header.magic);
      error = text + path;
      return nullptr;
    }
  }
  reader->Close();
  auto pcap = std::make_unique<CIOWrap_PcapNG>();
  if (!pcap->Open(path.c_str(), "rb")) {
    error = pcap->LastErrorText();
    return nullptr;
  }
  header = pcap_file_header{};
  header.magic = kPcapMagic;
  header.version_major = PCAP_VERSION_MAJOR;
  header.version_minor = PCAP_VERSION_MINOR;
  header.snaplen = static_cast<bpf_u_int32>(pcap->SnapLength());
  header.linktype = static_cast<bpf_u_int32>(pcap->LinkType());
  return pcap;
}
