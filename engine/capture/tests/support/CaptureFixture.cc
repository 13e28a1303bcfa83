/*
 * Builds the scratch environment that capture-head tests run against: a directory tree, an XML
 * configuration and an SQLite database. The constructor works in a fixed order, because the XML
 * quotes paths inside the tree and the profile table can be replaced only after the SQL script has
 * made the host's tables. The methods that insert rows open the database by path for one statement
 * and close it on return, so no connection stays open between calls.
 */
#include "engine/capture/tests/support/CaptureFixture.h"

#include <sys/stat.h>

#include "common/sqlite3x.h"

namespace veltor::test {

// A null `trailMB` leaves the Logging section out altogether, while an empty `tuning` still writes
// an empty Tuning section.
CaptureContext::CaptureContext(const std::map<std::string, std::string>& tuning, const char* trailMB) {
  m_config = m_dir / "veltorProbeConfig.xml";
  m_db = m_dir / "VELTORCONFIG.SQDB";
  for (const char* d : {"run", "lib", "conf", "data", "db"}) mkdir((m_dir / d).c_str(), 0755);
  std::string xml = "<?xml version=\"1.0\"?>\n<ZYDASurgeConfig>\n <App>\n  <ConfigDB>" + m_db +
                    "</ConfigDB>\n  <RunStateDirectory>" + runDir() + "</RunStateDirectory>\n  <PluginsLibDirectory>" +
                    (m_dir / "lib") + "</PluginsLibDirectory>\n  <PluginsConfDirectory>" + (m_dir / "conf") +
                    "</PluginsConfDirectory>\n  <PluginsDataDirectory>" + (m_dir / "data") +
                    "</PluginsDataDirectory>\n  <DBRoot>" + (m_dir / "db") +
                    "</DBRoot>\n  <VeltorMode>standard</VeltorMode>\n </App>\n";
  xml += " <Tuning>\n";
  // Keys and values go in unescaped, so a key must be a valid element name and a value must not
  // hold a bare < or &.
  for (const auto& [key, value] : tuning) xml += "  <" + key + ">" + value + "</" + key + ">\n";
  xml += " </Tuning>\n";
  if (trailMB) xml += std::string(" <Logging><PacketTrailMB>") + trailMB + "</PacketTrailMB></Logging>\n";
  xml += "</ZYDASurgeConfig>\n";
  WriteFile(m_config, xml);
  // The plug-in host's tables, with the capture profiles as the capture heads select them.
  CommandOutput("sqlite3 '" + m_db + "' < '" VELTOR_SOURCE_DIR "/engine/pluginhost/tests/data/veltorconfig.sql'");
  sqlite3x::sqlite3_connection db(m_db);
  // There is no IF EXISTS here, so the script above must already have created this table.
  db.executenonquery("DROP TABLE VELTOR_CAPTURE_PROFILES");
  db.executenonquery(
      "CREATE TABLE VELTOR_CAPTURE_PROFILES (ID INTEGER PRIMARY KEY, ProfileName VARCHAR, Description VARCHAR, "
      "RowStatus VARCHAR, Adapter VARCHAR, SnapLen INTEGER, ReadTimeoutMS INTEGER, PromiscuousMode VARCHAR, "
      "FilterExpression VARCHAR, HasFakeTimestamp VARCHAR, AddEthernetFCS VARCHAR, RX_BlockCountExponent INTEGER, "
      "AF_FanoutGroupID INTEGER, EnableERSPAN VARCHAR, NetflowPacketMode VARCHAR)");
}

void CaptureContext::AddProfile(const ProfileRow& row) {
  sqlite3x::sqlite3_connection db(m_db);
  sqlite3x::sqlite3_command cmd(
      db,
      "INSERT INTO VELTOR_CAPTURE_PROFILES (ProfileName, Description, RowStatus, Adapter, SnapLen, ReadTimeoutMS, "
      "PromiscuousMode, FilterExpression, HasFakeTimestamp, AddEthernetFCS, RX_BlockCountExponent, AF_FanoutGroupID, "
      "EnableERSPAN, NetflowPacketMode) VALUES (?,'test',?,?,?,?,?,?,?,?,?,?,?,'false')");
  // Parameter numbers count the question marks, not the columns: Description and NetflowPacketMode
  // are literals, so parameter 2 is the third column, RowStatus. SQLite assigns the ID itself.
  cmd.bind(1, row.name);
  cmd.bind(2, row.rowStatus);
  cmd.bind(3, row.adapter);
  cmd.bind(4, row.snapLen);
  cmd.bind(5, row.readTimeoutMs);
  cmd.bind(6, row.promiscuous);
  cmd.bind(7, row.filter);
  cmd.bind(8, row.fakeTimestamp);
  cmd.bind(9, row.addFcs);
  cmd.bind(10, row.blockExponent);
  cmd.bind(11, row.fanoutGroup);
  cmd.bind(12, row.erspan);
  cmd.executenonquery();
}

void CaptureContext::ActivateCounterGroup(const std::string& guid) {
  sqlite3x::sqlite3_connection db(m_db);
  sqlite3x::sqlite3_command cmd(db, "INSERT INTO VELTOR_COUNTER_GROUPS (CounterGUID, Name, RowStatus) VALUES (?, ?, 'Active')");
  // The GUID serves as the group's name too.
  cmd.bind(1, guid);
  cmd.bind(2, guid);
  cmd.executenonquery();
}

void CaptureContext::WriteInterfaceFile(const std::string& content) { WriteFile(m_dir / "interface", content); }

}  // namespace veltor::test
