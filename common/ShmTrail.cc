/*
 * Keeps a ring of packet records in shared memory and writes it out as a pcap file. The
 * constructor's mode decides whether the segment is made afresh, attached to or removed; a
 * non-null m_base then means attached. Append fills the current block and, when a record does not
 * fit, restarts the next one under a higher sequence number. DumpPcap uses those numbers to find
 * the oldest block and walks the ring from there.
 */
#include "common/ShmTrail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/Platform.h"
#include "common/PrintErrno.h"
#include "common/VeltLogger.h"

namespace p = veltor::platform;

namespace {

constexpr unsigned kBlocks = 8;
constexpr uint32_t kBlockHeader = 16;
constexpr uint32_t kRecordHeader = 16;
constexpr int kSegmentMode = 0600;  // raw packets: the owner only

// `used` counts from the start of the block, header included, so an empty block holds 16 and the
// next record goes at block + used.
struct BlockHeader {
  uint32_t used;
  int32_t linkType;
  uint64_t sequence;
};
static_assert(sizeof(BlockHeader) == kBlockHeader);

struct PcapFileHeader {
  uint32_t magic = 0xA1B2C3D4;
  uint16_t major = 2;
  uint16_t minor = 4;
  int32_t thiszone = 0;
  uint32_t sigfigs = 1000;
  uint32_t snaplen = 65536;
  uint32_t linktype;
};
static_assert(sizeof(PcapFileHeader) == 24);

BlockHeader ReadHeader(const uint8_t* block) {
  BlockHeader h;
  memcpy(&h, block, sizeof h);
  return h;
}

}  // namespace

// A block is an eighth of the segment: megabytes * 2^20 / 8 is megabytes << 17, so 16 MB gives
// blocks of 2097152 bytes.
CShmTrail::CShmTrail(const std::string& keyPath, size_t megabytes, int mode)
    : m_blockSize(static_cast<uint32_t>(megabytes << 17)) {
  if (mode == SHMTRAIL_CREATE) {
    RemoveSegment(keyPath);
    if (Attach(keyPath, megabytes)) {
      // Blocks 0 to 7 get the numbers 1 to 8, so the first move, to block 1, takes 9 and block 0
      // stays the oldest.
      for (unsigned i = 0; i < kBlocks; ++i) ResetBlock(i, i + 1);
      m_currentBlock = 0;
      m_sequence = kBlocks;
    }
  } else if (mode == SHMTRAIL_ATTACH) {
    Attach(keyPath, megabytes);
  } else if (mode == SHMTRAIL_ATTACH_EXISTING) {
    AttachExisting(keyPath);
  } else if (mode == SHMTRAIL_REMOVE) {
    RemoveSegment(keyPath);
  }
  if (mode != SHMTRAIL_REMOVE && m_base == nullptr)
    throw std::domain_error("Shared Memory Attach Error: See log for details");
}

void CShmTrail::ResetBlock(unsigned index, uint64_t sequence) {
  const BlockHeader h{kBlockHeader, m_linkType, sequence};
  memcpy(Block(index), &h, sizeof h);
}

bool CShmTrail::Attach(const std::string& keyPath, size_t megabytes) {
  const key_t key = p::ShmKey(keyPath);
  if (key < 0) {
    VELTLOG(ERROR) << "ShmTrail: ftok() for shared mem failed : " << keyPath;
    return false;
  }
  const int id = p::ShmCreate(key, megabytes << 20, kSegmentMode);
  if (id < 0) {
    VELTLOG(ERROR) << "ShmTrail: Unable to alloc shared memory of size " << megabytes << " MB " << " err= "
                   << CPrintErrno(errno).text();
    return false;
  }
  SURGELOG.info("ShmTrail: key = %x id = %x", key, id);
  void* base = p::ShmAttach(id);
  if (base == nullptr) {
    VELTLOG(INFO) << "ShmTrail: shmat err " << CPrintErrno(errno).text();
    return false;
  }
  m_base = static_cast<uint8_t*>(base);
  m_key = key;
  return true;
}

bool CShmTrail::AttachExisting(const std::string& keyPath) {
  const key_t key = p::ShmKey(keyPath);
  if (key < 0) {
    VELTLOG(ERROR) << "ShmTrail: ftok() for shared mem failed : " << keyPath;
    return false;
  }
  const int id = p::ShmFind(key, 0, kSegmentMode);
  size_t bytes = 0;
  if (id < 0 || p::ShmSize(id, bytes) != 0) {
    VELTLOG(ERROR) << "ShmTrail: no packet trail under " << keyPath << " err= " << CPrintErrno(errno).text();
    return false;
  }
  // Each block must at least hold its header, 128 bytes in all, because DumpPcap reads the headers
  // without a further check.
  if (bytes < kBlocks * sizeof(BlockHeader)) {
    VELTLOG(ERROR) << "ShmTrail: the segment under " << keyPath << " is too small for a packet trail";
    return false;
  }
  void* base = p::ShmAttach(id);
  if (base == nullptr) {
    VELTLOG(ERROR) << "ShmTrail: shmat err " << CPrintErrno(errno).text();
    return false;
  }
  // Taken from the real size, since a different block size would put the blocks after the first at
  // wrong addresses.
  m_blockSize = static_cast<uint32_t>(bytes / kBlocks);
  m_base = static_cast<uint8_t*>(base);
  m_key = key;
  return true;
}

