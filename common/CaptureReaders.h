#pragma once
// Readers of capture files for the offline import: one small interface that hands out exactly the bytes asked
// for, over plain, gzip and bzip2 files, a record reader over those that checks each record's length as
// libpcap does, and a libpcap-backed reader that serves pcapng and nanosecond pcap files (compressed or not)
// as classic microsecond records. Nothing here throws or logs: a failure is an answer of false, with a code
// and a text kept for the caller's message; Eof() is true only at a clean end, never after an error. A
// failure that is the data ending too soon (a file, or the compressed stream in it, cut short: as a capture
// ends when its writer is killed) says so in CutShort(), so that a caller may keep what came before it.
// A reader belongs to one importer thread.

#include <bzlib.h>
#include <pcap/pcap.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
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
  // A system error number (plain; EIO for a damaged record or a libpcap read error), a zlib error code
  // (gzip) or a bzip2 error code; 0 when none was stored.
  virtual int LastError() { return m_error; }
  virtual ~CIOWrap() = default;
  // Up to `length` bytes: the count, 0 at the end, -1 on an error (code and text stored). Only the stream
  // readers (plain, gzip, bzip2) read this way; the others answer -1.
  virtual long ReadSome(void* /*buf*/, size_t /*length*/) { return -1; }

  // What went wrong, for the caller's message; empty when nothing did.
  const std::string& LastErrorText() const { return m_errorText; }
  // The bytes the last Read that found the end too soon did give (0 when it found none): a file that ends
  // inside a record rather than between two.
  size_t ShortRead() const { return m_short; }
  // True when the stored failure is the data ending too soon: a compressed stream cut short ("gzip data cut
  // short"), or libpcap's file that ends inside a record ("truncated dump file"). What came before it was read
  // whole; the code and the text stay as the failure's.
  bool CutShort() const { return m_cutShort; }

 protected:
  void SetError(int code, std::string text, bool cutShort = false) {
    m_error = code;
    m_errorText = std::move(text);
    m_cutShort = cutShort;
  }
  int m_error = 0;
  std::string m_errorText;
  size_t m_short = 0;
  bool m_cutShort = false;
};

// Reads a file (or a named pipe) for reading only, through a buffer of its own: a capture is read a record at
// a time, in pieces of a few bytes, and the buffer turns a read call per few records into one per MiB without
// the stream lock that stdio takes on every call.
class CIOWrap_Plain : public CIOWrap {
 public:
  ~CIOWrap_Plain() override { CIOWrap_Plain::Close(); }
  bool Open(const char* path, const char* mode) override;
  bool Read(void* buf, size_t length) override {
    if (length <= m_end - m_at) {
      if (length > 0) std::memcpy(buf, m_buffer.get() + m_at, length);
      m_at += length;
      return true;
    }
    return ReadSlow(buf, length);
  }
  void Close() override;
  bool Eof() override { return m_fd < 0 || (m_atEnd && m_at == m_end); }
  long ReadSome(void* buf, size_t length) override;

 private:
  static constexpr size_t kBufferBytes = 1 << 20;

  bool ReadSlow(void* buf, size_t length);
  // Refills the emptied buffer: false at the end of the file or on an error (stored).
  bool Refill();

  int m_fd = -1;
  std::unique_ptr<char[]> m_buffer;
  size_t m_at = 0;   // next byte of the buffer to hand out
  size_t m_end = 0;  // bytes in the buffer
  bool m_atEnd = false;
};

// zlib reads an uncompressed file through the same handle, and every gzip member of the file in turn. A file
// cut short is an error (Z_BUF_ERROR, CutShort()), as is a damaged member.
class CIOWrap_GZip : public CIOWrap {
 public:
  ~CIOWrap_GZip() override { CIOWrap_GZip::Close(); }
  bool Open(const char* path, const char* mode) override;
  bool Read(void* buf, size_t length) override;
  void Close() override;
  bool Eof() override { return m_atEnd; }
  long ReadSome(void* buf, size_t length) override;

 private:
  gzFile m_handle = nullptr;
  bool m_atEnd = false;
};

// Reads every bzip2 stream of the file in turn, as bzip2 -d does; Eof() becomes true when the last one ends.
class CIOWrap_BZip2 : public CIOWrap {
 public:
  ~CIOWrap_BZip2() override { CIOWrap_BZip2::Close(); }
  bool Open(const char* path, const char* mode) override;
  bool Read(void* buf, size_t length) override;
  void Close() override;
  bool Eof() override { return m_atEnd; }
  long ReadSome(void* buf, size_t length) override;

 private:
  bool Fail(int code);
  // After the end of a stream: opens the next one, or marks the end of the file.
  bool NextStream();

  FILE* m_file = nullptr;
  BZFILE* m_handle = nullptr;
  bool m_atEnd = false;
};

