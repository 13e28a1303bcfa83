/*
 * Builds and reads a single-file cache of compressed series, one per key. The writer collects a
 * key's samples in memory between AddKey and EndKey, using the index slot just past the counted
 * ones; EndKey then appends the packed block and makes the slot count. The reader loads header and
 * index once when constructed, so keys added afterwards stay unseen by that object. Its queries
 * look a key up in memory, unpack the whole block into a buffer shared by later calls, and hand
 * samples to a callback.
 */
#include "hub/stores/TrfCacheDB.h"

#include <lz4.h>

#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/FileUtils.h"
#include "common/VeltTime.h"

namespace veltor::trf {

TrfCacheDBW::TrfCacheDBW(const std::string& path)
    : m_path(path), m_header(new TrfCacheHeader()), m_index(new TrfCacheEntry[kCacheMaxKeys]()) {
  if (MiscUtils::ValidFile(path)) {
    m_file = fopen(path.c_str(), "r+be");
    if (m_file == nullptr) throw std::runtime_error("TrfCacheDBW: fopen() failed");
    // A count above 1024 is refused along with a short read, because nkeys is used to index
    // m_index. The file is closed by hand here, as the destructor does not run for a failed
    // constructor.
    if (fread(m_header.get(), sizeof(TrfCacheHeader), 1, m_file) != 1 ||
        fread(m_index.get(), kCacheIndexBytes, 1, m_file) != 1 || m_header->nkeys > kCacheMaxKeys) {
      fclose(m_file);
      throw std::runtime_error("TrfCacheDBW: fread() failed");
    }
    return;
  }
  m_file = fopen(path.c_str(), "w+be");
  if (m_file == nullptr) throw std::runtime_error("TrfCacheDBW: fopen() failed");
  *m_header =
      TrfCacheHeader{kCacheVersion, kCacheHeaderBytes, kCacheIndexBytes, kCacheHeaderBytes, kCacheMaxKeys, 0, {}};
  try {
    WriteAt(0, m_header.get(), sizeof(TrfCacheHeader), "TrfCacheDBW: fwrite() failed for metadata");
    // Writing the zeroed index in full reserves its place, so the first block starts at 2076 +
    // 1024 * 172 = 178204.
    WriteAt(kCacheHeaderBytes, m_index.get(), kCacheIndexBytes, "TrfCacheDBW: fwrite() failed for keyblocks");
  } catch (...) {
    fclose(m_file);
    throw;
  }
}

TrfCacheDBW::~TrfCacheDBW() {
  // Header and index are already on disk for every completed key.
  fclose(m_file);
}

// Seeks on every call, so it does not depend on where the stream stood. The flush hands the bytes
// to the system before returning, which makes the order of calls the order in which the file
// changes.
void TrfCacheDBW::WriteAt(long at, const void* data, size_t n, const char* what) {
  if (fseek(m_file, at, SEEK_SET) != 0 || fwrite(data, 1, n, m_file) != n || fflush(m_file) != 0)
    throw std::runtime_error(what);
}

// Fills the slot at nkeys without counting it. A key that never reaches a completed EndKey is
// therefore overwritten by the next AddKey.
void TrfCacheDBW::AddKey(const char* key, size_t keylen) {
  const uint32_t n = m_header->nkeys;
  if (n >= m_header->maxkeys || n >= kCacheMaxKeys)
    throw std::domain_error("TrfCache: No space left in cache to add new key. Maxout");
  if (keylen > kCacheMaxKeyBytes)
    throw std::domain_error("TrfCache: key longer than " + std::to_string(kCacheMaxKeyBytes) + " bytes");
  for (uint32_t i = 0; i < n; ++i)
    if (m_index[i].keylen == keylen && memcmp(m_index[i].key, key, keylen) == 0)
      throw std::domain_error("Key already exists, cannot reopen");
  TrfCacheEntry& e = m_index[n];
  // Clears what an abandoned key may have left; nmeters must be 0 for AddSample to recognise the
  // first sample.
  e = TrfCacheEntry{};
  e.keylen = static_cast<uint32_t>(keylen);
  memcpy(e.key, key, keylen);
  m_samples.clear();
}

// Needs a successful AddKey before it, since it writes to the slot at nkeys. A sample with 2
// values adds 24 bytes: 8 for the time, 16 for the values, in the machine's byte order.
void TrfCacheDBW::AddSample(uint64_t time, uint32_t count, const uint64_t* values) {
  TrfCacheEntry& e = m_index[m_header->nkeys];
  if (e.nmeters == 0)
    e.nmeters = count;
  else if (count != e.nmeters)
    throw std::domain_error("all stat items must have the same number of meters ");
  const size_t at = m_samples.size();
  m_samples.resize(at + (count + 1) * 8);
  memcpy(m_samples.data() + at, &time, 8);
  memcpy(m_samples.data() + at + 8, values, count * 8);
  e.nrecords += 1;
}

void TrfCacheDBW::EndKey() {
  // The slot stays uncounted here, so the next AddKey takes it over.
  if (m_samples.empty()) return;
  TrfCacheEntry& e = m_index[m_header->nkeys];
  if (fseek(m_file, 0, SEEK_END) != 0) throw std::runtime_error("TrfCacheDBW: fseek() failed");
  const long end = ftell(m_file);
  std::vector<char> out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(m_samples.size()))));
  const int packed = LZ4_compress_default(reinterpret_cast<const char*>(m_samples.data()), out.data(),
                                          static_cast<int>(m_samples.size()), static_cast<int>(out.size()));
  // Offsets are stored in 32 bits, so the block must end at or below 4294967295. Nothing has been
  // written yet at this point, and the next AddKey can reuse the slot.
  if (packed <= 0 || static_cast<uint64_t>(end) + packed > std::numeric_limits<uint32_t>::max())
    throw std::domain_error("TrfCache: the key's series does not fit the cache");
  e.offset = static_cast<uint32_t>(end);
  e.uncompressed = static_cast<uint32_t>(m_samples.size());
  e.compressed = static_cast<uint32_t>(packed);
  WriteAt(end, out.data(), static_cast<size_t>(packed), "TrfCacheDBW: fwrite() failed for compressed stats");
  // Block first, then its entry, then the count: a reader or a crash never sees an entry without its block.
  const long entryAt = kCacheHeaderBytes + static_cast<long>(m_header->nkeys * sizeof(TrfCacheEntry));
  // The third key has nkeys 2 here, so its entry lands at 2076 + 2 * 172 = 2420.
  WriteAt(entryAt, &e, sizeof e, "TrfCacheDBW: fwrite() failed for keyblocks");
  m_header->nkeys += 1;
  WriteAt(0, m_header.get(), sizeof(TrfCacheHeader), "TrfCacheDBW: fwrite() failed for metadata");
  // With the buffer empty, a second EndKey without new samples does nothing.
  m_samples.clear();
}

