// Lua scripts as components of the plug-in host: the shells of every script kind, each kind's operations,
// the channel listener in both modes, and scripts installed through the real manager and context.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/SurgeLog.h"
#include "common/tests/support/TestSupport.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/pluginhost/PlugInContext.h"
#include "engine/pluginhost/PlugInManager.h"
#include "engine/pluginhost/VeltorContainer.h"
#include "engine/pluginhost/tests/support/AccumulatingStatsEngine.h"
#include "engine/pluginhost/tests/support/EngineStandIns.h"
#include "engine/pluginhost/tests/support/HostTree.h"
#include "lua/LuaChannelListener.h"
#include "lua/LuaComponents.h"
#include "lua/LuaSurrogateBase.h"
#include "lua/LuaTable.h"
#include "sdk/VeltorIds.h"

using veltor::lua::CreateSurrogate;
using veltor::test::HostTree;
using veltor::test::LogCapture;
using veltor::test::WriteFile;

namespace {

// The handler script declares this GUID as its own protocol and the counter scripts name it as the
// protocol they count, so the handler's layers reach the counter in the metering test. It also
// appears in the expected database rows, written in the same upper-case form.
constexpr const char* kProto = "{7E570059-0001-4000-8000-000000009000}";
// Returned by the handler script as the next protocol when a layer starts with byte 1. No script
// here declares it as its own protocol.
constexpr const char* kNext = "{7E570059-0001-4000-8000-0000000000AA}";
// Group declared by GroupScript and updated by kMeteringCounter. The metering test also expects a
// key file whose name contains this GUID without its braces, so a change here must be carried over
// to that file name.
constexpr const char* kGroup = "{7E570059-0002-4000-8000-000000000001}";

// Script() finds the place for a class id by searching for the blank, brace and comma that close
// this table. Keep that ending, and keep it the first such sequence in the text. The name,
// description, author and version are compared literally in the shell tests.
const std::string kIdentity =
    R"(id = { name = "Script 59", description = "a script", author = "veltor", version_major = 2, version_minor = 3 },)";

// One script serving several kinds; `extra` goes inside VeltorPlugin, `clsid` into its identity.
std::string Script(const std::string& extra, const std::string& clsid = "") {
  // The class id is inserted just before the closing brace, so the identity ends in version_minor
  // = 3, clsid = "..." }, and stays valid Lua. With an empty clsid the field is absent altogether,
  // which is not the same as being present and empty.
  std::string id = kIdentity;
  if (!clsid.empty()) id.replace(id.find(" },"), 0, ", clsid = \"" + clsid + "\"");
  return "VeltorPlugin = {\n" + id + "\n" + extra + "\n}\n";
}

// The first byte of the layer picks the outcome: 1 gives a length and a next protocol, 2 a length
// alone, 3 a length of the wrong type, 4 a malformed GUID, 5 a Lua error. Any other byte claims
// the whole layer. The two declared ports become two access points, and the expectations of
// several tests depend on these exact numbers.
const std::string kHandler = std::string(R"(protocol_handler = {
  control = { guid = ")") + kProto +
                             R"(", name = "P9000",
              host_protocol_guid = "{14D7AB53-CC51-47E9-8814-9C06AAE60189}", host_protocol_ports = { 9000, 9001 } },
  parselayer = function(layer)
    local b = layer:getbyte(0)
    if b == 1 then return 20, ")" +
                             kNext + R"(" end
    if b == 2 then return 8 end
    if b == 3 then return "eight", nil end
    if b == 4 then return 8, "{not-a-guid}" end
    if b == 5 then error("bad layer") end
    return layer:layer_bytes(), nil
  end,
},)";

// Raises an error for a layer starting with 5 and otherwise just bumps a Lua global, so one loaded
// script can show both a failing and a succeeding call in the same state.
const std::string kCounter = std::string(R"(simplecounter = {
  protocol_guid = ")") + kProto +
                             R"(",
  onpacket = function(engine, layer)
    if layer:getbyte(0) == 5 then error("bad packet") end
    counted = (counted or 0) + 1
  end,
},)";

// Builds a group with the given number of meters, numbered from 0. GroupScript(2), for example,
// declares m0 and m1. With 0 the list stays empty, and tests insert rows of their own right after
// its opening brace. The trailing comma after the last row is legal in a Lua table.
std::string GroupScript(int meters) {
  std::string list;
  for (int i = 0; i < meters; ++i)
    list += "{" + std::to_string(i) + ", 2, 10, \"m" + std::to_string(i) + "\", \"meter\", \"units\"},";
  // The bucket size is deliberately not a whole number: 2.9 is expected back as 2000 ms, which
  // shows that the fraction is cut off before the conversion to milliseconds rather than rounded
  // or carried over.
  return std::string(R"(countergroup = {
  control = { guid = ")") +
         kGroup + R"(", name = "Script group", description = "by script", bucketsize = 2.9 },
  meters = { )" +
         list + R"( },
  keyinfo = { { "01", "one" }, { "02", "two" } },
},)";
}

// Directory tree for tests that create shells directly from a path. Nothing here starts a manager
// or a context, so a script has no effect until a test passes its path to CreateSurrogate.
struct ShellTree {
  HostTree tree{{}};
  // Returns the full path, which is what the shells are created from and what several log lines
  // are expected to contain. Tests reuse a name such as c.lua or m.lua to replace the previous
  // script before creating the next shell.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string dir = tree.dbRoot + "/config/lua";
    veltor::test::CommandOutput("mkdir -p '" + dir + "'");
    WriteFile(dir + "/" + name, text);
    return dir + "/" + name;
  }
};

// The real site of a plug-in context, without a context.
struct Site {
  // The reference taken here is the one the destructor gives back, so the container lives as long
  // as the Site. Declare the Site before the plug-ins that attach to it, and release those
  // plug-ins before the scope ends.
  explicit Site(const std::string& config) {
    CKovaObject<CVeltorContainerImpl>::CreateInstance(&object);
    object->AddRef();
    object->Init(config);
  }
  ~Site() { object->Release(); }
  IVeltorContainer* get() const { return object; }
  CKovaObject<CVeltorContainerImpl>* object = nullptr;
};

// Reaches the operations and the Lua state that IVeltorPlugin does not offer. The cast is
// unchecked, so the class named must be the one that was given to CreateSurrogate for this
// pointer.
template <class T>
T* Shell(IVeltorPlugin* plugin) {
  return static_cast<T*>(plugin);
}

// One row per script kind, so the shared component rules can run as a single loop. The two texts
// are matched against the log literally, and their uneven blanks belong to the messages; do not
// tidy them.
struct Kind {
  const char* name;
  // Yields a plug-in holding three references, or null when the script is refused.
  std::function<IVeltorPlugin*(const std::string&)> create;
  // Expected directly after the script's file name in brackets, as in [none.lua] followed by this
  // text.
  const char* needs;   // the probe's "needs" text
  // Expected with the full script path appended, once the plug-in has been attached to a site.
  const char* attach;  // the attach line
};

// Built on the first call and then shared. The load error count further down is computed from the
// size of this list, so a kind added here is included without touching that total.
const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"plugin", [](const std::string& p) { return CreateSurrogate<CLuaSurrogatePlugin>(p, ""); },
       " Capability IVeltorPlugin needs : ", "Invoked a LUA Surrogate Host for [PLUGIN] "},
      {"handler", [](const std::string& p) { return CreateSurrogate<CLuaSurrogateProtHandler>(p, ""); },
       " Capability IVeltorProtHandler  needs : ", "Invoked a LUA Surrogate Host for [PROTHANDLER] "},
      {"counter", [](const std::string& p) { return CreateSurrogate<CLuaSurrogateCounter>(p, ""); },
       " Capability IVeltorSimpleCounter  needs : ", "Invoked a LUA Surrogate Host for [COUNTER] "},
      {"cghost", [](const std::string& p) { return CreateSurrogate<CLuaSurrogateCGHost>(p, ""); },
       " Capability IVeltorCounterGroupHost  needs : ", "Invoked a LUA Surrogate Host for [CGHOST] "},
      {"listener", [](const std::string& p) { return CreateSurrogate<CLuaSurrogateChannelListener>(p, ""); },
       " Capability IVeltorChannelListener   needs : ",
       "Invoked a LUA Surrogate Channel Listener for [CHANNELLISTENER] "},
  };
  return kinds;
}

