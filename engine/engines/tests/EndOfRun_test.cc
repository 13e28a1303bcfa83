#include "engine/engines/EndOfRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "common/KeyTexts.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/tests/PMSTestUtil.h"

namespace {

using veltor::meterpipe::CEndOfRun;

const GUID kHosts = MiscUtils::ParseGUIDString("{AAAA0001-0000-0000-0000-000000000001}");

PMS_BASE* Counter(long sec, const char* key) {
  const timeval tv{sec, 0};
  return NewPMS_CGU(&kHosts, key, 0, &tv, 1);
}

// "key@seconds" for counter updates, the type code for the others, "end" for the final shutdown; a batch's
// records in their order, as the meter pipe unpacks them.
std::string Name(const PMS_BASE* rec) {
  if (rec->msgtype == PM_COUNTER_GROUP_UPDATE_STAT)
    return std::string(PMSCast<PMS_COUNTER_GROUP_UPDATE_STAT>(rec)->key) + "@" + std::to_string(rec->tv.tv_sec);
  if (rec->msgtype == PM_PIPE_SHUTDOWN) return CEndOfRun::IsFinal(rec) ? "end" : "shutdown";
  return std::to_string(rec->msgtype);
}

std::vector<std::string> Drain(CPMSQueue& queue) {
  std::vector<std::string> out;
  PMS_BASE* rec = nullptr;
  while (queue.try_pop(rec)) {
    if (rec->msgtype == PM_BATCH) {
      PMSBatchForEach(reinterpret_cast<PMS_BATCH*>(rec), [&](const PMS_BASE* inner) { out.push_back(Name(inner)); });
    } else {
      out.push_back(Name(rec));
    }
    FreePMS(rec);
  }
  return out;
}

// Two back ends: every record goes where the packet pipe's output would send it, after both flushed.
TEST(EndOfRun, RoutesTheFeedbackAsThePacketPipeWouldOnceEveryBackEndFlushed) {
  CPMSQueue feedback, analysis[2];
  CEndOfRun end(&feedback, analysis, 2);
  std::vector<std::string> expected[2];
  for (const char* key : {"0A.00.00.01", "0A.00.00.02", "0A.00.00.03"}) {
    PMS_BASE* rec = Counter(0, key);  // no time of its own: stamped at the latest last flush
    expected[rec->keyhash & 1].push_back(std::string(key) + "@660");
    feedback.push(rec);
  }
  PMS_BASE* earlier = Counter(500, "0A.00.00.04");
  expected[earlier->keyhash & 1].push_back("0A.00.00.04@500");
  feedback.push(earlier);
  // A group set's counter updates go on their own, as the packet pipe would meter them.
  PMS_BASE* inner[] = {Counter(0, "0A.00.00.05"), Counter(0, "0A.00.00.06")};
  for (PMS_BASE* r : inner)
    expected[r->keyhash & 1].push_back(std::string(PMSCast<PMS_COUNTER_GROUP_UPDATE_STAT>(r)->key) + "@660");
  const timeval tv{0, 0};
  feedback.push(NewPMS_GROUPSET(&kHosts, &tv, 2, inner));
  for (PMS_BASE* r : inner) FreePMS(r);
  // Custom state reaches every back end; a broadcast has no packet pipe left to take it.
  feedback.push(NewPMS_CUSTOM_STATE_UPDATE(&kHosts, &tv, 1, "x"));
  for (auto& e : expected) e.push_back(std::to_string(PM_CUSTOM_STATE_UPDATE));
  feedback.push(NewPMS_BCAST(&kHosts, &kHosts, 3, "xyz"));

  std::thread engine([&] { end.Finish(); });
  end.Abandon(0);
  end.LastFlushDone(0, 999);  // an abandoned back end flushes nothing more
  end.LastFlushDone(1, 660);
  engine.join();
  for (int q = 0; q < 2; ++q) {
    expected[q].push_back("end");
    EXPECT_EQ(Drain(analysis[q]), expected[q]) << q;
  }
  EXPECT_EQ(end.Dropped(), 1u);
  EXPECT_EQ(end.Routed(), 8u);

  // What the final flushes push is only counted.
  feedback.push(Counter(700, "0A.00.00.07"));
  EXPECT_EQ(end.DiscardRest(), 1u);
  EXPECT_TRUE(feedback.empty());
}

// The back ends pack their flow feedback: a batch is routed record by record, each back end's in its order
// and alongside what came alone, and what the final flushes packed is counted record by record.
TEST(EndOfRun, PackedFeedbackOfSeveralBackEndsIsRoutedRecordByRecord) {
  CPMSQueue feedback, analysis[2];
  CEndOfRun end(&feedback, analysis, 2);
  CNBQueue backEnd[2];
  for (CNBQueue& b : backEnd) b.Init(&feedback);
  std::vector<std::string> expected[2];
  const timeval zero{0, 0};
  // Back end 1's batch is queued first, then back end 0's, then a record back end 0 sends alone.
  std::vector<PMS_BASE*> packed[2];
  for (int i = 0; i < 6; ++i) {
    const std::string a = "0A.00.00." + std::to_string(10 + i), z = "0A.00.01." + std::to_string(10 + i);
    PMS_BASE* inner[] = {Counter(0, a.c_str()), Counter(0, z.c_str())};
    packed[i % 2].push_back(NewPMS_GROUPSET(&kHosts, &zero, 2, inner));
    for (PMS_BASE* r : inner) FreePMS(r);
  }
  packed[0].push_back(Counter(0, "0A.00.02.01"));  // not a group set: routed by its own key
  const auto expect = [&](const PMS_BASE* rec) {
    const auto* cgu = PMSCast<PMS_COUNTER_GROUP_UPDATE_STAT>(rec);
    const long sec = rec->tv.tv_sec != 0 ? rec->tv.tv_sec : 660;
    expected[rec->keyhash & 1].push_back(std::string(cgu->key) + "@" + std::to_string(sec));
  };
  for (int b : {1, 0})
    for (PMS_BASE* rec : packed[b]) {
      if (rec->msgtype == PM_PM_GROUPSET) {
        const auto* base = reinterpret_cast<const unsigned char*>(rec);
        for (size_t at = sizeof(PMS_PM_GROUPSET); at < rec->msgsize; at += sizeof(PMS_COUNTER_GROUP_UPDATE_STAT)) {
          PMS_BASE* copy = ClonePMS(reinterpret_cast<const PMS_BASE*>(base + at));
          copy->tv = CVeltTime(0, 0);
          expect(copy);
          FreePMS(copy);
        }
      } else {
        expect(rec);
      }
    }
  PMS_BASE* alone = Counter(510, "0A.00.02.02");
  expect(alone);
  for (int b : {1, 0}) {
    for (PMS_BASE* rec : packed[b]) veltor::test::Pack(backEnd[b], rec);
    backEnd[b].SendPacked();
  }
  backEnd[0].Push(alone);
  EXPECT_EQ(feedback.size(), 3);

  std::thread engine([&] { end.Finish(); });
  end.LastFlushDone(0, 600);
  end.LastFlushDone(1, 660);
  engine.join();
  for (int q = 0; q < 2; ++q) {
    expected[q].push_back("end");
    EXPECT_EQ(Drain(analysis[q]), expected[q]) << q;
  }
  EXPECT_EQ(end.Routed(), 14u);

  PMS_BASE* inner[] = {Counter(0, "0A.00.03.01")};
  veltor::test::Pack(backEnd[0], NewPMS_GROUPSET(&kHosts, &zero, 1, inner));
  veltor::test::Pack(backEnd[0], inner[0]);
  backEnd[0].SendPacked();
  EXPECT_EQ(end.DiscardRest(), 2u);
  EXPECT_TRUE(feedback.empty());
}

// Waits, up to a generous bound, until `queue` holds `n` entries.
bool WaitForSize(const CPMSQueue& queue, std::ptrdiff_t n) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (queue.size() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A back end that is done gets its share, in the order it came, as soon as every back end has started its
// last flush (which fixes the stamp), while another back end still flushes; that one gets its share after.
TEST(EndOfRun, ABackEndThatIsDoneMetersItsFeedbackWhileAnotherStillFlushes) {
  CPMSQueue feedback, analysis[2];
  CEndOfRun end(&feedback, analysis, 2);
  std::vector<std::string> expected[2];
  for (const auto& [sec, key] : std::vector<std::pair<long, const char*>>{
           {0, "0A.00.00.01"}, {500, "0A.00.00.02"}, {0, "0A.00.00.03"}, {510, "0A.00.00.04"}, {0, "0A.00.00.05"}}) {
    PMS_BASE* rec = Counter(sec, key);
    expected[rec->keyhash & 1].push_back(std::string(key) + "@" + std::to_string(sec != 0 ? sec : 660));
    feedback.push(rec);
  }
  ASSERT_FALSE(expected[0].empty());
  ASSERT_FALSE(expected[1].empty());
  std::thread engine([&] { end.Finish(); });
  end.LastFlushStarting(0, 600);
  end.LastFlushDone(0, 600);  // its records wait: back end 1's time, maybe later, is not known yet
  end.LastFlushStarting(1, 660);
  // Packed: one push for them all.
  ASSERT_TRUE(WaitForSize(analysis[0], 1));
  EXPECT_EQ(analysis[0].size(), 1);
  EXPECT_TRUE(analysis[1].empty());  // still flushing
  EXPECT_EQ(Drain(analysis[0]), expected[0]);
  end.LastFlushDone(1, 660);
  engine.join();
  expected[1].push_back("end");
  EXPECT_EQ(Drain(analysis[0]), std::vector<std::string>{"end"});
  EXPECT_EQ(Drain(analysis[1]), expected[1]);
  EXPECT_EQ(end.Routed(), 5u);
  EXPECT_EQ(end.DiscardRest(), 0u);  // the marks are Finish's own
}

// Reports made while the packet pipe may still take from the feedback queue (a meter pipe that fails during
// the import is abandoned at once) leave nothing in it that the packet pipe would pass on.
TEST(EndOfRun, ReportsBeforeTheRoutingBeginsLeaveTheFeedbackQueueAsItWas) {
  CPMSQueue feedback, analysis[2];
  CEndOfRun end(&feedback, analysis, 2);
  PMS_BASE* rec = Counter(0, "0A.00.00.01");
  const int q = rec->keyhash & 1;
  feedback.push(rec);
  end.Abandon(1 - q);
  end.LastFlushStarting(q, 660);
  end.LastFlushDone(q, 660);
  EXPECT_EQ(feedback.size(), 1);
  end.Finish();  // every report is in: it does not wait
  EXPECT_EQ(Drain(analysis[q]), (std::vector<std::string>{"0A.00.00.01@660", "end"}));
  EXPECT_EQ(Drain(analysis[1 - q]), std::vector<std::string>{"end"});
  EXPECT_EQ(end.DiscardRest(), 0u);
}

}  // namespace
