#include "engine/reassembly/FlowIndex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using veltor::packetpipe::FlowIndex;

namespace {

struct TestFlow {
  uint32_t keyhash;
  char key[32];
};

std::unique_ptr<TestFlow> MakeFlow(uint32_t hash, int id) {
  auto f = std::make_unique<TestFlow>();
  f->keyhash = hash;
  std::snprintf(f->key, sizeof f->key, "flow-%d", id);
  return f;
}

// Every flow the reference holds is found, by its own key only, and nothing else is.
void ExpectSame(const FlowIndex<TestFlow>& index, const std::map<int, TestFlow*>& held,
                const std::vector<std::unique_ptr<TestFlow>>& all) {
  ASSERT_EQ(index.size(), held.size());
  for (const auto& f : all) {
    const TestFlow* found = index.Find(f->keyhash, f->key);
    const bool in = held.count(std::atoi(f->key + 5)) != 0;
    EXPECT_EQ(found, in ? f.get() : nullptr) << f->key;
  }
  size_t visited = 0;
  index.ForEach([&](TestFlow*) { ++visited; });
  EXPECT_EQ(visited, held.size());
}

}  // namespace

// Inserts and removals in random order against a reference map, with hashes drawn from a few values (long
// probe runs, removals inside them, runs that wrap past the last slot) and from many (growth).
TEST(FlowIndex, AgreesWithAMapThroughCollisionsRemovalsAndGrowth) {
  for (const uint32_t distinctHashes : {3u, 64u, 1u << 30}) {
    SCOPED_TRACE(distinctHashes);
    std::mt19937 random(distinctHashes);
    FlowIndex<TestFlow> index;
    std::vector<std::unique_ptr<TestFlow>> all;
    std::map<int, TestFlow*> live;  // by id; `all` owns the records
    for (int step = 0; step < 6000; ++step) {
      if (live.empty() || random() % 3 != 0) {
        const int id = static_cast<int>(all.size());
        // Hashes near 2^32 / φ × k land at the end of the slot array, so runs wrap to its start.
        const uint32_t hash = static_cast<uint32_t>(random() % distinctHashes) * 0x9E3779B9u + 0xFFFFF000u;
        all.push_back(MakeFlow(hash, id));
        EXPECT_EQ(index.Insert(all.back().get()), nullptr);
        live[id] = all.back().get();
      } else {
        auto it = live.begin();
        std::advance(it, static_cast<long>(random() % live.size()));
        EXPECT_TRUE(index.Erase(it->second));
        EXPECT_FALSE(index.Erase(it->second));
        live.erase(it);
      }
      if (step % 500 == 0 || step == 5999) ExpectSame(index, live, all);
    }
  }
}

TEST(FlowIndex, RefusesASecondFlowOfTheSameKey) {
  FlowIndex<TestFlow> index;
  auto first = MakeFlow(7, 1), second = MakeFlow(7, 1), other = MakeFlow(7, 10);
  EXPECT_EQ(index.Insert(first.get()), nullptr);
  EXPECT_EQ(index.Insert(second.get()), first.get());
  EXPECT_EQ(index.Insert(other.get()), nullptr);  // same hash, a key that only starts alike
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.Find(7, "flow-1"), first.get());
  EXPECT_EQ(index.Find(7, "flow-10"), other.get());
  EXPECT_EQ(index.Find(7, "flow-"), nullptr);
  EXPECT_EQ(index.Find(8, "flow-1"), nullptr);
  index.Clear();
  EXPECT_TRUE(index.empty());
  EXPECT_EQ(index.Find(7, "flow-1"), nullptr);
}
