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
#include "hub/stores/TrfVarint.h"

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

uint32_t FittingHashBits(uint32_t wanted, uint32_t maxintervals) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t most = std::numeric_limits<uint32_t>::max() / page * page;
  uint32_t bits = std::min<uint32_t>(wanted, 31);
  while (bits > 0 && (uint64_t{maxintervals} << bits) * 8 > most) --bits;
  return bits;
}

TrfInterval::TrfInterval(const std::string& dir, uint32_t number, uint32_t hashMask, TrfOffsets* offsets,
                         bool holdFile)
    : m_dir(dir), m_number(number), m_hashMask(hashMask),
      m_path(dir + "/" + std::to_string(number) + kIntervalSuffix) {
  if (offsets != nullptr) {
    LoadStored(m_path, *offsets);
    // Readers keep the stored file whole until the merged one replaces it.
    m_merging = m_path + ".merge";
  }
  // A new interval's file is emptied now, so that a flush discarded before its close leaves no records of an
  // earlier one there; a merge writes its neighbour, made at the close when the file is not held.
  if (!holdFile && !m_merging.empty()) return;
  OpenFile();
  if (!holdFile) {
    close(m_fd);
    m_fd = -1;
  }
}

TrfInterval::TrfInterval(const std::string& dir, uint32_t hashMask) : m_dir(dir), m_number(0), m_hashMask(hashMask) {}

void TrfInterval::SetNumber(uint32_t number) {
  m_number = number;
  m_path = m_dir + "/" + std::to_string(number) + kIntervalSuffix;
}

void TrfInterval::OpenFile() {
  m_fd = open((m_merging.empty() ? m_path : m_merging).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (m_fd < 0) ThrowErrno("TrfInterval : Error in fopen() ");
}

TrfInterval::~TrfInterval() {
  if (m_fd >= 0) close(m_fd);
  if (!m_closed && !m_merging.empty()) unlink(m_merging.c_str());
}

void TrfInterval::LoadStored(const std::string& path, TrfOffsets& offsets) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowErrno("TrfInterval : Error in open() " + path + " ");
  std::vector<uint8_t> data;
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    data.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
      const ssize_t r = pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    data.resize(got);
  }
  close(fd);
  const TrfHeader& h = offsets.Header();
  const uint64_t* table = offsets.Table();
  for (uint32_t slot = 0; slot < h.nslots; ++slot) {
    const uint64_t entry = table[EntryIndex(slot, m_number, h.maxintervals)];
    const uint64_t offset = entry >> 32, end = offset + (entry & 0xFFFFFFFFu);
    if (entry == 0 || end > data.size()) continue;  // an entry past the file's end has nothing to keep
    for (uint64_t at = offset; at + 4 <= end;) {
      uint16_t reclen, klen;
      memcpy(&reclen, data.data() + at, 2);
      memcpy(&klen, data.data() + at + 2, 2);
      if (reclen < 4 || at + reclen > end || 4u + klen > reclen) break;
      const size_t ref = m_refs.size();
      m_refs.push_back({slot, static_cast<uint32_t>(m_bytes.size())});
      m_bytes.insert(m_bytes.end(), data.data() + at, data.data() + at + reclen);
      m_stored[std::string(reinterpret_cast<const char*>(data.data() + at + 4), klen)].refs.push_back(ref);
      at += reclen;
    }
  }
}

size_t TrfInterval::Append(std::string_view key, const uint8_t* encoded, size_t encodedBytes) {
  const size_t length = key.size() + encodedBytes + 4;
  if (length > std::numeric_limits<uint16_t>::max()) return SIZE_MAX;
  const size_t at = m_bytes.size();
  if (at > std::numeric_limits<uint32_t>::max() - length) return SIZE_MAX;  // the file's offsets are 32-bit
  m_bytes.resize(at + length);
  uint8_t* p = m_bytes.data() + at;
  const uint16_t len16 = static_cast<uint16_t>(length), key16 = static_cast<uint16_t>(key.size());
  memcpy(p, &len16, 2);
  memcpy(p + 2, &key16, 2);
  memcpy(p + 4, key.data(), key.size());
  memcpy(p + 4 + key.size(), encoded, encodedBytes);
  return at;
}

bool TrfInterval::AddInto(size_t ref, int count, const int64_t* values) {
  const uint8_t* rec = m_bytes.data() + m_refs[ref].offset;
  uint16_t reclen, klen;
  memcpy(&reclen, rec, 2);
  memcpy(&klen, rec + 2, 2);
  const size_t area = reclen - 4u - klen;
  if (area > kMaxEncodedValues) return false;
  uint64_t sum[kMaxEncodedValues];
  int stored = 0;
  veltor::utils::varint::DecodeU64Array(rec + 4 + klen, area, sum, &stored);
  if (stored > kMaxValues) return false;
  for (int i = 0; i < count; ++i)
    sum[i] = i < stored ? static_cast<uint64_t>(SaturatingAdd(static_cast<int64_t>(sum[i]), values[i]))
                        : static_cast<uint64_t>(values[i]);
  uint8_t encoded[kMaxEncodedValues];
  size_t encodedBytes = 0;
  veltor::utils::varint::EncodeU64Array(sum, std::max(stored, count), encoded, &encodedBytes);
  const std::string key(reinterpret_cast<const char*>(rec + 4), klen);  // Append may move the bytes
  const size_t at = Append(key, encoded, encodedBytes);
  if (at == SIZE_MAX) return false;
  m_refs[ref].offset = static_cast<uint32_t>(at);
  return true;
}

