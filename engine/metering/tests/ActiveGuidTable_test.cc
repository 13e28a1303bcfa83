#include "engine/metering/ActiveGuidTable.h"

#include <gtest/gtest.h>

#include "common/KeyTexts.h"

namespace {

GUID G(const char* text) { return MiscUtils::ParseGUIDString(text); }

TEST(ActiveGuidTable, TiesResolveInLaterColumnsAndLookalikesAreAbsent) {
  // Word 0 (low 10 bits) shared by the first two, words 0 and 1 by the last two.
  const GUID a = G("{00000401-0001-0000-0000-000000000000}");
  const GUID b = G("{00000001-0002-0000-0000-000000000000}");
  const GUID c = G("{00000801-0002-0003-0000-000000000000}");
  const GUID session = G("{99A78737-4B41-4387-8F31-8077DB917336}");
  CActiveGuidTable table;
  table.Build({c, b, a, b}, {session});
  ASSERT_EQ(table.size(), 4u);
  // Counter groups first, by their bytes; then the session group.
  EXPECT_EQ(table.Lookup(b), 0);
  EXPECT_EQ(table.Lookup(a), 1);
  EXPECT_EQ(table.Lookup(c), 2);
  EXPECT_EQ(table.Lookup(session), 3);
  // Same cells in every column it reads, different last bytes: not an active group.
  GUID lookalike = session;
  lookalike.Data4[7] ^= 1;
  EXPECT_EQ(table.Lookup(lookalike), -1);
  // A GUID that meets a tie and then a vacant cell.
  EXPECT_EQ(table.Lookup(G("{00000001-0005-0000-0000-000000000000}")), -1);
  EXPECT_EQ(table.Lookup(G("{12345678-0000-0000-0000-000000000000}")), -1);
}

}  // namespace
