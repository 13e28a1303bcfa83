/*
 * Stores flush results in SQLite files: toppers, keys seen and trackers in a slice directory, key
 * labels at a path the caller gives. For the slice files, Open writes a ready-made schema where
 * the file is missing or empty, Prepare starts the group's work, Insert adds rows, and Close or
 * Abandon ends it. Topper and key steps run at once or are posted in order to a worker thread.
 * Toppers on a worker share one transaction per file and engine flush, which CommitFlushTables
 * ends on that same thread; the other writers use a transaction of their own.
 */
#include "hub/flushd/SliceTables.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "common/FileUtils.h"
#include "common/PrintErrno.h"
#include "common/VeltLogger.h"

using sqlite3x::sqlite3_command;
using sqlite3x::sqlite3_connection;
using sqlite3x::sqlite3_transaction;

namespace {

// The result is cut at 31 characters, which the table names here stay well below ("TRACKERS_3FF"
// has 12).
std::string Hex(const char* format, int n) {
  char name[32];
  snprintf(name, sizeof name, format, n);
  return name;
}

constexpr const char* kTopperColumns = "Rank\t\tNUMERIC, BucketTS\t\tNUMERIC, Key\t\tVARCHAR, StatVal\t\tNUMERIC";
// The primary key makes the plain INSERT of a second row with the same stamp and rank fail; the
// topper columns have no such key.
constexpr const char* kTrackerColumns =
    "BucketTS\t\tNUMERIC, Rank\t\tNUMERIC, SessionKey\t\tVARCHAR, StatVal\t\tNUMERIC, StartTS\t\tNUMERIC, "
    "LastTS\t\tNUMERIC, FlowTag\t\tVARCHAR, PRIMARY KEY(BucketTS, Rank)";

// Tracker 255 gives TRACKERS_FF and 256 gives TRACKERS_100. CreateSchema and Prepare both take the
// name from here, so the two cannot drift apart.
std::string TrackerTable(int t) { return Hex(t <= 0xFF ? "TRACKERS_%02X" : "TRACKERS_%03X", t); }

}  // namespace

bool TableExists(sqlite3_connection& con, const char* name) {
  // SQLite records the type in lower case; LIKE ignores the case of ASCII letters, while the
  // comparison of the name does not.
  sqlite3_command count(con, "SELECT COUNT(*) FROM SQLITE_MASTER WHERE NAME=? AND type LIKE 'TABLE';");
  count.bind(1, name, -1);
  return count.executeint() > 0;
}

// Builds the schema once in memory and returns the bytes of that database, so that a new file
// costs one plain write instead of, for trackers, 1024 CREATE TABLE statements.
std::string SchemaImage(const std::function<void(sqlite3_connection&)>& make) {
  sqlite3_connection con(":memory:");
  sqlite3_transaction trans(con);
  make(con);
  trans.commit();
  sqlite3_int64 size = 0;
  // Without flags SQLite returns a buffer that belongs to the caller, hence the copy into the
  // string and the sqlite3_free.
  unsigned char* bytes = sqlite3_serialize(con.db(), "main", &size, 0);
  if (bytes == nullptr) throw sqlite3x::database_error("schema image not made: %s", con.errormsg().c_str());
  std::string image(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
  sqlite3_free(bytes);
  return image;
}

// Writes beside the target and renames within the directory, so that a kill halfway never leaves
// part of a schema under `path`. A ".new" file left by such a kill is truncated by the next
// attempt. Whatever stood at `path` is replaced, so call it only for a missing or empty file.
void WriteSchemaFile(const std::string& path, const std::string& image) {
  const std::string part = path + ".new";
  const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) CPrintErrno(errno).throw_runtime_exception("schema file " + part + ": open() ");
  const bool written = MiscUtils::WriteAll(fd, image.data(), image.size());
  // Saved at once, because close() and unlink() may change errno before the message is made.
  const int writeErrno = errno;
  close(fd);
  if (!written) {
    unlink(part.c_str());
    CPrintErrno(writeErrno).throw_runtime_exception("schema file " + part + ": write() ");
  }
  if (rename(part.c_str(), path.c_str()) != 0) {
    const int renameErrno = errno;
    unlink(part.c_str());
    CPrintErrno(renameErrno).throw_runtime_exception("schema file " + path + ": rename() ");
  }
}

