/*
 * Runs a poll loop that turns subscription requests into records for the engine queues and relays
 * the engines' publications to one or two hubs. The constructor finds the endpoints; operator(),
 * on a copy, lets Serve open the context and sockets and loop, and leaves the clean-up to CloseAll
 * on each way out. The raw socket pointers belong to the copy that runs, while the stop signal and
 * the queue array are shared. Records for new subscriptions carry the thread's context, since an
 * inproc publisher can reach the PULL socket only through that same context.
 */
#include "engine/hublink/PubsubMgrThread.h"

#include <zmq.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/ConfigUtils.h"
#include "common/KeyTexts.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "engine/EngineGlobals.h"
#include "engine/hublink/DomainClient.h"
#include "engine/messaging/PMSBuilders.h"
#include "idl/PBufUtils.h"
#include "idl/VrpFraming.h"
#include "idl/ZmqError.h"

namespace config = veltor::utils::config;

namespace {

constexpr const char* kBackendEndpoint = "inproc://enginepub";
constexpr int kSubscribeCommand = VRP::Message::STAB_PUBSUB_CTL;

// The publish endpoint (second entry of endpoints_pub) of `node`'s configuration of this context; empty,
// after an ERROR line, when the domain does not give one.
std::string LookupPubEndpoint(const std::string& node, const char* tooFew) {
  try {
    VRP::Message request;
    request.set_command(VRP::Message::CONTEXT_CONFIG_REQUEST);
    request.set_destination_node(node);
    request.mutable_context_config_request()->set_context_name(g_strContextName);
    const std::string agent = config::GetString(g_strDomainFile, "//Domain/LocalReq");
    const VRP::Message reply = veltor::idl::domain::GetResponseWithTimeout(agent, node, request);
    // A reply of another kind has no context_config_response; protobuf then hands out the default
    // one with an empty list, which the size check rejects. A list of one entry fails too, as
    // pub[1] would lie past its end.
    const auto& pub = reply.context_config_response().endpoints_pub();
    if (pub.size() < 2) throw std::runtime_error(tooFew);
    return pub[1];
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[PSTHR] " << "Unable to get PUL end point from domain , feature disabled" << e.what();
    return {};
  }
}

// Clears the caller's pointer, so a second call does nothing. The linger is set before the close
// because it bounds how long zmq_ctx_term later waits for unsent messages.
void CloseSocket(void*& socket, int lingerMs) {
  if (socket == nullptr) return;
  zmq_setsockopt(socket, ZMQ_LINGER, &lingerMs, sizeof lingerMs);
  zmq_close(socket);
  socket = nullptr;
}

}  // namespace

CPubsubMgrThread::CPubsubMgrThread(int32_t nQueues, CPMSQueue* queues)
    : m_nQueues(nQueues), m_pQueues(queues), m_pStop(std::make_shared<veltor::hublink::CStopSignal>()) {
  LoadHubEndpoints();
}

// The run directory is read first and has no default, so a missing key throws before a domain
// request is sent.
void CPubsubMgrThread::LoadHubEndpoints() {
  const std::string runDir = config::GetString(g_strConfigFile, "//App/RunStateDirectory");
  m_strCtlEndpoint = "ipc://" + veltor::utils::proc::MkPath({runDir, "csk"});

  std::string hub = config::GetString(g_strConfigFile, "//Domain/Hub", "hub0");
  if (hub.empty()) hub = "hub0";
  m_strPubEndpoint = LookupPubEndpoint(hub, "no pub endpoitn from domain");

  const std::string partner = config::GetString(g_strConfigFile, "//Domain/HAPair/Hub", "");
  if (partner.empty()) return;
  VELTLOG(INFO) << "[PSTHR] ##HA## " << "Found HA Enabled : HA HUB : " << partner;
  // A failed lookup here costs only the partner: Serve skips an empty partner endpoint, whereas an
  // empty m_strPubEndpoint ends the thread even when the partner's was found.
  m_strHAPubEndpoint = LookupPubEndpoint(partner, "no pub endpoint from domain");
}

