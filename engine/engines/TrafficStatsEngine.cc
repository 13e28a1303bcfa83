/*
 * Connects one back-end engine to the hub, opens it there, loads its traffic database and later
 * takes these down again. The running constructor reads the settings, checks the hub, binds the
 * flush socket, sends OPEN_ENGINE and only then builds the database, which reads m_settings
 * through this object. Teardown goes the other way: database, CLOSE_ENGINE, socket and context,
 * forwarding thread. m_bOpen tells whether a CLOSE_ENGINE is still owed, and m_pCloser bounds how
 * long sends and the close may wait. The constructor that takes Settings does none of the hub
 * work.
 */
#include "engine/engines/TrafficStatsEngine.h"

#include <strings.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"
#include "common/VeltTime.h"
#include "common/sqlite3x.h"
#include "engine/EngineGlobals.h"
#include "engine/capture/LiveStop.h"
#include "engine/hublink/DomainClient.h"
#include "engine/hublink/DrainedClose.h"
#include "engine/hublink/HubEndpoints.h"
#include "engine/hublink/MultiHomedSocket.h"
#include "engine/metering/FlusherEnvelope.h"
#include "engine/metering/TrafficDB.h"
#include "engine/alerts/AlertGroupKind.h"
#include "engine/sessions/ContentGroupKinds.h"
#include "engine/alerts/TCAFactories.h"
#include "engine/sessions/SessionGroupKind.h"
#include "idl/FlusherFraming.h"
#include "lua/LuaUtils.h"

namespace config = veltor::utils::config;

namespace {

// Text that does not start with a number gives 0, and characters after the digits are ignored. The
// number picks the hub endpoint, while the engine-wide work is decided by comparing the text with
// "0".
int ParseEngineNumber(const std::string& text) { return static_cast<int32_t>(strtol(text.c_str(), nullptr, 10)); }

constexpr char kUnableToConnect[] = "unable to connect to veltor_flushd via ZMQ ";

}  // namespace

// The number is parsed from m_settings, not from the parameter, which has been moved from by then.
// This relies on m_settings being declared before m_engineNumber in the class.
CTrafficStatsEngine::CTrafficStatsEngine(Settings settings)
    : m_settings(std::move(settings)), m_engineNumber(ParseEngineNumber(m_settings.instanceId)) {
  m_strEngineID = m_settings.instanceId;
  m_strLogPrefix = "[TSE:" + m_strEngineID + "]";
  m_strDBRoot = m_settings.dbRoot;
  m_Config = m_settings.config;
  // The limit given in Settings wins over the one inside its config member, so Config() and
  // MaxTCARangeAlerts() report the same value.
  m_Config.m_nMaxTCARangeAlerts = m_settings.maxTCARangeAlerts;
  m_feedback.Init(m_settings.feedbackQueue);
}

// A constructor that throws gets no destructor call, so each stage cleans up after itself:
// CheckHub fails before a socket exists, Bind releases what it made, and the catch block below
// covers everything from OPEN_ENGINE on.
CTrafficStatsEngine::CTrafficStatsEngine(const std::string& engineId, CPMSQueue* queue)
    : m_engineNumber(ParseEngineNumber(engineId)), m_strEngineID(engineId), m_strLogPrefix("[TSE:" + engineId + "]") {
  m_feedback.Init(queue);
  // Runs before LoadSettings has filled m_strDBRoot, so MakeStatsFilePath has to take the root
  // from the configuration file itself.
  m_PipeContext = std::make_unique<CPipelineContextBase>(m_engineNumber, 0, MakeStatsFilePath(engineId, "stengine"));
  m_LuaHosts = std::make_unique<CLuaDBEngineHosts>(this);
  LoadSettings();
  CheckHub();
  Bind();
  try {
    SendOpenEngine();
    if (!Initialize()) {
      VELTLOG(FATAL) << m_strLogPrefix << "Initialize() failed (check previous messages) ";
      throw std::domain_error("unable to initialize stats engine");
    }
    ReloadLuaPlugins();
  } catch (...) {
    // The hub must not keep an engine open that never runs: close what was opened, then report.
    m_pTrafDB.reset();
    // An error while closing is only logged, so that the rethrow below still reports the failure
    // that stopped the start. If OPEN_ENGINE itself failed, m_bOpen is still false and no
    // CLOSE_ENGINE goes out.
    try {
      if (m_bOpen) SendCloseEngine();
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << m_strLogPrefix << "Stats Engine : Exception shutdown to ZMQ " << e.what();
    }
    ReleaseHubLink();
    throw;
  }
  m_settings.instanceId = m_strEngineID;
  m_settings.configFile = g_strConfigFile;
  m_settings.dbRoot = m_strDBRoot;
  m_settings.maxTCARangeAlerts = m_Config.m_nMaxTCARangeAlerts;
  m_settings.flushSocket = m_pFlushSocket;
  m_settings.feedbackQueue = queue;
  m_settings.homeNetworks = &m_HomeNetworks;
}

