/*
 * Turns reports about the bound datagram into sums in its meter accumulator or into records on its
 * list. Counter and flow updates pass through small helpers that settle the key's length and hash
 * word, then through Accumulate or AccumulateAny, which check them and call the accumulator. Other
 * reports are stamped with the datagram's time by Now, built by a NewPMS function and given to
 * Append, which passes ownership to the datagram's list. Front-end messages go to the sink instead
 * and need no datagram. SetDatagram must come before the datagram's reports: with none bound they
 * leave nothing behind, yet still answer KOVA_S_OK.
 */
#include "engine/pipeline/LocalStatsEngine.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/FlowKeys.h"
#include "common/KeyTexts.h"
#include "common/VeltLogger.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/pluginhost/Datagram.h"
#include "sdk/VeltorHash.h"

// AddFlowEdges pairs this group with both addresses of a flow key, ipa and ipz.
const IID CLocalStatsEngine::kHostsGroup = {0x4CD742B1, 0xC1CA, 0x4708, {0xBE, 0x78, 0x0F, 0xCA, 0x2E, 0xB0, 0x1A, 0x86}};
// AddFlowEdges pairs this group with portz alone; porta gets no edge.
const IID CLocalStatsEngine::kAppsGroup = {0xC51B48D4, 0x7876, 0x479E, {0xB0, 0xD9, 0xBD, 0x9E, 0xFF, 0x03, 0xCE, 0x2E}};

namespace {

// The one code SetDisposition acts on; other codes leave the datagram's flags as they are.
constexpr int kDispositionStore = 3;
// The most characters of a caller's alert text that reach a record; a narrower record field cuts
// the text further.
constexpr int kAlertTextMax = 15;
// Datagram flags of a packet kept whole in the packet store without the storage rules.
constexpr int kFlagsStoreWhole = 0x402;
constexpr int kFlagsStoreByRule = 0x1;
constexpr uint64_t kRefusalLogEvery = 10000;

// Copies at most `max` characters and always ends the field with a zero when it copies. The scan
// stops at `max`, so a longer or unterminated text is not read beyond it. With width 8, max 15 and
// a text of 20 characters, strnlen gives 15, the minimum is 7, and the zero lands in field[7]. A
// null text leaves the field untouched. The width must be at least 1, since width - 1 is unsigned.
void CopyField(char* field, size_t width, const char* text, size_t max) {
  if (text == nullptr) return;
  const size_t n = std::min({strnlen(text, max), max, width - 1});
  std::memcpy(field, text, n);
  field[n] = '\0';
}

}  // namespace

// The supply may be null: the name is then empty, NewDatagram does nothing and QueryInterface
// answers no interface. The name is copied once here, so a later change of the supply's name does
// not show in logs or in GetInstanceID.
CLocalStatsEngine::CLocalStatsEngine(IDatagramSupply* supply, CPMSQueueArray* sink)
    : m_supply(supply), m_name(supply ? supply->Name() : std::string()), m_sink(sink) {}

CLocalStatsEngine::CLocalStatsEngine(CXDatagram* datagram, const char* name) : m_datagram(datagram), m_name(name) {}

CLocalStatsEngine::CLocalStatsEngine() = default;

// Points into the bound datagram itself, so the pointer does not follow a later SetDatagram or
// NewDatagram. Ask again after each rebinding.
const uint64_t* CLocalStatsEngine::GetTimestampRef() const { return m_datagram ? &m_datagram->m_seconds : nullptr; }

// Guards the operations that put the meter into a record or a flow counter. The accumulate path
// does not call it, because there a bad meter shows up as a short count from the accumulator.
bool CLocalStatsEngine::MeterInRange(int meter, const char* what) {
  if (meter >= 0 && meter < CMeterAccumulator::kMeters) return true;
  Refuse(what);
  return false;
}

void CLocalStatsEngine::Refuse(const char* what) {
  // The old count is tested and the new one printed: the first refusal logs 1, the next line comes
  // at 10001. This keeps a plug-in that errs on every packet from flooding the log.
  if (m_refused++ % kRefusalLogEvery == 0)
    VELTLOG(WARN) << "[LSE] " << m_name << " refused " << what << " (refused so far: " << m_refused << ")";
}

// Time here is the datagram's own time, not the system clock, so records keep the time of the
// traffic they describe. Without a datagram it is zero.
timeval CLocalStatsEngine::Now() const {
  if (m_datagram == nullptr) return timeval{0, 0};
  return timeval{static_cast<time_t>(m_datagram->m_seconds), static_cast<suseconds_t>(m_datagram->m_microseconds)};
}

long CLocalStatsEngine::WireLength() const { return m_datagram ? static_cast<long>(m_datagram->m_wireLength) : 0; }

