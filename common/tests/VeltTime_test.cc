/*
 * Compares the text forms and parsers of CVeltTime with what date(1) prints or reads for the same
 * instant and zone. Each round pins the process zone for the code under test and passes the same
 * zone to date through its environment, so the two must be kept in step. Parsers are also given
 * input they must refuse, and the old value has to survive that. The last cases cover ordering,
 * the current time and the elapsed texts of TimeUtils, which need no zone.
 */
#include "common/VeltTime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"

namespace {

// What date(1) prints for the command's arguments under a zone, line end stripped.
std::string DateOracle(const std::string& tz, const std::string& args) {
  // The assignments apply to this one command and leave the test's environment alone. LC_ALL=C
  // keeps day and month names English. A shell runs the string, so formats with blanks must arrive
  // quoted.
  const std::string cmd = "LC_ALL=C TZ=" + tz + " date " + args;
  FILE* p = popen(cmd.c_str(), "r");
  // The failure is returned as text, so the comparison fails and shows the command in its message.
  if (p == nullptr) return "popen failed: " + cmd;
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The @ form hands date a count of seconds since the epoch, so the zone affects only the output.
std::string At(int64_t sec, const std::string& tz, const std::string& format) {
  return DateOracle(tz, "-d @" + std::to_string(sec) + " '+" + format + "'");
}

long EpochOf(const std::string& tz, const std::string& localText) {
  // Here the zone decides how the wall-clock text is read. If date refuses the text and prints no
  // number, stol throws and the test fails.
  return std::stol(DateOracle(tz, "-d '" + localText + "' +%s"));
}

// One zone without daylight saving and two with it, on either side of UTC, so a wrong sign or a
// missed summer hour shows.
const std::vector<std::string> kZones = {"UTC", "Europe/Berlin", "America/New_York"};

}  // namespace

TEST(VeltTime, TextFormsMatchDateInEveryZone) {
  struct Instant {
    uint32_t sec;
    int32_t usec;
  };
  // Winter and summer, a single-digit day, the epoch, the last second of signed 32 bits and the first past it
  // (2038: the seconds are unsigned), the last second of 32 bits (2106).
  const std::vector<Instant> instants = {{1734611696, 4521}, {1720164600, 7},        {1709600000, 999999}, {0, 0},
                                         {2147483647, 1},    {2147483648u, 123456}, {4294967295u, 5}};
  for (const std::string& tz : kZones) {
    veltor::test::PinTimeZone(tz.c_str());
    for (const Instant& in : instants) {
      SCOPED_TRACE(tz + " @" + std::to_string(in.sec));
      const CVeltTime t(in.sec, in.usec);
      char usec[16];
      // Microseconds are padded to six digits: 7 becomes "-000007".
      snprintf(usec, sizeof usec, "-%06d", in.usec);
      // %e pads a single-digit day with a blank, not a zero.
      const std::string asc = At(in.sec, tz, "%a %b %e %H:%M:%S %Y");
      EXPECT_EQ(t.to_s(), asc + usec);
      EXPECT_EQ(t.to_s_vshort(), asc);
      EXPECT_EQ(t.to_s_zone(), At(in.sec, tz, "%a %b %e %H:%M:%S %Y %Z"));
      EXPECT_EQ(t.to_s_rfc2822(), At(in.sec, tz, "%a, %d %b %Y %T %z"));
      EXPECT_EQ(t.to_s_short(), At(in.sec, tz, "%H:%M:%S") + usec);
      EXPECT_EQ(t.to_s_vavezodflow(), At(in.sec, tz, "%d-%m-%Y-%H:%M"));
      EXPECT_EQ(t.to_s_vavezodflow_filename(), At(in.sec, tz, "%d-%m-%Y-%H-%M"));
      EXPECT_EQ(t.to_s_filename(), t.to_s_vavezodflow_filename());
      EXPECT_EQ(t.ddmmyyyy(), At(in.sec, tz, "%d%m%Y"));
      // Starting from -1 exposes a field that hms does not set, as no clock value is negative.
      int h = -1, m = -1, s = -1;
      t.hms(h, m, s);
      // The dash in %-H removes the leading zero, to match what to_string makes of a plain number.
      EXPECT_EQ(std::to_string(h) + ":" + std::to_string(m) + ":" + std::to_string(s), At(in.sec, tz, "%-H:%-M:%-S"));
      EXPECT_EQ(t.hour_number(), h);
    }
  }
}

TEST(VeltTime, FromDDMMYYHHMMReadsLocalWallClock) {
  struct Case {
    const char* text;
    const char* local;  // for date -d; null: refused
  };
  // Slight overflow is carried, larger overflow is refused: month 13 of 2024 becomes January 2025
  // and 32 January becomes 1 February, but month 14 and day 33 fail.
  const std::vector<Case> cases = {
      {"05-03-24", "2024-03-05 00:00"},
      {"05-03-2024-07:30", "2024-03-05 07:30"},
      {"05-07-2024-07:30", "2024-07-05 07:30"},  // daylight saving in effect where the zone has it
      {"5-7-2024", "2024-07-05 00:00"},
      {"05-13-2024", "2025-01-05 00:00"},  // a thirteenth month is carried over
      {"32-01-2024", "2024-02-01 00:00"},  // and a thirty-second day
      {"05-03-2024-07", "2024-03-05 00:00"},  // no minute: the date alone
      {"05-14-2024", nullptr},
      {"33-01-2024", nullptr},
      {"5/3/2024", nullptr},
      {"2024", nullptr},
      {"", nullptr},
      {"05-03-2100", "2100-03-05 00:00"},  // past signed 32-bit seconds, within unsigned ones
      {"05-03-2107", nullptr},             // beyond them
      {"30-12-1969", nullptr},             // before the epoch
  };
  for (const std::string& tz : kZones) {
    veltor::test::PinTimeZone(tz.c_str());
    for (const Case& c : cases) {
      SCOPED_TRACE(tz + " " + c.text);
      // An arbitrary value, set beforehand, shows whether a refused text leaves the object as it
      // was.
      CVeltTime t(11, 22);
      const bool ok = t.FromDDMMYYHHMM(c.text);
      if (c.local == nullptr) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(t, CVeltTime(11, 22));
      } else {
        ASSERT_TRUE(ok);
        EXPECT_EQ(t.tv_sec, EpochOf(tz, c.local));
        EXPECT_EQ(t.tv_usec, 0);
      }
    }
  }
}

