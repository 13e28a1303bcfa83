#pragma once
// The SQLite writers of a counter group's slice tables (toppers "0.topi", seen keys "0.inki"), of a session
// group's trackers ("0.trki") and of a counter group's key labels in the persist tier. Each writes the rows of
// one flush in one transaction: Open (schema on a new or empty file), Prepare (connection, transaction,
// statements), the kind's insert per record, then Close (commit) or Abandon (roll back). The readers of
// the query daemon use the same table and column names.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite3x.h"
#include "hub/flushd/TableWorker.h"
#include "idl/flusher.pb.h"

// What the writers share: the file, its connection and the flush's transaction. A thread keeps the connection
// of the file it committed last: the next flush of that file (the next meter of a group's toppers, say) takes
// it again instead of opening the file and reading its schema anew, as long as the path still names the
// same file.
struct CSliceTableFile {
  std::string path;
  std::unique_ptr<sqlite3x::sqlite3_connection> connection;
  std::unique_ptr<sqlite3x::sqlite3_transaction> transaction;

  // The path is set; true when the file is missing or empty and so needs its schema.
  bool Open(const std::string& filePath);
  // Connection with synchronous writes off and a 2000 ms busy time-out (the kept one when it is this
  // file's), then the transaction.
  void Prepare(bool timeoutFirst = false);
  // Commits when prepared; the statements are released first, and the connection is kept.
  template <class... Cmd>
  void Close(Cmd&... cmds) {
    if (!connection) return;
    transaction->commit();
    (cmds.reset(), ...);
    transaction.reset();
    Keep();
  }
  // Rolls back when prepared; the connection is closed.
  template <class... Cmd>
  void Abandon(Cmd&... cmds) noexcept {
    if (!connection) return;
    (cmds.reset(), ...);
    transaction.reset();
    connection.reset();
  }

 private:
  void Keep();
  uint64_t m_device = 0, m_inode = 0;  // the file's identity when the connection was opened; 0 when unknown
};

// A schema made in a transaction of its own on a connection of its own; `make` returns whether to commit.
// Its commit is as durable as the flushes' own, with synchronous writes off: a process that dies keeps what
// it committed either way, and the fsyncs cost a few ms per new file, on the flush's critical path.
template <class Make>
void WithSchemaTransaction(const std::string& path, int busyMs, Make make) {
  sqlite3x::sqlite3_connection con(path);
  if (busyMs > 0) con.setbusytimeout(busyMs);
  con.executenonquery("pragma synchronous=OFF;");
  sqlite3x::sqlite3_transaction trans(con);
  if (make(con)) trans.commit();
}

bool TableExists(sqlite3x::sqlite3_connection& con, const char* name);

// The bytes of a database file holding just the tables `make` creates, made in memory.
std::string SchemaImage(const std::function<void(sqlite3x::sqlite3_connection&)>& make);
// A new table file written at once from its image: under "<path>.new", then renamed over `path`, so that a
// reader finds no file or the whole one. Making the tables in every new file took a statement per table and
// a transaction with its journal, on the flush's critical path; the schema is the same. Throws
// std::runtime_error with the system's text.
void WriteSchemaFile(const std::string& path, const std::string& image);

using SqlCommandPtr = std::unique_ptr<sqlite3x::sqlite3_command>;

// With workers, the file's work (its schema, statement, inserts and commit or roll-back) runs on the file's
// worker in order, and an error rolls the flush's rows back there (the worker logs it); without, on the
// caller's thread, whose error then rolls the flush back. Ranks are counted as the rows come.
// With workers, a topper file's groups (one per meter) of an engine flush share one transaction on the file's
// worker, a savepoint each: Close releases the group's, Abandon rolls it back, and CommitFlushTables, run on
// each worker by the layer thread at the flush's end (and at every engine-level step), commits them.
class CTopperDBW {
 public:
  static constexpr size_t kRowsPerJob = 64;

