#include "tools/hubtasks/Cattrf.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/FileUtils.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "hub/stores/TrfCombinedDB.h"
#include "hub/stores/TrfFormat.h"
#include "hub/stores/TrfIntervalFileR.h"
#include "tools/hubtasks/HubTask.h"

namespace veltor::hubtasks {

namespace proc = veltor::utils::proc;

namespace {

void ProcessSlice(const CHubTree& tree, const std::string& sliceDir, bool verbose) {
  if (!SliceReady(sliceDir)) {
    VELTLOG(WARN) << kCattrfTag << " Slice does not have s.archivable flag set, not ready. Skipping  " << sliceDir;
    return;
  }
  // The name pattern also matches the table's neighbours (one being made under "bfilters.tbl.new", one set
  // aside): only a directory whose table is in place is a store, and each is packed once.
  std::vector<std::string> stores;
  proc::L_files_in_directory_log(sliceDir, "bfilters.tbl", 4, [&](const std::string& path) {
    const std::string store = MiscUtils::Dirname(path);
    if (std::find(stores.begin(), stores.end(), store) != stores.end()) return true;
    if (MiscUtils::ValidFile(proc::MkPath({store, veltor::trf::kOffsetsFile})))
      stores.push_back(store);
    else
      VELTLOG(DEBUG) << kCattrfTag << "Store has no bfilters.tbl yet, not ready. Skipping  " << store;
    return true;
  });
  for (const std::string& store : stores) {
    // The walk follows links: a store or group reached through one may lie anywhere.
    if (!tree.Holds(store)) continue;
    try {
      PackStore(store, verbose);
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << kCattrfTag << "Skip: Error processing dir " << store << " Err = " << e.what();
      unlink(proc::MkPath({store, kCombinedTemp}).c_str());
      CountFailure();
    }
  }
}

}  // namespace

void PackStore(const std::string& storeDir, bool verbose) {
  const std::string temp = proc::MkPath({storeDir, kCombinedTemp});
  // What a killed run left is never complete: start the store again.
  unlink(temp.c_str());
  const std::string packed = proc::MkPath({storeDir, veltor::trf::kCombinedFile});
  if (MiscUtils::ValidFile(packed)) return;
  {
    // A layer that lags behind the one that marked the slice may have only just made its store here: a
    // packed file of nothing would hide every interval it closes later, so the store waits for a later run.
    veltor::trf::TrfOffsetsR offsets;
    offsets.OpenBloomFilters(storeDir);
    if (offsets.Header().interval_from < 0) {
      VELTLOG(DEBUG) << kCattrfTag << "Store has no closed interval yet, not ready. Skipping  " << storeDir;
      return;
    }
  }
  if (verbose) VELTLOG(DEBUG) << kCattrfTag << "Processing directory " << storeDir;
  veltor::trf::CTrfCombinedDBW writer(storeDir, kCombinedTemp);
  writer.ProcessDirectory();
  writer.Close();
  if (rename(temp.c_str(), packed.c_str()) != 0) CPrintErrno(errno).throw_runtime_exception("rename " + temp);
  // The interval files go only once the packed file's name is on disk too.
  SyncPath(storeDir, true);
  writer.DeleteRawFiles();
}

void PackSlices(const std::string& trafficRoot, bool verbose) {
  const CHubTree tree(trafficRoot, kCattrfTag);
  std::vector<SliceRow> slices;
  ReadSlices(tree, "SELECT ID,NAME,STATUS,OPERINSTANCE  FROM SLICES ORDER BY ID DESC ;", slices);
  for (const SliceRow& slice : slices) {
    if (!MiscUtils::ValidDir(slice.dir)) {
      VELTLOG(DEBUG) << kCattrfTag << "Skipping missing slice  " << slice.dir;
      continue;
    }
    if (!tree.Holds(slice.dir)) continue;
    VELTLOG(INFO) << kCattrfTag << "Processing slice : " << slice.dir;
    ProcessSlice(tree, slice.dir, verbose);
  }
}

}  // namespace veltor::hubtasks
