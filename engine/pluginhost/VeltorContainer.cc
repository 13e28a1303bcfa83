/*
 * Serves plug-ins as their host: configured paths, logging, home network tests, temporary access
 * points, channel listeners and a key label database. The free functions at the top hold the logic
 * that needs no container state, and the class methods pass their own members to them. Init has to
 * run first, since it fills the paths, the home networks and the configuration file name. The key
 * database follows a cycle of OpenKeyDB, an optional transaction around AddKeyLabel calls, and
 * CloseKeyDB, and a newly made file gets its final name only at that close.
 */
#include "engine/pluginhost/VeltorContainer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/VeltLogger.h"
#include "common/CodeFileTrust.h"
#include "lua/LuaUtils.h"
#include "sdk/VeltorHash.h"
#include "sdk/VeltorIds.h"

namespace veltor::sdk {

// Reads the paths in one of two ways. Rooted keys carry a leading slash and are read without a
// default; the others are read with an empty string as default. Throws when the persistent
// directory cannot be created, so a caller that gets a result has that directory.
ContainerPaths ReadContainerPaths(const std::string& configFile, bool rooted) {
  namespace config = veltor::utils::config;
  auto read = [&](const char* key) {
    std::string rootedKey = std::string("/ZYDASurgeConfig/App/") + key;
    // Adding 1 to the pointer skips the slash: "/ZYDASurgeConfig/App/DBRoot" is looked up as
    // "ZYDASurgeConfig/App/DBRoot".
    return rooted ? config::GetString(configFile, rootedKey.c_str())
                  : config::GetString(configFile, rootedKey.c_str() + 1, "");
  };
  ContainerPaths paths;
  paths.configDB = read("ConfigDB");
  paths.pluginsLibDir = read("PluginsLibDirectory");
  paths.pluginsConfDir = read("PluginsConfDirectory");
  paths.pluginsDataDir = read("PluginsDataDirectory");
  paths.runStateDir = read("RunStateDirectory");
  // The trailing slash is part of the value, because KeyDBPath appends the file name directly.
  paths.persistDir = read("RunStateDirectory") + "/persist/";
  if (!MiscUtils::EnsureDirExists(paths.persistDir)) {
    VELTLOG(FATAL) << "[CONTAINER] Container : Unable to create persistent storage area " << paths.persistDir;
    throw std::runtime_error("Unable to create persistent key map storage area");
  }
  std::string dbRoot = read("DBRoot");
  // With unrooted keys the library directory may be empty; "/tmp" then keeps the Lua directory
  // from becoming "/lua" at the file system root.
  std::string libDir = rooted || !paths.pluginsLibDir.empty() ? paths.pluginsLibDir : "/tmp";
  auto lua = CLuaUtils::MkLuaDirAndSearchPath(libDir + "/lua", dbRoot + "/config/local-lua", dbRoot + "/config/lua");
  paths.luaIncludePath = lua.first;
  paths.luaSearchPath = lua.second;
  if (rooted) VELTLOG(INFO) << "[CONTAINER] " << "LUA search path " << paths.luaSearchPath;
  VELTLOG(INFO) << "[CONTAINER] " << "LUA include path " << paths.luaIncludePath;
  return paths;
}

// The copy includes the terminating zero and is made with new[], so the receiver owns it and has
// to free it with delete[]. An empty text still gives a one-byte allocation, not null.
long CopyOut(const std::string& text, char** out) {
  if (!out) return KOVA_E_POINTER;
  *out = new char[text.size() + 1];
  memcpy(*out, text.c_str(), text.size() + 1);
  return KOVA_S_OK;
}

// Derives an identifier from the object's address for a container without a number of its own. It
// holds for the lifetime of the object and can differ from run to run.
unsigned long AddressContainerID(const void* object) {
  uint64_t address = reinterpret_cast<uintptr_t>(object);
  unsigned char bytes[8];
  // Writes the address lowest byte first whatever the machine's byte order, so 0x1234 becomes 34
  // 12 followed by six zero bytes. Widening to 64 bits beforehand keeps the length at eight with
  // shorter pointers too.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(address >> (8 * i));
  return MurmurHash2(bytes, sizeof bytes, 0x0465A804);
}

long ContainerLog(unsigned int level, const char* message) {
  if (!message) return KOVA_E_INVALIDARG;
  // The level comes from a plug-in and is cast to an enum, so larger values are capped: 12 is
  // logged as 9.
  auto priority = static_cast<VeltLogger::PRIORITY_T>(level > 9 ? 9 : level);
  *::VeltLogger::StreamGuard(&(SURGELOG << priority)) << message;
  return KOVA_S_OK;
}

// Returns the prefixes as two parallel arrays made with new[], which the caller owns. With no
// prefixes the count is 0 and the arrays are empty but not null, so they still have to be freed.
long HomeNetworkList(const CHomeNetworks& networks, int* count, int** addresses, int** masks) {
  if (!count || !addresses || !masks) return KOVA_E_POINTER;
  size_t n = networks.GetPrefixCount();
  *count = static_cast<int>(n);
  *addresses = new int[n];
  *masks = new int[n];
  for (size_t i = 0; i < n; ++i) {
    uint8_t a[4], m[4];
    networks.GetPrefix(i, a, m);
    (*addresses)[i] = static_cast<int>(uint32_t(a[0]) << 24 | a[1] << 16 | a[2] << 8 | a[3]);
    (*masks)[i] = static_cast<int>(uint32_t(m[0]) << 24 | m[1] << 16 | m[2] << 8 | m[3]);
  }
  return KOVA_S_OK;
}

long HomeIPv4(const CHomeNetworks& networks, unsigned int address, bool* home) {
  if (!home) return KOVA_E_POINTER;
  *home = networks.IsHomeIPv4(address);
  return KOVA_S_OK;
}

long HomeIPv4Bytes(const CHomeNetworks& networks, const unsigned char* address, bool* home) {
  if (!home || !address) return KOVA_E_POINTER;
  *home = networks.IsHomeIPv4Bytes(address);
  return KOVA_S_OK;
}

long HomeIPv6(const CHomeNetworks& networks, const unsigned char* address, bool* home) {
  if (!home || !address) return KOVA_E_POINTER;
  *home = networks.IsHomeIPv6(address);
  return KOVA_S_OK;
}

}  // namespace veltor::sdk

