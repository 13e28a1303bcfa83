/*
 * Drives alert groups from the outside: configuration rows go into a TrafDBRig, records go in
 * through Execute, and the results are read where they come out. Those places are the syslog sink,
 * the publisher socket, the flush sink and the feedback queue of counter records. The sinks are
 * drained by reading, so a check sees what came since the previous one. The tests follow a group's
 * life from loading its row through routing, subscription and flush to monitors, a flush that
 * fails halfway and the disk check.
 */
#include "engine/alerts/AlertGroup.h"

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"
#include "engine/EngineGlobals.h"
#include "engine/alerts/AlertGroupKind.h"
#include "engine/alerts/AlertSyslog.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/tests/support/ConfigDb.h"
#include "engine/metering/tests/support/PubSink.h"
#include "engine/metering/tests/support/TrafDBRig.h"

namespace {

using veltor::test::LogCapture;
using veltor::test::TrafDBRig;
using C = FLUSHER::Message;

const char* const kIdsText = "{9AFD8C08-07EB-47E0-BF05-28B4A7AE8DC9}";
const GUID kIds = MiscUtils::ParseGUIDString(kIdsText);
const GUID kThreshold = MiscUtils::ParseGUIDString(CXAlertGroup::kThresholdGroup);
const GUID kFlowTracker = MiscUtils::ParseGUIDString(CXAlertGroup::kFlowTrackerGroup);
const GUID kDisk = MiscUtils::ParseGUIDString(CXAlertGroup::kDiskGroup);
const GUID kOther = MiscUtils::ParseGUIDString("{12345678-0000-0000-0000-000000000001}");

// Records come from the NewPMS builders, so they must go back through FreePMS and not through
// delete.
struct PMSFree {
  void operator()(PMS_BASE* r) const { FreePMS(r); }
};
using Rec = std::unique_ptr<PMS_BASE, PMSFree>;

// The commit values 20 and 3 are fixed here and checked by the load test. The texts are pasted
// into the SQL unescaped, so they must not contain a single quote.
std::string AlertRow(int id, const std::string& guid, const std::string& name, const std::string& syslogWord,
                     const std::string& status = "Active") {
  return "INSERT INTO VELTOR_ALERT_GROUPS (id, AlertGUID, AlertClassGUID, Name, Description, CommitSecs, "
         "CommitHiWater, SendToSyslog, RowStatus) VALUES (" + std::to_string(id) + ", '" + guid + "', '', '" + name +
         "', 'd', 20, 3, '" + syslogWord + "', '" + status + "');\n";
}

// The syslog copies written while the object lives.
struct SyslogCopies {
  SyslogCopies() {
    veltor::alerts::SetSyslogSink([this](int p, const std::string& t) { copies.emplace_back(p, t); });
  }
  // The sink's lambda holds this object's address, so it is replaced by an empty one before copies
  // is destroyed.
  ~SyslogCopies() { veltor::alerts::SetSyslogSink({}); }
  std::vector<std::pair<int, std::string>> copies;
};

// Addresses and ports are hexadecimal key texts: p-0050 is port 80 and p-C350 is port 50000. The
// record is owned through its head, the address that FreePMS takes.
Rec Ids(const char* sa = "0A.00.00.01", const char* da = "C0.A8.00.02") {
  PMS_ALERT_UPDATE* r = NewPMS_ALERT_UPDATE();
  r->group = kIds;
  r->alert_time = CVeltTime(1000, 7);
  strcpy(r->src_addr, sa);
  strcpy(r->src_port, "p-0050");
  strcpy(r->dst_addr, da);
  strcpy(r->dst_port, "p-C350");
  r->ip_proto = 6;
  strcpy(r->sig_id, "sid-1");
  strcpy(r->details, "bad");
  r->priority = 2;
  return Rec(&r->head);
}

// With the default text, the item made from this record prints as 1000,0,,,,,7,ALARM,1,crossed:
// the time, four empty endpoint fields, the id, the status, the priority and the text.
Rec Tca(const GUID& g, const char* text = "crossed") {
  const timeval t{1000, 0};
  return Rec(NewPMS_AL_TCA(&t, &g, 7, 1, "ALARM", text));
}

class AlertGroups : public ::testing::Test {
 protected:
  // These two names show up in the expected results: the syslog copies start with probe7:context0,
  // and the flush messages carry probe7 as probe id.
  void SetUp() override {
    g_strProbeID = "probe7";
    g_strContextName = "context0";
  }
  std::unique_ptr<TrafDBRig> Rig(const std::string& rows, const std::string& id = "0", const std::string& xml = "") {
    // The callback adds the alert group kind to the database, so that the rows are loaded as alert
    // groups. The empty item factory leaves counter threshold alerts out of these tests.
    auto rig = std::make_unique<TrafDBRig>(rows, id, CTrafficStatsEngine::ItemTCAFactory{}, xml, [](CXTrafDB& db) {
      db.AddGroupKind(EGroupKind::Alert, MakeAlertGroupKind());
    });
    EXPECT_TRUE(rig->initialised);
    return rig;
  }
  // Callers ask only for GUIDs that their own rows have loaded, since the result is a reference.
  CXAlertGroup& Group(TrafDBRig& rig, const GUID& g) {
    CXAlertGroup* group = rig.trafdb->FindAlertGroup(g);
    EXPECT_NE(group, nullptr);
    return *group;
  }
  veltor::test::TempDir logDir;
};

// Four rows give three groups, because the Disabled one is skipped. The syslog words cover a valid
// one, one in the wrong case and EMERG, whose priority is 0.
TEST_F(AlertGroups, LoadActiveRowsWithTheirSyslogPriority) {
  SyslogCopies syslogCopies;
  LogCapture log(logDir / "log");
  auto rig = Rig(AlertRow(1, kIdsText, "IDS", "ALERT") + AlertRow(2, CXAlertGroup::kThresholdGroup, "TCA", "warning") +
                 AlertRow(3, CXAlertGroup::kDiskGroup, "Disk", "EMERG") +
                 AlertRow(4, CXAlertGroup::kFlowTrackerGroup, "Off", "DEBUG", "Disabled"));
  std::vector<CXAlertGroup*> groups;
  rig->trafdb->ListAlertGroups(groups);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(Group(*rig, kIds).SyslogLevel(), LOG_ALERT);
  EXPECT_EQ(Group(*rig, kIds).CommitSecs(), 20u);
  EXPECT_EQ(Group(*rig, kIds).CommitHiWater(), 3u);
  // The match is case-sensitive: "warning" is no known word, so the level is -1 and the log names
  // the word.
  EXPECT_EQ(Group(*rig, kThreshold).SyslogLevel(), -1);
  EXPECT_EQ(Group(*rig, kDisk).SyslogLevel(), 0);
  // Of the three loaded groups only IDS announces itself to syslog: the level of TCA is -1 and
  // that of Disk is 0.
  EXPECT_EQ(syslogCopies.copies, (std::vector<std::pair<int, std::string>>{{LOG_ALERT, "Logging all IDS alerts"}}));
  EXPECT_TRUE(log.Has("Sending all IDS alerts to syslog also"));
  EXPECT_TRUE(log.Has("Skipping User Disabled Alert Group name=Off guid=" + std::string(CXAlertGroup::kFlowTrackerGroup)));
  EXPECT_TRUE(log.Has("SendToSyslog \"warning\""));
  EXPECT_FALSE(log.Has("SendToSyslog \"EMERG\""));
  EXPECT_TRUE(log.Has("XTRFDB:0 Successfully Loaded Alert Groups from config DB"));
  for (CXAlertGroup* g : groups) EXPECT_EQ(g->AlertsName(), "ALERTS") << g->Name;

  // DISABLED and EMERG both map to 0, so the number alone cannot tell them apart. An unknown or
  // empty word gives -1.
  const std::pair<const char*, int> words[] = {{"DISABLED", 0}, {"EMERG", 0},  {"ALERT", 1},  {"CRIT", 2},
                                               {"ERR", 3},      {"WARNING", 4}, {"NOTICE", 5}, {"INFO", 6},
                                               {"DEBUG", 7},    {"Info", -1},   {"", -1}};
  for (const auto& [word, priority] : words) EXPECT_EQ(CXAlertGroup::SyslogPriority(word), priority) << word;
}

// The first row is valid, yet the second one fails the whole load: a bad GUID is not skipped as a
// disabled row is. The rig is built directly because Rig expects the load to succeed.
TEST_F(AlertGroups, ARowWithoutARegistryFormGuidFailsTheLoad) {
  LogCapture log(logDir / "log");
  TrafDBRig rig(AlertRow(1, kIdsText, "IDS", "") + AlertRow(2, "{not-a-guid}", "Bad", ""), "0",
                CTrafficStatsEngine::ItemTCAFactory{}, "",
                [](CXTrafDB& db) { db.AddGroupKind(EGroupKind::Alert, MakeAlertGroupKind()); });
  EXPECT_FALSE(rig.initialised);
  EXPECT_TRUE(log.Has("Error loading alert groups from config DB"));
  EXPECT_FALSE(log.Has("Successfully Loaded Alert Groups from config DB"));
}

TEST_F(AlertGroups, RecordsReachTheirGroupByGuidWithTheirSyslogCopies) {
  SyslogCopies syslogCopies;
  auto rig = Rig(AlertRow(1, kIdsText, "IDS", "ERR") + AlertRow(2, CXAlertGroup::kThresholdGroup, "TCA", "INFO") +
                 AlertRow(3, CXAlertGroup::kFlowTrackerGroup, "Flows", "INFO") +
                 AlertRow(4, "{12345678-0000-0000-0000-000000000001}", "Other", "NOTICE"));
  // Drops the announcements written while the groups were loading, so that the list below holds
  // record copies only.
  syslogCopies.copies.clear();
  // The IDS record names its group in its own field, not in the header.
  Rec ids = Ids();
  // The header names another group that does exist, so routing by the header would show up as a
  // copy under Other and a wrong pending count.
  ids->guid = kOther;
  EXPECT_TRUE(rig->trafdb->Execute(ids.get()));
  EXPECT_TRUE(rig->trafdb->Execute(Tca(kThreshold).get()));
  EXPECT_TRUE(rig->trafdb->Execute(Tca(kFlowTracker).get()));
  EXPECT_TRUE(rig->trafdb->Execute(Tca(kOther).get()));
  const timeval t{1000, 0};
  EXPECT_TRUE(rig->trafdb->Execute(
      Rec(NewPMS_ALERT_UPDATE_BL(&t, &kOther, 5, "06A:0A.00.00.01:p-0050_0A.00.00.02:p-0051", "bl-1", "listed")).get()));
  // The common tail of the threshold copies: the empty fields between the commas are the source
  // and destination addresses and ports, which such a record does not have.
  const std::string tca = ",,,,,7,ALARM,1,crossed";
  // The prefix of a threshold record depends on the group it goes to: the threshold and
  // flow-tracker groups have their own, while Other gets the plain "Alert:". The BL record's copy
  // starts with the name from the group's row, and its key text is split into the four endpoint
  // fields.
  EXPECT_EQ(syslogCopies.copies,
            (std::vector<std::pair<int, std::string>>{
                {LOG_ERR, "IDS Alert: probe7:context0:1000,7,0A.00.00.01,p-0050,C0.A8.00.02,p-C350,sid-1,,2,bad"},
                {LOG_INFO, "THRESHOLD CROSSING Alert: probe7:context0:1000,0" + tca},
                {LOG_INFO, "FLOWTRACKER Alert: probe7:context0:1000,0" + tca},
                {LOG_NOTICE, "Alert: probe7:context0:1000,0" + tca},
                {LOG_NOTICE, "Other: probe7:context0:1000,0,0A.00.00.01,p-0050,0A.00.00.02,p-0051,bl-1,,5,listed"}}));
  EXPECT_EQ(Group(*rig, kIds).PendingCount(), 1u);
  // The threshold record and the BL record both went to this group, so it holds two items whatever
  // their type.
  EXPECT_EQ(Group(*rig, kOther).PendingCount(), 2u);

  LogCapture log(logDir / "log");
  // No row loads the disk group here. Execute still returns true, since the type was recognised
  // although the record had nowhere to go.
  EXPECT_TRUE(rig->trafdb->Execute(Tca(kDisk).get()));
  EXPECT_TRUE(rig->trafdb->Execute(Tca(kDisk).get()));
  const std::string text = log.text();
  const std::string warn = "TrafDB UpdateAlert: Alert GUID not found (user disabled?) " + std::string(CXAlertGroup::kDiskGroup);
  // First and last position differ only if the warning occurs at least twice. With no occurrence
  // both are npos, which fails the check too.
  EXPECT_NE(text.find(warn), text.rfind(warn)) << "logged every time";
}

TEST_F(AlertGroups, ASubscriptionGetsTheNewItemsAtTheNextTick) {
  veltor::test::PubSink pub;
  auto rig = Rig(AlertRow(1, CXAlertGroup::kDiskGroup, "Disk", "DISABLED"));
  // Subscribers are served when the metronome record arrives, not when an alert is added.
  auto tick = [&] { rig->trafdb->Execute(Rec(NewPMS_METRONOME(1, 1)).get()); };
  // Sent before anyone subscribes: the pending item must still be part of the first publication.
  rig->trafdb->Execute(Tca(kDisk, "before").get());
  ASSERT_TRUE(rig->trafdb->Execute(Rec(NewPMS_STABBER_ALERT_ADD(&kDisk, pub.context())).get()));
  EXPECT_TRUE(Group(*rig, kDisk).Subscribed());
  tick();
  const std::string head = " PUBLISH /stab/ag/" + std::string(CXAlertGroup::kDiskGroup) + "/channel ";
  EXPECT_EQ(pub.Next(), head + "1000,0,,,,,7,ALARM,1,before|");
  // Items that arrive between two ticks share one publication, in order of arrival and each closed
  // by a bar.
  for (const char* t : {"a", "b", "c"}) rig->trafdb->Execute(Tca(kDisk, t).get());
  tick();
  EXPECT_EQ(pub.Next(), head + "1000,0,,,,,7,ALARM,1,a|1000,0,,,,,7,ALARM,1,b|1000,0,,,,,7,ALARM,1,c|");
  // Nothing is new at these two ticks, so they must publish nothing.
  tick();
  tick();
  // A last item and tick mark the end: nothing came in between.
  rig->trafdb->Execute(Tca(kDisk, "d").get());
  tick();
  EXPECT_EQ(pub.Next(), head + "1000,0,,,,,7,ALARM,1,d|");

  // After a flush the count starts again from the first item.
  rig->trafdb->GlobalFlush({1060, 0});
  rig->sink.Collect();
  rig->trafdb->Execute(Tca(kDisk, "e").get());
  tick();
  EXPECT_EQ(pub.Next(), head + "1000,0,,,,,7,ALARM,1,e|");

  // A subscription ends either by the DEL record for its group or by the CLEAR_ALL record that
  // names none. After both, item f must not be published.
  for (bool clearAll : {false, true}) {
    rig->trafdb->Execute(Rec(NewPMS_STABBER_ALERT_ADD(&kDisk, pub.context())).get());
    rig->trafdb->Execute(Rec(clearAll ? NewPMS_STABBER_CLEAR_ALL() : NewPMS_STABBER_ALERT_DEL(&kDisk, nullptr)).get());
    EXPECT_FALSE(Group(*rig, kDisk).Subscribed());
    rig->trafdb->Execute(Tca(kDisk, "f").get());
    tick();
  }
  EXPECT_TRUE(pub.Empty());
  // The publisher is released through a static member, apart from the rig, and while pub, whose
  // context the subscriptions used, still exists.
  IFlushable::ReleasePublisher();
}

// Monitors of the tests: an answer for the flush filter, a count of the items seen, and a failure on demand.
struct Monitor : IAlertMonitor {
  // failAt is the zero-based number of the OnFlush call that throws; the default of -1 is never
  // reached, as the count starts at 0. The count lives in the test and can be shared by several
  // monitors.
  Monitor(bool pass, int* flushed, int failAt = -1) : pass(pass), flushed(flushed), failAt(failAt) {}
  bool FlushFilter(CXAlertItem&) override { return pass; }
  void OnFlush(CXAlertItem&) override {
    // The count goes up even on the call that throws, so a monitor fails once and lets the
    // repeated flush through.
    if ((*flushed)++ == failAt) throw std::runtime_error("send failed");
  }
  bool pass;
  int* flushed;
  int failAt;
};
// Overrides nothing, so it shows what the interface's own default answers do.
struct DefaultMonitor : IAlertMonitor {};

// The alert commands among the messages (the edge table's follow them).
std::vector<int> Commands(const std::vector<FLUSHER::Message>& msgs) {
  std::vector<int> out;
  // The range test relies on ALERT_FLUSH lying between BEGIN_ALERT_FLUSH and END_ALERT_FLUSH in
  // the message enumeration.
  for (int c : veltor::test::Commands(msgs))
    if (c >= C::BEGIN_ALERT_FLUSH && c <= C::END_ALERT_FLUSH) out.push_back(c);
  return out;
}

// Counter records the flush posted, as "group|key|meter".
std::vector<std::string> Posted(TrafDBRig& rig) {
  std::vector<std::string> out;
  PMS_BASE* rec = nullptr;
  // Popping empties the queue and makes the caller the owner of each record, hence FreePMS. A
  // second call returns only what was posted after the first. The cast expects nothing but counter
  // updates in the queue.
  while (rig.feedback.try_pop(rec)) {
    auto* r = reinterpret_cast<PMS_COUNTER_GROUP_UPDATE_STAT*>(rec);
    out.push_back(GUIDToString(rec->guid) + "|" + r->key + "|" + std::to_string(r->meter));
    FreePMS(rec);
  }
  return out;
}

TEST_F(AlertGroups, TheFlushSendsEveryItemBetweenBeginAndEndAndPostsItsEndpoints) {
  auto rig = Rig(AlertRow(1, kIdsText, "IDS", "DISABLED") + AlertRow(2, CXAlertGroup::kThresholdGroup, "TCA", "DISABLED"));
  rig->trafdb->Execute(Ids().get());
  // A threshold record put into the IDS group gives one item with a flow and one without in the
  // same flush.
  rig->trafdb->Execute(Tca(kIds).get());
  CXAlertGroup& ids = Group(*rig, kIds);
  // Flushing the group itself keeps the messages of the database's other groups out of the sink.
  ASSERT_TRUE(ids.GlobalFlush({1060, 0}));
  const auto msgs = rig->sink.Collect();
  EXPECT_EQ(Commands(msgs), (std::vector<int>{C::BEGIN_ALERT_FLUSH, C::ALERT_FLUSH, C::ALERT_FLUSH, C::END_ALERT_FLUSH}));
  EXPECT_EQ(msgs[0].begin_alert_flush().guid(), kIdsText);
  EXPECT_EQ(msgs[0].begin_alert_flush().timestamp(), 1060);
  EXPECT_EQ(msgs[0].begin_alert_flush().name(), "IDS");
  EXPECT_EQ(msgs[0].probe_id(), "probe7");
  EXPECT_EQ(msgs[1].alert_flush().dispatch_message_1(), "bad");
  // A threshold item has no signature, so its alert id 7 travels in the sig_id field as text.
  EXPECT_EQ(msgs[2].alert_flush().sig_id(), "7");
  EXPECT_EQ(msgs[3].end_alert_flush().guid(), kIdsText);
  EXPECT_EQ(msgs[3].end_alert_flush().name(), "IDS");
  EXPECT_EQ(ids.PendingCount(), 0u);
  // The item's edges follow: host and application vertices both ways.
  int edges = 0;
  // Edge messages are recognised by a command number above END_ALERT_FLUSH. Their exact number is
  // left open; there must be at least one.
  for (const FLUSHER::Message& m : msgs) edges += m.command() > C::END_ALERT_FLUSH;
  EXPECT_GT(edges, 0);
  // Only the item with a flow posts its endpoints: neither address is in a home network.
  EXPECT_EQ(Posted(*rig), (std::vector<std::string>{"{00AA77BB-0063-11A5-8380-FEBDBABBDBEA}|0A.00.00.01|5",
                                                    "{00AA77BB-0063-11A5-8380-FEBDBABBDBEA}|C0.A8.00.02|12"}));
  // An empty group still brackets its flush.
  ASSERT_TRUE(Group(*rig, kThreshold).GlobalFlush({1060, 0}));
  EXPECT_EQ(Commands(rig->sink.Collect()), (std::vector<int>{C::BEGIN_ALERT_FLUSH, C::END_ALERT_FLUSH}));
}

// One approving monitor is enough: the answers false and true send both items, a lone false sends
// none, and a monitor without a filter of its own lets both pass. Items held back are dropped as
// well and do not wait for the next flush.
TEST_F(AlertGroups, MonitorsFilterWhatIsSentAndTheItemsGoEitherWay) {
  struct Case {
    std::vector<bool> answers;  // one monitor per answer; none: a monitor without a filter
    size_t sent;
  } cases[] = {{{false, true}, 2}, {{false}, 0}, {{}, 2}};
  for (const Case& c : cases) {
    auto rig = Rig(AlertRow(1, kIdsText, "IDS", "DISABLED"));
    CXAlertGroup& g = Group(*rig, kIds);
    int flushed = 0;
    if (c.answers.empty()) g.InstallLuaMonitor(std::make_unique<DefaultMonitor>());
    for (bool a : c.answers) g.InstallLuaMonitor(std::make_unique<Monitor>(a, &flushed));
    rig->trafdb->Execute(Ids().get());
    rig->trafdb->Execute(Tca(kIds).get());
    g.GlobalFlush({1060, 0});
    const auto cmds = Commands(rig->sink.Collect());
    EXPECT_EQ(static_cast<size_t>(std::count(cmds.begin(), cmds.end(), C::ALERT_FLUSH)), c.sent);
    EXPECT_EQ(g.PendingCount(), 0u);
    // The path names no script of this test: the call just has to return normally.
    rig->trafdb->UninstallLuaMonitors("/no/such/script.lua");
  }
}

TEST_F(AlertGroups, AFlushThatFailsOnTheWayKeepsItsItemsForTheNextOne) {
  auto rig = Rig(AlertRow(1, kIdsText, "IDS", "DISABLED"));
  CXAlertGroup& g = Group(*rig, kIds);
  int flushed = 0;
  // With failAt 1 the first item's OnFlush passes as call 0 and the second item's throws as call
  // 1.
  g.InstallLuaMonitor(std::make_unique<Monitor>(true, &flushed, 1));
  rig->trafdb->Execute(Ids("0A.00.00.01", "0A.00.00.02").get());
  rig->trafdb->Execute(Ids("0A.00.00.03", "0A.00.00.04").get());
  EXPECT_THROW(g.GlobalFlush({1060, 0}), std::runtime_error);
  // The exception leaves the flush without an END message, and the second item's message was not
  // sent before the throw.
  EXPECT_EQ(Commands(rig->sink.Collect()), (std::vector<int>{C::BEGIN_ALERT_FLUSH, C::ALERT_FLUSH}));
  // Both items stay pending, including the one already sent: items are let go only when the whole
  // flush succeeds.
  EXPECT_EQ(g.PendingCount(), 2u);
  EXPECT_EQ(Posted(*rig).size(), 2u);  // the first item's endpoints

  // The count stands at 2 after the throw, so calls 2 and 3 pass. The first item is sent a second
  // time, as a receiver sees it when a flush is repeated.
  ASSERT_TRUE(g.GlobalFlush({1120, 0}));
  const auto msgs = rig->sink.Collect();
  EXPECT_EQ(Commands(msgs), (std::vector<int>{C::BEGIN_ALERT_FLUSH, C::ALERT_FLUSH, C::ALERT_FLUSH, C::END_ALERT_FLUSH}));
  EXPECT_EQ(msgs[1].alert_flush().source_ip(), "0A.00.00.01");
  EXPECT_EQ(msgs[2].alert_flush().source_ip(), "0A.00.00.03");
  // The first item's endpoints are not posted twice.
  EXPECT_EQ(Posted(*rig), (std::vector<std::string>{"{00AA77BB-0063-11A5-8380-FEBDBABBDBEA}|0A.00.00.03|5",
                                                    "{00AA77BB-0063-11A5-8380-FEBDBABBDBEA}|0A.00.00.04|12"}));
  EXPECT_EQ(g.PendingCount(), 0u);
}

// The call to tail drops the header line of df. The result is -1, with fs left unchanged, when the
// line does not hold a source and a percentage. The width of 511 leaves room for the terminator in
// source.
int DfPercent(const std::string& dir, std::string* fs) {
  const std::string out = veltor::test::CommandOutput("df --output=source,pcent '" + dir + "' | tail -1");
  char source[512];
  int pct = -1;
  if (sscanf(out.c_str(), "%511s %d%%", source, &pct) != 2) return -1;
  *fs = source;
  return pct;
}

TEST_F(AlertGroups, TheDiskCheckReadsWhatDfPrintsAndRaisesOnlyAboveTheRedMark) {
  veltor::test::TempDir dir;
  // Other writers may move the use between the two readings: they agree within a few tries.
  std::string fs;
  CXAlertGroup::DiskUsage usage;
  int pct = -1;
  // Ends as soon as a valid percentage and the file system name agree in both readings, or after
  // 20 tries; the checks below then report the difference.
  for (int i = 0; i < 20 && (pct < 0 || usage.percent != pct || usage.fileSystem != fs); ++i) {
    pct = DfPercent(dir.path(), &fs);
    usage = CXAlertGroup::QueryDiskUsage(dir.path());
  }
  EXPECT_EQ(usage.percent, pct);
  EXPECT_EQ(usage.fileSystem, fs);
  // A root that is no path reaches no shell: nothing to read, no alert.
  const std::string marker = dir / "ran";
  // A shell would run the part after the semicolon and create the marker file. The query that
  // fails reads as 0 percent.
  EXPECT_EQ(CXAlertGroup::QueryDiskUsage("/nonexistent; touch " + marker).percent, 0);
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  // The later readings may differ from pct by one. From 3 percent up, a reading one lower is 2 and
  // still above the red mark of 1.
  if (pct < 3) GTEST_SKIP() << "the scratch file system is nearly empty";

  struct Case {
    std::string id;
    int redMark;
    std::vector<int64_t> raisingFlushes;  // of the first 62
  } cases[] = {{"0", 1, {1, 61}}, {"0", 100, {}}, {"0", 0, {}}, {"1", 1, {}}};
  for (const Case& c : cases) {
    auto rig = Rig(AlertRow(1, CXAlertGroup::kDiskGroup, "Disk", "DISABLED"), c.id,
                   "<App><UsageRedMark>" + std::to_string(c.redMark) + "</UsageRedMark></App>");
    CXAlertGroup& g = Group(*rig, kDisk);
    std::vector<int64_t> raising;
    for (int i = 0; i < 62; ++i) {
      g.GlobalFlush({1060 + 60L * i, 0});
      for (const FLUSHER::Message& m : rig->sink.Collect()) {
        if (m.command() != C::ALERT_FLUSH) continue;
        // Read after GlobalFlush has returned, so the first flush counts as 1.
        raising.push_back(g.FlushCount);
        EXPECT_EQ(m.alert_flush().classification(), "DISK-SPACE-CRITICAL");
        int used = -1;
        const std::string text = m.alert_flush().dispatch_message_1();
        ASSERT_EQ(sscanf(text.c_str(), "Disk usage is %d%%", &used), 1) << text;
        // The disk use can move between flushes, so the number is parsed and allowed to be one
        // off. The full text is then rebuilt from the parsed number and compared exactly.
        EXPECT_NEAR(used, pct, 1);
        EXPECT_EQ(text, "Disk usage is " + std::to_string(used) + "% over red line 1%  Filesystem:" + fs +
                            " DBRoot:" + rig->dir.path());
      }
    }
    EXPECT_EQ(raising, c.raisingFlushes) << "engine " << c.id << " red mark " << c.redMark;
  }
}

TEST_F(AlertGroups, WithoutADatabaseRootTheDiskCheckIsSkippedWithAnError) {
  auto rig = Rig(AlertRow(1, CXAlertGroup::kDiskGroup, "Disk", "DISABLED"), "0",
                 "<App><UsageRedMark>1</UsageRedMark></App>");
  // Rewriting the file after the load takes the database root away from a group that is already
  // running, so the flush has to meet the changed settings.
  veltor::test::WriteFile(rig->configFile, "<ZYDASurgeConfig><App><UsageRedMark>1</UsageRedMark></App></ZYDASurgeConfig>");
  LogCapture log(logDir / "log");
  EXPECT_TRUE(Group(*rig, kDisk).GlobalFlush({1060, 0}));
  // The skipped check does not fail the flush: it is still bracketed by BEGIN and END and reports
  // success.
  EXPECT_EQ(Commands(rig->sink.Collect()), (std::vector<int>{C::BEGIN_ALERT_FLUSH, C::END_ALERT_FLUSH}));
  EXPECT_TRUE(log.Has("disk-space check skipped: no database root"));
}

}  // namespace
