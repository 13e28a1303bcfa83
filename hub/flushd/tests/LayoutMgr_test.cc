// The slice layout and catalogue: METASLICE.SQDB creation, the paths the writers get, and the slice of every
// engine flush (overlay into a slice whose window holds the stamp, or a new slice), read back with sqlite3.

#include "hub/flushd/LayoutMgr.h"

#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "common/sqlite3x.h"
#include "common/tests/support/TestSupport.h"
#include "hub/flushd/tests/support/HubTree.h"
#include "idl/tests/support/PeerProcess.h"

namespace veltor::test {
namespace {

// The GUID is written with braces, as a caller passes it; the paths expected below carry it
// without them.
constexpr const char* kGuid = "{0D39F2A7-2627-49D5-9DCF-707E6F1C0571}";

class LayoutMgrTest : public ::testing::Test {
 protected:
  // The zone is pinned because slice windows end on clock hours. t0 lies five minutes into its
  // hour, so its window has 3300 seconds left, and t0 + 3600 already falls into the next one.
  void SetUp() override {
    PinTimeZone("UTC");
    tree.Write();
    t0 = DateSeconds("2026-03-10 10:05:00", "UTC");
  }
  // The tree is written again so that settings a test changed with Set after SetUp are on disk
  // before the manager is built.
  std::unique_ptr<CLayoutMgr> Make(int instance = 0, int layer = 2) {
    tree.Write();
    return std::make_unique<CLayoutMgr>(tree.config, instance, layer);
  }
  // The manager supplies only the slice name. The instance must be the one passed to Make, or the
  // path points into another instance's directory.
  std::string Oper(const CLayoutMgr& m, int instance = 0) const {
    return tree.trafficRoot + "/oper/" + std::to_string(instance) + "/" + m.SliceName();
  }

