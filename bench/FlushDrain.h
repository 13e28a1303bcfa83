#pragma once
// The hub's end of a flush socket for the benchmarks: a PUSH socket to hand to the code under test and a
// thread that counts what its PULL end receives. Also the process's resident bytes, for memory figures.

#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

namespace veltor::bench {

class FlushDrain {
 public:
  explicit FlushDrain(const std::string& endpoint)
      : ctx(zmq_ctx_new()), push(zmq_socket(ctx, ZMQ_PUSH)), pull(zmq_socket(ctx, ZMQ_PULL)) {
    zmq_bind(pull, endpoint.c_str());
    zmq_connect(push, endpoint.c_str());
    reader = std::thread([this] {
      zmq_msg_t m;
      zmq_msg_init(&m);
      while (zmq_msg_recv(&m, pull, 0) >= 0) received.fetch_add(1, std::memory_order_relaxed);
      zmq_msg_close(&m);
    });
  }
  ~FlushDrain() {
    zmq_close(push);
    zmq_ctx_shutdown(ctx);
    reader.join();
    zmq_close(pull);
    zmq_ctx_term(ctx);
  }
  FlushDrain(const FlushDrain&) = delete;
  FlushDrain& operator=(const FlushDrain&) = delete;

  void* ctx;
  void* push;
  void* pull;
  std::thread reader;
  std::atomic<long> received{0};
};

inline long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace veltor::bench
