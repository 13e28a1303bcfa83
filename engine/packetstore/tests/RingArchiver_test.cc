#include "engine/packetstore/RingArchiver.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/tests/support/TestSupport.h"
#include "engine/packetstore/tests/support/RingFixtures.h"

namespace {

using veltor::packetpipe::CRingArchiver;
using veltor::ring_test::Keys;
using veltor::ring_test::RingContext;
using veltor::ring_test::Sql;

// A store with the tables and the tiers, and slices given as (id, tier) with a file each.
struct Store {
  RingContext ctx;
  explicit Store(int oper, int ref, int archive)
      : ctx(Keys{{"SlicePolicy/Operational/SliceCount", std::to_string(oper)},
                 {"SlicePolicy/Reference/SliceCount", std::to_string(ref)},
                 {"SlicePolicy/Archive/SliceCount", std::to_string(archive)}}) {
    for (const char* dir : {"", "/oper", "/ref", "/archive"}) MiscUtils::EnsureDirExists(ctx.baseDir() + dir);
    Exec("CREATE TABLE SLICES (id INTEGER PRIMARY KEY AUTOINCREMENT, NAME VARCHAR, STATUS VARCHAR, FIRST_TS NUMERIC, "
         "LAST_TS NUMERIC); CREATE TABLE LOCKS (LOCKED_PID INTEGER, LOCKED_TS INTEGER, USERLABEL VARCHAR);");
  }
  std::string Db() const { return ctx.baseDir() + "/METASLICE.SQDB"; }
  void Exec(const std::string& sql) const { veltor::test::CommandOutput("sqlite3 '" + Db() + "' \"" + sql + "\""); }
  void Add(int from, int to, const std::string& tier, bool withFile = true) const {
    std::string sql = "BEGIN;";
    for (int id = from; id <= to; ++id) {
      const std::string name = "veltcap." + std::to_string(id);
      sql += "INSERT INTO SLICES (id, NAME, STATUS) VALUES (" + std::to_string(id) + ", '" + name + "', '" + tier + "');";
      if (withFile) veltor::test::WriteFile(ctx.baseDir() + "/" + tier + "/" + name, "slice " + std::to_string(id));
    }
    Exec(sql + "COMMIT;");
  }
  std::vector<std::string> Rows() const { return Sql(Db(), "SELECT id || ' ' || STATUS FROM SLICES ORDER BY id;"); }
  bool File(const std::string& tier, int id) const {
    return MiscUtils::ValidFile(ctx.baseDir() + "/" + tier + "/veltcap." + std::to_string(id));
  }
  void Pass() const { CRingArchiver(ctx.configPath())(); }
};

TEST(RingArchiver, TiersKeepTheirCounts) {
  // 3 / 2 / 1 with six operational slices: 3, 2, 1 go to ref, then 1 on to archive; nothing is deleted.
  Store s(3, 2, 1);
  s.Add(1, 6, "oper");
  s.Pass();
  EXPECT_EQ(s.Rows(), (std::vector<std::string>{"1 archive", "2 ref", "3 ref", "4 oper", "5 oper", "6 oper"}));
  EXPECT_TRUE(s.File("archive", 1));
  EXPECT_TRUE(s.File("ref", 2));
  EXPECT_FALSE(s.File("oper", 1));
  EXPECT_EQ(Sql(s.Db(), "SELECT COUNT(*) FROM LOCKS;"), std::vector<std::string>{"0"});
  // Two more: 4 and 5 go to ref, 2 and 3 on to archive, and 1 and 2 leave archive, deleted.
  s.Add(7, 8, "oper");
  s.Pass();
  EXPECT_EQ(s.Rows(), (std::vector<std::string>{"3 archive", "4 ref", "5 ref", "6 oper", "7 oper", "8 oper"}));
  EXPECT_FALSE(s.File("archive", 1));
  EXPECT_FALSE(s.File("archive", 2));
}

TEST(RingArchiver, ZeroCountsDeleteAndPassesAreBounded) {
  Store s(1, 0, 0);
  s.Add(1, 203, "oper");
  s.Pass();
  // A reference count of 0 deletes at once; 100 slices per pass, the newest first.
  EXPECT_EQ(Sql(s.Db(), "SELECT COUNT(*), MIN(id) FROM SLICES;"), std::vector<std::string>{"103|1"});
  EXPECT_FALSE(s.File("oper", 202));
  EXPECT_FALSE(s.File("ref", 202));
  s.Pass();
  s.Pass();
  EXPECT_EQ(s.Rows(), std::vector<std::string>{"203 oper"});

  // An operational count below 1 counts as 1, so the slice being written stays.
  veltor::test::TempDir logs;
  veltor::test::LogCapture log(logs / "log");
  Store z(0, 0, 0);
  z.Add(1, 2, "oper");
  z.Pass();
  EXPECT_EQ(z.Rows(), std::vector<std::string>{"2 oper"});
  EXPECT_TRUE(log.Has("RING Archiver: Operational SliceCount 0 counts as 1"));
}

TEST(RingArchiver, LocksAndMissingFiles) {
  veltor::test::TempDir logs;
  veltor::test::LogCapture log(logs / "log");
  Store s(1, 5, 5);
  s.Add(1, 3, "oper");
  s.Add(4, 4, "oper", false);  // its file is gone
  s.Add(5, 5, "oper");
  // A pass of this process holds the lock: the ALERT line and no work.
  s.Exec("INSERT INTO LOCKS (LOCKED_PID) VALUES (" + std::to_string(getpid()) + ");");
  s.Pass();
  EXPECT_TRUE(log.Has("RING Archiver: Another thread of same process is archiving, wont touch now : pid " +
                      std::to_string(getpid())));
  EXPECT_EQ(s.Rows().front(), "1 oper");
  // A live process of another id keeps its lock too.
  s.Exec("DELETE FROM LOCKS; INSERT INTO LOCKS (LOCKED_PID) VALUES (1);");
  s.Pass();
  EXPECT_EQ(s.Rows().front(), "1 oper");
  // A process that no longer runs: its row is taken over.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  s.Exec("DELETE FROM LOCKS; INSERT INTO LOCKS (LOCKED_PID) VALUES (" + std::to_string(gone) + ");");
  s.Pass();
  EXPECT_EQ(s.Rows(), (std::vector<std::string>{"1 ref", "2 ref", "3 ref", "5 oper"}));
  EXPECT_TRUE(log.Has("RING Archiver: Removed invalid metaslice entry " + s.ctx.baseDir() + "/oper/veltcap.4"));
  EXPECT_EQ(Sql(s.Db(), "SELECT COUNT(*) FROM LOCKS;"), std::vector<std::string>{"0"});
}

TEST(RingArchiver, ADatabaseErrorStillReleasesTheLock) {
  Store s(1, 1, 1);
  s.Add(1, 3, "oper");
  // A SLICES table the pass cannot read: the pass ends in order and removes its own lock row.
  s.Exec("DROP TABLE SLICES; CREATE TABLE SLICES (x INTEGER);");
  s.Pass();
  EXPECT_EQ(Sql(s.Db(), "SELECT COUNT(*) FROM LOCKS;"), std::vector<std::string>{"0"});
}

TEST(RingArchiver, MovesAcrossFileSystems) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  Store s(1, 2, 0);
  const std::string ref = s.ctx.baseDir() + "/ref";
  ASSERT_EQ(mount("tmpfs", ref.c_str(), "tmpfs", 0, "size=4m"), 0);
  s.Add(1, 2, "oper");
  s.Pass();
  EXPECT_EQ(s.Rows(), (std::vector<std::string>{"1 ref", "2 oper"}));
  EXPECT_TRUE(s.File("ref", 1));
  EXPECT_FALSE(s.File("oper", 1));
  EXPECT_EQ(veltor::test::ReadFile(ref + "/veltcap.1"), "slice 1");
  umount2(ref.c_str(), MNT_DETACH);
}

}  // namespace
