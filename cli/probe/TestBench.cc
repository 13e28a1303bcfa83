#include "cli/probe/TestBench.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "cli/ContextCommands.h"
#include "cli/DomainLaunch.h"
#include "cli/DomainTrees.h"
#include "cli/NodeInstall.h"
#include "cli/NodeCommands.h"
#include "cli/ShellMain.h"
#include "cli/probe/DomainControl.h"
#include "cli/probe/ImportCommands.h"
#include "common/CodeFileTrust.h"
#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/ResourcePerms.h"
#include "sdk/KovaIID.h"
#include "common/ProcUtils.h"
#include "lua/DispatchT.h"
#include "lua/LuaDiscovery.h"
#include "lua/LuaTable.h"
#include "lua/LuaUtils.h"

namespace veltor::cli::probe {

namespace proc = veltor::utils::proc;
using veltor::platform::UniqueFd;
namespace config = veltor::utils::config;

namespace {

const char* const kBlue = "\x1b[34m";

void PrintBanner() {
  std::cout << "Veltor test bench : runs your Lua scripts in a test environment (sandbox context debug0)" << std::endl;
}

// Brings the domain and the sandbox context debug0 up; the sandbox configuration file, or "" after a check
// that failed (said on the error stream).
std::string BringUpSandbox(CHandlerBase& self, bool resetProbeData) {
  Cmd_State* state = self.state;
  if (!DomainAndHubUp(self)) return "";

  Cmd_CtxInfo info(state);
  info.quiet = true;
  RunStep(info, "info context debug0");
  if (info.rows < 2) {
    std::cout << std::flush;
    std::cerr << "   * special context debug0 does not exist creating" << std::endl;
    // Its initialization engine must have ended before the engine of the bench can take the context.
    CreateAndInitialize(self, "debug0");
    if (g_interrupted) return "";
  } else {
    std::cout << "   ✓ context debug0 ready" << std::endl;
  }

  Cmd_CtxStart start(state);
  start.quiet = true;
  RunStep(start, "start context debug0@hub0");
  std::cout << "   ✓ context debug0@hub0 up" << std::endl;

  if (!resetProbeData) {
    std::cout << "   ✓ frontend-only specified, keeping probe database " << std::endl;
  } else {
    std::cout << "   ! resetting data from previous testbench run" << std::endl;
    Cmd_CtxDelete reset(state);
    reset.quiet = true;
    reset.confirm = false;
    RunStep(reset, "reset context debug0@probe0");
    std::cout << "   ✓ context debug0@probe0 cleaned up old data " << std::endl;
  }

  std::string cfg;
  try {
    // As root the engine runs on a configuration of this domain's own trees, not wherever its file points.
    const std::string root =
        RootAdmittedSetting(state->probe_cfg, "//Node/ConfigRoot",
                            CResourcePerms::Root() ? DomainTreesOf(state->prefix, "veltor-probe", state->domain).All()
                                                   : std::vector<std::string>{});
    cfg = proc::MkPath({root, "probe0", "context_debug0", "veltorProbeConfig.xml"});
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << "   x Cannot use //Node/ConfigRoot of the domain file '" << state->probe_cfg << "': " << e.what()
              << std::endl;
    return "";
  }
  if (!MiscUtils::ValidFile(cfg)) {
    std::cout << std::flush;
    std::cerr << "   x Special development context 'debug0' not found on local node " << std::endl
              << "   x Try restarting hub/probe domain  " << std::endl;
    return "";
  }
  return cfg;
}

// //App/BinDirectory of the sandbox configuration, or "" (said on the error stream).
std::string SandboxBinDirectory(const std::string& cfg) {
  try {
    return config::GetString(cfg, "//App/BinDirectory");
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << "   x Cannot read //App/BinDirectory of " << cfg << ": " << e.what() << std::endl;
    return "";
  }
}

// Becomes `program` with `rest` after it; returns false only when it refuses to. The arguments are handed
// over as they are, so that a path with blanks stays one argument. As root the program is the installation's
// own, executed from the descriptor it was checked on, and the engine runs as the domain's account (with the
// two rights of live capture only), never as root on a sandbox file that account writes.
bool ReplaceImage(Cmd_State* state, const std::string& cfg, const std::string& program,
                  const std::vector<std::string>& rest) {
  std::vector<std::string> args;
  UniqueFd file;
  DomainRunAs runAs;
  try {
    if (geteuid() == 0) {
      args.push_back(InstalledProgramPath(state->prefix, program));
      file = OpenInstalledProgram(state->prefix, program);
      runAs = DomainRunAsOf(DomainTreesOf(state->prefix, "veltor-probe", state->domain));
    } else {
      const std::string bin = SandboxBinDirectory(cfg);
      if (bin.empty()) return false;
      args.push_back(bin + "/" + program);
    }
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << kRed << "   x Not running " << program << ": " << e.what() << kReset << std::endl;
    return false;
  }
  args.insert(args.end(), rest.begin(), rest.end());
  std::string shown;
  for (const std::string& arg : args) shown += (shown.empty() ? "" : " ") + arg;
  std::cout << "Replacing image with " << std::endl << kBlue << shown << std::endl << kReset << std::flush;
  std::cerr << std::flush;
  std::fflush(nullptr);
  // The engine has no use for the session's connection to the agent.
  state->CloseSocket();
  state->CloseContext();
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  if (runAs.account) {
    if (const int err = veltor::platform::TakeIdentity(runAs.identity, {CAP_NET_RAW, CAP_NET_ADMIN})) {
      std::cerr << "Error : cannot switch to " << runAs.name << ": " << std::strerror(err) << std::endl;
      std::fflush(nullptr);
      std::_Exit(255);
    }
  }
  if (file.valid())
    errno = veltor::platform::ExecFromDescriptor(file.get(), argv.data());
  else
    execvp(argv[0], argv.data());
  std::cerr << "veltor execve : failed after fork() err =" << std::strerror(errno) << std::endl;
  std::fflush(nullptr);
  std::_Exit(255);
}

}  // namespace

bool Cmd_TestBenchRun::execute(const char* line) {
  std::string capture, frontendOnly, luaDir;
  RE2::PartialMatch(line, R"(\s*testbench\s+run\s+(\S*)*\s*(frontend\-only)*\s*(?:luatestdir=(\S+))*)", &capture,
                    &frontendOnly, &luaDir);
  if (!capture.empty() && !MiscUtils::ValidFile(capture) && !MiscUtils::ValidDir(capture)) {
    std::cerr << "pcap file or directory does not exist : " << capture << std::endl;
    return false;
  }
  PrintBanner();
  if (!luaDir.empty()) {
    std::cout << "Adding to lua search directories : " << luaDir << std::endl;
    setenv("VELTOR_LUA_PATHS", luaDir.c_str(), 1);
  }
  const bool frontEnd = !frontendOnly.empty();
  const std::string cfg = BringUpSandbox(*this, !frontEnd);
  if (cfg.empty()) return false;
  if (!capture.empty() && frontEnd) return ReplaceImage(state, cfg, "veltor_cft", {cfg, capture, "/dev/null"});
  if (!capture.empty())
    return ReplaceImage(state, cfg, "veltor", {"-nodemon", cfg, "-mode", "offline", "-in", capture});
  return ReplaceImage(state, cfg, "veltor", {"-nodemon", cfg, "-mode", "online_rxring"});
}

bool Cmd_TestBenchLuaIF::execute(const char* line) {
  std::string script, data;
  RE2::PartialMatch(line, R"(\s*testbench\s+runluainput\s+(\S+)\s+(\S+))", &script, &data);
  if (script.empty() || data.empty()) {
    std::cerr << "Usage: testbench runluainput <lua-input-filter-script>  <data-file> " << std::endl;
    return false;
  }
  if (!MiscUtils::ValidFile(script)) {
    std::cerr << "Lua Script file does not exist : " << script << std::endl;
    return false;
  }
  PrintBanner();
  const std::string cfg = BringUpSandbox(*this, true);
  if (cfg.empty()) return false;
  return ReplaceImage(state, cfg, "veltor", {"-nodemon", cfg, "-mode", "lua", "-in", script, "-args", data});
}

// ---- GUIDs ----

std::string NewGuidText() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
    got += static_cast<size_t>(n);
  }
  IID iid{};
  iid.Data1 = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
              static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  iid.Data2 = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
  iid.Data3 = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
  std::memcpy(iid.Data4, bytes + 8, 8);
  char buffer[64];
  std::string text = MiscUtils::FormatUUIDRegistry(iid, buffer, sizeof buffer);
  text[15] = '4';
  return text;
}

