/*
 * Turns a query reply into comma-separated text and stores it as a new file. ExportSessions checks
 * the directory and the name first, then opens the directory and creates the file relative to that
 * descriptor, builds the whole text through SessionExportLine and writes it out. A failed write or
 * close removes the file again before the error is thrown.
 */
#include "hub/vrpd/SessionExport.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "common/Platform.h"
#include "common/PrintErrno.h"

namespace {

void Column(std::string& line, const std::string& text) {
  line += text;
  line += ',';
}

void Column(std::string& line, int64_t value) { Column(line, std::to_string(value)); }

bool PlainFileName(const std::string& name) {
  return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

[[noreturn]] void Fail(int err, const std::string& what, const std::string& path) {
  throw std::runtime_error("Session export failed: " + what + " " + path + " : " + CPrintErrno(err).text());
}

}  // namespace

std::string SessionExportLine(const VRP::SessionT& s) {
  std::string line;
  Column(line, s.session_id());
  for (const VRP::KeyT* key : {&s.source_ip(), &s.source_port(), &s.dest_ip(), &s.dest_port(), &s.protocol()})
    Column(line, key->key());
  Column(line, s.time_interval().from().tv_sec());
  Column(line, s.time_interval().to().tv_sec());
  for (int64_t v : {s.az_bytes(), s.za_bytes(), s.az_packets(), s.za_packets(), s.flow_flags()}) Column(line, v);
  for (const VRP::KeyT* key : {&s.nf_routerid(), &s.nf_ifindex_in(), &s.nf_ifindex_out()}) Column(line, key->key());
  // Two columns that stay empty, the 17th and 18th, keep the tags at column 19: 1 id, 5 keys, 2
  // times, 5 counters and 3 nf keys come before them.
  Column(line, "");
  Column(line, "");
  Column(line, s.tags());
  for (int64_t v : {s.az_payload_bytes(), s.za_payload_bytes(), s.setup_rtt(), s.retransmissions(),
                    s.tracker_statval()})
    Column(line, v);
  line += '\n';
  return line;
}

void ExportSessions(const VRP::QuerySessionsResponse& response, const std::string& exportDir,
                    const std::string& name) {
  if (exportDir.empty())
    throw std::runtime_error("Session export refused: the hub configuration names no export directory");
  if (!PlainFileName(name)) throw std::runtime_error("Session export refused: not a plain file name: " + name);

  const std::string path = exportDir + "/" + name;
  veltor::platform::UniqueFd dir(open(exportDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) Fail(errno, "cannot open export directory", exportDir);
  veltor::platform::UniqueFd file(
      openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (!file.valid()) Fail(errno, "cannot create", path);

  std::string text;
  for (const VRP::SessionT& s : response.sessions()) text += SessionExportLine(s);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(file.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The errno value is saved before unlinkat, which may overwrite it. A write that returns 0
      // sets no errno, so EIO is reported for it.
      const int err = n < 0 ? errno : EIO;
      unlinkat(dir.get(), name.c_str(), 0);
      Fail(err, "cannot write", path);
    }
    done += static_cast<size_t>(n);
  }
  // close can report a write error that was held back until now, so its result counts. release()
  // gives up ownership first, so that the destructor does not close the descriptor a second time.
  if (close(file.release()) != 0) {
    const int err = errno;
    unlinkat(dir.get(), name.c_str(), 0);
    Fail(err, "cannot write", path);
  }
}
