/*
 * Turns the filled fields of a query template into plans that narrow down which flow blocks must
 * be read. A plan answers in two ways: it lists candidate blocks from the bitmap index of one
 * bumpx block, or tells from bloom filters whether a single block may match. Plans for several
 * hosts combine the answers of single-host plans, by intersection for a pair and by union for a
 * list. Where an index is not to be used, a null plan takes the place of the lookup and the
 * criterion is left to the scan of the records.
 */
#include "hub/stores/QueryPlan.h"

#include <stdexcept>

#include "hub/stores/Bumpx.h"
#include "hub/stores/FlowBloom.h"
#include "hub/stores/FlowStreamParams.h"
#include "hub/stores/StoreFiles.h"

using dbz::bumpz::CYSessItem;

std::string QueryPlan::Describe() const { return std::string(Name()) + " " + m_key; }

// Walks both lists once and advances the one with the smaller block, so both must be ascending.
// {2,5,9} and {5,7,9} give {5,9}.
BlockList QueryPlan::IntersectSorted(const BlockList& a, const BlockList& b) {
  BlockList out;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] < b[j])
      ++i;
    else if (b[j] < a[i])
      ++j;
    else {
      out.push_back(a[i]);
      ++i;
      ++j;
    }
  }
  return out;
}

// Needs ascending inputs and keeps the result ascending, so it can be merged again. A block in
// both lists is written once: {2,5} and {5,8} give {2,5,8}.
BlockList QueryPlan::UnionSorted(const BlockList& a, const BlockList& b) {
  BlockList out;
  out.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] < b[j])
      out.push_back(a[i++]);
    else if (b[j] < a[i])
      out.push_back(b[j++]);
    else {
      out.push_back(a[i]);
      ++i;
      ++j;
    }
  }
  // One list is used up by now, so at most one of these two appends adds anything.
  out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(j), b.end());
  return out;
}

// The table is a parameter so that a plan can look up its one key in more than one index.
// Positions keep the reader's order, which the merges need to be ascending.
BlockList QueryPlanIndexed::Candidates(sqlite3* db, const std::string& dir, const char* table,
                                       int64_t bumpxBlock) const {
  CBumpxRQ reader(db, table, bumpxBlock, dir, m_key.data(), m_key.size());
  std::vector<uint64_t> positions;
  reader.CandidateBlocks(positions);
  return BlockList(positions.begin(), positions.end());
}

BlockList QueryPlanIndexed::CandidateBlocks(sqlite3* db, const std::string& dir, int64_t bumpxBlock) const {
  return Candidates(db, dir, m_bumpx, bumpxBlock);
}

// Loads the block's filter anew on each call. False rules the block out, while true may be a false
// positive.
bool QueryPlanIndexed::BlockMayMatch(sqlite3* db, const std::string& dir, int64_t block) const {
  BloomFR bloom;
  bloom.Load(db, m_bloom, block, dir);
  return bloom.Test(m_key);
}

BlockList QueryPlanHost::CandidateBlocks(sqlite3* db, const std::string& dir, int64_t bumpxBlock) const {
  BlockList main = Candidates(db, dir, m_bumpx, bumpxBlock);
  if (main.empty()) return main;
  // The same key is looked up in a second index, and a block stays only if both name it. An empty
  // first list skips this read.
  return IntersectSorted(main, Candidates(db, dir, "ZBUMPX_SHADOW0_K1", bumpxBlock));
}

BlockList QueryPlanHostPair::CandidateBlocks(sqlite3* db, const std::string& dir, int64_t bumpxBlock) const {
  BlockList first = m_first.CandidateBlocks(db, dir, bumpxBlock);
  if (first.empty()) return first;
  return IntersectSorted(first, m_second.CandidateBlocks(db, dir, bumpxBlock));
}

bool QueryPlanHostPair::BlockMayMatch(sqlite3* db, const std::string& dir, int64_t block) const {
  return m_first.BlockMayMatch(db, dir, block) && m_second.BlockMayMatch(db, dir, block);
}

// The base key stays empty because the keys live in the host plans; the set makes them distinct,
// so no host is looked up twice.
QueryPlanHostList::QueryPlanHostList(const std::set<std::string>& hosts) : QueryPlan(std::string()) {
  m_hosts.reserve(hosts.size());
  for (const std::string& h : hosts) m_hosts.emplace_back(h);
}

BlockList QueryPlanHostList::CandidateBlocks(sqlite3* db, const std::string& dir, int64_t bumpxBlock) const {
  BlockList all;
  // One matching host is enough, so the lists are united and an empty list from one host must not
  // end the loop.
  for (const QueryPlanHost& h : m_hosts) all = UnionSorted(all, h.CandidateBlocks(db, dir, bumpxBlock));
  return all;
}

bool QueryPlanHostList::BlockMayMatch(sqlite3* db, const std::string& dir, int64_t block) const {
  for (const QueryPlanHost& h : m_hosts)
    if (h.BlockMayMatch(db, dir, block)) return true;
  return false;
}

