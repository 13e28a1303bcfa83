#include "engine/capture/AlertPipe.h"

#include <type_traits>

#include "common/ConfigUtils.h"
#include "common/VeltLogger.h"

namespace veltor::alertpipe {

template <typename Input>
CPipeAlertT<Input>::CPipeAlertT(const std::string& configFile, int queueCount, CPMSQueue* queues, int liveTokens,
                                AlertPipeOptions options)
    : m_configFile(configFile),
      m_configDb(veltor::utils::config::GetString(configFile, "/ZYDASurgeConfig/App/ConfigDB", "Invalid.ERROR")),
      m_queueCount(queueCount),
      m_queues(queues),
      m_liveTokens(liveTokens),
      m_options(options),
      m_stop(std::make_shared<CAlertStop>()) {}

template <typename Input>
int CPipeAlertT<Input>::operator()() {
  // Created in this order, destroyed in the reverse one (their destructors log the counts).
  Input input(m_configFile, m_options.overlay, m_stop);
  CFilterGAU update(m_configFile, m_options.filters);
  // The Barnyard2 pipe wants the setting itself ("Node not found: " without it).
  if constexpr (std::is_same_v<Input, CFilterUnified2Unsock>)
    m_configDb = veltor::utils::config::GetString(m_configFile, "//App/ConfigDB");
  CFilterAFM markers(m_configDb);
  CFilterMsgOutput output(m_queueCount, m_queues, m_options.sendShutdown);
  newpipe::worker_group group;
  group.add_filter(input);
  group.add_filter(update);
  group.add_filter(markers);
  group.add_filter(output);
  // One worker carries a token through every stage, so at most one is in flight (within the limit given).
  group.run(1);
  if (input.Failed()) {
    VELTLOG(ERROR) << "[ALERTPIPE] the alert input ended by a socket error";
    return 1;
  }
  return 0;
}

bool IsUnified2Source(const std::string& configFile) {
  return veltor::utils::config::GetString(configFile, "//IDSAlerts/UnixSocket", "").find("barnyard2_alert") !=
         std::string::npos;
}

template class CPipeAlertT<CFilterSnortUnsock>;
template class CPipeAlertT<CFilterUnified2Unsock>;

}  // namespace veltor::alertpipe
