// The flow stages service the Lua scripts they load: a channel message broadcast from another thread and the
// result of a task the script queued at onload both reach the script, in every stage that loads its kind.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "common/tests/support/TestSupport.h"
#include "engine/reassembly/IPTrackStage.h"
#include "engine/reassembly/LuaFlowScripts.h"
#include "engine/reassembly/TCPInlineStage.h"
#include "engine/reassembly/TCPReassStage.h"
#include "engine/reassembly/tests/support/FlowFixtures.h"
#include "sdk/VeltorIds.h"

using namespace veltor::flow_test;

namespace {

// What the script of `kind` appended to `out`: "message <payload>" from onmessage, "result <r>" from onresult.
std::string Script(const std::string& kind, const std::string& body, const std::string& out) {
  return "OUT = '" + out + "'\n"
         "function note(s) local f = io.open(OUT, 'a') f:write(s, '\\n') f:close() end\n"
         "VeltorPlugin = { id = { name = '" + kind + "' }, " + kind + " = " + body + ",\n"
         "  onmessage = function(id, m) note('message ' .. m) end,\n"
         "  onload = function()\n"
         "    T.async:schedule{ data = 'task', onexecute = function(d) return d .. ' done' end,\n"
         "                      onresult = function(e, d, r) note('result ' .. r) end }\n"
         "  end }\n";
}

std::set<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::set<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

const std::set<std::string> kHeard = {"message hello", "result task done"};

Frame Syn(uint16_t port, int64_t seconds) {
  Seg s;
  s.sport = port;
  s.flags = SYN;
  Frame f;
  f.bytes = Ethernet(TcpPacket(s));
  f.seconds = seconds;
  return f;
}

Frame Udp(uint16_t port, int64_t seconds) {
  Frame f;
  f.bytes = Ethernet(UdpPacket(0x0A000001, port, 0x0A000002, 53, "q"));
  f.seconds = seconds;
  return f;
}

// Loads the scripts with a first slab, broadcasts "hello" from another thread, then runs a slab with one
// new flow at a time until every file in `outs` holds both lines (a minute at most).
void Serve(FlowSlab& slab, newpipe::filter& stage, const std::vector<std::string>& outs,
           Frame (*frame)(uint16_t, int64_t)) {
  uint16_t port = 40000;
  slab.Run({&stage}, {frame(port++, 1000)});
  char payload[] = "hello";
  std::thread broadcaster(
      [&] { slab.Slab().PluginContext().BroadcastToChannel(IID_NULL, UPID_UDP, 5, payload); });
  broadcaster.join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  auto heard = [&] {
    for (const std::string& out : outs)
      if (Lines(out) != kHeard) return false;
    return true;
  };
  for (int64_t t = 1001; !heard() && std::chrono::steady_clock::now() < deadline; ++t)
    slab.Run({&stage}, {frame(port++, t)});
  for (const std::string& out : outs) EXPECT_EQ(Lines(out), kHeard) << out;
}

// Writes a script of `kind` into the Lua directory of the slab's context; the file its script notes to.
std::string Install(FlowSlab& slab, const std::string& name, const std::string& kind, const std::string& body) {
  const std::string config = slab.ConfigPath();
  const std::string root = config.substr(0, config.rfind('/'));
  veltor::test::CommandOutput("mkdir -p '" + root + "/config/lua'");
  const std::string out = root + "/" + name + ".heard";
  veltor::test::WriteFile(root + "/config/lua/" + name + ".lua", Script(kind, body, out));
  return out;
}

class FlowScriptService : public ::testing::Test {
 protected:
  void SetUp() override { veltor::packetpipe::SetFlowScriptDiscovery(&m_discovery); }
  void TearDown() override { veltor::packetpipe::SetFlowScriptDiscovery(nullptr); }
  veltor::packetpipe::CLuaFlowScriptDiscovery m_discovery;
};

TEST_F(FlowScriptService, TheReassemblyStageServesItsHandlersAndItsStorageScripts) {
  FlowSlab slab;
  const std::string reass = Install(slab, "handler", "reassembly_handler", "{ filter = function() return true end }");
  const std::string ring = Install(slab, "storage", "packet_storage", "{ filter = function() return -1 end }");
  veltor::packetpipe::CFilterTCPReass stage(slab.ConfigPath(), 0);
  Serve(slab, stage, {reass, ring}, Syn);
}

TEST_F(FlowScriptService, TheFlowTrackingStageServesItsStorageScripts) {
  FlowSlab slab;
  const std::string ring = Install(slab, "storage", "packet_storage", "{ filter = function() return -1 end }");
  veltor::packetpipe::CFilterIPTrack stage(slab.ConfigPath(), 0);
  Serve(slab, stage, {ring}, Udp);
}

TEST_F(FlowScriptService, TheFileExtractionStageServesItsMonitors) {
  // The stage keeps its files on a tmpfs only.
  char name[] = "/dev/shm/veltor-filex-XXXXXX";
  if (mkdtemp(name) == nullptr) GTEST_SKIP() << "needs the tmpfs at /dev/shm";
  const std::string files = name;
  struct Remove {
    std::string path;
    ~Remove() { veltor::test::CommandOutput("rm -rf '" + path + "'"); }
  } remove{files};
  if (veltor::packetpipe::IsTmpfsDirectory(files) != 1) GTEST_SKIP() << "needs the tmpfs at /dev/shm";
  FlowSlab slab({{"Reassembly/FileExtraction/Enabled", "true"}, {"Reassembly/FileExtraction/RamfsDir", files}});
  const std::string filex = Install(slab, "monitor", "filex_monitor", "{ filter_flow = function() return true end }");
  veltor::packetpipe::CFilterTCPInline stage(slab.ConfigPath(), 0);
  Serve(slab, stage, {filex}, Syn);
}

}  // namespace
