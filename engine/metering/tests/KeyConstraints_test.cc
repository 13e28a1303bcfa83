/*
 * Feeds constraint texts to the key constraint parser and checks the resulting objects against
 * metered keys. Texts go through CCmdKeyConstraintsGroup::Parse or CCmdKeyConstraints::ParseOne,
 * and the matching tests run the result on an accumulator filled by View. Other tests look only at
 * the parsed shape, the exception text or the logged line. The last test covers KeyPrefixCompare
 * alone, with no accumulator. Tests share only constants and helpers, so they can run in any
 * order.
 */
#include "engine/metering/KeyConstraints.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"

namespace {

const char* const kG1 = "{11111111-2222-3333-4444-555555555555}";
const char* const kG2 = "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}";
const char* const kG3 = "{0A0B0C0D-0001-0002-0003-000000000003}";
// View never activates this group, so a constraint on it meets a group that has no slot in the
// table.
const char* const kAbsent = "{99999999-9999-9999-9999-999999999999}";

// Gives a std::string, so that + can join the GUID to the rest of a constraint text; two char
// pointers cannot be added.
std::string G(const char* guid) { return guid; }

// A datagram's metered keys: groups G1 and G2 are active; each entry adds one key of one group.
struct View {
  // Declared before acc, which is given its address: the table is built first and destroyed last.
  // Moving a View would leave acc with the old address.
  CActiveGuidTable table;
  std::unique_ptr<CMeterAccumulator> acc;
  explicit View(const std::vector<std::pair<const char*, std::string>>& keys) {
    table.Rebuild({MiscUtils::ParseGUIDString(kG1), MiscUtils::ParseGUIDString(kG2)});
    acc = std::make_unique<CMeterAccumulator>(&table);
    // A key of a group other than G1 and G2 fails here, and so does a fifth key of one group. Keys
    // get their index within the block in the order listed.
    for (const auto& [guid, key] : keys)
      EXPECT_TRUE(acc->Accumulate(MiscUtils::ParseGUIDString(guid), KLenHash(key), key.c_str(), 0, 1));
  }
};

TEST(KeyConstraints, MatchTable) {
  // The two expectations are separate because they differ for a lone "*"; in every other row they
  // are equal.
  struct Case {
    std::string spec;
    std::vector<std::pair<const char*, std::string>> keys;
    bool match;
    bool matchKey;
  };
  const std::string g1 = G(kG1), g2 = G(kG2);
  const std::vector<Case> cases = {
      // "*" alone: Match and MatchKey disagree, and neither passes without a block.
      {g1 + "=*", {{kG1, "0A.01.01.01"}}, false, true},
      {g1 + "!*", {{kG1, "0A.01.01.01"}}, true, false},
      {g1 + "=*", {{kG2, "X"}}, false, false},
      {g1 + "!*", {{kG2, "X"}}, false, false},
      // exact keys
      {g1 + "=0A.01.01.01,0A.01.01.05", {{kG1, "0A.01.01.05"}}, true, true},
      {g1 + "=0A.01.01.01", {{kG1, "0A.01.01.02"}}, false, false},
      {g1 + "!0A.01.01.01", {{kG1, "0A.01.01.02"}}, true, true},
      {g1 + "!0A.01.01.01", {{kG1, "0A.01.01.01"}}, false, false},
      // a block constraint fails when its group has no block, or is not active at all
      {g1 + "!0A.01.01.01", {{kG2, "0A.01.01.01"}}, false, false},
      {G(kAbsent) + "!0A.01.01.01", {{kG1, "0A.01.01.02"}}, false, false},
      // ranges: high end exclusive, prefixes compare equal
      {g1 + "=0A.01.01.01~0A.01.01.02", {{kG1, "0A.01.01.01"}}, true, true},
      {g1 + "=0A.01.01.01~0A.01.01.02", {{kG1, "0A.01.01.02"}}, false, false},
      {g1 + "=0A.01.01.01~0A.01.01.02", {{kG1, "0A.01"}}, true, true},
      {g1 + "=0A.01.01.00~0A.01.03.00", {{kG1, "0A.01.02.77"}}, true, true},
      // exact keys tried first, then ranges, over every key of the block
      {g1 + "=0A.09.09.09,0A.01.01.00~0A.01.02.00", {{kG1, "0B.00.00.00"}, {kG1, "0A.01.01.07"}}, true, true},
      // groups
      {g1 + "=A&" + g2 + "=B", {{kG1, "A"}, {kG2, "B"}}, true, true},
      {g1 + "=A&" + g2 + "=B", {{kG1, "A"}, {kG2, "C"}}, false, false},
      {g1 + "=A|" + g2 + "=B", {{kG1, "Z"}, {kG2, "B"}}, true, true},
      {g1 + "=A|" + g2 + "=B", {{kG1, "Z"}, {kG2, "C"}}, false, false},
      {"", {{kG1, "A"}}, true, true},
      // with "&" present, "|" is part of a key
      {g2 + "=X&" + g1 + "=A|B", {{kG1, "A|B"}, {kG2, "X"}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    View view(c.keys);
    std::unique_ptr<IConstraintsBase> k = CCmdKeyConstraintsGroup::Parse(c.spec);
    EXPECT_EQ(k->Match(*view.acc), c.match);
    // Only the returned flag is compared here; the values written to slot and key have their own
    // test below.
    int32_t slot = 7, key = 7;
    EXPECT_EQ(k->MatchKey(*view.acc, &slot, &key), c.matchKey);
    // A clone answers alike.
    std::unique_ptr<IConstraintsBase> copy(k->Clone());
    EXPECT_EQ(copy->Match(*view.acc), c.match);
  }
}

TEST(KeyConstraints, MatchKeyNamesTheKeyItDecidedOn) {
  // A, B and C take key indexes 0, 1 and 2, so "=B" must report 1, and "=Q" passes all three and
  // ends on 2.
  View view({{kG1, "A"}, {kG1, "B"}, {kG1, "C"}});
  const int g1Slot = view.table.Lookup(MiscUtils::ParseGUIDString(kG1));
  int32_t slot = 0, key = 0;
  EXPECT_TRUE(CCmdKeyConstraintsGroup::Parse(G(kG1) + "=B")->MatchKey(*view.acc, &slot, &key));
  EXPECT_EQ(slot, g1Slot);
  EXPECT_EQ(key, 1);
  EXPECT_FALSE(CCmdKeyConstraintsGroup::Parse(G(kG1) + "=Q")->MatchKey(*view.acc, &slot, &key));
  EXPECT_EQ(key, 2);  // the last key tried
  // slot and key still hold values from the earlier calls, so reading -1 proves that this call
  // overwrote them.
  EXPECT_FALSE(CCmdKeyConstraintsGroup::Parse(G(kAbsent) + "=Q")->MatchKey(*view.acc, &slot, &key));
  EXPECT_EQ(slot, -1);
  EXPECT_EQ(key, -1);
}

TEST(KeyConstraints, ParseShapesAndSingleExactKey) {
  const std::string g1 = G(kG1), g2 = G(kG2), g3 = G(kG3);
  // The same key listed twice counts once, which leaves a single exact key whose hash can be
  // reported. One constraint also comes back bare, not wrapped in a group.
  auto single = CCmdKeyConstraintsGroup::Parse(g1 + "=0A.01.01.01,0A.01.01.01");
  auto* one = dynamic_cast<CCmdKeyConstraints*>(single.get());
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->ExactCount(), 1u);
  EXPECT_EQ(single->SingleExactKey(), KLenHash("0A.01.01.01"));
  // Zero means there is no single key to report: here a range stands beside the exact key, in the
  // next check there are two exact keys.
  EXPECT_EQ(CCmdKeyConstraintsGroup::Parse(g1 + "=0A.01.01.01,1~2")->SingleExactKey(), 0u);
  EXPECT_EQ(CCmdKeyConstraintsGroup::Parse(g1 + "=A,B")->SingleExactKey(), 0u);

  auto all = CCmdKeyConstraintsGroup::Parse(g1 + "=A&" + g2 + "=B");
  auto* allGroup = dynamic_cast<CCmdKeyConstraintsGroup*>(all.get());
  ASSERT_NE(allGroup, nullptr);
  EXPECT_EQ(allGroup->GetCombine(), CCmdKeyConstraintsGroup::ALL_OF);
  EXPECT_EQ(allGroup->Size(), 2u);
  auto any = CCmdKeyConstraintsGroup::Parse(g1 + "=A|" + g2 + "!B");
  auto* anyGroup = dynamic_cast<CCmdKeyConstraintsGroup*>(any.get());
  ASSERT_NE(anyGroup, nullptr);
  EXPECT_EQ(anyGroup->GetCombine(), CCmdKeyConstraintsGroup::ANY_OF);
  // Members keep the order of the text, so index 1 is the "!B" part. The reference cast throws if
  // the member has another type, which fails the test.
  EXPECT_EQ(dynamic_cast<const CCmdKeyConstraints&>(anyGroup->Member(1)).GetMode(), CCmdKeyConstraints::KEY_BLOCK);
  // A group of one member answers for it.
  CCmdKeyConstraintsGroup group(CCmdKeyConstraintsGroup::ALL_OF);
  group.Add(CCmdKeyConstraints::ParseOne(g1 + "=A"));
  EXPECT_EQ(group.SingleExactKey(), KLenHash("A"));

  // An overlapping range is not added; separators at the ends and doubled vanish.
  auto ranges = CCmdKeyConstraints::ParseOne(g1 + "=,0A.01~0A.05,,0A.02~0A.03,");
  // 0A.02~0A.03 lies inside 0A.01~0A.05, which came first, so one range remains.
  EXPECT_EQ(ranges->RangeCount(), 1u);
}

TEST(KeyConstraints, MalformedTextsAreRefused) {
  const std::string g1 = G(kG1), g2 = G(kG2), g3 = G(kG3);
  const std::string malformed = "Malformed DPI constraint string : Expect {guid}=k1,k2,k3 or {guid}!k1,k2";
  const std::string badGuid = "Incorrect GUID format. Expect {}";
  // In the first text "&" makes "|" an ordinary key character, so the second part holds two "="
  // and is refused like "A=B" below. The GUID cases are missing braces, a last group of 11 digits,
  // one of 13, and a G that is no hex digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {g1 + "=A&" + g2 + "=B|" + g3 + "=C", malformed},
      {g1, malformed},
      {g1 + "=A=B", malformed},
      {"11111111-2222-3333-4444-555555555555=A", badGuid},
      {"{11111111-2222-3333-4444-55555555555}=A", badGuid},
      {"{11111111-2222-3333-4444-5555555555555}=A", badGuid},
      {"{1111111G-2222-3333-4444-555555555555}!A", badGuid},
  };
  for (const auto& [spec, text] : cases) {
    SCOPED_TRACE(spec);
    try {
      CCmdKeyConstraintsGroup::Parse(spec);
      // Reached only when Parse returns normally; without it an accepted text would pass
      // unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(text, e.what());
    }
  }
}

TEST(KeyConstraints, BadRangeIsLoggedAndTheRestKept) {
  veltor::test::TempDir dir;
  // Must exist before ParseOne runs, or the line would be logged before capture starts. It is
  // declared after dir, so it is gone before the directory object is.
  veltor::test::LogCapture log(dir / "log");
  // Two "~" make a~b~c unusable; 0A.01~0A.02 is then the one range and X the one exact key.
  auto k = CCmdKeyConstraints::ParseOne(G(kG1) + "=a~b~c,0A.01~0A.02,X");
  EXPECT_EQ(k->RangeCount(), 1u);
  EXPECT_EQ(k->ExactCount(), 1u);
  EXPECT_TRUE(log.Has("KeyConstraints Filter : Key  not in correct format (expecting 0A.01.01.01~0A.01.01.02) "
                           "will not activate a~b~c"));
}

TEST(KeyConstraints, KeysOfEqualKlenhashAreToldApartByText) {
  // Two different six-character keys with equal klenhash: 24 hash bits clash within a few thousand keys.
  std::unordered_map<uint32_t, std::string> seen;
  std::string first, second;
  // Stops at the first clash. "%06X" gives a different text for each i, so two entries with one
  // hash are never the same key.
  for (int i = 0; second.empty(); ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%06X", i);
    auto [it, added] = seen.emplace(KLenHash(buf), buf);
    // emplace leaves an existing entry alone, so it->second is still the earlier key of the clash.
    if (!added) first = it->second, second = buf;
  }
  auto both = CCmdKeyConstraints::ParseOne(G(kG1) + "=" + first + "," + second);
  // Merging duplicates by hash alone would give 1 here.
  EXPECT_EQ(both->ExactCount(), 2u);
  EXPECT_EQ(both->SingleExactKey(), 0u);
  View view({{kG1, second}});
  EXPECT_TRUE(both->Match(*view.acc));
  // The key that only shares the hash is not taken for the listed one.
  auto one = CCmdKeyConstraints::ParseOne(G(kG1) + "=" + first);
  EXPECT_FALSE(one->Match(*view.acc));
  auto other = CCmdKeyConstraints::ParseOne(G(kG1) + "!" + first);
  EXPECT_TRUE(other->Match(*view.acc));
}

}  // namespace

