// The script host base and its asynchronous workers, over real script files and real worker threads.
#include "lua/LuaSurrogateBase.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/TextUtils.h"
#include "common/tests/support/TestSupport.h"
#include "lua/DispatchT.h"
#include "lua/LuaClasses.h"
#include "lua/LuaTable.h"

namespace {

using veltor::test::LogCapture;
using veltor::test::ReadFile;
using veltor::test::TempDir;
using veltor::test::WriteFile;

// A host of the kind "test_kind", whose one callback is test_kind.onevent(arg).
class KindHost : public CLuaSurrogateBase {
 public:
  using CLuaSurrogateBase::CLuaSurrogateBase;
  // Detaching here happens while the KindHost part still exists, so a virtual call made on the way
  // would still reach DisableCalls. From the base destructor it would not.
  ~KindHost() override { Base_DetachSite(); }

  // The lookups are the whole test: a script without the test_kind table makes the call return
  // false and leaves a log line, as the refusal cases show.
  bool Discover() {
    return Base_DiscoverCap("test_kind", [](lua_State* L) {
      CLuaTable plugin(L, "VeltorPlugin");
      CLuaTable kind = plugin.t_field("test_kind");
      return true;
    });
  }
  // The classes are registered in the new state before the plugin's function is looked up. The
  // buffer class is what lets a test push a buffer into this state later.
  bool Attach() {
    return Base_AttachSite([this](lua_State* L) {
      DispatchEngine::Register(L);
      DispatchBuffer::Register(L);
      CLuaTable plugin(L, "VeltorPlugin");
      CLuaTable kind = plugin.t_field("test_kind");
      // Keeps a registry reference to the function, which Event uses to fetch it again for each
      // call.
      m_onEvent = kind.ref_fn("onevent");
      return true;
    });
  }
  // Called by the base when the script must not receive events. The counter lets a test see that
  // this happened exactly once.
  void DisableCalls() override {
    m_onEvent = -1;
    ++disabled;
  }
  // Calls onevent(arg); false when it is off or fails.
  bool Event(const std::string& arg) {
    if (m_onEvent < 0) return false;
    // Lua expects the function below its arguments, so it is pushed first. One argument goes in
    // and no result is kept.
    lua_rawgeti(m_state, LUA_REGISTRYINDEX, m_onEvent);
    lua_pushstring(m_state, arg.c_str());
    return SafeCall(m_state, 1, 0, 0, "onevent");
  }
  // Runs a chunk in the script state; its error text or "".
  std::string Run(const std::string& chunk) {
    // Covers both a chunk that fails to load and one that fails while running. The stack is
    // emptied on either path, so don't call this while values on it are still needed.
    if (luaL_dostring(m_state, chunk.c_str()) != 0) {
      // The text is copied before the stack is cleared, because the pointer belongs to the Lua
      // value.
      std::string error = lua_tostring(m_state, -1);
      lua_settop(m_state, 0);
      return error;
    }
    lua_settop(m_state, 0);
    return "";
  }
  // Numbers come back as text, nil as "nil", and values without a text form, such as tables, as
  // "?". The text is read up to its first zero byte, so binary values have to be compared inside
  // Lua instead.
  std::string Global(const char* name) {
    lua_getglobal(m_state, name);
    const char* text = lua_tostring(m_state, -1);
    std::string value = text ? text : (lua_isnil(m_state, -1) ? "nil" : "?");
    lua_pop(m_state, 1);
    return value;
  }
  // Drains responses until `count` have run or ten seconds pass; the number run.
  int WaitResponses(int count) {
    int seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen < count && std::chrono::steady_clock::now() < deadline) {
      // The re-entry functions run on the calling thread inside this call. One drain may run
      // several, so the total can exceed count.
      const int n = DrainAsyncResponses(nullptr);
      seen += n;
      if (n == 0) std::this_thread::yield();
    }
    return seen;
  }

  int disabled = 0;

 private:
  // Minus one means there is no callback: before Attach, and again after DisableCalls.
  int m_onEvent = -1;
};

