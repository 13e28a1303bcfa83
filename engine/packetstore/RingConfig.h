#pragma once
// The packet store's writer parameters, read from the probe's configuration file, and its pass phrase, read
// from the pass-phrase file. Loading refuses what would silently weaken the store: a missing or empty pass
// phrase, an unknown cipher setting, a key-derivation count below the floor.

#include <cstdint>
#include <string>

namespace veltor::packetpipe {

constexpr uint64_t kRingBlockSize = 4194304;          // one data block of a ring file
constexpr uint64_t kRingMaxFileSize = 0x800000000ULL;  // 32 GB
constexpr int32_t kRingDefaultStripe = 1048576;
constexpr int32_t kRingDefaultKdfIterations = 200000;
constexpr int32_t kRingMinKdfIterations = 100000;
constexpr const char* kRingCipherAES = "AES-128-CTR";

struct CRingConfig {
  std::string baseDir;
  std::string configPath;
  std::string filePrefix;
  std::string passphrase;      // emptied by the complex once the key is derived; never logged
  std::string passphraseFile;  // as used: an empty setting names "ringpass.txt" beside the configuration
  std::string encryption = kRingCipherAES;
  uint64_t fileSize = 102400;
  int32_t syncSeconds = 60;
  int32_t stripeSize = kRingDefaultStripe;
  int32_t kdfIterations = kRingDefaultKdfIterations;

  // Reads everything; false (logged at ERROR) when the pass phrase cannot be read or is empty, the cipher
  // setting is neither "AES-128-CTR" nor "NONE" (either case), or the iteration count is below the floor.
  bool Load(const std::string& configFile);
  // Whether the setting turns encryption on ("AES-128-CTR" in any case).
  static bool Encrypts(const std::string& cipher);
};

// The first line of the pass-phrase file that does not start with "#", unchanged; false when the file cannot
// be opened or holds no such line. An empty first line counts as no pass phrase.
bool ReadPassphrase(const std::string& path, std::string& passphrase);

}  // namespace veltor::packetpipe
