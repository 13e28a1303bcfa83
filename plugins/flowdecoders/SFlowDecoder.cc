// The sFlow datagram decoder. A fault throws SFlowDecodeError, so every frame between it and the entry is
// unwound normally; the entry turns it into a result.
#include "plugins/flowdecoders/SFlowDecoder.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

using Sample = _SFSample;

[[noreturn]] void Abandon(const char* message = "") { throw SFlowDecodeError(message); }

[[noreturn]] void Refuse(Sample* s) {
  s->datagramOk = 0;
  Abandon();
}

// Rounds a byte count up to the next multiple of four, so 5 becomes 8 and 8 stays 8. Counts within
// three of the 32-bit maximum wrap to 0, which is why Take bounds the length before it uses the
// rounded value.
uint32_t Round4(uint32_t n) { return (n + 3) & ~3u; }

uint32_t Left(const Sample* s) { return static_cast<uint32_t>(s->datagramEnd - s->cursor); }

uint32_t getData32(Sample* s) {
  // Every multi-byte read comes down to this check or the one in Take, so a short datagram throws
  // before any byte past its end is touched. The bytes are then combined most significant first,
  // which works on any host byte order and any alignment.
  if (Left(s) < 4) Abandon();
  const unsigned char* p = s->cursor;
  s->cursor += 4;
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint64_t readSFlowCounter64(Sample* s) {
  // The high word goes into a local first. With both calls in one expression, C++ would leave
  // their order open and the two halves could be swapped.
  const uint64_t high = getData32(s);
  return high << 32 | getData32(s);
}

// `length` bytes padded to a multiple of four lie within the datagram; returns where they start.
const unsigned char* Take(Sample* s, uint32_t length) {
  // The first test keeps Round4 from wrapping: a length of 0xFFFFFFFF would round to 0 and pass
  // the second test by itself. The second test counts the padding too, so a field whose padding is
  // cut off is also refused.
  if (length > s->datagramSize || Left(s) < Round4(length)) Abandon();
  const unsigned char* at = s->cursor;
  s->cursor += Round4(length);
  return at;
}

// Moving on by exactly the declared length is what lets an unknown record pass the LengthCheck
// that follows in ReadElements, so records with new tags do not cost the rest of the datagram.
void skipSFlowRecord(Sample* s, uint32_t tag, uint32_t length) {
  sf_log("skipping unknown %s: %u len=%u\n", "tag", tag, length);
  Take(s, length);
}

uint32_t readSFlowString(Sample* s, char* buffer, uint32_t size) {
  const uint32_t length = getData32(s);
  const unsigned char* text = Take(s, length);
  // Only what fits is copied, with one byte kept for the terminator, so size must be at least 1.
  // The cursor has already passed the whole string. With a 32-byte buffer and a 40-byte string, 31
  // bytes are kept and 40 is returned, so the result is the length in the datagram and not the
  // length of the stored text.
  const uint32_t kept = length < size - 1 ? length : size - 1;
  std::memcpy(buffer, text, kept);
  buffer[kept] = 0;
  return length;
}

void readSFlowAddress(Sample* s, SFLAddress* address) {
  address->type = getData32(s);
  // Clearing the whole array first leaves no bytes of an earlier, longer address behind a 4-byte
  // IPv4 one.
  std::memset(address->address, 0, sizeof address->address);
  const uint32_t size = address->type == SFLADDRESSTYPE_IP_V4 ? 4 : 16;
  std::memcpy(address->address, Take(s, size), size);
}

// Take moves the cursor by 8 for these 6 bytes, because the field is padded like any other.
void readMAC(Sample* s, unsigned char* out) { std::memcpy(out, Take(s, 6), 6); }

// Reads and drops a block laid out as `layout`: '4' a word, '8' a 64-bit counter, 's' a string, 'm' a MAC.
void Discard(Sample* s, const char* layout) {
  char text[kSFlowTextSize];
  unsigned char mac[6];
  // Each break leaves the switch and not the loop, so the walk ends only at the terminator of the
  // layout or when a read throws. The order of the letters matters where strings occur, since a
  // string's length must be read from its own position.
  for (const char* f = layout; *f; ++f) switch (*f) {
      case '4': getData32(s); break;
      case '8': readSFlowCounter64(s); break;
      case 's': readSFlowString(s, text, sizeof text); break;
      case 'm': readMAC(s, mac); break;
    }
}

// A counted list of `wordsEach`-word entries that must fit in the datagram.
const unsigned char* CountedList(Sample* s, uint32_t* count, uint32_t wordsEach = 1) {
  *count = getData32(s);
  // Bounding the count by division keeps the multiplication on the next line from overflowing 32
  // bits. A 1400-byte datagram allows at most 350 one-word entries; whether they fit in what is
  // left is then up to Take.
  if (*count > s->datagramSize / 4 / wordsEach) Abandon();
  return Take(s, *count * 4 * wordsEach);
}

// Compares the bytes consumed since start with the declared length after padding. A known record
// that is longer or shorter than its reader expects therefore ends the whole decode, while an
// unknown one is skipped.
void LengthCheck(Sample* s, const char* what, const unsigned char* start, uint32_t length) {
  const uint32_t found = static_cast<uint32_t>(s->cursor - start);
  if (found == Round4(length)) return;
  char message[128];
  std::snprintf(message, sizeof message, "%s length error (expected %u, found %u)\n", what, length, found);
  Abandon(message);
}

// A counted list of tagged elements, each of which must use exactly its declared length.
void ReadElements(Sample* s, void (*read)(Sample*, uint32_t tag, uint32_t length), const char* what) {
  const uint32_t count = getData32(s);
  // The count needs no bound of its own: every turn reads at least the 8 bytes of tag and length,
  // so an inflated count runs into the end of the datagram and throws.
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t tag = getData32(s), length = getData32(s);
    const unsigned char* start = s->cursor;
    read(s, tag, length);
    LengthCheck(s, what, start, length);
  }
}