bool TrfInterval::Add(std::string_view key, int count, const int64_t* values) {
  if (m_closed) throw std::runtime_error("TrfInterval update on expired interval");
  if (count < 0 || count > kMaxValues) return false;
  if (!m_stored.empty()) {
    const auto stored = m_stored.find(std::string(key));
    if (stored != m_stored.end() && stored->second.used < stored->second.refs.size() &&
        AddInto(stored->second.refs[stored->second.used], count, values)) {
      ++stored->second.used;
      return true;
    }
  }
  uint8_t encoded[kMaxEncodedValues];
  size_t encodedBytes = 0;
  veltor::utils::varint::EncodeU64Array(reinterpret_cast<const uint64_t*>(values), count, encoded, &encodedBytes);
  const size_t at = Append(key, encoded, encodedBytes);
  if (at == SIZE_MAX) return false;
  m_refs.push_back({SlotOf(key, m_hashMask), static_cast<uint32_t>(at)});
  return true;
}

void TrfInterval::SortBySlot() {
  // Records of one slot keep the order they were added in. A flush's records spread over a table of few
  // slots (256 for 8 hash bits): counted into place in two passes instead of a merge sort's n log n moves.
  uint64_t slots = 0;
  for (const Ref& r : m_refs) slots = std::max<uint64_t>(slots, r.slot + 1ull);
  if (slots > 4 * static_cast<uint64_t>(m_refs.size()) + 1024) {
    std::stable_sort(m_refs.begin(), m_refs.end(), [](const Ref& a, const Ref& b) { return a.slot < b.slot; });
    return;
  }
  std::vector<uint32_t> starts(slots + 1, 0);
  for (const Ref& r : m_refs) ++starts[r.slot + 1];
  for (uint64_t s = 1; s <= slots; ++s) starts[s] += starts[s - 1];
  std::vector<Ref> sorted(m_refs.size());
  for (const Ref& r : m_refs) sorted[starts[r.slot]++] = r;
  m_refs = std::move(sorted);
}

void TrfInterval::Close(TrfOffsets& offsets) {
  if (m_closed) throw std::runtime_error("TrfInterval update on expired interval");
  SortBySlot();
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
  if (m_fd < 0) OpenFile();
  WriteAll(m_fd, out.data(), out.size());
  if (!m_merging.empty() && rename(m_merging.c_str(), m_path.c_str()) != 0)
    ThrowErrno("TrfInterval : rename() " + m_path + " ");
  for (const Entry& e : entries) table[EntryIndex(e.slot, m_number, h.maxintervals)] = e.value;
  m_bytes = {};
  m_refs = {};
  m_stored = {};
  m_closed = true;
  // A late flush into an earlier interval must not hide the later ones from readers.
  const int32_t number = static_cast<int32_t>(m_number);
  if (h.interval_from < 0 || number < h.interval_from) h.interval_from = number;
  if (number > h.interval_to) h.interval_to = number;
  offsets.SyncAsync();
  close(m_fd);
  m_fd = -1;
}

TrfStreamerDB::TrfStreamerDB(const std::string& dir, uint32_t nhashbits, uint32_t maxintervals, uint32_t intervalSecs)
    : m_dir(dir) {
  const std::string path = dir + "/" + kOffsetsFile;
  if (!MiscUtils::ValidFile(path) || MiscUtils::EmptyFile(path)) {
    m_offsets.Create(path, FittingHashBits(nhashbits, maxintervals), maxintervals, intervalSecs);
    m_created = true;
  } else {
    m_offsets.Load(path);
  }
  m_hashBits = m_offsets.Header().nhashbits;
}

TrfStreamerDB::~TrfStreamerDB() = default;

int64_t TrfStreamerDB::IntervalStart(int64_t ts) const {
  const int64_t secs = m_offsets.Header().interval_secs;
  const int64_t q = ts / secs;
  return (q - (ts % secs < 0 ? 1 : 0)) * secs;
}

void TrfStreamerDB::ClearEntries(uint32_t number, bool always) {
  // A writer makes an interval's file before it sets the interval's entries: beside the flush's own, an
  // interval without a file has none to clear, and a flush of many new intervals spares a pass over the
  // table for each.
  if (!always && !MiscUtils::ValidFile(m_dir + "/" + std::to_string(number) + kIntervalSuffix)) return;
  const TrfHeader& h = m_offsets.Header();
  uint64_t* table = m_offsets.Table();
  for (uint32_t slot = 0; slot < h.nslots; ++slot) table[EntryIndex(slot, number, h.maxintervals)] = 0;
}

