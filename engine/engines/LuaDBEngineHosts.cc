#include "engine/engines/LuaDBEngineHosts.h"

#include "common/VeltLogger.h"
#include "engine/engines/TrafficStatsEngine.h"

void CLuaDBEngineHosts::Reload(const std::string& directory) {
  if (m_noticeLogged) return;
  m_noticeLogged = true;
  VELTLOG(INFO) << m_owner->LogPrefix() << "Back-end Lua scripts are not run by this build; not loading from "
                << directory;
}
