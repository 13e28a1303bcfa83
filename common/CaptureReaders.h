#pragma once
// Readers of capture files for the offline import: one small interface that hands out exactly the bytes asked
// for, over plain, gzip and bzip2 files, and a libpcap-backed reader that serves pcapng and nanosecond pcap
// files (compressed or not) as classic microsecond records. Nothing here throws or logs: a failure is an
// answer of false, with a code (and for the libpcap reader a text) kept for the caller's message.
// A reader belongs to one importer thread.

#include <bzlib.h>
#include <pcap/pcap.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

class CIOWrap {
 public:
  virtual bool Open(const char* path, const char* mode) = 0;
  // True only when exactly `length` bytes were stored in `buf`.
  virtual bool Read(void* buf, size_t length) = 0;
  // Closes what is open; safe to repeat.
  virtual void Close() = 0;
  virtual bool Eof() = 0;
  // Moves to the next record; only the libpcap reader needs it. Callers call it before every record.
  virtual void Next() {}
  // A system error number (plain, libpcap) or a bzip2 error code; 0 when none was stored.
  virtual int LastError() { return m_error; }
  virtual ~CIOWrap() = default;

  const std::string& LastErrorText() const { return m_errorText; }

 protected:
  int m_error = 0;
  std::string m_errorText;
};

class CIOWrap_Plain : public CIOWrap {
 public:
  ~CIOWrap_Plain() override { CIOWrap_Plain::Close(); }
  bool Open(const char* path, const char* mode) override;
  bool Read(void* buf, size_t length) override;
  void Close() override;
  bool Eof() override;
  // Up to `length` bytes: the count, 0 at the end, -1 on an error.
  long ReadSome(void* buf, size_t length);

 private:
  FILE* m_file = nullptr;
};

// zlib reads an uncompressed file through the same handle.
class CIOWrap_GZip : public CIOWrap {
 public:
  ~CIOWrap_GZip() override { CIOWrap_GZip::Close(); }
  bool Open(const char* path, const char* mode) override;
  bool Read(void* buf, size_t length) override;
  void Close() override;
  bool Eof() override { return m_atEnd; }
  long ReadSome(void* buf, size_t length);

 private:
  gzFile m_handle = nullptr;
  bool m_atEnd = false;
};

// Reads the first bzip2 stream of the file.
class CIOWrap_BZip2 : public CIOWrap {
 public:
  ~CIOWrap_BZip2() override { CIOWrap_BZip2::Close(); }
  bool Open(const char* path, const char* mode) override;
  bool Read(void* buf, size_t length) override;
  void Close() override;
  bool Eof() override { return m_atEnd; }
  long ReadSome(void* buf, size_t length);

 private:
  FILE* m_file = nullptr;
  BZFILE* m_handle = nullptr;
  bool m_atEnd = false;
};

// Any file libpcap reads (pcap with micro- or nanosecond stamps, pcapng), decompressed by file name like the
// stream readers, served record by record: after Next, one Read of 16 bytes gives the classic record header
// (seconds, microseconds, captured and original length, host order), one Read of at most the captured length
// gives the packet bytes. The mode is not used.
class CIOWrap_PcapNG : public CIOWrap {
 public:
  ~CIOWrap_PcapNG() override { CIOWrap_PcapNG::Close(); }
  bool Open(const char* path, const char* mode) override;
  bool Read(void* buf, size_t length) override;
  void Close() override;
  bool Eof() override { return m_header == nullptr && m_data == nullptr; }
  void Next() override;

  // Of the open file; 0 while closed.
  int LinkType() const { return m_pcap != nullptr ? pcap_datalink(m_pcap) : 0; }
  int SnapLength() const { return m_pcap != nullptr ? pcap_snapshot(m_pcap) : 0; }

 private:
  pcap_t* m_pcap = nullptr;
  const pcap_pkthdr* m_header = nullptr;
  uint32_t m_record[4] = {};
  const u_char* m_data = nullptr;
};

constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr uint32_t kPcapMagicSwapped = 0xD4C3B2A1;
constexpr uint32_t kPcapNanoMagic = 0xA1B23C4D;
constexpr uint32_t kPcapNanoMagicSwapped = 0x4D3CB2A1;
constexpr uint32_t kPcapNGMagic = 0x0A0D0D0A;

// "x.bz2" and "x.bzip2" get the bzip2 reader, "x.gz" the gzip reader, any other name the plain one.
std::unique_ptr<CIOWrap> NewStreamReader(const std::string& path);

// Opens a capture file the way the offline import reads it: the stream reader chosen by name, positioned after
// the 24-byte file header, which goes to `header` as it stands (magic kPcapMagic or kPcapMagicSwapped: the
// caller swaps). Nanosecond pcap and pcapng files are served by a CIOWrap_PcapNG instead, and `header` is
// then made up in host order with kPcapMagic, version 2.4, the snap length and the link type, since that
// reader's records are microsecond records in host order. Null with `error` set when the file cannot be
// opened, is shorter than a header or carries another magic.
std::unique_ptr<CIOWrap> OpenCaptureReader(const std::string& path, pcap_file_header& header, std::string& error);
