#include "hub/stores/TrfStreamerDB.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/FileUtils.h"
#include "common/PrintErrno.h"
#include "common/VeltTime.h"

namespace veltor::trf {

namespace {

uint64_t PageRound(uint64_t n) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

[[noreturn]] void ThrowErrno(const std::string& msg) { CPrintErrno(errno).throw_runtime_exception(msg); }

void WriteAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("TrfInterval : write() ");
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

TrfOffsets::~TrfOffsets() {
  if (m_table != nullptr) munmap(m_table, m_tableBytes);
  if (m_header != nullptr) munmap(m_header, m_headerBytes);
  if (m_fd >= 0) close(m_fd);
}

void TrfOffsets::Create(const std::string& path, uint32_t nhashbits, uint32_t maxintervals, uint32_t intervalSecs) {
  const uint64_t nslots = uint64_t{1} << (nhashbits % 32);
  const uint64_t sztable = PageRound(uint64_t{maxintervals} * nslots * 8);
  const uint64_t szsegment = PageRound(kHeaderBytes);
  if (sztable > std::numeric_limits<uint32_t>::max() || sztable == 0)
    throw std::invalid_argument("TrfOffsets: a table of " + std::to_string(maxintervals) + " intervals and " +
                                std::to_string(nslots) + " slots does not fit the offsets table");
  // The table is made under a neighbour name and renamed into place once whole, so that a crash or a full
  // disk never leaves a table without its header.
  const std::string made = path + ".new";
  m_fd = open(made.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (m_fd < 0) ThrowErrno("TrfOffsets : open() " + made + " " + strerror(errno));
  const auto fail = [&made](auto&& raise) {
    const int err = errno;
    unlink(made.c_str());
    errno = err;
    raise();
  };
  const char zero = 0;
  const ssize_t w = pwrite(m_fd, &zero, 1, static_cast<off_t>(szsegment + sztable));
  if (w < 0) fail([] { ThrowErrno("TrfOffsets: write() extending file"); });
  if (w == 0) fail([] { throw std::runtime_error("TrfOffsets: write() short write extending file"); });
  // A store into a hole of a shared mapping faults (SIGBUS) when the disk is full: take the blocks now.
  if (const int rc = posix_fallocate(m_fd, 0, static_cast<off_t>(szsegment + sztable + 1)); rc != 0) {
    errno = rc;
    fail([&made] { ThrowErrno("TrfOffsets: posix_fallocate() " + made + " " + strerror(errno)); });
  }

  m_headerBytes = szsegment;
  void* h = mmap(nullptr, m_headerBytes, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
  if (h == MAP_FAILED) fail([] { ThrowErrno("TrfOffsets: Error in mmap() "); });
  m_header = static_cast<TrfHeader*>(h);
  *m_header = TrfHeader{kVersion,
                        kHeaderBytes,
                        static_cast<uint32_t>(szsegment),
                        static_cast<uint32_t>(sztable),
                        nhashbits,
                        static_cast<uint32_t>(nslots - 1),
                        static_cast<uint32_t>(nslots),
                        maxintervals,
                        intervalSecs,
                        -1,
                        -1,
                        0,
                        -1};
  msync(m_header, m_headerBytes, MS_SYNC);
  Map(made);
  if (rename(made.c_str(), path.c_str()) != 0) fail([&path] { ThrowErrno("TrfOffsets : rename() " + path + " "); });
}

void TrfOffsets::Load(const std::string& path) {
  m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (m_fd < 0) ThrowErrno("TrfOffsets : Load() " + path + " " + strerror(errno));
  m_headerBytes = PageRound(kHeaderBytes);
  struct stat st {};
  if (fstat(m_fd, &st) != 0) ThrowErrno("TrfOffsets : Load() " + path + " " + strerror(errno));
  if (static_cast<uint64_t>(st.st_size) < kHeaderBytes)
    throw TrfDamagedTable("TrfOffsets : Load() " + path + " shorter than its header");
  void* h = mmap(nullptr, m_headerBytes, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
  if (h == MAP_FAILED) ThrowErrno("TrfOffsets: Error in mmap() ");
  m_header = static_cast<TrfHeader*>(h);
  // A header that does not describe its file would send the mapped table past the file's end.
  const TrfHeader& hd = *m_header;
  const uint64_t nslots = uint64_t{1} << (hd.nhashbits % 32);
  if (hd.version != kVersion || hd.nslots != nslots || hd.nhashmask != nslots - 1 || hd.szsegment < kHeaderBytes ||
      hd.szsegment % sysconf(_SC_PAGESIZE) != 0 || uint64_t{hd.maxintervals} * nslots * 8 > hd.sztable ||
      hd.interval_secs == 0 || static_cast<uint64_t>(st.st_size) < uint64_t{hd.szsegment} + hd.sztable)
    throw TrfDamagedTable("TrfOffsets : Load() " + path + " holds no valid offsets table");
  // A table that an older build made sparse would fault on a full disk as well.
  if (const int rc = posix_fallocate(m_fd, 0, static_cast<off_t>(hd.szsegment) + hd.sztable); rc != 0)
    throw std::runtime_error("TrfOffsets : Load() " + path + " posix_fallocate: " + strerror(rc));
  Map(path);
}

void TrfOffsets::Map(const std::string&) {
  m_tableBytes = m_header->sztable;
  void* t = mmap(nullptr, m_tableBytes, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, m_header->szsegment);
  if (t == MAP_FAILED) ThrowErrno("TrfOffsets: Error in mmap() ");
  m_table = static_cast<uint64_t*>(t);
}

void TrfOffsets::SyncAsync() {
  msync(m_header, m_headerBytes, MS_ASYNC);
  msync(m_table, m_tableBytes, MS_ASYNC);
}

TrfInterval::TrfInterval(const std::string& dir, uint32_t number, uint32_t hashMask)
    : m_number(number), m_hashMask(hashMask) {
  const std::string path = dir + "/" + std::to_string(number) + kIntervalSuffix;
  m_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (m_fd < 0) ThrowErrno("TrfInterval : Error in fopen() ");
}

TrfInterval::~TrfInterval() {
  if (m_fd >= 0) close(m_fd);
}

bool TrfInterval::Add(std::string_view key, int count, const int64_t* values) {
  if (m_closed) throw std::runtime_error("TrfInterval update on expired interval");
  if (count < 0 || count > kMaxValues) return false;
  uint8_t encoded[kMaxEncodedValues];
  size_t encodedBytes = 0;
  veltor::utils::varint::EncodeU64Array(reinterpret_cast<const uint64_t*>(values), count, encoded, &encodedBytes);
  const size_t length = key.size() + encodedBytes + 4;
  if (length > std::numeric_limits<uint16_t>::max()) return false;
  const size_t at = m_bytes.size();
  if (at > std::numeric_limits<uint32_t>::max() - length) return false;  // the file's offsets are 32-bit
  m_bytes.resize(at + length);
  uint8_t* p = m_bytes.data() + at;
  const uint16_t len16 = static_cast<uint16_t>(length), key16 = static_cast<uint16_t>(key.size());
  memcpy(p, &len16, 2);
  memcpy(p + 2, &key16, 2);
  memcpy(p + 4, key.data(), key.size());
  memcpy(p + 4 + key.size(), encoded, encodedBytes);
  m_refs.push_back({SlotOf(key, m_hashMask), static_cast<uint32_t>(at)});
  return true;
}

void TrfInterval::Close(TrfOffsets& offsets) {
  if (m_closed) throw std::runtime_error("TrfInterval update on expired interval");
  // Records of one slot keep the order they were added in.
  std::stable_sort(m_refs.begin(), m_refs.end(), [](const Ref& a, const Ref& b) { return a.slot < b.slot; });
  std::vector<uint8_t> out;
  out.reserve(m_bytes.size());
  TrfHeader& h = offsets.Header();
  uint64_t* table = offsets.Table();
  struct Entry {
    uint32_t slot;
    uint64_t value;
  };
  std::vector<Entry> entries;
  for (size_t i = 0; i < m_refs.size();) {
    const uint32_t slot = m_refs[i].slot;
    const uint64_t start = out.size();
    for (; i < m_refs.size() && m_refs[i].slot == slot; ++i) {
      const uint8_t* rec = m_bytes.data() + m_refs[i].offset;
      uint16_t len;
      memcpy(&len, rec, 2);
      out.insert(out.end(), rec, rec + len);
    }
    entries.push_back({slot, (start << 32) | (out.size() - start)});
  }
  // The data first: a crash or a full disk must not leave entries that point past the file's end.
  WriteAll(m_fd, out.data(), out.size());
  for (const Entry& e : entries) table[EntryIndex(e.slot, m_number, h.maxintervals)] = e.value;
  m_bytes = {};
  m_refs = {};
  m_closed = true;
  if (h.interval_from < 0) h.interval_from = static_cast<int32_t>(m_number);
  h.interval_to = static_cast<int32_t>(m_number);
  offsets.SyncAsync();
  close(m_fd);
  m_fd = -1;
}

TrfStreamerDB::TrfStreamerDB(const std::string& dir, uint32_t nhashbits, uint32_t maxintervals, uint32_t intervalSecs)
    : m_dir(dir) {
  const std::string path = dir + "/" + kOffsetsFile;
  if (!MiscUtils::ValidFile(path) || MiscUtils::EmptyFile(path))
    m_offsets.Create(path, nhashbits, maxintervals, intervalSecs);
  else
    m_offsets.Load(path);
  m_hashBits = m_offsets.Header().nhashbits;
}

TrfStreamerDB::~TrfStreamerDB() = default;

void TrfStreamerDB::SetInterval(int64_t ts) {
  if (m_interval) CloseInterval();
  TrfHeader& h = m_offsets.Header();
  const int64_t secs = h.interval_secs;
  if (h.epoch <= 0) h.epoch = ts - (ts % secs);
  // A stamp before the epoch is out of bounds even within one interval length of it.
  const int64_t ino = ts < h.epoch ? -1 - (h.epoch - ts - 1) / secs : (ts - h.epoch) / secs;
  if (ino < 0 || ino >= static_cast<int64_t>(h.maxintervals))
    throw std::invalid_argument(
        "DB Interval out of bounds ts=" + std::to_string(ts) + ",t=" + CVeltTime(static_cast<int32_t>(ts), 0).to_s() +
        ",epoch=" + std::to_string(h.epoch) + ",ino=" + std::to_string(ino) + ",max=" + std::to_string(h.maxintervals));
  m_interval = std::make_unique<TrfInterval>(m_dir, static_cast<uint32_t>(ino), h.nhashmask);
  // The interval's file starts empty again: entries of an earlier flush into it would point into nothing.
  uint64_t* table = m_offsets.Table();
  for (uint32_t slot = 0; slot < h.nslots; ++slot)
    table[EntryIndex(slot, static_cast<uint32_t>(ino), h.maxintervals)] = 0;
}

bool TrfStreamerDB::Add(std::string_view key, int count, const int64_t* values) {
  return m_interval && m_interval->Add(key, count, values);
}

void TrfStreamerDB::CloseInterval() {
  if (!m_interval) return;
  std::unique_ptr<TrfInterval> interval = std::move(m_interval);
  interval->Close(m_offsets);
}

}  // namespace veltor::trf
