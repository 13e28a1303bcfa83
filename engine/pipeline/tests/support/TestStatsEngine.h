#pragma once
// A stand-in for the back end's local stats engine: counter updates become one PM_COUNTER_GROUP_UPDATE_STAT
// record each in the current datagram's record list (as the real engine leaves its records with the
// datagram); NewDatagram adds a datagram to the slab. Every other operation answers KOVA_E_NOTIMPL.

#include <atomic>
#include <cstring>
#include <string>

#include "engine/engines/SlabStatsEngines.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/pipeline/PipeContext.h"
#include "engine/pipeline/SlabStatsEngine.h"
#include "engine/pluginhost/tests/support/StubStatsEngine.h"

namespace veltor::test {

class TestStatsEngine : public StubStatsEngine<veltor::packetpipe::ISlabStatsEngine> {
 public:
  explicit TestStatsEngine(veltor::packetpipe::CPipeContext* slab = nullptr) : m_slab(slab) {}
  void SetDatagram(CXDatagram* d) override { m_datagram = d; }
  CXDatagram* Datagram() const { return m_datagram; }

  long UpdateCounter(const IID& group, const char* key, int meter, long value) override {
    if (!m_datagram || !key || strlen(key) >= 64) return KOVA_S_OK;
    const timeval tv{static_cast<time_t>(m_datagram->m_seconds), static_cast<suseconds_t>(m_datagram->m_microseconds)};
    if (PMS_BASE* rec = NewPMS_CGU(&group, key, meter, &tv, static_cast<uint64_t>(value))) {
      m_datagram->Records().push_back(rec);
      updates.fetch_add(1, std::memory_order_relaxed);
    }
    return KOVA_S_OK;
  }
  // Metered as its key's first `word & 0xFF` bytes when the word is that key's hash word; counted apart.
  long UpdateCounterHashed(const IID& group, unsigned int word, const char* key, int meter, long value) override {
    hashedUpdates.fetch_add(1, std::memory_order_relaxed);
    const size_t length = word & 0xFFu;
    if (!key || strnlen(key, length) < length || PMSKeyWord(key, length) != word) return KOVA_S_OK;
    return UpdateCounter(group, std::string(key, length).c_str(), meter, value);
  }
  long UpdateCounterBytes(const IID& group, const char* key, int meter) override {
    return m_datagram ? UpdateCounter(group, key, meter, static_cast<long>(m_datagram->m_wireLength)) : KOVA_S_OK;
  }
  long NewDatagram() override {
    if (!m_slab || !m_datagram) return KOVA_E_FAIL;
    CXDatagram* d = m_slab->NewDatagram();
    d->SetTimestamp(static_cast<unsigned>(m_datagram->m_seconds), static_cast<unsigned>(m_datagram->m_microseconds));
    m_slab->PushDatagram(d);
    m_datagram = d;
    return KOVA_S_OK;
  }

  std::atomic<uint64_t> updates{0};
  std::atomic<uint64_t> hashedUpdates{0};

 private:
  veltor::packetpipe::CPipeContext* m_slab;
  CXDatagram* m_datagram = nullptr;
};

// Registers TestStatsEngine for every slab and datagram made while it lives; the previous factories return
// at its end.
class TestStatsEngines {
 public:
  TestStatsEngines() : m_saved(veltor::packetpipe::GetSlabStatsEngineFactories()) {
    veltor::packetpipe::SetSlabStatsEngineFactories(
        {[](veltor::packetpipe::CPipeContext& slab, CPMSQueueArray*) {
           return std::unique_ptr<veltor::packetpipe::ISlabStatsEngine>(new TestStatsEngine(&slab));
         },
         [](CXDatagram& d, const char*) {
           auto e = std::make_unique<TestStatsEngine>();
           e->SetDatagram(&d);
           return std::unique_ptr<veltor::packetpipe::ISlabStatsEngine>(std::move(e));
         }});
  }
  ~TestStatsEngines() { veltor::packetpipe::SetSlabStatsEngineFactories(m_saved); }

 private:
  veltor::packetpipe::SlabStatsEngineFactories m_saved;
};

// Registers the engine's own local stats engines (meter updates summed in each datagram's accumulator, for
// the sponge to soak) for every slab made while it lives; the previous factories return at its end.
class AccumulatingStatsEngines {
 public:
  AccumulatingStatsEngines() : m_saved(veltor::packetpipe::GetSlabStatsEngineFactories()) {
    veltor::engines::RegisterSlabStatsEngines();
  }
  ~AccumulatingStatsEngines() { veltor::packetpipe::SetSlabStatsEngineFactories(m_saved); }

 private:
  veltor::packetpipe::SlabStatsEngineFactories m_saved;
};

}  // namespace veltor::test
