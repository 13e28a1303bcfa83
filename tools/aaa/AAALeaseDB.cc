#include "tools/aaa/AAALeaseDB.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <stdexcept>

#include "common/AESCipher.h"
#include "common/DBUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/ScopedTimeLog.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"

namespace veltor::aaa {

namespace {

int NoRows(void*, int, char**, char**) { return 0; }

constexpr const char* kCreateTables =
    "CREATE TABLE IF NOT EXISTS VELTOR_IP_AAA (IPADDR VARCHAR, LEASE_START INTEGER, LEASE_END INTEGER, "
    "USERID VARCHAR, FULL_RECORD VARCHAR);"
    "CREATE TABLE IF NOT EXISTS VELTOR_AAA_FILES (NAME VARCHAR, SIZE INTEGER, HASH VARCHAR, "
    "RECORD_COUNT INTEGER, PROCTIME_SECS INTEGER, FIRST_TS INTEGER, LAST_TS INTEGER);";
constexpr const char* kCreateIndex =
    "DROP INDEX  IF EXISTS IP_AAA_INDEX;"
    "CREATE INDEX  IP_AAA_INDEX ON VELTOR_IP_AAA  (IPADDR, LEASE_START,  LEASE_END);";

// An error's text naming the database: the database layer's in words, any other as it is.
std::string Words(const std::string& database, const std::exception& e) {
  if (dynamic_cast<const sqlite3x::database_error*>(&e) == nullptr) return e.what();
  return DBUtils::DatabaseErrorText(database, e.what());
}

}  // namespace

bool CreateAAADatabase(const LeaseDBOptions& options, const std::string& database, std::string& why) {
  try {
    if (options.make_parents) {
      const std::string dir = veltor::utils::proc::Dirname(database);
      if (!MiscUtils::EnsureDirExists_P(dir)) throw std::runtime_error(database + ": cannot make directory " + dir);
    }
    // SQLite opens by name: a FIFO there would hold the open, a directory or device would not say why.
    if (const std::string bad = MiscUtils::OutputFileError(database); !bad.empty())
      throw std::runtime_error(database + ": " + bad);
    if (const std::string dir = veltor::utils::proc::Dirname(database); !MiscUtils::ValidDir(dir))
      throw std::runtime_error(database + ": its directory " + dir + " does not exist");
    sqlite3x::sqlite3_connection db(database);
    db.executecallback(kCreateTables, NoRows, nullptr);
    VELTLOG(INFO) << kAAATag << "Created DB [OK] " << database;
    if (!options.skip_index) {
      db.executecallback(kCreateIndex, NoRows, nullptr);
      VELTLOG(INFO) << kAAATag << "Created INDEX IP_AAA_INDEX  [OK] " << database;
    }
    return true;
  } catch (const std::exception& e) {
    why = Words(database, e);
    VELTLOG(ERROR) << kAAATag << "Cannot create " << why;
    return false;
  }
}

bool IsFileProcessed(const std::string& database, const std::string& name) {
  try {
    sqlite3x::sqlite3_connection db(database);
    sqlite3x::sqlite3_command test(db, "SELECT COUNT(*)  FROM VELTOR_AAA_FILES  WHERE NAME =  ?;  ");
    test.bind(1, name);
    sqlite3x::sqlite3_cursor c = test.executecursor();
    return c.step() && c.getint(0) > 0;
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kAAATag << "Error checking for processed AAA File " << Words(database, e);
    return false;
  }
}

bool LoadAAAFile(const LeaseDBOptions& options, const std::string& database, const std::string& logFile,
                 std::string& why) {
  std::ifstream in(logFile, std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    VELTLOG(ERROR) << kAAATag << "Unable to input file " << logFile;
    why = logFile + ": " + std::strerror(errno);
    return false;
  }
  long line_no = 0, line_errors = 0, leases = 0;
  uint32_t first_ts = 0, last_ts = 0;
  std::string line, address;
  try {
    CScopedTimeLog timed(std::string(kAAATag) + "Processing AAA file " + logFile);
    const time_t started = time(nullptr);
    VELTLOG(INFO) << kAAATag << "Processing file " << logFile << " into " << database;
    sqlite3x::sqlite3_connection db(database);
    sqlite3x::sqlite3_transaction txn(db, true);
    {
      sqlite3x::sqlite3_command insert(db, "INSERT INTO VELTOR_IP_AAA VALUES( ?,?,?,   ?,?)");
      const bool keepRecord = options.store_original || options.store_vorn_bb;
      AAALeaseRecord record;
      for (;;) {
        std::getline(in, line);
        if (in.bad()) throw std::runtime_error("read error in " + logFile);
        const bool ended = in.eof();
        ++line_no;
        if (!line.empty() && line[0] != '#' && line_no != 1) {
          record.lease_start = record.lease_end = CVeltTime();
          record.ipaddr.clear();
          record.userid.clear();
          record.account_id.clear();
          record.full_record.clear();
          record.nas.clear();
          bool lease = false;
          try {
            lease = options.parser->ParseLine(line, record);
          } catch (const std::invalid_argument&) {
            // A time that is no number spoils its line only.
          } catch (const std::out_of_range&) {
          }
          if (lease) {
            if (options.nas_scope) {
              address.assign(record.nas).append("/").append(record.ipaddr);
              insert.bind(1, address);
            } else {
              insert.bind(1, record.ipaddr);
            }
            // The columns hold 64-bit integers: the unsigned seconds go in as they are, so that a lease from
            // 2038 on stays after the earlier ones for the export's look-ups.
            insert.bind(2, static_cast<long long>(record.lease_start.tv_sec));
            insert.bind(3, static_cast<long long>(record.lease_end.tv_sec));
            insert.bind(4, record.userid);
            if (keepRecord) insert.bind(5, options.store_original ? record.full_record : record.account_id);
            insert.executenonquery();
            ++leases;
            if (first_ts == 0) first_ts = record.lease_start.tv_sec;
            last_ts = record.lease_end.tv_sec;
          } else {
            VELTLOG(WARN) << kAAATag << "Line no " << line_no << " Skipping error line len=" << line.size()
                          << " : " << MiscUtils::PrintableText(line);
            ++line_errors;
          }
        }
        if (ended) break;
      }
    }
    in.close();
    // A file of no lease (not an AAA log, or one the parser cannot read) stays unmarked: it would pass for
    // loaded, and a later run with the right parser would skip it.
    if (leases == 0) {
      why = logFile + (line_errors == 0 ? " holds no lease line"
                                        : ": none of its " + std::to_string(line_errors) + " lease lines could be read") +
            "; nothing loaded";
      VELTLOG(ERROR) << kAAATag << why;
      return false;
    }
    const int proctime = static_cast<int>(time(nullptr) - started);
    sqlite3x::sqlite3_command fileRow(db, "INSERT INTO VELTOR_AAA_FILES  VALUES( ?,?,?,   ?,?,?,   ?)");
    fileRow.bind(1, veltor::utils::proc::Basename(logFile));
    fileRow.bind(2, static_cast<long long>(MiscUtils::FileSize(logFile)));
    fileRow.bind(3, SHA1HexOfFile(logFile));
    fileRow.bind(4, static_cast<long long>(line_no));
    fileRow.bind(5, proctime);
    fileRow.bind(6, static_cast<long long>(first_ts));
    fileRow.bind(7, static_cast<long long>(last_ts));
    fileRow.executenonquery();
    txn.commit();
    VELTLOG(INFO) << kAAATag << "Processed number of records " << line_no << " line_errors " << line_errors;
    VELTLOG(INFO) << kAAATag << "Marked file as processed " << logFile;
  } catch (const std::exception& e) {
    // Nothing of the file stays and it is not marked: the next run loads it again.
    const std::string reason = Words(database, e);
    VELTLOG(ERROR) << kAAATag << "Error inserting record line no " << line_no << " e=" << reason
                   << " line=" << MiscUtils::PrintableText(line);
    why = logFile + " not loaded: " + reason;
    return false;
  }
  return true;
}

CStagingDay::CStagingDay(const std::string& stagingDir, const std::string& outputPath)
    : use_staging(MiscUtils::FileSize(outputPath) < 1),
      staging_path(veltor::utils::proc::MkPath({stagingDir, "STAGINGAAAA.SQDB"})),
      output_path(outputPath) {}

bool CStagingDay::MoveToArchive(std::string& why) {
  if (!use_staging) return true;
  try {
    // The staging directory is often on another file system than the slices.
    MiscUtils::MoveOrCopy(staging_path, output_path);
  } catch (const std::exception& e) {
    why = "Cannot move " + staging_path + " to " + output_path + " : " + e.what();
    VELTLOG(ERROR) << kAAATag << why;
    return false;
  }
  return true;
}

}  // namespace veltor::aaa
