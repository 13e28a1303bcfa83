#include "engine/metering/Cardinality.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <unordered_set>

#include "sdk/VeltorHash.h"
#include "engine/metering/CounterItem.h"

TEST(HyperLogLog, SmallRangeFigures) {
  HyperLogLog<8> hll;
  EXPECT_EQ(hll.Estimate(), 0.0);  // raw 184.32, 256 empty registers: 256 ln 1
  const double one = 256 * std::log(256.0 / 255);
  for (int i = 0; i < 5; ++i) hll.Add(0x12345601);
  EXPECT_DOUBLE_EQ(hll.Estimate(), one);
  hll.Add(0xABCDEF01);  // same low 8 bits: the same register
  EXPECT_DOUBLE_EQ(hll.Estimate(), one);
  hll.Add(0x12345602);
  EXPECT_NEAR(hll.Estimate(), 2.008, 0.001);
  EXPECT_EQ(EstimateToMeter(hll.Estimate()), 2);

  HyperLogLog<8> low;
  low.Add(0x000000FF);  // upper 24 bits all zero
  EXPECT_EQ(low.Register(0xFF), 33);
  low.Add(0x00000100);  // rank 1 for register 0
  EXPECT_EQ(low.Register(0), 1);
}

TEST(HyperLogLog, SaturatedSketchStaysFinite) {
  HyperLogLog<8> hll;
  for (uint32_t h = 0; h < 256; ++h) hll.Add(h);  // every register 33
  const double e = hll.Estimate();
  EXPECT_TRUE(std::isfinite(e));
  EXPECT_GT(EstimateToMeter(e), 0);
  EXPECT_EQ(EstimateToMeter(std::nan("")), 0);
}

// Distinct key texts hashed as the engine hashes keys; the estimate stays within four standard errors of the
// register count (1.04 / sqrt(256), 6.5 %) of the exact count, at every size from 10 to a million.
TEST(HyperLogLog, AccuracyOverRandomKeySets) {
  std::mt19937_64 rng(20261226);
  const double sigma = 1.04 / std::sqrt(256.0);
  for (size_t n : {10u, 100u, 640u, 1000u, 5000u, 20000u, 100000u, 1000000u}) {
    SCOPED_TRACE(n);
    HyperLogLog<8> hll;
    std::unordered_set<uint64_t> seen;
    while (seen.size() < n) {
      const uint64_t id = rng();
      if (!seen.insert(id).second) continue;
      const std::string key = "key-" + std::to_string(id);
      const uint32_t h = veltor::MurmurHash2(key.data(), key.size(), 0x465CF14);
      hll.Add(h);
      hll.Add(h);  // repeats change nothing
    }
    const double e = hll.Estimate();
    EXPECT_NEAR(e, static_cast<double>(n), 4 * sigma * n + 2) << "estimate " << e;
  }
}

TEST(SetCounter, CountsExactly) {
  SetCounter set;
  for (int round = 0; round < 3; ++round)
    for (uint32_t i = 0; i < 10000; ++i) set.Add(i * 2654435761u);
  EXPECT_EQ(set.Estimate(), 10000.0);
}

TEST(CardinalityChain, CardIdsLandInTheLastMetersAndAreDroppedAtFlush) {
  CBucketChainPolicy p;
  p.Clear();
  for (int m = 0; m < 12; ++m) p.SetType(m, m == 11 ? VT_GAUGE : VT_COUNTER);
  p.AddLevel(60, -1, "TRFS");
  for (bool hll : {false, true}) {
    SCOPED_TRACE(hll);
    CXCounterItem item(p, "k");
    auto add = [&](int card, uint32_t h) { hll ? item.AddCardinalityHLL(card, h) : item.AddCardinalitySet(card, h); };
    for (uint32_t h = 1; h <= 3; ++h) add(0, h);
    add(1, 7);
    add(1, 8);
    add(2, 9);  // meter 12 of 12: never applied
    add(0, 1);
    ASSERT_NE(item.Cardinality(), nullptr);
    EXPECT_EQ(item.Cardinality()->CardID(), 0);
    ASSERT_NE(item.Cardinality()->Next(), nullptr);
    EXPECT_EQ(item.Cardinality()->Next()->CardID(), 1);
    EXPECT_EQ(item.Cardinality()->Next()->Next()->CardID(), 2);
    item.ApplyCardinality(p);
    item.ApplyCardinality(p);  // counter meters add, gauges replace
    EXPECT_EQ(item.LiveValues()[10], 6);
    EXPECT_EQ(item.LiveValues()[11], 2);
    item.DropCardinality();
    EXPECT_EQ(item.Cardinality(), nullptr);
    add(1, 7);
    item.ApplyCardinality(p);
    EXPECT_EQ(item.LiveValues()[11], 1);  // counts afresh after the drop
  }
}

TEST(CardinalityChain, AFirstListDecidesTheKind) {
  CBucketChainPolicy p;
  p.Clear();
  p.SetType(0, VT_GAUGE);
  p.SetType(1, VT_GAUGE);
  p.AddLevel(60, -1, "TRFS");
  CXCounterItem item(p, "k");
  item.AddCardinalitySet(0, 1);
  item.AddCardinalityHLL(0, 1);  // the exact list stays
  for (uint32_t h = 0; h < 5000; ++h) item.AddCardinalityHLL(0, h * 2654435761u);
  item.ApplyCardinality(p);
  EXPECT_EQ(item.LiveValues()[0], 5001);  // exact: the first hash and the 5000 others
}
