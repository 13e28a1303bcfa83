#pragma once
// The bumpx index: for one key kind and one run of flow blocks (a bumpx block), keys are hashed into
// buckets and each bucket keeps an EWAH bitmap of the flow blocks in which its keys occur. Stored per kind in
// a table ("ZBUMPX_K1", ...: BLK, FBLK_FROM, FBLK_TO, MURMURID, BUCKETCNT, OFFSET_COMPRESS, OFFSET_URI,
// OFFSET_OFFSET, OFFSET_SZ, BUMPX_COMPRESS, BUMPX_URI, BUMPX_OFFSET, BUMPX_SZ), with the offsets table
// (nbuckets i32, -1 for an empty bucket, raw or one LZ4 block) appended to "<table>_OFFSET_%04X" and the
// bitmap area (per used bucket: u32 byte count, EWAH words) to "<table>_BX_%04X", both of (block >> 3).
// Writers and readers belong to one thread each.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hub/stores/RecentKeys.h"
#include "sdk/VeltorHash.h"

// A 32-bit EWAH bitmap. Marker word: bit 0 fill bit, bits 1..16 run length R of clean words, bits 17..31
// count L of literal words that follow it. The first word is always a marker.
class BumpxBitmap {
 public:
  BumpxBitmap() = default;
  // A bitmap read from a store; its words are not checked beyond what Positions needs.
  explicit BumpxBitmap(std::vector<uint32_t> words) : m_words(std::move(words)) {
    if (m_words.empty()) m_words.push_back(0);
  }

  // Sets position p; positions must come in increasing order (one below the covered count is ignored).
  void Set(uint64_t p);
  void AddEmptyWords(bool fill, uint64_t count);
  // The same words as Set of each bit of `bits` in order: the 32 positions of word `word` at once. Words
  // must come in increasing order, after the last word Set reached.
  void SetWord(uint64_t word, uint32_t bits);
  // Replaces `out` with the set positions, ascending. Stops at the end of the words of a damaged bitmap.
  void Positions(std::vector<uint64_t>& out) const;

  void Clear() {
    m_words.assign(1, 0);
    m_covered = 0;
    m_lastMarker = 0;
  }
  const std::vector<uint32_t>& words() const { return m_words; }
  uint64_t covered() const { return m_covered; }

 private:
  void AddLiteral(uint32_t word);
  void AddCleanOne();

  std::vector<uint32_t> m_words{0};
  uint64_t m_covered = 0;
  uint64_t m_lastMarker = 0;
};

class CBumpx {
 public:
  CBumpx() = default;
  // Throws std::invalid_argument unless nbuckets is 0 or a power of two and seedIndex lies in 0..15.
  CBumpx(int nbuckets, int seedIndex);
  virtual ~CBumpx() = default;

  int nbuckets() const { return m_nbuckets; }
  int seed_index() const { return m_seedIndex; }
  uint32_t Bucket(const void* key, size_t length) const;

 protected:
  // The checks and fields of the constructor.
  void Setup(int nbuckets, int seedIndex);

  int m_nbuckets = 0;
  uint32_t m_seed = 0;
  int m_mask = 0;
  int m_seedIndex = 0;
};

// A key offered to several bumpx writers of one seed: its hash is computed at the first of them that needs
// it (a writer that met the key lately needs none) and shared by the others.
class CBumpxKey {
 public:
  explicit CBumpxKey(std::string_view key) : m_key(key) {}
  explicit CBumpxKey(std::string&&) = delete;  // the key is viewed, not kept: it must outlive this
  std::string_view key() const { return m_key; }
  uint32_t Hash(uint32_t seed) {
    if (!m_hashed || seed != m_seed) {
      m_hash = veltor::MurmurHash2(m_key.data(), m_key.size(), seed);
      m_seed = seed;
      m_hashed = true;
    }
    return m_hash;
  }

 private:
  std::string_view m_key;
  uint32_t m_seed = 0;
  uint32_t m_hash = 0;
  bool m_hashed = false;
};

class CBumpxW : public CBumpx {
 public:
  CBumpxW(int nbuckets, int seedIndex);
  ~CBumpxW() override;

  // Records that the key occurs in flow block `flowBlock` (below 2^37); flow blocks come in increasing order.
  // Throws std::logic_error after Save and std::out_of_range for a larger block number.
  void Add(const void* key, size_t length, uint64_t flowBlock);
  void Add(std::string_view key, uint64_t flowBlock) { Add(key.data(), key.size(), flowBlock); }
  // The same as Add of key.key(), with the hash `key` holds for this writer's seed (made there when it holds
  // another seed's or none).
  void Add(CBumpxKey& key, uint64_t flowBlock);
  // Writes the offsets table, the bitmap area and the row of bumpx block `block`; nothing when nbuckets is 0.
  // Throws SqliteCheckRC's std::domain_error and AppendFileBlob's errors.
  void Save(sqlite3* db, const std::string& table, int64_t block, const std::string& dir);

