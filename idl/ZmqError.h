#pragma once
// The one form of a failed ZeroMQ step: std::runtime_error
// "<system text> : Err zmq=<ZeroMQ text> loc=<step tag>", the tag naming the step that failed.

namespace VRP {

// Throws the error above for ZeroMQ error number `err`, or for the current one.
[[noreturn]] void ThrowZmqError(const char* tag, int err);
[[noreturn]] void ThrowZmqError(const char* tag);

// The check after a ZeroMQ call: nothing for rc >= 0, ThrowZmqError(tag) otherwise.
inline void THROWERR(int rc, const char* tag) {
  if (rc < 0) ThrowZmqError(tag);
}

// The check after a blocking receive: true, with the line "<what> - interrupted system call will retry"
// logged, when a signal interrupted it (rc < 0, EINTR) and it is to be called again.
bool RetryInterrupted(int rc, const char* what);

}  // namespace VRP
