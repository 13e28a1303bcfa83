#pragma once
// A request worker of the query daemon. It owns a REQ socket connected to the load balancer's back end,
// checks in once, then answers requests one at a time: every request it receives ends in exactly one reply
// carrying the client's label, the query's answer or an error reply. HELLO_REQUEST is answered here; every
// other command goes to its kind in the dispatch table, and a command without one is an unknown command.
//
// Built on the main thread (the socket is created, connected and checked in there), then moved into its
// thread, which owns the socket from then on. The loop ends when the ZeroMQ context is shut down.

#include <cstdint>
#include <string>

#include "common/VeltTime.h"
#include "hub/vrpd/QueryTable.h"
#include "idl/ZmqSocket.h"
#include "idl/vrp.pb.h"

inline constexpr const char* kVrpBackendEndpoint = "inproc://#vrploadbalancer";

class CDispatcherThread {
 public:
  // Reads "//Server/ParallelQueries" (default false) and "//Server/SessionExportDir" from the configuration.
  // Throws std::runtime_error "<system text> : ZMQ Set identity of VRP worker" when the identity cannot be
  // set, std::domain_error "Unable to REQ  zmq_bind  in veltor_vrpd" when the socket cannot connect, and the
  // framing error when the check-in cannot be sent. `table` must outlive the worker.
  CDispatcherThread(void* context, int32_t number, const std::string& configFile, int32_t nOperInstances,
                    const CQueryTable& table);
  CDispatcherThread(CDispatcherThread&&) = default;
  CDispatcherThread& operator=(CDispatcherThread&&) = delete;

  // The thread body.
  void operator()();
  // Handles one request and sends its reply; throws on any failure, before anything was sent.
  void Dispatch(const VRP::Message& request, const std::string& clientLabel);

  const std::string& Identity() const { return csIdentity; }

 private:
  // Creates, identifies, connects and checks in a fresh socket (throws as the constructor).
  VRP::CZmqSocket OpenSocket() const;
  // Replaces a socket left in an unknown state; false when no new one can be made (the context is gone).
  bool RenewSocket();
  void ExportIfAsked(VRP::Message& reply, const VRP::Message& request) const;

  int32_t nOperInstances;
  bool bParallelQueries;
  void* m_context;
  std::string csConfigFile;
  std::string csExportDir;
  std::string csIdentity;
  VRP::CZmqSocket zmqSocket;
  CVeltTime tmStarted;
  bool bStop = false;
  const CQueryTable* m_table;
};
