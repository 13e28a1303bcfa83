#pragma once
// IPv4 fragment reassembly: the fragment table that the reassembly stage keeps between slabs. Entries are
// keyed by (source, destination, identification), live until their datagram completes or a prune drops
// them (least recently used first, from above the high water mark down to the low one), and hold a copy of
// each fragment's payload. There is no time-out. The table belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <tuple>
#include <vector>

namespace veltor::packetpipe {

// Offset of the IPv4 header in a frame of `linkType` (raw IP, Linux cooked, or Ethernet with up to four
// 802.1Q tags), or -1 when the frame carries none that is whole in the captured bytes.
int FindIPv4Header(int linkType, const unsigned char* frame, uint32_t captureLength);

// Whether the IPv4 header at `ip` is a fragment (more-fragments flag or an offset); false for a total length
// of 0.
bool IsIPv4Fragment(const unsigned char* ip);

class CIpFragmentTable {
 public:
  // A datagram cannot be longer than 65535 bytes, header included.
  static constexpr uint32_t kMaxPayload = 65535 - 20;
  // Fragments an entry may hold; beyond it (duplicates, overlaps) fragments are dropped.
  static constexpr uint32_t kMaxFragments = 2048;
  // The rebuilt frame: 12 bytes of addresses, the type 0x0800, a 20-byte header, the payload.
  static constexpr uint32_t kRebuiltHeader = 34;

  enum class Verdict {
    kTaken,     // kept in its entry; the datagram is not complete yet
    kComplete,  // completed a datagram: `rebuilt` holds it
    kRefused,   // a header that does not describe its bytes (no payload, past the captured bytes)
    kDropped,   // past the datagram's bounds or its entry's fragment bound: not kept
  };

  struct Counters {
    uint64_t prunes = 0;
    uint64_t droppedFragments = 0;  // kDropped answers
    uint64_t prunedEntries = 0;     // entries a prune removed
  };

  CIpFragmentTable(int hiWater, int loWater) : m_hiWater(hiWater), m_loWater(loWater) {}
  ~CIpFragmentTable();
  CIpFragmentTable(const CIpFragmentTable&) = delete;
  CIpFragmentTable& operator=(const CIpFragmentTable&) = delete;

  // Takes the fragment whose IPv4 header starts at `frame + ipOffset` (the frame has `captureLength`
  // bytes). On kComplete, `rebuilt` is a new Ethernet frame of `rebuiltLength` bytes from
  // scalable_malloc that the caller owns: the first 12 bytes of `frame`, the type 0x0800, the
  // completing fragment's header made whole (length, no fragment bits, IHL 5, its checksum) and the payload.
  Verdict Add(const unsigned char* frame, uint32_t captureLength, uint32_t ipOffset, unsigned char** rebuilt,
              uint32_t* rebuiltLength);

  size_t Size() const { return m_table.size(); }
  const Counters& Stats() const { return m_counters; }

 private:
  using Key = std::tuple<uint32_t, uint32_t, uint16_t>;
  struct Fragment {
    uint32_t offset;
    uint32_t length;
    unsigned char* payload;
  };
  struct Entry {
    Key key;
    uint32_t collected = 0;
    bool lastSeen = false;
    std::vector<Fragment> fragments;  // by offset; equal offsets in arrival order
  };
  using UseList = std::list<Entry>;

  static void Free(Entry& entry);
  void Remove(UseList::iterator entry);
  void Prune();
  // True when the fragments cover 0 .. collected exactly once.
  static bool Whole(const Entry& entry);

  int m_hiWater;
  int m_loWater;
  UseList m_use;  // least recently used first
  std::map<Key, UseList::iterator> m_table;
  Counters m_counters;
};

}  // namespace veltor::packetpipe