// The database goes first, while the socket, settings and feedback queue it reaches through this
// object still exist. Exceptions are caught because one that left a destructor would end the
// process.
CTrafficStatsEngine::~CTrafficStatsEngine() {
  m_pTrafDB.reset();
  if (m_pFlushSocket == nullptr && m_pZmqContext == nullptr) return;  // a view, or nothing was bound
  try {
    VELTLOG(INFO) << m_strLogPrefix << "Sending ZMQ_SHUTDOWN to PUSH Socket " << m_strEngineID;
    if (m_bOpen) SendCloseEngine();
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << m_strLogPrefix << "Stats Engine : Exception shutdown to ZMQ " << e.what();
  }
  ReleaseHubLink();
  VELTLOG(INFO) << m_strLogPrefix << "ZMQ_RELEASE Context released from instance " << m_strEngineID;
}

// A negative age means that no stop was asked for, and the bound is returned unchanged. With a
// stop 10 s old, 25000 - 10000 leaves 15000 ms: a bound of 20000 shrinks to 15000 and one of 10000
// stays. At 24.5 s the remaining 500 ms is raised to 1000. boundMs must be at least 1000, since
// std::clamp needs its lower limit not to exceed its upper one.
int CTrafficStatsEngine::StopBound(int boundMs) {
  const int64_t since = veltor::packetpipe::LiveStopAgeMs();
  if (since < 0) return boundMs;
  return static_cast<int>(std::clamp<int64_t>(kStopWithinMs - since, 1000, boundMs));
}

// The bounds are worked out from the age of the stop at this moment; SendCloseEngine and
// ReleaseHubLink work them out again, because a long flush uses up part of the time. A view has no
// closer and only sets the flag.
void CTrafficStatsEngine::SetFinalFlush() {
  m_bFinalFlush = true;
  if (m_pCloser) m_pCloser->BoundSends(StopBound(kCloseQuietMs), StopBound(kCloseAbsentMs));
}

// The closer belongs to m_pFlushSocket, so it is used only while the settings name that same
// socket. A view has no closer, and its record goes straight out on the socket it was given.
void CTrafficStatsEngine::SendFlushEnd(const FLUSHER::Message& msg, const std::string& what, uint64_t messages) {
  if (m_pCloser && m_settings.flushSocket == m_pFlushSocket)
    m_pCloser->SendMarked(msg.SerializeAsString(), what, static_cast<int64_t>(messages));
  else
    veltor::metering::SendRecord(m_settings.flushSocket, msg);
}

// Static and fed only by the configuration file, so the directory can be found without an engine.
// A file without DBRoot gives "/tmp/run".
std::string CTrafficStatsEngine::StatsFileDirectory(const std::string& configFile) {
  return config::GetString(configFile, "ZYDASurgeConfig/App/DBRoot", "/tmp") + "/run";
}

std::string CTrafficStatsEngine::MakeStatsFilePath(const std::string& engineId, const std::string& kind) const {
  // One name per back end, made anew by each run: a name of its own per run (the object's address in it) left a
  // file of several megabytes behind at every start.
  char path[512];
  // With DBRoot "/data", kind "stengine" and engine "2" this gives "/data/run/stenginepipe_2". The
  // name has to keep matching kStatsFileNames, or the start-up no longer finds an earlier run's
  // file. A path longer than 511 characters is cut.
  snprintf(path, sizeof path, "%s/%spipe_%s", StatsFileDirectory(g_strConfigFile).c_str(), kind.c_str(),
           engineId.c_str());
  return path;
}

