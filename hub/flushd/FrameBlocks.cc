#include "hub/flushd/FrameBlocks.h"

#include <cstring>

#include "common/VeltLogger.h"

void CFrameBlock::Add(const void* data, size_t size) {
  memcpy(m_bytes.get() + m_used, data, size);
  m_used += size;
  m_ends[m_count++] = static_cast<uint32_t>(m_used);
}

bool CFrameBlock::Add(const FLUSHER::Message& msg) {
  const size_t size = msg.ByteSizeLong();
  if (!Fits(size)) return false;
  msg.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(m_bytes.get() + m_used));
  m_used += size;
  m_ends[m_count++] = static_cast<uint32_t>(m_used);
  return true;
}

CFramePool::~CFramePool() {
  CFrameBlock* block = nullptr;
  while (m_kept.try_pop(block)) delete block;
}

CFrameBlock* CFramePool::Take() {
  CFrameBlock* block = nullptr;
  for (int n = 0; n < kTrimPerTake && m_count.load(std::memory_order_relaxed) > kKept; ++n) {
    if (!m_kept.try_pop(block)) break;
    m_count.fetch_sub(1, std::memory_order_relaxed);
    delete block;
  }
  if (m_kept.try_pop(block)) {
    m_count.fetch_sub(1, std::memory_order_relaxed);
    return block;
  }
  return new CFrameBlock;
}

void CFramePool::Give(CFrameBlock* block) {
  if (block == nullptr) return;
  block->Clear();
  m_count.fetch_add(1, std::memory_order_relaxed);
  m_kept.push(block);
}

namespace {

bool ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    const uint8_t byte = *p++;
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

bool ReadFrameHead(std::string_view frame, FrameHead& head) {
  const auto* p = reinterpret_cast<const uint8_t*>(frame.data());
  const uint8_t* const end = p + frame.size();
  bool command = false, probe = false;
  while (p < end) {
    uint64_t tag = 0, value = 0;
    if (!ReadVarint(p, end, tag) || (tag >> 3) == 0) return false;
    switch (tag & 7) {
      case 0:
        if (!ReadVarint(p, end, value)) return false;
        if (tag >> 3 == 1) {
          head.command = static_cast<int>(value);
          command = true;
        }
        break;
      case 1:
        if (end - p < 8) return false;
        p += 8;
        break;
      case 5:
        if (end - p < 4) return false;
        p += 4;
        break;
      case 2:
        if (!ReadVarint(p, end, value) || value > static_cast<uint64_t>(end - p)) return false;
        if (tag >> 3 == 2) {
          head.probeId = std::string_view(reinterpret_cast<const char*>(p), value);
          probe = true;
        }
        p += value;
        break;
      default:  // groups: left to the full parse
        return false;
    }
  }
  return command && probe;
}

bool ParseFrame(std::string_view frame, FLUSHER::Message& msg) {
  if (!msg.ParsePartialFromArray(frame.data(), static_cast<int>(frame.size()))) {
    VELTLOG(ERROR) << "[FLUSHER] refused a frame of " << frame.size() << " bytes that is not a FLUSHER.Message";
    return false;
  }
  if (!msg.IsInitialized()) {
    VELTLOG(ERROR) << "[FLUSHER] refused a FLUSHER.Message of " << frame.size()
                   << " bytes with a required field missing or holding an unknown value";
    return false;
  }
  return true;
}
