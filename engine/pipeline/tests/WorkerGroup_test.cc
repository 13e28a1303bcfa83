#include "engine/pipeline/WorkerGroup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/tests/support/TestSupport.h"

namespace {

using newpipe::filter;
using newpipe::worker_group;

// Hands out `items` distinct items (1, 2, ...), then null.
class Source final : public filter {
 public:
  explicit Source(int items) : filter(serial_in_order), m_left(items) {}
  void* operator()(void*) override {
    if (m_left == 0) return nullptr;
    return reinterpret_cast<void*>(static_cast<intptr_t>(m_left--));
  }

 private:
  int m_left;
};

// Records how many threads are inside at once; optionally throws or returns null for some items.
class Probe final : public filter {
 public:
  explicit Probe(unsigned char mode, int throwEvery = 0, bool nullOut = false)
      : filter(mode), m_throwEvery(throwEvery), m_nullOut(nullOut) {}
  void* operator()(void* item) override {
    const int now = ++m_inside;
    int seen = m_maxInside.load();
    while (now > seen && !m_maxInside.compare_exchange_weak(seen, now)) {
    }
    // The first call of a rendezvous probe waits for a second worker to come in (bounded, in case the
    // stage is wrongly serialised).
    if (rendezvous && !m_met.exchange(true)) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (m_maxInside.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    if (item == nullptr) ++nulls;
    ++calls;
    if (!cpusChecked.exchange(true)) {
      cpu_set_t set;
      CPU_ZERO(&set);
      pthread_getaffinity_np(pthread_self(), sizeof set, &set);
      cpusOfFirstCall = CPU_COUNT(&set);
    }
    --m_inside;
    if (m_throwEvery && calls % m_throwEvery == 0) throw std::runtime_error("probe failure");
    return m_nullOut ? nullptr : item;
  }
  int MaxInside() const { return m_maxInside.load(); }
  std::atomic<int> calls{0}, nulls{0};
  std::atomic<bool> cpusChecked{false};
  std::atomic<int> cpusOfFirstCall{0};
  bool rendezvous = false;

 private:
  std::atomic<bool> m_met{false};
  std::atomic<int> m_inside{0}, m_maxInside{0};
  int m_throwEvery;
  bool m_nullOut;
};

TEST(WorkerGroup, SerialStagesTakeOneWorkerParallelStagesMany) {
  Source source(400);
  Probe serial(filter::serial_in_order), parallel(filter::parallel);
  parallel.rendezvous = true;
  worker_group group;
  group.add_filter(source);
  group.add_filter(serial);
  group.add_filter(parallel);
  group.run(4);
  EXPECT_EQ(serial.calls.load(), 400);
  EXPECT_EQ(parallel.calls.load(), 400);
  EXPECT_EQ(serial.MaxInside(), 1);
  if (std::thread::hardware_concurrency() >= 2) {
    EXPECT_GT(parallel.MaxInside(), 1);
  }
  EXPECT_EQ(group.thread_count(), 0u);  // joined
}

TEST(WorkerGroup, WorkersAreBoundedByTheHardware) {
  Source source(0);
  worker_group group;
  group.add_filter(source);
  group.start(100000);
  EXPECT_EQ(group.thread_count(), std::max(1u, std::thread::hardware_concurrency()));
  group.join();
}

TEST(WorkerGroup, ANullInTheMiddleReachesTheNextStageOnly) {
  Source source(10);
  Probe middle(filter::parallel, 0, true), last(filter::parallel);
  worker_group group;
  group.add_filter(source);
  group.add_filter(middle);
  group.add_filter(last);
  group.run(2);
  EXPECT_EQ(middle.nulls.load(), 0);
  EXPECT_EQ(last.calls.load(), 10);
  EXPECT_EQ(last.nulls.load(), 10);
}

TEST(WorkerGroup, AThrowingStagePassesItsItemOnAndIsCounted) {
  veltor::test::TempDir dir;
  veltor::test::LogCapture log(dir / "log");
  Source source(30);
  Probe flaky(filter::serial_in_order, 3), last(filter::parallel);
  worker_group group;
  group.add_filter(source);
  group.add_filter(flaky);
  group.add_filter(last);
  group.run(3);
  EXPECT_EQ(group.faults().stage_exceptions.load(), 10u);
  EXPECT_EQ(last.calls.load(), 30);
  EXPECT_EQ(last.nulls.load(), 0);
  EXPECT_TRUE(log.Has("[PIPELINE] Stage stage failed: probe failure (failures=1)"));
}

// An input whose parallel part marks each item done, waits at its first call until another worker has
// entered the serial part (bounded, in case the part is wrongly run under the stage's mutex), and throws
// on every fifth item.
class SplitInput final : public filter {
 public:
  explicit SplitInput(int items) : filter(serial_in_order), completed(static_cast<size_t>(items) + 1), m_left(items) {}
  void* operator()(void*) override {
    if (m_left == 0) return nullptr;
    ++calls;
    return reinterpret_cast<void*>(static_cast<intptr_t>(m_left--));
  }
  void* complete_input(void* item) override {
    if (!m_met.exchange(true)) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (calls.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      enteredMeanwhile = calls.load() >= 2;
    }
    const auto n = reinterpret_cast<intptr_t>(item);
    completed[static_cast<size_t>(n)] = true;
    if (n % 5 == 0) throw std::runtime_error("split input failure");
    return item;
  }
  std::atomic<int> calls{0};
  std::atomic<bool> enteredMeanwhile{false};
  std::vector<std::atomic<bool>> completed;

