/*
 * Turns feed lines into database records, one line at a time. ProcessFile reads and squeezes each
 * line, Parse picks the parser for the list type, and that parser cuts out a key and a category
 * and stores them through StoreOr and Store. A line without the feed's form answers true like a
 * stored one; false means a failed store and ends the file. The record count and the first failure
 * are kept for the whole process, across files, and CompileFeeds reads them to decide whether to
 * go on.
 */
#include "tools/feeds/FeedParsers.h"

#include <dirent.h>
#include <fnmatch.h>

#include <tcbdb.h>
#include <tcfdb.h>
#include <tchdb.h>
#include <tctdb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/FileUtils.h"
#include "common/StrTokenizer.h"
#include "common/TextUtils.h"

// Has to be an open database before the first parser runs; CompileFeeds opens and closes it.
TCADB* g_db = nullptr;

namespace veltor::feeds {
namespace {

// Counts successful stores, not distinct keys: an indicator listed twice adds two.
size_t g_stored = 0;
// Set once and not cleared afterwards, so a single failure marks the whole run.
std::string g_failure;

// The concrete database's own error text; the abstract interface keeps none.
std::string LibraryError(TCADB* db) {
  // The open mode tells which concrete type the revealed handle has, so each cast must match its
  // case. On-memory databases fall to the default text.
  void* concrete = tcadbreveal(db);
  switch (tcadbomode(db)) {
    case ADBOHDB: return tchdberrmsg(tchdbecode(static_cast<TCHDB*>(concrete)));
    case ADBOBDB: return tcbdberrmsg(tcbdbecode(static_cast<TCBDB*>(concrete)));
    case ADBOFDB: return tcfdberrmsg(tcfdbecode(static_cast<TCFDB*>(concrete)));
    case ADBOTDB: return tctdberrmsg(tctdbecode(static_cast<TCTDB*>(concrete)));
    default: return "the database refused the record";
  }
}

bool Store(const std::string& key, const std::string& category, const std::string& line) {
  const std::string value = category + "\t" + line;
  // Cleared first, so that a value found after a failed put is not left over from an earlier call.
  errno = 0;
  if (tcadbput2(g_db, key.c_str(), value.c_str())) {
    ++g_stored;
    return true;
  }
  // The first reason is kept; later failures may only be consequences of it.
  if (g_failure.empty()) {
    g_failure = LibraryError(g_db);
    if (errno != 0) g_failure += std::string(" (") + std::strerror(errno) + ")";
  }
  return false;
}

// Stores, or reports `failure` and answers false.
bool StoreOr(const std::string& key, const std::string& category, const std::string& line,
             const std::string& failure) {
  if (Store(key, category, line)) return true;
  // The message may carry the feed's own line, hence the pass through PrintableText.
  fprintf(stderr, "%s\n", MiscUtils::PrintableText(failure).c_str());
  return false;
}

}  // namespace

size_t StoredRecords() { return g_stored; }
const std::string& StoreFailure() { return g_failure; }

std::string RemoveScheme(const std::string& text) {
  return text.compare(0, 7, "http://") == 0 ? text.substr(7) : text;
}

std::string RemoveQuotes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text)
    if (c != '"') out += c;
  return out;
}

bool Procline_DNSBH(const std::string& line) {
  StrTokenizer t(line.c_str(), ' ');
  // Only a line of a single word is a domain entry.
  if (t.GetCount() != 1) return true;
  const std::string key = t.GetToken(0);
  return StoreOr(key, "DNSBH:" + key, line, "oops  storing ");
}

bool Procline_MDL(const std::string& line) {
  StrTokenizer t(line.c_str(), ',');
  if (t.GetCount() < 5) return true;
  // The second field is the key and the fifth the category. Splitting at commas leaves the quotes
  // on the fields, so both are stripped.
  return StoreOr(RemoveQuotes(t.GetToken(1)), RemoveQuotes(std::string("MDL:") + t.GetToken(4)), line,
                 "oops  storing ");
}