// Runs every kind through reference counting, interface lookup, identity, class factory, attach
// and detach, and then through two scripts that must be refused. The log capture spans the whole
// loop because the messages are counted and compared after it.
TEST(LuaShells, EveryKindFollowsTheComponentRules) {
  ShellTree t;
  // One file carries the tables of all the kinds plus a class id, so what differs between the
  // loop's rounds is the shell class and not the script.
  const std::string all = t.Write("all.lua", Script(kHandler + kCounter + GroupScript(2) +
                                                        "channellistener = { onchannelmessage = function() end },",
                                                    "{7E570059-00CC-4000-8000-000000000001}"));
  const std::string none = t.Write("none.lua", "VeltorPlugin = { other = {} }\n");
  // The table is never closed, so Lua cannot compile the chunk. The script in none.lua loads well
  // but has none of the wanted tables, which separates a load failure from a failed probe.
  const std::string broken = t.Write("broken.lua", "VeltorPlugin = {\n");
  Site site(t.tree.config);
  LogCapture log(t.tree.root + "/log");
  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.name);
    IVeltorPlugin* plugin = k.create(all);
    ASSERT_NE(plugin, nullptr);
    // CreateSurrogate hands the object out with three references: AddRef makes four, and Release
    // goes back to three. That is why the tests release a created plug-in three times.
    EXPECT_EQ(plugin->AddRef(), 4u);
    EXPECT_EQ(plugin->Release(), 3u);
    void* unknown = nullptr;
    void* proxy = nullptr;
    // The two successful lookups raise the count from 3 to 5, and the two releases below bring it
    // back to 3. The proxy pointer stays usable after them because the original three references
    // still hold the object.
    ASSERT_EQ(plugin->QueryInterface(IID_IKovaUnknown, &unknown), KOVA_S_OK);
    ASSERT_EQ(plugin->QueryInterface(IID_IVeltorScriptProxy, &proxy), KOVA_S_OK);
    EXPECT_EQ(unknown, proxy);
    EXPECT_EQ(plugin->Release(), 4u);
    EXPECT_EQ(plugin->Release(), 3u);
    // Starts out pointing at itself rather than null, so the null check below proves that the
    // failed lookup cleared the output and did not merely leave it alone.
    void* wrong = &wrong;
    EXPECT_EQ(plugin->QueryInterface(IID_IVeltorSessionGroupHost, &wrong), KOVA_E_NOINTERFACE);
    EXPECT_EQ(wrong, nullptr);
    // The void pointer came from a lookup of IID_IVeltorScriptProxy, so it may be cast back to
    // exactly that interface.
    auto* scriptProxy = static_cast<IVeltorScriptProxy*>(proxy);
    IID clsid{};
    scriptProxy->GetScriptCLSID(&clsid);
    // All kinds read the same script, yet the listener alone reports the class id it declares; the
    // other kinds answer with the null GUID.
    EXPECT_EQ(GUIDToString(clsid),
              std::string(k.name) == "listener" ? "{7E570059-00CC-4000-8000-000000000001}" : GUIDToString(GUID_NULL));
    // GetPluginID allocates the three texts and leaves them to the caller, hence the array deletes
    // after the comparison.
    char *name = nullptr, *description = nullptr, *vendor = nullptr;
    unsigned major = 0, minor = 0;
    ASSERT_EQ(plugin->GetPluginID(&name, &description, &vendor, &major, &minor), KOVA_S_OK);
    EXPECT_EQ(std::string(name) + "|" + description + "|" + vendor + "|" + std::to_string(major) + "." +
                  std::to_string(minor),
              "Script 59|a script|veltor|2.3");
    delete[] name;
    delete[] description;
    delete[] vendor;
    // A fresh instance is bound to no script.
    IKovaClassFactory* factory = nullptr;
    // The factory pointer is one more reference on the same plug-in and is returned further down.
    // If it were kept, the final Release of this round would not reach 0.
    ASSERT_EQ(plugin->QueryInterface(IID_IKovaClassFactory, reinterpret_cast<void**>(&factory)), KOVA_S_OK);
    IKovaUnknown* fresh = nullptr;
    // The new instance arrives with one reference and the proxy lookup adds a second, so the
    // releases report 1 and then 0 and the instance is gone at that point.
    ASSERT_EQ(factory->NewInstance(&fresh), KOVA_S_OK);
    IVeltorScriptProxy* freshProxy = nullptr;
    fresh->QueryInterface(IID_IVeltorScriptProxy, reinterpret_cast<void**>(&freshProxy));
    // An unbound instance answers with an allocated empty string, not with null, so the result has
    // to be freed like any other path.
    char* path = nullptr;
    freshProxy->GetScriptPath(&path);
    EXPECT_STREQ(path, "");
    delete[] path;
    EXPECT_EQ(freshProxy->Release(), 1u);
    EXPECT_EQ(fresh->Release(), 0u);
    factory->Release();
    EXPECT_EQ(plugin->AttachSite(site.get()), KOVA_S_OK);
    EXPECT_TRUE(log.Has(k.attach + all));
    EXPECT_EQ(plugin->DetachSite(), KOVA_S_OK);
    // The script lacks the capability, or does not load: no object is left behind.
    EXPECT_EQ(k.create(none), nullptr);
    EXPECT_TRUE(log.Has(std::string("[none.lua]") + k.needs));
    // Each attempt to load this script logs two errors that start with its bracketed name. The
    // total after the loop relies on one attempt per kind, so do not add another creation from
    // this path.
    EXPECT_EQ(k.create(broken), nullptr);
    plugin->Release();
    plugin->Release();
    // Reaching 0 here also shows that attaching and detaching left no reference behind on the
    // plug-in.
    EXPECT_EQ(plugin->Release(), 0u);
  }
  const auto messages = veltor::test::LogMessages(log.text());
  int loadErrors = 0;
  // rfind with position 0 tests whether the message starts with the prefix. With five kinds and
  // two errors per attempt the sum is 10.
  for (const std::string& m : messages) loadErrors += m.rfind("ERROR [broken.lua]", 0) == 0;
  EXPECT_EQ(loadErrors, 2 * static_cast<int>(Kinds().size()));
  // Whole messages, so the blanks at their ends count.
  for (const char* line : {"ERROR [broken.lua]Unable to load lua file, see next message",
                           "ERROR [broken.lua]Surrogate channel luaL_dofile Unable to load lua file, see next message ",
                           "INFO [all.lua]  Found capability IVeltorCounterGroupHost ",
                           "DEBUG [none.lua] LUA Plugin probe failed for capability IVeltorChannelListener  ",
                           "DEBUG [all.lua] Probing for capability IVeltorSimpleCounter in LUA script",
                           "INFO [all.lua] Probing for capability IVeltorChannelListener in LUA script"})
    EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
}

