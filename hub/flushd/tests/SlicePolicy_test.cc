// The slice policy: reading and validating StatsEngine/SlicePolicy, and the window boundaries under pinned
// time zones, checked against date -d on ordinary days, daylight-saving changes and year ends.

#include "hub/flushd/SlicePolicy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "common/tests/support/TestSupport.h"
#include "hub/flushd/tests/support/HubTree.h"

namespace veltor::test {
namespace {

// HubTree::Set only changes the map in memory, so the file is written anew each time the path is
// asked for. A policy built from Policy(tree) therefore reads the keys as they stand at that
// moment.
std::string Policy(HubTree& tree) {
  tree.Write();
  return tree.config;
}

TEST(SlicePolicy, WindowWords) {
  struct Case {
    const char* word;
    int window;  // -1: the policy is refused
  } cases[] = {{"hourly", 0}, {"Daily", 1}, {"DAILY", 1}, {"weekly", 2}, {"MonThly", 3},
               {"", -1}, {"fortnightly", -1}};
  // Each case gets a tree of its own, so a line captured for one refused word lies in another
  // directory and cannot satisfy the check of the next.
  for (const Case& c : cases) {
    HubTree tree;
    // The tree starts with hourly set, and Set with an empty value erases the key. The "" case
    // therefore tests a missing element, which is refused rather than read as hourly.
    tree.Set("StatsEngine/SlicePolicy/SliceWindow", c.word);
    LogCapture log(tree.Path("capture.log"));
    if (c.window < 0) {
      EXPECT_EQ(ThrownText([&] { CSlicePolicy p(Policy(tree)); }), "Invalid configuration while loading slice policy")
          << c.word;
      EXPECT_TRUE(log.Has("Unknown <SliceWindow> expecting hourly,daily,weekly,monthly")) << c.word;
    } else {
      EXPECT_EQ(CSlicePolicy(Policy(tree)).window, c.window) << c.word;
    }
  }
}

// Configured counts are per flusher. With the tree's own flusher and the one added here the factor
// is 2, so 7 becomes 14, 3 becomes 6 and the archive count of 5 becomes 10.
TEST(SlicePolicy, CountsAreMultipliedByTheFlushers) {
  HubTree tree;
  tree.flushers.push_back({1, {{tree.Ipc("second"), ""}}});
  tree.Set("StatsEngine/SlicePolicy/Operational/SliceCount", "7");
  tree.Set("StatsEngine/SlicePolicy/Reference/SliceCount", "3");
  // The value goes into the file unescaped, so these become real child elements. The three entries
  // cover a plain ID, a negative ID that is logged and dropped, and a missing ID that reads as 0
  // with 2 * 2 = 4 slices.
  tree.Set("StatsEngine/SlicePolicy/ExtraArchives", "<Archive><ID>4</ID><SliceCount>5</SliceCount></Archive>"
                                                    "<Archive><ID>-1</ID><SliceCount>5</SliceCount></Archive>"
                                                    "<Archive><SliceCount>2</SliceCount></Archive>");
  tree.Set("StatsEngine/SlicePolicy/ExtraRingArchives", "<Archive><ID>9</ID><SliceCount>1</SliceCount></Archive>");
  LogCapture log(tree.Path("capture.log"));
  const CSlicePolicy p(Policy(tree));
  EXPECT_EQ(p.flusherCount, 2);
  EXPECT_EQ(p.operationalSliceCount, 14);
  EXPECT_EQ(p.referenceSliceCount, 6);
  EXPECT_EQ(p.archiveSliceCount, 0);
  ASSERT_EQ(p.extraArchives.size(), 2u);
  EXPECT_EQ(p.extraArchives[0], CSlicePolicy::ExtraArchive(4, 10));
  EXPECT_EQ(p.extraArchives[1], CSlicePolicy::ExtraArchive(0, 4));
  EXPECT_TRUE(log.Has("Invalid <ExtraArchives> ID or SliceCount-1 5"));
  EXPECT_EQ(p.FindExtraRingArchive(9), CSlicePolicy::ExtraArchive(9, 2));
  // ID 4 exists only in the other list. The ring lookup does not fall back to it and answers (-1,
  // -1) for an ID it lacks.
  EXPECT_EQ(p.FindExtraRingArchive(4), CSlicePolicy::ExtraArchive(-1, -1));
  EXPECT_EQ(p.trafficDBRoot, tree.trafficRoot);
}

// The zero check looks at the configured count, not at the product with the flushers: a configured
// 0 throws, while a product of 0 is accepted.
TEST(SlicePolicy, OperationalCountZeroIsRefusedEvenWithoutFlushers) {
  HubTree tree;
  tree.Set("StatsEngine/SlicePolicy/Operational/SliceCount", "0");
  tree.Set("StatsEngine/SlicePolicy/Reference/SliceCount", "5");
  {
    LogCapture log(tree.Path("capture.log"));
    EXPECT_EQ(ThrownText([&] { CSlicePolicy p(Policy(tree)); }), "Invalid configuration while loading slice policy");
    EXPECT_TRUE(log.Has("SlicePolice> Operational > SliceCount cannot be ZERO. Quitting "));
  }
  // A negative count passes and keeps its sign through the multiplication: -2 * 1 flusher = -2.
  tree.Set("StatsEngine/SlicePolicy/Operational/SliceCount", "-2");
  EXPECT_EQ(CSlicePolicy(Policy(tree)).operationalSliceCount, -2);
  // The key still holds -2 here, so the 0 expected below comes from the flusher count alone: -2 *
  // 0.
  tree.writeFlushers = false;
  const CSlicePolicy none(Policy(tree));
  EXPECT_EQ(none.flusherCount, 0);
  EXPECT_EQ(none.operationalSliceCount, 0);
}

// The type is matched by exact case, so "trash" gives mode 0 like an empty type. TRASH without a
// location falls back to mode 1.
TEST(SlicePolicy, DeleteModes) {
  struct Case {
    const char* type;
    const char* trash;
    int mode;
  } cases[] = {{"", "", 0}, {"MANUAL", "", 1}, {"TRASH", "/trash", 2}, {"TRASH", "", 1}, {"trash", "/trash", 0}};
  for (const Case& c : cases) {
    HubTree tree;
    tree.Set("StatsEngine/SlicePolicy/DeleteMode/Type", c.type);
    tree.Set("StatsEngine/SlicePolicy/DeleteMode/TrashLocation", c.trash);
    tree.Set("StatsEngine/SlicePolicy/DeleteMode/MaxTrashDiskPercentage", "70");
    const CSlicePolicy p(Policy(tree));
    EXPECT_EQ(p.deleteMode, c.mode) << c.type << " " << c.trash;
    // The percentage depends on the type alone: TRASH without a location still takes the
    // configured 70, although its mode is 1. Every other type keeps the default of 50.
    EXPECT_EQ(p.maxTrashDiskPercentage, std::string(c.type) == "TRASH" ? 70 : 50) << c.type;
  }
}

TEST(SlicePolicy, WindowSeconds) {
  HubTree tree;
  CSlicePolicy p(Policy(tree));
  // The nominal lengths are an hour, 24 hours, 7 days and 30 days. Window 4 is past the known ones
  // and gives 0.
  const int64_t expected[] = {3600, 86400, 604800, 2592000, 0};
  // The longest lengths allow for the hour gained when summer time ends: a day of 25 hours is
  // 90000, a week and an hour is 604800 + 3600 = 608400, and 31 days and an hour is 2678400 + 3600
  // = 2682000.
  const int64_t longest[] = {3600, 90000, 608400, 2682000, 0};
  for (int w = 0; w < 5; ++w) {
    p.window = w;
    EXPECT_EQ(p.WindowSeconds(), expected[w]) << w;
    EXPECT_EQ(p.LongestWindowSeconds(), longest[w]) << w;
  }
  p.window = 7;
  // With an unknown window the stamp itself comes back, so a slice would be due at once.
  EXPECT_EQ(p.NextSliceDue(1234567), 1234567);
}

// Texts are local wall-clock times of the zone, or UTC times where the local one is ambiguous.
struct DueCase {
  const char* tz;
  // The numbers are those WindowWords expects: 0 hourly, 1 daily, 2 weekly, 3 monthly.
  int window;
  const char* from;
  // The due time is strictly later than the start: a stamp exactly on a boundary gets the next
  // one, as the Sunday midnight row shows with a full week.
  const char* due;
};

// Weeks turn at Sunday midnight. Hours follow elapsed time where the clock jumps: in Berlin on 25
// October, 00:30 UTC is 02:30 summer time and the slice is due 1800 seconds later, when the clock
// shows 02:00 again. Going by the wall clock to 03:00 would give 5400 seconds.
const DueCase kDueCases[] = {
    {"UTC", 0, "2026-03-10 10:59:59", "2026-03-10 11:00:00"},
    {"UTC", 0, "2026-12-31 23:30:00", "2027-01-01 00:00:00"},
    {"UTC", 1, "2026-12-31 13:00:00", "2027-01-01 00:00:00"},
    {"UTC", 2, "2026-03-14 18:00:00", "2026-03-15 00:00:00"},  // Saturday
    {"UTC", 2, "2026-03-15 00:00:00", "2026-03-22 00:00:00"},  // Sunday midnight
    {"UTC", 3, "2026-12-15 08:00:00", "2027-01-01 00:00:00"},
    {"UTC", 3, "2026-01-31 22:00:00", "2026-02-01 00:00:00"},
    {"Europe/Berlin", 0, "2026-03-29 01:30:00", "2026-03-29 03:00:00"},        // 02:00 does not exist
    {"Europe/Berlin", 0, "2026-10-25 00:30:00 UTC", "2026-10-25 01:00:00 UTC"},  // 02:30 CEST, then 02:00 CET
    {"Europe/Berlin", 0, "2026-10-25 01:30:00 UTC", "2026-10-25 02:00:00 UTC"},  // 02:30 CET
    {"Europe/Berlin", 1, "2026-03-28 12:00:00", "2026-03-29 00:00:00"},
    {"Europe/Berlin", 1, "2026-03-29 12:00:00", "2026-03-30 00:00:00"},
    {"Europe/Berlin", 1, "2026-10-25 12:00:00", "2026-10-26 00:00:00"},
    {"Europe/Berlin", 2, "2026-03-25 10:00:00", "2026-03-29 00:00:00"},
    {"Europe/Berlin", 2, "2026-03-29 10:00:00", "2026-04-05 00:00:00"},
    {"Europe/Berlin", 3, "2026-03-15 12:00:00", "2026-04-01 00:00:00"},  // winter time to summer time
    {"Europe/Berlin", 3, "2026-10-15 12:00:00", "2026-11-01 00:00:00"},  // summer time to winter time
    {"Europe/Berlin", 3, "2026-12-15 12:00:00", "2027-01-01 00:00:00"},
    {"Europe/Berlin", 1, "2026-10-25 00:00:00", "2026-10-26 00:00:00"},  // a whole day of 25 hours
    {"Europe/Berlin", 3, "2026-10-01 00:00:00", "2026-11-01 00:00:00"},  // a whole month of 31 days and an hour
    {"America/New_York", 0, "2026-03-08 01:30:00", "2026-03-08 03:00:00"},
    {"America/New_York", 0, "2026-11-01 05:30:00 UTC", "2026-11-01 06:00:00 UTC"},  // 01:30 EDT, then 01:00 EST
    {"America/New_York", 0, "2026-11-01 06:30:00 UTC", "2026-11-01 07:00:00 UTC"},  // 01:30 EST
    {"America/New_York", 1, "2026-11-01 12:00:00", "2026-11-02 00:00:00"},
    {"America/New_York", 1, "2026-12-31 23:59:59", "2027-01-01 00:00:00"},
    {"America/New_York", 3, "2026-03-05 12:00:00", "2026-04-01 00:00:00"},
    {"Australia/Sydney", 1, "2026-04-04 12:00:00", "2026-04-05 00:00:00"},
    {"Australia/Sydney", 2, "2026-04-01 12:00:00", "2026-04-05 00:00:00"},
    {"Australia/Sydney", 3, "2026-04-02 12:00:00", "2026-05-01 00:00:00"},  // summer time ends on 5 April
    {"Australia/Sydney", 0, "2026-12-31 23:10:00", "2027-01-01 00:00:00"},
    {"Asia/Kolkata", 0, "2026-06-01 10:10:00", "2026-06-01 11:00:00"},
    {"Asia/Kolkata", 3, "2026-12-31 05:00:00", "2027-01-01 00:00:00"},
};

TEST(SlicePolicy, NextSliceDueMatchesDateUnderPinnedZones) {
  HubTree tree;
  CSlicePolicy p(Policy(tree));
  const char* saved = getenv("TZ");
  // The text is copied before any zone is pinned, since the pointer from getenv need not survive a
  // change of the environment.
  const std::string before = saved ? saved : "";
  for (const DueCase& c : kDueCases) {
    // The date program gets its zone in its own environment, so both values are independent of the
    // zone pinned in this process and of the code under test.
    const int64_t from = DateSeconds(c.from, c.tz), due = DateSeconds(c.due, c.tz);
    PinTimeZone(c.tz);
    p.window = c.window;
    EXPECT_EQ(p.NextSliceDue(from), due) << c.tz << " window " << c.window << " from " << c.from;
    // The two whole-period Berlin rows reach this bound exactly: 90000 seconds for the day of 25
    // hours and 2682000 for October.
    EXPECT_LE(due - from, p.LongestWindowSeconds()) << c.tz << " window " << c.window << " from " << c.from;
  }
  // A stamp the C library cannot break down has no due time.
  for (int w = 0; w < 4; ++w) {
    p.window = w;
    // The year of such a stamp, about 292 billion, does not fit the int that struct tm keeps it
    // in, so the conversion to local time fails for every window.
    EXPECT_THROW(p.NextSliceDue(std::numeric_limits<int64_t>::max()), std::out_of_range) << w;
  }
  PinTimeZone(before.c_str());
}

}  // namespace
}  // namespace veltor::test