CTrfCacheDBR::CTrfCacheDBR(const std::string& path)
    : m_path(path), m_header(new TrfCacheHeader()), m_index(new TrfCacheEntry[kCacheMaxKeys]()) {
  if (!MiscUtils::ValidFile(path)) throw std::domain_error("CacheR : file does not exist");
  m_file = fopen(path.c_str(), "rbe");
  if (m_file == nullptr) throw std::runtime_error("TrfCacheDBR: fopen() failed for " + path);
  if (fread(m_header.get(), sizeof(TrfCacheHeader), 1, m_file) != 1) {
    fclose(m_file);
    throw std::runtime_error("TrfCacheDBR: fread() failed for metadata");
  }
  if (fread(m_index.get(), kCacheIndexBytes, 1, m_file) != 1) {
    fclose(m_file);
    throw std::runtime_error("TrfCacheDBR: fread() failed for keyblocks");
  }
}

CTrfCacheDBR::~CTrfCacheDBR() { fclose(m_file); }

// The constructor accepts the header's count as read; this bound keeps loops inside the 1024
// entries of m_index.
uint32_t CTrfCacheDBR::KeyCount() const { return std::min(m_header->nkeys, kCacheMaxKeys); }

// Linear search. The length test before memcmp matters because an entry's keylen comes from the
// file and could exceed its key array. The pointer returned stays valid as long as the reader
// lives.
const TrfCacheEntry* CTrfCacheDBR::Find(const char* key, size_t keylen) const {
  for (uint32_t i = 0; i < KeyCount(); ++i)
    if (m_index[i].keylen == keylen && keylen <= kCacheMaxKeyBytes && memcmp(m_index[i].key, key, keylen) == 0)
      return &m_index[i];
  return nullptr;
}

