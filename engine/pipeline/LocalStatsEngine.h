#pragma once
// The engine's IVeltorStatsEngine: what plug-in meters, Lua scripts and engine stages report about the
// datagram bound to it. Counter and flow meter updates are summed in the datagram's meter accumulator (no
// allocation); every other report becomes a pipeline record appended to the datagram's record list; a few
// operations act on the datagram or on the reassembled flow in whose context the call is made.
//
// One thread at a time (the one that owns the slab of the bound datagram), no locks. Lent to callers:
// AddRef and Release do nothing. Invalid input never reaches past a buffer: a meter outside 0 to 31, a key
// longer than 124 bytes, a negative length or an update that finds no room in the accumulator is refused,
// counted in Refused() and logged (first time, then every 10000th); all operations still answer 0 except
// QueryInterface and the reserved slots, as callers expect.

#include <sys/time.h>

#include <cstdint>
#include <string>

#include "engine/pipeline/SlabStatsEngine.h"
#include "sdk/VeltorBroadcasts.h"
#include "sdk/VeltorEngine.h"

class CXDatagram;
class CPMSQueueArray;
struct PMS_BASE;

// The reassembled flow in whose context flow monitors run (the flow stages provide it).
class IMeteredFlow {
 public:
  virtual ~IMeteredFlow() = default;
  virtual const char* FlowKey() const = 0;
  // Attaches a per-flow counter of `counterKey` in `counterGroup`; an equal one already attached wins. False
  // when the flow holds as many counters as it may: the value is then not metered with the flow.
  virtual bool AttachFlowProcCounter(const char* counterKey, int direction, const GUID& counterGroup, int meter) = 0;
  // Removes the flow counter of that counter group, if any.
  virtual void DetachFlowProc(const GUID& counterGroup) = 0;
  // Stops stream reassembly of the flow.
  virtual void DisableReassembly() = 0;
};

// Where NewDatagram takes a fresh datagram: the pipe context's slab. The datagram belongs to the slab.
class IDatagramSupply {
 public:
  virtual ~IDatagramSupply() = default;
  // An empty datagram added to the current slab, or null when the slab has no room.
  virtual CXDatagram* NewDatagram() = 0;
  virtual const std::string& Name() const = 0;
  // IVeltorEarlierBroadcasts for the supply's slab; false where it cannot wait (QueryInterface then does not
  // answer it).
  virtual bool CanAwaitEarlierBroadcasts() const { return false; }
  virtual void AwaitEarlierBroadcasts() {}
};

// The slab's stats engine as the packet pipeline drives it (SetDatagram before each datagram's meters).
class CLocalStatsEngine : public veltor::packetpipe::ISlabStatsEngine {
 public:
  // Keys the engine refuses: texts of this length or more (slots 5 and 12), and explicit lengths above
  // the accumulator's key room.
  static constexpr size_t kMaxTextKey = 125;
  static constexpr int kMaxFlowProcKey = 64;
  static constexpr uint32_t kFlagFlowState = 0x2000000;

  // The pipe context's engine: named after it, broadcasting through `sink` (may be null).
  CLocalStatsEngine(IDatagramSupply* supply, CPMSQueueArray* sink);
  // For stages that meter single datagrams: no supply, no sink. `name` must not be null.
  CLocalStatsEngine(CXDatagram* datagram, const char* name);
  // Everything empty (the reassembly stages embed one and bind it later).
  CLocalStatsEngine();
  ~CLocalStatsEngine() override = default;
  CLocalStatsEngine(const CLocalStatsEngine&) = delete;
  CLocalStatsEngine& operator=(const CLocalStatsEngine&) = delete;

  void SetDatagram(CXDatagram* datagram) override { m_datagram = datagram; }
  CXDatagram* Datagram() const { return m_datagram; }
  void SetFlow(IMeteredFlow* flow) { m_flow = flow; }
  void SetMessageSink(CPMSQueueArray* sink) { m_sink = sink; }
  void SetName(const char* name) { m_name = name ? name : ""; }
  void SetEngineIndex(int index) { m_engineIndex = index; }
  // Null when no datagram is bound.
  const uint64_t* GetTimestampRef() const;
  // Hands a finished broadcast record to the sink (true when every queue took it); without a sink the
  // record is freed and the answer is false.
  bool PostToSink(PMS_BASE* record);
  // Appends a finished record to the bound datagram's list; without a datagram the record is freed.
  long AppendRecord(PMS_BASE* record);
  // Updates refused since construction (bounds, no room in the accumulator, records that could not be made).
  uint64_t Refused() const { return m_refused; }

