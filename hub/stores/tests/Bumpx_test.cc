/*
 * Checks the bitmap index that leads from a key's hash bucket to the flow blocks holding the key.
 * The main tests write an index, then compare it with a second reading made here: ReadRow fetches
 * the block's table row, ReadStoredIndex follows it into the stored files, and DecodeEwah expands
 * each bitmap. The expected sets come from hashing the same keys in the test itself, so writer and
 * reader cannot agree on a shared mistake. Further tests cover missing bitmap files, files shared
 * by several blocks, damaged rows and the printed listing.
 */
#include "hub/stores/Bumpx.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/VeltorHash.h"
#include "common/tests/support/TestSupport.h"
#include "hub/stores/FlowBloom.h"
#include "hub/stores/tests/support/FlowStoreFixture.h"

using veltor::test::FlowStoreDir;
using veltor::test::ThrownText;

namespace {

// EWAH decoding as the format describes it, apart from BumpxBitmap: marker bit 0 the fill, bits 1-16 the
// clean-word run, bits 17-31 the literal words after it.
std::vector<uint64_t> DecodeEwah(const std::vector<uint32_t>& words) {
  std::vector<uint64_t> out;
  uint64_t base = 0;
  size_t i = 0;
  while (i < words.size()) {
    const uint32_t marker = words[i++];
    // Sixteen bits count at most 65535 clean words, or 2097120 positions; a longer run continues
    // in the next marker.
    const uint64_t run = (marker >> 1) & 0xFFFF;
    const uint32_t literals = marker >> 17;
    // A run of zeros yields no positions; it only moves base forward.
    if (marker & 1)
      for (uint64_t b = 0; b < run * 32; ++b) out.push_back(base + b);
    base += run * 32;
    // The bounds-checked at() throws when a marker promises more literal words than follow it, so
    // a truncated bitmap fails the test instead of being read past its end.
    for (uint32_t l = 0; l < literals; ++l, ++i, base += 32)
      for (int bit = 0; bit < 32; ++bit)
        if (words.at(i) >> bit & 1) out.push_back(base + bit);
  }
  return out;
}

std::vector<uint64_t> Positions(const BumpxBitmap& b) {
  std::vector<uint64_t> p;
  b.Positions(p);
  return p;
}

std::string FileBytes(const FlowStoreDir& store, const std::string& name, uint64_t offset, uint64_t size) {
  const std::string all = veltor::test::ReadFile(store.path(name));
  // substr alone would quietly return fewer bytes when the file ends inside the range.
  if (offset + size > all.size()) throw std::runtime_error("short file " + name);
  return all.substr(offset, size);
}

// One block's row in an index table: its flow block range, the hash seed and bucket count, then
// the compression, file, position and size of the two stored pieces, the offsets table and the
// bitmap area.
struct Row {
  uint64_t from, to;
  int seedIndex, buckets, offsetCompress;
  std::string offsetUri;
  uint64_t offsetAt, offsetSize;
  int bumpxCompress;
  std::string bumpxUri;
  uint64_t bumpxAt, bumpxSize;
};

Row ReadRow(const FlowStoreDir& store, const std::string& table, int block) {
  std::istringstream in(store.Query("SELECT FBLK_FROM, FBLK_TO, MURMURID, BUCKETCNT, OFFSET_COMPRESS, OFFSET_URI, "
                                    "OFFSET_OFFSET, OFFSET_SZ, BUMPX_COMPRESS, BUMPX_URI, BUMPX_OFFSET, BUMPX_SZ FROM " +
                                    table + " WHERE BLK=" + std::to_string(block)));
  Row r{};
  std::string field;
  std::vector<std::string> f;
  while (std::getline(in, field, '|')) f.push_back(field);
  // Query joins columns with '|' and ends a row with a newline, so a missing row gives too few
  // fields and two rows give 23. The newline left on the last field does no harm, as stoull stops
  // there.
  if (f.size() != 12) throw std::runtime_error("no row " + table);
  r = {std::stoull(f[0]), std::stoull(f[1]), std::stoi(f[2]),  std::stoi(f[3]),   std::stoi(f[4]),    f[5],
       std::stoull(f[6]), std::stoull(f[7]), std::stoi(f[8]), f[9], std::stoull(f[10]), std::stoull(f[11])};
  return r;
}

// Every bucket's flow blocks, read from the stored files alone.
std::map<uint32_t, std::vector<uint64_t>> ReadStoredIndex(const FlowStoreDir& store, const Row& r) {
  const std::string stored = FileBytes(store, r.offsetUri, r.offsetAt, r.offsetSize);
  // One signed 32-bit entry per bucket: where its bitmap starts within the row's bitmap area, or
  // -1 for a bucket without one.
  std::vector<int32_t> offsets(r.buckets);
  if (r.offsetCompress == 1) {
    // The decompressed table must fill exactly four bytes per bucket; a shorter result means that
    // entries are missing.
    EXPECT_EQ(LZ4_decompress_safe(stored.data(), reinterpret_cast<char*>(offsets.data()), int(stored.size()),
                                  r.buckets * 4),
              r.buckets * 4);
  } else {
    EXPECT_EQ(stored.size(), size_t(r.buckets) * 4);
    memcpy(offsets.data(), stored.data(), stored.size());
  }
  const std::string area = FileBytes(store, r.bumpxUri, r.bumpxAt, r.bumpxSize);
  std::map<uint32_t, std::vector<uint64_t>> index;
  for (int b = 0; b < r.buckets; ++b) {
    // Empty buckets get no map entry, so the map's size is the number of used buckets.
    if (offsets[b] == -1) continue;
    // Each bitmap is stored as its length in bytes, then that many bytes of 32-bit words.
    uint32_t n;
    memcpy(&n, area.data() + offsets[b], 4);
    std::vector<uint32_t> words(n / 4);
    memcpy(words.data(), area.data() + offsets[b] + 4, n);
    index[b] = DecodeEwah(words);
  }
  return index;
}

}  // namespace

