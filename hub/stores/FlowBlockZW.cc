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
#include "hub/stores/StoreFiles.h"

namespace {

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
constexpr F kSaveOrder[] = {F::K1,   F::K2,   F::K1_A, F::K2_A, F::K1_Z, F::K2_Z,   F::PROT,   F::GEN1,
                            F::GEN2, F::GEN3, F::INTF, F::AUX0, F::AUX1, F::IP4_24, F::IP4_16, F::AUX2};

std::string_view Prefix(const std::string& key, size_t n) { return std::string_view(key).substr(0, n); }

}  // namespace

const std::array<const char*, CFlowBlockZW::kFilters> CFlowBlockZW::kBloomTables = {
    "ZFLOWBLOOM_K1_A", "ZFLOWBLOOM_K2_A", "ZFLOWBLOOM_K1_Z", "ZFLOWBLOOM_K2_Z", "ZFLOWBLOOM_K1",
    "ZFLOWBLOOM_K2",   "ZFLOWBLOOM_PROT", "ZFLOWBLOOM_GEN1", "ZFLOWBLOOM_GEN2", "ZFLOWBLOOM_GEN3",
    "ZFLOWBLOOM_INTF", "ZFLOWBLOOM_AUX0", "ZFLOWBLOOM_AUX1", "ZFLOWBLOOM_AUX2", "ZFLOWBLOOM_IP4_24",
    "ZFLOWBLOOM_IP4_16"};

std::string FlowBlockBlobName(int64_t block) {
  char name[32];
  snprintf(name, sizeof name, "ZFLOWBLOCKS_%04X", static_cast<unsigned>(block >> 10));
  return name;
}

void CFlowBlockZW::InitIndexes(int32_t blockNumber, int32_t capacity) {
  m_blockNumber = blockNumber;
  m_capacity = capacity;
  m_count = 0;
  m_firstFlowId = 0;
  m_lastFlowId = 0;
  m_tsTo = 0;
  m_tsFrom = 0xFFFFFFFFu;
  for (int f = 0; f < kFilters; ++f) {
    const int hashes = FlowStreamParam(kFilterParams[f].hashes);
    const int bits = FlowStreamParam(kFilterParams[f].bits);
    m_blooms[f].Init(bits, hashes);
  }
  m_compressorCode = FlowStreamParamText("ZFLOWBLOCK_COMPRESSOR_CODE");
  m_buffer = std::make_unique<FlowBlockBuffer>(flowblock::kPlainSize);
}

