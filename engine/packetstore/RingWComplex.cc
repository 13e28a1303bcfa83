/*
 * Writes chunks into numbered ring files and keeps one database row per file with its name, status
 * and time range. Construction loads the settings, makes directories, tables and salt, derives the
 * key, clears stale locks and opens the first slice, in that order because each step uses the ones
 * before. WriteChunk then drives everything: when the writer refuses a chunk, it closes the
 * slice's times, opens the next number and starts an archiver pass. A zero m_lastUpdate marks a
 * slice whose times are not yet recorded, which UpdateSliceTimes and the destructor rely on.
 */
#include "engine/packetstore/RingWComplex.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <stdexcept>

#include "common/AESCipher.h"
#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/PrintErrno.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "engine/packetstore/RingArchiver.h"

namespace veltor::packetpipe {

namespace {

// The name is compared with case, so it must be spelled as in the CREATE statement; the type is
// compared by LIKE, which ignores case.
bool TableExists(sqlite3x::sqlite3_connection& db, const char* name) {
  sqlite3x::sqlite3_command cmd(db, "SELECT COUNT(*) FROM SQLITE_MASTER WHERE NAME = ? and type like \"TABLE\";");
  cmd.bind(1, name, -1);
  return cmd.executeint() > 0;
}

// OpenSlice supplies the id itself and fills only id, NAME and STATUS. Both times stay NULL until
// the first UpdateSliceTimes.
const std::string kCreateSlices = std::string("CREATE TABLE SLICES ") + " ( " +
                                  "id                             INTEGER PRIMARY KEY AUTOINCREMENT, " +
                                  "NAME                           VARCHAR, " +
                                  "STATUS                         VARCHAR, " +
                                  "FIRST_TS                       NUMERIC, " +
                                  "LAST_TS                        NUMERIC  " + " );";
const std::string kCreateLocks = std::string("CREATE TABLE LOCKS ") + " ( " +
                                 "LOCKED_PID                     INTEGER, " +
                                 "LOCKED_TS                      INTEGER,  " +
                                 "USERLABEL                      VARCHAR  " + " );";
// The store's key-derivation salt, made once with the layout, in hexadecimal.
const std::string kCreateKeySalt = "CREATE TABLE KEYSALT ( SALT VARCHAR );";

// The table holds this as 32 hexadecimal digits.
constexpr size_t kSaltBytes = 16;

}  // namespace

// With the time-out, a statement that meets another connection's lock waits up to 8 seconds before
// it fails. Errors come out as exceptions, which the callers here catch.
std::unique_ptr<sqlite3x::sqlite3_connection> OpenSliceDB(const std::string& baseDir) {
  auto db = std::make_unique<sqlite3x::sqlite3_connection>(baseDir + "/METASLICE.SQDB");
  db->setbusytimeout(kSliceDBBusyMs);
  return db;
}

// Another salt or iteration count gives another key from the same pass phrase, so both must stay
// as they were for existing files to be read.
std::string CRingWComplex::DeriveKey(const std::string& passphrase, const std::string& salt, uint32_t iterations) {
  return DeriveRingKeySHA256(passphrase, salt, iterations);
}

CRingWComplex::CRingWComplex(const std::string& configFile) {
  if (!m_config.Load(configFile)) throw std::domain_error("Error loading ring configuration parameters");
  if (!CreateLayout()) throw std::domain_error("Error creating meta slice for ring complex ");
  m_kdf.iterations = static_cast<uint32_t>(m_config.kdfIterations);
  // Must follow CreateLayout, which fills in the salt. Without encryption m_key stays empty.
  if (CRingConfig::Encrypts(m_config.encryption))
    m_key = DeriveKey(m_config.passphrase, m_kdf.salt, m_kdf.iterations);
  // clear() alone would leave the characters in memory, and a plain memset may be optimised away.
  OPENSSL_cleanse(m_config.passphrase.data(), m_config.passphrase.size());
  m_config.passphrase.clear();
  ClearLocks();
  // Only exhausted ids are fatal. After any other failure to open a slice, WriteChunk tries again
  // with the next chunk.
  if (!PositionAtNewSlice() && m_idsExhausted) throw std::domain_error("Slice ids of the ring complex are exhausted");
}

CRingWComplex::~CRingWComplex() {
  // The end time comes from the writer, so it is read before the reset. A slice without recorded
  // times is left that way.
  if (m_writer && m_writer->HasFile() && !(m_lastUpdate.tv_sec == 0 && m_lastUpdate.tv_usec == 0))
    UpdateSliceTimes(m_writer->ActiveBlockEnd());
  m_writer.reset();
  m_archivers.JoinAll();
  OPENSSL_cleanse(m_key.data(), m_key.size());
}

bool CRingWComplex::CreateLayout() {
  // The empty suffix comes first, so the base directory exists before its children. An empty base
  // is refused, as it would put them at the file system's root.
  for (const char* dir : {"", "/oper", "/ref", "/archive"}) {
    if (m_config.baseDir.empty() || !MiscUtils::EnsureDirExists(m_config.baseDir + dir)) {
      VELTLOG(ERROR) << "Error trying to create capslice layout /oper /ref /archive " << CPrintErrno(errno).text();
      return false;
    }
  }
  try {
    auto db = OpenSliceDB(m_config.baseDir);
    sqlite3x::sqlite3_transaction tx(*db);
    // Each table on its own, so that a database missing one gets it.
    if (!TableExists(*db, "SLICES")) db->executenonquery(kCreateSlices);
    if (!TableExists(*db, "LOCKS")) db->executenonquery(kCreateLocks);
    if (!TableExists(*db, "KEYSALT")) db->executenonquery(kCreateKeySalt);
    // The commit is reached only with a usable salt, so the tables and the salt are made together.
    if (!EnsureSalt(*db)) return false;
    tx.commit();
    return true;
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "SQL Error trying to create slice table " << e.what();
    return false;
  }
}

// No salt yet: one is made and stored. One of 32 digits is used as it is. Any other length is an
// error and is not replaced, because a new salt would change the key and leave earlier encrypted
// files unreadable.
bool CRingWComplex::EnsureSalt(sqlite3x::sqlite3_connection& db) {
  std::string hex;
  {
    // The block ends the cursor before the insert below runs on the same connection.
    sqlite3x::sqlite3_command select(db, "SELECT SALT FROM KEYSALT LIMIT 1;");
    sqlite3x::sqlite3_cursor row = select.executecursor();
    if (row.step()) hex = row.getstring(0);
  }
  if (hex.size() != 2 * kSaltBytes) {
    if (!hex.empty()) {
      VELTLOG(ERROR) << "Ring: the store's key salt in METASLICE.SQDB is damaged";
      return false;
    }
    unsigned char salt[kSaltBytes];
    if (RAND_bytes(salt, sizeof salt) != 1) {
      VELTLOG(ERROR) << "Ring: no random bytes for the store's key salt";
      return false;
    }
    hex = MiscUtils::Bin2HexString(std::string(reinterpret_cast<const char*>(salt), sizeof salt));
    sqlite3x::sqlite3_command insert(db, "INSERT INTO KEYSALT (SALT) VALUES (?);");
    insert.bind(1, hex);
    insert.executenonquery();
  }
  m_kdf.salt = MiscUtils::Hex2BinString(hex);
  return m_kdf.salt.size() == kSaltBytes;
}

// Failure is logged and the constructor carries on. The process ids are collected first and
// deleted after the cursor has closed, so no row is removed from under the running query.
bool CRingWComplex::ClearLocks() {
  try {
    auto db = OpenSliceDB(m_config.baseDir);
    sqlite3x::sqlite3_transaction tx(*db);
    // Only rows of passes that no longer run: a lock of a live process is its own to release.
    std::vector<long long> stale;
    {
      sqlite3x::sqlite3_command select(*db, "SELECT LOCKED_PID FROM LOCKS;");
      sqlite3x::sqlite3_cursor rows = select.executecursor();
      while (rows.step()) {
        const long long pid = rows.getint64(0);
        // This runs before the complex starts a pass of its own, so a row with our own process id
        // is taken as left by an earlier process that had the same number.
        if (pid == getpid() || !ProcessRuns(pid)) stale.push_back(pid);
      }
    }
    for (long long pid : stale) {
      sqlite3x::sqlite3_command del(*db, "DELETE FROM LOCKS WHERE LOCKED_PID = ?;");
      del.bind(1, pid);
      del.executenonquery();
    }
    tx.commit();
    return true;
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "SQL Error clearing ring archive locks " << e.what();
    return false;
  }
}

// An empty table gives 0 and so slice 1. A failed query also falls back to 0; if row 1 already
// exists, the insert in OpenSlice then fails on the duplicate key and the new file is removed.
bool CRingWComplex::PositionAtNewSlice() {
  int64_t latest = 0;
  try {
    auto db = OpenSliceDB(m_config.baseDir);
    latest = db->executeint64("SELECT IFNULL(MAX(id), 0) FROM SLICES;");
  } catch (const std::exception&) {
    latest = 0;
  }
  // Checked before latest + 1, which would overflow a signed integer.
  if (latest == std::numeric_limits<int64_t>::max()) {
    m_idsExhausted = true;
    VELTLOG(ERROR) << "Ring: slice id " << latest << " in " << m_config.baseDir
                   << "/METASLICE.SQDB is the largest a slice can have; no further slice can be numbered";
    return false;
  }
  const bool opened = OpenSlice(latest + 1);
  VELTLOG(DEBUG) << "Ring: Positioned one over  latest " << latest + 1;
  return opened;
}

// The file is made first because its generated name goes into the row. The writer, number and id
// change only after both exist.
bool CRingWComplex::OpenSlice(int64_t n) {
  const std::string templ = m_config.baseDir + "/oper/" + m_config.filePrefix + "veltcap.XXXXXX";
  CDirectFile file;
  std::string path;
  if (!file.CreateUnique(templ, path)) {
    VELTLOG(ERROR) << "Error unable to create tmp ring complex file  " << CPrintErrno(errno).text() << " File : " << templ;
    return false;
  }
  // The row keeps the bare file name, without the directory.
  const std::string name = path.substr(path.rfind('/') + 1);
  try {
    auto db = OpenSliceDB(m_config.baseDir);
    sqlite3x::sqlite3_command insert(*db, std::string(" INSERT INTO SLICES  ( id, NAME, STATUS ) ") + " VALUES (?,?,?);");
    insert.bind(1, static_cast<long long>(n));
    insert.bind(2, name);
    insert.bind(3, "oper", -1);
    insert.executenonquery();
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "SQL Error creating slice index entry for [RPNIDX] " << e.what();
    VELTLOG(ERROR) << "Error creating slices index for [RPNIDX] f=" << path << " db = " << m_config.baseDir
                   << "/METASLICE.SQDB";
    // A file without a row is found by no reader and removed by no archiver.
    file.Close();
    unlink(path.c_str());
    return false;
  }
  auto writer = std::make_unique<CRingWFileDMA>(std::move(file), path, m_config.fileSize, m_config.syncSeconds,
                                                static_cast<uint32_t>(m_config.stripeSize), m_config.encryption, m_key,
                                                m_kdf);
  // This destroys the previous writer, so the old slice's times must have been recorded before the
  // call.
  m_writer = std::move(writer);
  m_sliceNumber = n;
  m_sliceId = n;
  // Starts the times over, so the next update sets FIRST_TS as well.
  m_lastUpdate = CVeltTime();
  return m_writer->HasFile();
}

// The first update of a slice binds first time, last time and id as 1, 2, 3; later ones bind last
// time and id as 1, 2. Only whole seconds are stored.
bool CRingWComplex::UpdateSliceTimes(const CVeltTime& t) {
  try {
    auto db = OpenSliceDB(m_config.baseDir);
    const bool first = m_lastUpdate.tv_sec == 0 && m_lastUpdate.tv_usec == 0;
    sqlite3x::sqlite3_command update(
        *db, first ? std::string(" UPDATE SLICES SET  ") + " FIRST_TS = ?, " + " LAST_TS = ? " + " WHERE  ID = ? ;"
                   : std::string(" UPDATE SLICES SET  ") + " LAST_TS = ? " + " WHERE  ID = ? ;");
    int index = 1;
    if (first) update.bind(index++, static_cast<long long>(t.tv_sec));
    update.bind(index++, static_cast<long long>(t.tv_sec));
    update.bind(index, static_cast<long long>(m_sliceId));
    update.executenonquery();
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "SQL Error update ring slice meta entry " << e.what();
    return false;
  }
  // Reached only when the statement succeeded, so a failed first update is tried again as a first
  // one.
  m_lastUpdate = t;
  return true;
}

void CRingWComplex::ReportFreeSpace(const std::string& path) {
  long total = 0, avail = 0;
  MiscUtils::GetFSInfo(path, total, avail);
  // The fraction is cut off: 59 of 1000 gives 5 and logs at debug level, 49 gives 4 and warns. A
  // total of 0 avoids the division and also warns.
  const long percent = total > 0 ? static_cast<long>(static_cast<double>(avail) * 100.0 / static_cast<double>(total)) : 0;
  (percent < 5 ? VELTLOG(WARN) : VELTLOG(DEBUG))
      << "FREESPACE in [CAPS  ] volume : percent=" << percent << ", total=" << total << ", avail=" << avail;
}

void CRingWComplex::StartArchiver() {
  // The passes that ended are reaped first, so a long run holds only the threads still at work.
  m_archivers.Start([config = m_config.configPath] {
    CRingArchiver archiver(config);
    archiver();
  });
}

// Every return path counts the chunk once, either as stored or as not stored.
void CRingWComplex::WriteChunk(const CRingWriteChunk& chunk) {
  if (chunk.Length() > kRingMaxChunk) {
    VELTLOG(ERROR) << "Ring: chunk of " << chunk.Length() << " bytes is larger than a block takes, not stored";
    ++m_chunksNotStored;
    return;
  }
  if (m_idsExhausted && !m_writer) {
    ++m_chunksNotStored;  // told once, when the ids ran out
    return;
  }
  if ((!m_writer || !m_writer->HasFile()) && !PositionAtNewSlice()) {
    ++m_chunksNotStored;
    VELTLOG(ERROR) << "Ring: no slice to write into, chunk of " << chunk.Count() << " packets not stored ("
                   << m_chunksNotStored << " chunks so far)";
    return;
  }
  const CVeltTime& earliest = chunk.Window().from;
  // With syncSeconds 10 and a last update at 1000, a chunk from 1010 changes nothing and one from
  // 1011 updates the row. This limits database writes to about one per interval. An earlier chunk
  // gives a negative difference and is passed over.
  if (static_cast<int64_t>(earliest.tv_sec) - m_lastUpdate.tv_sec > m_config.syncSeconds) {
    VELTLOG(DEBUG) << "UMS: chnkts= " << earliest.tv_sec << " lastupd=" << m_lastUpdate.tv_sec
                   << " mss=" << m_config.syncSeconds;
    UpdateSliceTimes(earliest);
  }
  if (m_writer->WriteChunk(chunk)) {
    ++m_chunksStored;
    return;
  }
  // The file is full (or its block could not be written): close the slice at this chunk's time and let the
  // chunk open the next one.
  VELTLOG(DEBUG) << "UMS: chnkts= " << earliest.tv_sec << " lastupd=" << m_lastUpdate.tv_sec
                 << " mss=" << m_config.syncSeconds;
  // Must come before OpenSlice, which moves m_sliceId to the new row. A chunk from second 2000
  // ends the old slice at 2000 and, through the last update below, starts the new one at 2000, so
  // the ranges meet.
  UpdateSliceTimes(earliest);
  if (m_sliceNumber == std::numeric_limits<int64_t>::max()) {
    m_idsExhausted = true;
    // Without a writer, later chunks stop at the exhausted test near the top and are only counted.
    m_writer.reset();
    ++m_chunksNotStored;
    VELTLOG(ERROR) << "Ring: slice " << m_sliceNumber << " is full and the largest id a slice can have; chunk not stored";
    return;
  }
  if (!OpenSlice(m_sliceNumber + 1)) {
    ++m_chunksNotStored;
    VELTLOG(ERROR) << "Ring: could not open slice " << m_sliceNumber + 1 << ", chunk not stored";
    return;
  }
  ReportFreeSpace(m_writer->Path());
  StartArchiver();
  // There is no third try: the chunk is given up, but the new slice stays current for the next
  // one.
  if (!m_writer->WriteChunk(chunk)) {
    ++m_chunksNotStored;
    VELTLOG(ERROR) << "Ring: a new slice refused its first chunk, not stored";
    return;
  }
  ++m_chunksStored;
  UpdateSliceTimes(earliest);
}

}  // namespace veltor::packetpipe
