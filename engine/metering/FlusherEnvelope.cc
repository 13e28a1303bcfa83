#include "engine/metering/FlusherEnvelope.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "common/Utf8Text.h"
#include "common/VeltLogger.h"
#include "engine/EngineGlobals.h"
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

void CFlusherBatch::AddBytes(std::string_view bytes) {
  if (m_count == kFrames) Release();
  FLUSHER::MakeFrame(bytes.data(), bytes.size(), m_frames[m_count]);
  ++m_count;
}

void CFlusherBatch::Release() {
  size_t sent = 0;
  try {
    for (; sent < m_count; ++sent) FLUSHER::SendFrame(m_socket, m_frames[sent]);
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
  if (t_batch != nullptr && t_batch->Socket() == socket)
    t_batch->Add(msg);
  else
    FLUSHER::Send(socket, msg);
  ++t_sent;
}

void SendRecordBytes(void* socket, std::string_view bytes) {
  if (t_batch != nullptr && t_batch->Socket() == socket) {
    t_batch->AddBytes(bytes);
  } else {
    zmq_msg_t frame;
    FLUSHER::MakeFrame(bytes.data(), bytes.size(), frame);
    FLUSHER::SendFrame(socket, frame);
  }
  ++t_sent;
}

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

char* CRecordWriter::Room(size_t bytes) {
  if (bytes > m_capacity) {
    m_capacity = std::max(bytes, 2 * m_capacity);
    m_buffer = std::make_unique<char[]>(m_capacity);
  }
  return m_buffer.get();
}

std::string_view CRecordWriter::CGFlush(int64_t timestamp, std::string_view key, const int64_t* values, int count) {
  // CGFlush: timestamp = 1, key = 2, values = 3 (repeated, one tag per value).
  size_t sub = 1 + VarintSize(static_cast<uint64_t>(timestamp)) + BytesFieldSize(2, key.size());
  for (int i = 0; i < count; ++i) sub += 1 + VarintSize(static_cast<uint64_t>(values[i]));
  const size_t total = m_head.size() + VarintSize(Tag(m_field, kLengthDelimited)) + VarintSize(sub) + sub;
  char* const start = Room(total);
  char* p = start;
  memcpy(p, m_head.data(), m_head.size());
  p += m_head.size();
  p = PutVarint(p, Tag(m_field, kLengthDelimited));
  p = PutVarint(p, sub);
  *p++ = static_cast<char>(Tag(1, kVarint));
  p = PutVarint(p, static_cast<uint64_t>(timestamp));
  p = PutBytes(p, 2, key);
  for (int i = 0; i < count; ++i) {
    *p++ = static_cast<char>(Tag(3, kVarint));
    p = PutVarint(p, static_cast<uint64_t>(values[i]));
  }
  return {start, static_cast<size_t>(p - start)};
}

std::string_view CRecordWriter::CGInkeyFlush(std::string_view key) {
  // CGInkeyFlush: key = 2 (field 1 is reserved).
  const size_t sub = BytesFieldSize(2, key.size());
  const size_t total = m_head.size() + VarintSize(Tag(m_field, kLengthDelimited)) + VarintSize(sub) + sub;
  char* const start = Room(total);
  char* p = start;
  memcpy(p, m_head.data(), m_head.size());
  p += m_head.size();
  p = PutVarint(p, Tag(m_field, kLengthDelimited));
  p = PutVarint(p, sub);
  p = PutBytes(p, 2, key);
  return {start, static_cast<size_t>(p - start)};
}

std::string_view Utf8Field(std::string_view bytes, std::string& scratch) {
  if (veltor::text::IsUtf8TextAsIs(bytes)) return bytes;
  veltor::text::AssignUtf8Text(scratch, bytes);
  return scratch;
}

}  // namespace veltor::metering
