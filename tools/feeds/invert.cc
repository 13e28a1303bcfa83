#include "tools/feeds/invert.h"

#include <dirent.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/TextUtils.h"
#include "tools/feeds/FeedParsers.h"

namespace veltor::feeds {
namespace {

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The AlienVault feed arrives compressed: unpacked in place, over any older copy, before the directory is read.
void Decompress(const std::string& dir) {
  const std::string packed = dir + "/reputation.generic.gz";
  if (!MiscUtils::ValidFile(packed)) return;
  for (const char* gunzip : {"/usr/bin/gunzip", "/bin/gunzip"}) {
    if (!MiscUtils::ValidFile(gunzip)) continue;
    std::string out;
    veltor::utils::proc::RunPopen2(std::vector<std::string>{gunzip, "-f", packed}, out);
    return;
  }
}

struct Feed {
  const char* name;
  LISTTYPE type;
  const char* begin;
  const char* end;
};

constexpr Feed kFeeds[] = {
    {"/dns-blackhole.txt", kDNSBH, nullptr, nullptr},
    {"/malware-domain-list.txt", kMDL, nullptr, nullptr},
    {"/dshield.txt", kDShield, nullptr, nullptr},
    {"/phish-tank.txt", kPhishTank, nullptr, nullptr},
    {"/malware-url-domains.txt", kMalwareUrlDomain, nullptr, nullptr},
    {"/malware-url-urls.txt", kMalwareUrlUrl, nullptr, nullptr},
    {"/zeustracker-domains.txt", kZeusDomain, nullptr, nullptr},
    {"/zeustracker-ips.txt", kZeusIP, nullptr, nullptr},
    {"/tornodes.txt", kTorNodes, "<!-- __BEGIN_TOR_NODE_LIST__ //-->", "<!-- __END_TOR_NODE_LIST__ //-->"},
    {"/reputation.generic", kAlienVault, nullptr, nullptr},
    {"/feodotracker-ips.txt", kFeodoIP, nullptr, nullptr},
    {"/sslblacklist.csv", kSSLSHA1, nullptr, nullptr},
    {"/urlhaus-active.csv", kURLhaus, nullptr, nullptr},
};

// The file a database name names: the text before its tuning parameters ("x.tch#bnum=1000").
std::string FileOf(const std::string& name) { return name.substr(0, name.find('#')); }

// The name as the compiler opens it: a hash database writes its records through write(2), not through a
// mapping of the file, so that a full disk fails a store instead of raising SIGBUS.
std::string WithoutMapping(const std::string& name) {
  if (name.find("xmsiz=") != std::string::npos) return name;
  return name + "#xmsiz=0";
}

// Why the library cannot make or extend the named database, in words; "" when it may try. It opens by
// name: a FIFO would hold the open, a directory or a file of another kind would fail unsaid.
std::string OutputError(const std::string& name) {
  const std::string file = FileOf(name);
  if (file == "*" || file == "+") return "";  // on-memory databases
  if (const std::string why = MiscUtils::OutputFileError(file); !why.empty()) return why;
  if (const std::string dir = veltor::utils::proc::Dirname(file); !IsDirectory(dir))
    return "its directory " + MiscUtils::PrintableText(dir) + " does not exist";
  std::string suffix = file.size() >= 4 ? file.substr(file.size() - 4) : "";
  for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (suffix != ".tch" && suffix != ".tcb" && suffix != ".tcf" && suffix != ".tct")
    return "the name must end in .tch (the hash database readers open), .tcb, .tcf or .tct";
  if (MiscUtils::FileSize(file) > 0) {
    // Every Tokyo Cabinet file begins with this mark; a run adds to such a file and rewrites no other.
    static constexpr char kMark[] = "ToKyO CaBiNeT";
    char head[sizeof kMark - 1] = {};
    std::ifstream in(file, std::ios::binary);
    if (!in.read(head, sizeof head) || std::memcmp(head, kMark, sizeof head) != 0)
      return "it is not a Tokyo Cabinet database";
  }
  return "";
}

// Why a store failed, where the library's own code says little ("read error" after a refused write).
std::string WhyStoreFailed(const std::string& file, const std::string& library) {
  const std::string limit = MiscUtils::WriteLimitReached(file);
  return limit.empty() ? library : limit;
}

// Whether any feed file the compiler reads is in one of its directories.
bool HoldsFeeds(const std::string& base) {
  for (const char* sub : {"", "/0", "/1", "/2", "/3"}) {
    const std::string dir = base + sub;
    if (!IsDirectory(dir)) continue;
    if (MiscUtils::ValidFile(dir + "/reputation.generic.gz")) return true;
    for (const Feed& feed : kFeeds)
      if (MiscUtils::ValidFile(dir + feed.name)) return true;
    bool local = false;
    if (DIR* d = opendir(dir.c_str())) {
      while (const dirent* entry = readdir(d))
        if (fnmatch("roguelist-local-*.tsv", entry->d_name, 0) == 0 && MiscUtils::ValidFile(dir + "/" + entry->d_name))
          local = true;
      closedir(d);
    }
    if (local) return true;
  }
  return false;
}

}  // namespace

int CompileFeeds(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "Usage : %s bl-directory output-db \n", argv[0]);
    return -1;
  }
  // A failed write then fails the store, where the signal would end the compiler unsaid.
  signal(SIGXFSZ, SIG_IGN);
  const char* output = argv[2];
  const std::string shown = MiscUtils::PrintableText(output);
  std::string base = argv[1];
  if (!base.empty() && base.back() == '/') base.pop_back();
  // Nothing to compile is no database: the feed's reader would take an empty one for a list of nothing.
  if (!HoldsFeeds(base)) {
    fprintf(stderr, "mkfeeddb: %s holds no feed file; no database made\n", MiscUtils::PrintableText(argv[1]).c_str());
    return -1;
  }
  if (const std::string why = OutputError(output); !why.empty()) {
    fprintf(stderr, "Unable to open the output db file %s: %s\n", shown.c_str(), why.c_str());
    return -1;
  }
  // A database this run made and could not finish goes again: the agent would take it for a whole one.
  const bool made = !MiscUtils::ValidFile(FileOf(output));
  const auto unmake = [&] {
    if (made) unlink(FileOf(output).c_str());
  };
  g_db = tcadbnew();
  errno = 0;
  if (!tcadbopen(g_db, WithoutMapping(output).c_str())) {
    fprintf(stderr, "Unable to open the output db file %s: %s\n", shown.c_str(),
            errno != 0 ? std::strerror(errno) : "Tokyo Cabinet cannot open it");
    tcadbdel(g_db);
    unmake();
    return -1;
  }
  for (const char* sub : {"", "/0", "/1", "/2", "/3"}) {
    const std::string dir = base + sub;
    if (!IsDirectory(dir)) continue;
    Decompress(dir);
    for (const Feed& feed : kFeeds) {
      ProcessFile(feed.type, dir + feed.name, feed.begin, feed.end);
      if (!StoreFailure().empty()) break;
    }
    if (StoreFailure().empty()) ProcessLocalFeed(dir);
    if (!StoreFailure().empty()) break;
  }
  fflush(stdout);
  // A store that failed (a full disk, a file-size limit) leaves a database without the rest of its feeds. The
  // library's close of a hash database whose write failed crashes in its error report: the handle is left
  // to the exit.
  if (!StoreFailure().empty()) {
    fprintf(stderr, "mkfeeddb: writing %s failed: %s; the database is incomplete\n", shown.c_str(),
            WhyStoreFailed(FileOf(output), StoreFailure()).c_str());
    unmake();
    return -1;
  }
  const bool closed = tcadbclose(g_db);
  tcadbdel(g_db);
  g_db = nullptr;
  if (!closed) {
    fputs("Unable to close  file \n", stderr);
    fprintf(stderr, "mkfeeddb: %s is incomplete: %s\n", shown.c_str(), std::strerror(errno));
    unmake();
    return -1;
  }
  if (StoredRecords() == 0) {
    fprintf(stderr, "mkfeeddb: no entry of the feed files in %s could be read; %s\n",
            MiscUtils::PrintableText(argv[1]).c_str(), made ? "no database made" : "the database is unchanged");
    unmake();
    return -1;
  }

  TCADB* check = tcadbnew();
  if (!tcadbopen(check, output)) {
    fprintf(stderr, "Testing Failed: Unable to open the db file %s\n", shown.c_str());
    tcadbdel(check);
    return -1;
  }
  printf("Self-Testing blacklist\n");
  fflush(stdout);
  if (!tcadbclose(check)) {
    fputs("Unable to close  file \n", stderr);
    tcadbdel(check);
    return -1;
  }
  tcadbdel(check);
  return 0;
}

}  // namespace veltor::feeds
