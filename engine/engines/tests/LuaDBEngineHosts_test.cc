// The back-end script host over a real script directory, and the monitor scripts it installs in a real
// traffic database: counter-group monitors around the group's updates and flushes, engine monitors around
// the global flush.
#include "engine/engines/LuaDBEngineHosts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/ProcUtils.h"
#include "common/tests/support/TestSupport.h"
#include "engine/EngineGlobals.h"
#include "engine/metering/CounterGroup.h"
#include "engine/metering/tests/support/ConfigDb.h"
#include "engine/metering/tests/support/TrafDBRig.h"

namespace {

using veltor::test::CounterGroupRow;
using veltor::test::CounterVarsRows;
using veltor::test::LogCapture;
using veltor::test::TrafDBRig;
using veltor::test::WriteFile;

// The names matter as much as the GUIDs: with case ignored, 'host' occurs in both "Hosts" and
// "Internal Hosts", while 'apps' and '^App' can select only "Apps". The install counts expected
// below follow from that.
const char* const kHosts = "{AAAA0001-0000-0000-0000-000000000001}";
const char* const kInternal = "{AAAA0002-0000-0000-0000-000000000002}";
const char* const kApps = "{BBBB0003-0000-0000-0000-000000000003}";

timeval At(long s) { return {s, 0}; }

struct Rig {
  Rig()
      : db(CounterGroupRow(kHosts, "Hosts") + CounterVarsRows(kHosts, "22", 5, 0) +
           CounterGroupRow(kInternal, "Internal Hosts") + CounterVarsRows(kInternal, "22") +
           CounterGroupRow(kApps, "Apps") + CounterVarsRows(kApps, "22")),
        lua(db.dir / "lua"),
        log(db.dir / "engine.log"),
        host(db.engine.get(), db.trafdb.get()) {
    veltor::test::PinTimeZone("UTC");
    EXPECT_TRUE(db.initialised);
    EXPECT_TRUE(MiscUtils::EnsureDirExists_P(lua));
    // The modes here and in Put are set explicitly so that the process umask cannot decide them; a
    // script file with mode 0666 is refused by the scan.
    chmod(lua.c_str(), 0755);
    // Whatever the set-up queued is dropped, so that the number a test later gets from
    // DrainFeedback covers its own records.
    db.DiscardFeedback();
  }
  // Writes a script below the script directory, creating the parents of a path such as
  // s1/s2/deep.lua, and returns the full path, the form that the host's log lines quote. Nothing
  // is loaded until the test calls Reload.
  std::string Put(const std::string& relative, const std::string& text) {
    const std::string path = lua + "/" + relative;
    MiscUtils::EnsureDirExists_P(veltor::utils::proc::Dirname(path));
    WriteFile(path, text);
    chmod(path.c_str(), 0644);
    return path;
  }
  // Monitors of the script file alive now: installed less deleted.
  int Live(const std::string& path) const {
    // An install line carries the full path, and the space after it keeps one path from matching a
    // longer one. A deletion line carries only the file name, so two loaded scripts of the same
    // name in different directories would share their deletions. After cg.lua is reloaded once, 4
    // installs less 2 deletions give 2.
    return Count("LUAHOST: cg_monitor install " + path + " ") -
           Count("[LUA_SURROGATE] " + veltor::utils::proc::Basename(path) + " deleting surrogate object");
  }
  void Meter(const char* guid, const char* key, long bytes, long packets, long t) {
    const int meters[] = {0, 1};
    const long values[] = {bytes, packets};
    // The two arrays run in parallel, so the 2 must stay equal to the length of both.
    db.trafdb->UpdateCounter(MiscUtils::ParseGUIDString(guid), key, meters, values, 2, At(t));
  }
  // The CG_FLUSH rows of one group in what the sink received: key -> values.
  static std::map<std::string, std::vector<int64_t>> Buckets(const std::vector<FLUSHER::Message>& msgs,
                                                             const std::string& guid) {
    std::map<std::string, std::vector<int64_t>> out;
    // Rows are assigned to a group by their place in the stream: a begin message with the wanted
    // GUID turns the flag on, and one with another GUID turns it off.
    bool inGroup = false;
    for (const auto& m : msgs) {
      if (m.command() == FLUSHER::Message::BEGIN_CG_FLUSH) inGroup = m.begin_cg_flush().guid() == guid;
      // This assigns, so when a key comes in several rows the last one wins.
      if (m.command() == FLUSHER::Message::CG_FLUSH && inGroup)
        out[m.cg_flush().key()] = std::vector<int64_t>(m.cg_flush().values().begin(), m.cg_flush().values().end());
    }
    return out;
  }
  // The log lines holding `piece`; a piece ending in "\n" must end its line.
  int Count(std::string piece) const {
    // Anchoring to the line end matters where a longer value would also match: "=5,1\n" does not
    // accept a line ending in "=5,1,7".
    const bool atEnd = !piece.empty() && piece.back() == '\n';
    if (atEnd) piece.pop_back();
    int n = 0;
    for (const std::string& line : veltor::test::LogMessages(log.text())) {
      // The rightmost occurrence is the only one that can end the line, so a search from the left
      // could miss an anchored match. A line counts once however often it holds the piece.
      const size_t at = line.rfind(piece);
      if (at != std::string::npos && (!atEnd || at + piece.size() == line.size())) ++n;
    }
    return n;
  }

