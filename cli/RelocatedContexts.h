#pragma once
// Where "relocate context" put a context's trees when the operator's new place lies outside the domain's
// computed trees (DomainTrees.h). The context file names that place, but the domain's account writes the
// context file, so a later root command (relocate again, changeuser's hand-over, createramfs) takes the place
// from this record instead: one file per context that only root writes,
//   <prefix>/var/lib/<tree>/relocated/<domain>/<node>/<context directory>
// below the root-owned parent of every domain's data tree. A record lists places as pairs of a data tree and
// a log tree; while a relocation switches from one place to the next it lists both, so that the context file
// names an admitted place at every step.

#include <string>
#include <vector>

namespace veltor::cli {

struct RelocatedPlace {
  std::string data;  // the context's data tree (its //App/DBRoot)
  std::string log;   // its log tree (its //Logging/Logdir)
  bool operator==(const RelocatedPlace&) const = default;
};

struct RelocatedContext {
  std::string node;        // "probe0", "hub0", ...
  std::string contextDir;  // "context0", "context_nf1", ...
  std::vector<RelocatedPlace> places;
};

// "context0" for "default" and "context0", else "context_" + name.
std::string ContextDirName(const std::string& context);
// A context directory name that may become a path element: "context0" or "context_" and one or more letters,
// digits, "_" or "-".
bool IsContextDir(const std::string& name);

// The record file of one context. Throws std::invalid_argument unless the domain, node and context
// directory have their id forms (IsDomainId, IsNodeId, IsContextDir) and tree is a node tree.
std::string RelocatedRecordPath(const std::string& prefix, const std::string& tree, const std::string& domain,
                                const std::string& node, const std::string& contextDir);

// The places recorded for one context; none when it has no record. Throws std::runtime_error naming the
// record when it is there but cannot be trusted (a link, or a component from <prefix>/var/lib/<tree> down
// that is not owned by root (or by the shell's own user when it is not root) or that others may write) or
// when a line is not "data=<path>" or "log=<path>" of an absolute path in pairs.
std::vector<RelocatedPlace> RelocatedPlacesOf(const std::string& prefix, const std::string& tree,
                                              const std::string& domain, const std::string& node,
                                              const std::string& contextDir);

// Every context of the domain that has a record, with its places (throws as RelocatedPlacesOf).
std::vector<RelocatedContext> RelocatedContextsOf(const std::string& prefix, const std::string& tree,
                                                  const std::string& domain);

// Replaces the context's record with `places` (written beside it and renamed over it, so a reader sees the
// old list or the new one); an empty list removes the record. The directories are made 0755 as needed.
// Throws std::runtime_error naming the path that could not be made or written.
void RecordRelocatedPlaces(const std::string& prefix, const std::string& tree, const std::string& domain,
                           const std::string& node, const std::string& contextDir,
                           const std::vector<RelocatedPlace>& places);

}  // namespace veltor::cli