using namespace veltor::sdk;

namespace {
constexpr const char* kTag = "[CONTAINER] ";
}

// Closing the key database here rolls back an unfinished transaction and puts a newly made file in
// place. Slots of removed listeners are null and hold no reference.
CVeltorContainerImpl::~CVeltorContainerImpl() {
  if (m_keyDBOpen) CloseKeyDB();
  for (IVeltorChannelListener* listener : m_listeners) {
    if (listener) listener->Release();
  }
}

// The paths come first because the home networks are loaded from the configuration database they
// name. Failure to read them arrives as an exception, not as false.
bool CVeltorContainerImpl::Init(const std::string& configFile) {
  m_paths = ReadContainerPaths(configFile, true);
  m_homeNetworks.Load(m_paths.configDB);
  m_configFile = configFile;
  return true;
}

std::string CVeltorContainerImpl::KeyDBPath(const IID& group) const {
  char name[128];
  return m_paths.persistDir + MiscUtils::FormatUUIDFilename(group, "c", "SQT", name, sizeof name);
}

// A database that is still being made lies under its temporary name, so this stays false for it
// until CloseKeyDB has renamed it.
bool CVeltorContainerImpl::KeyDBExists(const IID& group) const { return MiscUtils::ValidFile(KeyDBPath(group)); }

