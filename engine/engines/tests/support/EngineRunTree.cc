#include "engine/engines/tests/support/EngineRunTree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "common/SurgeLog.h"
#include "common/tests/support/TestSupport.h"
#include "engine/engines/tests/support/ImportCounts.h"
#include "engine/metering/tests/support/ConfigDb.h"
#include "engine/pluginhost/PlugInContext.h"
#include "engine/pluginhost/PlugInManager.h"

namespace veltor::test {

// Reports the context as running whichever node is asked, and hands out the same flush endpoints
// to all. Other commands get an error response instead of silence, so the requester is not left
// without an answer.
std::optional<VRP::Message> AgentAnswer(const VRP::Message& request, const std::vector<std::string>& flushEndpoints) {
  VRP::Message reply;
  switch (request.command()) {
    case VRP::Message::CONTEXT_INFO_REQUEST: {
      reply.set_command(VRP::Message::CONTEXT_INFO_RESPONSE);
      auto* item = reply.mutable_context_info_response()->add_items();
      item->set_context_name(request.context_info_request().context_name());
      item->set_initialized(true);
      item->set_running(true);
      return reply;
    }
    case VRP::Message::CONTEXT_CONFIG_REQUEST:
      reply.set_command(VRP::Message::CONTEXT_CONFIG_RESPONSE);
      reply.mutable_context_config_response()->set_context_name(request.context_config_request().context_name());
      for (const std::string& e : flushEndpoints) reply.mutable_context_config_response()->add_endpoints_flush(e);
      return reply;
    default:
      reply.set_command(VRP::Message::ERROR_RESPONSE);
      reply.mutable_error_response()->set_error_message("not served by the stand-in agent");
      return reply;
  }
}

// The order matters: the database must exist before the plug-ins register their groups in it, and
// ActivateGroups comes last because it works on the groups that are there by then. Throws if the
// registration log cannot be opened.
void PrepareMeteringTree(ContextTree& tree) {
  mkdir(tree.Path("conf").c_str(), 0755);
  tree.Set("App/User", "root.root");  // the scratch tree is the test's (root's) alone
  tree.Set("App/PluginsLibDirectory", VELTOR_BIN_DIR "/../plugins");
  tree.Set("App/PluginsDataDirectory", VELTOR_BIN_DIR "/../plugins/data");
  tree.Set("App/PluginsConfDirectory", tree.Path("conf"));
  tree.Set("App/VeltorMode", "standard");
  tree.Set("StatsEngine/SQLInsertThresholdMSecs", "60000");
  tree.Set("Tuning/SpongeWindow", "0");
  tree.Set("Logging/Loglevel", "INFO");
  MakeContextDb(tree.configDB);
  {
    // The plug-ins register their groups the first time a context loads them.
    if (!InitSurgeLogger(tree.Path("register.log").c_str(), VeltLogger::INFO))
      throw std::runtime_error("cannot open " + tree.Path("register.log"));
    CXPlugInManager manager(tree.config, -1);
    CXPlugInContext context(&manager, 0);
    UninitSurgeLogger();
  }
  ActivateGroups(tree.configDB);
}

void EnablePacketStore(ContextTree& tree, const std::string& pass) {
  tree.Set("Ring/KdfIterations", "100000");
  tree.Set("Ring/SlicePolicy/Operational/SliceCount", "100");
  // Puts the pass phrase beside the config file: for /t/a.xml the result is /t/ringpass.txt.
  const std::string passFile = tree.config.substr(0, tree.config.rfind('/')) + "/ringpass.txt";
  WriteFile(passFile, "# the store's pass phrase\n" + pass + "\n");
  // Restricts the file to its owner, whatever mode WriteFile created it with.
  chmod(passFile.c_str(), 0600);
}

// Each entry maps a script's file name to the Lua fields placed after its id table. The file name
// up to its last dot becomes the plug-in's name, so a.lua is named a. A put(...) call in the
// fields appends one formatted line to the log and flushes it, so the line is there even if the
// engine ends abruptly.
std::string WriteLoggingScripts(const ContextTree& tree, const std::string& log,
                                const std::map<std::string, std::string>& scripts) {
  const std::string dir = tree.Path("scripts");
  mkdir(dir.c_str(), 0755);
  // mkdir's mode is cut by the umask; chmod sets it exactly.
  chmod(dir.c_str(), 0755);
  for (const auto& [name, fields] : scripts) {
    const std::string path = dir + "/" + name;
    WriteFile(path, "local log = assert(io.open('" + log + "', 'a'))\n"
                    "local function put(...) log:write(string.format(...), '\\n') log:flush() end\n"
                    "VeltorPlugin = { id = { name = '" + name.substr(0, name.rfind('.')) + "', description = 'logs', author = 'tests',"
                    " version_major = 1, version_minor = 0 },\n" + fields + "}\n");
    chmod(path.c_str(), 0644);
  }
  return dir;
}

// Sums counters by name over all slab files in the directory and over every page whose name starts
// with the given text, so pages sharing that prefix are added together. A directory that cannot be
// opened gives an empty map, the same as no matching page.
std::map<std::string, uint64_t> StatsPageCounters(const std::string& runStateDir, const std::string& page) {
  std::map<std::string, uint64_t> sums;
  const size_t pageSize = static_cast<size_t>(getpagesize());
  DIR* d = opendir(runStateDir.c_str());
  if (d == nullptr) return sums;
  std::vector<std::string> files;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') files.push_back(runStateDir + "/" + e->d_name);
  closedir(d);
  // A slab's file: 1024 pairs of pages, the values (8 bytes each) and then the page's label page: its name at
  // byte 8, its counters' names in 20-byte slots from byte 40.
  for (const std::string& path : files) {
    const std::string bytes = ReadFile(path);
    // Only files of exactly 1024 page pairs are read, 8388608 bytes with 4096-byte pages. This
    // passes over other files in the directory and keeps the offsets below within the buffer.
    if (bytes.size() != 2048 * pageSize) continue;
    for (size_t k = 0; k < 1024; ++k) {
      // Pair k has its values in page 2k and its labels in page 2k + 1, so pair 3 uses pages 6 and
      // 7.
      const char* labels = bytes.data() + (2 * k + 1) * pageSize;
      // An empty label page ends the file's scan: pages are taken to be filled from the front.
      if (labels[0] == '\0') break;
      if (std::string(labels + 8, strnlen(labels + 8, 32)).rfind(page, 0) != 0) continue;
      for (size_t i = 0; labels[40 + 20 * i] != '\0'; ++i) {
        uint64_t value;
        // Counter i pairs label byte 40 + 20i with value byte 8i; counter 2 has its name at 80 and
        // its value at 16. memcpy reads the value without relying on the string's alignment.
        memcpy(&value, bytes.data() + 2 * k * pageSize + 8 * i, 8);
        sums[std::string(labels + 40 + 20 * i, strnlen(labels + 40 + 20 * i, 16))] += value;
      }
    }
  }
  return sums;
}

// Needs a database that already holds the counter-variable and alert-group tables; only the tagger
// table is created here when absent.
void AddIdsAlertGroup(const std::string& configDB) {
  RunSqlite(configDB,
            // The alert meters as plain counts, so that each bucket carries its number of alerts.
            "UPDATE VELTOR_CTL_COUNTERVARS SET VarType=2 WHERE ItemGUID='" + std::string(kHostsGroupGuid) +
                "' AND SubItem IN (5, 12);\n"
            "CREATE TABLE IF NOT EXISTS VELTOR_SESS_TAGGER_POLICIES (id INTEGER PRIMARY KEY, TaggerName VARCHAR, "
            "TaggerRule VARCHAR, TaggerTag VARCHAR, CheckContent VARCHAR, RowStatus VARCHAR);\n"
            "INSERT INTO VELTOR_ALERT_GROUPS (AlertGUID, AlertClassGUID, Name, Description, CommitSecs, "
            "CommitHiWater, SendToSyslog, RowStatus) VALUES ('{9AFD8C08-07EB-47E0-BF05-28B4A7AE8DC9}', '', 'IDS', "
            "'', 10, 1, 'DISABLED', 'Active');\n");
}

std::vector<std::string> FlushedAlerts(const std::vector<FLUSHER::Message>& messages) {
  std::vector<std::string> alerts;
  for (const FLUSHER::Message& m : messages)
    if (m.command() == FLUSHER::Message::ALERT_FLUSH)
      alerts.push_back(m.alert_flush().source_ip() + " " + m.alert_flush().dest_ip() + " " + m.alert_flush().sig_id());
  // Sorted so that a comparison does not depend on the order in which the alerts were flushed.
  std::sort(alerts.begin(), alerts.end());
  return alerts;
}

std::map<std::string, long> FlushedHostMeter(const std::vector<FLUSHER::Message>& messages, int meter) {
  return FlushedGroupMeter(messages, kHostsGroupGuid, meter);
}

// Follows the begin and end messages to know whose values it is reading, so the messages must be
// in the order received. Values of one key are added up over all its flushes: 3 in one and 4 in
// the next give 7.
std::map<std::string, long> FlushedGroupMeter(const std::vector<FLUSHER::Message>& messages, const std::string& guid,
                                              int meter, bool withTotals) {
  std::map<std::string, long> sums;
  bool inGroup = false;
  for (const FLUSHER::Message& m : messages) {
    if (m.command() == FLUSHER::Message::BEGIN_CG_FLUSH) inGroup = m.begin_cg_flush().guid() == guid;
    if (m.command() == FLUSHER::Message::END_CG_FLUSH) inGroup = false;
    // A message with too few values for this meter is skipped, which also keeps values(meter) in
    // range.
    if (!inGroup || m.command() != FLUSHER::Message::CG_FLUSH || m.cg_flush().values_size() <= meter) continue;
    if (!withTotals && m.cg_flush().key().rfind("SYS:", 0) == 0) continue;  // the group's totals
    // Zeros add no entry, so a key whose values are all 0 is missing from the map and an exact
    // comparison need not list it.
    if (m.cg_flush().values(meter) != 0) sums[m.cg_flush().key()] += m.cg_flush().values(meter);
  }
  return sums;
}

// Listed in sorted order to match FlushedAlerts. The two maps below follow from it: 0A.00.00.01 is
// the source of two entries, hence its count of 2.
const std::vector<std::string> kSentAlerts = {"0A.00.00.01 0A.00.00.02 sid-2001", "0A.00.00.01 0A.00.00.02 sid-2004",
                                              "0A.00.00.03 0A.00.00.04 sid-2002", "0A.00.00.05 0A.00.00.06 sid-2003"};
const std::map<std::string, long> kSentAlertSources = {{"0A.00.00.01", 2}, {"0A.00.00.03", 1}, {"0A.00.00.05", 1}};
const std::map<std::string, long> kSentAlertDestinations = {
    {"0A.00.00.02", 2}, {"0A.00.00.04", 1}, {"0A.00.00.06", 1}};

// The agent lives until RunVeltor returns, so it can answer throughout the run. The hub must
// already be started by the caller.
RunResult ImportOffline(const ContextTree& tree, const std::string& pcap, const CStandInHub& hub) {
  CStandInAgent agent("ipc://" + tree.root + "/agent",
                      [&](const VRP::Message& r) { return AgentAnswer(r, {hub.endpoint()}); });
  return RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", pcap});
}

// Returns everything parsed so far when CLOSE_ENGINE is last, or when 30 seconds pass without a
// further frame; the caller has to check which it was.
std::vector<FLUSHER::Message> UntilClosed(const CStandInHub& hub) {
  std::vector<FLUSHER::Message> messages;
  auto closed = [&] {
    // Every look decodes all frames anew, so the list is emptied first or earlier messages would
    // appear twice.
    messages.clear();
    for (const std::string& frame : hub.Frames()) {
      FLUSHER::Message m;
      if (m.ParseFromString(frame)) messages.push_back(m);
    }
    return !messages.empty() && messages.back().command() == FLUSHER::Message::CLOSE_ENGINE;
  };
  // Waits for one frame more than the hub held. The number is taken before closed() looks again,
  // so a frame arriving in between makes the next wait return at once instead of being missed.
  for (size_t n = 1; !closed() && hub.WaitFor(n, std::chrono::seconds(30)); n = hub.Frames().size() + 1) {
  }
  return messages;
}

}  // namespace veltor::test
