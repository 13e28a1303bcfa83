/*
 * Fetches files over ZeroMQ by asking for one chunk after another and writing each to disk as it
 * comes. DownloadFiles checks each name, gives it a socket of its own and gathers failures instead
 * of throwing them, so one bad file does not stop the rest; only a time-out does. The private
 * directory gives downloads a place that disappears with its owner, so files to be kept must be
 * moved out before then. DeleteNOldest is separate and thins out a directory by file name.
 */
#include "cplane/DomainDownload.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/FileUtils.h"
#include "common/Platform.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "idl/VrpFraming.h"
#include "idl/ZmqSocket.h"
#include "idl/vrp.pb.h"

namespace veltor::cplane {
namespace {

namespace proc = veltor::utils::proc;

constexpr int kChunkWaitSecs = 5;
// How long, in milliseconds, a request not yet sent may outlive the closing of its socket.
constexpr int kLingerMs = 10000;

// Writes all of `data`; false with errno set when the file refuses it.
bool WriteAll(int fd, const std::string& data) {
  // write may take only part of the data, so the loop goes on from what was accepted until nothing
  // is left.
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One file: "" when it arrived whole, otherwise why not. Throws "Timeout" when a chunk is not answered.
std::string FetchOne(void* zmqContext, const std::string& requester, const std::string& remoteNode,
                     const std::string& plainName, const std::string& targetDir) {
  // A REQ socket cannot send again until its reply has come, so one left waiting by a failure is
  // of no use to the next file. Each file therefore starts with a new one.
  VRP::CZmqSocket socket(zmqContext, ZMQ_REQ);
  socket.SetOption(ZMQ_LINGER, kLingerMs);
  if (zmq_connect(socket.get(), requester.c_str()) != 0) {
    const std::string text = zmq_strerror(zmq_errno());
    VELTLOG(ERROR) << "Error downloading domain file socket open  " << text;
    return "cannot reach the requester: " + text;
  }

  const std::string target = proc::MkPath({targetDir, plainName});
  // The plain name may contain directories, which must exist before the open below can succeed.
  MiscUtils::EnsureDirExists_P(proc::Dirname(target));
  VELTLOG(DEBUG) << "Downloading into " << target;
  // The directory is the caller's own, so a name already there is this download's to replace, never to follow.
  veltor::platform::UniqueFd fd(open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    const std::string text = CPrintErrno(errno).text();
    VELTLOG(ERROR) << "error opening target file for download " << target << " : " << text;
    return "cannot write " + target + ": " + text;
  }

  // The request is built once; in the loop only its offset changes.
  VRP::Message request;
  request.set_command(VRP::Message_Command_FILE_REQUEST);
  request.set_destination_node(remoteNode);
  request.mutable_file_request()->set_file_name(plainName);
  request.mutable_file_request()->set_offset(0);
  // For a file of 2500 bytes served 1000 at a time, the requests carry offsets 0, 1000 and 2000,
  // and the third reply has eof set. Chunks are appended in the order they arrive, so the offset
  // sent is never used to position the write.
  for (;;) {
    VRP::Send(socket.get(), request);
    VRP::Message reply;
    VRP::RecvWithTimeout(socket.get(), reply, kChunkWaitSecs);
    if (reply.command() != VRP::Message_Command_FILE_RESPONSE) {
      VELTLOG(ERROR) << "download file, expected file response missing";
      return reply.command() == VRP::Message_Command_ERROR_RESPONSE ? reply.error_response().error_message()
                                                                     : "no file response";
    }
    const VRP::FileResponse& chunk = reply.file_response();
    VELTLOG(DEBUG) << "writing " << chunk.data().size() << " bytes  new pos = " << chunk.next_offset();
    if (!WriteAll(fd.get(), chunk.data())) {
      const std::string text = CPrintErrno(errno).text();
      VELTLOG(ERROR) << "error writing downloaded file " << target << " : " << text;
      return "cannot write " + target + ": " + text;
    }
    // Tested before the offset, because a last chunk need not move it: an empty file may answer
    // with next_offset 0 and eof, and has arrived whole.
    if (chunk.eof()) break;
    // An offset that does not move on would ask for the same chunk for ever.
    if (chunk.next_offset() <= request.file_request().offset()) {
      VELTLOG(ERROR) << "download file, position did not advance for " << plainName;
      return "the serving node's position did not advance";
    }
    request.mutable_file_request()->set_offset(chunk.next_offset());
  }
  // Some write errors show up only on close, so its result counts. release() gives up ownership
  // first, otherwise the descriptor would be closed twice; the early returns above leave the
  // closing to UniqueFd.
  if (close(fd.release()) != 0) return "cannot write " + target + ": " + CPrintErrno(errno).text();
  return "";
}

}  // namespace

CPrivateDownloadDir::CPrivateDownloadDir(const std::string& tag) {
  std::error_code ec;
  std::string base = std::filesystem::temp_directory_path(ec).string();
  if (ec || base.empty()) base = "/tmp";
  // mkdtemp overwrites the six X's in place, which is why `name` is a mutable string.
  std::string name = proc::MkPath({base, tag + ".XXXXXX"});
  if (mkdtemp(name.data()) == nullptr)
    CPrintErrno(errno).throw_runtime_exception("cannot make a download directory in " + base + " :");
  // Set only once the directory exists. If the constructor throws, the destructor does not run, so
  // nothing is removed.
  m_path = std::move(name);
}

// Uses the error_code form of remove_all, so a failed removal is logged and not thrown out of a
// destructor.
CPrivateDownloadDir::~CPrivateDownloadDir() {
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
  if (ec) VELTLOG(ERROR) << "cannot remove download directory " << m_path << " : " << ec.message();
}

// Walks the name from slash to slash. "a/b.gz" passes; "/a", "a//b", "a/" and "a/../b" do not, the
// third because an empty part follows its last slash.
bool IsPlainRelativeName(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    const size_t end = name.find('/', start);
    const std::string_view part(name.data() + start, (end == std::string::npos ? name.size() : end) - start);
    if (part.empty() || part == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

std::vector<DownloadFailure> DownloadFiles(const std::string& requester, const std::string& remoteNode,
                                           const std::vector<std::string>& names, const std::string& targetDir) {
  std::vector<DownloadFailure> failures;
  VRP::CZmqContext zmqContext;
  // Once set, the remaining names are still listed as failures, so the caller gets an entry for
  // each file it lacks.
  bool timedOut = false;
  for (const std::string& name : names) {
    if (timedOut) {
      failures.push_back({name, "not tried after a time-out"});
      continue;
    }
    // The check looks at the name after the braces are dropped, since that form becomes the path.
    // Failures keep the caller's spelling.
    const std::string plain = WithoutBraces(name);
    if (!IsPlainRelativeName(plain)) {
      VELTLOG(ERROR) << "Refusing to download " << name << " : only relative names without \"..\" are fetched";
      failures.push_back({name, "refused: not a relative name without \"..\""});
      continue;
    }
    std::string reason;
    try {
      reason = FetchOne(zmqContext.get(), requester, remoteNode, plain, targetDir);
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << "download of " << name << " failed : " << e.what();
      reason = e.what();
      // Only this exact text counts as an unreachable node; after another exception the next name
      // is still tried.
      timedOut = reason == "Timeout";
    }
    if (!reason.empty()) failures.push_back({name, reason});
  }
  return failures;
}

std::string DescribeFailures(const std::vector<DownloadFailure>& failures) {
  std::string text;
  for (const DownloadFailure& f : failures) text += (text.empty() ? "" : ", ") + f.name + " (" + f.reason + ")";
  return text;
}

void DeleteNOldest(const std::string& dir, const std::string& pattern, int keep, const task_context_t& context) {
  const RE2 re(pattern, RE2::Quiet);
  // A pattern that does not compile deletes nothing.
  if (!re.ok()) return;
  std::vector<std::string> paths;
  veltor::platform::Directory d(AT_FDCWD, dir, true);
  std::vector<veltor::platform::Directory::Entry> entries;
  if (!d.valid() || !d.List(entries)) return;
  for (const auto& entry : entries) {
    const std::string path = dir + "/" + entry.name;
    struct stat st {};
    // lstat judges a link itself and not its target, so a dangling link can be removed too. An
    // entry that has vanished meanwhile is skipped.
    if (lstat(path.c_str(), &st) != 0) continue;
    if ((S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && RE2::PartialMatch(entry.name, re)) paths.push_back(path);
  }
  // The paths share the prefix `dir` + "/", so this order is that of the file names.
  std::sort(paths.begin(), paths.end());
  // With 5 matches and keep 2, the first 3 go; with 1 match and keep 2, none do. The comparison
  // guards the unsigned subtraction from wrapping, and a negative keep becomes a huge size_t, so
  // nothing is removed.
  const size_t removeCount = paths.size() > static_cast<size_t>(keep) ? paths.size() - keep : 0;
  for (size_t i = 0; i < removeCount; ++i) {
    std::remove(paths[i].c_str());
    VELTLOG(INFO) << context.logPrefix << "Deleting old data file " << paths[i];
  }
}

}  // namespace veltor::cplane