TEST(Bumpx, BitmapWordsOfTheFormat) {
  BumpxBitmap sparse;
  for (uint64_t p : {5, 6, 40}) sparse.Set(p);
  // The marker has no clean run and two literals. The first literal covers positions 0 to 31,
  // where 0x60 sets bits 5 and 6; the second covers 32 to 63, where 0x100 sets bit 8, position 40.
  EXPECT_EQ(sparse.words(), (std::vector<uint32_t>{2u << 17, 0x60, 0x100}));
  EXPECT_EQ(Positions(sparse), (std::vector<uint64_t>{5, 6, 40}));

  BumpxBitmap full;
  for (uint64_t p = 0; p < 32; ++p) full.Set(p);
  // A literal whose 32 bits are all set turns into a clean word: fill bit 1, run length 1 and no
  // literals, together 3.
  EXPECT_EQ(full.words(), (std::vector<uint32_t>{1 | 1 << 1}));

  BumpxBitmap lower;
  lower.Set(40);
  lower.Set(7);
  // Positions must come in rising order; 7 after 40 is dropped without an error.
  EXPECT_EQ(Positions(lower), (std::vector<uint64_t>{40}));

  FlowStoreDir store;
  CBumpxW w(64, 5);
  for (uint64_t block : {40, 38, 7}) w.Add("k", block);  // lower blocks change no bit
  // The range keeps the first and the last block in the order added, not the lowest and highest,
  // so it runs from 40 to 7 here.
  EXPECT_EQ(w.first_flow_block(), 40u);
  EXPECT_EQ(w.last_flow_block(), 7u);
  w.Save(store.db(), "ZBUMPX_K1", 1, store.dir());
  EXPECT_EQ(store.Query("SELECT FBLK_FROM, FBLK_TO FROM ZBUMPX_K1"), "40|7\n");
  CBumpxRQ q(store.db(), "ZBUMPX_K1", 1, store.dir(), "k", 1);
  std::vector<uint64_t> c;
  q.CandidateBlocks(c);
  EXPECT_EQ(c, std::vector<uint64_t>{40});
  // Save ends the writer's life as a writer: block 41 would be in order, yet adding it throws.
  EXPECT_THROW(w.Add("k", 41), std::logic_error);
}

