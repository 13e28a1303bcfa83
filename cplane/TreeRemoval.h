#pragma once
// The removal of a context's trees behind a delete or reset's answer. Removing a large context takes many
// seconds, longer than a caller waits for one answer; so each tree is first moved aside within its own
// directory (a rename on its own file system, at once), where nothing looks for it any more: a new context of
// the same name starts clean at once, and the moved trees are removed afterwards on a thread of their own,
// which holds up no request.

#include <functional>
#include <string>
#include <vector>

namespace veltor::cplane {

// Moves each existing tree to a hidden name beside it (".<name>.removing-<pid>-<n>"), and removes at once a
// tree that cannot be renamed (a mount point); a missing tree is passed over. Returns the action that removes
// what was moved, and what earlier moves in the same directories left behind (an agent that ended before its
// removal was done), on a thread of its own that logs what it could not remove. Throws, naming the tree, when a
// tree can neither be moved nor removed.
std::function<void()> MoveAsideForRemoval(const std::vector<std::string>& trees, const std::string& logPrefix);

// Whether a directory entry's name is one MoveAsideForRemoval gave a tree: "." + name + ".removing-" +
// digits + "-" + digits.
bool IsMovedAsideName(const std::string& name);

// The start-up sweep of an agent: what an agent of this node that ended before its removal was done (killed,
// the machine down) left moved aside, found where MoveAsideForRemoval puts it within the node's own
// directories `nodeDirs` (each one's own entries, and in each of its context directories, "context*", the
// directory's entries and its "config"'s: a reset's moves), removed on a thread of its own that logs each tree.
// Only moved-aside names count, and no link is followed, neither to a directory looked into nor within a
// tree removed (a link is removed, not what it names).
void SweepMovedAside(const std::vector<std::string>& nodeDirs, const std::string& logPrefix);

// Waits for every removal thread of the two above to end, for an agent's end: none may run on while the
// process ends. After a SIGTERM (veltor::utils::proc::StopRequested) each ends at the next entry it comes to
// and leaves the rest to the next start's sweep. Not while removals may still be started.
void WaitForTreeRemovals();

// Ends every removal as a SIGTERM does and waits for them: an agent that hands its node to the next one (an
// HA switch) starts it only once no removal of its own runs on, and that agent's start-up sweep takes what is
// left. Logs how many it ends, behind `logPrefix`. Not while removals may still be started.
void EndTreeRemovals(const std::string& logPrefix);

}  // namespace veltor::cplane
