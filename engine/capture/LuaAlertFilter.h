#pragma once
// Alert-input scripts (VeltorPlugin.inputfilter.step_alert): polled by the alert pipe's update stage, each
// call may give one alert as a Lua table, read into a PMS_ALERT_UPDATE for the group the table names.

#include <memory>
#include <string>
#include <vector>

#include "engine/capture/AlertStages.h"
#include "lua/LuaSurrogateBase.h"

class CLuaSurrogateAlertFilter final : public CLuaSurrogateBase, public veltor::alertpipe::IAlertInputFilter {
 public:
  // Requires inputfilter.step_alert to be a function; otherwise throws std::invalid_argument
  // "Not a AlertFilter LuaSurrogate" (the loaders' "another kind" text).
  CLuaSurrogateAlertFilter(const std::string& scriptPath, const std::string& searchPath);
  ~CLuaSurrogateAlertFilter() override;

  // The script's own state, without a container.
  bool AttachSite(void* container);
  bool Attach(void* container) { return AttachSite(container); }
  bool DetachSite();
  void DisableCalls() override;

  // One call of step_alert: a new record the caller owns, or null (no alert, a Lua error, a table that
  // does not read, or a result of another type; the last two reported as script errors).
  PMS_ALERT_UPDATE* StepAlert() override;

 private:
  int m_stepAlert = -1;
};

namespace veltor::alertpipe {

// The alert-input scripts of the context's Lua directories, attached, in walk order (an AlertFilterLoader).
std::vector<std::unique_ptr<IAlertInputFilter>> LoadLuaAlertInputFilters(const std::string& configFile);

}  // namespace veltor::alertpipe