  // IKovaUnknown
  unsigned int AddRef() override { return 0; }
  unsigned int Release() override { return 0; }
  long QueryInterface(const IID& iid, void** out) override;

  // IVeltorStatsEngine, in slot order.
  // Final where other operations call them, so that those calls are direct.
  long UpdateCounter(const IID& group, const char* key, int meter, long value) final;
  long UpdateCounterWithLen(const IID& group, int keyLength, const char* key, int meter, long value) final;
  long UpdateCounter2(const IID& group, int keyLength, const char* key, int meter1, long value1, int meter2,
                      long value2) override;
  long UpdateCounter3(const IID& group, int keyLength, const char* key, int meter1, long value1, int meter2,
                      long value2, int meter3, long value3) override;
  long UpdateCounterN(const IID& group, int keyLength, const char* key, int count, const int* meters,
                      const long* values) final;
  long UpdateCounterHashed(const IID& group, unsigned int hashWord, const char* key, int meter, long value) override;
  long UpdateCounterHashed2(const IID& group, unsigned int hashWord, const char* key, int meter1, long value1,
                            int meter2, long value2) override;
  long UpdateCounterBytes(const IID& group, const char* key, int meter) final;
  long UpdateCounterOne(const IID& group, int keyLength, const char* key, int meter) override;
  long UpdateCounterBin(const IID& group, int keyLength, const unsigned char* key, int meter1, int meter2) override;
  long UpdateCounterBin2(const IID& group, int keyLength, const unsigned char* key, int meter1, int meter2,
                         int meter3) override;
  long UpdateCounterBytesHashed(const IID& group, unsigned int hashWord, const char* key, int meter) override;
  long Reserved17() override { return KOVA_E_NOTIMPL; }
  long UpdateKeyInfo(const IID& group, const char* key, const char* label, const char* description) override;
  long UpdateFlow(const IID& group, const char* flowKey, int meter, long value) override;
  long UpdateFlowBytes(const IID& group, const char* flowKey, int byteMeter, int packetMeter) override;
  long UpdateFlow2(const IID& group, const char* flowKey, int meter1, long value1, int meter2, long value2) override;
  long Reserved22() override { return KOVA_S_OK; }
  long SetFlowDurationTV(const IID& group, const char* flowKey, const timeval* first, const timeval* last) override;
  long SetFlowDuration(const IID& group, const char* flowKey, unsigned int milliseconds) override;
  long UpdateFlowDuration(const IID& group, const char* flowKey, int meter, long value, const timeval* first,
                          const timeval* last) override;
  long UpdateFlowDurationMS(const IID& group, const char* flowKey, int meter, long value,
                            unsigned int milliseconds) override;
  long TerminateFlow(const IID& group, const char* flowKey) override;
  long SetFlowState(const IID& group, const char* flowKey, int state) override;
  long Reserved29() override { return KOVA_E_NOTIMPL; }
  long Reserved30() override { return KOVA_E_NOTIMPL; }
  long Reserved31() override { return KOVA_E_NOTIMPL; }
  long Reserved32() override { return KOVA_E_NOTIMPL; }
  long GetDatagramMark(int* mark) override;
  long AddResourceForFlow(const IID& group, const char* resource, const char* label) override;
  long AddAlertBL(const IID& group, const char* flowKey, const char* source, int priority,
                  const char* message) override;
  long GetCurrentTime(long* seconds) override;
  long NewDatagram() override;
  long AddFlowProcCounter(const IID& unused, const char* flowKey, const IID& counterGroup, const char* key, int meter,
                          int direction) override;
  long ResetFlowCounter(const IID& unused, const IID& counterGroup, const char* key) override;
  long AddFlowRecord(const char* flowKey, unsigned long bytesAZ, unsigned long bytesZA, unsigned long packetsAZ,
                     unsigned long packetsZA) override;
  long AddAlertFull(const IID& group, const char* flowKey, const char* alertKey, const char* classification,
                    int priority, const char* message) override;
  long TagFlow(const IID& group, const char* flowKey, const char* tag) override;
  long AddFTSDocument(const IID& group, const char* first, const char* second) override;
  long UpdateCounterRaw(const IID& group, const char* key, int meter, long value) override;
  long PostMessageBackend(const IID& id, int reserved, const void* data, unsigned long length) override;
  long UpdateFlowMX(const IID& group, const char* flowKey, int meter) override;
  long SetDisposition(int code) override;
  long GetEngineIndex(int* index) override;
  long UpdateFlowRaw(const IID& group, const char* flowKey, int meter, long value) override;
  long DisableReassembly(const char* flowKey) override;
  long InFlowContext(bool* inFlow) override;
  long PostMessageFrontend(const IID& channel, const IID& message, int length, const void* data) override;
  long AddResource(const IID& group, const char* key, const char* resource, const char* label) override;
  long AddAlertTCA(const IID& group, int id, const char* name, const char* message) override;
  long GetInstanceID(char* buffer, int size) override;
  long AddEdge(const IID& group, const char* key, const IID& otherGroup, const char* otherKey) override;
  long AddFlowEdges(const char* flowKey, const IID& vertexGroup, const char* vertexKey) override;
  long SetKeyAttribute(const IID& group, const char* key, const char* attribute, const char* value) override;
  long AddFlowAttribute(const char* flowKey, const char* attribute, const char* value) override;
  long AddEdgeBidirectional(const IID& group, const char* key, const IID& otherGroup, const char* otherKey) override;
  long AddFlowAuxKey(const IID& group, const char* flowKey, int meter, long value, const char* auxKey) override;
  long AddAlertEx(const IID& group, const char* flowKey, const char* alertKey, const char* classification,
                  int priority, const char* tactic, const char* technique, const char* subTechnique) override;

