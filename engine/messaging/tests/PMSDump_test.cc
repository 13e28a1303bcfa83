// Type names and the one-line record texts of the meter pipeline's traces.
#include "engine/messaging/PMSDump.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/tests/support/TestSupport.h"
#include "engine/messaging/tests/PMSTestUtil.h"

namespace {

using namespace veltor::test;

// Codes are matched as whole 16-bit values. 0x80A3 is 163 with the top bit set, yet it has a name
// of its own and does not fall back to the name of 163. A code without a name gives UNKNOWN- and
// the code in decimal, so 0xFFFF reads UNKNOWN-65535.
TEST(PMSTypeName, FirstEntryOfTheTableWins) {
  const std::pair<uint16_t, const char*> cases[] = {
      {0, "PM_SIMPLE_MSG"},
      {1, "PM_CGMX_SHORT"},
      {2, "PM_CGMX_LONG"},
      {0x7FFF, "PM_MULTIPLEX_MASK"},
      {0x8000, "PM_MULTIPLEX_MSG"},
      {160, "PM_SYSTEM_BASE"},
      {163, "PM_COUNTER_GROUP_UPDATE_STAT"},
      {194, "PM_STABBER_TOPPER_DEL"},
      {195, "UNKNOWN-195"},
      {196, "PM_EDGE1"},
      {201, "PM_SESSION_GROUP_UPDATE_STAT_WITH_DURATION"},
      {202, "PM_BATCH"},
      {203, "PM_NOOP"},
      {204, "UNKNOWN-204"},
      {0x80A3, "PM_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX"},
      {0x80A5, "PM_SESSION_GROUP_UPDATE_STAT_MULTIPLEX"},
      {0xFFFF, "UNKNOWN-65535"},
  };
  for (auto [code, name] : cases) EXPECT_EQ(PMSTypeName(code), name) << code;
  // The overload that takes a record must agree with the one that takes a code. This builder's
  // record has type 195, which the table leaves unnamed.
  Record rec(NewPMS_STABBER_CLEAR_ALL());
  EXPECT_EQ(PMSTypeName(rec.get()), "UNKNOWN-195");
}

class PMSDumpTest : public ::testing::Test {
 protected:
  // The expected lines spell the time in UTC, so the zone is fixed before each test to keep them
  // the same on any machine.
  void SetUp() override { PinTimeZone("UTC"); }
};

// Filling the buffer with 0xAA exposes a missing terminator: strlen would run on through the
// filler and differ from the returned length. The check also requires DumpPMS to return what it
// wrote, not the length the uncut line would have had.
std::string Dump(const PMS_BASE* rec, size_t size = 512) {
  std::string buf(size, '\xAA');
  size_t n = DumpPMS(buf.data(), size, rec, "IN");
  EXPECT_EQ(strlen(buf.c_str()), n);
  return buf.substr(0, n);
}

// kTime in UTC, as the dump prints a record's seconds.
const std::string T = "Tue Nov 14 22:13:20 2023-000000";

TEST_F(PMSDumpTest, OneLinePerType) {
  // The two times make the subtraction borrow from the seconds: 11 s between the whole seconds
  // less 0.25 s gives the 10.750000s in the duration lines.
  const timeval first = {1699999990, 500000};
  const timeval last = {1700000001, 250000};
  struct Case {
    const char* name;
    // A function instead of a ready record, so that each record is built in the loop below and
    // goes straight to an owner that frees it.
    std::function<PMS_BASE*()> build;
    std::string line;
  };
  // Lines are compared byte for byte, so spacing and cuts count. Most types print seven digits of
  // the id but EDGE1 prints eight, AL_TCA cuts "classification" to eight characters, and its
  // closing colour code follows the newline. Records built without a time show the epoch, and
  // those printed without a given id show zeros.
  const Case cases[] = {
      {"CGU", [] { return NewPMS_CGU(&kGuid1, "k1", 7, &kTime, 9); }, "IN " + T + "  112  PM_CGU    {1122334 k1 7\n"},
      {"CGUKY", [] { return NewPMS_CGUKY(&kTime, &kGuid1, "k1", "label", "d"); },
       "IN " + T + "  368  PM_CGUKY  {1122334 k1 label\n"},
      {"SGU", [] { return NewPMS_SGU(&kGuid1, kFlowKeyA, 3, &kTime, 99); },
       "IN " + T + "  176  PM_SGU    {1122334 " + kFlowKeyA + " 3 99\n"},
      {"SGTRM", [] { return NewPMS_SGTRM(&kGuid1, kFlowKeyA, &kTime); },
       "IN " + T + "  160  PM_SGTRM    {1122334 " + kFlowKeyA + " \n"},
      {"SGSTATE", [] { return NewPMS_SGSTATE(&kGuid1, &kTime, kFlowKeyA, 0xBEEF); },
       "IN " + T + "  164  PM_SGSTATE {1122334 " + kFlowKeyA + " 0000beef\n"},
      {"SESSION_DURATION_UPDATE",
       [&] { return NewPMS_SESSION_DURATION_UPDATE(&kGuid1, kFlowKeyA, &kTime, &first, &last); },
       "IN " + T + "  176  PM_SESSION_DURATION_UPDATE  {1122334 " + kFlowKeyA + " 10.750000s\n"},
      {"SGU_DUR", [&] { return NewPMS_SGU_DUR(&kGuid1, kFlowKeyA, 2, &kTime, 8, &first, &last); },
       "IN " + T + "  192  PM_SGU_DUR  {1122334 " + kFlowKeyA + " 2 8 10.750000s\n"},
      {"SESSION_DURATION_UPDATE_MS", [] { return NewPMS_SESSION_DURATION_UPDATE_MS(&kGuid1, kFlowKeyA, 1500); },
       "IN Thu Jan  1 00:00:00 1970-000000  164  PM_SESSION_DURATION_UPDATE_MS  {1122334 " + std::string(kFlowKeyA) +
           " 1500ms\n"},
      {"RGUPD", [] { return NewPMS_RGUPD(&kGuid1, &kTime, "key", "http://a/", "lbl"); },
       "IN " + T + "  192  PM_RGUPD  key http://a/ lbl\n"},
      {"AL_TCA", [] { return NewPMS_AL_TCA(&kTime, &kGuid1, 1, 1, "classification", "message"); },
       "IN \033[31m" + T + "   68  PM_AL_TCA {1122334  classifi message \n\033[m"},
      {"SAUXK", [] { return NewPMS_SAUXK(&kGuid1, &kTime, "fk", 2, "tag"); },
       "IN " + T + "  292  PM_SAUXK  fk 2 tag\n"},
      {"BCAST", [] { return NewPMS_BCAST(&kGuid1, &kGuid2, 5, "12345"); },
       "IN Thu Jan  1 00:00:00 1970-000000   85  PM_BCAST  size=5 \n"},
      {"CARDINALITY", [] { return NewPMS_CARDINALITY_UPDATE(&kTime, &kGuid1, &kGuid2, 3, 0xABCDEF, "item", 4); },
       "IN " + T + "  120  PM_CARDINLTY  {1122334 {A1B2C3D 03 00ABCDEF item\n"},
      {"EDGE1", [] { return NewPMS_EDGE1(&kTime, &kGuid1, "s", &kGuid2, "v"); },
       "IN " + T + "  192  PM_EDGE1 {11223344 {A1B2C3D4 s v\n"},
      {"SETKEYATTR", [] { return NewPMS_SETKEYATTR(&kTime, &kGuid1, "k", "n", "v"); },
       "IN " + T + "  496  PM_SETKEYATTR  {1122334 k n v\n"},
      {"SGAXKY", [] { return NewPMS_SGAXKY(&kGuid1, "fk", 4, &kTime, 5, "aux"); },
       "IN " + T + "  304  PM_SGAXKY fk 4 5aux\n"},
      {"SGUMX",
       [] {
         auto* mx = NewPMS_CGUMX(&kGuid1, &kTime, "fk");
         // Only the type is changed on a counter record, which is enough for the dump to choose
         // the session line. That line prints slots 0 to 3 and no mask; slots 1 and 2 are not set
         // here and print as 0.
         mx->head.msgtype = PM_SESSION_GROUP_UPDATE_STAT_MULTIPLEX;
         mx->values[0] = 1;
         mx->values[3] = -4;
         return &mx->head;
       },
       "IN " + T + "  432  PM_SGUMX  {1122334 fk 1 0 0 -4\n"},
      {"DATAGRAM_BOUNDARY", [] { return NewPMS_DATAGRAM_BOUNDARY(); },
       "IN Thu Jan  1 00:00:00 1970-000000  32  PM_DATAGRAM_BOUNDARY {0000000\n"},
      {"unnamed code", [] { return NewPMS_STABBER_CLEAR_ALL(); },
       "IN Thu Jan  1 00:00:00 1970-000000  40  UNKNOWN-195 {0000000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record rec(c.build());
    EXPECT_EQ(Dump(rec.get()), c.line);
  }

  Record tick(NewPMS_METRONOME(12, 10));
  // The builder takes no time, so the seconds are set by hand to give the line a fixed text.
  tick->tv.tv_sec = static_cast<int32_t>(kTime.tv_sec);
  EXPECT_EQ(Dump(tick.get()), "IN " + T + "   48  PM_METRONOME  12 10 \n");
}

// Mask 0x5 has bits 0 and 2 set, matching the two slots filled here. The line still prints all 32
// slots, with 0 for those outside the mask.
TEST_F(PMSDumpTest, MultiMeterLineListsAllSlots) {
  auto* mx = NewPMS_CGUMX(&kGuid1, &kTime, "key");
  // Own takes over the freeing of the record, while mx stays usable for filling it in.
  Record own = Own(mx);
  mx->meter_mask = 0x5;
  mx->values[0] = 10;
  mx->values[2] = 30;
  std::string line = "IN " + T + "  432  PM_CGUMX    {1122334 key 00000005 32 10 0 30 ";
  // Slots 0 to 2 are already in the text above, so this adds the remaining 29 zeros, each with its
  // trailing space.
  for (int i = 3; i < 32; ++i) line += "0 ";
  line += "\n";
  EXPECT_EQ(Dump(&mx->head, 1024), line);
  // The 512-byte trace buffer holds the whole line.
  EXPECT_LT(line.size(), 512u);
}

TEST_F(PMSDumpTest, OutputIsCutToTheBuffer) {
  Record rec(NewPMS_CGU(&kGuid1, "k1", 7, &kTime, 9));
  const std::string full = "IN " + T + "  112  PM_CGU    {1122334 k1 7\n";
  // Size 1 leaves room for the terminator alone, 3 gives "IN" and 4 adds the space. At full.size()
  // just the newline is lost; one byte more is the smallest buffer that holds the whole line.
  for (size_t size : {size_t{1}, size_t{3}, size_t{4}, size_t{20}, full.size(), full.size() + 1}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(Dump(rec.get(), size), full.substr(0, size - 1));
  }
  // With size 0 there is no room even for a terminator, so the byte must stay as it was.
  char untouched = 'x';
  EXPECT_EQ(DumpPMS(&untouched, 0, rec.get(), "IN"), 0u);
  EXPECT_EQ(untouched, 'x');
}

// The printed text must be exactly the dump line under the given prefix, with its single newline
// and nothing added.
TEST_F(PMSDumpTest, PrintWritesTheLineToStandardOutput) {
  Record rec(NewPMS_CGU(&kGuid1, "k1", 7, &kTime, 9));
  testing::internal::CaptureStdout();
  PrintPMS(rec.get(), "OUT");
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "OUT " + T + "  112  PM_CGU    {1122334 k1 7\n");
}

}  // namespace
