#include "engine/packetstore/RingWComplex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"
#include "engine/packetstore/tests/support/RingFixtures.h"

namespace {

using veltor::packetpipe::CRingWComplex;
using veltor::packetpipe::CRingWriteChunk;
using veltor::ring_test::MakeChunk;
using veltor::ring_test::Keys;
using veltor::ring_test::RingContext;
using veltor::ring_test::Sql;

std::string Db(const RingContext& ctx) { return ctx.baseDir() + "/METASLICE.SQDB"; }

TEST(RingWComplex, LayoutSaltAndSliceNumbersAcrossRestarts) {
  RingContext ctx(Keys{{"FilePrefix", "p0-"}});
  std::string salt;
  {
    CRingWComplex complex(ctx.configPath());
    for (const char* dir : {"/oper", "/ref", "/archive"}) EXPECT_TRUE(MiscUtils::ValidDir(ctx.baseDir() + dir));
    EXPECT_EQ(Sql(Db(ctx), "SELECT name FROM sqlite_master WHERE type='table' AND name IN ('SLICES','LOCKS','KEYSALT') "
                           "ORDER BY name;"),
              (std::vector<std::string>{"KEYSALT", "LOCKS", "SLICES"}));
    EXPECT_EQ(complex.SliceNumber(), 1);
    const auto rows = Sql(Db(ctx), "SELECT id, NAME, STATUS FROM SLICES;");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].substr(0, 13), "1|p0-veltcap.");
    EXPECT_EQ(rows[0].substr(rows[0].size() - 5), "|oper");
    const std::string file = ctx.baseDir() + "/oper/" + rows[0].substr(2, rows[0].size() - 7);
    struct stat st {};
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    salt = complex.Salt();
    EXPECT_EQ(salt.size(), 16u);
    complex.WriteChunk(*MakeChunk(2, 60, 1000));
  }
  // Slices 1 to 7 exist: a restart opens 8, whatever 7 holds; the salt stays the store's.
  veltor::test::CommandOutput("sqlite3 '" + Db(ctx) +
                              "' \"INSERT INTO SLICES (id, NAME, STATUS) VALUES (7, 'x', 'ref');\"");
  CRingWComplex again(ctx.configPath());
  EXPECT_EQ(again.SliceNumber(), 8);
  EXPECT_EQ(again.Salt(), salt);
  EXPECT_EQ(Sql(Db(ctx), "SELECT SALT FROM KEYSALT;"), std::vector<std::string>{MiscUtils::Bin2HexString(salt)});
  // The file records the salt and the count a reader needs.
  const std::string header = veltor::test::ReadFile(again.Writer()->Path()).substr(0, 80);
  EXPECT_EQ(header.substr(56, 16), salt);
  EXPECT_EQ(veltor::ring_test::U32(header, 72), 100000u);
}

TEST(RingWComplex, MissingTablesAndStaleLocks) {
  RingContext ctx;
  MiscUtils::EnsureDirExists(ctx.baseDir());
  // SLICES without LOCKS, and a lock row of a process that no longer runs beside one of a live process.
  veltor::test::CommandOutput("sqlite3 '" + Db(ctx) +
                              "' \"CREATE TABLE SLICES (id INTEGER PRIMARY KEY AUTOINCREMENT, NAME VARCHAR, STATUS "
                              "VARCHAR, FIRST_TS NUMERIC, LAST_TS NUMERIC);\"");
  {
    CRingWComplex complex(ctx.configPath());
    EXPECT_EQ(Sql(Db(ctx), "SELECT COUNT(*) FROM sqlite_master WHERE name='LOCKS';"), std::vector<std::string>{"1"});
  }
  veltor::test::CommandOutput("sqlite3 '" + Db(ctx) + "' \"INSERT INTO LOCKS (LOCKED_PID) VALUES (999999999); " +
                              "INSERT INTO LOCKS (LOCKED_PID) VALUES (1);\"");
  CRingWComplex complex(ctx.configPath());
  EXPECT_EQ(Sql(Db(ctx), "SELECT LOCKED_PID FROM LOCKS;"), std::vector<std::string>{"1"});
}

