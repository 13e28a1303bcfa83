#include "tools/flowexport/SliceCatalogue.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tools/flowexport/tests/FlowExportFixture.h"

namespace veltor::test {
namespace {

using veltor::flowexport::CSliceCatalogue;
using veltor::flowexport::SliceEntry;

class SliceCatalogue : public FlowExport {};

std::vector<std::string> Dirs(const std::vector<SliceEntry>& slices) {
  std::vector<std::string> dirs;
  for (const SliceEntry& s : slices) dirs.push_back(std::to_string(s.id) + " " + s.dir);
  return dirs;
}

TEST_F(SliceCatalogue, WindowsListTheSlicesTheyMeetInEveryTier) {
  AddSlice(12, "archive", 0, 1000, 1999);
  AddSlice(13, "oper", 0, 2000, 2999);
  AddSlice(14, "oper", 1, 4000, 4999);
  CSliceCatalogue catalogue;
  catalogue.Load(tree.trafficRoot);
  const std::string r = tree.trafficRoot;
  struct Case {
    long from, to;
    std::vector<std::string> dirs;
  };
  const Case cases[] = {
      {1500, 2500, {"12 " + r + "/archive/SLICE.12", "13 " + r + "/oper/0/SLICE.13"}},
      {3000, 3939, {}},
      // A catalogue of flush stamps only: a slice holds its first flush's slice of time before its stamp.
      {3940, 3999, {"14 " + r + "/oper/1/SLICE.14"}},
      {4500, 4500, {"14 " + r + "/oper/1/SLICE.14"}},
      // The last stamp of one slice and the flush slice before the next one's first.
      {1999, 1999, {"12 " + r + "/archive/SLICE.12", "13 " + r + "/oper/0/SLICE.13"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Dirs(catalogue.SlicesForInterval(CVeltTimeWindow(c.from, c.to))), c.dirs) << c.from << " " << c.to;
}

TEST_F(SliceCatalogue, AnInstantFindsASliceOfInstanceZeroOnly) {
  AddSlice(1, "oper", 0, 1000, 1999);
  AddSlice(2, "oper", 1, 2000, 2999);
  AddSlice(3, "archive", 0, 3000, 3999);
  // Across 2^31 (2038) and at the seconds' end (2106): the stamps are unsigned.
  AddSlice(5, "oper", 0, 2147483000, 2147484000);
  AddSlice(6, "oper", 0, 4294967000, 4294967295);
  CSliceCatalogue catalogue;
  catalogue.Load(tree.trafficRoot);
  EXPECT_EQ(catalogue.SliceDirForTime(1500), tree.trafficRoot + "/oper/0/SLICE.1");
  EXPECT_EQ(catalogue.SliceDirForTime(2147483647u), tree.trafficRoot + "/oper/0/SLICE.5");
  EXPECT_EQ(catalogue.SliceDirForTime(2147483648u), tree.trafficRoot + "/oper/0/SLICE.5");
  EXPECT_EQ(catalogue.SliceDirForTime(4294967295u), tree.trafficRoot + "/oper/0/SLICE.6");
  EXPECT_EQ(catalogue.SliceDirForTime(2500), "");
  EXPECT_EQ(catalogue.SliceDirForTime(3000), tree.trafficRoot + "/archive/SLICE.3");
  EXPECT_EQ(catalogue.SliceDirForTime(1999), tree.trafficRoot + "/oper/0/SLICE.1");  // the statement is reused
  EXPECT_EQ(catalogue.SliceDirForTime(940), tree.trafficRoot + "/oper/0/SLICE.1");
  EXPECT_EQ(catalogue.SliceDirForTime(939), "");
  // The copy is taken once: a slice added later is not seen by the instant look-up, but by the window listing.
  AddSlice(4, "oper", 0, 5000, 5999);
  EXPECT_EQ(catalogue.SliceDirForTime(5500), "");
  EXPECT_EQ(catalogue.SlicesForInterval(CVeltTimeWindow(5500, 5500)).size(), 1u);
}

TEST_F(SliceCatalogue, CataloguesThatCannotBeReadAreErrorsAndStayUntouched) {
  TempDir dir;
  CSliceCatalogue missing;
  EXPECT_THROW(missing.Load(dir.path()), std::exception);
  EXPECT_FALSE(std::filesystem::exists(dir / "METASLICE.SQDB"));
  CommandOutput("sqlite3 " + (dir / "METASLICE.SQDB") + " 'CREATE TABLE OTHER(a);'");
  CSliceCatalogue noTable;
  EXPECT_THROW(noTable.Load(dir.path()), std::exception);

  // A zero-byte file has no rows; a missing one is an error and is not created.
  CommandOutput("truncate -s 0 " + (dir / "empty.sqdb"));
  int rows = 0;
  veltor::flowexport::Proc_Cursor(dir / "empty.sqdb", "SELECT 1", [&](sqlite3x::sqlite3_cursor&) { ++rows; });
  EXPECT_EQ(rows, 0);
  EXPECT_THROW(veltor::flowexport::Proc_Cursor(dir / "none.sqdb", "SELECT 1", [&](sqlite3x::sqlite3_cursor&) {}),
               std::domain_error);
  EXPECT_FALSE(std::filesystem::exists(dir / "none.sqdb"));
  // The transaction is rolled back: a writing statement changes nothing.
  CommandOutput("sqlite3 " + (dir / "t.sqdb") + " 'CREATE TABLE T(a); INSERT INTO T VALUES(1);'");
  veltor::flowexport::Proc_Cursor(dir / "t.sqdb", "SELECT a FROM T", [&](sqlite3x::sqlite3_cursor& c) {
    EXPECT_EQ(c.getint(0), 1);
    ++rows;
  });
  EXPECT_EQ(rows, 1);
  try {
    veltor::flowexport::Proc_Cursor(dir / "t.sqdb", "DELETE FROM T", [&](sqlite3x::sqlite3_cursor&) {});
  } catch (const std::domain_error& e) {
    EXPECT_NE(std::string(e.what()).find("Error in proc cursor , check qs-xxx log "), std::string::npos);
  }
  EXPECT_EQ(CommandOutput("sqlite3 " + (dir / "t.sqdb") + " 'SELECT count(*) FROM T'"), "1\n");
}

TEST_F(SliceCatalogue, ProbesMapToLayerDirectoriesFirstOneKept) {
  tree.probes = {{"probeA", 0}, {"probeA", 1}, {"probeB", -2}, {"probeC", 7}};
  tree.Write();
  const veltor::flowexport::TextMap expected{{"probeA", "layer.0"}, {"probeB", "layer.-2"}, {"probeC", "layer.7"}};
  EXPECT_EQ(veltor::flowexport::ReadConfiguration(tree.config), expected);
}

}  // namespace
}  // namespace veltor::test