// --- The sampled header ------------------------------------------------------------------------------

void decodeSampledLayer4(Sample* s, const unsigned char* at) {
  const uint32_t offset = static_cast<uint32_t>(at - s->headerBytes);
  // The first test must come before the subtraction, which is unsigned and would wrap to a huge
  // value for an offset past the capture. This is also where an IPv4 header length that points
  // beyond the captured bytes is caught.
  if (offset > s->headerLen || s->headerLen - offset < 8) return;
  switch (s->IPProtocol) {
    case 1:
      s->srcPort = at[0];
      s->dstPort = at[1];
      s->payloadOffset = offset + 2;
      break;
    case 6:
      s->srcPort = uint32_t(at[0]) << 8 | at[1];
      s->dstPort = uint32_t(at[2]) << 8 | at[3];
      // The flags and data offset lie past the 8 bytes checked: a shorter capture gives ports alone.
      if (s->headerLen - offset >= 14) {
        s->TCPFlags = at[13];
        // The upper four bits of byte 12 give the TCP header length in words. With TCP at offset
        // 34 and a byte of 0x50, the payload starts at 34 + 5 * 4 = 54. That can lie past
        // headerLen, so compare the two before reading there.
        s->payloadOffset = offset + (at[12] >> 4) * 4;
      }
      break;
    case 17:
      s->srcPort = uint32_t(at[0]) << 8 | at[1];
      s->dstPort = uint32_t(at[2]) << 8 | at[3];
      s->UDPBytes = uint32_t(at[4]) << 8 | at[5];
      s->payloadOffset = offset + 8;
      break;
    default:
      s->payloadOffset = offset;
  }
}

void DecodeIPv4(Sample* s) {
  if (s->ipv4Offset > s->headerLen || s->headerLen - s->ipv4Offset < 20) return;
  const unsigned char* ip = s->headerBytes + s->ipv4Offset;
  s->srcIP.type = s->dstIP.type = SFLADDRESSTYPE_IP_V4;
  std::memcpy(s->srcIP.address, ip + 12, 4);
  std::memcpy(s->dstIP.address, ip + 16, 4);
  s->IPProtocol = ip[9];
  s->IPTOS = ip[1];
  s->IPTTL = ip[8];
  // The mask drops the three flag bits and leaves the 13-bit fragment offset, which counts units
  // of 8 bytes.
  s->IPFragmentOffset = (uint32_t(ip[6]) << 8 | ip[7]) & 0x1FFF;
  // Later fragments carry no transport header, so their first bytes must not be read as ports. The
  // addresses and protocol set above remain valid.
  if (s->IPFragmentOffset) return;
  // The low four bits of the first byte give the header length in words: 0x45 means 20 bytes, 0x46
  // means 24 with one word of options.
  decodeSampledLayer4(s, ip + (ip[0] & 0x0F) * 4);
}

void DecodeIPv6(Sample* s) {
  // The fixed header must lie within the capture.
  if (s->ipv6Offset > s->headerLen || s->headerLen - s->ipv6Offset < 40) return;
  const unsigned char* ip = s->headerBytes + s->ipv6Offset;
  const unsigned char* end = s->headerBytes + s->headerLen;
  if ((ip[0] >> 4) != 6) {
    sf_log("header decode error: unexpected IP version: %d\n", ip[0] >> 4);
    return;
  }
  s->IPTOS = ip[0] & 0x0F;
  s->IPTTL = ip[7];
  s->srcIP.type = s->dstIP.type = SFLADDRESSTYPE_IP_V6;
  std::memcpy(s->srcIP.address, ip + 8, 16);
  std::memcpy(s->dstIP.address, ip + 24, 16);
  uint32_t next = ip[6];
  const unsigned char* p = ip + 40;
  // Walks the extension headers until a protocol outside this set turns up. Each step advances by
  // at least 8 bytes, so the loop ends within the capture. A chain that is cut short returns with
  // the addresses set but without IPProtocol or ports.
  while (next == 0 || next == 43 || next == 44 || next == 51 || next == 60) {
    if (end - p < 8) return;
    // The length field differs by header type. A fragment header (44) is a fixed 8 bytes, an
    // authentication header (51) counts words minus two, and the others count 8-byte units beyond
    // the first. A length byte of 4 thus gives 24 bytes for type 51 and 40 for type 0.
    const uint32_t length = next == 44 ? 8 : next == 51 ? (p[1] + 2u) * 4 : (p[1] + 1u) * 8;
    next = p[0];
    if (static_cast<uint32_t>(end - p) < length) return;
    p += length;
  }
  s->IPProtocol = next;
  decodeSampledLayer4(s, p);
}

