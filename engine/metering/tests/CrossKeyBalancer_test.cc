/*
 * Drives the balancer that decides, one key and volume at a time, whether a backslash-separated
 * key is admitted. The hand-worked sequences fix the order of calls, since an admission uses up a
 * free or heavy place and a counted refusal still adds to the samples and volume that later calls
 * are judged by. A randomized run then repeats those rules in a model with exact sums. The
 * remaining tests cover the volume sketch, the depths read from SQLite and the hash function.
 */
#include "engine/metering/CrossKeyBalancer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "sdk/VeltorHash.h"
#include "common/sqlite3x.h"
#include "common/tests/support/TestSupport.h"

namespace {

// Sets the depths directly, without a database. A depth of 0 switches that level off, so a test
// can look at one level alone.
CCrossKeyBalancer Balancer(int d1, int d2) {
  CCrossKeyBalancer b;
  b.enabled = true;
  b.depth1 = d1;
  b.depth2 = d2;
  return b;
}

}  // namespace

TEST(CCrossKeyBalancer, FirstLevelAdmitsFreeThenHeavyContinuations) {
  CCrossKeyBalancer b = Balancer(2, 0);
  EXPECT_TRUE(b.Admit("A\\x", 5));
  EXPECT_TRUE(b.Admit("A\\y", 5));
  EXPECT_FALSE(b.Admit("A\\z", 100));  // one sample
  EXPECT_TRUE(b.Admit("A\\z", 100));   // two samples, volume 200, estimate 200
  EXPECT_FALSE(b.Admit("A\\w", 1));    // 2 x 1 < 201
  EXPECT_TRUE(b.Admit("A\\x", 0));     // admitted once, admitted until the next clear
  EXPECT_TRUE(b.Admit("B\\x", 0));     // another first part has its own free admissions
  EXPECT_TRUE(b.Admit("plain", 0));
  EXPECT_TRUE(b.Admit("A\\", 0));  // empty second part
  // Both free places of A are spent, and a volume of 0 cannot qualify as heavy.
  EXPECT_FALSE(b.Admit("A\\v", 0));
  // Clearing forgets admitted parts and used places: v and w take the two free places again, and u
  // finds none left.
  b.Clear();
  EXPECT_TRUE(b.Admit("A\\v", 0));
  EXPECT_TRUE(b.Admit("A\\w", 0));
  EXPECT_FALSE(b.Admit("A\\u", 0));
}

TEST(CCrossKeyBalancer, SecondLevelCountsPrefixesOfTwoParts) {
  CCrossKeyBalancer b = Balancer(0, 1);
  EXPECT_TRUE(b.Admit("A\\B\\x", 0));
  // Refused for its zero volume before it counts as a sample, so the 50 further down is the first
  // sample of this prefix.
  EXPECT_FALSE(b.Admit("A\\B\\y", 0));
  EXPECT_TRUE(b.Admit("A\\C\\y", 0));
  EXPECT_TRUE(b.Admit("A\\B", 0));  // one backslash: the second level does not apply
  EXPECT_TRUE(b.Admit("A\\B\\y", 50));    // samples 1 >= 1, 1 x 50 >= 50: heavy
  EXPECT_FALSE(b.Admit("A\\B\\z", 500));  // the one heavy admission is used
  CCrossKeyBalancer c = Balancer(0, 2);
  EXPECT_TRUE(c.Admit("A\\B\\x", 0));
  EXPECT_TRUE(c.Admit("A\\B\\y", 0));
  EXPECT_FALSE(c.Admit("A\\B\\z", 10));  // one sample of two
  EXPECT_TRUE(c.Admit("A\\B\\w", 90));   // samples 2, volume 100, 2 x 90 >= 100
}

TEST(CCrossKeyBalancer, SketchIsConservative) {
  CCrossKeyBalancer b;
  // The call returns the estimate after the addition, here 10 and then 10 + 5.
  EXPECT_EQ(b.SketchAdd(12345, 10), 10);
  EXPECT_EQ(b.SketchAdd(12345, 5), 15);
  EXPECT_EQ(b.SketchAdd(99999, 1), 1);
  b.Clear();
  EXPECT_EQ(b.SketchAdd(12345, 1), 1);
}

TEST(CCrossKeyBalancer, LoadsDepthsFromTheConfigurationDatabase) {
  veltor::test::TempDir dir;
  sqlite3x::sqlite3_connection db(dir / "config.sqdb");
  // Starts enabled with depths of 3, so the first load has to reset them, not just leave them
  // alone.
  CCrossKeyBalancer b = Balancer(3, 3);
  b.Load(db, "{A}");  // no table
  EXPECT_FALSE(b.enabled);
  EXPECT_EQ(b.depth1, 0);
  db.executenonquery("CREATE TABLE VELTOR_COUNTER_GROUP_CROSSKEYS (CounterGUID VARCHAR, ParentCounterGUID VARCHAR, "
                     "BalanceDepth1 INTEGER, BalanceDepth2 INTEGER)");
  db.executenonquery("INSERT INTO VELTOR_COUNTER_GROUP_CROSSKEYS VALUES ('{A}', '{P}', 4, 5)");
  db.executenonquery("INSERT INTO VELTOR_COUNTER_GROUP_CROSSKEYS VALUES ('{A}', '{P}', 2, 7)");
  db.executenonquery("INSERT INTO VELTOR_COUNTER_GROUP_CROSSKEYS VALUES ('{B}\" OR 1=1 --', '{P}', 9, 9)");
  b.Load(db, "{A}");
  EXPECT_TRUE(b.enabled);
  EXPECT_EQ(b.depth1, 2);  // the last row wins
  EXPECT_EQ(b.depth2, 7);
  // A GUID without a row switches off what the previous load had enabled.
  b.Load(db, "{C}");
  EXPECT_FALSE(b.enabled);
  b.Load(db, "{C}\" OR 1=1 --");  // a text is compared, never run
  EXPECT_FALSE(b.enabled);
}

