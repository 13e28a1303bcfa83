/*
 * Collects the records of one block as packed bytes, and only when needed lays them out as columns
 * and fills the block's bloom filters. InitIndexes starts a block, Add appends records, and Save
 * writes the compressed blob, its ZFLOWBLOCKS row and the filters. The column buffer is shared by
 * all blocks of a thread, so the packed rows are the lasting copy: whichever block builds last
 * owns the buffer, and another one builds again from its rows when it needs it.
 */
#include "hub/stores/FlowBlockZW.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

#include "sdk/VeltorHash.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "hub/stores/FlowBlockCompression.h"
#include "hub/stores/FlowStreamParams.h"
#include "hub/stores/RecentKeys.h"
#include "hub/stores/StoreFiles.h"

namespace {

// Names of the stream parameters that give a filter's size in bits and its number of hashes;
// InitIndexes looks them up.
struct FilterParams {
  const char* bits;
  const char* hashes;
};

// Indexed by CFlowBlockZW::Filter. kAPP_A and kAPP_Z have no hash count of their own; INTF shares kGEN3's.
constexpr std::array<FilterParams, CFlowBlockZW::kFilters> kFilterParams = {{
    {"kHOST_A_BLOOM_BITS", "kHOST_A_BLOOM_HASHES"},
    {"kAPP_A_BLOOM_BITS", "kAPP_BLOOM_HASHES"},
    {"kHOST_Z_BLOOM_BITS", "kHOST_Z_BLOOM_HASHES"},
    {"kAPP_Z_BLOOM_BITS", "kAPP_BLOOM_HASHES"},
    {"kHOST_BLOOM_BITS", "kHOST_BLOOM_HASHES"},
    {"kAPP_BLOOM_BITS", "kAPP_BLOOM_HASHES"},
    {"kPROTO_BLOOM_BITS", "kPROTO_BLOOM_HASHES"},
    {"kGEN1_BLOOM_BITS", "kGEN1_BLOOM_HASHES"},
    {"kGEN2_BLOOM_BITS", "kGEN2_BLOOM_HASHES"},
    {"kGEN3_BLOOM_BITS", "kGEN3_BLOOM_HASHES"},
    {"kGEN3_BLOOM_BITS", "kGEN3_BLOOM_HASHES"},
    {"kAUX0_BLOOM_BITS", "kAUX0_BLOOM_HASHES"},
    {"kAUX1_BLOOM_BITS", "kAUX1_BLOOM_HASHES"},
    {"kAUX2_BLOOM_BITS", "kAUX2_BLOOM_HASHES"},
    {"kHOST24_BLOOM_BITS", "kHOST24_BLOOM_HASHES"},
    {"kHOST16_BLOOM_BITS", "kHOST16_BLOOM_HASHES"},
}};

using F = CFlowBlockZW::Filter;
// The order in which Save writes the filters, which is not the enum's order. A filter left out
// here would be built but not stored.
constexpr F kSaveOrder[] = {F::K1,   F::K2,   F::K1_A, F::K2_A, F::K1_Z, F::K2_Z,   F::PROT,   F::GEN1,
                            F::GEN2, F::GEN3, F::INTF, F::AUX0, F::AUX1, F::IP4_24, F::IP4_16, F::AUX2};

}  // namespace

// Indexed by Filter like kFilterParams, so the names must stay in the enum's order. INTF has a
// table of its own although it takes its parameters from GEN3.
const std::array<const char*, CFlowBlockZW::kFilters> CFlowBlockZW::kBloomTables = {
    "ZFLOWBLOOM_K1_A", "ZFLOWBLOOM_K2_A", "ZFLOWBLOOM_K1_Z", "ZFLOWBLOOM_K2_Z", "ZFLOWBLOOM_K1",
    "ZFLOWBLOOM_K2",   "ZFLOWBLOOM_PROT", "ZFLOWBLOOM_GEN1", "ZFLOWBLOOM_GEN2", "ZFLOWBLOOM_GEN3",
    "ZFLOWBLOOM_INTF", "ZFLOWBLOOM_AUX0", "ZFLOWBLOOM_AUX1", "ZFLOWBLOOM_AUX2", "ZFLOWBLOOM_IP4_24",
    "ZFLOWBLOOM_IP4_16"};

