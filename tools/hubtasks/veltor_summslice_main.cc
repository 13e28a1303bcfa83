// veltor_summslice: records per-slice and per-group size metrics in the slice catalogue.

#include <string>

#include "common/ConfigUtils.h"
#include "tools/hubtasks/HubTask.h"
#include "tools/hubtasks/SummSlice.h"

int main(int argc, char** argv) {
  using namespace veltor::hubtasks;
  std::string config;
  if (!CheckTaskArgs(argc, argv, config)) return kRefused;
  const TaskFrame frame{"/t_summslice.log",        "Task     : SUMMSLICE  ",
                        "//DBTasks/SummSlice/Enable", false,
                        "veltor_summslice",        "[SUMMSLICE ]Hub task SUMMSLICE  disabled by user "};
  return RunTask(config, frame, [&] {
    SummariseSlices(veltor::utils::config::GetString(config, "//App/TrafficDBRoot", "/tmp"));
  });
}