// Opens the group's database, or makes a new one under a temporary name beside the final one.
// Other readers of the final name therefore see no half-filled file. One database can be open at a
// time; a second call fails and leaves the first open.
bool CVeltorContainerImpl::OpenKeyDB(const IID& group) {
  if (m_keyDBOpen) {
    VELTLOG(ERROR) << kTag << "Container : Trying to re-open a DB context which is already open";
    return false;
  }
  if (!MiscUtils::EnsureDirExists(m_paths.persistDir)) {
    VELTLOG(ERROR) << kTag << "Container : Unable to create persistent storage area " << m_paths.persistDir;
    return false;
  }
  const std::string place = KeyDBPath(group);
  // For process 4321 and container 2 a new file is called place + ".new-4321-2", which keeps
  // processes and numbered containers from writing to the same temporary file.
  const bool made = !MiscUtils::ValidFile(place);
  const std::string path =
      made ? place + ".new-" + std::to_string(getpid()) + "-" + std::to_string(m_id) : place;
  if (made) unlink(path.c_str());  // left by a start that did not end
  try {
    m_keyDB.open(path);
    if (made) {
      // Syncs per transaction would be all of a new file's cost; the one sync before the rename is enough.
      m_keyDB.executenonquery("PRAGMA journal_mode = MEMORY;");
      m_keyDB.executenonquery("PRAGMA synchronous = OFF;");
    }
  } catch (const std::exception&) {
    VELTLOG(ERROR) << kTag << "Container : Unable to open a DB context " << path;
    m_keyDB.close();
    if (made) unlink(path.c_str());
    return false;
  }
  // On failure a temporary file is removed again, while a database that existed before is closed
  // and left on disk.
  if (!EnsureKeyTable()) {
    m_keyDB.close();
    if (made) unlink(path.c_str());
    return false;
  }
  // Both names are remembered only once the table exists. For an existing file they stay empty,
  // which tells PlaceKeyDB that there is nothing to rename.
  if (made) {
    m_keyDBMaking = path;
    m_keyDBPlace = place;
  }
  m_keyDBOpen = true;
  return true;
}

// Moves a newly made database to its final name; CloseKeyDB calls it after the connection is
// closed, when SQLite has finished writing. If the sync or the rename fails, the temporary file is
// deleted and its labels are lost, but no incomplete file appears under the final name.
void CVeltorContainerImpl::PlaceKeyDB() {
  // exchange empties the members as it reads them, so a second call does nothing.
  const std::string path = std::exchange(m_keyDBMaking, std::string());
  const std::string place = std::exchange(m_keyDBPlace, std::string());
  if (path.empty()) return;
  // Syncing works through a fresh descriptor, as SQLite's own is closed by now. It has to precede
  // the rename: otherwise a crash could leave the final name pointing at data that had not reached
  // the disk.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && fdatasync(fd) == 0;
  if (fd >= 0) close(fd);
  if (!synced || rename(path.c_str(), place.c_str()) != 0) {
    VELTLOG(ERROR) << kTag << "Container : Unable to put the key database " << place << " in place: "
                   << strerror(errno);
    unlink(path.c_str());
  }
}

// Creates the KEYS table unless the file already has it. Check and creation share a transaction,
// and for an existing table the commit has nothing to write.
bool CVeltorContainerImpl::EnsureKeyTable() {
  try {
    m_keyDB.setbusytimeout(5000);
    sqlite3x::sqlite3_transaction transaction(m_keyDB);
    std::string count = std::string("SELECT COUNT(*) FROM SQLITE_MASTER WHERE NAME = \"") + "KEYS" +
                        "\" and type like \"TABLE\";";
    if (m_keyDB.executeint(count) == 0) {
      m_keyDB.executenonquery(std::string("CREATE TABLE KEYS ") + "\t( " + "\tKey\t\t\t\t\t\t\tVARCHAR PRIMARY KEY, " +
                              "\tUserLabel\t\t\t\t\tVARCHAR, " + "\tUserDescription\t\t\t\tVARCHAR " + "\t);");
    }
    transaction.commit();
    return true;
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "SQL Error creating persistent key table " << e.what();
    return false;
  }
}

