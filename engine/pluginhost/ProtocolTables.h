#pragma once
// What a plug-in context gives the layer walk and the meter run: the slot of each handled protocol, the
// handler and the meters of each slot, the access points and the parse context. Filled while the context is
// set up, read-only on the per-packet path (lookups only, no allocation).

#include <array>
#include <cstdint>
#include <vector>

#include "engine/metering/ActiveGuidTable.h"
#include "engine/pluginhost/AccessPoints.h"
#include "engine/pluginhost/ParseContext.h"
#include "sdk/VeltorPlugin.h"

struct CProtocolTables {
  CActiveGuidTable slots;
  std::array<IVeltorProtHandler*, CActiveGuidTable::kCapacity> handlers{};
  std::array<std::vector<IVeltorSimpleCounter*>, CActiveGuidTable::kCapacity> meters;
  CXAccessPointManager accessPoints;
  CVeltorParseContextImpl parseContext;

  // A protocol the slot table does not hold has no handler and no meters (no shared fallback slot).
  IVeltorProtHandler* HandlerOf(const IID& protocol) const {
    const int slot = slots.Lookup(protocol);
    return slot < 0 ? nullptr : handlers[slot];
  }
  const std::vector<IVeltorSimpleCounter*>* MetersOf(const IID& protocol) const {
    const int slot = slots.Lookup(protocol);
    return slot < 0 ? nullptr : &meters[slot];
  }
};
