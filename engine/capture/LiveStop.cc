#include "engine/capture/LiveStop.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace veltor::packetpipe {
namespace {

std::atomic<bool> g_stop{false};
std::atomic<int64_t> g_stopAtMs{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free,
              "the signal handler stores them");

// clock_gettime is async-signal-safe.
int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Its first request only.
void RecordStopTime() {
  int64_t none = 0;
  g_stopAtMs.compare_exchange_strong(none, NowMs());
}

// write(2) only: "Received SIGTERM from process with pid = N" on standard error.
void TellSender(pid_t pid) {
  char text[64] = "Received SIGTERM from process with pid = ";
  size_t n = sizeof "Received SIGTERM from process with pid = " - 1;
  char digits[16];
  size_t d = 0;
  auto value = static_cast<unsigned>(pid);
  do {
    digits[d++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && d < sizeof digits);
  while (d > 0) text[n++] = digits[--d];
  text[n++] = '\n';
  ssize_t ignored = write(STDERR_FILENO, text, n);
  (void)ignored;
}

void OnStopSignal(int sig, siginfo_t* info, void*) {
  if (g_stop.exchange(true)) _exit(128 + sig);
  RecordStopTime();
  TellSender(info != nullptr ? info->si_pid : 0);
}

}  // namespace

void RequestLiveStop() {
  if (!g_stop.exchange(true)) RecordStopTime();
}
bool LiveStopRequested() { return g_stop.load(std::memory_order_relaxed); }
int64_t LiveStopAgeMs() {
  const int64_t at = g_stopAtMs.load();
  return at == 0 ? -1 : NowMs() - at;
}
void ClearLiveStop() {
  g_stop.store(false);
  g_stopAtMs.store(0);
}

void InstallLiveStopHandlers() {
  struct sigaction action {};
  action.sa_sigaction = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Restarted calls: the heads return within a second on their own, so nothing needs the EINTR.
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // The stop's line goes to standard error, which may be a pipe its reader closed (an agent that started the
  // engine and ended): the write fails then, and must not end the run before its last flush.
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace veltor::packetpipe