void DecodeEthernet(Sample* s) {
  // A flow sample can hold more than one header record. Clearing both flags before the early
  // returns keeps a frame that is not IP from being decoded with the offsets of an earlier record.
  s->ipv4Found = s->ipv6Found = 0;
  if (s->headerLen < 14) return;
  const unsigned char* start = s->headerBytes;
  const unsigned char* end = start + s->headerLen;
  std::memcpy(s->ethernet_dst, start, 6);
  std::memcpy(s->ethernet_src, start + 6, 6);
  const unsigned char* p = start + 12;
  uint32_t type = uint32_t(p[0]) << 8 | p[1];
  p += 2;
  if (type == 0x8100) {
    if (end - p < 4) return;
    // The low 12 bits of the tag are the VLAN number; the priority bits above them are dropped.
    // The real type follows the tag, so both type and p move on before the tests below.
    s->in_vlan = (uint32_t(p[0]) << 8 | p[1]) & 0x0FFF;
    type = uint32_t(p[2]) << 8 | p[3];
    p += 4;
  }
  // At most 26 bytes are read up to the IP header below, all within the 34.
  if (s->headerLen < 34) return;
  if (type == 0x0600) {
    const uint32_t length = uint32_t(p[2]) << 8 | p[3];
    if (!(p[0] == 0xFF && p[1] == 0xFF && length >= 30 && length <= 576)) s->ethernet_type = 1536;
    return;
  }
  if ((type == 0x0200 || type == 0x0201) && p[0] == 0xFF) return;
  // Values up to 1500 are an 802.3 payload length and not a type, so the type has to be found in
  // the LLC header that follows.
  if (type <= 1500) {
    if (p[0] == 0xAA && p[1] == 0xAA && p[2] == 0x03) {
      // The three bytes after AA AA 03 are the organisation code. Only when it is zero are the
      // next two bytes an EtherType.
      if (p[3] || p[4] || p[5]) return;
      type = uint32_t(p[6]) << 8 | p[7];
      p += 8;
    } else if (p[0] == 0x06 && p[1] == 0x06 && (p[2] & 0x01)) {
      type = 0x0800;
      p += 3;
    } else {
      return;
    }
  }
  s->ethernet_type = type;
  // The room left must be tested again despite the 34-byte minimum. After a VLAN tag and a SNAP
  // header p is at byte 26, so a 34-byte capture leaves only 8 bytes. For IPv6 one byte is enough
  // here, because DecodeIPv6 checks its own 40.
  if (type == 0x0800 && end - p >= 20 && (p[0] >> 4) == 4 && (p[0] & 0x0F) >= 5) {
    s->ipv4Found = 1;
    s->ipv4Offset = static_cast<uint32_t>(p - start);
  } else if (type == 0x86DD && p < end && (p[0] >> 4) == 6) {
    s->ipv6Found = 1;
    s->ipv6Offset = static_cast<uint32_t>(p - start);
  }
}

void Decode80211(Sample* s) {
  s->ipv4Found = s->ipv6Found = 0;
  if (s->headerLen < 24) return;
  const unsigned char* h = s->headerBytes;
  if (((h[0] >> 2) & 0x03) != 2) return;  // data frames only
  const bool toDS = h[1] & 0x01, fromDS = h[1] & 0x02;
  // Which address field holds the source depends on the two direction bits: the second address
  // when the frame does not come from the distribution system, the third when it only comes from
  // it, and the fourth when both bits are set. The fourth lies past the 24 bytes checked, hence
  // the test for 30; without it ethernet_src is left as it was.
  const unsigned char* source = !fromDS ? h + 10 : !toDS ? h + 16 : s->headerLen >= 30 ? h + 24 : nullptr;
  if (source) std::memcpy(s->ethernet_src, source, 6);
  std::memcpy(s->ethernet_dst, toDS ? h + 16 : h + 4, 6);
}

