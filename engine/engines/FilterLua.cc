#include "engine/engines/FilterLua.h"

#include <chrono>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "common/ConfigUtils.h"
#include "common/VeltLogger.h"
#include "engine/engines/LuaDBEngine.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/pluginhost/PlugInManager.h"
#include "engine/pluginhost/VeltorContainer.h"
#include "lua/LuaSurrogateFilter.h"
#include "lua/LuaUtils.h"

namespace veltor::packetpipe {

const FilterStatField CFilterLUA::kFields[] = {
    {"packets", 8}, {"step-errors", 8}, {"tokens-gen", 8}, {nullptr, 0},
};

namespace {

// A datagram the script fills in a slab block.
constexpr uint32_t kScriptFlags = CXDatagram::kPoolCell;
// How long the stage sleeps between looks for a free slab.
constexpr auto kFreeSlabPause = std::chrono::microseconds(200);

std::string IncludePath(const std::string& configPath) {
  namespace config = veltor::utils::config;
  const std::string plugins = config::GetString(configPath, "ZYDASurgeConfig/App/PluginsLibDirectory", "/tmp");
  const std::string root = config::GetString(configPath, "ZYDASurgeConfig/App/DBRoot", "");
  const std::string path =
      CLuaUtils::MkLuaDirAndSearchPath(plugins + "/lua", root + "/config/local-lua", root + "/config/lua").second;
  VELTLOG(INFO) << "[FLUA] " << "LUA include path " << path;
  return path;
}

}  // namespace

CFilterLUA::CFilterLUA(const std::string& configPath, const std::string& scriptPath, const std::string& args,
                       CPMSQueueArray* frontEnd)
    : newpipe::filter(serial_in_order), m_configPath(configPath), m_scriptPath(scriptPath), m_frontEnd(frontEnd) {
  try {
    m_script = std::make_unique<CLuaSurrogateFilter>(scriptPath, args, IncludePath(configPath));
  } catch (const std::exception& e) {
    throw std::domain_error("LUA inputfilter script " + scriptPath + " error. Exiting err=" + e.what());
  }
}

CFilterLUA::~CFilterLUA() {
  VELTLOG(DEBUG) << "FilterLUA destroying input filter ";
  m_script.reset();  // detaches the script (onunload) while its contexts still exist
  m_ring.reset();
}

void CFilterLUA::Prepare() {
  m_firstCall = false;
  m_plugins = std::make_unique<CXPlugInManager>(m_configPath, -1);
  m_ring = std::make_unique<CSlabRing>(kSlabCount, m_plugins.get(), kSlabDatagrams, 0, "lua", m_frontEnd);
  if (m_frontEnd != nullptr) m_frontEnd->DecHold();
  VELTLOG(DEBUG) << "Preparing objects for LUA input filter ";
  IVeltorContainer* container = (*m_ring)[0].PluginContext().Container();
  m_script->AttachSite(container, [](lua_State* L) {
    DispatchDBEngine::Register(L);
    return true;
  });
}

CPipeContext* CFilterLUA::TakeFree() {
  // With one worker a slab is always back by the next call; with more, wait without holding a core.
  for (;;) {
    if (CPipeContext* slab = m_ring->TryTake()) return slab;
    std::this_thread::sleep_for(kFreeSlabPause);
  }
}

CPipeContext* CFilterLUA::EndOfInput(CPipeContext& slab) {
  VELTLOG(INFO) << "[FLUA] " << "script input ended: " << m_packets << " packets, first at " << m_firstSeconds
                << ", last at " << m_lastSeconds << "; " << m_stepErrors << " dropped for an error in step()";
  // The sponge squeezes every slab context into the last slab: none may still be on its way.
  m_ring->WaitOthersFree(slab);
  m_ended = true;
  slab.SetEndOfInput();
  return &slab;
}

void* CFilterLUA::operator()(void* item) {
  if (m_ended) {
    VELTLOG(DEBUG) << "FilterLUA pushing NULL end of filter input ";
    return nullptr;
  }
  if (m_firstCall) Prepare();
  m_inHand = item != nullptr ? static_cast<CPipeContext*>(item) : TakeFree();
  CPipeContext& slab = *m_inHand;
  uint64_t* page = slab.GetFilterStats(kPage, kFields);
  ISlabStatsEngine* engine = slab.StatsEngine();
  m_script->DrainAsyncResponses(engine);
  void* block = nullptr;
  while (slab.DatagramCount() < static_cast<size_t>(kSlabDatagrams)) {
    // A dropped datagram gives its block back to the next step.
    if (block == nullptr && (block = slab.NextSlab()) == nullptr) break;
    const pcap_pkthdr empty{};
    auto* datagram = new (block) CXDatagram(1, 0, kScriptFlags, empty, nullptr, &slab.ActiveGuids());
    if (engine != nullptr) engine->SetDatagram(datagram);
    CLuaSurrogateFilter::StepResult result;
    {
      // Broadcasts reach the script at once, from the broadcast stage's thread.
      std::lock_guard<std::recursive_mutex> hold(m_script->StateLock());
      result = m_script->Step(datagram, engine);
    }
    if (result == CLuaSurrogateFilter::StepResult::kPacket) {
      slab.PushDatagram(datagram);
      block = nullptr;
      unsigned seconds = 0, microseconds = 0;
      datagram->GetTimestamp(&seconds, &microseconds);
      if (m_packets == 0 || seconds < m_firstSeconds) m_firstSeconds = seconds;
      if (seconds > m_lastSeconds) m_lastSeconds = seconds;
      ++m_packets;
      ++page[kPackets];
      continue;
    }
    if (engine != nullptr) engine->SetDatagram(nullptr);
    datagram->~CXDatagram();
    if (result == CLuaSurrogateFilter::StepResult::kError) {
      ++m_stepErrors;
      ++page[kStepErrors];
      continue;
    }
    VELTLOG(INFO) << "lua_pcall : Return false signaling EOF - stopping pipeline ";
    m_inHand = nullptr;
    return EndOfInput(slab);
  }
  if (engine != nullptr) engine->SetDatagram(nullptr);
  ++page[kTokensGen];
  m_inHand = nullptr;
  return &slab;
}

void* CFilterLUA::recover_input(const char* what) {
  VELTLOG(ERROR) << "[FLUA] " << "the input script's stage failed, ending the input: " << what;
  CPipeContext* slab = m_inHand ? m_inHand : (m_ring ? m_ring->TryTake() : nullptr);
  m_inHand = nullptr;
  if (slab == nullptr) {
    m_ended = true;
    return nullptr;
  }
  return EndOfInput(*slab);
}

}  // namespace veltor::packetpipe