// Requires an open database and no running transaction, since SQLite does not nest BEGIN. The
// transaction object lives in m_keyTransaction until commit, abort or close.
bool CVeltorContainerImpl::BeginTransaction() {
  if (!m_keyDBOpen) {
    VELTLOG(ERROR) << kTag << "Container : Cannot open transaction on closed database";
    return false;
  }
  if (m_keyTransaction) {
    VELTLOG(ERROR) << kTag << "Container : Attempt to open nested transaction";
    return false;
  }
  m_keyTransaction = std::make_unique<sqlite3x::sqlite3_transaction>(m_keyDB);
  return true;
}

// Without a transaction this logs and returns. If the commit throws, the object is not reset, so
// AbortTransaction or CloseKeyDB can still roll it back.
void CVeltorContainerImpl::CommitTransaction() {
  if (!m_keyTransaction) {
    VELTLOG(WARN) << kTag << "PIM: Loading Keys. Container : Commit , no transaction in progress";
    return;
  }
  m_keyTransaction->commit();
  m_keyTransaction.reset();
}

void CVeltorContainerImpl::AbortTransaction() {
  if (!m_keyTransaction) {
    VELTLOG(ERROR) << kTag << "Container : Abort, no transaction in progress";
    return;
  }
  m_keyTransaction->rollback();
  m_keyTransaction.reset();
}

// The order counts: the transaction ends first, then the prepared insert is dropped, because
// SQLite does not fully close a connection that has live statements, and the file is renamed last.
bool CVeltorContainerImpl::CloseKeyDB() {
  if (!m_keyDBOpen) {
    VELTLOG(WARN) << kTag << "Container : Trying to close an unopened database. Could be due to direct key";
    return false;
  }
  if (m_keyTransaction) {
    VELTLOG(WARN) << kTag << "Container : Rolling back incomplete transaction";
    // A rollback error is caught here so that the connection is still closed and the file placed,
    // also when the destructor is the caller.
    try {
      m_keyTransaction->rollback();
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << kTag << "Container : rollback failed " << e.what();
    }
    m_keyTransaction.reset();
  }
  m_keyInsert.reset();
  m_keyDBOpen = false;
  m_keyDB.close();
  PlaceKeyDB();
  return true;
}

void CVeltorContainerImpl::ForEachChannelListener(const std::function<void(IVeltorChannelListener*)>& fn) const {
  for (IVeltorChannelListener* listener : m_listeners) {
    if (listener) fn(listener);
  }
}

// Empties every slot but keeps the vector's length, so indices handed out earlier stay within
// range. A listener that belongs to one of `instances` is cleared without a Release here; the
// reference of any other is given back.
void CVeltorContainerImpl::DropChannelListeners(const std::unordered_set<IKovaUnknown*>& instances) {
  for (IVeltorChannelListener*& listener : m_listeners) {
    if (!listener) continue;
    // Asking for IID_IKovaUnknown gives the pointer by which `instances` knows the object, which
    // can differ from the listener interface's pointer. The reference is released at once, as the
    // pointer then serves only as a lookup key.
    IKovaUnknown* identity = nullptr;
    if (listener->QueryInterface(IID_IKovaUnknown, reinterpret_cast<void**>(&identity)) == KOVA_S_OK) {
      identity->Release();
    }
    // The slot is cleared before Release, so it does not point at an object that the call may
    // destroy.
    IVeltorChannelListener* held = std::exchange(listener, nullptr);
    if (!instances.count(identity)) held->Release();
  }
}

long CVeltorContainerImpl::Log(unsigned int level, const char* message) { return ContainerLog(level, message); }

// The map is created by the first call, so a container without temporary access points has a null
// pointer, and LookupTempAccessPoint ends at that test.
long CVeltorContainerImpl::AddTempAccessPoint(const IID& hostProtocol, int value, const IID& clientProtocol) {
  if (!m_tempAccessPoints) m_tempAccessPoints = std::make_unique<CTempAccessPointMap>();
  m_tempAccessPoints->Add(hostProtocol, static_cast<uint32_t>(value), clientProtocol);
  return KOVA_S_OK;
}