// Two shells of different kinds are created from one file. A shared state would show as equal
// pointers, and a second run of onload in one state would leave loads at 2 instead of 1.
TEST(LuaShells, EachInstanceRunsInItsOwnStateWhichClosesAtDetach) {
  ShellTree t;
  const std::string path = t.Write("two.lua", Script(kHandler + R"(
    onload = function() loads = (loads or 0) + 1 end,)"));
  Site site(t.tree.config);
  IVeltorPlugin* handler = CreateSurrogate<CLuaSurrogateProtHandler>(path, "");
  IVeltorPlugin* plain = CreateSurrogate<CLuaSurrogatePlugin>(path, "");
  ASSERT_TRUE(handler && plain);
  ASSERT_EQ(handler->AttachSite(site.get()), KOVA_S_OK);
  ASSERT_EQ(plain->AttachSite(site.get()), KOVA_S_OK);
  lua_State* a = Shell<CLuaSurrogateProtHandler>(handler)->LiveState();
  lua_State* b = Shell<CLuaSurrogatePlugin>(plain)->LiveState();
  ASSERT_NE(a, b);
  for (lua_State* L : {a, b}) {
    // The global is pushed, read and popped again, which leaves the stack of a live plug-in state
    // as it was found.
    lua_getglobal(L, "loads");
    EXPECT_EQ(lua_tonumber(L, -1), 1);
    lua_pop(L, 1);
  }
  handler->DetachSite();
  plain->DetachSite();
  // Detach closes the state but does not destroy the shell, which still has its three references.
  // That is why LiveState can be asked here, before the releases below.
  EXPECT_EQ(Shell<CLuaSurrogateProtHandler>(handler)->LiveState(), nullptr);
  EXPECT_EQ(Shell<CLuaSurrogatePlugin>(plain)->LiveState(), nullptr);
  for (IVeltorPlugin* p : {handler, plain}) {
    for (int i = 0; i < 3; ++i) p->Release();
  }
}

// One input byte and what GenerateParse must do with the script's answer to it. The value -1 and a
// null pointer stand for outputs that must remain unset.
struct ParseCase {
  unsigned char first;
  long result;
  int disposition;  // -1: not written
  // Header length handed to the parse context, or -1 when none may be set.
  int header;
  // Next protocol handed to the parse context, or null when none may be set.
  const char* next;
};

// Drives the handler shell directly with lent layers, one per answer the script can give, and then
// asks for the access points it declared.
TEST(LuaShells, ProtocolHandlerDispositionsAndAccessPoints) {
  ShellTree t;
  Site site(t.tree.config);
  LogCapture log(t.tree.root + "/log");
  IVeltorPlugin* plugin = CreateSurrogate<CLuaSurrogateProtHandler>(t.Write("h.lua", Script(kHandler)), "");
  ASSERT_NE(plugin, nullptr);
  ASSERT_EQ(plugin->AttachSite(site.get()), KOVA_S_OK);
  auto* handler = Shell<CLuaSurrogateProtHandler>(plugin);
  // A length with a valid next protocol gives 2, and a length alone gives 3. A wrong type or a
  // malformed GUID gives 6 and sets nothing, even though byte 4 comes with a usable length of 8. A
  // Lua error fails the call and leaves the disposition untouched. Byte 9 falls through to the
  // layer's own size, which is 12.
  const ParseCase cases[] = {
      {1, KOVA_S_OK, 2, 20, kNext},   {2, KOVA_S_OK, 3, 8, nullptr},     {3, KOVA_S_OK, 6, -1, nullptr},
      {4, KOVA_S_OK, 6, -1, nullptr}, {5, KOVA_E_FAIL, -1, -1, nullptr}, {9, KOVA_S_OK, 3, 12, nullptr},
  };
  IID proto{};
  MiscUtils::ParseGUIDString(kProto, proto);
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.first));
    // Twelve bytes long, which is where the header length expected for byte 9 comes from.
    std::vector<unsigned char> bytes(12, 0);
    bytes[0] = c.first;
    veltor::test::LentLayer layer(bytes, proto);
    veltor::test::CountedParseContext context;
    // Set to a value no case expects from a successful call, so a disposition that was never
    // written can be told from one that was.
    auto disposition = static_cast<DISPOSITION_CODE_T>(-1);
    EXPECT_EQ(handler->GenerateParse(&layer, &disposition, &context), c.result);
    EXPECT_EQ(static_cast<int>(disposition), c.disposition);
    EXPECT_EQ(context.hasHeaderLength ? context.headerLength : -1, c.header);
    EXPECT_EQ(context.hasNextProtocol ? GUIDToString(context.nextProtocol) : "", c.next ? c.next : "");
    // The Lua stack must be empty after the failing cases too; otherwise entries would pile up in
    // a state that serves one packet after another.
    EXPECT_EQ(lua_gettop(handler->LiveState()), 0);
  }
  EXPECT_TRUE(log.Has("lua_pcall : Error calling parselayer " + handler->ScriptPath()));
  // The two declared ports come back as two entries in script order. Each entry has a protocol
  // pointer of its own, so the addresses differ, while the GUID behind the second one equals
  // UPID_UDP.
  unsigned short count = 0;
  ACCPT_T* hosts = nullptr;
  ASSERT_EQ(handler->GetPrefAPHosts(&count, &hosts), KOVA_S_OK);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(hosts[0].value, 9000u);
  EXPECT_EQ(hosts[1].value, 9001u);
  EXPECT_NE(hosts[0].protocol, hosts[1].protocol);
  EXPECT_EQ(GUIDToString(*hosts[1].protocol), GUIDToString(UPID_UDP));
  EXPECT_EQ(handler->SetupFreeAP(nullptr, nullptr), KOVA_E_NOTIMPL);
  plugin->DetachSite();
  for (int i = 0; i < 3; ++i) plugin->Release();
}

// Covers three things about counters and handlers: how flow_counter is read when the shell is
// created, how repeated callback errors are reported, and what happens when the callback is
// absent.
TEST(LuaShells, CounterFlagFailuresAndMissingCallbacks) {
  ShellTree t;
  Site site(t.tree.config);
  LogCapture log(t.tree.root + "/log");
  // An absent flag means false and a boolean is taken as it is. A string is not converted: the
  // script is refused at creation, so no object exists to be asked.
  const struct {
    const char* flag;
    bool accepted;
    bool flow;
  } flags[] = {{"", true, false}, {"flow_counter = true,", true, true}, {R"(flow_counter = "yes",)", false, false}};
  for (const auto& f : flags) {
    SCOPED_TRACE(f.flag);
    std::string text = Script(kCounter);
    // Replacing zero characters inserts the flag in front of protocol_guid, which puts it inside
    // the simplecounter table and not into the surrounding one.
    text.replace(text.find("protocol_guid"), 0, f.flag);
    IVeltorPlugin* plugin = CreateSurrogate<CLuaSurrogateCounter>(t.Write("c.lua", text), "");
    ASSERT_EQ(plugin != nullptr, f.accepted);
    if (!plugin) continue;
    // Starts as the opposite of the expected answer, so a call that writes nothing cannot pass.
    bool flow = !f.flow;
    Shell<CLuaSurrogateCounter>(plugin)->IsFlowCounter(&flow);
    EXPECT_EQ(flow, f.flow);
    for (int i = 0; i < 3; ++i) plugin->Release();
  }
  IVeltorPlugin* plugin = CreateSurrogate<CLuaSurrogateCounter>(t.Write("c.lua", Script(kCounter)), "");
  ASSERT_EQ(plugin->AttachSite(site.get()), KOVA_S_OK);
  auto* counter = Shell<CLuaSurrogateCounter>(plugin);
  IID proto{};
  MiscUtils::ParseGUIDString(kProto, proto);
  veltor::test::LentLayer bad({5}, proto), good({1}, proto);
  // A script error fails that one call. The shell stays attached and usable, as the successful
  // count after the three failures shows.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(counter->Count(nullptr, &bad), KOVA_E_FAIL);
  EXPECT_EQ(counter->Count(nullptr, &good), KOVA_S_OK);
  EXPECT_EQ(lua_gettop(counter->LiveState()), 0);
  // Whole messages are compared, and three failing calls must give three lines, so repeated errors
  // are not folded into one.
  int failures = 0;
  for (const std::string& m : veltor::test::LogMessages(log.text()))
    failures += m == "ERROR lua_pcall : Error calling onpacket " + counter->ScriptPath();
  EXPECT_EQ(failures, 3);
  plugin->DetachSite();
  for (int i = 0; i < 3; ++i) plugin->Release();

  // A kind table without its callback passes the probe, and its attach is refused with an ERROR line.
  const struct {
    std::function<IVeltorPlugin*(const std::string&)> create;
    std::string text;
  } missing[] = {
      {[](const std::string& p) { return CreateSurrogate<CLuaSurrogateCounter>(p, ""); },
       Script(std::string("simplecounter = { protocol_guid = \"") + kProto + "\" },")},
      {[](const std::string& p) { return CreateSurrogate<CLuaSurrogateProtHandler>(p, ""); },
       Script(std::string("protocol_handler = { control = { guid = \"") + kProto + "\", name = \"P\" } },")},
  };
  for (const auto& m : missing) {
    // Creation succeeds because the probe looks at the declaration and not at the function. The
    // refused attach needs no detach, and the creator still gives back its three references.
    IVeltorPlugin* p = m.create(t.Write("m.lua", m.text));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->AttachSite(site.get()), KOVA_E_FAIL);
    for (int i = 0; i < 3; ++i) p->Release();
  }
  EXPECT_TRUE(log.Has("simplecounter needs a function onpacket"));
  EXPECT_TRUE(log.Has("protocol_handler needs a function parselayer"));
}