 private:
  int m_left;
  std::atomic<bool> m_met{false};
};

TEST(WorkerGroup, TheInputsParallelPartRunsOutsideItsMutexBeforeTheNextStage) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two hardware threads";
  veltor::test::TempDir dir;
  veltor::test::LogCapture log(dir / "log");
  constexpr int kItems = 200;
  SplitInput input(kItems);
  class Next final : public filter {
   public:
    explicit Next(SplitInput& in) : filter(parallel), m_in(in) {}
    void* operator()(void* item) override {
      if (!m_in.completed[static_cast<size_t>(reinterpret_cast<intptr_t>(item))]) ++early;
      ++calls;
      return item;
    }
    std::atomic<int> calls{0}, early{0};

   private:
    SplitInput& m_in;
  } next(input);
  worker_group group;
  group.add_filter(input);
  group.add_filter(next);
  group.run(4);
  EXPECT_TRUE(input.enteredMeanwhile.load());
  EXPECT_EQ(next.calls.load(), kItems);  // a throw passes the item on
  EXPECT_EQ(next.early.load(), 0);
  EXPECT_EQ(group.faults().stage_exceptions.load(), static_cast<uint64_t>(kItems / 5));
  EXPECT_TRUE(log.Has("[PIPELINE] Stage stage failed: split input failure (failures=1)"));
}

// Holds each item for a while that depends on the item, so that workers overtake one another behind it.
class Jitter final : public filter {
 public:
  Jitter() : filter(parallel) {}
  void* operator()(void* item) override {
    const int rounds = static_cast<int>(reinterpret_cast<intptr_t>(item) % 7) * 200;
    for (int i = 0; i < rounds; ++i) std::this_thread::yield();
    return item;
  }
};

// Notes the items in the order it sees them; keeps the take order when asked; may throw on some items.
class OrderProbe final : public filter {
 public:
  OrderProbe(unsigned char mode, bool inOrder, int throwEvery = 0) : filter(mode), m_throwEvery(throwEvery) {
    keep_take_order(inOrder);
  }
  void* operator()(void* item) override {
    const int now = ++m_inside;
    if (now > 1) overlapped = true;
    {
      std::lock_guard lock(m_mutex);
      seen.push_back(reinterpret_cast<intptr_t>(item));
    }
    --m_inside;
    if (m_throwEvery && seen.size() % m_throwEvery == 0) throw std::runtime_error("order probe failure");
    return item;
  }
  bool InTakeOrder() const { return std::is_sorted(seen.rbegin(), seen.rend()); }  // the source counts down

  std::vector<intptr_t> seen;
  std::atomic<bool> overlapped{false};