// A running engine passes the page on to its pipeline context as a list of 8-byte fields closed by
// a null name. The page name is kept in a std::set, whose elements do not move, so the address
// handed over stays valid for the engine's life.
uint64_t* CTrafficStatsEngine::GetFilterStats(const std::string& page, const std::vector<const char*>& names) {
  if (m_PipeContext) {
    std::vector<FilterStatField> fields;
    for (const char* name : names) fields.push_back({name, 8});
    fields.push_back({nullptr, 0});
    return m_PipeContext->GetFilterStats(m_pageNames.insert(page).first->c_str(), fields.data());
  }
  // Map entries do not move when others are added, so the returned pointer stays good. Three names
  // give four zeroed counters; the extra one also keeps a page without names from being empty,
  // which would look like a first use each time.
  auto& counters = m_pages[page];
  // A page keeps its first size: callers hold its address.
  if (counters.empty()) counters.assign(names.size() + 1, 0);
  return counters.data();
}

// ---- Settings and initialisation ------------------------------------------------------------------------

bool CTrafficStatsEngine::LoadSettings() {
  const std::string& file = g_strConfigFile;
  m_Config.m_bEnableFlowEdges = config::GetBool(file, "ZYDASurgeConfig/Edges/EnableFlowEdges", true);
  m_strConfigDB = config::GetString(file, "ZYDASurgeConfig/App/ConfigDB", "");
  const std::string root = config::GetString(file, "ZYDASurgeConfig/App/DBRoot", "");
  const std::string plugins = config::GetString(file, "ZYDASurgeConfig/App/PluginsLibDirectory", "");
  const auto [dirs, includePath] =
      CLuaUtils::MkLuaDirAndSearchPath(plugins + "/lua", root + "/config/local-lua", root + "/config/lua");
  m_Config.m_strLuaDirs = dirs;
  m_Config.m_strLuaIncludePath = includePath;
  VELTLOG(INFO) << "[TSE] " << "LUA scripts searched in " << m_Config.m_strLuaDirs;
  VELTLOG(INFO) << "[TSE] " << "LUA include path " << m_Config.m_strLuaIncludePath;
  m_strDBRoot = config::GetString(file, "ZYDASurgeConfig/App/DBRoot", "/tmp");
  const std::string policy = config::GetString(file, "ZYDASurgeConfig/Tuning/FlowMemcapPolicy", "FLEXIBLE");
  // Case is ignored, and 0 stands for flexible. Any other text, "fixed" or a misspelling alike,
  // selects 1, the fixed policy.
  m_Config.m_nFlowMemcapPolicy = strcasecmp(policy.c_str(), "flexible") == 0 ? 0 : 1;
  m_Config.m_nStreamingWindowMSecs = config::GetInt(file, "ZYDASurgeConfig/Tuning/StreamingWindowMSecs", 60000);
  m_Config.m_bDisableFlowTupleFeedback = config::GetBool(file, "ZYDASurgeConfig/Tuning/DisableFlowTupleFeedback", false);
  m_Config.m_bEnableHalfNAT = config::GetBool(file, "ZYDASurgeConfig/Tuning/EnableHalfNAT", false);
  if (m_Config.m_nFlowMemcapPolicy == 1)
    VELTLOG(INFO) << m_strLogPrefix << "Hi Water Policy : Mode to set FIXED upon user request ";
  if (!m_Config.m_bEnableFlowEdges) VELTLOG(INFO) << m_strLogPrefix << "FLOW EDGES : DISABLED due to user request";
  m_Config.m_nMaxTCARangeAlerts = config::GetInt(file, "ZYDASurgeConfig/Tuning/MaxTCARangeAlerts", 100);
  return true;
}

void CTrafficStatsEngine::AddGroupKinds(CXTrafDB& trafdb) {
  trafdb.AddGroupKind(EGroupKind::Session, MakeSessionGroupKind());
  trafdb.AddGroupKind(EGroupKind::Alert, MakeAlertGroupKind());
  trafdb.AddGroupKind(EGroupKind::Resource, MakeResourceGroupKind());
  trafdb.AddGroupKind(EGroupKind::FTS, MakeFTSGroupKind());
}

