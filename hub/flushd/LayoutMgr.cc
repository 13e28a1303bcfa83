/*
 * Finds or makes the time slice that an engine flush of one layer belongs to, and builds the paths
 * its files go to. The slices are rows of an SQLite catalogue: construction creates or upgrades
 * that catalogue and takes up the instance's newest slice, then PreDBFlush moves to the slice
 * whose window holds the flush stamp, or makes a directory and a row for a new one. The path
 * methods build on the slice name and tier last set, so they are of use for a flush only after its
 * PreDBFlush. LayoutMutex() serialises these steps between the threads of the process, while
 * SQLite's own locks and busy waits do so between processes.
 */
#include "hub/flushd/LayoutMgr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/SliceTime.h"
#include "common/VeltLogger.h"
#include "common/VeltTime.h"
#include "common/sqlite3x.h"
#include "hub/flushd/PrimedFlushDB.h"

namespace config = veltor::utils::config;

namespace {

// Creation and positioning wait this long for another process that holds the catalogue; the new-slice
// insert as long (a concurrent reader must not fail an engine flush); the overlay only briefly, since it
// runs at every engine flush.
constexpr int kCreateBusyMs = 15000;
constexpr int kInsertBusyMs = 15000;
constexpr int kOverlayBusyMs = 1000;
constexpr int kLayersBusyMs = 5000;
// The span of a slice's records is widened at an engine flush's end, outside its hot path, and waits longer
// than the overlay: a failure costs no data, only the finding of some records, and is tried again.
constexpr int kSpanBusyMs = 5000;
// Counts the terminating NUL: a template of 1023 characters is still taken, one of 1024 is
// refused.
constexpr size_t kTemplateMax = 1024;

std::string TimeText(int64_t t) { return CVeltTime(static_cast<uint32_t>(t), 0).to_s(); }

}  // namespace

CRefusedGuid::CRefusedGuid(const std::string& guid)
    : std::invalid_argument("group GUID not in registry form: '" + guid + "'") {}

// Takes a GUID with or without its braces and returns it without them, letter case as given. The
// parser sees the braced form in both cases, and nothing is stripped before it has accepted the
// text, so what reaches a path has passed the parse; otherwise CRefusedGuid is thrown.
std::string GuidDirPart(const std::string& guid) {
  const bool braced = !guid.empty() && guid.front() == '{';
  IID parsed;
  if (!MiscUtils::ParseGUIDString(braced ? guid : "{" + guid + "}", parsed)) throw CRefusedGuid(guid);
  return braced ? guid.substr(1, guid.size() - 2) : guid;
}

namespace {

// A failure is logged and not passed on, so one flag that cannot be written keeps neither the
// other flag nor the caller from going on.
void WriteFlag(const std::string& path, const char* content, const std::string& tag, const char* made,
               const char* failed) {
  try {
    MiscUtils::String2File(content, path.c_str());
    VELTLOG(DEBUG) << tag << made << path;
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << tag << failed << path << " e= " << e.what();
  }
}

// Searches by prefix because the rest of the name is a time that the caller need not know; one
// match is enough.
bool HasSlideFlag(const std::string& sliceDir) {
  bool found = false;
  veltor::utils::proc::L_files_in_directory_log(sliceDir, "^slide-", 0, [&found](const std::string&) {
    found = true;
    return false;
  });
  return found;
}

}  // namespace

// Leaves two files in the slice directory: s.archivable, and a slide- file whose name carries the
// time one minute before the next flush, so a next flush at 1700000100 gives the name for
// 1700000040. With onlyMissing each flag is checked by itself, and a slide- file of whatever time
// counts as present; without it both are written again.
void FlagLeftSlice(const std::string& sliceDir, int64_t nextFlushTs, const std::string& tag, bool onlyMissing) {
  const std::string archivable = sliceDir + "/s.archivable";
  if (!onlyMissing || !MiscUtils::ValidFile(archivable))
    WriteFlag(archivable, "ready to archive", tag, "Archivable flag  created :  ", "Unable to create flag : ");
  if (!onlyMissing || !HasSlideFlag(sliceDir))
    WriteFlag(sliceDir + "/slide-" + CVeltTime(static_cast<uint32_t>(nextFlushTs - 60), 0).to_s_filename(),
              "the last datapoint in this file", tag, "Time flag  created :  ", "Unable to create time flag : ");
}

