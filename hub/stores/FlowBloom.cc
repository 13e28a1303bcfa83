/*
 * Stores a block's bloom filter as one table row plus a bit array appended to a shared blob file,
 * and loads it back. BloomFW gets its sizes in Init and collects keys; its Save appends the array
 * before it steps the insert, since the row needs the offset where the array landed. BloomFR::Load
 * takes the same path backwards and checks the row's numbers before it allocates or reads the
 * array. A null m_filter is the absent filter in both classes: saving skips it, and a test against
 * it excludes nothing.
 */
#include "hub/stores/FlowBloom.h"

#include <bit>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "common/ProcUtils.h"
#include "hub/stores/StoreFiles.h"

namespace {

// The numbers come from a row as int64, so the upper limit of 2^30 also keeps Load's later cast to
// int exact.
bool ValidBits(int64_t nbits) { return nbits >= 8 && nbits <= (int64_t{1} << 30) && std::has_single_bit(uint64_t(nbits)); }

}  // namespace

// 4096 consecutive blocks share one file: block 5000 gives 5000 >> 12 = 1 and the suffix "_0001".
// Four digits are the minimum width, so larger numbers simply lengthen the name.
std::string BloomBlobName(const std::string& table, int64_t block) {
  char suffix[32];
  snprintf(suffix, sizeof suffix, "_%04X", static_cast<unsigned>(block >> 12));
  return table + suffix;
}

void BloomFW::Init(int nbits, int nhashes) {
  // Dropped before the checks, so a refused size leaves the writer absent instead of keeping its
  // previous filter.
  m_filter.reset();
  if (nbits == 0 && nhashes == 0) return;
  if (nhashes < 0 || nhashes > 16)
    throw std::invalid_argument("bloom filter takes 0 to 16 hashes, not " + std::to_string(nhashes));
  m_filter = std::make_unique<FlowBloomBits>(nbits, nhashes);  // refuses a size that is no power of two >= 8
}

void BloomFW::CheckSize(int nbits, int nhashes) {
  if (nbits == 0 && nhashes == 0) return;
  if (nhashes < 0 || nhashes > 16)
    throw std::invalid_argument("bloom filter takes 0 to 16 hashes, not " + std::to_string(nhashes));
  // The lower limit is tested first, so a negative size never reaches the unsigned cast.
  if (nbits < 8 || !std::has_single_bit(static_cast<unsigned>(nbits)))
    throw std::invalid_argument("bloom filter size must be a power of two of at least 8 bits, not " +
                                std::to_string(nbits));
}

void BloomFW::Save(sqlite3* db, const std::string& table, int64_t block, const std::string& dir) const {
  if (!m_filter) return;
  // Prepared before the append, so a missing table throws while the blob file is still untouched.
  StoreStatement st(db,
                    "INSERT INTO " + table +
                        "(BLK, SIZEBITS, MURMURCNT, BLOOM_URI, BLOOM_OFFSET, BLOOM_SZ )  VALUES (?,?,?, ?,?,? );",
                    "bloomfw/prepare");
  sqlite3_bind_int64(st.get(), 1, block);
  sqlite3_bind_int(st.get(), 2, m_filter->nbits());
  sqlite3_bind_int(st.get(), 3, m_filter->k());
  const std::string uri = BloomBlobName(table, block);
  const auto [offset, count] =
      AppendFileBlob(veltor::utils::proc::MkPath({dir, uri}), m_filter->bytes(), m_filter->byte_count());
  sqlite3_bind_text(st.get(), 4, uri.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st.get(), 5, static_cast<int64_t>(offset));
  sqlite3_bind_int64(st.get(), 6, static_cast<int64_t>(count));
  st.Step("bloomfw/step");
  st.Finalize("bloomfw/finalize");
}

std::string BloomFW::BitPositions(std::string_view key) const {
  std::string out;
  if (!m_filter) return out;
  for (int i = 0; i < m_filter->k(); ++i)
    out += std::to_string(m_filter->Index(i, key.data(), key.size())) + " ";
  return out;
}

void BloomFW::CountBits(uint64_t& set, uint64_t& clear) const {
  set = clear = 0;
  if (!m_filter) return;
  for (size_t i = 0; i < m_filter->byte_count(); ++i) set += std::popcount(m_filter->bytes()[i]);
  clear = static_cast<uint64_t>(m_filter->nbits()) - set;
}

void BloomFR::Load(sqlite3* db, const std::string& table, int64_t block, const std::string& dir) {
  m_filter.reset();
  StoreStatement st(db,
                    "SELECT SIZEBITS,MURMURCNT, BLOOM_URI, BLOOM_OFFSET, BLOOM_SZ FROM " + table +
                        " WHERE BLK = " + std::to_string(block),
                    "bloomf/load/prepare");
  if (!st.Step("bloomf/load/step")) {
    st.Finalize("bloomfr/finalize-1");
    return;
  }
  const int64_t nbits = sqlite3_column_int64(st.get(), 0);
  const int64_t nhashes = sqlite3_column_int64(st.get(), 1);
  const std::string uri = st.Text(2);
  const int64_t offset = sqlite3_column_int64(st.get(), 3);
  const int64_t size = sqlite3_column_int64(st.get(), 4);
  const std::string where = table + " blk=" + std::to_string(block);
  if (nbits == 0 && nhashes == 0) {
    st.Finalize("bloomfr/finalize-1");
    return;
  }
  if (!ValidBits(nbits) || nhashes < 0 || nhashes > 16 || offset < 0)
    throw std::domain_error("BloomFR : damaged row " + where + " bits=" + std::to_string(nbits) +
                            " hashes=" + std::to_string(nhashes) + " off=" + std::to_string(offset));
  // The array must be exactly nbits / 8 bytes, for example 8192 for 65536 bits, because the read
  // below fills the whole filter.
  if (size != nbits / 8) SqliteCheckRC(db, "bloomfr/load/blobbytes/mismatch", SQLITE_MISMATCH, where);
  auto filter = std::make_unique<FlowBloomBits>(static_cast<int>(nbits), static_cast<int>(nhashes));
  const size_t got = ReadFileBlobStdio(veltor::utils::proc::MkPath({dir, uri}), filter->bytes(),
                                       filter->byte_count(), static_cast<uint64_t>(offset));
  if (got < filter->byte_count())
    throw std::domain_error("BloomFR : failed ds_read " + uri + " off=" + std::to_string(offset) +
                            " sz=" + std::to_string(size));
  st.Finalize("bloomfr/finalize-1");
  // Assigned last: an error above leaves the reader absent, which answers "may hold" and so hides
  // no record.
  m_filter = std::move(filter);
}
