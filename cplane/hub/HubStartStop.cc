#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/Platform.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "cplane/DomainSockets.h"
#include "cplane/hub/HubConfig.h"
#include "cplane/hub/HubDaemons.h"
#include "cplane/hub/HubHandlers.h"
#include "idl/PBufUtils.h"
#include "idl/ReqClient.h"
#include "idl/ZmqSocket.h"

namespace veltor::domain::hub {

namespace config = veltor::utils::config;
namespace proc = veltor::utils::proc;

namespace {

// How long a daemon has to end its work after SIGTERM before it is killed: the flush daemon closes its
// slice tables on SIGTERM, and a kill in the middle of that leaves them half written.
constexpr auto kStopGrace = std::chrono::seconds(10);

// The id of the live process of the daemon's program that its PID file records, or 0.
pid_t RecordedDaemon(const HubDaemon& daemon) {
  pid_t pid = 0;
  const veltor::platform::UniqueFd process(proc::OpenRecordedProcess(daemon.pidFile, daemon.pattern, &pid));
  return process.valid() ? pid : 0;
}

// Ends the daemon `pid` (SIGTERM, the grace, then SIGKILL) only when it runs the daemon's program on this
// context's file: the PID file lies in the context's tree, so the process is opened first, checked, and
// signalled through that handle. False with `error` set when it was not admitted or could not be ended. One
// that had to be killed is said at ERROR and gets its part of the stop's answer in `killed`: what it did not
// end itself may be half done.
bool EndDaemon(pid_t pid, const HubDaemon& daemon, const std::string& configFile, const task_context_t& context,
               std::string& error, std::string& killed) {
  const veltor::platform::UniqueFd handle(
      proc::AdmitProcess(pid, [&](pid_t p) { return proc::RunsProgramOn(p, daemon.program, configFile); }));
  if (!handle.valid()) {
    error = "pid " + std::to_string(pid) + " is not the " + daemon.program + " of " + configFile;
    return false;
  }
  bool sentKill = false;
  error = proc::TerminateProcessByHandle(handle.get(), kStopGrace, std::chrono::seconds(2), &sentKill);
  if (sentKill && error.empty()) {
    const std::string text = daemon.program + " pid=" + std::to_string(pid) + " did not end within " +
                             std::to_string(kStopGrace.count()) + " s of SIGTERM and was killed: " + daemon.lostOnKill;
    VELTLOG(ERROR) << context.logPrefix << text;
    killed += (killed.empty() ? "" : "; ") + text;
  }
  return error.empty();
}

// The configuration archive of the context, fetched from the domain's configuration node after a start.
void DownloadConfig(const task_context_t& context, const std::string& contextName, const std::string& configFile) {
  try {
    const std::string endpoint =
        config::GetString(context.configFile, "/ZYDASurgeConfig/Domain/LocalReq") + "." + context.nodeId;
    VRP::Message request;
    request.set_command(VRP::Message_Command_CONTEXT_CONFIG_REQUEST);
    request.set_destination_node("config0");
    request.mutable_context_config_request()->set_context_name(contextName);
    request.mutable_context_config_request()->set_profile("profile0");
    VELTLOG(DEBUG) << context.logPrefix << "Download hubConfig from config0 using socket =" << endpoint;
    VRP::Message reply;
    {
      VRP::CZmqContext zmq;
      VRP::CReqClient client(zmq.get(), endpoint, 0);
      client.Exchange(request, reply, 10);
    }
    if (reply.command() == VRP::Message_Command_ERROR_RESPONSE)
      throw std::runtime_error(reply.error_response().error_message());
    const std::string dir = config::GetString(configFile, "/ZYDASurgeConfig/App/DBRoot") + "/config";
    if (reply.command() != VRP::Message_Command_CONTEXT_CONFIG_RESPONSE ||
        reply.context_config_response().config_archive().empty())
      return;
    if (!MiscUtils::UntarStringToDir(reply.context_config_response().config_archive(), dir,
                                     veltor::cplane::ReadArchiveLimits(context.configFile)))
      throw std::runtime_error("configuration archive refused or not unpacked into " + dir);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << context.logPrefix << "Exception downloading hubConfig from config0 m=" << e.what();
  }
}

}  // namespace

std::vector<HubDaemon> ContextDaemons(const std::string& configFile, const std::string* runTool,
                                      const task_context_t& context) {
  const std::string vrpdPid = config::GetString(configFile, "/ZYDASurgeConfig/Server/PidFile");
  const std::string flushdPid = config::GetString(configFile, "/ZYDASurgeConfig/StatsEngine/PidFile");
  const std::string dbRoot = config::GetString(configFile, "/ZYDASurgeConfig/App/DBRoot");
  const std::string binDir = config::GetString(configFile, "/ZYDASurgeConfig/App/BinDirectory");
  const bool ipdr = HasIPCallLogCompressor(configFile);
  std::vector<HubDaemon> daemons = {
      {"veltor_flushd", "flushd", "Flushd", binDir + "/veltor_flushd -demon " + configFile, flushdPid, "", false,
       configFile,
       "the engine flushes it had begun may not be stored and its slice tables may be half written (its next "
       "start says which flushes, from their begun-flush records)"},
      {"veltor_vrpd", "vrpd", "Vrpd", binDir + "/veltor_vrpd -demon " + configFile, vrpdPid, "", false, configFile,
       "the requests it was serving went unanswered, a change among them perhaps half made"},
      {"veltor_ipdrd", "ipdrd", "Ipdrd", binDir + "/veltor_ipdrd -D -c " + configFile, dbRoot + "/run/ipdrd.pid", "",
       false, configFile, "the IPDR exports it was running may be left unfinished"},
  };
  for (HubDaemon& d : daemons) {
    d.pattern = d.program + "\\0";
    d.selected = runTool == nullptr ? (d.tool != "ipdrd" || ipdr) : *runTool == d.tool;
  }
  if (runTool != nullptr && *runTool != "flushd" && *runTool != "vrpd" && *runTool != "ipdrd") {
    VELTLOG(ERROR) << context.logPrefix << "Unknown hub run tool " << *runTool;
    throw std::runtime_error("hub unknown runtool " + *runTool);
  }
  return daemons;
}

bool DaemonRunning(const HubDaemon& daemon) { return proc::InstanceOn(daemon.program, daemon.configFile) != 0; }

VRP::Message StartContext(const VRP::Message& request, const task_context_t& context) {
  const VRP::ContextStartRequest& start = request.context_start_request();
  const std::string configFile = GetContextConfigFile(start.context_name(), context);
  try {
    config::GetString(configFile, "/ZYDASurgeConfig/Server/PidFile");
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << context.logPrefix << "Error in configuration file, check XML structure: f= " << configFile;
    VELTLOG(ERROR) << context.logPrefix << "Error " << e.what();
    throw std::runtime_error("std::exception");
  }
  const std::string tool = start.run_tool();
  const std::vector<HubDaemon> daemons = ContextDaemons(configFile, start.has_run_tool() ? &tool : nullptr, context);
  VRP::Message reply;
  if (!start.has_run_tool() && DaemonRunning(daemons[0]) && DaemonRunning(daemons[1])) {
    VELTLOG(INFO) << context.logPrefix << "Hub:StartContext Flushd/Vrpd requested both are already running";
    CPBufUtils::MkOKResponse(reply, VRP::Message_Command_CONTEXT_START_REQUEST, "Context is already running");
    return reply;
  }
  // Each daemon's start is watched until it serves or ends, within the time the caller waits for the answer.
  const auto due = std::chrono::steady_clock::now() + StartWatchTime(request);
  std::vector<std::pair<const HubDaemon*, proc::CStartedProcess>> started;
  for (const HubDaemon& d : daemons) {
    if (!d.selected) continue;
    // One that is ending (a stop just before) is waited for a little.
    if (const pid_t pid = proc::InstanceOn(d.program, configFile, 2)) {
      VELTLOG(INFO) << context.logPrefix << d.label << " requested but already running pid=" << pid
                    << ",pidfile=" << d.pidFile;
      continue;
    }
    VELTLOG(INFO) << context.logPrefix << d.program << " not running will start ";
    VELTLOG(INFO) << context.logPrefix << d.program << " start using cmdline " << d.command;
    proc::DaemonStartOptions options;
    options.wait = std::max(
        std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()),
        std::chrono::milliseconds(1));
    const proc::DaemonStart start = proc::StartDaemon(d.command, options);
    std::string failed;
    if (start.Failed()) {
      failed = start.FailureText(d.program);
    } else if (start.ended) {
      // It said it serves: its PID file names it by then.
      proc::CStartedProcess process = proc::CStartedProcess::Recorded(d.pidFile, d.pattern);
      if (process.Held())
        started.emplace_back(&d, std::move(process));
      else
        failed = proc::DaemonStart::UnrecordedText(d.program, d.pidFile);
    } else {
      VELTLOG(WARN) << context.logPrefix << d.program << " still starting when the start is to be answered";
    }
    if (!failed.empty()) {
      VELTLOG(ERROR) << context.logPrefix << d.label << " start() fail " << failed << " c=" << d.command;
      throw std::runtime_error("Unable to start context [" + d.tool + "]: " + failed);
    }
  }
  // The answer holds for what still runs as it is given.
  std::string ended, tools;
  for (const auto& [d, process] : started) {
    if (process.Running()) continue;
    VELTLOG(ERROR) << context.logPrefix << process.EndedText(d->program) << ", pidfile=" << d->pidFile;
    ended += (ended.empty() ? "" : "; ") + process.EndedText(d->program);
    tools += (tools.empty() ? "" : ",") + d->tool;
  }
  if (!ended.empty()) throw std::runtime_error("Unable to start context [" + tools + "]: " + ended);
  context.postReplyActions.push_back(
      [context, name = start.context_name(), configFile]() { DownloadConfig(context, name, configFile); });
  VELTLOG(INFO) << context.logPrefix << "Scheduled a continuation to get the download config size="
                << context.postReplyActions.size();
  CPBufUtils::MkOKResponse(reply, VRP::Message_Command_CONTEXT_START_REQUEST,
                           "Successfully started context processes: " + start.context_name() + "@" + context.nodeId);
  return reply;
}

