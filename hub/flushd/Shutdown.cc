/*
 * Keeps the live ZeroMQ contexts in a list beside a stop flag that nothing here clears. Both
 * change under one mutex, so a context registered around the moment of the stop is shut down by
 * RequestStop or by RegisterContext.
 */
#include "hub/flushd/Shutdown.h"

#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace flushd {

namespace {

std::mutex g_mutex;
std::vector<void*> g_contexts;
std::atomic<bool> g_stop{false};

}  // namespace

void RequestStop() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_stop = true;
  for (void* context : g_contexts) zmq_ctx_shutdown(context);
}

bool StopRequested() { return g_stop; }

void RegisterContext(void* context) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_contexts.push_back(context);
  if (g_stop) zmq_ctx_shutdown(context);
}

// Waits while a stop walks the list, so after the return RequestStop no longer uses the context.
void UnregisterContext(void* context) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_contexts.erase(std::remove(g_contexts.begin(), g_contexts.end(), context), g_contexts.end());
}

}  // namespace flushd