// Fills m_settings before the database is built, because the database gets only this object and
// reads the settings through it. A false return makes the constructor throw and close the engine
// at the hub again.
bool CTrafficStatsEngine::Initialize() {
  // The result is not looked at: a failure is logged inside, the row id stays 0, and the engine
  // starts without run statistics.
  if (m_strEngineID == "0") InitRunStats();
  m_Container.Init(g_strConfigFile);
  // The database reads the engine's settings while it loads.
  m_settings.instanceId = m_strEngineID;
  m_settings.configFile = g_strConfigFile;
  m_settings.dbRoot = m_strDBRoot;
  m_settings.maxTCARangeAlerts = m_Config.m_nMaxTCARangeAlerts;
  m_settings.flushSocket = m_pFlushSocket;
  m_settings.feedbackQueue = m_feedback.m_pQueue;
  m_settings.homeNetworks = &m_HomeNetworks;
  m_settings.itemTCAs = CounterItemTCAFactory();
  m_settings.sessTrackerTCAs = SessTrackerTCAFactory();
  m_pTrafDB = std::make_unique<CXTrafDB>(this);
  // The kinds must be known before Init, which loads the groups.
  AddGroupKinds(*m_pTrafDB);
  if (!m_pTrafDB->Init(m_strConfigDB)) {
    VELTLOG(ERROR) << m_strLogPrefix << "Unable to initialize traffic config database, Quitting";
    return false;
  }
  m_pTrafDB->SetFlushWindow(static_cast<uint32_t>(m_Config.m_nStreamingWindowMSecs));
  // m_settings.homeNetworks already points at this member, so the database sees the loaded
  // networks without being told again. They are not loaded yet while Init runs.
  m_HomeNetworks.Load(m_strConfigDB);
  return true;
}

void CTrafficStatsEngine::ReloadLuaPlugins() {
  // A view has no script hosts, so there is nothing to reload.
  if (m_LuaHosts == nullptr) return;
  ForEachToken(m_Config.m_strLuaDirs.c_str(), ";",
                              [&](const std::string& dir) { m_LuaHosts->Reload(dir); });
  VELTLOG(INFO) << m_strLogPrefix << "Engine [" << m_strEngineID << "] Loaded  LUA Plugins for  DB Engine ";
}

// ---- Hub link ---------------------------------------------------------------------------------------------

void CTrafficStatsEngine::CheckHub() {
  namespace domain = veltor::idl::domain;
  const std::string hub = config::GetString(g_strConfigFile, "ZYDASurgeConfig/Domain/Hub", "hub0");
  // The partner is asked only when this hub does not run the context. The answer does not choose
  // the route: Bind goes by whether a partner is configured, not by which of the two was found up.
  if (domain::IsContextRunning(g_strDomainFile, g_strContextName, {hub})) return;
  VELTLOG(ERROR) << m_strLogPrefix << "Context is not running on Master Hub:" << hub;
  const std::string partner = config::GetString(g_strConfigFile, "ZYDASurgeConfig/Domain/HAPair/Hub", "");
  if (!partner.empty()) {
    VELTLOG(INFO) << m_strLogPrefix << "Found a HA HUB :" << partner << " checking if node is UP";
    if (domain::IsContextRunning(g_strDomainFile, g_strContextName, {partner})) {
      VELTLOG(INFO) << m_strLogPrefix << "HA HUB UP :" << partner << " will use that ";
      return;
    }
    VELTLOG(ERROR) << m_strLogPrefix << "HA HUB DOWN  :" << partner << " have to exit ";
  }
  const std::string hint = " - try 'veltorctl_probe start context " + g_strContextName + "@" + hub + "'";
  VELTLOG(FATAL) << m_strLogPrefix << "Context is not running on Hub:" << hub << hint;
  throw std::domain_error("Context is not running on Hub: " + hub + hint);
}

