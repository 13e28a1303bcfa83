/*
 * Packs packet chunks into 4 MiB blocks built in one memory buffer and writes them to a fixed-size
 * file, along with the time window and counts of each block. Both constructors run Setup for the
 * checks and buffers, then Create for the nonce, the first meta write and the cipher of block 0.
 * WriteChunk then does the work: it closes a block that lacks room, moves the write head on and
 * appends records through the cipher. m_fill and m_meta.writeHead together say where the next byte
 * goes. Finish writes what is still in memory and closes the file; the destructor calls it too.
 */
#include "engine/packetstore/RingWFileDMA.h"

#include <openssl/rand.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/PrintErrno.h"
#include "common/VeltLogger.h"
#include "engine/packetstore/RingConfig.h"

namespace veltor::packetpipe {

// Adds block * 2^18 to the nonce from the last byte backwards, carrying as it goes. With the low
// eight nonce bytes zero, block 1 adds 0x40000 and gives out[13] = 4; block 64 adds 2^24 and gives
// out[12] = 1. The largest sum stays below 2^33, so the random upper half never changes.
void RingBlockCounter(const uint8_t nonce[16], uint32_t block, uint8_t out[16]) {
  uint64_t add = static_cast<uint64_t>(block) * kRingCountersPerBlock;
  unsigned carry = 0;
  for (int i = 15; i >= 0; --i) {
    const unsigned sum = nonce[i] + static_cast<unsigned>(add & 0xFF) + carry;
    out[i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
    add >>= 8;
  }
}

CRingWFileDMA::CRingWFileDMA(const std::string& path, uint64_t size, int32_t syncSeconds, uint32_t stripe,
                             const std::string& cipher, const std::string& key, const CRingKdf& kdf)
    : m_path(path), m_syncSeconds(syncSeconds), m_streaming(syncSeconds > 10000), m_stripe(stripe), m_key(key) {
  // Setup throws on bad settings before the file is created, so a refused configuration leaves
  // nothing at the path.
  Setup(size, cipher, kdf);
  if (!m_file.Create(path)) {
    const int err = errno;
    VELTLOG(ERROR) << "Ring: Cannot open ring file " << path << " error = " << err
                   << " desc = " << CPrintErrno(err).text();
    VELTLOG(ERROR) << "Ring: Unable to initialize ring file " << path
                   << " possibly corrupt or non Veltor file or directory is mounted on tmpfs . Will ignore ";
    return;
  }
  if (!Create()) m_file.Close();
}

CRingWFileDMA::CRingWFileDMA(CDirectFile file, const std::string& path, uint64_t size, int32_t syncSeconds,
                             uint32_t stripe, const std::string& cipher, const std::string& key, const CRingKdf& kdf)
    : m_path(path), m_syncSeconds(syncSeconds), m_streaming(syncSeconds > 10000), m_stripe(stripe), m_key(key) {
  Setup(size, cipher, kdf);
  m_file = std::move(file);
  if (m_file.IsOpen() && !Create()) m_file.Close();
}

void CRingWFileDMA::Setup(uint64_t size, const std::string& cipher, const CRingKdf& kdf) {
  // Rounds down: 10 MiB gives 2 blocks and the remaining 2 MiB go unused.
  const uint64_t blocks = size / kRingBlockBytes;
  if (blocks > kRingBlockCount) {
    VELTLOG(ERROR) << "Ring: File size " << size << " is too big. max allowed size = " << 137438953472ULL;
    throw std::domain_error("Ring size is too big, exceeds number of blocks");
  }
  if (blocks == 0) throw std::domain_error("Ring size is below one block");
  // Direct writes need page-aligned lengths and offsets, and WriteBlock steps through the block in
  // whole stripes, so a stripe that did not divide the block would leave its tail unwritten.
  if (m_stripe == 0 || kRingBlockBytes % m_stripe != 0 || m_stripe % PageSize() != 0)
    throw std::domain_error("Ring stripe size must divide a block into whole pages");
  if (cipher.size() > 14) throw std::domain_error("unknown encryption algo, length too big, were outta here. ");
  m_blocks = static_cast<uint16_t>(blocks);
  m_cipherName = cipher;
  m_encrypt = CRingConfig::Encrypts(cipher);
  if (m_encrypt && m_key.size() != 16) throw std::domain_error("Key and IV Must be equal to block size");
  m_block = CAlignedBuffer(kRingBlockBytes);
  m_blockMetaBuffer = CAlignedBuffer(kRingBlockCount * sizeof(RingBlockMeta));
  m_metaPage = CAlignedBuffer(PageSize());
  if (!m_block || !m_blockMetaBuffer || !m_metaPage)
    throw std::domain_error("Out of memory in posix_memalign, we're outta here..! ");
  m_blockMeta = reinterpret_cast<RingBlockMeta*>(m_blockMetaBuffer.data());
  m_meta.magic = kRingMagic;
  m_meta.version = kRingVersion;
  m_meta.blockSize = kRingBlockBytes;
  // The header records the fixed size of the BLOCK META table, not m_blocks, which may be smaller.
  m_meta.blockCount = static_cast<uint16_t>(kRingBlockCount);  // 32768
  m_meta.writeHead = 0;
  strncpy(m_meta.cipher, cipher.c_str(), sizeof m_meta.cipher - 1);
  m_meta.pageSize = static_cast<uint32_t>(PageSize());
  m_meta.padding = static_cast<uint32_t>(PageSize() - 56);
  memcpy(m_meta.kdfSalt, kdf.salt.data(), std::min<size_t>(kdf.salt.size(), sizeof m_meta.kdfSalt));
  m_meta.kdfIterations = kdf.iterations;
  m_meta.kdfId = kRingKdfPBKDF2SHA256;
}

// Page-aligned for each block, as direct I/O needs. With 4096-byte pages block 0 starts at 4096 +
// 1048576 = 1052672 and block 2 at 9441280.
uint64_t CRingWFileDMA::BlockOffset(uint32_t block) const {
  return PageSize() + static_cast<uint64_t>(kRingBlockCount) * sizeof(RingBlockMeta) +
         static_cast<uint64_t>(block) * kRingBlockBytes;
}

bool CRingWFileDMA::Create() {
  // The nonce need not be secret, only never repeat: eight random bytes per file, and the low eight bytes
  // left to the per-block counters.
  if (RAND_bytes(m_meta.nonce, 8) != 1) {
    VELTLOG(ERROR) << "Ring: no random bytes for the nonce of " << m_path;
    return false;
  }
  memset(m_meta.nonce + 8, 0, 8);
  if (!SyncMeta()) {
    VELTLOG(ERROR) << "Failed to sync the ring meta state due to previous errors!";
    return false;
  }
  // Needs the nonce filled in above, since this builds the cipher for block 0 from it.
  MoveToBlock(0);
  VELTLOG(DEBUG) << "Ring: Restored ring file " << m_path;
  return true;
}

bool CRingWFileDMA::SyncMeta() {
  // RingFileMeta has only 80 bytes, so it is copied into an aligned, zeroed page that can be
  // written whole.
  memset(m_metaPage.data(), 0, m_metaPage.size());
  memcpy(m_metaPage.data(), &m_meta, sizeof m_meta);
  if (!m_file.WriteAt(m_metaPage.data(), m_metaPage.size(), 0)) {
    const int err = errno;
    if (m_writeError == 0) m_writeError = err;
    VELTLOG(ERROR) << "Ring: Major error writing FILE META section to file " << m_path << " error = " << err
                   << " desc = " << CPrintErrno(err).text();
    return false;
  }
  // Entries past the write head never change after the first write: only the pages up to it are rewritten.
  size_t metaBytes = m_blockMetaBuffer.size();
  if (m_metaWritten) {
    // Rounds the used entries up to whole pages. With 4096-byte pages, head 127 uses 128 * 32 =
    // 4096 bytes, one page; head 128 uses 4128 bytes and takes two.
    const size_t page = PageSize(), used = (static_cast<size_t>(m_meta.writeHead) + 1) * sizeof(RingBlockMeta);
    metaBytes = std::min(metaBytes, (used + page - 1) / page * page);
  }
  if (!m_file.WriteAt(m_blockMetaBuffer.data(), metaBytes, PageSize())) {
    const int err = errno;
    if (m_writeError == 0) m_writeError = err;
    VELTLOG(ERROR) << "Ring: Major error writing BLOCK META section to file " << m_path << " error = " << err
                   << " desc = " << CPrintErrno(err).text();
    return false;
  }
  m_metaWritten = true;
  return true;
}

bool CRingWFileDMA::WriteBlock() {
  const uint64_t at = BlockOffset(m_meta.writeHead);
  for (uint32_t i = 0; (i + 1) * m_stripe <= kRingBlockBytes; ++i) {
    if (!m_file.WriteAt(m_block.data() + static_cast<size_t>(i) * m_stripe, m_stripe, at + static_cast<uint64_t>(i) * m_stripe)) {
      // errno is saved first, because the logging that follows may change it.
      const int err = errno;
      if (m_writeError == 0) m_writeError = err;
      VELTLOG(WARN) << "Ring: O DIRECT write failed " << err << " =  " << CPrintErrno(err).text();
      return false;
    }
  }
  return true;
}

bool CRingWFileDMA::SyncActiveBlock() {
  WriteBlock();
  VELTLOG(DEBUG) << "Wrote WritingBlock atseek=" << BlockOffset(m_meta.writeHead) << " block=" << m_meta.writeHead;
  return true;
}

// Makes a block the write head and starts a new cipher at that block's own counter, so a block can
// be decrypted without the ones before it. A refused move leaves the head on the last block, which
// the totals and Finish rely on.
bool CRingWFileDMA::MoveToBlock(int block) {
  if (block < 0 || block >= m_blocks) {
    VELTLOG(DEBUG) << " Move to Next Block [FOR WRITE]: Cant do that we are already maxed out at " << m_blocks << m_path;
    return false;
  }
  m_meta.writeHead = static_cast<uint16_t>(block);
  if (m_encrypt) {
    uint8_t counter[16];
    RingBlockCounter(m_meta.nonce, static_cast<uint32_t>(block), counter);
    m_cipher = std::make_unique<CAESCipher>(m_key.data(), 16, counter, 16);
  }
  return true;
}

// Does not check for room: WriteChunk must have done so. The cipher keeps its place in the key
// stream between calls, so bytes must be appended in the order they lie in the block.
bool CRingWFileDMA::Append(const void* data, uint32_t length) {
  if (!m_encrypt) {
    memcpy(m_block.data() + m_fill, data, length);
    m_fill += length;
    return true;
  }
  int out = 0;
  if (!m_cipher->Encrypt(data, static_cast<int>(length), m_block.data() + m_fill, &out)) return false;
  m_fill += static_cast<uint32_t>(out);
  return true;
}

bool CRingWFileDMA::WriteChunk(const CRingWriteChunk& chunk) {
  if (!m_file.IsOpen() || m_full) return false;
  const uint32_t length = chunk.Length();
  if (length > kRingMaxChunk) {
    VELTLOG(ERROR) << "Ring: chunk of " << length << " bytes is larger than a block takes (" << kRingMaxChunk << ")";
    return false;
  }
  const CVeltTimeWindow& window = chunk.Window();
  // Keeps 32 bytes free after every accepted chunk, so the end marker fits when the block is
  // closed. With 304 bytes left, a chunk of 272 still goes in and one of 273 closes the block.
  if (kRingBlockBytes - m_fill < length + kRingEndMarker) {
    static const uint8_t kZeros[kRingEndMarker] = {};
    // Goes through Append so that the marker is encrypted in sequence with the records before it.
    Append(kZeros, kRingEndMarker);
    if (!m_streaming) SyncMeta();
    if (!WriteBlock()) {
      VELTLOG(ERROR) << "Error saving active block ";
      return false;
    }
    memset(m_block.data(), 0, kRingIndexBytes);
    // Resetting the fill before the move also matters when the move fails: Finish then sees no
    // records and does not write the cleared index over the last block.
    m_fill = kRingIndexBytes;
    if (!MoveToNextBlock()) {
      VELTLOG(DEBUG) << "Ring: All blocks full in file " << m_path << " moving to next file  ";
      // The refused chunk has not been counted or indexed here, so the caller can give it whole to
      // another file.
      m_full = true;
      return false;
    }
    m_lastSync = window.from;
  }
  RingBlockMeta& entry = m_blockMeta[m_meta.writeHead];
  entry.packets += chunk.Count();
  entry.bytes += length;
  entry.window.MergeUp(window);
  // Merged straight into the buffer, past Append, so the index stays in clear and uses no key
  // stream.
  reinterpret_cast<RingIndex*>(m_block.data())->Merge(chunk.Index());
  if (!Append(chunk.Data(), length)) {
    VELTLOG(ERROR) << "Ring: cipher refused a chunk of " << m_path;
    return false;
  }
  // Goes by packet time, not the clock: with 60 seconds set, a gap of 61 syncs and one of 60 does
  // not. A chunk that starts before the last sync gives a negative gap and no sync.
  if (!m_streaming && static_cast<int32_t>(window.from.tv_sec - m_lastSync.tv_sec) > m_syncSeconds) {
    VELTLOG(DEBUG) << "Sync to disk timeout=" << m_syncSeconds << ",block=" << m_meta.writeHead << ",head=" << m_fill;
    SyncMeta();
    // Writes the open block at its final offset. Later chunks only add bytes after m_fill, so
    // records already encrypted are the same when the block is written again.
    SyncActiveBlock();
    m_lastSync = window.from;
  }
  return true;
}

int64_t CRingWFileDMA::TotalPackets() const {
  int64_t n = 0;
  for (int k = 0; k <= m_meta.writeHead; ++k) n += static_cast<int64_t>(m_blockMeta[k].packets);
  return n;
}

// Counts record bytes only; the index and the end marker of a block are not included.
int64_t CRingWFileDMA::TotalBytes() const {
  int64_t n = 0;
  for (int k = 0; k <= m_meta.writeHead; ++k) n += static_cast<int64_t>(m_blockMeta[k].bytes);
  return n;
}

bool CRingWFileDMA::Finish() {
  if (!m_file.IsOpen()) return false;
  if (m_fill > kRingIndexBytes) WriteBlock();
  SyncMeta();
  m_file.Close();
  return m_writeError == 0;
}

CRingWFileDMA::~CRingWFileDMA() { Finish(); }

}  // namespace veltor::packetpipe
