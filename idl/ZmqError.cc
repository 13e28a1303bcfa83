#include "idl/ZmqError.h"

#include <zmq.h>

#include <string>

#include "common/PrintErrno.h"

namespace VRP {

void ThrowZmqError(const char* tag, int err) {
  CPrintErrno(err).throw_runtime_exception(std::string("Err zmq=") + zmq_strerror(err) + " loc=" + tag);
}

void ThrowZmqError(const char* tag) { ThrowZmqError(tag, zmq_errno()); }

}  // namespace VRP
