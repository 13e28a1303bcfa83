/*
 * Keeps the newest prefix databases and the AS name table loaded, and answers country and ASN
 * lookups from them. CheckReload runs from the constructor and again whenever it is called; each
 * part is loaded aside and replaces the one in use only once it has loaded. Lookups return
 * pointers into the loaded data, so a caller must be done with them before the next CheckReload.
 */
#include "tools/geo/GeoServerData.h"

#include <glob.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/FileUtils.h"
#include "common/GeoAPI.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x_command.h"
#include "common/sqlite3x_cursor.h"
#include "tools/geo/RouteDB.h"

namespace veltor::geo {

namespace {

const char* const kAsKeysFallbacks[] = {"/usr/local/share/veltor-geo/plugins/ASKEYS.SQT",
                                        "/usr/local/share/veltor-probe/plugins/ASKEYS.SQT"};

unsigned SizeOf(void* db) { return db ? static_cast<unsigned>(GeoIP_size(db)) : 0u; }

}  // namespace

CGeoServerData::CGeoServerData(std::string baseDir) : m_baseDir(std::move(baseDir)) { CheckReload(); }

CGeoServerData::~CGeoServerData() {
  for (void* db : {m_country4, m_country6, m_asn4, m_asn6}) GeoIP_delete(db);
}

// The parts are joined with |= rather than ||, which would stop at the first part that loaded and
// leave the later ones stale.
bool CGeoServerData::CheckReload() {
  bool any = ReloadIfNewer(m_country4, m_country4Path, "GeoLite2-Country-Blocks-IPv4.csv");
  any |= ReloadIfNewer(m_country6, m_country6Path, "GeoLite2-Country-Blocks-IPv6.csv");
  any |= ReloadIfNewer(m_asn4, m_asn4Path, "GeoLite2-ASN-Blocks-IPv4.csv");
  any |= ReloadIfNewer(m_asn6, m_asn6Path, "GeoLite2-ASN-Blocks-IPv6.csv");
  any |= ReloadASKeysIfChanged();
  return any;
}

// Numbers are compared as values, so incoming_10_ beats incoming_9_ although it sorts lower as
// text. Base 0 reads a leading zero as octal: incoming_010_ counts as 8.
std::string CGeoServerData::FindLatestFile(const std::string& base, const std::string& feed) {
  const std::string pattern = base + "/incoming_*_" + feed;
  glob_t g{};
  std::string best;
  if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    unsigned long long bestNumber = 0;
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      const char* path = g.gl_pathv[i];
      const char* name = std::strrchr(path, '/');
      name = name ? name + 1 : path;
      unsigned long long number = std::strtoull(name + std::strlen("incoming_"), nullptr, 0);
      // With >= a file numbered 0, or with no readable number, can still be chosen when nothing
      // higher exists.
      if (number >= bestNumber) {
        bestNumber = number;
        best = path;
      }
    }
  }
  globfree(&g);
  return best;
}

// Only the path is compared, not the time or the number: a file rewritten under the same name is
// not read again, and if the highest-numbered file is removed, the next lower one is loaded.
bool CGeoServerData::ReloadIfNewer(void*& handle, std::string& loadedPath, const char* feed) {
  const std::string latest = FindLatestFile(m_baseDir, feed);
  if (latest.empty()) {
    if (handle == nullptr)
      VELTLOG(WARN) << "GeoServerData: no data file found for " << feed << " under " << m_baseDir;
    return false;
  }
  if (latest == loadedPath) return false;
  void* db = nullptr;
  try {
    // Failure may come as an exception or as null. Both leave handle and loadedPath alone, so the
    // next check tries the same file again.
    db = GeoIP_open(latest.c_str(), 0);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "GeoServerData: failed to load " << latest << " err=" << e.what();
    return false;
  }
  if (db == nullptr) {
    VELTLOG(ERROR) << "GeoServerData: failed to load " << latest;
    return false;
  }
  void* previous = handle;
  handle = db;
  loadedPath = latest;
  // Texts handed out by earlier lookups in this database end here.
  GeoIP_delete(previous);
  VELTLOG(INFO) << "GeoServerData: " << (previous ? "reloaded" : "loaded") << " " << latest
                << " prefixes=" << GeoIP_size(db);
  return true;
}

