#pragma once
// One flow of a session group: its key text (stored inline, sized to its form), the time window it was seen
// in, its meter values, its state flags, the flushes it survived and up to three small ordered sets of
// auxiliary keys (tags). Created and freed by the group on its meter-pipeline thread; trackers, live
// subscriptions, the half-NAT mapper and Lua monitors read it there or on the flush worker while the meter
// pipe waits.

#include <sys/time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "common/VeltTimeWindow.h"
#include "engine/metering/BucketChain.h"
#include "engine/metering/FlusherEnvelope.h"
#include "idl/flusher.pb.h"

// The meter types of a session group (ids 0 to 31) and its meter count.
using CMeterDefs = CBucketChainPolicy;

// Flag bits of a flow.
inline constexpr uint16_t kFlowCreated = 0x0001;
inline constexpr uint16_t kFlowSyn = 0x0002;
inline constexpr uint16_t kFlowSynAck = 0x0004;
inline constexpr uint16_t kFlowOpenedFromZ = 0x0010;
inline constexpr uint16_t kFlowOpenedFromA = 0x0020;
inline constexpr uint16_t kFlowFinA = 0x0040;
inline constexpr uint16_t kFlowRstA = 0x0080;
inline constexpr uint16_t kFlowTimedOut = 0x0100;
inline constexpr uint16_t kFlowTerminated = 0x0800;
inline constexpr uint16_t kFlowFinZ = 0x1000;
inline constexpr uint16_t kFlowRstZ = 0x2000;

class CXSessItem {
 public:
  static constexpr int kAuxSets = 3;
  static constexpr size_t kMaxAuxKeys = 8;
  static constexpr size_t kAuxKeysBuffer = 512;  // GetAuxKeys' buffer

  // A new flow for the key (read by its form tag, its form's length of characters copied), with a zeroed
  // value per meter of `defs` in the same allocation; null, with an ERROR line naming the tag and the key,
  // for a key that is no flow key. Freed only with Destroy.
  static CXSessItem* Create(const CMeterDefs& defs, const char* key);
  static void Destroy(CXSessItem* item);

  virtual ~CXSessItem();
  CXSessItem(const CXSessItem&) = delete;
  CXSessItem& operator=(const CXSessItem&) = delete;

  // Exactly the form's length of characters, NUL-terminated.
  virtual const char* Key() const = 0;
  size_t KeyLength() const { return m_keyLength; }

  // Accumulates the pairs by meter type (ids not below the meter count are skipped) and widens the window.
  // The window starts at the first time given, whatever it is: 0.000000 (1970's first instant, where an import
  // dates a packet that has no time of its own) is a time like any other.
  void Update(const CMeterDefs& defs, const int* meters, const long* values, size_t count, const timeval& t);
  void UpdateTimeWindow(const CVeltTime& first, const CVeltTime& last);

  // Adds a copy of the text to set `index` (0 to 2; another index logs an ERROR line); a set keeps at most 8
  // distinct keys and drops further ones silently.
  void SetAuxKey(int index, const char* text);
  // The keys of set `index` in order joined with "|" into `buffer` (kAuxKeysBuffer bytes, never passed; a
  // key that no longer fits is left out); empty for an absent or empty set or another index.
  const char* GetAuxKeys(char* buffer, int index) const;
  bool HasAuxKeySet(int index) const;
  // The first key of set `index`; only after HasAuxKeySet(index).
  const char* FirstAuxKey(int index) const;

  // Whether the key matches a live subscription's pattern: for a form C key and a 20-character pattern, its
  // router with the "_" behind it and either interface; otherwise a substring of the key.
  bool MatchKey(const char* pattern) const;
  // Whether the first key of set `index` holds the pattern; a form E key answers true for "[natip]" and
  // "[natport]".
  bool MatchAuxKey(const char* pattern, int index) const;

  // Meter i (0 when the flow has no values or the group fewer meters).
  int64_t Meter(int i) const { return (m_values != nullptr && i < m_meterCount) ? m_values[i] : 0; }
  bool HasBucket() const { return m_values != nullptr; }
  // Meters 0 and 1 summed: the volume the cutoff and the live rate read.
  int64_t Volume() const { return Meter(0) + Meter(1); }

  // Writes the flow as one IP_FLOW_FLUSH on the socket (a form E key under its form G key with its NAT
  // tags), written by `record` (an IP_FLOW_FLUSH writer). False when meters 0 and 1 sum to 0 and nothing was
  // sent. Throws what FLUSHER::Send throws.
  bool Flush(void* socket, const CMeterDefs& defs, const veltor::metering::CRecordWriter& record);

  CVeltTimeWindow window;
  uint8_t age = 0;
  uint16_t flags = 0;

 private:
  int8_t m_meterCount;  // beside the flags, so that the item stays within 64 bytes before its key
  uint8_t m_keyLength;
  bool m_timed = false;  // a time was given: the window's own empty test takes a start at 0.000000 for none

 public:
  CXSessItem* next = nullptr;  // toward the least recently updated end
  CXSessItem* prev = nullptr;

 protected:
  CXSessItem(const CMeterDefs& defs, int64_t* values, uint8_t keyLength);

 private:
  using AuxSet = std::set<std::string>;
  void AddNatTags();
  void Widen(const CVeltTime& t);

  int64_t* m_values;  // ValueSlots() values behind the key in the same block, or null without meters
  std::array<AuxSet, kAuxSets>* m_aux = nullptr;
};
