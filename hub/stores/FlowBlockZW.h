#pragma once
// The writer of one flow block: up to `capacity` records, with the 16 bloom filters of their keys. The
// records are held packed (their numbers and texts, a few hundred bytes each) until the block is written:
// the plain layout-8 buffer (2 MB) and the filters are built then, in a buffer each thread keeps, so that a
// block of few records holds little while it waits. Save compresses the buffer by the
// "ZFLOWBLOCK_COMPRESSOR_CODE" parameter, appends the blob to "ZFLOWBLOCKS_%04X" of (block >> 10) beside
// 0.flw, and inserts the ZFLOWBLOCKS row and the 16 ZFLOWBLOOM_* rows in one transaction. Use: InitIndexes,
// Add..., at most one Save, destruction; the next block gets a new writer. One thread; no locks.

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hub/stores/FlowBlockBuffer.h"
#include "hub/stores/FlowBloom.h"
#include "hub/stores/SessItem.h"

class CFlowBlockZW {
 public:
  // The filters in the order of their fields; kBloomTables gives their tables.
  enum Filter { K1_A, K2_A, K1_Z, K2_Z, K1, K2, PROT, GEN1, GEN2, GEN3, INTF, AUX0, AUX1, AUX2, IP4_24, IP4_16, kFilters };
  static const std::array<const char*, kFilters> kBloomTables;

  CFlowBlockZW() = default;
  CFlowBlockZW(const CFlowBlockZW&) = delete;
  CFlowBlockZW& operator=(const CFlowBlockZW&) = delete;

  // Sizes the filters and reads the compressor code from the flow store parameters (their errors leave:
  // std::invalid_argument for a bloom size or hash count the filters cannot hold, or an unknown code).
  void InitIndexes(int32_t blockNumber, int32_t capacity);
  bool IsFull() const { return m_count >= m_capacity; }
  bool IsEmpty() const { return m_count == 0; }
  // Appends the record. Throws std::range_error "Block already full" after 4096 records and
  // std::domain_error " FlowID <id> lower than latest stored <last>" for a non-zero id not above the last
  // one; the writer is unchanged then.
  void Add(const dbz::bumpz::CYSessItem& item);
  // Writes the block; nothing for an empty one. On any error the transaction is rolled back and the error
  // leaves (SqliteCheckRC's std::domain_error, AppendFileBlob's std::runtime_error, std::runtime_error for a
  // failed LZ4 compression); a blob already appended then stays unreferenced. A blob that does not fit the
  // output limit of its code is stored under "none"; a pro-max block that mixes IPv4 and IPv6 records is
  // stored under "lz4-ip-call-log-with-nat-ultra-mac", which holds both. The row names the code used.
  void Save(sqlite3* db, const std::string& dir);

  int32_t block_number() const { return m_blockNumber; }
  int32_t count() const { return m_count; }
  // The plain buffer and the filters of the records added so far, built on first use after an Add. The
  // buffer is this thread's: it stays valid until another block of the thread builds its own.
  const FlowBlockBuffer& buffer();
  const BloomFW& bloom(Filter f);
  const std::string& compressor_code() const { return m_compressorCode; }
  // The bytes the block holds while it waits for its write.
  size_t HeldBytes() const { return sizeof(*this) + m_rows.capacity() + m_compressorCode.capacity(); }

 private:
  void Build();

  std::vector<uint8_t> m_rows;  // the records packed, in the order added
  FlowBlockBuffer* m_buffer = nullptr;  // the thread's, once built
  bool m_built = false;
  std::array<int, kFilters> m_bloomBits{};
  std::array<int, kFilters> m_bloomHashes{};
  int32_t m_blockNumber = 0;
  int32_t m_capacity = 0;
  int32_t m_count = 0;
  uint64_t m_firstFlowId = 0;
  uint64_t m_lastFlowId = 0;
  uint32_t m_tsFrom = 0xFFFFFFFFu;
  uint32_t m_tsTo = 0;
  std::array<BloomFW, kFilters> m_blooms;
  std::string m_compressorCode;
};

// "ZFLOWBLOCKS_%04X" of (block >> 10).
std::string FlowBlockBlobName(int64_t block);