// Against a model that keeps the exact accumulated volume of every candidate instead of the sketch: with
// few distinct keys the sketch has no collisions, so admissions must agree one by one.
TEST(CCrossKeyBalancer, AgreesWithExactVolumesOnRandomTraffic) {
  // Counters of one first part or one two-part prefix. Samples and volume grow only once the free
  // places are gone; the admitted set serves the first level alone.
  struct Entry {
    int free = 0, heavy = 0, samples = 0;
    int64_t volume = 0;
    std::set<std::string> admitted;
  };
  std::mt19937 rng(31337);
  for (int round = 0; round < 20; ++round) {
    const int d1 = static_cast<int>(rng() % 4);
    const int d2 = static_cast<int>(rng() % 4);
    CCrossKeyBalancer b = Balancer(d1, d2);
    std::map<std::string, Entry> first, prefix;
    std::map<std::string, int64_t> pairVolume, keyVolume;
    auto model = [&](const std::string& key, int64_t volume) {
      const size_t s1 = key.find('\\');
      if (d1 > 0 && s1 != std::string::npos) {
        const size_t s2 = key.find('\\', s1 + 1);
        // The second part ends at the next backslash or at the end of the key: "a1\b2\c3" gives
        // "b2", "a1\c3" gives "c3".
        const std::string second = key.substr(s1 + 1, s2 == std::string::npos ? std::string::npos : s2 - s1 - 1);
        if (!second.empty()) {
          Entry& e = first[key.substr(0, s1)];
          if (!e.admitted.count(second)) {
            if (e.free < d1) {
              ++e.free;
              e.admitted.insert(second);
            } else {
              if (volume <= 0) return false;
              e.volume += volume;
              ++e.samples;
              const int64_t est = pairVolume[key.substr(0, s1 + 1 + second.size())] += volume;
              // A candidate must hold at least 1/d1 of the contested volume: with d1 = 2 and a
              // volume of 300, an estimate of 150 passes and 149 fails. A refusal here keeps the
              // sample and volume already added.
              if (!(e.heavy < d1 && e.samples >= d1 && d1 * est >= e.volume)) return false;
              ++e.heavy;
              e.admitted.insert(second);
            }
          }
        }
      }
      if (d2 <= 0 || s1 == std::string::npos) return true;
      const size_t s2 = key.find('\\', s1 + 1);
      if (s2 == std::string::npos) return true;
      // Unlike the first level, this one remembers no admitted keys, so a repeated key needs
      // another place.
      Entry& e = prefix[key.substr(0, s2)];
      if (e.free < d2) {
        ++e.free;
        return true;
      }
      if (volume <= 0) return false;
      e.volume += volume;
      ++e.samples;
      const int64_t est = keyVolume[key] += volume;
      if (!(e.heavy < d2 && e.samples >= d2 && d2 * est >= e.volume)) return false;
      ++e.heavy;
      return true;
    };
    for (int i = 0; i < 3000; ++i) {
      std::string key = "a" + std::to_string(rng() % 3);
      if (rng() % 8 != 0) key += "\\b" + std::to_string(rng() % 6);
      if (rng() % 2 != 0) key += "\\c" + std::to_string(rng() % 6);
      const int64_t volume = static_cast<int64_t>(rng() % 5 == 0 ? 0 : rng() % 1000);
      // Both sides change state, so each runs once per update, and the test stops at the first
      // difference because later answers would depend on it.
      ASSERT_EQ(b.Admit(key, volume), model(key, volume)) << "round " << round << " update " << i << " " << key;
    }
  }
}

TEST(MurmurHash64A, ReferenceValues) {
  EXPECT_EQ(veltor::MurmurHash64A("", 0, 0), 0u);
  // Every tail length goes through its own branch and the seed enters first.
  std::set<uint64_t> seen;
  const std::string text = "0123456789abcdef";
  // Lengths 0 to 16 cover the tails of 0 to 7 bytes after the 8-byte blocks, and must give 17
  // different hashes.
  for (size_t n = 0; n <= text.size(); ++n) seen.insert(veltor::MurmurHash64A(text.data(), n, 0x737812));
  EXPECT_EQ(seen.size(), text.size() + 1);
  EXPECT_NE(veltor::MurmurHash64A("A", 1, 1), veltor::MurmurHash64A("A", 1, 2));
}
