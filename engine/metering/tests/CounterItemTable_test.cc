#include "engine/metering/CounterItemTable.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Random inserts and erases against a std::map, with hashes from a narrow range (runs that collide, wrap
// past the last slot and are shifted back by erases) and from the whole range (growth).
TEST(CounterItemTable, AgreesWithAMapThroughCollisionsWrapsAndGrowth) {
  CBucketChainPolicy policy{};
  policy.Clear();
  policy.AddLevel(60, -1, "L");
  policy.SetType(0, 2);
  for (const uint32_t hashRange : {7u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(hashRange);
    std::mt19937 rng(75);
    CCounterItemTable table;
    std::map<std::string, std::unique_ptr<CXCounterItem>> model;
    std::map<std::string, uint32_t> hashOf;
    auto hashFor = [&](const std::string& key) {
      auto [it, fresh] = hashOf.try_emplace(key, 0);
      // Hashes near the top of the slot range wrap to slot 0.
      if (fresh) it->second = hashRange == 7u ? 60 + rng() % hashRange : static_cast<uint32_t>(rng());
      return it->second;
    };
    for (int step = 0; step < 20000; ++step) {
      const std::string key = "k" + std::to_string(rng() % (hashRange == 7u ? 24 : 3000));
      const uint32_t hash = hashFor(key);
      CXCounterItem* found = table.Find(hash, key);
      auto it = model.find(key);
      ASSERT_EQ(found, it == model.end() ? nullptr : it->second.get()) << key << " at step " << step;
      if (found == nullptr) {
        auto item = std::make_unique<CXCounterItem>(policy, key.c_str());
        table.Insert(hash, item.get());
        model.emplace(key, std::move(item));
      } else if (rng() % 2 == 0) {
        ASSERT_TRUE(table.Erase(found));
        EXPECT_FALSE(table.Erase(found));
        model.erase(it);
      }
      ASSERT_EQ(table.size(), model.size());
    }
    for (const auto& [key, item] : model) EXPECT_EQ(table.Find(hashOf[key], key), item.get()) << key;
    size_t seen = 0;
    table.ForEach([&](CXCounterItem* item) {
      ++seen;
      EXPECT_EQ(model.at(item->Key()).get(), item);
    });
    EXPECT_EQ(seen, model.size());
    EXPECT_LE(table.size() * 2, table.capacity());
    // Same hash, other key; same key, other hash: neither is found.
    if (!model.empty()) {
      const std::string& key = model.begin()->first;
      EXPECT_EQ(table.Find(hashOf[key], key + "x"), nullptr);
      EXPECT_EQ(table.Find(hashOf[key] ^ 0x80000000u, key), nullptr);
    }
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    for (const auto& [key, item] : model) EXPECT_EQ(table.Find(hashOf[key], key), nullptr);
  }
}

// A table past one huge page (its slots on huge pages where the system lends them) finds every key through
// its growths, and the walk that loads items ahead visits each item once, also when it frees them.
TEST(CounterItemTable, AHugePageTableFindsEveryKeyAndTheWalkAheadVisitsEachOnce) {
  CBucketChainPolicy policy{};
  policy.Clear();
  policy.AddLevel(60, -1, "L");
  policy.SetType(0, 2);
  CCounterItemTable table;
  constexpr int kKeys = 80000;  // 262,144 slots of 16 bytes: 4 MB
  std::mt19937 rng(104);
  std::vector<std::pair<uint32_t, std::string>> keys;
  for (int i = 0; i < kKeys; ++i) {
    keys.emplace_back(static_cast<uint32_t>(rng()), "k" + std::to_string(i));
    table.Insert(keys.back().first, new CXCounterItem(policy, keys.back().second.c_str()));
  }
  EXPECT_GE(table.capacity() * 16, size_t{2} << 20);
  for (const auto& [hash, key] : keys) ASSERT_NE(table.Find(hash, key), nullptr) << key;
  std::map<const CXCounterItem*, int> visits;
  table.ForEachLoadingAhead([&](CXCounterItem* item) { ++visits[item]; });
  EXPECT_EQ(visits.size(), static_cast<size_t>(kKeys));
  for (const auto& [item, n] : visits) EXPECT_EQ(n, 1) << item->Key();
  size_t freed = 0;
  table.ForEachLoadingAhead([&](CXCounterItem* item) {
    delete item;
    ++freed;
  });
  table.clear();
  EXPECT_EQ(freed, static_cast<size_t>(kKeys));
}

}  // namespace