void readSampledHeaderRecord(Sample* s) {
  s->headerProtocol = getData32(s);
  s->sampledPacketSize = getData32(s);
  if (s->datagramVersion > 4) s->strippedBytes = getData32(s);
  s->headerLen = getData32(s);
  // headerBytes points into the caller's datagram and is not a copy, so it is valid only as long
  // as that buffer. The offsets set by the decoders below are relative to it.
  s->headerBytes = Take(s, s->headerLen);
  switch (s->headerProtocol) {
    case 1:
      DecodeEthernet(s);
      break;
    case 11:
      s->ipv4Found = s->headerLen >= 20;
      s->ipv4Offset = 0;
      break;
    case 12:
      // No length test is needed at this point, since DecodeIPv6 returns by itself when fewer than
      // 40 bytes were captured.
      s->ipv6Found = 1;
      s->ipv6Offset = 0;
      break;
    case 15:
      Decode80211(s);
      break;
    default:
      if (s->headerProtocol == 0 || s->headerProtocol > 17)
        sf_log("undefined headerProtocol = %d\n", s->headerProtocol);
  }
  if (s->ipv4Found) DecodeIPv4(s);
  if (s->ipv6Found) DecodeIPv6(s);
}

// --- Flow records ------------------------------------------------------------------------------------

// The sampled IPv4 (32 bytes) and IPv6 (56 bytes) records differ in their addresses and last word alone.
void ReadSampledIPRecord(Sample* s, bool v6) {
  const uint32_t size = v6 ? 16 : 4;
  // There is no captured packet here, so the header fields are pointed at the record itself. Its
  // size is fixed: two words, two addresses and four words give 8 + 8 + 16 = 32 bytes for IPv4 and
  // 8 + 32 + 16 = 56 for IPv6.
  s->headerBytes = s->cursor;
  s->headerLen = v6 ? 56 : 32;
  s->sampledPacketSize = getData32(s);
  s->IPProtocol = getData32(s);
  s->srcIP.type = s->dstIP.type = v6 ? SFLADDRESSTYPE_IP_V6 : SFLADDRESSTYPE_IP_V4;
  std::memcpy(s->srcIP.address, Take(s, size), size);
  std::memcpy(s->dstIP.address, Take(s, size), size);
  s->srcPort = getData32(s);
  s->dstPort = getData32(s);
  const uint32_t flags = getData32(s);
  // The flags word is read for every protocol to keep the cursor in step, but stored only for TCP.
  if (s->IPProtocol == 6) s->TCPFlags = flags;
  const uint32_t last = getData32(s);
  if (v6)
    sf_log("IPPriority %u\n", last);
  else
    s->IPTOS = last;
}

void readSampledIPv4Record(Sample* s) { ReadSampledIPRecord(s, false); }
void readSampledIPv6Record(Sample* s) { ReadSampledIPRecord(s, true); }

void readExtendedSwitchRecord(Sample* s) {
  s->in_vlan = getData32(s);
  s->in_priority = getData32(s);
  s->out_vlan = getData32(s);
  s->out_priority = getData32(s);
  s->extendedFlags |= SASAMPLE_EXTENDED_DATA_SWITCH;
}

void readExtendedRouterRecord(Sample* s) {
  readSFlowAddress(s, &s->nextHop);
  s->srcSubnetMask = getData32(s);
  s->dstSubnetMask = getData32(s);
  s->extendedFlags |= SASAMPLE_EXTENDED_DATA_ROUTER;
}

// Fills the AS fields from a path whose layout depends on the version. The path and community
// pointers refer to the datagram itself, so their entries are still in network byte order and must
// be read bytewise, as read32 does.
void readExtendedGatewayRecord(Sample* s) {
  if (s->datagramVersion >= 5) readSFlowAddress(s, &s->bgp_nexthop);
  s->my_as = getData32(s);
  s->src_as = getData32(s);
  s->src_peer_as = getData32(s);
  s->dst_peer_as = s->dst_as = 0;
  auto read32 = [](const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  };
  if (s->datagramVersion == 2) {
    // A flat list of AS numbers.
    s->dst_as_path = CountedList(s, &s->dst_as_path_len);
    if (s->dst_as_path_len) {
      s->dst_peer_as = read32(s->dst_as_path);
      s->dst_as = read32(s->dst_as_path + 4 * (s->dst_as_path_len - 1));
    }
  } else {
    const uint32_t segments = getData32(s);
    // Each segment takes at least 8 bytes, its type and its count, so more segments than this
    // cannot fit.
    if (segments > s->datagramSize / 8) Abandon();
    s->dst_as_path = s->cursor;
    // Here the length counts segments, and the path is a run of type, count and AS numbers. In
    // version 2 it counts the AS numbers of a flat list, so a reader of these fields has to look
    // at datagramVersion first.
    s->dst_as_path_len = segments;
    for (uint32_t i = 0; i < segments; ++i) {
      // The read inside the argument list moves the cursor past the segment type. Dropping this
      // call, or making sf_log a macro that discards its arguments, would put every later field
      // one word out.
      sf_log("dst_as_seg_type %u\n", getData32(s));
      uint32_t count = 0;
      const unsigned char* path = CountedList(s, &count);
      if (!count) continue;
      // The peer is the first AS of the first segment and the destination the last AS of the last
      // one. Segments {64500, 64501} and {64510} give dst_peer_as 64500 and dst_as 64510. If the
      // segment concerned is empty, the value stays 0.
      if (i == 0) s->dst_peer_as = read32(path);
      if (i == segments - 1) s->dst_as = read32(path + 4 * (count - 1));
    }
    s->communities = CountedList(s, &s->communities_len);
    s->localpref = getData32(s);
  }
  s->extendedFlags |= SASAMPLE_EXTENDED_DATA_GATEWAY;
}

