#include "engine/app/EngineMain.h"

#include <pcap/pcap.h>
#include <re2/re2.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/MiscUtils.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"
#include "common/SurgeLog.h"
#include "engine/EngineGlobals.h"
#include "engine/EngineVersion.h"
#include "engine/app/SurgeApp.h"
#include "lua/DispatchT.h"
#include "lua/LuaUtils.h"

namespace proc = veltor::utils::proc;

namespace {

struct RunMode {
  const char* name;
  const char* usage;  // null: not listed in the usage text
};

// In lookup order.
constexpr RunMode kRunModes[] = {
    {"online_rxring", "Linux RX RING  [default]"},
    {"online_rxring_max", "NEW! high performance RX_RING"},
    {"online_pfring", "Use native PF_RING API (requires libs)"},
    {"online_libpcap", "LIBPCAP "},
    {"online_afpacket", "AF_PACKET with FANOUT flow based load balancing"},
    {"online_afpacket_max", "NEW! high performance AF_PACKET"},
    {"offline", "read pcap files (also need -in option)"},
    {"idsalert", "alerts only processing via unix socket "},
    {"offlineoverlay", "read pcap files overlaying on existing DB"},
    {"idsalertoverlay", "alerts only overlaying on stats db"},
    {"crashpcap", "for debugging, gen a pcap file from prev run"},
    {"instant", "for debugging, gen pkts from /dev/random like device"},
    {"lua", "a lua input filter drives the pipeline"},
    {"initdb", nullptr},
    {"migratedb", nullptr},
};

// The order of the usage text.
constexpr const char* kUsageOrder[] = {
    "online_rxring", "online_pfring",     "online_libpcap",      "online_afpacket", "offline",
    "idsalert",      "offlineoverlay",    "idsalertoverlay",     "crashpcap",       "instant",
    "lua",           "online_rxring_max", "online_afpacket_max",
};

// The command line carries no key pass; the engine factory gets this in its place.
constexpr const char* kKeyPassPlaceholder = "nokeypass";

// .../veltor-probe/DOMAIN/PROBEID/contextSUFFIX/veltorProbeConfig.xml
constexpr const char* kConfigPathPattern = "veltor-probe/\\S+/(\\S+)/context(\\S+)/veltorProbeConfig.xml$";

constexpr int kStartFailed = 255;

int Usage() {
  PrintUsage();
  return kStartFailed;
}

bool IsFileOrDirectory(const std::string& path) { return MiscUtils::ValidFile(path) || MiscUtils::ValidDir(path); }

// The profile name without the line end (or any blank) that an editor or `echo` leaves around it, since
// paths and requests are built from it; "profile0" when there is no name.
std::string ReadProfile(const std::string& configDir) {
  const std::string path = proc::MkPath({configDir, "profile"});
  if (!MiscUtils::ValidFile(path)) return "profile0";
  std::string name = MiscUtils::File2String(path.c_str());
  const char* blanks = " \t\r\n\v\f";
  name.erase(name.find_last_not_of(blanks) + 1);
  name.erase(0, name.find_first_not_of(blanks));
  return name.empty() ? "profile0" : name;
}

// The input script of the lua run mode: an absolute path as it stands, else the first script of the
// context's Lua directories whose path ends in the name. Empty after the reason went to standard error.
std::string FindLuaScript(const std::string& configFile, const std::string& input) {
  if (input[0] == '/') {
    if (MiscUtils::ValidFile(input)) return input;
    fprintf(stderr, "Input lua script %s does not exist. \n", input.c_str());
    fprintf(stderr, "Do not use absolute paths to search in standard veltor LUA locations\n");
    return "";
  }
  fprintf(stderr, "Searching lua paths for file  %s\n", input.c_str());
  const std::string found = CLuaUtils::FindScript(configFile, input);
  if (found.empty()) {
    fprintf(stderr, "Unable to find in any of the lua search paths : %s\n", input.c_str());
  } else {
    fprintf(stderr, "Found file %s\n", found.c_str());
  }
  return found;
}

// Steps before the application object. Throws what the path helpers, the configuration reader and the
// run-as check throw; the caller reports it.
int Start(std::vector<std::string> words, bool detach) {
  std::string config = words[2];
  if (!MiscUtils::ValidFile(config)) {
    fprintf(stderr, "Config file %s does not exist\n", config.c_str());
    return kStartFailed;
  }
  if (detach && config[0] != '/') {
    fprintf(stderr, "Specify full pathnames with -demon : %s \n", config.c_str());
    return kStartFailed;
  }
  if (char* canonical = canonicalize_file_name(config.c_str())) {
    config = canonical;
    free(canonical);
  }

  if (!SetEngineIdentity(config)) {
    fprintf(stderr,
            "Config file %s is not a context's file (.../veltor-probe/DOMAIN/PROBEID/contextNAME/"
            "veltorProbeConfig.xml)\n",
            config.c_str());
    return kStartFailed;
  }

  if (words[3] != "-mode" || !IsValidRunMode(words[4])) return Usage();
  SetRunMode(words[4]);

  // The values of -in, -out and -args are data from the node agent's request: they reach the application
  // object as they stand and are never run or read by a shell.
  std::string extraArgs, input, output;
  if (words[words.size() - 2] == "-args") {
    extraArgs = words.back();
    words.resize(words.size() - 2);
  }
  for (size_t i = 5; i + 1 < words.size(); i += 2) {
    if (words[i] == "-in") {
      input = words[i + 1];
    } else if (words[i] == "-out") {
      output = words[i + 1];
    } else {
      return Usage();
    }
  }

  if (!input.empty()) {
    if (g_strRunMode == "lua") {
      input = FindLuaScript(config, input);
      if (input.empty()) return kStartFailed;
    } else if (!IsFileOrDirectory(input)) {
      fprintf(stderr, "Input file/directory %s does not exist\n", input.c_str());
      return kStartFailed;
    }
  }
  if (!output.empty() && !IsFileOrDirectory(output)) {
    fprintf(stderr, "Output file/directory %s does not exist\n", output.c_str());
    return kStartFailed;
  }

  // A bad run-as user is refused while the terminal is still there to show it.
  if (CResourcePerms::Root()) CResourcePerms(veltor::utils::config::GetString(config, "//App/User"));

  if (detach && g_strRunMode != "crashpcap" && g_strRunMode != "migratedb") {
    proc::daemonize();
    sleep(3);
  }

  std::string cmdline;
  for (const std::string& word : words) cmdline += word + " ";

  std::unique_ptr<CSurgeApp> app;
  bool started = false;
  try {
    app = std::make_unique<CSurgeApp>(config, g_strRunMode, input, output, extraArgs, kKeyPassPlaceholder, cmdline);
    started = app->InitInstance();
  } catch (const std::exception& e) {
    app.reset();
    if (MiscUtils::HasTTY()) {
      fprintf(stderr, "Abnormal termination : %s\n", e.what());
      fflush(stderr);
    }
    SURGELOG.fatal("App failed to start : Err = %s", e.what());
    return kStartFailed;
  }
  if (started) {
    VELTLOG(INFO) << kEngineEndedInOrder;
    VELTLOG(INFO) << "Waiting for Hub node to flush data";
    app->ExitInstance();
    return 0;
  }
  SURGELOG.alert("Error : Surge Server Failed to initialize, Quitting!");
  fprintf(stderr, "Error starting veltor : check log file below for exact cause\n");
  fprintf(stderr, "log: %s\n", SURGELOG.GetFilename().c_str());
  app->ExitInstance();
  return kStartFailed;
}

}  // namespace

