/*
 * Moves FLUSHER frames between threads in pooled blocks and reads the common ones straight off
 * their protobuf wire bytes. Frames are appended to a block, the block is read by index, and
 * giving it to the pool empties it for a later Take. The direct readers share the varint helpers,
 * which move a cursor towards a fixed end and return false instead of reading past it. False from
 * a direct reader means only that the frame is not in the form it reads; ParseFrame then decides
 * whether it is valid. The texts they return are views into the frame, so they last only as long
 * as its bytes stay in the block.
 */
#include "hub/flushd/FrameBlocks.h"

#include <cstring>

#include "common/VeltLogger.h"

void CFrameBlock::Add(const void* data, size_t size) {
  memcpy(m_bytes.get() + m_used, data, size);
  m_used += size;
  // Only end offsets are kept: frames of 10 and 5 bytes store 10 and 15, and Frame(1) is then
  // bytes 10 to 14.
  m_ends[m_count++] = static_cast<uint32_t>(m_used);
}

bool CFrameBlock::Add(const FLUSHER::Message& msg) {
  // ByteSizeLong also caches the sizes that the serialization below relies on, so the message must
  // not change between the two calls.
  const size_t size = msg.ByteSizeLong();
  if (!Fits(size)) return false;
  msg.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(m_bytes.get() + m_used));
  m_used += size;
  m_ends[m_count++] = static_cast<uint32_t>(m_used);
  return true;
}

CFramePool::~CFramePool() {
  // Frees only blocks that were given back; one still out belongs to its holder.
  CFrameBlock* block = nullptr;
  while (m_kept.try_pop(block)) delete block;
}

CFrameBlock* CFramePool::Take() {
  CFrameBlock* block = nullptr;
  // With 300 blocks kept, two are deleted and a third is handed out, leaving 297. With 257, one is
  // deleted and one handed out.
  for (int n = 0; n < kTrimPerTake && m_count.load(std::memory_order_relaxed) > kKept; ++n) {
    // The count can run ahead of the queue, because Give counts a block before pushing it, so the
    // pop may find nothing.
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
  // Cleared before the push: once pushed, the block may already be in use by the thread that calls
  // Take.
  block->Clear();
  // Counted before the push, so that Take cannot subtract a block not yet added and wrap the
  // unsigned count.
  m_count.fetch_add(1, std::memory_order_relaxed);
  m_kept.push(block);
}

namespace {

// Gathers seven bits a byte, lowest first: 0xAC 0x02 gives 0x2C + (2 << 7) = 300. False when the
// input ends early or a tenth byte still asks for more; `p` has moved by then.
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
  // The size is compared with the bytes left before `p` is moved, so a huge length cannot carry
  // the pointer past `end`. A length of 0 gives an empty view.
  if (!ReadVarint(p, end, size) || size > static_cast<uint64_t>(end - p)) return false;
  bytes = std::string_view(reinterpret_cast<const char*>(p), size);
  p += size;
  return true;
}

// A 65th value returns false, which sends the whole frame to the full parse rather than cutting
// the list short. The cast restores negative numbers: 2^64 - 1 becomes -1.
bool AddValue(FrameRecord& r, uint64_t value) {
  if (r.count == FrameRecord::kMaxValues) return false;
  r.values[r.count++] = static_cast<int64_t>(value);
  return true;
}

// `r.command` must be set beforehand, as it decides which fields are allowed. A repeated stamp or
// key fails its `!stamp` or `!key` test and ends in the refusing branch.
bool ReadCounterRecord(std::string_view body, FrameRecord& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(body.data());
  const uint8_t* const end = p + body.size();
  bool stamp = false, key = false;
  while (p < end) {
    uint64_t tag = 0, value = 0;
    if (!ReadVarint(p, end, tag)) return false;
    if (r.command == FLUSHER::Message::CG_FLUSH && tag == (1 << 3 | 0) && !stamp) {  // timestamp
      if (!ReadVarint(p, end, value)) return false;
      r.stamp = static_cast<int64_t>(value);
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
      // Bounded by the packed run's own end, so a value cut off there is refused instead of
      // continuing into the next field.
      while (q < qend)
        if (!ReadVarint(q, qend, value) || !AddValue(r, value)) return false;
    } else {
      return false;
    }
  }
  return key && (stamp || r.command == FLUSHER::Message::CGINKEY_FLUSH);
}

// The fields of a flow by number (1 the key, 6-15 required numbers, 19-24 optional), their wire type: 0
// varint, 2 length-delimited; -1 no such field.
constexpr int kFlowFields = 25;
constexpr int8_t kFlowWireType[kFlowFields] = {-1, 2,  -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0,
                                               0,  0,  0,  -1, -1, -1, 0, 2, 2, 2, 0, 0};
constexpr uint32_t kRequiredFlowFields = 1u << 1 | 0x3FFu << 6;  // the key and fields 6 to 15

bool ReadFlowBody(std::string_view body, FlowFrame& f) {
  const auto* p = reinterpret_cast<const uint8_t*>(body.data());
  const uint8_t* const end = p + body.size();
  uint32_t seen = 0;
  // Callers reuse the struct, so the optional fields and their flags from the previous flow must
  // go.
  f = FlowFrame{};
  while (p < end) {
    uint64_t tag = 0;
    if (!ReadVarint(p, end, tag)) return false;
    const uint64_t field = tag >> 3;
    // The range test comes first because `field` then indexes the table and serves as a shift
    // count. Tag 10 is field 1 with type 2: accepted once, refused again since bit 1 of `seen` is
    // set.
    if (field >= kFlowFields || kFlowWireType[field] != static_cast<int>(tag & 7) || (seen >> field & 1) != 0)
      return false;
    seen |= 1u << field;
    if ((tag & 7) == 2) {
      std::string_view text;
      if (!ReadBytes(p, end, text)) return false;
      switch (field) {
        case 1: f.key = text; break;
        case 20: f.aux0 = text; f.hasAux0 = true; break;
        case 21: f.aux1 = text; f.hasAux1 = true; break;
        // Only field 22 gets here: the table gives type 2 to fields 1, 20, 21 and 22 alone.
        default: f.aux2 = text; f.hasAux2 = true; break;
      }
      continue;
    }
    uint64_t v = 0;
    if (!ReadVarint(p, end, v)) return false;
    const auto value = static_cast<int64_t>(v);
    switch (field) {
      case 6: f.startTime = value; break;
      case 7: f.lastTime = value; break;
      case 8: f.azBytes = value; break;
      case 9: f.zaBytes = value; break;
      case 10: f.azPackets = value; break;
      case 11: f.zaPackets = value; break;
      case 12: f.azPayloadBytes = value; break;
      case 13: f.zaPayloadBytes = value; break;
      case 14: f.setupRtt = value; break;
      case 15: f.retransmissions = value; break;
      case 19: f.stateFlags = value; f.hasStateFlags = true; break;
      case 23: f.startUsec = value; break;
      // Only field 24 is left for this case.
      default: f.lastUsec = value; break;
    }
  }
  return (seen & kRequiredFlowFields) == kRequiredFlowFields;
}

}  // namespace

