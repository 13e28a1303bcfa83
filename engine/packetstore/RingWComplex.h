#pragma once
// The writing side of a probe's packet store: the base directory ("/oper", "/ref", "/archive" and the slice
// database "METASLICE.SQDB"), exactly one open slice (one ring file and its SLICES row), the key, and the
// archiver passes started whenever a file fills. Owned and used by the drainer thread alone; the slice
// database is shared with the archiver and the reading tools through short connections with a busy
// time-out.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/JoinedThreads.h"
#include "common/VeltTime.h"
#include "engine/packetstore/RingConfig.h"
#include "engine/packetstore/RingWFileDMA.h"
#include "engine/packetstore/RingWriteChunk.h"

namespace sqlite3x {
class sqlite3_connection;
}

namespace veltor::packetpipe {

constexpr int kSliceDBBusyMs = 8000;

// A connection to "<baseDir>/METASLICE.SQDB" with the store's busy time-out.
std::unique_ptr<sqlite3x::sqlite3_connection> OpenSliceDB(const std::string& baseDir);

class CRingWComplex {
 public:
  // Loads the configuration, makes the layout and the store's salt, derives the key (the pass phrase is not
  // kept), clears the locks of an earlier run and opens slice MAX(id) + 1. Throws std::domain_error
  // ("Error loading ring configuration parameters", "Error creating meta slice for ring complex ", "Slice ids
  // of the ring complex are exhausted" when MAX(id) is already the largest 64-bit id).
  explicit CRingWComplex(const std::string& configFile);
  // Records the current slice's last time, closes its file, then waits for the archiver passes it started.
  virtual ~CRingWComplex();
  CRingWComplex(const CRingWComplex&) = delete;
  CRingWComplex& operator=(const CRingWComplex&) = delete;

  // Writes one chunk; a full file closes its slice and the chunk opens the next. A chunk that cannot be
  // stored (no slice could be made, a write failed twice) is logged and counted.
  void WriteChunk(const CRingWriteChunk& chunk);

  bool CreateLayout();
  bool ClearLocks();
  bool PositionAtNewSlice();
  // Opens slice n: a new row and a new file; false (logged) when either cannot be made, and the complex is
  // then without a writer until the next chunk tries again.
  bool OpenSlice(int64_t n);
  bool UpdateSliceTimes(const CVeltTime& t);

  // The key of the current format: PBKDF2-HMAC-SHA256, 16 bytes.
  static std::string DeriveKey(const std::string& passphrase, const std::string& salt, uint32_t iterations);

  const CRingConfig& Config() const { return m_config; }
  int64_t SliceNumber() const { return m_sliceNumber; }
  const std::string& Salt() const { return m_kdf.salt; }
  const CRingWFileDMA* Writer() const { return m_writer.get(); }
  uint64_t ChunksNotStored() const { return m_chunksNotStored; }
  uint64_t ChunksStored() const { return m_chunksStored; }

 private:
  bool EnsureSalt(sqlite3x::sqlite3_connection& db);
  void StartArchiver();
  void ReportFreeSpace(const std::string& path);

  CRingConfig m_config;
  int64_t m_sliceNumber = 0;
  std::unique_ptr<CRingWFileDMA> m_writer;
  std::string m_key;
  CRingKdf m_kdf;
  int64_t m_sliceId = -1;
  bool m_idsExhausted = false;  // MAX(id) leaves no next id: no slice is opened again
  CVeltTime m_lastUpdate;
  uint64_t m_chunksNotStored = 0;
  uint64_t m_chunksStored = 0;
  veltor::utils::CJoinedThreads m_archivers;  // joined when they end, and all of them with the complex
};

}  // namespace veltor::packetpipe
