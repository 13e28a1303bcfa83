// The script-fed run mode: the input stage over scripts of a few lines (slabs of 64 datagrams, the end of
// input, a step that raises, a script the stage refuses), and the built engine in the run mode "lua" whose
// script replays a capture of real clients with io.open: the hub gets tshark's counts, as with the import of
// the same file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/capture/tests/support/CaptureFixtures.h"
#include "engine/engines/FilterLua.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/engines/tests/support/FlushdImport.h"
#include "engine/engines/tests/support/ImportCounts.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/pipeline/GenericStages.h"
#include "hub/flushd/tests/support/HubTree.h"
#include "lua/LuaSurrogateFilter.h"
#include "sdk/VeltorIds.h"

namespace {

using veltor::test::CommandOutput;
using veltor::test::WriteFile;

// Gives T.args ("<packets>,<failing call>") packets of 60 bytes, one a second, then ends; the failing call
// (0: none) fills its datagram with 2 bytes and raises.
constexpr const char* kCountingScript = R"lua(
local calls, given = 0, 0
VeltorPlugin = {
  id = { name = "counting feed", description = "numbered frames", author = "tests" },
  inputfilter = {
    step = function(packet, engine)
      local n, failing = T.args:match("(%d+),(%d+)")
      calls = calls + 1
      if calls == tonumber(failing) then
        packet:set_packet(1, 0, 1, "xx")
        error("no frame this time")
      end
      if given >= tonumber(n) then return false end
      given = given + 1
      packet:set_packet(1766000000 + given, 0, 1, string.rep("a", 60))
      return true
    end,
  },
}
)lua";

// Replays the classic pcap file named by T.args, in either byte order.
constexpr const char* kPcapFeed = R"lua(
local file, little, link
local function u32(s, i)
  local a, b, c, d = s:byte(i, i + 3)
  if little then return a + b * 256 + c * 65536 + d * 16777216 end
  return d + c * 256 + b * 65536 + a * 16777216
end
VeltorPlugin = {
  id = { name = "pcap feed", description = "replays a capture", author = "tests" },
  inputfilter = {
    step = function(packet, engine)
      if not file then
        file = assert(io.open(T.args, "rb"))
        local header = file:read(24)
        little = header:byte(1) == 0xD4
        link = u32(header, 21)
      end
      local record = file:read(16)
      if not record or #record < 16 then file:close() return false end
      packet:set_packet(u32(record, 1), u32(record, 5), link, file:read(u32(record, 9)))
      return true
    end,
  },
}
)lua";

// Drives the input stage alone, each slab straight back through the janitor, and returns the datagram
// count of every slab it handed on (the last one with its end mark) up to its null.
struct StageRun {
  // An entry of 0 is a real slab that held no datagram, not a missing one.
  std::vector<size_t> slabs;
  // Overwritten by each slab, so after the run it tells about the last one only.
  bool endMarked = false;
  uint64_t stepErrors = 0;
  // Capture lengths of the datagrams of all slabs, in the order they were handed on.
  std::vector<unsigned> lengths;
};

// Writes the script to a file, since the stage loads it by path, and passes args on for the script
// to read as T.args.
StageRun RunStage(const std::string& script, const std::string& args) {
  veltor::capture_test::ImportContext context;
  WriteFile(context.path("feed.lua"), script);
  // Declared before the stage that gets its address, so it is destroyed after it.
  CPMSQueueArray broadcasts(1);
  veltor::packetpipe::CFilterLUA stage(context.configPath(), context.path("feed.lua"), args, &broadcasts);
  veltor::packetpipe::CFilterJanitor janitor;
  StageRun run;
  // The bound keeps a stage that never ends from hanging the test. The longest case here needs
  // three slabs and the null, well under ten.
  for (int i = 0; i < 10; ++i) {
    auto* slab = static_cast<veltor::packetpipe::CPipeContext*>(stage(nullptr));
    if (slab == nullptr) break;
    run.slabs.push_back(slab->DatagramCount());
    run.endMarked = slab->EndOfInput();
    for (size_t k = 0; k < slab->DatagramCount(); ++k) {
      unsigned length = 0;
      slab->DatagramAt(k)->GetCaptureLength(&length);
      run.lengths.push_back(length);
    }
    // Everything wanted from the slab is read before this, because the janitor takes it back for
    // reuse.
    janitor.Process(*slab);
  }
  // The counter belongs to the stage, which goes when this function returns.
  run.stepErrors = stage.StepErrors();
  return run;
}

