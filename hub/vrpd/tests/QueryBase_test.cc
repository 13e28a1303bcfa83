// The query base on a traffic database root laid out as the flush daemon writes it: a slice catalogue made
// with the sqlite3 shell, slices of the operating tier per instance and of another tier, group directories
// per probe layer, and resolution copies.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "common/tests/support/TestSupport.h"
#include "hub/vrpd/QueryBase.h"
#include "hub/vrpd/tests/support/HubTree.h"

using veltor::test::HubTree;
using veltor::test::ThrownText;

namespace {

// Runs a small CQueryBase subclass against a temporary hub tree and checks which slices, layer
// directories and resolution copies it picks. The fixture writes the configuration, the slice
// catalogue and the directories first; each test then builds its query, because the constructor
// already reads the probes and the database root. Catalogue and files are changed under a living
// query in several tests, which works because they are looked up at each call. Failures are
// checked through the exception text and the captured log.
constexpr const char* kGroup = "{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}";
// The directory name is the prefix, the GUID without its braces, and the suffix. It is written out
// here so that the expected paths do not depend on the code under test.
constexpr const char* kGroupDir = "c-4CD742B1-C1CA-4708-BE78-0FCA2EB01A86.SQT";

// The least a query needs: the inherited constructor plus the two name parts from which the base
// builds file names for a counter group.
class CCounterQuery : public CQueryBase {
 public:
  using CQueryBase::CQueryBase;
  const char* DBFilePrefix() const override { return "c-"; }
  const char* DBFileSuffix() const override { return ".SQT"; }
};

// Makes every ancestor in turn, then the path itself. For "/ab/cd" the first search finds the
// slash at 3 and makes "/ab"; the next finds none, so substr takes the whole text and the loop
// ends. The result of mkdir is ignored, since parents shared by several slices exist already.
void MakeDirs(const std::string& path) {
  for (size_t at = 1; at != std::string::npos;) {
    at = path.find('/', at + 1);
    mkdir(path.substr(0, at).c_str(), 0755);
  }
}

class QueryBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The resolutions stand out of threshold order, and number 3 has a bucket of 30 that the
    // loader refuses, so both the sorting and the check can be seen.
    hub.SetExtra(
        "<DBTasks><Rebucketizer><Resolutions>"
        "<Resolution><ID>1</ID><BucketSize>300</BucketSize><TopperBucketSize>300</TopperBucketSize>"
        "<ThresholdDays>7</ThresholdDays></Resolution>"
        "<Resolution><ID>3</ID><BucketSize>30</BucketSize><TopperBucketSize>300</TopperBucketSize>"
        "<ThresholdDays>1</ThresholdDays></Resolution>"
        "<Resolution><ID>2</ID><BucketSize>3600</BucketSize><TopperBucketSize>3600</TopperBucketSize>"
        "<ThresholdDays>30</ThresholdDays></Resolution>"
        "</Resolutions></Rebucketizer></DBTasks>");
    catalog = hub.dbRoot + "/METASLICE.SQDB";
    // S1 and S2 cover the same time but belong to different instances, S3 follows S1 directly, and
    // S4 is in another tier. Slice 2 alone has a summary row.
    veltor::test::Sqlite(catalog,
                         "CREATE TABLE SLICES (ID INTEGER PRIMARY KEY, NAME TEXT, STATUS TEXT, OPERINSTANCE INTEGER,"
                         " FIRST_FLUSH_TS INTEGER, LAST_FLUSH_TS INTEGER);\n"
                         "CREATE TABLE METRICS_SUMMARY (SLICE_ID INTEGER);\n"
                         "INSERT INTO SLICES VALUES (1, 'S1', 'oper', 0, 1000, 1999);\n"
                         "INSERT INTO SLICES VALUES (2, 'S2', 'oper', 1, 1000, 1999);\n"
                         "INSERT INTO SLICES VALUES (3, 'S3', 'oper', 0, 2000, 2999);\n"
                         "INSERT INTO SLICES VALUES (4, 'S4', 'archive', 0, 3000, 3999);\n"
                         "INSERT INTO METRICS_SUMMARY VALUES (2);\n");
    for (const std::string dir : {"/oper/0/S1/", "/oper/1/S2/", "/oper/0/S3/", "/archive/S4/"}) {
      MakeDirs(hub.dbRoot + dir + kGroupDir + "/layer.1");
      // S3 lacks layer.0, which shows that directories missing on disk are left out of the file
      // lists.
      if (dir != "/oper/0/S3/") MakeDirs(hub.dbRoot + dir + kGroupDir + "/layer.0");
    }
  }

  // Every query here is one of two instances, so instance 0 and instance 1 split the slices by
  // OPERINSTANCE.
  CCounterQuery Query(int instance, const VRP::Message& request) {
    return CCounterQuery(request, hub.config, instance, 2);
  }
  std::string R(const std::string& rest) const { return hub.dbRoot + rest; }

  HubTree hub;
  // Must stay below hub: its initialiser asks hub for the path, and members are built in the order
  // of declaration.
  veltor::test::LogCapture log{hub.Path("test.log")};
  std::string catalog;
  // Left empty, so no probe is named in it.
  VRP::Message request;
};

