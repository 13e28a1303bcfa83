#pragma once
// Room for the captured bytes of one slab's datagrams: a capture stage takes each packet's bytes from it, and
// the bytes live until the slab is begun again, as long as the datagrams that point at them. Chunks are kept
// from slab to slab, so that a capture stage that reads packets into it neither allocates nor frees per
// packet, nor touches memory that another core freed last. One thread at a time (the slab's); no locks.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veltor::packetpipe {

class CPacketArena {
 public:
  // Bytes of a chunk; a longer packet gets a chunk of its own size.
  static constexpr size_t kChunkBytes = size_t{256} << 10;
  // What Reset keeps: chunks beyond this many bytes (a slab of very long frames) go back to the allocator.
  static constexpr size_t kKeptBytes = size_t{4} << 20;

  CPacketArena() = default;
  ~CPacketArena();
  CPacketArena(const CPacketArena&) = delete;
  CPacketArena& operator=(const CPacketArena&) = delete;

  // Room for `length` bytes (16-byte aligned, at least one byte), valid until Reset; null when memory ran out.
  unsigned char* Take(uint32_t length) {
    const size_t need = Rounded(length);
    if (m_chunk < m_chunks.size() && m_used + need <= m_chunks[m_chunk].size) {
      unsigned char* at = m_chunks[m_chunk].bytes + m_used;
      m_last = m_used;
      m_used += need;
      return at;
    }
    return TakeFromNextChunk(need);
  }
  // Gives back the room of the last Take (a packet that was dropped), once.
  void GiveBackLast() {
    m_used = m_last;
  }
  // Every room taken is free again; keeps up to kKeptBytes of chunks.
  void Reset();
  // Bytes of the chunks now held (for tests and statistics).
  size_t HeldBytes() const;

 private:
  struct Chunk {
    unsigned char* bytes;
    size_t size;
  };
  static size_t Rounded(uint32_t length) { return (static_cast<size_t>(length ? length : 1) + 15) & ~size_t{15}; }
  unsigned char* TakeFromNextChunk(size_t need);

  std::vector<Chunk> m_chunks;
  size_t m_chunk = 0;  // the chunk takes come from
  size_t m_used = 0;   // bytes of it taken
  size_t m_last = 0;   // where the last take began in it
};

}  // namespace veltor::packetpipe