void CFlowBlockZW::Add(const dbz::bumpz::CYSessItem& item) {
  using flowblock::kLayout8;
  if (m_count > static_cast<int32_t>(flowblock::kRecords) - 1) throw std::range_error("Block already full");
  if (item.flow_id != 0 && m_lastFlowId >= item.flow_id)
    throw std::domain_error(" FlowID " + std::to_string(item.flow_id) + " lower than latest stored " +
                            std::to_string(m_lastFlowId));
  const auto i = static_cast<uint32_t>(m_count);
  FlowBlockBuffer& b = *m_buffer;
  const auto& L = kLayout8;
  b.Put<uint64_t>(L.flow_id, i, item.flow_id);
  b.PutText(L.ip_a, i, item.ip_a);
  b.PutText(L.port_a, i, item.port_a);
  b.PutText(L.ip_z, i, item.ip_z);
  b.PutText(L.port_z, i, item.port_z);
  b.PutText(L.protocol, i, item.protocol);
  b.Put<uint32_t>(L.time_from_sec, i, item.time_from_sec);
  b.Put<uint32_t>(L.time_to_sec, i, item.time_to_sec);
  b.Put<uint64_t>(L.az_bytes, i, item.az_bytes);
  b.Put<uint64_t>(L.za_bytes, i, item.za_bytes);
  b.Put<uint64_t>(L.az_packets, i, item.az_packets);
  b.Put<uint64_t>(L.za_packets, i, item.za_packets);
  b.PutText(L.nf_routerid, i, item.nf_routerid);
  b.PutText(L.nf_ifindex_in, i, item.nf_ifindex_in);
  b.PutText(L.nf_ifindex_out, i, item.nf_ifindex_out);
  b.Put<uint16_t>(L.flow_flags, i, item.flow_flags);
  b.PutText(L.aux0, i, item.aux0);
  b.PutText(L.aux1, i, item.aux1);
  b.PutText(L.tags, i, item.tags);
  b.Put<uint64_t>(L.az_payload_bytes, i, item.az_payload_bytes);
  b.Put<uint64_t>(L.za_payload_bytes, i, item.za_payload_bytes);
  b.Put<uint64_t>(L.setup_rtt, i, item.setup_rtt);
  b.Put<uint64_t>(L.retransmissions, i, item.retransmissions);
  b.Put<uint64_t>(L.spare9, i, 0);
  b.Put<uint64_t>(L.spare10, i, 0);
  b.Put<uint32_t>(L.time_from_usec, i, item.time_from_usec);
  b.Put<uint32_t>(L.time_to_usec, i, item.time_to_usec);

  // A key going into several filters is hashed once: the filters share their seeds.
  auto add = [this](std::string_view key, std::initializer_list<Filter> filters) {
    int k = 0;
    for (Filter f : filters) k = std::max(k, m_blooms[f].hash_count());
    uint32_t hashes[16];
    for (int i = 0; i < k; ++i) hashes[i] = veltor::MurmurHash2(key.data(), key.size(), FlowBloomBits::Seed(i));
    for (Filter f : filters) m_blooms[f].AddHashes(hashes);
  };
  add(item.ip_a, {K1, K1_A});
  add(item.ip_z, {K1, K1_Z});
  add(item.port_a, {K2, K2_A});
  add(item.port_z, {K2, K2_Z});
  add(item.protocol, {PROT});
  add(item.nf_routerid, {GEN1});
  add(item.nf_ifindex_in, {GEN2, INTF});
  add(item.nf_ifindex_out, {GEN3, INTF});
  add(Prefix(item.ip_a, 8), {IP4_24});
  add(Prefix(item.ip_z, 8), {IP4_24});
  add(Prefix(item.ip_a, 5), {IP4_16});
  add(Prefix(item.ip_z, 5), {IP4_16});
  // The tags' tokens as the "|" tokenizer gives them (no empty tokens), without copying the text.
  for (std::string_view rest(item.tags.data(), strnlen(item.tags.data(), item.tags.size())); !rest.empty();) {
    const size_t bar = rest.find('|');
    const std::string_view token = rest.substr(0, bar);
    if (!token.empty()) add(token, {AUX2});
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (!item.aux0.empty()) add(item.aux0, {AUX0});
  if (!item.aux1.empty()) add(item.aux1, {AUX1});

  ++m_count;
  m_lastFlowId = item.flow_id;
  if (m_firstFlowId == 0) m_firstFlowId = item.flow_id;
  m_tsFrom = std::min(m_tsFrom, item.time_to_sec);
  m_tsTo = std::max(m_tsTo, item.time_to_sec);
}

void CFlowBlockZW::Save(sqlite3* db, const std::string& dir) {
  if (m_count == 0) return;
  m_buffer->SetHeader(flowblock::kRecords, flowblock::kCounterColumns, flowblock::kCurrentLayout);
  {
    StoreStatement pragma(db, "PRAGMA SYNCHRONOUS=OFF;", "flowblock/pragma/prepare");
    pragma.Step("flowblock/pragma/step");
    pragma.Finalize("flowblock/pragma/finalize");
  }
  const auto code = FlowCompressorFromCode(m_compressorCode);
  if (!code) throw std::invalid_argument("Unknown flow block compressor code: " + m_compressorCode);

  StoreTransaction transaction(db, "flowblock/save/begintrans", "flowblock/zspblk->commit");
  StoreStatement insert(db,
                        "INSERT INTO ZFLOWBLOCKS (BLK, ID_FROM, ID_TO,  TS_FROM, TS_TO, ZBLK_URI, ZBLK_OFFSET, "
                        "ZBLK_SZ, ZBLK_COMPRESSOR_CODE, ZBLK_UNCOMPRESSED_SZ  )  VALUES (?,?,?, ?,?,?, ?,?,?, ?);",
                        "flowblock/save/prepare");
  sqlite3_stmt* s = insert.get();
  sqlite3_bind_int64(s, 1, m_blockNumber);
  sqlite3_bind_int64(s, 2, static_cast<int64_t>(m_firstFlowId));
  sqlite3_bind_int64(s, 3, static_cast<int64_t>(m_lastFlowId));
  sqlite3_bind_int64(s, 4, m_tsFrom);
  sqlite3_bind_int64(s, 5, m_tsTo);

  const FlowBlockBlob blob = CompressFlowBlock(*m_buffer, *code);
  const std::string uri = FlowBlockBlobName(m_blockNumber);
  const auto [offset, size] = AppendFileBlob(veltor::utils::proc::MkPath({dir, uri}), blob.data, blob.size);
  const std::string_view usedCode = FlowCompressorCode(blob.code);
  sqlite3_bind_text(s, 6, uri.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 7, static_cast<int64_t>(offset));
  sqlite3_bind_int64(s, 8, static_cast<int64_t>(size));
  sqlite3_bind_text(s, 9, usedCode.data(), static_cast<int>(usedCode.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 10, flowblock::kPlainSize);
  insert.Step("flowblock/zspblk->step");
  insert.Finalize("flowblock/zspblk->finalize");

  for (Filter f : kSaveOrder) m_blooms[f].Save(db, kBloomTables[f], m_blockNumber, dir);
  transaction.Commit();
  VELTLOG(DEBUG) << "[FLOWSTORE] FBLK " << m_blockNumber << "," << "sid=" << m_lastFlowId << ","
                 << "sz_compressed=" << size << "," << "sz_plain=" << flowblock::kPlainSize << ",";
}
