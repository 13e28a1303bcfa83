#pragma once
// What the derived-group processors share: reading their configuration tables (one connection and one
// active-group table for all of them) and finding a group's slot in a datagram's table fast.

#include <sys/time.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/Guid.h"
#include "common/sqlite3x.h"
#include "engine/metering/ActiveGuidTable.h"
#include "engine/metering/MeterAccumulator.h"

class CXDatagram;

namespace veltor::generators {

// The configuration database as the processors read it at load, shared by the stages of one pipeline: one
// connection (one schema parse) and one active-group table, each made on first use, so that an error still
// comes out of the processor that met it. Set-up only, on one thread.
class ConfigConnection {
 public:
  explicit ConfigConnection(std::string path) : m_path(std::move(path)) {}
  // The connection, its busy time-out set to `busyMs` milliseconds; throws when it cannot be opened.
  sqlite3x::sqlite3_connection& Db(int busyMs);
  // The active groups of the database; throws what CActiveGuidTable::LoadFromConnection throws.
  const CActiveGuidTable& Guids();
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
  std::unique_ptr<sqlite3x::sqlite3_connection> m_db;
  std::unique_ptr<CActiveGuidTable> m_guids;
};

// A group the processor resolved at load: its GUID and the slot its own table gave it. Datagrams are keyed
// by the slab's table, built from the same database; the slot is confirmed against it and looked up again
// when the two differ.
struct GroupRef {
  GUID guid{};
  int slot = -1;

  void Resolve(const CActiveGuidTable& table) { slot = table.Lookup(guid); }
  bool Active() const { return slot >= 0; }
  // The group's slot in the datagram's table, -1 when it is not active there.
  int In(const CMeterAccumulator& view) const { return In(view.Table()); }
  int In(const CActiveGuidTable* table) const {
    if (table == nullptr) return -1;
    if (slot >= 0 && static_cast<size_t>(slot) < table->size() && Same(table->At(slot), guid)) return slot;
    return table->Lookup(guid);
  }

 private:
  // IsEqualIID in two word compares and no early exit: this runs for every definition and datagram.
  static bool Same(const GUID& a, const GUID& b) {
    uint64_t x[2], y[2];
    std::memcpy(x, &a, sizeof x);
    std::memcpy(y, &b, sizeof y);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
  }
};

// The key bytes of an accumulator record (their length is the hash word's low byte).
inline std::string_view KeyOf(const CMeterAccumulator::Record& record) {
  return {record.key, CMeterAccumulator::KeyLength(record)};
}

// The block of `slot` in the datagram, kNone when it has none.
inline uint16_t BlockIn(const CMeterAccumulator& view, int slot) {
  return slot < 0 ? CMeterAccumulator::kNone : view.BlockOfSlot(slot);
}

timeval TimeOf(const CXDatagram& datagram);

// Parses a registry-form GUID text; false for anything else.
bool ParseGuid(const std::string& text, GUID& out);

}  // namespace veltor::generators