std::string BackendStateRoot(const std::string& configFile) {
  return config::GetString(configFile, "/ZYDASurgeConfig/App/DBRoot", "/tmp") + "/run/backend_states";
}

// One mutex for the whole process, made at the first call. It is not recursive: the constructor,
// PreDBFlush and WidenDataSpan take it, so code they call while holding it, such as PreDBOverlay,
// must not lock it again.
std::mutex& LayoutMutex() {
  static std::mutex mutex;
  return mutex;
}

// The lock spans the settings and the catalogue work, so layers starting together in one process
// go through here one at a time. Catalogue errors leave as exceptions, and then there is no
// object.
CLayoutMgr::CLayoutMgr(const std::string& config, int instance, int layerNumber)
    : policy(config), configFile(config), instanceText(std::to_string(instance)), layer(layerNumber) {
  std::lock_guard<std::mutex> lock(LayoutMutex());
  ReadSettings();
  PositionAtLatestSlice();
}

CLayoutMgr::~CLayoutMgr() = default;

void CLayoutMgr::ReadSettings() {
  trafficDBRoot = config::GetString(configFile, "/ZYDASurgeConfig/App/TrafficDBRoot", "/tmp");
  backendStateRoot = BackendStateRoot(configFile);
  deleteIfTargetDirMissing =
      config::GetBool(configFile, "/ZYDASurgeConfig/StatsEngine/SlicePolicy/DeleteIfTargetDirMissing", false);
  MiscUtils::EnsureDirExists(backendStateRoot);
}

void CLayoutMgr::PositionAtLatestSlice() {
  if (!CreateMetaSlice()) throw std::domain_error("unable to initialize stats engine");
  VELTLOG(INFO) << LogPrefix() << "positioned at latest slice " << sliceName;
}

// Looking for the tables and creating them happen under one exclusive transaction, so of two
// processes starting at once the second waits and then finds the tables made. The false argument
// keeps the guard from opening a transaction of its own before begin_exclusive. An exception on
// the way ends it without commit, leaving no half-made schema.
bool CLayoutMgr::CreateMetaSlice() {
  sqlite3x::sqlite3_connection con(CatalogPath());
  con.setbusytimeout(kCreateBusyMs);
  sqlite3x::sqlite3_transaction trans(con, false);
  trans.begin_exclusive();

  // The SLICES table stands for the whole schema: the other tables are created in the same
  // transaction, so a new table added only here would not reach a catalogue that already exists.
  if (con.executeint("SELECT COUNT(*) FROM SQLITE_MASTER WHERE NAME = 'SLICES' AND TYPE LIKE 'TABLE'") == 0) {
    con.executenonquery(
        "CREATE TABLE SLICES (id INTEGER PRIMARY KEY AUTOINCREMENT, NAME VARCHAR, STATUS VARCHAR, "
        "OPERINSTANCE VARCHAR, FIRST_FLUSH_TS NUMERIC, LAST_FLUSH_TS NUMERIC, SLICE_DUE_TS NUMERIC, "
        "FIRST_DATA_TS NUMERIC, LAST_DATA_TS NUMERIC)");
    con.executenonquery("CREATE TABLE LOCKS (LOCKED_PID INTEGER, LOCKED_TS INTEGER, USERLABEL VARCHAR)");
    con.executenonquery("CREATE TABLE LAYERS (NUM_LAYERS INTEGER, OPERINSTANCE VARCHAR)");
    con.executenonquery(
        "CREATE TABLE IF NOT EXISTS METRICS_SUMMARY (ID INTEGER PRIMARY KEY AUTOINCREMENT, SLICE_ID INTEGER, "
        "METRIC_NAME VARCHAR, METRIC_VALUE INTEGER)");
    con.executenonquery(
        "CREATE TABLE IF NOT EXISTS SLICE_TAGS (ID INTEGER PRIMARY KEY AUTOINCREMENT, SLICE_ID INTEGER, "
        "TAG_VALUE VARCHAR)");
  }

  // A catalogue made before the span of a slice's records was kept gains its columns; its slices' rows leave
  // them empty, which the readers take as the span their flush stamps give.
  if (!veltor::slicetime::CSliceSpan::Of(con.db()).Noted()) {
    // Each column is checked by itself because ADD COLUMN fails on one that is already there, as
    // in a catalogue holding just one of the two.
    for (const char* column : {veltor::slicetime::kFirstDataColumn, veltor::slicetime::kLastDataColumn})
      if (!ColumnExists(con, "SLICES", column))
        con.executenonquery(std::string("ALTER TABLE SLICES ADD COLUMN ") + column + " NUMERIC");
    VELTLOG(INFO) << LogPrefix() << "catalogue gained the columns of its slices' record times";
  }

  // The newest slice is the one inserted last by this instance, not the one with the latest
  // stamps. Only its name and due time are taken here; tier, id and record span are set when a
  // flush goes through PreDBFlush.
  sqlite3x::sqlite3_command latest(
      con, " SELECT ID, NAME ,  LAST_FLUSH_TS FROM SLICES  WHERE OPERINSTANCE = ? ORDER BY id  DESC LIMIT 1;");
  latest.bind(1, instanceText);
  sqlite3x::sqlite3_cursor row = latest.executecursor();
  const bool any = row.step();
  // An instance without slices gets a placeholder name that has neither row nor directory; its
  // first flush finds no window and so makes a real slice.
  sliceName = any ? row.getstring(1) : "__FIRSTSLICE__";
  const long long latestId = any ? row.getint64(0) : -1;
  row.close();
  if (any) {
    // Known from the start, so that a layer leaving this slice at its first flush tells when it is past it.
    sqlite3x::sqlite3_command due(con, "SELECT SLICE_DUE_TS FROM SLICES WHERE ID = ?;");
    due.bind(1, latestId);
    sliceDue = due.executeint64();
  }
  trans.commit();
  return true;
}

