#pragma once
// How the engines this agent started end. The agent is the subreaper of what it starts (BecomeSubreaper): a
// detached engine becomes its child once its starter has ended, so the agent reaps it and learns its status.
// An engine that ended by a signal the agent did not send, or with a status other than 0 outside a stop, ended
// without its last flush: what it had not flushed since its last flush is lost. That is said at ERROR in the
// agent's log and kept for the context as one line in its run-state directory (kEngineEndRecord, which context
// information shows) until the context's next clean start.
//
// An engine that an earlier agent started and that still runs when this one starts (an agent restarted under its
// engines) is not this agent's child, and its status cannot be read: it is held through its handle all the same
// (Adopt), and an end of it that no stop of this agent asked for is said the same way, as one whose way of ending
// is not known to this agent, unless the engine's own log says it ended in order.
//
// Beside the engines, every child that a detached program of another session left to the agent (Snort, the ping
// tool, what a killed engine was running) is reaped once it has ended; the agent's own children, of its own
// session, are left to whoever started them and waits for them.
//
// One object for the process (EngineReaper()); every member may be called from any thread. Its thread runs from
// Start to Stop.

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/Platform.h"

namespace veltor::domain::probe {

// The record of the last engine of a context that ended so, in its "//App/RunStateDirectory".
inline constexpr const char* kEngineEndRecord = "veltor.lost";

// Makes the calling process the subreaper of its descendants (PR_SET_CHILD_SUBREAPER). False when refused.
bool BecomeSubreaper();

class CEngineReaper {
 public:
  // What the agent knows of an engine it started.
  struct Engine {
    std::string configFile;  // the context's configuration file
    std::string context;     // the name the request gave
    std::string record;      // the context's kEngineEndRecord
    std::string logPrefix;   // the task context's
  };

  CEngineReaper() = default;
  ~CEngineReaper();
  CEngineReaper(const CEngineReaper&) = delete;
  CEngineReaper& operator=(const CEngineReaper&) = delete;

  // The thread that waits for the engines' ends and reaps the other children left to the agent; Stop ends it
  // (also at destruction). Throws a std::exception when its thread or its wake-up descriptor cannot be made.
  void Start();
  void Stop();

  // Takes the handle (pidfd) on `pid`, a process the agent started for the engine of `engine.configFile` (the
  // engine itself, or the starter of a detached one, `starter`), and reaps it once it ends. A process that is
  // not the agent's child when it ends (a detached engine that ended before its starter, which reaps it) is let
  // go: its starter's status tells.
  void Watch(platform::UniqueFd process, pid_t pid, const Engine& engine, bool starter);
  // Takes the handle on `pid`, the running engine of `engine.configFile` that an earlier agent started, and watches
  // it until it ends. `endedInOrder` (may be empty) is asked, off the reaper's lock, once it ended without a stop:
  // true when it tells that the engine ended in order by itself (its log says so), which is then not said.
  void Adopt(platform::UniqueFd process, pid_t pid, const Engine& engine, std::function<bool()> endedInOrder);
  // The same for an engine whose start is still to be answered: how it ends until EndStart is the start's to
  // say, not the thread's. Call as soon as it is known, before its starter can leave it to the agent.
  void WatchStarting(platform::UniqueFd process, pid_t pid, const Engine& engine);
  // How such a process ended, once its start's answer is due.
  struct StartEnd {
    bool ended = false;  // it ended during the start
    bool known = false;  // and it was the agent's child, whose status is `status`
    int status = 0;
  };
  // Its end during the start (it is reaped by then), or none while it runs; from then on it is watched as any.
  StartEnd EndStart(pid_t pid);
  // The agent is about to signal the engines of the context to stop them: how those it watches end is the stop's
  // to say.
  void Stopping(const std::string& configFile);
  // Reaps the process behind `process` now when it has ended and is the agent's child (a stopped engine, so
  // that a stop answered as done leaves no zombie). Its end is not judged.
  static void ReapEnded(int process);

  // The line said for an engine that ended with wait status `status` otherwise than by a stop; without a status,
  // for one whose end this agent cannot read (not its child).
  static std::string EndText(pid_t pid, const std::string& context, std::optional<int> status, bool starter);

 private:
  struct Watched {
    platform::UniqueFd process;
    pid_t pid = 0;
    Engine engine;
    bool starter = false;
    bool stopping = false;
    bool starting = false;   // its start is still to be answered (WatchStarting)
    bool ended = false;      // it ended while starting
    bool known = false;      // the agent reaped it: `status` is how it ended
    bool elsewhere = false;  // it ended as another's child, which may still reap it or leave it to the agent
    bool adopted = false;    // started by an earlier agent (Adopt): not the agent's child
    std::function<bool()> endedInOrder;
    int status = 0;
  };

  enum class End {
    kRunning,
    kReaped,     // the agent's child, reaped now: `status` is how it ended
    kGone,       // ended and reaped by another (a starter reaps an engine that ended before it said it runs)
    kElsewhere,  // ended, still another's child: its parent may reap it, or end and leave it to the agent
  };
  static End Reap(Watched& watched);

  static Watched Held(platform::UniqueFd process, pid_t pid, const Engine& engine);
  void Add(Watched watched);
  void Run();
  // Says the end of a watched engine that was not stopped by the agent: with its status when it was reaped, else
  // as one whose end is unknown.
  void Judge(const Watched& watched, bool known) const;
  void SweepOrphans();
  void Wake();

  std::mutex m_mutex;
  std::vector<Watched> m_watched;
  platform::UniqueFd m_wake;  // an eventfd: the list changed, or the thread is to end
  bool m_ending = false;
  std::thread m_thread;
};

// The process's one reaper.
CEngineReaper& EngineReaper();

}  // namespace veltor::domain::probe