// Both routes may leave a context or a socket behind when they fail. They are released here,
// because the constructor's own cleanup starts only after Bind has returned.
void CTrafficStatsEngine::Bind() {
  const std::string partner = config::GetString(g_strConfigFile, "ZYDASurgeConfig/Domain/HAPair/Hub", "");
  bool bound;
  if (!partner.empty()) {
    VELTLOG(INFO) << m_strLogPrefix << "HA Config found. Probe found a HA Hub node , will bind in HA mode ";
    try {
      bound = BindZMQEndpoint_HA_Pair();
    } catch (...) {
      ReleaseHubLink();
      throw;
    }
    if (!bound)
      VELTLOG(FATAL) << m_strLogPrefix << "Unable to BindZMQEndpoint_HA_Pair (check previous messages)  - cant proceed ";
  } else {
    VELTLOG(INFO) << m_strLogPrefix << "HA not found. Probe will bind to a single hub end point ";
    bound = BindZMQEndpoint();
    if (!bound)
      VELTLOG(FATAL) << m_strLogPrefix << "Unable to BindZMQEndpoint (check previous messages)  - cant proceed ";
  }
  if (!bound) {
    ReleaseHubLink();
    throw std::domain_error(kUnableToConnect);
  }
}

bool CTrafficStatsEngine::BindZMQEndpoint() {
  const std::vector<std::string> points = veltor::hublink::GetHubBackendPoints(g_strConfigFile);
  // at() throws std::out_of_range when the hub has no endpoint for this engine: with two
  // endpoints, engines 0 and 1 fit and engine 2 does not. A negative number turns into a huge
  // index and throws too. No socket exists yet, so nothing has to be released.
  const std::string& endpoint = points.at(static_cast<size_t>(m_engineNumber));
  VELTLOG(INFO) << m_strLogPrefix << "Engine Instance [" << m_strEngineID << "] connecting to backend hub to endpt ["
                << endpoint;
  m_pZmqContext = zmq_ctx_new();
  m_pFlushSocket = m_pZmqContext ? zmq_socket(m_pZmqContext, ZMQ_PUSH) : nullptr;
  // The closer is made before the connect, so that ReleaseHubLink closes the socket through it
  // even when connecting fails.
  if (m_pFlushSocket != nullptr)
    m_pCloser = std::make_unique<veltor::hublink::CDrainedClose>(m_pZmqContext, m_pFlushSocket, m_strLogPrefix);
  // zmq_connect does not wait for the peer. Success means that the endpoint was accepted, not that
  // a flush daemon is listening there.
  if (m_pFlushSocket == nullptr || zmq_connect(m_pFlushSocket, endpoint.c_str()) != 0) {
    VELTLOG(FATAL) << m_strLogPrefix << "zmq_connect  fail [" << m_strEngineID << "] to PUSH  [" << endpoint << "]"
                   << " e=" << zmq_strerror(errno);
    return false;
  }
  VELTLOG(INFO) << m_strLogPrefix << "ZMQ Success! Engine [" << m_strEngineID << "] to endpt [" << endpoint << "]";
  return true;
}