// Compares the key texts, not the pointers, so a caller may pass its own copy of the key. Flow
// operations that name another flow, or come when no flow is bound, fail this test and are
// ignored.
bool CLocalStatsEngine::InFlow(const char* flowKey) const {
  return m_flow != nullptr && flowKey != nullptr && std::strcmp(m_flow->FlowKey(), flowKey) == 0;
}

// Takes whole seconds and the remaining milliseconds off separately, then borrows a second if
// needed. From 100 s 200000 us, 1500 ms gives 99 s and -300000 us, which becomes 98 s 700000 us.
// One borrow is enough, as at most 999000 us are taken off.
timeval CLocalStatsEngine::WindowStart(unsigned int milliseconds) const {
  timeval t = Now();
  t.tv_sec -= static_cast<time_t>(milliseconds / 1000);
  t.tv_usec -= static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  if (t.tv_usec < 0) {
    t.tv_usec += 1000000;
    t.tv_sec -= 1;
  }
  return t;
}

// Takes ownership of the record in every case: it ends up on the datagram's list or is freed here.
// The caller must not touch or free it afterwards.
long CLocalStatsEngine::AppendRecord(PMS_BASE* record) {
  if (record == nullptr) return KOVA_S_OK;
  if (m_datagram == nullptr) {
    FreePMS(record);
    return KOVA_S_OK;
  }
  // Most datagrams carry no record: their list takes memory only with the first one.
  CXDatagram::RecordList& records = m_datagram->Records();
  // A capacity of zero marks a list that has not been used yet. Reserving 32 places at once saves
  // the repeated growth of the first few appends.
  if (records.capacity() == 0) records.reserve(32);
  records.push_back(record);
  return KOVA_S_OK;
}

// The usual end of the record operations: a builder's result goes in unchecked, and a null is
// counted as a refusal here. AppendRecord, by contrast, lets a null pass uncounted.
long CLocalStatsEngine::Append(PMS_BASE* record) {
  // A builder makes no record only for want of memory or room, which it has logged.
  if (record == nullptr) {
    ++m_refused;
    return KOVA_S_OK;
  }
  return AppendRecord(record);
}

// Accepts a null record, so PostMessageFrontend can pass a builder's result straight in. The
// record is handed over even when the answer is false.
bool CLocalStatsEngine::PostToSink(PMS_BASE* record) {
  if (record == nullptr) return false;
  if (m_sink == nullptr) {
    FreePMS(record);
    return false;
  }
  return m_sink->Broadcast(record);
}

// Clears `out` before testing the id, so a caller that ignores the return code finds null and not
// a stale pointer.
long CLocalStatsEngine::QueryInterface(const IID& iid, void** out) {
  if (out == nullptr) return KOVA_E_NOTIMPL;
  *out = nullptr;
  // The one interface it answers: the wait of a slab's engine for its earlier slabs' broadcasts.
  if (std::memcmp(&iid, &IID_IVeltorEarlierBroadcasts, sizeof iid) != 0 || m_supply == nullptr ||
      !m_supply->CanAwaitEarlierBroadcasts())
    return KOVA_E_NOTIMPL;
  // Set before the pointer is given out, because AwaitEarlierBroadcasts calls through it without a
  // test. The object is a member of this engine and is not reference counted, so the pointer must
  // not outlive the engine.
  m_earlier.supply = m_supply;
  *out = static_cast<IVeltorEarlierBroadcasts*>(&m_earlier);
  return KOVA_S_OK;
}

// ---- Accumulated meters -----------------------------------------------------------------------------------

template <int Count, bool SameValue>
inline long CLocalStatsEngine::Accumulate(const IID& group, uint32_t hashWord, const char* key, long length,
                                          const int* meters, const long* values) {
  // Tested before the arguments, so a bad update with nothing bound is dropped without being
  // counted as refused.
  if (m_datagram == nullptr) [[unlikely]]
    return KOVA_S_OK;
  // A length of zero is allowed, a null key is not. The length must be checked while still signed:
  // cast to size_t, -1 would become a huge length.
  if (key == nullptr || length < 0 || length > CMeterAccumulator::kKeyBytes || !meters) [[unlikely]] {
    Refuse("a counter update with a bad key or meter list");
    return KOVA_S_OK;
  }
  // The values are handed on by casting long pointers to int64_t pointers, which needs both types
  // to have the same size.
  static_assert(sizeof(long) == sizeof(int64_t));
  CMeterAccumulator& acc = m_datagram->Meters();
  // Read before the update and again after it. If fewer than Count meters were taken and this
  // number did not move, the cause was a bad meter or lack of room; if it moved, the group is
  // simply not run.
  const uint32_t inactive = acc.Inactive();
  const int taken = acc.AccumulateFixed<Count, SameValue>(group, hashWord, key, static_cast<size_t>(length), meters,
                                                          reinterpret_cast<const int64_t*>(values));
  // A group the context does not run is not metered by design: no refusal.
  if (taken != Count && acc.Inactive() == inactive) [[unlikely]]
    RefuseUpdate(group);
  return KOVA_S_OK;
}

