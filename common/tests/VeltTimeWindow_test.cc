/*
 * Fixes the exact arithmetic of CVeltTimeWindow, a from and a to time with unsigned 32-bit
 * seconds. Windows are built from numbers or text, changed in place by calls such as Update,
 * Expand or Clip, and then compared at both ends. The comparison methods differ at the edges:
 * Overlaps treats windows that merely touch as apart, while SharesSecond and Contains include the
 * ends. The text parsers report bad input by throwing std::invalid_argument, whose wording is
 * checked too.
 */
#include "common/VeltTimeWindow.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/tests/support/TestSupport.h"

namespace {

std::string Thrown(const std::function<void()>& fn) {
  return veltor::test::ThrownText<std::invalid_argument>(fn);
}

// Takes long so that cases can pass values outside 32 bits. The window keeps the low 32 bits:
// 0x100000005 becomes 5 and -3 becomes 4294967293.
CVeltTimeWindow W(long from, long to) { return CVeltTimeWindow(from, to); }

void ExpectWindow(const CVeltTimeWindow& w, CVeltTime from, CVeltTime to) {
  EXPECT_EQ(w.from, from);
  EXPECT_EQ(w.to, to);
}

}  // namespace

TEST(VeltTimeWindow, Construction) {
  ExpectWindow(CVeltTimeWindow(), {0, 0}, {0, 0});
  ExpectWindow(CVeltTimeWindow(timeval{0x100000005, 6}, timeval{7, 0x100000008}), {5, 6}, {7, 8});
  ExpectWindow(W(0x100000005, -3), {5, 0}, {0xFFFFFFFD, 0});  // the low 32 bits, unsigned
  CVeltTimeWindow w = W(1, 2);
  w.Reset();
  ExpectWindow(w, {0, 0}, {0, 0});
  w.SetNow();
  // Both ends must come from one reading of the clock; two readings could differ by microseconds.
  EXPECT_EQ(w.from, w.to);
  EXPECT_NE(w.from.tv_sec, 0);
}

TEST(VeltTimeWindow, Tests) {
  EXPECT_FALSE(W(100, 200).Overlaps(W(200, 300)));
  EXPECT_TRUE(W(100, 200).Overlaps(W(199, 300)));
  EXPECT_TRUE(W(100, 200).Overlaps(W(150, 160)));
  EXPECT_FALSE(W(100, 200).Overlaps(W(0, 100)));
  // Sharing a second: ends included, the microseconds of a one-packet flow aside, to the 32-bit seconds' end.
  const CVeltTimeWindow flow(CVeltTime(200, 500000), CVeltTime(200, 500000));
  EXPECT_TRUE(flow.SharesSecond(W(200, 800)));
  // The flow at 200.5 s lies after this window's end at 200.0 s, yet they share second 200, so
  // only whole seconds are compared.
  EXPECT_TRUE(flow.SharesSecond(W(80, 200)));
  EXPECT_TRUE(W(200, 800).SharesSecond(flow));
  EXPECT_FALSE(flow.SharesSecond(W(201, 800)));
  EXPECT_FALSE(flow.SharesSecond(W(80, 199)));
  EXPECT_TRUE(W(100, 200).SharesSecond(W(200, 300)));
  // At the top second, an end moved up by one would wrap to 0 and the match would be lost.
  EXPECT_TRUE(CVeltTimeWindow(CVeltTime(4294967295u, 999999), CVeltTime(4294967295u, 999999))
                  .SharesSecond(W(4294967280, 4294967295)));
  EXPECT_TRUE(W(100, 200).Contains(CVeltTime(200, 0)));
  // Contains works to the microsecond, unlike SharesSecond: one microsecond past the end is
  // outside.
  EXPECT_FALSE(W(100, 200).Contains(CVeltTime(200, 1)));
  EXPECT_TRUE(W(100, 200).Contains(CVeltTime(100, 0)));
  EXPECT_FALSE(W(100, 200).Contains(CVeltTime(99, 999999)));
  EXPECT_TRUE(W(100, 200).Contains(W(100, 200)));
  EXPECT_FALSE(W(100, 200).Contains(W(150, 201)));
  // Earlier means that the whole window lies before the time, so an end equal to it does not
  // count.
  EXPECT_FALSE(W(100, 200).Earlier(CVeltTime(200, 0)));
  EXPECT_TRUE(W(100, 200).Earlier(CVeltTime(200, 1)));
}

