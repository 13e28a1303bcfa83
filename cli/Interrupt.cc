#include "cli/Interrupt.h"

#include <fcntl.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace veltor::cli {

volatile std::sig_atomic_t g_interrupted = 0;

namespace {

int g_pipe[2] = {-1, -1};

void OnSignal(int) {
  const int saved = errno;
  g_interrupted = 1;
  if (g_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(g_pipe[1], &byte, 1);
  }
  errno = saved;
}

void DrainPipe() {
  if (g_pipe[0] < 0) return;
  char bytes[64];
  while (read(g_pipe[0], bytes, sizeof bytes) > 0) {
  }
}

// Standard input for the answers: one byte per read, so that nothing is taken ahead of what the line editor
// reads next, each read waiting beside the interrupt.
class InterruptibleInput : public std::streambuf {
 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (WaitForInput(nullptr, STDIN_FILENO, -1) != WaitResult::kReady) return traits_type::eof();
    ssize_t n;
    do {
      n = read(STDIN_FILENO, &m_byte, 1);
    } while (n < 0 && errno == EINTR && !Interrupted());
    if (n != 1) return traits_type::eof();
    setg(&m_byte, &m_byte, &m_byte + 1);
    return traits_type::to_int_type(m_byte);
  }

 private:
  char m_byte = 0;
};

}  // namespace

void InstallSignalHandlers() {
  if (g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  static InterruptibleInput input;
  std::cin.rdbuf(&input);
}

bool Interrupted() { return g_interrupted != 0; }

void ClearInterrupt() {
  g_interrupted = 0;
  DrainPipe();
}

WaitResult WaitForInput(void* socket, int fd, int milliseconds, const std::vector<int>& ends) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
  for (;;) {
    if (Interrupted()) return WaitResult::kInterrupted;
    long left = -1;
    if (milliseconds >= 0) {
      left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left < 0) left = 0;
    }
    std::vector<zmq_pollitem_t> items;
    const bool watched = socket != nullptr || fd >= 0;
    if (watched) items.push_back({socket, socket != nullptr ? 0 : fd, ZMQ_POLLIN, 0});
    const size_t pipeAt = items.size();
    if (g_pipe[0] >= 0) items.push_back({nullptr, g_pipe[0], ZMQ_POLLIN, 0});
    const size_t firstEnd = items.size();
    for (const int end : ends) items.push_back({nullptr, end, ZMQ_POLLIN, 0});
    if (items.empty()) {
      // Nothing to poll (no handlers installed): a plain sleep.
      if (left < 0) throw std::logic_error("an unbounded wait for nothing");
      std::this_thread::sleep_for(std::chrono::milliseconds(left));
      return WaitResult::kTimeout;
    }
    const int rc = zmq_poll(items.data(), static_cast<int>(items.size()), left);
    if (rc < 0) {
      // A signal: the flag tells the operator's from any other.
      if (zmq_errno() == EINTR) continue;
      throw std::runtime_error(std::string("Err zmq=") + zmq_strerror(zmq_errno()) + " loc=cli/wait/zmqpoll");
    }
    if (g_pipe[0] >= 0 && items[pipeAt].revents != 0) DrainPipe();
    if (Interrupted()) return WaitResult::kInterrupted;
    if (watched && items.front().revents != 0) return WaitResult::kReady;
    for (size_t i = firstEnd; i < items.size(); ++i)
      if (items[i].revents != 0) return WaitResult::kEnded;
    if (milliseconds >= 0 && Clock::now() >= deadline) return WaitResult::kTimeout;
  }
}

bool PauseUnlessInterrupted(int milliseconds) {
  return WaitForInput(nullptr, -1, milliseconds) != WaitResult::kInterrupted;
}

}  // namespace veltor::cli
