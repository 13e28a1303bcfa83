/*
 * Answers queries on closed traffic intervals by combining a memory-mapped offsets table with
 * positioned reads of interval files. OpenBloomFilters checks and maps the table; after that a
 * time becomes an interval number, and a key and interval become the place of a run of records.
 * QueryKey reads that one run, keeps the records whose key matches and derives their time stamps
 * from their position, while the full walks go through an interval's records in sequence without
 * the table. An interval reader holds a reference to its offsets object, which must stay open for
 * as long as the reader is used.
 */
#include "hub/stores/TrfIntervalFileR.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/FileUtils.h"
#include "common/PrintErrno.h"
#include "common/VeltTime.h"
#include "hub/stores/TrfVarint.h"

namespace veltor::trf {

namespace {

[[noreturn]] void ThrowErrno(const std::string& msg) { CPrintErrno(errno).throw_runtime_exception(msg); }

// Records are packed without padding, so a length field may sit at an odd address; memcpy reads it
// without an aligned access.
uint16_t ReadU16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// Reads exactly n bytes at `at`, retrying short reads; false when the file ends first.
bool ReadAt(int fd, uint8_t* out, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t r = pread(fd, out, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ThrowErrno("error in read, less than requested len ");
    if (r == 0) return false;
    out += r;
    n -= static_cast<size_t>(r);
    at += r;
  }
  return true;
}

}  // namespace

// With 4096-byte pages, 56 becomes 4096, 4096 stays 4096 and 0 stays 0.
uint64_t PageRound(uint64_t n) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

void TrfOffsetsR::OpenBloomFilters(const std::string& dir) {
  Close();
  const std::string path = dir + "/" + kOffsetsFile;
  const long size = MiscUtils::FileSize(path);
  // In the unsigned comparison a negative size turns into a huge one and passes, which leaves the
  // error to open() below.
  if (static_cast<unsigned long>(size) <= kHeaderBytes - 1)
    throw std::runtime_error("Invalid bfilters (sz=" + std::to_string(size) + ") " + path);
  m_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (m_fd < 0) ThrowErrno("TrfOffsetsR: Error in open()");
  TrfHeader h;
  if (pread(m_fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) ThrowErrno("TrfOffsetsR: Error in open()");
  // A table shorter than its header says would be mapped past the file's end and fault when touched.
  const uint64_t nslots = uint64_t{1} << (h.nhashbits % 32);
  // mmap needs a page-aligned file offset and a length above zero, hence the tests on szsegment
  // and sztable. The mask must be nslots - 1 so that no hash leads past the last slot. For
  // example, 8 hash bits give 256 slots and mask 255, and with 288 intervals the table needs 288 *
  // 256 * 8 = 589824 bytes.
  if (h.szsegment < kHeaderBytes || h.szsegment % PageRound(1) != 0 || h.nslots != nslots ||
      h.nhashmask != nslots - 1 || uint64_t{h.maxintervals} * nslots * 8 > h.sztable || h.sztable == 0 ||
      static_cast<uint64_t>(size) < uint64_t{h.szsegment} + h.sztable) {
    Close();
    throw std::runtime_error("Invalid bfilters (sz=" + std::to_string(size) + ", header describes " +
                             std::to_string(uint64_t{h.szsegment} + h.sztable) + " bytes) " + path);
  }
  // Set before the mapping is stored, because Close() unmaps with this length.
  m_headerBytes = PageRound(kHeaderBytes);
  void* hp = mmap(nullptr, m_headerBytes, PROT_READ, MAP_SHARED, m_fd, 0);
  if (hp == MAP_FAILED) ThrowErrno("TrfOffsets: Error in mmap() ");
  m_header = static_cast<const TrfHeader*>(hp);
  m_tableBytes = h.sztable;
  void* tp = mmap(nullptr, m_tableBytes, PROT_READ, MAP_SHARED, m_fd, h.szsegment);
  if (tp == MAP_FAILED) ThrowErrno("TrfOffsets: Error in mmap() ");
  m_table = static_cast<const uint64_t*>(tp);
}

// Resetting the members makes a second call harmless, which both reopening and the destructor rely
// on. References obtained from Header() dangle afterwards.
void TrfOffsetsR::Close() {
  if (m_table != nullptr) munmap(const_cast<uint64_t*>(m_table), m_tableBytes);
  if (m_header != nullptr) munmap(const_cast<TrfHeader*>(m_header), m_headerBytes);
  if (m_fd >= 0) close(m_fd);
  m_table = nullptr;
  m_header = nullptr;
  m_fd = -1;
}

// Needs an open table. The entry covers the whole slot, which other keys may share, so the caller
// still has to compare keys. With 288 intervals per slot, slot 3 and interval 5 give index 3 * 288
// + 5 = 869.
uint64_t TrfOffsetsR::Lookup(const char* key, size_t keylen, int interval) const {
  if (interval < 0 || static_cast<uint32_t>(interval) >= m_header->maxintervals) return 0;
  const uint32_t slot = SlotOf(std::string_view(key, keylen), m_header->nhashmask);
  return m_table[EntryIndex(slot, static_cast<uint32_t>(interval), m_header->maxintervals)];
}

// With epoch 1000, 300-second intervals and closed intervals 2 to 5, time 1900 gives (1900 - 1000)
// / 300 = 3, 1500 is raised to 2, and 2800 gives 5.
int TrfOffsetsR::IntervalOf(int64_t t) const {
  const TrfHeader& h = *m_header;
  const int64_t secs = h.interval_secs;
  if (t < h.epoch + h.interval_from * secs) return h.interval_from;
  if (t >= h.epoch + h.interval_to * secs) return h.interval_to;
  return static_cast<int>((t - h.epoch) / secs);
}

timeval TrfOffsetsR::IntervalStart(int interval) const {
  return timeval{static_cast<time_t>(m_header->epoch + int64_t{interval} * m_header->interval_secs), 0};
}

std::string IntervalFilePath(const std::string& dir, int interval) {
  return dir + "/" + std::to_string(interval) + kIntervalSuffix;
}

// The bounds are copied once, so an interval closed during the walk is not visited. A negative
// interval_from means that none has been closed yet, and numbers without a valid file are skipped.
void TrfOffsetsR::ForEachIntervalFile(const std::string& dir,
                                      const std::function<void(int, const std::string&)>& fn) const {
  const int from = m_header->interval_from, to = m_header->interval_to;
  if (from < 0) return;
  for (int i = from; i <= to; ++i) {
    const std::string path = IntervalFilePath(dir, i);
    if (MiscUtils::ValidFile(path)) fn(i, path);
  }
}

void TrfOffsetsR::DumpHeader() const {
  const TrfHeader& h = *m_header;
  printf("--------- HEADER --------------------\n");
  printf("version       = %u\n", h.version);
  printf("szheader      = %u\n", h.szheader);
  printf("szsegment     = %u\n", h.szsegment);
  printf("sztable       = %u\n", h.sztable);
  printf("nhashbits     = %u\n", h.nhashbits);
  printf("nhashmask     = %u\n", h.nhashmask);
  printf("nslots        = %u\n", h.nslots);
  printf("maxintervals  = %u\n", h.maxintervals);
  printf("interval_secs = %u\n", h.interval_secs);
  printf("interval_from = %d\n", h.interval_from);
  printf("interval_to   = %d\n", h.interval_to);
  printf("epoch_tvsec   = %" PRId64 "\n", h.epoch);
  printf("epoch_ts      = %s\n", CVeltTime(static_cast<uint32_t>(h.epoch), 0).to_s().c_str());
  printf("-------------------------------------\n");
}

void TrfOffsetsR::DumpOffsets() const {
  DumpHeader();
  printf("Interval 1 : Offsets \n ");
  for (uint32_t s = 0; s < m_header->nslots; ++s) {
    const uint64_t e = m_table[EntryIndex(s, 0, m_header->maxintervals)];
    printf("0x%08x  ", s);
    printf("%" PRIu64 "  %" PRIu64 "\n", e >> 32, e & 0xFFFFFFFFu);
  }
}

CTrfIntervalFileR::CTrfIntervalFileR(const std::string& dir, const TrfOffsetsR& offsets, int interval)
    : m_offsets(offsets), m_start(offsets.IntervalStart(interval)), m_interval(interval) {
  const std::string path = IntervalFilePath(dir, interval);
  m_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (m_fd < 0) ThrowErrno("TrfIntervalFileR: Error in open() " + path);
}

CTrfIntervalFileR::CTrfIntervalFileR(int fd, int64_t offset, int64_t size, const TrfOffsetsR& offsets, int interval)
    : m_offsets(offsets),
      m_start(offsets.IntervalStart(interval)),
      m_fd(fd),
      m_interval(interval),
      m_base(offset),
      m_limit(size),
      m_owns(false) {}

CTrfIntervalFileR::~CTrfIntervalFileR() {
  if (m_owns && m_fd > 0) close(m_fd);
}

void CTrfIntervalFileR::QueryKey(const char* key, size_t keylen, int bucketSecs, const RecordFn& fn) {
  const uint64_t entry = m_offsets.Lookup(key, keylen, m_interval);
  // An entry of 0x0000010000000040 means offset 256 and length 64. The offset counts from the
  // start of the interval's data, so m_base is added for a block of the packed file.
  const uint64_t offset = entry >> 32, length = entry & 0xFFFFFFFFu;
  if (length == 0) return;
  // Without this check a bad entry could read on into whatever follows the block in the packed
  // file.
  if (m_limit > 0 && offset + length > static_cast<uint64_t>(m_limit))
    throw std::runtime_error("error in read, slot segment past the end of interval " + std::to_string(m_interval));
  m_segment.resize(length);
  if (!ReadAt(m_fd, m_segment.data(), length, static_cast<off_t>(m_base + offset)))
    throw std::runtime_error("error in read, less than requested len ");

  // The matches point into m_segment, and both buffers belong to the object, so fn must not start
  // another query on this reader.
  std::vector<const uint8_t*>& matches = m_matches;
  matches.clear();
  const uint8_t* p = m_segment.data();
  for (size_t at = 0; at + 4 <= length;) {
    const uint16_t reclen = ReadU16(p + at), klen = ReadU16(p + at + 2);
    // A damaged length ends the scan but keeps the matches found so far. Lengths 1 to 3 fail the
    // last test, which also keeps the value area below from going negative.
    if (reclen == 0 || at + reclen > length || 4u + klen > reclen) break;
    if (klen == keylen && memcmp(p + at + 4, key, keylen) == 0) matches.push_back(p + at);
    at += reclen;
  }
  if (matches.empty()) return;

  const TrfHeader& h = m_offsets.Header();
  const int64_t s = m_start.tv_sec, b = bucketSecs, L = h.interval_secs;
  const auto emit = [&](const uint8_t* rec, int64_t t) {
    const uint16_t reclen = ReadU16(rec), klen = ReadU16(rec + 2);
    const size_t area = reclen - 4u - klen;
    // A varint takes at least one byte, so the area's byte count bounds the number of values. The
    // buffer is reused, so fn must copy values it wants to keep.
    if (m_values.size() < area) m_values.resize(area);
    int count = 0;
    veltor::utils::varint::DecodeU64Array(rec + 4 + klen, area, m_values.data(), &count);
    fn(timeval{static_cast<time_t>(t), 0}, count, m_values.data());
  };
  // Records hold no time, so it follows from their order. The newest closed interval may be partly
  // filled and is stamped forward from its first bucket: with start stamp 3000, 300-second
  // intervals and 60-second buckets, three records get 2760, 2820 and 2880. interval_to is read
  // from the shared mapping, so a later close moves this interval to the other branch.
  if (m_interval == h.interval_to) {
    int64_t t = (b > 0 && b < L) ? s - L + b : s;
    for (const uint8_t* rec : matches) {
      emit(rec, t);
      t += b;
    }
  } else {
    // Older intervals are full: the last record ends at the interval's start stamp, earlier ones before it.
    int64_t t = s;
    // Runs backwards, so fn receives the latest record first here: three records with the same
    // numbers arrive as 3000, 2940 and 2880.
    for (size_t i = matches.size(); i-- > 0;) {
      emit(matches[i], t);
      t -= b;
    }
  }
}

void CTrfIntervalFileR::WalkRecords(const char* tag, const WalkFn& fn) {
  // A limit of 0 means "up to the file's end" for an own file, but an empty block for a borrowed
  // descriptor, where reading on would deliver other data.
  if (!m_owns && m_limit <= 0) return;
  std::vector<uint8_t> rec;
  std::string key;
  int64_t total = 0;
  off_t at = static_cast<off_t>(m_base);
  if (lseek(m_fd, at, SEEK_SET) < 0) ThrowErrno(tag);
  for (;;) {
    uint8_t head[2];
    if (!ReadAt(m_fd, head, 2, at)) break;
    const uint16_t reclen = ReadU16(head);
    // A shorter record cannot hold its two length fields, and a length of 0 would never advance
    // the walk.
    if (reclen < 4) break;
    rec.resize(reclen);
    // Reads from the record's start again, length included, so that the offsets within rec match
    // the stored layout.
    if (!ReadAt(m_fd, rec.data(), reclen, at)) break;
    const uint16_t klen = ReadU16(rec.data() + 2);
    if (4u + klen > reclen) break;  // a key running past its record: damaged
    key.assign(reinterpret_cast<const char*>(rec.data() + 4), klen);
    const size_t area = reclen - 4u - klen;
    if (m_values.size() < area) m_values.resize(area);
    int count = 0;
    veltor::utils::varint::DecodeU64Array(rec.data() + 4 + klen, area, m_values.data(), &count);
    fn(reclen, key, count, m_values.data());
    at += reclen;
    total += reclen;
    // total counts from the block's start, so the walk ends with the record that reaches the
    // limit.
    if (m_limit > 0 && total >= m_limit) break;
  }
}

void CTrfIntervalFileR::CallbackAllKeys(const std::function<void(const char*, int, const uint64_t*)>& fn) {
  WalkRecords("CallbackAllKeys/lseek", [&](uint16_t, const std::string& key, int count, const uint64_t* values) {
    // The key pointer refers to a string that the next record overwrites; fn must copy it to keep
    // it.
    fn(key.c_str(), count, values);
  });
}

void CTrfIntervalFileR::DebugDump() {
  WalkRecords("DebugDump/lseek", [&](uint16_t reclen, const std::string& key, int count, const uint64_t* values) {
    printf(" %d %d  %d  %-20s ", m_interval, reclen, static_cast<int>(key.size()), key.c_str());
    for (int i = 0; i < count; ++i) printf("%" PRIu64 " ", values[i]);
    printf("\n");
  });
}

}  // namespace veltor::trf