std::string DefineGuidLine(const std::string& g) {
  std::string line = "DEFINE_GUID(GUID_xxx,0x" + g.substr(1, 8) + ",0x" + g.substr(10, 4) + ",0x" + g.substr(15, 4);
  for (const int at : {20, 22, 25, 27, 29, 31, 33, 35}) line += ",0x" + g.substr(static_cast<size_t>(at), 2);
  return line + ");";
}

bool Cmd_TestBenchGuid::execute(const char*) {
  const std::string text = NewGuidText();
  std::cout << text << std::endl << DefineGuidLine(text) << std::endl;
  return true;
}

// ---- list lua ----

namespace {

struct Kind {
  const char* name;
  const char* pipeline;
  const char* purpose;
};

// Walked in byte order of the kind name (the map's).
std::map<std::string, std::string> KindTable() {
  static const Kind kinds[] = {
      {"simplecounter", "FRONTEND", "a packet based counter "},
      {"protocol_handler", "FRONTEND", "handles protocol dissection"},
      {"filex_monitor", "FRONTEND", "controls http file extraction  "},
      {"reassembly_handler", "FRONTEND", "hook into TCP reassembly"},
      {"packet_storage", "FRONTEND", "controls per-flow pcap storage policy"},
      {"countergroup", "FRONTEND", "a custom counter group "},
      {"alertgroup", "FRONTEND", "a custom alert group "},
      {"resourcegroup", "FRONTEND", "a custom resource group "},
      {"inputfilter", "FRONTEND", "custom input filter "},
      {"alert_monitor", "BACKEND", "handles alert stream"},
      {"cg_monitor", "BACKEND", "handles metrics stream"},
      {"sg_monitor", "BACKEND", "handles flow based events"},
      {"resource_monitor", "BACKEND", "handles artifacts on resource stream "},
      {"fts_monitor", "BACKEND", "handles docs on Full-Text-Search stream "},
      {"engine_monitor", "BACKEND", "handle backend engine events "},
      {"flowtracker", "BACKEND", "programs custom flow tracking"},
  };
  std::map<std::string, std::string> table;
  for (const Kind& k : kinds) table[k.name] = Pad(k.pipeline, 11) + Pad(k.name, 21) + k.purpose;
  return table;
}

// Why the trust rule refuses the file or its directory, for the listing (TrustedCodeFile gives the verdict).
std::string RefusalReason(const std::string& path, uid_t owner) {
  std::string real = path;
  try {
    real = MiscUtils::RealPath(path);
  } catch (const std::exception&) {
    // stat below reports the missing file
  }
  for (const std::string& entry : {real, MiscUtils::Dirname(real)}) {
    struct stat st {};
    if (stat(entry.c_str(), &st) != 0) return entry + ": " + std::strerror(errno);
    if (st.st_uid != 0 && st.st_uid != owner)
      return entry + " is owned by uid " + std::to_string(st.st_uid) + ", neither root nor the run-as user";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return entry + " may be changed by its group or by others";
  }
  return "not trusted as code";
}

struct ScriptKinds {
  bool ok = false;
  std::string name;
  std::vector<std::string> kinds;
};

// Runs the script's main chunk in a child process, in the script's directory, and reports its plug-in name
// and the kinds its VeltorPlugin table has: the script's code can change neither the shell's working
// directory nor its state. The child writes the Lua error itself.
ScriptKinds ExamineScript(const std::string& dir, const std::string& file, const std::string& searchPath,
                          const std::map<std::string, std::string>& kinds) {
  ScriptKinds out;
  int fds[2];
  if (pipe(fds) != 0) {
    std::cerr << "Error : pipe: " << std::strerror(errno) << std::endl;
    return out;
  }
  std::cout << std::flush;
  std::cerr << std::flush;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    std::cerr << "Error : fork: " << std::strerror(errno) << std::endl;
    close(fds[0]);
    close(fds[1]);
    return out;
  }
  if (pid == 0) {
    close(fds[0]);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    std::string report;
    int status = 1;
    lua_State* L = luaL_newstate();
    if (L && chdir(dir.c_str()) == 0) {
      luaL_openlibs(L);
      try {
        CLuaUtils::AddPackagePath(L, searchPath);
        DispatchT::RegisterDefault(L);
        if (luaL_loadfile(L, file.c_str()) != 0 || lua_pcall(L, 0, 0, 0) != 0) {
          if (lua_isstring(L, -1)) std::fprintf(stderr, "%s\n", lua_tostring(L, -1));
        } else {
          lua_getglobal(L, "VeltorPlugin");
          const bool declared = !lua_isnil(L, -1);
          lua_pop(L, 1);
          status = 2;
          if (declared) {
            CLuaTable plugin(L, "VeltorPlugin");
            CLuaTable id = plugin.t_field("id");
            std::string name = id.s_field("name");
            for (char& c : name)
              if (c == '\n') c = ' ';
            report = name + "\n";
            for (const auto& kind : kinds)
              if (plugin.has(kind.first.c_str())) report += kind.first + "\n";
            status = 0;
          }
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Error : %s\n", e.what());
        status = 1;
      }
    } else {
      std::fprintf(stderr, "Error : cannot run %s in %s: %s\n", file.c_str(), dir.c_str(), std::strerror(errno));
    }
    size_t done = 0;
    while (done < report.size()) {
      const ssize_t n = write(fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    std::fflush(nullptr);
    _exit(status);
  }
  close(fds[1]);
  std::string report;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return out;
  std::istringstream lines(report);
  std::getline(lines, out.name);
  for (std::string kind; std::getline(lines, kind);) out.kinds.push_back(kind);
  out.ok = true;
  return out;
}

}  // namespace

void Cmd_LsLua::DiscoverLuaInDirectory(const std::string& dir, const std::string& heading) {
  const std::map<std::string, std::string> kinds = KindTable();
  std::cout << std::endl
            << "* " << heading << std::endl
            << "* " << "found under : " << dir << std::endl
            << kBold
            << "   #   filename                      script_description                      path       script_type    "
               "      script_purpose"
            << std::endl
            << kReset;
  int rows = 0;
  std::string lastSub;
  proc::L_files_in_directory(dir, ".*.lua$", 3, [&](const std::string& path) {
    if (g_interrupted) return false;
    const std::string file = proc::Basename(path);
    const std::string where = proc::Dirname(path);
    const std::string sub = where.size() > dir.size() ? where.substr(dir.size()) : "";
    if (where.find("helpers") != std::string::npos) return true;
    if (!veltor::lua::IsPluginSource(path)) return true;
    if (!veltor::sdk::TrustedCodeFile(path, code_owner, "[CLI] ")) {
      std::cout << " - " << Pad(file, 30) << "skipped: " << RefusalReason(path, code_owner) << std::endl;
      return true;
    }
    const ScriptKinds found = ExamineScript(where, file, search_path, kinds);
    if (!found.ok) return true;
    const std::string shown = found.name.size() <= 37 ? found.name : found.name.substr(0, 36) + "..";
    for (const std::string& kind : found.kinds) {
      const auto entry = kinds.find(kind);
      if (entry == kinds.end()) continue;
      if (sub != lastSub) {
        std::cout << kBold << sub << kReset << std::endl;
        lastSub = sub;
      }
      std::cout << " └ " << Pad(std::to_string(rows + 1), 4) << Pad(file, 30) << Pad(shown, 40) << entry->second
                << std::endl;
      ++rows;
    }
    return true;
  });
  if (rows == 0) std::cout << "No lua scripts found" << std::endl;
}

bool Cmd_LsLua::execute(const char* line) {
  std::string context, probe;
  RE2::PartialMatch(line, R"(\s*list\s+lua\s+([-_\w]+)@(\w+))", &context, &probe);
  const std::string domain = state->domain;
  if (domain.empty() || probe.empty() || context.empty()) {
    std::cerr << "Error : Usage 'list lua <context@probe>'   Example :  'list lua default@probe0'  " << std::endl;
    return false;
  }
  if (context == "default") context = "context0";
  else if (context != "context0") context = "context_" + context;
  const std::string tree = proc::MkPath({state->prefix, "etc/veltor-probe", domain});
  if (!MiscUtils::ValidDir(tree)) {
    std::cerr << "Error:  Invalid domain " << domain << std::endl;
    return false;
  }
  if (!MiscUtils::ValidDir(proc::MkPath({tree, probe}))) {
    std::cerr << "Error:  Invalid probe  " << probe << "/" << domain << std::endl;
    return false;
  }
  const std::string cfg = proc::MkPath({tree, probe, context, "veltorProbeConfig.xml"});
  if (!MiscUtils::ValidFile(cfg)) {
    std::cerr << "Error:   Invalid context " << context << "@" << probe << "/" << domain << std::endl;
    return false;
  }
  std::string plugins, dbroot;
  try {
    plugins = config::GetString(cfg, "/ZYDASurgeConfig/App/PluginsLibDirectory");
    dbroot = config::GetString(cfg, "/ZYDASurgeConfig/App/DBRoot");
    code_owner = veltor::sdk::CodeOwnerFromConfig(cfg);
  } catch (const std::exception& e) {
    std::cerr << "Error : " << cfg << ": " << e.what() << std::endl;
    return false;
  }
  search_path =
      CLuaUtils::MkLuaDirAndSearchPath(plugins + "/lua", dbroot + "/config/local-lua", dbroot + "/config/lua").second;
  DiscoverLuaInDirectory(dbroot + "/config/local-lua",
                         "LUA scripts loaded only by probe [" + probe + "] " + " in context [" + context + "]");
  DiscoverLuaInDirectory(dbroot + "/config/lua", "LUA scripts loaded by all probes in context [" + context + "]");
  DiscoverLuaInDirectory(plugins + "/lua", "LUA scripts loaded by all contexts on probe  [" + probe + "]");
  return true;
}

// ---- help ----

void Cmd_TestBenchRun::PrintHelp() {
  std::cout << R"(
USAGE
-----
  testbench run <pcap-file-or-directory> [frontend-only] [luatestdir=<path>]

DESCRIPTION
-----------
  Runs the probe engine in the foreground over a capture file or directory (or live, without one) in the
  special context debug0, a sandbox for developers. The shell brings the domain and debug0 up (debug0 is
  created when missing and its probe data from the previous run is reset), then becomes the engine.

  Put the scripts under development either into a directory named with luatestdir=, or into the sandbox's
  local Lua directory (create it by hand if it is missing):
      /usr/local/var/lib/veltor-probe/domain0/probe0/context_debug0/local-lua

  frontend-only runs only the front-end pipeline (veltor_cft) and loads only front-end Lua scripts; the
  probe data is kept.

EXAMPLE
-------
  testbench run /tmp/capture.pcap
  testbench run /tmp/capture.pcap frontend-only
  testbench run /tmp/capture.pcap frontend-only luatestdir=/home/me/myscripts
)" << std::endl;
}

void Cmd_TestBenchLuaIF::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  testbench runluainput <lua-inputfilter-script>  <input-data-file> 

Description
-----------
  Runs a Lua script of type 'inputfilter' on the data file in the development context (debug0): the shell
  brings debug0 up, resets its probe data and becomes the engine in its lua run mode.

Example
-------
  testbench runluainput silk.lua  /tmp/silkpipe     run silk.lua and pass /tmp/silkpipe to it as its argument
)") << std::endl;
}

void Cmd_TestBenchGuid::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  testbench guid 

Description
-----------
  Generates new GUIDs for use in Lua scripting: the registry form and a DEFINE_GUID declaration.

Example
-------
  testbench guid            create a new guid
)") << std::endl;
}

void Cmd_LsLua::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  list lua <contextname>@<probename> 

Description
-----------
  Lists the Lua plug-in scripts a context of this probe would load, and the kinds of plug-in each
  implements. Only the local installation is read: remote probes cannot be listed.
  A script is looked at only when it names VeltorPlugin and is trusted as code (owned by root or the
  context's run-as user, and writable by nobody else); it runs in a process of its own.

  directory                                  scripts loaded
  <context>/config/local-lua                 installed only on this probe
  <context>/config/lua                       installed on all probes
  <probe>/lib/plugins/lua                    by all contexts on this probe

Example
-------
  list lua default@probe0        scripts on probe0
)") << std::endl;
}

}  // namespace veltor::cli::probe