// Makes no SQLite connection; that is left to Prepare. True means that the file is missing or has
// no bytes, and the caller must then write the schema before Prepare.
bool CSliceTableFile::Open(const std::string& filePath) {
  path = filePath;
  connection.reset();
  transaction.reset();
  return !MiscUtils::ValidFile(path) || MiscUtils::EmptyFile(path);
}

namespace {

// A single slot for the connection last kept, so that flush after flush into the same file need
// not open it and read its schema again. Preparing any other file closes it.
struct KeptConnection {
  std::string path;
  uint64_t device = 0, inode = 0;
  std::unique_ptr<sqlite3_connection> connection;
};

// Per thread: a layer thread's files are its own, and a connection is never shared between threads.
thread_local KeptConnection t_kept;

}  // namespace

void CSliceTableFile::Prepare(bool timeoutFirst) {
  // The kept connection holds its file open, so a file removed since has another inode when its path is made
  // again: a connection is only taken back for the very file it wrote.
  uint64_t device = 0, inode = 0;
  const bool known = MiscUtils::FileIdentity(path, device, inode);
  if (known && t_kept.connection && t_kept.path == path && t_kept.device == device && t_kept.inode == inode) {
    // The slot stays empty while the connection is in use; only Keep fills it again.
    connection = std::move(t_kept.connection);
  } else {
    t_kept.connection.reset();
    connection = std::make_unique<sqlite3_connection>(path);
    if (timeoutFirst) connection->setbusytimeout(2000);
    // Commits do not wait for the disk: a killed process loses no committed rows, but a power
    // failure may damage the file.
    connection->executenonquery("pragma synchronous=OFF;");
    if (!timeoutFirst) connection->setbusytimeout(2000);
  }
  // The identity was read before SQLite opened the path. Zero stands for a file that was not there
  // yet, and Keep then declines to keep the connection.
  m_device = known ? device : 0;
  m_inode = known ? inode : 0;
  transaction = std::make_unique<sqlite3_transaction>(*connection);
}

void CSliceTableFile::Keep() {
  if (m_inode == 0) {
    connection.reset();  // a file that did not exist at Prepare: the next one opens it again
    return;
  }
  t_kept.connection.reset();  // first: the path and identity below always describe the connection kept
  t_kept.path = path;
  t_kept.device = m_device;
  t_kept.inode = m_inode;
  t_kept.connection = std::move(connection);
}

// ---- Toppers ----

namespace {

// Makes 64 tables, TOPS_00 to TOPS_1F and TOPS_80 to TOPS_9F: i = 5 gives TOPS_05 and, with 0x80
// added, TOPS_85. A meter outside both ranges has no table, so the INSERT that CTopperDBW::Prepare
// makes for it fails.
void MakeTopperTables(sqlite3_connection& con) {
  for (int i = 0; i < 32; ++i)
    for (int n : {i, i + 0x80})
      con.executenonquery("CREATE TABLE " + Hex("TOPS_%02X", n) + " ( " + kTopperColumns + ");");
}

// Runs `step` on the store of a table writer: on `worker` in order when given (skipped once a step of the flush
// failed, which rolled the flush back), else at once.
template <class Store>
void RunOn(CTableWorker* worker, const std::shared_ptr<Store>& store, std::function<void(Store&)> step) {
  // Here an error goes straight to the caller and `failed` stays false, so a later Abandon still
  // does its work.
  if (worker == nullptr) {
    step(*store);
    return;
  }
  // The job shares ownership of the store, which therefore outlives the writer's next Open until
  // its last step has run.
  worker->Post([store, step = std::move(step)] {
    // Also skips a posted Abandon, since the catch below has already rolled back.
    if (store->failed) return;
    try {
      step(*store);
    } catch (...) {
      store->failed = true;
      store->Abandon();
      throw;
    }
  });
}

// The roll-back of a table writer's flush, after the steps posted before it.
template <class Store>
void AbandonOn(CTableWorker* worker, const std::shared_ptr<Store>& store, const char* what) noexcept {
  // Null until the first Open, when there is nothing to undo.
  if (!store) return;
  try {
    RunOn<Store>(worker, store, [](Store& s) { s.Abandon(); });
  } catch (const std::exception& e) {
    // Only the worker's queue can fail here (no memory): the store, held by no job, rolls back as it goes.
    VELTLOG(ERROR) << what << " roll-back not queued: " << e.what();
  }
}


// The topper files a worker thread holds in their engine flush's transaction, each group's meter in a
// savepoint of its own: a group rolled back leaves the others, and a kill before the flush's end leaves none
// of the flush's rows, as it leaves none of a group cut off. One commit per file and flush instead of one
// per meter: each commit made and removed the file's journal, tens of times in an import's last flush.
struct CFlushFiles {
  // Held by pointer, so that the references For returns, which the stores keep as `file`, stay
  // valid when the vector grows.
  std::vector<std::unique_ptr<CSliceTableFile>> files;

