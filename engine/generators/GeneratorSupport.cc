/*
 * Opens the shared configuration connection and loads the active-group table on first use, and
 * converts datagram times and GUID texts for the processors.
 */
#include "engine/generators/GeneratorSupport.h"

#include "common/KeyTexts.h"
#include "engine/pluginhost/Datagram.h"

namespace veltor::generators {

timeval TimeOf(const CXDatagram& datagram) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(datagram.m_seconds);
  tv.tv_usec = static_cast<suseconds_t>(datagram.m_microseconds);
  return tv;
}

sqlite3x::sqlite3_connection& ConfigConnection::Db(int busyMs) {
  if (m_db == nullptr) m_db = std::make_unique<sqlite3x::sqlite3_connection>(m_path);
  // Set on every call, so the latest caller's time-out holds for the shared connection.
  m_db->setbusytimeout(busyMs);
  return *m_db;
}

const CActiveGuidTable& ConfigConnection::Guids() {
  if (m_guids == nullptr) {
    // Loaded into a local first: if loading throws, the member stays null and the next call tries
    // again.
    auto guids = std::make_unique<CActiveGuidTable>();
    guids->LoadFromConnection(Db(5000));
    m_guids = std::move(guids);
  }
  return *m_guids;
}

bool ParseGuid(const std::string& text, GUID& out) { return MiscUtils::ParseGUIDString(text, out); }

}  // namespace veltor::generators
