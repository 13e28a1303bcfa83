#pragma once
// The ring file writer: one fixed-size file of a FILE META page, a BLOCK META section and up to 32768 data
// blocks of 4 MiB, filled block by block in memory and written whole with direct I/O in stripe-sized
// pieces. File layout (little-endian; P the page size):
//   0              P          FILE META: magic 0xF00DBABA, version 0x00040002, block size, block count
//                             32768 (u16), write head (u16), nonce (16; bytes 8..15 zero), cipher name (16),
//                             page size, P - 56; then the key-derivation salt (16), its iteration count
//                             (u32) and id (u32, 1 = PBKDF2-HMAC-SHA256) at 56..79; zero to P
//   P              1 MiB      BLOCK META: 32768 entries of {earliest s, us, latest s, us (i32), packets,
//                             bytes (u64)}
//   P + 1 MiB + k*4 MiB       data block k: 32 KiB bitmap index in clear, then the chunks' packet records
//                             (and a 32-byte zero end marker when the block was closed full), AES-128-CTR
//                             with the counter block nonce + k * 2^18, so no two blocks share key stream
// Used by the drainer thread alone (through the ring complex); no locks.

#include <cstdint>
#include <memory>
#include <string>

#include "common/AESCipher.h"
#include "common/VeltTimeWindow.h"
#include "engine/packetstore/DirectFile.h"
#include "engine/packetstore/RingWriteChunk.h"

namespace veltor::packetpipe {

constexpr uint32_t kRingMagic = 0xF00DBABA;
constexpr uint32_t kRingVersion = 0x00040002;
constexpr uint32_t kRingBlockCount = 32768;
constexpr uint32_t kRingBlockBytes = 4194304;
constexpr uint32_t kRingIndexBytes = 32768;
constexpr uint32_t kRingEndMarker = 32;
// The largest chunk one empty block takes with its end marker.
constexpr uint32_t kRingMaxChunk = kRingBlockBytes - kRingIndexBytes - kRingEndMarker;
// Counter blocks that one block's record region may use: block k starts at nonce + k * this.
constexpr uint64_t kRingCountersPerBlock = 1ULL << 18;
constexpr uint32_t kRingKdfPBKDF2SHA256 = 1;

#pragma pack(push, 1)
struct RingFileMeta {
  uint32_t magic;
  uint32_t version;
  uint32_t blockSize;
  uint16_t blockCount;
  uint16_t writeHead;
  uint8_t nonce[16];
  char cipher[16];
  uint32_t pageSize;
  uint32_t padding;
  uint8_t kdfSalt[16];
  uint32_t kdfIterations;
  uint32_t kdfId;
};
struct RingBlockMeta {
  CVeltTimeWindow window;
  uint64_t packets;
  uint64_t bytes;
};
#pragma pack(pop)
static_assert(sizeof(RingFileMeta) == 80 && sizeof(RingBlockMeta) == 32);

// How the key was derived, recorded in every file so readers can derive it again.
struct CRingKdf {
  std::string salt;  // 16 bytes
  uint32_t iterations = 0;
};

// The counter block of block k: the nonce plus k * 2^18, as 128-bit big-endian numbers.
void RingBlockCounter(const uint8_t nonce[16], uint32_t block, uint8_t out[16]);

class CRingWFileDMA {
 public:
  // Creates `path` (exclusively; see CDirectFile) for size / 4 MiB blocks. Throws std::domain_error for a
  // size of more than 32768 blocks or less than one, a cipher setting longer than 14 characters, a key that
  // is not 16 bytes while encrypting, or no memory for the block buffer. A file that cannot be created is
  // logged and leaves the writer without a file (HasFile false).
  CRingWFileDMA(const std::string& path, uint64_t size, int32_t syncSeconds, uint32_t stripe, const std::string& cipher,
                const std::string& key, const CRingKdf& kdf);
  // The same over a file the caller has just created.
  CRingWFileDMA(CDirectFile file, const std::string& path, uint64_t size, int32_t syncSeconds, uint32_t stripe,
                const std::string& cipher, const std::string& key, const CRingKdf& kdf);
  // Finish, unless it ran already.
  virtual ~CRingWFileDMA();
  CRingWFileDMA(const CRingWFileDMA&) = delete;
  CRingWFileDMA& operator=(const CRingWFileDMA&) = delete;

  // Appends a chunk; false when it cannot go into this file (no file, the file is full, a block write
  // failed, or a chunk larger than kRingMaxChunk).
  bool WriteChunk(const CRingWriteChunk& chunk);

  bool SyncMeta();
  bool WriteBlock();
  bool SyncActiveBlock();
  bool MoveToBlock(int block);
  bool MoveToNextBlock() { return MoveToBlock(m_meta.writeHead + 1); }
  int64_t TotalPackets() const;
  int64_t TotalBytes() const;

  // Writes the active block when it holds records, then both meta sections, and closes the file. True when
  // the file is complete: every write of the writer's life succeeded (WriteError 0). Once only.
  bool Finish();
  // The errno of the first write that failed (a block, a meta section; a full disk, a file-size limit), 0
  // while none did: the file then lacks what that write held.
  int WriteError() const { return m_writeError; }

  bool HasFile() const { return m_file.IsOpen(); }
  bool Direct() const { return m_file.Direct(); }
  bool Streaming() const { return m_streaming; }
  uint16_t Blocks() const { return m_blocks; }
  const RingFileMeta& Meta() const { return m_meta; }
  const RingBlockMeta& BlockMeta(int k) const { return m_blockMeta[k]; }
  const std::string& Path() const { return m_path; }
  // The latest record time of the write-head block.
  CVeltTime ActiveBlockEnd() const { return m_blockMeta[m_meta.writeHead].window.to; }

 private:
  void Setup(uint64_t size, const std::string& cipher, const CRingKdf& kdf);
  bool Create();
  bool Append(const void* data, uint32_t length);
  uint64_t BlockOffset(uint32_t block) const;

  std::string m_path;
  int32_t m_syncSeconds;
  bool m_streaming;
  uint16_t m_blocks = 0;
  uint32_t m_stripe;
  std::string m_key;
  bool m_encrypt = false;
  std::string m_cipherName;
  CVeltTime m_lastSync;
  RingFileMeta m_meta{};
  CAlignedBuffer m_blockMetaBuffer;  // the BLOCK META image, written as it stands
  RingBlockMeta* m_blockMeta = nullptr;
  CAlignedBuffer m_metaPage;
  CDirectFile m_file;
  std::unique_ptr<CAESCipher> m_cipher;
  CAlignedBuffer m_block;
  uint32_t m_fill = kRingIndexBytes;
  bool m_full = false;
  bool m_metaWritten = false;
  int m_writeError = 0;  // the whole BLOCK META is on disk  // the last block was written and a chunk refused: nothing more goes in
};

}  // namespace veltor::packetpipe
