#pragma once
// The writer of one flow store file ("0.flw" in a layer directory): flow records are collected 4096 to a
// flow block (CFlowBlockZW) and their keys in the 15 bumpx index writers of the current index block, which
// covers 500 flow blocks. A block is written when full, when forced and at destruction; an index block when
// its 500th block is written, when forced and at destruction. Numbering continues after what the file holds,
// and the blocks that no index block covers (their writer ended without writing it) go into the first index
// block of the next writer. The writing connection is opened at the first write and kept to the end, while
// the path names the file it opened; no transaction stays open between calls. One thread.

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "hub/stores/Bumpx.h"
#include "hub/stores/FlowBlockZW.h"
#include "hub/stores/SessItem.h"

// The index writers of one index block.
class CBumpxIndexSet {
 public:
  enum Index { K1, SHADOW0_K1, K1_A, K1_Z, K2, K2_A, K2_Z, PROT, GEN1, GEN2, GEN3, INTF, AUX2, IP4_24, IP4_16, kIndexes };
  // Their tables, in the order they are saved.
  static const std::array<const char*, kIndexes> kTables;

  // The bucket counts come from the flow store parameters (their errors leave).
  CBumpxIndexSet(int32_t indexBlock, int32_t blockLimit);
  void Add(const dbz::bumpz::CYSessItem& item, int32_t flowBlock);
  bool IsFull() const { return m_blockCount >= m_blockLimit; }
  bool IsEmpty() const { return m_blockCount == 0; }
  // False when the host index has no buckets: no index block is then written (its table holds no rows).
  bool Indexes() const { return m_writers[K1]->nbuckets() != 0; }
  // Writes every index into its table under the index block number, all in one transaction; the side files
  // go beside the store.
  void Save(sqlite3* db, const std::string& dir);
  int32_t index_block() const { return m_indexBlock; }
  size_t HeldBytes() const;

 private:
  std::array<std::unique_ptr<CBumpxW>, kIndexes> m_writers;
  int32_t m_indexBlock;
  int32_t m_blockLimit;
  int32_t m_blockCount = 0;
  int64_t m_lastBlock = 0;
};

class FlowStreamerDB {
 public:
  static constexpr int32_t kBlockRecords = 4096;
  static constexpr int32_t kIndexBlockLimit = 500;

  // Opens or creates the store in `dir` (made when missing), completing a partial schema and indexing the
  // blocks no index block covers; throws SqliteCheckRC's std::domain_error.
  explicit FlowStreamerDB(const std::string& dir);
  // Writes what is held; an error is logged and what was not written is lost.
  ~FlowStreamerDB();
  FlowStreamerDB(const FlowStreamerDB&) = delete;
  FlowStreamerDB& operator=(const FlowStreamerDB&) = delete;

  // Adds the record (writing the full block first); returns its flow id. Errors leave; the writer stays usable.
  uint64_t Add(const dbz::bumpz::CYSessItem& item);
  // Writes the current block when it holds records, and the index block when it is full.
  void force_flush();
  // Writes the current index block, empty or not, and starts the next.
  void force_flush_bumpx();
  // Whether the current index block has blocks to cover.
  bool index_pending() const { return !m_index->IsEmpty(); }
  // Creates the tables that are missing, in one transaction; throws like the constructor.
  static void CreateSchema(const std::string& path);

  int64_t next_block() const { return m_nextBlock; }
  int64_t next_index_block() const { return m_nextIndexBlock; }
  // The largest flow id the file held when opened (0 for none).
  int64_t max_stored_flow_id() const { return m_maxFlowId; }
  const std::string& path() const { return m_path; }
  // What the writer holds until its next write: it grows with the records and keys added.
  size_t HeldBytes() const {
    return sizeof(*this) + m_dir.capacity() + m_path.capacity() + m_block->HeldBytes() + m_index->HeldBytes();
  }

 private:
  struct Connection;
  // The kept connection, opened again (with `context` and the path as its error tag) when there is none or
  // the path names another file or none.
  sqlite3* WriteConnection(const char* context);
  void NewBlock();
  void IndexUncoveredBlocks();
  // Writes the current index block and starts the next.
  void SaveIndex(sqlite3* db);

  std::string m_dir;
  std::string m_path;
  int64_t m_nextBlock = 1;
  int64_t m_nextIndexBlock = 1;
  int64_t m_maxFlowId = 0;
  std::unique_ptr<CFlowBlockZW> m_block;
  std::unique_ptr<CBumpxIndexSet> m_index;
  std::unique_ptr<Connection> m_db;
};
