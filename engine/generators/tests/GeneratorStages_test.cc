// The generator and marker stages on slabs of a probe context: untouched slabs when nothing is configured,
// and the cardinality stage's skip of datagrams both flow stages marked.
#include "engine/generators/GeneratorStages.h"

#include <gtest/gtest.h>

#include "engine/pipeline/tests/support/PipelineRig.h"
#include "engine/generators/tests/support/GeneratorRig.h"

namespace veltor::test {
namespace {

using namespace veltor::packetpipe;

// A host tree with its own configuration database, a plug-in manager made from it and one slab
// ready for datagrams. The order of the members matters: the log needs logDir, and the slab is
// given pointers to the manager and the front-end queue, so it is declared last and destroyed
// first.
struct StageRig {
  TempDir logDir;
  LogCapture log{logDir / "engine.log"};
  HostTree tree{{}};
  std::unique_ptr<CXPlugInManager> manager;
  CPMSQueueArray frontEnd{0};
  std::unique_ptr<CPipeContext> slab;

  explicit StageRig(const std::string& rows) {
    std::string sql;
    // Both groups are registered as active ahead of the test's own rows, because a definition that
    // uses an inactive group is not loaded.
    for (const char* g : {kP, kF})
      sql += "INSERT INTO VELTOR_COUNTER_GROUPS (CounterGUID, Name, RowStatus) VALUES (" + Q(g) + ",'g','Active');";
    WriteFile(tree.root + "/rows.sql", sql + rows);
    // The -bail option stops sqlite3 at the first statement that fails, so later rows are not
    // applied on top of a broken set-up.
    CommandOutput("sqlite3 -bail '" + tree.configDB + "' < '" + tree.root + "/rows.sql'");
    manager = std::make_unique<CXPlugInManager>(tree.config, -1);
    slab = std::make_unique<CPipeContext>(manager.get(), 8, 0, 0, "gen", &frontEnd);
    // The slab has to be taken and begun before datagrams are requested from it.
    EXPECT_TRUE(slab->TryTake());
    slab->BeginSlab();
  }
  CXDatagram* Datagram(uint32_t flags) {
    CXDatagram* d = slab->NewDatagram();
    d->SetTimestamp(1000, 0);
    d->SetFlags(static_cast<int>(flags));
    // One key in each of the two groups is the least that gives a cardinality definition over kP
    // and kF a pair to report.
    for (const char* g : {kP, kF}) d->Meters().Accumulate(MiscUtils::ParseGUIDString(g), KLenHash("K"), "K", 0, 1);
    slab->PushDatagram(d);
    return d;
  }
};

TEST(GeneratorStages, NothingConfiguredPassesSlabsUntouched) {
  StageRig rig("");
  CXDatagram* d = rig.Datagram(0);
  // Counted before any stage is built, so that a stage that adds a page while it runs over the
  // slab shows up as a difference.
  const size_t pages = rig.slab->StageCount();
  std::vector<std::unique_ptr<CPacketFilter>> stages;
  // One read for all of them, as the packet pipes build them.
  veltor::generators::ConfigConnection db(rig.tree.configDB);
  stages.push_back(std::make_unique<CFilterSTID>(db));
  stages.push_back(std::make_unique<CFilterKSET>(db));
  stages.push_back(std::make_unique<CFilterRSET>(db));
  stages.push_back(std::make_unique<CFilterDYNC>(db));
  stages.push_back(std::make_unique<CFilterCROSS>(db));
  stages.push_back(std::make_unique<CFilterRO>(db));
  stages.push_back(std::make_unique<CFilterFM>(db));
  stages.push_back(std::make_unique<CFilterCard>(db));
  for (auto& stage : stages) {
    // A stage hands on the slab it was given; another pointer or a null would mean that it held
    // back or replaced the slab.
    EXPECT_EQ((*stage)(rig.slab.get()), rig.slab.get()) << stage->name();
    EXPECT_EQ(rig.slab->StageCount(), pages) << stage->name();
  }
  // The datagram is checked once, after all the stages have run: no record was appended and its
  // first block still has its single key.
  EXPECT_TRUE(d->Records().empty());
  EXPECT_EQ(d->Meters().KeyCount(0), 1);
  for (const char* line : {"Created 0 statval counter groups ", "Created 0 keyset counter groups ",
                           "Created 0 rule based counter groups ", "Created 0 auto filtered counter groups ",
                           "Created 0 CROSS  crosskey counter groups ", "Created 0 remote office orgs ",
                           "Created 0 flow markers ", "Created 0 cardinality matrix generators "})
    EXPECT_TRUE(rig.log.Has(line)) << line;
  // Cleared only after the last check, since the datagram was obtained from this slab.
  rig.slab->ClearSlab();
}

TEST(GeneratorStages, CardinalitySkipsDatagramsBothFlowStagesMarked) {
  StageRig rig("INSERT INTO VELTOR_CTL_CARDINALITYVARS (HostCounterGUID, CardinalCounterGUID, CardID) VALUES (" +
               Q(kP) + "," + Q(kF) + ",3);");
  CFilterCard card(rig.tree.configDB);
  // This datagram carries one of the two flag bits and must still be counted; the next carries
  // both and must be skipped. A stage that tested for either bit would skip both datagrams and
  // fail here.
  CXDatagram* counted = rig.Datagram(0x20000);
  CXDatagram* skipped = rig.Datagram(0x20000 | 0x40000);
  card(rig.slab.get());
  EXPECT_EQ(counted->Records().size(), 1u);
  EXPECT_TRUE(skipped->Records().empty());
  const uint64_t* page = rig.slab->GetFilterStats(CFilterCard::kPage, CFilterCard::kFields);
  // The input count includes the skipped datagram: 2 came in, 1 was skipped, and the other gave 1
  // message for its single pair.
  EXPECT_EQ(page[CFilterCard::kInPackets], 2u);
  EXPECT_EQ(page[CFilterCard::kSkipPackets], 1u);
  EXPECT_EQ(page[CFilterCard::kCardMsgs], 1u);
  rig.slab->ClearSlab();
}

}  // namespace
}  // namespace veltor::test
