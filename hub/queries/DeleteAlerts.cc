#include "hub/queries/DeleteAlerts.h"

#include <sqlite3.h>
#include <unistd.h>

#include <stdexcept>

#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x_command.h"
#include "common/sqlite3x_transaction.h"
#include "hub/queries/AlertFilter.h"
#include "idl/PBufUtils.h"

CDeleteAlerts::CDeleteAlerts(const VRP::Message& request, const std::string& configFile, int32_t instance,
                             int32_t instances)
    : CQueryBase(request, configFile, instance, instances), m_req(request.delete_alerts_request()) {}

void CDeleteAlerts::operator()() {
  CScopedTimeLog timer("Thr-Task - CDeleteAlerts");
  if (!m_req.has_time_interval()) throw std::domain_error("Need time_interval for DeleteAlerts  using parameters ");
  CVeltTimeWindow window = CPBufUtils::ToTimewin(m_req.time_interval());
  window.Expand(60);

  CAlertFilter filter(*this);
  filter.Window(window);
  filter.KeyRoles(m_req);
  if (m_req.has_message_like()) filter.Like("DispatchMessage1", m_req.message_like());
  const std::string sql = "DELETE FROM ALERTS" + filter.Where();

  msgResponse.set_command(VRP::Message::OK_RESPONSE);
  msgResponse.mutable_ok_response()->set_original_command(VRP::Message::DELETE_ALERTS_REQUEST);
  msgResponse.mutable_ok_response()->set_message("delete ok");

  const int32_t own = nOperInstance;
  try {
    // The alerts of the window lie in the slices of every instance.
    for (int32_t instance = 0; instance < nOperInstances; ++instance) {
      nOperInstance = instance;
      const SliceList dirs = DBFilesForInterval(window, m_req.alert_group());
      nOperInstance = own;
      for (const auto& [sliceId, dir] : dirs) {
        const std::string path = dir + "/0.alert";
        if (!PathMatchesProbe(*pProbeFilter, path)) continue;
        if (access(path.c_str(), F_OK) != 0) continue;  // a layer without alerts yet: nothing to delete
        sqlite3x::sqlite3_connection con(path, SQLITE_OPEN_READWRITE);
        con.setbusytimeout(kSliceBusyMs);
        sqlite3x::sqlite3_transaction trans(con, false);
        trans.begin_immediate();
        sqlite3x::sqlite3_command del(con, sql);
        filter.Bind(del);
        del.executenonquery();
        trans.commit();
      }
    }
  } catch (const std::exception& e) {
    nOperInstance = own;
    VELTLOG(ERROR) << "[QALERT] DB Error deleting alerts :  " << e.what();
    throw std::domain_error("DB Error deleting alerts");
  }
}
