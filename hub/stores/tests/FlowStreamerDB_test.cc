// The flow store writer on real store files: numbering continued from an existing file, a full block written
// before the record that does not fit, nothing opened for an empty forced write, the tags' parts indexed, a
// partial schema completed, the blocks of a writer that died indexed by the next, and the kept connection
// given up for a store replaced or removed under it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/FileUtils.h"
#include "hub/stores/Bumpx.h"
#include "hub/stores/FlowStreamerDB.h"
#include "hub/stores/tests/support/FlowStoreFixture.h"

namespace veltor::test {
namespace {

TEST(FlowStreamerDB, ANewStoreStartsAtOneAndAnOldOneContinuesAfterItsHighestNumbers) {
  TempDir dir;
  const std::string layer = dir / "layer.0";
  {
    FlowStreamerDB db(layer);
    EXPECT_EQ(db.next_block(), 1);
    EXPECT_EQ(db.next_index_block(), 1);
    EXPECT_TRUE(MiscUtils::ValidFile(layer + "/0.flw"));
  }
  // Blocks up to 41, index blocks up to 3.
  CommandOutput("sqlite3 '" + layer + "/0.flw' \"INSERT INTO ZFLOWBLOCKS (BLK) VALUES (41); "
                "INSERT INTO ZBUMPX_K1 (BLK) VALUES (3);\"");
  FlowStreamerDB db(layer);
  EXPECT_EQ(db.next_block(), 42);
  EXPECT_EQ(db.next_index_block(), 4);
  db.Add(SampleFlow(0, false, 1));
  db.force_flush();
  EXPECT_EQ(CommandOutput("sqlite3 '" + layer + "/0.flw' 'SELECT BLK FROM ZFLOWBLOCKS ORDER BY BLK'"), "41\n42\n");
}

TEST(FlowStreamerDB, TheRecordAfterAFullBlockStartsTheNextOne) {
  TempDir dir;
  const std::string layer = dir / "layer.0";
  {
    FlowStreamerDB db(layer);
    for (uint32_t i = 0; i <= FlowStreamerDB::kBlockRecords; ++i) db.Add(SampleFlow(0, false, 1 + i));
    EXPECT_EQ(db.next_block(), 2);  // the 4097th record wrote block 1 first
  }
  EXPECT_EQ(CommandOutput("sqlite3 '" + layer + "/0.flw' 'SELECT BLK, ID_FROM, ID_TO FROM ZFLOWBLOCKS ORDER BY BLK; "
                          "SELECT BLK, FBLK_FROM, FBLK_TO FROM ZBUMPX_K1'"),
            "1|1|4096\n2|4097|4097\n1|1|2\n");
}

TEST(FlowStreamerDB, AnEmptyForcedWriteOpensNothing) {
  TempDir dir;
  const std::string layer = dir / "layer.0";
  auto db = std::make_unique<FlowStreamerDB>(layer);
  ASSERT_EQ(unlink((layer + "/0.flw").c_str()), 0);
  EXPECT_NO_THROW(db->force_flush());  // no record: the vanished file is not needed
  EXPECT_THROW(db->force_flush_bumpx(), std::domain_error);
  db.reset();  // logs the discard and ends cleanly
}

TEST(FlowStreamerDB, EachPartOfTheTagsIsAnIndexKey) {
  TempDir dir;
  const std::string layer = dir / "layer.0";
  {
    FlowStreamerDB db(layer);
    dbz::bumpz::CYSessItem tagged = SampleFlow(0, false, 1);
    tagged.tags = "[natip]0A.01.01.01|[natport]p-0101";
    db.Add(tagged);
    dbz::bumpz::CYSessItem plain = SampleFlow(1, false, 2);
    plain.tags.clear();
    db.Add(plain);
  }
  // Both parts land in buckets of the block: a bitmap area with two used buckets at most, and one row.
  EXPECT_EQ(CommandOutput("sqlite3 '" + layer + "/0.flw' 'SELECT BLK, FBLK_FROM, FBLK_TO FROM ZBUMPX_AUX2'"),
            "1|1|1\n");
}

TEST(FlowStreamerDB, APartialSchemaIsCompletedAtOpen) {
  TempDir dir;
  const std::string layer = dir / "layer.0";
  CommandOutput("mkdir -p '" + layer + "' && sqlite3 '" + layer + "/0.flw' 'CREATE TABLE ZFLOWBLOCKS (BLK INTEGER "
                "PRIMARY KEY, ID_FROM INTEGER, ID_TO INTEGER, TS_FROM INTEGER, TS_TO INTEGER, ZBLK_URI VARCHAR, "
                "ZBLK_OFFSET INTEGER, ZBLK_SZ INTEGER, ZBLK_COMPRESSOR_CODE VARCHAR, ZBLK_UNCOMPRESSED_SZ INTEGER)'");
  {
    FlowStreamerDB db(layer);
    db.Add(SampleFlow(0, false, 1));
  }
  EXPECT_EQ(CommandOutput("sqlite3 '" + layer + "/0.flw' \"SELECT COUNT(*) FROM sqlite_master WHERE type='table'; "
                          "SELECT BLK, FBLK_FROM, FBLK_TO FROM ZBUMPX_IP4_16\""),
            "34\n1|1|1\n");
}

TEST(FlowStreamerDB, TheBlocksOfAWriterThatDiedAreIndexedByTheNext) {
  TempDir dir;
  const std::string layer = dir / "layer.0";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Two blocks written, then an end without the index block, as a kill leaves the store.
    auto* db = new FlowStreamerDB(layer);
    for (uint32_t i = 1; i <= 2; ++i) {
      db->Add(SampleFlow(i, false, 1));
      db->force_flush();
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(CommandOutput("sqlite3 '" + layer + "/0.flw' 'SELECT COUNT(*) FROM ZFLOWBLOCKS; SELECT COUNT(*) FROM ZBUMPX_K1'"),
            "2\n0\n");
  {
    FlowStreamerDB db(layer);
    EXPECT_EQ(db.max_stored_flow_id(), 3);
    db.Add(SampleFlow(3, false, 1));
  }
  // One index block over the dead writer's blocks and the new one, each found for its own host key.
  EXPECT_EQ(CommandOutput("sqlite3 '" + layer + "/0.flw' 'SELECT BLK, FBLK_FROM, FBLK_TO FROM ZBUMPX_K1'"), "1|1|3\n");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((layer + "/0.flw").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  for (uint32_t i = 1; i <= 3; ++i) {
    const dbz::bumpz::CYSessItem item = SampleFlow(i, false, 1);
    CBumpxRQ q(db, "ZBUMPX_K1", 1, layer, item.ip_a.data(), item.ip_a.size());
    std::vector<uint64_t> blocks;
    q.CandidateBlocks(blocks);
    EXPECT_NE(std::find(blocks.begin(), blocks.end(), i), blocks.end()) << item.ip_a;
  }
  sqlite3_close(db);
}

// The writer keeps its connection between blocks; a store replaced since its last block gets the next one
// (not the file the connection still holds), and a store removed since is a failed write, not a lost one.
TEST(FlowStreamerDB, AWriteAfterTheStoreWasReplacedOrRemovedFindsThePathsFile) {
  TempDir dir;
  const std::string layer = dir / "layer.0";
  const std::string path = layer + "/0.flw";
  FlowStreamerDB db(layer);
  db.Add(SampleFlow(1, false, 1));
  db.force_flush();
  // Another file under the path: a copy of the store with its one block, moved over it.
  CommandOutput("cp '" + path + "' '" + path + ".copy' && mv '" + path + ".copy' '" + path + "'");
  db.Add(SampleFlow(2, false, 1));
  db.force_flush();
  EXPECT_EQ(CommandOutput("sqlite3 '" + path + "' 'SELECT BLK, ID_FROM, ID_TO FROM ZFLOWBLOCKS ORDER BY BLK'"),
            "1|2|2\n2|3|3\n");
  ASSERT_EQ(unlink(path.c_str()), 0);
  db.Add(SampleFlow(3, false, 1));
  EXPECT_THROW(db.force_flush(), std::domain_error);
}

}  // namespace
}  // namespace veltor::test
