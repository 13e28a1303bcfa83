#include "engine/metering/FlusherEnvelope.h"

#include <cstring>
#include <exception>

#include "common/Utf8Text.h"
#include "common/VeltLogger.h"
#include "engine/EngineGlobals.h"
#include "engine/hublink/HubSend.h"
#include "idl/FlusherFraming.h"

namespace veltor::metering {

FLUSHER::Message& StartEnvelope(FLUSHER::Message& msg, FLUSHER::Message::Command command) {
  msg.Clear();
  msg.set_command(command);
  msg.set_probe_id(g_strProbeID);
  return msg;
}

namespace {
thread_local uint64_t t_sent = 0;
thread_local CFlusherBatch* t_batch = nullptr;
}  // namespace

CFlusherBatch::CFlusherBatch(void* socket) : m_socket(socket), m_outer(t_batch) {
  if (m_outer != nullptr) m_outer->Release();
  t_batch = this;
}

CFlusherBatch::~CFlusherBatch() {
  t_batch = m_outer;
  try {
    Release();
  } catch (const std::exception& e) {
    // Only when the flush is already ending by an error: the frames not sent are lost with it.
    VELTLOG(ERROR) << "[CGFLUSH] " << m_count << " FLUSHER messages of the flush not sent: " << e.what();
    Drop();
  }
}

void CFlusherBatch::Add(const FLUSHER::Message& msg) {
  if (m_count == kFrames) Release();
  FLUSHER::MakeFrame(msg, m_frames[m_count]);
  ++m_count;
}

void CFlusherBatch::AddFrame(zmq_msg_t& frame) {
  if (m_count == kFrames) {
    try {
      Release();
    } catch (...) {
      zmq_msg_close(&frame);
      throw;
    }
  }
  zmq_msg_init(&m_frames[m_count]);
  zmq_msg_move(&m_frames[m_count++], &frame);
}

void CFlusherBatch::Release() {
  size_t sent = 0;
  try {
    for (; sent < m_count; ++sent) veltor::hublink::SendFlushFrame(m_socket, m_frames[sent]);
  } catch (...) {
    // SendFrame closed the frame that failed; the later ones are still this batch's.
    for (size_t i = sent + 1; i < m_count; ++i) zmq_msg_close(&m_frames[i]);
    m_count = 0;
    throw;
  }
  m_count = 0;
}

void CFlusherBatch::Drop() {
  for (size_t i = 0; i < m_count; ++i) zmq_msg_close(&m_frames[i]);
  m_count = 0;
}

void SendRecord(void* socket, const FLUSHER::Message& msg) {
  if (t_batch != nullptr && t_batch->Socket() == socket) {
    t_batch->Add(msg);
  } else {
    zmq_msg_t frame;
    FLUSHER::MakeFrame(msg, frame);
    veltor::hublink::SendFlushFrame(socket, frame);
  }
  ++t_sent;
}

namespace {

// Sends a frame the caller filled as SendRecord sends a message; the frame is taken over.
void SendRecordFrame(void* socket, zmq_msg_t& frame) {
  if (t_batch != nullptr && t_batch->Socket() == socket)
    t_batch->AddFrame(frame);
  else
    veltor::hublink::SendFlushFrame(socket, frame);
  ++t_sent;
}

}  // namespace

void SendEnvelope(void* socket, FLUSHER::Message& msg) {
  SendRecord(socket, msg);
  msg.Clear();
}

uint64_t EnvelopesSent() { return t_sent; }

// ---- Records as bytes ------------------------------------------------------------------------------------

namespace {

constexpr uint32_t kVarint = 0, kLengthDelimited = 2;

inline size_t VarintSize(uint64_t v) { return v < 0x80 ? 1 : (64 - __builtin_clzll(v) + 6) / 7; }

inline char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

inline uint32_t Tag(uint32_t field, uint32_t wireType) { return field << 3 | wireType; }

inline char* PutBytes(char* p, uint32_t field, std::string_view bytes) {
  p = PutVarint(p, Tag(field, kLengthDelimited));
  p = PutVarint(p, bytes.size());
  memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

inline size_t BytesFieldSize(uint32_t field, size_t length) {
  return VarintSize(Tag(field, kLengthDelimited)) + VarintSize(length) + length;
}

}  // namespace

CRecordWriter::CRecordWriter(FLUSHER::Message::Command command) : m_field(static_cast<uint32_t>(command)) {
  // The sub-message's field number is the command's for every record this writer makes.
  char head[16];
  char* p = PutVarint(head, Tag(1, kVarint));
  p = PutVarint(p, static_cast<uint64_t>(static_cast<int64_t>(command)));
  m_head.assign(head, p);
  char tag[16];
  m_head.append(tag, PutVarint(tag, Tag(2, kLengthDelimited)));
  m_head.append(tag, PutVarint(tag, g_strProbeID.size()));
  m_head.append(g_strProbeID);
}

template <typename Room>
void CRecordWriter::CGFlush(int64_t timestamp, std::string_view key, const int64_t* values, int count,
                            Room&& room) const {
  // CGFlush: timestamp = 1, key = 2, values = 3 (repeated, one tag per value). A chain's values (up to
  // kValuesAtOnce) are written once into a buffer and copied: sizing each first cost about what writing it did.
  constexpr int kValuesAtOnce = 32;
  char encoded[kValuesAtOnce * 11];
  char* end = encoded;
  size_t valueBytes = count;
  if (count <= kValuesAtOnce) {
    for (int i = 0; i < count; ++i) {
      *end++ = static_cast<char>(Tag(3, kVarint));
      end = PutVarint(end, static_cast<uint64_t>(values[i]));
    }
    valueBytes = static_cast<size_t>(end - encoded);
  } else {
    for (int i = 0; i < count; ++i) valueBytes += VarintSize(static_cast<uint64_t>(values[i]));
  }
  const size_t sub = 1 + VarintSize(static_cast<uint64_t>(timestamp)) + BytesFieldSize(2, key.size()) + valueBytes;
  char* p = room(m_head.size() + VarintSize(Tag(m_field, kLengthDelimited)) + VarintSize(sub) + sub);
  memcpy(p, m_head.data(), m_head.size());
  p += m_head.size();
  p = PutVarint(p, Tag(m_field, kLengthDelimited));
  p = PutVarint(p, sub);
  *p++ = static_cast<char>(Tag(1, kVarint));
  p = PutVarint(p, static_cast<uint64_t>(timestamp));
  p = PutBytes(p, 2, key);
  if (count <= kValuesAtOnce) {
    memcpy(p, encoded, valueBytes);
    return;
  }
  for (int i = 0; i < count; ++i) {
    *p++ = static_cast<char>(Tag(3, kVarint));
    p = PutVarint(p, static_cast<uint64_t>(values[i]));
  }
}

template <typename Room>
void CRecordWriter::CGInkeyFlush(std::string_view key, Room&& room) const {
  // CGInkeyFlush: key = 2 (field 1 is reserved).
  const size_t sub = BytesFieldSize(2, key.size());
  char* p = room(m_head.size() + VarintSize(Tag(m_field, kLengthDelimited)) + VarintSize(sub) + sub);
  memcpy(p, m_head.data(), m_head.size());
  p += m_head.size();
  p = PutVarint(p, Tag(m_field, kLengthDelimited));
  p = PutVarint(p, sub);
  PutBytes(p, 2, key);
}

namespace {

inline size_t VarintFieldSize(uint32_t field, int64_t v) {
  return VarintSize(Tag(field, kVarint)) + VarintSize(static_cast<uint64_t>(v));
}

inline char* PutVarintField(char* p, uint32_t field, int64_t v) {
  p = PutVarint(p, Tag(field, kVarint));
  return PutVarint(p, static_cast<uint64_t>(v));
}

}  // namespace

template <typename Room>
void CRecordWriter::IPFlowFlush(const IPFlowRecord& flow, Room&& room) const {
  // IPFlowFlush: key = 1, start_time = 6, last_time = 7, the meters 8 to 15, state_flags = 19,
  // aux_keys_0..2 = 20..22 (when present), start_time_usec = 23, last_time_usec = 24.
  size_t sub = BytesFieldSize(1, flow.key.size()) + VarintFieldSize(6, flow.startTime) +
               VarintFieldSize(7, flow.lastTime) + VarintFieldSize(19, flow.stateFlags) +
               VarintFieldSize(23, flow.startUsec) + VarintFieldSize(24, flow.lastUsec);
  for (uint32_t i = 0; i < 8; ++i) sub += VarintFieldSize(8 + i, flow.meters[i]);
  for (uint32_t i = 0; i < 3; ++i)
    if (flow.hasAux[i]) sub += BytesFieldSize(20 + i, flow.aux[i].size());
  char* p = room(m_head.size() + VarintSize(Tag(m_field, kLengthDelimited)) + VarintSize(sub) + sub);
  memcpy(p, m_head.data(), m_head.size());
  p += m_head.size();
  p = PutVarint(p, Tag(m_field, kLengthDelimited));
  p = PutVarint(p, sub);
  p = PutBytes(p, 1, flow.key);
  p = PutVarintField(p, 6, flow.startTime);
  p = PutVarintField(p, 7, flow.lastTime);
  for (uint32_t i = 0; i < 8; ++i) p = PutVarintField(p, 8 + i, flow.meters[i]);
  p = PutVarintField(p, 19, flow.stateFlags);
  for (uint32_t i = 0; i < 3; ++i)
    if (flow.hasAux[i]) p = PutBytes(p, 20 + i, flow.aux[i]);
  p = PutVarintField(p, 23, flow.startUsec);
  PutVarintField(p, 24, flow.lastUsec);
}

namespace {

// A record's frame, sized by its writer, then sent.
struct FrameRoom {
  zmq_msg_t frame;
  char* operator()(size_t size) {
    FLUSHER::MakeFrame(size, frame);
    return static_cast<char*>(zmq_msg_data(&frame));
  }
};

struct StringRoom {
  std::string& bytes;
  char* operator()(size_t size) {
    bytes.resize(size);
    return bytes.data();
  }
};

}  // namespace

void CRecordWriter::SendCGFlush(void* socket, int64_t timestamp, std::string_view key, const int64_t* values,
                                int count) const {
  FrameRoom room;
  CGFlush(timestamp, key, values, count, room);
  SendRecordFrame(socket, room.frame);
}

void CRecordWriter::SendCGInkeyFlush(void* socket, std::string_view key) const {
  FrameRoom room;
  CGInkeyFlush(key, room);
  SendRecordFrame(socket, room.frame);
}

void CRecordWriter::SendIPFlowFlush(void* socket, const IPFlowRecord& flow) const {
  FrameRoom room;
  IPFlowFlush(flow, room);
  SendRecordFrame(socket, room.frame);
}

std::string CRecordWriter::IPFlowFlushBytes(const IPFlowRecord& flow) const {
  std::string bytes;
  IPFlowFlush(flow, StringRoom{bytes});
  return bytes;
}

std::string CRecordWriter::CGFlushBytes(int64_t timestamp, std::string_view key, const int64_t* values,
                                        int count) const {
  std::string bytes;
  CGFlush(timestamp, key, values, count, StringRoom{bytes});
  return bytes;
}

std::string CRecordWriter::CGInkeyFlushBytes(std::string_view key) const {
  std::string bytes;
  CGInkeyFlush(key, StringRoom{bytes});
  return bytes;
}

std::string_view Utf8Field(std::string_view bytes, std::string& scratch) {
  // Keys are mostly ASCII without a backslash, which the form leaves as they are: told apart 8 bytes at a
  // time before the full check.
  size_t i = 0;
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull, kBackslashes = 0x5C * kOnes;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t w;
    memcpy(&w, bytes.data() + i, 8);
    const uint64_t x = w ^ kBackslashes;  // a zero byte where a backslash was
    if (((w | ((x - kOnes) & ~x)) & kHigh) != 0) break;
  }
  for (; i < bytes.size(); ++i)
    if (static_cast<unsigned char>(bytes[i]) >= 0x80 || bytes[i] == '\\') break;
  if (i == bytes.size()) return bytes;
  if (veltor::text::IsUtf8TextAsIs(bytes)) return bytes;
  veltor::text::AssignUtf8Text(scratch, bytes);
  return scratch;
}

}  // namespace veltor::metering