bool Procline_DSHIELD(const std::string& line) {
  StrTokenizer t(line.c_str(), ' ');
  int a, b, c, d;
  if (sscanf(t.GetToken(0), "%d.%d.%d.%d", &a, &b, &c, &d) != 4) return true;
  // Four ints of at most 11 characters, three dots and the terminator take 48 bytes.
  char key[64];
  snprintf(key, sizeof key, "%d.%d.%d.%d", a, b, c, d);
  return StoreOr(key, "DSHIELD", line, "oops storing ");
}

bool Procline_PHISHTANK(const std::string& line) {
  StrTokenizer t(line.c_str(), ',');
  if (t.GetCount() < 2) return true;
  std::string url = t.GetToken(1);
  if (!url.empty() && url[0] == '"') {
    for (size_t i = 2; i < t.GetCount(); ++i) {
      const std::string field = t.GetToken(i);
      url += "," + field;
      if (!field.empty() && field.back() == '"') break;
    }
    url = url.size() >= 2 ? url.substr(1, url.size() - 2) : std::string();
  }
  // The surrounding quotes have to be off by now, as RemoveScheme looks only at the very start of
  // the text.
  return StoreOr(RemoveScheme(url), "PHISH-TANK", line, "oops storing ");
}

bool Procline_MALWAREURL_DOMAIN(const std::string& line) {
  StrTokenizer t(line.c_str(), ',');
  // A line without a comma is its own key.
  return StoreOr(t.GetToken(0), "MALWARE-DOMAIN", line, "oops storing ");
}

bool Procline_MALWAREURL_URL(const std::string& line) {
  StrTokenizer t(line.c_str(), ',');
  if (t.GetCount() < 5) return true;
  return StoreOr(t.GetToken(0), "MALWARE:" + RemoveQuotes(t.GetToken(4)), line, "oops storing ");
}

bool Procline_ZEUS_DOMAIN(const std::string& line) {
  // The whole line is both the key and the text after the category.
  return StoreOr(line, "ZeUS-C&C", line, "oops storing zeus domain ");
}

bool Procline_ZEUS_IP(const std::string& line) { return StoreOr(line, "ZeUS-C&C", line, "oops storing zeus ip "); }

bool Procline_TORNODES(const std::string& line) {
  StrTokenizer t(line.c_str(), '|');
  if (t.GetCount() < 6) return true;
  // Blanks may surround the "|" separators; the key must not carry them.
  return StoreOr(squeeze(t.GetToken(0)), "TOR-NODE", line, "oops storing tor node ");
}

bool Procline_ALIENTVAULT_IPREP(const std::string& line) {
  StrTokenizer t(line.c_str(), '#');
  if (t.GetCount() < 2) return true;
  return StoreOr(squeeze(t.GetToken(0)), "ALIENVAULT", line, "oops storing alienvault ip " + line);
}

bool Procline_GENERIC_String(const std::string& line, const std::string& category) {
  return StoreOr(RemoveScheme(line), category, line, "oops storing " + category + " domain ");
}

bool Procline_SSLSHA1(const std::string& line) {
  StrTokenizer t(line.c_str(), ',');
  if (t.GetCount() < 3) return true;
  return StoreOr(t.GetToken(1), "SSL_SHA1_BLACKLIST", line, "oops storing sslbl " + line);
}

bool Procline_URLHAUS(const std::string& line) {
  StrTokenizer t(line.c_str(), ',');
  if (t.GetCount() < 5) return true;
  return StoreOr(RemoveScheme(RemoveQuotes(t.GetToken(2))), "URLHAUS:", line, "oops storing ");
}

bool Procline_LOCALTSV(const std::string& line) {
  StrTokenizer t(line.c_str(), ' ');
  if (t.GetCount() < 3) return true;
  // The category comes first and the key second: "mylist bad.example note" is stored under
  // bad.example with category mylist. The third field is required but kept only within the line.
  return StoreOr(squeeze(t.GetToken(1)), squeeze(t.GetToken(0)), line, "oops storing local list entry " + line);
}