// 1024 consecutive blocks share a file, which is why a row also stores an offset: blocks 0 to 1023
// go to ZFLOWBLOCKS_0000, and block 5000 (5000 >> 10 = 4) goes to ZFLOWBLOCKS_0004.
std::string FlowBlockBlobName(int64_t block) {
  char name[32];
  snprintf(name, sizeof name, "ZFLOWBLOCKS_%04X", static_cast<unsigned>(block >> 10));
  return name;
}

namespace {

// The numbers of a packed record; its eleven texts follow, each as a 32-bit length and its bytes.
struct PackedNumbers {
  // Copied as raw memory, padding included. That works because the packed rows stay in this
  // process; they are not the stored format.
  uint64_t flow_id, az_bytes, za_bytes, az_packets, za_packets, az_payload_bytes, za_payload_bytes, setup_rtt,
      retransmissions;
  uint32_t time_from_sec, time_to_sec, time_from_usec, time_to_usec;
  uint16_t flow_flags;
};

// Positions of the texts in a packed record. The order must match the `texts` array in Pack, since
// Build picks the texts by these names; kTexts is their count.
enum Text { kIpA, kPortA, kIpZ, kPortZ, kProtocol, kRouter, kIfIn, kIfOut, kAux0, kAux1, kTags, kTexts };

// One unpacked record. The texts are views into the packed rows, so they end with the next change
// to that vector.
struct PackedRecord {
  PackedNumbers n;
  std::array<std::string_view, kTexts> text;
};

void Pack(std::vector<uint8_t>& out, const dbz::bumpz::CYSessItem& item) {
  // Filled by position: the order must follow the declaration in PackedNumbers, and two swapped
  // fields of the same type would still compile.
  const PackedNumbers n{item.flow_id,          item.az_bytes,         item.za_bytes,
                        item.az_packets,       item.za_packets,       item.az_payload_bytes,
                        item.za_payload_bytes, item.setup_rtt,        item.retransmissions,
                        item.time_from_sec,    item.time_to_sec,      item.time_from_usec,
                        item.time_to_usec,     item.flow_flags};
  const std::string* texts[kTexts] = {&item.ip_a,        &item.port_a,        &item.ip_z,           &item.port_z,
                                      &item.protocol,    &item.nf_routerid,   &item.nf_ifindex_in,
                                      &item.nf_ifindex_out, &item.aux0,       &item.aux1,           &item.tags};
  // The full size is summed first, so the vector grows once per record.
  size_t size = sizeof n;
  for (const std::string* t : texts) size += 4 + t->size();
  // Kept as an offset, not a pointer, because the resize may move the rows.
  size_t at = out.size();
  out.resize(at + size);
  memcpy(out.data() + at, &n, sizeof n);
  at += sizeof n;
  for (const std::string* t : texts) {
    const auto length = static_cast<uint32_t>(t->size());
    memcpy(out.data() + at, &length, 4);
    memcpy(out.data() + at + 4, t->data(), t->size());
    at += 4 + t->size();
  }
}

// Reads the record at `at` and moves past it.
void Unpack(const std::vector<uint8_t>& rows, size_t& at, PackedRecord& r) {
  // Copied out instead of read in place: after texts of arbitrary length a record may start at an
  // unaligned address.
  memcpy(&r.n, rows.data() + at, sizeof r.n);
  at += sizeof r.n;
  // Nothing here tests for the end of the rows, so the caller must stop after as many records as
  // were packed, as Build does with m_count.
  for (std::string_view& t : r.text) {
    uint32_t length;
    memcpy(&length, rows.data() + at, 4);
    t = std::string_view(reinterpret_cast<const char*>(rows.data()) + at + 4, length);
    at += 4 + length;
  }
}

// The thread's plain buffer and the block whose records it holds.
struct ThreadBuffer {
  std::unique_ptr<FlowBlockBuffer> buffer;
  const void* owner = nullptr;
};
// The buffer is allocated at a thread's first build and then kept for that thread, so blocks built
// in turn do not each pay for one.
ThreadBuffer& TheThreadBuffer() {
  thread_local ThreadBuffer tb;
  if (!tb.buffer) tb.buffer = std::make_unique<FlowBlockBuffer>(flowblock::kPlainSize);
  return tb;
}

}  // namespace

