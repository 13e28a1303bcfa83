#pragma once
// FLUSHER messages that layer threads are done with, for a dispatcher to parse the next ones into: a parse into
// a used message reuses the room of its fields (the message, its parts, their strings and value arrays), so
// that the steady stream of one engine flush allocates nothing, and no thread frees what another allocated.
// Take is called by one thread at a time, Give by any. None that held a large one is kept. A layer thread that
// lags keeps every message it gives back: freeing on its thread what the dispatcher allocated on its own
// took the allocator's arena lock against the dispatcher, on the thread that bounds the flush. Take deletes
// what is kept beyond kKept instead, a few at each call, on the dispatcher's thread. A layer thread gives its
// messages back in batches: a hand-over per message cost the thread that bounds the flush a contended queue
// operation each time.

#include <tbb/concurrent_queue.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "idl/flusher.pb.h"

class CMessagePool {
 public:
  static constexpr size_t kKept = 4096;
  static constexpr int kTrimPerTake = 2;
  static constexpr size_t kLargestKept = 4096;  // serialized bytes
  static constexpr size_t kBatch = 64;          // messages a layer thread gathers before giving them back

  CMessagePool() = default;
  ~CMessagePool();
  CMessagePool(const CMessagePool&) = delete;
  CMessagePool& operator=(const CMessagePool&) = delete;

  // A kept message (its old content is cleared by the next parse), or a new one; the caller owns it.
  FLUSHER::Message* Take();
  // Takes ownership: keeps the message for a later Take, or deletes one that held a large message.
  void Give(FLUSHER::Message* msg);
  // The same for every message of `msgs`, in one hand-over; `msgs` is left empty.
  void Give(std::vector<FLUSHER::Message*>& msgs);

 private:
  FLUSHER::Message* PopKept();

  tbb::concurrent_queue<std::vector<FLUSHER::Message*>> m_batches;
  std::vector<FLUSHER::Message*> m_taking;  // the batch Take takes from; its thread's alone
  std::atomic<size_t> m_count{0};
};