bool CGeoServerData::ReloadASKeysIfChanged() {
  std::string candidate = m_baseDir + "/ASKEYS.SQT";
  // A fallback is taken only while the candidate so far is not valid, so the base directory wins,
  // then the fallbacks in order. The last one may be missing too, hence the test after the loop.
  for (const char* fallback : kAsKeysFallbacks)
    if (!MiscUtils::ValidFile(candidate)) candidate = fallback;
  if (!MiscUtils::ValidFile(candidate)) {
    if (m_asNames.empty()) VELTLOG(WARN) << "GeoServerData: ASKEYS.SQT not found, ASN name lookups will be limited";
    return false;
  }
  struct stat st {};
  if (stat(candidate.c_str(), &st) != 0) return false;
  // Any difference in time counts, so a restored older file is loaded as well.
  if (candidate == m_asKeysPath && st.st_mtime == m_asKeysTime) return false;
  // Filled aside, so an error halfway through the rows drops the partial table and keeps the old
  // one.
  std::unordered_map<int64_t, ASName> names;
  try {
    sqlite3x::sqlite3_connection con;
    OpenRouteDatabase(con, candidate);
    sqlite3x::sqlite3_command cmd(con, "SELECT KEY, USERLABEL, USERDESCRIPTION FROM KEYS");
    sqlite3x::sqlite3_cursor cur = cmd.executecursor();
    while (cur.step()) names[LeadingNumber(cur.getstring(0))] = {cur.getstring(1), cur.getstring(2)};
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "GeoServerData: failed loading " << candidate << " err=" << e.what();
    return false;
  }
  const bool before = !m_asKeysPath.empty();
  m_asNames.swap(names);
  m_asKeysPath = candidate;
  // This time was taken before the read, so a file rewritten meanwhile with a later time is loaded
  // at the next check.
  m_asKeysTime = st.st_mtime;
  VELTLOG(INFO) << "GeoServerData: " << (before ? "reloaded" : "loaded") << " " << m_asNames.size()
                << " ASN names from " << candidate;
  return true;
}

bool CGeoServerData::LookupCountry(const char* addr, bool isV6, const char** code, const char** name) const {
  void* db = isV6 ? m_country6 : m_country4;
  *code = *name = nullptr;
  return db != nullptr && LookupAddress(db, addr, isV6, code, name);
}

// The number points into the prefix database, while the name may point into m_asNames; a reload of
// either part ends its text.
bool CGeoServerData::LookupASN(const char* addr, bool isV6, const char** asn, const char** asName) const {
  void* db = isV6 ? m_asn6 : m_asn4;
  *asn = *asName = nullptr;
  if (db == nullptr || !LookupAddress(db, addr, isV6, asn, asName)) return false;
  if (*asn != nullptr && **asn != '\0')
    if (const ASName* known = FindASName(std::strtoll(*asn, nullptr, 10)); known && !known->description.empty())
      *asName = known->description.c_str();
  return true;
}

const CGeoServerData::ASName* CGeoServerData::FindASName(int64_t asn) const {
  auto it = m_asNames.find(asn);
  return it == m_asNames.end() ? nullptr : &it->second;
}

// Copies the texts, so unlike LookupASN's results they outlive a reload.
bool CGeoServerData::LookupASNName(int64_t asn, std::string& label, std::string& description) const {
  const ASName* known = FindASName(asn);
  if (known == nullptr) return false;
  label = known->label;
  description = known->description;
  return true;
}

unsigned CGeoServerData::CountryPrefixCount() const { return SizeOf(m_country4) + SizeOf(m_country6); }
unsigned CGeoServerData::ASNPrefixCount() const { return SizeOf(m_asn4) + SizeOf(m_asn6); }

}  // namespace veltor::geo