  // The first group of a flush to name a path opens the file and starts its transaction; later
  // groups on this thread join it. The schema has to be in place before Prepare, because its
  // rename would otherwise swap the file under an open connection.
  CSliceTableFile& For(const std::string& path) {
    for (const std::unique_ptr<CSliceTableFile>& f : files)
      if (f->path == path) return *f;
    auto file = std::make_unique<CSliceTableFile>();
    if (file->Open(path)) CTopperDBW::CreateSchema(file->path);
    file->Prepare();
    files.push_back(std::move(file));
    return *files.back();
  }
  void Drop(const CSliceTableFile* file) noexcept {
    for (auto it = files.begin(); it != files.end(); ++it)
      if (it->get() == file) {
        (*it)->Abandon();
        files.erase(it);
        return;
      }
  }
};

// Each thread sees only its own list, so CommitFlushTables must run on the worker that wrote the
// rows; on another thread it would not find them.
thread_local CFlushFiles t_flushFiles;

// One name is enough for groups that follow each other, since each releases its savepoint before
// the next sets one.
constexpr const char* kGroupSavepoint = "topper_group";

}  // namespace

// Run it after the last group's Close or Abandon: clearing the list destroys the files that the
// stores' `file` points to. A file that fails is rolled back and noted while the others still
// commit, and one error then names all that failed.
void CommitFlushTables() {
  std::string failed;
  for (std::unique_ptr<CSliceTableFile>& file : t_flushFiles.files) {
    try {
      file->Close();
    } catch (const std::exception& e) {
      file->Abandon();
      failed += (failed.empty() ? "" : "; ") + file->path + ": " + e.what();
    }
  }
  // Cleared before the throw, so that the next flush starts with no file of this one.
  t_flushFiles.files.clear();
  if (!failed.empty()) throw std::runtime_error("engine flush's toppers not committed, rolled back: " + failed);
}

struct CTopperDBW::Store {
  CSliceTableFile own;              // without workers: the group's own transaction
  CSliceTableFile* file = nullptr;  // `own`, or the worker's engine-flush transaction of the file
  SqlCommandPtr insert;
  // Set from SAVEPOINT to RELEASE; outside that span Abandon has no rows of its own to undo in the
  // shared transaction.
  bool inSavepoint = false;
  bool failed = false;
  void Abandon() noexcept {
    // The statement belongs to the connection and is finalised first, before any roll-back or the
    // loss of the file.
    insert.reset();
    if (file == &own) {
      own.Abandon();
      return;
    }
    if (!inSavepoint || file == nullptr) return;
    inSavepoint = false;
    try {
      // ROLLBACK TO undoes the rows but leaves the savepoint in place; without the RELEASE the
      // next group's savepoint would nest inside it.
      file->connection->executenonquery(std::string("ROLLBACK TO ") + kGroupSavepoint + ";");
      file->connection->executenonquery(std::string("RELEASE ") + kGroupSavepoint + ";");
    } catch (const std::exception& e) {
      // SQLite may have ended the transaction itself (a full disk): none of the file's rows of the flush stay.
      VELTLOG(ERROR) << "[TOPPERS] " << file->path << ": group not rolled back alone (" << e.what()
                     << "), the engine flush's rows of the file are rolled back";
      t_flushFiles.Drop(file);
      file = nullptr;
    }
  }
};

void CTopperDBW::Run(std::function<void(Store&)> step) { RunOn(m_worker, m_store, std::move(step)); }

void CTopperDBW::Open(const char* dir) {
  const std::string path = std::string(dir) + "/0.topi";
  m_worker = m_workers != nullptr ? &m_workers->For(path) : nullptr;
  // Each Open gets a new store: steps still queued go on with the old one and its `failed` flag,
  // while this group starts with a clear one.
  m_store = std::make_shared<Store>();
  m_rows.reset();
  m_rank = 0;
  if (m_worker != nullptr) {
    // On a worker the file's transaction starts here, if no earlier group of the flush started it.
    // The path is captured by value because the step may run after Open has returned.
    Run([path](Store& s) { s.file = &t_flushFiles.For(path); });
    return;
  }
  m_store->file = &m_store->own;
  if (m_store->own.Open(path)) CreateSchema(path);
}