// No site is attached here: the answers come from what was read out of the script at creation, so
// they are available before any attach.
TEST(LuaShells, CounterGroupHostAnswersFromItsDeclaration) {
  ShellTree t;
  LogCapture log(t.tree.root + "/log");
  std::string text = Script(GroupScript(0));
  // The offset 10 is the length of the text up to and including the opening brace, so the rows
  // land at the head of a list that GroupScript(0) left empty. The second row is one value short
  // and must be dropped. The third has seven values, the fourth of them being a number.
  text.replace(text.find("meters = {") + 10, 0,
               R"({0, 2, 10, "a", "b", "c"}, {1, 2, 10, "short", "x"}, {2, 2, 10, 20, "d", "e", "f"},)");
  IVeltorPlugin* plugin = CreateSurrogate<CLuaSurrogateCGHost>(t.Write("g.lua", text), "");
  ASSERT_NE(plugin, nullptr);
  auto* host = Shell<CLuaSurrogateCGHost>(plugin);
  // The declaration gives just a bucket size, read as 2000 ms from 2.9. The 1000, 200, 10, true
  // and SUBNETS expected below are therefore what the shell answers when the script says nothing.
  unsigned bucket = 0, hi = 0, lo = 0;
  unsigned short topn = 0, count = 0;
  bool enable = false;
  VARDEFS_T* defs = nullptr;
  char* table = nullptr;
  host->get_BucketSizeMS(&bucket);
  host->get_TrackHiWater(&hi);
  host->get_TrackLoWater(&lo);
  host->get_TopNCount(&topn);
  host->get_EnableTopN(&enable);
  host->get_TrafTableName(&table);
  EXPECT_EQ(std::to_string(bucket) + " " + std::to_string(hi) + " " + std::to_string(lo) + " " + std::to_string(topn) +
                " " + std::to_string(enable) + " " + table,
            "2000 1000 200 10 1 SUBNETS");
  delete[] table;
  ASSERT_EQ(host->GetVariableDefs(&count, &defs), KOVA_S_OK);
  // Three rows go in and two come out. The second entry keeps the index 2 written in the script
  // and is not renumbered to 1. Its bottomn is 20, from the extra number, while a row of six
  // values gets 0. Name, units, 20 and 2 together read def202.
  ASSERT_EQ(count, 2);
  EXPECT_EQ(std::string(defs[0].name) + defs[0].description + defs[0].units + std::to_string(defs[0].bottomn), "abc0");
  EXPECT_EQ(std::string(defs[1].name) + defs[1].description + defs[1].units + std::to_string(defs[1].bottomn) +
                std::to_string(defs[1].index),
            "def202");
  IID resolver{};
  host->get_ResolverGUID(&resolver);
  EXPECT_TRUE(IsEqualIID(resolver, GUID_NULL));
  EXPECT_TRUE(log.Has("[g.lua]Loaded key info  items  = 2"));
  // Receives the labels in place of a real site. The keyinfo rows hold a key and a label only, so
  // the description arrives empty and the second row reads 02=two followed by a bare separator.
  veltor::test::CountedTestSite labels;
  labels.AddRef();
  host->LoadInitialData(&labels);
  ASSERT_EQ(labels.labels.size(), 2u);
  EXPECT_EQ(labels.labels[1].key + "=" + labels.labels[1].label + "|" + labels.labels[1].description, "02=two|");
  for (int i = 0; i < 3; ++i) plugin->Release();

  // 32 meters fit the table; a 33rd refuses the script, naming it.
  IVeltorPlugin* full = CreateSurrogate<CLuaSurrogateCGHost>(t.Write("g32.lua", Script(GroupScript(32))), "");
  ASSERT_NE(full, nullptr);
  for (int i = 0; i < 3; ++i) full->Release();
  // One meter above the limit. The whole script is refused rather than cut down to the first 32
  // meters, and the message names both the file and its full path.
  const std::string over = t.Write("g33.lua", Script(GroupScript(33)));
  EXPECT_EQ(CreateSurrogate<CLuaSurrogateCGHost>(over, ""), nullptr);
  EXPECT_TRUE(log.Has("ERROR [g33.lua] Refusing counter group script, it declares more than 32 meters : " + over));
}

// A path above the limit must be refused, not shortened, because a shortened path could name a
// different file. The log line has to carry the complete path.
TEST(LuaShells, LongScriptPathsAreRefusedWhole) {
  ShellTree t;
  LogCapture log(t.tree.root + "/log");
  // The path grows by 201 characters a step, since file systems commonly limit a single name to
  // 255 characters. It ends at 1030 or more, and the file name adds another 6, so the limit of
  // 1024 is passed for certain.
  std::string dir = t.tree.root;
  while (dir.size() < 1030) dir += "/" + std::string(200, 'd');
  veltor::test::CommandOutput("mkdir -p '" + dir + "'");
  const std::string path = dir + "/p.lua";
  // A valid script is written at the long path, so the refusal cannot be blamed on missing or
  // broken content.
  WriteFile(path, Script(""));
  EXPECT_EQ(CreateSurrogate<CLuaSurrogatePlugin>(path, ""), nullptr);
  EXPECT_TRUE(log.Has("Refusing script, its path is longer than 1024 characters : " + path));
}

// The shadow listener of a component script takes the script's onmessage to the container's list, and the
// entry is emptied when the component goes; a script without onmessage registers nothing.
TEST(LuaShells, ShadowListenerLivesAndLeavesWithItsHost) {
  ShellTree t;
  Site site(t.tree.config);
  // Counts by walking the container's list. An entry that has been emptied is not visited, so it
  // does not count.
  auto listeners = [&] {
    int n = 0;
    site.object->ForEachChannelListener([&](IVeltorChannelListener*) { ++n; });
    return n;
  };
  const std::string quiet = t.Write("quiet.lua", Script(kCounter));
  IVeltorPlugin* silent = CreateSurrogate<CLuaSurrogateCounter>(quiet, "");
  ASSERT_EQ(silent->AttachSite(site.get()), KOVA_S_OK);
  EXPECT_EQ(listeners(), 0);
  const std::string path =
      t.Write("listening.lua", Script(kCounter + "onmessage = function(id, payload) heard = id .. #payload end,"));
  IVeltorPlugin* plugin = CreateSurrogate<CLuaSurrogateCounter>(path, "");
  ASSERT_EQ(plugin->AttachSite(site.get()), KOVA_S_OK);
  ASSERT_EQ(listeners(), 1);
  // Two zero bytes: if the length were taken from the text instead of the size argument, the
  // script would see an empty payload and not the 2 expected below.
  char payload[] = {0, 0};
  site.object->ForEachChannelListener(
      [&](IVeltorChannelListener* l) { EXPECT_EQ(l->OnChannelMessage(UPID_UDP, 2, payload), KOVA_S_OK); });
  lua_State* L = Shell<CLuaSurrogateCounter>(plugin)->LiveState();
  lua_getglobal(L, "heard");
  // The text is copied into a std::string before the pop, because Lua may free its own copy once
  // nothing refers to it any more.
  EXPECT_EQ(std::string(lua_tostring(L, -1)), GUIDToString(UPID_UDP) + "2");
  lua_pop(L, 1);
  plugin->DetachSite();
  // The listener is gone right after the detach, although the plug-in still holds its three
  // references; the entry follows the attachment and not the object's lifetime.
  EXPECT_EQ(listeners(), 0);
  EXPECT_EQ(Shell<CLuaSurrogateCounter>(plugin)->LiveState(), nullptr);
  for (int i = 0; i < 3; ++i) plugin->Release();
  silent->DetachSite();
  for (int i = 0; i < 3; ++i) silent->Release();
}

// A script host's shadow listener delivers on the broadcasting thread unless its kind defers; deferred, it
// queues what other threads broadcast and delivers it on the owner's thread at FlushShadowMessages, and what
// its bounded queue refuses is counted and reported when the first message is refused.
TEST(LuaShells, HostShadowListenerDefersToItsOwnersThreadWhenItsKindAsks) {
  ShellTree t;
  Site site(t.tree.config);
  veltor::test::TempDir dir;
  veltor::test::LogCapture log(dir / "log");
  const std::string path = t.Write("host.lua",
                                   "VeltorPlugin = { id = { name = 'h' }, kind = {}, "
                                   "onmessage = function(id, payload) heard = (heard or 0) + 1 end }");
  // Gives the test a way to call DeferShadowMessages, so the deferral can be tried on the base
  // class without depending on any particular script kind.
  struct Host : CLuaSurrogateBase {
    using CLuaSurrogateBase::CLuaSurrogateBase;
    void Defer() { DeferShadowMessages(); }
  };
  for (bool deferred : {false, true}) {
    SCOPED_TRACE(deferred);
    Host host(path, "", 3);
    // The callback receives the new state and accepts it by returning true. Deferral is switched
    // on afterwards, but before the other thread sends its first message.
    ASSERT_TRUE(host.Base_AttachSite(site.get(), [](lua_State*) { return true; }));
    if (deferred) host.Defer();
    IVeltorChannelListener* listener = nullptr;
    // Keeps the last listener visited, which is the one belonging to this round's host, as the
    // earlier host has left its scope by then.
    site.object->ForEachChannelListener([&](IVeltorChannelListener* l) { listener = l; });
    ASSERT_NE(listener, nullptr);
    const int capacity = static_cast<int>(CLuaSurrogateChannelListener::kDeferredCapacity);
    // Five more than the queue can hold, so exactly five must be refused. Without deferral three
    // messages are enough to show direct delivery.
    const int sent = deferred ? capacity + 5 : 3;
    // Remembers where the log ends, so that the check for the first refusal looks only at text
    // written by this round's broadcast.
    const size_t logged = log.text().size();
    std::thread broadcaster([&] {
      char payload[] = {1, 2};
      for (int i = 0; i < sent; ++i) listener->OnChannelMessage(UPID_UDP, 2, payload);
    });
    // Joining first matters: without deferral the script runs on the other thread, and a Lua state
    // must not be used by two threads at once.
    broadcaster.join();
    lua_State* L = host.ScriptState();
    // An unset global is nil, and lua_tointeger turns nil into 0, so the counter reads as 0 while
    // nothing has been delivered.
    auto heard = [&] {
      lua_getglobal(L, "heard");
      const int n = static_cast<int>(lua_tointeger(L, -1));
      lua_pop(L, 1);
      return n;
    };
    if (!deferred) {
      EXPECT_EQ(heard(), sent);
      continue;
    }
    // The broadcast is over, yet the script has heard nothing. The refusal is already in the log
    // at this point, before any flush; the line with the total of five is looked for after the
    // flush.
    EXPECT_EQ(heard(), 0);
    const std::string atDrop = log.text().substr(logged);
    EXPECT_NE(atDrop.find("LuaChannelListener : deferred queue full, dropping channel messages for host.lua"),
              std::string::npos)
        << atDrop;
    host.FlushShadowMessages();
    // The flush delivers what fitted into the queue. The five refused messages are lost and are
    // not delivered later.
    EXPECT_EQ(heard(), capacity);
    EXPECT_EQ(static_cast<CLuaSurrogateChannelListener*>(listener)->DroppedMessages(), 5u);
    EXPECT_TRUE(log.Has("LuaChannelListener : deferred queue full, 5 channel messages dropped for host.lua"))
        << log.text();
  }
}

