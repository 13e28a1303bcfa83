#include "cli/RelocContext.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "cli/ContextCommands.h"
#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"
#include "common/TextUtils.h"

namespace veltor::cli {

namespace proc = veltor::utils::proc;
namespace config = veltor::utils::config;

namespace {

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The entries of a directory other than the bulk directory and the configuration, which move first.
std::vector<std::string> OtherEntries(const std::string& directory, const std::string& bulk) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(directory.c_str())) {
    while (const dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && name != bulk && name != "config") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

dev_t DeviceOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

uint64_t CountOrZero(const std::string& path) {
  try {
    return MiscUtils::ValidDir(path) ? MiscUtils::RecursiveCountFiles(path) : (MiscUtils::ValidFile(path) ? 1 : 0);
  } catch (const std::exception&) {
    return 0;
  }
}

struct Move {
  std::string from, to;
};

// Puts one moved item back. For the item whose move failed across file systems: a copy that failed before
// anything of the source was removed leaves the source whole, and then only the partial copy goes.
void MoveBack(const Move& m, bool partialCopy, uint64_t sourceFilesBefore) {
  if (partialCopy && MiscUtils::ValidDir(m.from) && CountOrZero(m.from) == sourceFilesBefore) {
    MiscUtils::RecursiveRm(m.to);
    return;
  }
  RelocMoveTree(m.to, m.from, nullptr, 0);
}

uint64_t RelocPercent(uint64_t done, uint64_t total) {
  return total == 0 ? 100 : std::min<uint64_t>(100, done * 100 / total);
}

}  // namespace

long DirectorySizeBytes(const std::string& directory) {
  std::string out;
  proc::RunPopen2(std::vector<std::string>{"du", "-sk", "--", directory}, out);
  char* end = nullptr;
  const long blocks = std::strtol(out.c_str(), &end, 10);
  return end == out.c_str() ? -1 : blocks * 1024;
}

std::string RelocProgressLine(uint64_t done, uint64_t total) {
  const uint64_t percent = RelocPercent(done, total);
  std::ostringstream line;
  line << "Progress: Items to reloc " << std::left << std::setw(10) << total << ": ";
  for (uint64_t i = 0; i < percent; i += 3) line << '+';
  for (uint64_t i = percent; i <= 99; i += 3) line << '_';
  line << ' ' << percent << "%\r";
  return line.str();
}

std::string SharedRoot(const std::string& a, const std::string& b) {
  const size_t shorter = std::min(a.size(), b.size());
  size_t matched = 0;
  for (size_t i = 1; matched < shorter; ++i, ++matched) {
    const char x = i < a.size() ? a[i] : '\0';
    const char y = i < b.size() ? b[i] : '\0';
    if (x != y) break;
  }
  return a.substr(0, matched);
}

std::string ReplacePathPrefix(const std::string& text, const std::string& from, const std::string& to) {
  std::string rewrite;
  for (char c : to) {
    if (c == '\\') rewrite += '\\';
    rewrite += c;
  }
  std::string out = text;
  RE2::GlobalReplace(&out, "(" + RE2::QuoteMeta(from) + R"()([/<\s"']|$))", rewrite + "\\2");
  return out;
}


void RelocMoveTree(const std::string& from, const std::string& to, std::ostream* progress, uint64_t counted,
                   uint64_t* copied) {
  // A whole tree in one rename(2) where it can; the files were counted before the context stopped.
  if (copied) *copied = 0;
  if (rename(from.c_str(), to.c_str()) == 0) {
    if (progress) *progress << RelocProgressLine(counted, counted) << std::flush;
    return;
  }
  const uint64_t files = CountOrZero(from);
  if (copied) *copied = files;
  uint64_t done = 0, shown = UINT64_MAX;
  MiscUtils::MoveOrCopy(from, to, [&](const std::string& path) {
    // A copy is made 0644: it gets its source's permission bits back, as a rename keeps them (a capture
    // made 0600 stays private). The callback comes while the source is still there; a renamed one is not.
    struct stat st {};
    if (path.compare(0, from.size(), from) == 0 && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      chmod((to + path.substr(from.size())).c_str(), st.st_mode & 07777);
    ++done;
    if (!progress || RelocPercent(done, files) == shown) return;
    shown = RelocPercent(done, files);
    *progress << RelocProgressLine(done, files) << std::flush;
  });
  // Links and other files that are not regular are counted but not called back: the line still ends full.
  if (progress && shown != 100) *progress << RelocProgressLine(files, files) << std::flush;
}

bool CRelocContext::execute(const char* line) {
  const RelocNodeKind& k = m_kind;
  Cmd_State& s = *state;
  std::string domain, node, context, target;
  if (!RE2::PartialMatch(line, R"(\s*relocate\s*context\s+(\S+)\s+(\S+)\s+(\S+)\s*(?:target=(\S+))*)", &domain, &node,
                         &context, &target)) {
    std::cerr << "Error : Usage  relocate context <domain> <" << k.node << "> <context>" << std::endl;
    return false;
  }
  if (!target.empty() && !MiscUtils::ValidDir(target)) {
    std::cerr << "Error:  reloc context target directory does not exist : " << target << std::endl;
    return false;
  }
  const bool isDefault = context == "default" || context == "context0";
  const std::string contextDir = isDefault ? "context0" : "context_" + context;
  const std::string label = isDefault ? "context0" : context;
  const std::string domainDir = proc::MkPath({s.prefix, std::string("etc/") + k.tree, domain});
  const std::string nodeDir = proc::MkPath({domainDir, node});
  const std::string configFile = proc::MkPath({nodeDir, contextDir, k.configName});
  if (!MiscUtils::ValidDir(domainDir)) {
    std::cerr << "Error:  Invalid domain " << domain << std::endl;
    return false;
  }
  if (!MiscUtils::ValidDir(nodeDir)) {
    std::cerr << "Error:  Invalid " << k.node << " " << node << " in :" << domain << std::endl;
    return false;
  }
  if (!MiscUtils::ValidFile(configFile)) {
    std::cerr << "Error:  Invalid context " << contextDir << " in :" << domain << "/" << node << std::endl;
    return false;
  }

  const std::string dataDir = WithoutTrailingSlash(config::GetString(configFile, "//App/DBRoot"));
  const std::string logDir = WithoutTrailingSlash(config::GetString(configFile, "//Logging/Logdir"));
  const std::string root = SharedRoot(dataDir, logDir);
  if (!MiscUtils::ValidDir(root)) {
    std::cout << "   X ERROR! Unable to find mount point/root directory : " << root << std::endl
              << "   X Migrate the config files manually or mount directory and retry" << std::endl;
    return false;
  }
  const std::string shownRoot = proc::RealPath(root);
  const bool hasData = MiscUtils::ValidDir(dataDir);
  const std::string bulk = proc::MkPath({dataDir, k.bulk});
  long size = 0;
  // Counted here, so that a move in one rename keeps the context stopped no longer than the rename.
  uint64_t counted = 0;
  if (hasData || !k.dataDirMayBeMissing) {
    size = DirectorySizeBytes(dataDir) + DirectorySizeBytes(logDir);
    counted = CountOrZero(bulk);
  } else {
    std::cout << "\33[31m" << "   x Unable to find root db volume" << std::endl << "\33[m";
  }
  const std::string dashes(77, '-');
  const std::string where = contextDir + "@" + node + "/" + domain + "]";
  std::cout << dashes << std::endl
            << k.title << std::endl
            << "** Current location details for context [" << where << std::endl
            << std::endl
            << "Current DB Root is at              : " << shownRoot << std::endl
            << "Current size                       : " << MiscUtils::ReadableFileSize(size) << std::endl
            << dashes << std::endl;

  // Every question and check comes before the stop, so a cancelled run leaves the context as it was.
  std::string location;
  if (!target.empty()) {
    std::cout << "  * Using command line target path : " << target << std::endl;
    location = target;
  } else {
    std::cout << "Enter new location (enter to quit) : " << std::flush;
    std::getline(std::cin, location);
    if (location.empty()) {
      std::cerr << "Cancelled" << std::endl;
      return true;
    }
  }
  std::cout << "New location directory is          : " << location << std::endl;
  if (!MiscUtils::ValidDir(location)) {
    std::cerr << "The target directory does not exist, please create the directory and retry 'reloc context..' "
              << std::endl;
    return false;
  }
  long total = 0, available = 0;
  MiscUtils::GetFSInfo(location, total, available);
  const double need = static_cast<double>(size) * 1.1;
  if (need > static_cast<double>(available)) {
    std::cerr << "Not enough space on new directory. Need " << MiscUtils::ReadableFileSize(static_cast<long>(need))
              << " available " << MiscUtils::ReadableFileSize(available) << std::endl;
    return false;
  }
  std::cout << std::endl
            << "\33[31m" << k.warning << std::endl
            << "\33[m" << "** Confirm relocation of context [" << where << std::endl
            << (k.dataDirMayBeMissing ? "\n" : "") << "will relocate data from            : " << shownRoot << std::endl
            << "size of current location           : " << MiscUtils::ReadableFileSize(size) << std::endl
            << "to the new location at             : " << location << std::endl
            << "available space on new file system : " << MiscUtils::ReadableFileSize(available) << std::endl;
  if (MayConfirm()) {
    std::cout << "Confirm (Enter YES/no) ? :" << std::flush;
    std::string word;
    std::cin >> word;
    std::cin.ignore(1 << 20, '\n');
    if (word != "YES") {
      std::cout << "Cancelled due to user request" << std::endl;
      return false;
    }
  } else {
    std::cout << "NO CONFIRM WARNING:  relocating context [" << label << "] without confirmation" << std::endl;
  }

  std::cout << "** Relocate stopping context [" << label << "] " << std::endl;
  {
    Cmd_CtxStop stop(state);
    RunCommand(stop, ("stop context " + label).c_str());
  }

  std::cout << std::endl << std::endl << "\33[1;31m" << "** Relocation started do not interrupt " << "\33[m" << std::endl
            << std::flush;
  if (location.back() != '/') location += "/";
  const std::string newDataDir = proc::MkPath({location, std::string("lib/") + k.tree, domain, node, contextDir});
  const std::string newLogDir = proc::MkPath({location, std::string("log/") + k.tree, domain, node, contextDir});
  std::cout << "moving database slices             : " << "..working.." << std::flush;
  MiscUtils::EnsureDirExists_P(newDataDir);
  MiscUtils::EnsureDirExists_P(newLogDir);
  if (!k.dataDirMayBeMissing) std::cout << "." << std::flush;
  const bool sameDevice = DeviceOf(dataDir) == DeviceOf(newDataDir);

  // What moved, in order, so that a failure can put it back.
  std::vector<Move> moved;
  Move current;
  uint64_t currentFiles = 0;
  auto undo = [&](const std::string& what, const std::exception& e) {
    std::cout << "\33[?25h" << std::endl << std::flush;
    std::cerr << what << e.what() << std::endl;
    bool whole = true;
    const size_t failed = moved.size();
    if (!current.from.empty()) moved.push_back(current);
    for (size_t i = moved.size(); i-- > 0;) {
      const Move* m = &moved[i];
      if (!MiscUtils::ValidDir(m->to) && !MiscUtils::ValidFile(m->to)) continue;
      try {
        MoveBack(*m, i == failed && !sameDevice, currentFiles);
      } catch (const std::exception& back) {
        whole = false;
        std::cerr << "   X could not move back " << m->to << " to " << m->from << " : " << back.what() << std::endl;
      }
    }
    if (whole)
      std::cerr << "   X Relocation undone: the data was moved back to " << dataDir << " and " << logDir
                << ", the configuration file is unchanged" << std::endl;
    else
      std::cerr << "   X Relocation failed and could not be undone: the data is split between " << dataDir << " and "
                << newDataDir << "; the configuration file still names the old place" << std::endl;
    return false;
  };
  auto move = [&](const std::string& from, const std::string& to, std::ostream* progress) {
    current = {from, to};
    RelocMoveTree(from, to, progress, counted, &currentFiles);
    moved.push_back(current);
    current = {};
  };

  try {
    if (hasData || !k.dataDirMayBeMissing) {
      std::cout << "\33[?25l" << std::flush << k.workload << std::endl;
      if (MiscUtils::ValidDir(bulk) || MiscUtils::ValidFile(bulk))
        move(bulk, proc::MkPath({newDataDir, k.bulk}), &std::cout);
      std::cout << std::endl << "\33[?25h" << std::flush;
    } else {
      std::cout << std::endl << "nothing to move DB Root            : Dir not found" << std::endl;
    }
    std::cout << k.configLine << std::flush;
    const std::string configDir = proc::MkPath({dataDir, "config"});
    if (MiscUtils::ValidDir(configDir) || MiscUtils::ValidFile(configDir))
      move(configDir, proc::MkPath({newDataDir, "config"}), nullptr);
    // The rest of the data tree goes too, so that every path the configuration names below it still names
    // its data once it is rewritten.
    for (const std::string& name : OtherEntries(dataDir, k.bulk))
      move(proc::MkPath({dataDir, name}), proc::MkPath({newDataDir, name}), nullptr);
    std::cout << "." << std::flush;
    MiscUtils::EnsureDirExists_P(proc::MkPath({newDataDir, "run"}));
    if (k.dataDirMayBeMissing) std::cout << "." << std::flush;
  } catch (const std::exception& e) {
    return undo(k.moveError, e);
  }
  std::cout << k.done << std::endl << "moving log files                   : " << "..working.." << ".(wait)." << std::flush;
  try {
    move(logDir, newLogDir, nullptr);
    std::cout << "." << std::flush;
  } catch (const std::exception& e) {
    return undo("Error moving log files ", e);
  }
  std::cout << ".done." << std::endl;

  // The paths of the data and log trees, and every path below them, now name the new place; any other path
  // below the shared root names data that did not move and stays as it is.
  try {
    std::string text = MiscUtils::File2String(configFile.c_str());
    text = ReplacePathPrefix(text, dataDir, WithoutTrailingSlash(newDataDir));
    text = ReplacePathPrefix(text, logDir, WithoutTrailingSlash(newLogDir));
    MiscUtils::String2File(text, configFile.c_str());
  } catch (const std::exception& e) {
    current = {};
    return undo("Error rewriting config file " + configFile + " ", e);
  }
  rmdir(dataDir.c_str());
  std::cout << "Rewrote config file                : " << configFile << std::endl;

  if (CResourcePerms::Root()) {
    const std::string user = config::GetString(configFile, "//App/User");
    std::cout << "Transferring ownership to          : " << user << std::endl;
    CResourcePerms perms(user);
    perms.TransferDirOwner(newLogDir, true);
    perms.TransferDirOwner(newDataDir, true);
    std::cout << "Transfer owner                     : " << "Success" << std::endl;
  }
  Relocated(node);
  std::cout << std::endl
            << "** Successfully relocated context [" << label << "] to " << " [" << location << "]" << std::endl;
  return true;
}

}  // namespace veltor::cli