// The form for a count known only at run time. A count of zero may come with a null meter list; a
// negative count is refused. The checks must stay in step with those of Accumulate, so that an
// update is treated alike whatever its number of meters.
long CLocalStatsEngine::AccumulateAny(const IID& group, uint32_t hashWord, const char* key, long length, int count,
                                      const int* meters, const long* values) {
  if (m_datagram == nullptr) return KOVA_S_OK;
  if (key == nullptr || length < 0 || length > CMeterAccumulator::kKeyBytes || count < 0 || (count > 0 && !meters)) {
    Refuse("a counter update with a bad key or meter list");
    return KOVA_S_OK;
  }
  CMeterAccumulator& acc = m_datagram->Meters();
  const uint32_t inactive = acc.Inactive();
  const int taken = acc.AccumulateMany(group, hashWord, key, static_cast<size_t>(length), count, meters,
                                       reinterpret_cast<const int64_t*>(values), false);
  if (taken != count && acc.Inactive() == inactive) RefuseUpdate(group);
  return KOVA_S_OK;
}

void CLocalStatsEngine::RefuseUpdate(const IID& group) {
  // The same test that Refuse makes, done first so that the message string is built only when it
  // will be logged. In the other cases counting is all that is left to do.
  if (m_refused % kRefusalLogEvery == 0) {
    const std::string what = "a counter update of group " + GUIDToString(group) +
                             " (meter out of range, or no room for the key in the datagram)";
    Refuse(what.c_str());
  } else {
    ++m_refused;
  }
}

template <int Count, bool SameValue>
inline long CLocalStatsEngine::AccumulateText(const IID& group, const char* key, const int* meters,
                                              const long* values) {
  // A null key goes on with length 0 so that Accumulate makes the refusal, or drops the update
  // when no datagram is bound. Hashing is skipped because there is nothing to read.
  if (key == nullptr) return Accumulate<Count, SameValue>(group, 0, key, 0, meters, values);
  // The scan is bounded, so an unterminated text is read for at most 125 bytes. A text of 124
  // characters is accepted; one of 125 or more is ignored without being counted or logged.
  const size_t length = strnlen(key, kMaxTextKey);
  if (length >= kMaxTextKey) return KOVA_S_OK;  // over-long text keys are ignored, as callers expect
  return Accumulate<Count, SameValue>(group, veltor::KeyHashWord(key, length), key, static_cast<long>(length), meters,
                                      values);
}

template <int Count, bool SameValue>
inline long CLocalStatsEngine::AccumulateFlow(const IID& group, const char* flowKey, const int* meters,
                                              const long* values) {
  // The length comes from the form of the key, not from its terminator. The strnlen test then
  // makes sure the text really has that many characters before they are hashed; characters beyond
  // that length are not part of the key.
  const size_t length = flowKey ? SessKeyLength(flowKey) : 0;
  if (length == 0 || strnlen(flowKey, length) < length) [[unlikely]] {
    Refuse("a flow update whose key has no known form");
    return KOVA_S_OK;
  }
  return Accumulate<Count, SameValue>(group, veltor::KeyHashWord(flowKey, length), flowKey, static_cast<long>(length),
                                      meters, values);
}

template <int Count, bool SameValue>
inline long CLocalStatsEngine::AccumulateHashed(const IID& group, uint32_t hashWord, const char* key,
                                                const int* meters, const long* values) {
  // The caller's word tells the key's length; a text shorter than that would be read past its end.
  const size_t length = hashWord & 0xFFu;
  if (key == nullptr || strnlen(key, length) < length) [[unlikely]] {
    Refuse("a hashed counter update whose key is shorter than its hash word says");
    return KOVA_S_OK;
  }
  return Accumulate<Count, SameValue>(group, hashWord, key, static_cast<long>(length), meters, values);
}

long CLocalStatsEngine::UpdateCounter(const IID& group, const char* key, int meter, long value) {
  return AccumulateText<1, true>(group, key, &meter, &value);
}

long CLocalStatsEngine::UpdateCounterWithLen(const IID& group, int keyLength, const char* key, int meter, long value) {
  // Zero stands in for the hash when the key is null or the length negative. It is never used as a
  // hash, since Accumulate turns such updates away. The other operations with an explicit length
  // do the same.
  const uint32_t word = key && keyLength >= 0 ? veltor::KeyHashWord(key, static_cast<size_t>(keyLength)) : 0;
  return Accumulate<1, true>(group, word, key, keyLength, &meter, &value);
}