// An Ethernet, IPv4 and UDP frame with the given ports and payload.
std::vector<unsigned char> UdpFrame(uint16_t source, uint16_t destination, const std::string& payload) {
  std::vector<unsigned char> f(42 + payload.size(), 0);
  // Together with the zero byte after it this forms the Ethernet type 0x0800 for IPv4. The
  // hardware addresses in front are left as zeros.
  f[12] = 0x08;
  const size_t ipLength = 28 + payload.size();
  unsigned char ip[20] = {0x45,
                          0,
                          static_cast<unsigned char>(ipLength >> 8),
                          static_cast<unsigned char>(ipLength),
                          0,
                          0,
                          0,
                          0,
                          64,
                          17,
                          0,
                          0,
                          10,
                          0,
                          0,
                          1,
                          10,
                          0,
                          0,
                          2};
  std::copy(std::begin(ip), std::end(ip), f.begin() + 14);
  const size_t udpLength = 8 + payload.size();
  // Ports and length are split by hand into high and low byte, so the result does not depend on
  // the byte order of the machine running the test.
  unsigned char udp[8] = {static_cast<unsigned char>(source >> 8),
                          static_cast<unsigned char>(source),
                          static_cast<unsigned char>(destination >> 8),
                          static_cast<unsigned char>(destination),
                          static_cast<unsigned char>(udpLength >> 8),
                          static_cast<unsigned char>(udpLength),
                          0,
                          0};
  std::copy(std::begin(udp), std::end(udp), f.begin() + 34);
  std::copy(payload.begin(), payload.end(), f.begin() + 42);
  return f;
}

// The first payload byte becomes the key as two hex digits, so 0x07 is counted under 07. Meter 0
// gets the bytes and meter 1 gets one per packet, which requires a group that declares both
// meters.
const std::string kMeteringCounter = std::string(R"(simplecounter = {
  protocol_guid = ")") + kProto + R"(",
  onpacket = function(engine, layer)
    local key = string.format("%02X", layer:getbyte(0))
    engine:update_counter_bytes(")" + kGroup +
                                     R"(", key, 0)
    engine:update_counter(")" + kGroup +
                                     R"(", key, 1, 1)
  end,
},)";

// Scripts in the context's configured directory become components: the manager records them, the context
// registers the group, its meters, the protocol and the access point, loads the group's labels, and the
// datagrams on port 9000 are decoded by the handler script and counted by the counter script.
TEST(LuaHost, ScriptsInstallAndMeterThroughTheManagerAndContext) {
  HostTree tree({"decoders"});
  const std::string dir = tree.dbRoot + "/config/lua";
  veltor::test::CommandOutput("mkdir -p '" + dir + "'");
  std::string group = Script(GroupScript(0));
  // The meter types are written through T.K.vartype.COUNTER and not as a number, so the constants
  // must exist while the script is being loaded. The rows checked below show the value as 2.
  group.replace(
      group.find("meters = {") + 10, 0,
      R"({0, T.K.vartype.COUNTER, 10, "bytes", "Bytes", "Bytes"}, {1, T.K.vartype.COUNTER, 10, "packets", "Packets", "Packets"})");
  WriteFile(dir + "/group.lua", group);
  WriteFile(dir + "/handler.lua", Script(kHandler));
  WriteFile(dir + "/counter.lua", Script(kMeteringCounter));
  // Valid Lua without a VeltorPlugin table. It must not appear among the recorded libraries.
  WriteFile(dir + "/notes.lua", "-- no plug-in here\n");
  LogCapture log(tree.root + "/log");
  CXPlugInManager manager(tree.config, -1);
  // Held by pointer so that it can be destroyed before the database is dumped, while the manager
  // lives on until the end of the test.
  auto context = std::make_unique<CXPlugInContext>(&manager, 5);
  // Two rows are expected for each installed script, and none for notes.lua.
  EXPECT_EQ(tree.Sql("SELECT LibraryName FROM VELTOR_PLUGINS WHERE LibraryName LIKE '%.lua' ORDER BY LibraryName"),
            dir + "/counter.lua\n" + dir + "/counter.lua\n" + dir + "/group.lua\n" + dir + "/group.lua\n" + dir +
                "/handler.lua\n" + dir + "/handler.lua\n");
  EXPECT_EQ(
      tree.Sql(std::string("SELECT Name,BucketSizeMS FROM VELTOR_COUNTER_GROUPS WHERE CounterGUID='") + kGroup + "'"),
      "Script group|2000\n");
  // Meters 0 and 1 come from the script. The two rows named uniqs, with SubItem 2 and 3, are not
  // declared in it; registration adds them behind the script's own meters.
  EXPECT_EQ(tree.Sql(std::string("SELECT SubItem,VarType,Name FROM VELTOR_CTL_COUNTERVARS WHERE ItemGUID='") + kGroup +
                     "' ORDER BY SubItem"),
            "0|2|bytes\n1|2|packets\n2|5|uniqs\n3|5|uniqs\n");
  EXPECT_EQ(tree.Sql("SELECT Name,Value,ProtID FROM VELTOR_ACCESS_POINTS WHERE Value IN (9000,9001) ORDER BY Value"),
            std::string("UDP|9000|") + kProto + "\nUDP|9001|" + kProto + "\n");
  EXPECT_EQ(tree.Sql(std::string("SELECT GUID,Name FROM VELTOR_PROTOCOLS WHERE GUID='") + kProto + "'"),
            std::string(kProto) + "|P9000\n");
  // The labels are kept in a file of the group's own, named by its GUID without braces, and not in
  // the configuration database.
  const std::string keys = tree.runDir + "/persist/c-7E570059-0002-4000-8000-000000000001.SQT";
  EXPECT_EQ(tree.SqlIn(keys, "SELECT Key,UserLabel FROM KEYS ORDER BY Key"), "01|one\n02|two\n");

  IID groupId{};
  MiscUtils::ParseGUIDString(kGroup, groupId);
  CActiveGuidTable slabGroups;
  // The group has to be listed here, as the datagrams below keep their meter records by the groups
  // of this table.
  slabGroups.Rebuild({groupId});
  veltor::test::AccumulatingStatsEngine engine;
  std::map<std::string, std::pair<long, long>> totals;
  // Port 9000 counts as source and as destination. Ports 53 and 8999 must add nothing, though
  // their payloads start with the same bytes. Some literals are split because a hex escape would
  // swallow a following letter such as a or d, and the one with zero bytes needs its length
  // spelled out.
  const struct {
    uint16_t source, destination;
    std::string payload;
  } frames[] = {{40000, 9000, "\x01hello"},
                {9000, 40000,
                 "\x01"
                 "answer!"},
                {40000, 9000, std::string("\x07\0\0", 3)},
                {40000, 53,
                 "\x01"
                 "dns"},
                {40000, 8999,
                 "\x07"
                 "near"}};
  for (const auto& f : frames) {
    std::vector<unsigned char> bytes = UdpFrame(f.source, f.destination, f.payload);
    pcap_pkthdr header{};
    header.caplen = header.len = static_cast<bpf_u_int32>(bytes.size());
    auto d = std::make_unique<CXDatagram>(DLT_EN10MB, 0, 0, header, bytes.data(), &slabGroups);
    // The bytes belong to the vector, which frees them itself, so the datagram must not claim
    // them.
    d->ClearFlags(CXDatagram::kOwnsPacket);
    ASSERT_EQ(d->Parse(context.get()), KOVA_S_OK);
    // The engine has to point at this datagram before Count, because the scripts' updates arrive
    // through it and are read back from the datagram's meters right after.
    engine.datagram = d.get();
    ASSERT_EQ(d->Count(context.get(), &engine), KOVA_S_OK);
    d->Meters().ForEach([&](const CMeterAccumulator::Record& r, int) {
      // values[0] is the byte meter and values[1] the packet meter, in the order the group script
      // declares them.
      totals[r.key].first += r.values[0];
      totals[r.key].second += r.values[1];
    });
  }
  // Whole frames are counted, headers included. Key 01 adds 42 + 6 and 42 + 8 for the two
  // directions, and key 07 adds 42 + 3 for a single packet.
  const std::map<std::string, std::pair<long, long>> expected = {{"01", {48 + 50, 2}}, {"07", {45, 1}}};
  EXPECT_EQ(totals, expected);

  // A second start changes no row.
  context.reset();
  // Taken after the first context is gone, so anything written at its shutdown is already part of
  // the reference.
  const std::string before = tree.Dump();
  {
    CXPlugInManager again(tree.config, -1);
    CXPlugInContext second(&again, 6);
  }
  EXPECT_EQ(tree.Dump(), before);
}

