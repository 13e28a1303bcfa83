#pragma once
// The slab as a meter sees it in the plug-in benchmarks: every datagram taken from a small ring, its meters
// and records dropped when it comes round again.

#include <memory>
#include <string>
#include <vector>

#include "engine/metering/ActiveGuidTable.h"
#include "engine/pipeline/LocalStatsEngine.h"
#include "engine/pluginhost/Datagram.h"

class RingSupply : public IDatagramSupply {
 public:
  explicit RingSupply(CActiveGuidTable* table) {
    for (auto& d : m_ring) d = std::make_unique<CXDatagram>(table);
  }
  CXDatagram* NewDatagram() override {
    CXDatagram* d = m_ring[m_next++ % m_ring.size()].get();
    d->Meters().Reset();
    d->FreeRecords();
    return d;
  }
  const std::string& Name() const override { return m_name; }

 private:
  std::vector<std::unique_ptr<CXDatagram>> m_ring = std::vector<std::unique_ptr<CXDatagram>>(64);
  size_t m_next = 0;
  std::string m_name = "bench";
};
