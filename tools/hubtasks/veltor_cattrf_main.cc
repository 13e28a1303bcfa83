// veltor_cattrf: packs the interval files of every store of the slices the flush daemon has left.

#include <string>

#include "common/ConfigUtils.h"
#include "common/VeltLogger.h"
#include "tools/hubtasks/Cattrf.h"
#include "tools/hubtasks/HubTask.h"

int main(int argc, char** argv) {
  using namespace veltor::hubtasks;
  std::string config;
  if (!CheckTaskArgs(argc, argv, config)) return kRefused;
  const TaskFrame frame{"/t_cattrf.log",
                        "Task     : CATTRF   ",
                        "//DBTasks/CatTrf/Enable",
                        true,
                        "veltor_cattrf",
                        "[CATTRF]     Hub config option DBTasks>CatTrf>Enable not found or disabled by user "};
  return RunTask(config, frame, [&] {
    namespace cfg = veltor::utils::config;
    const bool verbose = cfg::GetBool(config, "//DBTasks/CatTrf/VerboseLogging", false);
    PackSlices(cfg::GetString(config, "/ZYDASurgeConfig/App/TrafficDBRoot", "/tmp"), verbose);
    VELTLOG(INFO) << kCattrfTag << "Task End. Quitting";
  });
}
