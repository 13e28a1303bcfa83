#include "hub/flushd/DispatcherThread.h"

#include <zmq.h>

#include <chrono>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/VeltLogger.h"
#include "common/VeltTime.h"
#include "hub/flushd/Shutdown.h"
#include "idl/FlusherFraming.h"

namespace config = veltor::utils::config;
using FLUSHER::Message;

namespace {

// A taken message that is not routed goes back to the pool.
struct PoolReturn {
  CMessagePool* pool;
  void operator()(Message* msg) const { pool->Give(msg); }
};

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
    Message* msg = nullptr;
    while (queue.try_pop(msg)) delete msg;
  }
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

int CDispatcherThread::FindLayer(const std::string& probeId) const {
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
  while (!m_quit) {
    std::unique_ptr<Message, PoolReturn> msg(m_pool.Take(), PoolReturn{&m_pool});
    try {
      FLUSHER::Recv(m_socket.get(), *msg);
    } catch (const std::exception& e) {
      if (flushd::StopRequested()) {
        VELTLOG(INFO) << m_tag << " Daemon stopping: no more messages taken";
        break;
      }
      VELTLOG(WARN) << m_tag << "Lost message due to Recv() exception  : ignoring. Err= " << e.what();
      continue;
    }
    m_quit = msg->command() == Message::TERMINATE_ENGINE;
    if (m_debugMode) continue;
    const int layer = FindLayer(msg->probe_id());
    if (layer < 0) {
      VELTLOG(ERROR) << m_tag << "Major ERROR : message from unknown PROBE " << msg->probe_id();
      continue;
    }
    m_queues[layer].push(msg.release());
  }

  m_socket.Close();
  EndLayerThreads();
  VELTLOG(INFO) << m_tag << " Thread quitting bye ";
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
