#pragma once
// The built probe agent registered with the built router in a scratch domain, for the probe's tests:
// requests go in at the agent's own local request endpoint, so every one takes the road a local program's
// request takes (requester, router, responder, executor and back).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ConfigUtils.h"
#include "common/ProcUtils.h"
#include "cplane/tests/support/CplaneDomain.h"

namespace veltor::test {

namespace fs = std::filesystem;

inline const std::string kRingPass =
    "the ring of this probe keeps 24 hours of packets under one phrase - change it on install to a 64-bit key now.";

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> Cmdline(pid_t pid) {
  const std::string raw = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (size_t start = 0; start < raw.size();) {
    const size_t end = raw.find('\0', start);
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

inline bool WaitGone(pid_t pid, int seconds = 20) {
  return WaitUntil([pid] { return !fs::exists("/proc/" + std::to_string(pid)); }, seconds);
}

// Whether the file comes to hold something within `seconds`.
inline bool WaitForContent(const std::string& path, int seconds = 20) {
  return WaitUntil([&path] { return !ReadAll(path).empty(); }, seconds);
}

class ProbeAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    domain = std::make_unique<CDomainFixture>(options);
    domain->AddNode("probe0");
    for (const std::string& node : otherNodes) domain->AddNode(node);
    bin = domain->Dir() + "/bin";
    fs::create_directories(bin);
    fs::copy_file(std::string(VELTOR_TEST_DATA) + "/veltor", bin + "/veltor");
    // The agent's configuration: the domain's agent keys and the probe's node paths.
    std::string text = ReadAll(domain->AgentConfig());
    text.replace(text.find("</Node>"), 7,
                 "<User>" + RunAs() + "</User><BinDir>" + bin + "</BinDir><DataDir>" + (dataDir.empty() ? VELTOR_TEST_DATA : dataDir) +
                     "</DataDir><ArchiveMaxMiB>1</ArchiveMaxMiB><ArchiveMaxMembers>50</ArchiveMaxMembers></Node>");
    text.replace(text.find("agent.log"), 9, agentLogName);
    config = domain->Dir() + "/probe.xml";
    WriteFile(config, text);
    local = "ipc://" + domain->Dir() + "/sock/lq";
    router = domain->StartRouter();
    ASSERT_TRUE(WaitForText(domain->RouterLog(), "Successfully registered this command responder"));
    std::vector<std::string> argv = {BuiltProgram("veltor_cp_probe"), "-nodemon", config, "probe0"};
    // Programs the agent finds through its search path (Snort) are the stand-ins of the bin directory.
    if (binOnPath) argv.insert(argv.begin(), {"/usr/bin/env", "PATH=" + bin + ":" + std::getenv("PATH")});
    if (ignoreSigchld)
      argv.insert(argv.begin(), {"/usr/bin/python3", "-c",
                                 "import os, signal, sys\n"
                                 "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
                                 "os.execv(sys.argv[1], sys.argv[1:])\n"});
    agentArgv = argv;
    agent = std::make_unique<CPeerProcess>(argv, "", options.stoppableAgents);
    ASSERT_TRUE(WaitForText(ProbeLog(), "REGISTRATION SUCCESS")) << agent->output();
  }

  // Kills the agent (SIGKILL: nothing of its own runs after) and waits for its end.
  void KillAgent() {
    ASSERT_TRUE(agent->Signal(SIGKILL));
    agent->Wait();
  }
  // The agent started again, registered once more.
  void RestartAgent() {
    const int registrations = CountText(ProbeLog(), "REGISTRATION SUCCESS");
    agent = std::make_unique<CPeerProcess>(agentArgv, "", options.stoppableAgents);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (CountText(ProbeLog(), "REGISTRATION SUCCESS") <= registrations && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(CountText(ProbeLog(), "REGISTRATION SUCCESS"), registrations) << agent->output();
  }

  static std::string RunAs() {
    std::string out;
    veltor::utils::proc::RunPopen2(std::vector<std::string>{"id", "-un"}, out);
    std::string user = out.substr(0, out.find('\n'));
    veltor::utils::proc::RunPopen2(std::vector<std::string>{"id", "-gn"}, out);
    return user + "." + out.substr(0, out.find('\n'));
  }

  VRP::Message Send(VRP::Message msg) {
    msg.set_destination_node("probe0");
    return Exchange(local, msg, 30);
  }
  // A request run on an executor thread of its own, polled for its reply: for handlers that may take longer
  // than a requester waits for one reply, and for requests that must overlap.
  VRP::Message SendAsync(VRP::Message msg, int seconds = 60) {
    msg.set_destination_node("probe0");
    return ExchangeAsync(local, msg, seconds);
  }
  VRP::Message Create(const std::string& name) {
    VRP::Message msg;
    msg.set_command(VRP::Message_Command_CONTEXT_CREATE_REQUEST);
    msg.mutable_context_create_request()->set_context_name(name);
    return Send(msg);
  }
  VRP::Message Delete(const std::string& name, bool resetOnly) {
    VRP::Message msg;
    msg.set_command(VRP::Message_Command_CONTEXT_DELETE_REQUEST);
    msg.mutable_context_delete_request()->set_context_name(name);
    msg.mutable_context_delete_request()->set_reset_only(resetOnly);
    return Send(msg);
  }
  VRP::Message Info(const std::string& filter, bool size = false) {
    VRP::Message msg;
    msg.set_command(VRP::Message_Command_CONTEXT_INFO_REQUEST);
    msg.mutable_context_info_request()->set_context_name(filter);
    msg.mutable_context_info_request()->set_get_size_on_disk(size);
    return Send(msg);
  }
  // The lines the context's information shows for an engine of it that ended without its last flush.
  std::vector<std::string> LostFlushes(const std::string& name) {
    const VRP::Message reply = Info(name);
    if (reply.context_info_response().items_size() != 1) return {"no item: " + reply.ShortDebugString()};
    const auto& item = reply.context_info_response().items(0);
    return std::vector<std::string>(item.lost_flushes().begin(), item.lost_flushes().end());
  }
  VRP::Message Stop(const std::string& name, const char* tool = nullptr) {
    VRP::Message msg;
    msg.set_command(VRP::Message_Command_CONTEXT_STOP_REQUEST);
    msg.mutable_context_stop_request()->set_context_name(name);
    if (tool) msg.mutable_context_stop_request()->set_run_tool(tool);
    return Send(msg);
  }
  VRP::Message Config(const VRP::ContextConfigRequest& req) {
    VRP::Message msg;
    msg.set_command(VRP::Message_Command_CONTEXT_CONFIG_REQUEST);
    *msg.mutable_context_config_request() = req;
    return Send(msg);
  }
  static VRP::Message StartRequest(const std::string& name) {
    VRP::Message msg;
    msg.set_command(VRP::Message_Command_CONTEXT_START_REQUEST);
    msg.mutable_context_start_request()->set_context_name(name);
    return msg;
  }

  std::string ProbeLog() const { return domain->Dir() + "/log/probe0/" + agentLogName; }
  std::string CfgDir(const std::string& name) const {
    return domain->ConfigRoot() + "/probe0/context_" + name;
  }
  std::string DataRoot(const std::string& name) const { return domain->Dir() + "/run/probe0/context_" + name; }
  // The log directory the context's file names.
  std::string LogDirOf(const std::string& name) const {
    return veltor::utils::config::GetString(CfgDir(name) + "/veltorProbeConfig.xml", "//Logging/Logdir");
  }

  static void ExpectOk(const VRP::Message& reply, const std::string& text) {
    ASSERT_EQ(reply.command(), VRP::Message_Command_OK_RESPONSE) << reply.ShortDebugString();
    EXPECT_EQ(reply.ok_response().message(), text);
  }
  static void ExpectError(const VRP::Message& reply, const std::string& piece) {
    ASSERT_EQ(reply.command(), VRP::Message_Command_ERROR_RESPONSE) << reply.ShortDebugString();
    EXPECT_NE(reply.error_response().error_message().find(piece), std::string::npos) << reply.error_response().error_message();
  }

  std::unique_ptr<CDomainFixture> domain;
  std::unique_ptr<CPeerProcess> router, agent;
  std::string bin, config, local;
  std::vector<std::string> agentArgv;
  std::string dataDir;  // //Node/DataDir; the shipped test data when empty
  std::vector<std::string> otherNodes;  // more nodes of the domain, their certificates authorized
  bool ignoreSigchld = false;
  bool binOnPath = false;
  DomainOptions options;
  std::string agentLogName = "probe-001.log";
};

// The agent started by a parent that ignores SIGCHLD, which a child inherits across exec.
class ProbeAgentSigchldTest : public ProbeAgentTest {
 protected:
  void SetUp() override {
    ignoreSigchld = true;
    ProbeAgentTest::SetUp();
  }
};

}  // namespace veltor::test
