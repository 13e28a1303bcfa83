#pragma once
// When a slice that layer threads have left may be marked archivable. Every layer thread writes its own stores
// into the slices of its engine instance, and the hub tasks pack the stores of a marked slice, so a slice is
// marked only once no layer thread of the process may write it again: each layer of the instance is past the
// slice (its current slice is another and its last flush stamp is at or after the slice's due time), or has
// had no engine flush for a whole slice window, so that a quiet probe holds the marking back for a window at
// most. A layer lagging behind (its queue a slice behind the others) thus marks the slice itself when it
// leaves. A layer that has ended holds only the slice it ended in (its probe goes on there when it comes
// back; a restart's recovery flags it if it is not the newest). Taken once per engine flush, not per record:
// one mutex serves all layers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class CSliceMarks {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The slice a layer has just moved out of, with its due time (SLICE_DUE_TS).
  struct Left {
    std::string dir;
    int64_t due;
  };
  // A slice to flag now, with the stamp of the flush that moved the last layer out of it.
  struct Mark {
    std::string dir;
    int64_t nextFlushTs;
    bool operator==(const Mark& o) const { return dir == o.dir && nextFlushTs == o.nextFlushTs; }
  };

  explicit CSliceMarks(Clock clock = std::chrono::steady_clock::now) : m_clock(std::move(clock)) {}

  // A new layer. Until its first engine flush it may write any slice of any instance, so it holds every left
  // slice back, for `windowSeconds` at most (a probe that is configured but silent).
  uint64_t Join(int64_t windowSeconds);
  // The layer's engine flush at stamp `ts` went into `currentDir`, a slice of `instance`; `left` is the slice
  // it moved out of, if any. Returns the slices that may be flagged now; each is returned once.
  std::vector<Mark> Flushed(uint64_t layer, const std::string& instance, const std::string& currentDir, int64_t ts,
                            int64_t windowSeconds, const Left* left);
  // The layer's thread has ended; returns the slices that may be flagged now.
  std::vector<Mark> Ended(uint64_t layer);

 private:
  struct Layer {
    uint64_t id;
    std::string instance, currentDir;
    int64_t ts;
    int64_t windowSeconds;
    std::chrono::steady_clock::time_point seen;
  };
  struct Pending {
    std::string instance, dir;
    int64_t due, nextFlushTs;
  };
  std::vector<Mark> Sweep();

  Clock m_clock;
  std::mutex m_mutex;
  uint64_t m_ids = 0;
  std::vector<Layer> m_layers;  // those that have not ended; an empty instance stands for any
  std::vector<Pending> m_pending;
};

// The process's one registry, shared by all layer threads.
CSliceMarks& SliceMarks();
