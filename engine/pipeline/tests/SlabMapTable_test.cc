#include "engine/pipeline/SlabMapTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/KeyTexts.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/KeyConstraints.h"

namespace {

const GUID kCounters = MiscUtils::ParseGUIDString("{11111111-2222-3333-4444-555555555555}");
const GUID kFlows = MiscUtils::ParseGUIDString("{99A78737-4B41-4387-8F31-8077DB917336}");

using MX = PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX;

struct Fixture {
  CActiveGuidTable table;
  std::unique_ptr<CMeterAccumulator> acc;
  std::unique_ptr<CSlabMapTable> sponge;
  CSlabMapTable::RecordList out;
  Fixture() {
    table.AddGuids({kCounters}, CActiveGuidTable::kCounterKind);
    table.AddGuids({kFlows}, CActiveGuidTable::kSessionKind);
    table.ResolveTies();
    acc = std::make_unique<CMeterAccumulator>(&table);
    sponge = std::make_unique<CSlabMapTable>(&table);
  }
  ~Fixture() {
    for (void* r : out) FreePMS(static_cast<PMS_BASE*>(r));
  }
  // One datagram at `t` with one update.
  void Soak(const GUID& g, const std::string& key, int meter, int64_t value, timeval t = {100, 200000}) {
    acc->Reset();
    ASSERT_TRUE(acc->Accumulate(g, KLenHash(key), key.c_str(), meter, value));
    sponge->Soak(t, *acc);
  }
  const MX& Out(size_t i) const { return *static_cast<const MX*>(out.at(i)); }
};

TEST(SlabMapTable, UpdatesOfOneKeyAddIntoOnePendingRecord) {
  Fixture f;
  f.Soak(kCounters, "0A.00.00.01", 0, 100, {100, 200000});
  f.Soak(kCounters, "0A.00.00.01", 2, 5, {100, 700000});
  f.Soak(kCounters, "0A.00.00.01", 2, 7, {100, 900000});
  f.Soak(kCounters, "0A.00.00.02", 0, 1);
  // A meter past 19 is carried like the others.
  f.Soak(kCounters, "0A.00.00.02", 25, 9);
  EXPECT_EQ(f.sponge->PendingCount(), 2u);
  EXPECT_EQ(f.sponge->DirtySlots(), 1u);

  f.sponge->SqueezeAll(f.out);
  ASSERT_EQ(f.out.size(), 2u);
  EXPECT_EQ(f.sponge->PendingCount(), 0u);
  EXPECT_EQ(f.sponge->DirtySlots(), 0u);
  const MX& a = std::string(f.Out(0).key) == "0A.00.00.01" ? f.Out(0) : f.Out(1);
  const MX& b = &a == &f.Out(0) ? f.Out(1) : f.Out(0);
  EXPECT_EQ(a.head.msgtype, PM_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX);
  EXPECT_EQ(a.head.msgsize, 432);
  EXPECT_TRUE(IsEqualIID(a.head.guid, kCounters));
  EXPECT_EQ(a.head.tv.tv_sec, 100);
  EXPECT_EQ(a.head.tv.tv_usec, 200000);  // the datagram that created it
  EXPECT_EQ(a.meter_mask, 0x5u);
  EXPECT_EQ(a.values[0], 100);
  EXPECT_EQ(a.values[2], 12);
  EXPECT_EQ(a.keyword, KLenHash("0A.00.00.01"));
  EXPECT_EQ(a.head.keyhash, PMSKeyWordHash(KLenHash("0A.00.00.01")));
  EXPECT_EQ(b.meter_mask, (1u << 25) | 1u);
  EXPECT_EQ(b.values[25], 9);

  // The next window starts empty and reuses the maps.
  f.Soak(kCounters, "0A.00.00.01", 0, 1);
  EXPECT_EQ(f.sponge->PendingCount(), 1u);
}

TEST(SlabMapTable, SessionSlotsMakeSessionRecordsAndSqueezeByKey) {
  Fixture f;
  const std::string flow = "06A:0A.00.00.01:p-0050_0A.00.00.02:p-1234";
  f.Soak(kFlows, flow, 1, 60);
  f.Soak(kCounters, "X", 0, 1);
  f.sponge->SqueezeKey(kFlows, "06A:0A.00.00.01:p-0050_0A.00.00.02:p-9999", f.out);  // no pending record
  f.sponge->SqueezeKey(kCounters, flow.c_str(), f.out);                            // not in that group
  EXPECT_TRUE(f.out.empty());
  f.sponge->SqueezeKey(kFlows, flow.c_str(), f.out);
  ASSERT_EQ(f.out.size(), 1u);
  EXPECT_EQ(f.Out(0).head.msgtype, PM_SESSION_GROUP_UPDATE_STAT_MULTIPLEX);
  EXPECT_EQ(std::string(f.Out(0).key), flow);
  EXPECT_EQ(f.sponge->PendingCount(), 1u);
  // A key too long to be squeezed by key waits for the full squeeze.
  f.sponge->SqueezeKey(kFlows, std::string(130, 'K').c_str(), f.out);
  EXPECT_EQ(f.out.size(), 1u);
}

TEST(SlabMapTable, EntriesOutsideTheMapsAreKeptForTheWindow) {
  Fixture f;
  CMeterAccumulator::Record entry{};
  entry.hashWord = KLenHash("K");
  std::memcpy(entry.key, "K", 2);
  entry.mask = 1u << 31;
  entry.values[31] = 4;
  f.sponge->SoakEntry({5, 0}, entry, 900);  // a slot the table does not have
  EXPECT_EQ(f.sponge->PendingCount(), 1u);
  f.sponge->SqueezeAll(f.out);
  ASSERT_EQ(f.out.size(), 1u);
  EXPECT_EQ(f.Out(0).values[31], 4);
}

// Enough keys for the index to grow and its probe runs to collide: keys squeezed one by one in between
// leave every other key findable, and each key leaves exactly once with its own sum.
TEST(SlabMapTable, ManyKeysSqueezedByKeyAndInFullLeaveOnceWithTheirSums) {
  Fixture f;
  constexpr int kKeys = 3000;
  auto key = [](int i) { return "K" + std::to_string(i); };
  for (int round = 1; round <= 2; ++round)
    for (int i = 0; i < kKeys; ++i) f.Soak(i % 2 ? kCounters : kFlows, key(i), 0, i * round);
  EXPECT_EQ(f.sponge->PendingCount(), static_cast<size_t>(kKeys));
  for (int i = 0; i < kKeys; i += 3) f.sponge->SqueezeKey(i % 2 ? kCounters : kFlows, key(i).c_str(), f.out);
  EXPECT_EQ(f.out.size(), static_cast<size_t>((kKeys + 2) / 3));
  for (int i = 1; i < kKeys; i += 3) f.Soak(i % 2 ? kCounters : kFlows, key(i), 0, 1);
  f.sponge->SqueezeAll(f.out);
  ASSERT_EQ(f.out.size(), static_cast<size_t>(kKeys));
  std::map<std::string, int64_t> sums;
  for (size_t r = 0; r < f.out.size(); ++r) {
    const MX& m = f.Out(r);
    EXPECT_TRUE(sums.emplace(m.key, m.values[0]).second) << m.key;
    EXPECT_TRUE(IsEqualIID(m.head.guid, std::stoi(m.key + 1) % 2 ? kCounters : kFlows)) << m.key;
  }
  for (int i = 0; i < kKeys; ++i) EXPECT_EQ(sums[key(i)], 3 * i + (i % 3 == 1 ? 1 : 0)) << key(i);
  EXPECT_EQ(f.sponge->PendingCount(), 0u);
  // The next window reuses the grown index: a few keys, some squeezed by key, all out once.
  const size_t before = f.out.size();
  for (int i = 0; i < 40; ++i) f.Soak(kCounters, key(i * 7), 0, 1);
  for (int i = 0; i < 40; i += 4) f.sponge->SqueezeKey(kCounters, key(i * 7).c_str(), f.out);
  f.Soak(kCounters, key(0), 0, 1);
  f.sponge->SqueezeAll(f.out);
  EXPECT_EQ(f.out.size() - before, 41u);
  EXPECT_EQ(f.sponge->PendingCount(), 0u);
}

// Datagrams of eight entries (four keys in each of two groups, the same key texts in both) soaked while the
// index grows under them: each key of each group leaves once with the sum of its updates.
TEST(SlabMapTable, DatagramsOfManyEntriesLeaveEachKeyOnceWithItsSum) {
  // 2 groups give datagrams of 8 entries; 20 groups datagrams of 80, more than the sponge loads at once.
  for (const int groups : {2, 20}) {
    SCOPED_TRACE(groups);
    std::vector<GUID> guids;
    for (int g = 0; g < groups; ++g) {
      char text[40];
      snprintf(text, sizeof text, "{%08X-2222-3333-4444-555555555555}", 0x10000000 + g);
      guids.push_back(MiscUtils::ParseGUIDString(text));
    }
    CActiveGuidTable table;
    table.AddGuids(guids, CActiveGuidTable::kCounterKind);
    table.ResolveTies();
    CMeterAccumulator acc(&table);
    CSlabMapTable sponge(&table);
    constexpr int kKeys = 1500, kDatagrams = 900;
    auto key = [](int i) { return "H" + std::to_string(i); };
    std::map<std::pair<int, std::string>, int64_t> want;
    for (int d = 0; d < kDatagrams; ++d) {
      acc.Reset();
      for (int k = 0; k < 4; ++k) {
        const std::string text = key((d * 4 + k) * 7 % kKeys);
        for (int g = 0; g < groups; ++g) {
          const int64_t value = d + 1 + g * 1000000;
          ASSERT_TRUE(acc.Accumulate(guids[g], KLenHash(text), text.c_str(), 1, value));
          want[{g, text}] += value;
        }
      }
      sponge.Soak({100, 0}, acc);
    }
    EXPECT_EQ(sponge.PendingCount(), want.size());
    CSlabMapTable::RecordList out;
    sponge.SqueezeAll(out);
    ASSERT_EQ(out.size(), want.size());
    for (void* r : out) {
      const MX& m = *static_cast<const MX*>(r);
      const int g = static_cast<int>(std::find_if(guids.begin(), guids.end(),
                                                  [&](const GUID& x) { return IsEqualIID(x, m.head.guid); }) -
                                     guids.begin());
      const auto it = want.find({g, m.key});
      EXPECT_NE(it, want.end()) << m.key;
      if (it != want.end()) {
        EXPECT_EQ(m.values[1], it->second) << m.key;
        want.erase(it);
      }
      FreePMS(static_cast<PMS_BASE*>(r));
    }
  }
}

TEST(SlabMapTable, ReleaseFreesWhatIsPending) {
  // LeakSanitizer reports the pending records if they are not freed.
  Fixture f;
  f.Soak(kCounters, "A", 0, 1);
  f.Soak(kFlows, "B", 0, 1);
}

}  // namespace