// Slices in oper lie below a directory per instance, those of other tiers directly below the tier.
// With root /data and instance 0, SLICE.x is /data/oper/0/SLICE.x, but /data/ref/SLICE.x once its
// status is ref. tierDir carries a slash at both ends.
std::string CLayoutMgr::CurrentSlicePath() const {
  if (tierDir == "/oper/") return trafficDBRoot + "/oper/" + instanceText + "/" + sliceName;
  return trafficDBRoot + tierDir + sliceName;
}

// Creates the group directory and then the layer's own below it, giving for layer 2 a path ending
// in /layer.2, so layers of one group do not write into the same directory. A malformed GUID
// throws before anything is created.
std::string CLayoutMgr::CurrentLayerDir(const std::string& guid, const std::string& prefix,
                                        const std::string& suffix) const {
  const std::string groupDir = CurrentSlicePath() + "/" + prefix + GuidDirPart(guid) + suffix;
  MiscUtils::EnsureDirExists(groupDir);
  const std::string layerDir = groupDir + "/layer." + std::to_string(layer);
  MiscUtils::EnsureDirExists(layerDir);
  return layerDir;
}

// The instance number appears twice in the path, as in <root>/0/0/<guid>/<name>; both levels are
// part of where existing state is found. The GUID is checked first, so a refused one leaves no
// directories. The file itself is not created, and the path does not change when the slice does.
std::string CLayoutMgr::BackendStatePath(const std::string& guid, const std::string& name) const {
  const std::string guidPart = GuidDirPart(guid);
  std::string dir = backendStateRoot + "/" + instanceText;
  MiscUtils::EnsureDirExists(dir);
  dir += "/" + instanceText;
  MiscUtils::EnsureDirExists(dir);
  dir += "/" + guidPart;
  MiscUtils::EnsureDirExists(dir);
  return dir + "/" + name;
}

// The path holds neither slice, instance nor layer, so one key table per GUID serves them all. It
// lies in the persist directory that CreateSliceDirs makes.
std::string CLayoutMgr::PersistKeyTablePath(const std::string& guid) const {
  return trafficDBRoot + "/persist/c-" + GuidDirPart(guid) + ".SQT";
}

std::string CLayoutMgr::LogPrefix() const {
  return "[LAYOUT][I." + instanceText + "-L." + std::to_string(layer) + "] ";
}

