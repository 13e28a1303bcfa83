// Alert-input scripts: the table step_alert returns, read key by key into an alert record (defaults, length
// limits, the address and port keys), the errors that give no alert, and the scripts of a context polled by
// the alert pipe's update stage through the loader.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"
#include "engine/capture/AlertInput.h"
#include "engine/capture/LuaAlertFilter.h"
#include "engine/messaging/PMSBuilders.h"

namespace {

using veltor::test::WriteFile;

// Written in the braced upper-case form that GUIDToString returns, because the tests compare it
// with that function's result as plain text.
constexpr const char* kGroup = "{7E570059-00A1-4000-8000-000000000001}";

// A script whose step_alert returns `result` (Lua text) on every call.
std::string AlertScript(const std::string& result) {
  // The text is pasted in as the whole function body, so it has to be complete Lua statements,
  // such as "return nil" or "error('x')", and not a bare expression.
  return "VeltorPlugin = { id = { name = 'alerts' }, inputfilter = { step_alert = function() " + result +
         " end } }\n";
}

struct Polled {
  // Owns the polled record. FreePMS takes the record's head, so the deleter passes that member's
  // address, and passes null on for a null record instead of forming an address from it.
  std::unique_ptr<PMS_ALERT_UPDATE, void (*)(PMS_ALERT_UPDATE*)> rec{nullptr, [](PMS_ALERT_UPDATE* r) {
                                                                         FreePMS(r ? &r->head : nullptr);
                                                                       }};
  std::string log;
};

// Writes a one-function script, loads it, polls it once and hands back the record with the log
// text. Callers read the record after the filter and the script's directory are gone, so nothing
// in it may point into either.
Polled PollOnce(const std::string& result) {
  veltor::test::TempDir dir;
  const std::string script = dir / "alerts.lua";
  WriteFile(script, AlertScript(result));
  Polled polled;
  // Capturing starts before the filter is built, so messages from loading the script land in the
  // same text as those from polling it.
  veltor::test::LogCapture log(dir / "log");
  {
    CLuaSurrogateAlertFilter filter(script, "");
    filter.AttachSite(nullptr);
    polled.rec.reset(filter.StepAlert());
  }
  // Read after the inner block has destroyed the filter, so the text also holds whatever was
  // logged up to then.
  polled.log = log.text();
  return polled;
}

TEST(LuaAlertInput, EveryKeyOfTheTableReachesTheRecord) {
  // Several values are picked to show a conversion or a limit: seconds with a fraction, a
  // 20-character SigIDKey, a 300-character label, ports given as strings and a fractional
  // priority.
  const std::string full = std::string("return { AlertGroupGUID = '") + kGroup +
                           "', TimestampSecs = 1766000000.7, TimestampUsecs = 250, SigIDKey = 'sid-0123456789abcdef',"
                           " SigIDLabel = '" + std::string(300, 'L') + "', SensorID = 4, ProtocolFamily = 2,"
                           " SourceIP = '192.168.1.20', SourcePort = '443', DestIP = '10.0.0.1', DestPort = '51000',"
                           " Protocol = 6, SigGenerator = 3, SigRev = 7, ClassificationKey = 'cid-12',"
                           " Priority = 2.9, EventID = 77, AcknowledgeFlag = 1, AlertDetails = 'details',"
                           " AlertStatus = 'RESOLVED', MitreTacticID = 'TA0001', MitreTechniqueID = 'T1190',"
                           " MitreSubTechniqueID = 'T1190.001' }";
  const Polled polled = PollOnce(full);
  ASSERT_NE(polled.rec, nullptr) << polled.log;
  const PMS_ALERT_UPDATE& a = *polled.rec;
  // The script supplies a single GUID, and it is expected both as the record's own GUID and as its
  // group.
  EXPECT_EQ(GUIDToString(a.head.guid), kGroup);
  EXPECT_EQ(GUIDToString(a.group), kGroup);
  // The .7 of 1766000000.7 is cut off and does not carry into the microseconds, which come from
  // TimestampUsecs alone.
  EXPECT_EQ(a.head.tv.tv_sec, 1766000000);
  EXPECT_EQ(a.alert_time.tv_sec, 1766000000);
  EXPECT_EQ(a.alert_time.tv_usec, 250);
  EXPECT_STREQ(a.sig_id, "sid-0123456789a");  // 15 characters kept
  EXPECT_EQ(std::string(a.sig_label), std::string(255, 'L'));
  EXPECT_STREQ(a.src_addr, "C0.A8.01.14");
  // A port key is "p-" and four hex digits: 443 is 0x01BB, and 51000 below is 0xC738.
  EXPECT_STREQ(a.src_port, "p-01BB");
  EXPECT_STREQ(a.dst_addr, "0A.00.00.01");
  EXPECT_STREQ(a.dst_port, "p-C738");
  EXPECT_EQ(a.ip_proto, 6u);
  EXPECT_EQ(a.sig_gen, 3u);
  EXPECT_EQ(a.sig_rev, 7u);
  EXPECT_STREQ(a.classification, "cid-12");
  // 2.9 is truncated, not rounded to 3.
  EXPECT_EQ(a.priority, 2);
  EXPECT_EQ(a.event_id, 77u);
  EXPECT_EQ(a.acknowledged, 1u);
  EXPECT_STREQ(a.details, "details");
  EXPECT_STREQ(a.status, "RESOLVED");
  EXPECT_STREQ(a.mitre_tactic, "TA0001");
  EXPECT_STREQ(a.mitre_technique, "T1190");
  EXPECT_STREQ(a.mitre_subtechnique, "T1190.001");
}

// Some defaults are not empty or zero: a missing classification, priority or status gets a value
// of its own, and missing addresses and ports become well-formed all-zero keys.
TEST(LuaAlertInput, DefaultsFillWhatTheTableLeavesOut) {
  const Polled polled = PollOnce(std::string("return { AlertGroupGUID = '") + kGroup +
                                 "', TimestampSecs = 5, SigIDKey = 'k', SourceIP = '10.1.2.3' }");
  ASSERT_NE(polled.rec, nullptr) << polled.log;
  const PMS_ALERT_UPDATE& a = *polled.rec;
  EXPECT_STREQ(a.src_addr, "0A.01.02.03");
  EXPECT_STREQ(a.dst_addr, "00.00.00.00");
  EXPECT_STREQ(a.src_port, "p-0000");
  EXPECT_STREQ(a.dst_port, "p-0000");
  EXPECT_EQ(a.alert_time.tv_usec, 0);
  EXPECT_STREQ(a.sig_label, "");
  EXPECT_STREQ(a.classification, "cid-xx");
  EXPECT_EQ(a.priority, 1);
  EXPECT_STREQ(a.status, "ALARM");
  EXPECT_EQ(a.ip_proto, 0u);
  EXPECT_STREQ(a.mitre_tactic, "");
}

TEST(LuaAlertInput, ResultsThatGiveNoAlert) {
  // Ends in a comma with the table still open, so a case that uses it must add the remaining keys
  // and the closing brace.
  const std::string head = std::string("return { AlertGroupGUID = '") + kGroup + "', ";
  const struct {
    std::string result;
    const char* logged;  // null: nothing logged as an error
  } cases[] = {
      {"return nil", nullptr},
      {"return 5", "Expecting a table or a nil return value from step_alert"},
      {head + "SigIDKey = 'k' }", "ERROR in step_alert parameters:  p=missing number field TimestampSecs"},
      {head + "TimestampSecs = 1, SigIDKey = 'k', SourceIP = 'nowhere' }", "ERROR in step_alert parameters: "},
      {head + "TimestampSecs = 1, SigIDKey = 'k', Priority = 'high' }", "Expecting a number named [Priority]"},
      {"return { AlertGroupGUID = 'not a guid', TimestampSecs = 1, SigIDKey = 'k' }", "ERROR in step_alert parameters: "},
      {"error('no alert source')", "no alert source"},
  };
  for (const auto& c : cases) {
    const Polled polled = PollOnce(c.result);
    // The record is null in all the cases, so the log is what tells a script with nothing to
    // report from one that failed.
    EXPECT_EQ(polled.rec, nullptr) << c.result;
    if (c.logged == nullptr)
      EXPECT_EQ(polled.log.find("ERROR"), std::string::npos) << polled.log;
    else
      EXPECT_NE(polled.log.find(c.logged), std::string::npos) << c.result << "\n" << polled.log;
  }
}

TEST(LuaAlertInput, OnlyScriptsWithAStepAlertFunctionAreLoaded) {
  veltor::test::TempDir dir;
  const std::string script = dir / "other.lua";
  // The three texts fail differently: a function under another name, a step_alert that is a
  // number, and no inputfilter table. The constructor refuses them all with the same text, before
  // any poll.
  for (const char* text : {"VeltorPlugin = { id = { name = 'x' }, inputfilter = { step = function() end } }",
                           "VeltorPlugin = { id = { name = 'x' }, inputfilter = { step_alert = 5 } }",
                           "VeltorPlugin = { id = { name = 'x' } }"}) {
    WriteFile(script, text);
    EXPECT_EQ(veltor::test::ThrownText<std::invalid_argument>([&] { CLuaSurrogateAlertFilter filter(script, ""); }),
              "Not a AlertFilter LuaSurrogate")
        << text;
  }
}

// Two scripts in the context's directory, one with three alerts and one with none: the update stage polls
// them in rounds until a round gives nothing, so the token carries the three alerts after the raw ones.
TEST(LuaAlertInput, TheUpdateStagePollsTheContextsScriptsUntilARoundGivesNothing) {
  veltor::test::TempDir dir;
  // This path is config/lua below the DBRoot written into the configuration, which is where the
  // loader looks; scripts put elsewhere would not be counted below.
  const std::string lua = dir / "db/config/lua";
  veltor::test::CommandOutput("mkdir -p '" + lua + "' '" + (dir / "plugins") + "'");
  const std::string config = dir / "veltorProbeConfig.xml";
  WriteFile(config, "<ZYDASurgeConfig><App><DBRoot>" + (dir / "db") + "</DBRoot><PluginsLibDirectory>" +
                        (dir / "plugins") + "</PluginsLibDirectory></App></ZYDASurgeConfig>\n");
  // The local "left" outlives the calls and is lowered before the table is built, so the polls
  // give sid-2 at second 102, sid-1 at 101, sid-0 at 100, then nil.
  WriteFile(lua + "/three.lua",
            "local left = 3\nVeltorPlugin = { id = { name = 'three' }, inputfilter = { step_alert = function()\n"
            "  if left == 0 then return nil end\n  left = left - 1\n"
            "  return { AlertGroupGUID = '" + std::string(kGroup) + "', TimestampSecs = 100 + left,"
            " SigIDKey = 'sid-' .. left }\nend } }\n");
  WriteFile(lua + "/none.lua", AlertScript("calls = (calls or 0) + 1 return nil"));
  // This set is loaded to check that both scripts are accepted and is not polled here; the stage
  // below obtains its filters through the loader it is given.
  auto filters = veltor::alertpipe::LoadLuaAlertInputFilters(config);
  ASSERT_EQ(filters.size(), 2u);
  veltor::alertpipe::CFilterGAU gau(config, [](const std::string& file) {
    return veltor::alertpipe::LoadLuaAlertInputFilters(file);
  });
  veltor::alertpipe::CAlertToken token;
  ASSERT_EQ(gau(&token), &token);
  std::vector<std::string> keys;
  for (PMS_BASE* rec : token.outputs) {
    // The outputs are read as base records, so the type is checked before the cast. The key is
    // copied into a string first, because the record is freed on the next line.
    if (rec->msgtype == PM_ALERT_UPDATE) keys.push_back(reinterpret_cast<PMS_ALERT_UPDATE*>(rec)->sig_id);
    FreePMS(rec);
  }
  // Rounds one to three bring one alert each although none.lua gives nil every time, so a single
  // empty script must not stop the polling; the fourth round is empty and ends it.
  EXPECT_EQ(keys, (std::vector<std::string>{"sid-2", "sid-1", "sid-0"}));
}

}  // namespace
