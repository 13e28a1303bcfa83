#pragma once
// The processing engine: the one object per engine process that owns every thread doing the run mode's work
// (capture or import, packet pipelines, one meter pipe per back-end engine, alert pipe, metronome, real-time
// manager). CTPEFactory builds it for the run mode.

class CTPE {
 public:
  // Runs only when no thread of the engine is left: after Wait, or when Start was never called.
  virtual ~CTPE() = default;
  // Nothing calls it; every engine leaves it empty.
  virtual void Reserved() {}
  // Begins the engine's work on the calling thread's behalf: a threaded engine starts its threads and
  // returns at once, a single-job engine does the job here. False when the engine could not start (the
  // cause is logged); Wait is then not called. Called at most once, from the main thread.
  virtual bool Start() = 0;
  // After Start, from the main thread: waits until the engine's input has come up (a live engine's capture:
  // every head has made its slabs), so that a detached engine says it runs only once it does. False when the
  // input failed first (the cause is logged); Wait is still called. At once true for the others.
  virtual bool WaitForInput() { return true; }
  // Blocks until every thread of the engine has ended and frees their descriptors. Called at most once,
  // from the main thread, and only after Start returned true.
  virtual void Wait() = 0;
  // After Wait: false when a thread of the engine failed (logged), so that the run ends with an error.
  virtual bool Succeeded() const { return true; }
  // From the main thread while the engine runs: end the input in order (the run then ends as at the end of
  // input). Engines that end by a signal flag of their own leave it empty.
  virtual void RequestStop() {}

 protected:
  CTPE() = default;
  CTPE(const CTPE&) = delete;
  CTPE& operator=(const CTPE&) = delete;
};
