#pragma once
// CFlowStreamerQ: the query side of the flow store of one slice layer ("0.flw" in the layer directory). A
// query template (a flow record item whose filled fields are the criteria), a window and a maximum count
// select the blocks to read in two passes: Part-1 over the blocks the bumpx bitmap index covers (candidates
// per bumpx block, intersected over the plans and thinned by the block windows), Part-2 over the later
// blocks that the window selects, each read only when every plan's bloom filter admits it. Each block read
// is scanned against the template and its matches merged into the result, or counted by an attached
// aggregator. The store is opened read-only (or copied read-only into memory) and never changed.
// One handle per thread and query; at most one block is held at a time, or an aggregator's batch of them.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "common/VeltTimeWindow.h"
#include "hub/stores/FlowBlockZR.h"
#include "hub/stores/SellColl.h"
#include "hub/stores/SessItem.h"

class CFlowAggregator;
class QueryPlan;

class CFlowStreamerQ {
 public:
  struct Options {
    bool useMemoryDB = false;    // "//Server/QueryFlowDB/UseMemoryDB"
    bool skipBloomCheck = true;  // "//Server/QueryFlowDB/SkipBloomCheck": Part-1 candidates need no bloom test
  };
  // The options of a hub configuration file; a missing file or node gives the default.
  static Options ReadOptions(const std::string& configFile);
  // The same for the streaming query of the flow export ("//Server/VavezodFlowDB/...").
  static Options ReadStreamOptions(const std::string& configFile);

  // Each matching record, handed over as it is decoded; percents of the bitmap pass, only growing.
  using RecordCallback = std::function<void(std::unique_ptr<dbz::bumpz::CYSessItem>)>;
  using ProgressCallback = std::function<void(int)>;

  // Opens dir + "/0.flw" read-only. A missing or unreadable file throws SqliteCheckRC's std::domain_error
  // ("open", or "open:memory:" for the memory copy).
  explicit CFlowStreamerQ(const std::string& dir);
  CFlowStreamerQ(const std::string& dir, Options options);
  ~CFlowStreamerQ();
  CFlowStreamerQ(const CFlowStreamerQ&) = delete;
  CFlowStreamerQ& operator=(const CFlowStreamerQ&) = delete;

  // The two-pass query. More than `maxCount` items end it after the block that reached them. Store failures
  // throw (nothing of the call is returned); bloom failures of Part-2 only keep the block unread.
  YSellColl QueryFlowDB(const dbz::bumpz::CYSessItem& tmpl, const CVeltTimeWindow& window, int32_t maxCount);
  // The same query with every block's matches counted by `aggregator`, which stays attached to the handle.
  // An aggregator with workers has read and counted every block of this store when the call returns.
  void AggregateFlowDB(CFlowAggregator* aggregator, const dbz::bumpz::CYSessItem& tmpl,
                       const CVeltTimeWindow& window, int32_t maxCount);
  // The two passes as a stream: every matching record goes to `record` the moment its block is decoded,
  // with no limit; the bitmap pass reports its percent to `progress`. A Cancel (from inside `record`) ends
  // both passes at the next block, the block being streamed still whole; the call then returns normally.
  // Store failures throw; a bloom test that fails in the second pass only keeps its block unread.
  void VavezodFlowDB(const dbz::bumpz::CYSessItem& tmpl, const CVeltTimeWindow& window, const RecordCallback& record,
                     const ProgressCallback& progress);
  void Cancel() { m_cancel = true; }

  // At most one item.
  YSellColl QueryBySessionID(uint64_t flowId);
  // One lookup per id, in order (repeated ids give repeated items).
  YSellColl QueryBySessionIDList(const std::vector<uint64_t>& ids);

  void LoadFlowBlockWindows();
  // Keeps, in order, the blocks that have a window and share a whole second with `window`, ends included.
  void FilterBlocksByWindow(std::vector<int64_t>& blocks, const CVeltTimeWindow& window) const;

  const std::string& path() const { return m_path; }
  const std::map<int64_t, CVeltTimeWindow>& block_windows() const { return m_windows; }
  // Whether the store has the either-interface index (stores written before it existed have not).
  bool has_intf_index() const { return m_intfIndex; }
  // Whether the file holds no table at all: an empty database, as a store whose schema a full disk or a crash
  // cut off is left. It holds no flows; a store with some tables and not others is damaged, and its queries
  // throw.
  bool holds_no_tables() const { return m_noTables; }

 private:
  YSellColl QueryBumpxRange(int64_t first, int64_t last, const dbz::bumpz::CYSessItem& tmpl,
                            const CVeltTimeWindow& window, int32_t maxCount);
  YSellColl QueryBlockRange(int64_t first, int64_t last, const dbz::bumpz::CYSessItem& tmpl,
                            const CVeltTimeWindow& window, int32_t maxCount);
  using Plans = std::vector<std::unique_ptr<QueryPlan>>;
  void VavezodBitmapPass(int64_t first, int64_t last, const Plans& plans, const dbz::bumpz::CYSessItem& tmpl,
                         const CVeltTimeWindow& window, const RecordCallback& record, const ProgressCallback& progress);
  void VavezodBloomPass(int64_t first, int64_t last, const Plans& plans, const dbz::bumpz::CYSessItem& tmpl,
                        const RecordCallback& record);
  void StreamBlock(int64_t block, const dbz::bumpz::CYSessItem& tmpl, const RecordCallback& record);
  // Loads, scans and merges (or aggregates) one block.
  void ReadBlock(int64_t block, const dbz::bumpz::CYSessItem& tmpl, YSellColl& into);
  bool TableExists(const char* table);

  std::string m_path;
  std::string m_dir;
  sqlite3* m_db = nullptr;
  std::map<int64_t, CVeltTimeWindow> m_windows;
  Options m_options;
  bool m_intfIndex = true;
  bool m_noTables = false;
  CFlowAggregator* m_aggregator = nullptr;
  // Set and read by the querying thread only (Cancel is called from the record callback).
  bool m_cancel = false;
  int32_t m_progress = 0;
  // Holds the one block being read; its buffer serves the next block.
  dbz::bumpz::CFlowBlockZR m_reader;
};