bool CTrfCacheDBR::HasKey(const char* key, size_t keylen) const { return Find(key, keylen) != nullptr; }

// The result refers to m_samples, which the next call overwrites. A callback must therefore not
// query the same reader while it is being fed.
const std::vector<uint64_t>& CTrfCacheDBR::ReadBlock(const TrfCacheEntry& e) {
  // 300 records of 3 meters must unpack to 300 * (3 + 1) * 8 = 9600 bytes. The int limits are
  // there because LZ4 takes its sizes as int.
  const uint64_t expected = uint64_t{e.nrecords} * (uint64_t{e.nmeters} + 1) * 8;
  if (e.uncompressed != expected || e.uncompressed > static_cast<uint32_t>(std::numeric_limits<int>::max()) ||
      e.compressed > static_cast<uint32_t>(std::numeric_limits<int>::max()))
    throw std::runtime_error("TrfCacheDBR: damaged index entry of a key in " + m_path);
  m_compressed.resize(e.compressed);
  if (fseek(m_file, static_cast<long>(e.offset), SEEK_SET) != 0 ||
      fread(m_compressed.data(), 1, e.compressed, m_file) != e.compressed)
    throw std::runtime_error("TrfCacheDBR: fread() failed for compressed stats");
  m_samples.resize(e.uncompressed / 8);
  const int n = LZ4_decompress_safe(m_compressed.data(), reinterpret_cast<char*>(m_samples.data()),
                                    static_cast<int>(e.compressed), static_cast<int>(e.uncompressed));
  // LZ4 returns the number of bytes decoded, or a negative value for malformed input, so a block
  // that unpacks short is refused too.
  if (n != static_cast<int>(e.uncompressed))
    throw std::runtime_error("TrfCacheDBR: damaged block of a key in " + m_path);
  return m_samples;
}

// An unknown key reports nothing and is no error. The value pointer given to fn is good for the
// duration of that call.
void CTrfCacheDBR::QueryKey(const char* key, size_t keylen, const CVeltTimeWindow& window,
                            const std::function<void(const timeval&, int, const uint64_t*)>& fn) {
  const TrfCacheEntry* e = Find(key, keylen);
  if (e == nullptr) return;
  const std::vector<uint64_t>& s = ReadBlock(*e);
  const size_t stride = e->nmeters + 1;
  // With 3 meters the stride is 4: times sit at 0, 4, 8 and so on, each followed by its 3 values.
  for (size_t at = 0; at + stride <= s.size(); at += stride) {
    const CVeltTime t(static_cast<uint32_t>(s[at]), 0);
    if (window.Contains(t)) fn(timeval{static_cast<uint32_t>(s[at]), 0}, static_cast<int>(e->nmeters), &s[at + 1]);
  }
}

// Blocks are unpacked one key at a time, so samples of earlier keys have already been reported
// when a damaged block throws. A false from fn ends the whole walk, not just the current key. The
// key passed on has no terminator when it fills all 136 bytes, so fn must use the length.
void CTrfCacheDBR::ForEach(const std::function<bool(const char*, size_t, const timeval&, int, const uint64_t*)>& fn) {
  for (uint32_t i = 0; i < KeyCount(); ++i) {
    const TrfCacheEntry& e = m_index[i];
    const std::vector<uint64_t>& s = ReadBlock(e);
    const size_t stride = e.nmeters + 1;
    for (size_t at = 0; at + stride <= s.size(); at += stride)
      if (!fn(e.key, std::min(e.keylen, kCacheMaxKeyBytes), timeval{static_cast<uint32_t>(s[at]), 0},
              static_cast<int>(e.nmeters), &s[at + 1]))
        return;
  }
}

void CTrfCacheDBR::DebugDump() {
  ForEach([](const char* key, size_t keylen, const timeval& t, int count, const uint64_t* values) {
    printf("%s %.*s ", CVeltTime(static_cast<uint32_t>(t.tv_sec), 0).to_s().c_str(), static_cast<int>(keylen), key);
    for (int i = 0; i < count; ++i) printf("%llu ", static_cast<unsigned long long>(values[i]));
    printf("\n");
    fflush(stdout);
    return true;
  });
}

}  // namespace veltor::trf