TEST(VeltTimeWindow, GrowthAndShrinking) {
  CVeltTimeWindow w;
  // A window of all zeros counts as unset here, so the first time becomes both ends instead of
  // stretching the window from 1970.
  w.Update(CVeltTime(50, 5));
  ExpectWindow(w, {50, 5}, {50, 5});
  w.Update(CVeltTime(40, 0));
  ExpectWindow(w, {40, 0}, {50, 5});
  w.Update(CVeltTime(50, 6));
  ExpectWindow(w, {40, 0}, {50, 6});

  CVeltTimeWindow merged;
  merged.Merge(W(100, 200));
  // Merge takes the zero start as a real, earlier time and keeps it. MergeUp treats it as unset
  // and takes 100, so an empty window that collects others needs MergeUp.
  ExpectWindow(merged, {0, 0}, {200, 0});
  CVeltTimeWindow mergedUp;
  mergedUp.MergeUp(W(100, 200));
  ExpectWindow(mergedUp, {100, 0}, {200, 0});
  mergedUp.MergeUp(W(150, 300));
  ExpectWindow(mergedUp, {100, 0}, {300, 0});

  CVeltTimeWindow e = W(100, 200);
  e.Expand(60);
  ExpectWindow(e, {40, 0}, {260, 0});
  CVeltTimeWindow edge = W(10, UINT32_MAX - 10);
  edge.Expand(60);  // stops at the ends (1970, 2106) instead of wrapping into an inside-out window
  ExpectWindow(edge, {0, 0}, {UINT32_MAX, 0});
  // One instant spans its day; the last day of the seconds ends at their end (2106), never wrapped into 1970.
  for (const auto& [from, to] : {std::pair<uint32_t, uint32_t>{100, 86499}, {UINT32_MAX - 10, UINT32_MAX}}) {
    CVeltTimeWindow day = W(from, from);
    day.SpanDayOfInstant();
    // The day is counted from the instant, not from midnight, and its last second is included: 100
    // + 86400 - 1 = 86499.
    ExpectWindow(day, {from, 0}, {to, 0});
  }
  CVeltTimeWindow two = W(100, 200);
  // A window whose ends already differ is left as it is.
  two.SpanDayOfInstant();
  ExpectWindow(two, {100, 0}, {200, 0});

  CVeltTimeWindow c = W(100, 300);
  ExpectWindow(c.Clip(W(150, 250)), {150, 0}, {250, 0});
  ExpectWindow(c, {150, 0}, {250, 0});
  CVeltTimeWindow apart = W(100, 200);
  // Clipping windows that do not meet raises no error. The start becomes the later 300 and the end
  // the earlier 200, so a from past to is how the caller can tell.
  ExpectWindow(apart.Clip(W(300, 400)), {300, 0}, {200, 0});
}

TEST(VeltTimeWindow, TextsAndNumbers) {
  struct Case {
    CVeltTime from, to;
    const char* length;
  };
  const std::vector<Case> cases = {
      {{36000, 900000}, {39725, 400000}, "01h 02m 04s 500000u"},
      {{0, 0}, {0, 0}, "00h 00m 00s 000000u"},
      {{100, 0}, {99, 0}, "00h 00m -1s 000000u"},
  };
  // In the first case the microseconds borrow a second: 39725 - 36000 = 3725 s, less one is 3724 s
  // or 01h 02m 04s, and 400000 + 1000000 - 900000 leaves 500000. An end before its start shows as
  // a negative part.
  for (const Case& c : cases) EXPECT_EQ(CVeltTimeWindow(c.from, c.to).to_s(), c.length);
  EXPECT_EQ(W(100, 200).to_query_between(), " BETWEEN 100 AND 200 ");
  EXPECT_EQ(W(100, 200).DiffSecs(), 100);
  EXPECT_EQ(W(200, 100).DiffSecs(), -100);
}

TEST(VeltTimeWindow, FromString) {
  CVeltTimeWindow w(CVeltTime(1, 7), CVeltTime(2, 8));
  // A leading blank, a plus sign and trailing letters are accepted. Only the seconds are replaced,
  // and the microseconds 7 and 8 stay.
  w.FromString("0", " +10x");
  ExpectWindow(w, {0, 7}, {10, 8});

  struct Case {
    const char* from;
    const char* to;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"", "10", "Invalid FROM timestamp seconds"},
      {"abc", "10", "Invalid FROM timestamp seconds"},
      {"10", "", "Invalid TO  timestamp seconds"},
      {"20", "10", "TO  timestamp earlier than FROM timestamp "},
  };
  for (const Case& c : cases) {
    CVeltTimeWindow x;
    EXPECT_EQ(Thrown([&] { x.FromString(c.from, c.to); }), c.error) << c.from << "," << c.to;
  }
  CVeltTimeWindow partly;
  Thrown([&] { partly.FromString("30", "x"); });
  // FROM is stored before TO is parsed, so a throw can leave the window half changed.
  EXPECT_EQ(partly.from.tv_sec, 30);
}

TEST(VeltTimeWindow, FromDDMMYYYY) {
  veltor::test::PinTimeZone("Europe/Berlin");
  CVeltTimeWindow w;
  w.FromDDMMYYYY("01-07-2024", "02-07-2024-12:00");
  EXPECT_EQ(w.from, CVeltTime(1719784800, 0));  // 2024-07-01 00:00 CEST
  // The two forms can be mixed. A date alone means midnight, so the span to noon of the next day
  // is 36 hours.
  EXPECT_EQ(w.DiffSecs(), 36 * 3600);

  CVeltTimeWindow x;
  EXPECT_EQ(Thrown([&] { x.FromDDMMYYYY("01-02-2024", "31-01-2024"); }),
            "TO  timestamp earlier than FROM timestamp ");
  // The message quotes both texts, even when just one of them is malformed.
  EXPECT_EQ(Thrown([&] { x.FromDDMMYYYY("2024-02-01", "31-01-2024"); }),
            "Timestamps not in DD-MM-YYYY-HH:MM or DD-MM-YYYY format \nFrom = [2024-02-01]\nTo   = [31-01-2024]");
  EXPECT_EQ(Thrown([&] { x.FromDDMMYYYY("01-02-2024", "x"); }),
            "Timestamps not in DD-MM-YYYY-HH:MM or DD-MM-YYYY format \nFrom = [01-02-2024]\nTo   = [x]");
}
