#include "engine/metering/MeterAccumulator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdk/VeltorHash.h"

namespace {
GUID Group(uint32_t n) { return GUID{n, 0, 0, {0}}; }
// Group(1) to Group(count).
std::vector<GUID> Groups(uint32_t count) {
  std::vector<GUID> groups;
  for (uint32_t n = 1; n <= count; ++n) groups.push_back(Group(n));
  return groups;
}
// A record holding only `key`, as a part of a joined key; every byte past the key's NUL is junk, which no
// join may take in.
CMeterAccumulator::Record KeyRecord(std::string_view key) {
  CMeterAccumulator::Record r;
  std::memset(&r, 0xA5, sizeof r);
  r.hashWord = veltor::KeyHashWord(key.data(), key.size());
  std::memcpy(r.key, key.data(), key.size());
  if (key.size() < CMeterAccumulator::kKeyBytes) r.key[key.size()] = '\0';
  r.mask = 0;
  return r;
}
}  // namespace

TEST(MeterAccumulator, KeepsPerGroupUpdatesAndDropsAndCountsTheRest) {
  CActiveGuidTable table;
  table.Rebuild({Group(1), Group(2)});
  auto acc = std::make_unique<CMeterAccumulator>(&table);
  EXPECT_TRUE(acc->Accumulate(Group(1), 0x100, "AA", 0, 5));
  EXPECT_TRUE(acc->Accumulate(Group(1), 0x100, "AA", 0, 7));
  EXPECT_TRUE(acc->Accumulate(Group(1), 0x100, "AA", 3, 1));
  EXPECT_TRUE(acc->Accumulate(Group(2), 0x200, "BB", 1, 9));
  // Group(1025) shares every cell word with Group(1) but is not in the table.
  EXPECT_FALSE(acc->Accumulate(Group(1025), 0x100, "AA", 0, 100));  // passed over, not dropped
  EXPECT_FALSE(acc->Accumulate(Group(1), 0x100, "AA", 32, 1));
  for (const char* key : {"K1", "K2", "K3"}) EXPECT_TRUE(acc->Accumulate(Group(2), 0x300, key, 0, 1));
  EXPECT_FALSE(acc->Accumulate(Group(2), 0x300, "K4", 0, 1));  // a fifth key of one group
  EXPECT_EQ(acc->Dropped(), 2u);
  EXPECT_EQ(acc->Inactive(), 1u);

  std::vector<std::tuple<int, std::string, uint32_t, int64_t>> seen;
  acc->ForEach([&](const CMeterAccumulator::Record& r, int slot) {
    seen.emplace_back(slot, r.key, r.mask, r.values[r.mask & 1 ? 0 : 1]);
  });
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], std::make_tuple(table.Lookup(Group(1)), std::string("AA"), 0x9u, int64_t{12}));
  EXPECT_EQ(seen[1], std::make_tuple(table.Lookup(Group(2)), std::string("BB"), 0x2u, int64_t{9}));
  testing::internal::CaptureStdout();
  acc->Dump();
  const std::string dump = testing::internal::GetCapturedStdout();
  for (const char* piece : {"ACTIVE GUIDS : 2\n", "---- external to internval lookup ------\n0  = 0\n1  = 1\n",
                            "---- dumping nkeys ----\n00  01\t01  04\t\n",
                            "----  block# 0 ---- extblk# 0  guid {00000001-0000-0000-0000-000000000000}\n"
                            "\t----  block record  # 0 ----\n\tKEY   AA\n"
                            "\tSTAT  mask=0x00000009  klenhash=0x00000100 klen=0x00 \n\tDATA  12 - - 1 - "})
    EXPECT_NE(dump.find(piece), std::string::npos) << piece << "\n---\n" << dump;
  acc->Reset();
  int after = 0;
  acc->ForEach([&](const CMeterAccumulator::Record&, int) { ++after; });
  EXPECT_EQ(after, 0);
  EXPECT_EQ(acc->Dropped(), 0u);
}

