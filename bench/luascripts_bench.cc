// ns per frame through the plug-in host with the three compiled plug-in libraries (libprotodecoders,
// libsessionmeter, libcountgroups), and the same frames with a Lua protocol handler (a protocol of its own
// on TCP port 8080) and a Lua simple counter on that protocol attached as well, in one run. The frames the
// scripts see are counted, so the scripts' cost per frame they see is
// (ns_per_frame[scripts] - ns_per_frame[compiled]) * frames / script_frames.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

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
#include "sdk/VeltorIds.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kProtocol = "{7E570059-0005-4000-8000-000000008080}";

const std::string kHandler = std::string(R"(VeltorPlugin = {
  id = { name = "Port 8080 decoder" },
  protocol_handler = {
    control = { guid = ")") + kProtocol + R"(", name = "P8080",
                host_protocol_guid = "{77E462AB-2E42-42EC-9A58-C1A6821D6B31}", host_protocol_ports = { 8080 } },
    parselayer = function(layer) return layer:layer_bytes(), nil end,
  },
}
)";

const std::string kCounter = std::string(R"(VeltorPlugin = {
  id = { name = "Port 8080 counter" },
  simplecounter = {
    protocol_guid = ")") + kProtocol + R"(",
    onpacket = function(engine, layer)
      engine:update_counter("{7E570059-0005-4000-8000-000000000001}", "K", 0, layer:layer_bytes())
    end,
  },
}
)";

struct Frame {
  pcap_pkthdr header;
  std::vector<unsigned char> bytes;
};

std::vector<Frame> Frames(const std::string& path) {
  char error[PCAP_ERRBUF_SIZE];
  pcap_t* pcap = pcap_open_offline(path.c_str(), error);
  if (!pcap) throw std::runtime_error(error);
  std::vector<Frame> frames;
  pcap_pkthdr* h;
  const u_char* data;
  while (pcap_next_ex(pcap, &h, &data) == 1) frames.push_back({*h, std::vector<unsigned char>(data, data + h->caplen)});
  pcap_close(pcap);
  return frames;
}

// A probe context in a scratch directory with the three libraries, and with `scripts` the two Lua scripts
// in its configured script directory.
struct PluginContext {
  explicit PluginContext(bool scripts) {
    const std::string root = scratch.path();
    const std::string config = veltor::bench::WriteProbeContext(root);
    for (const char* name : {"libprotodecoders.so", "libsessionmeter.so", "libcountgroups.so"}) {
      fs::copy_file(VELTOR_PLUGIN_DIR "/" + std::string(name), root + "/lib/" + name);
      fs::permissions(root + "/lib/" + name, fs::perms(0755));
    }
    for (const auto& entry : fs::directory_iterator(VELTOR_PLUGIN_DIR "/data"))
      fs::copy_file(entry.path(), root + "/data/" + entry.path().filename().string());
    if (scripts) {
      const std::string lua = root + "/db/config/lua";
      fs::create_directories(lua);
      fs::permissions(lua, fs::perms(0755));
      std::ofstream(lua + "/handler.lua") << kHandler;
      std::ofstream(lua + "/counter.lua") << kCounter;
      for (const char* name : {"/handler.lua", "/counter.lua"}) fs::permissions(lua + name, fs::perms(0644));
    }
    manager = std::make_unique<CXPlugInManager>(config, -1);
    context = std::make_unique<CXPlugInContext>(manager.get(), 1);
  }
  veltor::bench::ScratchDir scratch;
  std::unique_ptr<CXPlugInManager> manager;
  std::unique_ptr<CXPlugInContext> context;
};

// Argument 0: the compiled libraries only; 1: with the two scripts.
void BM_LuaScriptsParseAndCount(benchmark::State& state) {
  PluginContext plugins(state.range(0) == 1);
  std::vector<Frame> frames = Frames(VELTOR_SOURCE_DIR "/plugins/tests/data/ns-traffic.pcap");
  for (Frame& f : Frames(VELTOR_SOURCE_DIR "/plugins/tests/data/vlan.pcap")) frames.push_back(std::move(f));
  std::vector<std::unique_ptr<CXDatagram>> datagrams;
  IID protocol{};
  MiscUtils::ParseGUIDString(kProtocol, protocol);
  veltor::test::AccumulatingStatsEngine engine;
  size_t seen = 0;
  for (Frame& f : frames) {
    datagrams.push_back(std::make_unique<CXDatagram>(DLT_EN10MB, 0, 0, f.header, f.bytes.data()));
    datagrams.back()->ClearFlags(CXDatagram::kOwnsPacket);  // the frames stay the benchmark's
    datagrams.back()->Parse(plugins.context.get());
    IVeltorProtData* layer = nullptr;
    datagrams.back()->GetLayer(protocol, &layer);
    seen += layer != nullptr;
  }
  if (state.range(0) == 1 && seen == 0) state.SkipWithError("no frame reached the script handler");
  for (auto _ : state) {
    for (auto& d : datagrams) {
      d->Parse(plugins.context.get());
      engine.datagram = d.get();
      d->Count(plugins.context.get(), &engine);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(datagrams.size()));
  state.counters["frames"] = static_cast<double>(datagrams.size());
  state.counters["script_frames"] = static_cast<double>(seen);
  state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations() * datagrams.size()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LuaScriptsParseAndCount)->ArgName("scripts")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
