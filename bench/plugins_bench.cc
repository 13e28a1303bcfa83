// ns per frame through the plug-in libraries as the engine runs them: the plug-in host loads
// libprotodecoders, libsessionmeter and libcountgroups from a scratch context, and each frame of real
// captures (Ethernet, untagged or VLAN-tagged, then IPv4 or IPv6, then TCP or UDP) is parsed by the handlers
// and counted by the attached meters. Two figures in one run: with only the host and aggregate counters of
// libcountgroups (its other components disabled in the context's plug-in registry, as an operator disables
// a plug-in), and with the whole library (application, MAC, layer, ICMP, IPv6, MPLS, cooked-capture
// counters). The stats engine takes every update and does nothing with it, so the figure is the plug-ins'
// own cost and the host's walk.
//
// BM_LuaScriptsParseAndCount: the same frames with the three libraries whole, then with a Lua protocol
// handler (a protocol of its own on TCP port 8080) and a Lua simple counter on that protocol in the
// context's script directory as well, in one run. The frames the scripts see are counted, so their cost per
// frame they see is (ns_per_frame[scripts] - ns_per_frame[compiled]) * frames / script_frames.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/ProbeContext.h"
#include "bench/ScratchDir.h"
#include "common/KeyTexts.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/pluginhost/PlugInContext.h"
#include "engine/pluginhost/PlugInManager.h"
#include "engine/pluginhost/tests/support/AccumulatingStatsEngine.h"
#include "plugins/frame/PluginIds.h"
#include "sdk/VeltorIds.h"

namespace {

namespace fs = std::filesystem;

struct Frame {
  pcap_pkthdr header;
  std::vector<unsigned char> bytes;
};

// The frames of the capture that carry TCP or UDP over IPv4 or IPv6 after the Ethernet header and its tag.
std::vector<Frame> TransportFrames(const std::string& path) {
  char error[PCAP_ERRBUF_SIZE];
  pcap_t* pcap = pcap_open_offline(path.c_str(), error);
  if (!pcap) throw std::runtime_error(error);
  std::vector<Frame> frames;
  pcap_pkthdr* h;
  const u_char* data;
  while (pcap_next_ex(pcap, &h, &data) == 1) {
    if (h->caplen < 58) continue;
    const int tag = (data[12] << 8 | data[13]) == 0x8100 ? 4 : 0;
    const int type = data[12 + tag] << 8 | data[13 + tag];
    const int transport = type == 0x0800 ? data[23 + tag] : type == 0x86DD ? data[20 + tag] : 0;
    if (transport == 6 || transport == 17) frames.push_back({*h, std::vector<unsigned char>(data, data + h->caplen)});
  }
  pcap_close(pcap);
  return frames;
}

// The components of libcountgroups beside its host and aggregate counters.
using namespace veltor::plugins;
const IID* const kLaterComponents[] = {
    &CLSID_PI_MACSTATS, &CLSID_PI_UDPSTATS,    &CLSID_PI_TCPSTATS,       &CLSID_PI_CGDIRMAC,   &CLSID_PI_CGMAC,
    &CLSID_PI_CGAPP,    &CLSID_PI_CGLINKLAYER, &CLSID_PI_CGNETWORKLAYER, &CLSID_PI_ICMPSTATS,  &CLSID_PI_CGVLAN,
    &CLSID_PI_IP6STATS, &CLSID_PI_ROBRANCH,    &CLSID_PI_ROORG,          &CLSID_PI_LXSLLSTATS, &CLSID_PI_CGMPLS,
};

constexpr const char* kScriptProtocol = "{7E570059-0005-4000-8000-000000008080}";

const std::string kScriptHandler = std::string(R"(VeltorPlugin = {
  id = { name = "Port 8080 decoder" },
  protocol_handler = {
    control = { guid = ")") + kScriptProtocol + R"(", name = "P8080",
                host_protocol_guid = "{77E462AB-2E42-42EC-9A58-C1A6821D6B31}", host_protocol_ports = { 8080 } },
    parselayer = function(layer) return layer:layer_bytes(), nil end,
  },
}
)";

const std::string kScriptCounter = std::string(R"(VeltorPlugin = {
  id = { name = "Port 8080 counter" },
  simplecounter = {
    protocol_guid = ")") + kScriptProtocol + R"(",
    onpacket = function(engine, layer)
      engine:update_counter("{7E570059-0005-4000-8000-000000000001}", "K", 0, layer:layer_bytes())
    end,
  },
}
)";

