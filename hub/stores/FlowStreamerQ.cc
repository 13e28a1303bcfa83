/*
 * Answers flow queries over one store file, opened read-only or copied into memory. A query runs
 * in two passes: bumpx index blocks first narrow the flow blocks they cover to candidates, then
 * the blocks numbered above the covered ones are tested through their bloom filters. Plans built
 * from the template drive both passes, and the blocks that remain are loaded and matched against
 * it. QueryFlowDB collects the matches, AggregateFlowDB feeds an aggregator and VavezodFlowDB
 * streams to a callback. The block windows must be loaded before the bitmap pass, which drops
 * blocks it has no window for.
 */
#include "hub/stores/FlowStreamerQ.h"

#include <algorithm>
#include <exception>

#include "common/ConfigUtils.h"
#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "hub/stores/FlowAggregator.h"
#include "hub/stores/FlowBlockZR.h"
#include "hub/stores/QueryPlan.h"
#include "hub/stores/StoreFiles.h"

using dbz::bumpz::CFlowBlockZR;
using dbz::bumpz::CYSessItem;
namespace cfg = veltor::utils::config;

namespace {
// Used in log lines only, so changing it does not alter a search; the writer's limit is
// FlowStreamerDB::kIndexBlockLimit.
constexpr int kBumpxPopulation = 500;
// A block whose last flow ended up to this long before the window starts may still hold a piece of it.
constexpr int64_t kWindowLead = 60;

// Keeps log lines short: blocks 4, 8, 15, 16, 23, 42 give "4,8,15,16,23," with the trailing comma.
std::string FirstFive(const std::vector<int64_t>& blocks) {
  std::string text;
  for (size_t i = 0; i < blocks.size() && i < 5; ++i) text += std::to_string(blocks[i]) + ",";
  return text;
}
}  // namespace

// Without a configuration file the initial values of Options stand; the fallbacks passed below
// count only when there is a file to read.
CFlowStreamerQ::Options CFlowStreamerQ::ReadOptions(const std::string& configFile) {
  Options o;
  if (configFile.empty()) return o;
  o.useMemoryDB = cfg::GetBool(configFile, "//Server/QueryFlowDB/UseMemoryDB", false);
  o.skipBloomCheck = cfg::GetBool(configFile, "//Server/QueryFlowDB/SkipBloomCheck", true);
  return o;
}

// Reads the same two switches from a section of their own, so that a file can set them apart from
// those of ReadOptions.
CFlowStreamerQ::Options CFlowStreamerQ::ReadStreamOptions(const std::string& configFile) {
  Options o;
  if (configFile.empty()) return o;
  o.useMemoryDB = cfg::GetBool(configFile, "//Server/VavezodFlowDB/UseMemoryDB", false);
  o.skipBloomCheck = cfg::GetBool(configFile, "//Server/VavezodFlowDB/SkipBloomCheck", true);
  return o;
}

CFlowStreamerQ::CFlowStreamerQ(const std::string& dir) : CFlowStreamerQ(dir, Options()) {}