TEST(LuaInputStage, SlabsOf64ThenTheEndThenNull) {
  // 130 packets fill 64 + 64 + 2. With 128 the stage learns of the end only from the 129th call,
  // after two full slabs, so an empty third slab carries the end mark; no packets at all give one
  // empty slab in the same way. In "3,200" the input ends at call 4, before the failing call 200
  // is reached.
  const struct {
    const char* args;
    std::vector<size_t> slabs;
  } cases[] = {
      {"0,0", {0}},
      {"130,0", {64, 64, 2}},
      {"128,0", {64, 64, 0}},
      {"3,200", {3}},
  };
  for (const auto& c : cases) {
    const StageRun run = RunStage(kCountingScript, c.args);
    EXPECT_EQ(run.slabs, c.slabs) << c.args;
    EXPECT_TRUE(run.endMarked) << c.args;
  }
}

TEST(LuaInputStage, AStepThatRaisesCostsItsDatagramOnly) {
  veltor::test::TempDir dir;
  // Set up before the stage runs, so that the step's error text lands in this file.
  veltor::test::LogCapture log(dir / "engine.log");
  // Call 5 raises before the script counts its packet, so calls 1 to 4 and 6 to 71 still give 70
  // packets and call 72 ends the input. The failed call takes no place in a slab: 64 + 6.
  const StageRun run = RunStage(kCountingScript, "70,5");
  EXPECT_EQ(run.slabs, (std::vector<size_t>{64, 6}));
  EXPECT_EQ(run.stepErrors, 1u);
  // The failing call had already set a packet of 2 bytes, so a length of 2 among the 60s would
  // show that it got through.
  EXPECT_EQ(run.lengths, std::vector<unsigned>(70, 60)) << "the half-filled datagram was handed on";
  EXPECT_TRUE(log.Has("lua_pcall : error in step() , skipping this packet ")) << log.text();
  EXPECT_TRUE(log.Has("no frame this time")) << log.text();
}

TEST(LuaInputStage, ScriptsTheStageRefusesOrThatEndAtOnce) {
  veltor::capture_test::ImportContext context;
  // The first script is valid Lua but has no inputfilter table; the second lacks its last brace,
  // so Lua's own syntax message must appear in the exception. An empty inputfilter table is enough
  // for the constructor, and the missing step matters only once the stage runs.
  const struct {
    const char* script;
    const char* thrown;  // null: accepted
  } cases[] = {
      {"VeltorPlugin = { id = { name = 'x' } }", "error. Exiting err=Error loading lua filter surrogate lasterror="},
      {"VeltorPlugin = { id = { name = 'x' }, inputfilter = { step = function() return true end } ", "'}' expected"},
      {"VeltorPlugin = { id = { name = 'x' }, inputfilter = {} }", nullptr},
  };
  for (const auto& c : cases) {
    const std::string path = context.path("refused.lua");
    WriteFile(path, c.script);
    // Only construction is tested here: the stage is built and destroyed inside the lambda without
    // being asked for a slab.
    const std::string thrown = veltor::test::ThrownText<std::domain_error>([&] {
      CPMSQueueArray broadcasts(1);
      veltor::packetpipe::CFilterLUA stage(context.configPath(), path, "", &broadcasts);
    });
    if (c.thrown == nullptr) {
      // The text ThrownText gives when nothing was thrown.
      EXPECT_EQ(thrown, "(no exception)");
      continue;
    }
    // rfind from position 0 matches only at the start, so this is a prefix check: the message must
    // open with the script's path.
    EXPECT_EQ(thrown.rfind("LUA inputfilter script " + path + " ", 0), 0u) << thrown;
    EXPECT_NE(thrown.find(c.thrown), std::string::npos) << thrown;
  }
  // Without `step`, or with an onload that refuses, the input ends at the first step.
  for (const char* script : {"VeltorPlugin = { id = { name = 'x' }, inputfilter = {} }",
                             "VeltorPlugin = { id = { name = 'x' }, onload = function() return false end,"
                             " inputfilter = { step = function(p) p:set_packet(1, 0, 1, 'ab') return true end } }"}) {
    // The second script's step would return true forever, so if the refusal of its onload were
    // ignored, the run would stop only at RunStage's bound, with full slabs instead of a single
    // empty one.
    const StageRun run = RunStage(script, "");
    EXPECT_EQ(run.slabs, std::vector<size_t>{0}) << script;
    EXPECT_TRUE(run.endMarked);
  }
}

