#include "engine/capture/LiveStop.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace veltor::packetpipe {
namespace {

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores the flag");

void OnStopSignal(int sig) {
  if (g_stop.exchange(true)) _exit(128 + sig);
}

}  // namespace

void RequestLiveStop() { g_stop.store(true); }
bool LiveStopRequested() { return g_stop.load(std::memory_order_relaxed); }
void ClearLiveStop() { g_stop.store(false); }

void InstallLiveStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Restarted calls: the heads return within a second on their own, so nothing needs the EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace veltor::packetpipe