TEST(Bumpx, BitmapsOfRandomSetsDecodeIndependently) {
  // A fixed seed with plain remainders, no library distributions, gives the same sets on every
  // platform, so a failing round can be repeated.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 40; ++round) {
    BumpxBitmap b;
    std::vector<uint64_t> set;
    uint64_t p = rng() % 100;
    const int n = 1 + int(rng() % 3000);
    for (int i = 0; i < n; ++i) {
      set.push_back(p);
      b.Set(p);
      // Each case moves p up by at least 1, because the bitmap ignores a position below the ones
      // it has. The largest step, 65536 * 64 positions, spans 131072 words and so needs more than
      // one marker.
      switch (rng() % 6) {
        case 0: p += 1; break;                       // runs of ones become clean words of fill 1
        case 1: p += 1 + rng() % 40; break;
        case 2: p += 1 + rng() % 2000; break;
        case 3: p += 1 + rng() % (65536ull * 64); break;  // runs longer than one marker holds
        default: p += 1 + rng() % 4; break;
      }
    }
    ASSERT_EQ(DecodeEwah(b.words()), set) << "round " << round;
    ASSERT_EQ(Positions(b), set) << "round " << round;
    BumpxBitmap byWord;  // the writer's path: whole words at once
    for (size_t i = 0; i < set.size();) {
      // Gathers all positions of one 32-bit word before handing it over: 5, 6 and 40 become word 0
      // with 0x60 and word 1 with 0x100.
      const uint64_t word = set[i] / 32;
      uint32_t bits = 0;
      for (; i < set.size() && set[i] / 32 == word; ++i) bits |= 1u << (set[i] % 32);
      byWord.SetWord(word, bits);
    }
    // Compares the encoded words, not just the positions: setting bit by bit and word by word must
    // give the same encoding.
    ASSERT_EQ(byWord.words(), b.words()) << "round " << round;
  }
  BumpxBitmap dense;  // more literal words than one marker counts
  std::vector<uint64_t> set;
  // Every second bit set makes 40000 words of 0x55555555, none of them clean, while a marker's
  // 15-bit literal count ends at 32767.
  for (uint64_t q = 0; q < 32ull * 40000; q += 2) {
    dense.Set(q);
    set.push_back(q);
  }
  EXPECT_EQ(DecodeEwah(dense.words()), set);
}