// Fails only when nothing was ever added; whether this particular entry existed is not reported.
long CVeltorContainerImpl::RemoveTempAccessPoint(const IID& hostProtocol, int value) {
  if (!m_tempAccessPoints) return KOVA_E_FAIL;
  m_tempAccessPoints->Remove(hostProtocol, static_cast<uint32_t>(value));
  return KOVA_S_OK;
}

bool CVeltorContainerImpl::LookupTempAccessPoint(const IID& hostProtocol, uint32_t value, IID* clientProtocol) const {
  return m_tempAccessPoints && m_tempAccessPoints->Lookup(hostProtocol, value, clientProtocol);
}

long CVeltorContainerImpl::GetConfigDBPath(char** path) { return CopyOut(m_paths.configDB, path); }
long CVeltorContainerImpl::GetPluginsConfDirectory(char** path) { return CopyOut(m_paths.pluginsConfDir, path); }
long CVeltorContainerImpl::GetPluginsDataDirectory(char** path) { return CopyOut(m_paths.pluginsDataDir, path); }
long CVeltorContainerImpl::GetLuaPath(char** path) { return CopyOut(m_paths.luaIncludePath, path); }
long CVeltorContainerImpl::GetRunStateDirectory(char** path) { return CopyOut(m_paths.runStateDir, path); }

// The group argument is unused, since the open database already belongs to one group. Saving is
// best effort: without an open database, or when the key is already present and the primary key
// rejects it, a warning is logged and the plug-in still gets KOVA_S_OK.
long CVeltorContainerImpl::AddKeyLabel(const IID&, const char* key, const char* label, const char* description) {
  if (!key) return KOVA_E_INVALIDARG;
  if (!m_keyDBOpen) {
    VELTLOG(WARN) << kTag << "Container CreateKey: Failed to save key in DB " << "no key database open";
    return KOVA_S_OK;
  }
  try {
    // The statement is prepared at the first label and reused for later ones until CloseKeyDB
    // drops it, which saves parsing the SQL for each key.
    if (!m_keyInsert) {
      m_keyInsert = std::make_unique<sqlite3x::sqlite3_command>(
          m_keyDB, " INSERT INTO KEYS (Key,UserLabel,UserDescription) VALUES (?,?,?);");
    }
    m_keyInsert->bind(1, key, -1);
    m_keyInsert->bind(2, label ? label : "", -1);
    m_keyInsert->bind(3, description ? description : "", -1);
    m_keyInsert->executenonquery();
  } catch (const std::exception& e) {
    m_keyInsert->reset();
    VELTLOG(WARN) << kTag << "Container CreateKey: Failed to save key in DB " << e.what();
  }
  return KOVA_S_OK;
}

// Returns the path of the plug-in's own configuration file, creating it from the template in the
// data directory at first need. The caller owns the returned text.
long CVeltorContainerImpl::GetPluginConfigFile(const IID& clsid, const char* templateName, char** path) {
  if (!path) return KOVA_E_POINTER;
  char name[128];
  std::string policy =
      m_paths.pluginsConfDir + "/" + MiscUtils::FormatUUIDFilename(clsid, "PI", "xml", name, sizeof name);
  // An existing file wins and the template is not consulted, so changes made to the file survive
  // later starts.
  if (MiscUtils::ValidFile(policy)) return CopyOut(policy, path);
  // The template name comes from the plug-in and becomes a path: it must stay in the data directory.
  if (!SafeFileNamePart(templateName)) {
    VELTLOG(ERROR) << kTag << "Container : Unable to copy plugin config template "
                   << (templateName ? templateName : "(null)") << ": not a plain file name";
    return KOVA_E_FAIL;
  }
  if (!MiscUtils::CopyFile(m_paths.pluginsDataDir + "/" + templateName, policy)) {
    VELTLOG(ERROR) << kTag << "Container : Unable to copy plugin config template " << templateName;
    return KOVA_E_FAIL;
  }
  return CopyOut(policy, path);
}

