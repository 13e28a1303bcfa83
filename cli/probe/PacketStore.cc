#include "cli/probe/PacketStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "cli/Interrupt.h"
#include "common/VeltTime.h"
#include "common/VeltTimeWindow.h"
#include "idl/PBufUtils.h"

namespace veltor::cli::probe {

namespace {

const char* const kNoDomain = "Error : You must connect to a domain first. Try 'connect domain <domain_name>'";

// The context and node of "ctx@node"; an empty part, or a word without "@", takes the session's selection.
// False (with the command's message) when either stays empty.
bool ResolveTarget(Cmd_State* state, const std::string& target, const char* command, std::string& context,
                   std::string& node) {
  RE2::PartialMatch(target, R"((\w*)@(\w*))", &context, &node);
  if (node.empty()) node = state->node;
  if (node.empty()) {
    std::cerr << "Error : You must connect to a node first or use '" << command << " <ctx@node>' " << std::endl;
    return false;
  }
  if (context.empty()) context = state->context;
  if (context.empty()) {
    std::cerr << "Error : You must connect to a contxt first or use '" << command << " <ctx@node>' " << std::endl;
    return false;
  }
  return true;
}

// A window bound as typed; a number too large even for 64 bits keeps the default.
int64_t Bound(const std::string& text, int64_t fallback) {
  if (text.empty()) return fallback;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  return errno == ERANGE || *end != '\0' ? fallback : value;
}

void SetWindow(VRP::TimeInterval* window, int64_t from, int64_t to) {
  window->mutable_from()->set_tv_sec(from);
  window->mutable_from()->set_tv_usec(0);
  window->mutable_to()->set_tv_sec(to);
  window->mutable_to()->set_tv_usec(0);
}

VRP::Message Envelope(VRP::Message_Command command, const std::string& node) {
  VRP::Message request;
  request.set_command(command);
  request.set_destination_node(node);
  return request;
}

void ExchangeFailed(Cmd_State* state, const std::exception& e) {
  std::cout << std::flush;
  std::cerr << "Error msg=" << e.what() << std::endl;
  state->Reconnect();
}

// Writes the capture through a new private file renamed into place, so that a link planted under the name
// is replaced, never followed.
void WriteCapture(const std::string& path, const std::string& bytes) {
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) throw std::runtime_error("cannot create " + temp + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string why = std::strerror(errno);
      close(fd);
      unlink(temp.c_str());
      throw std::runtime_error("cannot write " + temp + ": " + why);
    }
    done += static_cast<size_t>(n);
  }
  if (fchmod(fd, 0644) != 0 || close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    unlink(temp.c_str());
    throw std::runtime_error("cannot write " + path + ": " + why);
  }
}

}  // namespace

bool Cmd_PrbStats::execute(const char* line) {
  if (state->domain.empty()) {
    std::cerr << kNoDomain << std::endl;
    return false;
  }
  if (state->node.empty()) {
    std::cerr << "Error : You must connect to a probe node first  Try 'connect node <probe-name>'" << std::endl;
    return false;
  }
  std::string argument;
  RE2::PartialMatch(line, R"(\s*probe\s*stats\s(.*?)\s*$)", &argument);
  VRP::Message request = Envelope(VRP::Message_Command_PROBE_STATS_REQUEST, state->node);
  if (!argument.empty()) request.mutable_probe_stats_request()->set_context(argument);
  VRP::Message reply;
  timed_out = false;
  try {
    reply = Exchange(state, request, state->timeout);
  } catch (const std::exception& e) {
    std::cout << NoAnswerRow(state->node, e) << std::endl;
    timed_out = true;
    state->Reconnect();
    return true;
  }
  const VRP::ProbeStatsResponse& stats = reply.probe_stats_response();
  std::cout << Pad(state->node, 10) << Pad(stats.context(), 10) << Pad(stats.running() ? " RUNNING" : " DOWN", 15) << "bytes="
            << Pad(std::to_string(stats.bytes()), 15) << "pkts=" << Pad(std::to_string(stats.packets()), 15);
  if (stats.has_capture_file()) std::cout << "pcapfile=" << stats.capture_file();
  std::cout << std::endl;
  running = stats.running();
  return true;
}

bool Cmd_PcapSlice::execute(const char* line) {
  if (state->domain.empty()) {
    std::cerr << kNoDomain << std::endl;
    return false;
  }
  std::string target, context, node;
  RE2::PartialMatch(line, R"(pcapslices\s*(\S*))", &target);
  if (!ResolveTarget(state, target, "log", context, node)) return false;
  VRP::Message request = Envelope(VRP::Message_Command_PCAP_SLICES_REQUEST, node);
  request.mutable_pcap_slices_request()->set_context_name(context);
  try {
    const VRP::Message reply = Exchange(state, request, state->timeout);
    std::cout << "PCAP Slices found on node=" << node << " context=" << context << std::endl;
    for (const auto& slice : reply.time_slices_response().slices())
      std::cout << Pad(CPBufUtils::ToTimewin(slice.time_interval()).to_s(), 20) << Pad(slice.name(), 20)
                << Pad(slice.status(), 20) << Pad(std::to_string(slice.disk_size()), 20) << std::endl;
  } catch (const std::exception& e) {
    ExchangeFailed(state, e);
    return false;
  }
  return true;
}

