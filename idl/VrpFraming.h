#pragma once
// VRP messages over ZeroMQ. A message travels as one multipart message: each routing label followed by an
// empty frame, then the serialized VRP::Message as the last frame; without labels it is the body alone.
//
// Every function takes a socket that the caller created, bound or connected and will close; none keeps
// state between calls, and a socket is used only by the one thread that owns it. Transport failures throw
// std::runtime_error "<system text> : Err zmq=<ZeroMQ text> loc=<step tag>".

#include <cstdint>
#include <string>
#include <vector>

#include "idl/ZmqError.h"
#include "idl/vrp.pb.h"

namespace VRP {

// Sends each label then an empty frame (ZMQ_SNDMORE), then the body. Blocking; throws on the first failing
// step ("VRP/sendwithlabel/send1", ".../sendnull", ".../sendbody").
void SendWithLabel(void* socket, const Message& msg, const std::vector<std::string>& labels);
void Send(void* socket, const Message& msg);
// As SendWithLabel, never waiting: false when the socket takes no message now, nothing of it left to go out. A
// DEALER or REQ socket blocks for ever without a connection to send on, which a peer that refused its handshake
// (a CURVE key it does not accept) leaves it without for good. `delimiterFirst` puts an empty frame before the
// labels, for a DEALER that frames as a REQ socket does (a REQ socket puts its own). Other failures throw as
// SendWithLabel's do. A REQ socket that took no message is replaced, as after any failed exchange.
bool SendWithLabelNow(void* socket, const Message& msg, const std::vector<std::string>& labels,
                      bool delimiterFirst = false);

// Receives one whole multipart message, blocking. Empty frames are skipped wherever they stand, every other
// frame but the last is appended to `labels` (not cleared first), and the last is parsed into `msg`. A
// signal-interrupted frame receive is logged and retried.
//  - A body that parses but lacks a required field is kept and logged at WARN: handlers check the fields
//    they use.
//  - A body that is not a VRP message at all is refused: the whole message has been consumed, `labels` are
//    filled (so a server can still answer the sender), `msg` is cleared, an ERROR line is logged and
//    std::runtime_error "VRP/recvlabels/parse - malformed body ..." is thrown.
//  - A message whose last frame is empty leaves `msg` untouched (logged at WARN).
void RecvWithLabel(void* socket, Message& msg, std::vector<std::string>& labels);
// As RecvWithLabel; also sets `peer` to the "Peer-Address" property of the last frame when the transport
// gives one (tcp and ipc do, inproc does not) and leaves it unchanged otherwise.
void RecvWithLabelAndPeerAddress(void* socket, Message& msg, std::vector<std::string>& labels, std::string& peer);
// As RecvWithLabelAndPeerAddress; also sets `value` to the message property `property` (a metadata entry the
// connection's authentication handed over, such as a CURVE client's certificate metadata), "" when absent,
// and `sourceFd` to the file descriptor of the connection it came on (-1 where the transport has none), which
// tells one connection from another under the same routing identity.
void RecvWithLabelPeerAndProperty(void* socket, Message& msg, std::vector<std::string>& labels, std::string& peer,
                                  const char* property, std::string& value, int& sourceFd);
void Recv(void* socket, Message& msg);

// Waits at most `seconds` (negative: no limit, 0: no wait) for the socket to become readable, then
// RecvWithLabel. Throws std::runtime_error "Timeout" and reads nothing when nothing came; on a REQ socket
// the late reply then stays queued, so drop the socket (CReqClient does). With `stopFd` (a descriptor that
// becomes readable when the program is to end: veltor::utils::proc::StopSignalFd) the wait also ends when it
// is readable, with std::runtime_error "Stopped" (kStopped) and nothing read.
void RecvWithTimeoutLabel(void* socket, Message& msg, std::vector<std::string>& labels, int32_t seconds,
                          int stopFd = -1);
void RecvWithTimeout(void* socket, Message& msg, int32_t seconds, int stopFd = -1);
inline constexpr const char* kStopped = "Stopped";

// Printable name of a command code; "###UNKNOWN CMD###" for codes without one. Static text.
const char* CommandName(int32_t command);
// Printable name of a DomainRequest operation; "##UNKNOWN##" for others. Static text.
const char* DomainOperationName(int32_t operation);

// Labels joined with "|", for log lines; LabelStackHex writes each label as upper-case hexadecimal.
std::string LabelStack(const std::vector<std::string>& labels);
std::string LabelStackHex(const std::vector<std::string>& labels);

}  // namespace VRP