using Slices = CQueryBase::SliceList;

}  // namespace

TEST_F(QueryBaseTest, FindsTheSlicesOfAWindowForItsInstanceWithInclusiveBounds) {
  const CCounterQuery q0 = Query(0, request), q1 = Query(1, request);
  EXPECT_EQ(q0.SlicesForInterval(CVeltTimeWindow(1000, 1500)), (Slices{{1, R("/oper/0/S1")}}));
  EXPECT_EQ(q1.SlicesForInterval(CVeltTimeWindow(1000, 1500)), (Slices{{2, R("/oper/1/S2")}}));
  // The window touches the last second of S1 and the first stamp of S3, and both count.
  EXPECT_EQ(q0.SlicesForInterval(CVeltTimeWindow(1999, 2000)),
            (Slices{{1, R("/oper/0/S1")}, {3, R("/oper/0/S3")}}));
  // S1 is stamped 1000 and reaches back 60 seconds to 940, so a window that ends at 939 just
  // misses it.
  EXPECT_EQ(q0.SlicesForInterval(CVeltTimeWindow(0, 939)), Slices{});
  // A catalogue of flush stamps only: a slice holds its first flush's slice of time before its stamp.
  EXPECT_EQ(q0.SlicesForInterval(CVeltTimeWindow(940, 999)), (Slices{{1, R("/oper/0/S1")}}));
  // Outside the operating tier there is no instance directory; its place in the path stays empty,
  // hence the doubled slash.
  EXPECT_EQ(q0.SlicesForInterval(CVeltTimeWindow(3500, 3600)), (Slices{{4, R("/archive//S4")}}));

  EXPECT_EQ(q0.DBFilesForInterval(CVeltTimeWindow(0, 5000), kGroup),
            (Slices{{1, R("/oper/0/S1/") + kGroupDir + "/layer.0"},
                    {1, R("/oper/0/S1/") + kGroupDir + "/layer.1"},
                    {3, R("/oper/0/S3/") + kGroupDir + "/layer.1"},
                    {4, R("/archive//S4/") + kGroupDir + "/layer.0"},
                    {4, R("/archive//S4/") + kGroupDir + "/layer.1"}}));
  // The two layers of S2. The archived S4 carries OPERINSTANCE 0, so it is left to instance 0
  // although its path names no instance.
  EXPECT_EQ(q1.DBFilesForInterval(CVeltTimeWindow(0, 5000), kGroup).size(), 2u);

  // Every slice of every instance, from an in-memory copy of the catalogue.
  std::vector<std::pair<int32_t, std::string>> all;
  // The instance filter does not apply here: a query of instance 0 is also given S2.
  q0.L_each_slice_for_interval(CVeltTimeWindow(1000, 1500),
                               [&](int32_t id, const std::string& path) { all.emplace_back(id, path); });
  EXPECT_EQ(all, (Slices{{1, R("/oper/0/S1")}, {2, R("/oper/1/S2")}}));
  std::vector<std::string> unsummed;
  q0.L_each_slice_without_metrics([&](const std::string& path) { unsummed.push_back(path); });
  // Slice 1 has no summary row either, yet is not reported: what comes back are the ids after 2,
  // the one summarised. Once the table is emptied below, all four come back.
  EXPECT_EQ(unsummed, (std::vector<std::string>{R("/oper/0/S3"), R("/archive//S4")}));
  veltor::test::Sqlite(catalog, "DELETE FROM METRICS_SUMMARY;");
  unsummed.clear();
  q0.L_each_slice_without_metrics([&](const std::string& path) { unsummed.push_back(path); });
  EXPECT_EQ(unsummed.size(), 4u);

  // Where the flush daemon noted the span of a slice's records, the slice holds them, before its first stamp
  // by more than a flush slice too (a flow that timed out, a long one).
  veltor::test::Sqlite(catalog,
                       "ALTER TABLE SLICES ADD COLUMN FIRST_DATA_TS NUMERIC; ALTER TABLE SLICES ADD COLUMN "
                       "LAST_DATA_TS NUMERIC; "
                       "UPDATE SLICES SET FIRST_DATA_TS = 1700, LAST_DATA_TS = 2900 WHERE ID = 3;");
  // S3 now starts at 1700 by its noted data span. The new columns are NULL for S1, which therefore
  // still goes by its flush stamps.
  EXPECT_EQ(q0.SlicesForInterval(CVeltTimeWindow(1700, 1700)), (Slices{{1, R("/oper/0/S1")}, {3, R("/oper/0/S3")}}));
  EXPECT_EQ(q0.SlicesForInterval(CVeltTimeWindow(1699, 1699)), (Slices{{1, R("/oper/0/S1")}}));
  all.clear();
  q0.L_each_slice_for_interval(CVeltTimeWindow(1700, 1700),
                               [&](int32_t id, const std::string& path) { all.emplace_back(id, path); });
  EXPECT_EQ(all, (Slices{{1, R("/oper/0/S1")}, {2, R("/oper/1/S2")}, {3, R("/oper/0/S3")}}));
}

