/*
 * Turns a run-mode name into a built but not yet started engine. Create asks the hub for the
 * back-end count, falling back to the partner hub, then checks the configuration path, the mode
 * name and the input, and only then picks the engine class; the helpers choose the alert pipe or
 * look up the Lua script. A refusal takes one of two forms: null after a logged reason, or an
 * exception for a listed mode that has no engine here or for a constructor that throws. No state
 * is kept between calls.
 */
#include "engine/engines/TPEFactory.h"

#include <stdexcept>
#include <string_view>

#include "common/ConfigUtils.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "engine/EngineVersion.h"
#include "engine/capture/LuaAlertFilter.h"
#include "engine/engines/MeterBackend.h"
#include "engine/engines/TPEIDSAlert.h"
#include "engine/engines/TPEJobs.h"
#include "engine/engines/TPELive.h"
#include "engine/engines/TPELua.h"
#include "engine/engines/TPEOffline.h"
#include "lua/LuaUtils.h"

namespace {

// The run modes the factory knows, in the order it compares them.
constexpr std::string_view kRunModes[] = {
    "online_libpcap",
    "online_rxring",
    "online_afpacket",
    "online_rxring_max",
    "online_afpacket_max",
    "online_pfring",
    "offline",
    "offlineoverlay",
    "lua",
    "idsalert",
    "idsalertoverlay",
    "initdb",
    "crashpcap",
    "instant",
};

// Marked noreturn because Create ends in this call with no return statement after it. For
// online_pfring the message starts with "PF_RING run mode not supported in", followed by the
// product name and the major.minor version.
[[noreturn]] void CannotMake(std::string_view shownName) {
  throw std::runtime_error(std::string(shownName) + " run mode not supported in " + VELTOR_PRODUCT_NAME + " " +
                           std::to_string(VELTOR_VERSION_MAJOR) + "." + std::to_string(VELTOR_VERSION_MINOR));
}

// The live engine over `Engine`'s head and output with the alert pipe the socket setting picks.
template <template <typename> class Engine>
std::unique_ptr<CTPE> MakeOnline(const std::string& configFile, int n, const std::string& runMode) {
  // The alert pipe is a template argument of the engine, so it has to be settled before
  // construction: online_rxring_max, for example, becomes CTPEOnlineRXRingMax over
  // CPipeAlertUnified2 or over CPipeAlert, two unrelated types behind the same CTPE pointer.
  if (veltor::alertpipe::IsUnified2Source(configFile)) {
    if (runMode != "online_libpcap") SURGELOG.info("Switching to UNIFIED2 style alerts from barnyard2_alert");
    return std::make_unique<Engine<veltor::alertpipe::CPipeAlertUnified2>>(configFile, n, runMode,
                                                                           TrafficStatsBackends());
  }
  return std::make_unique<Engine<veltor::alertpipe::CPipeAlert>>(configFile, n, runMode, TrafficStatsBackends());
}

// RowStatus is lowered first, so "Active" matches too. The pattern only asks that the adapter end
// in "lua", with no dot required. There is no ORDER BY, so with several active Lua profiles the
// query does not fix which row comes first; keep one active.
constexpr const char* kLuaProfileQuery =
    " SELECT  Adapter FROM VELTOR_CAPTURE_PROFILES WHERE LOWER(RowStatus)='active' AND Adapter LIKE '%lua'";

std::unique_ptr<CTPE> MakeLuaEngine(const std::string& configFile, const std::string& script,
                                    const std::string& engineArgs, size_t backends) {
  return std::make_unique<CTPELua>(configFile, script, engineArgs, static_cast<int>(backends), false,
                                   TrafficStatsBackends());
}

// Without a script on the command line the lua mode runs the script of the active capture profile whose
// adapter names one.
std::unique_ptr<CTPE> MakeProfileLuaEngine(const std::string& configFile, const std::string& engineArgs,
                                           size_t backends) {
  SURGELOG.warn("Expected lua file on command line missing, will search Veltor Capture Profiles  ");
  try {
    // Read-only: a missing database must not be created here.
    sqlite3x::sqlite3_connection db(veltor::utils::config::GetString(configFile, "//App/ConfigDB"),
                                    SQLITE_OPEN_READONLY);
    const std::string adapter = db.executestring(kLuaProfileQuery);
    VELTLOG(INFO) << "lua runmode : found LUA adapter " << adapter;
    // The profile holds a name, not necessarily a usable path; FindScript resolves it against the
    // Lua search paths, and an empty result means that none of them has it.
    const std::string script = CLuaUtils::FindScript(configFile, adapter);
    if (script.empty()) {
      SURGELOG.fatal("Unable to find in any of the lua search paths : %s\n", adapter.c_str());
      return nullptr;
    }
    SURGELOG.info("Found file %s\n", script.c_str());
    VELTLOG(INFO) << "lua runmode : Using LUA inputfilter script at : " << script;
    // Construction happens inside the try block, so on this path a std::exception from the
    // engine's constructor is logged and becomes null. With a script on the command line the same
    // exception reaches Create's caller.
    return MakeLuaEngine(configFile, script, engineArgs, backends);
  } catch (const std::exception& e) {
    VELTLOG(FATAL) << "lua runmode , error reading from DB " << e.what() << " quitting ";
    VELTLOG(FATAL) << "lua runmode , supply lua script on command line or insert as capture profile "
                   << " quitting ";
    return nullptr;
  }
}

// An exact, case-sensitive match: "offline" passes, "Offline" does not. A name in the list only
// gets past this check; it also needs a branch in Create, otherwise it ends in CannotMake's
// exception instead of the null for unknown names.
bool KnownRunMode(const std::string& runMode) {
  for (std::string_view mode : kRunModes)
    if (runMode == mode) return true;
  return false;
}

}  // namespace

