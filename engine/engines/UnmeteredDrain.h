#pragma once
// What an engine does with the share of a back end whose meter pipe failed: nobody meters it any more, so
// its records are freed as they come until that back end's end of input, so that the producers neither
// block on a full queue nor queue for nobody; the count goes to the FATAL line "<tag> meter pipe <i>: <n>
// records discarded unmetered".

#include <cstdint>
#include <functional>
#include <string>

#include "engine/messaging/PMSQueue.h"

namespace veltor::engines {

struct UnmeteredEnd {
  // True for the record that ends the back end's input (freed with the others).
  std::function<bool(const PMS_BASE&)> isLast;
  // Empty: wait on the queue for that record. Otherwise polled while the queue is empty: true once nothing
  // more will come (the record may have been taken before the pipe failed).
  std::function<bool()> nothingMore;
};

// Frees the queue's records until the end; returns the records freed that were not end-of-input records.
uint64_t DiscardUnmetered(CPMSQueue& queue, const UnmeteredEnd& end, const std::string& tag, int backend);

}  // namespace veltor::engines
