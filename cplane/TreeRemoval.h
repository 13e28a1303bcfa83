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
// removal was done), on a detached thread that logs what it could not remove. Throws, naming the tree, when a
// tree can neither be moved nor removed.
std::function<void()> MoveAsideForRemoval(const std::vector<std::string>& trees, const std::string& logPrefix);

// Whether a directory entry's name is one MoveAsideForRemoval gave a tree.
bool IsMovedAsideName(const std::string& name);

}  // namespace veltor::cplane
