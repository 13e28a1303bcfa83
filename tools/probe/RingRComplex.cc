#include "tools/probe/RingRComplex.h"

#include <unistd.h>

#include <climits>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/PrintErrno.h"
#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "engine/packetstore/RingConfig.h"
#include "engine/packetstore/RingWComplex.h"
#include "engine/pluginhost/Datagram.h"

namespace veltor::packetpipe {

namespace cfg = veltor::utils::config;

namespace {

// The slice database, read-only and never created: a tool run as root leaves nothing of its own in the
// context's trees. A store without the database, or without its table, holds no slices.
std::unique_ptr<sqlite3x::sqlite3_connection> OpenSlicesToRead(const std::string& baseDir) {
  const std::string path = baseDir + "/METASLICE.SQDB";
  if (const std::string why = MiscUtils::RegularFileError(path); !why.empty())
    throw std::domain_error("The packet store " + baseDir + " holds no slices (" + path + ": " + why + ")");
  std::unique_ptr<sqlite3x::sqlite3_connection> db;
  int tables = 0;
  try {
    db = std::make_unique<sqlite3x::sqlite3_connection>(path, SQLITE_OPEN_READONLY);
    db->setbusytimeout(kSliceDBBusyMs);
    tables = db->executeint("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'SLICES';");
  } catch (const sqlite3x::database_error& e) {
    // The database's own words ("file is not a database"), without the statement around them.
    std::string why = e.what();
    if (const size_t at = why.find("Reason=["); at != std::string::npos)
      why = why.substr(at + 8, why.rfind(']') > at + 8 ? why.rfind(']') - at - 8 : std::string::npos);
    throw std::domain_error("The packet store " + baseDir + " cannot be read (" + path + ": " + why + ")");
  }
  if (tables == 0)
    throw std::domain_error("The packet store " + baseDir + " holds no slices (" + path + " has no slice table)");
  return db;
}

}  // namespace

CRingRComplex::CRingRComplex(const std::string& configFile, const BlockBitmapRuleList& rules) : m_rules(rules) {
  if (!LoadRingConfig(configFile))
    throw std::domain_error("Error loading ring configuration parameters: the pass phrase file " + m_passphraseFile +
                            " " + m_passphraseProblem);
  PositionAtOldest();
}

CRingRComplex::CRingRComplex(const CRingRComplex& other)
    : m_baseDir(other.m_baseDir),
      m_filePrefix(other.m_filePrefix),
      m_passphraseFile(other.m_passphraseFile),
      m_key(other.m_key),
      m_current(other.m_current),
      m_highest(other.m_highest) {
  MoveToSlice(m_current);
}

CRingRComplex::~CRingRComplex() = default;

bool CRingRComplex::LoadRingConfig(const std::string& configFile) {
  m_baseDir = cfg::GetString(configFile, "ZYDASurgeConfig/Ring/BaseDir", "");
  m_filePrefix = cfg::GetString(configFile, "ZYDASurgeConfig/Ring/FilePrefix", "");
  // The writer's rule: an empty setting names the file beside the configuration.
  m_passphraseFile = cfg::GetString(configFile, "ZYDASurgeConfig/Ring/PassphraseFile", "");
  if (m_passphraseFile.empty()) m_passphraseFile = MiscUtils::Dirname(configFile) + "/ringpass.txt";
  std::string phrase;
  // A FIFO would hold the read for ever.
  const std::string notRegular = MiscUtils::RegularFileError(m_passphraseFile);
  if (!notRegular.empty() || !ReadPassphrase(m_passphraseFile, phrase)) {
    if (!notRegular.empty())
      m_passphraseProblem = "cannot be read: " + notRegular;
    else if (access(m_passphraseFile.c_str(), R_OK) != 0)
      m_passphraseProblem = "cannot be read: " + CPrintErrno(errno).text();
    else
      m_passphraseProblem = "holds no pass phrase (its first line that is no comment is empty or missing)";
    VELTLOG(ERROR) << "Ring: Unable to read passphrase file " << m_passphraseFile
                   << (notRegular.empty() ? "" : " (" + notRegular + ")")
                   << " Ensure file exists and is readable by user running veltor ";
    VELTLOG(FATAL) << "Ring: Cannot continue due to error loading ring security parameters ";
    return false;
  }
  m_key = CRingKey(std::move(phrase));
  VELTLOG(DEBUG) << "Ring-Read: Config folder base = " << m_baseDir;
  VELTLOG(DEBUG) << "Ring-Read: File prefix = " << m_filePrefix;
  VELTLOG(DEBUG) << "Ring-Read: AES passphrase loaded from  " << m_passphraseFile;
  return true;
}

bool CRingRComplex::PositionAtOldest() {
  int64_t lowest = 0;
  {
    auto db = OpenSlicesToRead(m_baseDir);
    // A store the engine made but wrote no slice in yet (its window would only be one that no slice holds).
    if (db->executeint64("SELECT COUNT(*) FROM SLICES;") == 0)
      throw std::domain_error("The packet store " + m_baseDir + " holds no slices (" + m_baseDir +
                              "/METASLICE.SQDB has no slice)");
    lowest = db->executeint64("SELECT MIN(id) FROM SLICES;");
    m_highest = db->executeint64("SELECT MAX(id) FROM SLICES;");
  }
  m_current = lowest;
  while (!MoveToSlice(m_current) && m_current < m_highest) ++m_current;
  VELTLOG(DEBUG) << "Ring: Positioned at oldest " << m_current;
  return true;
}

std::string CRingRComplex::SliceFilePath(int64_t id) const {
  auto db = OpenSlicesToRead(m_baseDir);
  sqlite3x::sqlite3_command select(*db, std::string("SELECT NAME, STATUS  FROM SLICES WHERE ") + " id = ?;");
  select.bind(1, static_cast<long long>(id));
  sqlite3x::sqlite3_cursor row = select.executecursor();
  if (!row.step()) return {};
  const std::string name = row.getstring(0);
  const std::string status = row.getstring(1);
  return m_baseDir + "/" + status + "/" + name;
}

bool CRingRComplex::MoveToSlice(int64_t id) {
  const std::string path = SliceFilePath(id);
  if (path.empty() || !MiscUtils::ValidFile(path)) {
    VELTLOG(ERROR) << "Ring Move (File does not exist)  error f=" << path;
    return false;
  }
  m_file.reset();  // its counters are logged before the next file's lines
  m_file = std::make_unique<CRingRFile>(path, m_key, m_rules);
  m_current = id;
  return true;
}

bool CRingRComplex::NextSlice() {
  while (m_current < m_highest) {
    ++m_current;
    if (MoveToSlice(m_current)) return true;
  }
  return false;
}

bool CRingRComplex::LocateWindow(const CVeltTimeWindow& window) {
  int64_t id = 0;
  {
    auto db = OpenSlicesToRead(m_baseDir);
    // Both ends included: a slice whose last packet lies in the window's first second still holds it.
    sqlite3x::sqlite3_command select(
        *db, " SELECT ID FROM SLICES  WHERE  FIRST_TS <= ? AND LAST_TS >= ?  ORDER BY ID ASC LIMIT 1; ");
    select.bind(1, static_cast<long long>(window.to.tv_sec));
    select.bind(2, static_cast<long long>(window.from.tv_sec));
    try {
      id = select.executeint64();
    } catch (const sqlite3x::database_error& e) {
      if (std::string(e.what()) != "nothing to read") throw;
      throw std::domain_error("No slice of the packet store " + m_baseDir + " holds the window of seconds " +
                              std::to_string(window.from.tv_sec) + " to " + std::to_string(window.to.tv_sec));
    }
  }
  const bool moved = MoveToSlice(id);
  VELTLOG(DEBUG) << "Ring positioned at " << id << " for window  " << window.to_s();
  return moved;
}

bool CRingRComplex::FileOverlaps(const CVeltTimeWindow& window) const {
  if (!m_file || !m_file->IsOpen()) return false;
  const auto& blocks = m_file->Blocks();
  const int head = m_file->Meta().writeHead;
  if (blocks.empty() || head >= static_cast<int>(blocks.size())) return false;
  return blocks[0].window.from <= window.to && window.from <= blocks[head].window.to;
}

CXDatagram* CRingRComplex::NextPacket(const CVeltTimeWindow& window, int& located, const CActiveGuidTable* table) {
  if (located == 0) {
    CScopedTimeLog timer("Operation: Ring_Locate_Cipher_Block");
    for (;;) {
      if (m_current != 0 && FileOverlaps(window)) {
        located = m_current > INT_MAX ? INT_MAX : static_cast<int>(m_current);
        // A window in a gap between two blocks holds no packet of this file, nor of a later one.
        if (!m_file->SeekBlock(window)) return nullptr;
        break;
      }
      if (m_current == 0 || !NextSlice()) {
        located = 0;
        VELTLOG(ERROR) << "Ring : Time window not in ring " << "window =  " << window.to_s();
        return nullptr;
      }
    }
  }
  for (;;) {
    if (m_file)
      if (CXDatagram* d = m_file->NextPacket(window, table)) return d;
    if (m_current >= m_highest || !NextSlice() || !FileOverlaps(window)) return nullptr;
  }
}

}  // namespace veltor::packetpipe
