/*
 * Measures slices of the hub's traffic tree and stores the results as rows in the catalogue
 * database. SummariseSlices picks the slices that have no rows yet, drops those without the ready
 * marker and hands the rest one by one to SummariseSlice. That collects per-GUID totals from the
 * slice's database files and a byte count from du, then inserts both in one transaction. The
 * presence of rows is also the record that a slice is done, so a slice that fails before the
 * commit is picked up again by a later run.
 */
#include "tools/hubtasks/SummSlice.h"

#include <re2/re2.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/DBUtils.h"
#include "common/ProcUtils.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "tools/hubtasks/HubTask.h"

namespace veltor::hubtasks {

namespace proc = veltor::utils::proc;

namespace {

const RE2& GuidPattern() {
  static const RE2 re("([[:xdigit:]]{8}-(?:[[:xdigit:]]{4}-){3}[[:xdigit:]]{12})");
  return re;
}

// The id queries give the span between the lowest and highest id, not a row count: ids 5 to 9 give
// 4. A path with no matching ending gets an empty query, which GroupMeasures counts as 0.
const char* MeasureQuery(const std::string& path) {
  if (MiscUtils::EndsWith(path, "0.alert")) return " SELECT MAX(ID) - MIN(ID) FROM ALERTS ";
  if (MiscUtils::EndsWith(path, "0.res")) return " SELECT MAX(ID) - MIN(ID) FROM RESOURCES  ";
  if (MiscUtils::EndsWith(path, "0.flw")) return " SELECT MAX(ID_TO) - MIN(ID_FROM) FROM ZFLOWBLOCKS ";
  if (MiscUtils::EndsWith(path, ".fts")) return " SELECT ROWID FROM VELTOR_FTSC ORDER BY ROWID DESC LIMIT 1 ;";
  return "";
}

// With -b, du adds up apparent file lengths rather than allocated blocks, so a sparse file counts
// at its full length.
int64_t DiskUse(const std::string& dir) {
  std::string out;
  const int rc = proc::RunPopen2(std::vector<std::string>{"du", "-b", "-s", dir}, out);
  return ParseDiskUse(rc, out);
}

void SummariseSlice(const CHubTree& tree, const std::string& catalog, int32_t sliceId, const std::string& dir) {
  VELTLOG(INFO) << kSummTag << " Processing slice : " << dir;
  const std::map<std::string, int64_t> groups = GroupMeasures(dir, tree);
  const int64_t used = DiskUse(dir);
  sqlite3x::sqlite3_connection con(catalog);
  con.setbusytimeout(15000);
  // A slice with even one row is passed over by later runs, so its rows must be committed together
  // or not at all.
  sqlite3x::sqlite3_transaction tx(con);
  sqlite3x::sqlite3_command insert(con,
                                   "INSERT INTO METRICS_SUMMARY (SLICE_ID, METRIC_NAME,METRIC_VALUE) VALUES (?,?,?)");
  auto row = [&](const std::string& name, int64_t value) {
    insert.bind(1, static_cast<int>(sliceId));
    insert.bind(2, name);
    insert.bind(3, static_cast<long long>(value));
    insert.executenonquery();
  };
  for (const auto& [guid, total] : groups) row("{" + guid + "}", total);
  // Written even when no group was found, so an empty slice still gets a row and is not measured
  // again.
  row("dataslices", used);
  tx.commit();
  VELTLOG(INFO) << kSummTag << " finished slice " << dir;
}

}  // namespace

int64_t ParseDiskUse(int status, const std::string& out) {
  std::string total;
  bool vanished = false, other = false;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // The first line without the "du: " prefix is the total; "4096", a tab and the path parse to
    // 4096, as strtoll stops at the tab.
    if (line.rfind("du: ", 0) != 0)
      total = total.empty() ? line : total;
    else if (MiscUtils::EndsWith(line, ": No such file or directory"))
      vanished = true;
    else
      other = true;
  }
  // One complaint of another kind among the vanished files makes it a real failure, which the
  // caller counts.
  if (status != 0 && vanished && !other) throw CSliceBusy("du met files vanishing: " + out);
  if (status != 0 || other) throw std::runtime_error("du failed: " + out);
  errno = 0;
  char* end = nullptr;
  const long long bytes = strtoll(total.c_str(), &end, 10);
  if (end == total.c_str() || errno == ERANGE) throw std::runtime_error("du gave no byte count: " + out);
  return bytes;
}

