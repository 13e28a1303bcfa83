/*
 * Builds the list of plug-in components from which instances are made. Construction reads the
 * configuration, opens the shared libraries, asks their packages for class factories and adds the
 * Lua surrogates, then records the result in the VELTOR_PLUGINS table; GetPluginMasterList later
 * creates instances of the enabled components. The order matters: ReadConfig supplies the paths,
 * ProbePackages needs the handles from LoadLibraries, and SaveRegistry writes the finished
 * m_components. A library that cannot be opened is logged and skipped, while an unreadable plug-in
 * directory or a failing package call ends the initialisation.
 */
#include "engine/pluginhost/PlugInManager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <dirent.h>
#include <dlfcn.h>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/ProcUtils.h"
#include "common/StrTokenizer.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "common/CodeFileTrust.h"
#include "engine/pluginhost/KovaPtr.h"
#include "engine/pluginhost/LuaSurrogates.h"
#include "lua/LuaUtils.h"
#include "sdk/VeltorIds.h"

using veltor::sdk::CKovaPtr;

namespace {

constexpr const char* kTag = "[PLUGMAN] ";

// The three texts and two numbers of IVeltorPlugin::GetPluginID, freed with the object.
struct PluginID {
  char* shortName = nullptr;
  char* name = nullptr;
  char* vendor = nullptr;
  unsigned int major = 0, minor = 0;
  PluginID() = default;
  // Copying is deleted because two copies would hold the same three pointers and both destructors
  // would delete[] them.
  PluginID(const PluginID&) = delete;
  PluginID& operator=(const PluginID&) = delete;
  ~PluginID() {
    delete[] shortName;
    delete[] name;
    delete[] vendor;
  }
  // The pointers start as null, so a text the plug-in did not set shows up here. Callers test this
  // before the texts go into std::string members, which cannot be built from a null pointer.
  bool Valid() const { return shortName && name && vendor; }
  void Query(IVeltorPlugin* plugin) { plugin->GetPluginID(&shortName, &name, &vendor, &major, &minor); }
};

// Held while a manager loads the libraries, probes their packages and installs the Lua scripts, and while it
// releases what it took. A library's package and factories are the process's, shared by every manager, and
// the live capture pipelines build theirs each on its own thread at the same moment.
std::mutex& LibrariesLock() {
  // A function-local static is created once, on first use, even when several threads arrive
  // together, so every manager locks the same mutex.
  static std::mutex lock;
  return lock;
}

// The first occurrence of ".so" ends the name.
bool IsLibraryName(const char* name) {
  // "libdns.so" passes, since the character after the hit is the terminator. "libdns.so.1" fails
  // on the dot that follows, and so does "a.so.so", because strstr stops at the first hit.
  const char* hit = strstr(name, ".so");
  return hit && hit[3] == '\0';
}

}  // namespace

CXPlugInManager::CXPlugInManager(const std::string& configFile, int captureProfile) {
  Initialize(configFile);
  // This has to follow Initialize: it needs m_configDB, and ReadConfig resets m_netflowTap, which
  // would undo the profile's override. A negative index leaves the configured mode alone.
  if (captureProfile >= 0) SetFlowSniffMode(captureProfile);
}

CXPlugInManager::~CXPlugInManager() {
  std::lock_guard<std::mutex> hold(LibrariesLock());
  // Factories go first, while the libraries that implement them are still open. Each component
  // owns exactly one factory reference, taken over by Detach when it was registered.
  for (PluginComponent* component : m_components) {
    if (component->factory) component->factory->Release();
    delete component;
  }
  for (PluginLibrary* library : m_libraries) {
    // The handle is null for a library that OpenLibrary refused or dlopen could not load; such
    // entries stay in the list but have nothing to close.
    if (library->handle) {
      // The libraries were opened with RTLD_NODELETE: instances that plug-in contexts still hold keep
      // their code mapped after this.
      dlclose(library->handle);
      library->handle = nullptr;
      VELTLOG(INFO) << kTag << "Closed plugin library module : " << library->path;
    }
    delete library;
  }
}

