#pragma once
// What a meter asks of its stats engine (IKovaUnknown::QueryInterface with IID_IVeltorEarlierBroadcasts)
// when a datagram depends on state that an earlier datagram broadcasts to the front-end pipes, such as a
// flow-export template: the pipe's slabs overtake one another between stages, so the earlier datagram may
// still be on its way while a later one is metered. Engines that meter in capture order do not answer it.

#include "sdk/KovaBase.h"

constexpr IID IID_IVeltorEarlierBroadcasts = {0x12FDD9D3, 0x0888, 0x485D,
                                              {0xA6, 0x99, 0x5D, 0x77, 0x45, 0x9B, 0x10, 0x60}};

// Lent by the engine: AddRef and Release do nothing.
class IVeltorEarlierBroadcasts : public IKovaUnknown {
 public:
  // Waits until the datagrams captured before the current one have been metered, then hands the front-end
  // broadcasts they posted to this context's channel listeners (OnChannelMessage, on this thread, before it
  // returns). Rare and costly: the caller's worker waits meanwhile.
  virtual long AwaitEarlierBroadcasts() = 0;
};