VRP::Message StopContext(const VRP::Message& request, const task_context_t& context) {
  const VRP::ContextStopRequest& stop = request.context_stop_request();
  const std::string configFile = GetContextConfigFile(stop.context_name(), context);
  const std::string tool = stop.run_tool();
  const std::vector<HubDaemon> daemons = ContextDaemons(configFile, stop.has_run_tool() ? &tool : nullptr, context);
  bool running = false;
  for (const HubDaemon& d : daemons) running = running || DaemonRunning(d);
  VRP::Message reply;
  if (!running) {
    CPBufUtils::MkOKResponse(reply, VRP::Message_Command_CONTEXT_STOP_REQUEST, "Context is already stopped");
    return reply;
  }
  std::string failures, killed;
  for (const HubDaemon& d : daemons) {
    const pid_t pid = d.selected ? RecordedDaemon(d) : 0;
    if (pid == 0) continue;
    VELTLOG(INFO) << context.logPrefix << "stopping " << d.program << " using pidfile =" << d.pidFile;
    std::string error;
    if (!EndDaemon(pid, d, configFile, context, error, killed)) {
      // One daemon that cannot be stopped does not keep the others running.
      VELTLOG(ERROR) << context.logPrefix << "Error stopping " << d.program << " pidfile=" << d.pidFile
                     << " msg=" << error;
      failures += (failures.empty() ? "" : ", ") + d.program + ": " + error;
      continue;
    }
    unlink(d.pidFile.c_str());
  }
  for (const HubDaemon& d : daemons) {
    if (!d.selected) continue;
    for (const pid_t pid : proc::ProcessesRunningOn(d.program, configFile)) {
      const std::string daemonWord = d.tool == "vrpd" ? "vrpd  " : d.tool + " ";
      std::string error;
      if (EndDaemon(pid, d, configFile, context, error, killed))
        VELTLOG(WARN) << context.logPrefix << "Stopped a stray " << d.tool << " process with PID=" << pid;
      else
        VELTLOG(ERROR) << context.logPrefix << "Error stopping stray " << daemonWord << "process " << pid
                       << " msg=" << error;
    }
  }
  if (!failures.empty())
    throw std::runtime_error("StopProc : failed to kill process " + failures + (killed.empty() ? "" : "; " + killed));
  // Stopped, but not in order: the answer says what the kill may have cost.
  if (!killed.empty()) throw std::runtime_error(killed);
  CPBufUtils::MkOKResponse(reply, VRP::Message_Command_CONTEXT_STOP_REQUEST,
                           "Successfully stopped context processes: " + stop.context_name() + "@" + context.nodeId);
  return reply;
}

}  // namespace veltor::domain::hub