  uint64_t first_flow_block() const { return m_firstBlock; }
  uint64_t last_flow_block() const { return m_lastBlock; }
  // The bytes the writer holds: they grow with the keys added, not with the bucket count.
  size_t HeldBytes() const {
    return sizeof(*this) + m_dense.capacity() * sizeof(Pending) + m_sparse.capacity() * sizeof(Slot) +
           m_words.capacity() * sizeof(Word);
  }

 private:
  // The last 32-block word of a bucket stays here until a later word starts, so that most adds touch one
  // small slot instead of the bucket's bitmap.
  struct Pending {
    uint32_t word = 0;
    uint32_t bits = 0;  // 0: the bucket has no key yet
  };
  // A bucket's pending word in the open-addressed table that holds them while few buckets are in use: a
  // writer of a few flows costs a few slots, not a slot per bucket.
  struct Slot {
    uint32_t bucket = 0;
    Pending pending;  // bits 0: the slot is free
  };
  Pending& PendingOf(uint32_t bucket);
  const Pending* PendingSlotHint(uint32_t bucket) const;
  void GrowSparse();
  void Apply(uint32_t bucket, uint64_t flowBlock);
  // Add with the key's bucket from `bucketOf()`, called only when the key was not met lately.
  template <class BucketOf>
  void AddWith(const void* key, size_t length, uint64_t flowBlock, BucketOf bucketOf);
  void Drain();

  // Adds wait here a few steps while their bucket's slot is fetched, so that the cache misses of
  // consecutive adds overlap; they are applied in order.
  static constexpr uint32_t kLag = 16;
  struct Deferred {
    uint32_t bucket;
    uint64_t flowBlock;
  };
  Deferred m_ring[kLag] = {};
  // The keys added lately for m_recentBlock.
  CRecentKeys m_recent;
  uint64_t m_recentBlock = ~uint64_t{0};
  uint32_t m_ringHead = 0;
  uint32_t m_ringCount = 0;

  // Finished words of all buckets in the order they were finished; Save groups them by bucket. Appending
  // here costs no cache miss, where a bitmap per bucket would cost several.
  struct Word {
    uint32_t bucket;
    uint32_t word;
    uint32_t bits;
  };

  // One of the two: the table while in use buckets are few, then the array by bucket once the table would
  // take more room than it.
  std::vector<Slot> m_sparse;
  std::vector<Pending> m_dense;
  std::vector<Word> m_words;
  bool m_saved = false;
  uint64_t m_firstBlock = 0;
  uint64_t m_lastBlock = 0;
  uint64_t m_inUse = 0;
};

// The bucket directory of one stored bumpx block. Throws std::domain_error "BumpxR : failed block number (not
// found) <n>" for a block without a row, "BumpxR : failed ds_read <uri> off=<o> sz=<s>" for a short offsets
// table, and "BumpxR : damaged row ..." for a MURMURID outside 0..15, a BUCKETCNT that is not a power of two,
// or an offsets table whose size does not give nbuckets entries.
class CBumpxR : public CBumpx {
 public:
  CBumpxR(sqlite3* db, const std::string& table, int64_t block, const std::string& dir);

  // The offsets table on standard output.
  void Print() const;
  void CountBuckets(uint64_t& used, uint64_t& empty) const;
  const std::vector<int32_t>& offsets() const { return m_offsets; }

 protected:
  std::vector<int32_t> m_offsets;
  uint64_t m_decompressedSize = 0;
};

// The bitmap of one key's bucket. Besides CBumpxR's errors it throws "BumpxRQ : failed ds_read 4 byte header
// ..." and "BumpxRQ : failed ds_read bitmap body ..." for short reads, and "BumpxRQ : damaged bitmap ..."
// for a record that does not lie inside the block's bitmap area.
class CBumpxRQ : public CBumpxR {
 public:
  CBumpxRQ(sqlite3* db, const std::string& table, int64_t block, const std::string& dir, const void* key,
           size_t length);

  // Replaces `out` with the flow blocks set in the key's bucket, ascending: a superset of the key's own.
  void CandidateBlocks(std::vector<uint64_t>& out) const { m_bitmap.Positions(out); }

 private:
  BumpxBitmap m_bitmap;
  uint32_t m_hash = 0;
};

// Whether more than 5 of 10 entries chosen at random are -1: the offsets table is then stored compressed.
bool BumpxSparseEstimate(const int32_t* offsets, int nbuckets);

// "<table>_OFFSET_%04X" and "<table>_BX_%04X" of (block >> 3).
std::string BumpxOffsetFileName(const std::string& table, int64_t block);
std::string BumpxBitmapFileName(const std::string& table, int64_t block);
