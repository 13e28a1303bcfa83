#pragma once
// The configuration change watcher: follows the store with Linux inotify and pushes every configuration
// database that was written and closed, whole, to the paired hub as CONTEXT_CONFIG_REQUEST through the
// configuration node's own requester. New context directories get a watch on their database (and one push
// of it, since it may have been written before the watch existed), removed ones lose theirs.
//
// Start() runs Execute on a thread of its own; Stop() (from the owning thread) wakes it, joins it and only
// then frees the watches, so nothing is freed under a running loop.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace veltor::domain::config {

// One inotify watch; removed from the kernel by Abort.
class CNotifyWatch {
 public:
  // Throws std::runtime_error "<errno text> : Error inotify_add_watch on <path>".
  CNotifyWatch(int fd, const std::string& path);
  void Abort();

  int fd;
  std::string path;
  int wd;
  bool modified = false;
};

class CConfigINotify {
 public:
  // Reads //ConfigDB/RootDir (required) and the pairing (//HA/HubID in HA mode) from the configuration file.
  CConfigINotify(const std::string& cfgFile, bool haMode);
  ~CConfigINotify();
  CConfigINotify(const CConfigINotify&) = delete;
  CConfigINotify& operator=(const CConfigINotify&) = delete;

  void Start();
  // Ends the watcher thread, joins it, removes the watches and closes the descriptor. Idempotent.
  void Stop();

  const std::string& PairedHub() const { return pairedHub; }

 private:
  void Execute();
  // Waits up to `ms` for Stop; true when stopping.
  bool WaitStop(int ms) const;
  CNotifyWatch* FindWatch(int wd);
  void AddWatch(const std::string& path);
  void RemoveWatches(const std::string& prefix);
  // After a queue overflow: watch every database now in the store, forget the vanished ones, and push them
  // all, since any of their write cycles may be among the lost events.
  void Rescan();
  void HandleEvent(int wd, uint32_t mask, const char* name);
  void PushConfig(const std::string& path);

  std::string cfgFile;
  std::string domainRoot;
  std::string pairedHub;
  std::vector<std::unique_ptr<CNotifyWatch>> watches;
  std::unique_ptr<CNotifyWatch> rootWatch;
  int fd = -1;
  int stopFd = -1;  // eventfd, readable once Stop was called
  std::thread thread;
};

}  // namespace veltor::domain::config