// The flush socket connects to an ipc endpoint named after this engine, and the forwarding thread
// takes the records on from there towards the primary and the partner. Configuration mismatches
// return false before a socket exists; socket errors throw, and Bind releases what was made.
bool CTrafficStatsEngine::BindZMQEndpoint_HA_Pair() {
  const std::vector<std::string> hubPoints = veltor::hublink::GetHubBackendPoints(g_strConfigFile);
  const std::vector<std::string> partnerPoints = veltor::hublink::GetHAPairHubBackendPoints(g_strConfigFile);
  if (partnerPoints.empty()) {
    VELTLOG(ERROR) << m_strLogPrefix << "Probe config wants  HA hub but HA node is down [" << m_strEngineID
                   << "] connecting endpt [";
    return false;
  }
  const std::string runDir = config::GetString(g_strConfigFile, "ZYDASurgeConfig/App/RunStateDirectory");
  const std::string local = "ipc://" + runDir + "/stsck." + m_strEngineID;
  const std::string fallback = "ipc://" + runDir + "/ha-priflushlog." + m_strEngineID;
  const auto index = static_cast<size_t>(m_engineNumber);
  // Logs the mismatch and returns false, so that a check can return its result directly.
  const auto discrepancy = [&](size_t size) {
    VELTLOG(ERROR) << m_strLogPrefix << "Discrepancy in backend flusher endpoints TSE instance num = " << m_engineNumber
                   << " endpoints size = " << size;
    return false;
  };
  // The sign is tested before index is used, because a negative number has already become a huge
  // unsigned value there.
  if (m_engineNumber < 0) return discrepancy(hubPoints.size());
  // The fallback address serves only when the hub lists no endpoints at all. A list that is merely
  // too short for this engine is an error, and the partner's list has to cover the engine in
  // either case.
  std::string primary = fallback;
  if (!hubPoints.empty()) {
    if (index >= hubPoints.size()) return discrepancy(hubPoints.size());
    primary = hubPoints[index];
  }
  if (index >= partnerPoints.size()) return discrepancy(partnerPoints.size());
  const std::string& partner = partnerPoints[index];
  VELTLOG(INFO) << m_strLogPrefix << "Engine Instance [" << m_strEngineID << "] connecting endpt [" << primary;
  VELTLOG(INFO) << m_strLogPrefix << "Engine Instance [" << m_strEngineID << "] connecting HA endpoint [" << partner;

  m_pZmqContext = zmq_ctx_new();
  m_pFlushSocket = m_pZmqContext ? zmq_socket(m_pZmqContext, ZMQ_PUSH) : nullptr;
  if (m_pFlushSocket == nullptr) {
    VELTLOG(ERROR) << "[MULTIHOME]" << " zmq_socket() PUSH " << " failed err = " << zmq_strerror(errno);
    throw std::domain_error("Unable to PUSH zmq_socket  in MultiHomedSocket");
  }
  m_pCloser = std::make_unique<veltor::hublink::CDrainedClose>(m_pZmqContext, m_pFlushSocket, m_strLogPrefix);
  if (zmq_connect(m_pFlushSocket, local.c_str()) != 0) {
    VELTLOG(ERROR) << "[MULTIHOME]" << " zmq_connect() PUSH on " << local << " failed err = " << zmq_strerror(errno);
    throw std::domain_error("Unable to PUSH  zmq_connect  in MultiHomedSocket");
  }
  // Messages sent before the thread has bound its side wait in the flush socket's queue.
  m_pMultiHomed = std::make_unique<CMultiHomedSocket>(m_strEngineID, local, primary, partner);
  // The thread runs a copy while m_pMultiHomed stays here to be stopped, so copies of
  // CMultiHomedSocket have to share their stop state or Stop() would not reach the thread.
  m_multiHomedThread = std::thread(CMultiHomedSocket(*m_pMultiHomed));
  return true;
}

void CTrafficStatsEngine::SendOpenEngine() {
  FLUSHER::Message msg;
  msg.set_command(FLUSHER::Message::OPEN_ENGINE);
  msg.set_probe_id(g_strProbeID);
  FLUSHER::OpenEngine* open = msg.mutable_open_engine();
  open->set_engine_id(m_engineNumber);
  open->set_open_time(CVeltTime::now_tv_sec());
  open->set_run_mode(g_strRunMode);
  FLUSHER::Send(m_pFlushSocket, msg);
  // Set only after the send has returned, so a failed OPEN_ENGINE leaves no CLOSE_ENGINE owed.
  m_bOpen = true;
}

void CTrafficStatsEngine::SendCloseEngine() {
  // Cleared before the send, so a CLOSE_ENGINE whose send throws is not owed again.
  m_bOpen = false;
  FLUSHER::Message msg;
  msg.set_command(FLUSHER::Message::CLOSE_ENGINE);
  msg.set_probe_id(g_strProbeID);
  msg.mutable_close_engine()->set_text("Close Engine sent to flushd");
  // The closer learns when the socket has handed it, the last message, to the connection; an engine that
  // never ran its final flush (a failed start) bounds its sends here.
  if (m_pCloser) {
    m_pCloser->BoundSends(StopBound(kCloseQuietMs), StopBound(kCloseAbsentMs));
    m_pCloser->SendLast(msg.SerializeAsString());
  } else {
    FLUSHER::Send(m_pFlushSocket, msg);
  }
}