long CVeltorContainerImpl::IsHomeNetworkIP(unsigned int address, bool* home) {
  return HomeIPv4(m_homeNetworks, address, home);
}

long CVeltorContainerImpl::IsHomeNetworkIPBytes(const unsigned char* address, bool* home) {
  return HomeIPv4Bytes(m_homeNetworks, address, home);
}

long CVeltorContainerImpl::IsHomeNetworkIPv6(const unsigned char* address, bool* home) {
  return HomeIPv6(m_homeNetworks, address, home);
}

long CVeltorContainerImpl::GetHomeNetworks(int* count, int** addresses, int** masks) {
  return HomeNetworkList(m_homeNetworks, count, addresses, masks);
}

// A container with a number of 0 or more reports it; a negative one falls back to the hash of its
// address.
long CVeltorContainerImpl::GetContainerID(unsigned long* id) {
  if (!id) return KOVA_E_POINTER;
  *id = m_id >= 0 ? static_cast<unsigned long>(m_id) : AddressContainerID(this);
  return KOVA_S_OK;
}

// The index is the slot's position in m_listeners. Removal empties a slot without erasing it, so
// an index keeps its meaning and is not given to another listener.
long CVeltorContainerImpl::AddChannelListener(IVeltorChannelListener* listener, int* index) {
  if (!listener || !index) return KOVA_E_POINTER;
  *index = static_cast<int>(m_listeners.size());
  listener->AddRef();
  m_listeners.push_back(listener);
  return KOVA_S_OK;
}

// Removing the same index twice returns KOVA_E_FAIL the second time, because the slot is already
// null. As the slot is cleared before Release runs, code called from there finds it empty.
long CVeltorContainerImpl::RemoveChannelListener(int index) {
  if (index < 0 || index >= static_cast<int>(m_listeners.size())) return KOVA_E_INVALIDARG;
  if (!m_listeners[index]) {
    VELTLOG(ERROR) << kTag << "Asking to remove NULL channel listener " << index;
    return KOVA_E_FAIL;
  }
  std::exchange(m_listeners[index], nullptr)->Release();
  return KOVA_S_OK;
}

// Installs a prepared database file as the group's key database by copying it to the place
// OpenKeyDB looks in; the source file stays where it is.
long CVeltorContainerImpl::SetKeyDatabase(const IID& group, const char* path) {
  if (!path || !MiscUtils::ValidFile(path)) {
    VELTLOG(ERROR) << "[CONTAINER]" << "SetKeyDatabase:  prepared KeyDB file does not exist : filename="
                   << (path ? path : "(null)");
    return KOVA_E_FAIL;
  }
  // The open database is closed before the copy. Were a newly made one closed afterwards, its
  // rename would replace the file just copied.
  if (m_keyDBOpen) {
    VELTLOG(INFO) << kTag << "Container : SetKeyDatabase closing open database. Directly copying DB";
    CloseKeyDB();
  }
  if (!MiscUtils::EnsureDirExists(m_paths.persistDir)) {
    VELTLOG(ERROR) << kTag << "Container : Unable to create persistent storage area " << m_paths.persistDir;
    return KOVA_S_OK;
  }
  MiscUtils::CopyFile(path, KeyDBPath(group));
  return KOVA_S_OK;
}

// Looks a value up in the file given to Init. On success the caller owns the text; when the reader
// throws, the value is set to null and KOVA_E_FAIL returned.
long CVeltorContainerImpl::GetConfigValue(const char* path, char** value) {
  if (!path) return KOVA_E_INVALIDARG;
  if (!value) return KOVA_E_POINTER;
  try {
    return CopyOut(veltor::utils::config::GetString(m_configFile, path), value);
  } catch (const std::exception& e) {
    // The reader's error must not cross the plug-in boundary.
    VELTLOG(WARN) << kTag << "GetConfigValue " << path << ": " << e.what();
    *value = nullptr;
    return KOVA_E_FAIL;
  }
}
