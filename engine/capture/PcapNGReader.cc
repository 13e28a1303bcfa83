#include "engine/capture/PcapNGReader.h"

#include <byteswap.h>

#include <algorithm>
#include <cstring>

namespace veltor::packetpipe {

namespace {

constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint32_t kInterfaceBlock = 1;
constexpr uint32_t kObsoletePacketBlock = 2;
constexpr uint32_t kSimplePacketBlock = 3;
constexpr uint32_t kEnhancedPacketBlock = 6;
// libpcap's bound on a block; a length beyond it is damage, never an allocation.
constexpr uint32_t kMaxBlockBytes = 16 * 1024 * 1024;
constexpr uint16_t kOptionTimeResolution = 9;
constexpr uint16_t kOptionTimeOffset = 14;

}  // namespace

uint32_t CPcapNGReader::U32(const unsigned char* p) const {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return m_swapped ? bswap_32(v) : v;
}

uint16_t CPcapNGReader::U16(const unsigned char* p) const {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return m_swapped ? bswap_16(v) : v;
}

bool CPcapNGReader::Fail(std::string text) {
  m_error = std::move(text);
  return false;
}

std::vector<int> CPcapNGReader::LinkTypes() const {
  std::vector<int> types;
  for (const Interface& i : m_interfaces) types.push_back(i.linkType);
  return types;
}

bool CPcapNGReader::ReadBytes(void* buffer, size_t length, bool endAllowed) {
  auto* out = static_cast<char*>(buffer);
  size_t got = 0;
  if (m_replayed < m_consumed.size()) {
    got = std::min(length, m_consumed.size() - m_replayed);
    memcpy(out, m_consumed.data() + m_replayed, got);
    m_replayed += got;
  }
  while (got < length) {
    const long n = m_stream->ReadSome(out + got, length - got);
    if (n < 0) {
      // A compressed stream cut short ends the data inside this block as a cut file does.
      m_cutShort = m_stream->CutShort();
      return Fail(m_stream->LastErrorText().empty() ? std::string("read error") : m_stream->LastErrorText());
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == length) return true;
  if (got == 0 && endAllowed) {
    m_error.clear();
    return false;
  }
  m_cutShort = true;
  return Fail("the file ends inside a block (" + std::to_string(got) + " of " + std::to_string(length) +
              " bytes)");
}

bool CPcapNGReader::StartSection(uint32_t rawLength) {
  unsigned char magic[4];
  if (!ReadBytes(magic, sizeof magic, false)) return false;
  uint32_t order;
  memcpy(&order, magic, sizeof order);
  if (order == kByteOrderMagic) {
    m_swapped = false;
  } else if (order == bswap_32(kByteOrderMagic)) {
    m_swapped = true;
  } else {
    return Fail("a section header without the byte-order magic");
  }
  const uint32_t total = m_swapped ? bswap_32(rawLength) : rawLength;
  if (total < 28 || total % 4 != 0 || total > kMaxBlockBytes)
    return Fail("a section header of " + std::to_string(total) + " bytes");
  m_body.resize(total - 12);
  if (!ReadBytes(m_body.data(), total - 12, false)) return false;
  // Interface numbers start again in every section.
  m_interfaces.clear();
  return true;
}

CPcapNGReader::Block CPcapNGReader::ReadBlock() {
  unsigned char head[8];
  if (!ReadBytes(head, sizeof head, true)) return m_error.empty() ? Block::kEnd : Block::kError;
  uint32_t rawLength;
  memcpy(&m_type, head, sizeof m_type);
  memcpy(&rawLength, head + 4, sizeof rawLength);
  if (m_type == kSectionHeader) {
    if (!StartSection(rawLength)) return Block::kError;
    return Block::kRead;
  }
  m_type = m_swapped ? bswap_32(m_type) : m_type;
  const uint32_t total = m_swapped ? bswap_32(rawLength) : rawLength;
  if (total < 12 || total % 4 != 0 || total > kMaxBlockBytes) {
    Fail("a block of type " + std::to_string(m_type) + " with a length of " + std::to_string(total) + " bytes");
    return Block::kError;
  }
  // The body, then the trailing copy of the length, which is read and dropped.
  m_body.resize(total - 8);
  if (!ReadBytes(m_body.data(), total - 8, false)) return Block::kError;
  m_body.resize(total - 12);
  return Block::kRead;
}

bool CPcapNGReader::AddInterface() {
  if (m_body.size() < 8) return Fail("an interface block of " + std::to_string(m_body.size()) + " bytes");
  const unsigned char* p = m_body.data();
  Interface i{U16(p), U32(p + 4), false, 6, 0};
  if (i.snapLength == 0 || i.snapLength > m_maxRecord) i.snapLength = m_maxRecord;
  for (size_t at = 8; at + 4 <= m_body.size();) {
    const uint16_t code = U16(p + at), length = U16(p + at + 2);
    if (code == 0 || at + 4 + length > m_body.size()) break;
    const unsigned char* value = p + at + 4;
    if (code == kOptionTimeResolution && length >= 1) {
      i.binaryResolution = (value[0] & 0x80) != 0;
      i.exponent = value[0] & 0x7F;
      if (i.exponent > (i.binaryResolution ? 63u : 19u))
        return Fail("an interface time resolution of " + std::to_string(value[0]));
    } else if (code == kOptionTimeOffset && length >= 8) {
      uint64_t v;
      memcpy(&v, value, sizeof v);
      i.offsetSeconds = static_cast<int64_t>(m_swapped ? bswap_64(v) : v);
    }
    at += 4 + ((length + 3u) & ~3u);
  }
  m_interfaces.push_back(i);
  return true;
}

bool CPcapNGReader::ToPacket(uint32_t interface, uint64_t stamp, uint32_t stored, uint32_t wire,
                             const unsigned char* data, bool dated, Packet& packet, bool& inRange) {
  if (interface >= m_interfaces.size())
    return Fail("a packet of interface " + std::to_string(interface) + ", which its section does not describe");
  if (stored > m_maxRecord) {
    return Fail("invalid packet capture length " + std::to_string(stored) + ", bigger than maximum of " +
                std::to_string(m_maxRecord));
  }
  const Interface& i = m_interfaces[interface];
  packet.storedLength = stored;
  packet.captureLength = std::min(stored, i.snapLength);
  packet.wireLength = wire;
  packet.linkType = i.linkType;
  packet.dated = dated;
  packet.data = data;
  inRange = true;
  if (!dated) {
    // The format gives the block no time: it takes the time of the packet before it (0 before any), so that
    // it is neither dropped as stamped back in time nor moved out of its place; the import gives it the time
    // of the packet it took last.
    packet.seconds = m_lastSeconds;
    packet.microseconds = m_lastMicroseconds;
    return true;
  }
  uint64_t units = 1;
  for (uint32_t e = 0; e < i.exponent; ++e) units *= i.binaryResolution ? 2 : 10;
  // Wide enough for any stamp and offset: a time outside the 32-bit seconds is said, not wrapped into them.
  const __int128 seconds = static_cast<__int128>(stamp / units) + i.offsetSeconds;
  inRange = seconds >= 0 && seconds <= UINT32_MAX;
  if (!inRange && m_outOfRange++ == 0) m_firstOutOfRange = static_cast<long double>(seconds);
  packet.seconds = inRange ? static_cast<int64_t>(seconds) : 0;
  packet.microseconds =
      static_cast<int64_t>(static_cast<unsigned __int128>(stamp % units) * 1000000 / units);
  return true;
}

bool CPcapNGReader::Open(CIOWrap* stream, std::string consumed, uint32_t maxRecordBytes) {
  m_stream = stream;
  m_consumed = std::move(consumed);
  m_replayed = 0;
  m_maxRecord = maxRecordBytes;
  m_interfaces.clear();
  m_error.clear();
  m_cutShort = false;
  m_lastSeconds = m_lastMicroseconds = 0;
  m_outOfRange = 0;
  uint32_t first;
  if (m_consumed.size() < sizeof first) return Fail("no section header");
  memcpy(&first, m_consumed.data(), sizeof first);
  if (first != kSectionHeader) return Fail("no section header");
  // Up to the first interface, so that the file's link type is known before its first packet; any block
  // before it but a packet is passed over as Next would.
  for (;;) {
    const Block b = ReadBlock();
    if (b == Block::kEnd) return true;
    if (b == Block::kError) return false;
    if (m_type == kInterfaceBlock) return AddInterface();
    if (m_type == kEnhancedPacketBlock || m_type == kObsoletePacketBlock || m_type == kSimplePacketBlock)
      return Fail("a packet before any interface block");
  }
}

CPcapNGReader::Result CPcapNGReader::Next(Packet& packet) {
  for (;;) {
    const Block b = ReadBlock();
    if (b == Block::kEnd) return Result::kEnd;
    if (b == Block::kError) return Result::kError;
    const unsigned char* p = m_body.data();
    const size_t n = m_body.size();
    bool ok = true;
    bool inRange = true;
    switch (m_type) {
      case kSectionHeader:
        continue;
      case kInterfaceBlock:
        ok = AddInterface();
        if (ok) continue;
        break;
      case kEnhancedPacketBlock:
      case kObsoletePacketBlock: {
        if (n < 20) {
          ok = Fail("a packet block of " + std::to_string(n) + " bytes");
          break;
        }
        const bool enhanced = m_type == kEnhancedPacketBlock;
        const uint32_t interface = enhanced ? U32(p) : U16(p);
        const uint64_t stamp = (uint64_t{U32(p + 4)} << 32) | U32(p + 8);
        const uint32_t stored = U32(p + 12);
        if (stored > n - 20) {
          ok = Fail("a packet of " + std::to_string(stored) + " bytes in a block of " + std::to_string(n));
          break;
        }
        ok = ToPacket(interface, stamp, stored, U32(p + 16), p + 20, true, packet, inRange);
        break;
      }
      case kSimplePacketBlock: {
        if (n < 4) {
          ok = Fail("a simple packet block of " + std::to_string(n) + " bytes");
          break;
        }
        // The block holds at most the first interface's snap length; its length says how much there is.
        const uint32_t wire = U32(p);
        const uint32_t stored = std::min<uint32_t>(wire, static_cast<uint32_t>(n - 4));
        ok = ToPacket(0, 0, stored, wire, p + 4, false, packet, inRange);
        break;
      }
      default:
        continue;  // name resolution, statistics and custom blocks carry no packet
    }
    if (!ok) return Result::kError;
    if (!inRange) continue;
    m_lastSeconds = packet.seconds;
    m_lastMicroseconds = packet.microseconds;
    return Result::kPacket;
  }
}

}  // namespace veltor::packetpipe
