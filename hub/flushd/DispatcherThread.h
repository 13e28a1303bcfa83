#pragma once
// The receiver of one shared flusher connection: binds a PULL socket at the connection's endpoint, takes the
// FLUSHER frames of every probe that pushes there and hands them, by the probe id of envelope field 2, to
// the queue of that probe's layer, where a queue-mode layer thread per configured probe parses and handles
// them. One thread does every receive and push of a connection, so each probe's messages keep their arrival
// order. Frames are not parsed here (only their command and probe id are read off the wire): each layer
// parses its own, beside the other layers.
//
// Frames go to a layer in blocks (FrameBlocks.h): the frames of one probe received in a row, pushed when the
// block is full and whenever the socket has nothing more waiting, so that no frame waits in a block while the
// dispatcher waits for the next one. A pushed block belongs to the layer thread that pops it, which gives it
// back to the connection's pool when handled.

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hub/flushd/LayerThread.h"
#include "hub/flushd/FrameBlocks.h"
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
  int FindLayer(std::string_view probeId) const;

 private:
  // Routes one received frame: refused frames are logged and dropped, routed ones added to their layer's
  // open block.
  void Route(std::string_view frame);
  // Logs a frame that is not a FLUSHER envelope as the strict parse refuses it.
  void Refuse(const std::string& error) const;
  void PushBlock(int layer);
  void PushOpenBlocks();
  void EndLayerThreads();

  int m_instance;
  bool m_debugMode;
  std::string m_configFile;
  std::string m_metricKey;
  std::string m_tag;
  bool m_quit = false;
  CFramePool m_pool;  // before the queues and layers, which give to it
  std::array<LayerQueue, kLayers> m_queues;
  std::array<CFrameBlock*, kLayers> m_open{};  // the block each layer's next frames go into; owned here
  std::string m_headProbe;
  std::vector<std::thread> m_threads;
  std::vector<std::unique_ptr<CLayerThread>> m_layers;
  std::vector<ProbeEntry> m_probes;
  VRP::CZmqContext m_context;
  VRP::CZmqSocket m_socket;
};
