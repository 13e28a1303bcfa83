#include "hub/flushd/DispatcherThread.h"

#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/PrintErrno.h"
#include "common/VeltLogger.h"
#include "common/VeltTime.h"
#include "hub/flushd/Shutdown.h"
#include "idl/ZmqError.h"
#include "idl/FlusherFraming.h"

namespace config = veltor::utils::config;
using FLUSHER::Message;

namespace {

VRP::CZmqSocket MakePullSocket(void* context, const std::string& tag) {
  try {
    return VRP::CZmqSocket(context, ZMQ_PULL);
  } catch (const std::exception&) {
    VELTLOG(ERROR) << tag << " zmq_socket()  " << " failed err = " << zmq_strerror(zmq_errno());
    throw std::domain_error("Unable to PULL  zmq_socket  in veltor_flushd");
  }
}

}  // namespace

CDispatcherThread::CDispatcherThread(int instance, const std::string& metricKey, const std::string& endpoint,
                                     const std::string& configFile)
    : m_instance(instance),
      m_debugMode(config::GetBool(configFile, "//App/DebugMode")),
      m_configFile(configFile),
      m_metricKey(metricKey),
      m_tag("FLUSHR" + std::to_string(instance) + ": "),
      m_socket(MakePullSocket(m_context.get(), "FLUSHR" + std::to_string(instance) + ": ")) {
  VELTLOG(INFO) << m_tag << " Thread inited on ZMQ endpoint " << endpoint;
  if (zmq_bind(m_socket.get(), endpoint.c_str()) != 0) {
    VELTLOG(ERROR) << m_tag << " zmq_bind() on " << endpoint << " failed err = " << zmq_strerror(zmq_errno());
    throw std::domain_error("Unable to PULL  zmq_bind  in veltor_flushd");
  }
  flushd::RegisterContext(m_context.get());
}

CDispatcherThread::~CDispatcherThread() {
  m_socket.Close();
  flushd::UnregisterContext(m_context.get());
  for (LayerQueue& queue : m_queues) {
    CFrameBlock* block = nullptr;
    while (queue.try_pop(block)) delete block;
  }
  for (CFrameBlock* block : m_open) delete block;
}

void CDispatcherThread::LoadProbeMappings(const std::string& configFile) {
  config::ForEachChild(configFile, "//Probes", "Probe", [&](void* node) {
    const int layer = config::GetNodeChildInt(node, "Layer");
    const std::string probe = config::GetNodeChildValue(node, "ProbeID");
    if (layer < 0 || layer >= kLayers) {
      VELTLOG(ERROR) << m_tag << "PROBE_LAYER_MAP refused layer=" << layer << " probe=" << probe
                     << ": layers are 0 to " << kLayers - 1;
      return;
    }
    m_probes.push_back({probe, layer});
    VELTLOG(INFO) << m_tag << "PROBE_LAYER_MAP   layer=" << layer << " probe=" << probe;
  });
}

int CDispatcherThread::FindLayer(std::string_view probeId) const {
  for (const ProbeEntry& entry : m_probes)
    if (entry.probeId == probeId) return entry.layer;
  return -1;
}

