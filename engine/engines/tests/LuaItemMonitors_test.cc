// The monitor scripts of flows, alerts, resources, full-text documents and flow trackers, driven through
// their operations on items the tests make, beside a real traffic database.
#include "engine/engines/LuaMonitors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"
#include "engine/alerts/AlertItem.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/tests/support/ConfigDb.h"
#include "engine/metering/tests/support/TrafDBRig.h"
#include "engine/sessions/FTSGroup.h"
#include "engine/sessions/ResourceGroup.h"
#include "engine/sessions/SessItem.h"

namespace {

using veltor::test::LogCapture;
using veltor::test::TrafDBRig;
using veltor::test::WriteFile;

const char* const kFlow = "06A:0A.00.00.01:p-1F90_0A.00.00.02:p-0050";
const char* const kGroup = "{AAAA0001-0000-0000-0000-000000000001}";

struct Rig {
  Rig() : db(veltor::test::CounterGroupRow(kGroup, "G") + veltor::test::CounterVarsRows(kGroup, "22")), log(db.dir / "engine.log") {}
  // Each call overwrites the same m.lua, so a monitor should have gone through DiscoverCap before
  // the next one is made, as the tests do. It is also why the log lines of different monitors
  // share the prefix [m.lua].
  std::string Script(const std::string& text) {
    const std::string path = db.dir / "m.lua";
    WriteFile(path, text);
    return path;
  }
  // T is a monitor class built from a script path, an engine and a traffic database. It gets plain
  // pointers into db, so the result must not outlive the Rig; the tests declare r first for that
  // reason.
  template <class T>
  std::unique_ptr<T> Make(const std::string& text) {
    return std::make_unique<T>(Script(text), db.engine.get(), db.trafdb.get());
  }
  bool Has(const std::string& piece) const { return log.Has(piece); }
  TrafDBRig db;
  LogCapture log;
};

// The kind is the table name that a monitor class looks for, and the body is pasted in as Lua
// fields without escaping.
std::string Plugin(const std::string& kind, const std::string& body) {
  return "VeltorPlugin = { id = { name = 'm' }, " + kind + " = { " + body + " } }";
}

// The same policy has to be given to Create and to each Update of an item, so a test builds it
// once and keeps it while its flows are in use.
CBucketChainPolicy FlowMeters() {
  CBucketChainPolicy p;
  p.Clear();
  for (int i = 0; i < 8; ++i) p.SetType(i, static_cast<int>(VT_COUNTER));
  p.AddLevel(60, -1, "TRFS");
  return p;
}

TEST(LuaItemMonitors, SessionMonitorSeesFlowsAndFiltersTheirFlush) {
  Rig r;
  // The filter has three outcomes, and the flows made below reach one each: 50 bytes returns
  // false, 500 returns true, and 5000 raises an error.
  auto m = r.Make<CLuaSurrogateSGFM>(Plugin("sg_monitor", R"(
      onnewflow = function(e, f) T.loginfo('new ' .. f:key() .. ' ' .. f:az_bytes()) end,
      onterminate = function(e, f) f:add_tag('ended') end,
      flushfilter = function(e, f)
        if f:az_bytes() > 1000 then error('too big') end
        return f:az_bytes() >= 100
      end,
      onendflush = function(e) T.loginfo('end') end)"));
  ASSERT_TRUE(m->DiscoverCap());
  // The script names no session_guid, so the monitor falls back to this default group.
  EXPECT_EQ(GUIDToString(m->GetMonitorGroupGUID()), "{99A78737-4B41-4387-8F31-8077DB917336}");
  m->AttachSite(r.db.engine.get());
  EXPECT_TRUE(m->HasFlushFilter());

  const CBucketChainPolicy defs = FlowMeters();
  // Items come from Create and must go back through Destroy, so the pointers carry that function
  // as their deleter.
  std::unique_ptr<CXSessItem, void (*)(CXSessItem*)> small(CXSessItem::Create(defs, kFlow), CXSessItem::Destroy),
      big(CXSessItem::Create(defs, kFlow), CXSessItem::Destroy), huge(CXSessItem::Create(defs, kFlow), CXSessItem::Destroy);
  const int meter = 0;
  // The first element spells out std::pair and so fixes the type for the others. The L suffixes
  // matter because the address of bytes is passed to Update along with a count of 1.
  for (auto [item, bytes] : {std::pair{small.get(), 50L}, {big.get(), 500L}, {huge.get(), 5000L}})
    item->Update(defs, &meter, &bytes, 1, timeval{1000, 0});
  m->OnNewFlow(*big);
  EXPECT_TRUE(r.Has(std::string("[m.lua] new ") + kFlow + " 500"));
  m->OnTerminate(*small);
  char tags[CXSessItem::kAuxKeysBuffer];
  // The tag added by onterminate is read back from the item itself, so the script worked on the
  // caller's object.
  EXPECT_STREQ(small->GetAuxKeys(tags, 2), "ended");
  EXPECT_FALSE(m->FlushFilter(*small));
  EXPECT_TRUE(m->FlushFilter(*big));
  EXPECT_TRUE(m->FlushFilter(*huge));  // a failing filter sends
  // The second failing call brings the count to 2. The failures are summed up in one line that the
  // test looks for after OnEndFlush.
  EXPECT_TRUE(m->FlushFilter(*huge));
  m->OnEndFlush();
  EXPECT_TRUE(r.Has("[m.lua] end"));
  EXPECT_TRUE(r.Has("Error c=flushfilter f=" + r.db.dir.path() + "/m.lua failed 2 times in this flush"));

  auto other = r.Make<CLuaSurrogateSGFM>(Plugin("sg_monitor", "session_guid = 'not a guid'"));
  // A malformed GUID is logged but does not fail discovery; the monitor keeps the default group.
  EXPECT_TRUE(other->DiscoverCap());
  EXPECT_TRUE(r.Has("Invalid guid format"));
  EXPECT_EQ(GUIDToString(other->GetMonitorGroupGUID()), "{99A78737-4B41-4387-8F31-8077DB917336}");
}

TEST(LuaItemMonitors, AlertMonitorNeedsItsGroupAndGetsItsResultsAtTheFlush) {
  Rig r;
  // A callback alone is not enough: an alert monitor must also say which groups it wants, by GUID,
  // name or pattern.
  auto bare = r.Make<CLuaSurrogateAlert>(Plugin("alert_monitor", "onnewalert = function(e, a) end"));
  EXPECT_FALSE(bare->DiscoverCap());
  EXPECT_TRUE(r.Has("alert_monitor requires alert_guid, alert_name_match, or alert_name_regex"));

  // The priority changes within the OnNewAlert call, from 2 to 3. The task is only scheduled
  // there: onexecute turns "SIG" into "SIG!", and onresult gets that text at a later flush.
  auto m = r.Make<CLuaSurrogateAlert>(Plugin("alert_monitor", R"(alert_guid = '{03AC6B72-FDB7-44C0-9B8C-7A1975C1C5BA}',
      onnewalert = function(e, a)
        a:set_priority(a:priority() + 1)
        T.async:schedule{ data = a:sigid(), onexecute = function(d) return d .. '!' end,
                          onresult = function(e, d, r) T.loginfo('result ' .. r) end }
      end,
      flushfilter = function(e, a) return 7 end)"));
  ASSERT_TRUE(m->DiscoverCap());
  m->AttachSite(r.db.engine.get());
  CXAlertItem alert;
  alert.sigid = "SIG";
  alert.priority = 2;
  m->OnNewAlert(alert);
  EXPECT_EQ(alert.priority, 3);
  // The task's result comes back when the group next flushes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The task may not have finished at the first flush, so OnBeginFlush is repeated until its
  // result is logged. The steady clock limits the wait to ten seconds whatever happens to the wall
  // clock.
  while (!r.Has("[m.lua] result SIG!") && std::chrono::steady_clock::now() < deadline) {
    m->OnBeginFlush(1060);
    std::this_thread::yield();
  }
  // The loop can also end at the deadline, so the result is checked once more.
  EXPECT_TRUE(r.Has("[m.lua] result SIG!"));
  // The filter returned 7, which is not a boolean. Like a filter that raises an error, this sends
  // the alert, and a log line says why.
  EXPECT_TRUE(m->FlushFilter(alert));
  EXPECT_TRUE(r.Has("lua_pcall : Error calling flushfilter - expecting boolean return value (true/false)  f="));
}

TEST(LuaItemMonitors, ResourceAndDocumentMonitorsReadAndRewriteTheirItems) {
  Rig r;
  const IID group = MiscUtils::ParseGUIDString(kGroup);
  const timeval t{1700000000, 5};
  // The temporary monitor lives only to the end of this statement; the log keeps its message for
  // the next check.
  EXPECT_FALSE(r.Make<CLuaSurrogateResource>(Plugin("resource_monitor", ""))->DiscoverCap());
  EXPECT_TRUE(r.Has("Expecting a string named [resource_guid]"));

  auto res = r.Make<CLuaSurrogateResource>(Plugin("resource_monitor", std::string("resource_guid = '") + kGroup + R"(',
      onnewresource = function(e, x) x:set_uri(x:uri() .. '?seen') x:set_label('L') T.loginfo(x:flow():key()) end)"));
  ASSERT_TRUE(res->DiscoverCap());
  res->AttachSite(r.db.engine.get());
  PMS_BASE* rec = NewPMS_RGUPD(&group, &t, kFlow, "/index.html", "");
  CXResourceItem item(reinterpret_cast<const PMS_RESOURCE_GROUP_UPDATE*>(rec));
  // The record is freed before the monitor runs, so the item must hold its own copies of the flow
  // key and the URI. The document below is treated the same way.
  FreePMS(rec);
  res->OnNewItem(item);
  EXPECT_EQ(item.URI(), "/index.html?seen");
  EXPECT_EQ(item.Label(), "L");
  EXPECT_TRUE(r.Has(std::string("[m.lua] ") + kFlow));

  // timestamp() returns seconds and microseconds as two values, and the script logs just the
  // seconds.
  auto fts = r.Make<CLuaSurrogateFTS>(Plugin("fts_monitor", std::string("fts_guid = '") + kGroup + R"(',
      onnewfts = function(e, d) local s, u = d:timestamp() T.loginfo('doc ' .. d:text() .. ' ' .. s .. ' ' .. d:session_key():key()) end)"));
  ASSERT_TRUE(fts->DiscoverCap());
  fts->AttachSite(r.db.engine.get());
  rec = NewPMS_FTS_UPDATE(&group, &t, kFlow, "attrs", "hello text");
  CXFTSItem doc(reinterpret_cast<const PMS_FTS_UPDATE*>(rec));
  FreePMS(rec);
  fts->OnNewItem(doc);
  EXPECT_TRUE(r.Has(std::string("[m.lua] doc hello text 1700000000 ") + kFlow));
}

TEST(LuaItemMonitors, FlowTrackerMetricIsAWholeNumberOrZero) {
  Rig r;
  EXPECT_FALSE(r.Make<CLuaSurrogateFTrack>(Plugin("flowtracker", "control = {}"))->DiscoverCap());
  EXPECT_TRUE(r.Has("check failed for expected field (function) getmetric"));
  // A missing control table passes discovery and is caught only by Attach, while a missing
  // getmetric already fails in DiscoverCap.
  auto noControl = r.Make<CLuaSurrogateFTrack>(Plugin("flowtracker", "getmetric = function(e, f) return 1 end"));
  ASSERT_TRUE(noControl->DiscoverCap());
  EXPECT_FALSE(noControl->Attach());

  const CBucketChainPolicy defs = FlowMeters();
  // The flow is never updated, so each metric depends on the script's return value alone.
  std::unique_ptr<CXSessItem, void (*)(CXSessItem*)> flow(CXSessItem::Create(defs, kFlow), CXSessItem::Destroy);
  // The result is cut toward zero, so 7.9 gives 7 and -7.9 gives -7, and 1e12 is held at
  // 2147483647, the largest signed 32-bit number. Not-a-number, a string, nil and a raised error
  // each give 0.
  const struct {
    const char* result;
    double metric;
  } cases[] = {{"7.9", 7}, {"-7.9", -7}, {"1e12", 2147483647}, {"0/0", 0}, {"'x'", 0}, {"nil", 0}, {"error('broke')", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    // The case text is pasted after return as a Lua expression, so each case gets its own script
    // and a new monitor.
    auto m = r.Make<CLuaSurrogateFTrack>(
        Plugin("flowtracker", std::string("control = {}, getmetric = function(e, f) return ") + c.result + " end"));
    ASSERT_TRUE(m->DiscoverCap());
    ASSERT_TRUE(m->Attach());
    EXPECT_EQ(m->GetMetric(flow.get()), c.metric);
  }
}

}  // namespace