TEST(Bumpx, StoredIndexMatchesAnIndependentReading) {
  constexpr int kBuckets = 1024, kSeedIndex = 5;
  constexpr uint32_t kSeed = 0x0e65def3;  // seed 5 of the shared table
  std::mt19937_64 rng(11);
  // Many keys (raw offsets table), few keys (compressed table), few keys that differ only in their length,
  // their trailing zero bytes, one middle byte, or past the 24 bytes a writer remembers of the keys it met.
  const std::string k(24, 'K');
  // The keys with zero bytes are built with an explicit length, since a plain C string would end
  // at the first zero and all three would be "ab".
  const std::vector<std::string> nearKeys = {
      "ab", std::string("ab\0", 3), std::string("ab\0\0", 4), "ba", k, k.substr(0, 11) + "x" + k.substr(12),
      k + "1", k + "2"};
  for (int kind = 0; kind < 3; ++kind) {
    FlowStoreDir store;
    CBumpxW w(kBuckets, kSeedIndex);
    std::map<uint32_t, std::set<uint64_t>> expected;
    std::vector<std::string> keys;
    const int nkeys = kind == 0 ? 20000 : 8;  // 8 of 1024 buckets: the 10-bucket sample finds 6 empty but for 1 in 10^8
    for (int i = 0; i < nkeys; ++i) keys.push_back("0A.00." + std::to_string(rng() % 100000));
    if (kind == 2) keys = nearKeys;
    uint64_t block = 1 + rng() % 10, last = 0;
    // The gap between blocks is 1 to 50, so blocks rise strictly and the bitmaps mix nearby bits
    // with skipped words.
    for (int b = 0; b < 500; ++b, block += 1 + rng() % 50) {
      last = block;
      for (int r = 0; r < 40; ++r) {
        const std::string& k = keys[rng() % keys.size()];
        w.Add(k, block);
        // The mask picks the bucket because kBuckets is a power of two. The set drops repeats of a
        // key within a block, and keys that share a bucket pool their blocks, just as the index
        // does.
        expected[veltor::MurmurHash2(k.data(), k.size(), kSeed) & (kBuckets - 1)].insert(block);
      }
    }
    w.Save(store.db(), "ZBUMPX_K1", 3, store.dir());
    const Row row = ReadRow(store, "ZBUMPX_K1", 3);
    EXPECT_EQ(row.seedIndex, kSeedIndex);
    EXPECT_EQ(row.buckets, kBuckets);
    // With at most 8 of 1024 entries in use, nearly all are -1 and the table is stored compressed;
    // the many keys of kind 0 leave too few empty buckets for that.
    EXPECT_EQ(row.offsetCompress, kind == 0 ? 0 : 1);
    EXPECT_EQ(row.bumpxCompress, 1);
    EXPECT_EQ(row.from, w.first_flow_block());
    EXPECT_EQ(row.to, last);
    EXPECT_EQ(row.offsetUri, "ZBUMPX_K1_OFFSET_0000");
    EXPECT_EQ(row.bumpxUri, "ZBUMPX_K1_BX_0000");

    const auto stored = ReadStoredIndex(store, row);
    // Equal sizes rule out extra buckets in the files; the loop below then finds missing or wrong
    // ones.
    ASSERT_EQ(stored.size(), expected.size());
    for (const auto& [bucket, blocks] : expected)
      EXPECT_EQ(stored.at(bucket), std::vector<uint64_t>(blocks.begin(), blocks.end())) << bucket;

    for (size_t i = 0; i < 20 && i < keys.size(); ++i) {
      const std::string& k = keys[i];
      CBumpxRQ q(store.db(), "ZBUMPX_K1", 3, store.dir(), k.data(), k.size());
      // The leftover 999 checks that CandidateBlocks replaces the vector's content instead of
      // appending to it.
      std::vector<uint64_t> candidates{999};
      q.CandidateBlocks(candidates);
      // The answer is the whole bucket's block list, so it may name blocks that hold only another
      // key of the same bucket.
      const auto& want = expected.at(veltor::MurmurHash2(k.data(), k.size(), kSeed) & (kBuckets - 1));
      EXPECT_EQ(candidates, std::vector<uint64_t>(want.begin(), want.end()));
    }
    CBumpxR r(store.db(), "ZBUMPX_K1", 3, store.dir());
    uint64_t used = 0, empty = 0;
    r.CountBuckets(used, empty);
    EXPECT_EQ(used, expected.size());
    EXPECT_EQ(used + empty, uint64_t(kBuckets));
  }
}