  // Declaration order is construction order: lua and log take their paths from db.dir, and host
  // takes its pointers from db. Destruction runs the other way, so host goes while the engine and
  // the traffic database still exist.
  TrafDBRig db;
  std::string lua;
  LogCapture log;
  CLuaDBEngineHosts host;
};

// The members are pasted in unescaped, so the caller supplies valid Lua table fields with their
// commas.
std::string CG(const std::string& members) {
  return "VeltorPlugin = { id = { name = 'm' }, cg_monitor = { " + members + " } }";
}

// The log is not cleared between steps, so each Count is a running total since the Rig was made.
// Moving or adding a Reload changes the numbers expected after it.
TEST(LuaDBEngineHosts, ScansTheDirectoryAndFollowsItsFiles) {
  Rig r;
  const std::string cg = r.Put("cg.lua", CG("counter_name_match = 'host'"));
  // Two kinds of monitor in one file still make one script entry. The alert half names a GUID that
  // only a counter group has in this database.
  const std::string both = r.Put("both.lua", "VeltorPlugin = { id = { name = 'b' }, cg_monitor = { counter_guid = '" +
                                                  std::string(kApps) + "' }, alert_monitor = { alert_guid = '" +
                                                  kApps + "' } }");
  const std::string none = r.Put("none.lua", CG("counter_guid = '{00000000-0000-0000-0000-00000000FFFF}'"));
  // A bad pattern does not stop the load: the test expects the loading line, then a probe error,
  // then the same "matched 0" line that none.lua gets.
  const std::string badre = r.Put("badre.lua", CG("counter_name_regex = '[unclosed'"));
  // The bare word in a Lua comment is enough for the file to be loaded and kept as an entry;
  // module.lua, which lacks the word, gets no entry.
  const std::string comment = r.Put("comment.lua", "-- mentions VeltorPlugin, declares nothing");
  // Two directory levels down is still scanned, the third is not. The pattern is given as a
  // function here, and the text it returns serves as the regular expression.
  const std::string deep = r.Put("s1/s2/deep.lua", CG("counter_name_regex = function() return '^App' end"));
  const std::string tooDeep = r.Put("s1/s2/s3/deep.lua", CG("counter_name_match = 'apps'"));
  const std::string open = r.Put("open.lua", CG("counter_name_match = 'apps'"));
  chmod(open.c_str(), 0666);
  r.Put("module.lua", "return {}");
  const std::string sg = r.Put("sg.lua", "VeltorPlugin = { id = { name = 's' }, sg_monitor = {} }");
  const std::string alert =
      r.Put("alert.lua", "VeltorPlugin = { id = { name = 'a' }, alert_monitor = { alert_name_match = 'x' } }");

  ASSERT_TRUE(r.host.Reload(r.lua));
  for (const std::string& p : {cg, both, none, badre, comment, deep, sg, alert})
    EXPECT_EQ(r.Count("LUAHOST: New script detected, loading " + p + "\n"), 1) << p;
  // The path may not appear in any log line, which is stricter than checking that no load was
  // logged.
  EXPECT_EQ(r.Count(tooDeep), 0);
  EXPECT_EQ(r.Count("LUAHOST: New script detected, loading " + open), 0);
  EXPECT_EQ(r.Count("Refusing code file " + open), 1);
  EXPECT_EQ(r.Count("LUAHOST: cg_monitor install " + cg + " group=Hosts\n"), 1);
  EXPECT_EQ(r.Count("LUAHOST: cg_monitor install " + cg + " group=Internal Hosts\n"), 1);
  EXPECT_EQ(r.Count("LUAHOST: cg_monitor install " + both + " group=Apps\n"), 1);
  EXPECT_EQ(r.Count("LUAHOST: cg_monitor install " + deep + " group=Apps\n"), 1);
  EXPECT_EQ(r.Count("LUAHOST: script " + none + " cg_monitor matched 0 counter groups \u2014 not loaded"), 1);
  EXPECT_EQ(r.Count("LUAHOST: probe failed " + badre + " : Invalid counter_name_regex"), 1);
  EXPECT_EQ(r.Count("LUAHOST: script " + badre + " cg_monitor matched 0 counter groups \u2014 not loaded"), 1);
  // cg.lua contributes 2, both.lua 1 and deep.lua 1.
  EXPECT_EQ(r.Live(cg) + r.Live(both) + r.Live(deep), 4);
  // Kinds whose groups this database lacks: nothing is installed, and the log says why.
  EXPECT_EQ(r.Count("LUA: no session group {99A78737-4B41-4387-8F31-8077DB917336}, monitor not installed"), 1);
  EXPECT_EQ(r.Count("LUAHOST: script " + alert + " alert_monitor matched 0 alert groups \u2014 not loaded"), 1);
  // These are the eight scripts of the loop above. The ones without an installed monitor keep an
  // entry too, and the next scan reports comment.lua as unchanged.
  EXPECT_EQ(r.host.Entries().size(), 8u);

  // Unchanged files are left alone; a file touched forward is reloaded, one set back is not.
  ASSERT_TRUE(r.host.Reload(r.lua));
  EXPECT_EQ(r.Count("LUAHOST: Unchanged no action  " + cg + "\n"), 1);
  EXPECT_EQ(r.Count("LUAHOST: Unchanged no action  " + comment + "\n"), 1);
  struct stat st;
  ASSERT_EQ(stat(cg.c_str(), &st), 0);
  const timeval later[2] = {{st.st_mtime + 10, 0}, {st.st_mtime + 10, 0}};
  ASSERT_EQ(utimes(cg.c_str(), later), 0);
  // This is reckoned from cg.lua's stamp, not from that of both.lua. As both.lua was written
  // later, ten seconds before cg.lua's stamp is also earlier than the time both.lua was loaded
  // with.
  const timeval earlier[2] = {{st.st_mtime - 10, 0}, {st.st_mtime - 10, 0}};
  ASSERT_EQ(utimes(both.c_str(), earlier), 0);
  ASSERT_TRUE(r.host.Reload(r.lua));
  EXPECT_EQ(r.Count("LUAHOST: Lua script modified, reloading " + cg + "\n"), 1);
  EXPECT_EQ(r.Count("LUAHOST: Lua script modified, reloading " + both), 0);
  // One install comes from the first load and one from the reload. Live stays at 2 because the
  // reload deletes the two old monitors.
  EXPECT_EQ(r.Count("LUAHOST: cg_monitor install " + cg + " group=Hosts\n"), 2);
  EXPECT_EQ(r.Live(cg), 2);

  // A directory that cannot be listed, or is gone for a while, keeps its scripts (a missing one is said
  // once); deleting a file uninstalls its monitors once.
  const std::string moved = r.db.dir / "away";
  ASSERT_EQ(rename(r.lua.c_str(), moved.c_str()), 0);
  // A regular file in the directory's place exists but cannot be listed, which logs the listing
  // error. After the unlink the path is missing instead, and that logs its own line without adding
  // to the error count.
  WriteFile(r.lua, "not a directory");
  EXPECT_FALSE(r.host.Reload(r.lua));
  EXPECT_EQ(r.Count("LUA DB ENGINE HOST: Error in L_files.."), 1);
  ASSERT_EQ(unlink(r.lua.c_str()), 0);
  EXPECT_FALSE(r.host.Reload(r.lua));
  EXPECT_FALSE(r.host.Reload(r.lua));
  EXPECT_EQ(r.Count("LUAHOST: no Lua directory " + r.lua + ", nothing loaded from it"), 1);
  EXPECT_EQ(r.Count("LUA DB ENGINE HOST: Error in L_files.."), 1);
  EXPECT_EQ(r.Count("LUAHOST: Uninstalling deleted lua "), 0);
  // A successful scan of another directory leaves them too.
  ASSERT_TRUE(MiscUtils::EnsureDirExists_P(r.db.dir / "other"));
  // This scan succeeds and lists none of the known scripts, so absence from a listing may count as
  // deletion only for scripts of the directory being scanned.
  ASSERT_TRUE(r.host.Reload(r.db.dir / "other"));
  EXPECT_EQ(r.Live(both), 1);
  // Renaming keeps the modification times of the files inside, so cg.lua and deep.lua come back
  // unchanged and are not installed again.
  ASSERT_EQ(rename(moved.c_str(), r.lua.c_str()), 0);
  ASSERT_EQ(unlink(both.c_str()), 0);
  ASSERT_TRUE(r.host.Reload(r.lua));
  // The repeated scan shows that the entry of both.lua went with its monitors; otherwise the
  // uninstall line would be logged twice.
  ASSERT_TRUE(r.host.Reload(r.lua));
  EXPECT_EQ(r.Count("LUAHOST: Uninstalling deleted lua " + both + "\n"), 1);
  EXPECT_EQ(r.Live(both), 0);
  EXPECT_EQ(r.Live(cg) + r.Live(deep), 3);
}

TEST(LuaDBEngineHosts, CounterGroupMonitorFiltersRewritesAndFeedsBack) {
  Rig r;
  // In the list returned by onflushfilter, 5 replaces meter 0, -1 keeps the value of meter 1, and
  // 7 is ignored because a row has two meters. Key 0A.00.00.01 is metered as 100,1 and so leaves
  // as 5,1.
  r.Put("cg.lua", CG(R"(counter_guid = ')" + std::string(kHosts) + R"(',
      onupdate = function(e, ts, key, m) T.loginfo('upd ' .. ts .. ' ' .. key .. '=' .. table.concat(m, ',')) end,
      onnewkey = function(e, ts, key) e:update_counter(')" + kApps + R"(', 'seen:' .. key, 0, 1) end,
      onflushfilter = function(e, ts, key, m)
        if key == '0A.00.00.02' then return false end
        return true, { 5, -1, 7 }
      end,
      onflush = function(e, ts, key, m) T.loginfo('flushed ' .. key .. '=' .. table.concat(m, ',')) end,
      ontopperflushfilter = function(e, key, value) return key ~= '0A.00.00.03' end)"));
  ASSERT_TRUE(r.host.Reload(r.lua));
  r.Meter(kHosts, "0A.00.00.01", 100, 1, 1000);
  r.Meter(kHosts, "0A.00.00.02", 50, 2, 1010);
  r.Meter(kHosts, "0A.00.00.03", 70, 3, 1020);
  // The records posted from onnewkey travel through the feedback queue into the other group.
  EXPECT_EQ(r.db.DrainFeedback(), 3);
  // The queue has to be drained before this flush, or the 'seen:' keys would not yet be in the
  // Apps group when its rows are sent.
  ASSERT_TRUE(r.db.trafdb->GlobalFlush(At(1060)));
  const auto msgs = r.db.sink.Collect();
  const auto hosts = Rig::Buckets(msgs, kHosts);
  EXPECT_EQ(hosts.count("0A.00.00.02"), 0u);
  // The check is fatal because at() throws on a missing key.
  ASSERT_EQ(hosts.count("0A.00.00.01"), 1u);
  EXPECT_EQ(hosts.at("0A.00.00.01"), (std::vector<int64_t>{5, 1}));
  // onupdate gets the values as metered, while onflush gets the row after the filter has rewritten
  // it and does not run for a row the filter dropped.
  EXPECT_EQ(r.Count("[cg.lua] upd 1010 0A.00.00.02=50,2\n"), 1);
  EXPECT_EQ(r.Count("[cg.lua] flushed 0A.00.00.01=5,1\n"), 1);
  EXPECT_EQ(r.Count("[cg.lua] flushed 0A.00.00.02"), 0);
  const auto apps = Rig::Buckets(msgs, kApps);
  for (const char* key : {"seen:0A.00.00.01", "seen:0A.00.00.02", "seen:0A.00.00.03"}) {
    ASSERT_EQ(apps.count(key), 1u) << key;
    EXPECT_EQ(apps.at(key)[0], 1) << key;
  }

  r.db.trafdb->GlobalFlush(At(1200));
  std::vector<std::pair<std::string, long>> toppers;
  for (const auto& m : r.db.sink.Collect())
    if (m.command() == FLUSHER::Message::CGTOP_FLUSH) toppers.emplace_back(m.cgtop_flush().key(), m.cgtop_flush().value());
  EXPECT_TRUE(std::none_of(toppers.begin(), toppers.end(), [](const auto& t) { return t.first == "0A.00.00.03"; }));
  // Without this, the check above would also pass if no toppers had been sent at all.
  EXPECT_TRUE(std::any_of(toppers.begin(), toppers.end(), [](const auto& t) { return t.first == "0A.00.00.01"; }));
}

TEST(LuaDBEngineHosts, FailingFiltersSendTheDataAndAreCountedInOneLine) {
  Rig r;
  // The filter raises an error for each row it is given, and nil + 1 makes onupdate raise one for
  // each update.
  r.Put("broken.lua", CG(R"(counter_guid = ')" + std::string(kHosts) + R"(',
      onflushfilter = function(e, ts, key, m) error('filter broke') end,
      onupdate = function(e, ts, key, m) return nil + 1 end)"));
  ASSERT_TRUE(r.host.Reload(r.lua));
  r.Meter(kHosts, "0A.00.00.01", 100, 1, 1000);
  r.Meter(kHosts, "0A.00.00.02", 50, 2, 1010);
  ASSERT_TRUE(r.db.trafdb->GlobalFlush(At(1060)));
  const auto hosts = Rig::Buckets(r.db.sink.Collect(), kHosts);
  // Both keys and the group's totals row.
  EXPECT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts.count("0A.00.00.01") + hosts.count("0A.00.00.02"), 2u);
  // The totals row passes through the filter as well, hence 3 failures for 2 keys. They share one
  // log line, whereas the onupdate failures are logged one by one, 2 for the two updates.
  EXPECT_EQ(r.Count("c=flushfilter f=" + r.lua + "/broken.lua failed 3 times in this flush"), 1);
  EXPECT_EQ(r.Count("filter broke"), 1);
  EXPECT_EQ(r.Count("lua_pcall [broken.lua]  Error c=onupdate f="), 2);
}

TEST(LuaDBEngineHosts, EngineMonitorRunsAroundTheGlobalFlush) {
  Rig r;
  // The groups are counted in a loop because T.countergroups is keyed by name, and Lua's #
  // operator does not count such keys.
  r.Put("e.lua", R"(VeltorPlugin = { id = { name = 'e' },
      onload = function()
        local groups = 0
        for _ in pairs(T.countergroups) do groups = groups + 1 end
        T.loginfo('loaded ' .. tostring(T.backend) .. ' ' .. groups)
      end,
      engine_monitor = {
        onbeginflush = function(e, ts) T.loginfo('begin ' .. ts .. ' ' .. e:timestamp()) end,
        onendflush = function(e, ts)
          T.loginfo('end ' .. ts .. ' id=' .. e:instanceid() .. ' root=' .. e:getconfigroot() .. ' window=' .. e:timestamp())
        end } })");
  // When onload returns false the script's later calls are disabled, so its onbeginflush must stay
  // silent during the flush below.
  r.Put("off.lua", R"(VeltorPlugin = { id = { name = 'off' }, onload = function() return false end,
      engine_monitor = { onbeginflush = function(e, ts) T.loginfo('should not run') end } })");
  r.Put("empty.lua", "VeltorPlugin = { id = { name = 'x' }, engine_monitor = {} }");
  ASSERT_TRUE(r.host.Reload(r.lua));
  EXPECT_EQ(r.Count("[e.lua] loaded true 3"), 1);
  EXPECT_EQ(r.Count("[empty.lua] Capability enginemonitor needs : engine_monitor requires"), 1);
  EXPECT_EQ(r.Count("[LUASURR-TIMER-BACKEND]Disabling lua calls  because onload() returned false "), 1);
  ASSERT_TRUE(r.db.trafdb->GlobalFlush(At(1060)));
  // The ts argument is the time given to GlobalFlush, while e:timestamp() is the start of the
  // flush window: 1020, which is 1060 rounded down to a whole minute. Both callbacks of one flush
  // see the same window.
  EXPECT_EQ(r.Count("[e.lua] begin 1060 1020"), 1);
  EXPECT_EQ(r.Count("[e.lua] end 1060 id=0 root=" + r.db.dir.path() + "/config window=1020"), 1) << r.log.text();
  EXPECT_EQ(r.Count("should not run"), 0);
}

