#pragma once
// Query plans: each search criterion of a flow query template becomes one plan that narrows the flow blocks
// of a store to read, through the bumpx bitmap index (CandidateBlocks, per bumpx block) or the blocks' bloom
// filters (BlockMayMatch, per flow block). A plan may keep a block that holds no match but never drops one
// that does: the block scan makes the exact test. Every call opens its own index reader; nothing is cached.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hub/stores/SessItem.h"

using BlockList = std::vector<int64_t>;

class QueryPlan {
 public:
  explicit QueryPlan(std::string key) : m_key(std::move(key)) {}
  virtual ~QueryPlan() = default;
  QueryPlan(const QueryPlan&) = default;
  QueryPlan& operator=(const QueryPlan&) = default;

  // The ascending flow blocks of bumpx block `bumpxBlock` in which the key may occur. Throws the bumpx
  // reader's errors (a table without that block's row among them).
  virtual BlockList CandidateBlocks(sqlite3* db, const std::string& dir, int64_t bumpxBlock) const = 0;
  // False when the block's filter rules the key out; a block without a filter may hold it. Throws the bloom
  // reader's errors.
  virtual bool BlockMayMatch(sqlite3* db, const std::string& dir, int64_t block) const = 0;

  const std::string& key() const { return m_key; }
  // What the plan is, for tests and debug lines ("QueryPlanHost 0A.00.00.01").
  virtual std::string Describe() const;
  virtual const char* Name() const = 0;

  struct Options {
    // False for a store written before "ZBUMPX_INTF" existed: an either-interface criterion then uses no
    // index (the block scan still tests both interface slots).
    bool intfIndex = true;
  };
  // The plans of a template, in the fixed order of its fields. Throws std::invalid_argument for a host pair
  // that does not name two keys.
  static std::vector<std::unique_ptr<QueryPlan>> BuildPlans(const dbz::bumpz::CYSessItem& tmpl);
  static std::vector<std::unique_ptr<QueryPlan>> BuildPlans(const dbz::bumpz::CYSessItem& tmpl, Options options);

  static BlockList IntersectSorted(const BlockList& a, const BlockList& b);
  static BlockList UnionSorted(const BlockList& a, const BlockList& b);

 protected:
  std::string m_key;
};

// A plan on one bloom table and one bumpx table.
class QueryPlanIndexed : public QueryPlan {
 public:
  QueryPlanIndexed(std::string key, const char* bloom, const char* bumpx, const char* name)
      : QueryPlan(std::move(key)), m_bloom(bloom), m_bumpx(bumpx), m_name(name) {}
  BlockList CandidateBlocks(sqlite3* db, const std::string& dir, int64_t bumpxBlock) const override;
  bool BlockMayMatch(sqlite3* db, const std::string& dir, int64_t block) const override;
  const char* Name() const override { return m_name; }

 protected:
  // The key's list from one bumpx table.
  BlockList Candidates(sqlite3* db, const std::string& dir, const char* table, int64_t bumpxBlock) const;
  const char* m_bloom;
  const char* m_bumpx;
  const char* m_name;
};

// Hosts: the main bitmap, confirmed by the shadow bitmap when it gave candidates.
class QueryPlanHost : public QueryPlanIndexed {
 public:
  explicit QueryPlanHost(std::string key) : QueryPlanHost(std::move(key), "ZFLOWBLOOM_K1", "ZBUMPX_K1", "QueryPlanHost") {}
  BlockList CandidateBlocks(sqlite3* db, const std::string& dir, int64_t bumpxBlock) const override;

 protected:
  QueryPlanHost(std::string key, const char* bloom, const char* bumpx, const char* name)
      : QueryPlanIndexed(std::move(key), bloom, bumpx, name) {}
};
class QueryPlanHostA : public QueryPlanHost {
 public:
  explicit QueryPlanHostA(std::string key) : QueryPlanHost(std::move(key), "ZFLOWBLOOM_K1_A", "ZBUMPX_K1_A", "QueryPlanHostA") {}
};
class QueryPlanHostZ : public QueryPlanHost {
 public:
  explicit QueryPlanHostZ(std::string key) : QueryPlanHost(std::move(key), "ZFLOWBLOOM_K1_Z", "ZBUMPX_K1_Z", "QueryPlanHostZ") {}
};

