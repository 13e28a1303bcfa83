#include "tools/aaa/AAAInjector.h"

#include <getopt.h>
#include <signal.h>
#include <unistd.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/ConfigUtils.h"
#include "common/DBUtils.h"
#include "common/FileLocker.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"
#include "common/SliceTime.h"
#include "common/SurgeLog.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"
#include "common/VeltorVersion.h"
#include "tools/aaa/AAALeaseDB.h"
#include "tools/hubtasks/HubTask.h"

namespace veltor::aaa {

namespace {

namespace config = veltor::utils::config;
namespace proc = veltor::utils::proc;

constexpr const char* kUsage =
    "Usage : veltor_aaainj -c hub-config-file -i input-aaa-file -o output-database [-F aaa-format]";

// A refusal: the message and the value in question (escaped, as it came) on standard error.
[[noreturn]] void Refuse(const std::string& message, const std::string& value = "") {
  fprintf(stderr, "%s%s\n", message.c_str(), MiscUtils::PrintableText(value).c_str());
  exit(kRefused);
}

// What follows "Error creating database <path>": the reason, without the path when it names it already.
std::string AfterPath(const std::string& path, const std::string& why) {
  const std::string shown = MiscUtils::PrintableText(why);
  return why.rfind(path, 0) == 0 ? MiscUtils::PrintableText(why.substr(path.size())) : ": " + shown;
}

// A failure of the run, said on standard error; the run goes on and ends non-zero.
void Say(const std::string& text) { fprintf(stderr, "veltor_aaainj: %s\n", MiscUtils::PrintableText(text).c_str()); }

std::string Canonical(const std::string& path) {
  try {
    return proc::RealPath(path);
  } catch (const std::exception&) {
    return "";
  }
}

enum LongOnly {
  kLuaParser = 1000,
  kStoreVornBB,
  kSkipIndex,
  kDryRun,
  kStagingDir,
  kWrapHH,
  kNasScope,
};

void ParseOptions(int argc, char** argv, AAAInjectorOptions& o) {
  static const option longs[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'v'},
      {"config-file", required_argument, nullptr, 'c'},
      {"in-file", required_argument, nullptr, 'i'},
      {"in-directory", required_argument, nullptr, 'd'},
      {"store-original", no_argument, nullptr, 's'},
      {"move-out", no_argument, nullptr, 'm'},
      {"output-database", required_argument, nullptr, 'o'},
      {"lua-parser", required_argument, nullptr, kLuaParser},
      {"store-vorn-bb", no_argument, nullptr, kStoreVornBB},
      {"skip-index", no_argument, nullptr, kSkipIndex},
      {"dry-run", no_argument, nullptr, kDryRun},
      {"staging-dir", required_argument, nullptr, kStagingDir},
      {"wrap-hh", required_argument, nullptr, kWrapHH},
      {"nas-scope", no_argument, nullptr, kNasScope},
      {"backupslices-root", required_argument, nullptr, 'b'},
      {"use-backup-from-config", no_argument, nullptr, 'B'},
      {nullptr, 0, nullptr, 0},
  };
  static const RE2 hour(R"((\d\d))");
  int c;
  while ((c = getopt_long(argc, argv, "hvmsc:i:d:o:F:b:B", longs, nullptr)) != -1) {
    const std::string arg = optarg != nullptr ? optarg : "";
    switch (c) {
      case 'v':
        printf("%d.%d.%d\n", VELTOR_VERSION_MAJOR, VELTOR_VERSION_MINOR, VELTOR_VERSION_BUILD);
        exit(0);
      case 'c':
        o.config_file = Canonical(arg);
        if (o.config_file.empty() || !MiscUtils::ValidFile(o.config_file))
          Refuse("Invalid veltor hub XML configuration  file  ", arg);
        if (const std::string why = config::FileError(o.config_file); !why.empty())
          Refuse("Invalid veltor hub XML configuration  file  ", arg + ": " + why);
        break;
      case 'i':
        if (!MiscUtils::ValidFile(arg)) Refuse("Input file containing AAA dump does not exist :  ", arg);
        o.in_file = Canonical(arg);
        break;
      case 'd':
        o.in_directory = Canonical(arg);
        if (o.in_directory.empty() || !MiscUtils::ValidDir(o.in_directory))
          Refuse("Input directory containing AAA dump does not exist :  ", arg);
        break;
      case 's':
        o.store_original = true;
        break;
      case 'm':
        o.move_out = true;
        break;
      case 'o':
        // SQLite opens it by name: a FIFO would hold the open, a directory or device fail unsaid.
        if (const std::string why = MiscUtils::OutputFileError(arg); !why.empty())
          Refuse("Invalid output database: ", arg + ": " + why);
        o.output_database = arg;
        break;
      case 'F':
        if (arg != "ELITE") Refuse("Currently supported AAA formats [ELITE]: ", arg);
        o.in_format = arg;
        break;
      case kLuaParser:
        if (!MiscUtils::ValidFile(arg)) Refuse("Invalid AAA LUA Parser file ", arg);
        o.lua_parser = arg;
        break;
      case kStoreVornBB:
        o.store_vorn_bb = true;
        break;
      case kSkipIndex:
        o.skip_index = true;
        break;
      case kDryRun:
        o.dry_run = true;
        break;
      case kStagingDir:
        if (!MiscUtils::ValidDir(arg)) Refuse("Invalid value for --staging-dir : Does not exist ", arg);
        o.staging_dir = arg;
        break;
      case kWrapHH:
        if (!RE2::FullMatch(arg, hour, &o.wrap_hour))
          Refuse("Invalid option for wrap-hh (must be HHMM 00 format) ", arg);
        break;
      case kNasScope:
        o.nas_scope = true;
        break;
      case 'b':
        if (!MiscUtils::ValidDir(arg)) Refuse("Invalid backup slices root directory: ", arg);
        o.backupslices_root = arg;
        break;
      case 'B':
        o.use_backup_from_config = true;
        break;
      case 'h':  // asked for: an answer
        fprintf(stderr, "%s\n", kUsage);
        exit(0);
      default:  // an unknown option, a missing argument
        Refuse(kUsage);
    }
  }
  if (optind < argc) Refuse(kUsage);
}

// The mode the combination of options selects; refuses a bad one.
bool DirectMode(const AAAInjectorOptions& o) {
  if (o.use_backup_from_config && !o.backupslices_root.empty())
    Refuse("Do not specify both -b|--backupslices-root and -B|--use-backup-from-config at the same time ");
  if (!o.output_database.empty()) {
    if (!o.in_file.empty()) return true;
    if (o.config_file.empty()) Refuse("Required argument -c <config-file> missing");
    if (o.in_directory.empty())
      Refuse("Required argument -i <input-aaa-dump-file> or -d <input-aaa-directory> missing");
    return false;
  }
  if (o.config_file.empty()) Refuse("Required argument -c <config-file> missing");
  if (!o.in_file.empty() && !o.in_directory.empty())
    Refuse("Do not specify both -i <input-aaa-dump-file> and  -d <input-aaa-directory> at the same time ");
  if (o.in_file.empty() && o.in_directory.empty())
    Refuse("Required argument -i <input-aaa-dump-file> or -d <input-aaa-directory> missing");
  return false;
}

void MakeParser(AAAInjectorOptions& o) {
  o.parser = std::make_unique<CAAAParser>();
  if (!o.lua_parser.empty()) o.parser = std::make_unique<CAAAParserLua>(o.lua_parser);
}

LeaseDBOptions DBOptions(const AAAInjectorOptions& o) {
  LeaseDBOptions d;
  d.skip_index = o.skip_index;
  d.nas_scope = o.nas_scope;
  d.store_original = o.store_original;
  d.store_vorn_bb = o.store_vorn_bb;
  d.make_parents = !o.backupslices_root.empty();
  d.parser = o.parser.get();
  return d;
}

std::string StampText(uint32_t seconds) { return CVeltTime(static_cast<uint32_t>(seconds), 0).to_s(); }

class Injector {
 public:
  explicit Injector(AAAInjectorOptions& o) : o_(o), db_(DBOptions(o)) {}

