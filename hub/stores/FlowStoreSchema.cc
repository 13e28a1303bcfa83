/*
 * Completes or creates the schema of a flow store: each statement carries IF NOT EXISTS, so
 * missing tables and indexes are added and existing ones are left as they are, whatever their
 * columns. No transaction is opened here; a caller that needs all or nothing opens one first, as
 * FlowStreamerDB::CreateSchema does.
 */
#include "hub/stores/FlowStoreSchema.h"

#include <string>

#include "hub/stores/StoreFiles.h"

namespace {

// The statement text is passed on as the error detail. The first failure throws, so later
// statements do not run.
void Execute(sqlite3* db, const std::string& sql) {
  SqliteCheckRC(db, "flowstore/schema", sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), sql);
}

}  // namespace

void CreateFlowStoreTables(sqlite3* db) {
  Execute(db,
          "CREATE TABLE IF NOT EXISTS ZFLOWBLOCKS (BLK INTEGER PRIMARY KEY, ID_FROM INTEGER, ID_TO INTEGER, "
          "TS_FROM INTEGER, TS_TO INTEGER, ZBLK_URI VARCHAR, ZBLK_OFFSET INTEGER, ZBLK_SZ INTEGER, "
          "ZBLK_COMPRESSOR_CODE VARCHAR, ZBLK_UNCOMPRESSED_SZ INTEGER);");
  Execute(db, "CREATE INDEX IF NOT EXISTS ZFBIDFROM ON ZFLOWBLOCKS (ID_FROM);");
  Execute(db, "CREATE INDEX IF NOT EXISTS ZFBIDTO   ON ZFLOWBLOCKS (ID_TO);");
  Execute(db, "CREATE INDEX IF NOT EXISTS ZTSFROM   ON ZFLOWBLOCKS (TS_FROM);");
  Execute(db, "CREATE INDEX IF NOT EXISTS ZTSTO     ON ZFLOWBLOCKS (TS_TO);");
  // BLK as the primary key allows one filter row per flow block in each table.
  for (const char* table : kFlowBloomTables)
    Execute(db, std::string("CREATE TABLE IF NOT EXISTS ") + table +
                    " (BLK INTEGER PRIMARY KEY, SIZEBITS INTEGER, MURMURCNT INTEGER, BLOOM_URI VARCHAR, "
                    "BLOOM_OFFSET INTEGER, BLOOM_SZ INTEGER);");
  for (const char* table : kBumpxTables)
    Execute(db, std::string("CREATE TABLE IF NOT EXISTS ") + table +
                    " (BLK INTEGER PRIMARY KEY, FBLK_FROM NUMERIC, FBLK_TO NUMERIC, MURMURID INTEGER, "
                    "BUCKETCNT INTEGER, OFFSET_COMPRESS INTEGER, OFFSET_URI VARCHAR, OFFSET_OFFSET INTEGER, "
                    "OFFSET_SZ INTEGER, BUMPX_COMPRESS INTEGER, BUMPX_URI VARCHAR, BUMPX_OFFSET INTEGER, "
                    "BUMPX_SZ INTEGER);");
}
