/*
 * Locates IPv4 headers in captured frames and joins the fragments of a datagram into one new
 * Ethernet frame. A caller finds the header with FindIPv4Header, tests it with IsIPv4Fragment and
 * passes fragments to Add, which copies each payload into an entry keyed by source, destination
 * and identification. Entries live in the list m_use, least recently touched first, while m_table
 * maps keys to list positions; the two must always change together. When an entry has no gaps and
 * its last fragment is in, Add writes the rebuilt frame and drops the entry.
 */
#include "engine/capture/IpReassembly.h"

#include <algorithm>
#include <cstring>
#include <oneapi/tbb/scalable_allocator.h>

#include "common/VeltLogger.h"

namespace veltor::packetpipe {

namespace {

constexpr int kLinkRawIp = 12;
constexpr int kLinkRawIpAlt = 101;
constexpr int kLinkLinuxCooked = 113;
constexpr uint16_t kTypeIPv4 = 0x0800;
constexpr uint16_t kTypeVlan = 0x8100;
constexpr uint32_t kMinHeader = 20;

uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void PutBe16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

// One's complement sum over the ten words of the fixed header. Folding has to loop because a fold
// can carry again: 0x2FFFE becomes 0x10000, then 1.
uint16_t HeaderChecksum(const unsigned char* header) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < kMinHeader; i += 2) sum += Be16(header + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

// Returns the header's offset from the start of the frame, or -1 if there is no IPv4 header or its
// 20 fixed bytes were not all captured.
int FindIPv4Header(int linkType, const unsigned char* frame, uint32_t captureLength) {
  uint32_t at;
  if (linkType == kLinkRawIp || linkType == kLinkRawIpAlt) {
    at = 0;
  } else if (linkType == kLinkLinuxCooked) {
    if (captureLength < 16 || Be16(frame + 14) != kTypeIPv4) return -1;
    at = 16;
  } else {
    if (captureLength < 14) return -1;
    const uint16_t type = Be16(frame + 12);
    if (type == kTypeIPv4) {
      at = 14;
    } else if (type == kTypeVlan && captureLength >= 24) {
      // Zero stands for not found, since a tagged header starts at 18 or later. With one tag the
      // inner type is at 16 and the header at 18; with two, at 20 and 22.
      at = 0;
      for (uint32_t tag = 1; tag <= 4 && 14 + 4 * tag <= captureLength; ++tag) {
        const uint16_t inner = Be16(frame + 12 + 4 * tag);
        if (inner == kTypeIPv4) {
          at = 14 + 4 * tag;
          break;
        }
        if (inner != kTypeVlan) return -1;
      }
      if (at == 0) return -1;
    } else {
      return -1;
    }
  }
  // The rest reads the fixed header, so it must have been captured.
  if (captureLength < at + kMinHeader) return -1;
  return static_cast<int>(at);
}

// The mask keeps the more-fragments bit and the 13-bit offset and ignores don't-fragment: 0x4000
// is no fragment, 0x2000 is a first one.
bool IsIPv4Fragment(const unsigned char* ip) {
  return Be16(ip + 2) != 0 && (Be16(ip + 6) & 0x3FFF) != 0;
}

CIpFragmentTable::~CIpFragmentTable() {
  for (Entry& entry : m_use) Free(entry);
}

void CIpFragmentTable::Free(Entry& entry) {
  for (Fragment& f : entry.fragments) scalable_free(f.payload);
  entry.fragments.clear();
}

void CIpFragmentTable::Remove(UseList::iterator entry) {
  Free(*entry);
  // The key is read from the list node, so the table entry has to go before the node does.
  m_table.erase(entry->key);
  m_use.erase(entry);
}

void CIpFragmentTable::Prune() {
  ++m_counters.prunes;
  while (static_cast<int>(m_table.size()) > m_loWater && !m_use.empty()) {
    Remove(m_use.begin());
    ++m_counters.prunedEntries;
  }
  VELTLOG(INFO) << "[IPDEFRAG] IP Reass : Pruned down to " << m_loWater << " from " << m_hiWater;
}

// Needs the fragments sorted by offset. Lengths 1480 and 100 at offsets 0 and 1480 pass; a gap,
// overlap or duplicate fails. It cannot tell whether the tail is missing, hence the separate
// lastSeen.
bool CIpFragmentTable::Whole(const Entry& entry) {
  uint32_t sum = 0;
  for (const Fragment& f : entry.fragments) {
    if (f.offset != sum) return false;
    sum += f.length;
  }
  return true;
}

CIpFragmentTable::Verdict CIpFragmentTable::Add(const unsigned char* frame, uint32_t captureLength,
                                                uint32_t ipOffset, unsigned char** rebuilt,
                                                uint32_t* rebuiltLength) {
  *rebuilt = nullptr;
  *rebuiltLength = 0;
  const unsigned char* ip = frame + ipOffset;
  const uint32_t totalLength = Be16(ip + 2);
  const uint32_t headerLength = 4u * (ip[0] & 0x0F);
  // The payload is copied from the frame: the header must describe bytes that were captured.
  if (headerLength < kMinHeader || totalLength <= headerLength || ipOffset + totalLength > captureLength) {
    return Verdict::kRefused;
  }
  const uint32_t payload = totalLength - headerLength;
  const uint16_t flagsOffset = Be16(ip + 6);
  // Offsets count units of 8 bytes, and the mask removes the flags shifted above bit 15: 0x20B9 *
  // 8 = 0x105C8, masked 0x05C8 = 1480.
  const uint32_t offset = (uint32_t{flagsOffset} * 8) & 0xFFF8;
  const bool more = (flagsOffset & 0x2000) != 0;

  const Key key{Be32(ip + 12), Be32(ip + 16), Be16(ip + 4)};
  UseList::iterator entry;
  if (auto found = m_table.find(key); found != m_table.end()) {
    entry = found->second;
    // Moving the entry to the back marks it as most recently used, and Prune evicts from the
    // front. Splicing keeps the iterator stored in m_table valid.
    m_use.splice(m_use.end(), m_use, entry);
  } else {
    // Pruning precedes the insertion, so the new entry cannot be evicted by its own arrival.
    if (static_cast<int>(m_table.size()) > m_hiWater) Prune();
    entry = m_use.emplace(m_use.end());
    entry->key = key;
    m_table.emplace(key, entry);
  }

  // Duplicates and overlaps stay (the entry then never completes), but within a datagram's bounds.
  if (offset + payload > kMaxPayload || entry->collected + payload > kMaxPayload ||
      entry->fragments.size() >= kMaxFragments) {
    ++m_counters.droppedFragments;
    // An entry without fragments was created by this very call; it must not stay behind and take
    // up room in the table.
    if (entry->fragments.empty()) Remove(entry);
    return Verdict::kDropped;
  }
  auto* copy = static_cast<unsigned char*>(scalable_malloc(payload));
  if (copy == nullptr) {
    ++m_counters.droppedFragments;
    VELTLOG(ERROR) << "[IPDEFRAG] Out of memory for a fragment of " << payload << " bytes";
    if (entry->fragments.empty()) Remove(entry);
    return Verdict::kDropped;
  }
  memcpy(copy, ip + headerLength, payload);
  auto at = std::upper_bound(entry->fragments.begin(), entry->fragments.end(), offset,
                             [](uint32_t o, const Fragment& f) { return o < f.offset; });
  entry->fragments.insert(at, Fragment{offset, payload, copy});
  entry->collected += payload;
  if (!more) entry->lastSeen = true;
  if (!entry->lastSeen || !Whole(*entry)) return Verdict::kTaken;

  // Whole: collected bytes are the payload's length, within kMaxPayload by the bounds above.
  const uint32_t length = kRebuiltHeader + entry->collected;
  auto* out = static_cast<unsigned char*>(scalable_malloc(length));
  if (out == nullptr) {
    VELTLOG(ERROR) << "[IPDEFRAG] Out of memory for a datagram of " << length << " bytes";
    Remove(entry);
    ++m_counters.droppedFragments;
    return Verdict::kDropped;
  }
  memcpy(out, frame, 12);
  PutBe16(out + 12, kTypeIPv4);
  unsigned char* header = out + 14;
  memcpy(header, ip, kMinHeader);
  // Only the fixed header is written, so the header length must say so and the checksum must cover it.
  header[0] = static_cast<unsigned char>((ip[0] & 0xF0) | 5);
  PutBe16(header + 2, static_cast<uint16_t>(entry->collected + kMinHeader));
  // Clears the flags and the offset, so the result no longer counts as a fragment.
  PutBe16(header + 6, 0);
  // The checksum field must be zero while the sum is taken over it.
  PutBe16(header + 10, 0);
  PutBe16(header + 10, HeaderChecksum(header));
  for (const Fragment& f : entry->fragments) memcpy(out + kRebuiltHeader + f.offset, f.payload, f.length);
  // Frees the fragment payloads, so it has to follow the copying. The rebuilt frame comes from
  // scalable_malloc and passes to the caller.
  Remove(entry);
  *rebuilt = out;
  *rebuiltLength = length;
  return Verdict::kComplete;
}

}  // namespace veltor::packetpipe