void readExtendedUserRecord(Sample* s) {
  if (s->datagramVersion >= 5) s->src_user_charset = getData32(s);
  s->src_user_len = readSFlowString(s, s->src_user, sizeof s->src_user);
  if (s->datagramVersion >= 5) s->dst_user_charset = getData32(s);
  s->dst_user_len = readSFlowString(s, s->dst_user, sizeof s->dst_user);
  s->extendedFlags |= SASAMPLE_EXTENDED_DATA_USER;
}

void readExtendedUrlRecord(Sample* s) {
  s->url_direction = getData32(s);
  s->url_len = readSFlowString(s, s->url, sizeof s->url);
  if (s->datagramVersion >= 5) s->host_len = readSFlowString(s, s->host, sizeof s->host);
  s->extendedFlags |= SASAMPLE_EXTENDED_DATA_URL;
}

void readMplsLabelStack(Sample* s) {
  uint32_t count = 0;
  // Only the cursor movement matters; the labels and their count are dropped.
  CountedList(s, &count);
}

void readMemcacheFlowRecord(Sample* s) {
  getData32(s);  // protocol
  getData32(s);  // command
  // Each key character can grow to three, as %XX, so the second buffer is sized for the worst case
  // URLEncode insists on.
  char key[kSFlowTextSize], encoded[3 * kSFlowTextSize + 1];
  readSFlowString(s, key, sizeof key);
  sf_log("memcache_op_key %s\n", URLEncode(key, encoded, sizeof encoded));
  Discard(s, "48444");  // keys, value bytes, duration, status
}

void readHttpFlowRecord(Sample* s) { Discard(s, "44sssssss8844"); }

void readFlowRecord(Sample* s, uint32_t tag, uint32_t length) {
  char text[100];
  switch (tag) {
    case 1: readSampledHeaderRecord(s); break;
    case 2:
      s->ethernet_len = getData32(s);
      readMAC(s, s->ethernet_src);
      readMAC(s, s->ethernet_dst);
      s->ethernet_type = getData32(s);
      break;
    case 3: readSampledIPv4Record(s); break;
    case 4: readSampledIPv6Record(s); break;
    case 1001: readExtendedSwitchRecord(s); break;
    case 1002: readExtendedRouterRecord(s); break;
    case 1003: readExtendedGatewayRecord(s); break;
    case 1004: readExtendedUserRecord(s); break;
    case 1005: readExtendedUrlRecord(s); break;
    case 1006:
      readSFlowAddress(s, &s->mpls_nexthop);
      // Two stacks follow the next hop, and both must be consumed for the record to match its
      // declared length.
      readMplsLabelStack(s);
      readMplsLabelStack(s);
      s->extendedFlags |= SASAMPLE_EXTENDED_DATA_MPLS;
      break;
    case 1007:
      readSFlowAddress(s, &s->nat_src);
      readSFlowAddress(s, &s->nat_dst);
      s->extendedFlags |= SASAMPLE_EXTENDED_DATA_NAT;
      break;
    case 1008:
    case 1009:
      readSFlowString(s, text, sizeof text);
      Discard(s, "44");
      s->extendedFlags |= tag == 1008 ? SASAMPLE_EXTENDED_DATA_MPLS_TUNNEL : SASAMPLE_EXTENDED_DATA_MPLS_VC;
      break;
    case 1010:
      readSFlowString(s, text, sizeof text);
      getData32(s);
      s->extendedFlags |= SASAMPLE_EXTENDED_DATA_MPLS_FTN;
      break;
    case 1011:
      getData32(s);
      s->extendedFlags |= SASAMPLE_EXTENDED_DATA_MPLS_LDP_FEC;
      break;
    case 1012:
      readMplsLabelStack(s);
      s->extendedFlags |= SASAMPLE_EXTENDED_DATA_VLAN_TUNNEL;
      break;
    case 1013:
      getData32(s);  // cipher suite
      readSampledHeaderRecord(s);
      break;
    case 1014: Discard(s, "sm4484444"); break;   // SSID, BSSID, version, channel, speed, RSNI, RCPI, duration
    case 1015: Discard(s, "sm44444484"); break;  // SSID, BSSID, version, transmissions, durations, channel, ...
    case 2100:
    case 2101: {
      const uint32_t size = tag == 2100 ? 4 : 16;
      getData32(s);  // protocol
      s->srcIP.type = s->dstIP.type = tag == 2100 ? SFLADDRESSTYPE_IP_V4 : SFLADDRESSTYPE_IP_V6;
      std::memcpy(s->srcIP.address, Take(s, size), size);
      std::memcpy(s->dstIP.address, Take(s, size), size);
      // The ports of a socket record are passed over, so srcPort and dstPort are not changed by
      // it.
      Discard(s, "44");  // ports
      break;
    }
    case 2200: readMemcacheFlowRecord(s); break;
    case 2201: readHttpFlowRecord(s); break;
    default: skipSFlowRecord(s, tag, length);
  }
}