bool SetEngineIdentity(const std::string& configFile) {
  std::string probeId, contextSuffix;
  if (!RE2::PartialMatch(configFile, RE2(kConfigPathPattern), &probeId, &contextSuffix)) return false;
  g_strProbeID = probeId;
  g_strConfigFile = configFile;
  const std::string configDir = proc::Dirname(configFile);
  g_strDomainFile = proc::RealPath(proc::MkPath({configDir, "../../domain.xml"}));
  g_strContextName = contextSuffix == "0" ? "context0" : contextSuffix.substr(1);
  g_strProfile = ReadProfile(configDir);
  return true;
}

void SetRunMode(const std::string& runMode) {
  g_strRunMode = runMode;
  // Everything an overlay run sends to the hub goes under this probe id.
  if (runMode.find("overlay") != std::string::npos) g_strProbeID = "overlay";
  PublishScriptIdentity();
}

void PublishScriptIdentity() {
  DispatchT::SetProcessTexts({g_strContextName, g_strProbeID, g_strConfigFile, g_strDomainFile,
                              std::to_string(VELTOR_VERSION_MAJOR) + "." + std::to_string(VELTOR_VERSION_MINOR) +
                                  "." + std::to_string(VELTOR_VERSION_BUILD)});
}

bool IsValidRunMode(const std::string& word) {
  for (const RunMode& mode : kRunModes)
    if (word == mode.name) return true;
  return false;
}