// Returns true once the members describe the slice for t, and false when the directories of a new
// slice could not be made. A stamp the policy refuses and catalogue errors come out as exceptions.
bool CLayoutMgr::PreDBFlush(int64_t t) {
  std::lock_guard<std::mutex> lock(LayoutMutex());
  bool found = false;
  PreDBOverlay(t, found);
  if (found) return true;

  VELTLOG(INFO) << LogPrefix() << "Incoming timestamp is outside SLICES  window " << " curr slcname = " << sliceName
                << " tnow = " << t;
  // A stamp without a due time is refused before it leaves a directory behind.
  const int64_t due = policy.NextSliceDue(t);
  // Kept because the new name and tier must be in place before the insert: CurrentSlicePath() in
  // the error path builds on them.
  const std::string oldName = sliceName, oldTier = tierDir;
  const int64_t oldDue = sliceDue, oldFirst = sliceFirst;
  // sliceName is changed only at the very end of CreateSliceDirs, so a false return needs no
  // restoring here.
  if (!CreateSliceDirs()) return false;
  tierDir = "/oper/";

  // A slice directory without its row is invisible to every reader, so a failed insert leaves the slice as it
  // was and removes the empty directory again.
  try {
    sqlite3x::sqlite3_connection con(CatalogPath());
    con.setbusytimeout(kInsertBusyMs);
    sqlite3x::sqlite3_transaction trans(con);
    sqlite3x::sqlite3_command insert(
        con, " INSERT INTO SLICES  ( NAME, STATUS, OPERINSTANCE, FIRST_FLUSH_TS, LAST_FLUSH_TS,SLICE_DUE_TS) "
             " VALUES (?,?,?,?,?,?);");
    insert.bind(1, sliceName);
    insert.bind(2, std::string("oper"));
    insert.bind(3, instanceText);
    // Both stamps start as t, and the window runs from t up to but not including the due time. For
    // t = 1000 and due = 4600, a flush at 4599 still overlays this slice and one at 4600 starts
    // the next.
    insert.bind(4, static_cast<long long>(t));
    insert.bind(5, static_cast<long long>(t));
    insert.bind(6, static_cast<long long>(due));
    VELTLOG(INFO) << LogPrefix() << "NEW SLICE RECORD Slice due to slide out at " << due << " time = " << TimeText(due)
                  << " n=" << sliceName;
    insert.executenonquery();
    const int64_t id = con.insertid();
    trans.commit();
    // Set only after the commit, so a failed insert leaves the id and the record span of the
    // former slice untouched. The span starts empty, with from above to.
    sliceDue = due;
    sliceFirst = t;
    sliceId = id;
    spanFrom = INT64_MAX;
    spanTo = INT64_MIN;
  } catch (...) {
    // Must come before the name and tier are put back, or the path would be that of the former
    // slice. rmdir removes nothing but an empty directory.
    rmdir(CurrentSlicePath().c_str());
    sliceName = oldName;
    tierDir = oldTier;
    sliceDue = oldDue;
    sliceFirst = oldFirst;
    throw;
  }
  return true;
}