// A key's hash shared by writers of one seed, with a writer of another seed between them (the shared hash
// must not be the other seed's) and bucket counts that differ: each writer stores what its own hash gives.
TEST(Bumpx, WritersSharingAKeysHashStoreWhatTheirOwnHashGives) {
  struct Writer {
    int buckets, seedIndex;
    const char* table;
  };
  // The first and last writer share seed 5 but mask the hash differently: low bits 0x2C5 give
  // bucket 709 of 1024 and 69 of 128. The seed 8 writer stands between them in the order of
  // adding.
  const Writer kinds[] = {{1024, 5, "ZBUMPX_K1"}, {4096, 8, "ZBUMPX_SHADOW0_K1"}, {128, 5, "ZBUMPX_INTF"}};
  FlowStoreDir store;
  std::vector<std::unique_ptr<CBumpxW>> writers;
  for (const Writer& k : kinds) writers.push_back(std::make_unique<CBumpxW>(k.buckets, k.seedIndex));
  std::vector<std::map<uint32_t, std::set<uint64_t>>> expected(writers.size());
  std::mt19937_64 rng(5);
  for (uint64_t block = 1; block <= 40; ++block)
    for (int r = 0; r < 30; ++r) {
      const std::string text = "0A.01." + std::to_string(rng() % 200);
      // One key object goes to all writers in turn, so whatever hash it keeps from one writer is
      // there when the next one asks.
      CBumpxKey key(text);
      for (size_t w = 0; w < writers.size(); ++w) {
        writers[w]->Add(key, block);
        const std::string_view k = key.key();
        expected[w][veltor::MurmurHash2(k.data(), k.size(), FlowBloomBits::Seed(kinds[w].seedIndex)) &
                    (kinds[w].buckets - 1)]
            .insert(block);
      }
    }
  for (size_t w = 0; w < writers.size(); ++w) {
    writers[w]->Save(store.db(), kinds[w].table, 1, store.dir());
    const auto stored = ReadStoredIndex(store, ReadRow(store, kinds[w].table, 1));
    ASSERT_EQ(stored.size(), expected[w].size()) << kinds[w].table;
    for (const auto& [bucket, blocks] : expected[w])
      EXPECT_EQ(stored.at(bucket), std::vector<uint64_t>(blocks.begin(), blocks.end())) << kinds[w].table;
  }
}

TEST(Bumpx, EmptyBucketNeedsNoBitmapFile) {
  FlowStoreDir store;
  CBumpxW w(1 << 16, 5);
  w.Add("only-key", 1);
  w.Save(store.db(), "ZBUMPX_K2", 0, store.dir());
  // Without the bitmap file a lookup can succeed only if the offsets table alone tells it that the
  // bucket is empty.
  std::remove(store.path("ZBUMPX_K2_BX_0000").c_str());
  for (int i = 0; i < 50; ++i) {
    const std::string k = "absent-" + std::to_string(i);
    // A key that falls into the one used bucket would need the removed file, so it is left out.
    if (w.Bucket(k.data(), k.size()) == w.Bucket("only-key", 8)) continue;
    CBumpxRQ q(store.db(), "ZBUMPX_K2", 0, store.dir(), k.data(), k.size());
    std::vector<uint64_t> c;
    q.CandidateBlocks(c);
    EXPECT_TRUE(c.empty());
  }
}

TEST(Bumpx, EightBlocksShareTheirIndexFiles) {
  FlowStoreDir store;
  // Nine blocks, one more than a file set takes: block / 8 gives 0000 for blocks 0 to 7 and 0001
  // for block 8.
  for (int block = 0; block <= 8; ++block) {
    CBumpxW w(64, 5);
    w.Add("k", 10 + block);
    w.Save(store.db(), "ZBUMPX_K1", block, store.dir());
  }
  EXPECT_EQ(store.Query("SELECT DISTINCT OFFSET_URI, BUMPX_URI FROM ZBUMPX_K1 ORDER BY BLK"),
            "ZBUMPX_K1_OFFSET_0000|ZBUMPX_K1_BX_0000\nZBUMPX_K1_OFFSET_0001|ZBUMPX_K1_BX_0001\n");
  // Block 7 is the last in the shared files, so its row's offsets matter: reading from the start
  // of the files would give block 0's answer, 10, not 17.
  CBumpxRQ q(store.db(), "ZBUMPX_K1", 7, store.dir(), "k", 1);
  std::vector<uint64_t> c;
  q.CandidateBlocks(c);
  EXPECT_EQ(c, std::vector<uint64_t>{17});
}

