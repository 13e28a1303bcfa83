#include "hub/stores/FlowBlockZR.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sdk/VeltorHash.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "hub/stores/FlowBlockCompression.h"
#include "hub/stores/StoreFiles.h"

namespace dbz::bumpz {

namespace {

constexpr uint32_t kHashSeed = 0x73781012;

// The largest blob any code makes: LZ4's bound for the plain buffer.
const int64_t kMaxBlob = LZ4_compressBound(static_cast<int>(flowblock::kPlainSize));

bool HeaderIsZero(const FlowBlockBuffer& b) {
  return std::all_of(b.data(), b.data() + flowblock::kHeaderBytes, [](uint8_t c) { return c == 0; });
}

// The writer fills slots from 0 on over a zeroed buffer. A record's times may be 0 (1970's first second, where
// an import dates a packet that has no time of its own), so an empty slot is one whose flow id, times and
// both addresses are all zero.
bool SlotFilled(const FlowBlockBuffer& b, const flowblock::Layout& L, uint32_t i) {
  return b.Get<uint32_t>(L.time_from_sec, i) != 0 || b.Get<uint32_t>(L.time_to_sec, i) != 0 ||
         b.Get<uint64_t>(L.flow_id, i) != 0 || *b.Slot(L.ip_a, i) != 0 || *b.Slot(L.ip_z, i) != 0;
}

// Of a block that did not decode whole, the slots past the cut hold the earlier columns (flow id, keys)
// without their times: there the records end at the first slot without both times, where the data ends.
bool SlotTimed(const FlowBlockBuffer& b, const flowblock::Layout& L, uint32_t i) {
  return b.Get<uint32_t>(L.time_from_sec, i) != 0 && b.Get<uint32_t>(L.time_to_sec, i) != 0;
}

}  // namespace

void CFlowBlockZR::Load(sqlite3* db, int64_t block, const std::string& dir, Columns columns) {
  // The buffer of the block before is reused for one of the same layout size: a fresh one costs its pages'
  // faults and zeroing for every block a query reads. A throw releases it, so the reader then holds nothing.
  std::unique_ptr<FlowBlockBuffer> spare = std::move(m_buffer);
  m_layout = nullptr;
  m_records = 0;
  StoreStatement st(db,
                    "SELECT  ZBLK_URI, ZBLK_OFFSET, ZBLK_SZ, ZBLK_COMPRESSOR_CODE, ZBLK_UNCOMPRESSED_SZ    from "
                    "ZFLOWBLOCKS   WHERE BLK=?",
                    "prepare");
  SqliteCheckRC(db, "flowzr/x/bind", sqlite3_bind_int64(st.get(), 1, block));
  if (!st.Step("flowzr/x/step")) throw std::domain_error("FlowBlockZR : no block " + std::to_string(block));
  const std::string uri = st.Text(0);
  const int64_t offset = sqlite3_column_int64(st.get(), 1);
  const int64_t size = sqlite3_column_int64(st.get(), 2);
  const std::string codeText = st.Text(3);
  const int64_t plainSize = sqlite3_column_int64(st.get(), 4);

  if (offset < 0 || size < 0 || size > kMaxBlob)
    throw std::domain_error("FlowBlockZR : Invalid blob size " + std::to_string(size) + " at " +
                            std::to_string(offset) + " spblk->" + std::to_string(block));
  std::unique_ptr<uint8_t[]> blob(new uint8_t[static_cast<size_t>(size)]);  // filled by the read below
  if (size > 0) {
    const ssize_t got = ReadFileBlob(veltor::utils::proc::MkPath({dir, uri}), blob.get(), static_cast<size_t>(size),
                                     static_cast<uint64_t>(offset));
    if (got < size)
      throw std::domain_error("FlowBlockZR : failed ds_read_blob " + uri + " spblk->" + std::to_string(block));
  }
  const flowblock::Layout* stored = flowblock::LayoutForSize(static_cast<uint64_t>(plainSize));
  if (stored == nullptr) throw std::domain_error("FlowBlockZR : Invalid db size version " + std::to_string(plainSize));
  std::unique_ptr<FlowBlockBuffer> buffer;
  if (spare && spare->size() == stored->size)
    buffer = std::move(spare);
  else
    buffer = std::make_unique<FlowBlockBuffer>(stored->size);

  const auto code = FlowCompressorFromCode(codeText);
  if (code && *code > FlowCompressor::kNone && stored->size != flowblock::kPlainSize)
    throw std::domain_error("FlowBlockZR : layout version 8 does not match size " + std::to_string(plainSize));
  // LZ4 output is a prefix of the buffer: the decoder can stop after the columns asked for.
  const bool lz4 = code && (*code == FlowCompressor::kLz4 || *code == FlowCompressor::kLz4Fast5 ||
                            *code == FlowCompressor::kLz4Fast10 || *code == FlowCompressor::kLz4Fast16);
  const size_t prefix = columns == Columns::kThroughInterfaces ? stored->flow_flags.start : buffer->size();
  const auto partial = [&] {
    return LZ4_decompress_safe_partial(reinterpret_cast<const char*>(blob.get()),
                                       reinterpret_cast<char*>(buffer->prefix(prefix)), static_cast<int>(size),
                                       static_cast<int>(prefix), static_cast<int>(prefix));
  };
  if (!lz4 || prefix == buffer->size()) buffer->Clear();
  bool whole = false;
  if (!code) {
    VELTLOG(WARN) << "[FLOWSTORE] block " << block << " has the unknown compressor code \"" << codeText
                  << "\": no records read from it";
  } else if (lz4 && prefix < buffer->size()) {
    // The decoder writes every byte up to what it returns: only the bytes after that are zeroed. A stream
    // that fails leaves an unknown part written, so it is decoded again onto a zero buffer.
    int got = partial();
    if (got < 0) {
      buffer->Clear();
      got = partial();
    }
    if (got >= 0) buffer->ZeroFrom(static_cast<size_t>(got));
    whole = got >= static_cast<int>(prefix);
    if (!whole)
      VELTLOG(WARN) << "[FLOWSTORE] block " << block << " (" << codeText << ", " << size
                    << " bytes) does not decode completely: its records end where the data ends";
  } else if (!DecompressFlowBlock(*code, blob.get(), static_cast<size_t>(size), *buffer) ||
             (*code == FlowCompressor::kNone && static_cast<size_t>(size) < buffer->size())) {
    VELTLOG(WARN) << "[FLOWSTORE] block " << block << " (" << codeText << ", " << size
                  << " bytes) does not decode completely: its records end where the data ends";
  } else {
    whole = true;
  }
  // A decoded header that names another layout would send slot reads past the buffer; an all-zero header is
  // a block of which nothing was decoded.
  const flowblock::Layout& layout = flowblock::LayoutForVersion(buffer->layout_version());
  if (!HeaderIsZero(*buffer) && layout.size != buffer->size())
    throw std::domain_error("FlowBlockZR : layout version " + std::to_string(buffer->layout_version()) +
                            " does not match size " + std::to_string(buffer->size()));
  st.Finalize("flowzr/x/finalize");

  const auto filled = whole ? SlotFilled : SlotTimed;
  uint32_t n = 0;
  while (n < flowblock::kRecords && filled(*buffer, layout, n)) ++n;
  m_buffer = std::move(buffer);
  m_layout = &layout;
  m_records = n;
}

std::unique_ptr<CYSessItem> CFlowBlockZR::ExtractItem(uint32_t i) const {
  if (!m_buffer) throw std::logic_error("FlowBlockZR : no block loaded");
  if (i >= flowblock::kRecords) throw std::out_of_range("FlowBlockZR : record " + std::to_string(i) + " beyond 4095");
  const FlowBlockBuffer& b = *m_buffer;
  const flowblock::Layout& L = *m_layout;
  auto item = std::make_unique<CYSessItem>();
  CYSessItem& it = *item;
  it.flow_id = b.Get<uint64_t>(L.flow_id, i);
  it.ip_a = b.Text(L.ip_a, i);
  it.port_a = b.Text(L.port_a, i);
  it.ip_z = b.Text(L.ip_z, i);
  it.port_z = b.Text(L.port_z, i);
  it.protocol = b.Text(L.protocol, i);
  it.time_from_sec = b.Get<uint32_t>(L.time_from_sec, i);
  it.time_to_sec = b.Get<uint32_t>(L.time_to_sec, i);
  it.az_bytes = b.Get<uint64_t>(L.az_bytes, i);
  it.za_bytes = b.Get<uint64_t>(L.za_bytes, i);
  it.az_packets = b.Get<uint64_t>(L.az_packets, i);
  it.za_packets = b.Get<uint64_t>(L.za_packets, i);
  it.nf_routerid = b.Text(L.nf_routerid, i);
  it.nf_ifindex_in = b.Text(L.nf_ifindex_in, i);
  it.nf_ifindex_out = b.Text(L.nf_ifindex_out, i);
  it.flow_flags = b.Get<uint16_t>(L.flow_flags, i);
  it.aux0 = b.Text(L.aux0, i);
  it.aux1 = b.Text(L.aux1, i);
  it.tags = b.Text(L.tags, i);
  if (b.counter_columns() > 7) {
    it.az_payload_bytes = b.Get<uint64_t>(L.az_payload_bytes, i);
    it.za_payload_bytes = b.Get<uint64_t>(L.za_payload_bytes, i);
    it.setup_rtt = b.Get<uint64_t>(L.setup_rtt, i);
    it.retransmissions = b.Get<uint64_t>(L.retransmissions, i);
  }
  if (L.time_from_usec.width != 0) {
    it.time_from_usec = b.Get<uint32_t>(L.time_from_usec, i);
    it.time_to_usec = b.Get<uint32_t>(L.time_to_usec, i);
  }
  it.flow_hash = FlowHash(b, L, i);
  return item;
}

std::unique_ptr<CYSessItem> CFlowBlockZR::FindItem(uint64_t flowId) const {
  if (!m_buffer || m_records == 0) return nullptr;
  const FlowBlockBuffer& b = *m_buffer;
  const flowblock::Column ids = m_layout->flow_id;
  auto id = [&](uint32_t i) { return b.Get<uint64_t>(ids, i); };
  const uint64_t d = flowId - id(0);
  if (d < m_records && id(static_cast<uint32_t>(d)) == flowId) return ExtractItem(static_cast<uint32_t>(d));
  uint32_t lo = 0, hi = m_records;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (id(mid) < flowId)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < m_records && id(lo) == flowId) return ExtractItem(lo);
  for (uint32_t i = 0; i < m_records; ++i)
    if (id(i) == flowId) return ExtractItem(i);
  return nullptr;
}

uint64_t FlowHash(const FlowBlockBuffer& b, const flowblock::Layout& L, uint32_t i) {
  const flowblock::Column keys[] = {L.ip_a,     L.port_a,      L.ip_z,         L.port_z,
                                    L.protocol, L.nf_routerid, L.nf_ifindex_in, L.nf_ifindex_out};
  uint8_t hashes[32];
  for (int k = 0; k < 8; ++k) {
    const uint32_t h = veltor::MurmurHash2(b.Slot(keys[k], i), keys[k].width, kHashSeed);
    memcpy(hashes + 4 * k, &h, 4);
  }
  return veltor::MurmurHash64A(hashes, sizeof hashes, kHashSeed);
}

}  // namespace dbz::bumpz
