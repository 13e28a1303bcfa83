/*
 * Checks the block filters from both sides: BloomFW collects keys and saves a row with its bits in
 * a blob file, and BloomFR loads them and answers whether a key may be in the block. A filter must
 * be initialised before keys are added and saved before it can be loaded. An added key must test
 * present, other keys may do so at the expected rate, and a damaged row must be refused.
 */
#include "hub/stores/FlowBloom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "hub/stores/tests/support/FlowStoreFixture.h"

using veltor::test::FlowStoreDir;
using veltor::test::ThrownText;

namespace {

// All 64 bits of the number go into the key, so different numbers give different keys. The longest
// text has 20 characters and fits the buffer.
std::string RandomKey(std::mt19937_64& rng) {
  char buf[40];
  const uint64_t v = rng();
  snprintf(buf, sizeof buf, "%02X.%02X.%02X.%02X:%llX", unsigned(v & 255), unsigned(v >> 8 & 255),
           unsigned(v >> 16 & 255), unsigned(v >> 24 & 255), static_cast<unsigned long long>(v >> 32));
  return buf;
}

}  // namespace

TEST(FlowBloom, BlockWithoutRowMayHoldEveryKey) {
  FlowStoreDir store;
  BloomFR r;
  r.Load(store.db(), "ZFLOWBLOOM_K1", 9, store.dir());
  EXPECT_TRUE(r.absent());
  // Without a filter nothing can be ruled out. A false here would make a search skip a block that
  // may hold the key.
  EXPECT_TRUE(r.Test("anything"));
}

TEST(FlowBloom, SmallFilterStoresOneBitPerKeyIn32Bytes) {
  FlowStoreDir store;
  BloomFW w;
  w.Init(256, 1);
  w.Add("06");
  uint64_t set = 0, clear = 0;
  w.CountBits(set, clear);
  EXPECT_EQ(set, 1u);
  EXPECT_EQ(clear, 255u);
  // The first blank is also the last character, so the text holds one position.
  EXPECT_EQ(w.BitPositions("06").size(), w.BitPositions("06").find(' ') + 1);
  w.Save(store.db(), "ZFLOWBLOOM_PROT", 4095, store.dir());
  w.Save(store.db(), "ZFLOWBLOOM_PROT", 4096, store.dir());
  // A filter file takes 4096 block numbers: 4095 goes to file 0000 and 4096 starts 0001 at offset
  // 0. The 256 bits take 256 / 8 = 32 bytes.
  EXPECT_EQ(store.Query("SELECT BLK, SIZEBITS, MURMURCNT, BLOOM_URI, BLOOM_OFFSET, BLOOM_SZ FROM ZFLOWBLOOM_PROT"),
            "4095|256|1|ZFLOWBLOOM_PROT_0000|0|32\n4096|256|1|ZFLOWBLOOM_PROT_0001|0|32\n");
  EXPECT_EQ(veltor::test::ReadFile(store.path("ZFLOWBLOOM_PROT_0000")).size(), 32u);
}

TEST(FlowBloom, AddedKeysAlwaysTestPresentAndFalsePositivesMatchTheirFigure) {
  FlowStoreDir store;
  constexpr int kBits = 65536, kHashes = 3, kKeys = 5000, kProbes = 100000;
  std::mt19937_64 rng(42);
  std::vector<std::string> keys;
  BloomFW w;
  w.Init(kBits, kHashes);
  for (int i = 0; i < kKeys; ++i) {
    keys.push_back(RandomKey(rng));
    w.Add(keys.back());
  }
  w.Save(store.db(), "ZFLOWBLOOM_K1", 1, store.dir());
  BloomFR r;
  r.Load(store.db(), "ZFLOWBLOOM_K1", 1, store.dir());
  for (const std::string& k : keys) ASSERT_TRUE(r.Test(k)) << k;

  int falsePositives = 0;
  // RandomKey writes no "x", so a probe is never one of the added keys and each hit is a false
  // positive.
  for (int i = 0; i < kProbes; ++i)
    if (r.Test(RandomKey(rng) + "x")) ++falsePositives;
  const double expected = std::pow(1 - std::exp(-double(kHashes) * kKeys / kBits), kHashes) * kProbes;  // ~857
  // The fixed seed makes the count repeatable, and the bounds allow about 643 to 1071.
  EXPECT_LT(falsePositives, expected * 1.25);
  EXPECT_GT(falsePositives, expected * 0.75);
}

