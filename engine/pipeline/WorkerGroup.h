#pragma once
// The engine's pipelines as lists of stages run to completion by a group of worker threads: each worker takes
// an item from the first (serial) stage and carries it through every later stage itself, taking a serial
// stage's own mutex around the call. Items may overtake one another between stages, except at a stage that
// keeps the take order: there each item waits for the items its group's input stage gave out before it. The
// number of items in flight equals the number of workers.

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace newpipe {

// The stage interface of every pipeline stage: one item in, the item for the next stage out. A stage object
// may serve several threads (parallel mode) or one at a time (serial mode, guarded by the group).
class filter {
 public:
  static constexpr unsigned char serial_in_order = 135;  // bit 0 set: one thread at a time
  static constexpr unsigned char parallel = 150;         // bit 0 clear: any number of threads at once

  explicit filter(unsigned char mode) : m_mode(mode) {}
  virtual ~filter() = default;
  filter(const filter&) = delete;
  filter& operator=(const filter&) = delete;

  // Processes one item and returns the item for the next stage (null for the first stage: no more input).
  virtual void* operator()(void* item) = 0;
  // The input stage's parallel part: called by the worker that took `item` from the input stage, after it
  // left the stage's mutex and before the next stage, with what the serial call returned; returns the item
  // for the next stage. Work on the item that needs no input order (building what the serial call only
  // noted) belongs here, so that the serial call stays short. Other stages are never asked.
  virtual void* complete_input(void* item) { return item; }
  // Called by the pipeline's owner after the group has ended; the packet stages do nothing.
  virtual void finalize(void* /*item*/) {}

  unsigned char mode() const { return m_mode; }
  bool is_serial() const { return (m_mode & 1) != 0; }
  // Whether each worker group enters the stage with its items in the order its input stage gave them out
  // (then one item of a group at a time), for stages whose state follows the input's order.
  bool keeps_take_order() const { return m_takeOrder; }
  // Whether the stage, while its groups ran, gave up the take order it was built with (drop_take_order).
  bool take_order_dropped() const { return m_orderDropped.load(); }
  // A short name for log lines about the stage.
  virtual const char* name() const { return "stage"; }
  // Called by a worker, still inside the stage's mutex, when the stage threw as its group's input stage (with
  // what it threw): the item the worker carries on with, or null to leave. An input stage that had taken an item hands it on
  // here (as its end of input), since the later stages of the other workers may wait for that item.
  virtual void* recover_input(const char* /*what*/) { return nullptr; }

 protected:
  // For the constructor of a stage that needs its items in take order; a group reads it in add_filter.
  void keep_take_order(bool on = true) { m_takeOrder = on; }
  // For a stage that keeps the take order and finds, from inside a call, that it has nothing more to do (it
  // switched itself off): from then on its groups let items in as they come, and wake those waiting for
  // their turn, so that a stage that does nothing holds no worker behind another.
  void drop_take_order() { m_orderDropped.store(true); }

 private:
  unsigned char m_mode;
  bool m_takeOrder = false;
  std::atomic<bool> m_orderDropped{false};
};

// The number of the next item a stage that keeps the take order admits; a line of its own, since the workers
// that wait for their turn watch it. A worker that has waited long sleeps on the word of its item's slot
// (item number AND mask), and the worker passing the turn wakes only the sleeper of the item it admits: a
// wake of every waiter made each pass a round of system calls and context switches. The items waiting at
// a stage are fewer than the workers, so no two of them share a slot.
struct alignas(64) stage_turn {
  struct alignas(64) slot {
    std::atomic<uint32_t> sleeping{0};  // 1 while the item's worker sleeps, or is about to
  };
  explicit stage_turn(size_t workers);  // slots for the items of up to `workers` workers
  std::atomic<uint64_t> next{0};
  std::unique_ptr<slot[]> slots;
  uint64_t mask;
};

// Failures that a worker met and survived, for the pipeline's owner and the tests.
struct worker_faults {
  std::atomic<uint64_t> stage_exceptions{0};  // a stage threw; the item went on to the next stage (the input
                                              // stage's: what its recover_input gave)
  std::atomic<uint64_t> lock_failures{0};     // a serial stage's mutex could not be taken; the stage was skipped
};

class worker_thread;

class worker_group {
 public:
  static constexpr size_t kCpuSetBytes = sizeof(cpu_set_t);  // 1024 CPUs

  worker_group();
  // Workers pinned to the CPUs of the list; values outside 0..1023 are ignored.
  explicit worker_group(const std::vector<int>& cpus);
  // Joins workers still running, then deletes the stage mutexes.
  ~worker_group();
  worker_group(const worker_group&) = delete;
  worker_group& operator=(const worker_group&) = delete;

  // Appends a stage; stages are added in pipeline order, the first one serial. The group does not own it. A
  // serial stage's new mutex is locked at once, so no worker enters it before `start` has made every worker.
  // Throws std::system_error when that mutex cannot be made or locked.
  void add_filter(filter& stage);
  // Starts min(n, hardware threads) workers (at least one hardware thread is assumed when the count is
  // unknown), then opens the serial stages.
  void start(int n);
  // Joins every worker in start order.
  void join();
  // start, then join: returns when every worker has met the end of input.
  void run(int n) {
    start(n);
    join();
  }
  void finalize() {}

  size_t thread_count() const { return m_threads.size(); }
  // The stages in pipeline order.
  const std::vector<filter*>& stages() const { return m_stages; }
  const cpu_set_t& cpu_set() const { return m_cpus; }
  const worker_faults& faults() const { return m_faults; }

 private:
  std::vector<std::thread*> m_threads;
  std::vector<filter*> m_stages;
  std::vector<pthread_mutex_t*> m_mutexes;
  std::vector<stage_turn*> m_turns;  // parallel to the stages: null unless the stage keeps the take order
  // Items the input stage gave out; counted under its mutex. A line of its own: every take writes it, and
  // the workers read the fields above for every stage call.
  struct alignas(64) Given {
    uint64_t count = 0;
  } m_given;
  cpu_set_t m_cpus;
  worker_faults m_faults;
};

// What one worker runs: its own copies of the stage list, of the stages' mutexes and turns (read at every
// stage call, so kept apart from what other workers write), the group's counter and CPU set. Aligned to a
// line: the workers' states are made one after the other, and each writes its item's number.
class alignas(64) worker_thread {
 public:
  worker_thread(std::vector<filter*> stages, std::vector<pthread_mutex_t*> mutexes, std::vector<stage_turn*> turns,
                uint64_t* given, size_t cpuSetBytes, const cpu_set_t* cpus, worker_faults* faults)
      : m_stages(std::move(stages)),
        m_mutexes(std::move(mutexes)),
        m_turns(std::move(turns)),
        m_given(given),
        m_cpuSetBytes(cpuSetBytes),
        m_cpus(cpus),
        m_faults(faults) {}
  void operator()();

 private:
  // Calls stage i on the item under its mutex; `ok` is false when the stage could not be entered.
  void* call(size_t i, void* item, bool& ok);
  // The same at a stage that keeps the take order, for the item numbered `number`: waits for its turn, and
  // passes the turn on whatever the call did, so that no later item waits for it forever.
  void* call_in_turn(size_t i, void* item, uint64_t number, bool& ok);
  // The input stage's parallel part on the item it gave; a failure is counted and the item goes on.
  void* complete_input(void* item);

  std::vector<filter*> m_stages;
  std::vector<pthread_mutex_t*> m_mutexes;
  std::vector<stage_turn*> m_turns;
  uint64_t* m_given;
  uint64_t m_number = 0;  // of the item this worker carries
  size_t m_cpuSetBytes;
  const cpu_set_t* m_cpus;
  worker_faults* m_faults;
};

}  // namespace newpipe
