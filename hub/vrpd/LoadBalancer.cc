#include "hub/vrpd/LoadBalancer.h"

#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "common/VeltLogger.h"
#include "idl/PBufUtils.h"
#include "idl/VrpFraming.h"

namespace {

constexpr const char* kTag = "VRP:PROXY ";

class CBalancer {
 public:
  CBalancer(void* frontend, void* backend) : m_frontend(frontend), m_backend(backend) {}

  void FromFrontend();
  void FromBackend();

 private:
  // Answers a request the proxy cannot pass on; `client` is the label the reply goes to.
  void Refuse(const VRP::Message& request, const std::string& client, const std::string& why);
  // Hands the request to the first free worker, which becomes busy.
  void Assign(const VRP::Message& request, const std::string& client);

  struct Pending {
    VRP::Message request;
    std::string client;
  };

  void* m_frontend;
  void* m_backend;
  std::set<std::string> free_list;
  std::set<std::string> busy_list;
  // Requests that came while every worker was busy, oldest first. They wait here, not in a busy worker's
  // socket: a REQ socket discards what reaches it while it is not waiting for a message.
  std::deque<Pending> m_pending;
};

void CBalancer::Refuse(const VRP::Message& request, const std::string& client, const std::string& why) {
  VRP::Message reply;
  CPBufUtils::MkErrorResponse(reply, request, "Error handling VRP Request : " + why);
  reply.mutable_error_response()->set_original_command(CPBufUtils::SentCommand(request));
  try {
    VRP::SendWithLabel(m_frontend, reply, {client});
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "error reply not sent: " << e.what();
  }
}

void CBalancer::FromFrontend() {
  VRP::Message request;
  std::vector<std::string> labels;
  try {
    VRP::RecvWithLabel(m_frontend, request, labels);
  } catch (const std::exception& e) {
    // A body that is not a VRP message is consumed whole with its labels, so its sender can be told.
    VELTLOG(ERROR) << kTag << "Frontend receive failed: " << e.what() << " from " << VRP::LabelStackHex(labels);
    if (!labels.empty()) Refuse(request, labels.back(), e.what());
    return;
  }
  const int64_t command = CPBufUtils::SentCommand(request);
  VELTLOG(INFO) << kTag << "Frontend VRP " << VRP::CommandName(static_cast<int32_t>(command)) << " from "
                << VRP::LabelStackHex(labels);
  // The label that arrived last is the directly connected client's identity; any labels before it are dropped.
  std::reverse(labels.begin(), labels.end());
  if (labels.empty()) {
    VELTLOG(WARN) << kTag << "request without a sender label dropped";
    return;
  }
  if (!free_list.empty()) {
    Assign(request, labels[0]);
  } else if (!busy_list.empty()) {
    VELTLOG(WARN) << kTag << "No free workers : queueing until one is free, waiting " << m_pending.size() + 1;
    m_pending.push_back({std::move(request), std::move(labels[0])});
  } else {
    VELTLOG(WARN) << kTag << "No worker has checked in : answering with an error";
    Refuse(request, labels[0], "no request worker available");
  }
}

void CBalancer::Assign(const VRP::Message& request, const std::string& client) {
  const std::string worker = *free_list.begin();
  free_list.erase(free_list.begin());
  busy_list.insert(worker);
  try {
    VRP::SendWithLabel(m_backend, request, {worker, client});
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "Backend send to " << VRP::LabelStackHex({worker}) << " failed: " << e.what();
    Refuse(request, client, e.what());
  }
}

void CBalancer::FromBackend() {
  VRP::Message msg;
  std::vector<std::string> labels;
  try {
    VRP::RecvWithLabel(m_backend, msg, labels);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "Backend receive failed: " << e.what() << " from " << VRP::LabelStackHex(labels);
    if (labels.size() >= 2) Refuse(msg, labels[1], e.what());
    if (labels.empty()) return;
  }
  VELTLOG(INFO) << kTag << "Backend VRP : " << VRP::CommandName(msg.command()) << " from "
                << VRP::LabelStackHex(labels);
  if (labels.empty()) return;
  if (msg.command() != VRP::Message::DOMAIN_REQUEST && labels.size() >= 2) {
    try {
      VRP::SendWithLabel(m_frontend, msg, {labels[1]});
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << kTag << "Frontend send failed: " << e.what();
    }
  }
  busy_list.erase(labels[0]);
  free_list.insert(labels[0]);
  if (!m_pending.empty()) {
    const Pending next = std::move(m_pending.front());
    m_pending.pop_front();
    Assign(next.request, next.client);
  }
}

}  // namespace

void RunLoadBalancer(void* frontend, void* backend, int stopFd) {
  CBalancer balancer(frontend, backend);
  zmq_pollitem_t items[3] = {
      {frontend, 0, ZMQ_POLLIN, 0}, {backend, 0, ZMQ_POLLIN, 0}, {nullptr, stopFd, ZMQ_POLLIN, 0}};
  const int count = stopFd >= 0 ? 3 : 2;
  for (;;) {
    const int rc = zmq_poll(items, count, -1);
    if (rc < 0) {
      const int err = zmq_errno();
      if (err == EINTR) continue;  // a signal the daemon ignores must not end it
      VELTLOG(ERROR) << kTag << "QUITTING! Internal error in zmq_poll rc=" << rc << " err=" << zmq_strerror(err);
      return;
    }
    if (count == 3 && (items[2].revents & ZMQ_POLLIN) != 0) {
      VELTLOG(INFO) << kTag << "stop requested, leaving";
      return;
    }
    // Replies and check-ins first: a request that arrives with them then finds the worker they free.
    if ((items[1].revents & ZMQ_POLLIN) != 0) balancer.FromBackend();
    if ((items[0].revents & ZMQ_POLLIN) != 0) balancer.FromFrontend();
  }
}