// The catches are needed because an exception that leaves a thread function ends the whole process
// through std::terminate. CloseAll stands after them so that it follows a return and an exception
// alike.
void CPubsubMgrThread::operator()() {
  try {
    Serve();
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[PSTHR] " << "thread ends, real-time publishing stops: " << e.what();
  } catch (...) {
    VELTLOG(ERROR) << "[PSTHR] " << "thread ends, real-time publishing stops: unknown exception";
  }
  CloseAll();
}

// Sockets go before the context, since zmq_ctx_term blocks until each socket made in it is closed,
// the publishers' included. Null pointers are skipped, so this also works after a set-up that
// stopped half way. Only the PUB socket gets time to deliver what it still holds.
void CPubsubMgrThread::CloseAll() {
  CloseSocket(m_pCtlSocket, 0);
  CloseSocket(m_pBackendSocket, 0);
  CloseSocket(m_pPubSocket, kPubLingerMs);
  if (m_pZmqContext != nullptr) {
    while (zmq_ctx_term(m_pZmqContext) != 0 && zmq_errno() == EINTR) {
    }
    m_pZmqContext = nullptr;
  }
}

void CPubsubMgrThread::Serve() {
  if (m_strPubEndpoint.empty() || m_strCtlEndpoint.empty()) {
    VELTLOG(ERROR) << " PubSubMgr thread quitting. Unable to get control and PULL socket information ";
    return;
  }
  m_pZmqContext = zmq_ctx_new();
  if (m_pZmqContext == nullptr) VRP::ThrowZmqError("PSTHR/context/new");

  m_pCtlSocket = zmq_socket(m_pZmqContext, ZMQ_REP);
  if (m_pCtlSocket == nullptr || zmq_bind(m_pCtlSocket, m_strCtlEndpoint.c_str()) != 0) {
    VELTLOG(ERROR) << "[PSTHR]" << " Quitting zmq_bind() on " << m_strCtlEndpoint << " failed err = " << strerror(errno);
    return;
  }
  VELTLOG(INFO) << "RTStabber: Public REP CONTROL  socket okay " << m_strCtlEndpoint;

  m_pPubSocket = zmq_socket(m_pZmqContext, ZMQ_PUB);
  if (m_pPubSocket == nullptr || zmq_connect(m_pPubSocket, m_strPubEndpoint.c_str()) != 0) {
    VELTLOG(ERROR) << "[PSTHR]" << " Quitting zmq_connect () on " << m_strPubEndpoint << " failed err = "
                   << zmq_strerror(zmq_errno());
    return;
  }
  VELTLOG(INFO) << "PUSH  socket connected   at " << m_strPubEndpoint;
  if (!m_strHAPubEndpoint.empty()) {
    if (zmq_connect(m_pPubSocket, m_strHAPubEndpoint.c_str()) != 0) {
      VELTLOG(ERROR) << "[PSTHR] ##HA## " << " Quitting zmq_connect () on " << m_strHAPubEndpoint << " failed err = "
                     << zmq_strerror(zmq_errno());
      return;
    }
    VELTLOG(INFO) << "[PSTHR] ##HA## " << " Also connected to HA node SUB socket at " << m_strHAPubEndpoint;
  }

  m_pBackendSocket = zmq_socket(m_pZmqContext, ZMQ_PULL);
  if (m_pBackendSocket == nullptr || zmq_bind(m_pBackendSocket, kBackendEndpoint) != 0) {
    VELTLOG(ERROR) << " zmq_bind() on " << kBackendEndpoint << " failed err = " << zmq_strerror(zmq_errno());
    throw std::domain_error("Unable to XSUB  zmq_bind  in pub_sub mgr thread ");
  }
  VELTLOG(INFO) << "RTStabber: Inside backend comms okay " << kBackendEndpoint;

  VRP::Message stub;  // what every reply answers
  stub.set_command(VRP::Message::STAB_PUBSUB_CTL);
  // The loop below relies on these positions: 0 control, 1 publications, 2 stop. An entry with a
  // null socket makes zmq_poll watch the file descriptor, so Stop() wakes a wait that has no
  // timeout.
  zmq_pollitem_t items[3] = {{m_pCtlSocket, 0, ZMQ_POLLIN, 0},
                             {m_pBackendSocket, 0, ZMQ_POLLIN, 0},
                             {nullptr, m_pStop->fd(), ZMQ_POLLIN, 0}};
  for (;;) {
    if (zmq_poll(items, 3, -1) < 0) {
      if (zmq_errno() == EINTR) continue;  // a signal to the process is no reason to stop publishing
      fputs("ERROR \n", stdout);
      VELTLOG(ERROR) << "Error in zmq_poll";
      return;
    }
    // The stop is looked at before the messages, so requests and frames still waiting at that
    // moment are not handled.
    if (items[2].revents != 0) {
      VELTLOG(INFO) << "[PSTHR] " << "stop requested";
      return;
    }
    // A REP socket must send a reply before it can receive again, so a failure in HandleControl is
    // answered with an error as well as logged.
    if ((items[0].revents & ZMQ_POLLIN) != 0) {
      VELTLOG(DEBUG) << "Received a message on a SUB public socket";
      try {
        HandleControl();
        VRP::Message reply;
        CPBufUtils::MkOKResponse(reply, kSubscribeCommand, "subscribe done");
        VRP::Send(m_pCtlSocket, reply);
      } catch (const std::exception& e) {
        VELTLOG(ERROR) << "[PSTHR] " << "Error dispatching front end =" << e.what();
        try {
          VRP::Message reply;
          CPBufUtils::MkErrorResponse(reply, stub, std::string("PSTHR: Error in dispatching subscribe msg=") + e.what());
          VRP::Send(m_pCtlSocket, reply);
        } catch (const std::exception& e2) {
          VELTLOG(ERROR) << "[PSTHR] " << "cannot send the error reply: " << e2.what();
        }
      }
    }
    // One frame per turn, so the stop and the control socket are looked at between publications
    // even under a steady stream.
    if ((items[1].revents & ZMQ_POLLIN) != 0) {
      VELTLOG(DEBUG) << "Received a message on a PUB backend  inproc ";
      try {
        ForwardPublication();
      } catch (const std::exception& e) {
        VELTLOG(ERROR) << "[PSTHR] " << "publication lost: " << e.what();
      }
    }
  }
}

