/*
 * Picks the directory and then the file a log request means, and reads that file once from start
 * or resume point to its end. Each line passes the blank, banner and filter tests in turn, and a
 * bounded queue keeps the last matches. The returned position counts every line read, kept or not,
 * so a later request can continue there.
 */
#include "cplane/LogTail.h"

#include <re2/re2.h>

#include <cerrno>
#include <deque>
#include <fstream>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"

namespace veltor::cplane {

VRP::Message ReadLogTail(const std::string& logDir, const VRP::LogRequest& req) {
  namespace proc = veltor::utils::proc;
  const RE2 filter(req.filter(), RE2::Quiet);
  if (!filter.ok()) throw std::runtime_error("Invalid log filter " + req.filter() + " : " + filter.error());

  // The type is a literal name prefix, never a pattern.
  std::string path;
  int newest = 0;
  proc::L_files_in_directory(logDir, "", 0, [&](const std::string& entry) {
    if (proc::Basename(entry).rfind(req.log_type(), 0) != 0) return true;
    const int time = MiscUtils::ModifyTime(entry);
    // The empty-path test takes the first match even if its time is not above 0.
    if (path.empty() || time > newest) {
      path = entry;
      newest = time;
    }
    return true;
  });
  if (path.empty() || !MiscUtils::ValidFile(path)) throw std::runtime_error("could not find a log file");

  VRP::Message reply;
  reply.set_command(VRP::Message_Command_LOG_RESPONSE);
  VRP::LogResponse* out = reply.mutable_log_response();
  out->set_context_name(req.context_name());
  out->set_log_file(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) CPrintErrno(errno).throw_runtime_exception("could not open log file : ");
  int64_t position = 0;
  if (req.has_log_file() && req.log_file() == path && req.has_file_position()) {
    in.seekg(req.file_position());
    if (in) {
      position = req.file_position();
    } else {
      // A failed stream ignores further seeks, so its state is cleared before rewinding;
      // `position` is still 0.
      in.clear();
      in.seekg(0);
    }
  }
  static const RE2 kBlank("^\\s*$");
  static const RE2 kBanner("\\sVersion\\s");
  std::deque<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // getline drops the newline, so it is added back unless the file ended first: "abc\n" counts
    // 4, an unterminated "abc" 3.
    position += static_cast<int64_t>(line.size()) + (in.eof() ? 0 : 1);
    if (RE2::FullMatch(line, kBlank)) continue;
    // Tested before the filter, so a banner the filter rejects still discards the earlier run.
    if (req.last_run() && RE2::PartialMatch(line, kBanner)) lines.clear();
    if (!RE2::PartialMatch(line, filter)) continue;
    lines.push_back(std::move(line));
    // With a maximum of 0 each line is dropped again, yet the position advances.
    if (static_cast<int64_t>(lines.size()) > req.max_lines()) lines.pop_front();
  }
  out->set_file_position(position);
  for (std::string& line : lines) out->add_lines(std::move(line));
  return reply;
}

std::string LogDirectory(const VRP::LogRequest& request, const task_context_t& context,
                         const std::function<std::string(const std::string&)>& contextConfig) {
  namespace config = veltor::utils::config;
  if (request.context_name() != "domain")
    return config::GetString(contextConfig(request.context_name()), "//Logging/Logdir");
  const std::string dir = config::GetString(context.configFile, "//Logging/Logdir");
  return request.log_type() == "cp" ? veltor::utils::proc::MkPath({dir, context.nodeId}) : dir;
}

}  // namespace veltor::cplane
