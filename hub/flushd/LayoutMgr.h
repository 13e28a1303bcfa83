#pragma once
// The slice layout of the hub's traffic database as one layer thread sees it for one engine instance:
//   <root>/METASLICE.SQDB                 the slice catalogue (SLICES, LOCKS, LAYERS, METRICS_SUMMARY, SLICE_TAGS)
//   <root>/oper/<instance>/SLICE.XXXXXX   operational slices; other tiers as <root>/<STATUS>/<NAME>
//   <root>/persist/c-<GUID>.SQT           key tables shared by all slices
//   <slice>/<prefix><GUID><suffix>/layer.<n>   a group's directory for one probe layer
// The manager creates the catalogue when missing, follows the current slice of its instance, picks or starts
// the slice of every engine flush (PreDBFlush) and composes the paths the writers open. One layer thread owns
// and calls it; catalogue changes of all managers of the process take turns under one layout mutex.

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

#include "hub/flushd/SlicePolicy.h"

// A group GUID text that is not in registry form ("{8-4-4-4-12}" hexadecimal digits, the braces optional):
// refused before any path is built from it.
class CRefusedGuid : public std::invalid_argument {
 public:
  explicit CRefusedGuid(const std::string& guid);
};

// The GUID in registry form without its braces; throws CRefusedGuid.
std::string GuidDirPart(const std::string& guid);

// Writes the flags of a slice that the flushes have left ("s.archivable", and "slide-" with the local time of
// `nextFlushTs` minus 60 s) and logs each with `tag`; a failure is logged. With `onlyMissing`, a flag that is
// there already is kept (a "slide-" file of any time counts).
void FlagLeftSlice(const std::string& sliceDir, int64_t nextFlushTs, const std::string& tag, bool onlyMissing);

// Held for every construction and every PreDBFlush of every manager of the process.
std::mutex& LayoutMutex();

// Where the flush writers keep their small state files: //App/DBRoot (default "/tmp") and
// "/run/backend_states"; each engine instance has a directory of its number below it.
std::string BackendStateRoot(const std::string& configFile);

class CLayoutMgr {
 public:
  // Loads the policy and settings, creates the catalogue's tables when missing and positions at the latest
  // slice of the instance. Throws the policy's std::domain_error, the configuration reader's errors and
  // sqlite3x::database_error (the traffic root must exist).
  CLayoutMgr(const std::string& configFile, int instance, int layer);
  virtual ~CLayoutMgr();
  CLayoutMgr(const CLayoutMgr&) = delete;
  CLayoutMgr& operator=(const CLayoutMgr&) = delete;

  std::string CurrentSlicePath() const;
  // The current slice's layer directory of a group, created (one level at a time) when missing; a creation
  // failure shows when the writer opens its file. Throws CRefusedGuid.
  std::string CurrentLayerDir(const std::string& guid, const std::string& prefix, const std::string& suffix) const;
  // <DBRoot>/run/backend_states/<instance>/<instance>/<GUID>/<name>, its directories created. Throws
  // CRefusedGuid.
  std::string BackendStatePath(const std::string& guid, const std::string& name) const;
  // <root>/persist/c-<GUID>.SQT; nothing created. Throws CRefusedGuid.
  std::string PersistKeyTablePath(const std::string& guid) const;
  std::string LogPrefix() const;

  // Makes current the slice that holds the flush stamp t (seconds): an existing slice of the instance whose
  // window FIRST_FLUSH_TS <= t < SLICE_DUE_TS holds it, else a new slice directory and SLICES row. False when
  // no new slice could be made (the current slice stays). Throws sqlite3x::database_error.
  bool PreDBFlush(int64_t t);
  // The overlay step of PreDBFlush: found when a slice of the instance holds t, which then becomes current
  // and has its LAST_FLUSH_TS raised to t.
  bool PreDBOverlay(int64_t t, bool& found);
  // Creates the tier directories and a new slice directory, which becomes current; false on failure.
  bool CreateSliceDirs();
  // Records one more layer for the instance in LAYERS and returns the new count.
  int OverlayLayers();
  // Widens the span of the current slice's records' own times (FIRST_DATA_TS, LAST_DATA_TS) to hold from..to
  // (seconds); the catalogue is written only when the span grows. False, with an ERROR line, when it could
  // not be written; nothing to do without a current slice.
  bool WidenDataSpan(int64_t from, int64_t to);

  const std::string& SliceName() const { return sliceName; }
  // SLICE_DUE_TS of the current slice; -1 before the first slice.
  int64_t SliceDue() const { return sliceDue; }
  // FIRST_FLUSH_TS of the current slice, which no flush into it comes before; -1 before PreDBFlush found one.
  int64_t SliceFirstFlush() const { return sliceFirst; }
  const std::string& Instance() const { return instanceText; }
  const std::string& TierDir() const { return tierDir; }
  const std::string& TrafficDBRoot() const { return trafficDBRoot; }

  // Public so that writers can ask for the window length.
  CSlicePolicy policy;

 private:
  bool CreateMetaSlice();
  void ReadSettings();
  void PositionAtLatestSlice();
  std::string CatalogPath() const { return trafficDBRoot + "/METASLICE.SQDB"; }

  std::string configFile;
  std::string instanceText;
  std::string trafficDBRoot;
  std::string backendStateRoot;
  std::string sliceName = "__FIRSTSLICE__";
  std::string tierDir = "/oper/";
  int64_t sliceDue = -1;
  int64_t sliceFirst = -1;
  int64_t sliceId = -1;  // SLICES.id of the current slice once PreDBFlush found or made it
  // The span of its records as the catalogue holds it; empty (from above to) while none is noted.
  int64_t spanFrom = INT64_MAX;
  int64_t spanTo = INT64_MIN;
  bool deleteIfTargetDirMissing = false;
  int layer;
};