// What a protocol handler is lent dies with its call: the layer, its packet and the packet's bytes, kept in
// a global and touched in the next call (after the first datagram and its frame are gone), raise Lua errors,
// while the next call's own objects answer.
TEST(LuaHost, ObjectsLentToAParseRaiseErrorsAfterIt) {
  HostTree tree({"decoders"});
  const std::string dir = tree.dbRoot + "/config/lua", heard = tree.root + "/heard";
  veltor::test::CommandOutput("mkdir -p '" + dir + "'");
  // On its first call the script has nothing kept and writes one line. On the second it tries the
  // three kept objects under pcall, which turns each error into a logged line, and then describes
  // its own layer. That makes five lines in total.
  WriteFile(dir + "/keeper.lua", Script(std::string(R"(protocol_handler = {
  control = { guid = ")") + kProto + R"(", name = "P9000",
              host_protocol_guid = "{14D7AB53-CC51-47E9-8814-9C06AAE60189}", host_protocol_ports = { 9000 } },
  parselayer = function(layer)
    local log = io.open(")" + heard + R"(", "a")
    if kept then
      for _, try in ipairs({function() return kept.layer:getbyte(0) end, function() return kept.packet:wire_length() end,
                            function() return kept.bytes:size() end}) do
        log:write(select(2, pcall(try)), "\n")
      end
    end
    kept = { layer = layer, packet = layer:packet(), bytes = layer:packet():rawbytes() }
    log:write(layer:getbyte(0), " ", layer:packet():wire_length(), " ", layer:packet():rawbytes():size(), "\n")
    log:close()
    return layer:layer_bytes(), nil
  end,
},)"));
  CXPlugInManager manager(tree.config, -1);
  CXPlugInContext context(&manager, 5);
  CActiveGuidTable slabGroups;
  // Frame and datagram are created inside the loop and destroyed at the end of each round. The
  // objects the script kept therefore refer to memory that no longer exists when the second round
  // begins.
  for (const std::string payload : {"\x01one", "\x02second"}) {
    std::vector<unsigned char> bytes = UdpFrame(40000, 9000, payload);
    pcap_pkthdr header{};
    header.caplen = header.len = static_cast<bpf_u_int32>(bytes.size());
    auto d = std::make_unique<CXDatagram>(DLT_EN10MB, 0, 0, header, bytes.data(), &slabGroups);
    d->ClearFlags(CXDatagram::kOwnsPacket);
    ASSERT_EQ(d->Parse(&context), KOVA_S_OK);
  }
  std::vector<std::string> lines;
  std::istringstream text(veltor::test::ReadFile(heard));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  // Must stop the test on a mismatch, since the checks below index up to the fifth line.
  ASSERT_EQ(lines.size(), 5u) << veltor::test::ReadFile(heard);
  // First payload byte, wire length and buffer size: 42 header bytes plus the 4 of the first
  // payload. The second payload has 7 bytes, hence the 49 in the last line.
  EXPECT_EQ(lines[0], "1 46 46");
  // Same order as the three attempts in the script; the message names the type of object that was
  // used too late.
  const char* const kinds[] = {"layer", "packet", "buffer"};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(lines[1 + i].rfind(std::string(kinds[i]) + " used after the callback that was handed it returned", 0), 0u)
        << lines[1 + i];
  EXPECT_EQ(lines[4], "2 49 49");
}

// A native listener script hears a plug-in's broadcasts whole; a component script's onmessage hears them
// through its shadow listener, which leaves the container with its host.
TEST(LuaHost, ChannelListenersInBothModes) {
  HostTree tree({"decoders"});
  const std::string dir = tree.dbRoot + "/config/lua";
  veltor::test::CommandOutput("mkdir -p '" + dir + "'");
  const std::string heard = tree.root + "/heard";
  // Opens, appends and closes within one call, so the line is on disk when the callback returns.
  // Zero bytes are written as the digit 0, and the length is recorded separately so that a payload
  // cut at a zero would show. Both scripts append to the same file.
  const std::string record = "local f = io.open(\"" + heard +
                             "\", \"a\") f:write(id .. \" \" .. #payload .. \" \" .. "
                             "payload:gsub(\"%z\", \"0\") .. \"\\n\") f:close()";
  WriteFile(dir + "/native.lua",
            Script("channellistener = { onchannelmessage = function(id, payload) " + record + " end },",
                   "{7E570059-00CC-4000-8000-000000000002}"));
  // The subscription is written in lower case on purpose: it must match the GUID whatever the case
  // of its letters.
  WriteFile(dir + "/shadow.lua",
            Script(kHandler + "onmessage = function(id, payload) " + record +
                   " end, message_subscriptions = { \"{7e570059-00dd-4000-8000-000000000001}\" },"));
  CXPlugInManager manager(tree.config, -1);
  auto context = std::make_unique<CXPlugInContext>(&manager, 5);
  // The native script is held in the context's own list, while the shadow listener sits in the
  // container's list, so each list has one entry.
  ASSERT_EQ(context->m_channelListeners.size(), 1u);
  int registered = 0;
  context->Container()->ForEachChannelListener([&](IVeltorChannelListener*) { ++registered; });
  EXPECT_EQ(registered, 1);
  IID wanted{}, other{};
  MiscUtils::ParseGUIDString("{7E570059-00DD-4000-8000-000000000001}", wanted);
  MiscUtils::ParseGUIDString("{7E570059-00DD-4000-8000-000000000002}", other);
  char payload[] = {'a', 0, 'b'};
  // The first message is heard by both scripts and gives two equal lines. The second is outside
  // the shadow's subscription, so the native listener alone writes the third line.
  context->BroadcastToChannel(IID_NULL, wanted, 3, payload);
  context->BroadcastToChannel(IID_NULL, other, 3, payload);
  EXPECT_EQ(veltor::test::ReadFile(heard),
            "{7E570059-00DD-4000-8000-000000000001} 3 a0b\n{7E570059-00DD-4000-8000-000000000001} 3 a0b\n"
            "{7E570059-00DD-4000-8000-000000000002} 3 a0b\n");

  // Deferred: delivered in broadcast order at the flush, each with its own bytes.
  IVeltorChannelListener* native = context->m_channelListeners[0];
  // From here on the native listener queues what it gets and runs its script at the flush.
  native->SetDeferredMode(true);
  // Removing the file turns its mere existence into the sign that a callback has run.
  unlink(heard.c_str());
  // The same buffer is overwritten for each message, so a queue that kept the pointer instead of
  // the bytes would deliver z three times.
  for (char c : {'x', 'y', 'z'}) {
    payload[0] = c;
    native->OnChannelMessage(other, 3, payload);
  }
  EXPECT_FALSE(MiscUtils::ValidFile(heard));
  native->FlushDeferredMessages();
  EXPECT_EQ(veltor::test::ReadFile(heard),
            "{7E570059-00DD-4000-8000-000000000002} 3 x0b\n{7E570059-00DD-4000-8000-000000000002} 3 y0b\n"
            "{7E570059-00DD-4000-8000-000000000002} 3 z0b\n");
  // Capturing starts just before the teardown, so the check below concerns what destroying the
  // context logs.
  LogCapture log(tree.root + "/log");
  context.reset();
  EXPECT_FALSE(log.Has("Asking to remove NULL channel listener")) << log.text();
}

