#pragma once
// The per-slice lease database AAALOG.SQDB (table VELTOR_IP_AAA of leases, table VELTOR_AAA_FILES of the
// log files loaded into it) and the staging file that collects leases for a slice that has no database yet.
// Each operation opens its own connection and closes it before it returns.

#include <string>

#include "common/VeltTime.h"
#include "tools/aaa/AAAParser.h"

namespace veltor::aaa {

constexpr const char* kAAATag = "[AAAING] ";

struct LeaseDBOptions {
  bool skip_index = false;
  bool nas_scope = false;
  bool store_original = false;
  bool store_vorn_bb = false;
  bool make_parents = false;  // a backup slice root is set: the database's directories may be missing
  CAAAParser* parser = nullptr;
};

// Makes the file with both tables and, unless skip_index, the index; false (logged, `why` in words naming
// the file) when it cannot. A name that is no regular file (a FIFO, a directory) is refused before SQLite
// opens it.
bool CreateAAADatabase(const LeaseDBOptions& options, const std::string& database, std::string& why);
// True when the log file's base name is listed; false when not and on a database error (logged).
bool IsFileProcessed(const std::string& database, const std::string& name);
// Stores the file's leases and its file row in one transaction, so a file is either loaded and marked or
// neither (and a later run retries it). Lines that are no lease are logged and counted. False, with `why` in
// words naming the file, when nothing was stored: the file cannot be read, the database refused the
// transaction, or no line of the file is a lease (such a file is not marked either).
bool LoadAAAFile(const LeaseDBOptions& options, const std::string& database, const std::string& logFile,
                 std::string& why);

// The staging database of a run: leases go to <staging dir>/STAGINGAAAA.SQDB while the slice's own
// database is missing or empty, and the file moves onto the slice's path when staging ends.
class CStagingDay {
 public:
  CStagingDay(const std::string& stagingDir, const std::string& outputPath);
  const std::string& WorkingPath() const { return use_staging ? staging_path : output_path; }
  const std::string& OutputPath() const { return output_path; }
  // The local dates of the last file placed here and of `stamp` differ.
  bool IsNewDay(const CVeltTime& stamp) const { return current_day.ddmmyyyy() != stamp.ddmmyyyy(); }
  void SetDay(const CVeltTime& stamp) { current_day = stamp; }
  // False, with `why`, when the staging file could not be moved onto the slice's path.
  bool MoveToArchive(std::string& why);

 private:
  bool use_staging;
  std::string staging_path;
  std::string output_path;
  CVeltTime current_day;
};

}  // namespace veltor::aaa
