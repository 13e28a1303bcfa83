#include "tools/feeds/invert.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "common/FileUtils.h"
#include "common/ProcUtils.h"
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

}  // namespace

int CompileFeeds(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "Usage : %s bl-directory output-db \n", argv[0]);
    return -1;
  }
  const char* output = argv[2];
  g_db = tcadbnew();
  if (!tcadbopen(g_db, output)) {
    fprintf(stderr, "Unable to open the output db file %s\n", output);
    perror("Open TCADB: ");
    tcadbdel(g_db);
    return -1;
  }
  std::string base = argv[1];
  if (!base.empty() && base.back() == '/') base.pop_back();
  for (const char* sub : {"", "/0", "/1", "/2", "/3"}) {
    const std::string dir = base + sub;
    if (!IsDirectory(dir)) continue;
    Decompress(dir);
    for (const Feed& feed : kFeeds) ProcessFile(feed.type, dir + feed.name, feed.begin, feed.end);
    ProcessLocalFeed(dir);
  }
  fflush(stdout);
  if (!tcadbclose(g_db)) {
    fputs("Unable to close  file \n", stderr);
    perror("CloseDB ");
    return -1;
  }
  tcadbdel(g_db);
  g_db = nullptr;

  TCADB* check = tcadbnew();
  if (!tcadbopen(check, output)) {
    fprintf(stderr, "Testing Failed: Unable to open the db file %s\n", output);
    perror("OpenTB for Test  ");
    tcadbdel(check);
    return -1;
  }
  printf("Self-Testing blacklist\n");
  fflush(stdout);
  if (!tcadbclose(check)) {
    fputs("Unable to close  file \n", stderr);
    perror("CloseDB for Test  ");
    return -1;
  }
  tcadbdel(check);
  return 0;
}

}  // namespace veltor::feeds