bool CXPlugInManager::Initialize(const std::string& configFile) {
  m_configFile = configFile;
  // This fills the directories, the database path and the code owner that the steps below read.
  ReadConfig();
  VELTLOG(INFO) << kTag << "Initializing plugins from directory " << m_pluginsLibDir;
  {
    std::lock_guard<std::mutex> hold(LibrariesLock());
    if (!LoadLibraries()) return false;
    if (!ProbePackages()) return false;
    InstallLuaDirectory(m_pluginsLibDir + "/lua");
    InstallLuaDirectory(m_dbRoot + "/config/local-lua");
    InstallLuaDirectory(m_dbRoot + "/config/lua");
    // Optional extra script directories, separated by semicolons: "/a;/b" leads to two more
    // InstallLuaDirectory calls, after the three standard places.
    if (const char* extra = getenv("VELTOR_LUA_PATHS"); extra && *extra) {
      StrTokenizer(extra, ";").each_token([&](const char* dir) { InstallLuaDirectory(dir); });
    }
  }
  // The lock has been given back by now. Saving needs this manager's own component list and the
  // database, not the shared packages, so other managers need not wait for the SQL.
  if (SaveRegistry()) return true;
  VELTLOG(ERROR) << kTag << "Failure to initialize plugins";
  return false;
}

void CXPlugInManager::ReadConfig() {
  namespace config = veltor::utils::config;
  m_configDB = config::GetString(m_configFile, "ZYDASurgeConfig/App/ConfigDB");
  m_pluginsLibDir = config::GetString(m_configFile, "ZYDASurgeConfig/App/PluginsLibDirectory");
  m_pluginsConfDir = config::GetString(m_configFile, "ZYDASurgeConfig/App/PluginsConfDirectory");
  m_dbRoot = config::GetString(m_configFile, "ZYDASurgeConfig/App/DBRoot");
  // The helper returns a pair; the second part is the search path, which goes to
  // CreateLuaSurrogates and later to LoadScript.
  m_luaSearchPath = CLuaUtils::MkLuaDirAndSearchPath(m_pluginsLibDir + "/lua", m_dbRoot + "/config/local-lua",
                                                     m_dbRoot + "/config/lua")
                        .second;
  m_codeOwner = veltor::sdk::CodeOwnerFromConfig(m_configFile);
  m_netflowTap = false;
  std::string mode = config::GetString(m_configFile, "ZYDASurgeConfig/App/VeltorMode");
  // Lower-casing makes the comparison below ignore case, so "NETFLOW_TAP" matches. The lambda
  // takes unsigned char because std::tolower is undefined for negative char values.
  std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
  if (mode == "netflow_tap" || mode == "sflow_tap") {
    m_netflowTap = true;
    if (MiscUtils::HasTTY()) {
      printf("*** \n*** Running in NETFLOW_TAP mode will only process Netflow/IPFIX/SFlow/JFlow packets\n*** \n");
    }
    VELTLOG(WARN) << kTag << "Running in NETFLOW_TAP mode will only process Netflow/IPFIX/SFlow/JFlow packets";
  }
}

// Adds one PluginLibrary for every regular candidate in the directory, in the order readdir gives
// them, which is not sorted. Returns false only when the directory cannot be opened; an empty
// directory is a success.
bool CXPlugInManager::LoadLibraries() {
  DIR* dir = opendir(m_pluginsLibDir.c_str());
  if (!dir) {
    VELTLOG(FATAL) << kTag << "Unable to open plugin directory, cannot continue " << m_pluginsLibDir;
    return false;
  }
  while (dirent* entry = readdir(dir)) {
    if (!IsLibraryName(entry->d_name)) continue;
    std::string path = m_pluginsLibDir + "/" + entry->d_name;
    if (!MiscUtils::ValidFile(path)) continue;
    auto* library = new PluginLibrary();
    library->path = path;
    if (!OpenLibrary(*library)) {
      // The failed entry is kept with its error text. ProbePackages skips it by this flag, since
      // its null handle must not reach dlsym.
      library->failed = true;
      library->error = "Unable to load plugin module : dlopen error";
    } else {
      VELTLOG(DEBUG) << kTag << "Loaded Veltor plugin library " << path;
    }
    m_libraries.push_back(library);
  }
  closedir(dir);
  return true;
}