// A probe context in a scratch directory with the three libraries and their templates and label files;
// without `wholeLibrary` the later components of libcountgroups are disabled in its plug-in registry; with
// `scripts` the two Lua scripts are in its configured script directory.
struct PluginContext {
  explicit PluginContext(bool wholeLibrary, bool scripts = false) {
    const std::string root = scratch.path();
    veltor::bench::InstallPluginLibraries(VELTOR_PLUGIN_DIR, root);
    const std::string config = veltor::bench::WriteProbeContext(root);
    if (!wholeLibrary) {
      std::string sql;
      for (const IID* clsid : kLaterComponents)
        sql += "INSERT INTO VELTOR_PLUGINS (GUID, Enabled) VALUES ('" + GUIDToString(*clsid) + "', 'False');";
      const std::string command = "sqlite3 '" + root + "/VELTORCONFIG.SQDB' \"" + sql + "\"";
      if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot disable the later components");
    }
    if (scripts) {
      const std::string lua = root + "/db/config/lua";
      fs::create_directories(lua);
      fs::permissions(lua, fs::perms(0755));
      std::ofstream(lua + "/handler.lua") << kScriptHandler;
      std::ofstream(lua + "/counter.lua") << kScriptCounter;
      for (const char* name : {"/handler.lua", "/counter.lua"}) fs::permissions(lua + name, fs::perms(0644));
    }
    manager = std::make_unique<CXPlugInManager>(config, -1);
    context = std::make_unique<CXPlugInContext>(manager.get(), 1);
  }
  veltor::bench::ScratchDir scratch;
  std::unique_ptr<CXPlugInManager> manager;
  std::unique_ptr<CXPlugInContext> context;
};

// Parses and counts the frames of both captures through the context; the frames and the layers walked.
void RunFrames(benchmark::State& state, PluginContext& plugins, const IID* seenProtocol = nullptr) {
  std::vector<Frame> frames = TransportFrames(VELTOR_SOURCE_DIR "/plugins/tests/data/ns-traffic.pcap");
  for (Frame& f : TransportFrames(VELTOR_SOURCE_DIR "/plugins/tests/data/vlan.pcap")) frames.push_back(std::move(f));
  std::vector<std::unique_ptr<CXDatagram>> datagrams;
  size_t seen = 0;
  for (Frame& f : frames) {
    datagrams.push_back(std::make_unique<CXDatagram>(DLT_EN10MB, 0, 0, f.header, f.bytes.data()));
    datagrams.back()->ClearFlags(CXDatagram::kOwnsPacket);  // the frames stay the benchmark's
    if (!seenProtocol) continue;
    datagrams.back()->Parse(plugins.context.get());
    IVeltorProtData* layer = nullptr;
    datagrams.back()->GetLayer(*seenProtocol, &layer);
    seen += layer != nullptr;
  }
  veltor::test::AccumulatingStatsEngine engine;
  size_t layers = 0;
  for (auto _ : state) {
    for (auto& d : datagrams) {
      d->Parse(plugins.context.get());
      engine.datagram = d.get();
      d->Count(plugins.context.get(), &engine);
      layers += d->LayerCount();
    }
  }
  benchmark::DoNotOptimize(layers);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(datagrams.size()));
  state.counters["frames"] = static_cast<double>(datagrams.size());
  state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations() * datagrams.size()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (seenProtocol) state.counters["script_frames"] = static_cast<double>(seen);
  if (layers && layers / (state.iterations() * datagrams.size()) < 3) state.SkipWithError("frames not walked to L4");
}

// Argument 0: the host and aggregate counters of libcountgroups only; 1: the whole library.
void BM_PluginsParseAndCount(benchmark::State& state) {
  PluginContext plugins(state.range(0) == 1);
  RunFrames(state, plugins);
}
BENCHMARK(BM_PluginsParseAndCount)->ArgName("whole_countgroups")->Arg(0)->Arg(1);

// Argument 0: the compiled libraries; 1: with the two scripts as well.
void BM_LuaScriptsParseAndCount(benchmark::State& state) {
  PluginContext plugins(true, state.range(0) == 1);
  IID protocol{};
  MiscUtils::ParseGUIDString(kScriptProtocol, protocol);
  RunFrames(state, plugins, &protocol);
}
BENCHMARK(BM_LuaScriptsParseAndCount)->ArgName("scripts")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