bool CShmTrail::RemoveSegment(const std::string& keyPath) {
  const key_t key = p::ShmKey(keyPath);
  if (key < 0) {
    VELTLOG(ERROR) << "ShmTrail: ftok() for shared mem failed : " << keyPath;
    return false;
  }
  const int id = p::ShmFind(key, 4096, kSegmentMode);
  if (id < 0) return true;
  if (p::ShmRemove(id) != 0) {
    VELTLOG(ERROR) << "ShmTrail: Unable to delete Shared Mem";
    return false;
  }
  VELTLOG(INFO) << "ShmTrail: Removed existing shared memory segment";
  return true;
}

void CShmTrail::Append(const void* time, uint32_t length, const void* data) {
  if (m_base == nullptr || static_cast<uint64_t>(length) + kBlockHeader + kRecordHeader > m_blockSize) return;
  uint8_t* block = Block(m_currentBlock);
  uint32_t used;
  memcpy(&used, block, sizeof used);
  // Summed in 64 bits so that a large length cannot wrap round and seem to fit. For 100 bytes in
  // an empty block the record lies at 16 and `used` becomes 16 + 16 + 100 = 132.
  if (static_cast<uint64_t>(used) + kRecordHeader + length > m_blockSize) {
    m_currentBlock = static_cast<uint8_t>((m_currentBlock + 1) % kBlocks);
    block = Block(m_currentBlock);
    ResetBlock(m_currentBlock, ++m_sequence);
    used = kBlockHeader;
  }
  uint8_t* record = block + used;
  memcpy(record, time, 8);
  memcpy(record + 8, &length, 4);
  memcpy(record + 12, &length, 4);
  memcpy(record + kRecordHeader, data, length);
  used += kRecordHeader + length;
  // Stored after the record's bytes, so the count takes in a record only once its copy is done.
  memcpy(block, &used, sizeof used);
}

const uint8_t* CShmTrail::WriteRecord(int fd, const uint8_t* record) {
  uint32_t length;
  memcpy(&length, record + 8, sizeof length);
  const size_t total = kRecordHeader + static_cast<size_t>(length);
  for (size_t done = 0; done < total;) {
    const ssize_t n = write(fd, record + done, total - done);
    // An interrupted write is tried again and a partial one goes on from `done`; 0 counts as a
    // failure, so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    done += static_cast<size_t>(n);
  }
  return record + total;
}

bool CShmTrail::DumpBlock(unsigned index, int fd) {
  const uint8_t* block = Block(index);
  // The segment may come from a crashed writer or be read with another size setting: never read past
  // the block, whatever its header says.
  uint32_t used = ReadHeader(block).used;
  if (used > m_blockSize) used = m_blockSize;
  const uint8_t* end = block + used;
  for (const uint8_t* record = block + kBlockHeader; record != nullptr && record + kRecordHeader <= end;) {
    uint32_t length;
    memcpy(&length, record + 8, sizeof length);
    // The loop condition has made sure of 16 bytes, so the subtraction cannot go below zero. A
    // length running past the used bytes ends the block.
    if (length > static_cast<size_t>(end - record) - kRecordHeader) break;
    record = WriteRecord(fd, record);
  }
  return true;
}

bool CShmTrail::DumpPcap(const std::string& path) {
  if (m_base == nullptr) {
    VELTLOG(ERROR) << "[SHMTRAIL] No shared memory attached, nothing to dump to " << path;
    return false;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    // The text is taken before logging, which may change errno, and serves both the log line and
    // the exception.
    const std::string text = CPrintErrno(errno).text();
    VELTLOG(ERROR) << "ShmTrail: Open Dump File error " << text;
    throw std::domain_error("Error : Unable to open pcap file for writing. Err=" + text);
  }
  p::UniqueFd file(fd);
  PcapFileHeader header;
  header.linktype = static_cast<uint32_t>(m_linkType);
  if (write(fd, &header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
    VELTLOG(ERROR) << "Cant write pcap file header";
    return false;
  }
  unsigned oldest = kBlocks;
  uint64_t lowest = 0;
  for (unsigned i = 0; i < kBlocks; ++i) {
    const uint64_t seq = ReadHeader(Block(i)).sequence;
    // Number 0 marks a block that was never set up, as in a new, zero-filled segment; if all are 0
    // the file holds just the pcap header.
    if (seq != 0 && (oldest == kBlocks || seq < lowest)) {
      oldest = i;
      lowest = seq;
    }
  }
  if (oldest == kBlocks) return true;
  // Once block 0 was reused as number 16 and block 1 as 17, block 2 holds 10, the lowest, so the
  // order is 2 to 7, 0, 1. Blocks without records add nothing.
  for (unsigned k = 0; k < kBlocks; ++k) DumpBlock((oldest + k) % kBlocks, fd);
  return true;
}