bool CXPlugInManager::OpenLibrary(PluginLibrary& library) {
  // The ownership check comes before dlopen because dlopen already runs the library's static
  // initialisers; a refused file must not get that far.
  if (!veltor::sdk::TrustedCodeFile(library.path, m_codeOwner, kTag)) {
    VELTLOG(ERROR) << kTag << "Unable to load plugin library: will ignore " << library.path
                   << " Error : writable by a user other than root or the run-as user";
    return false;
  }
  // RTLD_NODELETE: a library stays mapped after its last dlclose, so instances that outlive the manager
  // never call into unmapped code.
  library.handle = dlopen(library.path.c_str(), RTLD_NOW | RTLD_NODELETE);
  // RTLD_NOW resolves the symbols during dlopen, so a library with an unresolved function fails
  // here and not at its first call.
  if (!library.handle) {
    const char* error = dlerror();
    VELTLOG(ERROR) << kTag << "Unable to load plugin library: will ignore " << library.path
                   << " Error : " << (error ? error : "Not available");
    return false;
  }
  VELTLOG(DEBUG) << kTag << "Found a possible plugin library module : " << library.path;
  return true;
}

// Calls the entry point of each opened library and registers what its package offers. A library
// without the entry point is skipped, but a package call that fails returns false, which ends
// Initialize before any Lua script is installed or the registry is saved.
bool CXPlugInManager::ProbePackages() {
  for (PluginLibrary* library : m_libraries) {
    if (library->failed) continue;
    // Clears an older error. Success of dlsym is judged by the dlerror call after it, so a
    // leftover message would make a good library look bad.
    dlerror();
    void* symbol = dlsym(library->handle, "VxPIGetPackage");
    if (const char* error = dlerror()) {
      VELTLOG(ERROR) << kTag << "Error in plugin entry point : " << error << " Skipping : " << library->path;
      continue;
    }
    CKovaPtr<IVeltorComponentPackage> package;
    if (reinterpret_cast<PFN_VxPIGetPackage>(symbol)(package.Receive()) != KOVA_S_OK || !package) {
      VELTLOG(FATAL) << kTag << "Library Error probing for package information: " << library->path;
      return false;
    }
    RegisterPackage(package.get(), library->path);
  }
  return true;
}

void CXPlugInManager::RegisterPackage(IVeltorComponentPackage* package, const std::string& libraryPath) {
  // Starts at zero so that a package that leaves the count unset registers nothing.
  unsigned int count = 0;
  package->GetComponentCount(&count);
  for (unsigned int i = 0; i < count; ++i) {
    // These are declared inside the loop so that every `continue` releases the references and
    // texts of this component before the next one is tried.
    IID clsid{};
    CKovaPtr<IKovaClassFactory> factory;
    CKovaPtr<IKovaUnknown> probe;
    CKovaPtr<IVeltorPlugin> plugin;
    PluginID id;
    // A package that fails a call for one component loses that component only.
    if (package->GetComponentCLSID(i, &clsid) != KOVA_S_OK ||
        package->GetClassFactory(clsid, factory.Receive()) != KOVA_S_OK || !factory ||
        factory->NewInstance(probe.Receive()) != KOVA_S_OK || !probe ||
        probe.QueryInterface(IID_IVeltorPlugin, plugin) != KOVA_S_OK) {
      VELTLOG(ERROR) << kTag << "Unable to probe component " << i << " of " << libraryPath;
      continue;
    }
    id.Query(plugin.get());
    // The probe instance served to read the identity and is released here; the texts in `id`
    // belong to `id` and stay usable.
    plugin.Reset();
    probe.Reset();
    if (!id.Valid()) {
      VELTLOG(ERROR) << kTag << "Invalid plugin info, require valid Name, ShortName, and Vendor strings : "
                     << libraryPath;
      continue;
    }
    // Detach passes the factory reference to the component, and the destructor releases it. The
    // strings are copied, so they outlive `id`. The empty scriptPath marks a compiled plug-in.
    auto* component = new PluginComponent{clsid,     factory.Detach(), id.shortName, id.name, id.vendor,
                                          id.major,  id.minor,      libraryPath,  "",      true};
    // A disabled component is still added to the list. SaveRegistry then writes its row with
    // "False"; were it dropped here, the row would vanish at the next rewrite and the plug-in
    // would count as new, and so enabled, at the following start.
    component->enabled = IsPluginEnabled(clsid);
    m_components.push_back(component);
    if (component->enabled) {
      VELTLOG(DEBUG) << kTag << "Installed Veltor Plugin : " << "SN=" << id.shortName << " V=" << id.major << "."
                     << id.minor;
    } else {
      VELTLOG(WARN) << kTag << "Skipping User Disabled plugin : " << " SName : " << id.shortName
                    << " Name : " << id.name << " Vendor  : " << id.vendor << " Ver  : " << id.major << "."
                    << id.minor;
    }
  }
}

