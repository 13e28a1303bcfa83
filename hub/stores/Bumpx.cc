/*
 * Keeps, for each hash bucket of keys, a run-length compressed bitmap of the flow blocks in which
 * those keys occur. CBumpxW collects additions in memory, passing them through a short delay ring
 * into one pending word per bucket; Save sorts the finished words by bucket, appends an offsets
 * table and a bitmap area to files and records their places in a database row. CBumpxR loads and
 * checks the offsets table, and CBumpxRQ goes on to read the bitmap of one key's bucket. Flow
 * blocks have to be added in rising order, and nothing can be added after Save.
 */
#include "hub/stores/Bumpx.h"

#include <lz4.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>

#include "sdk/VeltorHash.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "hub/stores/FlowBloom.h"
#include "hub/stores/StoreFiles.h"

namespace {

// Both limits follow from the marker layout: bit 0 is the fill value, bits 1 to 16 count the clean
// words, and bits 17 to 31 count the literal words after the marker. Three words of ones with two
// literals give 1 | 3 << 1 | 2 << 17 = 0x40007.
constexpr uint32_t kMaxRun = 65535;
constexpr uint32_t kMaxLiterals = 32767;

uint32_t Fill(uint32_t m) { return m & 1; }
uint32_t Run(uint32_t m) { return (m >> 1) & 0xFFFF; }
uint32_t Literals(uint32_t m) { return m >> 17; }
uint32_t WithRun(uint32_t m, uint32_t r) { return (m & ~(0xFFFFu << 1)) | (r << 1); }
uint32_t WithLiterals(uint32_t m, uint32_t l) { return (m & 0x1FFFF) | (l << 17); }
uint32_t Marker(uint32_t fill, uint32_t run) { return fill | (run << 1); }

// Eight consecutive blocks share a file, since the low three bits are shifted out: blocks 16 to 23
// all give the number 0002.
std::string FileName(const std::string& table, const char* infix, int64_t block) {
  char suffix[32];
  snprintf(suffix, sizeof suffix, "%s%04X", infix, static_cast<unsigned>(block >> 3));
  return table + suffix;
}

[[noreturn]] void Damaged(const std::string& who, const std::string& table, int64_t block, const std::string& what) {
  throw std::domain_error(who + " : damaged row " + table + " blk=" + std::to_string(block) + " " + what);
}

}  // namespace

// ---- BumpxBitmap

void BumpxBitmap::AddLiteral(uint32_t word) {
  if (Literals(m_words[m_lastMarker]) == kMaxLiterals) {
    m_words.push_back(0);
    m_lastMarker = m_words.size() - 1;
  }
  uint32_t& marker = m_words[m_lastMarker];
  marker = WithLiterals(marker, Literals(marker) + 1);
  m_words.push_back(word);
}

// A run comes before its marker's literals, so a marker can take another word of ones only while
// it has no literals and its run is empty, or is of ones with room left.
void BumpxBitmap::AddCleanOne() {
  uint32_t& marker = m_words[m_lastMarker];
  if (Literals(marker) == 0 && Run(marker) == 0) {
    marker = Marker(1, 1);
  } else if (Literals(marker) == 0 && Fill(marker) == 1 && Run(marker) < kMaxRun) {
    marker = WithRun(marker, Run(marker) + 1);
  } else {
    m_words.push_back(Marker(1, 1));
    m_lastMarker = m_words.size() - 1;
  }
}

// Runs longer than a marker can hold are split: 70000 words on a blank marker become 65535 there
// and 4465 in a second one.
void BumpxBitmap::AddEmptyWords(bool fill, uint64_t count) {
  if (count == 0) return;
  const uint32_t v = fill ? 1 : 0;
  const uint32_t last = m_words[m_lastMarker];
  if (Literals(last) > 0 || (Fill(last) != v && Run(last) != 0)) {
    m_words.push_back(0);
    m_lastMarker = m_words.size() - 1;
  }
  uint32_t& marker = m_words[m_lastMarker];
  const uint64_t take = std::min<uint64_t>(count, kMaxRun - Run(marker));
  marker = WithRun((marker & ~1u) | v, Run(marker) + static_cast<uint32_t>(take));
  uint64_t rest = count - take;
  for (; rest >= kMaxRun; rest -= kMaxRun) {
    m_words.push_back(Marker(v, kMaxRun));
    m_lastMarker = m_words.size() - 1;
  }
  if (rest > 0) {
    m_words.push_back(Marker(v, static_cast<uint32_t>(rest)));
    m_lastMarker = m_words.size() - 1;
  }
}

