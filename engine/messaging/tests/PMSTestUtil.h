#pragma once
// Helpers of the pipeline-record tests: owning record pointers and reads at raw offsets, so that layouts are
// checked against the numbers rather than against the structs that define them.

#include <sys/time.h>

#include <cstring>
#include <memory>
#include <string>

#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/PMSQueue.h"

namespace veltor::test {

struct FreeRecord {
  void operator()(PMS_BASE* rec) const { FreePMS(rec); }
};
using Record = std::unique_ptr<PMS_BASE, FreeRecord>;

template <typename T>
inline Record Own(T* rec) {
  return Record(reinterpret_cast<PMS_BASE*>(rec));
}

template <typename T>
inline T At(const void* rec, size_t offset) {
  T value;
  memcpy(&value, static_cast<const char*>(rec) + offset, sizeof value);
  return value;
}

inline std::string TextAt(const void* rec, size_t offset) {
  return std::string(static_cast<const char*>(rec) + offset);
}

inline const char* Ref(const void* rec, size_t offset) { return At<const char*>(rec, offset); }

inline const char* Base(const void* rec) { return static_cast<const char*>(rec); }

// Writes `rec` into the writer's open batch, as a back end writes its flow feedback, and frees it; false (the
// record kept) when no batch holds it.
inline bool Pack(CNBQueue& writer, PMS_BASE* rec) {
  void* room = writer.PackedRoom(rec->msgsize, rec->tv.tv_sec);
  if (room == nullptr) return false;
  memcpy(room, rec, rec->msgsize);
  FreePMS(rec);
  return true;
}

inline constexpr IID kGuid1 = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr IID kGuid2 = {0xA1B2C3D4, 0xE5F6, 0x0718, {9, 10, 11, 12, 13, 14, 15, 16}};
inline constexpr timeval kTime = {1700000000, 123456};

// A well-formed form-A flow key (41 characters).
inline constexpr const char* kFlowKeyA = "00A:0A.00.00.01:p-0050_0A.00.00.02:p-01BB";

}  // namespace veltor::test
