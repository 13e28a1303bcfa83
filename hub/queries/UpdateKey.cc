#include "hub/queries/UpdateKey.h"

#include <sqlite3.h>

#include <stdexcept>

#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x_command.h"
#include "common/sqlite3x_transaction.h"

CUpdateKey::CUpdateKey(const VRP::Message& request, const std::string& configFile, int32_t instance,
                       int32_t instances)
    : CQueryBase(request, configFile, instance, instances), m_req(request.update_key_request()) {}

void CUpdateKey::operator()() {
  CScopedTimeLog timer("Thr-Task - CUpdateKey");
  msgResponse.set_command(VRP::Message::OK_RESPONSE);
  VRP::OKResponse* ok = msgResponse.mutable_ok_response();
  ok->set_original_command(VRP::Message::UPDATE_KEY_REQUEST);

  try {
    GroupDirName(m_req.counter_group());  // refuses a GUID not in registry form before a path is built
    const std::string path = PersistDBPath(ResolverCounterGUID(m_req.counter_group()));
    // Read-write without creating: the path comes from the request.
    sqlite3x::sqlite3_connection con(path, SQLITE_OPEN_READWRITE);
    con.setbusytimeout(kLabelBusyMs);
    sqlite3x::sqlite3_transaction trans(con, false);
    // The write lock at once: a deferred reader that later wants to write is refused without waiting when
    // the flush daemon writes in between.
    trans.begin_immediate();

    sqlite3x::sqlite3_command keyRow(
        con, " INSERT OR REPLACE INTO KEYS ( Key,  UserLabel, UserDescription ) VALUES(?,?,?);  ");
    sqlite3x::sqlite3_command attr(con,
                                   "INSERT OR REPLACE INTO KEY_ATTRIBUTES (Key, Attr_Name, Attr_Value) VALUES (?,?,?)");
    sqlite3x::sqlite3_command removeAll(con, "DELETE FROM KEY_ATTRIBUTES WHERE Key=?");
    std::string named = "DELETE FROM KEY_ATTRIBUTES WHERE Key=? AND Attr_Name IN (";
    for (int i = 0; i < m_req.remove_attributes_size(); ++i) named += i ? ",?" : "?";
    named += ")";
    // "IN ()" does not prepare; without names the statement is never run.
    sqlite3x::sqlite3_command removeNamed(
        con, m_req.remove_attributes_size() ? named : "DELETE FROM KEY_ATTRIBUTES WHERE 0");

    for (const VRP::KeyT& k : m_req.keys()) {
      if (m_req.clear_attributes()) {
        removeAll.bind(1, k.key());
        removeAll.executenonquery();
      } else if (m_req.remove_attributes_size() > 0) {
        removeNamed.bind(1, k.key());
        for (int i = 0; i < m_req.remove_attributes_size(); ++i) removeNamed.bind(i + 2, m_req.remove_attributes(i));
        removeNamed.executenonquery();
      }
      keyRow.bind(1, k.key());
      keyRow.bind(2, k.label());
      if (k.has_description())
        keyRow.bind(3, k.description());
      else
        keyRow.bind(3);
      keyRow.executenonquery();
      for (const VRP::KeyT::NameValueT& a : k.attributes()) {
        attr.bind(1, k.key());
        attr.bind(2, a.attr_name());
        attr.bind(3, a.attr_value());
        attr.executenonquery();
      }
    }
    trans.commit();
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "DB Error in key update :  " << e.what();
    throw std::domain_error("Error in key update  ");
  }
  ok->set_message("ok");
}