#define VELTOR_INDEXED_PLAN(cls, bloom, bumpx)                                              \
  class cls : public QueryPlanIndexed {                                                     \
   public:                                                                                  \
    explicit cls(std::string key) : QueryPlanIndexed(std::move(key), bloom, bumpx, #cls) {} \
  };
VELTOR_INDEXED_PLAN(QueryPlanApp, "ZFLOWBLOOM_K2", "ZBUMPX_K2")
VELTOR_INDEXED_PLAN(QueryPlanAppA, "ZFLOWBLOOM_K2_A", "ZBUMPX_K2_A")
VELTOR_INDEXED_PLAN(QueryPlanAppZ, "ZFLOWBLOOM_K2_Z", "ZBUMPX_K2_Z")
VELTOR_INDEXED_PLAN(QueryPlanProto, "ZFLOWBLOOM_PROT", "ZBUMPX_PROT")
VELTOR_INDEXED_PLAN(QueryPlanGen1, "ZFLOWBLOOM_GEN1", "ZBUMPX_GEN1")
VELTOR_INDEXED_PLAN(QueryPlanGen2, "ZFLOWBLOOM_GEN2", "ZBUMPX_GEN2")
VELTOR_INDEXED_PLAN(QueryPlanGen3, "ZFLOWBLOOM_GEN3", "ZBUMPX_GEN3")
VELTOR_INDEXED_PLAN(QueryPlanIntf, "ZFLOWBLOOM_INTF", "ZBUMPX_INTF")
VELTOR_INDEXED_PLAN(QueryPlanAux2, "ZFLOWBLOOM_AUX2", "ZBUMPX_AUX2")
VELTOR_INDEXED_PLAN(QueryPlanIP4_24, "ZFLOWBLOOM_IP4_24", "ZBUMPX_IP4_24")
VELTOR_INDEXED_PLAN(QueryPlanIP4_16, "ZFLOWBLOOM_IP4_16", "ZBUMPX_IP4_16")
#undef VELTOR_INDEXED_PLAN

// Both hosts of a pair: the first decides unless it may occur, then the second.
class QueryPlanHostPair : public QueryPlan {
 public:
  QueryPlanHostPair(std::string first, std::string second)
      : QueryPlan(first + "," + second), m_first(std::move(first)), m_second(std::move(second)) {}
  BlockList CandidateBlocks(sqlite3* db, const std::string& dir, int64_t bumpxBlock) const override;
  bool BlockMayMatch(sqlite3* db, const std::string& dir, int64_t block) const override;
  const char* Name() const override { return "QueryPlanHostPair"; }

 private:
  QueryPlanHost m_first;
  QueryPlanHost m_second;
};

// Any host of a list: the ordered union of the members' candidates.
class QueryPlanHostList : public QueryPlan {
 public:
  explicit QueryPlanHostList(const std::set<std::string>& hosts);
  BlockList CandidateBlocks(sqlite3* db, const std::string& dir, int64_t bumpxBlock) const override;
  bool BlockMayMatch(sqlite3* db, const std::string& dir, int64_t block) const override;
  const char* Name() const override { return "QueryPlanHostList"; }
  std::string Describe() const override;

 private:
  std::vector<QueryPlanHost> m_hosts;
};

// A criterion that uses no index: every block of the bumpx block, every bloom test passes.
class QueryPlanNull : public QueryPlan {
 public:
  QueryPlanNull() : QueryPlan(std::string()) {}
  BlockList CandidateBlocks(sqlite3* db, const std::string& dir, int64_t bumpxBlock) const override;
  bool BlockMayMatch(sqlite3*, const std::string&, int64_t) const override { return true; }
  const char* Name() const override { return "QueryPlanNull"; }
};