void PrintUsage() {
  fprintf(stderr, "Usage: veltor [--version|");
  fprintf(stderr,
          "--listdev] | [-demon|-nodemon]  /path/to/config/file -mode {runmode} -in ifile -out ofile "
          "-args extra_args \n");
  fprintf(stderr, "{runmode} = select ONE  of the following \n");
  for (const char* name : kUsageOrder) {
    const char* usage = "";
    for (const RunMode& mode : kRunModes)
      if (std::string(mode.name) == name) usage = mode.usage;
    const char* indent = std::string(name) == "online_rxring" ? "         *  " : "            ";
    if (std::string(name) == "lua") {
      fprintf(stderr, "%slua\t                - %s\n", indent, usage);
    } else {
      fprintf(stderr, "%s%-20s- %s\n", indent, name, usage);
    }
  }
}

void ListDevices() {
  pcap_if_t* devices = nullptr;
  char error[PCAP_ERRBUF_SIZE] = "";
  if (pcap_findalldevs(&devices, error) != 0) {
    fprintf(stderr, "Error in  pcap_findalldevs: %s\n", error);
    fprintf(stderr, "Are you running with root privs ? \n");
    return;
  }
  const char* rule = "---------------------------------------------------------------------------\n";
  printf("%s", rule);
  printf("Num     Name            Description \n");
  printf("%s", rule);
  int number = 0;
  for (const pcap_if_t* d = devices; d != nullptr; d = d->next) {
    printf("%-3d\t%-15s\t%s\n", ++number, d->name != nullptr ? d->name : "none",
           d->description != nullptr ? d->description : "not available");
  }
  if (number == 0) {
    printf("  no interfaces found on machine \n");
    printf("  perhaps you are not running as root ? \n");
  }
  printf("%s", rule);
  pcap_freealldevs(devices);
}

int VeltorMain(int argc, char* argv[]) {
  constexpr int kWordCounts[] = {2, 5, 7, 9, 11, 13};
  bool countFits = false;
  for (int n : kWordCounts) countFits = countFits || argc == n;
  if (!countFits) return Usage();
  const std::string option = argv[1];
  if (argc == 2 && option.find("demon") != std::string::npos) return Usage();
  if (option == "--version") {
    printf("%d.%d.%d\n", VELTOR_VERSION_MAJOR, VELTOR_VERSION_MINOR, VELTOR_VERSION_BUILD);
    return 0;
  }
  if (option == "--listdev") {
    ListDevices();
    return 0;
  }
  if (option != "-demon" && option != "-nodemon") return Usage();
  // The slabs and back ends load their configuration at once; SQLite's memory statistics, which nothing
  // reads, would take one process-wide mutex on every allocation of every connection. Only possible before
  // SQLite's first use.
  if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK)
    fprintf(stderr, "[ENGINE] SQLite memory statistics stay on: SQLite was used before the start-up\n");
  try {
    return Start(std::vector<std::string>(argv, argv + argc), option == "-demon");
  } catch (const std::exception& e) {
    fprintf(stderr, "Unable to start veltor : %s\n", e.what());
    return kStartFailed;
  }
}