long CLocalStatsEngine::UpdateCounter2(const IID& group, int keyLength, const char* key, int meter1, long value1,
                                       int meter2, long value2) {
  const int meters[] = {meter1, meter2};
  const long values[] = {value1, value2};
  const uint32_t word = key && keyLength >= 0 ? veltor::KeyHashWord(key, static_cast<size_t>(keyLength)) : 0;
  return Accumulate<2, false>(group, word, key, keyLength, meters, values);
}

long CLocalStatsEngine::UpdateCounter3(const IID& group, int keyLength, const char* key, int meter1, long value1,
                                       int meter2, long value2, int meter3, long value3) {
  const int meters[] = {meter1, meter2, meter3};
  const long values[] = {value1, value2, value3};
  const uint32_t word = key && keyLength >= 0 ? veltor::KeyHashWord(key, static_cast<size_t>(keyLength)) : 0;
  return Accumulate<3, false>(group, word, key, keyLength, meters, values);
}

long CLocalStatsEngine::UpdateCounterN(const IID& group, int keyLength, const char* key, int count, const int* meters,
                                       const long* values) {
  // Checked here because the accumulate functions test the meter list but not the values. A
  // negative count skips this test and is refused in AccumulateAny.
  if (count > 0 && values == nullptr) {
    Refuse("a counter update without values");
    return KOVA_S_OK;
  }
  const uint32_t word = key && keyLength >= 0 ? veltor::KeyHashWord(key, static_cast<size_t>(keyLength)) : 0;
  // The counts meters use (a host's four meters above all) take the unrolled path.
  switch (count) {
    case 1:
      return Accumulate<1, false>(group, word, key, keyLength, meters, values);
    case 2:
      return Accumulate<2, false>(group, word, key, keyLength, meters, values);
    case 3:
      return Accumulate<3, false>(group, word, key, keyLength, meters, values);
    case 4:
      return Accumulate<4, false>(group, word, key, keyLength, meters, values);
    default:
      // Handles zero, negative counts and five or more meters.
      return AccumulateAny(group, word, key, keyLength, count, meters, values);
  }
}

long CLocalStatsEngine::UpdateCounterHashed(const IID& group, unsigned int hashWord, const char* key, int meter,
                                            long value) {
  return AccumulateHashed<1, true>(group, hashWord, key, &meter, &value);
}

long CLocalStatsEngine::UpdateCounterHashed2(const IID& group, unsigned int hashWord, const char* key, int meter1,
                                             long value1, int meter2, long value2) {
  const int meters[] = {meter1, meter2};
  const long values[] = {value1, value2};
  return AccumulateHashed<2, false>(group, hashWord, key, meters, values);
}

long CLocalStatsEngine::UpdateCounterBytes(const IID& group, const char* key, int meter) {
  // The value is the wire length of the bound datagram. Without one it is 0, and the update is
  // dropped further down anyway.
  const long value = WireLength();
  return AccumulateText<1, true>(group, key, &meter, &value);
}

long CLocalStatsEngine::UpdateCounterOne(const IID& group, int keyLength, const char* key, int meter) {
  return UpdateCounterWithLen(group, keyLength, key, meter, WireLength());
}

long CLocalStatsEngine::UpdateCounterBin(const IID& group, int keyLength, const unsigned char* key, int meter1,
                                         int meter2) {
  const int meters[] = {meter1, meter2};
  const long value = WireLength();
  const auto* text = reinterpret_cast<const char*>(key);
  const uint32_t word = key && keyLength >= 0 ? veltor::KeyHashWord(key, static_cast<size_t>(keyLength)) : 0;
  // One value serves both meters, so the address of a single long is passed; SameValue must be
  // true here, or a second value would be read past it.
  return Accumulate<2, true>(group, word, text, keyLength, meters, &value);
}

long CLocalStatsEngine::UpdateCounterBin2(const IID& group, int keyLength, const unsigned char* key, int meter1,
                                          int meter2, int meter3) {
  const int meters[] = {meter1, meter2, meter3};
  const long value = WireLength();
  const auto* text = reinterpret_cast<const char*>(key);
  const uint32_t word = key && keyLength >= 0 ? veltor::KeyHashWord(key, static_cast<size_t>(keyLength)) : 0;
  return Accumulate<3, true>(group, word, text, keyLength, meters, &value);
}

long CLocalStatsEngine::UpdateCounterBytesHashed(const IID& group, unsigned int hashWord, const char* key, int meter) {
  const long value = WireLength();
  return AccumulateHashed<1, true>(group, hashWord, key, &meter, &value);
}

long CLocalStatsEngine::UpdateFlow(const IID& group, const char* flowKey, int meter, long value) {
  return AccumulateFlow<1, true>(group, flowKey, &meter, &value);
}