bool CXPlugInManager::IsPluginEnabled(const IID& clsid) {
  // One read of the registry for all components: a connection of its own per component parsed the
  // database's schema each time, which was most of a plug-in manager's start.
  if (!m_registryRead) {
    // Set before the attempt, so a failed read is not repeated for the remaining components.
    m_registryRead = true;
    try {
      sqlite3x::sqlite3_connection db(m_configDB);
      sqlite3x::sqlite3_transaction transaction(db);
      db.setbusytimeout(10000);
      sqlite3x::sqlite3_command cmd(db, "SELECT GUID, Enabled FROM VELTOR_PLUGINS ORDER BY rowid");
      sqlite3x::sqlite3_cursor cursor = cmd.executecursor();
      // emplace keeps the entry that is already there, so with two rows for one GUID the lower
      // rowid decides. Text other than "True", in whatever case, means disabled.
      while (cursor.step())
        m_registryEnabled.emplace(cursor.getstring(0), strcasecmp(cursor.getstring(1).c_str(), "True") == 0);
    } catch (const std::exception&) {
      // A registry that cannot be read disables nothing.
      m_registryEnabled.clear();
    }
  }
  // A new plug-in has no row yet: enabled.
  const auto row = m_registryEnabled.find(GUIDToString(clsid));
  return row == m_registryEnabled.end() || row->second;
}

bool CXPlugInManager::InstallLuaPlugins(const std::string& directory) {
  // The mutex is not recursive, so code that already holds it has to call InstallLuaDirectory
  // directly or it would block on itself.
  std::lock_guard<std::mutex> hold(LibrariesLock());
  return InstallLuaDirectory(directory);
}

bool CXPlugInManager::InstallLuaDirectory(const std::string& directory) {
  VELTLOG(INFO) << kTag << "Installing Lua plugins from directory :  " << directory;
  struct stat st {};
  // Only a missing directory is treated as normal. Other stat errors fall through to the directory
  // walk below.
  if (stat(directory.c_str(), &st) != 0 && errno == ENOENT) {
    // An installation without Lua scripts is normal; every plug-in manager of the process looks (each
    // under the libraries' lock, which guards this set too).
    static std::set<std::string> told;
    // insert reports whether the name is new, which limits the message to one per directory for
    // the whole process.
    if (told.insert(directory).second)
      VELTLOG(INFO) << kTag << "No Lua plugins: there is no directory " << directory;
    return true;
  }
  return veltor::utils::proc::L_files_in_directory_log(directory, ".*.lua$", 2, [&](const std::string& path) {
    InstallLuaScript(path);
    return true;
  });
}

