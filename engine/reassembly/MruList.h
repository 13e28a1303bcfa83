#pragma once
// The flow stages' most-recently-used list: newest and oldest ends of a list threaded through the flows'
// own mrunewer/mruolder links, so moving a flow allocates nothing.

#include <cstdint>

namespace veltor::packetpipe {

template <class Flow>
struct MruList {
  Flow* newest = nullptr;
  Flow* oldest = nullptr;
  uint64_t count = 0;
  void PushNewest(Flow* f) {
    f->mruolder = newest;
    f->mrunewer = nullptr;
    if (newest) newest->mrunewer = f;
    newest = f;
    if (!oldest) oldest = f;
    ++count;
  }
  void Unlink(Flow* f) {
    (f->mrunewer ? f->mrunewer->mruolder : newest) = f->mruolder;
    (f->mruolder ? f->mruolder->mrunewer : oldest) = f->mrunewer;
    f->mrunewer = f->mruolder = nullptr;
    --count;
  }
  void PushOldest(Flow* f) {
    f->mrunewer = oldest;
    f->mruolder = nullptr;
    if (oldest) oldest->mruolder = f;
    oldest = f;
    if (!newest) newest = f;
    ++count;
  }
};

}  // namespace veltor::packetpipe
