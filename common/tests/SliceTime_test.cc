#include "common/SliceTime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"

using veltor::test::CommandOutput;
using veltor::test::TempDir;
using namespace veltor::slicetime;

namespace {

TEST(SliceTime, ARecordsSliceAndTheStampOfTheFlushThatClosesIt) {
  struct Case {
    int64_t t, d, start, stamp;
  };
  const Case cases[] = {
      {0, 60, 0, 60},
      {59, 60, 0, 60},
      {60, 60, 60, 120},
      {-1, 60, -60, 0},
      {1700000123, 300, 1700000100, 1700000400},
      {4294967279, 60, 4294967220, 4294967280},
      // The last slice of the 32-bit seconds ends at their end and holds that last second.
      {4294967280, 60, 4294967280, 4294967295},
      {4294967295, 60, 4294967280, 4294967295},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SliceStart(c.t, c.d), c.start) << c.t;
    EXPECT_EQ(FlushStamp(c.t, c.d), c.stamp) << c.t;
  }
}

// The catalogue's slices as the flush daemon writes them, read with the statements the readers run.
class SliceSpan : public ::testing::Test {
 protected:
  void Make(bool noted, const std::string& rows) {
    CommandOutput("sqlite3 '" + db + "' \"CREATE TABLE SLICES (id INTEGER PRIMARY KEY, FIRST_FLUSH_TS NUMERIC, " +
                  "LAST_FLUSH_TS NUMERIC" + (noted ? ", FIRST_DATA_TS NUMERIC, LAST_DATA_TS NUMERIC" : "") +
                  "); " + rows + "\"");
  }
  std::string Ids(const std::string& condition) const {
    return CommandOutput("sqlite3 '" + db + "' \"SELECT group_concat(id) FROM (SELECT id FROM SLICES WHERE " +
                         condition + " ORDER BY id);\"");
  }
  // The slices whose span meets each window, in id order.
  struct Window {
    long from, to;
    const char* ids;
  };
  void ExpectMeets(const CSliceSpan& span, const std::vector<Window>& windows) const {
    for (const Window& w : windows) EXPECT_EQ(Ids(span.Meets(CVeltTimeWindow(w.from, w.to))), w.ids) << w.from;
  }
  std::string Cover() const {
    return CommandOutput("sqlite3 '" + db + "' \"" + CSliceSpan::OfFile(db).CoverSql() + "\"");
  }
  TempDir dir;
  const std::string db = dir / "METASLICE.SQDB";
};

TEST_F(SliceSpan, ACatalogueOfFlushStampsOnlyHoldsAFlushSliceBeforeTheFirst) {
  Make(false, "INSERT INTO SLICES VALUES (1, 1000, 1999), (2, 4000, 4999), (3, 30, 50);");
  const CSliceSpan span = CSliceSpan::OfFile(db);
  EXPECT_FALSE(span.Noted());
  ExpectMeets(span, {{939, 939, "\n"},
                     {940, 940, "1\n"},
                     {1999, 2100, "1\n"},
                     {2000, 3939, "\n"},
                     {3940, 3940, "2\n"},
                     {0, 0, "3\n"},
                     {51, 51, "\n"}});
  EXPECT_EQ(Ids(span.Holds(940)), "1\n");
  EXPECT_EQ(Cover(), "0|4999\n");  // never before 1970
}

TEST_F(SliceSpan, TheRecordsSpanWidensWhatTheStampsHold) {
  // A slice whose records begin two minutes before its first flush and end after its last, one whose records
  // lie inside its stamps, and one not yet noted.
  Make(true,
       "INSERT INTO SLICES VALUES (1, 1000, 1999, 880, 2050), (2, 4000, 4999, 4010, 4990), "
       "(3, 7000, 7999, NULL, NULL);");
  const CSliceSpan span = CSliceSpan::OfFile(db);
  EXPECT_TRUE(span.Noted());
  ExpectMeets(span, {{879, 879, "\n"},
                     {880, 880, "1\n"},
                     {2050, 2050, "1\n"},
                     {2051, 3999, "\n"},
                     {4000, 4000, "2\n"},
                     {4999, 6939, "2\n"},
                     {6940, 6940, "3\n"},
                     {8000, 9000, "\n"}});
  EXPECT_EQ(Cover(), "880|7999\n");
}

TEST_F(SliceSpan, ACatalogueThatCannotBeReadHasNoSpanNoted) {
  EXPECT_FALSE(CSliceSpan::OfFile(dir / "absent.SQDB").Noted());
  EXPECT_NE(access((dir / "absent.SQDB").c_str(), F_OK), 0);  // never made
  CommandOutput("sqlite3 '" + db + "' 'CREATE TABLE OTHER (a);'");
  EXPECT_FALSE(CSliceSpan::OfFile(db).Noted());
  EXPECT_FALSE(CSliceSpan::Of(nullptr).Noted());
}

}  // namespace