namespace {

bool Parse(LISTTYPE type, const std::string& line) {
  switch (type) {
    case kMDL: return Procline_MDL(line);
    case kDNSBH: return Procline_DNSBH(line);
    case kDShield: return Procline_DSHIELD(line);
    case kPhishTank: return Procline_PHISHTANK(line);
    case kMalwareUrlDomain: return Procline_MALWAREURL_DOMAIN(line);
    case kMalwareUrlUrl: return Procline_MALWAREURL_URL(line);
    case kZeusDomain: return Procline_ZEUS_DOMAIN(line);
    case kZeusIP: return Procline_ZEUS_IP(line);
    case kTorNodes: return Procline_TORNODES(line);
    case kAlienVault: return Procline_ALIENTVAULT_IPREP(line);
    case kLocalTSV: return Procline_LOCALTSV(line);
    case kFeodoIP: return Procline_GENERIC_String(line, "FEODO-TRACKER-IP");
    case kSSLSHA1: return Procline_SSLSHA1(line);
    case kURLhaus: return Procline_URLHAUS(line);
  }
  // A type outside the list counts as a skipped line, so reading goes on.
  return true;
}

}  // namespace

bool ProcessFile(LISTTYPE type, const std::string& path, const char* beginMarker, const char* endMarker) {
  const std::string shown = MiscUtils::PrintableText(path);
  if (!MiscUtils::ValidFile(path)) {
    fprintf(stderr, "Skipping blacklist %s cant find \n", shown.c_str());
    return false;
  }
  // No newline yet: the progress dots and the entry count finish this line.
  printf("Processing File %s", shown.c_str());
  FILE* file = fopen(path.c_str(), "r");
  if (file == nullptr) {
    fprintf(stderr, "oops : cannot read %s: %s\n", shown.c_str(), std::strerror(errno));
    return false;
  }
  unsigned long count = 0;
  // Without a begin marker, entries count from the first line.
  bool open = beginMarker == nullptr;
  // getline allocates and grows this buffer, so both ways out of the loop must free it.
  char* buffer = nullptr;
  size_t capacity = 0;
  for (ssize_t n; (n = getline(&buffer, &capacity, file)) >= 0;) {
    const std::string line = squeeze(std::string(buffer, static_cast<size_t>(n)));
    if (line.empty() || line[0] == '#') continue;
    // Tested before the begin marker, so an end marker that comes first closes the file with no
    // entries. Markers are compared with the squeezed line and must be spelled as squeeze leaves
    // them.
    const bool isEnd = endMarker != nullptr && line == endMarker;
    if (isEnd) break;
    // The begin marker's own line goes on to Parse; the Tor list's marker has no "|" and is
    // skipped there.
    if (!open && line != beginMarker) continue;
    if (!Parse(type, line)) {
      free(buffer);
      fclose(file);
      return false;
    }
    // Counts lines given to Parse, also those it skips, so the printed number can exceed the
    // records stored.
    ++count;
    open = true;
    if (count % 20000 == 0) {
      fputs(".", stdout);
      fflush(stdout);
    }
  }
  free(buffer);
  printf(".%lu entries\n", count);
  fclose(file);
  return true;
}

// readdir gives no fixed order, so when two lists hold the same key, the one read last wins.
void ProcessLocalFeed(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    fprintf(stderr, "Unable to open base feed directory %s: %s\n", MiscUtils::PrintableText(dir).c_str(),
            std::strerror(errno));
    return;
  }
  while (const dirent* entry = readdir(d)) {
    const std::string path = dir + "/" + entry->d_name;
    // The result is not used here; the caller asks StoreFailure after the directory is done.
    if (MiscUtils::ValidFile(path) && fnmatch("roguelist-local-*.tsv", entry->d_name, 0) == 0)
      ProcessFile(kLocalTSV, path, nullptr, nullptr);
  }
  closedir(d);
}

}  // namespace veltor::feeds
