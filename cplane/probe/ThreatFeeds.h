#pragma once
// The threat feeds a probe's plug-ins consume: whether a feed is used on this node, its compilation into
// the database files of the plug-in directory ({//Node/DataDir}/plugins) by the feed tools found there, and
// the pruning that keeps the two newest files of each compiled kind.

#include <string>

#include "cplane/DomainDownload.h"
#include "cplane/TaskContext.h"

namespace veltor::domain::probe {

// The blacklist and URL-filter feeds, by GUID in upper case with braces.
inline constexpr const char* kBlacklistFeedGuid = "{2F3CCCA3-38D4-4773-97AB-3ED732F82533}";
inline constexpr const char* kUrlFilterFeedGuid = "{8F2D0AAB-2015-4BBE-9F1A-B76B1D324F17}";

// Whether `guid` (any letter case) names a known feed whose marker file ("Roguelist.xml" or
// "Urlfilter.xml") is in the plug-in directory. Throws the configuration reader's error when the agent's
// configuration has no //Node/DataDir.
bool IsFeedSupported(const std::string& guid, const task_context_t& context);

// Compiles the feed unpacked in `feedDir` into the plug-in directory. Each tool writes under a name of its
// own that is renamed to incoming_<seconds>_<kind>.tch only after it ended with status 0, and only then are
// that kind's older files pruned to two, so a failed compile leaves the last good database in place.
// Returns "" when every step succeeded, otherwise what failed (each failure also logged at ERROR). Compiles
// run one at a time, agent-wide.
std::string CompileFeed(const std::string& guid, const std::string& feedDir, const task_context_t& context);

using veltor::cplane::DeleteNOldest;

}  // namespace veltor::domain::probe
