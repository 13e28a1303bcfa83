#pragma once
// Base of the engine objects lent to plug-ins for one call or one slab (datagram, protocol layer, back-end
// site, stats engine): the engine owns them, so AddRef and Release change nothing and return kCount.
// A queryable lent object answers every identifier with itself; the stats engine answers none
// (KOVA_E_NOTIMPL, out-pointer untouched).

#include "sdk/KovaBase.h"

namespace veltor::sdk {

template <class Interface, unsigned int kCount, bool kQueryable = true>
class CKovaLent : public Interface {
 public:
  unsigned int AddRef() override { return kCount; }
  unsigned int Release() override { return kCount; }
  long QueryInterface(const IID&, void** out) override {
    if constexpr (!kQueryable) {
      return KOVA_E_NOTIMPL;
    } else {
      if (!out) return KOVA_E_POINTER;
      *out = static_cast<Interface*>(this);
      return KOVA_S_OK;
    }
  }
};

}  // namespace veltor::sdk
