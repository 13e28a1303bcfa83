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

bool ReadLongVarint(const uint8_t*& p, const uint8_t* end, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    const uint8_t byte = *p++;
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Most varints of a frame (tags, lengths, small values) are one byte.
inline bool ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t& value) {
  if (p < end && *p < 0x80) {
    value = *p++;
    return true;
  }
  return ReadLongVarint(p, end, value);
}

// The length-delimited field that starts at `p` (tag read already): its bytes.
bool ReadBytes(const uint8_t*& p, const uint8_t* end, std::string_view& bytes) {
  uint64_t size = 0;
  if (!ReadVarint(p, end, size) || size > static_cast<uint64_t>(end - p)) return false;
  bytes = std::string_view(reinterpret_cast<const char*>(p), size);
  p += size;
  return true;
}

bool AddValue(FrameRecord& r, uint64_t value) {
  if (r.count == FrameRecord::kMaxValues) return false;
  r.values[r.count++] = static_cast<int64_t>(value);
  return true;
}

bool ReadCounterRecord(std::string_view body, FrameRecord& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(body.data());
  const uint8_t* const end = p + body.size();
  bool stamp = false, key = false;
  while (p < end) {
    uint64_t tag = 0, value = 0;
    if (!ReadVarint(p, end, tag)) return false;
    if (r.command == FLUSHER::Message::CG_FLUSH && tag == (1 << 3 | 0) && !stamp) {  // timestamp
      if (!ReadVarint(p, end, value)) return false;
      stamp = true;
    } else if (tag == (2 << 3 | 2) && !key) {
      if (!ReadBytes(p, end, r.key)) return false;
      key = true;
    } else if (r.command == FLUSHER::Message::CG_FLUSH && tag == (3 << 3 | 0)) {
      if (!ReadVarint(p, end, value) || !AddValue(r, value)) return false;
    } else if (r.command == FLUSHER::Message::CG_FLUSH && tag == (3 << 3 | 2)) {
      std::string_view packed;
      if (!ReadBytes(p, end, packed)) return false;
      const auto* q = reinterpret_cast<const uint8_t*>(packed.data());
      const uint8_t* const qend = q + packed.size();
      while (q < qend)
        if (!ReadVarint(q, qend, value) || !AddValue(r, value)) return false;
    } else {
      return false;
    }
  }
  return key && (stamp || r.command == FLUSHER::Message::CGINKEY_FLUSH);
}

}  // namespace

bool ReadRecordFrame(std::string_view frame, FrameRecord& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(frame.data());
  const uint8_t* const end = p + frame.size();
  r.command = 0;
  r.count = 0;
  bool probe = false;
  int bodyField = 0;
  std::string_view body, unused;
  while (p < end) {
    uint64_t tag = 0, value = 0;
    if (!ReadVarint(p, end, tag)) return false;
    if (tag == (1 << 3 | 0) && r.command == 0) {
      if (!ReadVarint(p, end, value)) return false;
      if (value != FLUSHER::Message::CG_FLUSH && value != FLUSHER::Message::CGINKEY_FLUSH) return false;
      r.command = static_cast<int>(value);
    } else if (tag == (2 << 3 | 2) && !probe) {
      if (!ReadBytes(p, end, unused)) return false;
      probe = true;
    } else if ((tag == (22 << 3 | 2) || tag == (28 << 3 | 2)) && bodyField == 0) {
      if (!ReadBytes(p, end, body)) return false;
      bodyField = static_cast<int>(tag >> 3);
    } else {
      return false;
    }
  }
  return probe && r.command != 0 && bodyField == r.command && ReadCounterRecord(body, r);
}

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