// The order matters: the socket is closed first so that its queue drains, then the context ends,
// and only then is the forwarding thread stopped, since it still has to take what the socket
// delivers. Each handle is cleared as it goes, so a second call finds nothing to do.
void CTrafficStatsEngine::ReleaseHubLink() {
  if (m_pFlushSocket && m_pCloser) {
    // Ends the context too, and returns once the hub has read everything or stopped taking it.
    m_pCloser->Close(m_pZmqContext, StopBound(kCloseQuietMs), StopBound(kCloseAbsentMs));
    m_pZmqContext = nullptr;
  } else if (m_pFlushSocket) {
    // zmq_ctx_term waits for unsent messages as long as their socket's linger time allows, so this
    // limit is what keeps the call below from waiting without end.
    const int linger = kCloseQuietMs;
    zmq_setsockopt(m_pFlushSocket, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(m_pFlushSocket);
  }
  m_pCloser.reset();
  m_pFlushSocket = nullptr;
  // FlushSocket() reads this copy of the pointer, which would otherwise still name the closed
  // socket.
  m_settings.flushSocket = nullptr;
  if (m_pZmqContext) {
    zmq_ctx_term(m_pZmqContext);
    m_pZmqContext = nullptr;
  }
  // The forwarding thread drains what the flush socket delivered before it ends, so nothing sent at
  // teardown (CLOSE_ENGINE last) is left behind in the process.
  if (m_pMultiHomed) {
    m_pMultiHomed->Stop();
    // The thread is not joinable if starting it failed. One that runs must be joined here, because
    // destroying a joinable std::thread ends the process.
    if (m_multiHomedThread.joinable()) m_multiHomedThread.join();
    m_pMultiHomed.reset();
  }
}

// ---- Run statistics ---------------------------------------------------------------------------------------

std::string CTrafficStatsEngine::RunStatsPath() const {
  return config::GetString(g_strConfigFile, "ZYDASurgeConfig/App/RunStateDirectory") + "/RUNSTATS.SQDB";
}

bool CTrafficStatsEngine::InitRunStats() {
  const std::string path = RunStatsPath();
  try {
    sqlite3x::sqlite3_connection db(path);
    db.setbusytimeout(kRunStatsBusyMs);
    // Creating the table and adding the row share one transaction, so both become visible together
    // at the commit.
    sqlite3x::sqlite3_transaction tx(db);
    if (db.executeint("SELECT COUNT(*) FROM SQLITE_MASTER WHERE NAME = \"VELTOR_RUN_STATS\" and type like \"TABLE\";") ==
        0)
      db.executenonquery(
          "CREATE TABLE VELTOR_RUN_STATS (\tid\tINTEGER PRIMARY KEY AUTOINCREMENT,\tStartTime\tINTEGER,"
          "\tLastUpdate\tINTEGER )");
    const long long now = CVeltTime::now_tv_sec();
    sqlite3x::sqlite3_command insert(db, "INSERT INTO VELTOR_RUN_STATS (id,StartTime,LastUpdate) VALUES (?,?,?);");
    // Binding no value leaves the id NULL, for which SQLite picks the next one. Ids start at 1, so
    // 0 is free to mean that no row was added.
    insert.bind(1);
    insert.bind(2, now);
    insert.bind(3, now);
    insert.executenonquery();
    const long long row = db.insertid();
    tx.commit();
    // Stored only after the commit, so after a failed one the id stays 0 and UpdateRunStats does
    // nothing.
    m_nRunStatsRowID = static_cast<int32_t>(row);
    return true;
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << m_strLogPrefix << "SQL Error creating run stats " << e.what();
    return false;
  }
}

// Opens the file anew on each call, so no connection or lock is held between updates. After an
// error the row id is kept, and the next call tries again.
bool CTrafficStatsEngine::UpdateRunStats() {
  // Without this run's row there is nothing to refresh.
  if (m_strEngineID != "0" || m_nRunStatsRowID == 0) return true;
  const std::string path = RunStatsPath();
  try {
    sqlite3x::sqlite3_connection db(path);
    // Readers (the probe agent) hold the file briefly; wait for them rather than lose the update.
    db.setbusytimeout(kRunStatsBusyMs);
    sqlite3x::sqlite3_transaction tx(db);
    // The id column is an INTEGER PRIMARY KEY, which SQLite treats as the ROWID, so the id from
    // the insert finds the row. If the row is gone, nothing changes and the result is still true.
    sqlite3x::sqlite3_command update(db, "UPDATE VELTOR_RUN_STATS SET LastUpdate = ? WHERE ROWID = ? ;");
    update.bind(1, static_cast<long long>(CVeltTime::now_tv_sec()));
    update.bind(2, m_nRunStatsRowID);
    update.executenonquery();
    tx.commit();
    return true;
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "SQL Error while updating  run entry" << " Message = " << e.what();
    return false;
  }
}
