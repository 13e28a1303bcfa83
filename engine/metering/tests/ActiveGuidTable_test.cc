#include "engine/metering/ActiveGuidTable.h"

#include <gtest/gtest.h>

#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"
#include "engine/metering/tests/support/ConfigDb.h"

using veltor::test::LogCapture;
using veltor::test::TempDir;

namespace {

GUID G(const char* text) { return MiscUtils::ParseGUIDString(text); }

TEST(ActiveGuidTable, TiesResolveInLaterColumnsAndLookalikesAreAbsent) {
  // Words 0 and 1 alike in all three (low 10 bits), word 2 in the last two.
  const GUID a = G("{00000401-0001-0000-0000-000000000000}");
  const GUID b = G("{00000001-0002-0000-0000-000000000000}");
  const GUID c = G("{00000801-0002-0003-0000-000000000000}");
  const GUID session = G("{99A78737-4B41-4387-8F31-8077DB917336}");
  CActiveGuidTable table;
  table.AddGuids({c, b, a, b}, CActiveGuidTable::kCounterKind);
  table.AddGuids({session}, CActiveGuidTable::kSessionKind);
  table.ResolveTies();
  ASSERT_EQ(table.size(), 4u);
  // Counter groups first, by their bytes, without the duplicate; then the session group.
  EXPECT_EQ(table.Lookup(b), 0);
  EXPECT_EQ(table.Lookup(a), 1);
  EXPECT_EQ(table.Lookup(c), 2);
  EXPECT_EQ(table.Lookup(session), 3);
  EXPECT_EQ(table.Kind(0), 0x80A3u);
  EXPECT_EQ(table.Kind(3), 0x80A5u);
  // All three tie in columns 0 and 1; a parts in column 2, b and c only in column 3.
  EXPECT_EQ(table.Cell(0, 1), CActiveGuidTable::kTie);
  EXPECT_EQ(table.Cell(1, 0), CActiveGuidTable::kTie);
  EXPECT_EQ(table.Cell(2, 1), 1);
  EXPECT_EQ(table.Cell(2, 2), CActiveGuidTable::kTie);
  EXPECT_EQ(table.Cell(3, 0), 0);
  EXPECT_EQ(table.Cell(3, 3), 2);
  // Same cells in every column it reads, different last bytes: not in the table.
  GUID lookalike = session;
  lookalike.Data4[7] ^= 1;
  EXPECT_EQ(table.Lookup(lookalike), -1);
  // A GUID that meets a tie and then a vacant cell, and one that meets a vacant cell at once.
  EXPECT_EQ(table.Lookup(G("{00000001-0005-0000-0000-000000000000}")), -1);
  EXPECT_EQ(table.Lookup(G("{12345678-0000-0000-0000-000000000000}")), -1);

  table.Rebuild({});
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.Lookup(a), -1);
  for (int c = 0; c < CActiveGuidTable::kColumns; ++c)
    for (int r = 0; r < CActiveGuidTable::kCapacity; ++r) ASSERT_EQ(table.Cell(c, r), CActiveGuidTable::kVacant);
}

// Two GUIDs alike in the low 10 bits of words 0 to 5 cannot be told apart: both are absent, and said so.
TEST(ActiveGuidTable, GuidsAlikeInEveryColumnAreAbsent) {
  TempDir dir;
  LogCapture log(dir.path() + "/log");
  const GUID x = G("{00010001-0001-0001-0001-000100000000}");
  const GUID y = G("{04010401-0401-0401-0005-000500000000}");
  const GUID z = G("{00000002-0000-0000-0000-000000000000}");
  CActiveGuidTable table;
  table.Rebuild({x, y, z});
  EXPECT_EQ(table.Lookup(x), -1);
  EXPECT_EQ(table.Lookup(y), -1);
  EXPECT_EQ(table.Lookup(z), 2);
  EXPECT_TRUE(log.Has("[ACTIVEGUIDS] " + GUIDToString(x) + " cannot be told apart"));
  EXPECT_TRUE(log.Has("[ACTIVEGUIDS] " + GUIDToString(y) + " cannot be told apart"));
}