// Scripts that declare alert groups, resource groups and flow trackers: the context's registration writes one
// row per accepted declaration, refuses the others (DEBUG lines only, or the loader's ERROR for a tracker
// field of the wrong type), and a second start changes no row even when a script was edited.
TEST(LuaHost, DeclarationScriptsBecomeConfigurationRowsOnce) {
  HostTree tree({"decoders"});
  const std::string dir = tree.dbRoot + "/config/lua";
  veltor::test::CommandOutput("mkdir -p '" + dir + "'");
  const std::string walked = dir + "//";  // the walk's form of a script path, as the rows keep it
  const std::string alert = "{7E570059-00A1-4000-8000-000000000001}";
  const std::string resource = "{7E570059-00A2-4000-8000-000000000002}";
  // Wraps one control table into a complete script that uses its own file name as its identity.
  // Calling it again with the same file name replaces the script.
  auto declare = [&](const std::string& file, const std::string& kind, const std::string& control) {
    WriteFile(dir + "/" + file, "VeltorPlugin = { id = { name = '" + file + "' }, " + kind + " = { control = { " +
                                    control + " } } }\n");
  };
  declare("alert.lua", "alertgroup", "guid = '" + alert + "', name = 'Script alerts', description = 'from a script'");
  // This script and the two after it are refused for a missing description, a malformed GUID and a
  // GUID that is a number. They must leave no row, and no ERROR line may mention them.
  declare("alert_nodesc.lua", "alertgroup", "guid = '{7E570059-00A1-4000-8000-000000000003}', name = 'x'");
  declare("alert_badguid.lua", "alertgroup", "guid = 'not a guid', name = 'x', description = 'y'");
  declare("alert_numbers.lua", "alertgroup", "guid = 12, name = 'x', description = 'y'");
  declare("resource.lua", "resourcegroup", "guid = '" + resource + "', name = 'Script res', description = 'r'");
  // Declares nothing but a name, so its row shows the values used when fields are absent: 300
  // seconds and a count of 100.
  declare("tracker.lua", "flowtracker", "name = 'plain tracker'");
  // The count of 7.9 is stored as 7, cut off and not rounded.
  declare("tracker2.lua", "flowtracker", "name = 'sized tracker', description = 'd', bucketsize = 60, count = 7.9");
  declare("tracker_bad.lua", "flowtracker", "name = 'bad tracker', count = 'many'");
  LogCapture log(tree.root + "/log");
  // Debug lines have to reach the capture, as the refusals are logged at that level and the check
  // on them would otherwise look at a log without them.
  SURGELOG.SetPriorityLevel(VeltLogger::DEBUG);
  {
    CXPlugInManager manager(tree.config, -1);
    CXPlugInContext context(&manager, 5);
  }
  EXPECT_EQ(tree.Sql("SELECT ALERTGUID,NAME,DESCRIPTION,ROWSTATUS FROM VELTOR_ALERT_GROUPS"),
            alert + "|Script alerts|from a script|Active\n");
  EXPECT_EQ(tree.Sql("SELECT RESOURCEGUID,NAME,DESCRIPTION,ROWSTATUS FROM VELTOR_RESOURCE_GROUPS"),
            resource + "|Script res|r|Active\n");
  // Ordering by id gives the order in which the rows were written. The script path is kept as the
  // configuration text, and the tracker with the wrong count type has no row.
  EXPECT_EQ(tree.Sql("SELECT TrackerCLSID,SessionGroupID,TrackerName,CommitIntervalSecs,Count,ConfigString,RowStatus"
                     " FROM VELTOR_SESS_TRACKER_POLICIES ORDER BY id"),
            "{00000000-0000-0000-0000-00000000000A}|{99A78737-4B41-4387-8F31-8077DB917336}|plain tracker|300|100|" +
                walked + "tracker.lua|Active\n"
                "{00000000-0000-0000-0000-00000000000A}|{99A78737-4B41-4387-8F31-8077DB917336}|sized tracker|60|7|" +
                walked + "tracker2.lua|Active\n");
  std::string text = log.text();
  EXPECT_NE(text.find("ERROR IntLoadLua error scanning script " + walked + "tracker_bad.lua : Expecting a number named [count]"),
            std::string::npos)
      << text;
  for (const char* refused : {"alert_nodesc.lua", "alert_badguid.lua", "alert_numbers.lua"})
    for (const std::string& line : veltor::test::LogMessages(text))
      EXPECT_FALSE(line.find(refused) != std::string::npos && line.rfind("ERROR ", 0) == 0) << line;

  // Edited, then started again: no row changes, and the known tracker is said to exist.
  declare("alert.lua", "alertgroup", "guid = '" + alert + "', name = 'Renamed', description = 'from a script'");
  // Taken after alert.lua was renamed but before the restart, so an unchanged dump proves that the
  // row keeps the old name: existing declarations are not updated from the file.
  const std::string before = tree.Dump();
  {
    CXPlugInManager manager(tree.config, -1);
    CXPlugInContext context(&manager, 6);
  }
  EXPECT_EQ(tree.Dump(), before);
  // Read again, because the earlier copy ends before the second start.
  text = log.text();
  EXPECT_NE(text.find("InitFlowTrackers LUA : skipping LUA source, already exists " + walked + "tracker.lua"),
            std::string::npos);
}

// The context's steps share one connection: a step whose writing fails, inside its transaction, must leave
// the later steps writing as each did on a connection of its own.
TEST(LuaHost, AStepThatFailsLeavesTheLaterStepsWriting) {
  HostTree tree({"decoders"});
  const std::string dir = tree.dbRoot + "/config/lua";
  veltor::test::CommandOutput("mkdir -p '" + dir + "'");
  const std::string alert = "{7E570059-00A1-4000-8000-000000000011}";
  const std::string resource = "{7E570059-00A2-4000-8000-000000000012}";
  WriteFile(dir + "/alert.lua", "VeltorPlugin = { id = { name = 'a' }, alertgroup = { control = { guid = '" + alert +
                                    "', name = 'A', description = 'a' } } }\n");
  WriteFile(dir + "/resource.lua", "VeltorPlugin = { id = { name = 'r' }, resourcegroup = { control = { guid = '" +
                                       resource + "', name = 'R', description = 'r' } } }\n");
  WriteFile(dir + "/tracker.lua", "VeltorPlugin = { id = { name = 't' }, flowtracker = { control = { name = 'T' } } }\n");
  // In SQLite an ABORT undoes the failing statement but leaves the surrounding transaction open. A
  // step that did not end its transaction would pull the writes of the following steps into it.
  tree.Sql("CREATE TRIGGER refuse BEFORE INSERT ON VELTOR_ALERT_GROUPS BEGIN SELECT RAISE(ABORT,'refused'); END;");
  LogCapture log(tree.root + "/log");
  {
    CXPlugInManager manager(tree.config, -1);
    CXPlugInContext context(&manager, 5);
  }
  EXPECT_TRUE(log.Has("InitAlertGroups LUA : Error ")) << log.text();
  EXPECT_FALSE(log.Has("Unable to build access point table")) << log.text();
  // The trigger keeps the table empty, while the two queries after it show that the steps behind
  // the failing one did commit their rows.
  EXPECT_EQ(tree.Sql("SELECT COUNT(*) FROM VELTOR_ALERT_GROUPS"), "0\n");
  EXPECT_EQ(tree.Sql("SELECT RESOURCEGUID,NAME FROM VELTOR_RESOURCE_GROUPS"), resource + "|R\n");
  EXPECT_EQ(tree.Sql("SELECT TrackerName FROM VELTOR_SESS_TRACKER_POLICIES"), "T\n");

  // Refused no longer: the next context writes the alert group and nothing else changes.
  tree.Sql("DROP TRIGGER refuse;");
  // Whole rows are kept, not just names, so that the second start cannot alter any column of the
  // existing resource group unnoticed.
  const std::string resources = tree.Sql("SELECT * FROM VELTOR_RESOURCE_GROUPS");
  {
    CXPlugInManager manager(tree.config, -1);
    CXPlugInContext context(&manager, 6);
  }
  EXPECT_EQ(tree.Sql("SELECT ALERTGUID,NAME FROM VELTOR_ALERT_GROUPS"), alert + "|A\n");
  EXPECT_EQ(tree.Sql("SELECT * FROM VELTOR_RESOURCE_GROUPS"), resources);
}

// What the script's global `seen` (a list of texts) holds, one per line.
std::string Seen(lua_State* L) {
  if (luaL_dostring(L, "return table.concat(seen or {}, '\\n')") != 0) return lua_tostring(L, -1);
  // Copied before the stack is cleared, since the pointer from Lua may become invalid once the
  // value is removed.
  std::string text = lua_tostring(L, -1);
  lua_settop(L, 0);
  return text;
}

// Handed to the shells as text and expected back unchanged from flow:key() in the script.
constexpr const char* kFlowKey = "06A:0A.00.00.01:p-04D2_0A.00.00.02:p-0050";