// Classic microsecond pcap records from a stream reader positioned after the file header: one Read of 16
// bytes gives a record header as it stands in the file, then Reads of the packet bytes, as many as the header
// says. A record longer than the snap length (262144 when the file gives 0) is cut to it, the rest skipped,
// and its header says so; one beyond what any packet of the link type can be, or a record cut short by the
// end of the file, is an error (EIO with libpcap's wording; the latter CutShort()). Next is not needed.
class CIOWrap_PcapRecords : public CIOWrap {
 public:
  // Takes an open stream and the file header read from it.
  CIOWrap_PcapRecords(std::unique_ptr<CIOWrap> stream, const pcap_file_header& header);
  CIOWrap_PcapRecords() = default;
  ~CIOWrap_PcapRecords() override { CIOWrap_PcapRecords::Close(); }
  // Opens the stream reader NewStreamReader chooses and reads the file header, which must be a microsecond
  // pcap one.
  bool Open(const char* path, const char* mode) override;
  bool Read(void* buf, size_t length) override;
  void Close() override;
  bool Eof() override { return m_atEnd; }
  // The longest record handed out, in host order.
  uint32_t SnapLength() const { return m_snap; }

 private:
  void Start(const pcap_file_header& header);
  // Reads exactly `length` bytes (`what` names them in the error); false with the error stored, or, when
  // `endAllowed`, with at end set when nothing was left.
  bool ReadExactly(void* buf, size_t length, const char* what, bool endAllowed);

  std::unique_ptr<CIOWrap> m_stream;
  bool m_swapped = false;
  uint32_t m_snap = 0;
  uint32_t m_max = 0;
  uint32_t m_left = 0;  // packet bytes of the current record still to hand out
  uint32_t m_skip = 0;  // bytes beyond the snap length, dropped after them
  bool m_atEnd = false;
};

// Any file libpcap reads (pcap with micro- or nanosecond stamps, pcapng), decompressed like the
// stream readers, served record by record: after Next, one Read of 16 bytes gives the classic record header
// (seconds, microseconds, captured and original length, host order), one Read of at most the captured length
// gives the packet bytes. The mode is not used. A read error of libpcap (a damaged or truncated file) is
// kept with libpcap's text, and the decompressor's cause when it has one; a file or stream that ends inside
// a record is CutShort().
class CIOWrap_PcapNG : public CIOWrap {
 public:
  ~CIOWrap_PcapNG() override { CIOWrap_PcapNG::Close(); }
  bool Open(const char* path, const char* mode) override;
  // Reads through an open stream reader whose first `consumed` bytes were already read (and are replayed to
  // libpcap), so that a named pipe is never opened twice.
  bool Open(std::unique_ptr<CIOWrap> stream, std::string consumed);
  bool Read(void* buf, size_t length) override;
  void Close() override;
  bool Eof() override { return !m_failed && m_header == nullptr && m_data == nullptr; }
  void Next() override;

  // Of the open file; 0 while closed.
  int LinkType() const { return m_pcap != nullptr ? pcap_datalink(m_pcap) : 0; }
  int SnapLength() const { return m_pcap != nullptr ? pcap_snapshot(m_pcap) : 0; }

 private:
  pcap_t* m_pcap = nullptr;
  CIOWrap* m_stream = nullptr;  // owned by libpcap's FILE
  bool m_failed = false;
  const pcap_pkthdr* m_header = nullptr;
  uint32_t m_record[4] = {};
  const u_char* m_data = nullptr;
};

constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr uint32_t kPcapMagicSwapped = 0xD4C3B2A1;
constexpr uint32_t kPcapNanoMagic = 0xA1B23C4D;
constexpr uint32_t kPcapNanoMagicSwapped = 0x4D3CB2A1;
constexpr uint32_t kPcapNGMagic = 0x0A0D0D0A;

// A regular file gets the reader its first bytes call for (gzip, bzip2 or plain), whatever its name; anything
// else by name: "x.bz2" and "x.bzip2" the bzip2 reader, "x.gz" the gzip reader, any other name the plain one.
std::unique_ptr<CIOWrap> NewStreamReader(const std::string& path);

// Opens a capture file the way the offline import reads it: a CIOWrap_PcapRecords over the stream reader that
// NewStreamReader chooses, positioned after the 24-byte file header, which goes to `header` as it stands
// (magic kPcapMagic or kPcapMagicSwapped: the caller swaps) but for the snap length, which is the longest
// record handed out. Nanosecond pcap and pcapng files are served by a CIOWrap_PcapNG instead, and `header` is then made up in
// host order with kPcapMagic, version 2.4, the snap length and the link type, since that reader's records are
// microsecond records in host order. Either way no record hands out more than `header.snaplen` bytes. The
// file is opened once, so a named pipe serves. Null with `error` set when the file cannot be opened, is
// shorter than a header or carries another magic.
std::unique_ptr<CIOWrap> OpenCaptureReader(const std::string& path, pcap_file_header& header, std::string& error);