// Writes a configuration whose log directory is the temporary one and publishes it before any host
// is made. Tests that need another configuration overwrite the same file.
struct Fixture {
  Fixture() {
    config = dir / "veltorProbeConfig.xml";
    WriteFile(config, "<ZYDASurgeConfig><Logging><Logdir>" + dir.path() + "</Logdir></Logging></ZYDASurgeConfig>");
    SLuaProcessTexts texts;
    texts.configFile = config;
    DispatchT::SetProcessTexts(texts);
  }
  std::string Script(const std::string& name, const std::string& text) {
    const std::string path = dir / name;
    WriteFile(path, text);
    return path;
  }
  // Discovers and then attaches, as two separate loads of the script. Every call writes the same
  // s.lua, which an already attached host doesn't notice. The checks are EXPECT because ASSERT
  // can't be used in a function that returns a value.
  std::unique_ptr<KindHost> Attached(const std::string& body, int id = 5) {
    auto host = std::make_unique<KindHost>(Script("s.lua", body), "", id);
    EXPECT_TRUE(host->Discover());
    EXPECT_TRUE(host->Attach());
    return host;
  }
  // Declared first because log is built from it. Members are destroyed in reverse order, so the
  // log capture ends before the directory object goes.
  TempDir dir;
  std::string config;
  LogCapture log{dir / "engine.log"};
};

// The %s is a plain marker replaced by PluginWith, not a format. It sits after the last field of
// the table.
const char* const kPlugin = "VeltorPlugin = { id = { name = 'k', description = 'd', author = 'a', version_major = 3, "
                            "version_minor = 4 }, test_kind = { onevent = function(a) last = a end } %s }";

// The members must be empty or begin with a comma, such as ", onload = function() end", since they
// follow the test_kind field.
std::string PluginWith(const std::string& members) {
  std::string text = kPlugin;
  text.replace(text.find("%s"), 2, members);
  return text;
}

