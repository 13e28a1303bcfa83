#include "common/JoinedThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using veltor::utils::CJoinedThreads;

// A long run keeps only the threads still at work, and none is left running at the end.
TEST(JoinedThreads, FinishedThreadsAreReapedAndTheRestWaitedFor) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ended{0};
  {
    CJoinedThreads threads;
    threads.Start([&] {
      released.wait();
      ++ended;
    });
    std::promise<void> quickDone;
    threads.Start([&] {
      ++ended;
      quickDone.set_value();
    });
    quickDone.get_future().wait();
    // The quick one may still be between its work and its end mark: reaped once it is done, the held one never.
    while (threads.size() == 2) threads.JoinFinished();
    threads.Start([&] { ++ended; });
    EXPECT_EQ(threads.size(), 2u);
    release.set_value();
    threads.JoinAll();
    EXPECT_EQ(threads.size(), 0u);
    EXPECT_EQ(ended.load(), 3);
    threads.Start([&] { ++ended; });
  }  // the destructor waits for the last one
  EXPECT_EQ(ended.load(), 4);
}