  explicit CTopperDBW(CTableWorkers* workers = nullptr) : m_workers(workers) {}
  void Open(const char* dir);
  static void CreateSchema(const std::string& path);
  // Fails with the database layer's error for a meter without a table (outside 0x00-0x1F and 0x80-0x9F).
  void Prepare(int32_t meter);
  void Insert(int64_t bucketTs, std::string_view key, int64_t value);
  void Close();
  void Abandon() noexcept;

 private:
  struct Store;
  struct Row {
    int32_t rank;
    int64_t bucketTs;
    std::string key;
    int64_t value;
  };
  using Rows = std::vector<Row>;
  void Run(std::function<void(Store&)> step);
  void PostRows();

  CTableWorkers* m_workers;
  CTableWorker* m_worker = nullptr;  // the file's, from Open on
  std::shared_ptr<Store> m_store;
  std::shared_ptr<Rows> m_rows;
  int32_t m_rank = 0;
};

// A flush's keys go in kRowsPerInsert to a statement, in the order they came: a key already there, or seen
// before in the flush, is skipped as by one statement per key, and the others get the same row ids. One
// statement per key spent most of a large flush in SQLite's per-statement work. With a worker, the file's
// work (its schema, statements, inserts and commit or roll-back) runs there in order, and an error rolls the
// flush's keys back there (the worker logs it); without one, on the caller's thread, whose error then rolls
// the flush back.
class CInKeyDBW {
 public:
  static constexpr int kRowsPerInsert = 64;

  explicit CInKeyDBW(CTableWorkers* workers = nullptr) : m_workers(workers) {}
  void Open(const char* dir);
  static void CreateSchema(const std::string& path);
  void Prepare();
  // The key up to its first zero byte; stored at the latest by Close.
  void Insert(std::string_view key);
  void Close();
  void Abandon() noexcept;

 private:
  struct Store;
  using Keys = std::vector<std::string>;
  // Runs `step` on the store: on the worker when there is one (skipped once a step of the flush failed).
  void Run(std::function<void(Store&)> step);

  CTableWorkers* m_workers;
  CTableWorker* m_worker = nullptr;  // the file's, from Open on
  std::shared_ptr<Store> m_store;
  std::shared_ptr<Keys> m_keys;  // waiting for their statement
};

// Commits the topper files this worker thread holds open; one that fails is rolled back, the others are
// committed, and the failures are thrown together (std::runtime_error).
void CommitFlushTables();

class CTrackerDBW {
 public:
  void Open(const char* dir);
  static void CreateSchema(const std::string& path);
  // Throws std::invalid_argument for a tracker number without a table (above 0x3FF or below 0).
  void Prepare(int32_t tracker);
  void Insert(const FLUSHER::IPFTrackFlush& record);
  void Close() { m_file.Close(m_insert); }
  void Abandon() noexcept { m_file.Abandon(m_insert); }

 private:
  CSliceTableFile m_file;
  SqlCommandPtr m_insert;
};

class CKeyLabelDBW {
 public:
  ~CKeyLabelDBW() { Abandon(); }
  void Open(const std::string& path);
  // Errors are logged, not raised: the writer then prepares against what the file holds.
  static void CreateSchema(const std::string& path);
  void Prepare();
  void UpdateKey(const FLUSHER::KeyUpdate& record);
  void SetAttribute(const FLUSHER::SetKeyAttribute& record);
  void Close() { m_file.Close(m_labelIns, m_labelUpd, m_descIns, m_descUpd, m_bothRep, m_attrRep); }
  void Abandon() noexcept { m_file.Abandon(m_labelIns, m_labelUpd, m_descIns, m_descUpd, m_bothRep, m_attrRep); }

 private:
  // INSERT OR IGNORE (key, text); when the key existed, UPDATE its column.
  void InsertOrUpdate(sqlite3x::sqlite3_command& ins, sqlite3x::sqlite3_command& upd, const std::string& key,
                      const std::string& text);
  CSliceTableFile m_file;
  SqlCommandPtr m_labelIns, m_labelUpd, m_descIns, m_descUpd, m_bothRep, m_attrRep;
};