TEST(Bumpx, DamagedRowsAreRefused) {
  FlowStoreDir store;
  CBumpxW w(256, 5);
  for (int i = 0; i < 2000; ++i) w.Add("key" + std::to_string(i), 1 + i);  // every bucket used: a raw table
  w.Save(store.db(), "ZBUMPX_PROT", 1, store.dir());
  // The cases below count on a raw table of 256 * 4 = 1024 bytes. That is why 512 buckets or a
  // size of 1000 contradict the row, and why a read of 1024 bytes at offset 100 runs past the
  // file's end.
  ASSERT_EQ(store.Query("SELECT OFFSET_COMPRESS FROM ZBUMPX_PROT"), "0\n");
  const struct {
    const char* change;
    const char* error;
  } cases[] = {
      {"MURMURID = 16", "BumpxR : damaged row ZBUMPX_PROT blk=1 MURMURID=16"},
      {"MURMURID = -1", "BumpxR : damaged row ZBUMPX_PROT blk=1 MURMURID=-1"},
      {"BUCKETCNT = 300", "BumpxR : damaged row ZBUMPX_PROT blk=1 BUCKETCNT=300"},
      {"BUCKETCNT = 512", "BumpxR : damaged row ZBUMPX_PROT blk=1 OFFSET_COMPRESS=0"},
      {"OFFSET_SZ = 1000", "BumpxR : damaged row ZBUMPX_PROT blk=1 OFFSET_COMPRESS=0"},
      {"OFFSET_OFFSET = 100", "BumpxR : failed ds_read ZBUMPX_PROT_OFFSET_0000 off=100 sz=1024"},
      {"OFFSET_COMPRESS = 1", "BumpxR : damaged row ZBUMPX_PROT blk=1 offsets table does not decompress"},
      {"BUMPX_SZ = 8", "BumpxRQ : damaged row ZBUMPX_PROT blk=1"},
      {"BUMPX_OFFSET = 100000", "BumpxRQ : failed ds_read 4 byte header ZBUMPX_PROT_BX_0000"},
      {"BLK = 2", "BumpxR : failed block number (not found) 1"},
  };
  for (const auto& c : cases) {
    // Each change is made in a transaction and rolled back after the check, so every case starts
    // from the intact row.
    store.Exec("BEGIN");
    store.Exec(std::string("UPDATE ZBUMPX_PROT SET ") + c.change);
    std::string text = "(no exception)";
    // Damage to the bitmap area may show only for keys whose bitmap it touches, so keys are tried
    // until one throws. Constructing the reader is enough; no query is made.
    for (int i = 0; i < 200 && text == "(no exception)"; ++i) {
      const std::string k = "key" + std::to_string(i);
      text = ThrownText<std::domain_error>(
          [&] { CBumpxRQ(store.db(), "ZBUMPX_PROT", 1, store.dir(), k.data(), k.size()); });
    }
    // The expected text is a prefix, so a message may carry more detail; the "(no exception)" text
    // matches no case and fails it.
    EXPECT_TRUE(text.starts_with(c.error)) << c.change << ": " << text;
    sqlite3_exec(store.db(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

TEST(Bumpx, PrintListsRunsAndUsedBuckets) {
  FlowStoreDir store;
  CBumpxW w(8, 0);
  w.Add("a", 1);
  w.Save(store.db(), "ZBUMPX_GEN1", 1, store.dir());
  CBumpxR r(store.db(), "ZBUMPX_GEN1", 1, store.dir());
  testing::internal::CaptureStdout();
  r.Print();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Size of offsets table   : 32 bytes  8 items\n"), std::string::npos) << out;
  // Taken from the writer's own hash, so the expected line does not depend on knowing where "a"
  // falls.
  const uint32_t used = w.Bucket("a", 1);
  char line[80];
  snprintf(line, sizeof line, "%08X                              %-8u 0x%08x \n", used, 0u, 0u);
  EXPECT_NE(out.find(line), std::string::npos) << out;
  // Eight buckets are numbered 0 to 7, so a run reaching the end of the table closes with
  // 00000007.
  EXPECT_NE(out.find(" - 00000007     "), std::string::npos) << out;
}