// The derived groups' operations refuse what has no room and count it, so nothing lands past the accumulator.
TEST(MeterAccumulator, BlockOperationsRefuseA65thBlockAFifthKeyAndALongKey) {
  CActiveGuidTable table;
  table.Rebuild(Groups(70));
  auto acc = std::make_unique<CMeterAccumulator>(&table);
  const int slot0 = table.Lookup(Group(1));
  ASSERT_TRUE(acc->Accumulate(Group(1), veltor::KeyHashWord("AA", 2), "AA", 2, 0, 5));
  const CMeterAccumulator::Record& source = acc->KeyAt(0, 0);

  // A fifth key of one group, and a key longer than 124 bytes.
  const int target = table.Lookup(Group(2));
  for (int i = 0; i < 4; ++i) ASSERT_NE(acc->AppendKeyCopyAs(target, source, "K", 1), nullptr);
  EXPECT_EQ(acc->AppendKeyCopy(target, source), nullptr);
  const std::string longKey(125, 'x');
  EXPECT_EQ(acc->AppendKeyCopyAs(table.Lookup(Group(3)), source, longKey.data(), longKey.size()), nullptr);
  const std::string half(62, 'h');
  const CMeterAccumulator::Record halfKey = KeyRecord(half);
  EXPECT_EQ(acc->AppendJoinedKeyCopy(table.Lookup(Group(3)), source, halfKey, halfKey, nullptr, '\\'), nullptr);
  EXPECT_EQ(acc->Dropped(), 3u);
  const uint16_t block = acc->BlockOfSlot(target);
  EXPECT_EQ(acc->KeyAt(block, 3).hashWord, veltor::KeyHashWord("K", 1));
  EXPECT_EQ(std::string(acc->KeyAt(block, 3).key), "K");
  EXPECT_EQ(acc->KeyAt(block, 3).values[0], 5);

  // Blocks up to the 64th, then refusals; a slot outside the table is refused too.
  for (uint32_t n = 3; n <= 64; ++n) ASSERT_NE(acc->GiveBlock(table.Lookup(Group(n))), CMeterAccumulator::kNone) << n;
  EXPECT_EQ(acc->GiveBlock(table.Lookup(Group(65))), CMeterAccumulator::kNone);
  EXPECT_FALSE(acc->CopyBlock(slot0, table.Lookup(Group(66))));
  EXPECT_EQ(acc->GiveBlock(-1), CMeterAccumulator::kNone);
  EXPECT_EQ(acc->Dropped(), 6u);

  // A whole block over another: the target's keys are replaced.
  ASSERT_TRUE(acc->CopyBlock(slot0, target));
  EXPECT_EQ(acc->KeyCount(block), 1);
  EXPECT_EQ(std::string(acc->KeyAt(block, 0).key), "AA");
}

