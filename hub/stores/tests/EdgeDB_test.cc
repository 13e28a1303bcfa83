// The edge store on a real LevelDB database: the covered range, merged and bounded vertex lists, the texts
// removed from keys, and the subjects under a prefix.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "hub/stores/EdgeDB.h"

namespace veltor::test {
namespace {

using Edges = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Vertices are sorted because the expectations are written in sorted order. Subjects stay in the
// order edges_for hands them over, so a comparison with the result also checks that order.
Edges All(const CEdgeDB& db, const std::string& prefix, const std::string& filter = "") {
  Edges out;
  db.edges_for(prefix, filter, [&out](const std::string& s, const std::vector<std::string>& v) {
    std::vector<std::string> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    out.emplace_back(s, sorted);
  });
  return out;
}

TEST(EdgeDB, RangeAndMergedListsSurviveReopening) {
  TempDir dir;
  const std::string path = dir / "e-10.ldb";
  {
    // The inner scope closes the database, so what the second CEdgeDB adds to and reports was read
    // back from disk.
    CEdgeDB db(path);
    EXPECT_EQ(db.TimeWindow().from.tv_sec, 0);
    EXPECT_FALSE(db.Overlaps(CVeltTimeWindow(0L, 100L)));
    db.BeginBatch("V");
    EXPECT_TRUE(db.add_batch_item("G/k1", "a"));
    EXPECT_TRUE(db.add_batch_item("G/k1", "b"));
    EXPECT_TRUE(db.add_batch_item("G/k1", "a"));
    EXPECT_TRUE(db.add_batch_item("G/k2", "x"));
    db.CommitBatch(1000);
  }
  CEdgeDB db(path);
  db.BeginBatch("V");
  EXPECT_TRUE(db.add_batch_item("G/k1", "c"));
  db.CommitBatch(1060);
  // The start comes from the first commit, made before the reopening. The second commit at 1060
  // moves the end alone.
  EXPECT_EQ(db.TimeWindow().from.tv_sec, 1000);
  EXPECT_EQ(db.TimeWindow().to.tv_sec, 1060);
  // "a" was added twice and is listed once. "c" came in a later batch and joins the stored list.
  EXPECT_EQ(All(db, "G"), (Edges{{"k1/V", {"a", "b", "c"}}, {"k2/V", {"x"}}}));
  EXPECT_EQ(All(db, "G", "k2/V"), (Edges{{"k2/V", {"x"}}}));
  EXPECT_THROW(db.add_batch_item("G/k1", "d"), std::logic_error);  // no batch open after the commit
}

TEST(EdgeDB, FullSubjectsRefuseVertices) {
  TempDir dir;
  CEdgeDB db(dir / "e-1.ldb");
  db.BeginBatch("V");
  // The 513 texts v0 to v512 are 1942 bytes together and all are taken, so within an open batch it
  // is the number of vertices that ends the list.
  for (int i = 0; i < 513; ++i) ASSERT_TRUE(db.add_batch_item("G/many", "v" + std::to_string(i)));
  EXPECT_FALSE(db.add_batch_item("G/many", "one more"));
  // A stored list over 512 bytes takes nothing and is not rewritten.
  const std::string long600(600, 'z');
  EXPECT_TRUE(db.add_batch_item("G/long", long600));
  db.CommitBatch(10);
  db.BeginBatch("V");
  EXPECT_FALSE(db.add_batch_item("G/long", "y"));
  db.CommitBatch(20);
  const Edges edges = All(db, "G");
  ASSERT_EQ(edges.size(), 2u);
  // "long" sorts before "many", so edges[0] is the refused list, unchanged.
  EXPECT_EQ(edges[0].second, std::vector<std::string>{long600});
  EXPECT_EQ(edges[1].second.size(), 513u);
}

TEST(EdgeDB, EngineTextsAreRemovedFromKeys) {
  TempDir dir;
  CEdgeDB db(dir / "e-2.ldb");
  db.BeginBatch("{2D7B88E5-EAE3-45F3-DB26-A57AE402CE02}");
  db.add_batch_item("G/{257D0BA2-8C42-4727-1810-C44CBF0B5D7C}/k", "v");
  db.CommitBatch(5);
  // Both braced texts are gone, the one within the key and the one given to BeginBatch, and so are
  // their slashes: "k" is left, where the batch "V" above gave "k1/V".
  EXPECT_EQ(All(db, "G"), (Edges{{"k", {"v"}}}));
}

}  // namespace
}  // namespace veltor::test
