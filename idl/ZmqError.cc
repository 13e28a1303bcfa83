/*
 * Turns a failed ZeroMQ call into an exception, or into a logged retry when a signal interrupted
 * it.
 */
#include "idl/ZmqError.h"

#include <zmq.h>

#include <string>

#include "common/PrintErrno.h"
#include "common/VeltLogger.h"

namespace VRP {

void ThrowZmqError(const char* tag, int err) {
  CPrintErrno(err).throw_runtime_exception(std::string("Err zmq=") + zmq_strerror(err) + " loc=" + tag);
}

void ThrowZmqError(const char* tag) { ThrowZmqError(tag, zmq_errno()); }

bool RetryInterrupted(int rc, const char* what) {
  // Other errors give false too, so the caller must still test rc.
  if (rc >= 0 || zmq_errno() != EINTR) return false;
  VELTLOG(ERROR) << what << " - interrupted system call will retry";
  return true;
}

}  // namespace VRP