// Called with the layout mutex held. The answer is in found: the return value is true whether or
// not a slice matched, and failures are thrown.
bool CLayoutMgr::PreDBOverlay(int64_t t, bool& found) {
  found = false;
  sqlite3x::sqlite3_connection con(CatalogPath());
  // The time-out first: the pragma already waits while a hub task commits its rows into the catalogue.
  con.setbusytimeout(kOverlayBusyMs);
  con.executenonquery("pragma synchronous=OFF;");
  // The write lock is taken at the start: a read transaction that turns into a write while a hub task holds
  // the catalogue's write lock fails at once, without the busy wait, and the flush would be lost.
  sqlite3x::sqlite3_transaction trans(con, false);
  trans.begin_immediate();

  // Any slice of the instance whose window holds t will do, not just the newest, so a late stamp
  // takes the layer back to an earlier slice, in whatever tier that now is.
  sqlite3x::sqlite3_command query(
      con, " SELECT NAME,STATUS,FIRST_FLUSH_TS,LAST_FLUSH_TS,SLICE_DUE_TS,ID,FIRST_DATA_TS,LAST_DATA_TS FROM SLICES "
           " WHERE OPERINSTANCE = ? AND ? >= FIRST_FLUSH_TS  AND ? < SLICE_DUE_TS LIMIT 1;");
  query.bind(1, instanceText);
  query.bind(2, static_cast<long long>(t));
  query.bind(3, static_cast<long long>(t));
  sqlite3x::sqlite3_cursor row = query.executecursor();
  if (!row.step()) {
    VELTLOG(INFO) << LogPrefix() << "Overlay : Unable to overlay timestamp onto existing slices. May need new slice  "
                  << " tNow = " << t << " = " << TimeText(t);
    return true;  // the guard ends the transaction without commit
  }
  const std::string name = row.getstring(0), status = row.getstring(1);
  const long long first = row.getint64(2), last = row.getint64(3), due = row.getint64(4), id = row.getint64(5);
  // An empty column becomes the far end of the range, which makes the span empty: the first real
  // time then replaces it through min and max.
  const int64_t dataFrom = row.isnull(6) ? INT64_MAX : row.getint64(6);
  const int64_t dataTo = row.isnull(7) ? INT64_MIN : row.getint64(7);
  row.close();

  sliceName = name;
  tierDir = "/" + status + "/";
  sliceDue = due;
  sliceFirst = first;
  sliceId = id;
  spanFrom = dataFrom;
  spanTo = dataTo;
  VELTLOG(DEBUG) << LogPrefix() << "PreDBOverlay: found " << " slcname = " << name << " id=" << id << " ff=" << first
                 << " lf=" << last << " due=" << due << " for tm= " << t;
  // A late stamp leaves the row alone, so LAST_FLUSH_TS does not go backwards: with 1500 stored, a
  // flush at 1400 changes nothing.
  if (t >= last) {
    sqlite3x::sqlite3_command update(con, " UPDATE SLICES  SET LAST_FLUSH_TS = ? WHERE   ID  = ?;");
    update.bind(1, static_cast<long long>(t));
    update.bind(2, id);
    update.executenonquery();
    VELTLOG(DEBUG) << LogPrefix() << "Update Slice LAST_FLUSH_TS " << t << " slcname = " << name << " id=" << id;
  }
  trans.commit();
  VELTLOG(INFO) << LogPrefix() << "Overlay on slice OK " << tierDir << " state=" << tierDir << " tNow = " << t << " = "
                << TimeText(t);
  found = true;
  return true;
}

// Makes the directory tree and a fresh slice directory, and sets sliceName. Trouble with ref or
// archive is only logged, since a new slice is written in oper; without oper, its instance
// directory, persist or tmp the slice is given up. errno is copied before logging, which may
// change it.
bool CLayoutMgr::CreateSliceDirs() {
  const std::string oper = trafficDBRoot + "/oper";
  const std::string operInstance = oper + "/" + instanceText;
  const std::string ref = trafficDBRoot + "/ref";
  const std::string archive = trafficDBRoot + "/archive";
  const std::string persist = trafficDBRoot + "/persist";
  const std::string tmp = trafficDBRoot + "/tmp";

  if (!deleteIfTargetDirMissing) {
    if (!MiscUtils::EnsureDirExists(ref) || !MiscUtils::EnsureDirExists(archive)) {
      const int err = errno;
      VELTLOG(ERROR) << LogPrefix() << "Error checking REF or ARCHIVE directory on root " << trafficDBRoot
                     << " error = " << CPrintErrno(err).text();
      VELTLOG(WARN) << LogPrefix() << "Make sure you have mounted archive/ref correctly : base=" << trafficDBRoot;
    }
  }
  // The order matters: oper is the parent of the instance directory.
  for (const std::string* dir : {&oper, &operInstance, &persist, &tmp}) {
    if (!MiscUtils::EnsureDirExists(*dir)) {
      const int err = errno;
      VELTLOG(FATAL) << LogPrefix() << "Cant create DB basic needs for Slide : oper and persist directory "
                     << trafficDBRoot << " error = " << CPrintErrno(err).text();
      return false;
    }
  }

  const std::string templ = operInstance + "/SLICE.XXXXXX";
  if (templ.size() + 1 > kTemplateMax) {
    VELTLOG(FATAL) << LogPrefix() << "Cant create DB root directory " << templ
                   << " error = " << CPrintErrno(ENAMETOOLONG).text();
    return false;
  }
  // mkdtemp writes the chosen name over the six X characters, so it needs a writable,
  // NUL-terminated copy. It picks an unused name and creates the directory in one step, so two
  // processes cannot end up with the same slice.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    const int err = errno;
    VELTLOG(FATAL) << LogPrefix() << "Cant create DB root directory " << templ << " error = " << CPrintErrno(err).text();
    return false;
  }
  const std::string made(buf.data());
  sliceName = made.substr(made.rfind('/') + 1);
  VELTLOG(INFO) << LogPrefix() << "New slice name created : " << sliceName << " Instance=" << instanceText;
  return true;
}