void CTopperDBW::CreateSchema(const std::string& path) {
  // Built at the first call and shared by all threads; if building throws, the next call tries
  // again.
  static const std::string image = SchemaImage(MakeTopperTables);
  WriteSchemaFile(path, image);
}

void CTopperDBW::Prepare(int32_t meter) {
  m_rank = 0;
  Run([meter](Store& s) {
    if (s.file == &s.own) {
      s.own.Prepare();
    } else {
      s.file->connection->executenonquery(std::string("SAVEPOINT ") + kGroupSavepoint + ";");
      s.inSavepoint = true;
    }
    // A table name cannot be a bound parameter, so each meter needs a statement of its own; meter
    // 10 writes to TOPS_0A.
    s.insert = std::make_unique<sqlite3_command>(
        *s.file->connection, "INSERT INTO " + Hex("TOPS_%02X", meter) + " (Rank, BucketTS, Key, StatVal) VALUES (?,?,?,?);");
  });
}

// Moving the batch out leaves m_rows null, so the next Insert starts a new one and the calling
// thread never touches rows that a worker is reading.
void CTopperDBW::PostRows() {
  Run([rows = std::move(m_rows)](Store& s) {
    if (!rows) return;
    for (const Row& row : *rows) {
      s.insert->bind(1, row.rank);
      s.insert->bind(2, static_cast<long long>(row.bucketTs));
      // Bound without a copy: the batch owns the key until the step ends, and the row's statement
      // has run by then.
      s.insert->bind_nocopy(3, row.key);
      s.insert->bind(4, static_cast<long long>(row.value));
      s.insert->executenonquery();
    }
  });
}

// Rank is the order of the calls since Prepare, starting at 1, so rows must arrive best first. A
// key of the four bytes a, b, zero, c is stored as "ab"; one without a zero byte is stored whole.
void CTopperDBW::Insert(int64_t bucketTs, std::string_view key, int64_t value) {
  if (!m_rows) {
    m_rows = std::make_shared<Rows>();
    m_rows->reserve(kRowsPerJob);
  }
  // A key ends at its first zero byte.
  m_rows->push_back({++m_rank, bucketTs, std::string(key.substr(0, key.find('\0'))), value});
  if (m_rows->size() == kRowsPerJob) PostRows();
}

// Posts the last, partly filled batch before the step that ends the group, as steps run in the
// order posted.
void CTopperDBW::Close() {
  PostRows();
  Run([](Store& s) {
    if (s.file == &s.own) {
      s.own.Close(s.insert);
      return;
    }
    s.insert.reset();
    // Inside the file's transaction this only merges the group's rows into it; they become durable
    // when CommitFlushTables commits.
    s.file->connection->executenonquery(std::string("RELEASE ") + kGroupSavepoint + ";");
    s.inSavepoint = false;
  });
}

// Rows not yet posted are simply dropped; those already posted are undone by the store's
// roll-back.
void CTopperDBW::Abandon() noexcept {
  m_rows.reset();
  AbandonOn(m_worker, m_store, "topper");
}

// ---- Keys seen ----

struct CInKeyDBW::Store {
  CSliceTableFile file;
  // `insertMany` takes a full batch of kRowsPerInsert keys in one statement, `insert` the keys
  // left over at Close.
  SqlCommandPtr insert, insertMany;
  bool failed = false;
  void Abandon() noexcept { file.Abandon(insert, insertMany); }
};

void CInKeyDBW::Run(std::function<void(Store&)> step) { RunOn(m_worker, m_store, std::move(step)); }

// Unlike the topper file, this one has its own transaction from Prepare to Close even on a worker,
// and CommitFlushTables has no part in it.
void CInKeyDBW::Open(const char* dir) {
  const std::string path = std::string(dir) + "/0.inki";
  m_worker = m_workers != nullptr ? &m_workers->For(path) : nullptr;
  m_store = std::make_shared<Store>();
  m_keys.reset();
  Run([path](Store& s) {
    if (s.file.Open(path)) CreateSchema(s.file.path);
  });
}

void CInKeyDBW::CreateSchema(const std::string& path) {
  static const std::string image = SchemaImage([](sqlite3_connection& con) {
    con.executenonquery(std::string("CREATE TABLE IN_KEYS ") + "( " + "Key\t\tVARCHAR, " + "PRIMARY KEY (Key)" + ");");
  });
  WriteSchemaFile(path, image);
}

