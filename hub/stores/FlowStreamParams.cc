/*
 * Looks up tuning parameters by bare name, with one cached look-up shared by integer and text
 * values. A call finds the built-in default, tries the cache and on a miss reads the configuration
 * file and stores the result. One mutex guards the file path and both caches, and it is not held
 * while the file is read.
 */
#include "hub/stores/FlowStreamParams.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "hub/stores/FlowBlockCodes.h"

namespace {

const std::map<std::string, int, std::less<>> kIntDefaults = [] {
  struct Kind {
    const char* name;
    int bits;
    int hashes;  // 0: no hash parameter of its own
    int buckets;
  };
  const Kind kinds[] = {
      {"kHOST", 131072, 3, 131072}, {"kHOST_A", 131072, 3, 131072}, {"kHOST_Z", 131072, 3, 131072},
      {"kAPP", 65536, 1, 4096},     {"kAPP_A", 65536, 0, 4096},     {"kAPP_Z", 65536, 0, 4096},
      {"kPROTO", 256, 1, 256},      {"kGEN1", 4096, 1, 1024},       {"kGEN2", 4096, 1, 1024},
      {"kGEN3", 4096, 1, 128},      {"kAUX0", 256, 2, 1024},        {"kAUX1", 1024, 1, 4096},
      {"kAUX2", 32768, 3, 32768},   {"kHOST24", 65536, 3, 65536},   {"kHOST16", 32768, 3, 32768},
  };
  std::map<std::string, int, std::less<>> m;
  for (const Kind& k : kinds) {
    m[std::string(k.name) + "_BLOOM_BITS"] = k.bits;
    // kAPP_A and kAPP_Z get no entry here, so "kAPP_A_BLOOM_HASHES" is a name without a default,
    // while kAPP yields kAPP_BLOOM_BITS 65536, kAPP_BLOOM_HASHES 1 and kAPP_BUMPX_BUCKETS 4096.
    if (k.hashes != 0) m[std::string(k.name) + "_BLOOM_HASHES"] = k.hashes;
    m[std::string(k.name) + "_BUMPX_BUCKETS"] = k.buckets;
  }
  return m;
}();

const std::map<std::string, std::string, std::less<>> kTextDefaults = {{"ZFLOWBLOCK_COMPRESSOR_CODE", "lz4"}};

constexpr const char kCompressorParam[] = "ZFLOWBLOCK_COMPRESSOR_CODE";

std::mutex gMutex;
std::string gConfigFile;
std::map<std::string, int, std::less<>> gIntCache;
std::map<std::string, std::string, std::less<>> gTextCache;

// Returns a copy, because a reference would be read after the lock is released.
std::string ConfigFile() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gConfigFile;
}

// The file is read outside the lock; when two threads read a name at once the first insert wins, so every
// caller sees the same value from then on.
template <typename T, typename Read>
T Lookup(std::map<std::string, T, std::less<>>& cache, const std::string& name, Read read) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (auto it = cache.find(name); it != cache.end()) return it->second;
  }
  // The lock must be free here: read calls ConfigFile, which takes the same non-recursive mutex.
  // When read throws, nothing reaches the cache and the next call reads again.
  T value = read("//DBParameters/FlowStream/" + name);
  std::lock_guard<std::mutex> lock(gMutex);
  return cache.emplace(name, std::move(value)).first->second;
}

}  // namespace

void SetFlowStreamConfigFile(const std::string& path) {
  // Cached values are not dropped, so a path set after some look-ups affects only the names not
  // cached yet.
  std::lock_guard<std::mutex> lock(gMutex);
  gConfigFile = path;
}

int FlowStreamParam(const std::string& name) {
  const auto def = kIntDefaults.find(name);
  return Lookup(gIntCache, name, [&](const std::string& xpath) {
    const std::string file = ConfigFile();
    if (def != kIntDefaults.end()) return veltor::utils::config::GetInt(file, xpath.c_str(), def->second);
    return veltor::utils::config::GetInt(file, xpath.c_str());
  });
}

std::string FlowStreamParamText(const std::string& name) {
  const auto def = kTextDefaults.find(name);
  return Lookup(gTextCache, name, [&](const std::string& xpath) {
    const std::string file = ConfigFile();
    std::string value = def != kTextDefaults.end()
                            ? veltor::utils::config::GetString(file, xpath.c_str(), def->second.c_str())
                            : veltor::utils::config::GetString(file, xpath.c_str());
    // Checked inside the read, so that the exception leaves Lookup before the value can be cached.
    if (name == kCompressorParam && !FlowCompressorFromCode(value))
      throw std::invalid_argument("Unknown flow block compressor code: " + value);
    return value;
  });
}
