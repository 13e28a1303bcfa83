#include "engine/pipeline/WorkerGroup.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <exception>
#include <system_error>

#include "common/VeltLogger.h"

namespace newpipe {

namespace {

// A fault repeated on every item would flood the log: the first one and then every power of two.
bool WorthLogging(uint64_t count) { return (count & (count - 1)) == 0; }

// How many pauses a waiting worker spins before it sleeps: about what a sleep and its wake-up cost (a pause
// takes 10 to 30 ns on the processors the engine runs on, a futex sleep and wake a few microseconds). A
// worker waits for another worker's whole item (tens of microseconds at 8 workers), so a longer spin almost
// never ends in time: at 512 pauses for the turn and 256 for a serial stage, spinning took 3 % of the CPU
// of an 8-worker import, and up to a fifth when spinning longer.
constexpr int kSpinBeforeSleep = 64;

// A worker that finds a serial stage taken watches the lock word (reading it keeps the line shared, where
// a try would take it from the holder) briefly, then sleeps in the mutex: spinning longer only takes the
// processor from the workers that have something to do, the holder among them on a busy machine.
int LockStage(pthread_mutex_t* m) {
  for (int spin = 0; spin < kSpinBeforeSleep; ++spin) {
    if (__atomic_load_n(&m->__data.__lock, __ATOMIC_RELAXED) == 0) {
      const int err = pthread_mutex_trylock(m);
      if (err != EBUSY) return err;
    }
    __builtin_ia32_pause();
  }
  return pthread_mutex_lock(m);
}

// A stage threw `what` (null: no exception type it knows).
void CountFailure(worker_faults& faults, const filter& stage, const char* what) {
  const uint64_t n = ++faults.stage_exceptions;
  if (!WorthLogging(n)) return;
  if (what)
    VELTLOG(ERROR) << "[PIPELINE] Stage " << stage.name() << " failed: " << what << " (failures=" << n << ")";
  else
    VELTLOG(ERROR) << "[PIPELINE] Stage " << stage.name() << " failed with an unknown exception (failures=" << n << ")";
}

// The input stage's own answer to its failure; a second failure there leaves the worker.
void* RecoverInput(filter& stage, const char* what) {
  try {
    return stage.recover_input(what);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[PIPELINE] Input stage " << stage.name() << " could not recover: " << e.what();
  } catch (...) {
    VELTLOG(ERROR) << "[PIPELINE] Input stage " << stage.name() << " could not recover";
  }
  return nullptr;
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

// Sleeps while the word holds `value` (returns at once when it no longer does, and on a signal).
void FutexWait(std::atomic<uint32_t>& word, uint32_t value) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// A serial stage's mutex in a line of its own: the stages' mutexes, made one after the other, would share
// lines, and a worker taking one would pull the others from the workers inside them.
struct alignas(64) PaddedMutex {
  pthread_mutex_t mutex;
};

pthread_mutex_t* NewStageMutex() { return &(new PaddedMutex)->mutex; }
void DeleteStageMutex(pthread_mutex_t* m) { delete reinterpret_cast<PaddedMutex*>(m); }

uint64_t SlotsFor(size_t workers) {
  uint64_t n = 1;
  while (n < workers) n <<= 1;
  return n;
}

}  // namespace

stage_turn::stage_turn(size_t workers) : slots(new slot[SlotsFor(workers)]), mask(SlotsFor(workers) - 1) {}

worker_group::worker_group() { CPU_ZERO(&m_cpus); }

worker_group::worker_group(const std::vector<int>& cpus) : worker_group() {
  for (int cpu : cpus)
    if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &m_cpus);
}

worker_group::~worker_group() {
  // Workers a caller started but never joined must not outlive the mutexes they take.
  join();
  for (pthread_mutex_t* m : m_mutexes) {
    if (!m) continue;
    pthread_mutex_destroy(m);
    DeleteStageMutex(m);
  }
  for (stage_turn* t : m_turns) delete t;
}

void worker_group::add_filter(filter& stage) {
  pthread_mutex_t* m = nullptr;
  if (stage.is_serial()) {
    m = NewStageMutex();
    if (int err = pthread_mutex_init(m, nullptr); err != 0) {
      DeleteStageMutex(m);
      throw std::system_error(err, std::generic_category(), "worker group: stage mutex");
    }
    if (int err = pthread_mutex_lock(m); err != 0) {
      pthread_mutex_destroy(m);
      DeleteStageMutex(m);
      throw std::system_error(err, std::generic_category(), "worker group: stage mutex lock");
    }
  }
  m_stages.push_back(&stage);
  m_mutexes.push_back(m);
  // A slot per worker at least: start never runs more workers than hardware threads.
  const unsigned hardware = std::thread::hardware_concurrency();
  m_turns.push_back(stage.keeps_take_order() && m_stages.size() > 1 ? new stage_turn(hardware == 0 ? 1 : hardware)
                                                                    : nullptr);
}

void worker_group::start(int n) {
  const unsigned hardware = std::thread::hardware_concurrency();
  const int limit = hardware == 0 ? 1 : static_cast<int>(hardware);
  if (n > limit) n = limit;
  for (int i = 0; i < n; ++i)
    m_threads.push_back(
        new std::thread(worker_thread(m_stages, m_mutexes, m_turns, &m_given.count, kCpuSetBytes, &m_cpus, &m_faults)));
  for (pthread_mutex_t* m : m_mutexes)
    if (m) pthread_mutex_unlock(m);
}

void worker_group::join() {
  for (std::thread* t : m_threads) {
    if (t->joinable()) t->join();
    delete t;
  }
  m_threads.clear();
}

void* worker_thread::call(size_t i, void* item, bool& ok) {
  filter* stage = m_stages[i];
  pthread_mutex_t* m = m_mutexes[i];
  ok = true;
  if (m) {
    if (int err = LockStage(m); err != 0) {
      const uint64_t n = ++m_faults->lock_failures;
      if (WorthLogging(n))
        VELTLOG(ERROR) << "[PIPELINE] Unable to lock serial stage " << stage->name() << " err=" << err
                       << " (lock failures=" << n << ")";
      ok = false;
      return item;
    }
  }
  void* out = item;
  try {
    out = (*stage)(item);
  } catch (const std::exception& e) {
    CountFailure(*m_faults, *stage, e.what());
    ok = false;
    if (i == 0) out = RecoverInput(*stage, e.what());
  } catch (...) {
    CountFailure(*m_faults, *stage, nullptr);
    ok = false;
    if (i == 0) out = RecoverInput(*stage, "unknown exception");
  }
  // Numbered while the input stage is still this worker's alone.
  if (i == 0 && out != nullptr) m_number = (*m_given)++;
  if (m) pthread_mutex_unlock(m);
  return out;
}

void* worker_thread::complete_input(void* item) {
  filter& stage = *m_stages[0];
  try {
    return stage.complete_input(item);
  } catch (const std::exception& e) {
    CountFailure(*m_faults, stage, e.what());
  } catch (...) {
    CountFailure(*m_faults, stage, nullptr);
  }
  // The item goes on as it is, so that the later stages still end it and give the slab back.
  return item;
}

void* worker_thread::call_in_turn(size_t i, void* item, uint64_t number, bool& ok) {
  stage_turn& turn = *m_turns[i];
  const filter& stage = *m_stages[i];
  // A stage that dropped the order takes items as they come; the turn is left as it stands.
  if (stage.take_order_dropped()) return call(i, item, ok);
  // Watch the turn briefly, then sleep until it is passed on. A yielding waiter kept a core busy, and when
  // the worker whose turn it was had lost its core, every worker behind it spun in yields in its way.
  for (int spin = 0; turn.next.load(std::memory_order_acquire) != number; ++spin) {
    if (spin < kSpinBeforeSleep) {
      __builtin_ia32_pause();
      if (stage.take_order_dropped()) return call(i, item, ok);
      continue;
    }
    // Announced before the turn and the drop are read again, and the passer (or the dropper) reads the slot
    // after it moved the turn on (or dropped the order), all sequentially consistent: either this worker
    // sees its turn, or the drop, or the other sees it asleep.
    std::atomic<uint32_t>& sleeping = turn.slots[number & turn.mask].sleeping;
    sleeping.store(1);
    if (turn.next.load() == number) {
      sleeping.store(0, std::memory_order_relaxed);
      break;
    }
    if (stage.take_order_dropped()) {
      sleeping.store(0, std::memory_order_relaxed);
      return call(i, item, ok);
    }
    FutexWait(sleeping, 1);
  }
  void* out = call(i, item, ok);
  turn.next.store(number + 1);
  std::atomic<uint32_t>& after = turn.slots[(number + 1) & turn.mask].sleeping;
  if (after.load() != 0 && after.exchange(0) != 0) FutexWake(after);
  // The item that dropped the order wakes every waiter: none of them waits for a turn any more.
  if (stage.take_order_dropped())
    for (uint64_t s = 0; s <= turn.mask; ++s)
      if (turn.slots[s].sleeping.exchange(0) != 0) FutexWake(turn.slots[s].sleeping);
  return out;
}

void worker_thread::operator()() {
  if (m_stages.empty()) return;
  const int pinned = CPU_COUNT_S(m_cpuSetBytes, m_cpus);
  if (pinned > 0) {
    pthread_setaffinity_np(pthread_self(), m_cpuSetBytes, m_cpus);  // unpinned is still correct
    VELTLOG(INFO) << "NET Pipe moving to [" << pinned << "] CPU Cores specified";
  }
  for (;;) {
    bool ok = true;
    // An input stage that cannot be entered gives no item; one that failed gives what it recovered.
    void* item = call(0, nullptr, ok);
    if (item == nullptr) return;
    item = complete_input(item);
    for (size_t i = 1; i < m_stages.size(); ++i) {
      // A stage that failed passes its item on unchanged, so that the later stages (the output and the
      // janitor) still deliver its records and give the slab back.
      item = m_turns[i] ? call_in_turn(i, item, m_number, ok) : call(i, item, ok);
    }
  }
}

}  // namespace newpipe
