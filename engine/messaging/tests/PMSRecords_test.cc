// Record layouts, read back at raw offsets, and the key hash.
#include "engine/messaging/PMSRecords.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/tests/PMSTestUtil.h"

namespace {

using namespace veltor::test;

// Checks that the ways to hash one key agree. In these vectors the word carries the hash in bits 8
// to 23 and the key's length in its low byte: "abc" has the word 0xBEFD0003, so its hash is 0xFD00
// and its length 3, and the key of 70 characters ends in 0x46.
TEST(PMSKeyHash, KnownAnswers) {
  // Vectors from an independent implementation of the hash; "abc" and "" are the reference values.
  struct Vector {
    std::string key;
    uint16_t hash;
    uint32_t word;
  };
  const Vector vectors[] = {
      {"abc", 0xFD00, 0xBEFD0003},
      {"", 0xACDE, 0xCCACDE00},
      {"a", 0xD2EC, 0x67D2EC01},
      {"ab", 0x959A, 0x2D959A02},
      {"abcd", 0x98BE, 0xFD98BE04},
      {"abcde", 0xE321, 0xF9E32105},
      {"p-0050", 0x1562, 0xD9156206},
      {"0A.00.00.01", 0x6ED0, 0xC76ED00B},
      {kFlowKeyA, 0x7462, 0x9E746229},
      {std::string(70, 'x'), 0x0E39, 0x7A0E3946},
      {"TOTALBW", 0x94BC, 0xCE94BC07},  // the hash word a plug-in passes for this key
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.key);
    EXPECT_EQ(PMSKeyHash(v.key.c_str()), v.hash);
    // The form with a length has to agree with the form that stops at the terminator: the
    // SAUXK_Len case below passes "abcdef" with length 3 and expects the hash of "abc".
    EXPECT_EQ(PMSKeyHash(v.key.data(), v.key.size()), v.hash);
    EXPECT_EQ(PMSKeyWord(v.key.data(), v.key.size()), v.word);
    // Gets the word alone, so the hash must come out of its middle bits: 0xCCACDE00 for the empty
    // key gives 0xACDE.
    EXPECT_EQ(PMSKeyWordHash(v.word), v.hash);
  }
  // A null key must hash like the empty one, 0xACDE, instead of being read.
  EXPECT_EQ(PMSKeyHash(static_cast<const char*>(nullptr)), 0xACDE);
}

// One expected field of a record: a number of 4 or 8 bytes, a text, raw bytes, a GUID, a reference to an offset of
// the same record, or a run of zero bytes.
struct Field {
  // Decides which of the other members CheckField reads. The enumerators share their names with
  // the helper functions below, so they are written with Field:: in front.
  enum Kind { U32, U64, TEXT, BYTES, GUID, REF, ZERO } kind;
  size_t offset;
  // The expected value for U32 and U64, the target's offset in the same record for REF, and the
  // count of bytes for ZERO.
  uint64_t number = 0;
  // A string with its own length, so that BYTES can expect zero bytes in the middle.
  std::string text = {};
  IID guid = {};
};
Field U32(size_t at, uint64_t v) { return {Field::U32, at, v}; }
Field U64(size_t at, uint64_t v) { return {Field::U64, at, v}; }
// For texts that end in a zero byte inside the record: the comparison reads up to that byte, so it
// checks the terminator's place as well.
Field Text(size_t at, std::string v) { return {Field::TEXT, at, 0, std::move(v)}; }
// For data that may hold zeros or lack a terminator, such as the three bytes "xyz" that end the
// BCAST record at its size of 83.
Field Bytes(size_t at, std::string v) { return {Field::BYTES, at, 0, std::move(v)}; }
Field Guid(size_t at, const IID& g) { return {Field::GUID, at, 0, {}, g}; }
// Expects a stored pointer that leads back into the record itself, at `target` bytes from its
// start.
Field RefTo(size_t at, size_t target) { return {Field::REF, at, target}; }
Field Zero(size_t at, size_t count) { return {Field::ZERO, at, count}; }

// One builder call and what its record must hold: the head's members in fixed columns, the body in
// `fields`. A new record type needs a new entry in Cases and no new test code.
struct LayoutCase {
  const char* name;
  // A callable, so that the record is made while its own case runs and not when the table is
  // filled.
  std::function<PMS_BASE*()> build;
  uint16_t type;
  // The whole record in bytes, including texts or data placed behind the fixed part.
  uint16_t size;
  uint16_t keyhash;
  CVeltTime time;
  std::optional<IID> guid;  // none where the head's GUID is reserved
  std::vector<Field> fields;
};