 private:
  std::mutex m_mutex;
  std::atomic<int> m_inside{0};
  int m_throwEvery;
};

TEST(WorkerGroup, StagesThatKeepTheTakeOrderSeeItemsAsTheInputGaveThem) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two hardware threads";
  // Four workers, and one per hardware thread: every turn slot in use, waiters asleep behind the jitter,
  // each to be woken by the item ahead of it alone.
  for (const int workers : {4, static_cast<int>(std::thread::hardware_concurrency())}) {
    SCOPED_TRACE(workers);
    const int items = 3000;
    Source source(items);
    Jitter jitter;
    // A serial and a parallel stage in take order (the first throws now and then: the turn still passes
    // on), and a serial stage that is not, behind the same jitter.
    OrderProbe serialOrdered(filter::serial_in_order, true, 97), parallelOrdered(filter::parallel, true);
    OrderProbe unordered(filter::serial_in_order, false);
    worker_group group;
    for (filter* f : std::initializer_list<filter*>{&source, &jitter, &serialOrdered, &jitter, &parallelOrdered,
                                                    &jitter, &unordered})
      group.add_filter(*f);
    group.run(workers);
    for (const OrderProbe* p : {&serialOrdered, &parallelOrdered, &unordered})
      EXPECT_EQ(p->seen.size(), static_cast<size_t>(items));
    EXPECT_TRUE(serialOrdered.InTakeOrder());
    EXPECT_TRUE(parallelOrdered.InTakeOrder());
    EXPECT_FALSE(parallelOrdered.overlapped.load());
    EXPECT_EQ(group.faults().stage_exceptions.load(), static_cast<uint64_t>(items / 97));
  }
}

// A stage that keeps the take order and drops it in its first call, as a stage does that finds on its first
// item that it has nothing to do.
class Dropper final : public filter {
 public:
  Dropper() : filter(serial_in_order) { keep_take_order(); }
  void* operator()(void* item) override {
    drop_take_order();
    std::lock_guard lock(mutex);
    seen.push_back(reinterpret_cast<intptr_t>(item));
    passed.notify_all();
    return item;
  }
  std::mutex mutex;
  std::condition_variable passed;
  std::vector<intptr_t> seen;
};

// Items 3, 2, 1 on three workers: 3 waits at the gate until 1 has passed it (1 then waits for its turn at the
// dropper); 2 waits until 1 has passed the dropper, which it can only once 3 has dropped the order there.
class DropGate final : public filter {
 public:
  explicit DropGate(Dropper& dropper) : filter(parallel), m_dropper(dropper) {}
  void* operator()(void* item) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const intptr_t value = reinterpret_cast<intptr_t>(item);
    if (value == 1) {
      std::lock_guard lock(m_mutex);
      m_onePassed = true;
      m_passed.notify_all();
    } else if (value == 3) {
      std::unique_lock lock(m_mutex);
      if (!m_passed.wait_until(lock, deadline, [&] { return m_onePassed; })) timedOut = true;
    } else {
      std::unique_lock lock(m_dropper.mutex);
      const auto& seen = m_dropper.seen;
      if (!m_dropper.passed.wait_until(lock, deadline, [&] { return std::count(seen.begin(), seen.end(), 1) > 0; }))
        timedOut = true;
    }
    return item;
  }
  std::atomic<bool> timedOut{false};

 private:
  Dropper& m_dropper;
  std::mutex m_mutex;
  std::condition_variable m_passed;
  bool m_onePassed = false;
};

TEST(WorkerGroup, AStageThatDropsTheTakeOrderHoldsNoItemBehindAnother) {
  if (std::thread::hardware_concurrency() < 3) GTEST_SKIP() << "needs three hardware threads";
  Source source(3);
  Dropper dropper;
  DropGate gate(dropper);
  worker_group group;
  group.add_filter(source);
  group.add_filter(gate);
  group.add_filter(dropper);
  group.run(3);
  EXPECT_FALSE(gate.timedOut.load());
  EXPECT_EQ(dropper.seen, (std::vector<intptr_t>{3, 1, 2}));
}

TEST(WorkerGroup, AThrowingInputEndsItsWorker) {
  class Broken final : public filter {
   public:
    Broken() : filter(serial_in_order) {}
    void* operator()(void*) override { throw std::logic_error("no input"); }
  } broken;
  worker_group group;
  group.add_filter(broken);
  group.run(3);
  EXPECT_EQ(group.faults().stage_exceptions.load(), std::min(3u, std::max(1u, std::thread::hardware_concurrency())));
}

TEST(WorkerGroup, WorkersArePinnedToTheCpuList) {
  if (std::thread::hardware_concurrency() < 1) GTEST_SKIP();
  veltor::test::TempDir dir;
  veltor::test::LogCapture log(dir / "log");
  Source source(5);
  Probe probe(filter::parallel);
  worker_group group({0, 5000, -1});
  EXPECT_EQ(CPU_COUNT(&group.cpu_set()), 1);
  group.add_filter(source);
  group.add_filter(probe);
  group.run(2);
  EXPECT_EQ(probe.cpusOfFirstCall.load(), 1);
  EXPECT_TRUE(log.Has("NET Pipe moving to [1] CPU Cores specified"));
}

}  // namespace