// Turns one script file into components, one for each usable surrogate it yields. Both file checks
// come before CreateLuaSurrogates, so a file that fails them is not handed to it.
void CXPlugInManager::InstallLuaScript(const std::string& path) {
  if (!veltor::sdk::IsLuaPluginSource(path)) return;
  if (!veltor::sdk::TrustedCodeFile(path, m_codeOwner, kTag)) return;
  for (IKovaUnknown* raw : veltor::sdk::CreateLuaSurrogates(path, m_luaSearchPath)) {
    CKovaPtr<IKovaUnknown> object(raw);
    CKovaPtr<IVeltorPlugin> plugin;
    PluginID id;
    // If the interface is missing, the three texts stay null and the Valid test below rejects the
    // object.
    if (object.QueryInterface(IID_IVeltorPlugin, plugin) == KOVA_S_OK) id.Query(plugin.get());
    plugin.Reset();
    if (!id.Valid()) {
      VELTLOG(ERROR) << kTag << "Invalid info, require Name,ShortName,Vendor strings : " << path;
      continue;
    }
    CKovaPtr<IKovaClassFactory> factory;
    CKovaPtr<IVeltorScriptProxy> proxy;
    IID clsid{};
    // The surrogate must be both its own class factory and a script proxy: the first creates
    // instances later, the second supplies the CLSID here.
    if (object.QueryInterface(IID_IKovaClassFactory, factory) != KOVA_S_OK ||
        object.QueryInterface(IID_IVeltorScriptProxy, proxy) != KOVA_S_OK) {
      VELTLOG(ERROR) << kTag << "Invalid info, require Name,ShortName,Vendor strings : " << path;
      continue;
    }
    proxy->GetScriptCLSID(&clsid);
    // The script path is stored twice, as library name for the registry and as scriptPath. The
    // latter makes GetPluginMasterList load the script into each new instance.
    m_components.push_back(new PluginComponent{clsid, factory.Detach(), id.shortName, id.name, id.vendor, id.major,
                                               id.minor, path, path, true});
    VELTLOG(DEBUG) << kTag << "Installed LUA Veltor Plugin : " << "SN=" << id.shortName << " V=" << id.major << "."
                   << id.minor;
  }
}

// Replaces the registry's contents inside one transaction, so an error part way leaves the former
// rows in place. SQL errors are logged and returned as false.
bool CXPlugInManager::SaveRegistry() {
  try {
    sqlite3x::sqlite3_connection db(m_configDB);
    sqlite3x::sqlite3_transaction transaction(db);
    db.setbusytimeout(30000);
    int rows = db.executeint("SELECT COUNT(*) FROM VELTOR_PLUGINS;");
    // The extra one is the "Core" row written at the end: with 11 components, 12 rows count as
    // unchanged. The early return leaves the table untouched.
    if (rows == static_cast<int>(m_components.size()) + 1) {
      VELTLOG(INFO) << kTag << "PLUGIN:SAVESTATE plugins count unchanged leaving SaveState to avoid trigger TCA load : "
                    << rows;
      return true;
    }
    db.executenonquery("DELETE FROM VELTOR_PLUGINS; ");
    sqlite3x::sqlite3_command insert(
        db, std::string("INSERT INTO VELTOR_PLUGINS (id, GUID,  Name, ShortName, LibraryName, Vendor, ") +
                " MajorVersion, MinorVersion, BuildNumber, Description, Type , Enabled ) " +
                "VALUES (?,?,?,?,?,?,?,?,?,?,?,?);");
    // Binds and runs the one prepared INSERT for each row. The enabled flag is written as "True"
    // or "False", the text that IsPluginEnabled reads back at the next start.
    auto row = [&](const std::string& guid, const std::string& name, const std::string& shortName,
                   const std::string& library, const std::string& vendor, int major, int minor, int build,
                   const char* description, const char* type, bool enabled) {
      insert.bind(1);
      insert.bind(2, guid);
      insert.bind(3, name);
      insert.bind(4, shortName);
      insert.bind(5, library);
      insert.bind(6, vendor);
      insert.bind(7, major);
      insert.bind(8, minor);
      insert.bind(9, build);
      insert.bind(10, description, -1);
      insert.bind(11, type, -1);
      insert.bind(12, enabled ? "True" : "False", -1);
      insert.executenonquery();
    };
    for (const PluginComponent* c : m_components) {
      row(GUIDToString(c->clsid), c->name, c->shortName, c->libraryName, c->vendor, static_cast<int>(c->major),
          static_cast<int>(c->minor), 0, "Veltor Plugin", "Counter Group", c->enabled);
    }
    // This row has no component behind it and accounts for the +1 in the count test above.
    row("{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}", "NetVeltor Core", "Core", "Core", "Veltor Networks", 7, 0, 3188,
        "Veltor Core Engine", "System Core", true);
    transaction.commit();
    return true;
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "SQL Error updating plugin tables : " << e.what();
    return false;
  }
}

