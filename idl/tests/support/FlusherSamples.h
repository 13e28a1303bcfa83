#pragma once
// FLUSHER envelopes for the tests: one per command that carries a sub-message, every field of it set to a
// value of its own, and envelopes of an exact serialized size.

#include <cstddef>
#include <string>
#include <vector>

#include "idl/flusher.pb.h"

namespace veltor::test {

struct FlusherSample {
  FLUSHER::Message msg;
  int field;  // the envelope field that carries the command's sub-message
};

// An engine's whole conversation in protocol order (OPEN_ENGINE, one engine flush holding one batch of
// every kind, CLOSE_ENGINE), then the messages sent outside it (NOOP, TERMINATE_ENGINE) and those no
// program sends (OK, ERROR, TERMINATE_CTL). 40 envelopes, one per command but PRIV_DROP.
std::vector<FlusherSample> FlusherSamples();

// A NOOP envelope whose serialization is exactly `size` bytes (size >= 16).
FLUSHER::Message FlusherOfSize(size_t size);

}  // namespace veltor::test
