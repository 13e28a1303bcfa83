#pragma once
// "kcache.0", the key cache of a traffic-interval store: ready-made series of up to 1024 keys. A 2076-byte
// header, 1024 index entries of 172 bytes, then one LZ4 block per key of nrecords samples of (time, nmeters
// values) u64 each. The writer appends a key's block and then writes its index entry and the header's key
// count, so a crash leaves a file that describes every key completed before it.

#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/VeltTimeWindow.h"

namespace veltor::trf {

constexpr uint32_t kCacheVersion = 0x00050500;
constexpr uint32_t kCacheHeaderBytes = 2076;
constexpr uint32_t kCacheMaxKeys = 1024;
constexpr uint32_t kCacheMaxKeyBytes = 136;

struct TrfCacheHeader {
  uint32_t version;
  uint32_t szheader;
  uint32_t szindex;
  uint32_t indexoffset;
  uint32_t maxkeys;
  uint32_t nkeys;
  uint8_t reserved[2052];
};
static_assert(sizeof(TrfCacheHeader) == kCacheHeaderBytes);

struct TrfCacheEntry {
  uint32_t keylen;
  char key[kCacheMaxKeyBytes];
  uint32_t nmeters;
  uint32_t nrecords;
  uint8_t reserved1[8];
  uint32_t offset;
  uint32_t compressed;
  uint32_t uncompressed;
  uint8_t reserved2[4];
};
static_assert(sizeof(TrfCacheEntry) == 172);

constexpr uint32_t kCacheIndexBytes = kCacheMaxKeys * sizeof(TrfCacheEntry);

class TrfCacheDBW {
 public:
  // Opens an existing cache to add keys, or creates one. Throws std::runtime_error.
  explicit TrfCacheDBW(const std::string& path);
  ~TrfCacheDBW();
  TrfCacheDBW(const TrfCacheDBW&) = delete;
  TrfCacheDBW& operator=(const TrfCacheDBW&) = delete;

  // Starts a key's series. std::domain_error when the index is full, the key is there already or it is
  // longer than 136 bytes; the writer stays usable.
  void AddKey(const char* key, size_t keylen);
  // std::domain_error when the count differs from the key's first sample.
  void AddSample(uint64_t time, uint32_t count, const uint64_t* values);
  // Compresses and appends the series and records the key; nothing for a key without samples.
  void EndKey();

 private:
  void WriteAt(long at, const void* data, size_t n, const char* what);
  std::string m_path;
  FILE* m_file = nullptr;
  std::unique_ptr<TrfCacheHeader> m_header;
  std::unique_ptr<TrfCacheEntry[]> m_index;
  std::vector<uint8_t> m_samples;
};

class CTrfCacheDBR {
 public:
  // std::domain_error "CacheR : file does not exist" without the file; std::runtime_error when it cannot be
  // opened or its header and index cannot be read.
  explicit CTrfCacheDBR(const std::string& path);
  ~CTrfCacheDBR();
  CTrfCacheDBR(const CTrfCacheDBR&) = delete;
  CTrfCacheDBR& operator=(const CTrfCacheDBR&) = delete;

  bool HasKey(const char* key, size_t keylen) const;
  // fn per sample of the key whose time lies in the window (both ends included). A damaged block throws
  // std::runtime_error and reports nothing.
  void QueryKey(const char* key, size_t keylen, const CVeltTimeWindow& window,
                const std::function<void(const timeval&, int, const uint64_t*)>& fn);
  // fn per sample of every key, in index order, until fn returns false.
  void ForEach(const std::function<bool(const char*, size_t, const timeval&, int, const uint64_t*)>& fn);
  void DebugDump();
  uint32_t KeyCount() const;

 private:
  const TrfCacheEntry* Find(const char* key, size_t keylen) const;
  // The entry's samples, decompressed and checked.
  const std::vector<uint64_t>& ReadBlock(const TrfCacheEntry& e);

  std::string m_path;
  FILE* m_file = nullptr;
  std::unique_ptr<TrfCacheHeader> m_header;
  std::unique_ptr<TrfCacheEntry[]> m_index;
  std::vector<char> m_compressed;
  std::vector<uint64_t> m_samples;
};

}  // namespace veltor::trf