// The prefix order is strncmp's over the shorter length: bytes compare unsigned, a NUL ends the compare and
// a text is equal to any text it begins.
TEST(KeyConstraints, PrefixCompareOrdersAsStrncmpOverTheShorterLength) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the embedded NUL, so "A\0B" has length 3 and the compare
  // itself must stop at the NUL. "\xff" sorts above "A" only as an unsigned byte, 255 against 65.
  const struct {
    std::string x, y;
    int sign;
  } cases[] = {
      {"", "0A", 0},        {"0A.01", "0A.01.02", 0}, {"0A.02", "0A.01.FF", 1}, {"0A", "C0", -1},
      {"\xff", "A", 1},     {"A\0B"s, "A\0C"s, 0},     {"0A.01.01.00", "0A.01.01.00", 0},
      {"0A.01.01.0", "0A.01.01.1", -1},
  };
  for (const auto& c : cases) {
    const int got = KeyPrefixCompare(c.x, c.y);
    // Reduces the result to -1, 0 or 1, since only its sign is promised.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.x << " / " << c.y;
    // Swapping the arguments must flip the sign: 0A.02 against 0A.01.FF gives 1, the reverse -1,
    // and equal prefixes stay 0.
    EXPECT_EQ((got > 0) - (got < 0), -((KeyPrefixCompare(c.y, c.x) > 0) - (KeyPrefixCompare(c.y, c.x) < 0)));
  }
}