TEST(VeltTime, FlowToolTextReadsBackAsTheSameMinute) {
  for (const std::string& tz : kZones) {
    veltor::test::PinTimeZone(tz.c_str());
    // The third instant falls two hours after Berlin's change to summer time in 2024. None lies in
    // the hour repeated in autumn, where the text, having no offset, would stand for two instants.
    for (int32_t sec : {1734611696, 1720164600, 1711846800 + 7200}) {
      // The text ends at the minute, so the seconds are cut off first: 1734611696 loses 56 and
      // becomes 1734611640.
      const CVeltTime t(sec - sec % 60, 0);
      CVeltTime back;
      ASSERT_TRUE(back.FromDDMMYYHHMM(t.to_s_vavezodflow().c_str()));
      EXPECT_EQ(back, t) << tz << " " << t.to_s_vavezodflow();
    }
  }
}

TEST(VeltTime, ParseFmt1SkipsTheZoneWord) {
  for (const std::string& tz : kZones) {
    veltor::test::PinTimeZone(tz.c_str());
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"Thu Dec 19 12:34:56 UTC 2024", "2024-12-19 12:34:56"},
        {"Sat Jul 6 01:02:03 IST 2024", "2024-07-06 01:02:03"},
    };
    for (const auto& [text, local] : cases) {
      CVeltTime t(1, 2);
      ASSERT_TRUE(t.Parse_Fmt1(text)) << text;
      // The wall-clock time is read in the pinned zone whatever the zone word says. Under
      // Europe/Berlin, "12:34:56 UTC" means 12:34:56 in Berlin, which is 11:34:56 in real UTC.
      EXPECT_EQ(t.tv_sec, EpochOf(tz, local)) << tz << " " << text;
      EXPECT_EQ(t.tv_usec, 0);
    }
    CVeltTime t(1, 2);
    EXPECT_FALSE(t.Parse_Fmt1("19-12-2024"));
    EXPECT_EQ(t, CVeltTime(1, 2));
  }
}

TEST(VeltTime, OrderAndCurrentTime) {
  EXPECT_LT(CVeltTime(5, 999999), CVeltTime(6, 0));
  EXPECT_LT(CVeltTime(6, 0), CVeltTime(6, 1));
  // Unsigned seconds: 2038 comes after 1970, not before it.
  EXPECT_LT(CVeltTime(0, 0), CVeltTime(2147483648u, 0));
  EXPECT_LT(CVeltTime(2147483647, 999999), CVeltTime(2147483648u, 0));
  EXPECT_LT(CVeltTime(2147483648u, 0), CVeltTime(4294967295u, 0));
  // The readings before and after enclose Now, so the check holds even if the second changes in
  // between.
  const long before = CVeltTime::now_tv_sec();
  const CVeltTime now = CVeltTime::Now();
  const long after = CVeltTime::now_tv_sec();
  EXPECT_LE(before, now.tv_sec);
  EXPECT_LE(now.tv_sec, after);
  EXPECT_GE(now.tv_usec, 0);
  EXPECT_LE(now.tv_usec, 999999);
}

TEST(TimeUtils, ElapsedTexts) {
  struct Case {
    timeval from, to;
    const char* text;
    const char* textUsec;
  };
  // The difference is taken with its microseconds before it is cut to seconds: 1000.9 to 1001.1 is
  // 0.2 s and shows 00s, although the seconds fields differ by one. Hours are not carried into
  // days, so 360000 s reads 100h.
  const std::vector<Case> cases = {
      {{1000, 0}, {4725, 500000}, "01h 02m 05s", "01h 02m 05s 500000u"},
      {{1000, 900000}, {1001, 100000}, "00h 00m 00s", "00h 00m 00s 200000u"},
      {{0, 0}, {360000, 1}, "100h 00m 00s", "100h 00m 00s 000001u"},
  };
  TimeUtils tu;
  for (const Case& c : cases) {
    // Each text is compared before the next call on the same object, so the test does not rely on
    // a returned pointer staying valid beyond that.
    EXPECT_STREQ(tu.ElapsedText(c.from, c.to), c.text);
    EXPECT_STREQ(tu.ElapsedTextUsec(c.from, c.to), c.textUsec);
  }
}