void CInKeyDBW::Prepare() {
  Run([](Store& s) {
    s.file.Prepare();
    // OR IGNORE with the primary key lets a key that is already stored pass without an error or a
    // second row.
    const std::string insert = std::string(" INSERT OR IGNORE INTO IN_KEYS (Key) ") + " VALUES (?)";
    std::string many = insert;
    // Starts at 1 because `insert` already ends in the first "(?)"; a batch of 3 would end in
    // "(?),(?),(?)".
    for (int i = 1; i < kRowsPerInsert; ++i) many += ",(?)";
    s.insert = std::make_unique<sqlite3_command>(*s.file.connection, insert + ";");
    s.insertMany = std::make_unique<sqlite3_command>(*s.file.connection, many + ";");
  });
}

void CInKeyDBW::Insert(std::string_view key) {
  if (!m_keys) {
    m_keys = std::make_shared<Keys>();
    m_keys->reserve(kRowsPerInsert);
  }
  m_keys->emplace_back(key.substr(0, key.find('\0')));  // a key ends at its first zero byte
  // Only a full batch may go to `insertMany`, whose parameters must all be bound: an unbound one
  // would insert NULL. A shorter rest waits for Close.
  if (m_keys->size() < kRowsPerInsert) return;
  // Not inserted again after a failure: the flush rolls back.
  Run([keys = std::move(m_keys)](Store& s) {
    // SQLite numbers parameters from 1, so key 0 goes to parameter 1. The captured batch keeps the
    // uncopied keys alive until the statement has run.
    for (int i = 0; i < kRowsPerInsert; ++i) s.insertMany->bind_nocopy(i + 1, (*keys)[i]);
    s.insertMany->executenonquery();
  });
}

void CInKeyDBW::Close() {
  // Posted even when no key is left, because this step also ends the file's transaction.
  Run([keys = std::move(m_keys)](Store& s) {
    if (keys)
      for (const std::string& key : *keys) {
        s.insert->bind_nocopy(1, key);
        s.insert->executenonquery();
      }
    s.file.Close(s.insert, s.insertMany);
  });
}

void CInKeyDBW::Abandon() noexcept {
  m_keys.reset();
  AbandonOn(m_worker, m_store, "in-key");
}

// ---- Trackers ----

void CTrackerDBW::Open(const char* dir) {
  // Finalised before Open lets go of the connection it was prepared on.
  m_insert.reset();
  if (m_file.Open(std::string(dir) + "/0.trki")) CreateSchema(m_file.path);
}

void CTrackerDBW::CreateSchema(const std::string& path) {
  static const std::string image = SchemaImage([](sqlite3_connection& con) {
    for (int t = 0; t <= 0x3FF; ++t)
      con.executenonquery("CREATE TABLE " + TrackerTable(t) + " ( " + kTrackerColumns + ");");
  });
  WriteSchemaFile(path, image);
}

void CTrackerDBW::Prepare(int32_t tracker) {
  // Checked before the transaction starts, so a refused number leaves nothing open. The last table
  // is 1023, TRACKERS_3FF.
  if (tracker < 0 || tracker > 0x3FF)
    throw std::invalid_argument("CTrackerDBW: no table for tracker " + std::to_string(tracker));
  m_file.Prepare();
  m_insert = std::make_unique<sqlite3_command>(
      *m_file.connection,
      "INSERT INTO " + TrackerTable(tracker) +
          " (BucketTS, Rank, SessionKey, StatVal, StartTS, LastTS, FlowTag ) VALUES (?,?,?,  ?,?,?,  ?);");
}

void CTrackerDBW::Insert(const FLUSHER::IPFTrackFlush& r) {
  // Passing through 32 unsigned bits keeps the stored stamp from being negative: -1 would become
  // 4294967295.
  m_insert->bind(1, static_cast<long long>(static_cast<uint32_t>(r.timestamp())));
  m_insert->bind(2, static_cast<int32_t>(r.rank()));
  m_insert->bind(3, r.key().c_str(), -1);
  m_insert->bind(4, static_cast<long long>(r.value()));
  m_insert->bind(5, static_cast<long long>(r.start_time()));
  m_insert->bind(6, static_cast<long long>(r.last_time()));
  m_insert->bind(7, r.flow_tag().c_str(), -1);
  m_insert->executenonquery();
}