void CFlowBlockZW::InitIndexes(int32_t blockNumber, int32_t capacity) {
  m_blockNumber = blockNumber;
  m_capacity = capacity;
  m_count = 0;
  m_firstFlowId = 0;
  m_lastFlowId = 0;
  m_tsTo = 0;
  // The highest value, so that the first record's time replaces it in Add's std::min.
  m_tsFrom = 0xFFFFFFFFu;
  m_rows.clear();
  m_built = false;
  // Checked here, so that a bad size fails the block's start; the filters are made when the block is built.
  for (int f = 0; f < kFilters; ++f) {
    m_bloomHashes[f] = FlowStreamParam(kFilterParams[f].hashes);
    m_bloomBits[f] = FlowStreamParam(kFilterParams[f].bits);
    BloomFW::CheckSize(m_bloomBits[f], m_bloomHashes[f]);
  }
  // Kept as text here; Save turns it into a code, so an unknown name fails there and not at the
  // block's start.
  m_compressorCode = FlowStreamParamText("ZFLOWBLOCK_COMPRESSOR_CODE");
}

// Both checks come before Pack, so a refused item leaves the block as it was. A nonzero id must be
// above m_lastFlowId: after 10, another 10 throws and 11 is taken.
void CFlowBlockZW::Add(const dbz::bumpz::CYSessItem& item) {
  if (m_count > static_cast<int32_t>(flowblock::kRecords) - 1) throw std::range_error("Block already full");
  if (item.flow_id != 0 && m_lastFlowId >= item.flow_id)
    throw std::domain_error(" FlowID " + std::to_string(item.flow_id) + " lower than latest stored " +
                            std::to_string(m_lastFlowId));
  Pack(m_rows, item);
  m_built = false;
  ++m_count;
  m_lastFlowId = item.flow_id;
  // 0 stands for "not set yet", so this becomes the first nonzero id of the block.
  if (m_firstFlowId == 0) m_firstFlowId = item.flow_id;
  // Both ends of the range come from time_to_sec: records running from 100 to 160 and from 90 to
  // 170 give 160 to 170.
  m_tsFrom = std::min(m_tsFrom, item.time_to_sec);
  m_tsTo = std::max(m_tsTo, item.time_to_sec);
}

// The contents behind the reference last only until another block is built on the same thread.
const FlowBlockBuffer& CFlowBlockZW::buffer() {
  Build();
  return *m_buffer;
}

const BloomFW& CFlowBlockZW::bloom(Filter f) {
  Build();
  return m_blooms[f];
}