long CLocalStatsEngine::UpdateFlowBytes(const IID& group, const char* flowKey, int byteMeter, int packetMeter) {
  const int meters[] = {byteMeter, packetMeter};
  // Adds the datagram's length to the byte meter and one to the packet meter: a datagram of 1500
  // bytes on the wire adds 1500 and 1.
  const long values[] = {WireLength(), 1};
  return AccumulateFlow<2, false>(group, flowKey, meters, values);
}

long CLocalStatsEngine::UpdateFlow2(const IID& group, const char* flowKey, int meter1, long value1, int meter2,
                                    long value2) {
  const int meters[] = {meter1, meter2};
  const long values[] = {value1, value2};
  return AccumulateFlow<2, false>(group, flowKey, meters, values);
}

// ---- Records ----------------------------------------------------------------------------------------------

long CLocalStatsEngine::UpdateKeyInfo(const IID& group, const char* key, const char* label, const char* description) {
  if (m_datagram == nullptr) return KOVA_S_OK;
  const timeval t = Now();
  return Append(NewPMS_CGUKY(&t, &group, key, label, description));
}

long CLocalStatsEngine::SetFlowDurationTV(const IID& group, const char* flowKey, const timeval* first,
                                          const timeval* last) {
  if (m_datagram == nullptr) return KOVA_S_OK;
  const timeval t = Now();
  return Append(NewPMS_SESSION_DURATION_UPDATE(&group, flowKey, &t, first, last));
}

// Builds the window from the datagram's time backwards: at 100 s, 2000 ms gives a flow from 98 s
// to 100 s.
long CLocalStatsEngine::SetFlowDuration(const IID& group, const char* flowKey, unsigned int milliseconds) {
  const timeval first = WindowStart(milliseconds);
  const timeval last = Now();
  return SetFlowDurationTV(group, flowKey, &first, &last);
}

long CLocalStatsEngine::UpdateFlowDuration(const IID& group, const char* flowKey, int meter, long value,
                                           const timeval* first, const timeval* last) {
  if (m_datagram == nullptr) return KOVA_S_OK;
  // The meter goes into a record here, not through the accumulator, so its range has to be checked
  // before the builder is called.
  if (!MeterInRange(meter, "a flow duration update with a meter out of range")) return KOVA_S_OK;
  const timeval t = Now();
  return Append(NewPMS_SGU_DUR(&group, flowKey, meter, &t, static_cast<uint64_t>(value), first, last));
}

long CLocalStatsEngine::UpdateFlowDurationMS(const IID& group, const char* flowKey, int meter, long value,
                                             unsigned int milliseconds) {
  const timeval first = WindowStart(milliseconds);
  const timeval last = Now();
  return UpdateFlowDuration(group, flowKey, meter, value, &first, &last);
}

long CLocalStatsEngine::TerminateFlow(const IID& group, const char* flowKey) {
  if (m_datagram == nullptr) return KOVA_S_OK;
  const timeval t = Now();
  return Append(NewPMS_SGTRM(&group, flowKey, &t));
}

long CLocalStatsEngine::SetFlowState(const IID& group, const char* flowKey, int state) {
  if (m_datagram == nullptr) return KOVA_S_OK;
  const timeval t = Now();
  Append(NewPMS_SGSTATE(&group, &t, flowKey, static_cast<uint32_t>(state)));
  // The generator stage looks for flow-state records only in datagrams flagged so.
  m_datagram->SetFlags(static_cast<int>(kFlagFlowState));
  return KOVA_S_OK;
}

long CLocalStatsEngine::GetDatagramMark(int* mark) {
  // Without a datagram the mark is 0, which a caller cannot tell from a real mark of 0.
  if (mark) *mark = m_datagram ? static_cast<int>(m_datagram->Mark()) : 0;
  return KOVA_S_OK;
}

long CLocalStatsEngine::AddResourceForFlow(const IID& group, const char* resource, const char* label) {
  if (m_datagram == nullptr) return KOVA_S_OK;
  char key[128] = {0};
  // The key is taken from the datagram, since the caller gives none. A datagram without a flow key
  // gets no record, and this does not count as a refusal.
  if (m_datagram->GetFlowKey(key, sizeof key) != KOVA_S_OK || key[0] == '\0') return KOVA_S_OK;
  const timeval t = Now();
  return Append(NewPMS_RGUPD(&group, &t, key, resource, label));
}

long CLocalStatsEngine::AddAlertBL(const IID& group, const char* flowKey, const char* source, int priority,
                                   const char* message) {
  if (m_datagram == nullptr) return KOVA_S_OK;
  const timeval t = Now();
  return Append(NewPMS_ALERT_UPDATE_BL(&t, &group, priority, flowKey, source, message));
}

long CLocalStatsEngine::GetCurrentTime(long* seconds) {
  if (seconds) *seconds = m_datagram ? static_cast<long>(m_datagram->m_seconds) : 0;
  return KOVA_S_OK;
}

