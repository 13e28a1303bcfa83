/*
 * Applies one tag update to the slice catalogue and turns its outcome into an OK reply or an
 * exception. The check of the slice id and the tag changes run under the same write lock, so no
 * other writer can remove the slice between them. The check's result leaves the database block as
 * a flag and becomes an error only afterwards.
 */
#include "hub/queries/UpdateSlice.h"

#include <sqlite3.h>

#include <stdexcept>

#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x_command.h"
#include "common/sqlite3x_transaction.h"

CUpdateSlice::CUpdateSlice(const VRP::Message& request, const std::string& configFile, int32_t instance,
                           int32_t instances)
    : CQueryBase(request, configFile, instance, instances), m_req(request.update_slice_request()) {}

void CUpdateSlice::operator()() {
  CScopedTimeLog timer("Thr-Task - CUpdateSlice");
  msgResponse.set_command(VRP::Message::OK_RESPONSE);
  VRP::OKResponse* ok = msgResponse.mutable_ok_response();
  ok->set_original_command(VRP::Message::UPDATE_SLICE_REQUEST);

  const long long sliceId = m_req.slice_id();
  // Declared outside the try because the unknown-id error is thrown after it: thrown inside, it
  // would be caught below and lose the text that names the id.
  bool known = false;
  try {
    // Read-write without creating: a missing catalogue is a failure, never a new empty one.
    sqlite3x::sqlite3_connection con(CatalogPath(), SQLITE_OPEN_READWRITE);
    con.setbusytimeout(kSliceBusyMs);
    sqlite3x::sqlite3_transaction trans(con, false);
    // Take the write lock at once: a deferred reader that later wants to write is refused without waiting
    // when the flush daemon writes in between.
    trans.begin_immediate();
    {
      sqlite3x::sqlite3_command find(con, " SELECT COUNT(*) FROM SLICES WHERE ID = ?");
      find.bind(1, sliceId);
      known = find.executeint64() > 0;
    }
    // An unknown id also skips the commit, and nothing has been written by then.
    if (known) {
      sqlite3x::sqlite3_command add(con, " INSERT INTO SLICE_TAGS (SLICE_ID,TAG_VALUE) VALUES (?,?)");
      for (const std::string& tag : m_req.add_tags()) {
        add.bind(1, sliceId);
        add.bind(2, tag);
        add.executenonquery();
      }
      sqlite3x::sqlite3_command remove(con, " DELETE  FROM  SLICE_TAGS WHERE SLICE_ID = ? AND TAG_VALUE=?");
      for (const std::string& tag : m_req.remove_tags()) {
        remove.bind(1, sliceId);
        remove.bind(2, tag);
        remove.executenonquery();
      }
      trans.commit();
    }
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "DB Error in slice update :  " << e.what();
    // The client gets this fixed text; the database's own message goes to the log.
    throw std::domain_error("Error in slice update  ");
  }
  if (!known) throw std::domain_error("Unknown slice id " + std::to_string(sliceId) + " in slice update");
  ok->set_message("ok");
}
