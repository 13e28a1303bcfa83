/*
 * Sends and receives VRP messages as ZeroMQ multipart messages, and turns commands and labels into
 * text for the log. The receive functions all end in RecvLabelled, which reads up to the last
 * frame before it judges the body, so a refused body leaves the socket at the start of the next
 * message. The timed variants poll first and touch the socket's queue only once something is
 * there. Of the two labelled sends, SendWithLabel may block, while SendWithLabelNow reports a full
 * socket to the caller.
 */
#include "idl/VrpFraming.h"

#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/MiscUtils.h"
#include "common/VeltLogger.h"
#include "idl/PBufUtils.h"

namespace VRP {

namespace {

void SendFrame(void* socket, const void* data, size_t size, int flags, const char* tag) {
  // zmq_send returns the number of bytes taken, so the 0 of an empty frame is a success.
  if (zmq_send(socket, data, size, flags) < 0) ThrowZmqError(tag);
}

// " with command N (NAME)" for the command code the body carried (a code the schema does not know reads as
// the default from command()), or " without a command".
std::string CommandThatCame(const Message& msg) {
  const int64_t sent = CPBufUtils::SentCommand(msg);
  // A code sent as 0 cannot be told from a missing one and gets the same text.
  if (sent == 0) return " without a command";
  const auto number = static_cast<int32_t>(sent);
  return " with command " + std::to_string(number) + " (" + CommandName(number) + ")";
}

// What became of the body frame of one received message.
enum class Body { kNone, kParsed, kIncomplete, kMalformed };

// The shared receive loop. A null pointer means that the caller does not want that output; `value`
// must be given whenever `property` is. Labels are appended as they arrive, so they are already in
// the caller's vector if a later step throws.
void RecvLabelled(void* socket, Message& msg, std::vector<std::string>& labels, std::string* peer,
                  const char* property = nullptr, std::string* value = nullptr, int* sourceFd = nullptr) {
  zmq_msg_t frame;
  THROWERR(zmq_msg_init(&frame), "VRP/recvlabels/msginit");
  Body body = Body::kNone;
  size_t bodySize = 0;
  // The caller's vector may hold labels from before. This index lets the log lines show those of
  // this message alone: with two already there and one received, only the third is printed.
  const size_t firstLabel = labels.size();
  bool more = true;
  while (more) {
    int rc;
    // The one frame object serves the whole loop, since zmq_msg_recv releases its earlier content.
    // One close at the end is therefore enough.
    while (RetryInterrupted(rc = zmq_msg_recv(&frame, socket, 0), "[VRP] VRP/flipcopy/recv")) {
    }
    if (rc < 0) {
      // Saved before the close, which may change the error number.
      const int err = zmq_errno();
      zmq_msg_close(&frame);
      ThrowZmqError("VRP/flipcopy/recv<0", err);
    }
    // Read before the empty-frame test, because the `continue` there goes back to the loop
    // condition: an empty last frame must end the loop.
    more = zmq_msg_more(&frame) != 0;
    const size_t size = zmq_msg_size(&frame);
    if (size == 0) continue;  // a delimiter, or an empty last frame: no body
    const char* data = static_cast<const char*>(zmq_msg_data(&frame));
    if (more) {
      // Copied, as the next receive releases the buffer that `data` points to.
      labels.emplace_back(data, size);
      continue;
    }
    bodySize = size;
    // The size is tested first because the parser takes an int. Partial parsing accepts a body
    // that lacks required fields, which IsInitialized then tells from a complete one; a full parse
    // would report both failures alike.
    if (size > static_cast<size_t>(INT32_MAX) || !msg.ParsePartialFromArray(data, static_cast<int>(size)))
      body = Body::kMalformed;
    else
      body = msg.IsInitialized() ? Body::kParsed : Body::kIncomplete;
  }
  // After the loop the frame still holds the last part. Its properties belong to it, so they are
  // copied out before the close below.
  if (peer != nullptr) {
    if (const char* address = zmq_msg_gets(&frame, "Peer-Address"); address != nullptr) *peer = address;
  }
  if (property != nullptr) {
    const char* text = zmq_msg_gets(&frame, property);
    *value = text != nullptr ? text : "";
  }
  if (sourceFd != nullptr) *sourceFd = zmq_msg_get(&frame, ZMQ_SRCFD);
  THROWERR(zmq_msg_close(&frame), "VRP/flipcopy/msgclose");

  // A complete message leaves here, before the label copy that only the log lines need.
  if (body == Body::kParsed) return;
  const std::vector<std::string> received(labels.begin() + firstLabel, labels.end());
  switch (body) {
    case Body::kParsed: break;
    case Body::kIncomplete:
      // Kept as the protocol has always done; the line tells which request reached a handler incomplete.
      VELTLOG(WARN) << "[VRP] " << msg.GetTypeName() << CommandThatCame(msg)
                    << " lacks a required field; passed on as received, labels=" << LabelStackHex(received);
      break;
    case Body::kNone: VELTLOG(WARN) << "[VRP] message without a body, labels=" << LabelStackHex(received); break;
    case Body::kMalformed:
      // A failed parse can leave some fields filled in; the caller must not take them for a
      // message.
      msg.Clear();
      VELTLOG(ERROR) << "[VRP] refused a body of " << bodySize << " bytes that is not a " << msg.GetTypeName()
                     << ", labels=" << LabelStackHex(received);
      throw std::runtime_error("VRP/recvlabels/parse - malformed body of " + std::to_string(bodySize) + " bytes");
  }
}

}  // namespace

// Labels {"A", "B"} go out as five frames: A, empty, B, empty, body. Each one before the body
// carries ZMQ_SNDMORE, and the body without it completes the message.
void SendWithLabel(void* socket, const Message& msg, const std::vector<std::string>& labels) {
  for (const std::string& label : labels) {
    SendFrame(socket, label.data(), label.size(), ZMQ_SNDMORE, "VRP/sendwithlabel/send1");
    SendFrame(socket, nullptr, 0, ZMQ_SNDMORE, "VRP/sendwithlabel/sendnull");
  }
  // Serialized straight into the frame's own buffer: one copy less than going through a string.
  const size_t size = msg.ByteSizeLong();
  zmq_msg_t frame;
  THROWERR(zmq_msg_init_size(&frame, size), "VRP/sendwithlabel/sendbody");
  // Relies on the sizes that ByteSizeLong has just cached, so the message must not change between
  // the two calls.
  msg.SerializeWithCachedSizesToArray(static_cast<uint8_t*>(zmq_msg_data(&frame)));
  // A successful send takes over the frame's content, so only the failure path closes it.
  if (zmq_msg_send(&frame, socket, 0) < 0) {
    const int err = zmq_errno();
    zmq_msg_close(&frame);
    ThrowZmqError("VRP/sendwithlabel/sendbody", err);
  }
}

// Tries each frame once without waiting. The result is true only if no frame was refused, so a
// caller that gets false can treat the whole message as not sent.
bool SendWithLabelNow(void* socket, const Message& msg, const std::vector<std::string>& labels,
                      bool delimiterFirst) {
  // The frames before the body: (delimiter), then each label and an empty frame.
  std::vector<std::string_view> heads;
  // A default string_view has size 0 and so becomes an empty frame. With `delimiterFirst` and the
  // label "A" the heads are empty, A, empty.
  if (delimiterFirst) heads.emplace_back();
  for (const std::string& label : labels) {
    heads.emplace_back(label);
    heads.emplace_back();
  }
  const size_t size = msg.ByteSizeLong();
  zmq_msg_t body;
  // The body is built before any frame is sent, so a failed allocation here cannot leave a
  // multipart message half sent.
  THROWERR(zmq_msg_init_size(&body, size), "VRP/sendnow/sendbody");
  msg.SerializeWithCachedSizesToArray(static_cast<uint8_t*>(zmq_msg_data(&body)));
  // A socket that refuses a frame after the first has dropped what it took of the message and drops its
  // frames up to the last: the rest is sent on so that the next message starts whole. (One whose connection
  // went between two frames drops the rest unseen and the message counts as sent, as one lost on the way.)
  bool refused = false;
  for (size_t i = 0; i < heads.size(); ++i) {
    if (zmq_send(socket, heads[i].data(), heads[i].size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) >= 0) continue;
    const int err = zmq_errno();
    if (err != EAGAIN) {
      zmq_msg_close(&body);
      ThrowZmqError("VRP/sendnow/send1", err);
    }
    // Refused at the very first frame: the socket holds nothing of this message, so there is
    // nothing to complete.
    if (i == 0) {
      zmq_msg_close(&body);
      return false;
    }
    refused = true;
  }
  // Without labels or a delimiter this is the first frame, and EAGAIN is then a plain refusal.
  if (zmq_msg_send(&body, socket, ZMQ_DONTWAIT) < 0) {
    const int err = zmq_errno();
    zmq_msg_close(&body);
    if (err != EAGAIN) ThrowZmqError("VRP/sendnow/sendbody", err);
    return false;
  }
  // The body may be accepted after an earlier frame was refused; the message is still lost, so the
  // answer is false.
  return !refused;
}

void Send(void* socket, const Message& msg) { SendWithLabel(socket, msg, {}); }

void RecvWithLabel(void* socket, Message& msg, std::vector<std::string>& labels) {
  RecvLabelled(socket, msg, labels, nullptr);
}

void RecvWithLabelAndPeerAddress(void* socket, Message& msg, std::vector<std::string>& labels, std::string& peer) {
  RecvLabelled(socket, msg, labels, &peer);
}

void RecvWithLabelPeerAndProperty(void* socket, Message& msg, std::vector<std::string>& labels, std::string& peer,
                                  const char* property, std::string& value, int& sourceFd) {
  RecvLabelled(socket, msg, labels, &peer, property, &value, &sourceFd);
}

void Recv(void* socket, Message& msg) {
  // Collected only because the loop needs somewhere to put them; the caller never sees the routing
  // labels.
  std::vector<std::string> labels;
  RecvLabelled(socket, msg, labels, nullptr);
}

void RecvWithTimeoutLabel(void* socket, Message& msg, std::vector<std::string>& labels, int32_t seconds,
                          int stopFd) {
  using Clock = std::chrono::steady_clock;
  // A steady clock, so that setting the system time does not change the wait. For a negative
  // `seconds` the deadline is never used.
  const auto deadline = Clock::now() + std::chrono::seconds(seconds < 0 ? 0 : seconds);
  // ZeroMQ watches the descriptor of an item whose socket is null. Without a stop descriptor the
  // count passed to zmq_poll leaves the second item out.
  zmq_pollitem_t items[2] = {{socket, 0, ZMQ_POLLIN, 0}, {nullptr, stopFd, ZMQ_POLLIN, 0}};
  long timeoutMs = seconds < 0 ? -1L : seconds * 1000L;
  int rc;
  // A signal (a daemon's SIGHUP, say) must not turn into a failed exchange: poll again for the time left.
  while ((rc = zmq_poll(items, stopFd >= 0 ? 2 : 1, timeoutMs)) < 0 && zmq_errno() == EINTR) {
    // Only a positive timeout shrinks: 5 s interrupted after 2 s polls again for about 3000 ms.
    // The -1 (no limit) and the 0 (no wait) are repeated as they are.
    if (timeoutMs > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Never below 0, as a negative timeout would make zmq_poll wait without limit.
      timeoutMs = left.count() > 0 ? static_cast<long>(left.count()) : 0;
    }
  }
  THROWERR(rc, "VRP/recvtimeout/zmqpoll");
  // The socket is looked at first, so a message that is there together with the stop signal is
  // still received. With nothing on the socket, rc > 0 means the stop descriptor woke the poll and
  // 0 means the time ran out.
  if ((items[0].revents & ZMQ_POLLIN) == 0) throw std::runtime_error(rc > 0 ? kStopped : "Timeout");
  // ZeroMQ delivers a multipart message whole, so once the first frame is readable the blocking
  // receives do not wait for the rest.
  RecvLabelled(socket, msg, labels, nullptr);
}

void RecvWithTimeout(void* socket, Message& msg, int32_t seconds, int stopFd) {
  std::vector<std::string> labels;
  RecvWithTimeoutLabel(socket, msg, labels, seconds, stopFd);
}

// The codes are literal numbers with gaps, such as 4 and 10 to 13, which fall to the default. The
// texts serve for display: some end in a space, which is printed with them.
const char* CommandName(int32_t command) {
  switch (command) {
    case 1: return "HELLO_REQUEST";
    case 2: return "HELLO_RESPONSE";
    case 3: return "OK_RESPONSE ";
    case 5: return "ERROR_RESPONSE ";
    case 6: return "COUNTER_GROUP_TOPPER_REQUEST ";
    case 7: return "COUNTER_GROUP_TOPPER_RESPONSE ";
    case 8: return "COUNTER_ITEM_REQUEST ";
    case 9: return "COUNTER_ITEM_RESPONSE ";
    case 14: return "PCAP_REQUEST ";
    case 15: return "PCAP_RESPONSE ";
    case 18: return "SEARCH_KEYS_REQUEST ";
    case 19: return "SEARCH_KEYS_RESPONSE ";
    case 20: return "COUNTER_GROUP_INFO_REQUEST ";
    case 21: return "COUNTER_GROUP_INFO_RESPONSE ";
    case 22: return "SESSION_TRACKER_REQUEST ";
    case 23: return "SESSION_TRACKER_RESPONSE ";
    case 32: return "UPDATE_KEY_REQUEST ";
    case 33: return "UPDATE_KEY_RESPONSE ";
    case 34: return "QUERY_SESSIONS_REQUEST ";
    case 35: return "QUERY_SESSIONS_RESPONSE ";
    case 38: return "PROBE_STATS_REQUEST ";
    case 39: return "PROBE_STATS_RESPONSE ";
    case 44: return "QUERY_ALERTS_REQUEST ";
    case 45: return "QUERY_ALERTS_RESPONSE ";
    case 48: return "QUERY_RESOURCES_REQUEST ";
    case 49: return "QUERY_RESOURCES_RESPONSE ";
    case 60: return "GREP_REQUEST ";
    case 61: return "GREP_RESPONSE ";
    case 70: return "KEYSPACE_REQUEST ";
    case 71: return "KEYSPACE_RESPONSE ";
    case 72: return "TOPPER_TREND_REQUEST ";
    case 73: return "TOPPER_TREND_RESPONSE ";
    case 80: return "STAB_PUBSUB_CTL ";
    case 90: return "QUERY_FTS_REQUEST ";
    case 91: return "QUERY_FTS_RESPONSE ";
    case 92: return "TIMESLICES_REQUEST ";
    case 93: return "TIMESLICES_RESPONSE ";
    case 94: return "DELETE_ALERTS_REQUEST ";
    case 95: return "METRICS_SUMMARY_REQUEST ";
    case 96: return "METRICS_SUMMARY_RESPONSE ";
    case 97: return "PCAP_SLICES_REQUEST ";
    case 101: return "SERVICE_REQUEST ";
    case 102: return "SERVICE_RESPONSE ";
    case 103: return "CONFIG_REQUEST ";
    case 104: return "CONFIG_RESPONSE ";
    case 105: return "LOG_REQUEST ";
    case 106: return "LOG_RESPONSE ";
    case 108: return "CONTEXT_CREATE_REQUEST";
    case 109: return "CONTEXT_DELETE_REQUEST";
    case 110: return "CONTEXT_START_REQUEST";
    case 111: return "CONTEXT_STOP_REQUEST";
    case 112: return "CONTEXT_INFO_REQUEST";
    case 113: return "CONTEXT_INFO_RESPONSE";
    case 114: return "CONTEXT_CONFIG_REQUEST";
    case 115: return "CONTEXT_CONFIG_RESPONSE";
    case 116: return "DOMAIN_REQUEST";
    case 117: return "DOMAIN_RESPONSE";
    case 118: return "NODE_CONFIG_REQUEST";
    case 119: return "NODE_CONFIG_RESPONSE";
    case 120: return "ASYNC_REQUEST";
    case 121: return "ASYNC_RESPONSE";
    case 122: return "FILE_REQUEST";
    case 123: return "FILE_RESPONSE";
    case 124: return "SUBSYSTEM_INIT";
    case 125: return "SUBSYSTEM_EXIT";
    case 130: return "GRAPH_REQUEST";
    case 131: return "GRAPH_RESPONSE";
    case 132: return "AGGREGATE_SESSIONS_REQUEST";
    case 133: return "AGGREGATE_SESSIONS_RESPONSE";
    case 134: return "RUNTOOL_REQUEST";
    case 135: return "RUNTOOL_RESPONSE";
    case 140: return "HA_CONTROL_REQUEST";
    case 141: return "HA_CONTROL_RESPONSE";
    case 142: return "DOMAIN_PING";
    case 143: return "TOOL_INFO_REQUEST";
    case 144: return "TOOL_INFO_RESPONSE";
    case 156: return "COUNTER_ITEM_NG_REQUEST ";
    case 158: return "IP_LOOKUP_REQUEST";
    case 159: return "IP_LOOKUP_RESPONSE";
    case 160: return "ASN_LOOKUP_REQUEST";
    case 161: return "ASN_LOOKUP_RESPONSE";
    case 162: return "BGP_QUERY_REQUEST";
    case 163: return "BGP_QUERY_RESPONSE";
    default: return "###UNKNOWN CMD###";
  }
}

const char* DomainOperationName(int32_t operation) {
  switch (operation) {
    case 1: return "GETNODES";
    case 2: return "HEARTBEAT";
    case 3: return "REGISTER";
    case 4: return "GETSERVICES";
    default: return "##UNKNOWN##";
  }
}

// Joins the raw bytes, with a separator only between labels: {"a", "b"} gives "a|b" and no labels
// give an empty text.
std::string LabelStack(const std::vector<std::string>& labels) {
  std::string out;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += '|';
    out += labels[i];
  }
  return out;
}

// For labels that may be binary, as ZeroMQ routing identities can be. Hexadecimal digits never
// contain the separator, so the labels stay distinct: {"A", "B"} gives "41|42".
std::string LabelStackHex(const std::vector<std::string>& labels) {
  std::string out;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += '|';
    out += MiscUtils::Bin2HexString(labels[i]);
  }
  return out;
}

}  // namespace VRP