// Positions must arrive in rising order. m_covered is one past the last one set, and anything
// below it is ignored, so a repeat changes nothing and a late lower position is lost.
void BumpxBitmap::Set(uint64_t p) {
  if (p < m_covered) return;
  // With only position 0 set, m_covered is 1 and one word exists. Setting 100 needs 132 / 32 = 4
  // words, so two empty words are added and then a literal with bit 4.
  const uint64_t wordsBefore = (m_covered + 31) / 32;
  const uint64_t wordsNeeded = (p + 32) / 32;
  m_covered = p + 1;
  const uint32_t bit = 1u << (p % 32);
  if (wordsNeeded > wordsBefore) {
    if (wordsNeeded - wordsBefore - 1 > 0) AddEmptyWords(false, wordsNeeded - wordsBefore - 1);
    AddLiteral(bit);
    return;
  }
  uint32_t& marker = m_words[m_lastMarker];
  if (Literals(marker) == 0) {
    // The last word is the last clean word of the marker's run: it becomes a literal.
    if (Run(marker) > 0) marker = WithRun(marker, Run(marker) - 1);
    AddLiteral(bit);
    return;
  }
  uint32_t& word = m_words.back();
  word |= bit;
  // A literal that fills up is taken back and counted as a clean word of ones instead, which keeps
  // long stretches of set positions short.
  if (word == 0xFFFFFFFFu) {
    m_words.pop_back();
    uint32_t& m = m_words[m_lastMarker];
    m = WithLiterals(m, Literals(m) - 1);
    AddCleanOne();
  }
}

void BumpxBitmap::SetWord(uint64_t word, uint32_t bits) {
  if (bits == 0) return;
  const uint64_t wordsBefore = (m_covered + 31) / 32;
  // The word has already been started, so its bits go in one by one, lowest first, and Set drops
  // those below m_covered.
  if (word < wordsBefore) {
    for (uint32_t b = bits; b != 0; b &= b - 1) Set(word * 32 + std::countr_zero(b));
    return;
  }
  if (word > wordsBefore) AddEmptyWords(false, word - wordsBefore);
  // One past the highest set bit: word 2 with bits 0x5 gives 64 + 3 = 67.
  m_covered = word * 32 + (32 - std::countl_zero(bits));
  // A full word would have become a clean word of ones as its last bit was set.
  if (bits == 0xFFFFFFFFu)
    AddCleanOne();
  else
    AddLiteral(bits);
}

// Rebuilds the positions in rising order from the markers alone. A marker with two zero words and
// one literal 0x5 yields 64 and 66.
void BumpxBitmap::Positions(std::vector<uint64_t>& out) const {
  out.clear();
  uint64_t pos = 0;
  const size_t n = m_words.size();
  for (size_t i = 0; i < n;) {
    const uint32_t marker = m_words[i];
    const uint64_t runBits = uint64_t{Run(marker)} * 32;
    if (Fill(marker))
      for (uint64_t k = 0; k < runBits; ++k) out.push_back(pos + k);
    pos += runBits;
    const size_t literals = Literals(marker);
    for (size_t k = 1; k <= literals; ++k) {
      // A bitmap read from a file may claim more literals than it has words; decoding then ends
      // without reading past the vector.
      if (i + k >= n) return;
      for (uint32_t w = m_words[i + k]; w != 0; w &= w - 1) out.push_back(pos + std::countr_zero(w));
      pos += 32;
    }
    i += literals + 1;
  }
}

// ---- CBumpx

CBumpx::CBumpx(int nbuckets, int seedIndex) { Setup(nbuckets, seedIndex); }

// Zero buckets is accepted and makes a writer whose Add and Save do nothing. Otherwise a power of
// two is needed, because a mask replaces the modulo: 1024 buckets give the mask 1023.
void CBumpx::Setup(int nbuckets, int seedIndex) {
  if (nbuckets < 0 || (nbuckets != 0 && !std::has_single_bit(static_cast<unsigned>(nbuckets))))
    throw std::invalid_argument("bumpx bucket count must be a power of two, not " + std::to_string(nbuckets));
  if (seedIndex < 0 || seedIndex > 15)
    throw std::invalid_argument("bumpx seed index must lie in 0..15, not " + std::to_string(seedIndex));
  m_nbuckets = nbuckets;
  m_seed = FlowBloomBits::Seed(seedIndex);
  m_mask = nbuckets - 1;
  m_seedIndex = seedIndex;
}