std::map<std::string, int64_t> GroupMeasures(const std::string& sliceDir, const CHubTree& tree) {
  std::map<std::string, int64_t> groups;
  std::vector<std::string> files;
  proc::L_files_in_directory_log(sliceDir, "0.alert|0.res|0.flw|\\d+.fts", 3, [&](const std::string& path) {
    // Opening a database may write beside it (its journal): none is opened outside the tree.
    if (tree.Holds(path)) files.push_back(path);
    return true;
  });
  for (const std::string& path : files) {
    SURGELOG.debug("Processing db file %s", path.c_str());
    const char* sql = MeasureQuery(path);
    int64_t measure = 0;
    if (*sql != '\0') {
      // A retried attempt delivers its rows again: keep the last attempt's sum.
      int64_t sum = 0;
      if (DBUtils::L_cursor(path, sql, [&](sqlite3x::sqlite3_cursor& c) {
            sum += c.getint64(0);
            return true;
          }))
        measure = sum;
    }
    std::string guid;
    RE2::PartialMatch(path, GuidPattern(), &guid);
    // Files sharing a GUID add up: 40 and 2 give 42. A file measured as 0 still creates its group.
    groups[guid] += measure;
  }
  return groups;
}

void SummariseSlices(const std::string& trafficRoot) {
  const std::string catalog = trafficRoot + "/METASLICE.SQDB";
  // Every marked slice that has no row yet, so that one not ready or failed once is done by a later run.
  std::string sql = "SELECT ID,NAME,STATUS,OPERINSTANCE FROM SLICES WHERE ID NOT IN (SELECT SLICE_ID FROM METRICS_SUMMARY);";
  try {
    sqlite3x::sqlite3_connection con;
    con.open_readonly(catalog);
    con.setbusytimeout(15000);
    // The count itself is discarded; what matters is whether the query throws, which switches to
    // the statement without the METRICS_SUMMARY filter.
    con.executeint64("SELECT COUNT(*) FROM METRICS_SUMMARY ");
  } catch (const std::exception&) {
    VELTLOG(INFO) << kSummTag << "First run of Metrics Summary  Processing all slices ";
    sql = "SELECT ID,NAME,STATUS,OPERINSTANCE FROM SLICES;";
  }
  const CHubTree tree(trafficRoot, kSummTag);
  if (!tree.Holds(catalog)) return;
  std::vector<SliceRow> slices, ready;
  ReadSlices(tree, sql, slices);
  for (const SliceRow& slice : slices) {
    if (SliceReady(slice.dir))
      ready.push_back(slice);
    else
      VELTLOG(WARN) << kSummTag << " Slice not yet archivable - skipping   " << slice.dir;
  }
  for (const SliceRow& slice : ready) {
    try {
      if (tree.Holds(slice.dir)) SummariseSlice(tree, catalog, static_cast<int32_t>(slice.id), slice.dir);
    } catch (const CSliceBusy& e) {
      // CSliceBusy is a std::exception too, so its handler must come first. It does not call
      // CountFailure, so a busy slice leaves the task's exit status alone.
      VELTLOG(WARN) << kSummTag << " Slice still being written - skipping   " << slice.dir << " e=" << e.what();
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << kSummTag << " Calling processors for slice : " << slice.dir << " e=" << e.what();
      CountFailure();
    }
  }
}

}  // namespace veltor::hubtasks