// ---- Key labels ----

void CKeyLabelDBW::Open(const std::string& path) {
  Abandon();
  if (m_file.Open(path)) CreateSchema(path);
}

void CKeyLabelDBW::CreateSchema(const std::string& path) {
  // An error is logged and goes no further, so Open returns normally; if the tables are missing,
  // it is Prepare that fails, when it makes its statements.
  try {
    WithSchemaTransaction(path, 5000, [](sqlite3_connection& con) {
      // Asked inside the schema transaction, so that where two openers meet, the later one finds
      // the table and makes nothing.
      if (TableExists(con, "KEYS")) return false;
      con.executenonquery("CREATE TABLE KEYS (Key VARCHAR PRIMARY KEY, UserLabel VARCHAR, UserDescription VARCHAR);");
      con.executenonquery("CREATE TABLE SHITLIST (GENERATION VARCHAR, KEY VARCHAR KEY);");
      con.executenonquery(
          "CREATE TABLE KEY_ATTRIBUTES (KEY VARCHAR, ATTR_NAME VARCHAR, ATTR_VALUE VARCHAR, TS_MODIFIED INTEGER, "
          "PRIMARY KEY (KEY,ATTR_NAME));");
      return true;
    });
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[KEYLABELS] SQL Error creating key table  " << e.what() << " Table name = "
                   << "KEYS";
  }
}

void CKeyLabelDBW::Prepare() {
  m_file.Prepare(true);
  sqlite3_connection& con = *m_file.connection;
  m_labelIns = std::make_unique<sqlite3_command>(con, "INSERT OR IGNORE INTO KEYS (Key, UserLabel) VALUES (?,?);");
  m_labelUpd = std::make_unique<sqlite3_command>(con, "UPDATE KEYS SET UserLabel=? WHERE Key=?;");
  m_descIns = std::make_unique<sqlite3_command>(con, "INSERT OR IGNORE INTO KEYS (Key, UserDescription) VALUES (?,?);");
  m_descUpd = std::make_unique<sqlite3_command>(con, "UPDATE KEYS SET UserDescription=? WHERE Key=?;");
  // REPLACE deletes the old row, which loses nothing here because all three columns are given.
  m_bothRep = std::make_unique<sqlite3_command>(
      con, "INSERT OR REPLACE INTO KEYS (Key, UserLabel, UserDescription) VALUES (?,?,?);");
  m_attrRep = std::make_unique<sqlite3_command>(
      con, "INSERT OR REPLACE INTO KEY_ATTRIBUTES (KEY, ATTR_NAME, ATTR_VALUE) VALUES (?,?,?);");
}

// Changes one column and leaves the other alone, which a REPLACE would reset to NULL. If key "k"
// already has a description and now gets a label, the INSERT is ignored, changed_rows() is 0, and
// the UPDATE sets the label only.
void CKeyLabelDBW::InsertOrUpdate(sqlite3_command& ins, sqlite3_command& upd, const std::string& key,
                                  const std::string& text) {
  ins.bind(1, key);
  ins.bind(2, text);
  ins.executenonquery();
  if (m_file.connection->changed_rows() != 0) return;
  // The UPDATE takes its parameters the other way round: text first, then key.
  upd.bind(1, text);
  upd.bind(2, key);
  upd.executenonquery();
}

void CKeyLabelDBW::UpdateKey(const FLUSHER::KeyUpdate& r) {
  // Presence decides, not content: a label that is set but empty overwrites the stored one. An
  // update with neither field writes nothing, not even the key.
  if (r.has_label() && r.has_description()) {
    m_bothRep->bind(1, r.key());
    m_bothRep->bind(2, r.label());
    m_bothRep->bind(3, r.description());
    m_bothRep->executenonquery();
  } else if (r.has_label()) {
    InsertOrUpdate(*m_labelIns, *m_labelUpd, r.key(), r.label());
  } else if (r.has_description()) {
    InsertOrUpdate(*m_descIns, *m_descUpd, r.key(), r.description());
  }
}

// The table's primary key is the pair of key and attribute name, so a second value for the same
// pair replaces the first.
void CKeyLabelDBW::SetAttribute(const FLUSHER::SetKeyAttribute& r) {
  m_attrRep->bind(1, r.key());
  m_attrRep->bind(2, r.attribute_name());
  m_attrRep->bind(3, r.attribute_value());
  m_attrRep->executenonquery();
}