long CLocalStatsEngine::NewDatagram() {
  if (m_supply == nullptr) return KOVA_S_OK;
  CXDatagram* fresh = m_supply->NewDatagram();
  // The old datagram stays bound when the slab is full, so later reports still land there. The
  // return code is the same either way; only the refusal count and the log tell.
  if (fresh == nullptr) {
    Refuse("a new datagram (the slab is full)");
    return KOVA_S_OK;
  }
  // The new datagram takes over the time of the old one before the switch, so records made on it
  // carry the same time.
  if (m_datagram) fresh->SetTimestamp(static_cast<unsigned int>(m_datagram->m_seconds),
                                      static_cast<unsigned int>(m_datagram->m_microseconds));
  m_datagram = fresh;
  return KOVA_S_OK;
}

long CLocalStatsEngine::AddFlowProcCounter(const IID&, const char* flowKey, const IID& counterGroup, const char* key,
                                           int meter, int direction) {
  // The first argument is ignored: the flow is identified by its key alone, which must be that of
  // the bound flow.
  if (!InFlow(flowKey) || key == nullptr) return KOVA_S_OK;
  const size_t length = strnlen(key, kMaxFlowProcKey);
  // Keys of up to 63 characters pass. A longer one is logged each time it occurs and does not
  // enter the refusal count.
  if (length >= static_cast<size_t>(kMaxFlowProcKey)) {
    VELTLOG(WARN) << "Ignoring AddFlowProcCounter key too big max=64, val=" << strlen(key) << ", k=" << key
                  << ",f=" << flowKey;
    return KOVA_S_OK;
  }
  if (!MeterInRange(meter, "a flow counter with a meter out of range")) return KOVA_S_OK;
  // A value past the flow's bound of counters still counts, once, with the packet that named it.
  if (!m_flow->AttachFlowProcCounter(key, direction, counterGroup, meter)) UpdateCounterBytes(counterGroup, key, meter);
  return KOVA_S_OK;
}

long CLocalStatsEngine::ResetFlowCounter(const IID&, const IID& counterGroup, const char* key) {
  // The text argument is matched against the bound flow's key; which counter goes is decided by
  // the counter group.
  if (InFlow(key)) m_flow->DetachFlowProc(counterGroup);
  return KOVA_S_OK;
}

long CLocalStatsEngine::AddFlowRecord(const char* flowKey, unsigned long bytesAZ, unsigned long bytesZA,
                                      unsigned long packetsAZ, unsigned long packetsZA) {
  if (m_datagram == nullptr) return KOVA_S_OK;
  const timeval t = Now();
  return Append(NewPMS_NEW_FLOWREC(&t, flowKey, bytesAZ, bytesZA, packetsAZ, packetsZA));
}

long CLocalStatsEngine::AddAlert(const IID& group, const char* flowKey, const char* alertKey,
                                 const char* classification, int priority, const char* tactic, const char* technique,
                                 const char* subTechnique, bool mitre) {
  if (m_datagram == nullptr) return KOVA_S_OK;
  PMS_ALERT_UPDATE* rec = NewPMS_ALERT_UPDATE();
  // The builder's failure is routed through Append so that it is counted like those of the other
  // records.
  if (rec == nullptr) return Append(nullptr);
  const timeval t = Now();
  rec->head.tv = CVeltTime(t);
  rec->alert_time = CVeltTime(t);
  rec->group = group;
  CSessKeyParser parts;
  // The record holds addresses and ports as separate fields, so the flow key is taken apart first.
  // A null key skips the parsing.
  if (flowKey) parts.Parse(flowKey);
  CopyField(rec->src_addr, sizeof rec->src_addr, parts.ipa, sizeof rec->src_addr);
  CopyField(rec->dst_addr, sizeof rec->dst_addr, parts.ipz, sizeof rec->dst_addr);
  CopyField(rec->src_port, sizeof rec->src_port, parts.porta, sizeof rec->src_port);
  CopyField(rec->dst_port, sizeof rec->dst_port, parts.portz, sizeof rec->dst_port);
  CopyField(rec->sig_id, sizeof rec->sig_id, alertKey, kAlertTextMax);
  CopyField(rec->classification, sizeof rec->classification, classification, kAlertTextMax);
  rec->priority = priority;
  // Only AddAlertEx sets this. For AddAlertFull the three fields stay as the builder left them.
  if (mitre) {
    CopyField(rec->mitre_tactic, sizeof rec->mitre_tactic, tactic, kAlertTextMax);
    CopyField(rec->mitre_technique, sizeof rec->mitre_technique, technique, kAlertTextMax);
    CopyField(rec->mitre_subtechnique, sizeof rec->mitre_subtechnique, subTechnique, kAlertTextMax);
  }
  return Append(&rec->head);
}

