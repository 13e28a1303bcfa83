// Whole-profile transfer of a context's configuration and the capture-profile parameter.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/DBUtils.h"
#include "common/FileUtils.h"
#include "common/Platform.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "common/sqlite3x_transaction.h"
#include "cplane/ConfigSchema.h"
#include "cplane/config/ConfigHandlers.h"

namespace veltor::domain::config {
namespace {

// The context and profile directories of a configuration request, with the reply started.
struct ProfileTarget {
  // `profile` is the name after the default was applied. `reply` already carries the command,
  // context name and profile, so a handler adds just its own payload.
  std::string contextDir, profile, profileDir;
  VRP::Message reply;
};

// Common first step of the three handlers below. Names are checked before any path is built from
// them, then the context directory must exist. The profile directory is not checked here, since
// that depends on the handler.
ProfileTarget ResolveProfile(const VRP::Message& request, const task_context_t& context, const char* logLead) {
  const VRP::ContextConfigRequest& req = request.context_config_request();
  ProfileTarget t;
  const std::string dirName = ContextDirName(req.context_name());
  // The default is applied before the check, so CheckPathComponent does not see an empty name.
  t.profile = req.profile().empty() ? "profile0" : req.profile();
  CheckPathComponent("profile", t.profile);
  const std::string rootDir =
      veltor::utils::config::GetString(context.configFile, "/ZYDASurgeConfig/ConfigDB/RootDir");
  t.contextDir = rootDir + "/domain0/" + dirName;
  t.profileDir = t.contextDir + "/" + t.profile;
  VELTLOG(INFO) << context.logPrefix << logLead << "Checking context tree at " << t.contextDir;
  if (!MiscUtils::ValidDir(t.contextDir)) throw std::runtime_error("Context doesnt exist at " + t.contextDir);
  t.reply.set_command(VRP::Message_Command_CONTEXT_CONFIG_RESPONSE);
  VRP::ContextConfigResponse* resp = t.reply.mutable_context_config_response();
  // The name goes back as it was sent: a request with "" for the default context is answered with
  // "", not with "context0".
  resp->set_context_name(req.context_name());
  resp->set_profile(t.profile);
  return t;
}

// The two bulk handlers call this after ResolveProfile. SetParamConfig goes without it, because
// its database open fails by itself when the file is not there.
void RequireProfileDir(const ProfileTarget& t) {
  if (!MiscUtils::ValidDir(t.profileDir)) throw std::runtime_error("Profile doesnt exist at " + t.profileDir);
}

// Removes a temporary file on every way out.
struct TempFileGuard {
  // Empty means there is nothing to remove; PutConfigBulk empties it once the file has its final
  // name. A copy of a guard would remove the file when the copy ends, so guards are built in
  // place.
  std::string path;
  ~TempFileGuard() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Replaces the content of an existing file; there is no O_CREAT, so the path must already be
// there, as MksTemp leaves it. Empty data gives an empty file, which is synced as well.
void WriteAllAndSync(const std::string& path, const std::string& data) {
  veltor::platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (fd.get() < 0) CPrintErrno(errno).throw_runtime_exception("open " + path);
  size_t done = 0;
  // write may take less than it was given. If 4096 of 10000 bytes are taken, the next call starts
  // at byte 4096 with 5904 left.
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    // A signal that came before anything was written is no error; the same part is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) CPrintErrno(errno).throw_runtime_exception("write " + path);
    done += static_cast<size_t>(n);
  }
  // Forces the data to disk before the caller renames the file. Without it a crash could leave the
  // final name pointing at incomplete content.
  if (::fsync(fd.get()) != 0) CPrintErrno(errno).throw_runtime_exception("fsync " + path);
}

}  // namespace

// Packs the profile directory with tar into a temporary file and returns the bytes in the reply.
// The IPDR databases are left out by the exclude pattern.
VRP::Message GetConfigBulk(const VRP::Message& request, const task_context_t& context) {
  ProfileTarget t = ResolveProfile(request, context, "");
  VELTLOG(INFO) << context.logPrefix << "Getting context configuration in bulk  from : " << t.contextDir;
  RequireProfileDir(t);
  // The guard exists before tar runs, so the file is also removed when tar fails or reading the
  // archive throws.
  TempFileGuard archive{MiscUtils::MksTemp("/tmp/ctxcfg.tar.gz.XXXXXX")};
  // The archive's root is given to tar, so no handler ever changes the process's working directory.
  const std::vector<std::string> args = {"tar", "-czf", archive.path, "--exclude=IPDR*.SQDB", "-C", t.profileDir, "."};
  VELTLOG(DEBUG) << context.logPrefix << "Archive command  tar -czf " << archive.path
                 << " --exclude=IPDR*.SQDB -C " << t.profileDir << " .";
  std::string out;
  const int status = veltor::utils::proc::RunPopen2(args, out);
  if (status != 0)
    throw std::runtime_error("Unable to archive context configuration at " + t.profileDir + ": tar status " +
                             std::to_string(status) + " " + out);
  // The whole archive is read into memory and sent in one message.
  t.reply.mutable_context_config_response()->set_config_archive(MiscUtils::File2String(archive.path.c_str()));
  return t.reply;
}

// Replaces the profile's configuration database in steps: write a staged copy, sync it, check it,
// then rename it over the target. A failure before the rename leaves the old database untouched
// and the guard removes the copy.
VRP::Message PutConfigBulk(const VRP::Message& request, const task_context_t& context) {
  ProfileTarget t = ResolveProfile(request, context, "");
  VELTLOG(INFO) << context.logPrefix << "Getting context configuration in bulk  from : " << t.contextDir;
  RequireProfileDir(t);
  const std::string& image = request.context_config_request().config_payload();
  // Readers of the database keep their whole old file until the new one replaces it in one rename; an image
  // that is no sound database would leave the context without a usable configuration.
  const std::string target = t.profileDir + "/VELTORCONFIG.SQDB";
  // Staged in the profile directory itself, because rename replaces a file in one step just within
  // one file system; a copy under /tmp could be on another.
  TempFileGuard staged{MiscUtils::MksTemp(t.profileDir + "/.VELTORCONFIG.SQDB.XXXXXX")};
  WriteAllAndSync(staged.path, image);
  // Soundness comes before the schema check, which has to read tables from the file.
  if (!DBUtils::IsSoundDatabase(staged.path))
    throw std::runtime_error("Refused configuration image for " + t.profileDir + ": not a sound SQLite database");
  // An empty string means that the schema fits; otherwise it names the table or column that is
  // missing.
  if (const std::string lack = veltor::cplane::ConfigSchemaMismatch(staged.path); !lack.empty())
    throw std::runtime_error("Refused configuration image for " + t.profileDir + ": not a configuration database (" +
                             lack + ")");
  ::chmod(staged.path.c_str(), 0644);
  if (::rename(staged.path.c_str(), target.c_str()) != 0)
    CPrintErrno(errno).throw_runtime_exception("rename to " + target);
  // After the rename the staged name is gone, so the guard is told to leave it alone.
  staged.path.clear();
  VELTLOG(DEBUG) << context.logPrefix << "Saved new incoming config file to " << t.profileDir;
  return t.reply;
}

// Applies the "interface" parameter: the named adapter becomes the one active capture profile,
// with a row added when none has it. Several such parameters run one after another, each in its
// own transaction, so the last one stays active.
VRP::Message SetParamConfig(const VRP::Message& request, const task_context_t& context) {
  ProfileTarget t = ResolveProfile(request, context, "[SetParamConfig]");
  VELTLOG(INFO) << context.logPrefix << "Setting context config in : " << t.contextDir;
  const std::string dbPath = t.profileDir + "/VELTORCONFIG.SQDB";
  for (const VRP::NameValue& param : request.context_config_request().set_params()) {
    // Other parameters are passed over without an error, so a request that holds none of this name
    // still gets a normal reply.
    if (param.name() != "interface") continue;
    const std::string& adapter = param.value();
    // An existing database only: opening must not leave an empty file where the configuration was missing.
    sqlite3x::sqlite3_connection con(dbPath, SQLITE_OPEN_READWRITE);
    // Waits up to 5000 ms for another process's lock before giving up with a busy error.
    con.setbusytimeout(5000);
    // All rows inactive and one active belong together: a failure in between must not leave no interface.
    sqlite3x::sqlite3_transaction tx(con, false);
    // Takes the write lock at the start, so the wait for another writer happens here and not
    // between the two updates.
    tx.begin_immediate();
    con.executenonquery("UPDATE VELTOR_CAPTURE_PROFILES SET RowStatus='Inactive'");
    // The inner SELECT with LIMIT 1 picks a single row, so two profiles with the same adapter do
    // not both become active.
    sqlite3x::sqlite3_command activate(con,
                                       "UPDATE VELTOR_CAPTURE_PROFILES SET RowStatus='Active' WHERE ID = "
                                       "(SELECT ID FROM VELTOR_CAPTURE_PROFILES WHERE Adapter = ? LIMIT 1)");
    // The adapter is bound, not pasted into the text, so a quote in it cannot change the
    // statement.
    activate.bind(1, adapter);
    activate.executenonquery();
    // Counts the rows of the statement just run: 1 when the adapter had a profile, 0 when it had
    // none. It must be read before the next statement changes the count.
    const bool updated = con.changed_rows() > 0;
    if (!updated) {
      sqlite3x::sqlite3_command insert(
          con,
          "INSERT INTO VELTOR_CAPTURE_PROFILES VALUES (NULL, ?, 'Inserted using veltor domain tool ' || ?, 'Active', ?,"
          " 1000000, 5000000, 10000, 64000, 1000, 'True', 50, '', 'False', 'False', 11, NULL, NULL, NULL, NULL, NULL,"
          " 0, 0, 0, 'False')");
      // The adapter fills three places: the profile's name, the end of its description and the
      // adapter column. The INSERT names no columns, so its values must match the table's columns
      // in number and order.
      insert.bind(1, adapter);
      insert.bind(2, adapter);
      insert.bind(3, adapter);
      insert.executenonquery();
    }
    tx.commit();
    VELTLOG(INFO) << (updated ? "UPDATED to an existing interface called " : "Changed to a newly created interface called ")
                  << adapter;
  }
  return t.reply;
}

// Chooses by what the request holds. A payload comes first, and parameters sent with it are
// ignored. The test is for presence, so an empty payload also goes to PutConfigBulk and is refused
// there instead of being taken for a read.
VRP::Message ConfigContext(const VRP::Message& request, const task_context_t& context) {
  const VRP::ContextConfigRequest& req = request.context_config_request();
  if (req.has_config_payload()) return PutConfigBulk(request, context);
  if (req.set_params_size() == 0) return GetConfigBulk(request, context);
  return SetParamConfig(request, context);
}

}  // namespace veltor::domain::config