// Checks one field against the record's raw bytes. The ASSERTs leave this function alone, so after
// a bad offset the caller still goes on to the record's next field.
void CheckField(const PMS_BASE* rec, const Field& f) {
  SCOPED_TRACE("offset " + std::to_string(f.offset));
  // Stops before reading from an offset past the record's end.
  ASSERT_LE(f.offset, rec->msgsize);
  switch (f.kind) {
    case Field::U32: EXPECT_EQ(At<uint32_t>(rec, f.offset), f.number); break;
    case Field::U64: EXPECT_EQ(At<uint64_t>(rec, f.offset), f.number); break;
    case Field::TEXT: EXPECT_EQ(TextAt(rec, f.offset), f.text); break;
    case Field::BYTES:
      // Here the length is known beforehand, so the full range is checked before the string is
      // made from it.
      ASSERT_LE(f.offset + f.text.size(), rec->msgsize);
      EXPECT_EQ(std::string(Base(rec) + f.offset, f.text.size()), f.text);
      break;
    case Field::GUID: EXPECT_TRUE(IsEqualIID(At<IID>(rec, f.offset), f.guid)); break;
    // Both sides are plain char pointers, so EXPECT_EQ compares the addresses and not the texts
    // they lead to.
    case Field::REF: EXPECT_EQ(Ref(rec, f.offset), Base(rec) + f.number); break;
    case Field::ZERO:
      // EXPECT lets the loop run on, so a failure lists all the bytes that are not zero, each with
      // its offset.
      for (size_t i = 0; i < f.number; ++i) EXPECT_EQ(Base(rec)[f.offset + i], 0) << "byte " << f.offset + i;
      break;
  }
}

const CVeltTime kT(kTime);
const CVeltTime kZeroTime(0, 0);
const IID kNull = {};
// Seconds and microseconds differ within and between the two times, so swapped or mixed-up members
// show in the duration records.
const timeval kFirst = {1699999990, 500000};
const timeval kLast = {1700000001, 250000};
// Needs more than 32 bits, so a handle cut to 4 bytes would fail the U64 checks. The tests compare
// it as a number and do not follow it.
void* const kHandle = reinterpret_cast<void*>(0x123456789AULL);

