#pragma once
// The engine's real-time publish/subscribe manager. It takes subscription control requests (STAB_PUBSUB_CTL
// with a VRP::SubscribeCtl) on a REP socket at "ipc://<//App/RunStateDirectory>/csk", turns each into a
// subscription record offered to every back-end engine's input queue, and forwards every frame the groups
// publish on "inproc://enginepub" unchanged to the hub's publish endpoint (and the partner hub's). Log tag
// "[PSTHR]".

#include <cstdint>
#include <memory>
#include <string>

#include "engine/hublink/HubSend.h"
#include "engine/messaging/PMSQueue.h"
#include "idl/vrp.pb.h"

class CPubsubMgrThread {
 public:
  // `queues` is the first of `nQueues` adjacent back-end input queues, owned by the processing engine and
  // outliving the thread. Looks the publish endpoints up (LoadHubEndpoints). Throws the configuration
  // reader's std::invalid_argument when //App/RunStateDirectory is missing.
  CPubsubMgrThread(int32_t nQueues, CPMSQueue* queues);

  // The endpoints from the configuration (g_strConfigFile) and the domain (g_strDomainFile): a failed hub
  // lookup is logged and leaves its endpoint empty, which disables the feature.
  void LoadHubEndpoints();

  // The thread body, run on a copy. Sets up its sockets in a context of its own, then serves until Stop().
  // Never throws: what goes wrong is logged, and a failed set-up ends the thread at once.
  void operator()();

  // Ends the thread, from any thread and any copy; a thread not yet started ends as soon as it starts. Call
  // it once the back-end engines no longer publish: the thread terminates its context, which every
  // publishing socket made in it must have left.
  void Stop() const { m_pStop->Raise(); }

  const std::string& PubEndpoint() const { return m_strPubEndpoint; }
  const std::string& HAPubEndpoint() const { return m_strHAPubEndpoint; }
  const std::string& CtlEndpoint() const { return m_strCtlEndpoint; }

  static constexpr size_t kMaxPublicationBytes = 65536;
  // How long closing the PUB socket at the end waits for publications still queued for a hub.
  static constexpr int kPubLingerMs = 1000;

 private:
  // Receives and handles one control request; the reply is the caller's. Throws what the handling raises.
  void HandleControl();
  // Moves one frame from the PULL socket to the PUB socket; throws on a ZeroMQ failure.
  void ForwardPublication();
  void Serve();
  void CloseAll();

  void* m_pZmqContext = nullptr;
  void* m_pCtlSocket = nullptr;
  void* m_pPubSocket = nullptr;
  void* m_pBackendSocket = nullptr;
  std::string m_strPubEndpoint;
  std::string m_strCtlEndpoint;
  std::string m_strHAPubEndpoint;
  int32_t m_nQueues;
  CPMSQueue* m_pQueues;
  std::shared_ptr<veltor::hublink::CStopSignal> m_pStop;
};
