#include "hub/stores/FlowStreamerDB.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "common/FileUtils.h"
#include "common/StrTokenizer.h"
#include "common/VeltLogger.h"
#include "hub/stores/FlowBlockZR.h"
#include "hub/stores/FlowStoreSchema.h"
#include "hub/stores/FlowStreamParams.h"
#include "hub/stores/StoreFiles.h"

namespace {

// A connection closed on every path; statements still open on it are finalized first.
class CStoreDB {
 public:
  CStoreDB(const std::string& path, int flags, const std::string& context) {
    const int rc = sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr);
    if (rc != SQLITE_OK) {
      try {
        SqliteCheckRC(m_db, context, rc);
      } catch (...) {
        Close();
        throw;
      }
    }
    sqlite3_busy_timeout(m_db, 2000);
  }
  ~CStoreDB() { Close(); }
  CStoreDB(const CStoreDB&) = delete;
  CStoreDB& operator=(const CStoreDB&) = delete;
  sqlite3* get() const { return m_db; }

 private:
  void Close() noexcept {
    if (m_db == nullptr) return;
    while (sqlite3_stmt* s = sqlite3_next_stmt(m_db, nullptr)) sqlite3_finalize(s);
    sqlite3_close(m_db);
    m_db = nullptr;
  }
  sqlite3* m_db = nullptr;
};

// Whether every table and index of the schema is there: a crash or a full disk while an older build made the
// schema statement by statement left only some of them.
bool HasFullSchema(const std::string& path) {
  if (!MiscUtils::ValidFile(path)) return false;
  std::string names = "'ZFLOWBLOCKS','ZFBIDFROM','ZFBIDTO','ZTSFROM','ZTSTO'";
  for (const char* table : kFlowBloomTables) names += std::string(",'") + table + "'";
  for (const char* table : kBumpxTables) names += std::string(",'") + table + "'";
  const int64_t expected = 5 + static_cast<int64_t>(kFlowBloomTables.size() + kBumpxTables.size());
  CStoreDB db(path, SQLITE_OPEN_READONLY, "fsdb/hastable");
  StoreStatement q(db.get(), "SELECT COUNT(*) FROM sqlite_master WHERE name IN (" + names + ")", "fsdb/hastable");
  return q.Step("fsdb/hastable") && sqlite3_column_int64(q.get(), 0) == expected;
}

int64_t FirstInt(sqlite3* db, const char* sql, const char* context) {
  StoreStatement q(db, sql, context);
  return q.Step(context) ? sqlite3_column_int64(q.get(), 0) : 0;
}

}  // namespace

// The writing connection, kept from the first write to the writer's end, and the file it was opened on.
struct FlowStreamerDB::Connection : CStoreDB {
  using CStoreDB::CStoreDB;
  uint64_t device = 0, inode = 0;  // 0: not known, never taken again
};

// ---- CBumpxIndexSet ----

const std::array<const char*, CBumpxIndexSet::kIndexes> CBumpxIndexSet::kTables = {
    "ZBUMPX_K1",   "ZBUMPX_SHADOW0_K1", "ZBUMPX_K1_A", "ZBUMPX_K1_Z", "ZBUMPX_K2",   "ZBUMPX_K2_A",   "ZBUMPX_K2_Z",
    "ZBUMPX_PROT", "ZBUMPX_GEN1",       "ZBUMPX_GEN2", "ZBUMPX_GEN3", "ZBUMPX_INTF", "ZBUMPX_AUX2", "ZBUMPX_IP4_24",
    "ZBUMPX_IP4_16"};

CBumpxIndexSet::CBumpxIndexSet(int32_t indexBlock, int32_t blockLimit)
    : m_indexBlock(indexBlock), m_blockLimit(blockLimit) {
  struct Spec {
    Index index;
    const char* buckets;
    int seed;
  };
  static const Spec specs[] = {
      {K1, "kHOST_BUMPX_BUCKETS", 5},      {SHADOW0_K1, "kHOST_BUMPX_BUCKETS", 8}, {K1_A, "kHOST_A_BUMPX_BUCKETS", 5},
      {K1_Z, "kHOST_Z_BUMPX_BUCKETS", 5},  {K2, "kAPP_BUMPX_BUCKETS", 5},          {K2_A, "kAPP_A_BUMPX_BUCKETS", 5},
      {K2_Z, "kAPP_Z_BUMPX_BUCKETS", 5},   {PROT, "kPROTO_BUMPX_BUCKETS", 5},      {GEN1, "kGEN1_BUMPX_BUCKETS", 5},
      {GEN2, "kGEN2_BUMPX_BUCKETS", 5},    {GEN3, "kGEN3_BUMPX_BUCKETS", 5},       {INTF, "kGEN3_BUMPX_BUCKETS", 5},
      {AUX2, "kAUX2_BUMPX_BUCKETS", 5},    {IP4_24, "kHOST24_BUMPX_BUCKETS", 5},   {IP4_16, "kHOST16_BUMPX_BUCKETS", 5},
  };
  for (const Spec& s : specs) m_writers[s.index] = std::make_unique<CBumpxW>(FlowStreamParam(s.buckets), s.seed);
}