// The table is a local static, filled at the first call, when the constants above that it copies,
// such as kT, are already initialized.
const std::vector<LayoutCase>& Cases() {
  // Sizes with a variable tail follow from the texts. NEW_FLOW_ATTRIBUTE: "nm" and its terminator
  // take 184 to 186, the three value bytes 187 to 189, one zero byte 190, so 191 in all. RGUPD
  // without a label: "abc" and its terminator take 176 to 179, three zero bytes follow, so 183.
  // The same rule with the label "lab" at 178 gives 178 + 3 + 3 = 184 for RGUPD_Len. A GUID of
  // kNull demands 16 zero bytes, while std::nullopt leaves them unchecked.
  static const std::vector<LayoutCase> cases = {
      {"CGU", [] { return NewPMS_CGU(&kGuid1, "k1", 7, &kTime, 0x1122334455667788ULL); },
       PM_COUNTER_GROUP_UPDATE_STAT, 112, PMSKeyHash("k1"), kT, kGuid1,
       {U32(32, 7), U64(40, 0x1122334455667788ULL), Text(48, "k1")}},
      {"CGUKY", [] { return NewPMS_CGUKY(&kTime, &kGuid1, "key", "label", "desc"); },
       PM_COUNTER_GROUP_UPDATE_KEY, 368, 0, kT, kGuid1, {Text(48, "key"), Text(112, "label"), Text(240, "desc")}},
      {"SGU", [] { return NewPMS_SGU(&kGuid1, kFlowKeyA, 3, &kTime, 99); }, PM_SESSION_GROUP_UPDATE_STAT, 176,
       PMSKeyHash(kFlowKeyA), kT, kGuid1, {U32(32, 3), U64(40, 99), Text(48, kFlowKeyA)}},
      {"SGAXKY", [] { return NewPMS_SGAXKY(&kGuid1, kFlowKeyA, 4, &kTime, 5, "aux"); },
       PM_SESSION_GROUP_UPDATE_STAT_AUXKEY, 304, PMSKeyHash(kFlowKeyA), kT, kGuid1,
       {U32(32, 4), U64(40, 5), Text(48, kFlowKeyA), Text(176, "aux")}},
      {"SGU_DUR", [] { return NewPMS_SGU_DUR(&kGuid1, kFlowKeyA, 2, &kTime, 8, &kFirst, &kLast); },
       PM_SESSION_GROUP_UPDATE_STAT_WITH_DURATION, 192, PMSKeyHash(kFlowKeyA), kT, kGuid1,
       {U32(32, 2), U64(40, 8), Text(48, kFlowKeyA), U32(176, 1699999990), U32(180, 500000), U32(184, 1700000001),
        U32(188, 250000)}},
      {"CGUMX", [] { return &NewPMS_CGUMX(&kGuid1, &kTime, "mx")->head; }, PM_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX,
       432, 0, kT, kGuid1, {U32(32, 0), U32(36, 32), Zero(40, 256), U32(296, 0), Text(300, "mx")}},
      {"CGUMX_Values", [] { return &NewPMS_CGUMX_Values(&kGuid1, &kTime, "abc", 3)->head; },
       PM_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX, 432, 0, kT, kGuid1,
       {U32(36, 32), U32(296, 0xBEFD0003), Text(300, "abc"), Zero(303, 129)}},
      {"CGUMX_Copy",
       [] {
         // The key word in little-endian byte order, 0xBEFD0003, directly followed by the key
         // without a terminator.
         const uint8_t wordkey[] = {0x03, 0x00, 0xFD, 0xBE, 'a', 'b', 'c'};
         // The length 3 counts the key and not the four bytes of the word. The array ends with the
         // lambda, so the word and text read later at 296 and 300 must be the record's own copies.
         return &NewPMS_CGUMX_Copy(&kGuid1, &kTime, wordkey, 3)->head;
       },
       PM_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX, 432, 0, kT, kGuid1, {U32(296, 0xBEFD0003), Text(300, "abc")}},
      {"SetPMSKeyHash", [] { return &SetPMSKeyHash(NewPMS_CGUMX_Values(&kGuid1, &kTime, "abc", 3))->head; },
       PM_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX, 432, 0xFD00, kT, kGuid1, {U32(296, 0xBEFD0003)}},
      {"CARDINALITY_UPDATE",
       [] { return NewPMS_CARDINALITY_UPDATE(&kTime, &kGuid1, &kGuid2, 5, 0xABCDEF, "abc", 3); },
       PM_CARDINALITY_UPDATE, 120, 0xFD00, kT, kGuid1,
       {Guid(32, kGuid2), U32(48, 5), U32(52, 0xABCDEF), Text(56, "abc")}},
      {"SETKEYATTR", [] { return NewPMS_SETKEYATTR(&kTime, &kGuid1, "key", "name", "value"); },
       PM_COUNTER_GROUP_SET_KEY_ATTRIBUTE, 496, 0, kT, kGuid1,
       {Text(48, "key"), Text(112, "name"), Text(240, "value")}},
      {"SGTRM", [] { return NewPMS_SGTRM(&kGuid1, kFlowKeyA, &kTime); }, PM_SESSION_GROUP_TERMINATE, 160,
       PMSKeyHash(kFlowKeyA), kT, kGuid1, {Text(32, kFlowKeyA)}},
      {"SGSTATE", [] { return NewPMS_SGSTATE(&kGuid1, &kTime, kFlowKeyA, 0x80000001u); },
       PM_SESSION_GROUP_SET_STATE, 164, PMSKeyHash(kFlowKeyA), kT, kGuid1,
       {Text(32, kFlowKeyA), U32(160, 0x80000001u)}},
      {"SESSION_DURATION_UPDATE",
       [] { return NewPMS_SESSION_DURATION_UPDATE(&kGuid1, kFlowKeyA, &kTime, &kFirst, &kLast); },
       PM_SESSION_DURATION_UPDATE, 176, PMSKeyHash(kFlowKeyA), kT, kGuid1,
       {Text(32, kFlowKeyA), U32(160, 1699999990), U32(164, 500000), U32(168, 1700000001), U32(172, 250000)}},
      {"SESSION_DURATION_UPDATE_MS", [] { return NewPMS_SESSION_DURATION_UPDATE_MS(&kGuid1, kFlowKeyA, 1500); },
       PM_SESSION_DURATION_UPDATE_MS, 164, PMSKeyHash(kFlowKeyA), kZeroTime, kGuid1,
       {Text(32, kFlowKeyA), U32(160, 1500)}},
      {"SAUXK", [] { return NewPMS_SAUXK(&kGuid1, &kTime, kFlowKeyA, 2, "tag"); }, PM_SESSION_GROUP_SET_AUXKEY, 292,
       PMSKeyHash(kFlowKeyA), kT, kGuid1, {Text(32, kFlowKeyA), U32(160, 2), Text(164, "tag")}},
      {"SAUXK_Len", [] { return NewPMS_SAUXK_Len(&kGuid1, &kTime, "abcdef", 3, 1, "tagged", 3); },
       PM_SESSION_GROUP_SET_AUXKEY, 292, 0xFD00, kT, kGuid1, {Text(32, "abc"), U32(160, 1), Text(164, "tag")}},
      {"NEW_FLOW", [] { return NewPMS_NEW_FLOW(&kTime, kFlowKeyA); }, PM_NEW_FLOW, 160, 0, kT, std::nullopt,
       {Text(32, kFlowKeyA)}},
      {"NEW_FLOWREC", [] { return NewPMS_NEW_FLOWREC(&kTime, kFlowKeyA, 1, 2, 3, 4); }, PM_NEW_FLOW_RECORD, 192, 0,
       kT, std::nullopt, {Text(32, kFlowKeyA), U64(160, 1), U64(168, 2), U64(176, 3), U64(184, 4)}},
      {"NEW_FLOW_ATTRIBUTE", [] { return NewPMS_NEW_FLOW_ATTRIBUTE(&kTime, kFlowKeyA, "nm", "v\0l", 3); },
       PM_NEW_FLOW_ATTRIBUTE, 191, 0, kT, kNull,
       {Zero(16, 16), Text(32, kFlowKeyA), U32(160, 3), RefTo(168, 184), RefTo(176, 187), Text(184, "nm"),
        Bytes(187, std::string("v\0l", 3)), Zero(190, 1)}},
      {"RGUPD", [] { return NewPMS_RGUPD(&kGuid1, &kTime, kFlowKeyA, "abc", nullptr); }, PM_RESOURCE_GROUP_UPDATE,
       183, PMSKeyHash(kFlowKeyA), kT, kGuid1,
       {Text(32, kFlowKeyA), RefTo(160, 176), RefTo(168, 180), Text(176, "abc"), Zero(180, 3)}},
      {"RGUPD_Len", [] { return NewPMS_RGUPD_Len(&kGuid1, &kTime, "k", "uri", 1, "label", 3); },
       PM_RESOURCE_GROUP_UPDATE, 184, PMSKeyHash("k"), kT, kGuid1,
       {RefTo(160, 176), RefTo(168, 178), Text(176, "u"), Text(178, "lab"), Zero(181, 3)}},
      {"FTS_UPDATE", [] { return NewPMS_FTS_UPDATE(&kGuid1, &kTime, "k", "a", "bbb"); }, PM_FTS_UPDATE, 182,
       PMSKeyHash("k"), kT, kGuid1, {Text(32, "k"), RefTo(160, 176), RefTo(168, 178), Text(176, "a"),
                                     Text(178, "bbb")}},
      {"ALERT_UPDATE", [] { return &NewPMS_ALERT_UPDATE()->head; }, PM_ALERT_UPDATE, 856, 0, kZeroTime, kNull,
       {Zero(4, 852)}},
      {"AL_TCA", [] { return NewPMS_AL_TCA(&kTime, &kGuid1, 42, 3, "cls", "msg"); }, PM_ALERT_UPDATE_TCA, 64, 0, kT,
       kGuid1, {U32(32, 42), U32(36, 3), Text(40, "cls"), Text(56, "msg"), Zero(59, 5)}},
      {"ALERT_UPDATE_BL", [] { return NewPMS_ALERT_UPDATE_BL(&kTime, &kGuid1, 2, kFlowKeyA, "sig", "m"); },
       PM_ALERT_UPDATE_BL, 298, 0, kT, kGuid1,
       {U32(32, 2), Text(36, "sig"), Text(164, kFlowKeyA), Text(292, "m"), Zero(293, 5)}},
      {"EDGE1", [] { return NewPMS_EDGE1(&kTime, &kGuid1, "subj", &kGuid2, "vert"); }, PM_EDGE1, 192,
       PMSKeyHash("subj"), kT, kGuid1, {Guid(32, kGuid1), Guid(48, kGuid2), Text(64, "subj"), Text(128, "vert")}},
      {"PIPE_SHUTDOWN", [] { return NewPMS_PIPE_SHUTDOWN("End of pipeline"); }, PM_PIPE_SHUTDOWN, 160, 0, kZeroTime,
       std::nullopt, {Zero(4, 12), Text(32, "End of pipeline")}},
      {"DATAGRAM_BOUNDARY", [] { return NewPMS_DATAGRAM_BOUNDARY(); }, PM_DATAGRAM_BOUNDARY, 32, 0, kZeroTime, kNull,
       {Zero(4, 28)}},
      {"BCAST", [] { return NewPMS_BCAST(&kGuid1, &kGuid2, 3, "xyz"); }, PM_BROADCAST_TO_CLSID, 83, 0, kZeroTime,
       kNull, {Zero(8, 24), Guid(32, kGuid1), Guid(48, kGuid2), U32(64, 3), RefTo(72, 80), Bytes(80, "xyz")}},
      {"CUSTOM_STATE_UPDATE", [] { return NewPMS_CUSTOM_STATE_UPDATE(&kGuid1, &kTime, 2, "pq"); },
       PM_CUSTOM_STATE_UPDATE, 50, 0, kT, kGuid1, {Zero(4, 4), U32(32, 2), RefTo(40, 48), Bytes(48, "pq")}},
      {"GROUPSET", [] { return NewPMS_GROUPSET(&kGuid1, &kTime, 0, nullptr); }, PM_PM_GROUPSET, 36, 0, kT, kGuid1,
       {Zero(4, 4)}},
      {"BATCH", [] { return &NewPMS_BATCH(200)->head; }, PM_BATCH, 48, 0, kZeroTime, std::nullopt,
       {Zero(4, 12), U32(32, 0), U32(36, 0), U32(40, 200), U32(44, 0)}},
      {"STABBER_COUNTER_ITEM_ADD", [] { return NewPMS_STABBER_COUNTER_ITEM_ADD(&kGuid1, "ck", kHandle); },
       PM_STABBER_COUNTER_ITEM_ADD, 104, PMSKeyHash("ck"), kZeroTime, kGuid1,
       {U64(32, 0x123456789AULL), Text(40, "ck")}},
      {"STABBER_COUNTER_ITEM_DEL", [] { return NewPMS_STABBER_COUNTER_ITEM_DEL(&kGuid1, "ck", kHandle); },
       PM_STABBER_COUNTER_ITEM_DEL, 104, PMSKeyHash("ck"), kZeroTime, kGuid1,
       {U64(32, 0x123456789AULL), Text(40, "ck")}},
      {"STABBER_FLOW_ADD", [] { return NewPMS_STABBER_FLOW_ADD(&kGuid2, "fk", kHandle); }, PM_STABBER_FLOW_ADD, 104,
       PMSKeyHash("fk"), kZeroTime, kGuid2, {U64(32, 0x123456789AULL), Text(40, "fk")}},
      {"STABBER_FLOW_DEL", [] { return NewPMS_STABBER_FLOW_DEL(&kGuid2, "fk"); }, PM_STABBER_FLOW_DEL, 104,
       PMSKeyHash("fk"), kZeroTime, kGuid2, {U64(32, 0), Text(40, "fk")}},
      {"STABBER_ALERT_ADD", [] { return NewPMS_STABBER_ALERT_ADD(&kGuid1, kHandle); }, PM_STABBER_ALERT_ADD, 40, 0,
       kZeroTime, kGuid1, {U64(32, 0x123456789AULL)}},
      {"STABBER_ALERT_DEL", [] { return NewPMS_STABBER_ALERT_DEL(&kGuid1, kHandle); }, PM_STABBER_ALERT_DEL, 40, 0,
       kZeroTime, kGuid1, {U64(32, 0x123456789AULL)}},
      {"STABBER_TOPPER_ADD", [] { return NewPMS_STABBER_TOPPER_ADD(&kGuid1, 6, kHandle); }, PM_STABBER_TOPPER_ADD,
       48, 0, kZeroTime, kGuid1, {U64(32, 0x123456789AULL), U32(40, 6)}},
      {"STABBER_TOPPER_DEL", [] { return NewPMS_STABBER_TOPPER_DEL(&kGuid1, 6); }, PM_STABBER_TOPPER_DEL, 48, 0,
       kZeroTime, kGuid1, {U32(40, 6)}},
      {"STABBER_CLEAR_ALL", [] { return NewPMS_STABBER_CLEAR_ALL(); }, PM_STABBER_CLEAR_ALL, 40, 0, kZeroTime, kNull,
       {Zero(4, 36)}},
  };
  // Handing out a reference is fine because the static table lives until the program ends.
  return cases;
}