std::unique_ptr<TrfInterval> TrfStreamerDB::OpenInterval(uint32_t number, bool holdFile) {
  const TrfHeader& h = m_offsets.Header();
  const bool closedBefore =
      h.interval_from >= 0 && int64_t{number} >= h.interval_from && int64_t{number} <= h.interval_to;
  if (closedBefore && MiscUtils::FileSize(m_dir + "/" + std::to_string(number) + kIntervalSuffix) > 0)
    return std::make_unique<TrfInterval>(m_dir, number, h.nhashmask, &m_offsets, holdFile);
  // The entries first: a crash between the two leaves a file that a later flush clears again.
  ClearEntries(number, holdFile);
  return std::make_unique<TrfInterval>(m_dir, number, h.nhashmask, nullptr, holdFile);
}

TrfInterval& TrfStreamerDB::IntervalAt(int64_t start) {
  const auto open = m_open.find(start);
  if (open != m_open.end()) return *open->second;
  const TrfHeader& h = m_offsets.Header();
  std::unique_ptr<TrfInterval> interval =
      m_pendingEpoch >= 0 ? std::make_unique<TrfInterval>(m_dir, h.nhashmask)
                          : OpenInterval(static_cast<uint32_t>((start - h.epoch) / h.interval_secs), false);
  TrfInterval& added = *interval;
  m_open.emplace(start, std::move(interval));
  return added;
}

void TrfStreamerDB::SetInterval(int64_t ts, int64_t from, int64_t until) {
  if (m_current != nullptr) CloseInterval();
  TrfHeader& h = m_offsets.Header();
  const int64_t secs = h.interval_secs, span = secs * int64_t{h.maxintervals};
  // The store is made with the epoch -1 (none yet): 0 is the epoch of a store that begins in 1970's first
  // interval.
  int64_t epoch = h.epoch;
  if (epoch < 0) {
    const int64_t start = from >= 0 && from < ts ? from : ts;
    epoch = start - (start % secs);
  }
  // A stamp before the epoch is out of bounds even within one interval length of it.
  const int64_t ino = ts < epoch ? -1 - (epoch - ts - 1) / secs : (ts - epoch) / secs;
  if (ino < 0 || ino >= static_cast<int64_t>(h.maxintervals)) {
    h.epoch = epoch;
    throw std::invalid_argument(
        "DB Interval out of bounds ts=" + std::to_string(ts) + ",t=" + CVeltTime(static_cast<uint32_t>(ts), 0).to_s() +
        ",epoch=" + std::to_string(epoch) + ",ino=" + std::to_string(ino) + ",max=" + std::to_string(h.maxintervals));
  }
  const int64_t own = epoch + ino * secs;
  m_low = epoch;
  if (h.epoch < 0 && until > epoch) {
    // The earliest epoch whose intervals still reach the end of the slice, in whole intervals.
    const int64_t earliest = std::max<int64_t>(IntervalStart(until - span + secs - 1), 0);
    if (earliest < epoch && own < earliest + span) m_low = earliest;
  }
  m_high = m_low + span;
  if (m_low < epoch) {
    m_pendingEpoch = epoch;
  } else {
    h.epoch = epoch;
    m_pendingEpoch = -1;
  }
  if (m_pendingEpoch >= 0) {
    m_current = &IntervalAt(own);
  } else {
    std::unique_ptr<TrfInterval> interval = OpenInterval(static_cast<uint32_t>(ino), true);
    m_current = interval.get();
    m_open.emplace(own, std::move(interval));
  }
}

bool TrfStreamerDB::Add(std::string_view key, int count, const int64_t* values) {
  return m_current != nullptr && m_current->Add(key, count, values);
}

bool TrfStreamerDB::AddAt(int64_t stamp, std::string_view key, int count, const int64_t* values) {
  if (m_current == nullptr) return false;
  const int64_t start = IntervalStart(stamp);
  if (m_last == nullptr || start != m_lastStart) {
    m_last = start >= m_low && start < m_high ? &IntervalAt(start) : m_current;
    m_lastStart = start;
  }
  return m_last->Add(key, count, values);
}

void TrfStreamerDB::CloseInterval() {
  // Forgotten before the first close, so that one that throws leaves the others discarded, not open.
  std::map<int64_t, std::unique_ptr<TrfInterval>> open = std::move(m_open);
  m_open.clear();
  const int64_t pending = m_pendingEpoch;
  const TrfInterval* current = m_current;
  m_current = m_last = nullptr;
  m_pendingEpoch = -1;
  if (open.empty()) return;
  TrfHeader& h = m_offsets.Header();
  if (pending >= 0) {
    // The store's first flush fixes its epoch now, at its earliest interval or the one `from` gave.
    h.epoch = std::min(pending, open.begin()->first);
    for (auto& [start, interval] : open) {
      const auto number = static_cast<uint32_t>((start - h.epoch) / h.interval_secs);
      ClearEntries(number, interval.get() == current);
      interval->SetNumber(number);
    }
  }
  for (auto& [start, interval] : open) interval->Close(m_offsets);
}

}  // namespace veltor::trf
