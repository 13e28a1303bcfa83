/*
 * Runs resource and full-text records through a traffic database built from config rows and checks
 * what its groups keep, log and send. Each test makes a rig, feeds it records with Execute,
 * flushes one group at 1060 s and reads the messages from the rig's sink. A flush takes the
 * group's items with it, so successive flushes in a test act as successive slices, while the
 * full-text groups' memory of sent contents lasts across them. Test monitors record or steer the
 * calls that scripts would get. Log captures must exist before the step whose lines they check.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"
#include "engine/EngineGlobals.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/tests/support/TrafDBRig.h"
#include "engine/sessions/ContentGroupKinds.h"
#include "engine/sessions/FTSGroup.h"
#include "engine/sessions/ResourceGroup.h"
#include "idl/FlusherFraming.h"
#include "sdk/VeltorHash.h"

namespace {

using veltor::test::LogCapture;
using veltor::test::TrafDBRig;
using C = FLUSHER::Message;

// The text form is kept beside the parsed GUID because the config rows need it and the flush
// messages are compared with it.
const char* const kUrisText = "{4EF9DEB9-4332-4867-A667-6A30C5900E9E}";
const char* const kDocsText = "{28217924-E7A5-4523-993C-44B52758D5A8}";
const GUID kUris = MiscUtils::ParseGUIDString(kUrisText);
const GUID kDocs = MiscUtils::ParseGUIDString(kDocsText);
// No config row has this GUID, so it stands for a group that does not exist.
const GUID kOther = MiscUtils::ParseGUIDString("{12345678-0000-0000-0000-000000000001}");
const char* const kKeyA = "06A:0A.00.00.01:p-C350_C0.A8.00.02:p-0050";

// Records from the NewPMS builders are released with FreePMS, not delete. Execute only borrows
// them, so a temporary Rec may be passed with get() and is freed at the end of the statement.
struct PMSFree {
  void operator()(PMS_BASE* r) const { FreePMS(r); }
};
using Rec = std::unique_ptr<PMS_BASE, PMSFree>;

// The time can be set because the limit on miss warnings runs on record time; the other tests
// leave it at 1000, which tells it apart from the flush time of 1060.
Rec Resource(const GUID& g, const char* uri, const char* label = "", long sec = 1000, const char* key = kKeyA) {
  const timeval t{sec, 5};
  return Rec(NewPMS_RGUPD(&g, &t, key, uri, label));
}

Rec Doc(const GUID& g, const char* attributes, const char* content, const char* key = kKeyA) {
  const timeval t{1000, 5};
  return Rec(NewPMS_FTS_UPDATE(&g, &t, key, attributes, content));
}

// Three rows: an active resource group, a disabled one that must not be loaded, and a full-text
// group whose status is in capitals, so that both spellings are covered.
std::string Rows(const std::string& status = "Active") {
  return std::string("INSERT INTO VELTOR_RESOURCE_GROUPS VALUES (1, '") + kUrisText + "', 'URIs', 'd', '" + status +
         "');\nINSERT INTO VELTOR_RESOURCE_GROUPS VALUES (2, '{00000000-0000-0000-0000-000000000002}', 'Off', 'd', "
         "'Disabled');\nINSERT INTO VELTOR_FTS_GROUPS VALUES (1, '" + kDocsText + "', 'Headers', 'd', 'ACTIVE');\n";
}

// Monitors of the tests: a flush-filter answer (none: the default, as a script without flushfilter), a
// label they set on every new and every flushed item, and the calls they saw.
struct ResourceMonitor : IResourceMonitor {
  // An answer of -1 leaves the decision to the interface's own FlushFilter, 0 rejects and 1
  // passes.
  ResourceMonitor(std::vector<std::string>* calls, std::string name, int answer = -1)
      : calls(calls), name(std::move(name)), answer(answer) {}
  void OnNewItem(CXResourceItem& item) override { calls->push_back(name + ":new:" + item.URI()); }
  bool FlushFilter(CXResourceItem& item) override {
    calls->push_back(name + ":filter:" + item.URI());
    return answer < 0 ? IResourceMonitor::FlushFilter(item) : answer == 1;
  }
  void OnFlush(CXResourceItem& item) override {
    calls->push_back(name + ":flush:" + item.URI());
    // The label is changed in the flush callback, so seeing it in a message proves that the
    // callback runs before the item is written out.
    if (!relabel.empty()) item.SetLabel(relabel);
  }
  // Uninstalling goes by this match, so in these tests the name plays the part of the script's
  // path.
  bool IsSameSource(const std::string& path) const override { return path == name; }
  std::vector<std::string>* calls;
  std::string name;
  int answer;
  std::string relabel;
};

// pass is read at each flush, so a test can change the answer of a monitor already installed.
// IsSameSource is not overridden here.
struct FTSMonitor : IFTSMonitor {
  explicit FTSMonitor(bool pass) : pass(pass) {}
  bool FlushFilter(CXFTSItem&) override { return pass; }
  bool pass;
};

class ContentGroups : public ::testing::Test {
 protected:
  // The probe ID is a global that the flush messages carry, so it is set before each test.
  void SetUp() override { g_strProbeID = "probe7"; }
  // Both kinds are registered in the callback, which gives the database the means to build groups
  // from the resource and full-text rows. The XML carries extra tuning settings.
  std::unique_ptr<TrafDBRig> Rig(const std::string& rows, const std::string& xml = "") {
    auto rig = std::make_unique<TrafDBRig>(rows, "0", CTrafficStatsEngine::ItemTCAFactory{}, xml, [](CXTrafDB& db) {
      db.AddGroupKind(EGroupKind::Resource, MakeResourceGroupKind());
      db.AddGroupKind(EGroupKind::FTS, MakeFTSGroupKind());
    });
    EXPECT_TRUE(rig->initialised);
    return rig;
  }
  // The messages of one group's flush at 1060 s.
  std::vector<C> Flush(TrafDBRig& rig, IFlushable& group) {
    // Collect takes the messages out of the sink, so each call returns those of its own flush
    // only.
    group.GlobalFlush({1060, 0});
    return rig.sink.Collect();
  }
  veltor::test::TempDir logDir;
};

TEST_F(ContentGroups, LoadActiveRowsAndTakeTheirRecords) {
  LogCapture log(logDir / "log");
  auto rig = Rig(Rows());
  // One group, not two: the disabled row is left out.
  ASSERT_EQ(rig->trafdb->Groups(EGroupKind::Resource).size(), 1u);
  CXResourceGroup* uris = rig->trafdb->FindResourceGroup(kUris);
  CXFTSGroup* docs = rig->trafdb->FindFTSGroup(kDocs);
  ASSERT_NE(uris, nullptr);
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(uris->Name, "URIs");
  EXPECT_EQ(uris->GuidText, kUrisText);
  EXPECT_EQ(docs->Name, "Headers");
  EXPECT_TRUE(log.Has("Successfully Loaded Resource Group from config DB : URIs"));
  EXPECT_TRUE(log.Has("Successfully Loaded FTS groups from config DB count=1"));
  // No MaxSliceItems is configured here, so the built-in bound applies.
  EXPECT_EQ(uris->SliceLimit(), SliceBound::kDefault);

  EXPECT_TRUE(rig->trafdb->Execute(Resource(kUris, "GET a /").get()));
  EXPECT_TRUE(rig->trafdb->Execute(Doc(kDocs, "at", "content").get()));
  EXPECT_EQ(uris->Items().size(), 1u);
  EXPECT_EQ(docs->Items().size(), 1u);

  // An unknown resource GUID is logged at most once per 30 s of record time; an unknown FTS GUID not at all.
  const std::pair<long, bool> times[] = {{2000, true}, {2030, false}, {2031, true}, {2040, false}, {2062, true}};
  // 2000 is logged; 2030 is only 30 s later and is not; 2031 is 31 s later, is logged and restarts
  // the count. 2040 is then 9 s after it, and 2062 is 31 s after it.
  for (auto [sec, logged] : times) {
    // A new capture for each step keeps a line of an earlier step from satisfying the check.
    LogCapture miss(logDir / ("miss" + std::to_string(sec)));
    rig->trafdb->Execute(Resource(kOther, "x", "", sec).get());
    rig->trafdb->Execute(Doc(kOther, "a", "b").get());
    EXPECT_EQ(miss.Has("TrafDB UpdateResource: Resource  GUID not found (user disabled?) "
                       "{12345678-0000-0000-0000-000000000001}"),
              logged)
        << sec;
    EXPECT_FALSE(miss.Has("FTS")) << sec;
  }
}

TEST_F(ContentGroups, AResourceFlushSendsItsItemsInKeyFormBetweenBeginAndEnd) {
  auto rig = Rig(Rows());
  CXResourceGroup& g = *rig->trafdb->FindResourceGroup(kUris);
  // Even an empty group sends its begin and end, so a flush always gives at least two messages and
  // the counts below are items plus two.
  std::vector<C> empty = Flush(*rig, g);
  ASSERT_EQ(veltor::test::Commands(empty), (std::vector<int>{C::BEGIN_RESOURCE_FLUSH, C::END_RESOURCE_FLUSH}));
  EXPECT_EQ(empty[0].probe_id(), "probe7");
  EXPECT_EQ(empty[0].begin_resource_flush().guid(), kUrisText);
  EXPECT_EQ(empty[0].begin_resource_flush().timestamp(), 1060);
  EXPECT_EQ(empty[0].begin_resource_flush().name(), "URIs");
  EXPECT_EQ(empty[1].end_resource_flush().name(), "URIs");

  rig->trafdb->Execute(Resource(kUris, "GET a /1", "HTTP/1.1 200 OK text/html usec:10").get());
  rig->trafdb->Execute(Resource(kUris, "GET a /2").get());
  const std::vector<C> msgs = Flush(*rig, g);
  ASSERT_EQ(msgs.size(), 4u);
  const FLUSHER::ResourceFlush& r = msgs[1].resource_flush();
  // An item carries its record's time, 1000, while the begin message carries the flush time, 1060.
  EXPECT_EQ(r.timestamp(), 1000);
  // The endpoints go out as they stand in the key; the readable forms are for scripts and have a
  // test of their own.
  EXPECT_EQ(r.source_ip(), "0A.00.00.01");
  EXPECT_EQ(r.source_port(), "p-C350");
  EXPECT_EQ(r.dest_ip(), "C0.A8.00.02");
  EXPECT_EQ(r.dest_port(), "p-0050");
  EXPECT_EQ(r.resource_uri(), "GET a /1");
  EXPECT_EQ(r.user_label(), "HTTP/1.1 200 OK text/html usec:10");
  EXPECT_EQ(msgs[2].resource_flush().resource_uri(), "GET a /2");
  EXPECT_TRUE(msgs[2].resource_flush().has_user_label()) << "every field is set, empty texts too";
  EXPECT_TRUE(g.Items().empty());
  EXPECT_EQ(Flush(*rig, g).size(), 2u) << "nothing survives a flush";

  // A URI longer than an envelope is cut, so the group's flush cannot fail on it for ever.
  const std::string huge(40000, 'u');
  rig->trafdb->Execute(Resource(kUris, huge.c_str(), "label").get());
  const std::vector<C> cut = Flush(*rig, g);
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_LE(cut[1].ByteSizeLong(), FLUSHER::kMaxMessageBytes);
  // The label arrives whole, so it is the URI that gives way.
  EXPECT_EQ(cut[1].resource_flush().user_label(), "label");
}

TEST_F(ContentGroups, ResourceMonitorsFilterTogetherAndRelabel) {
  struct Case {
    std::vector<int> answers;  // -1: no flushfilter
    bool sent;
  } cases[] = {{{}, true}, {{-1, 0}, true}, {{0, 1}, true}, {{0, 0}, false}};
  // An item is dropped only if there are monitors and all of them reject it. One that passes is
  // enough, and one without a filter passes by default, so {-1, 0} is sent.
  for (const Case& c : cases) {
    auto rig = Rig(Rows());
    CXResourceGroup& g = *rig->trafdb->FindResourceGroup(kUris);
    std::vector<std::string> calls;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      auto m = std::make_unique<ResourceMonitor>(&calls, "m" + std::to_string(i), c.answers[i]);
      // Only the first monitor relabels, so the label in the message can be traced to it.
      if (i == 0) m->relabel = "set by m0";
      rig->trafdb->InstallResourceMonitor(kUris, std::move(m));
    }
    rig->trafdb->Execute(Resource(kUris, "u", "old").get());
    const std::vector<C> msgs = Flush(*rig, g);
    ASSERT_EQ(msgs.size(), c.sent ? 3u : 2u);
    if (c.answers.size() == 2) {
      // The order matters: both see the new item on Execute, then both filters are asked, then
      // both get the flush. m1's filter is expected even after m0 has passed the item, so stopping
      // at the first pass would fail here.
      std::vector<std::string> expected = {"m0:new:u", "m1:new:u", "m0:filter:u", "m1:filter:u"};
      if (c.sent) expected.insert(expected.end(), {"m0:flush:u", "m1:flush:u"});
      EXPECT_EQ(calls, expected);
      if (c.sent) {
        EXPECT_EQ(msgs[1].resource_flush().user_label(), "set by m0");
      }
    }
    EXPECT_TRUE(g.Items().empty()) << "a rejected item is not kept";
  }

  // Uninstall by script name: an unknown one removes nothing and says nothing.
  auto rig = Rig(Rows());
  CXResourceGroup& g = *rig->trafdb->FindResourceGroup(kUris);
  std::vector<std::string> calls;
  LogCapture log(logDir / "log");
  rig->trafdb->InstallResourceMonitor(kUris, std::make_unique<ResourceMonitor>(&calls, "a.lua"));
  rig->trafdb->InstallResourceMonitor(kUris, std::make_unique<ResourceMonitor>(&calls, "b.lua"));
  // Has no group to go to, so it is dropped and the size logged stays at 2.
  rig->trafdb->InstallResourceMonitor(kOther, std::make_unique<ResourceMonitor>(&calls, "c.lua"));
  EXPECT_TRUE(log.Has("LUA-RESOURCE  : INSTALL  URIs size=2"));
  rig->trafdb->UninstallLuaMonitors("none.lua");
  EXPECT_EQ(g.MonitorCount(), 2u);
  EXPECT_FALSE(log.Has("UNINSTALL"));
  // Only the monitor whose source matches goes; b.lua stays, hence a count of 1.
  rig->trafdb->UninstallLuaMonitors("a.lua");
  EXPECT_EQ(g.MonitorCount(), 1u);
  EXPECT_TRUE(log.Has(" RG  : UNINSTALL  URIsf =a.lua"));
}

TEST_F(ContentGroups, ResourceItemsGiveScriptsReadableEndpoints) {
  auto rig = Rig(Rows());
  CXResourceGroup& g = *rig->trafdb->FindResourceGroup(kUris);
  // An IPv4 key, an IPv6 key and an empty one. In the second, hex 0016 is 22 and 01BB is 443, and
  // the address is shortened to its :: form. An empty key must give empty texts.
  struct Case {
    const char* key;
    const char* sourceIP;
    const char* sourcePort;
    const char* destIP;
    const char* destPort;
  } cases[] = {
      {kKeyA, "10.0.0.1", "50000", "192.168.0.2", "80"},
      {"06B:20010DB8000000000000000000000001:p-0016_20010DB8000000000000000000000002:p-01BB", "2001:db8::1", "22",
       "2001:db8::2", "443"},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) rig->trafdb->Execute(Resource(kUris, "u", "", 1000, c.key).get());
  // The same URI three times gives three items: records are not merged, and they keep their order
  // of arrival, on which the index below relies.
  ASSERT_EQ(g.Items().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const CXResourceItem& item = *g.Items()[i];
    const Case& c = cases[i];
    EXPECT_EQ(item.SourceIP(), c.sourceIP) << c.key;
    EXPECT_EQ(item.SourcePort(), c.sourcePort) << c.key;
    EXPECT_EQ(item.DestinationIP(), c.destIP) << c.key;
    EXPECT_EQ(item.DestinationPort(), c.destPort) << c.key;
    // Flow gives the key unchanged, unlike the four readable accessors.
    EXPECT_EQ(item.Flow(), c.key);
  }
}

TEST_F(ContentGroups, DocumentsGoInFullOnceThenAsReferences) {
  LogCapture log(logDir / "log");
  auto rig = Rig(Rows());
  CXFTSGroup& g = *rig->trafdb->FindFTSGroup(kDocs);
  EXPECT_EQ(veltor::test::Commands(Flush(*rig, g)), (std::vector<int>{C::BEGIN_FTS_FLUSH, C::END_FTS_FLUSH}));

  // Reference values of MurmurHash2 with the seed, worked out apart from the code.
  rig->trafdb->Execute(Doc(kDocs, "a1", "GET / HTTP/1.1").get());
  // The content equals that of a1, so this becomes a reference although the attributes differ.
  rig->trafdb->Execute(Doc(kDocs, "a2", "GET / HTTP/1.1").get());
  rig->trafdb->Execute(Doc(kDocs, "a3", "").get());
  std::vector<C> msgs = Flush(*rig, g);
  // Three documents plus begin and end; a reference is a message too.
  ASSERT_EQ(msgs.size(), 5u);
  const FLUSHER::FTSFlush& full = msgs[1].fts_flush();
  EXPECT_EQ(full.timestamp(), 1000);
  EXPECT_EQ(full.doc_id(), 3839810722);
  EXPECT_EQ(full.flow_key(), kKeyA);
  EXPECT_EQ(full.attributes(), "a1");
  EXPECT_EQ(full.full_content(), "GET / HTTP/1.1");
  const FLUSHER::FTSFlush& ref = msgs[2].fts_flush();
  EXPECT_EQ(ref.doc_id(), 3839810722);
  // The fields are absent rather than empty, which is how a receiver tells a reference from a full
  // document. The empty document below has its content field set.
  EXPECT_FALSE(ref.has_attributes());
  EXPECT_FALSE(ref.has_full_content());
  EXPECT_EQ(msgs[3].fts_flush().doc_id(), 3845938279) << "empty content";
  EXPECT_TRUE(msgs[3].fts_flush().has_full_content());

  // A later slice: the same content with other attributes is a reference; a rejected item stays out of the
  // set, so its content goes in full once it passes.
  rig->trafdb->Execute(Doc(kDocs, "other", "GET / HTTP/1.1").get());
  rig->trafdb->Execute(Doc(kDocs, "x", "abcd").get());
  auto reject = std::make_unique<FTSMonitor>(false);
  // The group owns the monitor after the move, so this pointer is good only while the monitor
  // stays installed, which it does to the end of the test.
  FTSMonitor* gate = reject.get();
  rig->trafdb->InstallFTSMonitor(kDocs, std::move(reject));
  // Both items are rejected: only begin and end are sent, and the items are gone rather than kept
  // for the next slice.
  ASSERT_EQ(Flush(*rig, g).size(), 2u);
  EXPECT_TRUE(g.Items().empty());
  gate->pass = true;
  rig->trafdb->Execute(Doc(kDocs, "other", "GET / HTTP/1.1").get());
  rig->trafdb->Execute(Doc(kDocs, "x", "abcd").get());
  msgs = Flush(*rig, g);
  ASSERT_EQ(msgs.size(), 4u);
  // The first is a reference in spite of its new attributes, because its content went out in an
  // earlier slice. abcd goes in full, since its rejection left it unremembered.
  EXPECT_FALSE(msgs[1].fts_flush().has_full_content());
  EXPECT_EQ(msgs[2].fts_flush().doc_id(), 3018156981);
  EXPECT_EQ(msgs[2].fts_flush().full_content(), "abcd");

  // Past 65536 remembered contents the set is emptied at the end of the flush.
  EXPECT_EQ(g.SentHashes(), 3u);
  // The loop's 65534 numbers are all new contents. Its last flush comes at i = 64799, which leaves
  // 734 of them pending, with 3 + 64800 = 64803 remembered and nothing cleared yet.
  for (int i = 0; i < 65534; ++i) {
    rig->trafdb->Execute(Doc(kDocs, "", std::to_string(i).c_str()).get());
    if (i % 900 == 899) Flush(*rig, g);  // within the sink's queues
  }
  EXPECT_FALSE(log.Has("Content hash clear"));
  // abcd is known already and adds nothing; the 734 pending numbers bring the set to 64803 + 734 =
  // 65537, one past the bound, and this flush empties it.
  rig->trafdb->Execute(Doc(kDocs, "", "abcd").get());
  Flush(*rig, g);
  EXPECT_TRUE(log.Has("FTS : Content hash clear at size =65537"));
  EXPECT_EQ(g.SentHashes(), 0u);
  rig->trafdb->Execute(Doc(kDocs, "", "abcd").get());
  // With the set empty, a content that was sent before counts as new and goes in full again.
  EXPECT_TRUE(Flush(*rig, g)[1].fts_flush().has_full_content());
  // A document longer than an envelope is cut, keeping its id, so the group's flush cannot fail on it.
  const std::string huge(40000, 'c');
  rig->trafdb->Execute(Doc(kDocs, "at", huge.c_str()).get());
  const std::vector<C> cut = Flush(*rig, g);
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_LE(cut[1].ByteSizeLong(), FLUSHER::kMaxMessageBytes);
  EXPECT_EQ(cut[1].fts_flush().attributes(), "at");
  // The ID is the hash of all 40000 bytes, not of the shortened text in the message.
  EXPECT_EQ(cut[1].fts_flush().doc_id(), veltor::MurmurHash2(huge.data(), huge.size(), CXFTSItem::kHashSeed));
  rig->trafdb->UninstallLuaMonitors("gate.lua");
  // No monitor answers to this name, so the count stays at 1.
  EXPECT_EQ(g.MonitorCount(), 1u);
}

TEST_F(ContentGroups, EachGroupBoundsItsItemsPerSlice) {
  auto rig = Rig(Rows(), "<Tuning><MaxSliceItems>2</MaxSliceItems></Tuning>");
  CXResourceGroup& uris = *rig->trafdb->FindResourceGroup(kUris);
  CXFTSGroup& docs = *rig->trafdb->FindFTSGroup(kDocs);
  EXPECT_EQ(uris.SliceLimit(), 2u);
  // The second round shows that a flush resets both the room for items and the warning, so each
  // slice starts afresh.
  for (int slice = 0; slice < 2; ++slice) {
    LogCapture log(logDir / ("log" + std::to_string(slice)));
    // Five records per group against a bound of 2: the first two are kept and three are dropped,
    // which is the 3 in the warning.
    for (const char* u : {"1", "2", "3", "4", "5"}) {
      rig->trafdb->Execute(Resource(kUris, u).get());
      rig->trafdb->Execute(Doc(kDocs, "", u).get());
    }
    EXPECT_EQ(uris.Items().size(), 2u);
    EXPECT_EQ(docs.Items().size(), 2u);
    const std::vector<C> sent = Flush(*rig, uris);
    ASSERT_EQ(sent.size(), 4u);
    // Index 0 is the begin message, so index 2 is the second item: the earliest items are kept,
    // not the latest.
    EXPECT_EQ(sent[2].resource_flush().resource_uri(), "2");
    // In the second slice these contents are already known and go as references, which still makes
    // two items between begin and end.
    EXPECT_EQ(Flush(*rig, docs).size(), 4u);
    const std::string text = log.text();
    const std::string warn = "3 items past 2 in this slice were dropped (ZYDASurgeConfig/Tuning/MaxSliceItems)";
    EXPECT_TRUE(log.Has("Resource group URIs: " + warn)) << text;
    EXPECT_TRUE(log.Has("FTS group Headers: " + warn)) << text;
    // Six drops in all, three per group, must give two lines and not six.
    size_t lines = 0;
    for (size_t at = text.find("items past"); at != std::string::npos; at = text.find("items past", at + 1)) ++lines;
    EXPECT_EQ(lines, 2u) << "one line per group and slice";
  }
}

}  // namespace