  int Run() {
    trafficRoot_ = config::GetString(o_.config_file, "//App/TrafficDBRoot", "/tmp");
    if (o_.use_backup_from_config)
      o_.backupslices_root = config::GetString(o_.config_file, "//IPDR/BackupSlicesDBRoot", "");
    db_.make_parents = !o_.backupslices_root.empty();
    if (CResourcePerms::Root()) {
      CResourcePerms perms(config::GetString(o_.config_file, "//App/User"));
      if (!perms.DropPrivileges()) throw std::runtime_error("cannot drop privileges to //App/User");
    }
    const std::string log = config::GetString(o_.config_file, "//Logging/Logdir") + "/t_aaaing.log";
    // The logger opens by name: a FIFO there would hold the run for ever.
    if (const std::string why = MiscUtils::OutputFileError(log); !why.empty())
      throw std::runtime_error("cannot open the log " + log + ": " + why);
    errno = 0;
    if (!InitSurgeLogger(log.c_str(), VeltLogger::DEBUG))
      throw std::runtime_error("cannot open the log " + log + ": " + (errno != 0 ? std::strerror(errno) : "refused"));
    VELTLOG(INFO) << "veltor AAA lease injector";
    SURGELOG.info("Version  : %d.%d.%d", VELTOR_VERSION_MAJOR, VELTOR_VERSION_MINOR, VELTOR_VERSION_BUILD);
    VELTLOG(INFO) << "Task     : AAA INGEST  ";
    CFileLockerNonBlock lock(proc::MkPath({config::GetString(o_.config_file, "//App/DBRoot"), "aaaingest.lock"}),
                             "veltor_aaaing");
    // The script's code runs only with the hub user's rights.
    MakeParser(o_);
    db_.parser = o_.parser.get();

    for (const std::string& path : Inputs()) {
      if (o_.dry_run) printf("Processing CDR %s\n", MiscUtils::PrintableText(path).c_str());
      const uint32_t stamp = o_.parser->TimestampFromFilename(path);
      std::string moveTo = ProcessAAAFile(stamp, path);
      int hour = 0, minute = 0, second = 0;
      const CVeltTime t(static_cast<uint32_t>(stamp), 0);
      t.hms(hour, minute, second);
      if (o_.wrap_hour >= 0 && hour == o_.wrap_hour) {
        VELTLOG(INFO) << kAAATag << "WRAP this AAA, move to the previous day slice " << path << " t " << t.to_s();
        const uint32_t previous = stamp - static_cast<uint32_t>(hour + 1) * 3600;
        ProcessAAAFile(previous, path);
      }
      // Moved only after both loads have read it.
      if (!moveTo.empty()) MoveOut(path, moveTo);
    }
    ArchiveStaging();
    VELTLOG(INFO) << kAAATag << "Complete  " << processed_ << " Skipped " << skipped_;
    return failed_ == 0 ? 0 : 1;
  }

