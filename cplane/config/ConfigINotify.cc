/*
 * Follows the configuration store on a thread of its own and sends a copy of a changed profile0
 * database to the paired hub. Execute waits until the store exists, watches the domain root and
 * the databases found below it, then hands the kernel's events to HandleEvent. That keeps the
 * watch list in step with contexts coming and going and calls PushConfig, which sends the image
 * made by SnapshotDatabase. The watch list has no lock: it belongs to the watcher thread until
 * Stop has signalled stopFd and joined that thread.
 */
#include "cplane/config/ConfigINotify.h"

#include <poll.h>
#include <re2/re2.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "cplane/DomainSockets.h"
#include "idl/VrpFraming.h"
#include "idl/ZmqSocket.h"

namespace veltor::domain::config {
namespace {

constexpr const char* kTag = "[iNOTIFY] ";
// Create and delete events matter on the domain root, where context directories appear and vanish;
// modify and close-write matter on the database files. The kernel delivers IN_IGNORED and
// IN_Q_OVERFLOW unasked, so HandleEvent tests for them although they are absent here.
constexpr uint32_t kWatchMask = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE;
constexpr int kRetryMs = 5000;
// Linger lets a request not yet delivered outlive its socket for up to 10 seconds. Together with
// the 5 second wait for a reply, a push that nobody takes can hold the watcher thread for about 15
// seconds.
constexpr int kLingerMs = 10000;
constexpr int kReplySecs = 5;

// A consistent image of a live database: SQLite's online backup into memory, so a push never carries a
// file caught between two writes of a transaction.
std::string SnapshotDatabase(const std::string& path) {
  sqlite3* src = nullptr;
  sqlite3* mem = nullptr;
  std::string error;
  std::string image;
  // A failed open normally still leaves a handle in src, which carries the error text and must be
  // closed. All branches therefore fall through to the two closes at the end, where a handle still
  // null is harmless.
  if (sqlite3_open_v2(path.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(src);
  } else if (sqlite3_open(":memory:", &mem) != SQLITE_OK) {
    error = "cannot open an in-memory database";
  } else {
    sqlite3_busy_timeout(src, 5000);
    // SQLite keeps an error of sqlite3_backup_init in the destination connection, which is why the
    // text is read from mem and not from src.
    sqlite3_backup* backup = sqlite3_backup_init(mem, "main", src, "main");
    if (backup == nullptr) {
      error = sqlite3_errmsg(mem);
    } else {
      int rc;
      while ((rc = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
      sqlite3_backup_finish(backup);
      if (rc != SQLITE_DONE) {
        error = sqlite3_errstr(rc);
      } else {
        sqlite3_int64 size = 0;
        // With flags 0 SQLite returns a buffer of its own allocation, which has to go back through
        // sqlite3_free once the image holds the bytes.
        unsigned char* bytes = sqlite3_serialize(mem, "main", &size, 0);
        if (bytes == nullptr) {
          error = "cannot serialize the copy";
        } else {
          image.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
          sqlite3_free(bytes);
        }
      }
    }
  }
  sqlite3_close(mem);
  sqlite3_close(src);
  if (!error.empty()) throw std::runtime_error("cannot copy " + path + ": " + error);
  return image;
}

}  // namespace

// A watch the kernel refuses, for example on a missing file, throws here, so an existing object
// started with a valid descriptor.
CNotifyWatch::CNotifyWatch(int fd_, const std::string& path_) : fd(fd_), path(path_) {
  wd = inotify_add_watch(fd, path.c_str(), kWatchMask);
  if (wd < 0) CPrintErrno(errno).throw_runtime_exception("Error inotify_add_watch on " + path);
}

// The result of the removal is not looked at: after IN_IGNORED the kernel has already dropped the
// watch, and the call then merely fails.
void CNotifyWatch::Abort() {
  inotify_rm_watch(fd, wd);
  VELTLOG(DEBUG) << kTag << " Config INotify ABORTING WATCH: fd=" << fd << " wfd=" << wd;
}

CConfigINotify::CConfigINotify(const std::string& cfgFile_, bool haMode) : cfgFile(cfgFile_) {
  namespace cfg = veltor::utils::config;
  domainRoot = cfg::GetString(cfgFile, "//ConfigDB/RootDir") + "/domain0";
  if (haMode) {
    pairedHub = cfg::GetString(cfgFile, "//HA/HubID", "");
    if (!pairedHub.empty()) {
      VELTLOG(INFO) << kTag << " Running in HA mode with PAIRED_HUB=" << pairedHub;
    } else {
      VELTLOG(ERROR) << kTag
                     << " Running in HA mode, but config paramters HA>HubID not set, using DEFAULT hub1. This can fail  ";
      pairedHub = "hub1";
    }
  } else {
    pairedHub = "hub0";
  }
  VELTLOG(INFO) << kTag << "config node paired with hub id=" << pairedHub;
  // Made here and not in Execute, so that Stop can signal at any time after construction. It is
  // also the last resource taken: the destructor does not run when a constructor throws, and
  // nothing is left open then.
  stopFd = eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0) CPrintErrno(errno).throw_runtime_exception("eventfd for the configuration watcher");
}

CConfigINotify::~CConfigINotify() {
  Stop();
  ::close(stopFd);
}

void CConfigINotify::Start() { thread = std::thread(&CConfigINotify::Execute, this); }

// The order matters: signal, join, then free, because the running loop uses the watches and fd
// without a lock. The eventfd is never read, so it stays readable and ends a later wait too; a
// watcher started again after Stop would leave at its first poll.
void CConfigINotify::Stop() {
  const uint64_t one = 1;
  if (::write(stopFd, &one, sizeof one) < 0) VELTLOG(ERROR) << kTag << "cannot signal the watcher to stop";
  if (thread.joinable()) thread.join();
  for (auto& w : watches) w->Abort();
  watches.clear();
  if (rootWatch) rootWatch->Abort();
  rootWatch.reset();
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Doubles as the thread's interruptible sleep. A timeout and an interrupted poll both give false,
// so a signal can cut the wait short.
bool CConfigINotify::WaitStop(int ms) const {
  pollfd p{stopFd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

CNotifyWatch* CConfigINotify::FindWatch(int wd) {
  if (rootWatch && rootWatch->wd == wd) return rootWatch.get();
  for (auto& w : watches)
    if (w->wd == wd) return w.get();
  return nullptr;
}

// The watch is built before it enters the list, so a throw leaves the list as it was. Execute
// gives up on such a throw, while Rescan and HandleEvent log it and carry on.
void CConfigINotify::AddWatch(const std::string& path) {
  watches.push_back(std::make_unique<CNotifyWatch>(fd, path));
  VELTLOG(INFO) << kTag << "iNotify watch added " << path;
}

// Takes either the full path of a database or a directory ending in a slash. The slash matters:
// "context_a/" leaves the watch of context_ab alone, which "context_a" would remove as well.
void CConfigINotify::RemoveWatches(const std::string& prefix) {
  for (auto it = watches.begin(); it != watches.end();) {
    if ((*it)->path.rfind(prefix, 0) == 0) {
      VELTLOG(INFO) << kTag << "iNotify watch removed " << (*it)->path;
      (*it)->Abort();
      it = watches.erase(it);
    } else {
      ++it;
    }
  }
}

void CConfigINotify::Rescan() {
  std::set<std::string> present;
  veltor::utils::proc::L_files_in_directory_log(domainRoot, "VELTORCONFIG.SQDB$", 3, [&](const std::string& path) {
    present.insert(path);
    return true;
  });
  // What remains in `present` after this loop are the databases without a watch. With watches on A
  // and B and a store holding B and C, A is dropped, B is struck from the set, and C is left to be
  // added below.
  for (auto it = watches.begin(); it != watches.end();) {
    if (present.count((*it)->path) == 0) {
      VELTLOG(INFO) << kTag << "iNotify watch removed " << (*it)->path;
      (*it)->Abort();
      it = watches.erase(it);
    } else {
      present.erase((*it)->path);
      ++it;
    }
  }
  for (const std::string& path : present) {
    try {
      AddWatch(path);
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << kTag << "iNotify error adding watch  " << path << " e=" << e.what();
    }
  }
  for (auto& w : watches) {
    w->modified = false;
    PushConfig(w->path);
  }
}

void CConfigINotify::Execute() {
  VELTLOG(INFO) << kTag << " Config INotify entering loop ";
  fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) {
    VELTLOG(ERROR) << kTag << "Quitting thread.  Error in inotify_init() " << CPrintErrno(errno).text();
    return;
  }
  bool waited = false;
  while (!MiscUtils::ValidDir(domainRoot)) {
    VELTLOG(INFO) << kTag << "Waiting for valid domain root  (5 second retry) " << domainRoot;
    // Returning early leaves fd open and the list as it is; Stop closes and frees both after the
    // join.
    if (WaitStop(kRetryMs)) return;
    waited = true;
  }
  // The default context's database stands for a finished store: no watch is set before it exists.
  const std::string firstDb = domainRoot + "/context0/profile0/VELTORCONFIG.SQDB";
  while (!MiscUtils::ValidFile(firstDb)) {
    VELTLOG(INFO) << kTag << "Waiting for valid initial config DB (5 second retry) " << firstDb;
    if (WaitStop(kRetryMs)) return;
    waited = true;
  }
  try {
    // The root watch comes before the walk, so a context directory created during the walk is
    // still reported as an event. Watches are not recursive, hence the separate one for each
    // database.
    rootWatch = std::make_unique<CNotifyWatch>(fd, domainRoot);
    VELTLOG(INFO) << kTag << "iNotify watch added " << domainRoot;
    veltor::utils::proc::L_files_in_directory_log(domainRoot, "VELTORCONFIG.SQDB$", 3, [this](const std::string& path) {
      AddWatch(path);
      return true;
    });
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "Unable to get first set of iNotify , have to quit thread " << e.what();
    return;
  }
  // The store came into being while the watcher waited, unwatched: whatever was written to it meanwhile
  // (contexts made, databases put) is pushed as it stands.
  if (waited)
    for (auto& w : watches) PushConfig(w->path);
  // Events have variable length and are read in place through a cast, so the buffer needs the
  // alignment of inotify_event.
  alignas(inotify_event) char buffer[32768];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      VELTLOG(ERROR) << kTag << "Error in poll() fd=  " << fd << " m=" << CPrintErrno(errno).text();
      break;
    }
    // Stop is tested before the read, so pending events are given up at shutdown. Past this line
    // it was fd that ended the poll, and the blocking read has something to return.
    if (p[1].revents) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      VELTLOG(ERROR) << kTag << "Error in read() fd=  " << fd << " m=" << CPrintErrno(errno).text();
      break;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
      HandleEvent(ev->wd, ev->mask, ev->len > 0 ? ev->name : nullptr);
      // The name, with its padding, follows the fixed part and is counted in len; an event of a
      // watched file itself has len 0 and is handed on with a null name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  VELTLOG(INFO) << kTag << "Config Notify thread quitting  ";
}

void CConfigINotify::HandleEvent(int wd, uint32_t mask, const char* name) {
  if (mask & IN_Q_OVERFLOW) {
    VELTLOG(WARN) << kTag << "iNotify queue overflow, rescanning " << domainRoot;
    Rescan();
    return;
  }
  CNotifyWatch* w = FindWatch(wd);
  if (w == nullptr) {
    // The kernel still reports a watch for a while after it was removed; nothing to do for it.
    if (!(mask & IN_IGNORED))
      VELTLOG(ERROR) << kTag << " Unknown iNotify watch descriptor  : " << wd << " name=" << (name ? name : "(no-name)");
    return;
  }
  if (mask & IN_IGNORED) {
    // The watched file went away: deleted, or replaced by a rename (a bulk put). A replacement is a new
    // configuration: watch the new file and push it.
    if (w == rootWatch.get()) return;
    // Copied because RemoveWatches destroys the object w points to, and the path is needed
    // afterwards.
    const std::string path = w->path;
    RemoveWatches(path);
    if (MiscUtils::ValidFile(path)) {
      try {
        AddWatch(path);
      } catch (const std::exception& e) {
        VELTLOG(ERROR) << kTag << "iNotify error adding watch  " << path << " e=" << e.what();
        return;
      }
      VELTLOG(INFO) << kTag << " VELTOR CONFIG DB file replaced , will be synced : filename= " << path;
      PushConfig(path);
    }
    return;
  }
  const bool isDir = (mask & IN_ISDIR) != 0;
  if (mask & IN_CREATE) {
    if (isDir && name != nullptr) {
      VELTLOG(INFO) << kTag << " Directory create entry : " << w->path << " name= " << name;
      if (std::strncmp(name, "context", 7) == 0) {
        const std::string watchPath = w->path;
        // Gives the creator 5 seconds to write the database, since the watch cannot be added while
        // the file is missing. Other events stay queued in the kernel meanwhile.
        if (WaitStop(kRetryMs)) return;
        const std::string path = veltor::utils::proc::MkPath({watchPath, name, "profile0", "VELTORCONFIG.SQDB"});
        try {
          AddWatch(path);
        } catch (const std::exception& e) {
          VELTLOG(ERROR) << kTag << "iNotify error adding watch  " << path << " e=" << e.what();
          return;
        }
        // The database may have been written while the watcher waited (an engine uploads its primed
        // database right after the context is made), and no event reaches a later watch: push it as it stands.
        PushConfig(path);
      }
    } else {
      VELTLOG(DEBUG) << kTag << " Ignoring file  create : " << w->path;
    }
  } else if (mask & IN_MODIFY) {
    // Marks a write cycle that the later close completes. Many modify events thus lead to one
    // push, and a file opened for writing but closed unchanged leads to none.
    w->modified = true;
  } else if (mask & IN_DELETE) {
    if (isDir) {
      VELTLOG(INFO) << kTag << " Directory delete  entry : " << w->path << " name= " << (name ? name : "no name");
      RemoveWatches(veltor::utils::proc::MkPath({w->path, name ? name : ""}) + "/");
    } else {
      VELTLOG(DEBUG) << kTag << " Ignoring file  delete : " << w->path;
    }
  } else if (mask & IN_CLOSE_WRITE) {
    if (isDir) {
      VELTLOG(INFO) << kTag << " Directory close write - new context create event handler will be invoked  : " << w->path;
    } else if (w->modified) {
      VELTLOG(INFO) << kTag << " VELTOR CONFIG DB file close write , will be synced : filename= " << w->path;
      w->modified = false;
      PushConfig(w->path);
    }
  }
}

void CConfigINotify::PushConfig(const std::string& path) {
  static const RE2 kContext(R"(/context(\S+)/profile0/VELTORCONFIG.SQDB)");
  std::string capture;
  // The scans also pick up databases of other profiles, but such paths do not match and end here
  // with a warning.
  if (!RE2::PartialMatch(path, kContext, &capture) || capture.empty()) {
    VELTLOG(WARN) << kTag << "Ignoring invalid context =" << path;
    return;
  }
  // Turns the directory name back into the context name of the request: context0 gives "default",
  // context_lab gives "lab", and any other suffix is sent as it stands.
  const std::string contextName = capture[0] == '_' ? capture.substr(1) : capture == "0" ? "default" : capture;
  try {
    // Must name the same endpoint that ReadConfiguration builds as requestEndpoint for node
    // config0.
    const std::string endpoint = veltor::utils::config::GetString(cfgFile, "//Domain/LocalReq") + ".config0";
    VRP::Message msg;
    msg.set_command(VRP::Message_Command_CONTEXT_CONFIG_REQUEST);
    msg.set_destination_node(pairedHub);
    VRP::ContextConfigRequest* req = msg.mutable_context_config_request();
    req->set_context_name(contextName);
    req->set_profile("profile0");
    req->set_config_payload(SnapshotDatabase(path));
    VRP::CZmqContext ctx;
    // A REQ socket must receive a reply before it may send again, so one whose reply timed out
    // could not be used for the next push. A new socket for each push avoids that.
    VRP::CZmqSocket sock(ctx.get(), ZMQ_REQ);
    veltor::cplane::ApplyMessageLimit(sock.get());
    zmq_setsockopt(sock.get(), ZMQ_LINGER, &kLingerMs, sizeof kLingerMs);
    if (zmq_connect(sock.get(), endpoint.c_str()) != 0) {
      VELTLOG(ERROR) << kTag << "Error downloading domain config - socket open  ";
      return;
    }
    VRP::Send(sock.get(), msg);
    VELTLOG(INFO) << kTag << "Pushing config to domain " << path << " waiting for response ";
    try {
      VRP::Message reply;
      // A missing reply is logged and not retried; the database goes out again with its next write
      // cycle or a rescan.
      VRP::RecvWithTimeout(sock.get(), reply, kReplySecs);
      VELTLOG(INFO) << kTag << "Got response " << path;
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << kTag << "Error from RECV push iNotify change file " << e.what();
    }
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "Unable to push config " << path << " e=" << e.what();
  }
}

}  // namespace veltor::domain::config
