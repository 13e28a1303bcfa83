#pragma once
// FLUSHER frames of one probe as a dispatcher received them, laid end to end in one buffer and handed to the
// probe's layer thread in one piece, and the pool of such blocks of one connection. The layer thread parses
// each frame into the one message it keeps: a flush's stream allocates nothing per message, and it crosses
// from the dispatcher to the layer thread once per block instead of once per message. Parsed messages queued
// behind a lagging layer thread took a message object (and its parts) each, allocated by the dispatcher; a
// queued frame takes its bytes only.
//
// Take is called by one thread at a time (the dispatcher), Give by any. A layer thread that lags gives back
// more blocks than the steady stream needs: Take deletes those beyond kKept, a few at each call, on the
// dispatcher's thread, so no layer thread frees what the dispatcher allocated.

#include <tbb/concurrent_queue.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "idl/FlusherFraming.h"

class CFrameBlock {
 public:
  // A frame of the largest size fits an empty block.
  static constexpr size_t kBytes = FLUSHER::kMaxMessageBytes;
  static constexpr size_t kMaxFrames = 256;

  CFrameBlock() : m_bytes(new char[kBytes]) {}
  CFrameBlock(const CFrameBlock&) = delete;
  CFrameBlock& operator=(const CFrameBlock&) = delete;

  bool Fits(size_t size) const { return m_count < kMaxFrames && m_used + size <= kBytes; }
  bool Full() const { return m_count == kMaxFrames || m_used == kBytes; }
  bool Empty() const { return m_count == 0; }
  // The caller checked Fits.
  void Add(const void* data, size_t size);
  // Serializes `msg` into the block; false (nothing added) when it does not fit. For senders in process.
  bool Add(const FLUSHER::Message& msg);
  size_t Count() const { return m_count; }
  std::string_view Frame(size_t i) const {
    const uint32_t begin = i == 0 ? 0 : m_ends[i - 1];
    return {m_bytes.get() + begin, m_ends[i] - begin};
  }
  void Clear() {
    m_count = 0;
    m_used = 0;
  }

 private:
  std::unique_ptr<char[]> m_bytes;
  size_t m_used = 0;
  size_t m_count = 0;
  uint32_t m_ends[kMaxFrames];
};

class CFramePool {
 public:
  static constexpr size_t kKept = 256;
  static constexpr int kTrimPerTake = 2;

  CFramePool() = default;
  ~CFramePool();
  CFramePool(const CFramePool&) = delete;
  CFramePool& operator=(const CFramePool&) = delete;

  // An empty block, kept or new; the caller owns it.
  CFrameBlock* Take();
  // Takes ownership and keeps the block for a later Take.
  void Give(CFrameBlock* block);

 private:
  tbb::concurrent_queue<CFrameBlock*> m_kept;
  std::atomic<size_t> m_count{0};
};

// What a dispatcher needs of a frame to route it: its command and probe id, read off the wire without parsing
// the body. False when the frame does not hold both as a FLUSHER envelope holds them (the full parse then
// decides what it is).
struct FrameHead {
  int command = 0;
  std::string_view probeId;
};
bool ReadFrameHead(std::string_view frame, FrameHead& head);

// The strict parse of one frame into `msg` (every required field present, every enumeration value known), as
// FLUSHER::Recv parses; a refused frame is logged at ERROR as Recv logs it, and false returned.
bool ParseFrame(std::string_view frame, FLUSHER::Message& msg);

// A counter group's record (CG_FLUSH or CGINKEY_FLUSH) read straight off its frame, for a layer thread that
// has the record's group open: its parse into a message cost more than storing it. Only the plain form is
// read so (the envelope's command, probe id and record each once; in the record each field once, values
// unpacked or packed, no field the record does not have); any other frame is left to the full parse, which
// takes every valid form and refuses the rest.
struct FrameRecord {
  static constexpr int kMaxValues = 64;
  int command = 0;
  int64_t stamp = 0;  // a CG_FLUSH's bucket time
  std::string_view key;
  int count = 0;
  int64_t values[kMaxValues];
};
bool ReadRecordFrame(std::string_view frame, FrameRecord& record);

// A flow (IP_FLOW_FLUSH) read straight off its frame, by the same rule: the plain form only (the envelope's
// command, probe id and flow each once; in the flow each field once with its wire type, every required field
// there, no field the flow does not have); any other frame is left to the full parse. The texts point into
// the frame, or into the message a full parse filled (FlowFrameOf).
struct FlowFrame {
  std::string_view key, aux0, aux1, aux2;
  int64_t startTime = 0, lastTime = 0, azBytes = 0, zaBytes = 0, azPackets = 0, zaPackets = 0;
  int64_t azPayloadBytes = 0, zaPayloadBytes = 0, setupRtt = 0, retransmissions = 0;
  int64_t stateFlags = 0, startUsec = 0, lastUsec = 0;
  bool hasStateFlags = false, hasAux0 = false, hasAux1 = false, hasAux2 = false;
};
bool ReadFlowFrame(std::string_view frame, FlowFrame& flow);
FlowFrame FlowFrameOf(const FLUSHER::IPFlowFlush& flow);