// Keys of every length from 0 to 124 bytes come out of metering and of every copy byte for byte, with the
// NUL after a shorter one, and with the key's hash word also when the copy joins parts (cut at every
// alignment); a second update finds the key again after another group's update in between.
TEST(MeterAccumulator, KeysOfEveryLengthAreKeptAndCopiedWhole) {
  CActiveGuidTable table;
  table.Rebuild({Group(1), Group(2), Group(3)});
  auto acc = std::make_unique<CMeterAccumulator>(&table);
  const int source = table.Lookup(Group(1)), target = table.Lookup(Group(3));
  for (size_t length = 0; length <= CMeterAccumulator::kKeyBytes; ++length) {
    acc->Reset();
    std::string key(length, ' ');
    for (size_t i = 0; i < length; ++i) key[i] = static_cast<char>('a' + (i * 7 + length) % 26);
    // Two separators, so the key is also the join of three parts.
    const size_t cut1 = length / 3, cut2 = cut1 + (length - cut1) / 2;
    if (length >= 2) key[cut1] = key[cut2] = '|';
    const uint32_t hash = veltor::KeyHashWord(key.data(), length);
    ASSERT_TRUE(acc->Accumulate(Group(1), hash, key.data(), length, 0, 1));
    ASSERT_TRUE(acc->Accumulate(Group(2), 0x100, "B", 1, 0, 1));
    ASSERT_TRUE(acc->Accumulate(Group(1), hash, key.data(), length, 0, 1));
    const uint16_t block = acc->BlockOfSlot(source);
    ASSERT_EQ(acc->KeyCount(block), 1) << length;
    EXPECT_EQ(acc->KeyAt(block, 0).values[0], 2);
    const CMeterAccumulator::Record& metered = acc->KeyAt(block, 0);
    ASSERT_NE(acc->AppendKeyCopy(target, metered), nullptr);
    ASSERT_NE(acc->AppendKeyCopyAs(target, metered, key.data(), length), nullptr);
    const std::string_view whole = key;
    if (length >= 2) {
      const CMeterAccumulator::Record first = KeyRecord(whole.substr(0, cut1));
      const CMeterAccumulator::Record rest = KeyRecord(whole.substr(cut1 + 1));
      const CMeterAccumulator::Record second = KeyRecord(whole.substr(cut1 + 1, cut2 - cut1 - 1));
      const CMeterAccumulator::Record third = KeyRecord(whole.substr(cut2 + 1));
      ASSERT_NE(acc->AppendJoinedKeyCopy(target, metered, first, rest, nullptr, '|'), nullptr);
      ASSERT_NE(acc->AppendJoinedKeyCopy(target, metered, first, second, &third, '|'), nullptr);
    }
    const uint16_t copies = acc->BlockOfSlot(target);
    std::vector<const CMeterAccumulator::Record*> records = {&metered, &acc->KeyAt(copies, 0), &acc->KeyAt(copies, 1)};
    if (length >= 2) records.insert(records.end(), {&acc->KeyAt(copies, 2), &acc->KeyAt(copies, 3)});
    for (const CMeterAccumulator::Record* r : records) {
      EXPECT_EQ(std::string(r->key, length), key) << length;
      if (length < CMeterAccumulator::kKeyBytes) {
        EXPECT_EQ(r->key[length], '\0') << length;
      }
      EXPECT_EQ(r->hashWord, hash) << length;
      EXPECT_EQ(r->values[0], 2) << length;
    }
  }
}

// Blocks are found past the first eight, and after a reset only those given since count.
TEST(MeterAccumulator, BlockOfSlotSeesOnlyTheBlocksInUse) {
  CActiveGuidTable table;
  table.Rebuild(Groups(20));
  auto acc = std::make_unique<CMeterAccumulator>(&table);
  auto slot = [&](uint32_t n) { return table.Lookup(Group(n)); };
  EXPECT_EQ(acc->BlockOfSlot(slot(1)), CMeterAccumulator::kNone);
  for (uint32_t n = 1; n <= 20; ++n) ASSERT_EQ(acc->GiveBlock(slot(n)), n - 1);
  for (uint32_t n = 20; n >= 1; --n) EXPECT_EQ(acc->BlockOfSlot(slot(n)), n - 1) << n;
  acc->Reset();
  EXPECT_EQ(acc->GiveBlock(slot(20)), 0);
  EXPECT_EQ(acc->GiveBlock(slot(19)), 1);
  for (uint32_t n : {1u, 5u, 9u, 18u}) EXPECT_EQ(acc->BlockOfSlot(slot(n)), CMeterAccumulator::kNone) << n;
  EXPECT_EQ(acc->BlockOfSlot(slot(20)), 0);
  EXPECT_EQ(acc->GiveBlock(slot(5)), 2);
  EXPECT_EQ(acc->GiveBlock(slot(20)), 0);
}

// Slots 64 apart share a bit of the block summary: each still finds its own block, or none.
TEST(MeterAccumulator, SlotsSharingASummaryBitKeepTheirOwnBlocks) {
  CActiveGuidTable table;
  table.Rebuild(Groups(200));
  auto acc = std::make_unique<CMeterAccumulator>(&table);
  std::map<int, uint32_t> groupOfSlot;
  for (uint32_t n = 1; n <= 200; ++n) groupOfSlot[table.Lookup(Group(n))] = n;
  const int first = groupOfSlot.begin()->first;
  std::vector<int> alike;  // slots of the first one's bit, in the table
  for (int s = first; s < CActiveGuidTable::kCapacity; s += 64)
    if (groupOfSlot.count(s)) alike.push_back(s);
  ASSERT_GE(alike.size(), 3u);
  for (int round = 0; round < 2; ++round) {
    acc->Reset();
    EXPECT_EQ(acc->GiveBlock(alike[1]), 0);
    EXPECT_EQ(acc->BlockOfSlot(alike[0]), CMeterAccumulator::kNone);
    EXPECT_EQ(acc->BlockOfSlot(alike[2]), CMeterAccumulator::kNone);
    ASSERT_TRUE(acc->Accumulate(Group(groupOfSlot[alike[2]]), 0x102, "K2", 2, 0, 5));
    ASSERT_TRUE(acc->Accumulate(Group(groupOfSlot[alike[0]]), 0x102, "K0", 2, 0, 7));
    EXPECT_EQ(acc->BlockOfSlot(alike[1]), 0);
    EXPECT_EQ(acc->BlockOfSlot(alike[2]), 1);
    EXPECT_EQ(acc->BlockOfSlot(alike[0]), 2);
    EXPECT_EQ(acc->KeyAt(1, 0).values[0], 5);
    EXPECT_EQ(acc->KeyAt(2, 0).values[0], 7);
    EXPECT_EQ(acc->KeyCount(0), 0);
  }
}