TEST(RingWComplex, SliceTimesFollowSyncSecondsAndFullFiles) {
  // Two blocks per file; chunks of 3 MB, so each block takes one.
  RingContext ctx(Keys{{"FileSizeMB", "8"}, {"SyncSeconds", "60"}});
  {
    CRingWComplex complex(ctx.configPath());
    complex.WriteChunk(*MakeChunk(1, 100, 1000));  // FIRST_TS and LAST_TS 1000
    complex.WriteChunk(*MakeChunk(1, 100, 1060));  // 60 s later: row untouched
    EXPECT_EQ(Sql(Db(ctx), "SELECT FIRST_TS, LAST_TS FROM SLICES WHERE id = 1;"), std::vector<std::string>{"1000|1000"});
    complex.WriteChunk(*MakeChunk(1, 100, 1061));  // 61 s: LAST_TS
    EXPECT_EQ(Sql(Db(ctx), "SELECT FIRST_TS, LAST_TS FROM SLICES WHERE id = 1;"), std::vector<std::string>{"1000|1061"});
    complex.WriteChunk(*MakeChunk(1, 3000000, 1070));  // block 0
    complex.WriteChunk(*MakeChunk(1, 3000000, 1075));  // block 1
    complex.WriteChunk(*MakeChunk(1, 3000000, 1080));  // does not fit: slice 2 starts with it
    EXPECT_EQ(complex.SliceNumber(), 2);
    // The closed slice ends at the chunk that no longer fitted; the new one starts with it.
    EXPECT_EQ(Sql(Db(ctx), "SELECT id, FIRST_TS, LAST_TS FROM SLICES ORDER BY id;"),
              (std::vector<std::string>{"1|1000|1080", "2|1080|1080"}));
    complex.WriteChunk(*MakeChunk(2, 100, 1090));
    EXPECT_EQ(complex.ChunksStored(), 7u);
  }
  // The last slice ends at its last packet.
  EXPECT_EQ(Sql(Db(ctx), "SELECT FIRST_TS, LAST_TS FROM SLICES WHERE id = 2;"), std::vector<std::string>{"1080|1091"});
}