// Builds each record of the table and compares the head, then the listed fields. Numbers are read
// by offset, so a member moved in a struct fails here even if builder and readers still agree with
// each other.
TEST(PMSLayout, EveryTypeAtItsOffsets) {
  for (const LayoutCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Owns the record, so it is freed at the end of the round and also when an ASSERT leaves the
    // test.
    Record rec(c.build());
    // A null record ends the whole test, since the reads below would go through the pointer; the
    // cases after it do not run.
    ASSERT_NE(rec, nullptr);
    // The head fills the first 32 bytes: type at 0, size at 2, key hash at 4, flags at 6, the time
    // at 8 and 12, the GUID at 16 to 31. Bodies therefore start at 32.
    EXPECT_EQ(At<uint16_t>(rec.get(), 0), c.type);
    EXPECT_EQ(At<uint16_t>(rec.get(), 2), c.size);
    EXPECT_EQ(At<uint16_t>(rec.get(), 4), c.keyhash);
    EXPECT_EQ(At<uint16_t>(rec.get(), 6), 0) << "builders leave every flag clear";
    // The record keeps seconds and microseconds in 4 bytes each, not in the 8 that a timeval
    // member takes on 64-bit Linux.
    EXPECT_EQ(At<int32_t>(rec.get(), 8), c.time.tv_sec);
    EXPECT_EQ(At<int32_t>(rec.get(), 12), c.time.tv_usec);
    if (c.guid) {
      EXPECT_TRUE(IsEqualIID(At<IID>(rec.get(), 16), *c.guid));
    }
    for (const Field& f : c.fields) CheckField(rec.get(), f);
  }
}

