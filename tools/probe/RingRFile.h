#pragma once
// The reader of one packet-store ring file: loads its FILE META and BLOCK META, positions on a block,
// decrypts the block's records and hands each packet of a time window over as a new CXDatagram. Blocks
// whose bitmap index shows that no packet can match the caller's address and port rules are skipped
// without being decrypted. Reads every format the store has written:
//   below 0x30600   32-byte header, no bitmap index, one key from the pass phrase, every block's stream
//                   from the file IV
//   below 0x40000   page-sized header, no bitmap index, as above otherwise
//   0x40000/0x40001 a 32 KiB bitmap index in front of every block's records
//   0x40002 on      each file's key derived with the salt and count in its header, and block k's stream
//                   from the counter block nonce + k * 2^18
// One thread at a time; readers of different files share nothing.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/AESCipher.h"
#include "common/ScopedTimeLog.h"
#include "common/VeltTimeWindow.h"
#include "engine/packetstore/RingWFileDMA.h"
#include "engine/packetstore/RingWriteChunk.h"

class CXDatagram;
class CActiveGuidTable;

namespace veltor::packetpipe {

constexpr uint32_t kRingLegacyVersion = 0x30600;   // below: the 32-byte header
constexpr uint32_t kRingIndexVersion = 0x40000;    // from here: a bitmap index in front of the records
constexpr uint32_t kRingPerFileKeyVersion = 0x40002;  // from here: per-file key and per-block counters
constexpr uint32_t kRingMaxRecord = 0x40000;       // longest record payload a reader accepts

// An address and port test against a block's bitmap index. Addresses are host-order numbers (the key's
// first octet in the top byte), ports host-order. Mask bits: 1 address 1, 2 address 2, 4 port 1, 8 port 2.
struct BlockBitmapRule {
  uint32_t address1 = 0;
  uint32_t address2 = 0;
  uint16_t port1 = 0;
  uint16_t port2 = 0;
  uint16_t mask = 0;

  // Every test the mask asks for holds; a mask of 0 always passes.
  bool Passes(const RingIndex& index) const;
  void Print(FILE* out) const;
};

struct BlockBitmapRuleList : std::vector<BlockBitmapRule> {
  // True when empty, else when some rule passes.
  bool Passes(const RingIndex& index) const;
  void Print(FILE* out) const;
};

// The pass phrase a reader or writer keys ring files with: every file's key is derived from it with that
// file's own parameters. Never logged.
class CRingKey {
 public:
  CRingKey() = default;
  explicit CRingKey(std::string passphrase)
      : m_passphrase(std::move(passphrase)), m_last(std::make_shared<LastKey>()) {}
  bool empty() const { return m_passphrase.empty(); }
  // The 16-byte key of a file with this header. Throws std::domain_error when the derivation fails.
  std::string ForFile(const RingFileMeta& meta) const;
  // The key of a new file of the current version.
  std::string ForNewFile(const CRingKdf& kdf) const;

 private:
  // The key derived last, shared by the copies of this key: the files of one store share its salt and
  // count, and a derivation costs far more than reading a block.
  struct LastKey {
    std::mutex lock;
    std::string salt;
    uint32_t iterations = 0;
    std::string key;
  };
  std::string m_passphrase;
  std::shared_ptr<LastKey> m_last;
};

class CRingRFile {
 public:
  // Opens and loads the file (logged at ERROR when it does not load; the reader then stays closed and
  // yields nothing).
  CRingRFile(const std::string& path, const CRingKey& key, const BlockBitmapRuleList& rules);
  virtual ~CRingRFile();
  CRingRFile(const CRingRFile&) = delete;
  CRingRFile& operator=(const CRingRFile&) = delete;

