/*
 * Supplies a body for each stats operation, so a test double overrides just the calls its test
 * watches, as AccumulatingStatsEngine does with two counter updates. The object holds no state,
 * and no call depends on an earlier one. Apart from QueryInterface, methods leave their out
 * parameters unwritten, so calling code must check the status before it uses a result.
 */
#pragma once
// A stats engine whose every operation answers KOVA_E_NOTIMPL, the base of test stand-ins that implement a
// few. `Base` is IVeltorStatsEngine or an interface derived from it. Lent: AddRef and Release do nothing.

#include "sdk/VeltorEngine.h"

namespace veltor::test {

// If Base adds pure virtual methods of its own, the class derived from this one must define them
// or it stays abstract. The override on each method turns a changed signature in the interface
// into a compile error instead of a silently separate method.
template <class Base = IVeltorStatsEngine>
class StubStatsEngine : public Base {
 public:
  // The 0 returned here and by Release is no live count and does not mean that the object was
  // destroyed. Whoever created the object must keep it alive for as long as any code holds the
  // pointer.
  unsigned int AddRef() override { return 0; }
  unsigned int Release() override { return 0; }
  // Every IID is refused, so code under test has to be handed the interface pointer directly.
  // Clearing the result keeps a caller from going on with a stale pointer.
  long QueryInterface(const IID&, void** out) override {
    if (out) *out = nullptr;
    return KOVA_E_NOINTERFACE;
  }
  // The counter methods do not call one another. Overriding this one leaves UpdateCounterBytes,
  // UpdateCounterWithLen and the hashed forms refusing, so a double must override the very form
  // its code under test calls, or forward between them itself.
  long UpdateCounter(const IID&, const char*, int, long) override { return KOVA_E_NOTIMPL; }
  long UpdateCounterBytes(const IID&, const char*, int) override { return KOVA_E_NOTIMPL; }
  long UpdateCounterWithLen(const IID&, int, const char*, int, long) override { return KOVA_E_NOTIMPL; }
  long UpdateCounter2(const IID&, int, const char*, int, long, int, long) override { return KOVA_E_NOTIMPL; }
  long UpdateCounter3(const IID&, int, const char*, int, long, int, long, int, long) override { return KOVA_E_NOTIMPL; }
  // The count and the two arrays are never read, so a wrong count goes unnoticed with this stub.
  long UpdateCounterN(const IID&, int, const char*, int, const int*, const long*) override { return KOVA_E_NOTIMPL; }
  long UpdateCounterHashed(const IID&, unsigned int, const char*, int, long) override { return KOVA_E_NOTIMPL; }
  long UpdateCounterHashed2(const IID&, unsigned int, const char*, int, long, int, long) override { return KOVA_E_NOTIMPL; }
  long UpdateCounterOne(const IID&, int, const char*, int) override { return KOVA_E_NOTIMPL; }
  long UpdateCounterBin(const IID&, int, const unsigned char*, int, int) override { return KOVA_E_NOTIMPL; }
  long UpdateCounterBin2(const IID&, int, const unsigned char*, int, int, int) override { return KOVA_E_NOTIMPL; }
  long UpdateCounterBytesHashed(const IID&, unsigned int, const char*, int) override { return KOVA_E_NOTIMPL; }
  // The reserved slots refuse as well, unlike those of CTestSite, which answer KOVA_S_OK.
  long Reserved17() override { return KOVA_E_NOTIMPL; }
  long UpdateKeyInfo(const IID&, const char*, const char*, const char*) override { return KOVA_E_NOTIMPL; }
  // No flow comes into being here, so a later TerminateFlow or SetFlowState gets the same refusal
  // whatever was called before it.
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
  // The mark is left as it was; a caller that skips the status check reads its own old value. The
  // same holds for GetCurrentTime, GetEngineIndex and InFlowContext.
  long GetDatagramMark(int*) override { return KOVA_E_NOTIMPL; }
  long AddResourceForFlow(const IID&, const char*, const char*) override { return KOVA_E_NOTIMPL; }
  // Alerts can arrive through AddAlertBL, AddAlertFull, AddAlertTCA or AddAlertEx, and a double
  // that overrides one of them sees nothing of the others.
  long AddAlertBL(const IID&, const char*, const char*, int, const char*) override { return KOVA_E_NOTIMPL; }
  long GetCurrentTime(long*) override { return KOVA_E_NOTIMPL; }
  long NewDatagram() override { return KOVA_E_NOTIMPL; }
  long AddFlowProcCounter(const IID&, const char*, const IID&, const char*, int, int) override { return KOVA_E_NOTIMPL; }
  long ResetFlowCounter(const IID&, const IID&, const char*) override { return KOVA_E_NOTIMPL; }
  long AddFlowRecord(const char*, unsigned long, unsigned long, unsigned long, unsigned long) override { return KOVA_E_NOTIMPL; }
  long AddAlertFull(const IID&, const char*, const char*, const char*, int, const char*) override { return KOVA_E_NOTIMPL; }
  long TagFlow(const IID&, const char*, const char*) override { return KOVA_E_NOTIMPL; }
  long AddFTSDocument(const IID&, const char*, const char*) override { return KOVA_E_NOTIMPL; }
  long UpdateCounterRaw(const IID&, const char*, int, long) override { return KOVA_E_NOTIMPL; }
  // The payload is neither read nor kept, so it remains wholly the caller's.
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
  // The buffer gets no terminator, so it must not be read as text after this refusal.
  long GetInstanceID(char*, int) override { return KOVA_E_NOTIMPL; }
  long AddEdge(const IID&, const char*, const IID&, const char*) override { return KOVA_E_NOTIMPL; }
  long AddFlowEdges(const char*, const IID&, const char*) override { return KOVA_E_NOTIMPL; }
  long SetKeyAttribute(const IID&, const char*, const char*, const char*) override { return KOVA_E_NOTIMPL; }
  long AddFlowAttribute(const char*, const char*, const char*) override { return KOVA_E_NOTIMPL; }
  long AddEdgeBidirectional(const IID&, const char*, const IID&, const char*) override { return KOVA_E_NOTIMPL; }
  long AddFlowAuxKey(const IID&, const char*, int, long, const char*) override { return KOVA_E_NOTIMPL; }
  long AddAlertEx(const IID&, const char*, const char*, const char*, int, const char*, const char*, const char*) override { return KOVA_E_NOTIMPL; }
};

}  // namespace veltor::test