TEST(ActiveGuidTable, GroupsPastTheCapacityAreRefusedByName) {
  TempDir dir;
  LogCapture log(dir.path() + "/log");
  // Every GUID that fits has a column-0 cell of its own; the sessions sort in their index order.
  std::vector<GUID> counters, sessions;
  for (uint32_t row = 0; row < 1024; ++row)
    if (row < 0x300 || row >= 0x300 + 24) counters.push_back(GUID{row, 0, 1, {1}});
  for (uint32_t i = 0; i < 30; ++i) sessions.push_back(GUID{0x300 + i, 0, 2, {2}});
  CActiveGuidTable table;
  table.AddGuids(counters, CActiveGuidTable::kCounterKind);
  table.AddGuids(sessions, CActiveGuidTable::kSessionKind);
  table.ResolveTies();
  ASSERT_EQ(table.size(), 1024u);
  EXPECT_EQ(table.Lookup(sessions[23]), 1023);
  EXPECT_EQ(table.Kind(1023), 0x80A5u);
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(log.Has(GUIDToString(sessions[i]) + " is refused"), i >= 24) << i;
  EXPECT_EQ(table.Lookup(sessions[24]), -1);
}

TEST(ActiveGuidTable, LoadsActiveGroupsFromTheDatabaseOrTheConfigurationFile) {
  TempDir dir;
  const std::string db = dir.path() + "/VELTORCONFIG.SQDB";
  const char* c1 = "{00000005-0000-0000-0000-000000000000}";
  const char* c2 = "{00000003-0000-0000-0000-000000000000}";
  const char* s1 = "{00000001-0000-0000-0000-000000000000}";
  veltor::test::MakeConfigDb(
      db, veltor::test::CounterGroupRow(c1, "one") + veltor::test::CounterGroupRow(c2, "two", 200, 100, "ACTIVE") +
              veltor::test::CounterGroupRow("{00000007-0000-0000-0000-000000000000}", "off", 200, 100, "Inactive") +
              "INSERT INTO VELTOR_SESSION_GROUPS (SessionGUID, Name, RowStatus) VALUES ('" + s1 +
              "', 's', 'active'), ('{00000009-0000-0000-0000-000000000000}', 'off', 'Disabled');");
  // ".xml" anywhere in the text makes it a configuration file.
  const std::string config = dir.path() + "/probe.xml.d";
  veltor::test::WriteProbeConfig(config, db, dir.path());
  for (const std::string& source : {db, config}) {
    CActiveGuidTable table;
    table.LoadFromConfig(source);
    ASSERT_EQ(table.size(), 3u) << source;
    EXPECT_EQ(GUIDToString(table.At(0)), c2);
    EXPECT_EQ(GUIDToString(table.At(1)), c1);
    EXPECT_EQ(GUIDToString(table.At(2)), s1);
    EXPECT_EQ(table.Kind(1), 0x80A3u);
    EXPECT_EQ(table.Kind(2), 0x80A5u);
    EXPECT_EQ(table.Lookup(G(s1)), 2);
  }

  // A database without the session table throws and leaves the table empty.
  const std::string broken = dir.path() + "/broken.SQDB";
  veltor::test::RunSqlite(broken, "CREATE TABLE VELTOR_COUNTER_GROUPS (CounterGUID VARCHAR, RowStatus VARCHAR);"
                                  "INSERT INTO VELTOR_COUNTER_GROUPS VALUES ('" + std::string(c1) + "', 'Active');");
  CActiveGuidTable table;
  table.Rebuild({G(c1)});
  EXPECT_THROW(table.LoadFromDatabase(broken), std::exception);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.Lookup(G(c1)), -1);
}

TEST(ActiveGuidTable, DumpShowsSlotsCellsAndSummary) {
  CActiveGuidTable table;
  table.Rebuild({G("{00000401-0001-0000-0000-000000000000}"), G("{00000001-0002-0000-0000-000000000000}")});
  testing::internal::CaptureStdout();
  table.Dump();
  const std::string out = testing::internal::GetCapturedStdout();
  for (const char* line :
       {"Active GUIDS:  2\nMAX    GUIDS:  1024\nGUID positions\n---- ---------\n"
        "0\t{00000001-0002-0000-0000-000000000000}\n1\t{00000401-0001-0000-0000-000000000000}\n",
        "Tie Bytes\n--- -----\n00\t\t----\txxxx\t----\t----\t----\t----\t\n"
        "01\t\txxxx\t----\t0001\t----\t----\t----\t\n02\t\t----\t----\t0000\t----\t----\t----\t\n",
        " At  Column  1     Vacant = 1023   Clash = 001     Hit=000\n",
        " At  Column  2     Vacant = 1022   Clash = 000     Hit=002\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n---\n" << out;
}

}  // namespace