// A back-end script finds each group's GUID under the group's name, and its engine's id as text.
TEST(LuaDBEngineHosts, TheEngineInfoMapsGroupNamesToTheirGuids) {
  Rig r;
  // The pairs function visits keys in no set order, so the texts are sorted before they are
  // joined. The list is named pairs_ to avoid hiding that function, which the inner loop calls.
  // The idle onbeginflush is needed because an engine_monitor without functions is refused.
  r.Put("info.lua", R"(VeltorPlugin = { id = { name = 'info' },
      onload = function()
        for _, kind in ipairs({'countergroups', 'alertgroups', 'resourcegroups', 'ftsgroups', 'sessiongroups'}) do
          local pairs_ = {}
          for name, guid in pairs(T[kind]) do pairs_[#pairs_ + 1] = name .. '=' .. guid end
          table.sort(pairs_)
          T.loginfo(kind .. ':' .. table.concat(pairs_, ','))
        end
        T.loginfo('hosts ' .. tostring(T.countergroups['Hosts']))
        T.loginfo('engine ' .. type(T.backend_engineid) .. ' ' .. T.backend_engineid .. ' ' .. T.enginetype)
      end,
      engine_monitor = { onbeginflush = function(e, ts) end } })");
  ASSERT_TRUE(r.host.Reload(r.lua));
  EXPECT_EQ(r.Count(std::string("[info.lua] countergroups:Apps=") + kApps + ",Hosts=" + kHosts + ",Internal Hosts=" +
                    kInternal + "\n"),
            1)
      << r.log.text();
  // Kinds without groups must still be present as empty tables, since pairs(nil) would raise an
  // error inside onload. The line end shows that nothing follows the colon.
  for (const char* kind : {"alertgroups", "resourcegroups", "ftsgroups", "sessiongroups"})
    EXPECT_EQ(r.Count(std::string("[info.lua] ") + kind + ":\n"), 1) << kind;
  EXPECT_EQ(r.Count(std::string("[info.lua] hosts ") + kHosts + "\n"), 1);
  // The id reads 0 but is text, so type() reports a string.
  EXPECT_EQ(r.Count("[info.lua] engine string 0 backend\n"), 1);
}

}  // namespace
