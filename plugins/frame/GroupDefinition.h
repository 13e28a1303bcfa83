#pragma once
// Counter-group and session-group definitions from a fixed table: a component lists
// CCounterGroupHostImpl<kTable> (or CSessionGroupHostImpl<kTable>) among its bases in place of the interface,
// and the getters answer the table's values. A value marked kNotImplemented answers KOVA_E_NOTIMPL and writes
// nothing, so the host keeps its preset.

#include <cstdint>

#include "plugins/frame/ComponentBase.h"

namespace veltor::plugins {

constexpr int64_t kNotImplemented = -1;

// Meter types of VARDEFS_T.
enum MeterType : uint32_t {
  COUNTER = 2,
  RATE_COUNTER = 4,
  GAUGE = 5,
  RUNNING_COUNTER = 8,
  AVERAGE = 9,
  DELTA_RATE_COUNTER = 10,
  MAXIMUM = 11,
  MINIMUM = 12,
};

struct GroupTable {
  IID guid;
  const char* name;
  const char* description;
  const char* tableName;  // traffic table of a counter group, session table of a session group
  bool enableTopN;
  int64_t topNCount;
  int64_t bucketSizeMS;
  int64_t trackHiWater;
  int64_t trackLoWater;
  const VARDEFS_T* meters;
  unsigned short meterCount;
  // Session groups only.
  uint32_t timeoutSecs = 0;
  bool enableTrafficMonitor = false;
  uint32_t handshakePackets = 0;
  uint32_t handshakeTimeoutSecs = 0;
  uint32_t activeTrackAgeLimit = 0;
  uint32_t volumeCutoffBytes = 0;
};

template <class V>
long PutOptional(V* out, int64_t value) {
  if (value == kNotImplemented) return KOVA_E_NOTIMPL;
  return PutValue(out, value);
}

template <class Host, const GroupTable& Table>
class CGroupHostImpl : public Host {
 public:
  long get_GUID(IID* guid) override { return PutValue(guid, Table.guid); }
  long get_Name(char** name) override { return PutText(name, Table.name); }
  long get_Description(char** description) override { return PutText(description, Table.description); }
  long get_EnableTopN(bool* enable) override { return PutValue(enable, Table.enableTopN); }
  long get_TopNCount(unsigned short* count) override { return PutOptional(count, Table.topNCount); }
  long get_BucketSizeMS(unsigned int* ms) override { return PutOptional(ms, Table.bucketSizeMS); }
  long get_TrackHiWater(unsigned int* mark) override { return PutOptional(mark, Table.trackHiWater); }
  long get_TrackLoWater(unsigned int* mark) override { return PutOptional(mark, Table.trackLoWater); }
  // The table is static and stays the component's; the interface's pointer is not const.
  long GetVariableDefs(unsigned short* count, VARDEFS_T** records) override {
    if (!count || !records) return KOVA_E_POINTER;
    *count = Table.meterCount;
    *records = const_cast<VARDEFS_T*>(Table.meters);
    return KOVA_S_OK;
  }
  long LoadInitialData(IVeltorContainer*) override { return KOVA_E_NOTIMPL; }
};

template <const GroupTable& Table>
class CCounterGroupHostImpl : public CGroupHostImpl<IVeltorCounterGroupHost, Table> {
 public:
  // A table without a traffic table name leaves the host's.
  long get_TrafTableName(char** name) override {
    if (!Table.tableName) return KOVA_E_NOTIMPL;
    return PutText(name, Table.tableName);
  }
};

template <const GroupTable& Table>
class CSessionGroupHostImpl : public CGroupHostImpl<IVeltorSessionGroupHost, Table> {
 public:
  long get_TimeoutSecs(unsigned int* seconds) override { return PutValue(seconds, Table.timeoutSecs); }
  long get_SessTableName(char** name) override { return PutText(name, Table.tableName); }
  long get_EnableTrafficMonitor(bool* enable) override { return PutValue(enable, Table.enableTrafficMonitor); }
  long get_HandshakePackets(unsigned int* packets) override { return PutValue(packets, Table.handshakePackets); }
  long get_HandshakeTimeoutSecs(unsigned int* seconds) override {
    return PutValue(seconds, Table.handshakeTimeoutSecs);
  }
  long get_ActiveTrackAgeLimit(unsigned int* limit) override { return PutValue(limit, Table.activeTrackAgeLimit); }
  long get_VolumeCutoffBytes(unsigned int* bytes) override { return PutValue(bytes, Table.volumeCutoffBytes); }
};

}  // namespace veltor::plugins
