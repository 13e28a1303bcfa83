/*
 * Exercises CMetronomeThread with real CPMSQueue objects and a config file written to a temporary
 * directory. The construction test looks at the thrown text and at StatsPeriod(); the other two
 * run the functor on a std::thread, end it with Stop() and join(), and then inspect queues,
 * Ticks() and system.stats. Queues and directory are declared before the metronome, so they
 * outlive it.
 */
#include "engine/engines/MetronomeThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include <unistd.h>
#include "common/tests/support/TestSupport.h"

namespace {

using veltor::test::ReadFile;
using veltor::test::TempDir;
using veltor::test::ThrownText;
using veltor::test::WriteFile;

// The capture disk's name may be empty, but the key must be there.
const std::string kDisk = "<BaseDiskname></BaseDiskname>";

// Both arguments are pasted in as raw XML, so a caller drops a key by leaving its element out.
// Calls for one directory share a single path.
std::string Config(const TempDir& dir, const std::string& app, const std::string& ring) {
  const std::string path = dir / "veltorProbeConfig.xml";
  WriteFile(path, "<ZYDASurgeConfig><App>" + app + "</App><Ring>" + ring + "</Ring></ZYDASurgeConfig>\n");
  return path;
}

// Pops one record within a bounded wait.
PMS_METRONOME* PopTick(CPMSQueue& q, std::chrono::seconds limit = std::chrono::seconds(10)) {
  // The deadline is tested only after a failed pop, so a record already waiting is returned even
  // with a zero limit. On timeout the result is nullptr.
  const auto end = std::chrono::steady_clock::now() + limit;
  PMS_BASE* rec = nullptr;
  while (!q.try_pop(rec)) {
    if (std::chrono::steady_clock::now() > end) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The message type is not checked before this cast; the caller compares head.msgtype and
  // releases the record with FreePMS.
  return reinterpret_cast<PMS_METRONOME*>(rec);
}

TEST(MetronomeThread, MissingKeysFailTheConstruction) {
  TempDir dir;
  CPMSQueue q;
  const std::string runState = "<RunStateDirectory>" + dir.path() + "</RunStateDirectory>";
  for (const auto& [app, ring] : std::vector<std::pair<std::string, std::string>>{
           {"", "<SysStatsUpdateSecs>30</SysStatsUpdateSecs>" + kDisk},
           {runState, kDisk},
           {runState, "<SysStatsUpdateSecs>30</SysStatsUpdateSecs>"}}) {
    const std::string config = Config(dir, app, ring);
    EXPECT_NE(ThrownText([&] { CMetronomeThread m(config, 1, &q); }).find("Node not found"), std::string::npos);
  }
  // A configured 0 becomes a period of 1, while 45 is kept as it is.
  for (const auto& [secs, period] : std::vector<std::pair<std::string, int>>{{"0", 1}, {"45", 45}}) {
    const std::string ring = "<SysStatsUpdateSecs>" + secs + "</SysStatsUpdateSecs>" + kDisk;
    EXPECT_EQ(CMetronomeThread(Config(dir, runState, ring), 1, &q).StatsPeriod(), period);
  }
}

TEST(MetronomeThread, TicksEveryQueueThatHasRoomAndRewritesTheStatistics) {
  TempDir dir;
  const std::string config = Config(dir, "<RunStateDirectory>" + dir.path() + "</RunStateDirectory>",
                                    "<SysStatsUpdateSecs>0</SysStatsUpdateSecs>" + kDisk);
  CPMSQueue queues[2];
  // With room for one record and the shutdown record already in it, this queue is full before the
  // first tick.
  queues[1].set_capacity(1);
  ASSERT_TRUE(PMSTryPush(queues[1], NewPMS_PIPE_SHUTDOWN("full")));  // back end 1 never drains
  CMetronomeThread metronome(config, 2, queues);
  std::thread thread([&] { metronome(); });

  PMS_METRONOME* first = PopTick(queues[0]);
  PMS_METRONOME* second = PopTick(queues[0]);
  metronome.Stop();
  thread.join();
  // Fatal assertions wait until after join(): returning early with a joinable std::thread would
  // terminate the process.
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->head.msgtype, PM_METRONOME);
  EXPECT_EQ(first->head.msgsize, 48);
  EXPECT_EQ(first->tick, 0u);
  EXPECT_EQ(second->tick, 1u);
  EXPECT_EQ(first->period, 1);
  EXPECT_EQ(first->head.tv.tv_usec, 0);
  FreePMS(&first->head);
  FreePMS(&second->head);
  EXPECT_EQ(queues[1].size(), 1);  // only the record it held
  // Period 1: the file is rewritten on every tick.
  const std::string stats = ReadFile(dir / "system.stats");
  EXPECT_EQ(stats.rfind("version 1\nstarttime ", 0), 0u) << stats;
  for (const char* key : {"cpuutil_total", "cpuutil_veltor", "meminstalled", "memused", "memveltor"})
    EXPECT_NE(stats.find(key), std::string::npos) << key;
  CSystemStats reread(dir / "system.stats");
  EXPECT_TRUE(reread.Load());
}

TEST(MetronomeThread, StopBeforeStartEndsWithoutATick) {
  TempDir dir;
  const std::string config = Config(dir, "<RunStateDirectory>" + dir.path() + "</RunStateDirectory>",
                                    "<SysStatsUpdateSecs>30</SysStatsUpdateSecs>" + kDisk);
  CPMSQueue q;
  CMetronomeThread metronome(config, 0, &q);  // no back end at all
  // The stop request has to survive until operator() runs, otherwise join() would not return.
  metronome.Stop();
  std::thread thread([&] { metronome(); });
  thread.join();
  EXPECT_EQ(metronome.Ticks(), 0);
  EXPECT_NE(access((dir / "system.stats").c_str(), F_OK), 0);
}

}  // namespace
