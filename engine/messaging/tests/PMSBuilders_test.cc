// What builders store when texts and lengths do not fit their fields, copies, batches and group sets. Texts
// are handed in from allocations of their exact length, so that a read or a write past either end is caught
// by the sanitizer build.
#include "engine/messaging/PMSBuilders.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/messaging/tests/PMSTestUtil.h"

namespace {

using namespace veltor::test;

// A NUL-terminated copy of `text` in an allocation of exactly its size.
class ExactText {
 public:
  // Copies size() + 1 bytes from c_str(), so the closing NUL is the last byte of the allocation.
  // An empty text still gets one byte, and a scan that runs past the NUL leaves the block at once.
  explicit ExactText(const std::string& text) : m_buf(new char[text.size() + 1]) {
    memcpy(m_buf.get(), text.c_str(), text.size() + 1);
  }
  // The pointer belongs to this object. A temporary such as ExactText(key) written inside a call
  // lasts until that full expression ends, so a builder must have copied the text by the time it
  // returns.
  operator const char*() const { return m_buf.get(); }

 private:
  std::unique_ptr<char[]> m_buf;
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Builds a record per fixed-width field and per text length, then reads the field back at its byte
// offset. The offsets are part of what is tested: moving a field in a record's layout breaks its
// row here.
TEST(PMSBuilders, FixedTextFieldsKeepWidthLessOne) {
  struct Case {
    const char* name;
    // Takes just the text under test; the lambda fixes the other arguments, so a failure points to
    // one field.
    std::function<PMS_BASE*(const char*)> build;
    size_t offset;
    // Size of the field with its closing NUL: a width of 64 holds 63 characters.
    size_t width;
    bool hashed;  // the record's key hash covers the whole text
  };
  // Some rows are neighbours in one record, and their numbers must agree: the CGUKY key at 48 with
  // width 64 ends at 112, where the label starts, and the label's 128 bytes end at 240, where the
  // description starts.
  const Case cases[] = {
      {"CGU key", [](const char* t) { return NewPMS_CGU(&kGuid1, t, 1, &kTime, 1); }, 48, 64, true},
      {"CGUKY key", [](const char* t) { return NewPMS_CGUKY(&kTime, &kGuid1, t, "l", "d"); }, 48, 64, false},
      {"CGUKY label", [](const char* t) { return NewPMS_CGUKY(&kTime, &kGuid1, "k", t, "d"); }, 112, 128, false},
      {"CGUKY description", [](const char* t) { return NewPMS_CGUKY(&kTime, &kGuid1, "k", "l", t); }, 240, 128,
       false},
      {"SETKEYATTR name", [](const char* t) { return NewPMS_SETKEYATTR(&kTime, &kGuid1, "k", t, "v"); }, 112, 128,
       false},
      {"SETKEYATTR value", [](const char* t) { return NewPMS_SETKEYATTR(&kTime, &kGuid1, "k", "n", t); }, 240, 256,
       false},
      {"SGU other key", [](const char* t) { return NewPMS_SGU(&kGuid1, t, 1, &kTime, 1); }, 48, 128, true},
      {"SGAXKY auxiliary", [](const char* t) { return NewPMS_SGAXKY(&kGuid1, kFlowKeyA, 1, &kTime, 1, t); }, 176,
       128, false},
      {"SAUXK key", [](const char* t) { return NewPMS_SAUXK(&kGuid1, &kTime, t, 2, "x"); }, 32, 128, true},
      {"SAUXK text", [](const char* t) { return NewPMS_SAUXK(&kGuid1, &kTime, kFlowKeyA, 2, t); }, 164, 128, false},
      {"NEW_FLOW key", [](const char* t) { return NewPMS_NEW_FLOW(&kTime, t); }, 32, 128, false},
      {"RGUPD key", [](const char* t) { return NewPMS_RGUPD(&kGuid1, &kTime, t, "u", "l"); }, 32, 128, true},
      {"FTS key", [](const char* t) { return NewPMS_FTS_UPDATE(&kGuid1, &kTime, t, "a", "b"); }, 32, 128, true},
      {"AL_TCA classification", [](const char* t) { return NewPMS_AL_TCA(&kTime, &kGuid1, 1, 1, t, "m"); }, 40, 16,
       false},
      {"BL signature", [](const char* t) { return NewPMS_ALERT_UPDATE_BL(&kTime, &kGuid1, 1, kFlowKeyA, t, "m"); },
       36, 128, false},
      {"BL flow key", [](const char* t) { return NewPMS_ALERT_UPDATE_BL(&kTime, &kGuid1, 1, t, "s", "m"); }, 164,
       128, false},
      {"EDGE1 subject", [](const char* t) { return NewPMS_EDGE1(&kTime, &kGuid1, t, &kGuid2, "v"); }, 64, 64, true},
      {"EDGE1 vertex", [](const char* t) { return NewPMS_EDGE1(&kTime, &kGuid1, "s", &kGuid2, t); }, 128, 64,
       false},
      {"PIPE_SHUTDOWN reason", [](const char* t) { return NewPMS_PIPE_SHUTDOWN(t); }, 32, 128, false},
      {"STABBER_COUNTER_ITEM key", [](const char* t) { return NewPMS_STABBER_COUNTER_ITEM_ADD(&kGuid1, t, nullptr); },
       40, 64, true},
      {"STABBER_FLOW key", [](const char* t) { return NewPMS_STABBER_FLOW_DEL(&kGuid1, t); }, 40, 64, true},
  };
  for (const Case& c : cases) {
    // The longest text that fits, the first that must be cut, one a little longer, and 300, which
    // is past the widest field in the table (256). For a width of 16 that gives 15, 16, 23 and
    // 300, and each must store 15 characters.
    for (size_t len : {c.width - 1, c.width, c.width + 7, size_t{300}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(len) + " characters");
      const std::string text = Repeat('K', len);
      ExactText exact(text);
      Record rec(c.build(exact));
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(TextAt(rec.get(), c.offset), text.substr(0, c.width - 1));
      if (c.hashed) {
        // Compared with the hash of the uncut text. A 300-character key in a 64-byte field keeps
        // 63 characters, so the hash cannot be recomputed from the stored key.
        EXPECT_EQ(rec->keyhash, PMSKeyHash(text.c_str()));
      }
    }
  }
}

// A null text must be stored as the empty text and a null GUID or time as zeros, so that readers
// of the record need no null checks of their own.
TEST(PMSBuilders, NullTextsAreEmpty) {
  Record ky(NewPMS_CGUKY(&kTime, &kGuid1, "key", nullptr, nullptr));
  EXPECT_EQ(TextAt(ky.get(), 112), "");
  EXPECT_EQ(TextAt(ky.get(), 240), "");
  EXPECT_EQ(ky->keyhash, 0);

  Record cgu(NewPMS_CGU(nullptr, nullptr, 1, nullptr, 1));
  EXPECT_EQ(TextAt(cgu.get(), 48), "");
  // A null key hashes as the empty text does, so both forms of "no key" give the same hash. The
  // CGUKY record above leaves its hash at 0 instead, even with a key.
  EXPECT_EQ(cgu->keyhash, PMSKeyHash(""));
  EXPECT_TRUE(IsNullIID(cgu->guid));
  EXPECT_EQ(cgu->tv.tv_sec, 0);

  // The length of 10 that comes with a null value must not count. The last reference, at 176, ends
  // at 184, and two empty texts add a NUL each, which makes 186; counting the 10 would give 196.
  Record attr(NewPMS_NEW_FLOW_ATTRIBUTE(&kTime, kFlowKeyA, nullptr, nullptr, 10));
  EXPECT_EQ(attr->msgsize, 186);
  EXPECT_EQ(At<uint32_t>(attr.get(), 160), 0u);
}

// The third character picks the length, and the result is that of the form, not of the text: "00B"
// gives 83 although it has three characters. F, unknown letters and lower case give 0, as do keys
// too short to have a third character.
TEST(PMSBuilders, SessKeyLengthByFormLetter) {
  const std::pair<const char*, size_t> cases[] = {
      {"00A", 41}, {"00B", 83}, {"00C", 71}, {"00D", 113}, {"00E", 72}, {"00F", 0}, {"00G", 53},
      {"00H", 95}, {"00Z", 0},  {"00a", 0},  {"00", 0},    {"0", 0},    {"", 0},
  };
  for (auto [key, len] : cases) EXPECT_EQ(SessKeyLength(ExactText(key)), len) << key;
  EXPECT_EQ(SessKeyLength(nullptr), 0u);
}

// Each builder here copies as many characters as the key's form letter calls for, so text after
// the key is dropped. Running the same keys through each of them keeps their copying rules alike.
TEST(PMSBuilders, FlowKeysCopiedByForm) {
  struct Builder {
    const char* name;
    std::function<PMS_BASE*(const char*)> build;
    size_t offset;
  };
  const Builder builders[] = {
      {"SGTRM", [](const char* k) { return NewPMS_SGTRM(&kGuid1, k, &kTime); }, 32},
      {"SGSTATE", [](const char* k) { return NewPMS_SGSTATE(&kGuid1, &kTime, k, 1); }, 32},
      {"SESSION_DURATION_UPDATE",
       [](const char* k) { return NewPMS_SESSION_DURATION_UPDATE(&kGuid1, k, &kTime, &kTime, &kTime); }, 32},
      {"SESSION_DURATION_UPDATE_MS", [](const char* k) { return NewPMS_SESSION_DURATION_UPDATE_MS(&kGuid1, k, 5); },
       32},
      {"NEW_FLOWREC", [](const char* k) { return NewPMS_NEW_FLOWREC(&kTime, k, 1, 2, 3, 4); }, 32},
      {"SGU_DUR", [](const char* k) { return NewPMS_SGU_DUR(&kGuid1, k, 1, &kTime, 1, &kTime, &kTime); }, 48},
  };
  const std::string formA = kFlowKeyA;
  const std::string formE = "06E" + Repeat('1', 69);  // 72 characters
  struct Key {
    const char* name;
    std::string key;
    std::string stored;
  };
  // What is stored is the shorter of the form's length and the text. The D key has 143 characters
  // and keeps 113, its three leading ones and 110 digits; the 20-character A key stops at its NUL,
  // well before 41. A form of length 0 stores nothing.
  const Key keys[] = {
      {"form A", formA, formA},
      {"form A with trailing text", formA + ":extra", formA},
      {"form E", formE, formE},
      {"form D longer than its form", "06D" + Repeat('2', 140), "06D" + Repeat('2', 110)},
      {"form F", "06F" + Repeat('3', 30), ""},
      {"unknown form letter", "06Z" + Repeat('4', 30), ""},
      {"shorter than its form", formA.substr(0, 20), formA.substr(0, 20)},
      {"two characters", "06", ""},
  };
  for (const Builder& b : builders) {
    for (const Key& k : keys) {
      SCOPED_TRACE(std::string(b.name) + ", " + k.name);
      ExactText exact(k.key);
      Record rec(b.build(exact));
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(TextAt(rec.get(), b.offset), k.stored);
      // The hash covers the key as handed in, even where less is stored: with ":extra" appended,
      // the stored key is plain form A but the hash includes the tail. The new-flow record leaves
      // its hash at 0.
      EXPECT_EQ(rec->keyhash, rec->msgtype == PM_NEW_FLOW_RECORD ? 0 : PMSKeyHash(k.key.c_str()));
    }
  }
  // The meter record copies a form-A key by form and any other key as text.
  Record sgu(NewPMS_SGU(&kGuid1, ExactText(formA + ":extra"), 1, &kTime, 1));
  EXPECT_EQ(TextAt(sgu.get(), 48), formA);
  // The 72 characters of form E plus "tail" make 76, which fit the 128-byte field and are kept
  // whole; the builders above would have stopped at 72.
  Record other(NewPMS_SGU(&kGuid1, ExactText(formE + "tail"), 1, &kTime, 1));
  EXPECT_EQ(TextAt(other.get(), 48), formE + "tail");
}

// The multi-meter records keep 131 characters of the key at offset 300, whichever builder made
// them, and the cardinality record keeps 63 of its item at offset 56. Words and hashes made from a
// key or item use its full length.
TEST(PMSBuilders, LongKeysOfMultiMeterAndCardinalityRecordsAreCut) {
  const std::string key = Repeat('M', 200);
  Record text = Own(NewPMS_CGUMX(&kGuid1, &kTime, ExactText(key)));
  EXPECT_EQ(TextAt(text.get(), 300), key.substr(0, 131));

  auto* values = NewPMS_CGUMX_Values(&kGuid1, &kTime, key.data(), key.size());
  Record own = Own(values);
  EXPECT_EQ(values->keyword, PMSKeyWord(key.data(), key.size()));
  EXPECT_EQ(TextAt(values, 300), key.substr(0, 131));

  // Input layout of the copying builder: a 4-byte key word, then the key bytes. The length passed
  // with it counts the key alone, without the word.
  std::vector<uint8_t> wordkey(4 + key.size());
  // A made-up word, not computed from the key, so the check below shows that the builder takes the
  // word it is given.
  const uint32_t word = 0x12345678;
  memcpy(wordkey.data(), &word, 4);
  memcpy(wordkey.data() + 4, key.data(), key.size());
  Record copy = Own(NewPMS_CGUMX_Copy(&kGuid1, &kTime, wordkey.data(), key.size()));
  EXPECT_EQ(At<uint32_t>(copy.get(), 296), word);
  EXPECT_EQ(TextAt(copy.get(), 300), key.substr(0, 131));

  const std::string item = Repeat('\x7f', 100);
  Record card(NewPMS_CARDINALITY_UPDATE(&kTime, &kGuid1, &kGuid2, 1, 2, item.data(), item.size()));
  EXPECT_EQ(TextAt(card.get(), 56), item.substr(0, 63));
  EXPECT_EQ(card->keyhash, PMSKeyHash(item.data(), item.size()));
}

// The one-pass entry builder writes the bytes the zero-filled copy does once its type, key hash and values
// are set, for every key length (each tail of the fixed-size moves) and for masks at both ends of the values.
TEST(PMSBuilders, EntryRecordHoldsTheBytesOfAFilledCopy) {
  using MX = PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX;
  // No value, the first alone, the last alone, values 0 and 2, all 32, and separate runs at bits
  // 0-3, 12-15 and 20-23.
  const uint32_t masks[] = {0u, 1u, 0x80000000u, 0x5u, 0xFFFFFFFFu, 0x00F0F00Fu};
  int64_t values[32];
  // Each value differs in size, and every third is negative, so a value in the wrong slot, cut to
  // 32 bits or stripped of its sign shows up. The first two are -1048576 and 2097153; from index
  // 12 on they need more than 32 bits.
  for (int i = 0; i < 32; ++i) values[i] = (i % 3 == 0 ? -1 : 1) * (int64_t{1} << (i + 20)) + i;
  // Runs two lengths past the key limit, so the cut of an overlong key is compared as well.
  for (size_t length = 0; length <= PMS_MX_KEY_MAX + 2; ++length) {
    // A key word and key bytes in an allocation of exactly their size, as the builders are handed them.
    std::vector<uint8_t> wordkey(4 + length);
    const uint32_t word = 0xA1B2C300u | static_cast<uint32_t>(length & 0xFF);
    memcpy(wordkey.data(), &word, 4);
    // Gives printable bytes from '!' to 'z'. Since 7 and 90 share no factor, the pattern repeats
    // only after 90 bytes, so a tail moved from the wrong offset does not match by chance.
    for (size_t i = 0; i < length; ++i) wordkey[4 + i] = static_cast<uint8_t>('!' + (i * 7) % 90);
    for (const uint32_t mask : masks) {
      SCOPED_TRACE("key length " + std::to_string(length) + ", mask " + std::to_string(mask));
      // The copying builder supplies GUID, time, word and key; the test then fills in the type,
      // hash, mask and values that the entry builder is given in one call.
      Record copy = Own(NewPMS_CGUMX_Copy(&kGuid1, &kTime, wordkey.data(), length));
      auto* expected = reinterpret_cast<MX*>(copy.get());
      expected->head.msgtype = PM_SESSION_GROUP_UPDATE_STAT_MULTIPLEX;
      expected->head.keyhash = PMSKeyWordHash(word);
      expected->meter_mask = mask;
      // Values sit at the index of their bit and are not packed: mask 0x5 fills slots 0 and 2 and
      // leaves slot 1 as the copy made it.
      for (int i = 0; i < 32; ++i)
        if (mask & (1u << i)) expected->values[i] = values[i];
      // Memory that held other bytes, as a block the allocator hands out again does.
      void* dirty = AllocPMS(sizeof(MX));
      ASSERT_NE(dirty, nullptr);
      // Fills the block with a pattern before freeing it. If the allocator hands the same block to
      // the entry builder, any byte the builder skips still reads 0xA5 and the comparison below
      // fails.
      memset(dirty, 0xA5, sizeof(MX));
      FreePMS(static_cast<PMS_BASE*>(dirty));
      Record entry = Own(NewPMS_CGUMX_Entry(&kGuid1, &kTime, PM_SESSION_GROUP_UPDATE_STAT_MULTIPLEX, wordkey.data(),
                                            length, mask, values, nullptr));
      ASSERT_NE(entry.get(), nullptr);
      // Compares the whole struct, including unused values, the rest of the key field and any
      // padding, so a new field must be written by both builders.
      EXPECT_EQ(memcmp(entry.get(), expected, sizeof(MX)), 0);
    }
  }
}

// Variable records never pass the 16-bit size: texts are cut, binary payloads refused.
TEST(PMSBuilders, VariableRecordsStayWithinTheSizeField) {
  // 70000 characters pass the limit alone. 40000 fit alone but not twice, which tests the cut when
  // two texts share one record.
  const std::string big(70000, 'T');
  const std::string half(40000, 'H');
  struct Case {
    const char* name;
    std::function<PMS_BASE*()> build;
    int size;  // 0: refused
  };
  // The payload rows sit on both sides of the limit. A broadcast has 80 bytes before its payload,
  // so 65455 bytes make exactly 65535, and one more makes 65536, which a 16-bit size would store
  // as 0.
  const Case cases[] = {
      {"AL_TCA message", [&] { return NewPMS_AL_TCA(&kTime, &kGuid1, 1, 1, "c", big.c_str()); }, 65535},
      {"BL message", [&] { return NewPMS_ALERT_UPDATE_BL(&kTime, &kGuid1, 1, kFlowKeyA, "s", big.c_str()); }, 65535},
      {"RGUPD URI", [&] { return NewPMS_RGUPD(&kGuid1, &kTime, "k", big.c_str(), "label"); }, 65535},
      {"RGUPD label", [&] { return NewPMS_RGUPD(&kGuid1, &kTime, "k", "u", big.c_str()); }, 65535},
      {"FTS texts", [&] { return NewPMS_FTS_UPDATE(&kGuid1, &kTime, "k", half.c_str(), half.c_str()); }, 65535},
      {"flow attribute value",
       [&] { return NewPMS_NEW_FLOW_ATTRIBUTE(&kTime, kFlowKeyA, "name", big.data(), big.size()); }, 65535},
      {"broadcast payload at the limit", [&] { return NewPMS_BCAST(&kGuid1, &kGuid2, 65535 - 80, big.data()); },
       65535},
      {"broadcast payload past the limit", [&] { return NewPMS_BCAST(&kGuid1, &kGuid2, 65535 - 79, big.data()); },
       0},
      {"custom state at the limit",
       [&] { return NewPMS_CUSTOM_STATE_UPDATE(&kGuid1, &kTime, 65535 - 48, big.data()); }, 65535},
      {"custom state past the limit",
       [&] { return NewPMS_CUSTOM_STATE_UPDATE(&kGuid1, &kTime, 65535 - 47, big.data()); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record rec(c.build());
    if (c.size == 0) {
      EXPECT_EQ(rec, nullptr);
      continue;
    }
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->msgsize, c.size);
    Record copy(ClonePMS(rec.get()));  // a copy by the size field covers the whole record
    ASSERT_NE(copy, nullptr);
    // Compares a short stretch after the common head rather than the whole record, since
    // references further on point into their own record and so differ between source and copy.
    EXPECT_EQ(memcmp(Base(copy.get()) + 32, Base(rec.get()) + 32, 8), 0);
  }

  // What was kept of the texts, and where the references point.
  Record rgupd(NewPMS_RGUPD(&kGuid1, &kTime, "k", big.c_str(), "label"));
  // The first text takes all the room: 65535 - 180 leaves 65355 characters, and the label is cut
  // to an empty text at 176 + 65355 + 1 = 65532.
  EXPECT_EQ(strlen(Ref(rgupd.get(), 160)), 65535u - 180);
  EXPECT_EQ(Ref(rgupd.get(), 168), Base(rgupd.get()) + 176 + 65535 - 180 + 1);
  EXPECT_EQ(TextAt(rgupd.get(), 176 + 65535 - 180 + 1), "");
  Record fts(NewPMS_FTS_UPDATE(&kGuid1, &kTime, "k", half.c_str(), half.c_str()));
  EXPECT_EQ(strlen(Ref(fts.get(), 160)), 40000u);
  // The first text is kept whole and the second gets the rest: 65535 - 178 - 40000 = 25357
  // characters.
  EXPECT_EQ(strlen(Ref(fts.get(), 168)), 65535u - 178 - 40000);

  // A group set whose records would pass the limit is refused; the sources stay the caller's.
  std::vector<Record> parts;
  std::vector<PMS_BASE*> ptrs;
  for (int i = 0; i < 160; ++i) {
    parts.emplace_back(&NewPMS_ALERT_UPDATE()->head);
    ptrs.push_back(parts.back().get());
  }
  // 160 records of 856 bytes and the 36-byte head make 136996. Cut to 16 bits that would be 5924,
  // a believable size, so the sum has to be checked before it is narrowed. `parts` still owns the
  // records after the refusal.
  EXPECT_EQ(NewPMS_GROUPSET(&kGuid1, &kTime, ptrs.size(), ptrs.data()), nullptr);
  // 76 is the most that fits: 36 + 76 * 856 = 65092, while 77 records would need 65948.
  Record fits(NewPMS_GROUPSET(&kGuid1, &kTime, 76, ptrs.data()));
  ASSERT_NE(fits, nullptr);
  EXPECT_EQ(fits->msgsize, 36 + 76 * 856);

  // A batch's capacity is cut to what its size field can describe.
  Record batch = Own(NewPMS_BATCH(100000));
  EXPECT_EQ(At<uint32_t>(batch.get(), 40), 65535u - 48);
}

// References are addresses inside their own record, so a plain byte copy would still point into
// the source. ClonePMS must move them to the copy, and this test frees the source before reading
// through them.
TEST(PMSBuilders, CloneRepointsReferencesAndClearsFlags) {
  struct Case {
    const char* name;
    std::function<PMS_BASE*()> build;
    std::vector<std::pair<size_t, std::string>> refs;  // reference offset, text it must read
  };
  const Case cases[] = {
      {"FTS", [] { return NewPMS_FTS_UPDATE(&kGuid1, &kTime, "k", "a", "bbb"); }, {{160, "a"}, {168, "bbb"}}},
      {"RGUPD", [] { return NewPMS_RGUPD(&kGuid1, &kTime, "k", "uri", "label"); }, {{160, "uri"}, {168, "label"}}},
      {"NEW_FLOW_ATTRIBUTE", [] { return NewPMS_NEW_FLOW_ATTRIBUTE(&kTime, kFlowKeyA, "nm", "value", 5); },
       {{168, "nm"}, {176, "value"}}},
      {"BCAST", [] { return NewPMS_BCAST(&kGuid1, &kGuid2, 4, "pay"); }, {{72, "pay"}}},
      {"CUSTOM_STATE_UPDATE", [] { return NewPMS_CUSTOM_STATE_UPDATE(&kGuid1, &kTime, 4, "pay"); }, {{40, "pay"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record src(c.build());
    src->flags = PMS_BATCH_EMBEDDED | 0x8000;
    Record copy(ClonePMS(src.get()));
    // Read before the source is freed below, for the comparison with the copy.
    const uint16_t size = src->msgsize;
    src.reset();  // the copy must not depend on its source
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->msgsize, size);
    EXPECT_EQ(copy->flags, 0);
    for (auto& [offset, text] : c.refs) {
      const char* ref = Ref(copy.get(), offset);
      EXPECT_GE(ref, Base(copy.get()));
      EXPECT_LT(ref, Base(copy.get()) + size);
      EXPECT_EQ(std::string(ref), text);
    }
  }
  // The second text of a document begins right after the first one's NUL.
  Record fts(NewPMS_FTS_UPDATE(&kGuid1, &kTime, "k", "a", "bbb"));
  Record copy(ClonePMS(fts.get()));
  // The texts start at 176; "a" and its NUL take two bytes, so the second text begins at 178.
  EXPECT_EQ(Ref(copy.get(), 168), Base(copy.get()) + 178);

  // A counter update keeps the flag of its key's word, which its bytes still match; no other record does.
  for (const uint16_t type : {PM_COUNTER_GROUP_UPDATE_STAT, PM_SESSION_GROUP_UPDATE_STAT}) {
    SCOPED_TRACE(type);
    Record cgu(NewPMS_CGU(&kGuid1, "k", 1, &kTime, 1));
    // The type is changed by hand on otherwise equal records, so it alone decides whether the key
    // word flag survives.
    cgu->msgtype = type;
    cgu->flags = PMS_BATCH_EMBEDDED | PMS_KEYWORD_SET | 0x8000;
    Record cguCopy(ClonePMS(cgu.get()));
    ASSERT_NE(cguCopy, nullptr);
    EXPECT_EQ(cguCopy->flags, type == PM_COUNTER_GROUP_UPDATE_STAT ? PMS_KEYWORD_SET : 0);
    // Starts at byte 8 because the flags, at byte 6, differ by design.
    EXPECT_EQ(memcmp(Base(cguCopy.get()) + 8, Base(cgu.get()) + 8, cgu->msgsize - 8), 0);
  }
}

// A batch has a 48-byte head, and `used` counts the bytes after it, each record rounded up to a
// multiple of eight; the batch's size is 48 + used. The 112-byte update needs no rounding, giving
// 160.
TEST(PMSBuilders, BatchAppendPacksAtMultiplesOfEight) {
  Record batch = Own(NewPMS_BATCH(200));
  auto* b = PMSCast<PMS_BATCH>(batch.get());
  Record cgu(NewPMS_CGU(&kGuid1, "k", 1, &kTime, 1));
  cgu->flags = PMS_BATCH_EMBEDDED;
  ASSERT_TRUE(PMSBatchAppend(b, cgu.get()));
  EXPECT_EQ(b->count, 1u);
  EXPECT_EQ(b->used, 112u);
  EXPECT_EQ(b->head.msgsize, 160);
  EXPECT_EQ(At<uint16_t>(b, 48 + 6), 0) << "the embedded copy starts with flag bit 0 clear";
  EXPECT_EQ(memcmp(Base(b) + 48 + 8, Base(cgu.get()) + 8, 104), 0);

  // The second copy would need 112 + 112 = 224 bytes of 200. A refused append must leave count,
  // used and size as they were, since the batch is still valid with its first record.
  EXPECT_FALSE(PMSBatchAppend(b, cgu.get())) << "224 > 200";
  EXPECT_EQ(b->count, 1u);
  EXPECT_EQ(b->used, 112u);
  EXPECT_EQ(b->head.msgsize, 160);

  Record big = Own(NewPMS_BATCH(600));
  auto* bb = PMSCast<PMS_BATCH>(big.get());
  Record state(NewPMS_SGSTATE(&kGuid1, &kTime, kFlowKeyA, 7));  // 164 bytes
  ASSERT_TRUE(PMSBatchAppend(bb, state.get()));
  // The 164 bytes are rounded up to 168, so the next record starts at 48 + 168 = 216, a multiple
  // of eight.
  EXPECT_EQ(bb->used, 168u);
  ASSERT_TRUE(PMSBatchAppend(bb, cgu.get()));
  EXPECT_EQ(At<uint16_t>(bb, 48 + 168), PM_COUNTER_GROUP_UPDATE_STAT);
  EXPECT_EQ(bb->used, 168u + 112);
  EXPECT_EQ(bb->head.msgsize, 48 + 280);

  // A record with a reference reads its own text from inside the batch, not from its freed source.
  Record doc(NewPMS_FTS_UPDATE(&kGuid1, &kTime, "k", "a", "bbb"));
  ASSERT_TRUE(PMSBatchAppend(bb, doc.get()));
  doc.reset();
  const char* embedded = Base(bb) + 48 + 280;
  // The document begins at 328 in the batch, and its second text 178 bytes further on, as in a
  // record standing alone.
  EXPECT_EQ(Ref(embedded, 168), embedded + 178);
  EXPECT_EQ(std::string(Ref(embedded, 168)), "bbb");
}

// A batch is copied by its size field, its used part: the copy's capacity is what it holds, so appending to
// it is refused instead of writing past the copy.
TEST(PMSBuilders, CloneOfABatchHoldsWhatItCopied) {
  Record batch = Own(NewPMS_BATCH(400));
  auto* b = PMSCast<PMS_BATCH>(batch.get());
  Record cgu(NewPMS_CGU(&kGuid1, "k", 1, &kTime, 1));
  ASSERT_TRUE(PMSBatchAppend(b, cgu.get()));
  Record copy(ClonePMS(batch.get()));
  ASSERT_NE(copy, nullptr);
  auto* c = PMSCast<PMS_BATCH>(copy.get());
  EXPECT_EQ(c->count, 1u);
  EXPECT_EQ(c->used, 112u);
  // The source had room for 400 bytes, but the copy's allocation covers 160, and 160 - 48 = 112.
  // Keeping the old capacity would let an append write past the copy.
  EXPECT_EQ(c->capacity, 112u);
  EXPECT_EQ(memcmp(Base(c) + 48, Base(b) + 48, 112), 0);
  EXPECT_FALSE(PMSBatchAppend(c, cgu.get()));
  EXPECT_EQ(c->used, 112u);
  EXPECT_TRUE(PMSBatchAppend(b, cgu.get())) << "the source keeps its room";

  Record empty = Own(NewPMS_BATCH(400));
  Record emptyCopy(ClonePMS(empty.get()));
  ASSERT_NE(emptyCopy, nullptr);
  // An empty batch is copied as its head alone, so the copy has no room and refuses its first
  // record.
  EXPECT_EQ(PMSCast<PMS_BATCH>(emptyCopy.get())->capacity, 0u);
  EXPECT_FALSE(PMSBatchAppend(PMSCast<PMS_BATCH>(emptyCopy.get()), cgu.get()));
}

// Null entries are skipped, and records follow the 36-byte head without padding: 36 + 112 + 176 =
// 324, with the second record at 148. Unlike a batch, a set does not round sizes up.
TEST(PMSBuilders, GroupSetCopiesRecordsBackToBack) {
  Record a(NewPMS_CGU(&kGuid1, "k", 1, &kTime, 1));
  Record b(NewPMS_SGU(&kGuid1, kFlowKeyA, 2, &kTime, 2));
  PMS_BASE* records[] = {a.get(), nullptr, b.get()};
  Record set(NewPMS_GROUPSET(&kGuid2, &kTime, 3, records));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->msgtype, PM_PM_GROUPSET);
  EXPECT_EQ(set->msgsize, 324);
  EXPECT_TRUE(IsEqualIID(set->guid, kGuid2));
  EXPECT_EQ(memcmp(Base(set.get()) + 36, a.get(), 112), 0);
  EXPECT_EQ(memcmp(Base(set.get()) + 148, b.get(), 176), 0);
}

TEST(PMSBuilders, RecordsComeOutOfAGroupSetByCopy) {
  // A 183-byte resource item leaves the next record at an odd offset.
  Record item(NewPMS_RGUPD(&kGuid1, &kTime, "k", "abc", nullptr));
  Record cgu(NewPMS_CGU(&kGuid1, "key", 4, &kTime, 0x0102030405060708ULL));
  PMS_BASE* records[] = {item.get(), cgu.get()};
  Record set(NewPMS_GROUPSET(&kGuid2, &kTime, 2, records));
  item.reset();  // the set stands alone

  const char* first = Base(set.get()) + 36;
  // 36 + 183 = 219, an odd address offset. The record there is handed to ClonePMS as a pointer and
  // its fields are read from the aligned copy, not in place.
  const char* second = first + 183;
  Record a(ClonePMS(reinterpret_cast<const PMS_BASE*>(first)));
  Record b(ClonePMS(reinterpret_cast<const PMS_BASE*>(second)));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->msgsize, 183);
  EXPECT_EQ(std::string(Ref(a.get(), 160)), "abc");
  // The null label became an empty text right after "abc" and its NUL: 176 + 4 = 180.
  EXPECT_EQ(Ref(a.get(), 168), Base(a.get()) + 180);
  EXPECT_EQ(memcmp(b.get(), cgu.get(), 112), 0);
  // Each byte of the value is different, so a copy shifted by even one byte would not match.
  EXPECT_EQ(PMSCast<PMS_COUNTER_GROUP_UPDATE_STAT>(b.get())->value, 0x0102030405060708ULL);
}

}  // namespace