void CBumpxIndexSet::Add(const dbz::bumpz::CYSessItem& r, int32_t flowBlock) {
  const uint64_t b = static_cast<uint64_t>(flowBlock);
  // The writers of one seed share a key's hash (the order of writers is free: each has its own keys); each
  // still skips a key it met lately.
  CBumpxKey ipA(r.ip_a), ipZ(r.ip_z), portA(r.port_a), portZ(r.port_z), ifIn(r.nf_ifindex_in),
      ifOut(r.nf_ifindex_out);
  auto both = [b](CBumpxW& w, CBumpxKey& x, CBumpxKey& y) {
    w.Add(x, b);
    w.Add(y, b);
  };
  both(*m_writers[K1], ipA, ipZ);
  m_writers[K1_A]->Add(ipA, b);
  m_writers[K1_Z]->Add(ipZ, b);
  both(*m_writers[SHADOW0_K1], ipA, ipZ);  // another seed: last, once the others took the first one's hash
  both(*m_writers[K2], portA, portZ);
  m_writers[K2_A]->Add(portA, b);
  m_writers[K2_Z]->Add(portZ, b);
  m_writers[PROT]->Add(r.protocol, b);
  m_writers[GEN1]->Add(r.nf_routerid, b);
  m_writers[GEN2]->Add(ifIn, b);
  m_writers[GEN3]->Add(ifOut, b);
  both(*m_writers[INTF], ifIn, ifOut);
  if (!r.tags.empty()) {
    const StrTokenizer parts(r.tags.c_str(), '|');
    for (size_t i = 0; i < parts.GetCount(); ++i) m_writers[AUX2]->Add(std::string_view(parts.GetToken(i)), b);
  }
  // Address keys are "%02X.%02X.%02X.%02X": 8 characters are the /24 prefix, 5 the /16 one.
  auto prefix = [b](CBumpxW& w, const std::string& key, size_t n) { w.Add(key.data(), std::min(n, key.size()), b); };
  prefix(*m_writers[IP4_24], r.ip_a, 8);
  prefix(*m_writers[IP4_24], r.ip_z, 8);
  prefix(*m_writers[IP4_16], r.ip_a, 5);
  prefix(*m_writers[IP4_16], r.ip_z, 5);
  if (flowBlock > m_lastBlock) {
    ++m_blockCount;
    m_lastBlock = flowBlock;
  }
}

size_t CBumpxIndexSet::HeldBytes() const {
  size_t bytes = sizeof(*this);
  for (const auto& w : m_writers) bytes += w->HeldBytes();
  return bytes;
}

void CBumpxIndexSet::Save(sqlite3* db, const std::string& dir) {
  // One transaction: an index block in only some tables breaks the store for its readers.
  StoreTransaction transaction(db, "bumpxset/begin", "bumpxset/commit");
  for (int i = 0; i < kIndexes; ++i) m_writers[i]->Save(db, kTables[i], m_indexBlock, dir);
  transaction.Commit();
}

// ---- FlowStreamerDB ----

FlowStreamerDB::FlowStreamerDB(const std::string& dir) : m_dir(dir), m_path(dir + "/0.flw") {
  MiscUtils::EnsureDirExists(m_dir);
  if (!HasFullSchema(m_path)) {
    try {
      CreateSchema(m_path);
    } catch (const std::exception& e) {
      // The open made the file before a full disk failed its schema: an empty file would be taken as a store
      // with no tables, which every reader refuses, in a slice that may see no further flows to complete it.
      if (MiscUtils::FileSize(m_path) == 0 && unlink(m_path.c_str()) == 0)
        VELTLOG(WARN) << "[FLOWSTORE] " << m_path << " removed, its schema could not be made: " << e.what();
      throw;
    }
  }
  {
    CStoreDB db(m_path, SQLITE_OPEN_READONLY, "fsdb/open");
    m_nextBlock = FirstInt(db.get(), "SELECT MAX(BLK), MAX(ID_TO)  FROM ZFLOWBLOCKS", "fsdb/maxid/") + 1;
    m_maxFlowId = FirstInt(db.get(), "SELECT MAX(ID_TO) FROM ZFLOWBLOCKS", "fsdb/maxid/");
    m_nextIndexBlock = FirstInt(db.get(), "SELECT MAX(BLK) FROM ZBUMPX_K1", "fsdb/maxbumpxblock") + 1;
  }
  NewBlock();
  m_index = std::make_unique<CBumpxIndexSet>(static_cast<int32_t>(m_nextIndexBlock), kIndexBlockLimit);
  IndexUncoveredBlocks();
}

