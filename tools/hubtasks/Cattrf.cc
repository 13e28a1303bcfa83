#include "tools/hubtasks/Cattrf.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/FileUtils.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "hub/stores/TrfCombinedDB.h"
#include "tools/hubtasks/HubTask.h"

namespace veltor::hubtasks {

namespace proc = veltor::utils::proc;

namespace {

void ProcessSlice(const std::string& sliceDir, bool verbose) {
  if (!SliceReady(sliceDir)) {
    VELTLOG(WARN) << kCattrfTag << " Slice does not have s.archivable flag set, not ready. Skipping  " << sliceDir;
    return;
  }
  std::vector<std::string> stores;
  proc::L_files_in_directory_log(sliceDir, "bfilters.tbl", 4, [&](const std::string& path) {
    stores.push_back(MiscUtils::Dirname(path));
    return true;
  });
  for (const std::string& store : stores) {
    try {
      PackStore(store, verbose);
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << kCattrfTag << "Skip: Error processing dir " << store << " Err = " << e.what();
      unlink(proc::MkPath({store, kCombinedTemp}).c_str());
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
  std::vector<SliceRow> slices;
  ReadSlices(trafficRoot, "SELECT ID,NAME,STATUS,OPERINSTANCE  FROM SLICES ORDER BY ID DESC ;", slices);
  for (const SliceRow& slice : slices) {
    if (!MiscUtils::ValidDir(slice.dir)) {
      VELTLOG(DEBUG) << kCattrfTag << "Skipping missing slice  " << slice.dir;
      continue;
    }
    VELTLOG(INFO) << kCattrfTag << "Processing slice : " << slice.dir;
    ProcessSlice(slice.dir, verbose);
  }
}

}  // namespace veltor::hubtasks