long CLocalStatsEngine::AddAlertFull(const IID& group, const char* flowKey, const char* alertKey,
                                     const char* classification, int priority, const char*) {
  return AddAlert(group, flowKey, alertKey, classification, priority, nullptr, nullptr, nullptr, false);
}

long CLocalStatsEngine::AddAlertEx(const IID& group, const char* flowKey, const char* alertKey,
                                   const char* classification, int priority, const char* tactic,
                                   const char* technique, const char* subTechnique) {
  return AddAlert(group, flowKey, alertKey, classification, priority, tactic, technique, subTechnique, true);
}

long CLocalStatsEngine::TagFlow(const IID& group, const char* flowKey, const char* tag) {
  if (m_datagram == nullptr) return KOVA_S_OK;
  const timeval t = Now();
  return Append(NewPMS_SAUXK(&group, &t, flowKey, 2, tag));
}

long CLocalStatsEngine::AddFTSDocument(const IID& group, const char* first, const char* second) {
  if (m_datagram == nullptr) return KOVA_S_OK;
  char key[128] = {0};
  if (m_datagram->GetFlowKey(key, sizeof key) != KOVA_S_OK || key[0] == '\0') return KOVA_S_OK;
  const timeval t = Now();
  return Append(NewPMS_FTS_UPDATE(&group, &t, key, first, second));
}

// Makes a record for each call instead of adding to the accumulator, so repeated updates of one
// key stay separate records on the list.
long CLocalStatsEngine::UpdateCounterRaw(const IID& group, const char* key, int meter, long value) {
  if (m_datagram == nullptr) return KOVA_S_OK;
  if (!MeterInRange(meter, "a raw counter update with a meter out of range")) return KOVA_S_OK;
  const timeval t = Now();
  return Append(NewPMS_CGU(&group, key, meter, &t, static_cast<uint64_t>(value)));
}

long CLocalStatsEngine::PostMessageBackend(const IID& id, int, const void* data, unsigned long length) {
  if (m_datagram == nullptr) return KOVA_S_OK;
  // The record takes a 32-bit length, so a larger one is refused rather than cut by the cast
  // below. An empty message may have a null pointer.
  if ((length > 0 && data == nullptr) || length > std::numeric_limits<uint32_t>::max()) {
    Refuse("a back-end message with a bad payload");
    return KOVA_S_OK;
  }
  const timeval t = Now();
  return Append(NewPMS_CUSTOM_STATE_UPDATE(&id, &t, static_cast<uint32_t>(length), data));
}

long CLocalStatsEngine::UpdateFlowMX(const IID& group, const char* flowKey, int meter) {
  if (m_datagram == nullptr) return KOVA_S_OK;
  const size_t length = flowKey ? SessKeyLength(flowKey) : 0;
  // The meter must be in range before it is used as an index and as a shift count below.
  if (meter < 0 || meter >= CMeterAccumulator::kMeters || length == 0 || strnlen(flowKey, length) < length) {
    Refuse("a multiplexed flow update with a bad meter or key");
    return KOVA_S_OK;
  }
  const timeval t = Now();
  PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX* rec = NewPMS_CGUMX_Values(&group, &t, flowKey, length);
  if (rec == nullptr) return Append(nullptr);
  rec->head.msgtype = PM_SESSION_GROUP_UPDATE_STAT_MULTIPLEX;
  // The slot and its mask bit go together: meter 3 fills values[3] and sets bit 0x8 in the mask.
  rec->values[meter] = WireLength();
  rec->meter_mask |= 1u << meter;
  SetPMSKeyHash(rec);
  return Append(&rec->head);
}

long CLocalStatsEngine::SetDisposition(int code) {
  if (m_datagram == nullptr || code != kDispositionStore) return KOVA_S_OK;
  // Swaps storage by rule for storage whole: the 0x1 bit is cleared and the bits of 0x402 are set.
  // The two sets of bits do not overlap.
  m_datagram->ClearFlags(kFlagsStoreByRule);
  m_datagram->SetFlags(kFlagsStoreWhole);
  return KOVA_S_OK;
}

long CLocalStatsEngine::GetEngineIndex(int* index) {
  if (index) *index = m_engineIndex;
  return KOVA_S_OK;
}

long CLocalStatsEngine::UpdateFlowRaw(const IID& group, const char* flowKey, int meter, long value) {
  if (m_datagram == nullptr) return KOVA_S_OK;
  if (!MeterInRange(meter, "a raw flow update with a meter out of range")) return KOVA_S_OK;
  const timeval t = Now();
  PMS_BASE* rec = NewPMS_CGU(&group, flowKey, meter, &t, static_cast<uint64_t>(value));
  // The record is built as a counter update and then relabelled as a flow update. A null result
  // must not be touched; Append counts it.
  if (rec) rec->msgtype = PM_SESSION_GROUP_UPDATE_STAT;
  return Append(rec);
}

