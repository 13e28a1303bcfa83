#pragma once
// The Geo feed: the GeoLite2 CSV archives (and extra ".txt" and ".sqlite3" files) that a refresh downloads
// from config0, compiled into dated copies in the node's plug-in directory, where the geo server and the
// other readers take the newest copy of each. Compilation only extracts, copies, renames and prunes; it
// never reads the CSV contents.

#include <string>

#include "cplane/DomainDownload.h"
#include "cplane/TaskContext.h"

namespace veltor::domain::geo {

extern const char* const kGeoFeedGuid;  // "{9971688D-9A5F-45FB-9DA1-29EC1C1D3B80}"

// "//Node/DataDir" of the agent's configuration + "/plugins" (the key is required).
std::string PluginShareDir(const task_context_t& context);

// Compiles the feed found in workDir + "/0" into the share directory. Every file is written under a
// temporary name and renamed into place whole; a published name is pruned to its two newest copies only
// after a new copy arrived, so a failed step keeps the last good data. Returns "" on success, otherwise
// what failed ("; " between items), each also logged. Throws the configuration reader's errors.
std::string CompileFeed(const std::string& feedId, const std::string& workDir, const task_context_t& context);

using veltor::cplane::DeleteNOldest;

}  // namespace veltor::domain::geo