// Sums past the 64-bit range stay at its ends instead of wrapping to the other sign (a signed overflow the
// sanitizer build aborted on).
TEST(MeterAccumulator, SumsPastTheRangeStayAtItsEnds) {
  CActiveGuidTable table;
  table.Rebuild({Group(1)});
  auto acc = std::make_unique<CMeterAccumulator>(&table);
  const int meters[] = {0, 1, 2};
  const int64_t first[] = {INT64_MAX - 15, INT64_MIN + 3, 40};
  const int64_t second[] = {100, -100, 2};
  EXPECT_EQ(acc->AccumulateMany(Group(1), 0x100, "AA", 2, 3, meters, first, false), 3);
  EXPECT_EQ(acc->AccumulateMany(Group(1), 0x100, "AA", 2, 3, meters, second, false), 3);
  EXPECT_TRUE(acc->Accumulate(Group(1), 0x100, "AA", 2, 0, INT64_MAX));
  std::vector<int64_t> values;
  acc->ForEach([&](const CMeterAccumulator::Record& r, int) { values.assign(r.values, r.values + 3); });
  EXPECT_EQ(values, (std::vector<int64_t>{INT64_MAX, INT64_MIN, 42}));
}

// The group met last is remembered between updates: never past a reset (its block may then hold another
// group) or a new table, and a group outside the table stays passed over however often it comes.
TEST(MeterAccumulator, TheRememberedGroupEndsWithTheDatagramAndTheTable) {
  CActiveGuidTable table, other;
  table.Rebuild({Group(1), Group(2)});
  other.Rebuild({Group(9)});
  auto acc = std::make_unique<CMeterAccumulator>(&table);
  ASSERT_TRUE(acc->Accumulate(Group(1), 0x100, "A", 1, 0, 1));
  acc->Reset();
  ASSERT_TRUE(acc->Accumulate(Group(2), 0x100, "B", 1, 0, 2));
  ASSERT_TRUE(acc->Accumulate(Group(1), 0x100, "C", 1, 0, 3));
  EXPECT_FALSE(acc->Accumulate(Group(9), 0x100, "D", 1, 0, 4));
  EXPECT_FALSE(acc->Accumulate(Group(9), 0x100, "D", 1, 0, 4));
  ASSERT_TRUE(acc->Accumulate(Group(2), 0x100, "B", 1, 0, 5));
  EXPECT_FALSE(acc->Accumulate(Group(2), 0x100, nullptr, 0, 0, 5));
  EXPECT_EQ(acc->Inactive(), 2u);
  EXPECT_EQ(acc->Dropped(), 1u);
  std::vector<std::tuple<int, std::string, int64_t>> seen;
  auto collect = [&] {
    seen.clear();
    acc->ForEach([&](const CMeterAccumulator::Record& r, int slot) { seen.emplace_back(slot, r.key, r.values[0]); });
  };
  collect();
  EXPECT_EQ(seen, (std::vector<std::tuple<int, std::string, int64_t>>{{table.Lookup(Group(2)), "B", 7},
                                                                        {table.Lookup(Group(1)), "C", 3}}));
  acc->Reset();
  acc->Bind(&other);
  EXPECT_TRUE(acc->Accumulate(Group(9), 0x100, "D", 1, 0, 4));
  EXPECT_FALSE(acc->Accumulate(Group(1), 0x100, "A", 1, 0, 1));
  collect();
  EXPECT_EQ(seen, (std::vector<std::tuple<int, std::string, int64_t>>{{other.Lookup(Group(9)), "D", 4}}));
}