// Replays all packed rows into the thread's buffer and the filters, in the order they were added,
// so record i lands in slot i.
void CFlowBlockZW::Build() {
  using flowblock::kLayout8;
  ThreadBuffer& tb = TheThreadBuffer();
  FlowBlockBuffer& b = *tb.buffer;
  // Both conditions are needed: m_built alone would miss that another block has since overwritten
  // the shared buffer.
  if (m_built && tb.owner == this) return;
  // Slots past m_count must be zero, because the reader takes the first empty slot as the end of
  // the records.
  b.Clear();
  tb.owner = this;
  m_buffer = &b;
  b.SetHeader(flowblock::kRecords, flowblock::kCounterColumns, flowblock::kCurrentLayout);
  for (int f = 0; f < kFilters; ++f) m_blooms[f].Init(m_bloomBits[f], m_bloomHashes[f]);
  // A key going into several filters is hashed once: the filters share their seeds. A key met again in the
  // same filters sets no new bit, so each set of filters remembers its recent keys and skips their hashes.
  enum Sites {
    kAtHostA, kAtHostZ, kAtAppA, kAtAppZ, kAtProt, kAtGen1, kAtIntfIn, kAtIntfOut, kAtNet24, kAtNet16, kAtTag,
    kAtAux0, kAtAux1, kAtSites
  };
  // One memory per set of filters, not per filter. An interface seen as input must still reach
  // GEN3 when it turns up as output, so the two sites cannot share one.
  std::array<CRecentKeys, kAtSites> recent;
  auto add = [this, &recent](Sites site, std::string_view key, std::initializer_list<Filter> filters) {
    if (recent[site].Seen(key)) return;
    int k = 0;
    // The largest hash count among the filters covers them all: with counts of 3 and 5, five
    // hashes are made. The array below has room for 16, so no filter may use more.
    for (Filter f : filters) k = std::max(k, m_blooms[f].hash_count());
    uint32_t hashes[16];
    for (int i = 0; i < k; ++i) hashes[i] = veltor::MurmurHash2(key.data(), key.size(), FlowBloomBits::Seed(i));
    for (Filter f : filters) m_blooms[f].AddHashes(hashes);
  };
  const auto& L = kLayout8;
  PackedRecord r;
  size_t at = 0;
  for (uint32_t i = 0; i < static_cast<uint32_t>(m_count); ++i) {
    Unpack(m_rows, at, r);
    const auto& t = r.text;
    b.Put<uint64_t>(L.flow_id, i, r.n.flow_id);
    b.PutText(L.ip_a, i, t[kIpA]);
    b.PutText(L.port_a, i, t[kPortA]);
    b.PutText(L.ip_z, i, t[kIpZ]);
    b.PutText(L.port_z, i, t[kPortZ]);
    b.PutText(L.protocol, i, t[kProtocol]);
    b.Put<uint32_t>(L.time_from_sec, i, r.n.time_from_sec);
    b.Put<uint32_t>(L.time_to_sec, i, r.n.time_to_sec);
    b.Put<uint64_t>(L.az_bytes, i, r.n.az_bytes);
    b.Put<uint64_t>(L.za_bytes, i, r.n.za_bytes);
    b.Put<uint64_t>(L.az_packets, i, r.n.az_packets);
    b.Put<uint64_t>(L.za_packets, i, r.n.za_packets);
    b.PutText(L.nf_routerid, i, t[kRouter]);
    b.PutText(L.nf_ifindex_in, i, t[kIfIn]);
    b.PutText(L.nf_ifindex_out, i, t[kIfOut]);
    b.Put<uint16_t>(L.flow_flags, i, r.n.flow_flags);
    b.PutText(L.aux0, i, t[kAux0]);
    b.PutText(L.aux1, i, t[kAux1]);
    b.PutText(L.tags, i, t[kTags]);
    b.Put<uint64_t>(L.az_payload_bytes, i, r.n.az_payload_bytes);
    b.Put<uint64_t>(L.za_payload_bytes, i, r.n.za_payload_bytes);
    b.Put<uint64_t>(L.setup_rtt, i, r.n.setup_rtt);
    b.Put<uint64_t>(L.retransmissions, i, r.n.retransmissions);
    b.Put<uint64_t>(L.spare9, i, 0);
    b.Put<uint64_t>(L.spare10, i, 0);
    b.Put<uint32_t>(L.time_from_usec, i, r.n.time_from_usec);
    b.Put<uint32_t>(L.time_to_usec, i, r.n.time_to_usec);

    // K1 and K2 take the keys of both ends, while the _A and _Z filters take those of one end
    // only.
    add(kAtHostA, t[kIpA], {K1, K1_A});
    add(kAtHostZ, t[kIpZ], {K1, K1_Z});
    add(kAtAppA, t[kPortA], {K2, K2_A});
    add(kAtAppZ, t[kPortZ], {K2, K2_Z});
    add(kAtProt, t[kProtocol], {PROT});
    add(kAtGen1, t[kRouter], {GEN1});
    add(kAtIntfIn, t[kIfIn], {GEN2, INTF});
    add(kAtIntfOut, t[kIfOut], {GEN3, INTF});
    // The lengths 8 and 5 are those MatchingSlots compares for host_prefix24 and host_prefix16, so
    // they must change together. A shorter address goes in whole.
    add(kAtNet24, t[kIpA].substr(0, 8), {IP4_24});
    add(kAtNet24, t[kIpZ].substr(0, 8), {IP4_24});
    add(kAtNet16, t[kIpA].substr(0, 5), {IP4_16});
    add(kAtNet16, t[kIpZ].substr(0, 5), {IP4_16});
    // The tags' tokens as the "|" tokenizer gives them (no empty tokens), without copying the text.
    for (std::string_view rest(t[kTags].data(), strnlen(t[kTags].data(), t[kTags].size())); !rest.empty();) {
      const size_t bar = rest.find('|');
      // Without a bar, find gives npos and substr takes all the rest. "a||b" yields "a", an empty
      // token that is skipped, and "b".
      const std::string_view token = rest.substr(0, bar);
      if (!token.empty()) add(kAtTag, token, {AUX2});
      // Must come before the step past the bar: npos + 1 wraps to 0, which would remove nothing
      // and loop forever.
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    // Empty aux texts are left out, whereas the key texts above are handed on even when empty.
    if (!t[kAux0].empty()) add(kAtAux0, t[kAux0], {AUX0});
    if (!t[kAux1].empty()) add(kAtAux1, t[kAux1], {AUX1});
  }
  m_built = true;
}

// An empty block writes nothing at all, neither a row nor a blob.
void CFlowBlockZW::Save(sqlite3* db, const std::string& dir) {
  if (m_count == 0) return;
  Build();
  {
    // Run before the transaction starts, as SQLite does not change this setting inside one. It
    // applies to the connection, so it outlasts this save.
    StoreStatement pragma(db, "PRAGMA SYNCHRONOUS=OFF;", "flowblock/pragma/prepare");
    pragma.Step("flowblock/pragma/step");
    pragma.Finalize("flowblock/pragma/finalize");
  }
  // Resolved before anything is written, so an unknown code leaves no row and no appended bytes.
  const auto code = FlowCompressorFromCode(m_compressorCode);
  if (!code) throw std::invalid_argument("Unknown flow block compressor code: " + m_compressorCode);

  StoreTransaction transaction(db, "flowblock/save/begintrans", "flowblock/zspblk->commit");
  StoreStatement insert(db,
                        "INSERT INTO ZFLOWBLOCKS (BLK, ID_FROM, ID_TO,  TS_FROM, TS_TO, ZBLK_URI, ZBLK_OFFSET, "
                        "ZBLK_SZ, ZBLK_COMPRESSOR_CODE, ZBLK_UNCOMPRESSED_SZ  )  VALUES (?,?,?, ?,?,?, ?,?,?, ?);",
                        "flowblock/save/prepare");
  sqlite3_stmt* s = insert.get();
  sqlite3_bind_int64(s, 1, m_blockNumber);
  // SQLite integers are signed, so an id from 2^63 up is stored as a negative number with the same
  // bits.
  sqlite3_bind_int64(s, 2, static_cast<int64_t>(m_firstFlowId));
  sqlite3_bind_int64(s, 3, static_cast<int64_t>(m_lastFlowId));
  sqlite3_bind_int64(s, 4, m_tsFrom);
  sqlite3_bind_int64(s, 5, m_tsTo);

  // Under "none" the blob points into the thread's buffer, so no other block may be built on this
  // thread until the append is done.
  const FlowBlockBlob blob = CompressFlowBlock(*m_buffer, *code);
  const std::string uri = FlowBlockBlobName(m_blockNumber);
  // The append comes before the remaining binds because it yields the offset and size that the row
  // records. The file itself is not part of the SQLite transaction.
  const auto [offset, size] = AppendFileBlob(veltor::utils::proc::MkPath({dir, uri}), blob.data, blob.size);
  // The code actually used, not the configured one: a "lz4-fast5" block that did not shrink enough
  // is stored as "none", and the reader decodes by this column.
  const std::string_view usedCode = FlowCompressorCode(blob.code);
  sqlite3_bind_text(s, 6, uri.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 7, static_cast<int64_t>(offset));
  sqlite3_bind_int64(s, 8, static_cast<int64_t>(size));
  sqlite3_bind_text(s, 9, usedCode.data(), static_cast<int>(usedCode.size()), SQLITE_TRANSIENT);
  // The reader picks the layout by this size, so it is the full buffer size however few records
  // the block holds.
  sqlite3_bind_int64(s, 10, flowblock::kPlainSize);
  insert.Step("flowblock/zspblk->step");
  insert.Finalize("flowblock/zspblk->finalize");

  for (Filter f : kSaveOrder) m_blooms[f].Save(db, kBloomTables[f], m_blockNumber, dir);
  transaction.Commit();
  for (BloomFW& filter : m_blooms) filter.Init(0, 0);  // written: the block keeps only its records
  // The filters are empty now, so a later bloom() or Save must build them again from the rows.
  m_built = false;
  VELTLOG(DEBUG) << "[FLOWSTORE] FBLK " << m_blockNumber << "," << "sid=" << m_lastFlowId << ","
                 << "sz_compressed=" << size << "," << "sz_plain=" << flowblock::kPlainSize << ",";
}
