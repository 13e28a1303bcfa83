#pragma once
// Stores for the packet-store tests: a probe configuration in a scratch directory with a Ring section of the
// test's choosing and a pass-phrase file, chunks of made-up packets, and a reader of ring files written
// from the file format alone (header, block meta, per-block counters, packet records).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/packetstore/RingWriteChunk.h"

namespace veltor::ring_test {

// veltorProbeConfig.xml with BaseDir "<dir>/store", a pass-phrase file "<dir>/ringpass.txt" (mode 0600)
// holding `passphrase`, and the given Ring keys ("FileSizeMB" -> "8", "SlicePolicy/Operational/SliceCount"
// -> "3"; "(absent)" leaves a default key out); `inRing` goes into the Ring section and `extra` into the
// root as they stand.
using Keys = std::map<std::string, std::string>;

class RingContext {
 public:
  explicit RingContext(const std::map<std::string, std::string>& ring = {}, const std::string& passphrase = "pass phrase",
                       const std::string& extra = "", const std::string& inRing = "");
  void Rewrite(const std::map<std::string, std::string>& ring, const std::string& extra = "",
               const std::string& inRing = "");
  const std::string& configPath() const { return m_config; }
  std::string baseDir() const { return m_dir / "store"; }
  std::string path(const std::string& name) const { return m_dir / name; }

 private:
  veltor::test::TempDir m_dir;
  std::string m_config;
};

// One record as a reader sees it.
struct StoredPacket {
  int64_t seconds;
  int64_t microseconds;
  uint32_t wireLength;
  uint16_t linkType;
  std::string bytes;
};

// A chunk of `count` records of `bytes` bytes each (byte value = record number), seconds from `seconds`.
void FillChunk(veltor::packetpipe::CRingWriteChunk& chunk, int count, uint32_t bytes, int64_t seconds,
               uint32_t address = 0x0A010203);

// A chunk just large enough for FillChunk's records.
std::unique_ptr<veltor::packetpipe::CRingWriteChunk> MakeChunk(int count, uint32_t bytes, int64_t seconds);

struct RingFileView {
  std::string header;                     // the first page
  std::vector<std::string> blockMeta;     // 32-byte entries up to the write head
  std::vector<std::vector<StoredPacket>> blocks;
  uint16_t writeHead = 0;
  uint64_t size = 0;
  bool ok = false;                        // every record read parsed
};

// Reads a ring file with the key (empty: records in clear). `counterOfBlock0` decrypts every block with
// block 0's counter block, as a reader of the old format would.
RingFileView ReadRingFile(const std::string& path, const std::string& key, bool counterOfBlock0 = false);

uint32_t U32(const std::string& bytes, size_t at);
uint64_t U64(const std::string& bytes, size_t at);

// Runs a SQL query with the sqlite3 program; its output lines.
std::vector<std::string> Sql(const std::string& db, const std::string& query);

}  // namespace veltor::ring_test
