/*
 * Carves packet room from a list of chunks by advancing an offset, and allocates only when the
 * next chunk is absent or too small; Reset rewinds to the first chunk.
 */
#include "engine/pipeline/PacketArena.h"

#include <algorithm>
#include <oneapi/tbb/scalable_allocator.h>

namespace veltor::packetpipe {

CPacketArena::~CPacketArena() {
  for (const Chunk& c : m_chunks) scalable_aligned_free(c.bytes);
}

unsigned char* CPacketArena::TakeFromNextChunk(size_t need) {
  // A chunk nothing was taken from yet is still the one to use.
  const size_t next = m_used == 0 ? m_chunk : m_chunk + 1;
  // A next chunk that is too small stays behind the inserted one for later takes: a need of 300000
  // exceeds 262144 and gets its own chunk ahead of it.
  if (next >= m_chunks.size() || m_chunks[next].size < need) {
    const size_t size = std::max(kChunkBytes, need);
    auto* bytes = static_cast<unsigned char*>(scalable_aligned_malloc(size, 64));
    if (bytes == nullptr) return nullptr;
    m_chunks.insert(m_chunks.begin() + static_cast<std::ptrdiff_t>(std::min(next, m_chunks.size())),
                    Chunk{bytes, size});
  }
  m_chunk = std::min(next, m_chunks.size() - 1);
  // GiveBackLast then empties this chunk and does not return to the previous one.
  m_last = 0;
  m_used = need;
  return m_chunks[m_chunk].bytes;
}

void CPacketArena::Reset() {
  m_chunk = m_used = m_last = 0;
  size_t kept = 0;
  auto end = std::remove_if(m_chunks.begin(), m_chunks.end(), [&kept](const Chunk& c) {
    // A chunk that would overshoot is freed, yet smaller ones after it may still fit.
    if (kept + c.size <= kKeptBytes) {
      kept += c.size;
      return false;
    }
    scalable_aligned_free(c.bytes);
    return true;
  });
  m_chunks.erase(end, m_chunks.end());
}

size_t CPacketArena::HeldBytes() const {
  size_t total = 0;
  for (const Chunk& c : m_chunks) total += c.size;
  return total;
}

}  // namespace veltor::packetpipe
