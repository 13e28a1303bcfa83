#include "engine/metering/FlusherEnvelope.h"

#include <exception>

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

void SendEnvelope(void* socket, FLUSHER::Message& msg) {
  SendRecord(socket, msg);
  msg.Clear();
}

uint64_t EnvelopesSent() { return t_sent; }

}  // namespace veltor::metering