// Slice ids are SQLite's 64-bit integers: ids past 32 bits number on, a file-full change at the last id
// keeps the chunk out (counted), and a store whose largest id leaves no next one is refused.
TEST(RingWComplex, SliceIdsBeyond32BitsAndTheLastId) {
  const struct {
    const char* latest;
    const char* opened;
  } cases[] = {{"2147483647", "2147483648"}, {"4294967297", "4294967298"}, {"9223372036854775806", "9223372036854775807"}};
  for (const auto& c : cases) {
    RingContext ctx(Keys{{"FileSizeMB", "8"}});
    { CRingWComplex layout(ctx.configPath()); }
    veltor::test::CommandOutput("sqlite3 '" + Db(ctx) + "' \"INSERT INTO SLICES (id, NAME, STATUS) VALUES (" +
                                c.latest + ", 'x', 'ref');\"");
    CRingWComplex complex(ctx.configPath());
    EXPECT_EQ(std::to_string(complex.SliceNumber()), c.opened) << c.latest;
    const int64_t opened = complex.SliceNumber();
    // Chunks until the file is full: the next slice opens, or at the last id the chunk stays out.
    for (int i = 0; i < 6 && complex.SliceNumber() == opened && complex.ChunksNotStored() == 0; ++i)
      complex.WriteChunk(*MakeChunk(1, 3000000, 1070 + i));
    const bool last = std::string(c.opened) == "9223372036854775807";
    EXPECT_EQ(complex.SliceNumber(), last ? opened : opened + 1) << c.latest;
    EXPECT_EQ(complex.ChunksNotStored(), last ? 1u : 0u) << c.latest;
    EXPECT_EQ(Sql(Db(ctx), std::string("SELECT FIRST_TS FROM SLICES WHERE id = ") + c.opened + ";"),
              std::vector<std::string>{"1070"})
        << c.latest;
    complex.WriteChunk(*MakeChunk(1, 100, 1090));
    EXPECT_EQ(complex.ChunksNotStored(), last ? 2u : 0u) << c.latest;
    EXPECT_EQ(Sql(Db(ctx), std::string("SELECT COUNT(*) FROM SLICES WHERE id >= ") + c.opened + ";"),
              std::vector<std::string>{last ? "1" : "2"})
        << c.latest;
    EXPECT_EQ(Sql(Db(ctx), "SELECT COUNT(*) FROM SLICES WHERE id < 0;"), std::vector<std::string>{"0"}) << c.latest;
  }
  RingContext full;
  { CRingWComplex layout(full.configPath()); }
  veltor::test::CommandOutput("sqlite3 '" + Db(full) +
                              "' \"INSERT INTO SLICES (id, NAME, STATUS) VALUES (9223372036854775807, 'x', 'ref');\"");
  EXPECT_EQ(veltor::test::ThrownText<std::domain_error>([&] { CRingWComplex c(full.configPath()); }),
            "Slice ids of the ring complex are exhausted");
  EXPECT_EQ(Sql(Db(full), "SELECT COUNT(*) FROM SLICES;"), std::vector<std::string>{"2"});
}

TEST(RingWComplex, ASliceThatCannotBeMadeIsCountedAndTriedAgain) {
  RingContext ctx;
  CRingWComplex complex(ctx.configPath());
  const std::string first = complex.Writer()->Path();
  // The directory the slices are made in can no longer be written: the writer has no file until it can.
  ASSERT_EQ(rename((ctx.baseDir() + "/oper").c_str(), (ctx.baseDir() + "/gone").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", (ctx.baseDir() + "/oper").c_str()), 0);
  complex.WriteChunk(*MakeChunk(1, 100, 1000));  // into the open slice's file, which is still there
  EXPECT_EQ(complex.ChunksStored(), 1u);
  // A full-file change now fails: counted, and the next chunk tries again.
  complex.WriteChunk(*MakeChunk(1, 4161400, 1001));  // fits an empty block only
  EXPECT_EQ(complex.ChunksNotStored(), 1u);
  complex.WriteChunk(*MakeChunk(1, 100, 1002));
  EXPECT_EQ(complex.ChunksNotStored(), 2u);
  unlink((ctx.baseDir() + "/oper").c_str());
  ASSERT_EQ(rename((ctx.baseDir() + "/gone").c_str(), (ctx.baseDir() + "/oper").c_str()), 0);
  complex.WriteChunk(*MakeChunk(1, 100, 1003));
  EXPECT_EQ(complex.ChunksStored(), 2u);
  EXPECT_NE(complex.Writer()->Path(), first);
}

TEST(RingWComplex, RefusedConfigurations) {
  RingContext empty({}, "");
  EXPECT_EQ(veltor::test::ThrownText<std::domain_error>([&] { CRingWComplex c(empty.configPath()); }),
            "Error loading ring configuration parameters");
  RingContext typo(Keys{{"Encryption", "AES128CTR"}});
  EXPECT_EQ(veltor::test::ThrownText<std::domain_error>([&] { CRingWComplex c(typo.configPath()); }),
            "Error loading ring configuration parameters");
  RingContext nowhere(Keys{{"BaseDir", "/nonexistent/store"}});
  EXPECT_EQ(veltor::test::ThrownText<std::domain_error>([&] { CRingWComplex c(nowhere.configPath()); }),
            "Error creating meta slice for ring complex ");
}

}  // namespace