// The input script hears a channel message broadcast from another thread and the result of the task it
// queued at onload, and ends its input once it has both (a minute at most).
TEST(LuaInputStage, TheScriptHearsChannelMessagesAndTaskResults) {
  veltor::capture_test::ImportContext context;
  WriteFile(context.path("feed.lua"), R"lua(
heard = {}
VeltorPlugin = {
  id = { name = "listening feed" },
  onmessage = function(id, m) heard.message = m end,
  onload = function()
    T.async:schedule{ data = "task", onexecute = function(d) return d .. " done" end,
                      onresult = function(e, d, r) heard.result = r end }
  end,
  inputfilter = {
    step = function(packet, engine)
      if heard.message and heard.result then
        local f = io.open(T.args, "w") f:write(heard.message, "|", heard.result) f:close()
        return false
      end
      packet:set_packet(1766000000, 0, 1, string.rep("a", 60))
      return true
    end,
  },
}
)lua");
  // The script gets this path as T.args and writes the file only when it has both texts, just
  // before it ends the input.
  const std::string out = context.path("heard");
  CPMSQueueArray broadcasts(1);
  veltor::packetpipe::CFilterLUA stage(context.configPath(), context.path("feed.lua"), out, &broadcasts);
  veltor::packetpipe::CFilterJanitor janitor;
  // Contexts that already got the message. A slab can come round again after the janitor, and each
  // context is to be told once.
  std::set<veltor::packetpipe::CPipeContext*> told;
  // If the message or the result never arrives, the loop stops here, the file is not written and
  // the last check fails instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // The script goes on giving packets while it waits, so slabs keep coming and step gets called
  // again and again until both texts are there.
  while (std::chrono::steady_clock::now() < deadline) {
    auto* slab = static_cast<veltor::packetpipe::CPipeContext*>(stage(nullptr));
    if (slab == nullptr) break;
    if (told.insert(slab).second) {
      char payload[] = "hello";
      // Joined at once: the payload lives on this stack frame, and the broadcast has to be over
      // before the slab goes back to the janitor.
      std::thread([&] { slab->PluginContext().BroadcastToChannel(IID_NULL, UPID_UDP, 5, payload); }).join();
    }
    janitor.Process(*slab);
  }
  // The broadcast payload, the separator, then the task's data "task" with the " done" that
  // onexecute appended.
  EXPECT_EQ(veltor::test::ReadFile(out), "hello|task done");
}

// The built engine in the run mode "lua" on a capture of curl, dig and ping.
class LuaRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp returns from it and keeps the test body from running, so the tests can rely
    // on the capture being there.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: records its capture in a network namespace of its own";
    if (CommandOutput("tshark -v 2>/dev/null").empty()) GTEST_SKIP() << "tshark is not available";
    veltor::test::PrepareMeteringTree(tree);
    // A fatal assertion inside a helper returns from that helper only, so it has to be checked for
    // here before going on with a broken tree.
    if (HasFatalFailure()) return;
    veltor::test::RecordClients(pcap);
    // Written anew for each test, which lets a test put another script at the same path before it
    // calls Run.
    WriteFile(feed, kPcapFeed);
    // Makes the script readable for a process that does not run as root too.
    CommandOutput("chmod 0644 '" + feed + "'");
  }

  veltor::test::RunResult Run(const std::string& flushEndpoint) {
    veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
      return veltor::test::AgentAnswer(r, {flushEndpoint});
    });
    // The capture is not given as the input: -in names the script, and the capture's path reaches
    // it through -args as T.args.
    return veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "lua", "-in", feed, "-args", pcap});
  }

  // Stays ahead of the two paths below, which are built from it when the members are initialised
  // in order.
  veltor::test::ContextTree tree;
  std::string pcap = tree.Path("clients.pcap");
  std::string feed = tree.Path("feed.lua");
};