  // Hosts and Apps counter groups, the ends of a flow's edges.
  static const IID kHostsGroup;
  static const IID kAppsGroup;

 private:
  // The accumulate operations: `length` bytes of key (checked), the hash word of those bytes, `Count`
  // meters (one value for all when `SameValue`). Each is inlined into its operations with the accumulator's
  // update, its meter count known there (this class's file only); AccumulateAny takes any count.
  template <int Count, bool SameValue>
  [[gnu::always_inline]] inline long Accumulate(const IID& group, uint32_t hashWord, const char* key, long length,
                                                const int* meters, const long* values);
  long AccumulateAny(const IID& group, uint32_t hashWord, const char* key, long length, int count, const int* meters,
                     const long* values);
  template <int Count, bool SameValue>
  [[gnu::always_inline]] inline long AccumulateText(const IID& group, const char* key, const int* meters,
                                                    const long* values);
  template <int Count, bool SameValue>
  [[gnu::always_inline]] inline long AccumulateFlow(const IID& group, const char* flowKey, const int* meters,
                                                    const long* values);
  template <int Count, bool SameValue>
  [[gnu::always_inline]] inline long AccumulateHashed(const IID& group, uint32_t hashWord, const char* key,
                                                      const int* meters, const long* values);
  long Append(PMS_BASE* record);
  long AddAlert(const IID& group, const char* flowKey, const char* alertKey, const char* classification,
                int priority, const char* tactic, const char* technique, const char* subTechnique, bool mitre);
  void Refuse(const char* what);
  // The refusal of an accumulate update the datagram could not take, out of line: its message is built with
  // strings, which would otherwise widen every update's frame.
  [[gnu::noinline, gnu::cold]] void RefuseUpdate(const IID& group);
  // False, refused and counted, for a meter outside 0 to 31.
  bool MeterInRange(int meter, const char* what);
  timeval Now() const;
  long WireLength() const;
  bool InFlow(const char* flowKey) const;
  // The window of `milliseconds` that ends at the datagram's time.
  timeval WindowStart(unsigned int milliseconds) const;

  CXDatagram* m_datagram = nullptr;
  IMeteredFlow* m_flow = nullptr;
  IDatagramSupply* m_supply = nullptr;
  // What QueryInterface answers for IID_IVeltorEarlierBroadcasts: the supply's wait.
  struct CEarlierBroadcasts final : IVeltorEarlierBroadcasts {
    IDatagramSupply* supply = nullptr;
    unsigned int AddRef() override { return 0; }
    unsigned int Release() override { return 0; }
    long QueryInterface(const IID&, void** out) override {
      if (out) *out = nullptr;
      return KOVA_E_NOTIMPL;
    }
    long AwaitEarlierBroadcasts() override {
      supply->AwaitEarlierBroadcasts();
      return KOVA_S_OK;
    }
  } m_earlier;
  int m_engineIndex = 0;
  std::string m_name;
  CPMSQueueArray* m_sink = nullptr;
  uint64_t m_refused = 0;
};