uint32_t CBumpx::Bucket(const void* key, size_t length) const {
  return veltor::MurmurHash2(key, length, m_seed) & static_cast<uint32_t>(m_mask);
}

std::string BumpxOffsetFileName(const std::string& table, int64_t block) { return FileName(table, "_OFFSET_", block); }
std::string BumpxBitmapFileName(const std::string& table, int64_t block) { return FileName(table, "_BX_", block); }

// Samples ten entries at random, repeats possible, and needs at least six empty ones. The answer
// can differ between calls on the same table, so Save stores its choice and the reader goes by
// that.
bool BumpxSparseEstimate(const int32_t* offsets, int nbuckets) {
  if (nbuckets <= 0) return false;
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, nbuckets - 1);
  int empty = 0;
  for (int i = 0; i < 10; ++i)
    if (offsets[pick(rng)] == -1) ++empty;
  return empty > 5;
}

// ---- CBumpxW

CBumpxW::CBumpxW(int nbuckets, int seedIndex) : CBumpx(nbuckets, seedIndex) {}

// Gives an address to prefetch, not a lookup result: in the sparse table it is the first slot
// probed, which may belong to another bucket.
const CBumpxW::Pending* CBumpxW::PendingSlotHint(uint32_t bucket) const {
  if (!m_dense.empty()) return &m_dense[bucket];
  if (m_sparse.empty()) return nullptr;
  return &m_sparse[(bucket * 0x9E3779B1u) & (m_sparse.size() - 1)].pending;
}

void CBumpxW::GrowSparse() {
  // Past a third of the buckets the table (two slots per bucket in use, each half again as large) outgrows
  // the array, which then takes over.
  const size_t dense = static_cast<size_t>(m_nbuckets) * sizeof(Pending);
  if ((m_sparse.size() * 2) * sizeof(Slot) >= dense) {
    m_dense.resize(static_cast<size_t>(m_nbuckets));
    for (const Slot& slot : m_sparse)
      if (slot.pending.bits != 0) m_dense[slot.bucket] = slot.pending;
    std::vector<Slot>().swap(m_sparse);
    return;
  }
  // Despite its name this is the new, larger table until the swap; afterwards it holds the former
  // slots. Sizes stay powers of two, as the mask needs.
  std::vector<Slot> old(m_sparse.empty() ? 16 : m_sparse.size() * 2);
  old.swap(m_sparse);
  const size_t mask = m_sparse.size() - 1;
  for (const Slot& slot : old) {
    if (slot.pending.bits == 0) continue;
    // The start slot must be computed as in PendingOf, or the bucket would not be found again.
    // Each bucket occurs once in the former table, so no comparison is needed.
    size_t at = (slot.bucket * 0x9E3779B1u) & mask;
    while (m_sparse[at].pending.bits != 0) at = (at + 1) & mask;
    m_sparse[at] = slot;
  }
}

// Zero bits mark a slot as free, so the caller has to store non-zero bits before the next call. It
// must not keep the reference across calls, since growth moves the entries.
CBumpxW::Pending& CBumpxW::PendingOf(uint32_t bucket) {
  if (!m_dense.empty()) return m_dense[bucket];
  // At most half full, so that a probe ends soon at a free slot.
  if ((m_inUse + 1) * 2 > m_sparse.size()) {
    GrowSparse();
    if (!m_dense.empty()) return m_dense[bucket];
  }
  const size_t mask = m_sparse.size() - 1;
  size_t at = (bucket * 0x9E3779B1u) & mask;
  for (;; at = (at + 1) & mask) {
    Slot& slot = m_sparse[at];
    if (slot.pending.bits == 0) {
      slot.bucket = bucket;
      return slot.pending;  // a new one: the caller counts it in use
    }
    if (slot.bucket == bucket) return slot.pending;
  }
}

CBumpxW::~CBumpxW() = default;

void CBumpxW::Add(const void* key, size_t length, uint64_t flowBlock) {
  AddWith(key, length, flowBlock, [&] { return Bucket(key, length); });
}

