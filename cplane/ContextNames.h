#pragma once
// The one rule for context names, kept alike by every agent: a name becomes a directory name
// ("context_<name>") on each node, so it must be one path component that every node writes the same way.

#include <string_view>

namespace veltor::cplane {

// "", "default" and "context0" name the default context.
bool IsDefaultContextName(std::string_view name);
// The default context's names, or one or more ASCII letters, digits, "-" and "_".
bool IsValidContextName(std::string_view name);

}  // namespace veltor::cplane
