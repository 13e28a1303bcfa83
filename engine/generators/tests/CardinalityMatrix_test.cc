/*
 * Loads cardinality definitions from a scratch configuration database, runs them over datagrams
 * built in memory and compares the update records this appends with expected texts. Card writes a
 * definition row, Pairs turns the appended records into texts, and P builds the expected text in
 * the same form. The keys must be in the datagram before Process runs, and Pairs has something to
 * read only after it.
 */
#include "engine/generators/GeneratorStages.h"

#include <gtest/gtest.h>

#include "engine/generators/tests/support/GeneratorRig.h"

namespace {

using namespace veltor::test;

std::string Card(const char* host, const char* counted, int id) {
  return "INSERT INTO VELTOR_CTL_CARDINALITYVARS (HostCounterGUID, CardinalCounterGUID, CardID) VALUES (" + Q(host) +
         "," + Q(counted) + "," + std::to_string(id) + ");\n";
}

// "host>counted-hash:card" per record.
std::vector<std::string> Pairs(TestDatagram& d) {
  // Record order is kept, so the tests also fix the order in which pairs are emitted.
  std::vector<std::string> out;
  for (void* r : d.d->Records()) {
    auto* rec = static_cast<PMS_CARDINALITY_UPDATE*>(r);
    EXPECT_EQ(rec->head.msgtype, PM_CARDINALITY_UPDATE);
    EXPECT_EQ(rec->head.tv.tv_sec, 1000);
    out.push_back(std::string(rec->key) + ">" + std::to_string(rec->item_hash) + ":" + std::to_string(rec->meter));
  }
  return out;
}

// The record is expected to carry the key's hash without its low eight bits: a KLenHash of
// 0x12345678 would have to appear as 0x123456, printed in decimal.
std::string P(const std::string& host, const std::string& counted, int card) {
  return host + ">" + std::to_string(KLenHash(counted) >> 8) + ":" + std::to_string(card);
}

TEST(CardinalityMatrix, PairsInBlockOrder) {
  struct Case {
    std::string name, rows;
    std::vector<std::string> hosts, counted;
    std::vector<std::string> expected;
  };
  // The two lengths sit on either side of the limit: a host key of 63 characters still gives a
  // record, one of 64 does not.
  const std::string long64(64, 'h'), long63(63, 'h');
  const std::vector<Case> cases = {
      {"host by counted", Card(kP, kF, 2), {"A", "B"}, {"X", "Y", "Z"},
       {P("A", "X", 2), P("A", "Y", 2), P("A", "Z", 2), P("B", "X", 2), P("B", "Y", 2), P("B", "Z", 2)}},
      {"one group, first key with each later one", Card(kP, kP, 1), {"A", "B", "C"}, {},
       {P("A", "B", 1), P("A", "C", 1)}},
      {"no counted key", Card(kP, kF, 1), {"A"}, {}, {}},
      {"inactive group not loaded", Card(kP, kOff, 1), {"A"}, {"X"}, {}},
      {"host keys of 64 characters are skipped", Card(kP, kF, 1), {long64, long63}, {"X"}, {P(long63, "X", 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeneratorDb db(c.rows);
    CCardinalityMatrix matrix;
    matrix.Init(db.path);
    TestDatagram d(db.path);
    for (const std::string& k : c.hosts) d.Key(kP, k);
    for (const std::string& k : c.counted) d.Key(kF, k);
    uint64_t longKeys = 0;
    EXPECT_EQ(matrix.Process(*d.d, &longKeys), static_cast<int>(c.expected.size()));
    EXPECT_EQ(Pairs(d), c.expected);
    // Skipped host keys are counted, not just dropped. The length test singles out the one case
    // whose first host key is too long; the others must leave the counter at 0.
    EXPECT_EQ(longKeys, c.hosts.size() == 2 && c.hosts[0].size() == 64 ? 1u : 0u);
  }
}

TEST(CardinalityMatrix, LoadingCountsActiveGeneratorsAndAnSqlErrorEndsTheSetUp) {
  // Two rows are written, but the second has a disabled host group, hence the count of 1 in the
  // log.
  GeneratorDb db(Card(kP, kF, 1) + Card(kOff, kF, 1));
  LogCapture log(db.log);
  CCardinalityMatrix matrix;
  matrix.Init(db.path);
  EXPECT_TRUE(log.Has("Created 1 cardinality matrix generators "));
  GeneratorDb broken("DROP TABLE VELTOR_CTL_CARDINALITYVARS;");
  EXPECT_THROW(matrix.Init(broken.path), std::exception);
  EXPECT_TRUE(log.Has("SQL Error configuring Cardinality Matrix "));
}

}  // namespace
