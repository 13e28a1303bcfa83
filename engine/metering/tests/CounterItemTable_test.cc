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

}  // namespace
