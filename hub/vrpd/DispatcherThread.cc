/*
 * Answers client requests over a ZeroMQ REQ socket used in reverse: the check-in is its first
 * send, a client's request arrives as the answer to the previous send, and the reply is the next
 * send. The loop in operator() receives, Dispatch runs the query and replies, and an exception
 * from either becomes an error reply. When not even that can be sent, RenewSocket opens a new
 * socket under the same identity and the loop goes on.
 */
#include "hub/vrpd/DispatcherThread.h"

#include <zmq.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/PrintErrno.h"
#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "hub/vrpd/SessionExport.h"
#include "idl/PBufUtils.h"
#include "idl/VrpFraming.h"

namespace cfg = veltor::utils::config;

// Members are initialised in the order the class declares them. OpenSocket reads m_context and
// csIdentity, so both have to stay declared above zmqSocket.
CDispatcherThread::CDispatcherThread(void* context, int32_t number, const std::string& configFile,
                                     int32_t nOperInstances, const CQueryTable& table)
    : nOperInstances(nOperInstances),
      bParallelQueries(cfg::GetBool(configFile, "//Server/ParallelQueries", false)),
      m_context(context),
      csConfigFile(configFile),
      csExportDir(cfg::GetString(configFile, "//Server/SessionExportDir", "")),
      csIdentity("VRP-" + std::to_string(number) + ":"),
      zmqSocket(OpenSocket()),
      m_table(&table) {}

VRP::CZmqSocket CDispatcherThread::OpenSocket() const {
  VELTLOG(INFO) << csIdentity << " Thread inited on ZMQ endpoint " << kVrpBackendEndpoint;
  VRP::CZmqSocket socket(m_context, ZMQ_REQ);
  // The identity must be set before zmq_connect, as it applies only to later connections. The load
  // balancer routes by it, so each worker needs its own number: 3 gives "VRP-3:".
  if (zmq_setsockopt(socket.get(), ZMQ_ROUTING_ID, csIdentity.data(), csIdentity.size()) != 0)
    CPrintErrno(errno).throw_runtime_exception("ZMQ Set identity of VRP worker");
  // Nothing a worker still holds at shutdown can reach a client any more.
  socket.SetOption(ZMQ_LINGER, 0);
  if (zmq_connect(socket.get(), kVrpBackendEndpoint) != 0) {
    VELTLOG(ERROR) << csIdentity << " zmq_connect() on " << kVrpBackendEndpoint << " failed err = "
                   << CPrintErrno(errno).text();
    throw std::domain_error("Unable to REQ  zmq_bind  in veltor_vrpd");
  }
  VRP::Message checkin;
  checkin.set_command(VRP::Message::DOMAIN_REQUEST);
  VRP::DomainRequest* req = checkin.mutable_domain_request();
  req->set_operation(VRP::REGISTER);
  req->set_node_id(csIdentity);
  req->set_message("VRP Worker checking in.");
  // Goes out without a client label. The load balancer lists the worker as free under its socket
  // identity, not under node_id.
  VRP::Send(socket.get(), checkin);
  return socket;
}

bool CDispatcherThread::RenewSocket() {
  zmqSocket.Close();
  try {
    // The new check-in carries the old identity, so the load balancer moves this worker from busy
    // to free instead of counting a second one.
    zmqSocket = OpenSocket();
    VELTLOG(WARN) << csIdentity << " renewed its socket and checked in again";
    return true;
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << csIdentity << " cannot renew its socket, leaving: " << e.what();
    return false;
  }
}

