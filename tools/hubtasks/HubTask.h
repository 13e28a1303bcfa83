#pragma once
// What the hub's post-flush tasks share: the start of a task program (arguments, privilege drop, task log,
// banner, enable flag, the "cron.lock" lock) and the slice catalogue with its directory rule.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/FileLocker.h"

namespace veltor::hubtasks {

constexpr int kRefused = 255;

struct TaskFrame {
  const char* logName;       // appended to //Logging/Logdir
  const char* taskLine;      // third banner line
  const char* enableKey;     // //DBTasks/<task>/Enable
  bool enableHasDefault;     // false: a missing key is a configuration error
  const char* lockTag;
  const char* disabledLine;  // logged (INFO) when the task is disabled
};

// The command line of a task that takes the configuration file alone: false, after the usage or
// configuration-file line on standard error, when it is refused.
bool CheckTaskArgs(int argc, char** argv, std::string& config);

// Runs a task: drops to //App/User when root, opens the task log, writes the banner, reads the enable flag,
// takes "cron.lock" under //App/DBRoot and calls `work`. Returns the exit status: 0 after the work or when
// disabled, 1 after work of which a part failed (CountFailure; said on standard error); an exception (a
// required key missing, a log that cannot be opened, the lock, a catalogue that cannot be read) is logged,
// written to standard error and gives kRefused.
int RunTask(const std::string& config, const TaskFrame& frame, const std::function<void()>& work);

// A part of a task's work (a store, a slice) failed and was left for a later run, logged by the caller: the
// task goes on, and ends with status 1.
void CountFailure();
int Failures();

// The traffic tree a task may change, under its root (resolved once). A path is held when it resolves, links
// followed, to the root or below it; a path not made yet is judged by the directory it would be made in, and
// a link naming nothing is never held. Every refusal is logged (ERROR) with the task's tag.
class CHubTree {
 public:
  CHubTree(const std::string& root, std::string tag);
  const std::string& root() const { return m_root; }
  const std::string& tag() const { return m_tag; }
  bool Holds(const std::string& path) const;

 private:
  void Refuse(const std::string& path, const std::string& why) const;
  std::string m_root, m_real, m_tag;
};

// A single path component: not empty, no "/", not "." nor "..".
bool IsName(const std::string& text);

struct SliceRow {
  int64_t id = 0;
  std::string dir;
};

// The directory of a catalogue row: "oper" slices under "oper/<instance>/", other tiers under their name.
std::string SliceDir(const std::string& root, const std::string& name, const std::string& status,
                     const std::string& instance);

// The rows of `sql` on <root>/METASLICE.SQDB, which selects ID, NAME, STATUS, OPERINSTANCE in that order,
// read whole before any slice is worked on. A row whose names are not names, or whose directory the tree
// does not hold, is logged and left out; no catalogue yet is no slice. Throws std::runtime_error, naming the
// catalogue and why in words, when it cannot be read: a task that saw no slice would pass for one that had
// nothing to do.
void ReadSlices(const CHubTree& tree, const std::string& sql, std::vector<SliceRow>& rows);

// fsync of a file or a directory (after a rename into it); throws std::runtime_error.
void SyncPath(const std::string& path, bool directory);

// The ready marker the flush daemon writes into a slice it has left.
bool SliceReady(const std::string& dir);

}  // namespace veltor::hubtasks