void CPubsubMgrThread::HandleControl() {
  VRP::Message request;
  std::vector<std::string> labels;
  VRP::RecvWithLabel(m_pCtlSocket, request, labels);
  if (request.command() != kSubscribeCommand) {
    VELTLOG(ERROR) << "[PSTHR]" << "Unknown stabber control command received ignoring=" << request.command();
    return;
  }
  const VRP::SubscribeCtl& ctl = request.subscribe_ctl();
  // A proto2 parser files an enum value it does not know under the unknown fields and leaves
  // has_ctl() false, so the accessor alone would give the default. SentEnum therefore also gets
  // the unknown fields and the field number, 2 for ctl and 3 for stabber.
  const int64_t ctlType = CPBufUtils::SentEnum(ctl.unknown_fields(), 2, ctl.has_ctl(), ctl.ctl());
  const int64_t stabber = CPBufUtils::SentEnum(ctl.unknown_fields(), 3, ctl.has_stabber(), ctl.stabber());
  // Called only in the branches that need it, so a CT_CLEARALL request does not have its guid
  // parsed.
  const auto guid = [&ctl] { return MiscUtils::ParseGUIDString(ctl.guid()); };
  const char* key = ctl.key().c_str();
  const int32_t meter = static_cast<int32_t>(ctl.meter());
  void* context = m_pZmqContext;

  PMS_BASE* rec = nullptr;
  IID id;
  switch (ctlType) {
    case VRP::SubscribeCtl::CT_SUBSCRIBE:
      switch (stabber) {
        case VRP::SubscribeCtl::ST_COUNTER_ITEM: id = guid(); rec = NewPMS_STABBER_COUNTER_ITEM_ADD(&id, key, context); break;
        case VRP::SubscribeCtl::ST_ALERT: id = guid(); rec = NewPMS_STABBER_ALERT_ADD(&id, context); break;
        case VRP::SubscribeCtl::ST_FLOW: id = guid(); rec = NewPMS_STABBER_FLOW_ADD(&id, key, context); break;
        case VRP::SubscribeCtl::ST_TOPPER: id = guid(); rec = NewPMS_STABBER_TOPPER_ADD(&id, meter, context); break;
        default: break;
      }
      break;
    case VRP::SubscribeCtl::CT_UNSUBSCRIBE:
      switch (stabber) {
        case VRP::SubscribeCtl::ST_COUNTER_ITEM: id = guid(); rec = NewPMS_STABBER_COUNTER_ITEM_DEL(&id, key, context); break;
        case VRP::SubscribeCtl::ST_ALERT: id = guid(); rec = NewPMS_STABBER_ALERT_DEL(&id, context); break;
        case VRP::SubscribeCtl::ST_FLOW: id = guid(); rec = NewPMS_STABBER_FLOW_DEL(&id, key); break;
        case VRP::SubscribeCtl::ST_TOPPER: id = guid(); rec = NewPMS_STABBER_TOPPER_DEL(&id, meter); break;
        default: break;
      }
      break;
    case VRP::SubscribeCtl::CT_CLEARALL:
      if (stabber == VRP::SubscribeCtl::ST_ALL) rec = NewPMS_STABBER_CLEAR_ALL();
      break;
    default:
      VELTLOG(WARN) << "[PSTHR]"
                    << "Unknown stabber control command received valid controls are (SUBSCRIBE,UNSUBSCRIBE,CLEARALL) ="
                    << ctlType;
      break;
  }
  // Null means that no builder fits the pair, for example CT_SUBSCRIBE with ST_ALL, and nothing is
  // queued. Below, a negative queue count becomes 0, because -1 cast to size_t would be the
  // largest value and run past the array.
  if (rec == nullptr) return;
  // A full queue drops that engine's copy: a control request never waits for a busy engine.
  PMSFanOut(rec, static_cast<size_t>(m_nQueues < 0 ? 0 : m_nQueues),
            [this](size_t i) -> CPMSQueue& { return m_pQueues[i]; });
  // The fan-out leaves rec with this thread, which frees it once the queues have been served.
  FreePMS(rec);
}

void CPubsubMgrThread::ForwardPublication() {
  char buf[kMaxPublicationBytes];
  const int rc = zmq_recv(m_pBackendSocket, buf, sizeof buf, 0);
  if (rc < 0) CPrintErrno(zmq_errno()).throw_runtime_exception("ZMQ/VRP/zmq_recv");
  size_t len = static_cast<size_t>(rc);  // the frame's whole length, also when it did not fit
  // Example: a frame of 70000 bytes gives rc = 70000 while buf holds its first 65536. Cutting len
  // to 65536 keeps zmq_send from reading past buf.
  if (len > kMaxPublicationBytes) {
    SURGELOG.error("PSMGR: Message from backend too big : size = %d, truncaate to %d", rc,
                   static_cast<int>(kMaxPublicationBytes));
    len = kMaxPublicationBytes;
  }
  // A PUB socket does not block here: it drops the frame for a hub that is not connected or whose
  // queue is full.
  if (zmq_send(m_pPubSocket, buf, len, 0) < 0) CPrintErrno(zmq_errno()).throw_runtime_exception("ZMQ/VRP/zmq_send");
}