void CDispatcherThread::operator()() {
  tmStarted.SetNow();
  VELTLOG(INFO) << csIdentity << " Thread entering loop at time " << tmStarted.to_s();
  bStop = false;
  while (!bStop) {
    zmq_pollitem_t item = {zmqSocket.get(), 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, -1) < 0) {
      const int err = zmq_errno();
      if (err == ETERM) break;  // the daemon is shutting down
      if (err == EINTR) continue;
      VELTLOG(ERROR) << "[VRP][" << csIdentity << "]" << "S/R poll error = " << zmq_strerror(err);
      if (!RenewSocket()) break;
      continue;
    }
    VRP::Message request;
    // Declared outside the try block so that the handler can tell whether there is a client to
    // answer.
    std::vector<std::string> labels;
    try {
      VRP::RecvWithLabel(zmqSocket.get(), request, labels);
      if (labels.empty()) throw std::runtime_error("request without a client label");
      Dispatch(request, labels[0]);
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << "[VRP][" << csIdentity << "]" << "S/R dispatch error = " << e.what();
      bool answered = false;
      if (!labels.empty()) {
        VRP::Message reply;
        CPBufUtils::MkErrorResponse(reply, request, std::string("Error handling VRP Request : ") + e.what());
        reply.mutable_error_response()->set_original_command(CPBufUtils::SentCommand(request));
        // A second exception must not leave the handler: it would escape the thread body and end
        // the process through std::terminate.
        try {
          VRP::SendWithLabel(zmqSocket.get(), reply, {labels[0]});
          answered = true;
        } catch (const std::exception& sendError) {
          VELTLOG(ERROR) << "[VRP][" << csIdentity << "]" << "S/R error reply not sent = " << sendError.what();
        }
      }
      // A REQ socket that failed part-way may refuse its next receive or send for ever.
      if (!answered && !RenewSocket()) break;
    }
  }
  // Terminating the context waits until its sockets are closed, so the ways out of the loop lead
  // through here.
  zmqSocket.Close();
  VELTLOG(INFO) << csIdentity << " Thread quitting bye ";
}

void CDispatcherThread::Dispatch(const VRP::Message& request, const std::string& clientLabel) {
  VRP::Message reply;
  const int64_t command = CPBufUtils::SentCommand(request);
  if (command == VRP::Message::HELLO_REQUEST) {
    const VRP::HelloRequest& hello = request.hello_request();
    VELTLOG(DEBUG) << csIdentity << "Rcv HELLO_REQUEST  " << "station_id: " << hello.station_id()
                   << ", message: " << hello.message();
    reply.set_command(VRP::Message::HELLO_RESPONSE);
    VRP::HelloResponse* out = reply.mutable_hello_response();
    out->set_node_id(csIdentity);
    out->set_station_id(hello.station_id());
    out->set_greeting("hello from vrp");
    out->set_local_time_secs(CVeltTime::now_tv_sec());
  } else if (const QueryKind* kind = m_table->Find(command)) {
    VELTLOG(DEBUG) << csIdentity << (kind->describe ? kind->describe(request) : std::string());
    // Lives to the end of this branch, so it spans the query and the export but not the send.
    std::unique_ptr<CScopedTimeLog> timer;
    if (kind->timerNamesServer)
      timer = std::make_unique<CScopedTimeLog>(kind->timer.c_str(), " server=%s", csIdentity.c_str());
    else if (!kind->timer.empty())
      timer = std::make_unique<CScopedTimeLog>(kind->timer);
    kind->run(reply, request, QueryRun{csConfigFile, nOperInstances, bParallelQueries});
    ExportIfAsked(reply, request);
  } else {
    VELTLOG(ERROR) << csIdentity << "[REQ] Unknown command received code = " << command;
    throw std::domain_error("Unknown command received code = " + std::to_string(command));
  }
  // Sending comes last, so a query or export that throws leaves the socket's one send free for the
  // error reply in operator().
  VRP::SendWithLabel(zmqSocket.get(), reply, {clientLabel});
}

void CDispatcherThread::ExportIfAsked(VRP::Message& reply, const VRP::Message& request) const {
  // The presence of the path decides, not its text: an empty path that was set still asks for an
  // export.
  if (request.command() != VRP::Message::QUERY_SESSIONS_REQUEST || !request.has_query_sessions_request() ||
      !request.query_sessions_request().has_outputpath())
    return;
  // A failed query exports nothing: its error reply goes back as it is.
  if (reply.command() == VRP::Message::ERROR_RESPONSE) return;
  VRP::QuerySessionsResponse* response = reply.mutable_query_sessions_response();
  // The sessions are exported before they are cleared, and the client then gets a status instead
  // of the list. If the export throws, this reply is dropped and an error reply goes back.
  ExportSessions(*response, csExportDir, request.query_sessions_request().outputpath());
  response->clear_sessions();
  response->set_status("success");
}
