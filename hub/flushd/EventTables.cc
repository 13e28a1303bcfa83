/*
 * Stores alert, resource and document records in SQLite files through prepared INSERT statements.
 * Each writer's Open drops its old statements, chooses the path and calls CreateSchema when
 * CSliceTableFile::Open returns true. Prepare then makes new statements on that file's connection,
 * and Insert binds one record's fields and runs them. Insert uses the statements unchecked, so
 * Prepare has to come between Open and the first Insert. Alerts go to one fixed file name per
 * directory, while resources and documents go to a file named by the hour.
 */
#include "hub/flushd/EventTables.h"

#include <algorithm>

#include "common/FlowKeys.h"
#include "common/VeltLogger.h"
#include "common/VeltTime.h"

using sqlite3x::sqlite3_command;
using sqlite3x::sqlite3_connection;

namespace {

// Timestamps with the same hour number share a file within `dir`: hour number 14 with ".res" gives
// dir + "/14.res".
std::string HourFile(const std::string& dir, int64_t ts, const char* suffix) {
  return dir + "/" + std::to_string(CVeltTime(static_cast<uint32_t>(ts), 0).hour_number()) + suffix;
}

// A schema error is logged with what names the file, and leaves: the flush that needed the file rolls back.
template <class Make>
void MakeSchema(const std::string& path, int busyMs, const std::string& failure, Make make) {
  try {
    WithSchemaTransaction(path, busyMs, make);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << failure << e.what() << " f= " << path;
    // Rethrown unchanged, so that Open fails too and its caller doesn't go on to Prepare on a file
    // without tables.
    throw;
  }
}

// Each column gets an index of its own, named column first, as in "SigIDALERTS". A column added
// here reaches new files only, since CreateSchema returns early once the table exists.
constexpr const char* kAlertIndexed[] = {"BucketTS", "SourceIP", "DestIP", "Classification", "SigID"};

}  // namespace

// ---- Alerts ----

std::string AlertDispatchText(const FLUSHER::AlertFlush& r) {
  // Presence decides, not length: a message set to empty text is stored empty. Otherwise protocol
  // 6, revision 3, generator 1 and event 42 give "snort params :
  // ,protocol=6,sigrevision=3,generator=1,eventid=42".
  if (r.has_dispatch_message_1()) return r.dispatch_message_1();
  return "snort params : ,protocol=" + std::to_string(r.protocol()) + ",sigrevision=" + std::to_string(r.sig_revision()) +
         ",generator=" + std::to_string(r.generator()) + ",eventid=" + std::to_string(r.event_id());
}

void CAlertDBW::Open(const std::string& dir) {
  // The statement is tied to the connection it was prepared on, so it is released before m_file
  // turns to another file.
  m_insert.reset();
  if (m_file.Open(dir + "/0.alert")) CreateSchema(m_file.path);
}

void CAlertDBW::CreateSchema(const std::string& path) {
  MakeSchema(path, 5000, "SQL Error creating alert table  ", [](sqlite3_connection& con) {
    // Looked up inside the schema transaction, because CREATE TABLE has no IF NOT EXISTS and would
    // throw on a table that is already there.
    if (TableExists(con, "ALERTS")) return false;
    con.executenonquery(std::string(" CREATE TABLE ALERTS ") + " ( " +
                        "id INTEGER PRIMARY KEY AUTOINCREMENT, veltor_alert_sensor_id INTEGER, BucketTS INTEGER, "
                        "SourceIP VARCHAR, SourcePort VARCHAR, DestIP VARCHAR, DestPort VARCHAR, SigID VARCHAR, "
                        "Classification VARCHAR, Priority INTEGER, TacticID VARCHAR, TechniqueID VARCHAR, "
                        "SubtechniqueID VARCHAR, DispatchTime VARCHAR, DispatchMessage1 VARCHAR, "
                        "DispatchMessage2 VARCHAR, AlertStatus VARCHAR, AcknowledgeFlag INTEGER);");
    for (const char* column : kAlertIndexed)
      con.executenonquery(std::string("CREATE INDEX ") + column + "ALERTS" + "  ON  " + "ALERTS" + " ( " + column + " ) ");
    return true;
  });
}

void CAlertDBW::Prepare() {
  m_file.Prepare();
  // Leaves out veltor_alert_sensor_id and DispatchTime, which stay NULL. The order of the columns
  // here fixes the bind numbers in Insert, so both change together.
  m_insert = std::make_unique<sqlite3_command>(
      *m_file.connection,
      "INSERT INTO ALERTS (BucketTS, SourceIP, SourcePort, DestIP, DestPort, SigID, Classification, Priority, "
      "TacticID, TechniqueID, SubtechniqueID, DispatchMessage1, DispatchMessage2, AlertStatus, AcknowledgeFlag) "
      "VALUES (?,?,?,?,?, ?,?,?,?,?, ?,?,?,?,?);");
}

void CAlertDBW::Insert(const FLUSHER::AlertFlush& r) {
  sqlite3_command& c = *m_insert;
  c.bind(1, static_cast<long long>(r.timestamp()));
  c.bind(2, r.source_ip());
  c.bind(3, r.source_port());
  c.bind(4, r.dest_ip());
  c.bind(5, r.dest_port());
  c.bind(6, r.sig_id());
  c.bind(7, r.classification());
  c.bind(8, static_cast<long long>(r.priority()));
  c.bind(9, r.tactic_id());
  c.bind(10, r.technique_id());
  c.bind(11, r.subtechnique_id());
  c.bind(12, AlertDispatchText(r));
  c.bind(13, r.dispatch_message_2());
  c.bind(14, r.alert_status());
  // Keeps the low 32 bits as a signed number: 4294967295 would be stored as -1.
  c.bind(15, static_cast<int>(static_cast<int32_t>(r.acknowledge_flag())));
  c.executenonquery();
}