TEST_F(QueryBaseTest, LooksSlicesUpByIdAndGivesTheDataWindow) {
  // A query of instance 1 on purpose: the look-up by id finds slices of instance 0 as well.
  const CCounterQuery q = Query(1, request);
  EXPECT_EQ(q.SlicePathForId(1), R("/oper/0/S1"));
  // Built with a single slash, unlike the path of the same slice in an interval search; code that
  // compares the two as text would see different slices.
  EXPECT_EQ(q.SlicePathForId(4), R("/archive/S4"));
  EXPECT_EQ(q.SlicePathForId(99), "");
  EXPECT_TRUE(log.Has("Unable to locate slice for id 99"));
  EXPECT_EQ(q.DBFilesForSliceId(1, kGroup), (Slices{{1, R("/oper/0/S1/") + kGroupDir + "/layer.0"},
                                                    {1, R("/oper/0/S1/") + kGroupDir + "/layer.1"}}));
  EXPECT_EQ(q.DBFilesForSliceId(99, kGroup), Slices{});
  const CVeltTimeWindow window = q.DataWindow();
  EXPECT_EQ(window.from.tv_sec, 940);  // the first flush's slice of time before its stamp
  // The end comes from S4, so the data window spans all tiers and instances, not just those of
  // this query.
  EXPECT_EQ(window.to.tv_sec, 3999);
}

TEST_F(QueryBaseTest, AMissingCatalogueIsNoDataAndIsNeverCreated) {
  ASSERT_EQ(unlink(catalog.c_str()), 0);
  // Building the query must succeed without a catalogue; its absence shows only in empty results.
  const CCounterQuery q = Query(0, request);
  EXPECT_EQ(q.SlicesForInterval(CVeltTimeWindow(0, 5000)), Slices{});
  EXPECT_EQ(q.DBFilesForInterval(CVeltTimeWindow(0, 5000), kGroup), Slices{});
  EXPECT_EQ(q.SlicePathForId(1), "");
  // An end of 0 is how a caller recognises that there is no data.
  EXPECT_EQ(q.DataWindow().to.tv_sec, 0);
  int calls = 0;
  q.L_each_slice_for_interval(CVeltTimeWindow(0, 5000), [&](int32_t, const std::string&) { ++calls; });
  EXPECT_EQ(calls, 0);
  // SQLite by default creates a database that it is asked to open and cannot find, so the absence
  // of the file is checked after all the reads.
  EXPECT_NE(access(catalog.c_str(), F_OK), 0);

  // SQLite takes a file of zero bytes for a valid database without tables. Without the skip, the
  // query would fail on the missing SLICES table instead of giving no data.
  veltor::test::WriteFile(catalog, "");
  EXPECT_EQ(q.SlicesForInterval(CVeltTimeWindow(0, 5000)), Slices{});
  EXPECT_TRUE(log.Has("Proc_Cursor skipping empty file : " + catalog));
}

