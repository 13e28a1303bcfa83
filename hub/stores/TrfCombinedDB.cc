/*
 * Packs the interval files of a store into one file and reads them back as blocks. The base class
 * holds the metadata in memory, with a table indexed by interval number. The writer appends a
 * file's bytes at the end and then rewrites the whole table at the front; Close adds a sync and
 * reports failures, while the destructor merely logs them. The reader loads the table once and
 * serves blocks through its own descriptor, either as interval readers or by copying them out to
 * separate files.
 */
#include "hub/stores/TrfCombinedDB.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <stdexcept>

#include "common/FileUtils.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"

namespace veltor::trf {

namespace {

// Takes errno on entry, so no cleanup such as fclose may come between the failed call and this
// one.
[[noreturn]] void ThrowErrno(const std::string& msg) { CPrintErrno(errno).throw_runtime_exception(msg); }

// Loops because read may deliver fewer bytes than asked or be interrupted by a signal. Reaching
// the end of the file early gives false. It advances the descriptor's position, so consecutive
// calls read consecutive parts.
bool ReadFull(int fd, void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

// The table starts zeroed, and a size of 0 is what HasBlock takes as no block.
CTrfCombinedDB::CTrfCombinedDB(const std::string& dir, const std::string& file)
    : m_path(veltor::utils::proc::MkPath({dir, file})), m_blocks(new BLOCKMETA[kCombinedMaxBlocks]()) {
  if (!MiscUtils::ValidDir(dir)) throw std::runtime_error("Combiner: Invalid directory " + dir);
}

void CTrfCombinedDB::DebugDump() const {
  printf("-- File combined.blki -- \n");
  printf("Name = %s\n", m_path.c_str());
  printf("Size = %ld\n", MiscUtils::FileSize(m_path));
  printf("\n     -- FILEMETA -- \n");
  printf("Magic           %c%c%c%c\n", m_meta.Magic[0], m_meta.Magic[1], m_meta.Magic[2], m_meta.Magic[3]);
  printf("Version         %" PRIx64 "\n", m_meta.Version);
  printf("Maxblocks \t\t%" PRId64 "\n", m_meta.Maxblocks);
  printf("ActiveBlocks \t%" PRId64 "\n", m_meta.ActiveBlocks);
  printf("Reserved        %" PRId64 "\n", m_meta.Reserved);
  printf("NFiles          %" PRId64 "\n", m_meta.NFiles);
  printf("NBytes          %" PRId64 "\n", m_meta.NBytes);
  printf("\n\n\n     -- BLOCKMETA -- \n");
  // Shows the first 20 interval numbers, whether or not they have a block; a missing one prints as
  // zeros.
  for (int i = 0; i < 20; ++i) {
    const BLOCKMETA& b = m_blocks[i];
    printf("    %" PRId64 "    %" PRId64 "    %" PRId64 "    %" PRId64 "\n", b.interval, b.offset, b.size, b.reserved);
  }
}

CTrfCombinedDBW::CTrfCombinedDBW(const std::string& dir, const std::string& file)
    : CTrfCombinedDB(dir, file), m_dir(dir) {
  if (MiscUtils::ValidFile(m_path)) {
    m_file = fopen(m_path.c_str(), "r+be");
    if (m_file == nullptr) ThrowErrno("TrfCombinedW : Error in fopen() ");
    try {
      ReadMetadata();
    } catch (...) {
      fclose(m_file);  // the destructor does not run for a failed constructor
      m_file = nullptr;
      throw;
    }
    return;
  }
  memcpy(m_meta.Magic, "CBKI", 4);
  m_meta.Version = kCombinedVersion;
  m_meta.Maxblocks = kCombinedMaxBlocks;
  m_file = fopen(m_path.c_str(), "w+be");
  if (m_file == nullptr) ThrowErrno("TrfCombinedW : Error in fopen() ");
  try {
    // Writes the empty table at once, which reserves its room: the first block will start at 56 +
    // 4096 * 32 = 131128.
    WriteMetadata();
  } catch (...) {
    fclose(m_file);
    m_file = nullptr;
    throw;
  }
}

void CTrfCombinedDBW::ReadMetadata() {
  if (fread(&m_meta, sizeof m_meta, 1, m_file) != 1) ThrowErrno("TrfCombinedW : Cant read FILEMETA_");
  // Must precede the next read, which takes Maxblocks as its element count and fills an array of
  // 4096.
  if (m_meta.Maxblocks > kCombinedMaxBlocks) throw std::runtime_error("maxblocks too big, corrupted FileHeader");
  if (fread(m_blocks.get(), sizeof(BLOCKMETA), m_meta.Maxblocks, m_file) != m_meta.Maxblocks)
    ThrowErrno("TrfCombinedW : Cant read FILEMETA_");
  // A stream open for both reading and writing needs a seek between a read and a following write.
  fseeko(m_file, 0, SEEK_END);
}

CTrfCombinedDBW::~CTrfCombinedDBW() {
  if (m_file == nullptr) return;
  // An exception leaving a destructor would end the program, so a failure is just logged. Callers
  // that must know whether the file is complete use Close.
  try {
    WriteMetadata();
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[TRFCOMB] " << e.what() << " dir=" << m_dir;
  }
  fclose(m_file);
  VELTLOG(DEBUG) << "[TRFCOMB] "
                 << " Wrote nfiles=" << m_meta.NFiles << " bytes=" << m_meta.NBytes << " dir=" << m_dir;
}

// Call it once, after the last block: the stream is gone afterwards, and AddIntervalFile and
// WriteMetadata need it. Errors are held back until the file is closed, and the first one is the
// one thrown.
void CTrfCombinedDBW::Close() {
  std::string failed;
  try {
    WriteMetadata();
  } catch (const std::exception& e) {
    failed = e.what();
  }
  int err = 0;
  // WriteMetadata has flushed the stream by now; fsync covers only what has already left the
  // stream's buffer. It has to run before fclose, which gives up the descriptor.
  if (failed.empty() && fsync(fileno(m_file)) != 0) err = errno;
  if (fclose(m_file) != 0 && err == 0) err = errno;
  m_file = nullptr;  // the destructor has nothing left to do
  if (!failed.empty()) throw std::runtime_error(failed);
  if (err != 0) CPrintErrno(err).throw_runtime_exception("TrfCombinedW : sync/close " + m_path);
  VELTLOG(DEBUG) << "[TRFCOMB] "
                 << " Wrote nfiles=" << m_meta.NFiles << " bytes=" << m_meta.NBytes << " dir=" << m_dir;
}

// Rewrites all 131128 bytes and puts the stream back where it was. The seek to the front first
// pushes out block bytes still buffered, so they reach the system ahead of the table that
// describes them.
void CTrfCombinedDBW::WriteMetadata() {
  const off_t at = ftello(m_file);
  fseeko(m_file, 0, SEEK_SET);
  if (fwrite(&m_meta, sizeof m_meta, 1, m_file) != 1) ThrowErrno("TrfCombinedW : Cant init_write  FILEMETA_");
  if (fwrite(m_blocks.get(), sizeof(BLOCKMETA), kCombinedMaxBlocks, m_file) != kCombinedMaxBlocks)
    ThrowErrno("TrfCombinedW : Cant init_write  BLOCKS_");
  if (fflush(m_file) != 0) ThrowErrno("TrfCombinedW : Cant flush metadata");
  fseeko(m_file, at, SEEK_SET);
}

// Adding an interval a second time appends its bytes again and points the entry at the new copy;
// the old bytes stay in the file unreferenced.
void CTrfCombinedDBW::AddIntervalFile(int interval, const std::string& path) {
  if (interval < 0 || interval >= kCombinedMaxBlocks)
    throw std::runtime_error("TrfCombinedW : interval " + std::to_string(interval) + " cannot be packed");
  FILE* in = fopen(path.c_str(), "rbe");
  if (in == nullptr) ThrowErrno("TrfCombinedW : AddIntervalFile cant open f=" + path);
  fseeko(m_file, 0, SEEK_END);
  const int64_t size = MiscUtils::FileSize(path);
  // The block starts at the current end of the file. In a new file, a first block of 10000 bytes
  // gets offset 131128 and the next one 141128. An empty interval file gets size 0 and so counts
  // as absent for the reader.
  m_blocks[interval] = BLOCKMETA{interval, static_cast<int64_t>(ftello(m_file)), size, 0};
  m_meta.ActiveBlocks += 1;
  m_meta.NFiles += 1;
  m_meta.NBytes += static_cast<uint64_t>(size);
  char buf[4096];
  int64_t copied = 0;
  for (size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0; copied += static_cast<int64_t>(n))
    if (fwrite(buf, 1, n, m_file) != n) {
      // Saved first because fclose may change errno.
      const int err = errno;
      fclose(in);
      CPrintErrno(err).throw_runtime_exception("TrfCombinedW : short write packing f=" + path);
    }
  // The error flag has to be read while the stream is still open.
  const bool readFailed = ferror(in) != 0;
  fclose(in);
  // A block shorter than its entry says would be read past its end as the next block's records.
  if (readFailed || copied != size) throw std::runtime_error("TrfCombinedW : short read packing f=" + path);
  WriteMetadata();
}

// Each block is complete and listed in the table before the next file is started, so an
// interrupted run keeps the blocks already packed.
void CTrfCombinedDBW::ProcessDirectory() {
  TrfOffsetsR offsets;
  offsets.OpenBloomFilters(m_dir);
  offsets.ForEachIntervalFile(m_dir, [&](int interval, const std::string& path) { AddIntervalFile(interval, path); });
}

// Does not check that the files were packed, so it belongs after ProcessDirectory and Close have
// succeeded. It does not use the packed file's stream and can run once that is closed.
void CTrfCombinedDBW::DeleteRawFiles() {
  TrfOffsetsR offsets;
  offsets.OpenBloomFilters(m_dir);
  offsets.ForEachIntervalFile(m_dir, [](int, const std::string& path) { unlink(path.c_str()); });
}

CTrfCombinedDBR::CTrfCombinedDBR(const std::string& dir) : CTrfCombinedDB(dir), m_dir(dir) {
  if (!MiscUtils::ValidFile(m_path)) throw std::runtime_error("CombinerDBR: cant find packed [combined.blki] " + dir);
  m_fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (m_fd < 0) ThrowErrno("CombineDBR:open()");
  try {
    // A file cut off inside its metadata would leave entries unread: refuse it.
    if (MiscUtils::FileSize(m_path) < kCombinedMetaBytes)
      throw std::runtime_error("CombinedDBR: packed file shorter than its metadata " + m_path);
    // The two reads rely on the descriptor's position: FILEMETA first, then the table right behind
    // it.
    if (!ReadFull(m_fd, &m_meta, sizeof m_meta)) ThrowErrno("CombinedDBR:read:filemeta");
    if (!ReadFull(m_fd, m_blocks.get(), sizeof(BLOCKMETA) * kCombinedMaxBlocks)) ThrowErrno("CombinedDBR:read:blocks");
  } catch (...) {
    close(m_fd);  // the destructor does not run for a failed constructor
    m_fd = -1;
    throw;
  }
}

// Readers obtained from IntervalFile use this descriptor and must not outlive the object.
CTrfCombinedDBR::~CTrfCombinedDBR() {
  if (m_fd > 0) close(m_fd);
}

// The range test comes first and protects the table lookup, so callers may pass any interval
// number.
bool CTrfCombinedDBR::HasBlock(int interval) const {
  return interval >= 0 && interval < kCombinedMaxBlocks && m_blocks[interval].size > 0;
}

// The range is not clipped to the interval range in the offsets header, as IntervalFile does. The
// reader passed to fn lives on the stack and is gone after the call.
void CTrfCombinedDBR::ForEachInterval(const TrfOffsetsR& offsets, int first, int last,
                                      const std::function<void(int, CTrfIntervalFileR&)>& fn) const {
  for (int i = first; i <= last; ++i) {
    if (!HasBlock(i)) continue;  // missing when packed: nothing to report
    CTrfIntervalFileR reader(m_fd, m_blocks[i].offset, m_blocks[i].size, offsets, i);
    fn(i, reader);
  }
}

std::unique_ptr<CTrfIntervalFileR> CTrfCombinedDBR::IntervalFile(const TrfOffsetsR& offsets, int interval) const {
  const TrfHeader& h = offsets.Header();
  if (interval < h.interval_from || interval > h.interval_to || !HasBlock(interval)) return nullptr;
  return std::make_unique<CTrfIntervalFileR>(m_fd, m_blocks[interval].offset, m_blocks[interval].size, offsets,
                                             interval);
}

// A file of the same name in the directory is overwritten. When a block fails, its file may be
// left behind empty or partial and is not counted in the result.
int CTrfCombinedDBR::UnpackToDirectory(const std::string& dir) const {
  if (m_meta.ActiveBlocks > kCombinedMaxBlocks) {
    fprintf(stderr, "activebloks too big n=%d , max=%d\n", static_cast<int>(m_meta.ActiveBlocks), kCombinedMaxBlocks);
    return 0;
  }
  // The entries are indexed by interval number: a store whose intervals have gaps has blocks anywhere.
  int written = 0;
  std::vector<char> buf;
  for (int i = 0; i < kCombinedMaxBlocks; ++i) {
    if (!HasBlock(i)) continue;
    const std::string path = IntervalFilePath(dir, i);
    FILE* out = fopen(path.c_str(), "wbe");
    if (out == nullptr) {
      fprintf(stderr, "Error opening %s\n", path.c_str());
      return written;
    }
    buf.resize(static_cast<size_t>(m_blocks[i].size));
    // pread takes its own offset and leaves the shared descriptor's position alone. Fewer bytes
    // than the entry promises count as a failure.
    const ssize_t r = pread(m_fd, buf.data(), buf.size(), m_blocks[i].offset);
    if (r != static_cast<ssize_t>(buf.size())) {
      fprintf(stderr, "Error reading bytes %s\n", path.c_str());
      fclose(out);
      return written;
    }
    const bool ok = fwrite(buf.data(), 1, buf.size(), out) == buf.size();
    // fclose stands first in the test so that the file is closed even after a short write; it also
    // reports errors that surface when the buffer is written out.
    if (fclose(out) != 0 || !ok) {
      fprintf(stderr, "Error writing %s\n", path.c_str());
      return written;
    }
    ++written;
  }
  return written;
}

}  // namespace veltor::trf
