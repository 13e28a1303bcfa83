#pragma once
// FLUSHER envelopes as the engine's groups send them: the command, the engine's probe id and the one
// sub-message the command names.

#include <zmq.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "idl/flusher.pb.h"

namespace veltor::metering {

// Clears `msg` for reuse and sets its command and probe id (g_strProbeID). Returns msg.
FLUSHER::Message& StartEnvelope(FLUSHER::Message& msg, FLUSHER::Message::Command command);

// Sends with FLUSHER::Send (which throws on failure) and clears the message, keeping its memory.
void SendEnvelope(void* socket, FLUSHER::Message& msg);
// Sends like SendEnvelope but leaves the message as it is, so that the records of a batch share one
// envelope: each sets its sub-message's fields anew (every one of them, as nothing clears them) and keeps
// the command and probe id.
void SendRecord(void* socket, const FLUSHER::Message& msg);

// An IP_FLOW_FLUSH record's fields, as CRecordWriter writes them. The strings are in their UTF-8 form
// (Utf8Field); an aux set is written only when present, even if its text is empty.
struct IPFlowRecord {
  std::string_view key;
  int64_t startTime = 0, lastTime = 0;
  // az_bytes, za_bytes, az_packets, za_packets, az_payload_bytes, za_payload_bytes, setup_rtt,
  // retransmissions: fields 8 to 15 in this order
  int64_t meters[8] = {};
  int64_t stateFlags = 0;
  std::string_view aux[3];
  bool hasAux[3] = {false, false, false};
  int64_t startUsec = 0, lastUsec = 0;
};

// The records a flush sends by the hundred thousand, serialized without building a message and straight
// into their frames: the bytes protobuf gives for the same envelope (its fields in number order, integers as
// varints, repeated values unpacked as proto2 writes them), so that the receiver parses exactly what it
// parsed before. Measuring and serializing a message field by field cost more than the rest of a record's
// flush. The sends go as SendRecord's do (into this thread's batch for the socket, else at once) and throw
// as FLUSHER::Send does (an envelope over the limit is refused). One sender's.
class CRecordWriter {
 public:
  // The envelope's head: the command and the probe id (g_strProbeID as it is now).
  explicit CRecordWriter(FLUSHER::Message::Command command);
  // CG_FLUSH {timestamp, key, values}; `key` is already in its UTF-8 form (Utf8Field).
  void SendCGFlush(void* socket, int64_t timestamp, std::string_view key, const int64_t* values, int count) const;
  // CGINKEY_FLUSH {key}; `key` in its UTF-8 form.
  void SendCGInkeyFlush(void* socket, std::string_view key) const;
  // IP_FLOW_FLUSH, one flow.
  void SendIPFlowFlush(void* socket, const IPFlowRecord& flow) const;
  // The bytes the sends above send.
  std::string IPFlowFlushBytes(const IPFlowRecord& flow) const;
  std::string CGFlushBytes(int64_t timestamp, std::string_view key, const int64_t* values, int count) const;
  std::string CGInkeyFlushBytes(std::string_view key) const;

 private:
  template <typename Room>
  void CGFlush(int64_t timestamp, std::string_view key, const int64_t* values, int count, Room&& room) const;
  template <typename Room>
  void CGInkeyFlush(std::string_view key, Room&& room) const;
  template <typename Room>
  void IPFlowFlush(const IPFlowRecord& flow, Room&& room) const;

  uint32_t m_field;   // the sub-message's field number: the command's
  std::string m_head;  // command and probe id, serialized
};

// The UTF-8 form of traffic bytes that a string field takes (veltor::text::AssignUtf8Text): the bytes
// themselves when the form leaves them as they are, else the form, written into `scratch`.
std::string_view Utf8Field(std::string_view bytes, std::string& scratch);

// While it lives, what this thread sends on `socket` with SendEnvelope, SendRecord and CRecordWriter is
// serialized at once and handed to ZeroMQ in runs of kFrames, in order, the rest at its end (Release sends
// what it holds sooner). A flush sends tens of thousands of envelopes: one at a time, the socket's I/O thread drains each
// as it comes and is woken again for the next; in runs, it wakes about once per run. Sends on other sockets
// go out at once. Scopes nest: an inner one sends what the outer holds first. One thread's, on its stack.
class CFlusherBatch {
 public:
  static constexpr size_t kFrames = 64;

  explicit CFlusherBatch(void* socket);
  // Sends what it holds; a failed send is logged at ERROR and the rest is dropped (a destructor cannot
  // throw), as a flush that throws loses its slice.
  ~CFlusherBatch();
  CFlusherBatch(const CFlusherBatch&) = delete;
  CFlusherBatch& operator=(const CFlusherBatch&) = delete;

  void* Socket() const { return m_socket; }
  // Serializes `msg` into the run (sending the run first when it is full). Throws as FLUSHER::Send does.
  void Add(const FLUSHER::Message& msg);
  // The same for a frame its sender filled (FLUSHER::MakeFrame of a size), which the batch takes over.
  void AddFrame(zmq_msg_t& frame);
  // Sends the run now; throws as FLUSHER::Send does, and then holds nothing.
  void Release();

 private:
  void Drop();

  void* m_socket;
  CFlusherBatch* m_outer;
  size_t m_count = 0;
  zmq_msg_t m_frames[kFrames];
};

// The envelopes this thread has sent (a batch's when they join it); a back end sends its flushes from one
// thread, so the difference over one engine flush is what that flush sent.
uint64_t EnvelopesSent();

}  // namespace veltor::metering
