#pragma once
// Bloom filters of flow blocks: one per block and key kind, stored as a row of the kind's table
// ("ZFLOWBLOOM_K1", ...: BLK, SIZEBITS, MURMURCNT, BLOOM_URI, BLOOM_OFFSET, BLOOM_SZ) and the bit array
// appended to the blob file "<table>_%04X" of (block >> 12) in the layer directory. The filter is the
// counter groups' CBloomFRW (common/BloomFilter.h): the same seeds, hashes and bit order. A filter with 0
// bits and 0 hashes is absent: it stores nothing and answers "may hold" to every key. One thread each.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/BloomFilter.h"

// The filter with its bit array open for storing and loading.
class FlowBloomBits : public CBloomFRW {
 public:
  using CBloomFRW::CBloomFRW;
  uint8_t* bytes() { return m_bits.get(); }
  const uint8_t* bytes() const { return m_bits.get(); }
  size_t byte_count() const { return static_cast<size_t>(m_nbits) / 8; }
  // Bit of hash i for a key.
  using CBloomFBase::Index;
  // The shared seed table (kBloomSeeds), also the seeds of the bumpx buckets.
  static uint32_t Seed(int i) { return kSeeds[i]; }
  // Adds a key by its hashes under seeds 0..k-1, for callers that add one key to several filters.
  void AddHashes(const uint32_t* hashes) {
    for (int i = 0; i < m_k; ++i) {
      const uint32_t b = hashes[i] & m_mask;
      m_bits[b >> 3] |= static_cast<uint8_t>(1u << (b & 7));
    }
  }
};

class BloomFW {
 public:
  // Both 0: absent. Otherwise throws std::invalid_argument unless nbits is a power of two of at least 8 and
  // nhashes lies in 0..16.
  void Init(int nbits, int nhashes);
  // Throws what Init throws for these sizes, without allocating the filter.
  static void CheckSize(int nbits, int nhashes);
  void Add(const void* key, size_t length) {
    if (m_filter) m_filter->add(key, length);
  }
  void Add(std::string_view key) { Add(key.data(), key.size()); }
  // The same as Add for a key whose hashes under seeds 0..hash_count()-1 the caller has.
  void AddHashes(const uint32_t* hashes) {
    if (m_filter) m_filter->AddHashes(hashes);
  }
  int hash_count() const { return m_filter ? m_filter->k() : 0; }
  // Stores the filter as block `block`; nothing for an absent filter. Throws SqliteCheckRC's
  // std::domain_error ("bloomfw/prepare", "bloomfw/step", "bloomfw/finalize") and AppendFileBlob's errors. A
  // row that fails after its array was appended leaves the array unreferenced in the blob file.
  void Save(sqlite3* db, const std::string& table, int64_t block, const std::string& dir) const;

  // The key's bit numbers, each followed by a blank.
  std::string BitPositions(std::string_view key) const;
  void CountBits(uint64_t& set, uint64_t& clear) const;
  bool absent() const { return !m_filter; }
  const FlowBloomBits* filter() const { return m_filter.get(); }

 private:
  std::unique_ptr<FlowBloomBits> m_filter;
};

class BloomFR {
 public:
  // Reads block `block`'s filter; a block without a row gives the absent filter. A damaged row (bit count
  // not a power of two of at least 8, hash count outside 0..16, BLOOM_SZ other than bits / 8, a negative
  // offset) throws std::domain_error; so does a blob file shorter than the row says ("BloomFR : failed
  // ds_read <uri> off=<offset> sz=<size>"). A missing file throws the system error.
  void Load(sqlite3* db, const std::string& table, int64_t block, const std::string& dir);
  // False: the block certainly holds no such key.
  bool Test(const void* key, size_t length) const { return !m_filter || m_filter->maybe_present(key, length); }
  bool Test(std::string_view key) const { return Test(key.data(), key.size()); }
  bool absent() const { return !m_filter; }

 private:
  std::unique_ptr<FlowBloomBits> m_filter;
};

// "<table>_%04X" of (block >> 12).
std::string BloomBlobName(const std::string& table, int64_t block);