 private:
  std::vector<std::string> Inputs() {
    if (!o_.in_file.empty()) return {o_.in_file};
    std::vector<std::string> found;
    const std::string pattern = o_.parser->GetFilePrefix();
    if (!proc::L_files_in_directory(o_.in_directory, pattern, 1, [&](const std::string& p) {
          found.push_back(p);
          return true;
        }))
      VELTLOG(ERROR) << kAAATag << "Cannot list " << o_.in_directory << " with the pattern " << pattern;
    std::vector<std::pair<uint32_t, std::string>> stamped;
    stamped.reserve(found.size());
    for (std::string& p : found) stamped.emplace_back(o_.parser->TimestampFromFilename(p), std::move(p));
    std::stable_sort(stamped.begin(), stamped.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> ordered;
    ordered.reserve(stamped.size());
    for (auto& s : stamped) ordered.push_back(std::move(s.second));
    return ordered;
  }

  // Loads one file for one time; the move-out directory when the file was loaded and is to be moved.
  std::string ProcessAAAFile(uint32_t stamp, const std::string& path) {
    const std::string name = proc::Basename(path);
    const std::string sliceDir = SliceForTime(stamp);
    if (sliceDir.empty()) {
      VELTLOG(WARN) << kAAATag << "No slice for this time " << StampText(stamp) << " f=" << name
                    << " available: " << SlicesWindowSummary();
      return "";
    }
    const std::string ipdr = proc::MkPath({sliceDir, "IPDR"});
    // Under a backup root the slice's own directory may be missing too.
    const bool made = o_.backupslices_root.empty() ? MiscUtils::EnsureDirExists(ipdr) : MiscUtils::EnsureDirExists_P(ipdr);
    if (!made) VELTLOG(ERROR) << kAAATag << "Cannot make directory " << ipdr;
    std::string database = proc::MkPath({ipdr, "AAALOG.SQDB"});
    const std::string moveDir = proc::MkPath({ipdr, "logs"});
    if (!o_.staging_dir.empty()) database = Staging(CVeltTime(static_cast<uint32_t>(stamp), 0), database);
    std::string why;
    if (!MiscUtils::ValidFile(database) && !CreateAAADatabase(db_, database, why)) {
      VELTLOG(ERROR) << kAAATag << "Error creating database : " << database;
      fprintf(stderr, "Error creating database %s%s\n", MiscUtils::PrintableText(database).c_str(),
              AfterPath(database, why).c_str());
      ++failed_;
      return "";
    }
    if (IsFileProcessed(database, name)) {
      VELTLOG(WARN) << kAAATag << "Already processed this file " << name << " for " << StampText(stamp);
      ++skipped_;
      return "";
    }
    VELTLOG(INFO) << kAAATag << "Processing AAA CDR file : " << name << " for " << StampText(stamp);
    ++processed_;
    if (o_.dry_run) return "";
    if (!LoadAAAFile(db_, database, path, why)) {
      // Not marked: a later run tries the file again, so it stays where it is.
      Say(why);
      ++failed_;
      return "";
    }
    return o_.move_out ? moveDir : "";
  }

  void MoveOut(const std::string& path, const std::string& dir) {
    try {
      if (!MiscUtils::EnsureDirExists(dir)) throw std::runtime_error("cannot make directory " + dir);
      MiscUtils::MoveOrCopy(path, proc::MkPath({dir, proc::Basename(path)}));
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << kAAATag << "Cannot move " << path << " to " << dir << " : " << e.what();
      Say("Cannot move " + path + " to " + dir + " : " + e.what());
      ++failed_;
    }
  }

  void ArchiveStaging() {
    std::string why;
    if (staging_ && !staging_->MoveToArchive(why)) {
      Say(why);
      ++failed_;
    }
  }

  // The database a file is written to while staging: the current staging file, or a new one at a new day
  // or when the file's slice is another than the current one's.
  std::string Staging(const CVeltTime& stamp, const std::string& sliceDatabase) {
    if (staging_ && (staging_->IsNewDay(stamp) || staging_->OutputPath() != sliceDatabase)) {
      VELTLOG(DEBUG) << kAAATag
                     << (staging_->IsNewDay(stamp) ? "New Day: moving current staging DB to its archive location "
                                                   : "New slice: moving current staging DB to its archive location ")
                     << stamp.to_s();
      ArchiveStaging();
      staging_.reset();
    }
    if (!staging_) staging_ = std::make_unique<CStagingDay>(o_.staging_dir, sliceDatabase);
    staging_->SetDay(stamp);
    return staging_->WorkingPath();
  }

  std::string SliceForTime(uint32_t stamp) {
    trafficRoot_ = config::GetString(o_.config_file, "//App/TrafficDBRoot", "/tmp");
    // The slice whose records' span holds the stamp: the one the flow export reads for a window around it.
    const std::string catalogue = proc::MkPath({trafficRoot_, "METASLICE.SQDB"});
    const std::string sql = std::string(" SELECT ID, NAME,STATUS,OPERINSTANCE  FROM SLICES ") + " WHERE " +
                            veltor::slicetime::CSliceSpan::OfFile(catalogue).Holds(stamp) +
                            " AND OPERINSTANCE = " + "0" + " LIMIT 1; ";
    std::string dir;
    const bool ok = DBUtils::L_cursor(catalogue, sql, [&](sqlite3x::sqlite3_cursor& c) {
      const std::string name = c.getstring(1);
      dir = !o_.backupslices_root.empty() ? o_.backupslices_root + "/" + name
                                          : hubtasks::SliceDir(trafficRoot_, name, c.getstring(2), c.getstring(3));
      return true;
    });
    return ok ? dir : "";
  }

  std::string SlicesWindowSummary() {
    const std::string catalogue = proc::MkPath({trafficRoot_, "METASLICE.SQDB"});
    if (!MiscUtils::ValidFile(catalogue)) return "no METASLICE.SQDB at " + catalogue;
    std::string summary = "no slices in METASLICE.SQDB";
    const veltor::slicetime::CSliceSpan span = veltor::slicetime::CSliceSpan::OfFile(catalogue);
    DBUtils::L_cursor(catalogue, " SELECT MIN(" + span.From() + "), MAX(" + span.To() + "), COUNT(*) FROM SLICES; ",
                      [&](sqlite3x::sqlite3_cursor& c) {
                        const int64_t from = c.getint64(0), to = c.getint64(1);
                        const int count = c.getint(2);
                        if (count != 0)
                          summary = std::to_string(count) + " slice(s) covering [" +
                                    StampText(static_cast<uint32_t>(from)) + " -> " +
                                    StampText(static_cast<uint32_t>(to)) + "]";
                        return true;
                      });
    return summary;
  }

  AAAInjectorOptions& o_;
  LeaseDBOptions db_;
  std::string trafficRoot_;
  std::unique_ptr<CStagingDay> staging_;
  int processed_ = 0;
  int skipped_ = 0;
  int failed_ = 0;  // files not loaded, not moved, staging files not archived: the run ends non-zero
};

int RunDirect(AAAInjectorOptions& o) {
  MakeParser(o);
  const LeaseDBOptions db = DBOptions(o);
  std::string why;
  // A database this run made and could not fill goes again: an empty one would pass for a loaded file's.
  const bool made = !MiscUtils::ValidFile(o.output_database);
  const auto unmake = [&o, made] {
    if (made) {
      unlink(o.output_database.c_str());
      unlink((o.output_database + "-journal").c_str());
    }
  };
  if (!made || CreateAAADatabase(db, o.output_database, why)) {
    if (LoadAAAFile(db, o.output_database, o.in_file, why)) return 0;
    unmake();
    Say(why);
    return 1;
  }
  unmake();
  VELTLOG(ERROR) << kAAATag << "Error creating database : " << o.output_database;
  fprintf(stderr, "Error creating database %s%s\n", MiscUtils::PrintableText(o.output_database).c_str(),
          AfterPath(o.output_database, why).c_str());
  return kRefused;
}

}  // namespace

int AAAInjectorMain(int argc, char** argv) {
  // A file-size limit would end the run by its signal, unsaid, mid-load; ignored, SQLite's write fails and the
  // file is said as not loaded.
  signal(SIGXFSZ, SIG_IGN);
  AAAInjectorOptions o;
  ParseOptions(argc, argv, o);
  const bool direct = DirectMode(o);
  try {
    if (direct) return RunDirect(o);
    Injector injector(o);
    return injector.Run();
  } catch (const std::exception& e) {
    // The configuration reader's errors name the key, not the file.
    const bool reader = dynamic_cast<const std::invalid_argument*>(&e) != nullptr && !o.config_file.empty();
    const std::string why = reader ? o.config_file + ": " + e.what() : e.what();
    VELTLOG(ERROR) << kAAATag << why;
    Say(why);
    return 1;
  }
}

}  // namespace veltor::aaa