// A refusal can come from a missing kind table, a missing name, a version that isn't a number, or
// a file that doesn't parse. Each must give false and its own kind of log line.
TEST(LuaSurrogateBase, DiscoveryAcceptsItsKindAndReportsEveryRefusal) {
  Fixture f;
  const struct {
    std::string text;
    bool found;
    std::string logged;
  } cases[] = {
      {PluginWith(""), true, "[s.lua] Found capability test_kind"},
      {"VeltorPlugin = { id = { name = 'k' }, other = {} }", false,
       "[s.lua] Capability test_kind needs : Expecting a table named [test_kind]"},
      {"VeltorPlugin = { id = { description = 'no name' }, test_kind = {} }", false,
       "[s.lua] LUA Plugin probe failed for capability test_kind"},
      {"VeltorPlugin = { id = { name = 'k', version_major = 'x' }, test_kind = {} }", false,
       "[s.lua] LUA Plugin probe failed for capability test_kind"},
      {"VeltorPlugin = { id = ", false, "[s.lua][LSB-BaseDiscoverCap] Unable to load lua file, see next message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    KindHost host(f.Script("s.lua", c.text), "", 1);
    EXPECT_EQ(host.Discover(), c.found);
    EXPECT_TRUE(f.log.Has(c.logged)) << f.log.text();
  }
  KindHost good(f.Script("s.lua", PluginWith("")), "", 1);
  ASSERT_TRUE(good.Discover());
  // The three one-letter texts join to "kda", and versions 3 and 4 combine to 34, so a swapped
  // pair would show.
  EXPECT_EQ(good.PluginName() + good.Description() + good.Author(), "kda");
  EXPECT_EQ(good.VersionMajor() * 10 + good.VersionMinor(), 34);
  EXPECT_EQ(good.ScriptState(), nullptr);  // the scratch state is gone

  KindHost broken(f.Script("s.lua", "VeltorPlugin = { id = "), "", 1);
  EXPECT_FALSE(broken.Discover());
  EXPECT_NE(broken.GetLastError().find("unexpected symbol"), std::string::npos) << broken.GetLastError();
  // Attaching loads the file again by itself and fails on the same syntax error, this time with a
  // log line carrying the full path.
  EXPECT_FALSE(broken.Attach());
  EXPECT_TRUE(f.log.Has("luaL_dofile : Unable to load the lua source " + f.dir.path() + "/s.lua"));

  // No file is written at this path. Both steps must simply return false, and the comparison with
  // another path must be false as well.
  const std::string longPath = f.dir.path() + "/" + std::string(1030, 'x') + ".lua";
  KindHost tooLong(longPath, "", 1);
  EXPECT_FALSE(tooLong.Discover());
  EXPECT_FALSE(tooLong.Attach());
  EXPECT_FALSE(tooLong.IsSameSource(f.dir.path() + "//s.lua"));
}

// Among the results tried, nil, true and 42 leave the script enabled. Only false or an error
// switches its callbacks off.
TEST(LuaSurrogateBase, OnloadOutcomesDisableOnlyOnFalseOrFailure) {
  Fixture f;
  const struct {
    std::string onload;
    bool disabled;
    std::string logged;
  } cases[] = {
      {"", false, ""},
      {", onload = function() return nil end", false, ""},
      {", onload = function() return true end", false, ""},
      {", onload = function() return 42 end", false, ""},
      {", onload = function() return false end", true, "DISABLE SCRIPT: onload returned 'false' from source file "},
      {", onload = function() error('boom') end", true,
       "DISABLE SCRIPT: onload Error from source file (wont load this script): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.onload);
    auto host = f.Attached(PluginWith(c.onload + ", onmessage = function(id, m) got = id .. #m end"));
    EXPECT_EQ(host->disabled, c.disabled ? 1 : 0);
    // A disabled host has lost its callback reference, so Event returns false without entering
    // Lua.
    EXPECT_EQ(host->Event("x"), !c.disabled);
    if (!c.logged.empty()) {
      EXPECT_TRUE(f.log.Has("[s.lua] " + c.logged + f.dir.path() + "/s.lua")) << f.log.text();
    }
    // A disabled script keeps its messages and its worker.
    host->OnMessage("{X}", std::string("a\0b", 3));
    // The message is three bytes with a zero in the middle. A length taken up to the zero would
    // give {X}1.
    EXPECT_EQ(host->Global("got"), "{X}3");
    EXPECT_EQ(host->WorkerCount(), 1u);
  }
  EXPECT_TRUE(f.log.Has("boom"));
  EXPECT_TRUE(f.log.Has("lua_pcall : Error calling onload path="));
}

// The script lists its identifier in lower case and the message arrives in upper case, so the
// match depends on the conversion. The malformed entry is logged and dropped without losing the
// good one.
TEST(LuaSurrogateBase, SubscriptionsAreUpperCaseAndFilterMessages) {
  Fixture f;
  const std::string lower = "{be7f367f-8533-45f7-9ae8-a33e5e1aa783}";
  const std::string upper = "{BE7F367F-8533-45F7-9AE8-A33E5E1AA783}";
  auto host = f.Attached(PluginWith(", message_subscriptions = { '" + lower +
                                    "', 'not a guid' }, onmessage = function(id, m) got = m end"));
  EXPECT_EQ(host->Subscriptions(), std::set<std::string>{upper});
  EXPECT_TRUE(f.log.Has("lua_error : Error in  f=" + f.dir.path() + "/s.lua s=Invalid guid format, expect {..}"))
      << f.log.text();
  // This identifier isn't subscribed, so the callback must not run and the global stays unset.
  host->OnMessage("{00000000-0000-0000-0000-000000000001}", "other");
  EXPECT_EQ(host->Global("got"), "nil");
  host->OnMessage(upper, std::string("z\0z", 3));
  // Compared inside Lua because Global would stop at the zero byte.
  EXPECT_EQ(host->Run("assert(got == 'z\\0z')"), "");

  // Without a subscription list, the script receives every message, even one with an identifier
  // that isn't a real one.
  auto all = f.Attached(PluginWith(", onmessage = function(id, m) got = id end"));
  all->OnMessage("{ANY}", "");
  EXPECT_EQ(all->Global("got"), "{ANY}");
}

TEST(LuaSurrogateBase, WorkersFollowTheRequestAndQuitAtDestruction) {
  Fixture f;
  // Zero, one and a negative number still give one worker, though the log shows the number as
  // requested. A value that isn't a number gives one worker and no INFO line.
  const struct {
    std::string member;
    size_t workers;
    std::string info;  // the INFO value, empty for none
  } cases[] = {
      {"", 1, ""},       {", request_async_workers = 0", 1, "0"},  {", request_async_workers = 1", 1, "1"},
      {", request_async_workers = -5", 1, "-5"}, {", request_async_workers = 3", 3, "3"},
      {", request_async_workers = 'many'", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // The log grows over the whole test, so each case looks only at what was added after this
    // point.
    const std::string before = f.log.text();
    {
      // The inner block destroys the host before the log is read. The line about the workers
      // quitting is written during that destruction.
      auto host = f.Attached(PluginWith(c.member));
      EXPECT_EQ(host->WorkerCount(), c.workers);
    }
    const std::string logged = f.log.text().substr(before.size());
    const std::string info = "ASYNC: Script requested extra ASYNC workers : request_async_workers=";
    EXPECT_EQ(logged.find(info) != std::string::npos, !c.info.empty()) << logged;
    if (!c.info.empty()) {
      const auto lines = veltor::test::LogMessages(logged);
      // The whole line is compared, so a longer number that merely starts with the expected digits
      // would not pass.
      EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO [s.lua] " + info + c.info), lines.end()) << logged;
    }
    EXPECT_NE(logged.find("All async workers quit cnt=" + std::to_string(c.workers)), std::string::npos);
  }
  EXPECT_TRUE(f.log.Has("Expecting a number named [request_async_workers]"));
}

TEST(LuaSurrogateBase, ScheduledLuaTasksComeBackOnTheOwnersThread) {
  Fixture f;
  auto host = f.Attached(PluginWith(""));
  // One worker runs the tasks in order, so the last response means every earlier task has finished.
  ASSERT_EQ(host->Run(R"(
    local hidden = 'upvalue'
    results = {}
    local function keep(engine, data, result) table.insert(results, data .. '=' .. result .. ':' .. type(engine)) end
    T.async:schedule{ data = 'nil', onexecute = function(d) return nil end, onresult = keep }
    T.async:schedule{ data = 'table', onexecute = function(d) return {} end, onresult = keep }
    T.async:schedule{ data = 'fails', onexecute = function(d) error('task broke') end, onresult = keep }
    T.async:schedule{ data = 'noexec', onresult = keep }
    T.async:schedule{ data = 'up', onexecute = function(d) return tostring(hidden) end, onresult = keep }
    T.async:schedule{ data = 'noresult', onexecute = function(d) return 'x' end }
    T.async:schedule{ data = 7, onexecute = function(d) return 42 end, onresult = keep }
    T.async:schedule{ data = 'text', onexecute = function(d) return d .. '!' end, onresult = keep }
  )"),
            "");
  // Four of the eight tasks produce a response: up, noresult, 7 and text. The nil result, the
  // table, the error and the missing onexecute produce none.
  EXPECT_EQ(host->WaitResponses(4), 4);
  // The noresult response counts above but has no function to call, so just three entries appear.
  // The upvalue reads as nil because it doesn't travel with the function to the worker. Numbers
  // arrive usable as text, giving 7=42.
  EXPECT_EQ(host->Run("assert(table.concat(results, ' ') == 'up=nil:userdata 7=42:userdata text=text!:userdata', "
                      "table.concat(results, ' '))"),
            "");
  EXPECT_TRUE(f.log.Has("[SCHED][LUA] onexecute must return a string or nil or nothing "));
  EXPECT_TRUE(f.log.Has("[SCHED][LUA] Error calling exec =")) << f.log.text();
  EXPECT_TRUE(f.log.Has("task broke"));

  // A failing re-entry function is logged and the response still freed.
  ASSERT_EQ(host->Run("T.async:schedule{ data = 'd', onexecute = function(d) return d end, "
                      "onresult = function() error('reentry broke') end }"),
            "");
  // The response still counts as run even though its function raised an error.
  EXPECT_EQ(host->WaitResponses(1), 1);
  EXPECT_TRUE(f.log.Has("lua_pcall : Error calling re-entry function "));
  EXPECT_TRUE(f.log.Has("reentry broke"));
}

TEST(LuaSurrogateBase, SchedulerArgumentErrorsAndAFullQueue) {
  Fixture f;
  auto host = f.Attached(PluginWith(""));
  const struct {
    std::string call;
    std::string error;
  } cases[] = {
      {"T.async:cat('a')", "cat : need two string argument"},
      {"T.async:copy('a', 1, 2)", "copy : need two string argument"},
      {"T.async:rm()", "rm : need one string argument"},
      {"T.async:copybuffer('a')", "copy : expecting 2 or 3 args { buffer, filename [,offset]  "},
      {"T.async:copybuffer('a', 'b')", "copy : need 2 args { userobject (buffer), string (filename)} "},
      {"T.async:copybuffer(io.stdout, 'b', 'c')",
       "copy : need 3 args { userobject (buffer), string (filename), number (seek offset) } "},
      {"T.async:copybuffer(io.stdout, 'b')", "Veltor.Buffer.Prototype expected"},
      {"T.async:schedule('x')", "schedule : need one table argument"},
  };
  // The expected text is searched for, not compared whole, because Lua may put the chunk name and
  // line in front of it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const std::string error = host->Run(c.call);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  // An idle worker waiting in its pop counts as one take.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The worker may not have reached its wait yet when the host is attached, so the value is
  // polled. The check after the loop is the one that reports a timeout.
  while (host->Run("assert(T.async:pending_items() == -1)") != "" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(host->Run("assert(T.async:pending_items() == -1)"), "");

  // The worker holds a task until the gate file exists; the queue then fills and refuses.
  const std::string gate = f.dir / "gate";
  // Creates the gate file at scope exit, even when an ASSERT returns early. It is declared after
  // the host and therefore destroyed before it. Otherwise the host's destructor would wait for a
  // worker still looping on a missing file.
  struct Opener {
    ~Opener() { WriteFile(path, ""); }
    std::string path;
  } opener{gate};
  // The path is passed as data because the function loses its upvalues on the way to the worker.
  ASSERT_EQ(host->Run("T.async:schedule{ data = '" + gate +
                      "', onexecute = function(p) while not io.open(p) do end return nil end }"),
            "");
  // Posts until a call raises an error, counting the accepted tasks. The pcall keeps the refusal's
  // text instead of ending the chunk.
  const std::string fill =
      "local n = 0 while true do local ok, e = pcall(function() T.async:schedule{ data = 'x' } end) "
      "if not ok then refused = e break end n = n + 1 end queued = n";
  ASSERT_EQ(host->Run(fill), "");
  EXPECT_EQ(host->Global("refused").find("schedule : scheduler queue is full "), 0u) << host->Global("refused");
  const int queued = std::stoi(host->Global("queued"));
  // The count depends on whether the worker has already taken the gate task. If it has, every slot
  // was free for the fill; if not, the gate task still occupies one.
  EXPECT_GE(queued, CTaskScheduler::kQueueCapacity - 1);
  EXPECT_LE(queued, CTaskScheduler::kQueueCapacity);
  // File tasks go through the same queue and are refused under their own names.
  EXPECT_NE(host->Run("T.async:rm('x')").find("rm : scheduler queue is full"), std::string::npos);
  EXPECT_NE(host->Run("T.async:copy('x', 'y')").find("copy : scheduler queue is full ; cant copy "), std::string::npos);
}

// One worker runs the tasks in the order they were posted, so a final Lua task whose response
// arrives proves that the file tasks before it are done. That makes it valid to read the results.
TEST(LuaSurrogateBase, FileTasksWritePrivateFilesAndNeverFollowALink) {
  Fixture f;
  auto host = f.Attached(PluginWith(""));
  const std::string d = f.dir.path() + "/";
  WriteFile(d + "src", "abc");
  WriteFile(d + "existing", "0123456789ABCDEF");
  WriteFile(d + "victim", "keep");
  ASSERT_EQ(symlink((d + "victim").c_str(), (d + "link").c_str()), 0);
  // With this mask a file created with mode 0666 would end up as 0644. The 0600 checked below must
  // therefore come from the code that creates the files.
  const mode_t umaskBefore = umask(022);
  ASSERT_EQ(host->Run("T.async:copy('" + d + "src', '" + d + "copied')"), "");
  ASSERT_EQ(host->Run("T.async:cat('" + d + "src', '" + d + "catnew')"), "");
  // The first call creates the target and the second appends to it, giving "abcabc".
  ASSERT_EQ(host->Run("T.async:cat('" + d + "src', '" + d + "src2')"), "");
  ASSERT_EQ(host->Run("T.async:cat('" + d + "src', '" + d + "src2')"), "");
  // The target is a symbolic link to victim. Both the copy and the append must fail with a log
  // line and leave victim unchanged.
  ASSERT_EQ(host->Run("T.async:copy('" + d + "src', '" + d + "link')"), "");
  ASSERT_EQ(host->Run("T.async:cat('" + d + "src', '" + d + "link')"), "");
  ASSERT_EQ(host->Run("T.async:rm('" + d + "missing')"), "");
  ASSERT_EQ(host->Run("T.async:rm('" + d + "catnew')"), "");
  ASSERT_EQ(host->Run("T.async:schedule{ data = 'done', onexecute = function(d) return d end }"), "");
  ASSERT_EQ(host->WaitResponses(1), 1);
  // Buffers come from callbacks; a borrowed one is copied whole at the post.
  const unsigned char bytes[] = {'x', 'y', 'z'};
  lua_State* L = host->ScriptState();
  // Writing three bytes at offset 10 of existing replaces ABC and keeps DEF. For appended, no
  // offset creates the file and offset 0 adds to its end. For fresh, which doesn't exist yet,
  // offset 10 leaves no gap in front.
  ASSERT_EQ(host->Run("function put(b) T.async:copybuffer(b, '" + d + "existing', 10) T.async:copybuffer(b, '" + d +
                      "appended') T.async:copybuffer(b, '" + d + "appended', 0) T.async:copybuffer(b, '" + d +
                      "fresh', 10) end"),
            "");
  lua_getglobal(L, "put");
  // The function is called through the C interface because a buffer object can't be written as
  // script text. The bytes belong to this test, and the post takes its own copy.
  DispatchBuffer::Push(L, bytes, sizeof bytes);
  ASSERT_EQ(lua_pcall(L, 1, 0, 0), 0) << lua_tostring(L, -1);
  ASSERT_EQ(host->Run("T.async:schedule{ data = 'done', onexecute = function(d) return d end }"), "");
  ASSERT_EQ(host->WaitResponses(1), 1);
  // Restores the old mask and at the same time checks that no worker changed it, since the mask is
  // shared by the whole process.
  EXPECT_EQ(umask(umaskBefore), 022);

  EXPECT_EQ(ReadFile(d + "copied"), "abc");
  EXPECT_EQ(ReadFile(d + "src2"), "abcabc");
  EXPECT_EQ(ReadFile(d + "victim"), "keep");
  EXPECT_FALSE(MiscUtils::ValidFile(d + "catnew"));
  EXPECT_EQ(ReadFile(d + "existing"), "0123456789xyzDEF");
  EXPECT_EQ(ReadFile(d + "appended"), "xyzxyz");
  EXPECT_EQ(ReadFile(d + "fresh"), "xyz");
  // The loop covers files made by copy, cat and both ways of copybuffer.
  for (const char* name : {"copied", "src2", "appended", "fresh"}) {
    struct stat st;
    ASSERT_EQ(stat((d + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_TRUE(f.log.Has("[SCHED][RM] Error in unlink m=No such file or directory f=" + d + "missing")) << f.log.text();
  EXPECT_TRUE(f.log.Has("[SCHED][CP] Error in copy  m="));
  EXPECT_TRUE(f.log.Has("[SCHED][CAT]  Error in append  m="));
}

TEST(LuaSurrogateBase, PrintGoesToAFileNamedForTheStateWhateverTheLogDirectoryHolds) {
  Fixture f;
  if (MiscUtils::HasTTY()) GTEST_SKIP() << "print stays on the terminal";
  // The directory name holds a double quote and a backslash, which would end or alter a Lua string
  // literal if the path were put into script source unescaped.
  const std::string odd = f.dir.path() + "/log\"dir\\x";
  ASSERT_TRUE(MiscUtils::EnsureDirExists_P(odd));
  WriteFile(f.config, "<ZYDASurgeConfig><Logging><Logdir>" + odd + "</Logdir></Logging></ZYDASurgeConfig>");
  {
    auto host = f.Attached(PluginWith(", onload = function() print('hello', 'there') end"));
    // The task prints from the worker's own state, so its output belongs in a different file from
    // the host's.
    ASSERT_EQ(host->Run("T.async:schedule{ data = 'p', onexecute = function(d) print('from worker') return d end }"),
              "");
    ASSERT_EQ(host->WaitResponses(1), 1);
    // The file name ends in the address of the Lua state as a decimal number, so hosts of the same
    // script don't share a file.
    const std::string mine =
        odd + "/lua.stdout.s.lua." + std::to_string(reinterpret_cast<uintptr_t>(host->ScriptState()));
    // The arguments are joined without the tab that Lua's own print would put between them.
    EXPECT_EQ(ReadFile(mine), "hellothere\n");
  }
  // The quotes close before /log* so that the shell expands the pattern, while the directory
  // itself stays quoted.
  const std::string listing = veltor::test::CommandOutput("ls '" + f.dir.path() + "'/log*");
  EXPECT_NE(listing.find("lua.stdout.ASYNC."), std::string::npos) << listing;
  EXPECT_FALSE(f.log.Has("stdout redirect"));

  // Without the key print stays on standard output, one WARN line says so, and the script loads.
  WriteFile(f.config, "<ZYDASurgeConfig/>");
  const std::string before = f.log.text();
  auto host = f.Attached(PluginWith(""));
  EXPECT_TRUE(host->Event("loaded"));
  const std::string logged = f.log.text().substr(before.size());
  const std::string warn = "print stays on standard output";
  const size_t first = logged.find(warn);
  EXPECT_NE(first, std::string::npos) << logged;
  // Host and worker each have a state of their own, yet the warning must appear just once for the
  // two of them.
  EXPECT_EQ(logged.find(warn, first + 1), std::string::npos) << logged;
}

TEST(LuaSurrogateBase, MonitorGroupReportsAndDetach) {
  Fixture f;
  const IID guid = MiscUtils::ParseGUIDString("{be7f367f-8533-45f7-9ae8-a33e5e1aa783}");
  const std::string script = PluginWith(
      ", onload = function() atload = T.monitor_group_name .. T.monitor_group_guid end, "
      "onunload = function() unloads = (unloads or 0) + 1 end");
  // The script records the group name at its top level and fails if it sees one there. Discovery
  // shows the name at that point, while attaching doesn't, so the same file fails the first and
  // passes the second.
  const std::string path = f.Script("m.lua", "attop = tostring(T.monitor_group_name) " + script +
                                                 " if attop == 'Hosts' then error('seen at discovery') end");
  KindHost host(path, "", 2);
  host.SetMonitorGroup(guid, "Hosts");
  // The group is published before the file runs at discovery, so this script refuses to load there.
  EXPECT_FALSE(host.Discover());
  EXPECT_NE(host.GetLastError().find("seen at discovery"), std::string::npos);
  ASSERT_TRUE(host.Attach());
  EXPECT_EQ(host.Global("attop"), "nil");
  // During onload the group is already visible, with its identifier in upper case and in braces,
  // although it was given in lower case.
  EXPECT_EQ(host.Global("atload"), "Hosts{BE7F367F-8533-45F7-9AE8-A33E5E1AA783}");
  EXPECT_TRUE(host.HasMonitorGroup());

  lua_State* L = host.ScriptState();
  // Loading leaves the chunk on the stack without running it, which is the function SafeCall then
  // takes. With no name given, the log shows NA in its place.
  luaL_loadstring(L, "error('plain failure')");
  EXPECT_FALSE(host.SafeCall(L, 0, 0, 0, nullptr));
  EXPECT_TRUE(f.log.Has("lua_pcall [m.lua]  Error c=NA f=" + path));
  EXPECT_TRUE(f.log.Has("lua_pcall [m.lua] lua Error:[string \"error('plain failure')\"]:1: plain failure"));
  host.ReportLuaError("bad value", "meter 3");
  EXPECT_TRUE(f.log.Has("lua_error :  f=" + path + " s=bad value p=meter 3"));
  // A failed call and a reported error must leave nothing behind, or the stack would grow with
  // every failure.
  EXPECT_EQ(lua_gettop(L), 0);

  // Both calls succeed and each runs onunload, hence the count of 2. The state can still be read
  // afterwards.
  EXPECT_TRUE(host.Base_DetachSite());
  EXPECT_TRUE(host.Base_DetachSite());
  EXPECT_EQ(host.Global("unloads"), "2");
}

}  // namespace