CFlowStreamerQ::CFlowStreamerQ(const std::string& dir, Options options)
    : m_path(dir + "/0.flw"), m_dir(dir), m_options(options) {
  if (!m_options.useMemoryDB) {
    // Serialized: an aggregator's workers load blocks through this connection at once.
    const int rc = sqlite3_open_v2(m_path.c_str(), &m_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
    try {
      SqliteCheckRC(m_db, "open", rc, m_path);
    } catch (...) {
      // The destructor does not run for a constructor that throws, and SQLite usually hands out a
      // connection even when the open fails, so it is closed here.
      sqlite3_close(m_db);
      throw;
    }
  } else {
    int rc = sqlite3_open_v2(":memory:", &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    try {
      SqliteCheckRC(m_db, "open", rc, m_path);
      // The copy reads the file read-only: a query must never leave an empty store where none was.
      sqlite3* file = nullptr;
      rc = sqlite3_open_v2(m_path.c_str(), &file, SQLITE_OPEN_READONLY, nullptr);
      if (rc == SQLITE_OK) {
        sqlite3_backup* b = sqlite3_backup_init(m_db, "main", file, "main");
        if (b) {
          // -1 copies all pages in one step. The copy is a snapshot: blocks written to the file
          // later are not seen by this object.
          sqlite3_backup_step(b, -1);
          sqlite3_backup_finish(b);
        }
        // SQLite leaves backup errors on the destination connection, so this one read covers a
        // failed init, step or finish.
        rc = sqlite3_errcode(m_db);
      }
      // Closed before the check, which may throw; closing a null handle does nothing.
      sqlite3_close(file);
      SqliteCheckRC(m_db, "open:memory:", rc, m_path);
    } catch (...) {
      sqlite3_close(m_db);
      throw;
    }
  }
  // Passed to BuildPlans by each query, so that the plans can take account of a store without this
  // table.
  m_intfIndex = TableExists("ZBUMPX_INTF");
  StoreStatement tables(m_db, "SELECT COUNT(*) FROM sqlite_master", "flowq/tables/prepare");
  // True for a file without any schema, such as an empty one, which SQLite opens as a valid
  // database.
  m_noTables = tables.Step("flowq/tables/step") && sqlite3_column_int64(tables.get(), 0) == 0;
}

// sqlite3_close refuses to close a connection that has open statements, so any left over are
// finalized first.
CFlowStreamerQ::~CFlowStreamerQ() {
  while (sqlite3_stmt* st = sqlite3_next_stmt(m_db, nullptr)) sqlite3_finalize(st);
  sqlite3_close(m_db);
}

bool CFlowStreamerQ::TableExists(const char* table) {
  StoreStatement st(m_db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?;", "flowq/table/prepare");
  // SQLITE_STATIC makes SQLite keep the pointer without copying, so the name must outlive the
  // statement; the caller here passes a literal.
  sqlite3_bind_text(st.get(), 1, table, -1, SQLITE_STATIC);
  const bool found = st.Step("flowq/table/step");
  st.Finalize("flowq/table/finalize");
  return found;
}

// Reads the time range of every flow block into m_windows. Repeated calls add blocks that are new
// in the store, but emplace keeps the entry of a block already known.
void CFlowStreamerQ::LoadFlowBlockWindows() {
  CScopedTimeLog timer("Prof-Query-Init1", "LoadFlowBlockWindows ");
  StoreStatement st(m_db, "SELECT BLK, TS_FROM, TS_TO  FROM ZFLOWBLOCKS ", "loadflowblkwindow/prepare");
  while (sqlite3_step(st.get()) == SQLITE_ROW)
    m_windows.emplace(sqlite3_column_int64(st.get(), 0),
                      CVeltTimeWindow(static_cast<long>(sqlite3_column_int64(st.get(), 1)),
                                      static_cast<long>(sqlite3_column_int64(st.get(), 2))));
}

void CFlowStreamerQ::FilterBlocksByWindow(std::vector<int64_t>& blocks, const CVeltTimeWindow& window) const {
  // A block's window is the whole seconds its flows ended in: a block of flows of the window's first
  // second is [start, start], which a strict overlap would drop. A block is kept when it shares a second
  // with the window, as the selection of the later blocks keeps it.
  blocks.erase(std::remove_if(blocks.begin(), blocks.end(),
                              [&](int64_t b) {
                                // A block without an entry in m_windows is dropped, so
                                // LoadFlowBlockWindows has to run first.
                                auto w = m_windows.find(b);
                                return w == m_windows.end() || !w->second.SharesSecond(window);
                              }),
               blocks.end());
}

// Takes one of three routes for a selected block: queue it for the aggregator's workers, load it
// and add it to the aggregator at once, or append its matches to the collection. With an
// aggregator, `into` stays untouched.
void CFlowStreamerQ::ReadBlock(int64_t block, const CYSessItem& tmpl, YSellColl& into) {
  if (m_aggregator && m_aggregator->parallel()) {
    m_aggregator->Queue(m_db, block, m_dir, tmpl);
    return;
  }
  // Without an aggregator whole records are returned, so all columns are needed; an aggregator
  // names those it uses.
  m_reader.Load(m_db, block, m_dir, m_aggregator ? m_aggregator->ColumnsFor(tmpl) : CFlowBlockZR::Columns::kAll);
  if (m_aggregator) {
    m_aggregator->AddBlock(m_reader, tmpl);
    return;
  }
  into << m_reader.filter(tmpl);
}

// The count limit is tested after whole blocks, so the result can exceed maxCount by what the last
// block read added.
YSellColl CFlowStreamerQ::QueryFlowDB(const CYSessItem& tmpl, const CVeltTimeWindow& window, int32_t maxCount) {
  YSellColl result;
  const auto plans = QueryPlan::BuildPlans(tmpl, QueryPlan::Options{m_intfIndex});
  LoadFlowBlockWindows();
  int64_t covered = 0;
  // A template that yields no plan cannot use the index. covered then stays 0 and the second pass
  // considers every block in the time range.
  if (!plans.empty()) {
    StoreStatement st(m_db, "SELECT MIN(BLK), MAX(BLK), MAX(FBLK_TO)   FROM ZBUMPX_K1", "qgeneric/prepare");
    sqlite3_step(st.get());
    const int64_t first = sqlite3_column_int64(st.get(), 0);
    const int64_t last = sqlite3_column_int64(st.get(), 1);
    // Highest flow block held by an index block. With a value of 1500, blocks from 1501 on are
    // left to the second pass. On an empty table the aggregates are NULL and read as 0, which is
    // what the test of `last` relies on.
    covered = sqlite3_column_int64(st.get(), 2);
    if (last != 0) result.AppendCopies(QueryBumpxRange(first, last, tmpl, window, maxCount));
  }
  // Past this line the result holds at most maxCount records, so the remainder given to the second
  // pass is never negative: a limit of 1000 with 400 found leaves 600.
  if (maxCount < static_cast<int64_t>(result.size())) return result;
  VELTLOG(DEBUG) << "QueryFlowDB: Part-1 using bitmap indices upto block=" << covered << " yield=" << result.size();
  // Yields a span, not a list: blocks between MIN and MAX that miss the time condition are still
  // visited. For a window starting at 1000, a block with TS_TO 950 qualifies, as the lead lowers
  // the bound to 940.
  StoreStatement st(m_db, "SELECT MIN(BLK), MAX(BLK)  FROM ZFLOWBLOCKS WHERE TS_FROM <= ? AND TS_TO >=  ? AND  BLK > ? ;",
                    "qsid/prepare");
  sqlite3_bind_int64(st.get(), 1, window.to.tv_sec);
  sqlite3_bind_int64(st.get(), 2, static_cast<int64_t>(window.from.tv_sec) - kWindowLead);
  sqlite3_bind_int64(st.get(), 3, covered);
  int64_t first = 0, last = 0;
  if (st.Step("qgeneric/fbl/maxblk")) {
    first = sqlite3_column_int64(st.get(), 0);
    last = sqlite3_column_int64(st.get(), 1);
    if (first < 1)
      VELTLOG(DEBUG) << "QueryFlowDB: Not using Bloom Filters, BMP Index covers all the streaming filters";
    else
      result.AppendCopies(QueryBlockRange(first, last, tmpl, window, maxCount - static_cast<int32_t>(result.size())));
  }
  VELTLOG(DEBUG) << "QueryFlowDB: Part-2 using bloom filters fblock_from=" << first << " fblk_to=" << last
                 << " yield=" << result.size();
  return result;
}

// The aggregator must not be null. Matches go to it through ReadBlock, so the collections stay
// empty and a maxCount of 0 or more does not end the search early.
void CFlowStreamerQ::AggregateFlowDB(CFlowAggregator* aggregator, const CYSessItem& tmpl,
                                     const CVeltTimeWindow& window, int32_t maxCount) {
  m_aggregator = aggregator;
  try {
    QueryFlowDB(tmpl, window, maxCount);
    // In parallel mode the query above has only queued block numbers; the blocks are read here,
    // while the connection is still open.
    if (aggregator->parallel()) aggregator->RunQueued();
  } catch (...) {
    // Queued blocks name this store's connection: none may be read after it is gone.
    if (aggregator->parallel()) aggregator->DropQueued();
    throw;
  }
}

// Needs a template with at least one plan: without any, the candidate list stays empty and no
// block is read, which is why QueryFlowDB guards the call.
YSellColl CFlowStreamerQ::QueryBumpxRange(int64_t first, int64_t last, const CYSessItem& tmpl,
                                          const CVeltTimeWindow& window, int32_t maxCount) {
  YSellColl out;
  out.SetTimeWindow(window);
  const auto plans = QueryPlan::BuildPlans(tmpl, QueryPlan::Options{m_intfIndex});
  for (int64_t n = first; n <= last; ++n) {
    VELTLOG(DEBUG) << "QueryFlowDB: looking up bumpx number " << n << "/" << (last - first);
    std::vector<int64_t> candidates;
    bool skip = false;
    for (size_t p = 0; p < plans.size() && !skip; ++p) {
      std::vector<int64_t> list = plans[p]->CandidateBlocks(m_db, m_dir, n);
      // A block must be a candidate of every plan. Lists 3, 7, 9 and 7, 9, 12 leave 7, 9; once
      // nothing is left, the remaining plans are not asked for this index block.
      candidates = p == 0 ? std::move(list) : QueryPlan::IntersectSorted(candidates, list);
      skip = candidates.empty();
    }
    if (skip) {
      VELTLOG(DEBUG) << "QueryFlowDB: skipping bumpx block " << n;
      continue;
    }
    VELTLOG(DEBUG) << "QueryFlowDB: bumpx candidate blocks count=" << candidates.size() << " pop=" << kBumpxPopulation
                   << " list (max 5)=" << FirstFive(candidates);
    FilterBlocksByWindow(candidates, window);
    VELTLOG(DEBUG) << "YIELD-1 BLOCK bumpx =" << candidates.size();
    for (int64_t b : candidates) {
      bool read = true;
      // The option applies to indexed blocks only, where the bloom test is a second check after
      // the bitmaps. QueryBlockRange always tests the blooms, having no other way to rule a block
      // out.
      if (!m_options.skipBloomCheck)
        for (const auto& plan : plans)
          if (!plan->BlockMayMatch(m_db, m_dir, b)) {
            read = false;
            break;
          }
      if (read) ReadBlock(b, tmpl, out);
      // Strictly greater: a result of exactly maxCount goes on, and one more record ends the
      // search.
      if (static_cast<int64_t>(out.size()) > maxCount) {
        VELTLOG(DEBUG) << "maxcount " << maxCount << " reached , stopping";
        return out;
      }
    }
  }
  return out;
}

YSellColl CFlowStreamerQ::QueryBlockRange(int64_t first, int64_t last, const CYSessItem& tmpl,
                                          const CVeltTimeWindow& window, int32_t maxCount) {
  YSellColl out;
  out.SetTimeWindow(window);
  const auto plans = QueryPlan::BuildPlans(tmpl, QueryPlan::Options{m_intfIndex});
  for (int64_t b = first; b <= last; ++b) {
    bool read = true;
    // Without plans this loop does nothing and every block of the span is read.
    for (const auto& plan : plans) {
      try {
        if (!plan->BlockMayMatch(m_db, m_dir, b)) {
          read = false;
          break;
        }
      } catch (const std::exception& e) {
        // A filter that cannot be read keeps its block unread; the other plans are still asked.
        VELTLOG(DEBUG) << "QueryFlowDB: bloom test of block " << b << " failed: " << e.what();
        read = false;
      }
    }
    if (read) ReadBlock(b, tmpl, out);
    if (static_cast<int64_t>(out.size()) > maxCount) {
      VELTLOG(DEBUG) << "maxcount " << maxCount << " reached , stopping";
      return out;
    }
  }
  return out;
}

// Hands matches to the callback block by block instead of collecting them, so memory does not grow
// with the size of the answer.
void CFlowStreamerQ::StreamBlock(int64_t block, const CYSessItem& tmpl, const RecordCallback& record) {
  m_reader.Load(m_db, block, m_dir);
  m_reader.ForEachItem(tmpl, record);
}

// Streaming counterpart of QueryFlowDB without a count limit; it ends early through m_cancel. The
// window serves to choose blocks and is not handed to StreamBlock.
void CFlowStreamerQ::VavezodFlowDB(const CYSessItem& tmpl, const CVeltTimeWindow& window,
                                   const RecordCallback& record, const ProgressCallback& progress) {
  // Clears the flag of an earlier cancelled run, which would otherwise stop this one at its first
  // block.
  m_cancel = false;
  const Plans plans = QueryPlan::BuildPlans(tmpl, QueryPlan::Options{m_intfIndex});
  LoadFlowBlockWindows();
  int64_t covered = 0;
  if (!plans.empty()) {
    StoreStatement st(m_db, "SELECT MIN(BLK), MAX(BLK), MAX(FBLK_TO)   FROM ZBUMPX_K1", "qgeneric/prepare");
    sqlite3_step(st.get());
    const int64_t first = sqlite3_column_int64(st.get(), 0);
    const int64_t last = sqlite3_column_int64(st.get(), 1);
    covered = sqlite3_column_int64(st.get(), 2);
    if (last != 0) VavezodBitmapPass(first, last, plans, tmpl, window, record, progress);
  }
  VELTLOG(DEBUG) << "VavezodFlowDB: Part-1 using bitmap indices upto block=" << covered;
  // The same selection as in QueryFlowDB; change both together, or one template will search
  // different blocks in the two kinds of query.
  StoreStatement st(m_db, "SELECT MIN(BLK), MAX(BLK)  FROM ZFLOWBLOCKS WHERE TS_FROM <= ? AND TS_TO >=  ? AND  BLK > ? ;",
                    "qsid/prepare");
  sqlite3_bind_int64(st.get(), 1, window.to.tv_sec);
  sqlite3_bind_int64(st.get(), 2, static_cast<int64_t>(window.from.tv_sec) - kWindowLead);
  sqlite3_bind_int64(st.get(), 3, covered);
  int64_t first = 0, last = 0;
  if (sqlite3_step(st.get()) == SQLITE_ROW) {
    first = sqlite3_column_int64(st.get(), 0);
    last = sqlite3_column_int64(st.get(), 1);
    if (first < 1)
      VELTLOG(DEBUG) << "VavezodFlowDB: Not using Bloom Filters, BMP Index covers all the streaming filters";
    else
      VavezodBloomPass(first, last, plans, tmpl, record);
  }
  VELTLOG(DEBUG) << "VavezodFlowDB: Part-2 using bloom filters fblock_from=" << first << " fblk_to=" << last;
}

void CFlowStreamerQ::VavezodBitmapPass(int64_t first, int64_t last, const Plans& plans, const CYSessItem& tmpl,
                                       const CVeltTimeWindow& window, const RecordCallback& record,
                                       const ProgressCallback& progress) {
  m_progress = 0;
  for (int64_t n = first; n <= last; ++n) {
    VELTLOG(DEBUG) << "VavezodFlowDB: looking up bumpx number " << n << "/" << (last - first);
    std::vector<int64_t> candidates;
    bool skip = false;
    for (size_t p = 0; p < plans.size() && !skip; ++p) {
      std::vector<int64_t> list = plans[p]->CandidateBlocks(m_db, m_dir, n);
      candidates = p == 0 ? std::move(list) : QueryPlan::IntersectSorted(candidates, list);
      skip = candidates.empty();
    }
    // No `continue` here, unlike in QueryBumpxRange: an index block without candidates must still
    // reach the progress step below.
    if (skip) {
      VELTLOG(DEBUG) << "VavezodFlowDB: skipping bumpx block " << n;
    } else {
      VELTLOG(DEBUG) << "VavezodFlowDB: bumpx candidate blocks count=" << candidates.size()
                     << " pop=" << kBumpxPopulation << " list (max 5)=" << FirstFive(candidates);
      FilterBlocksByWindow(candidates, window);
      VELTLOG(DEBUG) << "YIELD-1 BLOCK bumpx =" << candidates.size();
      for (size_t i = 0; i < candidates.size(); ++i) {
        // Tested between blocks, so a block already being streamed is finished first. The logged
        // share is that of this index block's candidates: stopping before i = 3 of 12 logs 25%.
        if (m_cancel) {
          VELTLOG(WARN) << "VavezodFlowDB/BumpxBloom cancel running query, returning partial results at bmpx percent="
                        << i * 100 / candidates.size() << "%";
          return;
        }
        bool read = true;
        if (!m_options.skipBloomCheck)
          for (const auto& plan : plans)
            if (!plan->BlockMayMatch(m_db, m_dir, candidates[i])) {
              read = false;
              break;
            }
        if (read) StreamBlock(candidates[i], tmpl, record);
      }
    }
    const int32_t percent = static_cast<int32_t>(n * 100 / (last + 1 - first));
    // Several index blocks can fall on the same whole percent; passing on only a rise keeps the
    // callback from getting 0 or the same value twice in one run.
    if (percent > m_progress) {
      m_progress = percent;
      progress(percent);
    }
  }
}

void CFlowStreamerQ::VavezodBloomPass(int64_t first, int64_t last, const Plans& plans, const CYSessItem& tmpl,
                                      const RecordCallback& record) {
  for (int64_t m = first; m <= last; ++m) {
    // Also ends a run that was cancelled in the bitmap pass, since VavezodFlowDB comes here next.
    // With first 11 and last 15, stopping before block 13 logs 50%.
    if (m_cancel) {
      // A range of one block has no blocks done before its first.
      VELTLOG(WARN) << "VavezodFlowDB: cancel running query, returning partial results at bmpx percent="
                    << (last > first ? (m - first) * 100 / (last - first) : 0) << "%";
      return;
    }
    bool read = true;
    for (const auto& plan : plans) {
      try {
        if (!plan->BlockMayMatch(m_db, m_dir, m)) read = false;
      } catch (const std::exception& e) {
        // A filter that cannot be read keeps its block unread; the other plans are still asked.
        VELTLOG(DEBUG) << "VavezodFlowDB: bloom test of block " << m << " failed: " << e.what();
        read = false;
      }
      if (!read) break;
    }
    if (read) StreamBlock(m, tmpl, record);
  }
}

// Finds the block by its id range, without plans, blooms or time windows. An id outside every
// range gives an empty collection, and only the first block returned is searched.
YSellColl CFlowStreamerQ::QueryBySessionID(uint64_t flowId) {
  YSellColl out;
  StoreStatement st(m_db, "SELECT BLK, ID_FROM  FROM ZFLOWBLOCKS WHERE ? BETWEEN ID_FROM AND ID_TO;", "qsid/prepare");
  // SQLite integers are signed 64-bit, so an id of 2^63 or more is compared as a negative number.
  sqlite3_bind_int64(st.get(), 1, static_cast<sqlite3_int64>(flowId));
  if (st.Step("qsid/step")) {
    const int64_t block = sqlite3_column_int64(st.get(), 0);
    // A local reader leaves m_reader, used by the template queries, as it was.
    CFlowBlockZR reader;
    reader.Load(m_db, block, m_dir);
    out.Add(reader.FindItem(flowId));
  }
  return out;
}

// Runs one look-up per id and keeps the order of the list; an id listed twice is looked up and
// appended twice.
YSellColl CFlowStreamerQ::QueryBySessionIDList(const std::vector<uint64_t>& ids) {
  YSellColl out;
  for (uint64_t id : ids) out.AppendCopies(QueryBySessionID(id));
  return out;
}