void SourceId(Sample* s, bool expanded) {
  if (expanded) {
    s->ds_class = getData32(s);
    s->ds_index = getData32(s);
  } else {
    const uint32_t id = getData32(s);
    // The compact form packs both values into one word, class in the top 8 bits and index in the
    // lower 24: 0x02000005 gives class 2, index 5. The expanded form has a full word for each.
    s->ds_class = id >> 24;
    s->ds_index = id & 0x00FFFFFF;
  }
}

void readSFlowFlowSample(Sample* s, bool expanded) {
  const uint32_t length = getData32(s);
  const unsigned char* start = s->cursor;
  s->sampleSequenceNo = getData32(s);
  SourceId(s, expanded);
  s->meanSkipCount = getData32(s);
  s->samplePool = getData32(s);
  s->dropEvents = getData32(s);
  if (expanded) {
    s->inputPortFormat = getData32(s);
    s->inputPort = getData32(s);
    s->outputPortFormat = getData32(s);
    s->outputPort = getData32(s);
  } else {
    const uint32_t in = getData32(s), out = getData32(s);
    // The top two bits are the port format and the lower 30 the port: 0x40000007 gives format 1,
    // port 7. The expanded form above sends them as separate words.
    s->inputPortFormat = in >> 30;
    s->inputPort = in & 0x3FFFFFFF;
    s->outputPortFormat = out >> 30;
    s->outputPort = out & 0x3FFFFFFF;
  }
  ReadElements(s, readFlowRecord, "flow_sample_element");
  // The elements have each been checked against their own length; this checks that together with
  // the fixed fields they fill the sample exactly.
  LengthCheck(s, "flow_sample", start, length);
}

// --- Counters ----------------------------------------------------------------------------------------

void readGenericInterfaceCounters(Sample* s) {
  s->ifIndex = getData32(s);
  s->networkType = getData32(s);
  s->ifSpeed = readSFlowCounter64(s);
  s->ifDirection = getData32(s);
  s->ifStatus = getData32(s);
  s->ifInOctets = readSFlowCounter64(s);
  s->ifInUcastPkts = getData32(s);
  s->ifInMulticastPkts = getData32(s);
  s->ifInBroadcastPkts = getData32(s);
  s->ifInDiscards = getData32(s);
  s->ifInErrors = getData32(s);
  s->ifInUnknownProtos = getData32(s);
  s->ifOutOctets = readSFlowCounter64(s);
  s->ifOutUcastPkts = getData32(s);
  s->ifOutMulticastPkts = getData32(s);
  s->ifOutBroadcastPkts = getData32(s);
  s->ifOutDiscards = getData32(s);
  s->ifOutErrors = getData32(s);
  s->ifPromiscuousMode = getData32(s);
}

void readEthernetCounters(Sample* s) { Discard(s, "4444444444444"); }
void readTokenRingCounters(Sample* s) { Discard(s, "444444444444444444"); }
void read100BaseVGCounters(Sample* s) { Discard(s, "48484444484888"); }
void readVlanCounters(Sample* s) {
  s->in_vlan = getData32(s);
  // One 64-bit counter and four words follow the VLAN number, 28 bytes in all with it.
  Discard(s, "84444");
}

void readHostDescr(Sample* s) {
  char text[64];
  readSFlowString(s, text, sizeof text);  // host name
  Take(s, 16);                            // UUID
  Discard(s, "44");                       // machine type, OS name
  readSFlowString(s, text, 32);           // OS release
}

void readHostAdapters(Sample* s) {
  const uint32_t adapters = getData32(s);
  // An adapter takes at least 8 bytes and a padded MAC exactly 8, so the same bound serves both
  // counts. For the MAC count it also keeps 8 * macs from overflowing.
  if (adapters > s->datagramSize / 8) Abandon();
  for (uint32_t i = 0; i < adapters; ++i) {
    getData32(s);  // interface index
    const uint32_t macs = getData32(s);
    if (macs > s->datagramSize / 8) Abandon();
    Take(s, 8 * macs);
  }
}