  bool IsOpen() const { return m_file != nullptr; }
  // Why the file did not load, for the user ("not a regular file", "it is too short for a ring file header",
  // "it holds no block of packets ..."); empty when it loaded.
  const std::string& LoadFailure() const { return m_loadFailure; }
  // The file holds bytes past the blocks its tables account for: its writer never closed it (killed, or
  // still writing in the streaming mode, which writes the tables only at the close). Those bytes cannot be
  // read; the tables' packets can.
  bool Unclosed() const { return m_unaccounted > 0; }
  uint64_t UnaccountedBytes() const { return m_unaccounted; }
  // Why reading ended before the tables' packets were all read (a record longer than any packet: a wrong
  // pass phrase or a damaged file; the file ending inside a block); empty while it did not.
  const std::string& ReadFailure() const { return m_readFailure; }
  bool ScanExistingState();
  // Positions at block n's first record; false, changing nothing, past the write-head block.
  bool MoveToBlock(int n);
  // The first block from 0 to the write head whose window overlaps `window` (both ends included), or -1.
  int FindBlock(const CVeltTimeWindow& window) const;
  bool SeekBlock(const CVeltTimeWindow& window);
  // The next packet inside the window (both ends included), the caller's; null at the end of the file, at
  // the first packet past the window, and after a read error (logged; the file then ends for good).
  CXDatagram* NextPacket(const CVeltTimeWindow& window, const CActiveGuidTable* table);
  // Reads exactly `length` bytes at the current position; a short read is logged at ERROR with the file
  // and block and ends the file.
  bool ReadPlain(void* buffer, uint32_t length);
  bool ReadDecrypt(void* buffer, uint32_t length);

  uint64_t TotalPackets() const;
  uint64_t TotalBytes() const;
  void PrintInfo(FILE* out) const;
  void TestBitmap(FILE* out);
  void LogPerfCounters() const;

  // For tools and tests.
  const std::string& Path() const { return m_path; }
  size_t KeyLength() const { return m_fileKey.size(); }
  bool Encrypted() const { return m_encrypted; }
  const RingFileMeta& Meta() const { return m_meta; }
  const std::vector<RingBlockMeta>& Blocks() const { return m_blocks; }
  int CurrentBlock() const { return m_block; }
  uint64_t PacketsInBlock() const { return m_packetsInBlock; }
  const RingIndex& CurrentIndex() const { return *m_index; }
  uint64_t SkippedBlocks() const { return m_skipBlocks; }
  uint64_t EnteredBlocks() const { return m_enterBlocks; }
  uint64_t SkippedEarly() const { return m_skipEarly; }
  uint64_t Returned() const { return m_returned; }
  // Record bytes decrypted so far: zero when every block was passed over by its index.
  uint64_t DecryptedBytes() const { return m_decrypted; }

 private:
  bool Read(void* buffer, uint32_t length);
  bool HasIndex() const { return m_meta.version >= kRingIndexVersion; }
  uint64_t HeaderBytes() const;
  uint64_t BlockOffset(int n) const;
  CXDatagram* EndOfFile();
  // Marks the file ended by a damage the user is told of (the first one is kept); false.
  bool ReadFailed(const std::string& why);
  void Close();

  std::string m_path;
  CRingKey m_key;
  std::string m_fileKey;
  bool m_encrypted = true;
  alignas(8) RingFileMeta m_meta{};
  std::vector<RingBlockMeta> m_blocks;
  static constexpr size_t kReadBuffer = 1 << 20;
  std::unique_ptr<char[]> m_buffer;  // the stream's buffer: declared before it, so it outlives it
  FILE* m_file = nullptr;
  std::unique_ptr<CAESCipher> m_cipher;
  int m_block = 0;
  uint64_t m_packetsInBlock = 0;
  std::unique_ptr<RingIndex> m_index;
  BlockBitmapRuleList m_rules;
  bool m_firstRead = true;
  bool m_ended = false;  // a read failed: nothing more comes from this file
  std::string m_loadFailure;
  std::string m_readFailure;
  uint64_t m_fileSize = 0;
  uint64_t m_unaccounted = 0;
  uint64_t m_skipBlocks = 0;
  uint64_t m_enterBlocks = 0;
  uint64_t m_skipEarly = 0;
  uint64_t m_returned = 0;
  uint64_t m_decrypted = 0;
  CScopedTimeLog m_timeLog;
};

}  // namespace veltor::packetpipe
