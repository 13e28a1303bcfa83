#pragma once
// Blob files and SQLite result checks shared by every writer and reader of the flow store. The blobs of a
// store (flow blocks, bloom arrays, bitmap indexes) are appended to plain files beside its SQLite file, and
// its rows say where each blob lies. Stateless; any thread may call them. Appends to one file must come from
// one writer at a time.

#include <sqlite3.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

// Appends the bytes (created when missing) and returns (offset at which they start, length). Throws the
// CPrintErrno std::runtime_error "<system text> : <path>" when the file cannot be opened and
// "<system text> : <path>(fwrite)" when a write or the close falls short.
std::pair<uint64_t, uint64_t> AppendFileBlob(const std::string& path, const void* data, size_t length);

// One read of up to `length` bytes at `offset`: the count read, 0 at or past the end, -1 on a read error.
// Throws "<system text> : <path>" when the file cannot be opened, "...<path>(lseek)" when the seek fails.
ssize_t ReadFileBlob(const std::string& path, void* buffer, size_t length, uint64_t offset);
// The same through a buffered stream; the count is what the stream delivered. Throws "... : <path>" and
// "... : <path>(fseeko)".
size_t ReadFileBlobStdio(const std::string& path, void* buffer, size_t length, uint64_t offset);

// Returns rc for SQLITE_OK, SQLITE_ROW and SQLITE_DONE. Any other code is logged at ERROR ("exception ctx[" +
// context + "] " + the error text), "ROLLBACK TRANSACTION" is run (its result ignored) and std::domain_error
// is thrown with "SQLITE3 E:[<context>]:c=<code>,x=<extended>,m=<message>,s=<code text>[,p=<parameter>]".
int SqliteCheckRC(sqlite3* db, const std::string& context, int rc, const std::string& parameter);
int SqliteCheckRC(sqlite3* db, const std::string& context, int rc);

// A prepared statement finalized on every path; Finalize checks the result, the destructor does not.
class StoreStatement {
 public:
  // Prepares and checks with `context`.
  StoreStatement(sqlite3* db, const std::string& sql, const std::string& context);
  ~StoreStatement();
  StoreStatement(const StoreStatement&) = delete;
  StoreStatement& operator=(const StoreStatement&) = delete;

  sqlite3_stmt* get() const { return m_stmt; }
  // sqlite3_step, checked with `context`; true for a row.
  bool Step(const std::string& context);
  // A column of the current row as text; NULL as the empty text.
  std::string Text(int column) const;
  void Finalize(const std::string& context);

 private:
  sqlite3* m_db;
  sqlite3_stmt* m_stmt = nullptr;
};

// One transaction, rolled back unless committed, whatever step failed. The tags name the begin and commit
// steps in SqliteCheckRC's errors.
class StoreTransaction {
 public:
  StoreTransaction(sqlite3* db, const char* beginTag, const char* commitTag);
  ~StoreTransaction();
  StoreTransaction(const StoreTransaction&) = delete;
  StoreTransaction& operator=(const StoreTransaction&) = delete;
  void Commit();

 private:
  sqlite3* m_db;
  const char* m_commitTag;
  bool m_committed = false;
};