// True means nothing is left to write: no slice row yet, an empty span (from above to), or one
// already covered. With 100..200 known, 150..180 returns at once, while 90..180 goes to the
// catalogue and gives 90..200. False means the caller should keep its times and offer them again.
bool CLayoutMgr::WidenDataSpan(int64_t from, int64_t to) {
  if (sliceId < 0 || from > to || (from >= spanFrom && to <= spanTo)) return true;
  std::lock_guard<std::mutex> lock(LayoutMutex());
  try {
    sqlite3x::sqlite3_connection con(CatalogPath());
    con.setbusytimeout(kSpanBusyMs);
    sqlite3x::sqlite3_transaction trans(con, false);
    trans.begin_immediate();
    // Merges with the row's own values rather than with the members, since another layer may have
    // widened the same row meanwhile. IFNULL is needed because SQLite's two-argument MIN and MAX
    // yield NULL when either argument is NULL.
    sqlite3x::sqlite3_command update(
        con, " UPDATE SLICES SET FIRST_DATA_TS = MIN(IFNULL(FIRST_DATA_TS, ?1), ?1), "
             " LAST_DATA_TS = MAX(IFNULL(LAST_DATA_TS, ?2), ?2) WHERE ID = ?3;");
    update.bind(1, static_cast<long long>(from));
    update.bind(2, static_cast<long long>(to));
    update.bind(3, static_cast<long long>(sliceId));
    update.executenonquery();
    trans.commit();
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << LogPrefix() << "the span of the records of slice " << sliceName << " (id " << sliceId
                   << ") could not be widened to " << from << ".." << to << ", tried again at the next flush: "
                   << e.what();
    return false;
  }
  // Reached only after the commit; had the members been widened before a failed write, the next
  // try would take the span as covered and skip it.
  spanFrom = std::min(spanFrom, from);
  spanTo = std::max(spanTo, to);
  VELTLOG(DEBUG) << LogPrefix() << "records of slice " << sliceName << " span " << spanFrom << ".." << spanTo;
  return true;
}

// Gives the calling layer the next number of its instance and records it. Reading the maximum and
// inserting happen under one exclusive transaction, so two layers cannot draw the same number. A
// row is added per call rather than one updated: after rows 1 and 2 the next call stores and
// returns 3.
int CLayoutMgr::OverlayLayers() {
  sqlite3x::sqlite3_connection con(CatalogPath());
  con.setbusytimeout(kLayersBusyMs);
  sqlite3x::sqlite3_transaction trans(con, false);
  trans.begin_exclusive();
  sqlite3x::sqlite3_command max(con, "SELECT MAX(NUM_LAYERS) FROM LAYERS   WHERE OPERINSTANCE = ?");
  max.bind(1, instanceText);
  sqlite3x::sqlite3_cursor row = max.executecursor();
  // MAX over no rows still yields one row, holding NULL, hence the null test; the first layer of
  // an instance gets 1.
  const int n = (row.step() && !row.isnull(0)) ? row.getint(0) + 1 : 1;
  row.close();
  sqlite3x::sqlite3_command insert(con, "INSERT INTO  LAYERS VALUES(  ?, ? )");
  insert.bind(1, n);
  insert.bind(2, instanceText);
  insert.executenonquery();
  VELTLOG(INFO) << LogPrefix() << "OVERLAY : NUM_LAYERS incremented to " << n << " for engine instance "
                << instanceText;
  trans.commit();
  return n;
}