// The key's own hash has to equal MurmurHash2 for this seed, or CBumpxRQ would look in another
// bucket.
void CBumpxW::Add(CBumpxKey& key, uint64_t flowBlock) {
  AddWith(key.key().data(), key.key().size(), flowBlock,
          [&] { return key.Hash(m_seed) & static_cast<uint32_t>(m_mask); });
}

template <class BucketOf>
void CBumpxW::AddWith(const void* key, size_t length, uint64_t flowBlock, BucketOf bucketOf) {
  if (m_nbuckets == 0) return;
  if (m_saved) throw std::logic_error("bumpx writer already saved");
  // Word numbers are kept in 32 bits, and 2^37 / 32 = 2^32, so the highest allowed block still
  // fits.
  if (flowBlock >= (uint64_t{1} << 37)) throw std::out_of_range("bumpx flow block " + std::to_string(flowBlock));
  // A key already added for this flow block would set the bit it set.
  if (flowBlock != m_recentBlock) {
    m_recent.Clear();
    m_recentBlock = flowBlock;
  }
  if (m_recent.Seen(key, length)) return;
  const uint32_t bucket = bucketOf();
  if (const Pending* hint = PendingSlotHint(bucket)) __builtin_prefetch(hint, 1);
  // Updates wait in a ring of kLag entries so that the prefetched slot has time to arrive before
  // Apply touches it. First in, first out keeps each bucket's blocks in the order they were added,
  // which Apply relies on.
  if (m_ringCount == kLag) {
    Deferred& oldest = m_ring[m_ringHead];
    Apply(oldest.bucket, oldest.flowBlock);
    oldest = {bucket, flowBlock};
    m_ringHead = (m_ringHead + 1) % kLag;
  } else {
    m_ring[(m_ringHead + m_ringCount++) % kLag] = {bucket, flowBlock};
  }
  if (m_firstBlock == 0) m_firstBlock = flowBlock;
  m_lastBlock = flowBlock;
}

void CBumpxW::Drain() {
  for (; m_ringCount > 0; --m_ringCount, m_ringHead = (m_ringHead + 1) % kLag)
    Apply(m_ring[m_ringHead].bucket, m_ring[m_ringHead].flowBlock);
}

// Each bucket gathers the bits of one 32-block word and files it in m_words once a later word
// begins. Blocks 3 and 5 give word 0 with bits 0x28; block 40 then files that and leaves word 1
// with bits 0x100 pending.
void CBumpxW::Apply(uint32_t bucket, uint64_t flowBlock) {
  Pending& p = PendingOf(bucket);
  const auto word = static_cast<uint32_t>(flowBlock / 32);
  const uint32_t bit = 1u << (flowBlock % 32);
  if (p.bits == 0) {
    ++m_inUse;
    p = {word, bit};
  } else if (word > p.word) {
    m_words.push_back({bucket, p.word, p.bits});
    p = {word, bit};
  } else if (word == p.word && bit > p.bits) {  // a block below the bucket's last one changes nothing
    p.bits |= bit;
  }
}


