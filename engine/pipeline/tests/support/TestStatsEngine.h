#pragma once
// A stand-in for the back end's local stats engine: counter updates become one PM_COUNTER_GROUP_UPDATE_STAT
// record each in the current datagram's record list (as the real engine leaves its records with the
// datagram); NewDatagram adds a datagram to the slab. Every other operation answers KOVA_E_NOTIMPL.

#include <atomic>
#include <cstring>

#include "engine/messaging/PMSBuilders.h"
#include "engine/pipeline/PipeContext.h"
#include "engine/pipeline/SlabStatsEngine.h"

namespace veltor::test {

class TestStatsEngine : public veltor::packetpipe::ISlabStatsEngine {
 public:
  explicit TestStatsEngine(veltor::packetpipe::CPipeContext* slab = nullptr) : m_slab(slab) {}
  void SetDatagram(CXDatagram* d) override { m_datagram = d; }
  CXDatagram* Datagram() const { return m_datagram; }

  unsigned int AddRef() override { return 0; }
  unsigned int Release() override { return 0; }
  long QueryInterface(const IID&, void** out) override {
    if (out) *out = nullptr;
    return KOVA_E_NOTIMPL;
  }
  long UpdateCounter(const IID& group, const char* key, int meter, long value) override {
    if (!m_datagram || !key || strlen(key) >= 64) return KOVA_S_OK;
    const timeval tv{static_cast<time_t>(m_datagram->m_seconds), static_cast<suseconds_t>(m_datagram->m_microseconds)};
    if (PMS_BASE* rec = NewPMS_CGU(&group, key, meter, &tv, static_cast<uint64_t>(value))) {
      m_datagram->Records().push_back(rec);
      updates.fetch_add(1, std::memory_order_relaxed);
    }
    return KOVA_S_OK;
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
  long UpdateCounterWithLen(const IID&, int, const char*, int, long) override { return KOVA_E_NOTIMPL; }
  long UpdateCounter2(const IID&, int, const char*, int, long, int, long) override { return KOVA_E_NOTIMPL; }
  long UpdateCounter3(const IID&, int, const char*, int, long, int, long, int, long) override { return KOVA_E_NOTIMPL; }
  long UpdateCounterN(const IID&, int, const char*, int, const int*, const long*) override { return KOVA_E_NOTIMPL; }
  long UpdateCounterHashed(const IID&, unsigned int, const char*, int, long) override { return KOVA_E_NOTIMPL; }
  long UpdateCounterHashed2(const IID&, unsigned int, const char*, int, long, int, long) override { return KOVA_E_NOTIMPL; }
  long UpdateCounterOne(const IID&, int, const char*, int) override { return KOVA_E_NOTIMPL; }
  long UpdateCounterBin(const IID&, int, const unsigned char*, int, int) override { return KOVA_E_NOTIMPL; }
  long UpdateCounterBin2(const IID&, int, const unsigned char*, int, int, int) override { return KOVA_E_NOTIMPL; }
  long UpdateCounterBytesHashed(const IID&, unsigned int, const char*, int) override { return KOVA_E_NOTIMPL; }
  long Reserved17() override { return KOVA_E_NOTIMPL; }
  long UpdateKeyInfo(const IID&, const char*, const char*, const char*) override { return KOVA_E_NOTIMPL; }
  long UpdateFlow(const IID&, const char*, int, long) override { return KOVA_E_NOTIMPL; }
  long UpdateFlowBytes(const IID&, const char*, int, int) override { return KOVA_E_NOTIMPL; }
  long UpdateFlow2(const IID&, const char*, int, long, int, long) override { return KOVA_E_NOTIMPL; }
  long Reserved22() override { return KOVA_E_NOTIMPL; }
  long SetFlowDurationTV(const IID&, const char*, const timeval*, const timeval*) override { return KOVA_E_NOTIMPL; }
  long SetFlowDuration(const IID&, const char*, unsigned int) override { return KOVA_E_NOTIMPL; }
  long UpdateFlowDuration(const IID&, const char*, int, long, const timeval*, const timeval*) override { return KOVA_E_NOTIMPL; }
  long UpdateFlowDurationMS(const IID&, const char*, int, long, unsigned int) override { return KOVA_E_NOTIMPL; }
  long TerminateFlow(const IID&, const char*) override { return KOVA_E_NOTIMPL; }
  long SetFlowState(const IID&, const char*, int) override { return KOVA_E_NOTIMPL; }
  long Reserved29() override { return KOVA_E_NOTIMPL; }
  long Reserved30() override { return KOVA_E_NOTIMPL; }
  long Reserved31() override { return KOVA_E_NOTIMPL; }
  long Reserved32() override { return KOVA_E_NOTIMPL; }
  long GetDatagramMark(int*) override { return KOVA_E_NOTIMPL; }
  long AddResourceForFlow(const IID&, const char*, const char*) override { return KOVA_E_NOTIMPL; }
  long AddAlertBL(const IID&, const char*, const char*, int, const char*) override { return KOVA_E_NOTIMPL; }
  long GetCurrentTime(long*) override { return KOVA_E_NOTIMPL; }
  long AddFlowProcCounter(const IID&, const char*, const IID&, const char*, int, int) override { return KOVA_E_NOTIMPL; }
  long ResetFlowCounter(const IID&, const IID&, const char*) override { return KOVA_E_NOTIMPL; }
  long AddFlowRecord(const char*, unsigned long, unsigned long, unsigned long, unsigned long) override { return KOVA_E_NOTIMPL; }
  long AddAlertFull(const IID&, const char*, const char*, const char*, int, const char*) override { return KOVA_E_NOTIMPL; }
  long TagFlow(const IID&, const char*, const char*) override { return KOVA_E_NOTIMPL; }
  long AddFTSDocument(const IID&, const char*, const char*) override { return KOVA_E_NOTIMPL; }
  long UpdateCounterRaw(const IID&, const char*, int, long) override { return KOVA_E_NOTIMPL; }
  long PostMessageBackend(const IID&, int, const void*, unsigned long) override { return KOVA_E_NOTIMPL; }
  long UpdateFlowMX(const IID&, const char*, int) override { return KOVA_E_NOTIMPL; }
  long SetDisposition(int) override { return KOVA_E_NOTIMPL; }
  long GetEngineIndex(int*) override { return KOVA_E_NOTIMPL; }
  long UpdateFlowRaw(const IID&, const char*, int, long) override { return KOVA_E_NOTIMPL; }
  long DisableReassembly(const char*) override { return KOVA_E_NOTIMPL; }
  long InFlowContext(bool*) override { return KOVA_E_NOTIMPL; }
  long PostMessageFrontend(const IID&, const IID&, int, const void*) override { return KOVA_E_NOTIMPL; }
  long AddResource(const IID&, const char*, const char*, const char*) override { return KOVA_E_NOTIMPL; }
  long AddAlertTCA(const IID&, int, const char*, const char*) override { return KOVA_E_NOTIMPL; }
  long GetInstanceID(char*, int) override { return KOVA_E_NOTIMPL; }
  long AddEdge(const IID&, const char*, const IID&, const char*) override { return KOVA_E_NOTIMPL; }
  long AddFlowEdges(const char*, const IID&, const char*) override { return KOVA_E_NOTIMPL; }
  long SetKeyAttribute(const IID&, const char*, const char*, const char*) override { return KOVA_E_NOTIMPL; }
  long AddFlowAttribute(const char*, const char*, const char*) override { return KOVA_E_NOTIMPL; }
  long AddEdgeBidirectional(const IID&, const char*, const IID&, const char*) override { return KOVA_E_NOTIMPL; }
  long AddFlowAuxKey(const IID&, const char*, int, long, const char*) override { return KOVA_E_NOTIMPL; }
  long AddAlertEx(const IID&, const char*, const char*, const char*, int, const char*, const char*, const char*) override { return KOVA_E_NOTIMPL; }

  std::atomic<uint64_t> updates{0};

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

}  // namespace veltor::test
