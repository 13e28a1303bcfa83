/*
 * Runs the file blob helpers and the SQLite result check against real files and a real store in
 * temporary directories. An append reports the offset and length it wrote, and the reads use such
 * offsets to fetch the bytes back. Failures surface as exceptions, whose text the tests compare.
 */
#include "hub/stores/StoreFiles.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "hub/stores/tests/support/FlowStoreFixture.h"

using veltor::test::TempDir;
using veltor::test::ThrownText;

TEST(StoreFiles, AppendsInChunksAndReportsWhereEachBlobStarts) {
  TempDir dir;
  const std::string path = dir / "blobs";
  std::vector<uint8_t> big(600000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);
  EXPECT_EQ(AppendFileBlob(path, big.data(), big.size()), std::make_pair(uint64_t{0}, uint64_t{600000}));
  EXPECT_EQ(AppendFileBlob(path, "0123456789", 10), std::make_pair(uint64_t{600000}, uint64_t{10}));
  EXPECT_EQ(veltor::test::ReadFile(path), std::string(big.begin(), big.end()) + "0123456789");

  char buf[16] = {};
  EXPECT_EQ(ReadFileBlob(path, buf, 10, 600000), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  // The file is 600010 bytes long, so a read of 10 at 600005 gets the last 5, and one that starts
  // past the end gets 0 instead of throwing.
  EXPECT_EQ(ReadFileBlob(path, buf, 10, 600005), 5);
  EXPECT_EQ(ReadFileBlob(path, buf, 10, 700000), 0);
  EXPECT_EQ(ReadFileBlobStdio(path, buf, 4, 600002), 4u);
  EXPECT_EQ(std::string(buf, 4), "2345");
}

TEST(StoreFiles, FileErrorsNameThePath) {
  TempDir dir;
  // The parent directory does not exist, so even the append, which can create a file, fails to
  // open this one.
  const std::string missing = dir / "nodir/blobs";
  char buf[4];
  for (const std::string& text : {ThrownText<std::runtime_error>([&] { AppendFileBlob(missing, "x", 1); }),
                                  ThrownText<std::runtime_error>([&] { ReadFileBlob(missing, buf, 4, 0); }),
                                  ThrownText<std::runtime_error>([&] { ReadFileBlobStdio(missing, buf, 4, 0); })}) {
    EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(" : " + missing)) << text;
  }
}

TEST(StoreFiles, CheckPassesSuccessCodesAndRollsBackOnFailure) {
  veltor::test::FlowStoreDir store;
  veltor::test::LogCapture log(store.path("log"));
  for (int rc : {SQLITE_OK, SQLITE_ROW, SQLITE_DONE}) EXPECT_EQ(SqliteCheckRC(store.db(), "ok", rc), rc);

  // The open transaction gives the failing check something to undo. SQLITE_ERROR is passed in by
  // hand; no statement has failed.
  store.Exec("BEGIN TRANSACTION");
  store.Exec("INSERT INTO ZFLOWBLOCKS (BLK) VALUES (7)");
  const std::string text =
      ThrownText<std::domain_error>([&] { SqliteCheckRC(store.db(), "flowblock/save/begintrans", SQLITE_ERROR, "p1"); });
  EXPECT_TRUE(text.starts_with("SQLITE3 E:[flowblock/save/begintrans]:c=")) << text;
  EXPECT_NE(text.find(",s=SQL logic error,p=p1"), std::string::npos) << text;
  EXPECT_EQ(store.Query("SELECT COUNT(*) FROM ZFLOWBLOCKS"), "0\n");  // rolled back
  EXPECT_TRUE(log.Has("[FLOWSTORE] exception ctx[flowblock/save/begintrans] SQLITE3 E:["));
}