  HubTree tree;
  int64_t t0 = 0;
};

TEST_F(LayoutMgrTest, AnEmptyRootGetsTheCatalogueAndNoSliceYet) {
  auto m = Make(0, 2);
  // Building the manager is enough to create the tables. SQLite adds sqlite_sequence itself for
  // AUTOINCREMENT columns.
  EXPECT_EQ(tree.Catalog("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            "LAYERS\nLOCKS\nMETRICS_SUMMARY\nSLICES\nSLICE_TAGS\nsqlite_sequence\n");
  // Until the first flush the name is a placeholder. CurrentSlicePath already returns a path with
  // it, but no such directory exists.
  EXPECT_EQ(m->SliceName(), "__FIRSTSLICE__");
  EXPECT_EQ(m->CurrentSlicePath(), tree.trafficRoot + "/oper/0/__FIRSTSLICE__");
  EXPECT_FALSE(MiscUtils::ValidDir(m->CurrentSlicePath()));
  EXPECT_EQ(m->LogPrefix(), "[LAYOUT][I.0-L.2] ");
  EXPECT_EQ(Make(-1, 2)->LogPrefix(), "[LAYOUT][I.-1-L.2] ");
}

TEST_F(LayoutMgrTest, AMissingTrafficRootFailsTheConstruction) {
  tree.Set("App/TrafficDBRoot", tree.root + "/absent");
  // SQLite creates a missing database file but not a missing directory, so opening the catalogue
  // under the absent root fails.
  EXPECT_THROW(Make(), sqlite3x::database_error);
}

TEST_F(LayoutMgrTest, PathsOfAGroup) {
  auto m = Make(3, 2);
  // A flush has to come first: it replaces the placeholder name by a real slice, which the layer
  // path below is built on.
  ASSERT_TRUE(m->PreDBFlush(t0));
  const std::string dir = m->CurrentLayerDir(kGuid, "c-", ".SQT");
  EXPECT_EQ(dir, Oper(*m, 3) + "/c-0D39F2A7-2627-49D5-9DCF-707E6F1C0571.SQT/layer.2");
  // CurrentLayerDir creates the directory as well as naming it. BackendStatePath likewise creates
  // the directory that is to hold the file.
  EXPECT_TRUE(MiscUtils::ValidDir(dir));
  EXPECT_EQ(m->CurrentLayerDir("0D39F2A7-2627-49D5-9DCF-707E6F1C0571", "c-", ".SQT"), dir);
  EXPECT_EQ(m->BackendStatePath(kGuid, "running_sid"),
            tree.dbRoot + "/run/backend_states/3/3/0D39F2A7-2627-49D5-9DCF-707E6F1C0571/running_sid");
  EXPECT_TRUE(MiscUtils::ValidDir(tree.dbRoot + "/run/backend_states/3/3/0D39F2A7-2627-49D5-9DCF-707E6F1C0571"));
  EXPECT_EQ(m->PersistKeyTablePath(kGuid), tree.trafficRoot + "/persist/c-0D39F2A7-2627-49D5-9DCF-707E6F1C0571.SQT");

  // The listing is compared again after the refused GUIDs, which shows that the check comes before
  // anything is created.
  const std::string before = CommandOutput("find " + tree.root + " | sort");
  for (const char* bad : {"../../x", "{0D39F2A7-2627-49D5-9DCF-707E6F1C0571}/..", "0D39F2A7-2627-49D5-9DCF",
                          "{0D39F2A7-2627-49D5-9DCF-707E6F1C0571", "", "{0D39F2A7/2627-49D5-9DCF-707E6F1C0571}"}) {
    EXPECT_THROW(m->CurrentLayerDir(bad, "c-", ".SQT"), CRefusedGuid) << bad;
    EXPECT_THROW(m->BackendStatePath(bad, "running_sid"), std::invalid_argument) << bad;
    EXPECT_THROW(m->PersistKeyTablePath(bad), std::invalid_argument) << bad;
  }
  EXPECT_EQ(CommandOutput("find " + tree.root + " | sort"), before);
}

TEST_F(LayoutMgrTest, HourlySlicesOverlayAndSlide) {
  auto m = Make();
  ASSERT_TRUE(m->PreDBFlush(t0));
  const std::string first = m->SliceName();
  EXPECT_EQ(first.substr(0, 6), "SLICE.");
  EXPECT_EQ(first.size(), 12u);
  EXPECT_TRUE(MiscUtils::ValidDir(Oper(*m)));
  // The window ends at the full hour, not an hour after the first flush: a slice begun at 10:05 is
  // due at 11:00, not at 11:05.
  const std::string due = std::to_string(DateSeconds("2026-03-10 11:00:00", "UTC"));
  EXPECT_EQ(tree.Catalog("SELECT NAME, STATUS, OPERINSTANCE, FIRST_FLUSH_TS, LAST_FLUSH_TS, SLICE_DUE_TS FROM SLICES"),
            first + "|oper|0|" + std::to_string(t0) + "|" + std::to_string(t0) + "|" + due + "\n");

  const int64_t last = DateSeconds("2026-03-10 10:59:59", "UTC");
  struct Step {
    // The second step repeats a stamp, and the third goes back to 10:06 after a flush at 10:59:59.
    // Both stay in the slice, and LAST_FLUSH_TS does not move back.
    int64_t t;
    int64_t lastFlush;  // LAST_FLUSH_TS of the first slice afterwards
  } steps[] = {{last, last}, {last, last}, {t0 + 60, last}};
  for (const Step& s : steps) {
    ASSERT_TRUE(m->PreDBFlush(s.t));
    EXPECT_EQ(m->SliceName(), first);
    EXPECT_EQ(tree.Catalog("SELECT LAST_FLUSH_TS FROM SLICES WHERE id=1"), std::to_string(s.lastFlush) + "\n");
  }

  // The due time is exclusive: 10:59:59 still went into the first slice, while 11:00:00 opens the
  // second.
  const int64_t eleven = DateSeconds("2026-03-10 11:00:00", "UTC");
  ASSERT_TRUE(m->PreDBFlush(eleven));
  EXPECT_NE(m->SliceName(), first);
  EXPECT_EQ(tree.Catalog("SELECT FIRST_FLUSH_TS, SLICE_DUE_TS FROM SLICES WHERE id=2"),
            std::to_string(eleven) + "|" + std::to_string(DateSeconds("2026-03-10 12:00:00", "UTC")) + "\n");
  // After a gap of several windows the new slice starts at the stamp, not at a boundary; a stamp before every
  // slice's first flush starts one of its own.
  const int64_t later = DateSeconds("2026-03-10 15:42:00", "UTC");
  ASSERT_TRUE(m->PreDBFlush(later));
  // 10:04:50 lies in the same clock hour as the first slice but before its first flush at
  // 10:05:00, so that slice does not take it. The new slice is also due at 11:00, so two slices of
  // one instance can share a due time.
  ASSERT_TRUE(m->PreDBFlush(t0 - 10));
  EXPECT_EQ(tree.Catalog("SELECT FIRST_FLUSH_TS, SLICE_DUE_TS FROM SLICES WHERE id>2 ORDER BY id"),
            std::to_string(later) + "|" + std::to_string(DateSeconds("2026-03-10 16:00:00", "UTC")) + "\n" +
                std::to_string(t0 - 10) + "|" + due + "\n");

  // A manager built later positions at the newest slice of its instance.
  EXPECT_EQ(Make(0, 5)->SliceName(), tree.Catalog("SELECT NAME FROM SLICES WHERE id=4").substr(0, 12));
}

TEST_F(LayoutMgrTest, InstancesKeepSeparateSlices) {
  auto a = Make(0), b = Make(1);
  ASSERT_TRUE(a->PreDBFlush(t0));
  // The catalogue already has a slice here, but of instance 0, so a manager of instance 1 still
  // starts at the placeholder.
  EXPECT_EQ(Make(1)->SliceName(), "__FIRSTSLICE__");
  ASSERT_TRUE(b->PreDBFlush(t0));
  EXPECT_NE(a->SliceName(), b->SliceName());
  EXPECT_EQ(tree.Catalog("SELECT OPERINSTANCE, COUNT(*) FROM SLICES GROUP BY OPERINSTANCE"), "0|1\n1|1\n");
  EXPECT_TRUE(MiscUtils::ValidDir(Oper(*b, 1)));
}

TEST_F(LayoutMgrTest, ALateStampIntoAnotherTierMakesThatTierCurrent) {
  auto m = Make();
  ASSERT_TRUE(m->PreDBFlush(t0));
  const std::string name = m->SliceName();
  // Changing the status in the catalogue stands for a slice that has moved to another tier. The
  // manager learns of it at its next flush, since it reads the tier from the row it picks.
  tree.Catalog("UPDATE SLICES SET STATUS='ref' WHERE id=1");
  ASSERT_TRUE(m->PreDBFlush(t0 + 30));
  EXPECT_EQ(m->TierDir(), "/ref/");
  // Outside oper the path has no instance directory: /ref/ is followed directly by the slice name.
  EXPECT_EQ(m->CurrentSlicePath(), tree.trafficRoot + "/ref/" + name);
  // 12:05 is past the due time of 11:00, so a new slice is made, and new slices start in oper.
  ASSERT_TRUE(m->PreDBFlush(t0 + 7200));
  EXPECT_EQ(m->TierDir(), "/oper/");
  EXPECT_EQ(m->CurrentSlicePath(), Oper(*m));
}

TEST_F(LayoutMgrTest, TierDirectoryFailures) {
  {
    // With this setting the flush succeeds without the ref and archive directories, and it neither
    // creates them nor logs an error.
    tree.Set("StatsEngine/SlicePolicy/DeleteIfTargetDirMissing", "true");
    auto m = Make();
    LogCapture log(tree.Path("capture.log"));
    ASSERT_TRUE(m->PreDBFlush(t0));
    EXPECT_FALSE(MiscUtils::ValidDir(tree.trafficRoot + "/ref"));
    EXPECT_FALSE(MiscUtils::ValidDir(tree.trafficRoot + "/archive"));
    EXPECT_FALSE(log.Has("Error checking REF or ARCHIVE"));
  }
  {
    // oper/1 cannot be made: a file stands in its place.
    WriteFile(tree.trafficRoot + "/oper/1", "");
    // Building the manager does not touch the blocked directory; the failure shows at the first
    // flush, as a false return and not as an exception. The name stays the placeholder and no row
    // is left behind.
    auto m = Make(1);
    LogCapture log(tree.Path("capture2.log"));
    EXPECT_FALSE(m->PreDBFlush(t0));
    EXPECT_TRUE(log.Has("[LAYOUT][I.1-L.2] Cant create DB basic needs for Slide : oper and persist directory "));
    EXPECT_EQ(m->SliceName(), "__FIRSTSLICE__");
    EXPECT_EQ(tree.Catalog("SELECT COUNT(*) FROM SLICES WHERE OPERINSTANCE='1'"), "0\n");
  }
}

TEST_F(LayoutMgrTest, AFailedInsertLeavesTheSliceAndNoOrphanDirectory) {
  auto m = Make();
  ASSERT_TRUE(m->PreDBFlush(t0));
  const std::string name = m->SliceName();
  tree.Catalog("CREATE TRIGGER refuse BEFORE INSERT ON SLICES BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // 11:05 needs a new slice, so the insert runs into the trigger. The exception must leave the
  // manager on the old slice, and the listing below shows that no directory of the refused slice
  // remains.
  EXPECT_THROW(m->PreDBFlush(t0 + 3600), sqlite3x::database_error);
  EXPECT_EQ(m->SliceName(), name);
  EXPECT_EQ(CommandOutput("ls " + tree.trafficRoot + "/oper/0"), name + "\n");
}

TEST_F(LayoutMgrTest, ANewSliceWaitsForAConcurrentReader) {
  auto m = Make();
  ASSERT_TRUE(m->PreDBFlush(t0));
  // A reader (the query daemon) holds a read transaction on the catalogue for a second.
  const std::string marker = tree.Path("reading");
  // BEGIN alone takes no lock in SQLite; the read starts with the SELECT. The marker file is
  // written after it, so once the marker exists the read transaction is open.
  const std::string script =
      "import sqlite3, sys, time\n"
      "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
      "c.execute('BEGIN')\n"
      "c.execute('SELECT COUNT(*) FROM SLICES').fetchall()\n"
      "open(sys.argv[2], 'w').close()\n"
      "time.sleep(1)\n"
      "c.execute('COMMIT')\n";
  CPeerProcess reader({"/usr/bin/python3", "-c", script, tree.trafficRoot + "/METASLICE.SQDB", marker});
  // Polls for up to 20 seconds, 2000 times 10 ms, so that the flush does not start before the
  // reader holds its transaction.
  for (int i = 0; i < 2000 && !MiscUtils::ValidFile(marker); ++i) usleep(10000);
  ASSERT_TRUE(MiscUtils::ValidFile(marker)) << "the reader did not start";
  EXPECT_TRUE(m->PreDBFlush(t0 + 3600));
  EXPECT_EQ(reader.WaitFor(30000), 0) << reader.output();
  EXPECT_EQ(tree.Catalog("SELECT COUNT(*) FROM SLICES"), "2\n");
}

TEST_F(LayoutMgrTest, TheSpanOfASlicesRecordsOnlyWidensAndAnOlderCatalogueGainsItsColumns) {
  // A catalogue as a release before the span was kept made it, with one slice.
  tree.Write();
  // The table lacks FIRST_DATA_TS and LAST_DATA_TS. Building the manager has to add them and keep
  // the row, whose span then reads as NULL, shown as a dash by the query below.
  tree.Catalog(
      "CREATE TABLE SLICES (id INTEGER PRIMARY KEY AUTOINCREMENT, NAME VARCHAR, STATUS VARCHAR, OPERINSTANCE "
      "VARCHAR, FIRST_FLUSH_TS NUMERIC, LAST_FLUSH_TS NUMERIC, SLICE_DUE_TS NUMERIC); "
      "INSERT INTO SLICES (NAME, STATUS, OPERINSTANCE, FIRST_FLUSH_TS, LAST_FLUSH_TS, SLICE_DUE_TS) "
      "VALUES ('SLICE.old', 'oper', '0', 100, 200, 3600);");
  auto m = Make();
  EXPECT_TRUE(m->WidenDataSpan(50, 60));  // no slice taken yet: nothing is written
  const char* const span = "SELECT id, IFNULL(FIRST_DATA_TS, '-'), IFNULL(LAST_DATA_TS, '-') FROM SLICES ORDER BY id";
  EXPECT_EQ(tree.Catalog(span), "1|-|-\n");

  ASSERT_TRUE(m->PreDBFlush(t0));
  EXPECT_EQ(tree.Catalog(span), "1|-|-\n2|-|-\n");
  struct Step {
    int64_t from, to;
    const char* row;  // of slice 2 afterwards, relative to t0
  };
  // The first span fills the empty ends. The second lies inside it and changes nothing, and the
  // third reaches further on both sides, so both ends move.
  const Step steps[] = {{t0 - 90, t0 - 30, "-90|-30"}, {t0 - 60, t0 - 40, "-90|-30"}, {t0 - 100, t0 + 10, "-100|10"}};
  for (const Step& s : steps) {
    EXPECT_TRUE(m->WidenDataSpan(s.from, s.to));
    EXPECT_EQ(tree.Catalog("SELECT FIRST_DATA_TS - " + std::to_string(t0) + ", LAST_DATA_TS - " + std::to_string(t0) +
                           " FROM SLICES WHERE id = 2"),
              std::string(s.row) + "\n");
  }
  // A catalogue that refuses the write keeps the span as it was and says so.
  tree.Catalog("CREATE TRIGGER refuse BEFORE UPDATE ON SLICES BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // Unlike a refused insert in PreDBFlush, which throws, a refused update is reported by a false
  // return. The start stays at -100 although -200 was asked for.
  EXPECT_FALSE(m->WidenDataSpan(t0 - 200, t0));
  EXPECT_EQ(tree.Catalog("SELECT FIRST_DATA_TS - " + std::to_string(t0) + " FROM SLICES WHERE id = 2"), "-100\n");
}

TEST_F(LayoutMgrTest, OverlayLayersCountsPerInstance) {
  auto m = Make(4);
  // Each call adds a row to LAYERS and returns the new count for its own instance, so instance 5
  // starts at 1 although two rows exist.
  EXPECT_EQ(m->OverlayLayers(), 1);
  EXPECT_EQ(m->OverlayLayers(), 2);
  EXPECT_EQ(Make(5)->OverlayLayers(), 1);
  EXPECT_EQ(tree.Catalog("SELECT NUM_LAYERS, OPERINSTANCE FROM LAYERS ORDER BY rowid"), "1|4\n2|4\n1|5\n");
}

}  // namespace
}  // namespace veltor::test