TEST_F(QueryBaseTest, StatementFailuresBecomeOneErrorText) {
  const CCounterQuery q = Query(0, request);
  const auto none = [](sqlite3x::sqlite3_cursor&) {};
  // Four different causes: an unknown table, the same on the in-memory copy, an empty callback,
  // and a file that is no database (the XML configuration). Callers get the same exception type
  // and opening words for each.
  for (const auto& run : std::vector<std::function<void()>>{
           [&] { q.Proc_Cursor(catalog, "SELECT nothing FROM NOWHERE;", none); },
           [&] { q.Proc_Cursor_Copy(catalog, "SELECT nothing FROM NOWHERE;", none); },
           [&] { q.Proc_Cursor(catalog, "SELECT ID FROM SLICES;", {}); },
           [&] { q.Proc_Cursor(hub.config, "SELECT 1;", none); },
       }) {
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // text is left open.
    EXPECT_EQ(ThrownText<std::domain_error>(run).rfind("Error in proc cursor , check qs-xxx log ", 0), 0u);
  }
  EXPECT_TRUE(log.Has("Proc_Cursor Error : " + catalog + " cmd SELECT nothing FROM NOWHERE; ex: "));
  EXPECT_TRUE(log.Has("Proc_Cursor_Copy Error : "));
  // Reading never writes: the catalogue file is unchanged by a query.
  const std::string before = veltor::test::ReadFile(catalog);
  q.SlicesForInterval(CVeltTimeWindow(0, 5000));
  EXPECT_EQ(veltor::test::ReadFile(catalog), before);
}

TEST_F(QueryBaseTest, RefusesGuidsThatAreNotInRegistryForm) {
  const CCounterQuery q = Query(0, request);
  // The GUID becomes part of a path, so the whole text has to match: a good GUID with something
  // after it is refused, and so is one without braces.
  for (const std::string guid : {"../../../etc", "{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}/../x",
                                 "4CD742B1-C1CA-4708-BE78-0FCA2EB01A86", ""}) {
    SCOPED_TRACE(guid);
    const std::string text = "Invalid GUID format: " + guid;
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { q.DBFilesForInterval(CVeltTimeWindow(0, 5000), guid); }), text);
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { q.DBFilesForSliceId(1, guid); }), text);
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { q.PersistDBPath(guid); }), text);
  }
  EXPECT_EQ(q.PersistDBPath(kGroup), hub.dbRoot + "/persist/c-4CD742B1-C1CA-4708-BE78-0FCA2EB01A86.SQT");
}

TEST_F(QueryBaseTest, ChoosesTheCoarsestResolutionTheWindowAllows) {
  const CCounterQuery q = Query(0, request);
  const std::vector<SResolution> list = q.LoadResolutions();
  ASSERT_EQ(list.size(), 2u);
  // Sorted by falling threshold, 30 days before 7, so a search from the front meets the coarsest
  // copy first.
  EXPECT_EQ(list[0].ID, 2);
  EXPECT_EQ(list[1].ID, 1);
  EXPECT_TRUE(log.Has("Bucketizer parameters wrong - check id>0 trf and topperSecs > 60"));
  const std::string dir = R("/oper/0/S1/") + kGroupDir + "/layer.0";
  MakeDirs(dir + "/resol.1");
  MakeDirs(dir + "/resol.2");
  // Only resol.1 gets the file; resol.2 stays a bare directory for the first round of cases.
  veltor::test::WriteFile(dir + "/resol.1/0.topi", "");
  constexpr long kDay = 86400;
  struct Case {
    long days;
    std::string path;
    int32_t id;
  };
  // A copy directory without the file read is one still being made: the next coarsest copy, or the data.
  for (const Case& c : std::vector<Case>{{10, dir + "/resol.1", 1}, {40, dir + "/resol.1", 1}, {2, dir, 0}}) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(q.ResolutionPath(CVeltTimeWindow(0, c.days * kDay), dir, list, "0.topi"), std::make_pair(c.path, c.id));
  }
  veltor::test::WriteFile(dir + "/resol.2/0.topi", "");
  EXPECT_EQ(q.ResolutionPath(CVeltTimeWindow(0, 40 * kDay), dir, list, "0.topi"), std::make_pair(dir + "/resol.2", 2));
  // The choice is made per file: neither copy holds this one, so even 40 days fall back to the
  // data.
  EXPECT_EQ(q.ResolutionPath(CVeltTimeWindow(0, 40 * kDay), dir, list, "bfilters.tbl"), std::make_pair(dir, 0));
  EXPECT_EQ(CQueryBase::ResolutionById(2, list).BucketSize, 3600);
  // An unknown id gives no error but a record with -1 in all four fields, which callers have to
  // check for.
  const SResolution none = CQueryBase::ResolutionById(9, list);
  EXPECT_EQ(std::vector<int32_t>({none.ThresholdDays, none.ID, none.BucketSize, none.TopperBucketSize}),
            std::vector<int32_t>(4, -1));
}

