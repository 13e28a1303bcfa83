/*
 * Loads one packet-store ring file and turns its records into packets. The constructor runs
 * ScanExistingState, which reads the header and block table, gets the file key and ends by
 * positioning on block 0; on failure the file is closed and the reason kept. MoveToBlock sets the
 * cipher, bitmap index, record count and stream position together, because records can only be
 * decrypted in sequence from a block's start. NextPacket consumes records from there and moves on
 * once the table's count for the block is used up. ReadFailed and EndOfFile both set m_ended,
 * after which NextPacket yields nothing.
 */
#include "tools/probe/RingRFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <new>
#include <stdexcept>

#include "common/FileUtils.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include <oneapi/tbb/scalable_allocator.h>
#include "engine/packetstore/RingConfig.h"
#include "engine/pluginhost/Datagram.h"

namespace veltor::packetpipe {

namespace {
constexpr uint32_t kLegacyHeaderBytes = 32;
constexpr uint32_t kMetaBytes = 56;  // the FILE META fields every non-legacy version has
}  // namespace

// Collects one bit per test that was asked for and holds, then demands exactly the mask. With mask
// 5 (address 1 and port 1), a hit on the address alone gives 1, which is not 5, so the rule fails.
// Bits above 8 are never set in the result, so a mask containing one cannot pass.
bool BlockBitmapRule::Passes(const RingIndex& index) const {
  uint16_t result = 0;
  if ((mask & 1) && index.HasIPv4(address1)) result |= 1;
  if ((mask & 2) && index.HasIPv4(address2)) result |= 2;
  if ((mask & 4) && index.HasPort(port1)) result |= 4;
  if ((mask & 8) && index.HasPort(port2)) result |= 8;
  return result == mask;
}

void BlockBitmapRule::Print(FILE* out) const {
  fprintf(out, "0x%04X   %-8d 0x%08X    %-8d 0x%08x    %-5d   0x%04x  %-5d 0x%04x\n", mask, address1, address1,
          address2, address2, port1, port1, port2, port2);
}

// Rules are alternatives: one passing rule is enough, while the tests inside a rule must all hold.
bool BlockBitmapRuleList::Passes(const RingIndex& index) const {
  if (empty()) return true;
  for (const BlockBitmapRule& rule : *this)
    if (rule.Passes(index)) return true;
  return false;
}

void BlockBitmapRuleList::Print(FILE* out) const {
  for (const BlockBitmapRule& rule : *this) rule.Print(out);
}

// From kRingPerFileKeyVersion on, the key depends on the salt and iteration count in the header,
// and the last result is reused while both stay the same. Older files need only the pass phrase
// and bypass that cache.
std::string CRingKey::ForFile(const RingFileMeta& meta) const {
  if (meta.version >= kRingPerFileKeyVersion) {
    // ScanExistingState catches this and reports the file as not loadable, so an unknown
    // derivation does not escape the CRingRFile constructor.
    if (meta.kdfId != kRingKdfPBKDF2SHA256) throw std::domain_error("Unknown ring key derivation");
    const std::string salt(reinterpret_cast<const char*>(meta.kdfSalt), 16);
    // A default-constructed key has no shared cache, so it derives each time.
    if (!m_last) return DeriveRingKeySHA256(m_passphrase, salt, meta.kdfIterations);
    // The lock is held through the derivation, so copies of the key in other threads wait and then
    // find the result instead of deriving it again. It also covers the copy made for the return
    // value.
    std::lock_guard<std::mutex> hold(m_last->lock);
    if (m_last->key.empty() || m_last->salt != salt || m_last->iterations != meta.kdfIterations) {
      m_last->key = DeriveRingKeySHA256(m_passphrase, salt, meta.kdfIterations);
      m_last->salt = salt;
      m_last->iterations = meta.kdfIterations;
    }
    return m_last->key;
  }
  return DeriveRingKey(m_passphrase.c_str());
}

// Uses the same derivation as ForFile does for per-file keys, so a header carrying this salt and
// count leads a reader to the same key. The cached key is left alone.
std::string CRingKey::ForNewFile(const CRingKdf& kdf) const {
  return DeriveRingKeySHA256(m_passphrase, kdf.salt, kdf.iterations);
}

CRingRFile::CRingRFile(const std::string& path, const CRingKey& key, const BlockBitmapRuleList& rules)
    : m_path(path),
      m_key(key),
      m_index(std::make_unique<RingIndex>()),
      m_rules(rules),
      m_timeLog("RingRFile-Live: " + veltor::utils::proc::Basename(path)) {
  // Files older than kRingIndexVersion never fill the index, so it has to start out in a defined
  // state for TestBitmap and CurrentIndex.
  m_index->Clear();
  if (!ScanExistingState()) {
    Close();
    VELTLOG(ERROR) << "Ring: Unable to load ring file " << m_path << " possibly corrupt or non Veltor file. Will ignore ";
  }
}

CRingRFile::~CRingRFile() {
  Close();
  LogPerfCounters();
}

// May run twice, after a failed load and again in the destructor; the null pointer makes the
// second call harmless. The block table and counters stay readable.
void CRingRFile::Close() {
  if (m_file) fclose(m_file);
  m_file = nullptr;
  m_cipher.reset();
}

// For example, a padding of 4040 gives a header of 56 + 4040 = 4096 bytes; a legacy file has 32
// whatever its other fields say.
uint64_t CRingRFile::HeaderBytes() const {
  return m_meta.version < kRingLegacyVersion ? kLegacyHeaderBytes : uint64_t{kMetaBytes} + m_meta.padding;
}

// Blocks sit at a fixed stride behind the header and the whole block table, however few bytes of a
// block are in use. BlockOffset(n + 1) is therefore also the end of block n. The casts make the
// products 64-bit, so offsets beyond 4 GiB do not wrap.
uint64_t CRingRFile::BlockOffset(int n) const {
  return HeaderBytes() + static_cast<uint64_t>(m_meta.blockCount) * sizeof(RingBlockMeta) +
         static_cast<uint64_t>(n) * m_meta.blockSize;
}

// Each step needs the one before: the version decides where the block table starts, the header
// yields the key, and MoveToBlock needs both. Every false return leaves its reason for
// LoadFailure.
bool CRingRFile::ScanExistingState() {
  VELTLOG(DEBUG) << "Ring : Scanning existing  ring state : Wait.. " << m_path;
  m_loadFailure.clear();
  if (const std::string why = MiscUtils::RegularFileError(m_path); !why.empty()) {
    VELTLOG(DEBUG) << "Ring: File is not a regular file, check perms,gonna skip" << m_path;
    m_loadFailure = why;
    return false;
  }
  m_file = fopen(m_path.c_str(), "rb");
  if (!m_file) {
    const int err = errno;
    VELTLOG(ERROR) << "Ring: Restore state from ring file " << m_path << " err : " << CPrintErrno(err).text();
    m_loadFailure = CPrintErrno(err).text();
    return false;
  }
  struct stat st {};
  // A failed fstat counts as size 0, which reports no unaccounted bytes.
  m_fileSize = fstat(fileno(m_file), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // Records are read a few dozen bytes at a time: a large buffer turns them into few system calls. Block
  // indexes are read past it (pread), so a skipped block costs only its index.
  m_buffer.reset(new char[kReadBuffer]);
  // The buffer must be set before the first operation on the stream, and must stay allocated until
  // fclose.
  setvbuf(m_file, m_buffer.get(), _IOFBF, kReadBuffer);
  // Saves errno before logging can change it. Only a real stream error is reported by its errno
  // text; a short file or a failed seek gets the caller's wording.
  auto readError = [this](const char* what) {
    const int err = errno;
    VELTLOG(ERROR) << "ScanExistingState : " << "Read error from file : " << m_path << " Error = " << err
                   << "Code = " << CPrintErrno(err).text();
    m_loadFailure = ferror(m_file) ? CPrintErrno(err).text() : std::string(what);
    return false;
  };
  // Reaching the end of the file does not set errno, so without this the log could show a stale
  // error from earlier.
  errno = 0;
  // Reads 56 bytes before the version is known. In a legacy file only the first 32 are header, so
  // the branch below overwrites the fields it needs and seeks back to byte 32.
  if (fread(&m_meta, kMetaBytes, 1, m_file) != 1) return readError("it is too short for a ring file header");
  if (m_meta.version < kRingLegacyVersion) {
    memset(m_meta.cipher, 0, sizeof m_meta.cipher);
    strcpy(m_meta.cipher, kRingCipherAES);
    m_meta.pageSize = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    m_meta.padding = 0;
    if (fseek(m_file, kLegacyHeaderBytes, SEEK_SET) != 0) return readError("its header cannot be read");
  } else {
    // The key-derivation fields of the current version lie at the start of the padding.
    const uint32_t kdfBytes = sizeof(RingFileMeta) - kMetaBytes;
    // Padding shorter than the key-derivation fields fills only the first of them, and the rest
    // stay zero. Both the clearing and the read start at kdfSalt and run towards the end of the
    // struct, so kdfSalt must remain the first member after the 56 bytes.
    const uint32_t inPadding = m_meta.padding < kdfBytes ? m_meta.padding : kdfBytes;
    memset(m_meta.kdfSalt, 0, kdfBytes);
    if (inPadding && fread(m_meta.kdfSalt, inPadding, 1, m_file) != 1)
      return readError("it is too short for a ring file header");
    // Skips whatever padding was not read, so that the stream stands at the block table.
    if (fseek(m_file, static_cast<long>(HeaderBytes()), SEEK_SET) != 0) return readError("its header cannot be read");
  }
  m_blocks.assign(m_meta.blockCount, RingBlockMeta{});
  // Other methods index m_blocks up to and including writeHead, so it must lie below blockCount:
  // with 10 blocks the highest accepted value is 9.
  if (m_meta.blockCount == 0 || m_meta.writeHead >= m_meta.blockCount)
    return readError("its header is not a ring file's (no block table)");
  if (fread(m_blocks.data(), sizeof(RingBlockMeta) * m_meta.blockCount, 1, m_file) != 1)
    return readError("it ends inside its block table");
  // The store writes the setting as given and encrypts for it in any case.
  m_encrypted = strncasecmp(m_meta.cipher, kRingCipherAES, sizeof m_meta.cipher) == 0;
  if (m_encrypted) {
    try {
      m_fileKey = m_key.ForFile(m_meta);
    } catch (const std::domain_error& e) {
      // A header whose derivation parameters cannot be used is a damaged or foreign file.
      VELTLOG(ERROR) << "ScanExistingState : no key for " << m_path << ": " << e.what();
      m_loadFailure = "its header names no key derivation this reader knows";
      return false;
    }
  }
  // The tables account for the blocks up to the write head (the head's only when it holds records); bytes
  // after them were written by a writer that never came to write its tables again, at its close.
  const uint64_t accounted = m_blocks[m_meta.writeHead].packets > 0 ? BlockOffset(m_meta.writeHead + 1)
                                                                    : BlockOffset(m_meta.writeHead);
  // With the write head on block 2 and records in it, the accounted part ends at BlockOffset(3); a
  // file 4096 bytes longer has 4096 unaccounted bytes. The comparison keeps the unsigned
  // subtraction from wrapping when the file is shorter.
  m_unaccounted = m_fileSize > accounted ? m_fileSize - accounted : 0;
  if (m_unaccounted > 0)
    VELTLOG(WARN) << "Ring: " << m_path << " was never closed: " << m_unaccounted
                  << " bytes lie past the blocks its tables account for";
  if (MoveToBlock(0)) return true;
  m_loadFailure = m_fileSize <= BlockOffset(0)
                      ? "it holds no block of packets: it is empty, or the program writing it ended before its "
                        "first block"
                      : m_readFailure;
  return false;
}

// Makes block n current and ready for its first record. The range check comes first, so a refused
// number leaves the present position usable.
bool CRingRFile::MoveToBlock(int n) {
  if (!m_file) return false;
  if (n < 0 || n > m_meta.writeHead) {
    VELTLOG(DEBUG) << " Move to Next Block [FOR READ]: Cant do that we are already maxed out at " << m_meta.writeHead
                   << m_path;
    return false;
  }
  // A fresh cipher puts the key stream at its start for this block; the old one would continue
  // from wherever the previous block was left. This is also what lets blocks be skipped without
  // decrypting them.
  if (m_encrypted) {
    uint8_t counter[16];
    if (m_meta.version >= kRingPerFileKeyVersion)
      RingBlockCounter(m_meta.nonce, static_cast<uint32_t>(n), counter);
    else
      memcpy(counter, m_meta.nonce, sizeof counter);
    m_cipher = std::make_unique<CAESCipher>(m_fileKey.data(), static_cast<int>(m_fileKey.size()), counter, 16);
  }
  const off_t start = static_cast<off_t>(BlockOffset(n));
  // Blocks up to the write head were all written, so an index cut short is a damaged or cut file.
  if (HasIndex() && pread(fileno(m_file), m_index.get(), sizeof(RingIndex), start) !=
                        static_cast<ssize_t>(sizeof(RingIndex))) {
    VELTLOG(ERROR) << "Ring MoveToBlock: End of file reading BMP Index : " << m_path << " block " << n;
    m_block = n;
    m_packetsInBlock = 0;
    return ReadFailed("the file ends before block " + std::to_string(n) + ", which its tables record");
  }
  // The index is stored unencrypted and uses up no key stream, so decryption starts with the first
  // record behind it.
  const off_t records = HasIndex() ? start + static_cast<off_t>(sizeof(RingIndex)) : start;
  // Seeking beyond the end of a file succeeds, so in a file without indexes a missing block only
  // shows at its first read.
  if (fseeko(m_file, records, SEEK_SET) != 0) {
    const int err = errno;
    VELTLOG(ERROR) << "Ring: cannot seek to block " << n << " of " << m_path << ": " << CPrintErrno(err).text();
    return false;
  }
  m_block = n;
  m_packetsInBlock = 0;
  if (!HasIndex()) VELTLOG(WARN) << "Ring MoveToBlock: Legacy file format, no bitmap. Perf warning: " << m_path;
  return true;
}

// Scans in block order and returns the lowest match. A block spanning 10 to 20 matches a window of
// 20 to 30, since 10 <= 30 and 20 <= 20.
int CRingRFile::FindBlock(const CVeltTimeWindow& window) const {
  if (!m_file) return -1;
  // Both ends included: a packet at the window's first instant may be a block's last.
  for (int k = 0; k <= m_meta.writeHead; ++k)
    if (m_blocks[k].window.from <= window.to && window.from <= m_blocks[k].window.to) return k;
  return -1;
}

// Leaves m_firstRead alone, so the first NextPacket after it still checks the rules against the
// block found here.
bool CRingRFile::SeekBlock(const CVeltTimeWindow& window) {
  const int k = FindBlock(window);
  if (k < 0 || !MoveToBlock(k)) return false;
  VELTLOG(DEBUG) << "RRING SeekBlock OK bno=" << k << " timewindow= " << window.to_s();
  return true;
}

bool CRingRFile::Read(void* buffer, uint32_t length) {
  const size_t got = fread(buffer, 1, length, m_file);
  if (got == length) return true;
  // Every block yields its recorded count, so any short read is a damaged or cut file; reading on would
  // take a desynchronised key stream for records.
  VELTLOG(ERROR) << "Ring: short read in file " << m_path << " block " << m_block << ": " << got << " of " << length
                 << " bytes";
  return ReadFailed(ferror(m_file) ? CPrintErrno(errno).text()
                                   : "the file ends inside block " + std::to_string(m_block));
}

// Keeps the first reason, since later failures may only be consequences of it.
bool CRingRFile::ReadFailed(const std::string& why) {
  if (m_readFailure.empty()) m_readFailure = why;
  m_ended = true;
  return false;
}

bool CRingRFile::ReadPlain(void* buffer, uint32_t length) { return Read(buffer, length); }

// Encrypt also decrypts here, because a counter-mode cipher combines the data with the same key
// stream in both directions. It works in place and advances the stream by `length`, so every
// record byte must pass through in file order, including those of packets that are then dropped.
bool CRingRFile::ReadDecrypt(void* buffer, uint32_t length) {
  if (!Read(buffer, length)) return false;
  int out = 0;
  if (!m_cipher->Encrypt(buffer, static_cast<int>(length), buffer, &out)) {
    VELTLOG(ERROR) << "Ring: cipher refused a record of " << m_path << " block " << m_block;
    return ReadFailed("the cipher refused a record of block " + std::to_string(m_block));
  }
  m_decrypted += length;
  return true;
}

// Also reached when MoveToBlock fails on a damaged block; a non-empty m_readFailure tells that
// case from a normal end.
CXDatagram* CRingRFile::EndOfFile() {
  VELTLOG(DEBUG) << "End of all blocks in this file, nb=" << m_meta.writeHead + 1;
  LogPerfCounters();
  m_ended = true;
  return nullptr;
}

// Resumes where the last call stopped and loops until a packet lies in the window, the blocks run
// out, a read fails or a packet is later than the window.
CXDatagram* CRingRFile::NextPacket(const CVeltTimeWindow& window, const CActiveGuidTable* table) {
  if (!m_file || m_ended) return nullptr;
  // Loading and SeekBlock choose a block without consulting the rules, so the starting block is
  // tested here, before any of its records is decrypted.
  if (m_firstRead) {
    m_firstRead = false;
    if (HasIndex())
      while (!m_rules.Passes(*m_index))
        if (!MoveToBlock(m_block + 1)) return EndOfFile();
  }
  for (;;) {
    // A loop rather than a single test, because the next block entered may itself record no
    // packets.
    while (m_packetsInBlock >= m_blocks[m_block].packets) {
      int next = m_block + 1;
      for (;;) {
        // Counts each try to move on. If blocks 1 and 2 fail the rules and block 3 passes,
        // m_skipBlocks rises by 3 and m_enterBlocks by 1.
        ++m_skipBlocks;
        if (next > m_meta.writeHead || !MoveToBlock(next)) return EndOfFile();
        if (!HasIndex() || m_rules.Passes(*m_index)) break;
        ++next;
      }
      ++m_enterBlocks;
    }
    uint8_t header[kRingRecordHeader];
    if (!(m_encrypted ? ReadDecrypt(header, sizeof header) : ReadPlain(header, sizeof header))) {
      VELTLOG(DEBUG) << "Error or EOF reading RPKT header from, see prev log";
      return nullptr;
    }
    // Counted before any check, since the block table's figure includes records that are dropped
    // below.
    ++m_packetsInBlock;
    int64_t seconds, micros;
    uint32_t captured, wire;
    memcpy(&seconds, header, 8);
    memcpy(&micros, header + 8, 8);
    memcpy(&captured, header + 16, 4);
    memcpy(&wire, header + 20, 4);
    // Older versions use one byte for each field, at 24 and 26; per-file-key versions use two, so
    // bytes 25 and 27 count only there.
    uint16_t linkType = header[24], adapter = header[26];
    if (m_meta.version >= kRingPerFileKeyVersion) {
      memcpy(&linkType, header + 24, 2);
      memcpy(&adapter, header + 26, 2);
    }
    // An empty record has no payload to read, so the stream already stands at the next header.
    if (captured == 0) continue;
    // Checked before allocating, because a wrong key turns the length into an arbitrary number.
    // 0x40000 is still accepted, 0x40001 is not.
    if (captured > kRingMaxRecord) {
      VELTLOG(ERROR) << "Packet length too big due " << captured;
      VELTLOG(ERROR) << "RRING Packet length too big len=" << captured << " at block= " << m_block
                     << ",pkt=" << m_packetsInBlock << ",npkts=" << m_blocks[m_block].packets;
      ReadFailed("record " + std::to_string(m_packetsInBlock) + " of block " + std::to_string(m_block) +
                 " claims " + std::to_string(captured) +
                 " bytes, more than any packet: the pass phrase is not the one the file was written with, or the "
                 "file is damaged");
      return nullptr;
    }
    // The payload is read even if the packet turns out to lie outside the window, to keep the file
    // position and key stream on record boundaries. It is freed here unless it goes into a
    // datagram.
    auto* payload = static_cast<unsigned char*>(scalable_malloc(captured));
    if (!(m_encrypted ? ReadDecrypt(payload, captured) : ReadPlain(payload, captured))) {
      VELTLOG(ERROR) << "Error reading payload data from cipher block";
      scalable_free(payload);
      return nullptr;
    }
    const CVeltTime at(static_cast<uint32_t>(seconds), static_cast<int32_t>(micros));
    if (window.Contains(at)) {
      pcap_pkthdr h{};
      // The same narrowing as for `at`, so the packet carries exactly the time that was tested
      // against the window.
      h.ts.tv_sec = static_cast<time_t>(static_cast<uint32_t>(seconds));
      h.ts.tv_usec = static_cast<suseconds_t>(static_cast<int32_t>(micros));
      h.caplen = captured;
      h.len = wire;
      // The object is built in memory from scalable_malloc, which has to go back through
      // scalable_free.
      void* block = scalable_malloc(CXDatagram::kBlockSize);
      ++m_returned;
      return new (block) CXDatagram(linkType, adapter, 0, h, payload, table);
    }
    scalable_free(payload);
    // Stopping here relies on records being in time order. m_ended stays false, so another call
    // continues with the following record.
    if (window.Earlier(at)) {
      VELTLOG(INFO) << "Ring: Crossed timewindow specified " << window.to_s() << " = " << at.tv_sec;
      return nullptr;
    }
    ++m_skipEarly;
  }
}

// Sums the block table without reading records, the write-head block included; a closed reader
// gives 0.
uint64_t CRingRFile::TotalPackets() const {
  uint64_t n = 0;
  if (m_file)
    for (int k = 0; k <= m_meta.writeHead; ++k) n += m_blocks[k].packets;
  return n;
}

uint64_t CRingRFile::TotalBytes() const {
  uint64_t n = 0;
  if (m_file)
    for (int k = 0; k <= m_meta.writeHead; ++k) n += m_blocks[k].bytes;
  return n;
}

void CRingRFile::LogPerfCounters() const {
  VELTLOG(DEBUG) << "RingRFile: Perf skip_blk=" << m_skipBlocks << ",enter_blk=" << m_enterBlocks
                 << ",skip_pkts_oow=" << m_skipEarly << ",ret_pkts=" << m_returned;
}

void CRingRFile::PrintInfo(FILE* out) const {
  // The extra zero byte ends the string even when the name fills the whole header field.
  char cipher[sizeof m_meta.cipher + 1] = {};
  memcpy(cipher, m_meta.cipher, sizeof m_meta.cipher);
  fprintf(out, "Info\n");
  fprintf(out, "----\n");
  fprintf(out, "File name      : %s\n", m_path.c_str());
  fprintf(out, "Key  len       : %lu\n", static_cast<unsigned long>(m_fileKey.size()));
  fprintf(out, "Encrypted      : %s\n", m_encrypted ? "true" : "false");
  fprintf(out, "Size           : %lu\n", static_cast<unsigned long>(MiscUtils::FileSize(m_path)));
  fprintf(out, "Current Block  : %d\n", m_block);
  fprintf(out, "PktInBlock     : %lu\n", static_cast<unsigned long>(m_packetsInBlock));
  fprintf(out, "\nFile Meta\n");
  fprintf(out, "-----------\n");
  fprintf(out, "Magic num      : %x\n", m_meta.magic);
  fprintf(out, "Version        : %x\n", m_meta.version);
  fprintf(out, "Block Size     : %d\n", static_cast<int>(m_meta.blockSize));
  fprintf(out, "Block Count    : %d\n", m_meta.blockCount);
  fprintf(out, "Write Head Blk : %d\n", m_meta.writeHead);
  fprintf(out, "Encrypt Algo   : %s\n", cipher);
  fprintf(out, "Page size      : %d\n", static_cast<int>(m_meta.pageSize));
  fprintf(out, "Padding bytes  : %d\n", static_cast<int>(m_meta.padding));
  fprintf(out, "\nBlock Meta\n");
  fprintf(out, "------------\n");
  fprintf(out, "Num blocks     : %d\n", m_meta.writeHead);
  fprintf(out, "Showing blocks : %d\n", m_meta.writeHead + 2);
  fprintf(out, "\nBlock Tables\n");
  const char* rule = "----+---------+-----------+-----------+-----------+------+-------------------------+--------------"
                     "-----------\n";
  fputs(rule, out);
  fprintf(out, "Bno   Packets   Bytes       FromTS      ToTs        Secs  From Timestamp  To Timestamp\n");
  fputs(rule, out);
  // Shows one row past the write head if the table has one: head 3 of 10 blocks prints rows 0 to
  // 4, head 9 prints 0 to 9. An empty table gives -1 and no rows.
  const int last = std::min<int>(m_meta.writeHead + 1, static_cast<int>(m_blocks.size()) - 1);
  for (int k = 0; k <= last; ++k) {
    const RingBlockMeta& b = m_blocks[k];
    fprintf(out, "%-4d  %-8lu  %-10lu  %-10d  %-10d  %-5ld %s %s\n", k, static_cast<unsigned long>(b.packets),
            static_cast<unsigned long>(b.bytes), b.window.from.tv_sec, b.window.to.tv_sec, b.window.DiffSecs(),
            b.window.from.to_s().c_str(), b.window.to.to_s().c_str());
  }
  fputs(rule, out);
}

// Walks the reader itself through the blocks and leaves it on the last one reached, so a following
// NextPacket starts there. No record is decrypted.
void CRingRFile::TestBitmap(FILE* out) {
  fprintf(out, "\nTesting bitmap \n");
  fprintf(out, "------------------------------------------------------------------------------\n");
  m_rules.Print(out);
  fprintf(out, "\nBlock Bitmap Index info \n");
  fprintf(out, "------------------------------------------------------------------------------\n");
  int total = 0, pass = 0;
  for (int k = 0; m_file && k <= m_meta.writeHead; ++k) {
    if (!MoveToBlock(k)) break;
    fprintf(out, "%-4d  ", k);
    RingIndex::PrintFill(*m_index, out);
    const bool passes = m_rules.Passes(*m_index);
    fprintf(out, "       %s\n", passes ? "PASS ✓" : "FAIL");
    ++total;
    if (passes) ++pass;
  }
  // With 8 blocks tested and 3 passing this prints 37.50; the check on total avoids dividing by
  // zero when no block was reached.
  fprintf(out, "Total = %d,  Pass= %d,  Fail= %d, Percent Pass = %.2f\n", total, pass, total - pass,
          total ? pass * 100.0 / total : 0.0);
}

}  // namespace veltor::packetpipe
