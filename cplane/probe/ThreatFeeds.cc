#include "cplane/probe/ThreatFeeds.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/Platform.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "cplane/FeedArchives.h"
#include "cplane/FeedNames.h"

namespace veltor::domain::probe {
namespace {

namespace proc = veltor::utils::proc;

std::string PluginDir(const task_context_t& context) {
  return veltor::utils::config::GetString(context.configFile, "//Node/DataDir") + "/plugins";
}

const char* MarkerFile(const std::string& upperGuid) {
  if (upperGuid == kBlacklistFeedGuid) return "Roguelist.xml";
  if (upperGuid == kUrlFilterFeedGuid) return "Urlfilter.xml";
  return nullptr;
}

std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

// One compiled kind of a feed: the tool's own output name and the name it takes once the tool succeeded.
struct CompiledFile {
  std::string kind;  // such as "AllRogueList"
  std::string partial, final;
};

CompiledFile Compiled(const std::string& plugins, const std::string& stamp, const std::string& kind) {
  // The partial name must match no pruning pattern and no plug-in's "incoming_" file pattern.
  return {kind, proc::MkPath({plugins, "compiling_" + stamp + "_" + kind + ".tch"}),
          proc::MkPath({plugins, "incoming_" + stamp + "_" + kind + ".tch"})};
}

// Runs one tool; on success moves its output into place and prunes its kind. Appends a failure to `failed`.
void RunCompiler(const std::vector<std::string>& args, const std::string& workDir, const CompiledFile& out,
                 const char* logTitle, const task_context_t& context, std::string& failed) {
  VELTLOG(INFO) << context.logPrefix << logTitle << Joined(args);
  std::string output;
  const int status = workDir.empty() ? proc::RunPopen2(args, output) : proc::RunPopen2(args, output, workDir);
  std::string problem;
  if (status != 0) {
    VELTLOG(ERROR) << context.logPrefix << "Error RunPopen: " << output;
    problem = proc::Basename(args.front()) + " ended with status " + std::to_string(status);
  } else if (!MiscUtils::ValidFile(out.partial)) {
    problem = proc::Basename(args.front()) + " left no output " + out.partial;
  } else if (std::rename(out.partial.c_str(), out.final.c_str()) != 0) {
    problem = "cannot move " + out.partial + " into place";
  }
  if (!problem.empty()) {
    std::remove(out.partial.c_str());
    VELTLOG(ERROR) << context.logPrefix << "Feed compile failed, older databases kept: " << problem;
    failed += (failed.empty() ? "" : "; ") + problem;
    return;
  }
  DeleteNOldest(proc::Dirname(out.final), "incoming_\\d+_" + out.kind + ".tch", 2, context);
}

}  // namespace

bool IsFeedSupported(const std::string& guid, const task_context_t& context) {
  const std::string plugins = PluginDir(context);
  const std::string upper = veltor::cplane::UpperCase(guid);
  const char* marker = MarkerFile(upper);
  if (marker == nullptr) {
    VELTLOG(WARN) << context.logPrefix << "Feed with guid  " << upper << " is not supported by plugins on this node. ";
    return false;
  }
  if (MiscUtils::ValidFile(proc::MkPath({plugins, marker}))) {
    VELTLOG(INFO) << context.logPrefix << "Feed with guid  " << upper << " is supported by checking   " << marker;
    return true;
  }
  VELTLOG(WARN) << context.logPrefix << "Feed with guid  " << upper << " is not supported by checking " << marker;
  return false;
}

std::string CompileFeed(const std::string& guid, const std::string& feedDir, const task_context_t& context) {
  // Refreshes may run on threads of their own: two compiles in one second would write one output name, and
  // a prune could meet another compile's rename.
  static std::mutex compiling;
  static long long lastStamp = 0;
  std::lock_guard lock(compiling);
  // Each compile a stamp of its own, above the one before: a refresh right after another in the same second
  // would otherwise write the same names, and the databases kept as the two newest would be one.
  lastStamp = std::max(static_cast<long long>(std::time(nullptr)), lastStamp + 1);
  const std::string stamp = std::to_string(lastStamp);
  const std::string plugins = PluginDir(context);
  const std::string upper = veltor::cplane::UpperCase(guid);
  VELTLOG(INFO) << context.logPrefix << "Compiling new feed in dir : " << feedDir << " feed_id " << upper;
  std::string failed;
  if (upper == kBlacklistFeedGuid) {
    const CompiledFile all = Compiled(plugins, stamp, "AllRogueList");
    const CompiledFile longTail = Compiled(plugins, stamp, "RogueListLongTail");
    RunCompiler({plugins + "/mkfeeddb", feedDir, all.partial}, "", all, "Roguelist compile popen: ", context, failed);
    RunCompiler({plugins + "/mklongtaildb", feedDir, longTail.partial}, "", longTail, "Roguelist compile popen: ",
                context, failed);
  } else if (upper == kUrlFilterFeedGuid) {
    const std::string archive = feedDir + "/0/shallalist.tar.gz";
    const std::vector<std::string> unpack = {"tar", "-xzf", archive, "-C", feedDir, "--no-same-owner"};
    // Read through before anything is unpacked: a link member would let the tool compile any file of the
    // node, and a small archive may unpack to any size.
    const std::string refused =
        veltor::cplane::CheckTarGz(archive, veltor::cplane::ReadFeedArchiveLimits(context.configFile));
    std::string output;
    int status = 0;
    if (refused.empty()) {
      VELTLOG(INFO) << context.logPrefix << "Urlfilter  compile popen: " << Joined(unpack);
      status = proc::RunPopen2(unpack, output);
    }
    if (!refused.empty()) {
      VELTLOG(ERROR) << context.logPrefix << "Urlfilter archive refused, older databases kept: "
                     << proc::Basename(archive) << ": " << refused;
      failed = proc::Basename(archive) + " refused: " + refused;
    } else if (status != 0) {
      VELTLOG(ERROR) << context.logPrefix << "Error RunPopen: " << output;
      failed = "tar ended with status " + std::to_string(status) + ": " + output;
    } else {
      // The tool and its output are taken from the plug-in directory, the tool's own working directory.
      const CompiledFile db = Compiled(plugins, stamp, "DemoURLFilterDB");
      RunCompiler({"./mkurlfdb", feedDir, proc::Basename(db.partial)}, plugins, db, "Urlfilter  compile popen: ",
                  context, failed);
    }
  } else {
    VELTLOG(ERROR) << context.logPrefix << "Compile : Unknown GUID not supported " << upper;
    failed = "unknown feed " + upper;
  }
  return failed;
}

}  // namespace veltor::domain::probe
