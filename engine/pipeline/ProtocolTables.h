#pragma once
// What a plug-in context gives the layer walk and the meter run: the slot of each registered protocol, the
// handler and the meters of each slot, the access points and the parse context. Filled while the context is
// set up, read-only on the per-packet path (lookups only, no allocation).

#include <array>
#include <cstdint>
#include <vector>

#include "engine/metering/ActiveGuidTable.h"
#include "engine/pipeline/ParseContext.h"
#include "sdk/VeltorPlugin.h"

// (host protocol, value) -> client protocol.
class CAccessPointTable {
 public:
  // A later binding of the same (host, value) replaces the earlier one.
  void Bind(const IID& host, uint32_t value, const IID& client);
  // The client bound to that value on that host; null when none is.
  const IID* Lookup(const IID& host, uint32_t value) const;
  void Clear() { m_hosts.clear(); }

 private:
  struct Entry {
    uint32_t value;
    IID client;
  };
  struct Host {
    IID protocol;
    std::vector<Entry> entries;  // sorted by value
  };
  std::vector<Host> m_hosts;
};

struct CProtocolTables {
  CActiveGuidTable slots;
  std::array<IVeltorProtHandler*, CActiveGuidTable::kCapacity> handlers{};
  std::array<std::vector<IVeltorSimpleCounter*>, CActiveGuidTable::kCapacity> meters;
  CAccessPointTable accessPoints;
  CVeltorParseContextImpl parseContext;

  IVeltorProtHandler* HandlerOf(const IID& protocol) const {
    const int slot = slots.Lookup(protocol);
    return slot < 0 ? nullptr : handlers[slot];
  }
  const std::vector<IVeltorSimpleCounter*>* MetersOf(const IID& protocol) const {
    const int slot = slots.Lookup(protocol);
    return slot < 0 ? nullptr : &meters[slot];
  }
};
