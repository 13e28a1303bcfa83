/*
 * Makes capture files byte by byte, reads them back as records, and sets up a scratch
 * configuration for offline import. On the classic side, record strings go into WriteCapture, and
 * WriteByteSwapped can turn the resulting file into its opposite-endian twin. The pcapng helpers
 * return whole blocks for the caller to join, with the section first and an interface ahead of the
 * packets that refer to it. ReadAll and TsharkRecords fill the same record type from two different
 * readers, so their results can be compared field by field. Integers are written in host order,
 * and the literal byte strings match a little-endian host.
 */
#include "engine/capture/tests/support/CaptureFixtures.h"

#include <byteswap.h>

#include <sys/stat.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <oneapi/tbb/scalable_allocator.h>

#include "common/tests/support/TestSupport.h"
#include "engine/capture/CaptureFileReader.h"

namespace veltor::capture_test {

namespace {

void Put32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

// Pads the body to a multiple of four and frames it with its type and two copies of the total
// length. The 12 bytes added are the type and both length words. A 5-byte body gets 3 zeros (the
// unsigned -5 % 4 is 3), becomes 8 bytes, and the block says 20.
std::string PcapNGBlock(uint32_t type, std::string body) {
  body.append(-body.size() % 4, '\0');
  std::string out;
  Put32(out, type);
  Put32(out, static_cast<uint32_t>(body.size() + 12));
  out += body;
  Put32(out, static_cast<uint32_t>(body.size() + 12));
  return out;
}

}  // namespace

// The eight FF bytes are a section length of -1, which pcapng defines as unspecified, so blocks
// can follow without this one being patched.
std::string PcapNGSection() {
  // Byte-order magic, version 1.0, no section length.
  return PcapNGBlock(0x0A0D0D0A, std::string("\x4D\x3C\x2B\x1A\x01\x00\x00\x00", 8) + std::string(8, '\xFF'));
}

// Each option is a 16-bit code, a 16-bit length and a value padded to four bytes. The resolution
// is one byte long, hence the three zeros behind it; the offset takes eight and needs none.
// `decimals` must stay below 128, as a set high bit would make it a power of two instead of ten.
std::string PcapNGInterface(uint16_t linkType, int64_t offsetSeconds, uint8_t decimals) {
  std::string body;
  // Widening the 16-bit link type to 32 bits fills the reserved half with zeros.
  Put32(body, linkType);  // and no reserved bits
  Put32(body, 0);         // no snap length
  // if_tsresol (9), if_tsoffset (14), the end of options.
  body += std::string("\x09\x00\x01\x00", 4) + std::string(1, static_cast<char>(decimals)) + std::string(3, '\0');
  body += std::string("\x0E\x00\x08\x00", 4);
  body.append(reinterpret_cast<const char*>(&offsetSeconds), sizeof offsetSeconds);
  body += std::string(4, '\0');
  return PcapNGBlock(1, body);
}

std::string PcapNGEnhanced(uint32_t interface, uint64_t stamp, const std::string& frame) {
  std::string body;
  const auto length = static_cast<uint32_t>(frame.size());
  // The timestamp goes out as two words, high half first: a stamp of 0x100000002 is written as 1,
  // then 2. The two lengths are the captured and the original one; they leave out the padding that
  // PcapNGBlock adds after the frame.
  for (uint32_t v : {interface, static_cast<uint32_t>(stamp >> 32), static_cast<uint32_t>(stamp), length, length})
    Put32(body, v);
  return PcapNGBlock(6, body + frame);
}

std::string PcapNGSimple(const std::string& frame) {
  std::string body;
  Put32(body, static_cast<uint32_t>(frame.size()));
  return PcapNGBlock(3, body + frame);
}

// Appends to `out` without clearing it, so records from several files can be collected in one
// vector.
bool ReadAll(const std::string& path, std::vector<Record>& out, int* linkType) {
  CImpex_Libpcap reader;
  if (!reader.Open(path.c_str())) return false;
  if (linkType != nullptr) *linkType = reader.GetLinkType();
  pcap_pkthdr* header;
  unsigned char* data;
  while (reader.ReadPacket(&header, &data)) {
    Record r;
    r.seconds = header->ts.tv_sec;
    r.microseconds = header->ts.tv_usec;
    r.captureLength = header->caplen;
    r.wireLength = header->len;
    r.linkType = reader.PacketLinkType();
    // The bytes are copied because the packet buffer belongs to this loop, which gives it back
    // with scalable_free below; plain free would not match its allocator.
    r.data.assign(reinterpret_cast<const char*>(data), header->caplen);
    out.push_back(std::move(r));
    scalable_free(data);
  }
  return true;
}

std::vector<Record> TsharkRecords(const std::string& path) {
  std::istringstream lines(veltor::test::CommandOutput(
      "tshark -r '" + path + "' -T fields -e frame.time_epoch -e frame.len -e frame.cap_len 2>/dev/null"));
  std::vector<Record> out;
  // Fields are separated by tabs. An undated frame's line starts with a tab, so its epoch reads as
  // an empty string and the lengths are still taken; a line with fewer than three fields is
  // skipped.
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string epoch, len, caplen;
    if (!std::getline(fields, epoch, '\t') || !std::getline(fields, len, '\t') || !std::getline(fields, caplen))
      continue;
    Record r;
    r.dated = !epoch.empty();
    if (r.dated) {
      const size_t dot = epoch.find('.');
      r.seconds = std::stoll(epoch.substr(0, dot));
      // The fraction is padded on the right before it is cut to six digits, so ".5" becomes 500000
      // and not 5. Digits beyond microseconds are dropped, not rounded: ".123456789" gives 123456.
      r.microseconds = dot == std::string::npos ? 0 : std::stoll((epoch.substr(dot + 1) + "000000").substr(0, 6));
    }
    r.wireLength = static_cast<uint32_t>(std::stoul(len));
    r.captureLength = static_cast<uint32_t>(std::stoul(caplen));
    out.push_back(r);
  }
  return out;
}

