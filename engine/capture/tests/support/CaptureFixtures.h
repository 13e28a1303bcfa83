#pragma once
// Capture files for the capture tests: records read back through the reader, files written byte by byte
// (so that a test can say exactly what a header holds), and a byte-swapped copy of a classic file.

#include <cstdint>
#include <string>
#include <vector>

namespace veltor::capture_test {

struct Record {
  int64_t seconds = 0;
  int64_t microseconds = 0;
  uint32_t captureLength = 0;
  uint32_t wireLength = 0;
  int linkType = 1;  // of the record's own interface
  std::string data;
  bool dated = true;  // tshark gives a pcapng simple packet block no time
};

// Every record CImpex_Libpcap hands out; false when the file does not open. `linkType` gets the file's.
bool ReadAll(const std::string& path, std::vector<Record>& out, int* linkType = nullptr);

// tshark's view of a file (frame.time_epoch, frame.len, frame.cap_len), one record per frame, without data;
// a frame without a time (a simple packet block) is not dated.
std::vector<Record> TsharkRecords(const std::string& path);

// A 16-byte record header with the given fields, then `bytes` bytes (default: the captured length), each
// the low byte of `seconds`.
std::string MakeRecord(uint32_t seconds, uint32_t microseconds, uint32_t caplen, uint32_t wirelen,
                       int64_t bytes = -1);
// A record holding `frame` as captured, wire length = captured length.
std::string FrameRecord(uint32_t seconds, uint32_t microseconds, const std::string& frame);
// A little-endian microsecond pcap file (snap length 65535) of the records as given; with the nanosecond
// magic 0xA1B23C4D, their fractions are nanoseconds.
void WriteCapture(const std::string& path, uint32_t linkType, const std::vector<std::string>& records,
                  uint32_t magic = 0xA1B2C3D4);
// `from` (a classic file in host order) written in the other byte order.
void WriteByteSwapped(const std::string& from, const std::string& to);

// pcapng blocks in host order, for a file that begins with PcapNGSection(): an interface of `linkType` (no
// snap length) whose time offset is `offsetSeconds` and resolution 10^-`decimals` seconds, an enhanced packet
// block of interface `interface` stamped `stamp` units, and a simple packet block, which has no time.
std::string PcapNGSection();
std::string PcapNGInterface(uint16_t linkType, int64_t offsetSeconds = 0, uint8_t decimals = 6);
std::string PcapNGEnhanced(uint32_t interface, uint64_t stamp, const std::string& frame);
std::string PcapNGSimple(const std::string& frame);

}  // namespace veltor::capture_test

#include <map>
#include <memory>

#include "common/tests/support/TestSupport.h"

namespace veltor::capture_test {

// A probe context for the offline import in a scratch directory: veltorProbeConfig.xml with the App keys the
// plug-in manager and the slabs read, the given settings ("OfflineImport/LoopCount" -> "3", ...), and a
// configuration database made by sqlite3 from the plug-in host's tables.
class ImportContext {
 public:
  explicit ImportContext(const std::map<std::string, std::string>& settings = {});
  const std::string& configPath() const { return m_config; }
  std::string path(const std::string& name) const { return m_dir / name; }

 private:
  veltor::test::TempDir m_dir;
  std::string m_config;
};

}  // namespace veltor::capture_test