TEST(FlowBloom, BitPositionsListEachHash) {
  BloomFW w;
  w.Init(4096, 3);
  const std::string text = w.BitPositions("C0.A8.01.05");
  int numbers = 0;
  // A blank follows each number, the last included, so the loop ends exactly at the end of the
  // text.
  for (size_t at = 0; at < text.size();) {
    const size_t blank = text.find(' ', at);
    ASSERT_NE(blank, std::string::npos);
    EXPECT_LT(std::stoul(text.substr(at, blank - at)), 4096u);
    ++numbers;
    at = blank + 1;
  }
  EXPECT_EQ(numbers, 3);
}

TEST(FlowBloom, SizesOutsideTheLayoutAreRefused) {
  const std::pair<int, int> bad[] = {{100, 1}, {4, 1}, {0, 3}, {256, 17}, {256, -1}};
  for (const auto& [bits, hashes] : bad) {
    BloomFW w;
    EXPECT_THROW(w.Init(bits, hashes), std::invalid_argument) << bits << "/" << hashes;
  }
  BloomFW absent;
  // Zero bits with zero hashes is accepted and means an absent filter, while zero bits with 3
  // hashes is refused above.
  absent.Init(0, 0);
  EXPECT_TRUE(absent.absent());
}

TEST(FlowBloom, DamagedRowsAreRefused) {
  FlowStoreDir store;
  BloomFW w;
  w.Init(1024, 2);
  w.Add("k");
  w.Save(store.db(), "ZFLOWBLOOM_K2", 1, store.dir());
  // The saved filter has 1024 bits in 128 bytes. The first case keeps 1000 / 8 = 125 consistent,
  // so the bit count itself is refused. An offset of 10 and a size of 256 both reach past the end
  // of the file.
  const struct {
    const char* change;
    const char* error;
  } cases[] = {
      {"SIZEBITS = 1000, BLOOM_SZ = 125", "BloomFR : damaged row ZFLOWBLOOM_K2 blk=1 bits=1000"},
      {"MURMURCNT = 17", "BloomFR : damaged row ZFLOWBLOOM_K2 blk=1 bits=1024 hashes=17"},
      {"BLOOM_SZ = 64", "SQLITE3 E:[bloomfr/load/blobbytes/mismatch]"},
      {"BLOOM_OFFSET = 10", "BloomFR : failed ds_read ZFLOWBLOOM_K2_0000 off=10 sz=128"},
      {"SIZEBITS = 2048, BLOOM_SZ = 256", "BloomFR : failed ds_read ZFLOWBLOOM_K2_0000 off=0 sz=256"},
  };
  for (const auto& c : cases) {
    // Rolling back to the savepoint restores the row after each case, and the load after the loop
    // depends on that.
    store.Exec("SAVEPOINT damage");
    store.Exec(std::string("UPDATE ZFLOWBLOOM_K2 SET ") + c.change);
    BloomFR r;
    const std::string text = ThrownText<std::domain_error>([&] { r.Load(store.db(), "ZFLOWBLOOM_K2", 1, store.dir()); });
    EXPECT_TRUE(text.starts_with(c.error)) << c.change << ": " << text;
    EXPECT_TRUE(r.absent());
    sqlite3_exec(store.db(), "ROLLBACK TO damage; RELEASE damage", nullptr, nullptr, nullptr);
  }
  BloomFR r;
  r.Load(store.db(), "ZFLOWBLOOM_K2", 1, store.dir());
  EXPECT_TRUE(r.Test("k"));
}
