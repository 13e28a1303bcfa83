// OK and error replies as every client reads them, and the time conversions that keep 32 bits of each field.
#include "idl/PBufUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "common/tests/support/TestSupport.h"
#include "idl/tests/support/WireFields.h"

namespace {

// The destination is filled in so that a reply which copied routing fields from its request would
// show an extra field number on the wire.
VRP::Message Request(VRP::Message::Command command) {
  VRP::Message m;
  m.set_command(command);
  m.set_destination_node("probe0");
  return m;
}

TEST(PBufUtils, ErrorRepliesNameTheRequestAndParseEverywhere) {
  const VRP::Message request = Request(VRP::Message::CONTEXT_START_REQUEST);
  struct Case {
    const char* what;
    // A callable, so that the overload filling a given message and those returning a new one go
    // through the same checks.
    std::function<VRP::Message()> make;
    std::string text;
  };
  // The form with a detail puts "Error" directly before the first text and " : " between the two.
  // The caller supplies the leading space, as in " opening slice", and an empty text leaves "Error
  // : no such file".
  const Case cases[] = {
      {"in place on an empty reply",
       [&] {
         VRP::Message reply;
         CPBufUtils::MkErrorResponse(reply, request, "timeout waiting for domain response");
         return reply;
       },
       "timeout waiting for domain response"},
      {"new reply", [&] { return CPBufUtils::MkErrorResponse(request, "Unknown tool in ContextStartRequest"); },
       "Unknown tool in ContextStartRequest"},
      {"what and detail", [&] { return CPBufUtils::MkErrorResponse(request, " opening slice", "no such file"); },
       "Error opening slice : no such file"},
      {"empty what", [&] { return CPBufUtils::MkErrorResponse(request, "", "no such file"); }, "Error : no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const VRP::Message reply = c.make();
    EXPECT_EQ(reply.command(), VRP::Message::ERROR_RESPONSE);
    // 110 is the code of CONTEXT_START_REQUEST, taken from the request.
    EXPECT_EQ(reply.error_response().original_command(), 110);
    EXPECT_EQ(reply.error_response().error_code(), -1);
    EXPECT_EQ(reply.error_response().error_message(), c.text);
    // Only the command and the error body: no routing fields copied from the request.
    const std::string wire = reply.SerializePartialAsString();
    // Field 1 is the command and field 5 the error body.
    EXPECT_EQ(veltor::test::WireNumbers(wire), (std::vector<int>{1, 5}));
    VRP::Message parsed;
    // The full parse also demands the required fields, so a client that parses strictly can read
    // the reply.
    EXPECT_TRUE(parsed.ParseFromString(wire));
  }
}

TEST(PBufUtils, RepliesInPlaceKeepWhatTheMessageHolds) {
  VRP::Message reply;
  reply.set_source_node("hub0");
  CPBufUtils::MkErrorResponse(reply, Request(VRP::Message::LOG_REQUEST), "could not find a log file");
  // The second call replaces the command and adds the OK body, but leaves the earlier error body
  // in place. A reader therefore has to pick the body by the command, not by which one is present.
  CPBufUtils::MkOKResponse(reply, 110, "");

  EXPECT_EQ(reply.command(), VRP::Message::OK_RESPONSE);
  EXPECT_EQ(reply.ok_response().original_command(), 110);
  // An empty text is still set explicitly, so the field is present and not merely read as its
  // default.
  EXPECT_TRUE(reply.ok_response().has_message());
  EXPECT_EQ(reply.ok_response().message(), "");
  EXPECT_EQ(reply.error_response().error_message(), "could not find a log file");
  EXPECT_EQ(reply.source_node(), "hub0");

  const VRP::Message fresh = CPBufUtils::MkOKResponse(Request(VRP::Message::UPDATE_KEY_REQUEST), "ok");
  EXPECT_EQ(fresh.command(), VRP::Message::OK_RESPONSE);
  // 32 is the code of UPDATE_KEY_REQUEST.
  EXPECT_EQ(fresh.ok_response().original_command(), 32);
  EXPECT_EQ(fresh.ok_response().message(), "ok");
  EXPECT_EQ(veltor::test::WireNumbers(fresh.SerializeAsString()), (std::vector<int>{1, 4}));
}

TEST(PBufUtils, StampsKeepTheLow32BitsOfUnsignedSecondsAndWindowEndsAreClamped) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    int64_t sec, usec;
    uint32_t wantSec;
    int32_t wantUsec;
    uint32_t wantWindowSec;
  };
  // The two conversions treat seconds differently. ToTimeval keeps the low 32 bits, so 2^32 + 5
  // becomes 5 and -1 becomes 4294967295. ToTimewin clamps to the unsigned range, so the same
  // inputs give kMax and 0. Microseconds keep their low 32 bits as a signed number in both, so 7 *
  // 2^32 + 12 becomes 12.
  const Case cases[] = {
      {(int64_t{1} << 32) + 5, 999999, 5, 999999, kMax},
      {-1, -1, kMax, -1, 0},
      {int64_t{0x80000000}, 0, 0x80000000u, 0, 0x80000000u},  // 2038: after 1970, not before it
      {int64_t{0xFFFFFFFF}, (int64_t{7} << 32) + 12, kMax, 12, kMax},
      {1700000000, 250000, 1700000000, 250000, 1700000000},
      {std::numeric_limits<int64_t>::max(), 0, kMax, 0, kMax},
      {kMin - 10, 0, 0x7FFFFFF6u, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sec) + "." + std::to_string(c.usec));
    VRP::TimeInterval ti;
    ti.mutable_from()->set_tv_sec(c.sec);
    ti.mutable_from()->set_tv_usec(c.usec);
    // Microseconds are left unset at this end, and the window's end is expected to read them as 0.
    ti.mutable_to()->set_tv_sec(c.sec);
    const timeval tv = CPBufUtils::ToTimeval(ti.from());
    EXPECT_EQ(tv.tv_sec, c.wantSec);
    EXPECT_EQ(tv.tv_usec, c.wantUsec);
    const CVeltTimeWindow w = CPBufUtils::ToTimewin(ti);
    EXPECT_EQ(w.from, CVeltTime(c.wantWindowSec, c.wantUsec));
    EXPECT_EQ(w.to, CVeltTime(c.wantWindowSec, 0));

