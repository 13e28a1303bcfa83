#pragma once
// Socket pairs on every transport the system uses, for tests: inproc, ipc in a scratch directory, tcp on
// 127.0.0.1 with a port the kernel picks.

#include <string>
#include <vector>

#include "idl/ZmqSocket.h"

namespace veltor::test {

enum class Transport { kInproc, kIpc, kTcp };

const std::vector<Transport>& AllTransports();
const char* TransportName(Transport t);

// Binds `server` to a fresh endpoint of the transport (inproc and ipc names made from `name` and a serial
// number, ipc inside `dir`) and returns the endpoint bound, ready for connects.
std::string BindFresh(VRP::CZmqSocket& server, Transport t, const std::string& dir, const std::string& name);

// Gives a socket send and receive time-outs and no linger, so a test that goes wrong fails instead of
// hanging.
void Bounded(VRP::CZmqSocket& socket, int timeoutMs = 20000);

}  // namespace veltor::test