// Checks that an attribute value reaches the script with its full length, whether it is plain
// text, holds a zero byte or is empty, and that a failing callback is reported on each call.
TEST(LuaShells, FlowMonitorHandsEveryAttributeWhole) {
  ShellTree t;
  Site site(t.tree.config);
  LogCapture log(t.tree.root + "/log");
  // An empty value is tested by its size before it is turned into text. The line holds the
  // reported size next to the real string length, so a value cut at a zero byte would show two
  // different numbers.
  const std::string monitor = R"(flowmonitor = { onflowattribute = function(engine, flow, start, name, value)
    if name == "boom" then error("bad attribute") end
    seen = seen or {}
    local bytes = value:size() > 0 and value:tostring() or ""
    seen[#seen + 1] = flow:key() .. "|" .. start .. "|" .. name .. "|" .. value:size() .. "|" .. #bytes .. "|" ..
                      bytes:gsub("%z", "0")
  end },)";
  IVeltorPlugin* plugin = CreateSurrogate<CLuaSurrogateFlowMonitor>(t.Write("fm.lua", Script(monitor)), "");
  ASSERT_NE(plugin, nullptr);
  ASSERT_EQ(plugin->AttachSite(site.get()), KOVA_S_OK);
  auto* fm = Shell<CLuaSurrogateFlowMonitor>(plugin);
  IID protocol = GUID_NULL;
  char* text = nullptr;
  // Starts at 7 so that the check below can tell that a call answering KOVA_E_NOTIMPL leaves its
  // output alone; the null text and null GUID serve the same end.
  int type = 7;
  EXPECT_EQ(fm->GetFlowProtocol(&protocol), KOVA_E_NOTIMPL);
  EXPECT_EQ(fm->GetFlowProtocolAttribute(&text), KOVA_E_NOTIMPL);
  EXPECT_EQ(fm->GetFlowCounterType(&type), KOVA_E_NOTIMPL);
  EXPECT_TRUE(IsNullIID(protocol));
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(type, 7);
  const struct {
    const char* name;
    std::string value;
  } attributes[] = {{"Host", "example.com"}, {"Body", std::string("a\0b", 3)}, {"^D", ""}};
  for (const auto& a : attributes) {
    // An empty value is passed as a null pointer with length 0 and must be accepted as an ordinary
    // attribute.
    const auto* bytes = a.value.empty() ? nullptr : reinterpret_cast<const unsigned char*>(a.value.data());
    EXPECT_EQ(fm->GetFlowCounters(nullptr, kFlowKey, 1766000040, a.name, bytes, a.value.size()), KOVA_S_OK);
  }
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(fm->GetFlowCounters(nullptr, kFlowKey, 1, "boom", nullptr, 0), KOVA_E_FAIL);
  EXPECT_EQ(lua_gettop(fm->LiveState()), 0);
  const std::vector<std::string> lines = veltor::test::LogMessages(log.text());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR lua_pcall : Error calling onflowattribute " + fm->ScriptPath()), 2);
  const std::string key = std::string(kFlowKey) + "|1766000040|";
  // The value with a zero byte counts 3 in both places and prints as a0b; the empty one gives 0
  // twice and ends the line with a bare separator. The two failing calls have added nothing.
  EXPECT_EQ(Seen(fm->LiveState()), key + "Host|11|11|example.com\n" + key + "Body|3|3|a0b\n" + key + "^D|0|0|");
  plugin->DetachSite();
  for (int i = 0; i < 3; ++i) plugin->Release();

  // Every identity field is needed; a callback that is missing or not a function refuses the attach.
  const std::string withoutAuthor = "VeltorPlugin = { id = { name = 'n', description = 'd', version_major = 1,"
                                    " version_minor = 0 }, " + monitor + " }";
  EXPECT_EQ(CreateSurrogate<CLuaSurrogateFlowMonitor>(t.Write("fm2.lua", withoutAuthor), ""), nullptr);
  EXPECT_TRUE(log.Has("Capability IVeltorFlowMonitor   needs : Expecting a string named [author]")) << log.text();
  // An absent callback and one that is a number get past creation alike and are both refused at
  // attach.
  for (const char* table : {"flowmonitor = {},", "flowmonitor = { onflowattribute = 5 },"}) {
    IVeltorPlugin* p = CreateSurrogate<CLuaSurrogateFlowMonitor>(t.Write("fm3.lua", Script(table)), "");
    ASSERT_NE(p, nullptr) << table;
    EXPECT_EQ(p->AttachSite(site.get()), KOVA_E_FAIL) << table;
    for (int i = 0; i < 3; ++i) p->Release();
  }
  EXPECT_TRUE(log.Has("flowmonitor needs a function onflowattribute"));
}

// Covers a shell with two optional callbacks: the arguments each one receives, the operations it
// does not implement, and which combinations of callbacks let it attach.
TEST(LuaShells, MessageMonitorHandsFlowRecordsAndMetrics) {
  ShellTree t;
  Site site(t.tree.config);
  LogCapture log(t.tree.root + "/log");
  // The value is formatted with %.0f so that a large number is written out in full digits and does
  // not depend on how Lua prints big numbers by default.
  const std::string both = R"(messagemonitor = {
    onnewflowrecord = function(engine, flow, azb, zab, azp, zap)
      seen = seen or {}
      seen[#seen + 1] = "record|" .. flow:key() .. "|" .. azb .. "|" .. zab .. "|" .. azp .. "|" .. zap
    end,
    onflowmetric = function(engine, flow, meter, value)
      if meter == 99 then error("bad meter") end
      seen = seen or {}
      seen[#seen + 1] = "metric|" .. flow:key() .. "|" .. meter .. "|" .. string.format("%.0f", value)
    end },)";
  IVeltorPlugin* plugin = CreateSurrogate<CLuaSurrogateMessageMonitor>(t.Write("mm.lua", Script(both)), "");
  ASSERT_NE(plugin, nullptr);
  char *name = nullptr, *description = nullptr, *vendor = nullptr;
  unsigned major = 0, minor = 0;
  ASSERT_EQ(plugin->GetPluginID(&name, &description, &vendor, &major, &minor), KOVA_S_OK);
  EXPECT_STREQ(name, "Script 59");  // the manager installs no script without a name
  delete[] name, delete[] description, delete[] vendor;
  ASSERT_EQ(plugin->AttachSite(site.get()), KOVA_S_OK);
  auto* mm = Shell<CLuaSurrogateMessageMonitor>(plugin);
  const unsigned char bytes[] = {1};
  // These three operations have no counterpart in the script and answer KOVA_E_NOTIMPL even while
  // the shell is attached.
  EXPECT_EQ(mm->OnNewFlow(nullptr, kFlowKey), KOVA_E_NOTIMPL);
  EXPECT_EQ(mm->OnResourceUpdate(nullptr, &GUID_NULL, kFlowKey, "r"), KOVA_E_NOTIMPL);
  EXPECT_EQ(mm->OnFlowAttribute(nullptr, kFlowKey, "Host", bytes, 1), KOVA_E_NOTIMPL);
  EXPECT_EQ(mm->OnNewFlowRecord(nullptr, kFlowKey, 1500, 0, 1, 0), KOVA_S_OK);
  // Larger than a signed 32-bit number can hold, so a narrowing on the way to the script would
  // change the digits compared below.
  EXPECT_EQ(mm->OnFlowUpdate(nullptr, kFlowKey, 3, 4000000000L), KOVA_S_OK);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(mm->OnFlowUpdate(nullptr, kFlowKey, 99, 1), KOVA_E_FAIL);
  EXPECT_EQ(lua_gettop(mm->LiveState()), 0);
  EXPECT_EQ(Seen(mm->LiveState()), std::string("record|") + kFlowKey + "|1500|0|1|0\nmetric|" + kFlowKey +
                                       "|3|4000000000");
  const std::vector<std::string> lines = veltor::test::LogMessages(log.text());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR lua_pcall : Error calling onflowmetric " + mm->ScriptPath()), 2);
  plugin->DetachSite();
  for (int i = 0; i < 3; ++i) plugin->Release();

  // One callback is enough; none, or one that is not a function, refuses the attach.
  const struct {
    const char* table;
    long attached;
  } cases[] = {
      {"messagemonitor = { onflowmetric = function() end },", KOVA_S_OK},
      {"messagemonitor = {},", KOVA_E_FAIL},
      {"messagemonitor = { onnewflowrecord = 'later' },", KOVA_E_FAIL},
  };
  for (const auto& c : cases) {
    IVeltorPlugin* p = CreateSurrogate<CLuaSurrogateMessageMonitor>(t.Write("mm2.lua", Script(c.table)), "");
    ASSERT_NE(p, nullptr) << c.table;
    EXPECT_EQ(p->AttachSite(site.get()), c.attached) << c.table;
    if (c.attached == KOVA_S_OK) {
      // The record callback is absent in this script, and the call must still succeed. The last
      // check of the test makes sure that it was skipped and not tried and reported as a Lua
      // error.
      EXPECT_EQ(Shell<CLuaSurrogateMessageMonitor>(p)->OnNewFlowRecord(nullptr, kFlowKey, 1, 2, 3, 4), KOVA_S_OK);
      p->DetachSite();
    }
    for (int i = 0; i < 3; ++i) p->Release();
  }
  EXPECT_TRUE(log.Has("MMON Lua has no functions defined (onnewflowrecord, onflowmetric)" + t.tree.dbRoot +
                      "/config/lua/mm2.lua"));
  EXPECT_TRUE(log.Has("messagemonitor needs a function onnewflowrecord"));
  EXPECT_FALSE(log.Has("Error calling onnewflowrecord"));
}

}  // namespace