void readCounterBlock(Sample* s, uint32_t tag, uint32_t length) {
  switch (tag) {
    case 1: readGenericInterfaceCounters(s); break;
    case 2: readEthernetCounters(s); break;
    case 3: readTokenRingCounters(s); break;
    case 4: read100BaseVGCounters(s); break;
    case 5: readVlanCounters(s); break;
    case 6: Discard(s, "44444444444444444444"); break;
    case 1001:
      // These calls are reads as well as log lines: each consumes one word, so they must stay, and
      // stay ahead of the two memory counters.
      sf_log_percentage(s, "5s_cpu");
      sf_log_percentage(s, "1m_cpu");
      sf_log_percentage(s, "5m_cpu");
      Discard(s, "88");
      break;
    case 1002: Discard(s, "444"); break;
    case 2000: readHostDescr(s); break;
    case 2001: readHostAdapters(s); break;
    case 2002: Discard(s, "44"); break;
    case 2003:
      // The base block is 17 words, 68 bytes. The declared length decides whether three more are
      // read, which makes 80; LengthCheck refuses any length that matches neither.
      Discard(s, "44444444444444444");
      // Newer agents add steal, guest and guest-nice times.
      if (length >= 80) Discard(s, "444");
      break;
    case 2004: Discard(s, "88888884444"); break;
    case 2005: Discard(s, "884484448"); break;
    case 2006:
    case 2104: Discard(s, "84448444"); break;
    case 2100: Discard(s, "44884"); break;
    case 2101: Discard(s, "444"); break;
    case 2102: Discard(s, "88"); break;
    case 2103: Discard(s, "888484844"); break;
    case 2200: Discard(s, "4444444444444444444444888444484444"); break;
    case 2201: Discard(s, "444444444444444"); break;
    default: skipSFlowRecord(s, tag, length);
  }
}

void readSFlowCountersSample(Sample* s, bool expanded) {
  const uint32_t length = getData32(s);
  const unsigned char* start = s->cursor;
  s->sampleSequenceNo = getData32(s);
  SourceId(s, expanded);
  ReadElements(s, readCounterBlock, "counters_sample_element");
  LengthCheck(s, "counters_sample", start, length);
}

// --- Versions 2 and 4 --------------------------------------------------------------------------------

void readFlowSample_v2v4(Sample* s) {
  s->sampleSequenceNo = getData32(s);
  SourceId(s, false);
  s->meanSkipCount = getData32(s);
  s->samplePool = getData32(s);
  s->dropEvents = getData32(s);
  // Ports are stored as whole words here, without the split into format and port done for version
  // 5.
  s->inputPort = getData32(s);
  s->outputPort = getData32(s);
  s->packetDataType = getData32(s);
  switch (s->packetDataType) {
    case 1: readSampledHeaderRecord(s); break;
    case 2:
      readSampledIPv4Record(s);
      s->gotIPV4Struct = 1;
      break;
    case 3:
      readSampledIPv6Record(s);
      s->gotIPV6Struct = 1;
      break;
    // These versions send no length with a record, so an unknown type cannot be stepped over:
    // nothing tells where the next field starts. The same holds for the extended records below.
    default: Refuse(s);
  }
  s->extendedFlags = 0;
  s->num_extended = getData32(s);
  for (uint32_t i = 0; i < s->num_extended; ++i) switch (getData32(s)) {
      case 1: readExtendedSwitchRecord(s); break;
      case 2: readExtendedRouterRecord(s); break;
      case 3: readExtendedGatewayRecord(s); break;
      case 4: readExtendedUserRecord(s); break;
      case 5: readExtendedUrlRecord(s); break;
      default: Refuse(s);
    }
}

void readCountersSample_v2v4(Sample* s) {
  s->sampleSequenceNo = getData32(s);
  SourceId(s, false);
  s->statsSamplingInterval = getData32(s);
  s->counterBlockVersion = getData32(s);
  const uint32_t version = s->counterBlockVersion;
  if (version == 0 || version > 7) Refuse(s);
  // VLAN counters come without the generic interface block; versions 1 to 6 all start with it, and
  // 2, 3 and 5 add a block of their own.
  if (version == 7) return readVlanCounters(s);
  readGenericInterfaceCounters(s);
  if (version == 2) readEthernetCounters(s);
  if (version == 3) readTokenRingCounters(s);
  if (version == 5) read100BaseVGCounters(s);
}

}  // namespace

