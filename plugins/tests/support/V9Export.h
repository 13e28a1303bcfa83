#pragma once
// NetFlow v9 export messages written from the published format: flowsets, template records and the message
// around them, big-endian. Header-only, for the tests and the benchmarks.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace veltor::plugins::test {

using ExportBytes = std::vector<unsigned char>;

inline void Put16(ExportBytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<unsigned char>(v >> 8);
  b[at + 1] = static_cast<unsigned char>(v);
}
inline void Put32(ExportBytes& b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v >> 16));
  Put16(b, at + 2, static_cast<uint16_t>(v));
}
inline void Put64(ExportBytes& b, size_t at, uint64_t v) {
  Put32(b, at, static_cast<uint32_t>(v >> 32));
  Put32(b, at + 4, static_cast<uint32_t>(v));
}
inline ExportBytes Append(ExportBytes a, const ExportBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A flowset or set: id, length, content.
inline ExportBytes Set(uint16_t id, const ExportBytes& content) {
  ExportBytes b(4, 0);
  Put16(b, 0, id);
  Put16(b, 2, static_cast<uint16_t>(4 + content.size()));
  return Append(b, content);
}
// A template record of {type, length} pairs.
inline ExportBytes Template(uint16_t id, const std::vector<std::pair<uint16_t, uint16_t>>& fields) {
  ExportBytes b(4 + 4 * fields.size(), 0);
  Put16(b, 0, id);
  Put16(b, 2, static_cast<uint16_t>(fields.size()));
  for (size_t i = 0; i < fields.size(); ++i) {
    Put16(b, 4 + 4 * i, fields[i].first);
    Put16(b, 6 + 4 * i, fields[i].second);
  }
  return b;
}
// A v9 message of the flowsets under `sourceId`, its count the number of flowsets.
inline ExportBytes V9(const std::vector<ExportBytes>& sets, uint32_t sourceId = 0) {
  ExportBytes b(20, 0);
  Put16(b, 0, 9);
  Put16(b, 2, static_cast<uint16_t>(sets.size()));
  Put32(b, 4, 100000);
  Put32(b, 8, 1700000000);
  Put32(b, 16, sourceId);
  for (const ExportBytes& s : sets) b = Append(b, s);
  return b;
}

}  // namespace veltor::plugins::test
