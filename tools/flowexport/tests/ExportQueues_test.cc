#include "tools/flowexport/ExportQueues.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "common/StrTokenizer.h"

namespace veltor::test {
namespace {

using veltor::flowexport::ResultItem;
using veltor::flowexport::ThreadSafeQueue;

// A record that shares `probe`: the probe's count tells how many such records are alive, so a record
// dropped by a shut-down queue is seen to be freed.
std::unique_ptr<dbz::bumpz::CYSessItem> Record(const std::shared_ptr<StrTokenizer>& probe) {
  auto r = std::make_unique<dbz::bumpz::CYSessItem>();
  r->tag_tokens = probe;
  return r;
}

TEST(ExportQueues, MoreItemsThanTheQueueHoldsPassInOrderWhileTheyAreTaken) {
  ThreadSafeQueue<int> q(3);
  std::vector<int> taken;
  std::thread consumer([&] {
    int v = 0;
    while (q.Pop(v) && v >= 0) taken.push_back(v);
  });
  for (int k = 0; k < 1000; ++k) q.Push(k);
  q.Push(-1);
  consumer.join();
  ASSERT_EQ(taken.size(), 1000u);
  for (int k = 0; k < 1000; ++k) EXPECT_EQ(taken[k], k);
}

TEST(ExportQueues, AShutdownReleasesWaitersAndDropsWhatComesAfter) {
  const auto probe = std::make_shared<StrTokenizer>("a", ',');
  auto live = [&] { return probe.use_count() - 1; };
  {
    ThreadSafeQueue<ResultItem> q(1);
    ResultItem first;
    first.record = Record(probe);
    q.Push(std::move(first));
    // A producer blocked on the full queue wakes at the shutdown; its record is dropped and freed.
    std::thread blocked([&] {
      ResultItem r;
      r.record = Record(probe);
      q.Push(std::move(r));
    });
    while (live() < 2) std::this_thread::yield();
    q.Shutdown();
    blocked.join();
    EXPECT_EQ(live(), 1);  // the queued one stays until the queue goes
    ResultItem out;
    EXPECT_FALSE(q.Pop(out));
    ResultItem late;
    late.record = Record(probe);
    q.Push(std::move(late));
    EXPECT_EQ(live(), 1);
  }
  EXPECT_EQ(live(), 0);
}

TEST(ExportQueues, RunsPassInOrderAndAShutdownDropsAndFreesThem) {
  ThreadSafeQueue<int> q(4);
  std::deque<int> got;
  EXPECT_TRUE(q.PopBatch(got, false));  // nothing queued: at once, nothing taken
  EXPECT_TRUE(got.empty());
  std::thread consumer([&] {
    std::deque<int> run;
    while (q.PopBatch(run, true)) {
      for (int v : run) {
        if (v < 0) return;
        got.push_back(v);
      }
      run.clear();
    }
  });
  // Runs longer than the queue holds still pass whole and in order while they are taken.
  for (int k = 0; k < 1000; k += 10) {
    std::vector<int> run;
    for (int v = k; v < k + 10; ++v) run.push_back(v);
    q.PushBatch(run);
    EXPECT_TRUE(run.empty());
  }
  q.Push(-1);
  consumer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int k = 0; k < 1000; ++k) EXPECT_EQ(got[k], k);

  const auto probe = std::make_shared<StrTokenizer>("a", ',');
  ThreadSafeQueue<ResultItem> results;
  results.Shutdown();
  std::vector<ResultItem> records(3);
  for (ResultItem& r : records) r.record = Record(probe);
  results.PushBatch(records);
  EXPECT_EQ(probe.use_count(), 1);
  std::deque<ResultItem> none;
  EXPECT_FALSE(results.PopBatch(none, false));
  EXPECT_FALSE(results.PopBatch(none, true));
}

}  // namespace
}  // namespace veltor::test