    VRP::Timestamp back;
    CPBufUtils::SetTimestamp(&back, w.from);
    EXPECT_EQ(back.tv_sec(), c.wantWindowSec);  // widened, unsigned
    EXPECT_EQ(back.tv_usec(), c.wantUsec);
    // Holds for the cases with 0 microseconds too: the field is written even when its value is
    // zero.
    EXPECT_TRUE(back.has_tv_usec());
  }
}

TEST(PBufUtils, IntervalsSetBothEndsAndReadAbsentEndsAsZero) {
  VRP::TimeInterval ti;
  // 0xFFFFFFFD is above the signed 32-bit range and has to arrive as 4294967293, not as -3.
  CPBufUtils::SetTimeInterval(&ti, CVeltTimeWindow(CVeltTime(0xFFFFFFFDu, 4), CVeltTime(5, 0)));
  ASSERT_TRUE(ti.IsInitialized());
  EXPECT_EQ(ti.from().tv_sec(), 4294967293);
  EXPECT_EQ(ti.from().tv_usec(), 4);
  EXPECT_TRUE(ti.to().has_tv_usec());

  VRP::TimeInterval half;
  half.mutable_from()->set_tv_sec(100);
  const CVeltTimeWindow w = CPBufUtils::ToTimewin(half);
  EXPECT_EQ(w.from, CVeltTime(100, 0));
  // An absent end is time zero, not an open end, so this window ends before it starts.
  EXPECT_EQ(w.to, CVeltTime(0, 0));
}