void FlowStreamerDB::IndexUncoveredBlocks() {
  // Without host buckets no index block is ever written, and every block is read through its blooms.
  if (!m_index->Indexes()) return;
  CStoreDB db(m_path, SQLITE_OPEN_READWRITE, "fsdb/reindex/open f=" + m_path);
  std::vector<int64_t> blocks;
  {
    StoreStatement q(db.get(),
                     "SELECT BLK FROM ZFLOWBLOCKS WHERE NOT EXISTS (SELECT 1 FROM ZBUMPX_K1 WHERE "
                     "ZFLOWBLOCKS.BLK BETWEEN FBLK_FROM AND FBLK_TO) ORDER BY BLK",
                     "fsdb/reindex/select");
    while (q.Step("fsdb/reindex/step")) blocks.push_back(sqlite3_column_int64(q.get(), 0));
  }
  if (blocks.empty()) return;
  // A writer that ended without writing its index block (a crash) left these blocks where the query's
  // index pass does not look, and below the limit where its bloom pass starts.
  VELTLOG(WARN) << "[FLOWSTORE] indexing " << blocks.size() << " flow blocks outside every index block of "
                << m_path;
  dbz::bumpz::CFlowBlockZR reader;
  for (const int64_t block : blocks) {
    try {
      reader.Load(db.get(), block, m_dir);
    } catch (const std::domain_error& e) {
      VELTLOG(ERROR) << "[FLOWSTORE] flow block " << block << " of " << m_path << " left out of the index: " << e.what();
      continue;
    }
    for (uint32_t i = 0; i < reader.record_count(); ++i)
      m_index->Add(*reader.ExtractItem(i), static_cast<int32_t>(block));
    if (m_index->IsFull()) SaveIndex(db.get());
  }
}

void FlowStreamerDB::SaveIndex(sqlite3* db) {
  m_index->Save(db, m_dir);
  ++m_nextIndexBlock;
  m_index = std::make_unique<CBumpxIndexSet>(static_cast<int32_t>(m_nextIndexBlock), kIndexBlockLimit);
}

FlowStreamerDB::~FlowStreamerDB() {
  try {
    force_flush();
    force_flush_bumpx();
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "FlowStreamerDB  : Discarding entire block due to exception in dtor (force_flush) " << m_path
                   << " e=" << e.what();
  }
}

void FlowStreamerDB::CreateSchema(const std::string& path) {
  CStoreDB db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "fsdb/schema/open");
  // Whole or not at all, so that a crash or a full disk leaves no store with only some of its tables.
  StoreTransaction transaction(db.get(), "fsdb/schema/begin", "fsdb/schema/commit");
  CreateFlowStoreTables(db.get());
  transaction.Commit();
}

void FlowStreamerDB::NewBlock() {
  auto block = std::make_unique<CFlowBlockZW>();
  block->InitIndexes(static_cast<int32_t>(m_nextBlock), kBlockRecords);
  m_block = std::move(block);
}

uint64_t FlowStreamerDB::Add(const dbz::bumpz::CYSessItem& item) {
  if (m_block->IsFull()) force_flush();
  m_block->Add(item);
  m_index->Add(item, static_cast<int32_t>(m_nextBlock));
  return item.flow_id;
}

sqlite3* FlowStreamerDB::WriteConnection(const char* context) {
  // Opening the store and reading its schema again cost more than a block's rows. The connection is taken
  // again only while the path names the file it was opened on: a store removed or replaced since is opened
  // anew, or found missing, as when every write opened it.
  uint64_t device = 0, inode = 0;
  if (m_db && MiscUtils::FileIdentity(m_path, device, inode) && m_db->inode != 0 && m_db->device == device && m_db->inode == inode)
    return m_db->get();
  m_db.reset();
  m_db = std::make_unique<Connection>(m_path, SQLITE_OPEN_READWRITE, context + m_path);
  if (!MiscUtils::FileIdentity(m_path, m_db->device, m_db->inode)) m_db->device = m_db->inode = 0;
  return m_db->get();
}

void FlowStreamerDB::force_flush() {
  if (m_block->IsEmpty()) return;
  sqlite3* db = WriteConnection("flowstm/force_flush/openv2 f=");
  // Numbers move on only once their block is stored, so that records added after a failed save (a full
  // disk) are indexed under the block that will hold them.
  m_block->Save(db, m_dir);
  ++m_nextBlock;
  NewBlock();
  if (m_index->IsFull()) SaveIndex(db);
}

void FlowStreamerDB::force_flush_bumpx() { SaveIndex(WriteConnection("flowstm/force_flush_bumpx/openv2 f=")); }
