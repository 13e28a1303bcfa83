#pragma once
// The reader of one stored flow block: loads the blob named by its ZFLOWBLOCKS row, decodes it by its
// compressor code into the plain buffer of its layout (0, 6, 7 or 8), and turns record slots into items. A
// reader and its items belong to the thread that made them; several readers may load blocks of one store.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hub/stores/FlowBlockBuffer.h"
#include "hub/stores/SessItem.h"

class YSellColl;

namespace dbz::bumpz {

class CFlowBlockZR {
 public:
  // Replaces what the reader holds with block `block` of the 0.flw open on `db` (blob files in `dir`). Throws
  // SqliteCheckRC's errors and ReadFileBlob's system errors, and std::domain_error for: a block without a row
  // ("FlowBlockZR : no block <n>"), a negative offset or a size no block can have ("FlowBlockZR : Invalid
  // blob size <n>"), a short read ("FlowBlockZR : failed ds_read_blob <file> spblk-><n>"), an uncompressed
  // size of no layout ("FlowBlockZR : Invalid db size version <size>"), and a decoded header whose layout
  // needs another size ("FlowBlockZR : layout version <v> does not match size <size>"). A blob of an unknown
  // code, or one that does not decode, leaves the buffer zero where nothing was decoded (logged at WARN),
  // so its records end there: at the first slot without both times. After a throw the reader holds nothing.
  //
  // kThroughInterfaces reads of an LZ4 block only the header and the columns from flow_id through
  // nf_ifindex_out (the flow keys, times, counters and exporter: the flow hash's inputs), all those that the
  // aggregation of addresses, ports, protocols and exporters reads; the columns after them then read as
  // zero, never as another block's. Other codes decode whole.
  enum class Columns { kAll, kThroughInterfaces };
  void Load(sqlite3* db, int64_t block, const std::string& dir, Columns columns = Columns::kAll);

  bool loaded() const { return m_buffer != nullptr; }
  // Records before the first empty slot (flow id, times and addresses all zero); a record may lie at second 0.
  uint32_t record_count() const { return m_records; }
  const FlowBlockBuffer& buffer() const { return *m_buffer; }
  const flowblock::Layout& layout() const { return *m_layout; }

  // A new item from record slot i (0..4095; std::out_of_range beyond), with its flow_hash.
  std::unique_ptr<CYSessItem> ExtractItem(uint32_t i) const;
  // The record with that flow id, or null. Tries the slot the id's distance from slot 0 points at, then a
  // binary search of the filled slots, then a walk of them (ids of a block rise, but 0 ids may break the order).
  std::unique_ptr<CYSessItem> FindItem(uint64_t flowId) const;

  // The block scan (FlowBlockScan.cc): tests each filled record slot against the template's set criteria in
  // the column buffer and builds items only for the matches, in slot order. The callback takes each item and
  // must be set (std::invalid_argument otherwise). A block of an unknown layout version yields nothing.
  using ItemSink = std::function<void(std::unique_ptr<CYSessItem>)>;
  void ForEachItem(const CYSessItem& tmpl, const ItemSink& sink) const;
  // The matches in a new collection (slice id and layer 0).
  YSellColl filter(const CYSessItem& tmpl) const;
  // The slot numbers of the matches, ascending, into `out` (replaced): for readers that take the slots'
  // columns themselves instead of items.
  void MatchingSlots(const CYSessItem& tmpl, std::vector<uint32_t>& out) const;

 private:
  std::unique_ptr<FlowBlockBuffer> m_buffer;
  const flowblock::Layout* m_layout = nullptr;
  uint32_t m_records = 0;
};

// The de-duplication key of record i: MurmurHash64A (seed 0x73781012) of the 32 bytes of the 32-bit
// MurmurHash2 values (same seed) of its full-width ip_a, port_a, ip_z, port_z, protocol, nf_routerid,
// nf_ifindex_in and nf_ifindex_out slots.
uint64_t FlowHash(const FlowBlockBuffer& buffer, const flowblock::Layout& layout, uint32_t i);

}  // namespace dbz::bumpz