TEST(PBufUtils, StatsTuplesCopyTheTimeAndTruncateTheValue) {
  struct Case {
    double value;
    int64_t want;
  };
  // Fractions are cut toward zero, so -2.9 gives -2 and -0.5 gives 0. The literal 2^53 + 1 has no
  // double of its own and is already 2^53 before the call. NaN and values beyond int64 need a
  // defined result, 0 or the nearest limit, because a plain cast of them is undefined in C++.
  const Case cases[] = {
      {12.99, 12},
      {2.9, 2},
      {-2.9, -2},
      {-0.5, 0},
      {9007199254740993.0, 9007199254740992},
      {std::nan(""), 0},
      {1e300, std::numeric_limits<int64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min()},
      {-9223372036854775808.0, std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    VRP::StatsTuple st;
    timeval tv{};
    tv.tv_sec = (int64_t{1} << 33) + 1;  // not cut to 32 bits here
    tv.tv_usec = 7;
    CPBufUtils::SetStatsTuple(&st, tv, c.value);
    EXPECT_EQ(st.val(), c.want);
    EXPECT_EQ(st.ts().tv_sec(), (int64_t{1} << 33) + 1);
    EXPECT_EQ(st.ts().tv_usec(), 7);
  }
}

TEST(PBufUtils, TextsAreThoseOfTheTimeTypes) {
  // The date texts below are written for UTC and would shift with the machine's own time zone.
  veltor::test::PinTimeZone("UTC");
  auto interval = [](int64_t fs, int64_t fu, int64_t ts, int64_t tu) {
    VRP::TimeInterval ti;
    ti.mutable_from()->set_tv_sec(fs);
    ti.mutable_from()->set_tv_usec(fu);
    ti.mutable_to()->set_tv_sec(ts);
    ti.mutable_to()->set_tv_usec(tu);
    return ti;
  };
  // 3761.5 - 100 is 3661.5 seconds: one hour, one minute, one second and 500000 microseconds.
  EXPECT_EQ(CPBufUtils::FormatTimeInterval(interval(100, 0, 3761, 500000)), "01h 01m 01s 500000u");
  // The end has fewer microseconds than the start, so a second is borrowed: 101.2 - 100.7 is 0.5.
  EXPECT_EQ(CPBufUtils::FormatTimeInterval(interval(100, 700000, 101, 200000)), "00h 00m 00s 500000u");
  EXPECT_EQ(CPBufUtils::FormatTimeInterval(VRP::TimeInterval()), "00h 00m 00s 000000u");

  VRP::Timestamp ts;
  // The low 32 bits leave 86400, one day after the epoch, hence January 2.
  ts.set_tv_sec((int64_t{1} << 32) + 86400);
  ts.set_tv_usec(42);
  // Microseconds follow the dash, padded with zeros to six digits.
  EXPECT_EQ(CPBufUtils::FormatTimestamp(ts), "Fri Jan  2 00:00:00 1970-000042");
  EXPECT_EQ(CPBufUtils::FormatTimestamp(VRP::Timestamp()), "Thu Jan  1 00:00:00 1970-000000");
}

TEST(PBufUtils, GuidsFromRegistryTextOnly) {
  // The digits are in mixed case on purpose: both cases are read alike.
  const IID hosts = CPBufUtils::ParseGUID("{4cd742b1-C1CA-4708-be78-0FCA2EB01A86}");
  EXPECT_EQ(hosts.Data1, 0x4CD742B1u);
  EXPECT_EQ(hosts.Data2, 0xC1CA);
  EXPECT_EQ(hosts.Data3, 0x4708);
  // Data4 runs on across the last dash: its first byte opens the fourth group and its eighth
  // closes the text.
  EXPECT_EQ(hosts.Data4[0], 0xBE);
  EXPECT_EQ(hosts.Data4[7], 0x86);
  // Nothing at all, no braces, a G among the digits and a missing closing brace. Each yields the
  // null IID instead of an exception, so a caller has to test for it.
  for (const char* bad : {"", "4CD742B1-C1CA-4708-BE78-0FCA2EB01A86", "{4CD742B1-C1CA-4708-BE78-0FCA2EB01A8G}",
                          "{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86"})
    EXPECT_TRUE(IsNullIID(CPBufUtils::ParseGUID(bad))) << bad;
}

}  // namespace

TEST(PBufUtils, TheSentCommandSurvivesCodesOutsideTheEnumeration) {
  // The lengths are given explicitly because one of the texts contains a zero byte, where a plain
  // C string would end. A message without a command gives 0, the same as one that carries 0.
  for (const auto& [wire, code] : std::vector<std::pair<std::string, int64_t>>{
           {std::string("\x08\x01", 2), 1}, {std::string("\x08\x9d\x01", 3), 157}, {std::string("\x08\x00", 2), 0},
           {std::string(), 0}, {std::string("\xd2\x0c\x01x\x08\x74", 6), 116}}) {
    VRP::Message m;
    // The partial parse does not ask for required fields, which these short messages may lack. A
    // code unknown to the enumeration is set aside by the parser, so command() alone would not
    // show it.
    m.ParsePartialFromString(wire);
    EXPECT_EQ(CPBufUtils::SentCommand(m), code);
  }
}