// A component whose instance cannot be made, lacks an interface or fails to load its script is
// logged and left out, so the list can be shorter than the number of enabled components. False
// means no instance was produced.
bool CXPlugInManager::GetPluginMasterList(std::vector<IVeltorPlugin*>& out) {
  out.clear();
  if (m_components.empty()) return false;
  for (const PluginComponent* c : m_components) {
    if (!c->enabled) continue;
    CKovaPtr<IKovaUnknown> instance;
    if (c->factory->NewInstance(instance.Receive()) != KOVA_S_OK || !instance) {
      VELTLOG(ERROR) << kTag << "NewInstance failed for plugin  " << c->name;
      continue;
    }
    CKovaPtr<IVeltorPlugin> plugin;
    if (instance.QueryInterface(IID_IVeltorPlugin, plugin) != KOVA_S_OK) {
      VELTLOG(ERROR) << kTag << "Plugin does not support the required IVeltorPlugin interface " << c->name;
      continue;
    }
    // A surrogate's factory makes a proxy that still needs its script. Loading happens per
    // instance, and a failed one is released by the smart pointers on `continue`.
    if (!c->scriptPath.empty()) {
      CKovaPtr<IVeltorScriptProxy> proxy;
      if (instance.QueryInterface(IID_IVeltorScriptProxy, proxy) != KOVA_S_OK) {
        VELTLOG(ERROR) << kTag << "Script proxy without IVeltorScriptProxy??  " << c->scriptPath;
        continue;
      }
      if (proxy->LoadScript(c->scriptPath.c_str(), m_luaSearchPath.c_str()) == KOVA_E_FAIL) {
        VELTLOG(ERROR) << kTag << "Error loading a surrogate for " << c->scriptPath;
        continue;
      }
    }
    // Detach gives the caller the reference from QueryInterface, while `instance` drops its own at
    // the end of the turn.
    out.push_back(plugin.Detach());
  }
  return !out.empty();
}

// The index counts active capture profiles from zero through OFFSET, so 1 selects the second
// active row. This can switch the mode on but not off: any value other than "true" keeps what
// ReadConfig decided.
void CXPlugInManager::SetFlowSniffMode(int captureProfile) {
  try {
    sqlite3x::sqlite3_connection db(m_configDB);
    sqlite3x::sqlite3_command cmd(
        db, "SELECT ProfileName,RowStatus,Adapter,NetflowPacketMode  FROM   VELTOR_CAPTURE_PROFILES WHERE  "
            "LOWER(RowStatus)=\"active\" LIMIT 1 OFFSET ?  ;");
    cmd.bind(1, captureProfile);
    sqlite3x::sqlite3_cursor cursor = cmd.executecursor();
    // An index beyond the last active profile yields no row and leaves the mode as it is.
    if (!cursor.step()) return;
    std::string mode = cursor.getstring(3);
    std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
    if (mode == "true") {
      m_netflowTap = true;
      VELTLOG(INFO) << kTag << " Overriding NETFLOW_TAP mode for adapter=" << cursor.getstring(0)
                    << " if=" << cursor.getstring(2) << " m=" << mode;
    }
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "SQL Error in PIM SetFlowSniffMode = " << " Message = " << e.what();
  }
}