// Supplies the default hub lookup and nothing else. Every check is in the overload below, so a
// caller passing its own IHubBackendPoints gets the same decisions.
std::unique_ptr<CTPE> CTPEFactory::Create(const std::string& runMode, const std::string& configFile,
                                          const std::string& inputPath, const std::string& outputPath,
                                          const std::string& engineArgs, const std::string& keyPass) {
  return Create(runMode, configFile, inputPath, outputPath, engineArgs, keyPass, DefaultHubBackendPoints());
}

std::unique_ptr<CTPE> CTPEFactory::Create(const std::string& runMode, const std::string& configFile,
                                          const std::string& inputPath, const std::string& /*outputPath*/,
                                          const std::string& engineArgs, const std::string& /*keyPass*/,
                                          const IHubBackendPoints& hub) {
  // Only the number of endpoints is used here, not the endpoints themselves. This comes before the
  // other checks, so with no back ends the hub failure is what gets logged, even if the mode name
  // is wrong as well.
  size_t backends = hub.GetHubBackendPoints(configFile).size();
  if (backends == 0) {
    VELTLOG(WARN) << "[TPEFACTORY]"
                  << "Unable to determine number of backend engines from Paired primary hub  "
                  << " Likely paired hub is down. Checking if a HA hub is available";
    // Replaces the first count instead of adding to it, and runs only when that was zero: 0 from
    // the primary and 4 from the partner gives 4 back ends, 0 from both gives null.
    backends = hub.GetHAPairHubBackendPoints(configFile).size();
    VELTLOG(INFO) << "[TPEFACTORY]"
                  << "Primary hub down, got number of backend engines from HA node = " << backends;
    if (backends == 0) {
      VELTLOG(FATAL) << "[TPEFACTORY]"
                     << "Unable to determine number of backend engines  " << 0
                     << " Likely paired hub is down, or in HA mode both hubs are down ";
      return nullptr;
    }
  }
  VELTLOG(INFO) << "Creating Engine Type = " << runMode << " Queue Count = " << backends << " with config "
                << configFile;
  if (configFile.empty()) {
    SURGELOG.fatal("Expected parameter ConfigFile missing");
    return nullptr;
  }
  if (!KnownRunMode(runMode)) {
    VELTLOG(FATAL) << "Unknown run mode " << runMode << " quitting ";
    return nullptr;
  }
  // Only the two offline modes insist on an input path. An empty one in lua mode selects the
  // profile lookup below, and the remaining modes do not read it.
  if ((runMode == "offline" || runMode == "offlineoverlay") && inputPath.empty()) {
    SURGELOG.fatal("Expected parameter ConfigFile and/or OfflinePcap  missing");
    return nullptr;
  }
  if (runMode == "lua") {
    return inputPath.empty() ? MakeProfileLuaEngine(configFile, engineArgs, backends)
                             : MakeLuaEngine(configFile, inputPath, engineArgs, backends);
  }
  if (runMode == "offline" || runMode == "offlineoverlay")
    return std::make_unique<CTPEOffline>(configFile, inputPath, static_cast<int>(backends), runMode == "offlineoverlay",
                                         runMode, TrafficStatsBackends());
  // The upper limit is left to the engines. The live and IDS constructors accept at most 8, so a
  // hub reporting 9 makes them throw std::runtime_error where 0 would have returned null above.
  const int n = static_cast<int>(backends);
  if (runMode == "online_libpcap") return MakeOnline<CTPEOnlinePcap>(configFile, n, runMode);
  if (runMode == "online_rxring") return MakeOnline<CTPEOnlineRXRing>(configFile, n, runMode);
  if (runMode == "online_afpacket") return MakeOnline<CTPEOnlineAFPacket>(configFile, n, runMode);
  // The aliases of the two _max modes use the batch-reading meter pipe, those of the three modes
  // above the plain one.
  if (runMode == "online_rxring_max") return MakeOnline<CTPEOnlineRXRingMax>(configFile, n, runMode);
  if (runMode == "online_afpacket_max") return MakeOnline<CTPEOnlineAFPacketMax>(configFile, n, runMode);
  // Bypasses MakeOnline because this engine is built with void as its alert pipe, so there is no
  // alert source to choose.
  if (runMode == "instant") return std::make_unique<CTPEOnlineInstant>(configFile, n, TrafficStatsBackends());
  if (runMode == "initdb") return std::make_unique<CTPEInitDB>(configFile, n, TrafficStatsBackends());
  // Takes neither the back-end count nor a back-end factory: it only dumps a trail that already
  // exists.
  if (runMode == "crashpcap") return std::make_unique<CTPECrashPcap>(configFile);
  if (runMode == "idsalert" || runMode == "idsalertoverlay") {
    const bool overlay = runMode == "idsalertoverlay";
    if (veltor::alertpipe::IsUnified2Source(configFile))
      return std::make_unique<CTPEIDSAlertU2>(configFile, n, overlay, runMode, TrafficStatsBackends(),
                                              veltor::alertpipe::LoadLuaAlertInputFilters);
    return std::make_unique<CTPEIDSAlert>(configFile, n, overlay, runMode, TrafficStatsBackends(),
                                          veltor::alertpipe::LoadLuaAlertInputFilters);
  }
  // The other run modes' engines are not part of this build.
  CannotMake(runMode == "online_pfring" ? "PF_RING" : runMode);
}