// Lists the keys of the host plans, as the plan's own key is empty.
std::string QueryPlanHostList::Describe() const {
  std::string text = Name();
  for (const QueryPlanHost& h : m_hosts) text += " " + h.key();
  return text;
}

BlockList QueryPlanNull::CandidateBlocks(sqlite3* db, const std::string&, int64_t bumpxBlock) const {
  StoreStatement st(db, "SELECT FBLK_FROM, FBLK_TO FROM ZBUMPX_K1 WHERE BLK = " + std::to_string(bumpxBlock) + ";",
                    "bumpxrq/load/compress/prepare");
  int64_t from = 0, to = 0;
  if (st.Step("bumpxrq/load/compress/step")) {
    from = sqlite3_column_int64(st.get(), 0);
    to = sqlite3_column_int64(st.get(), 1);
  }
  st.Finalize("bumpxr/finalize");
  BlockList out;
  // Both ends are included: 5 to 8 gives 5, 6, 7, 8. The list is ascending, as the merges require.
  for (int64_t b = from; b <= to; ++b) out.push_back(b);
  return out;
}

std::vector<std::unique_ptr<QueryPlan>> QueryPlan::BuildPlans(const CYSessItem& t) { return BuildPlans(t, Options{}); }

// Empty fields add no plan, so an empty template gives an empty vector. Both address fields and
// the either-side field use the same kind of host plan, which does not know the side; only the
// record scan can tell it.
std::vector<std::unique_ptr<QueryPlan>> QueryPlan::BuildPlans(const CYSessItem& t, Options options) {
  std::vector<std::unique_ptr<QueryPlan>> plans;
  auto host = [&plans](const std::string& k) {
    if (!k.empty()) plans.push_back(std::make_unique<QueryPlanHost>(k));
  };
  auto app = [&plans](const std::string& k) {
    if (!k.empty()) plans.push_back(std::make_unique<QueryPlanApp>(k));
  };
  host(t.ip_a);
  host(t.ip_z);
  app(t.port_a);
  app(t.port_z);
  host(t.any_host);
  if (!t.any_app.empty()) {
    if (FlowStreamParam("kAPP_BUMPX_BUCKETS") < 1)
      plans.push_back(std::make_unique<QueryPlanNull>());
    else
      app(t.any_app);
  }
  if (!t.nf_routerid.empty()) plans.push_back(std::make_unique<QueryPlanGen1>(t.nf_routerid));
  if (!t.nf_ifindex_in.empty()) plans.push_back(std::make_unique<QueryPlanGen2>(t.nf_ifindex_in));
  if (!t.nf_ifindex_out.empty()) plans.push_back(std::make_unique<QueryPlanGen3>(t.nf_ifindex_out));
  if (!t.any_intf.empty()) {
    if (options.intfIndex)
      plans.push_back(std::make_unique<QueryPlanIntf>(t.any_intf));
    else
      plans.push_back(std::make_unique<QueryPlanNull>());
  }
  // Each token gets its own plan, so a block has to pass for all of them.
  if (t.tag_tokens) {
    if (FlowStreamParam("kAUX2_BUMPX_BUCKETS") < 1)
      plans.push_back(std::make_unique<QueryPlanNull>());
    else
      for (size_t i = 0; i < t.tag_tokens->GetCount(); ++i)
        plans.push_back(std::make_unique<QueryPlanAux2>(
            std::string(t.tag_tokens->GetToken(i))));
  }
  // The prefix indexes hold the first 8 and 5 characters of the address keys.
  if (!t.host_prefix24.empty()) plans.push_back(std::make_unique<QueryPlanIP4_24>(t.host_prefix24.substr(0, 8)));
  // From a key such as 0A.01.02.00 the 8 characters are 0A.01.02 and the 5 are 0A.01; the cut has
  // to match the stored prefix length or the lookup misses.
  if (!t.host_prefix16.empty()) plans.push_back(std::make_unique<QueryPlanIP4_16>(t.host_prefix16.substr(0, 5)));
  if (!t.host_pair.empty()) {
    const size_t comma = t.host_pair.find(',');
    const std::string first = t.host_pair.substr(0, comma);
    // The second key ends at the next comma or at the end of the text, so "A,B,C" gives A and B.
    // Without a comma the first key takes the whole text and the second is empty, which throws
    // below.
    const std::string second =
        comma == std::string::npos ? std::string() : t.host_pair.substr(comma + 1, t.host_pair.find(',', comma + 1) - comma - 1);
    if (first.empty() || second.empty())
      throw std::invalid_argument("A host pair needs two keys: \"" + t.host_pair + "\"");
    plans.push_back(std::make_unique<QueryPlanHostPair>(first, second));
  }
  if (!t.host_list.empty()) {
    // The null plan leaves the host list to the record scan instead of looking up each host.
    if (t.host_list_no_index)
      plans.push_back(std::make_unique<QueryPlanNull>());
    else
      plans.push_back(std::make_unique<QueryPlanHostList>(t.host_list));
  }
  return plans;
}
