// The domain's threat-feed registry: one directory per feed under the store, which nodes want it, and its
// files served to the nodes that download them.

#include <re2/re2.h>

#include <cstdio>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "cplane/FeedNames.h"
#include "cplane/SandboxFiles.h"
#include "cplane/config/ConfigHandlers.h"
#include "idl/PBufUtils.h"

namespace veltor::domain::config {
namespace {

namespace proc = veltor::utils::proc;

// The text is for a person who looks at the file. RemoveFeed counts the markers by their file
// names and does not read them.
constexpr const char* kUsedByText = "we're using this feed";

// Used both to create feed directories and to serve downloads, so the two stay on the same
// directory.
std::string FeedsRoot(const task_context_t& context) {
  const std::string rootDir = veltor::utils::config::GetString(context.configFile, "/ZYDASurgeConfig/ConfigDB/RootDir");
  return proc::MkPath({rootDir, "domain0", "allcontexts", "feeds"});
}

// Calls `fn` for each node id of the feed made of letters, digits and "_" only; logs and skips the others.
template <typename Fn>
void ForEachValidNode(const VRP::NodeConfigRequest_IntelFeed& feed, const task_context_t& context, Fn fn) {
  // Compiled once and then shared by later calls. FullMatch needs the whole id to fit: "probe1"
  // passes, "probe-1" does not, and no "/" can get into a file name built from the id.
  static const RE2 kNodeId("\\w+");
  for (const std::string& id : feed.user_nodes()) {
    if (RE2::FullMatch(id, kNodeId))
      fn(id);
    else
      VELTLOG(ERROR) << context.logPrefix << "Invalid userid - only alphanumeric allowed " << id;
  }
}

// Names NODE_CONFIG_REQUEST as the command answered, so add, remove and the empty request are
// acknowledged alike.
VRP::Message Reply(const char* text) {
  VRP::Message reply;
  CPBufUtils::MkOKResponse(reply, VRP::Message_Command_NODE_CONFIG_REQUEST, text);
  return reply;
}

// Marks the feed as used by the given nodes, then puts its rules in place. An invalid node id is
// skipped and does not fail the request.
VRP::Message AddFeed(const VRP::NodeConfigRequest_IntelFeed& feed, const task_context_t& context) {
  const std::string dir = FeedDirectory(feed.feed_id(), context);
  ForEachValidNode(feed, context, [&](const std::string& id) {
    // One file per node: adding the same node twice writes the same marker again, so it counts
    // once.
    MiscUtils::String2File(kUsedByText, (dir + "/usedby." + id).c_str());
  });
  VELTLOG(INFO) << context.logPrefix << "Added feed to " << dir;
  const std::string rules = dir + "/rules.xml";
  const std::string backup = dir + "/_rules.xml_backup";
  // With a backup at hand the rules in the request are ignored and the kept ones come back.
  // Without one, a restore request goes on as a plain add.
  if (feed.restore_mode() && MiscUtils::ValidFile(backup)) {
    // The rename uses up the backup, so a second restore has nothing to bring back.
    if (std::rename(backup.c_str(), rules.c_str()) != 0)
      throw std::runtime_error("Unable to restore feed rules " + backup);
    return Reply("Restored feed");
  }
  MiscUtils::String2File(feed.rules(), rules.c_str());
  return Reply("Added feed");
}

// Takes the given nodes off the feed; the rules go away when no marker is left. The feed's
// directory itself stays.
VRP::Message RemoveFeed(const VRP::NodeConfigRequest_IntelFeed& feed, const task_context_t& context) {
  const std::string dir = FeedDirectory(feed.feed_id(), context);
  ForEachValidNode(feed, context, [&](const std::string& id) {
    // The result is not looked at: a node that had no marker is as good as removed.
    std::remove((dir + "/usedby." + id).c_str());
    VELTLOG(INFO) << context.logPrefix << "RemoveFeed: removed user " << id;
  });
  // Counted after the removals, so the request's own nodes no longer hold the feed. With probe0
  // and probe1 marked, removing probe0 leaves 1 and the rules stay.
  int users = 0;
  proc::L_files_in_directory(dir, "usedby", 1, [&](const std::string&) {
    ++users;
    return true;
  });
  if (users > 0) {
    VELTLOG(INFO) << context.logPrefix
                  << "Not removing feed - there are still nodes which want the feed count = " << users;
    return Reply("Not removing feed, used by other probes");
  }
  VELTLOG(INFO) << context.logPrefix << "Removing feed because there are no nodes left which requested ";
  const std::string rules = dir + "/rules.xml";
  // The same flag that makes AddFeed bring a backup back makes this keep one. The rename replaces
  // an older backup.
  if (feed.restore_mode()) {
    const std::string backup = dir + "/_rules.xml_backup";
    std::rename(rules.c_str(), backup.c_str());
    VELTLOG(INFO) << context.logPrefix << "Backed up feed to " << backup;
    return Reply("Backed up feed");
  }
  std::remove(rules.c_str());
  VELTLOG(INFO) << context.logPrefix << "Removed " << rules;
  return Reply("Removed feed");
}

}  // namespace

// Gives the feed's directory and makes it when needed. Other spellings of a GUID, in braces or in
// lower case, lead to the same directory.
std::string FeedDirectory(const std::string& feedId, const task_context_t& context) {
  // The nodes download a feed's files by its GUID: an id without one would name a directory every such feed
  // shares, each overwriting the rules of the others.
  const std::string guid = veltor::cplane::FeedGuid(feedId);
  if (guid.empty()) throw std::invalid_argument("Feed id '" + feedId + "' holds no GUID");
  const std::string feeds = FeedsRoot(context);
  const std::string dir = feeds + "/feed-" + guid;
  // The feeds root is made with its missing parents, then the feed's own directory inside it.
  if (!MiscUtils::EnsureDirExists_P(feeds) || !MiscUtils::EnsureDirExists(dir))
    throw std::runtime_error("Unable to create directory " + dir);
  return dir;
}

// A request with neither part is answered OK and changes nothing.
VRP::Message NodeConfig(const VRP::Message& request, const task_context_t& context) {
  const VRP::NodeConfigRequest& req = request.node_config_request();
  if (req.has_add_feed()) return AddFeed(req.add_feed(), context);
  if (req.has_remove_feed()) return RemoveFeed(req.remove_feed(), context);
  return Reply("Nothing to do ");
}

// Serves one chunk of a feed file per request. The caller asks again with the offset the reply
// gives until the end is reported.
VRP::Message FileDownloadRequest(const VRP::Message& request, const task_context_t& context) {
  const VRP::FileRequest& req = request.file_request();
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_FILE_RESPONSE);
  const std::string feeds = FeedsRoot(context);
  // Brings the name to the form the directories have on disk, so "feed-{0a1b...}/rules.xml" finds
  // "feed-0A1B.../rules.xml".
  const std::string cleaned = veltor::cplane::WithFeedGuidUpper(veltor::cplane::WithoutBraces(req.file_name()));
  VELTLOG(INFO) << context.logPrefix << "File Download Request cleaned URI=" << cleaned
                << " orig URI=" << req.file_name();
  VRP::FileResponse* out = reply.mutable_file_response();
  // Reads from `offset` and keeps the path within the feeds directory. A name that leads outside
  // ends in an error reply.
  veltor::cplane::ReadSandboxedChunk(feeds, cleaned, req.offset(), false, *out, "feeds directory");
  // The name goes back as it was asked for, not as cleaned, so the caller can match the reply to
  // its request.
  out->set_file_name(req.file_name());
  return reply;
}

}  // namespace veltor::domain::config
