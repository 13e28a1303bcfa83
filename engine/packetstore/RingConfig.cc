/*
 * Fills the ring settings from the configuration file, then loads the pass phrase from its own
 * file. Sizes out of range are corrected with a warning, whereas a bad cipher, iteration count or
 * pass phrase makes Load return false. A caller has to check that result, because the fields are
 * filled in even when it is false.
 */
#include "engine/packetstore/RingConfig.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "common/AESCipher.h"
#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/VeltLogger.h"

namespace veltor::packetpipe {

namespace cfg = veltor::utils::config;

bool CRingConfig::Encrypts(const std::string& cipher) { return strcasecmp(cipher.c_str(), kRingCipherAES) == 0; }

bool ReadPassphrase(const std::string& path, std::string& passphrase) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // Lines starting with "#" are skipped, so a pass phrase cannot begin with that character.
    // Spaces at the end of the accepted line stay part of the phrase.
    if (!line.empty() && line[0] == '#') continue;
    passphrase = line;
    return !line.empty();
  }
  return false;
}

bool CRingConfig::Load(const std::string& configFile) {
  configPath = configFile;
  baseDir = cfg::GetString(configFile, "ZYDASurgeConfig/Ring/BaseDir", "");
  filePrefix = cfg::GetString(configFile, "ZYDASurgeConfig/Ring/FilePrefix", "");
  // Widened to 64 bits before multiplying: 4096 MB is 4294967296 bytes, which a 32-bit product
  // could not hold.
  fileSize = static_cast<uint64_t>(static_cast<int64_t>(cfg::GetInt(configFile, "ZYDASurgeConfig/Ring/FileSizeMB", 0))) *
             1048576;
  // The KB setting counts only when the MB one is 0 or absent. With neither set, 100 KB gives
  // 102400 bytes, which the block check below raises to 4194304.
  if (fileSize == 0)
    fileSize = static_cast<uint64_t>(static_cast<int64_t>(cfg::GetInt(configFile, "ZYDASurgeConfig/Ring/FileSizeKB", 100))) *
               1024;
  if (fileSize > kRingMaxFileSize) {
    VELTLOG(WARN) << "Ring: Max allowed size of file = 32GB, you have specified " << fileSize << " cutting down to 32GB ";
    fileSize = kRingMaxFileSize;
  }
  // A file smaller than one block holds no block, so such a store would keep nothing.
  if (fileSize < kRingBlockSize) {
    VELTLOG(WARN) << "Ring: File size " << fileSize << " is below one block, raised to " << kRingBlockSize;
    fileSize = kRingBlockSize;
  }
  syncSeconds = cfg::GetInt(configFile, "ZYDASurgeConfig/Ring/SyncSeconds", 60);
  encryption = cfg::GetString(configFile, "ZYDASurgeConfig/Ring/Encryption", kRingCipherAES);
  stripeSize = cfg::GetInt(configFile, "ZYDASurgeConfig/Tuning/PcapRAIDStripeSize", kRingDefaultStripe);
  // The test for 0 or less comes first, as it guards the division after it. 65536 passes, with 64
  // stripes to a block and 16 pages to a stripe; 2048 divides the block but is no whole page, so
  // it is replaced.
  if (stripeSize <= 0 || kRingBlockSize % static_cast<uint64_t>(stripeSize) != 0 || stripeSize % 4096 != 0) {
    VELTLOG(WARN) << "Ring: PcapRAIDStripeSize " << stripeSize << " does not divide a block into whole pages, using "
                  << kRingDefaultStripe;
    stripeSize = kRingDefaultStripe;
  }
  kdfIterations = cfg::GetInt(configFile, "ZYDASurgeConfig/Ring/KdfIterations", kRingDefaultKdfIterations);

  // Collects the cipher and iteration errors so that one run logs both, and the pass phrase is
  // still tried.
  bool ok = true;
  if (!Encrypts(encryption) && strcasecmp(encryption.c_str(), "NONE") != 0) {
    VELTLOG(ERROR) << "Ring: Unknown Encryption " << encryption << " expecting AES-128-CTR or NONE";
    ok = false;
  }
  if (kdfIterations < kRingMinKdfIterations) {
    VELTLOG(ERROR) << "Ring: KdfIterations " << kdfIterations << " is below the least allowed " << kRingMinKdfIterations;
    ok = false;
  }

  passphraseFile = cfg::GetString(configFile, "ZYDASurgeConfig/Ring/PassphraseFile", "");
  if (passphraseFile.empty()) passphraseFile = MiscUtils::Dirname(configFile) + "/ringpass.txt";
  // Cleared first so that a phrase from an earlier Load does not outlive a failed read.
  passphrase.clear();
  if (!ReadPassphrase(passphraseFile, passphrase)) {
    passphrase.clear();
    VELTLOG(ERROR) << "Ring: Unable to read passphrase file " << passphraseFile
                   << " Ensure file exists and is readable by user running veltor and holds a passphrase";
    VELTLOG(FATAL) << "Ring: Cannot continue due to error loading ring security parameters ";
    return false;
  }
  struct stat st {};
  // Readable by group or others only earns a warning; the result stays as it is. The mask drops
  // the file type, so 0100640 is shown as 0640.
  if (stat(passphraseFile.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    VELTLOG(WARN) << "Ring: passphrase file " << passphraseFile << " can be read by group or others (mode " << mode
                  << "), make it 0600";
  }
  if (passphrase == kShippedRingPassphrase)
    VELTLOG(WARN) << "Ring: passphrase in " << passphraseFile
                  << " is the shipped default, the same on every probe: set //Node/ContextRingPass";

  VELTLOG(DEBUG) << "Ring: Config folder base = " << baseDir;
  VELTLOG(DEBUG) << "Ring: File prefix = " << filePrefix;
  VELTLOG(DEBUG) << "Ring: Max File Size  = " << fileSize;
  VELTLOG(DEBUG) << "Ring: AES passphrase loaded from  " << passphraseFile;
  return ok;
}

}  // namespace veltor::packetpipe