extern "C" {

// Needs cursor, datagramEnd and datagramSize set up beforehand, and reports failure by throwing
// SFlowDecodeError, so a direct caller has to catch it as DecodeSFlowDatagram does.
void readSFlowDatagram(void* context, SFlowSampleCallback callback, _SFSample* s) {
  s->datagramVersion = getData32(s);
  if (s->datagramVersion != 2 && s->datagramVersion != 4 && s->datagramVersion != 5) Refuse(s);
  readSFlowAddress(s, &s->agent);
  if (s->datagramVersion == 5) s->agentSubId = getData32(s);
  s->packetSequenceNo = getData32(s);
  s->sysUpTime = getData32(s);
  const uint32_t samples = getData32(s);
  for (uint32_t i = 0; i < samples; ++i) {
    // Tested separately so that a datagram ending between two samples gets a message with the
    // counts; one that ends inside a sample fails in the reads instead.
    if (s->cursor >= s->datagramEnd) {
      char message[96];
      std::snprintf(message, sizeof message, "unexpected end of datagram after sample %u of %u\n", i, samples);
      Abandon(message);
    }
    // Resets the base part of the sample so values from the previous one do not show up in the
    // next callback. Anything that must last for the whole datagram, such as the cursor, its end
    // and the version, has to be declared outside SFSampleFields.
    static_cast<SFSampleFields&>(*s) = SFSampleFields{};
    s->sampleType = getData32(s);
    if (s->datagramVersion == 5) {
      switch (s->sampleType) {
        case SFLFLOW_SAMPLE: readSFlowFlowSample(s, false); break;
        case SFLFLOW_SAMPLE_EXPANDED: readSFlowFlowSample(s, true); break;
        case SFLCOUNTERS_SAMPLE: readSFlowCountersSample(s, false); break;
        case SFLCOUNTERS_SAMPLE_EXPANDED: readSFlowCountersSample(s, true); break;
        default: skipSFlowRecord(s, s->sampleType, getData32(s));
      }
    } else if (s->sampleType == SFLFLOW_SAMPLE) {
      readFlowSample_v2v4(s);
    } else if (s->sampleType == SFLCOUNTERS_SAMPLE) {
      readCountersSample_v2v4(s);
    } else {
      Refuse(s);
    }
    // Called once per sample as soon as it is decoded, including version 5 samples of unknown type
    // that were skipped. A fault in a later sample does not take back the calls already made.
    callback(context, s);
  }
}

// For callers that need no result: both the return value and the message of DecodeSFlowDatagram
// are dropped.
void parseSFlowCallback(void* context, SFlowSampleCallback callback, const unsigned char* buffer, uint32_t length) {
  std::string ignored;
  DecodeSFlowDatagram(context, callback, buffer, length, &ignored);
}

char* IP_to_a(uint32_t address, char* buffer) {
  const auto* b = reinterpret_cast<const unsigned char*>(&address);
  std::snprintf(buffer, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buffer;
}

int printHex(const unsigned char* bytes, int count, char* buffer, int bufferSize, int marker, int bytesPerLine) {
  static const char kHex[] = "0123456789ABCDEF";
  int n = 0;
  // One turn writes at most 7 characters: marker 4, digits 2, separator 1. Asking for 10 free
  // leaves room for the terminator, and output that does not fit is cut at a whole byte. Bytes 0A
  // 1B 2C with marker 1 and 16 per line give "0A-<*>-1B-2C" and return 12. bytesPerLine must not
  // be zero.
  for (int i = 0; i < count && bufferSize - n >= 10; ++i) {
    if (marker > 0 && i == marker) {
      std::memcpy(buffer + n, "<*>-", 4);
      n += 4;
    }
    buffer[n++] = kHex[bytes[i] >> 4];
    buffer[n++] = kHex[bytes[i] & 0x0F];
    if (i > 0 && i % bytesPerLine == 0)
      buffer[n++] = '\n';
    else if (i < count - 1)
      buffer[n++] = '-';
  }
  if (bufferSize > 0) buffer[n < bufferSize ? n : bufferSize - 1] = 0;
  return n;
}

const char* URLEncode(const char* text, char* buffer, int bufferSize) {
  const size_t length = std::strlen(text);
  // On too small a buffer the result is a fixed text and the buffer is left unwritten, so callers
  // must use the returned pointer and not the buffer.
  if (bufferSize < 0 || static_cast<size_t>(bufferSize) < 3 * length + 1) return "URLEncode: not enough space";
  static const char kHex[] = "0123456789ABCDEF";
  char* out = buffer;
  // The unsigned type matters: isalnum and isspace are undefined for negative values, which bytes
  // above 0x7F would be where char is signed. As an example, "a b/c" becomes "a+b%2Fc".
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (std::isalnum(*p)) {
      *out++ = static_cast<char>(*p);
    } else if (std::isspace(*p)) {
      *out++ = '+';
    } else {
      *out++ = '%';
      *out++ = kHex[*p >> 4];
      *out++ = kHex[*p & 0x0F];
    }
  }
  *out = 0;
  return buffer;
}

void sf_log_percentage(_SFSample* sample, const char* label) {
  const uint32_t hundredths = getData32(sample);
  // All bits set means the agent has no value. Otherwise the word is in hundredths of a percent,
  // so 1250 is logged as 12.5.
  if (hundredths == 0xFFFFFFFF)
    sf_log("%s unknown\n", label);
  else
    sf_log("%s %.1f\n", label, hundredths / 100.0);
}

// Prints nothing, but as a real function it still has its arguments evaluated, and some callers
// read from the datagram in them.
void sf_log(const char*, ...) {}

}  // extern "C"

// Returns true when every sample was decoded. On false, message holds the reason and must not be
// null, and the callback may already have run for earlier samples. The sample lives on this stack
// frame and points into buffer, so a callback has to copy whatever it wants to keep.
bool DecodeSFlowDatagram(void* context, SFlowSampleCallback callback, const unsigned char* buffer, uint32_t length,
                         std::string* message) {
  _SFSample sample{};
  sample.datagram = sample.cursor = buffer;
  sample.datagramSize = length;
  sample.datagramEnd = buffer + length;
  sample.datagramOk = 1;
  // Only decode faults are turned into a result; another exception, such as one thrown by the
  // callback, passes on to the caller.
  try {
    readSFlowDatagram(context, callback, &sample);
    return true;
  } catch (const SFlowDecodeError& e) {
    *message = e.what();
    return false;
  }
}