// ---- Resources ----

void CResourceDBW::Open(const std::string& dir, int64_t ts) {
  m_insert.reset();
  if (m_file.Open(HourFile(dir, ts, ".res"))) CreateSchema(m_file.path);
}

void CResourceDBW::CreateSchema(const std::string& path) {
  MakeSchema(path, 5000, "SQL Error creating resource  table  ", [](sqlite3_connection& con) {
    if (TableExists(con, "RESOURCES")) return false;
    con.executenonquery(std::string(" CREATE TABLE ") + "RESOURCES" + " ( " +
                        "id INTEGER PRIMARY KEY AUTOINCREMENT, BucketTS INTEGER, SourceIP VARCHAR, "
                        "SourcePort VARCHAR, DestIP VARCHAR, DestPort VARCHAR, ResourceURI VARCHAR, UserLabel VARCHAR);");
    return true;
  });
}

void CResourceDBW::Prepare() {
  m_file.Prepare();
  m_insert = std::make_unique<sqlite3_command>(*m_file.connection,
                                               std::string("INSERT INTO RESOURCES ") +
                                                   " (BucketTS,  SourceIP, SourcePort, DestIP, DestPort, " +
                                                   " ResourceURI, UserLabel ) " + " VALUES (?,?,?, ?,?,?, ?);");
}

void CResourceDBW::Insert(const FLUSHER::ResourceFlush& r) {
  sqlite3_command& c = *m_insert;
  c.bind(1, static_cast<long long>(r.timestamp()));
  c.bind(2, r.source_ip());
  c.bind(3, r.source_port());
  c.bind(4, r.dest_ip());
  c.bind(5, r.dest_port());
  c.bind(6, r.resource_uri());
  // SQLite keeps bound values from one run of a statement to the next, so a missing label is bound
  // as NULL; skipping the bind would store the previous record's label again.
  if (r.has_user_label())
    c.bind(7, r.user_label());
  else
    c.bind(7);
  c.executenonquery();
}

// ---- Documents ----

void CFtsDBW::Open(const std::string& dir, int64_t ts) {
  m_content.reset();
  m_index.reset();
  m_flow.reset();
  if (m_file.Open(HourFile(dir, ts, ".fts"))) CreateSchema(m_file.path);
}

void CFtsDBW::CreateSchema(const std::string& path) {
  MakeSchema(path, 0, "SQL Error creating fts  table  ", [](sqlite3_connection& con) {
    // VELTOR_FTSI is created last, so finding it stands for all the tables and the index before
    // it.
    if (TableExists(con, "VELTOR_FTSI")) return false;
    con.executenonquery("CREATE TABLE VELTOR_FTSC (DocID, attributes, fullcontent);");
    con.executenonquery("CREATE TABLE VELTOR_FTSF (DocID, bucketts, flowkey);");
    con.executenonquery("CREATE INDEX DOCID_FLOW ON VELTOR_FTSF (DocID);");
    // With an external content table, FTS4 keeps the index but no copy of the text, and doesn't
    // follow changes to VELTOR_FTSC by itself. That is why Insert writes the text to both.
    con.executenonquery("CREATE VIRTUAL TABLE VELTOR_FTSI USING fts4(content=\"VELTOR_FTSC\", fullcontent);");
    return true;
  });
}

void CFtsDBW::Prepare() {
  m_file.Prepare();
  m_content = std::make_unique<sqlite3_command>(
      *m_file.connection, "INSERT OR IGNORE INTO VELTOR_FTSC (DocID, Attributes, FullContent) VALUES (?,?,?);");
  m_index = std::make_unique<sqlite3_command>(*m_file.connection,
                                              "INSERT OR IGNORE INTO VELTOR_FTSI (DocID, FullContent) VALUES (?,?);");
  m_flow = std::make_unique<sqlite3_command>(*m_file.connection,
                                             "INSERT INTO VELTOR_FTSF (DocID, BucketTS, FlowKey) VALUES (?,?,?);");
}

void CFtsDBW::Insert(const FLUSHER::FTSFlush& r) {
  // A record without text adds only its flow row, so further records can tie more flows to a DocID
  // without sending the document again.
  if (r.has_full_content()) {
    CSessKeyParser parser;
    parser.Parse(r.flow_key().c_str());
    char a[256];
    char z[256];
    parser.IPAReadable(a, sizeof a);
    parser.IPZReadable(z, sizeof z);
    for (char* text : {a, z}) std::replace(text, text + strnlen(text, 255), '.', '_');
    // Adds pairs of the form name^value, each ended by the byte 0x0F. Nothing is put between them
    // and the record's own attributes, which therefore need their own ending byte.
    const std::string attributes = r.attributes() + "SOURCEIP^" + a + '\x0F' + "DESTIP^" + z + '\x0F';
    // The addresses join the searchable text as well, as in " sourceip: 10_1_2_3 destip:
    // 10_9_8_7". The index must get this same string, not the bare full_content, to match what
    // VELTOR_FTSC holds.
    const std::string content = r.full_content() + " sourceip: " + a + " destip: " + z;
    m_content->bind(1, static_cast<long long>(r.doc_id()));
    m_content->bind(2, attributes);
    m_content->bind(3, content);
    m_content->executenonquery();
    m_index->bind(1, static_cast<long long>(r.doc_id()));
    m_index->bind(2, content);
    m_index->executenonquery();
  }
  // Runs for every record, with or without text, and keeps the flow key as it came, dots included.
  m_flow->bind(1, static_cast<long long>(r.doc_id()));
  m_flow->bind(2, static_cast<long long>(r.timestamp()));
  m_flow->bind(3, r.flow_key());
  m_flow->executenonquery();
}