TEST_F(LuaRun, TheScriptsPacketsAreMeteredAsTheCapturedOnes) {
  veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
  // Listening before the engine starts, as Run returns only after the engine has ended.
  hub.Start();
  const veltor::test::RunResult run = Run(hub.endpoint());
  ASSERT_EQ(run.status, 0) << run.output << tree.Log();
  const std::vector<FLUSHER::Message> messages = veltor::test::UntilClosed(hub);
  ASSERT_FALSE(messages.empty());
  // Closing is the last thing the hub hears, so no flush arrived after it.
  EXPECT_EQ(messages.back().command(), FLUSHER::Message::CLOSE_ENGINE);
  const veltor::test::HostBuckets flushed = veltor::test::FlushedHosts(messages);
  // Three views of the same traffic: the counts per bucket, their sums over the run, and the
  // toppers. The latter two are both held against tshark's endpoint table, so a packet filed in
  // the wrong bucket fails the first check even if the sums still agree.
  EXPECT_EQ(flushed, veltor::test::TsharkBuckets(pcap));
  EXPECT_EQ(veltor::test::Totals(flushed), veltor::test::TsharkEndpoints(pcap));
  EXPECT_EQ(veltor::test::FlushedHostToppers(messages), veltor::test::TsharkEndpoints(pcap));
  const std::string log = tree.Log();
  // The run ended because the script returned false, and the pipeline then stopped in the regular
  // way.
  EXPECT_NE(log.find("lua_pcall : Return false signaling EOF - stopping pipeline "), std::string::npos);
  EXPECT_NE(log.find("PipeLua :  pipeline run end, thread stopped "), std::string::npos) << log;
}

TEST_F(LuaRun, TheHubStoresTheHostToppersOfTheScriptsPackets) {
  veltor::test::HubTree hub;
  // The helper supplies the endpoint, and the callback runs the engine against it.
  veltor::test::ImportIntoFlushd(hub, tree, [&](const std::string& endpoint) { return Run(endpoint); });
  if (HasFatalFailure()) return;
  // One "host|count" line per host. They are compared as whole texts, so the stored rows must also
  // come in the order TsharkEndpoints lists the hosts.
  std::string bytes, packets;
  for (const auto& [host, counts] : veltor::test::TsharkEndpoints(pcap)) {
    bytes += host + "|" + std::to_string(counts.first) + "\n";
    packets += host + "|" + std::to_string(counts.second) + "\n";
  }
  // The bytes are looked up under TOPS_00 and the packets under TOPS_03.
  EXPECT_EQ(veltor::test::StoredHostToppers(hub, "TOPS_00"), bytes) << hub.Log();
  EXPECT_EQ(veltor::test::StoredHostToppers(hub, "TOPS_03"), packets);
}

TEST_F(LuaRun, AScriptWithoutAnInputFilterStopsTheStart) {
  // Replaces the pcap script from SetUp, so the same command line now names a script without an
  // inputfilter.
  WriteFile(feed, "VeltorPlugin = { id = { name = 'no feed' } }\n");
  // No hub is started at this endpoint, as no flush is expected from a start that fails.
  const veltor::test::RunResult run = Run("ipc://" + tree.Path("flush0"));
  EXPECT_NE(run.status, 0);
  // Output and log are joined, so the text may turn up in either of them.
  EXPECT_NE((run.output + tree.Log()).find("LUA inputfilter script " + feed + " error. Exiting err="),
            std::string::npos)
      << run.output << tree.Log();
}

}  // namespace