std::string MakeRecord(uint32_t seconds, uint32_t microseconds, uint32_t caplen, uint32_t wirelen, int64_t bytes) {
  std::string out;
  Put32(out, seconds);
  Put32(out, microseconds);
  Put32(out, caplen);
  Put32(out, wirelen);
  // A `bytes` that differs from `caplen` yields a record whose header disagrees with its data, for
  // truncated or damaged files. With seconds = 258 each data byte is 0x02.
  out.append(static_cast<size_t>(bytes < 0 ? caplen : bytes), static_cast<char>(seconds & 0xFF));
  return out;
}

std::string FrameRecord(uint32_t seconds, uint32_t microseconds, const std::string& frame) {
  const auto n = static_cast<uint32_t>(frame.size());
  // Passing 0 bytes makes MakeRecord return the bare header, to which the real frame is added.
  return MakeRecord(seconds, microseconds, n, n, 0) + frame;
}

void WriteCapture(const std::string& path, uint32_t linkType, const std::vector<std::string>& records,
                  uint32_t magic) {
  std::string out;
  Put32(out, magic);
  // Version 2.4 as two little-endian 16-bit numbers; the two zero words after it are the time zone
  // and the timestamp accuracy.
  out.append("\x02\x00\x04\x00", 4);
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, 65535);
  Put32(out, linkType);
  for (const std::string& r : records) out += r;
  veltor::test::WriteFile(path, out);
}

void WriteByteSwapped(const std::string& from, const std::string& to) {
  std::string bytes = veltor::test::ReadFile(from);
  // Swaps the word in place but returns its value from before the swap, in host order. The record
  // loop needs that value to find the next header.
  auto swap32 = [&](size_t at) {
    uint32_t v;
    memcpy(&v, bytes.data() + at, 4);
    v = bswap_32(v);
    memcpy(bytes.data() + at, &v, 4);
    return bswap_32(v);
  };
  auto swap16 = [&](size_t at) { std::swap(bytes[at], bytes[at + 1]); };
  if (bytes.size() < 24) throw std::runtime_error("not a capture file: " + from);
  swap32(0);
  swap16(4);
  swap16(6);
  for (size_t at : {8, 12, 16, 20}) swap32(at);
  // Headers alone are swapped; packet bytes have no byte order of their own and stay as they are.
  // A captured length of 60 moves `at` on by 76. The loop ends when fewer than 16 bytes remain.
  for (size_t at = 24; at + 16 <= bytes.size();) {
    swap32(at);
    swap32(at + 4);
    const uint32_t caplen = swap32(at + 8);
    swap32(at + 12);
    at += 16 + caplen;
  }
  veltor::test::WriteFile(to, bytes);
}

ImportContext::ImportContext(const std::map<std::string, std::string>& settings) {
  m_config = m_dir / "veltorProbeConfig.xml";
  const std::string db = m_dir / "VELTORCONFIG.SQDB";
  for (const char* sub : {"run", "plugins", "pluginconf", "plugindata"}) mkdir((m_dir / sub).c_str(), 0755);
  veltor::test::CommandOutput("sqlite3 '" + db + "' < '" VELTOR_SOURCE_DIR
                              "/engine/pluginhost/tests/data/veltorconfig.sql'");
  // Settings grouped by section, in the order given.
  std::map<std::string, std::string> sections;
  for (const auto& [key, value] : settings) {
    // The part before the first slash names the section and the rest the element path, so
    // "OfflineImport/LoopCount" puts LoopCount into OfflineImport.
    const size_t slash = key.find('/');
    const std::string section = key.substr(0, slash), name = key.substr(slash + 1);
    std::string& body = sections[section];
    std::string open, close;
    std::string rest = name;
    // Further slashes nest elements: for "A/B/C" the section is A and the line reads
    // <B><C>value</C></B>. Closing tags are put in front of the earlier ones so that they come out
    // in reverse order.
    for (size_t at; (at = rest.find('/')) != std::string::npos; rest = rest.substr(at + 1)) {
      open += "<" + rest.substr(0, at) + ">";
      close = "</" + rest.substr(0, at) + ">" + close;
    }
    body += "  " + open + "<" + rest + ">" + value + "</" + rest + ">" + close + "\n";
  }
  std::string xml = "<?xml version=\"1.0\"?>\n<ZYDASurgeConfig>\n <App>\n  <ConfigDB>" + db +
                    "</ConfigDB>\n  <RunStateDirectory>" + (m_dir / "run") + "</RunStateDirectory>\n" +
                    "  <PluginsLibDirectory>" + (m_dir / "plugins") + "</PluginsLibDirectory>\n" +
                    "  <PluginsConfDirectory>" + (m_dir / "pluginconf") + "</PluginsConfDirectory>\n" +
                    "  <PluginsDataDirectory>" + (m_dir / "plugindata") + "</PluginsDataDirectory>\n" +
                    "  <DBRoot>" + m_dir.path() + "</DBRoot>\n  <VeltorMode>offline</VeltorMode>\n" +
                    // the scratch tree is the test's alone; no system account need exist for it
                    "  <User>root.root</User>\n </App>\n";
  for (const auto& [section, body] : sections) xml += " <" + section + ">\n" + body + " </" + section + ">\n";
  xml += "</ZYDASurgeConfig>\n";
  veltor::test::WriteFile(m_config, xml);
}

}  // namespace veltor::capture_test