void CDispatcherThread::operator()() {
  VELTLOG(INFO) << m_tag << " Thread entering loop at time " << CVeltTime::Now().to_s();
  LoadProbeMappings(m_configFile);
  for (const ProbeEntry& entry : m_probes) {
    m_layers.push_back(std::make_unique<CLayerThread>(entry.probeId, m_instance, m_metricKey, entry.layer,
                                                      &m_queues[entry.layer], m_configFile, &m_pool));
    CLayerThread* layer = m_layers.back().get();
    m_threads.emplace_back([layer] { (*layer)(); });
  }

  m_quit = false;
  zmq_msg_t frame;
  zmq_msg_init(&frame);
  while (!m_quit) {
    // What is waiting is taken without a wait; before the dispatcher waits, the layers get what it holds.
    int rc = zmq_msg_recv(&frame, m_socket.get(), ZMQ_DONTWAIT);
    if (rc < 0 && zmq_errno() == EAGAIN) {
      PushOpenBlocks();
      while (VRP::RetryInterrupted(rc = zmq_msg_recv(&frame, m_socket.get(), 0), "[FLUSHER] ZMQ/Flusher/zmq_recv")) {
      }
    }
    if (rc < 0) {
      const int err = zmq_errno();
      if (err == EINTR) continue;
      if (flushd::StopRequested()) {
        VELTLOG(INFO) << m_tag << " Daemon stopping: no more messages taken";
        break;
      }
      VELTLOG(WARN) << m_tag << "Lost message due to Recv() exception  : ignoring. Err= " << CPrintErrno(err).text()
                    << " : ZMQ/Flusher/zmq_recv";
      continue;
    }
    const size_t size = zmq_msg_size(&frame);
    if (zmq_msg_more(&frame) != 0) {
      // The rest of a multipart message is read and dropped, so that the next receive starts at a boundary.
      while (zmq_msg_more(&frame) != 0 && (zmq_msg_recv(&frame, m_socket.get(), 0) >= 0 || zmq_errno() == EINTR)) {
      }
      VELTLOG(ERROR) << "[FLUSHER] refused a multipart message of " << size << " bytes and more frames";
      VELTLOG(WARN) << m_tag << "Lost message due to Recv() exception  : ignoring. Err=  ZMQ/Flusher/zmq_recv - msg "
                    << "has more frames";
      continue;
    }
    if (size > FLUSHER::kMaxMessageBytes) {
      VELTLOG(ERROR) << "[FLUSHER] refused a frame of " << size << " bytes, over the limit of "
                     << FLUSHER::kMaxMessageBytes;
      VELTLOG(WARN) << m_tag << "Lost message due to Recv() exception  : ignoring. Err=  ZMQ/Flusher/zmq_recv - msg too "
                    << "big e= " << size << " max=" << FLUSHER::kMaxMessageBytes;
      continue;
    }
    Route(std::string_view(static_cast<const char*>(zmq_msg_data(&frame)), size));
  }
  zmq_msg_close(&frame);
  PushOpenBlocks();

  m_socket.Close();
  EndLayerThreads();
  VELTLOG(INFO) << m_tag << " Thread quitting bye ";
}

void CDispatcherThread::Refuse(const std::string& error) const {
  VELTLOG(WARN) << m_tag << "Lost message due to Recv() exception  : ignoring. Err= " << error;
}

void CDispatcherThread::Route(std::string_view frame) {
  FrameHead head;
  const bool read = ReadFrameHead(frame, head);
  // What the head alone cannot tell (a frame without both fields, a terminate, which ends the connection, and
  // a frame of an unknown probe, which is only logged) is decided by the strict parse, as for every frame.
  if (!read || head.command == Message::TERMINATE_ENGINE) {
    Message msg;
    if (!ParseFrame(frame, msg)) {
      Refuse("ZMQ/Flusher/ParseFromArray - parse error in pbuf ");
      return;
    }
    m_quit = msg.command() == Message::TERMINATE_ENGINE;
    if (!read) {
      // A valid envelope always holds both fields; the head reader gave up on an unusual encoding.
      head.command = msg.command();
      m_headProbe = msg.probe_id();
      head.probeId = m_headProbe;
    }
  }
  if (m_debugMode) return;
  const int layer = FindLayer(head.probeId);
  if (layer < 0) {
    Message msg;
    if (!ParseFrame(frame, msg)) {
      Refuse("ZMQ/Flusher/ParseFromArray - parse error in pbuf ");
      return;
    }
    VELTLOG(ERROR) << m_tag << "Major ERROR : message from unknown PROBE " << head.probeId;
    return;
  }
  CFrameBlock*& block = m_open[layer];
  if (block != nullptr && !block->Fits(frame.size())) PushBlock(layer);
  if (block == nullptr) block = m_pool.Take();
  block->Add(frame.data(), frame.size());
  if (block->Full()) PushBlock(layer);
}

void CDispatcherThread::PushBlock(int layer) {
  CFrameBlock*& block = m_open[layer];
  if (block == nullptr) return;
  m_queues[layer].push(block);
  block = nullptr;
}

void CDispatcherThread::PushOpenBlocks() {
  for (int layer = 0; layer < kLayers; ++layer) PushBlock(layer);
}

void CDispatcherThread::EndLayerThreads() {
  // The terminate of a stopping probe names no configured probe, and a probe's own terminate reaches only its
  // layer: every layer thread of the connection gets an end mark behind what it already has, so that none is
  // waited for in vain.
  for (size_t i = 0; i < m_layers.size(); ++i) {
    LayerQueue& queue = m_queues[m_probes[i].layer];
    // A thread that ended on its own terminate no longer drains its queue, which may be full.
    while (!queue.try_push(nullptr)) {
      if (m_threads[i].joinable() && m_layers[i]->Ended()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  for (std::thread& thread : m_threads) thread.join();
  m_threads.clear();
  m_layers.clear();
}
