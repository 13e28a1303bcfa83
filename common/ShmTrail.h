#pragma once
// The newest captured packets, kept in a System V shared-memory segment that outlives the engine, so that
// after a crash another process can attach and write them to a pcap file. The segment is a ring of 8
// equal blocks; each starts with a 16-byte header (bytes used, link type, block sequence number) followed
// by classic pcap records, so a dump is a file header and the blocks from the oldest on.
//
// No lock: one thread appends, and a reader attaches after the writer has stopped. The segment is created
// readable and writable by its owner only (it holds raw packets); CResourcePerms::TransferIPCOwner hands it
// to the run-as user.

#include <cstddef>
#include <cstdint>
#include <string>

enum SHMTRAIL_MODE_T {
  SHMTRAIL_CREATE = 0,  // remove a segment left under the key, create a fresh one and attach
  SHMTRAIL_ATTACH = 1,  // attach to the segment under the key (an empty one is created when there is none)
  SHMTRAIL_REMOVE = 2,  // only remove a segment left under the key
  SHMTRAIL_ATTACH_EXISTING = 3,  // attach to the segment under the key, of whatever size; none is an error
};

class CShmTrail {
 public:
  // `keyPath` gives the segment's key (ftok, project id 'a'); the segment is `megabytes` MB (mode 3: its own
  // size). Modes 0, 1 and 3 throw std::domain_error "Shared Memory Attach Error: See log for details" when
  // they cannot attach; mode 2 leaves the object unattached.
  CShmTrail(const std::string& keyPath, size_t megabytes, int mode);
  // Leaves the segment in place, attached, so that it survives the process.
  virtual ~CShmTrail() {}
  CShmTrail(const CShmTrail&) = delete;
  CShmTrail& operator=(const CShmTrail&) = delete;

  // Stores one record: 8 bytes of capture time (32-bit seconds, 32-bit microseconds), then `length` bytes.
  // Moves to the next block (overwriting the oldest) when the record does not fit. A packet that cannot fit
  // even an empty block, and any append to an unattached trail, is dropped. No system call, no allocation.
  void Append(const void* time, uint32_t length, const void* data);
  // Writes the dump (created 0600). True when written; false when the file header could not be written or
  // the trail is unattached; throws std::domain_error when the file cannot be opened.
  bool DumpPcap(const std::string& path);

  // True when there was no segment or it was removed.
  bool RemoveSegment(const std::string& keyPath);
  // Attaches to (creating when missing) the segment of `megabytes` MB; false with a log line otherwise.
  bool Attach(const std::string& keyPath, size_t megabytes);
  // Attaches to the segment left under the key, taking the block size from its size; false with a log line
  // when there is none.
  bool AttachExisting(const std::string& keyPath);
  // Writes the records of one block; always true.
  bool DumpBlock(unsigned index, int fd);
  // Writes one record; the next record's address, or null when the write failed.
  const uint8_t* WriteRecord(int fd, const uint8_t* record);

  bool Attached() const { return m_base != nullptr; }
  uint32_t BlockSize() const { return m_blockSize; }
  int Key() const { return m_key; }

 private:
  uint8_t* Block(unsigned index) const { return m_base + static_cast<size_t>(index) * m_blockSize; }
  void ResetBlock(unsigned index, uint64_t sequence);

  uint32_t m_blockSize;
  int32_t m_key = -1;
  uint8_t* m_base = nullptr;
  uint8_t m_currentBlock = 0;
  int32_t m_linkType = 1;
  uint64_t m_sequence = 0;
};