// Keys of one hash word are told apart by every byte and by their length, at every length.
TEST(MeterAccumulator, KeysOfOneHashWordDifferingInOneByteAreTwoKeys) {
  CActiveGuidTable table;
  table.Rebuild({Group(1)});
  auto acc = std::make_unique<CMeterAccumulator>(&table);
  for (size_t length = 1; length <= CMeterAccumulator::kKeyBytes; ++length) {
    std::string key(length, 'k');
    for (size_t i = 0; i < length; ++i) key[i] = static_cast<char>('a' + (i * 5 + length) % 26);
    for (size_t at : {size_t{0}, length / 2, length - 1}) {
      acc->Reset();
      std::string changed = key;
      changed[at] = static_cast<char>(changed[at] == 'Z' ? 'Y' : 'Z');
      ASSERT_TRUE(acc->Accumulate(Group(1), 0x7700, key.data(), length, 0, 1));
      ASSERT_TRUE(acc->Accumulate(Group(1), 0x7700, changed.data(), length, 0, 10));
      ASSERT_TRUE(acc->Accumulate(Group(1), 0x7700, key.data(), length, 0, 100));
      if (length > 1) {
        ASSERT_TRUE(acc->Accumulate(Group(1), 0x7700, key.data(), length - 1, 0, 1000));
      }
      const uint16_t block = acc->BlockOfSlot(table.Lookup(Group(1)));
      ASSERT_EQ(acc->KeyCount(block), length > 1 ? 3 : 2) << length << " " << at;
      EXPECT_EQ(acc->KeyAt(block, 0).values[0], 101) << length << " " << at;
      EXPECT_EQ(std::string(acc->KeyAt(block, 1).key, length), changed) << length << " " << at;
      EXPECT_EQ(acc->KeyAt(block, 1).values[0], 10) << length << " " << at;
    }
  }
}

// Forty groups met in turn, far more than the one the accumulator remembers, each key in its own group's
// block; a reset gives the blocks out in another order and a rebind to a table where the groups sit in other
// slots, and no update lands in a block of the datagram before.
TEST(MeterAccumulator, GroupsMetInTurnKeepTheirOwnBlocks) {
  const std::vector<GUID> groups = Groups(40);
  std::vector<GUID> reversed(groups.rbegin(), groups.rend());
  reversed.push_back(Group(0xABCDEF));
  CActiveGuidTable table, other;
  table.Rebuild(groups);
  other.Rebuild(reversed);
  auto acc = std::make_unique<CMeterAccumulator>(&table);
  auto check = [&](const CActiveGuidTable& t, const std::vector<int>& order, int rounds) {
    acc->Reset();
    for (int round = 0; round < rounds; ++round)
      for (int g : order) {
        const std::string key = "k" + std::to_string(g);
        ASSERT_TRUE(acc->Accumulate(groups[g], 0x200 + static_cast<uint32_t>(key.size()), key.c_str(), key.size(), 1,
                                    g + 1));
      }
    std::map<int, std::pair<std::string, int64_t>> seen;
    acc->ForEach([&](const CMeterAccumulator::Record& r, int slot) {
      EXPECT_TRUE(seen.emplace(slot, std::make_pair(std::string(r.key), r.values[1])).second) << slot;
    });
    ASSERT_EQ(seen.size(), order.size());
    for (int g : order) {
      EXPECT_EQ(seen[t.Lookup(groups[g])], std::make_pair("k" + std::to_string(g), int64_t{rounds * (g + 1)})) << g;
    }
    EXPECT_EQ(acc->Dropped(), 0u);
    EXPECT_EQ(acc->Inactive(), 0u);
  };
  std::vector<int> forward(40), backward(40), strided;
  for (int g = 0; g < 40; ++g) forward[g] = g, backward[g] = 39 - g;
  for (int g = 0; g < 40; g += 3) strided.push_back(g);
  check(table, forward, 3);
  check(table, backward, 2);
  check(table, strided, 4);
  acc->Bind(&other);
  check(other, backward, 2);
  check(other, forward, 1);
}
