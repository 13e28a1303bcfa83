#pragma once
// The receiver of one shared flusher connection: binds a PULL socket at the connection's endpoint, takes the
// FLUSHER messages of every probe that pushes there and hands each, by the probe id of envelope field 2, to
// the queue of that probe's layer, where a queue-mode layer thread per configured probe takes it. One thread
// does every receive and push of a connection, so each probe's messages keep their arrival order.
//
// Ownership: a routed message belongs to the layer thread that pops it, which gives it back to the
// connection's pool when handled; one that is not routed (debug mode, unknown probe, failed receive) goes back
// to the pool here.

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hub/flushd/LayerThread.h"
#include "hub/flushd/MessagePool.h"
#include "idl/ZmqSocket.h"

class CDispatcherThread {
 public:
  static constexpr int kLayers = 24;

  struct ProbeEntry {
    std::string probeId;
    int layer;
  };

  // Runs on the starting thread: reads //App/DebugMode (required) and binds the PULL socket. Throws
  // std::domain_error "Unable to PULL  zmq_socket  in veltor_flushd" / "Unable to PULL  zmq_bind  in
  // veltor_flushd" after their ERROR lines; the configuration reader's errors pass through.
  CDispatcherThread(int instance, const std::string& metricKey, const std::string& endpoint,
                    const std::string& configFile);
  ~CDispatcherThread();
  CDispatcherThread(const CDispatcherThread&) = delete;
  CDispatcherThread& operator=(const CDispatcherThread&) = delete;

  // The thread body: starts a layer thread per probe entry, routes messages until a TERMINATE_ENGINE or a
  // stop of the daemon, then ends every layer thread after the messages it already has and waits for them.
  void operator()();

  // The probe entries of the configuration in document order; entries with a layer outside 0..23 are refused
  // with an ERROR line.
  void LoadProbeMappings(const std::string& configFile);
  // The layer of the first entry of the probe id, or -1.
  int FindLayer(const std::string& probeId) const;

 private:
  void EndLayerThreads();

  int m_instance;
  bool m_debugMode;
  std::string m_configFile;
  std::string m_metricKey;
  std::string m_tag;
  bool m_quit = false;
  CMessagePool m_pool;  // before the queues and layers, which give to it
  std::array<LayerQueue, kLayers> m_queues;
  std::vector<std::thread> m_threads;
  std::vector<std::unique_ptr<CLayerThread>> m_layers;
  std::vector<ProbeEntry> m_probes;
  VRP::CZmqContext m_context;
  VRP::CZmqSocket m_socket;
};