// These two builders take no time argument, so their stamps cannot stand in the table as fixed
// values.
TEST(PMSLayout, ClockStampedRecords) {
  // Bounds from the clock on both sides, so the check holds on a loaded machine.
  timeval now;
  gettimeofday(&now, nullptr);
  // Saved apart because the second clock reading overwrites `now`.
  const time_t before = now.tv_sec;
  Record tick(NewPMS_METRONOME(17, 10));
  Record alert(NewPMS_ALERT_UPDATE_BL_NoFlow("PKTDROP", 1, "dropped 5 packets"));
  gettimeofday(&now, nullptr);
  const time_t after = now.tv_sec;

  EXPECT_EQ(tick->msgtype, PM_METRONOME);
  EXPECT_EQ(tick->msgsize, 48);
  // Covers the key hash and the flags in one read of 4 bytes.
  EXPECT_EQ(At<uint32_t>(tick.get(), 4), 0u);
  EXPECT_GE(tick->tv.tv_sec, before);
  EXPECT_LE(tick->tv.tv_sec, after);
  // The tick carries whole seconds. The bounds above are whole seconds too, so a stamp cut down to
  // its second cannot fall below `before`.
  EXPECT_EQ(tick->tv.tv_usec, 0);
  EXPECT_EQ(At<uint64_t>(tick.get(), 32), 17u);
  EXPECT_EQ(At<int64_t>(tick.get(), 40), 10);

  EXPECT_EQ(alert->msgtype, PM_ALERT_UPDATE_BL);
  // The message starts at 292 and five bytes follow its text, as in the ALERT_UPDATE_BL case: 292
  // + 17 + 5 = 314 here, 292 + 1 + 5 = 298 there.
  EXPECT_EQ(alert->msgsize, 297 + strlen("dropped 5 packets"));
  EXPECT_GE(alert->tv.tv_sec, before);
  EXPECT_LE(alert->tv.tv_sec, after);
  // The caller passes no GUID to this builder, so the record must carry this fixed one.
  const IID builtin = {0xF69C2462, 0xECEA, 0x45B8, {0xB1, 0xCB, 0xF9, 0x03, 0x42, 0xD3, 0x7A, 0x4F}};
  EXPECT_TRUE(IsEqualIID(alert->guid, builtin));
  EXPECT_EQ(At<int32_t>(alert.get(), 32), 1);
  EXPECT_EQ(TextAt(alert.get(), 36), "PKTDROP");
  // With no flow to name, the record still holds a key of the usual 41-character form, with zero
  // addresses and ports.
  EXPECT_EQ(TextAt(alert.get(), 164), "00A:00.00.00.00:p-0000_00.00.00.00:p-0000");
  EXPECT_EQ(TextAt(alert.get(), 292), "dropped 5 packets");
}

}  // namespace