bool ReadFlowFrame(std::string_view frame, FlowFrame& flow) {
  const auto* p = reinterpret_cast<const uint8_t*>(frame.data());
  const uint8_t* const end = p + frame.size();
  bool command = false, probe = false, body = false;
  std::string_view bytes;
  while (p < end) {
    uint64_t tag = 0, value = 0;
    if (!ReadVarint(p, end, tag)) return false;
    if (tag == (1 << 3 | 0) && !command) {
      if (!ReadVarint(p, end, value) || value != FLUSHER::Message::IP_FLOW_FLUSH) return false;
      command = true;
    } else if (tag == (2 << 3 | 2) && !probe) {
      if (!ReadBytes(p, end, bytes)) return false;
      probe = true;
    } else if (tag == (FLUSHER::Message::IP_FLOW_FLUSH << 3 | 2) && !body) {
      // The body is read as soon as it is met, so a frame refused later may leave `flow` partly
      // filled; use it only after true.
      if (!ReadBytes(p, end, bytes) || !ReadFlowBody(bytes, flow)) return false;
      body = true;
    } else {
      return false;
    }
  }
  return command && probe && body;
}

// The texts are views of the message's strings, so `m` must outlive the result and not be parsed
// into again while it is used.
FlowFrame FlowFrameOf(const FLUSHER::IPFlowFlush& m) {
  FlowFrame f;
  f.key = m.key();
  f.startTime = m.start_time();
  f.lastTime = m.last_time();
  f.azBytes = m.az_bytes();
  f.zaBytes = m.za_bytes();
  f.azPackets = m.az_packets();
  f.zaPackets = m.za_packets();
  f.azPayloadBytes = m.az_payload_bytes();
  f.zaPayloadBytes = m.za_payload_bytes();
  f.setupRtt = m.setup_rtt();
  f.retransmissions = m.retransmissions();
  f.hasStateFlags = m.has_state_flags();
  f.stateFlags = m.state_flags();
  f.hasAux0 = m.has_aux_keys_0();
  f.aux0 = m.aux_keys_0();
  f.hasAux1 = m.has_aux_keys_1();
  f.aux1 = m.aux_keys_1();
  f.hasAux2 = m.has_aux_keys_2();
  f.aux2 = m.aux_keys_2();
  f.startUsec = m.start_time_usec();
  f.lastUsec = m.last_time_usec();
  return f;
}

bool ReadRecordFrame(std::string_view frame, FrameRecord& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(frame.data());
  const uint8_t* const end = p + frame.size();
  // A command of 0 also means "not seen yet" in the loop below. The key is not reset, so it holds
  // good only after true.
  r.command = 0;
  r.stamp = 0;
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
  // The body waits until here because its allowed fields depend on the command, which may come
  // after it in the frame. A body under the other command's field number is refused.
  return probe && r.command != 0 && bodyField == r.command && ReadCounterRecord(body, r);
}

// More lenient than the record readers: it skips fields it does not need, and a repeated command
// or probe id replaces the earlier one. It still walks to the end, so damage to a later field's
// framing gives false even with `head` already filled.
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
  // The partial parse does not check required fields, which lets the two kinds of refusal be
  // logged apart.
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