bool Cmd_NodeGrep::execute(const char* line) {
  if (state->domain.empty()) {
    std::cerr << kNoDomain << std::endl;
    return false;
  }
  std::string target, pattern, fromText, toText, context, node;
  RE2::PartialMatch(line, R"(grep\s*(\S*)*\s*(?:pattern=(\S+))*\s*(?:window=(\d+),(\d+))*)", &target, &pattern, &fromText,
                    &toText);
  if (pattern.empty()) {
    std::cerr << "Error : missing pattern=  example 'grep  default@probe2 pattern=sometext' " << std::endl;
    return false;
  }
  if (!ResolveTarget(state, target, "grep", context, node)) return false;
  const int64_t from = Bound(fromText, 0), to = Bound(toText, CVeltTime::now_tv_sec());
  std::cout << "node = " << node << std::endl
            << "ctx = " << context << std::endl
            << "patte = " << pattern << std::endl
            << "from ts = " << from << std::endl
            << "to ts = " << to << std::endl;
  VRP::Message request = Envelope(VRP::Message_Command_GREP_REQUEST, node);
  VRP::GrepRequest* grep = request.mutable_grep_request();
  grep->set_context_name(context);
  SetWindow(grep->mutable_time_interval(), from, to);
  grep->set_pattern_ascii(pattern);
  try {
    const VRP::Message reply = Exchange(state, request, state->timeout);
    std::cout << "Grep results =" << node << " context=" << context << std::endl;
    for (const std::string& hit : reply.grep_response().hits()) std::cout << Pad(hit, 40) << std::endl;
  } catch (const std::exception& e) {
    ExchangeFailed(state, e);
    return false;
  }
  return true;
}

bool Cmd_NodePcap::execute(const char* line) {
  if (state->domain.empty()) {
    std::cerr << kNoDomain << std::endl;
    return false;
  }
  std::string target, filter, fromText, toText, context, node;
  RE2::PartialMatch(line, R"(pcap\s+(\S+)*\s*(?:filter=(\S+))*\s*(?:window=(\d+),(\d+))*)", &target, &filter, &fromText,
                    &toText);
  if (filter.empty()) {
    std::cerr << "Error  : missing filter= .  See example below " << std::endl
              << "Example: pcap default@probe0 filter={C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}=p-0050 window=144440000,1444400030' "
              << std::endl;
    return false;
  }
  if (!ResolveTarget(state, target, "pcap", context, node)) return false;
  const int64_t from = Bound(fromText, 0), to = Bound(toText, CVeltTime::now_tv_sec());
  std::cout << "node = " << node << std::endl
            << "ctx = " << context << std::endl
            << "filter  = " << filter << std::endl
            << "from ts = " << from << std::endl
            << "to ts = " << to << std::endl;
  VRP::Message request = Envelope(VRP::Message_Command_PCAP_REQUEST, node);
  request.set_run_async(true);
  VRP::PcapRequest* pcap = request.mutable_pcap_request();
  pcap->set_context_name(context);
  pcap->set_maxbytes(500000);
  SetWindow(pcap->mutable_time_interval(), from, to);
  pcap->set_filter(filter);
  try {
    VRP::Message reply = Exchange(state, request, state->timeout);
    while (reply.command() == VRP::Message_Command_ASYNC_RESPONSE) {
      const int64_t token = reply.async_response().token();
      std::cout << " got async response with token " << token << std::endl;
      if (!PauseUnlessInterrupted(1000)) throw std::runtime_error("Interrupted");
      reply.Clear();
      VRP::Message poll = Envelope(VRP::Message_Command_ASYNC_REQUEST, node);
      poll.mutable_async_request()->set_token(token);
      std::cout << " retrying  async request with token " << token << std::endl;
      reply = Exchange(state, poll, state->timeout);
    }
    if (reply.command() == VRP::Message_Command_ERROR_RESPONSE) {
      std::cout << std::flush;
      std::cerr << "Error : " << reply.error_response().error_message() << std::endl;
      return false;
    }
    const VRP::PcapResponse& capture = reply.pcap_response();
    if (capture.contents().empty()) {
      std::cout << "No packets found " << std::endl;
      return true;
    }
    std::cout << "Pcap file size = " << capture.contents().size() << std::endl;
    const std::string& named = capture.sha1();
    const std::string base = named.substr(named.find_last_of('/') == std::string::npos ? 0 : named.find_last_of('/') + 1);
    if (base.empty() || base == "." || base == "..") {
      std::cout << std::flush;
      std::cerr << "Error : the node named the capture '" << named << "', which gives no file name" << std::endl;
      return false;
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = tmp && *tmp ? tmp : "/tmp";
    const std::string path = dir + "/" + base + ".pcap";
    WriteCapture(path, capture.contents());
    std::cout << "Wrote PCAP file " << path << std::endl;
  } catch (const std::exception& e) {
    ExchangeFailed(state, e);
    return false;
  }
  return true;
}

}  // namespace veltor::cli::probe
