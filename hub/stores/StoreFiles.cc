/*
 * Appends blobs to plain files, reads them back by offset, and turns SQLite error codes into
 * exceptions. AppendFileBlob returns the offset and length with which either reader finds the blob
 * again. Statements and transactions pass their results through SqliteCheckRC, which rolls back
 * the connection's open transaction before it throws, so a caller cannot catch the error and carry
 * on with that transaction. The destructors ignore results, since they must not throw.
 */
#include "hub/stores/StoreFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "common/PrintErrno.h"
#include "common/VeltLogger.h"

namespace {

// The most one fwrite is given: 600000 bytes go out as 262144, 262144 and 75712.
constexpr size_t kAppendChunk = 262144;

// Reads errno as it stands, so it belongs straight after the failed call. Where a file must be
// closed first, errno is saved before the close, which may change it.
[[noreturn]] void ThrowErrno(const std::string& message) { CPrintErrno(errno).throw_runtime_exception(message); }

}  // namespace

std::pair<uint64_t, uint64_t> AppendFileBlob(const std::string& path, const void* data, size_t length) {
  FILE* f = fopen(path.c_str(), "ab");
  if (f == nullptr) ThrowErrno(path);
  // In append mode the position is the end only once something is written; ask the descriptor.
  const off_t start = lseek(fileno(f), 0, SEEK_END);
  if (start < 0) {
    const int err = errno;
    fclose(f);
    CPrintErrno(err).throw_runtime_exception(path + "(fwrite)");
  }
  const auto* p = static_cast<const uint8_t*>(data);
  size_t left = length;
  while (left > 0) {
    const size_t n = left > kAppendChunk ? kAppendChunk : left;
    if (fwrite(p, 1, n, f) != n) {
      const int err = errno;
      fclose(f);
      CPrintErrno(err).throw_runtime_exception(path + "(fwrite)");
    }
    p += n;
    left -= n;
  }
  // Buffered bytes may reach the file only at the close, so a full disk can show up here first;
  // the offset is returned only after this succeeds.
  if (fclose(f) != 0) ThrowErrno(path + "(fwrite)");
  return {static_cast<uint64_t>(start), length};
}

ssize_t ReadFileBlob(const std::string& path, void* buffer, size_t length, uint64_t offset) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowErrno(path);
  if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    const int err = errno;
    close(fd);
    CPrintErrno(err).throw_runtime_exception(path + "(lseek)");
  }
  // A single read: it may give fewer bytes than asked, 0 at or past the end of the file, or -1,
  // which is returned and not thrown. Callers must compare the result with length.
  const ssize_t n = read(fd, buffer, length);
  close(fd);
  return n;
}

size_t ReadFileBlobStdio(const std::string& path, void* buffer, size_t length, uint64_t offset) {
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) ThrowErrno(path);
  if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) {
    const int err = errno;
    fclose(f);
    CPrintErrno(err).throw_runtime_exception(path + "(fseeko)");
  }
  // fread goes on until it has length bytes, the file ends or an error occurs; a short count does
  // not tell the last two apart.
  const size_t n = fread(buffer, 1, length, f);
  fclose(f);
  return n;
}

int SqliteCheckRC(sqlite3* db, const std::string& context, int rc, const std::string& parameter) {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return rc;
  std::string text = "SQLITE3 E:[" + context + "]:";
  // The connection describes its latest call only, so its error is read before the ROLLBACK below
  // replaces it.
  text += "c=" + std::to_string(sqlite3_errcode(db)) + ",";
  text += "x=" + std::to_string(sqlite3_extended_errcode(db)) + ",";
  text += std::string("m=") + sqlite3_errmsg(db) + ",";
  text += std::string("s=") + sqlite3_errstr(rc);
  if (!parameter.empty()) text += ",p=" + parameter;
  VELTLOG(ERROR) << "[FLOWSTORE] exception ctx[" << context << "] " << text;
  sqlite3_exec(db, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);  // there may be no open transaction
  throw std::domain_error(text);
}

int SqliteCheckRC(sqlite3* db, const std::string& context, int rc) { return SqliteCheckRC(db, context, rc, ""); }

StoreStatement::StoreStatement(sqlite3* db, const std::string& sql, const std::string& context) : m_db(db) {
  // When preparing fails, SQLite sets the statement to null and the constructor throws; the
  // destructor does not run, and nothing is left to finalize.
  SqliteCheckRC(db, context, sqlite3_prepare_v2(db, sql.c_str(), -1, &m_stmt, nullptr));
}

StoreStatement::~StoreStatement() { sqlite3_finalize(m_stmt); }

bool StoreStatement::Step(const std::string& context) {
  return SqliteCheckRC(m_db, context, sqlite3_step(m_stmt)) == SQLITE_ROW;
}

std::string StoreStatement::Text(int column) const {
  // SQLite's pointer lasts only until the next step or finalize, so the text is copied; a NULL
  // column reads as empty.
  const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
  return t ? t : "";
}

void StoreStatement::Finalize(const std::string& context) {
  sqlite3_stmt* s = m_stmt;
  // Cleared before the check, which may throw, so that the destructor finalizes null, a no-op, and
  // not the same statement twice.
  m_stmt = nullptr;
  SqliteCheckRC(m_db, context, sqlite3_finalize(s));
}

StoreTransaction::StoreTransaction(sqlite3* db, const char* beginTag, const char* commitTag)
    : m_db(db), m_commitTag(commitTag) {
  // SQLite refuses BEGIN inside an open transaction, and the check then rolls back the open one,
  // so these objects must not be nested on one connection.
  SqliteCheckRC(db, beginTag, sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr));
}

StoreTransaction::~StoreTransaction() {
  if (!m_committed) sqlite3_exec(m_db, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
}

void StoreTransaction::Commit() {
  SqliteCheckRC(m_db, m_commitTag, sqlite3_exec(m_db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr));
  // Reached only after a successful COMMIT; a failed one throws with the flag still false, and the
  // destructor sends a rollback.
  m_committed = true;
}
