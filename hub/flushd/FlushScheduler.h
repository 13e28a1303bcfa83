#pragma once
// The post-flush tasks: after engine flushes the hub runs maintenance programs from its program directory,
// the slice programs at every slice slide and the IP-resolution program every fifteenth end of flush. Every
// layer thread owns one scheduler; counts shared by the process make each occurrence start its programs once,
// in whichever layer thread reaches it first, or, when the slice it left waits for a layer lagging behind, in
// the layer that flags it. The programs start on a thread of the process, in the order they were asked for,
// so that a layer thread goes on with its next flush at once.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hub/flushd/FlushHandlers.h"

class CFlushScheduler : public IPostFlushEvents {
 public:
  enum Event : int32_t { kSliceSlide = 0, kEndOfFlush = 1 };
  struct Task {
    int32_t event;
    int32_t everyNth;
    std::string program;
    std::vector<std::string> options;  // before the configuration file path
  };

  explicit CFlushScheduler(const std::string& configFile);
  CFlushScheduler(const CFlushScheduler&) = default;

  bool OnSliceSlide(bool ready) override { return Signal(kSliceSlide, ready); }
  void OnSlicesFlagged() override;
  void OnEndOfFlush() override { Signal(kEndOfFlush, true); }

  static const std::vector<Task>& TaskTable();

  // Waits until every start asked for so far has run (each watches its program for up to half a second);
  // the daemon calls it once its layer threads have ended, so that the last slide's programs still start.
  static void FinishStarts();
  // Waits up to `wait` for the programs it started that still run, then ends the rest with SIGTERM and, those
  // still running `grace` later, SIGKILL, each said in the log; the daemon calls it after FinishStarts, so that
  // nothing it started outlives it.
  static void EndPrograms(std::chrono::milliseconds wait = kEndWait, std::chrono::milliseconds grace = kEndGrace);
  static constexpr std::chrono::milliseconds kEndWait{3000};
  static constexpr std::chrono::milliseconds kEndGrace{2000};

 private:
  // True when it started the occurrence's programs (only when `ready`).
  bool Signal(int32_t event, bool ready);
  // Asks for the starts of the programs of one occurrence (count) of the event; called without the
  // scheduler lock.
  void Spawn(int32_t event, int32_t count) const;
  // Starts the programs, in their order; on the starter thread.
  void Start(const std::vector<Task>& due) const;
  // The program may run: it and its directory are writable by nobody but root and the daemon's user.
  bool Trusted(const std::string& path) const;

  std::vector<Task> m_tasks;
  std::string m_programDir;  // empty: no program runs
  std::string m_configFile;
  std::map<int32_t, int32_t> m_counts{{kSliceSlide, 0}, {kEndOfFlush, 0}};
};
