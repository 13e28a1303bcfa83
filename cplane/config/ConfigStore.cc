// The configuration store's tree and the lifecycle of its contexts.

#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/VeltLogger.h"
#include "cplane/ContextNames.h"
#include "cplane/config/ConfigDatabase.h"
#include "cplane/config/ConfigHandlers.h"
#include "idl/PBufUtils.h"

namespace veltor::domain::config {
namespace {

// Both paths come from the agent's configuration file. rootDir is the top of the tree that holds
// domain0; dataDir holds the SQL creation scripts crdb.sql3 and cripdr.sql3.
struct StoreKeys {
  std::string rootDir, dataDir;
};

// Used by InitTree and CreateContext, which need the scripts as well as the tree. DeleteContext
// reads the RootDir key by itself.
StoreKeys ReadStoreKeys(const task_context_t& context) {
  namespace cfg = veltor::utils::config;
  return {cfg::GetString(context.configFile, "/ZYDASurgeConfig/ConfigDB/RootDir"),
          cfg::GetString(context.configFile, "/ZYDASurgeConfig/ConfigDB/DataDir")};
}

// Turns a false result into an exception, so a loop over several directories stops at the first
// one that fails. Directories made before that stay on disk.
void EnsureDir(const std::string& path) {
  if (!MiscUtils::EnsureDirExists(path)) throw std::runtime_error("Unable to create directory " + path);
}

// The profile's two databases; "" when both can be used, else why not, each failure named by its file (and
// logged with its path).
std::string EnsureProfileDatabases(const task_context_t& context, const std::string& profileDir,
                                   const std::string& dataDir, const char* ipdrFailText) {
  const std::string configDb = profileDir + "/VELTORCONFIG.SQDB";
  const std::string ipdrDb = profileDir + "/IPDRCONTROL.SQDB";
  std::string failed, why;
  // A result of 1 is the one value taken as success. On anything else the reason is read from
  // `why`.
  if (EnsureDatabase(dataDir + "/crdb.sql3", configDb, &why) == 1) {
    VELTLOG(INFO) << context.logPrefix << "Successfully created bootstrap config DB " << configDb;
  } else {
    VELTLOG(ERROR) << context.logPrefix << "FAILED to create bootstrap config db at " << configDb;
    failed = "VELTORCONFIG.SQDB: " + why;
  }
  // Cleared so that a failure of the second database cannot repeat the reason of the first.
  why.clear();
  // Tried even when the first database failed, so one call reports on both.
  if (EnsureDatabase(dataDir + "/cripdr.sql3", ipdrDb, &why) == 1) {
    VELTLOG(INFO) << context.logPrefix << "Successfully created bootstrap IPDR DB " << ipdrDb;
  } else {
    VELTLOG(ERROR) << context.logPrefix << ipdrFailText << ipdrDb;
    // Two failures are joined with "; ", for example "VELTORCONFIG.SQDB: a; IPDRCONTROL.SQDB: b".
    failed += (failed.empty() ? "" : "; ") + std::string("IPDRCONTROL.SQDB: ") + why;
  }
  return failed;
}

}  // namespace

// Guards names that become one step of a path. A NUL is refused because C file calls would stop at
// it and use a shorter name than the one checked. An empty name passes; ResolveProfile puts
// "profile0" in its place before it calls.
void CheckPathComponent(const std::string& what, const std::string& name) {
  if (name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    throw std::invalid_argument("Invalid " + what + " name [" + name + "]: must be a single path component");
}

// Validates before it maps, since the result is joined into paths: "acme" gives "context_acme",
// while a name that stands for the default context gives "context0".
std::string ContextDirName(const std::string& name) {
  if (!veltor::cplane::IsValidContextName(name)) throw std::invalid_argument("Invalid context name [" + name + "]");
  if (veltor::cplane::IsDefaultContextName(name)) return "context0";
  return "context_" + name;
}

// Makes the tree of the default context and can run on a tree that is partly there. A directory
// that cannot be made throws. A database that cannot be made is logged, and the reply is still OK,
// unlike in CreateContext.
VRP::Message InitTree(const VRP::Message& request, const task_context_t& context) {
  const StoreKeys keys = ReadStoreKeys(context);
  VELTLOG(INFO) << context.logPrefix << "Creating init tree rooted at " << keys.rootDir;
  const std::string profileDir = keys.rootDir + "/domain0/context0/profile0";
  // Parents stand before their children, so each directory is made inside one that already exists.
  for (const std::string& dir : {keys.rootDir, keys.rootDir + "/domain0", keys.rootDir + "/domain0/allcontexts",
                                 keys.rootDir + "/domain0/context0", profileDir, profileDir + "/lua",
                                 profileDir + "/thresholds"})
    EnsureDir(dir);
  EnsureProfileDatabases(context, profileDir, keys.dataDir, "FAILED to create bootstrap IPDR at ");
  (void)request;
  // Answers as a context creation (the tree's default context), whatever command asked for it.
  VRP::Message reply;
  CPBufUtils::MkOKResponse(reply, VRP::Message_Command_CONTEXT_CREATE_REQUEST, profileDir);
  return reply;
}

// Makes a named context beside the default one. When a database fails, the directories stay, so
// the same name is then answered as already existing until the context is deleted.
VRP::Message CreateContext(const VRP::Message& request, const task_context_t& context) {
  const std::string name = request.context_create_request().context_name();
  // Called for its check alone: it throws on an invalid name. The mapped name is not used, because
  // a context created as "default" is stored in context_default, not in context0.
  ContextDirName(name);
  const StoreKeys keys = ReadStoreKeys(context);
  VELTLOG(INFO) << context.logPrefix << "Checking validdity of tree " << keys.rootDir;
  // The tree must have been made by InitTree before; a missing root or domain0 is reported here,
  // not created.
  for (const std::string& dir : {keys.rootDir, keys.rootDir + "/domain0"})
    if (!MiscUtils::ValidDir(dir)) throw std::runtime_error("Invalid dir tree, corrupted config tree " + dir);
  const std::string contextDir = keys.rootDir + "/domain0/context_" + name;
  // A plain file of that name counts as existing too, as no directory could be made in its place.
  if (MiscUtils::ValidDir(contextDir) || MiscUtils::ValidFile(contextDir)) {
    VELTLOG(ERROR) << context.logPrefix << "CONTEXT CREATE : already exists - file = " << contextDir;
    throw std::runtime_error("Context already exists [" + name + "]");
  }
  VELTLOG(INFO) << context.logPrefix << "Basic checks passed for context creation. Creating db " << contextDir;
  const std::string profileDir = contextDir + "/profile0";
  for (const std::string& dir : {contextDir, profileDir, profileDir + "/lua", profileDir + "/thresholds"})
    EnsureDir(dir);
  // A context without its databases cannot be started or configured: say so, and why, rather than report
  // success.
  if (const std::string why =
          EnsureProfileDatabases(context, profileDir, keys.dataDir, "FAILED to create bootstrap IPDR DB db at ");
      !why.empty())
    throw std::runtime_error("Context created but its databases could not be made [" + name + "] in " + profileDir +
                             ": " + why);
  return CPBufUtils::MkOKResponse(request, "Successfully created new context " + name);
}

// Works on the directory ContextDirName gives, so deleting "default" acts on context0 and leaves a
// context_default made by CreateContext alone.
VRP::Message DeleteContext(const VRP::Message& request, const task_context_t& context) {
  const VRP::ContextDeleteRequest& del = request.context_delete_request();
  const std::string name = del.context_name();
  const std::string dirName = ContextDirName(name);
  const std::string rootDir =
      veltor::utils::config::GetString(context.configFile, "/ZYDASurgeConfig/ConfigDB/RootDir");
  const std::string contextDir = rootDir + "/domain0/" + dirName;
  // A reset changes nothing on disk: it checks that the context is there and acknowledges.
  if (del.reset_only()) {
    // A reset of a context the store does not hold would acknowledge nothing: report it.
    if (!MiscUtils::ValidDir(contextDir)) {
      VELTLOG(WARN) << context.logPrefix << "Context config root directory not found at = " << contextDir;
      throw std::runtime_error("Not found context [" + name + "] ");
    }
    return CPBufUtils::MkOKResponse(request, "Reset context. Keeping configuration " + name);
  }
  VELTLOG(INFO) << context.logPrefix << "Checking context tree at " << contextDir;
  if (!MiscUtils::ValidDir(contextDir)) {
    VELTLOG(WARN) << context.logPrefix << "Context config root directory not found at = " << contextDir;
    throw std::runtime_error("Not found context [" + name + "] ");
  }
  VELTLOG(INFO) << context.logPrefix << "Deleting context at " << contextDir;
  // The error is logged here and thrown again with its reason. The default tree is then not
  // rebuilt, and what was already removed stays removed.
  try {
    MiscUtils::RecursiveRm(contextDir);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << context.logPrefix << "Rm() failed to remove context err=" << e.what();
    throw std::runtime_error(std::string("Rm failed to remove context err=") + e.what());
  }
  // The store needs a default context, so it is made again empty straight after its removal.
  // InitTree's reply is dropped, because the caller asked for a deletion and gets the answer to
  // that.
  if (dirName == "context0") {
    VELTLOG(INFO) << context.logPrefix << "Delete context called for [default] .. dir deleted now creating empty tree";
    InitTree(request, context);
  }
  VELTLOG(INFO) << context.logPrefix << "Context removed, directory cleaned up at " << contextDir;
  return CPBufUtils::MkOKResponse(request, "Successfully deleted context " + name);
}

}  // namespace veltor::domain::config