// May be called more than once: m_words is kept, so a later call writes the same content again,
// while Add throws after the first.
void CBumpxW::Save(sqlite3* db, const std::string& table, int64_t block, const std::string& dir) {
  if (m_nbuckets == 0) return;
  if (!m_saved) {
    // Additions still waiting in the ring would otherwise be missing from the saved bitmaps.
    Drain();
    for (size_t i = 0; i < m_dense.size(); ++i)
      if (m_dense[i].bits != 0) m_words.push_back({uint32_t(i), m_dense[i].word, m_dense[i].bits});
    // The counting sort below keeps each bucket's words in this order: its pending word is its last.
    for (const Slot& slot : m_sparse)
      if (slot.pending.bits != 0) m_words.push_back({slot.bucket, slot.pending.word, slot.pending.bits});
    std::vector<Pending>().swap(m_dense);
    std::vector<Slot>().swap(m_sparse);
    m_saved = true;
  }
  // The finished words by bucket, each bucket's in the order they came (a counting sort).
  std::vector<uint32_t> start(static_cast<size_t>(m_nbuckets) + 1, 0);
  // Counts land one place further on, so that the running sum makes start[b] and start[b + 1] the
  // bounds of bucket b. Words for buckets 2, 0, 2 among 4 buckets give 0, 1, 1, 3, 3.
  for (const Word& w : m_words) ++start[w.bucket + 1];
  for (int i = 0; i < m_nbuckets; ++i) start[i + 1] += start[i];
  std::vector<Word> sorted(m_words.size());
  {
    std::vector<uint32_t> at(start.begin(), start.end() - 1);
    for (const Word& w : m_words) sorted[at[w.bucket]++] = w;
  }

  std::vector<int32_t> offsets(m_nbuckets, -1);
  std::vector<uint8_t> area;
  area.reserve(1 << 20);
  BumpxBitmap bitmap;
  for (int i = 0; i < m_nbuckets; ++i) {
    if (start[i] == start[i + 1]) continue;
    bitmap.Clear();
    for (uint32_t k = start[i]; k < start[i + 1]; ++k) bitmap.SetWord(sorted[k].word, sorted[k].bits);
    // Offsets are stored as signed 32-bit numbers, with -1 meaning an empty bucket, so a bitmap
    // starting beyond that range could not be addressed.
    if (area.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
      throw std::length_error("bumpx bitmap area of " + table + " exceeds 2 GiB");
    offsets[i] = static_cast<int32_t>(area.size());
    // Each bitmap is stored as its length in bytes, not counting these four, followed by its words
    // in the machine's byte order.
    const uint32_t n = static_cast<uint32_t>(bitmap.words().size() * 4);
    const size_t at = area.size();
    area.resize(at + 4 + n);
    memcpy(area.data() + at, &n, 4);
    memcpy(area.data() + at + 4, bitmap.words().data(), n);
  }

  StoreStatement st(db,
                    "INSERT INTO " + table + "(BLK, FBLK_FROM, FBLK_TO, MURMURID, BUCKETCNT, " +
                        " OFFSET_COMPRESS, OFFSET_URI, OFFSET_OFFSET, OFFSET_SZ, " +
                        " BUMPX_COMPRESS,  BUMPX_URI,  BUMPX_OFFSET,  BUMPX_SZ) VALUES (?,?,?, ?,?,?,  ?,?,?, ?,?,?, ?);",
                    "bumpxw/prepare");
  sqlite3_stmt* s = st.get();
  sqlite3_bind_int64(s, 1, block);
  sqlite3_bind_int64(s, 2, static_cast<int64_t>(m_firstBlock));
  sqlite3_bind_int64(s, 3, static_cast<int64_t>(m_lastBlock));
  sqlite3_bind_int(s, 4, m_seedIndex);
  sqlite3_bind_int(s, 5, m_nbuckets);

  const int rawSize = m_nbuckets * 4;
  const void* table4 = offsets.data();
  int tableSize = rawSize;
  std::unique_ptr<char[]> packed;
  const bool sparse = BumpxSparseEstimate(offsets.data(), m_nbuckets);
  if (sparse) {
    const int bound = LZ4_compressBound(rawSize);
    packed = std::make_unique_for_overwrite<char[]>(bound);
    // The buffer has the worst-case size, so a result of 0 or less is a real failure and not a
    // lack of room.
    tableSize = LZ4_compress_default(reinterpret_cast<const char*>(offsets.data()), packed.get(), rawSize, bound);
    if (tableSize <= 0) throw std::runtime_error("LZ4 compression of the bumpx offsets table of " + table + " failed");
    table4 = packed.get();
  }
  sqlite3_bind_int(s, 6, sparse ? 1 : 0);
  const std::string offsetUri = BumpxOffsetFileName(table, block);
  const auto [offsetAt, offsetLen] = AppendFileBlob(veltor::utils::proc::MkPath({dir, offsetUri}), table4, tableSize);
  sqlite3_bind_text(s, 7, offsetUri.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 8, static_cast<int64_t>(offsetAt));
  sqlite3_bind_int64(s, 9, static_cast<int64_t>(offsetLen));

  sqlite3_bind_int(s, 10, 1);
  const std::string bitmapUri = BumpxBitmapFileName(table, block);
  const auto [areaAt, areaLen] = AppendFileBlob(veltor::utils::proc::MkPath({dir, bitmapUri}), area.data(), area.size());
  sqlite3_bind_text(s, 11, bitmapUri.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 12, static_cast<int64_t>(areaAt));
  sqlite3_bind_int64(s, 13, static_cast<int64_t>(areaLen));
  // The row goes in only after both blobs are appended, so an exception before this leaves no row
  // that names them.
  st.Step("bumpxw/step");
  st.Finalize("finalize");
  VELTLOG(DEBUG) << "[FLOWSTORE] BUMPX " << table << ":" << "blk=" << block << "," << "sz_bumpx=" << area.size()
                 << "," << "sz_offsets=" << tableSize;
}

// ---- CBumpxR

CBumpxR::CBumpxR(sqlite3* db, const std::string& table, int64_t block, const std::string& dir) {
  StoreStatement st(db,
                    "SELECT MURMURID, BUCKETCNT, OFFSET_COMPRESS, OFFSET_URI, OFFSET_OFFSET, OFFSET_SZ   FROM " +
                        table + "  WHERE BLK = " + std::to_string(block) + ";",
                    "bumpxrq/load/compress/prepare");
  if (!st.Step("bumpxrq/load/compress/step")) {
    st.Finalize("bumpxr/finalize");
    throw std::domain_error("BumpxR : failed block number (not found) " + std::to_string(block));
  }
  const int64_t seedIndex = sqlite3_column_int64(st.get(), 0);
  const int64_t nbuckets = sqlite3_column_int64(st.get(), 1);
  const int64_t compress = sqlite3_column_int64(st.get(), 2);
  const std::string uri = st.Text(3);
  const int64_t offset = sqlite3_column_int64(st.get(), 4);
  const int64_t size = sqlite3_column_int64(st.get(), 5);

  if (seedIndex < 0 || seedIndex > 15) Damaged("BumpxR", table, block, "MURMURID=" + std::to_string(seedIndex));
  // 2^28 buckets make a table of 2^30 bytes, which still fits the int sizes that LZ4 takes.
  if (nbuckets <= 0 || nbuckets > (int64_t{1} << 28) || !std::has_single_bit(uint64_t(nbuckets)))
    Damaged("BumpxR", table, block, "BUCKETCNT=" + std::to_string(nbuckets));
  const int64_t rawSize = nbuckets * 4;
  // An uncompressed table has exactly one valid size, 4096 bytes for 1024 buckets; a compressed
  // one is limited by LZ4's worst case. This also bounds the buffer allocated below.
  const bool sizeOk = compress == 0   ? size == rawSize
                      : compress == 1 ? size > 0 && size <= LZ4_compressBound(static_cast<int>(rawSize))
                                      : false;
  if (offset < 0 || !sizeOk)
    Damaged("BumpxR", table, block,
            "OFFSET_COMPRESS=" + std::to_string(compress) + " OFFSET_OFFSET=" + std::to_string(offset) +
                " OFFSET_SZ=" + std::to_string(size) + " for " + std::to_string(nbuckets) + " buckets");
  Setup(static_cast<int>(nbuckets), static_cast<int>(seedIndex));

  std::vector<char> stored(static_cast<size_t>(size));
  if (ReadFileBlobStdio(veltor::utils::proc::MkPath({dir, uri}), stored.data(), stored.size(),
                        static_cast<uint64_t>(offset)) < stored.size())
    throw std::domain_error("BumpxR : failed ds_read " + uri + " off=" + std::to_string(offset) +
                            " sz=" + std::to_string(size));
  m_offsets.resize(static_cast<size_t>(nbuckets));
  if (compress == 1) {
    // LZ4 writes at most rawSize bytes and returns a negative number on malformed input, so one
    // comparison catches both bad and short data.
    const int got = LZ4_decompress_safe(stored.data(), reinterpret_cast<char*>(m_offsets.data()),
                                        static_cast<int>(size), static_cast<int>(rawSize));
    if (got != rawSize)
      Damaged("BumpxR", table, block, "offsets table does not decompress to " + std::to_string(nbuckets) + " entries");
    m_decompressedSize = static_cast<uint64_t>(got);
  } else {
    memcpy(m_offsets.data(), stored.data(), static_cast<size_t>(rawSize));
  }
  st.Finalize("bumpxr/finalize");
}

void CBumpxR::CountBuckets(uint64_t& used, uint64_t& empty) const {
  used = empty = 0;
  for (int32_t o : m_offsets) ++(o == -1 ? empty : used);
}

// Folds neighbouring empty buckets into one line; runStart is the first bucket of the open run, or
// -1. Offsets -1, -1, 0, -1 print the run 0 to 1, then bucket 2, then the run 3 to 3, which is
// closed after the loop.
void CBumpxR::Print() const {
  const char* dashes = "--------------------------------------------------------\n";
  printf("%s", dashes);
  printf("Size of offsets table   : %ld bytes  %d items\n", static_cast<long>(m_nbuckets) * 4, m_nbuckets);
  printf("%s", dashes);
  printf("Hashes                  Runs          Offsets Dec/Hex  \n");
  long runStart = -1;
  const long n = static_cast<long>(m_offsets.size());
  for (long i = 0; i < n; ++i) {
    if (m_offsets[i] == -1) {
      if (runStart < 0) runStart = i;
      continue;
    }
    if (runStart >= 0) {
      printf("%08X - %08X     %-8u      -  \n", unsigned(runStart), unsigned(i - 1), unsigned(i - runStart));
      runStart = -1;
    }
    printf("%08X                              %-8u 0x%08x \n", unsigned(i), unsigned(m_offsets[i]),
           unsigned(m_offsets[i]));
  }
  if (runStart >= 0) printf("%08X - %08X     %-8u      -  \n", unsigned(runStart), unsigned(n - 1), unsigned(n - runStart));
  printf("%s", dashes);
  fflush(stdout);
}

// ---- CBumpxRQ

CBumpxRQ::CBumpxRQ(sqlite3* db, const std::string& table, int64_t block, const std::string& dir, const void* key,
                   size_t length)
    : CBumpxR(db, table, block, dir) {
  // The bitmap found belongs to the bucket, not the key, so it can also list flow blocks of other
  // keys that share the bucket.
  m_hash = veltor::MurmurHash2(key, length, m_seed);
  const int32_t at = m_offsets[m_hash & static_cast<uint32_t>(m_mask)];
  // An empty bucket ends the lookup here, without opening the bitmap file.
  if (at == -1) return;
  StoreStatement st(db,
                    "SELECT BUMPX_COMPRESS, BUMPX_URI, BUMPX_OFFSET, BUMPX_SZ    FROM " + table +
                        "  WHERE BLK = " + std::to_string(block) + ";",
                    "bumpxrq/load/compress/prepare");
  if (!st.Step("bumpxrq/load/compress/step"))
    throw std::domain_error("BumpxR : failed block number (not found) " + std::to_string(block));
  const std::string uri = st.Text(1);
  const int64_t areaAt = sqlite3_column_int64(st.get(), 2);
  const int64_t areaSize = sqlite3_column_int64(st.get(), 3);
  // Since -1 was handled above, any other negative offset is damage. The sum is taken in 64 bits
  // because at + 4 could overflow an int32_t.
  if (at < 0 || areaAt < 0 || int64_t{at} + 4 > areaSize)
    Damaged("BumpxRQ", table, block,
            "bucket offset " + std::to_string(at) + " outside BUMPX_SZ=" + std::to_string(areaSize));
  const std::string path = veltor::utils::proc::MkPath({dir, uri});
  // The bucket offset counts from the start of this block's area, not from the start of the file.
  const uint64_t head = static_cast<uint64_t>(areaAt) + static_cast<uint64_t>(at);
  uint32_t n = 0;
  if (ReadFileBlobStdio(path, &n, 4, head) < 4)
    throw std::domain_error("BumpxRQ : failed ds_read 4 byte header " + uri + " off=" + std::to_string(head) +
                            " sz=" + std::to_string(areaSize));
  // A bitmap has at least one marker, consists of whole words and must end within the area; this
  // is checked before n sizes the buffer. At offset 100 with n = 12 the area needs at least 116
  // bytes.
  if (n < 4 || n % 4 != 0 || int64_t{at} + 4 + int64_t{n} > areaSize)
    Damaged("BumpxRQ", table, block, "bitmap of " + std::to_string(n) + " bytes at " + std::to_string(at) +
                                         " outside BUMPX_SZ=" + std::to_string(areaSize));
  std::vector<uint32_t> words(n / 4);
  if (ReadFileBlobStdio(path, words.data(), n, head + 4) < n)
    throw std::domain_error("BumpxRQ : failed ds_read bitmap body " + uri + " off=" + std::to_string(head) +
                            " sz=" + std::to_string(n));
  m_bitmap = BumpxBitmap(std::move(words));
  st.Finalize("bumpxrq/finalize");
}
