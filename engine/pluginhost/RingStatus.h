#pragma once
// The status word of a receive-ring slot (a TPACKET_V2 frame or a TPACKET_V3 block), shared with the kernel:
// a slot is read only after its status says it is the process's (an acquire load), and given back by one
// release store, after every read and write of the slot's packets. The capture walks read and give back;
// a datagram that borrowed a slot gives it back when it is released, on whichever worker recycles its slab.

#include <cstdint>

namespace veltor::packetpipe {

// Read and written through volatile, in the ring's memory.
inline uint32_t LoadStatus(const volatile uint32_t* word) {
  return __atomic_load_n(const_cast<const uint32_t*>(word), __ATOMIC_ACQUIRE);
}
inline void StoreStatus(volatile uint32_t* word, uint32_t value) {
  __atomic_store_n(const_cast<uint32_t*>(word), value, __ATOMIC_RELEASE);
}

}  // namespace veltor::packetpipe