TEST_F(QueryBaseTest, MapsProbesToLayersAndFiltersPathsByProbe) {
  // Set before the query is built, since the constructor reads the probes. Layers 1 and 12 share a
  // first digit to catch matching by prefix.
  hub.SetProbes({{"probe0", "0"}, {"probe1", "1"}, {"probe2", "1"}, {"probe12", "12"}});
  VRP::Message filtered;
  filtered.set_source_node("probe1");
  const CCounterQuery q = Query(0, filtered);
  // Probes 1 and 2 share this layer; the first one configured gives the name.
  EXPECT_EQ(q.ProbeForLayer(1), "probe1");
  EXPECT_EQ(q.ProbeForLayer(7), "unknown");
  EXPECT_EQ(q.ProbeOfPath("/x/layer.12/0.flw"), "probe12");
  EXPECT_EQ(CQueryBase::LayerOfPath("/x/layer.12/0.flw"), 12);
  // A path without a layer part cannot be told from one on layer 0.
  EXPECT_EQ(CQueryBase::LayerOfPath("/x/0.flw"), 0);
  for (const auto& [path, match] : std::vector<std::pair<std::string, bool>>{
           {"/db/s/layer.1", true}, {"/db/s/layer.1/0.topi", true}, {"/db/s/layer.10/0.topi", false}}) {
    // The layer number must end where the path part ends: layer.10 is not layer.1.
    EXPECT_EQ(q.PathMatchesProbe("probe1", path), match) << path;
  }
  // No probe means no filter, so even a path without a layer passes, while a probe that is not
  // configured matches nothing.
  EXPECT_TRUE(q.PathMatchesProbe("", "/no/layer/here"));
  EXPECT_FALSE(q.PathMatchesProbe("probe9", "/db/s/layer.1"));
  // Two probes on one layer: that layer's directory is listed once per probe.
  EXPECT_EQ(q.DBFilesForSliceId(3, kGroup).size(), 2u);

  char buf[64];
  EXPECT_STREQ(CQueryBase::FormatId3(buf, sizeof buf, 12, 0, 4096), "12.0.4096");
  EXPECT_STREQ(CQueryBase::FormatId4(buf, sizeof buf, 1, -2, 3, 4), "1.-2.3.4");
  EXPECT_EQ(CQueryBase::MakeDottedId(-1, 2, 3), "-1.2.3");
  EXPECT_EQ(CQueryBase::ParseId3("7.8.9"), (std::array<uint64_t, 3>{7, 8, 9}));
  // Missing parts become 0, so a short id is not reported as an error.
  EXPECT_EQ(CQueryBase::ParseId3("7.8"), (std::array<uint64_t, 3>{7, 8, 0}));
}

TEST_F(QueryBaseTest, AConfigurationWithoutHubPathsOrWithABadLayerFailsTheQuery) {
  hub.SetProbes({{"probe0", "zero"}});
  // The text is that of std::stoi, passed on unchanged from the constructor.
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { Query(0, request); }), "stoi");
  // Clears the bad layer first, so that the next failure can come only from the missing root. An
  // empty value counts as a missing node.
  hub.SetProbes({});
  hub.Set("App/TrafficDBRoot", "");
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { Query(0, request); }),
            "Node not found: /ZYDASurgeConfig/App/TrafficDBRoot");
}
