#include "cplane/geo/GeoFeed.h"

#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "cplane/FeedArchives.h"
#include "cplane/FeedNames.h"

namespace veltor::domain::geo {

const char* const kGeoFeedGuid = "{9971688D-9A5F-45FB-9DA1-29EC1C1D3B80}";

namespace {

namespace fs = std::filesystem;
namespace proc = veltor::utils::proc;

struct Extraction {
  const char* archive;
  const char* member;  // unzip's own pattern, matched against the member names
  const char* published;
};

constexpr Extraction kExtractions[] = {
    {"GeoLite2-ASN-CSV.zip", "*/GeoLite2-ASN-Blocks-IPv4.csv", "GeoLite2-ASN-Blocks-IPv4.csv"},
    {"GeoLite2-Country-CSV.zip", "*/GeoLite2-Country-Blocks-IPv4.csv", "GeoLite2-Country-Blocks-IPv4.csv"},
    {"GeoLite2-Country-CSV.zip", "*/GeoLite2-Country-Locations-en.csv", "GeoLite2-Country-Locations-en.csv"},
    {"GeoLite2-City-CSV.zip", "*/GeoLite2-City-Blocks-IPv4.csv", "GeoLite2-City-Blocks-IPv4.csv"},
    {"GeoLite2-City-CSV.zip", "*/GeoLite2-City-Locations-en.csv", "GeoLite2-City-Locations-en.csv"},
};
constexpr const char* kPrefixPublished = "GeoLite2-Prefix-Blocks-IPv4.csv";

std::string FindUnzip() {
  for (const char* path : {"/bin/unzip", "/usr/bin/unzip", "/usr/local/bin/unzip"})
    if (MiscUtils::ValidFile(path)) return path;
  return "";
}

bool EndsWith(const std::string& name, const std::string& tail) {
  return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

// A directory of this compilation's own inside the share directory: unzip extracts into it, so that no file
// already lying in the share directory can pass for a new member, and every move into place is a rename on
// one file system. Readers take only "incoming_" names, which it never has. Removed on every path.
class CStagingDir {
 public:
  explicit CStagingDir(const std::string& share) {
    std::string pattern = share + "/.geo-compile-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) m_path = pattern;
  }
  ~CStagingDir() {
    std::error_code ec;
    if (!m_path.empty()) fs::remove_all(m_path, ec);
  }
  CStagingDir(const CStagingDir&) = delete;
  CStagingDir& operator=(const CStagingDir&) = delete;
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

class CCompilation {
 public:
  CCompilation(const task_context_t& context, const std::string& share, const std::string& stamp,
               const std::string& staging)
      : m_context(context),
        m_share(share),
        m_stamp(stamp),
        m_staging(staging),
        m_limits(veltor::cplane::ReadFeedArchiveLimits(context.configFile)) {}

  std::string Dated(const std::string& published) const { return "incoming_" + m_stamp + "_" + published; }

  // unzip's member into the staging directory; true when it arrived whole, as a plain file, within what the
  // archive may unpack to (counted over all the members taken from it).
  bool Unzip(const std::string& unzip, const std::string& archive, const std::string& member) {
    struct stat packed {};
    if (stat(archive.c_str(), &packed) != 0 || !S_ISREG(packed.st_mode)) {
      Fail(proc::Basename(archive) + " is not a plain file");
      return false;
    }
    const uint64_t bound = veltor::cplane::UnpackBound(m_limits, static_cast<uint64_t>(packed.st_size));
    uint64_t& unpacked = m_unpacked[archive];
    const uint64_t room = bound > unpacked ? bound - unpacked : 0;
    const std::vector<std::string> args = {unzip, "-qq", "-jo", archive, member, "-d", m_staging};
    VELTLOG(INFO) << m_context.logPrefix << "Geo compile popen: " << Joined(args);
    // A write past the room ends unzip, so a member that unpacks to more never lies on disk whole; one past
    // the room's last byte is caught below.
    const int status = veltor::cplane::RunWithFileLimit(args, m_staging, room + 1);
    const std::string staged = m_staging + "/" + proc::Basename(member);
    struct stat st {};
    const bool there = lstat(staged.c_str(), &st) == 0;
    std::string problem;
    if (there && !S_ISREG(st.st_mode))
      problem = proc::Basename(member) + " of " + proc::Basename(archive) + " is a link or special file, refused";
    else if (there && static_cast<uint64_t>(st.st_size) > room)
      problem = proc::Basename(archive) + " unpacks to more than " + std::to_string(bound) + " bytes (" +
                std::to_string(packed.st_size) + " bytes packed), refused";
    else if (status != 0 || !there)
      problem = proc::Basename(archive) + " gave no " + proc::Basename(member) + " (unzip status " +
                std::to_string(status) + ")";
    if (!problem.empty()) {
      Fail(problem);
      std::remove(staged.c_str());
      return false;
    }
    unpacked += static_cast<uint64_t>(st.st_size);
    return true;
  }

  // Copies `source` into the staging directory under `published`; true when whole.
  bool Stage(const std::string& source, const std::string& published) {
    std::error_code ec;
    fs::copy_file(source, m_staging + "/" + published, fs::copy_options::overwrite_existing, ec);
    if (ec) Fail("cannot copy " + source + ": " + ec.message());
    return !ec;
  }

  // Moves the staged `staged` into place as the dated copy of `published`, then prunes that name.
  void Publish(const std::string& staged, const std::string& published) {
    const std::string target = m_share + "/" + Dated(published);
    if (std::rename((m_staging + "/" + staged).c_str(), target.c_str()) != 0) {
      Fail("cannot move " + published + " into place");
      return;
    }
    DeleteNOldest(m_share, "incoming_\\d+_" + RE2::QuoteMeta(published), 2, m_context);
  }

  void Fail(const std::string& problem) {
    VELTLOG(ERROR) << m_context.logPrefix << "Geo compile failed, older copies kept: " << problem;
    m_failed += (m_failed.empty() ? "" : "; ") + problem;
  }
  const std::string& Failed() const { return m_failed; }

 private:
  static std::string Joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
    return text;
  }

  const task_context_t& m_context;
  std::string m_share, m_stamp, m_staging, m_failed;
  veltor::cplane::FeedArchiveLimits m_limits;
  std::map<std::string, uint64_t> m_unpacked;  // bytes taken from each archive so far
};

}  // namespace

std::string PluginShareDir(const task_context_t& context) {
  return veltor::utils::config::GetString(context.configFile, "//Node/DataDir") + "/plugins";
}

std::string CompileFeed(const std::string& feedId, const std::string& workDir, const task_context_t& context) {
  const std::string stamp = std::to_string(static_cast<long long>(std::time(nullptr)));
  const std::string share = PluginShareDir(context);
  const std::string upper = veltor::cplane::UpperCase(feedId);
  VELTLOG(INFO) << context.logPrefix << "Compiling new feed in dir : " << workDir << " feed_id " << upper;
  if (upper != kGeoFeedGuid) {
    VELTLOG(ERROR) << context.logPrefix << "Compile : Unknown GUID not supported " << upper;
    return "unknown feed " + upper;
  }
  const std::string unzip = FindUnzip();
  if (unzip.empty()) {
    VELTLOG(ERROR) << context.logPrefix
                   << "Geo:notify_feed unzip command not found. yum install unzip or apt install unzip to fix this error";
    return "unzip not found";
  }
  const CStagingDir staging(share);
  if (staging.path().empty()) {
    VELTLOG(ERROR) << context.logPrefix << "Geo compile cannot make a staging directory in " << share;
    return "cannot make a staging directory in " + share;
  }
  CCompilation run(context, share, stamp, staging.path());
  const std::string source = workDir + "/0/";
  for (const Extraction& e : kExtractions) {
    if (!run.Unzip(unzip, source + e.archive, e.member)) continue;
    if (std::string(e.published) == "GeoLite2-ASN-Blocks-IPv4.csv") {
      VELTLOG(INFO) << context.logPrefix << "Geo compile copying : " << run.Dated(e.published) << " to "
                    << run.Dated(kPrefixPublished);
      if (run.Stage(staging.path() + "/" + e.published, kPrefixPublished)) run.Publish(kPrefixPublished, kPrefixPublished);
    }
    run.Publish(e.published, e.published);
  }
  std::vector<std::string> extras;
  std::error_code ec;
  for (fs::directory_iterator it(workDir + "/0", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A link could name any file of the node; only plain files that arrived with the feed are copied.
    if (it->is_regular_file() && !it->is_symlink() && (EndsWith(name, ".txt") || EndsWith(name, ".sqlite3")))
      extras.push_back(name);
  }
  std::sort(extras.begin(), extras.end());
  for (const std::string& name : extras) {
    if (!run.Stage(source + name, name)) continue;
    VELTLOG(INFO) << context.logPrefix << "Geo compile copied as-is: " << name;
    run.Publish(name, name);
  }
  return run.Failed();
}

}  // namespace veltor::domain::geo