long CLocalStatsEngine::DisableReassembly(const char* flowKey) {
  if (InFlow(flowKey)) m_flow->DisableReassembly();
  return KOVA_S_OK;
}

long CLocalStatsEngine::InFlowContext(bool* inFlow) {
  // Tells whether a flow is bound at all; unlike the flow operations it compares no key.
  if (inFlow) *inFlow = m_flow != nullptr;
  return KOVA_S_OK;
}

long CLocalStatsEngine::PostMessageFrontend(const IID& channel, const IID& message, int length, const void* data) {
  // A negative length has to be caught before the cast to uint32_t below, which would turn it into
  // a very large one.
  if (length < 0 || (length > 0 && data == nullptr)) {
    Refuse("a front-end message with a bad payload");
    return KOVA_S_OK;
  }
  // Lost without a trace when the front end is held or a queue is full, as the queues promise.
  PostToSink(NewPMS_BCAST(&channel, &message, static_cast<uint32_t>(length), data));
  return KOVA_S_OK;
}

long CLocalStatsEngine::AddResource(const IID& group, const char* key, const char* resource, const char* label) {
  if (m_datagram == nullptr) return KOVA_S_OK;
  const timeval t = Now();
  return Append(NewPMS_RGUPD(&group, &t, key, resource, label));
}

long CLocalStatsEngine::AddAlertTCA(const IID& group, int id, const char* name, const char* message) {
  if (m_datagram == nullptr) return KOVA_S_OK;
  const timeval t = Now();
  return Append(NewPMS_AL_TCA(&t, &group, id, 1, name, message));
}

long CLocalStatsEngine::GetInstanceID(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return KOVA_S_OK;
  // Leaves room for the terminator and cuts a longer name: with size 5, "abcdefg" becomes "abcd".
  // A size of 1 gives an empty text.
  const size_t n = std::min(m_name.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, m_name.data(), n);
  buffer[n] = '\0';
  return KOVA_S_OK;
}

long CLocalStatsEngine::AddEdge(const IID& group, const char* key, const IID& otherGroup, const char* otherKey) {
  if (m_datagram == nullptr) return KOVA_S_OK;
  const timeval t = Now();
  return Append(NewPMS_EDGE1(&t, &group, key, &otherGroup, otherKey));
}

// Links the vertex with both addresses and with portz, once in each direction, so up to six
// records are appended. Each AddEdge checks for a datagram itself.
long CLocalStatsEngine::AddFlowEdges(const char* flowKey, const IID& vertexGroup, const char* vertexKey) {
  if (flowKey == nullptr) return KOVA_S_OK;
  CSessKeyParser parts;
  parts.Parse(flowKey);
  AddEdge(kHostsGroup, parts.ipa, vertexGroup, vertexKey);
  AddEdge(kHostsGroup, parts.ipz, vertexGroup, vertexKey);
  AddEdge(kAppsGroup, parts.portz, vertexGroup, vertexKey);
  AddEdge(vertexGroup, vertexKey, kHostsGroup, parts.ipa);
  AddEdge(vertexGroup, vertexKey, kHostsGroup, parts.ipz);
  AddEdge(vertexGroup, vertexKey, kAppsGroup, parts.portz);
  return KOVA_S_OK;
}

long CLocalStatsEngine::SetKeyAttribute(const IID& group, const char* key, const char* attribute, const char* value) {
  if (m_datagram == nullptr) return KOVA_S_OK;
  const timeval t = Now();
  return Append(NewPMS_SETKEYATTR(&t, &group, key, attribute, value));
}

long CLocalStatsEngine::AddFlowAttribute(const char* flowKey, const char* attribute, const char* value) {
  // The value must be non-null because strlen reads it below; the length passed on leaves out the
  // terminator.
  if (m_datagram == nullptr || value == nullptr) return KOVA_S_OK;
  const timeval t = Now();
  return Append(NewPMS_NEW_FLOW_ATTRIBUTE(&t, flowKey, attribute, value, strlen(value)));
}

// An edge record has one direction, so a link that can be followed from both ends takes two.
long CLocalStatsEngine::AddEdgeBidirectional(const IID& group, const char* key, const IID& otherGroup,
                                             const char* otherKey) {
  AddEdge(group, key, otherGroup, otherKey);
  AddEdge(otherGroup, otherKey, group, key);
  return KOVA_S_OK;
}

long CLocalStatsEngine::AddFlowAuxKey(const IID& group, const char* flowKey, int meter, long value,
                                      const char* auxKey) {
  if (m_datagram == nullptr) return KOVA_S_OK;
  if (!MeterInRange(meter, "a flow auxiliary key with a meter out of range")) return KOVA_S_OK;
  const timeval t = Now();
  return Append(NewPMS_SGAXKY(&group, flowKey, meter, &t, static_cast<uint64_t>(value), auxKey));
}
