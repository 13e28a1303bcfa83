#pragma once
// Fetching files that another node of the domain serves (FILE_REQUEST, chunk by chunk) through a local
// request endpoint, into a directory of the caller's own. Every agent that refreshes data from the
// configuration node downloads through here.

#include <string>
#include <vector>

#include "cplane/SandboxFiles.h"
#include "cplane/TaskContext.h"

namespace veltor::cplane {

// A new directory only the agent's user can enter (mode 0700), made under the system's temporary directory
// with a name nobody can know in advance, so that no other local user can put a file, link or directory
// where a download lands. It is removed with everything in it when the object goes, on every path.
class CPrivateDownloadDir {
 public:
  // `tag` begins the directory's name (for an operator reading /tmp). Throws std::runtime_error with the
  // system's text when the directory cannot be made.
  explicit CPrivateDownloadDir(const std::string& tag);
  ~CPrivateDownloadDir();
  CPrivateDownloadDir(const CPrivateDownloadDir&) = delete;
  CPrivateDownloadDir& operator=(const CPrivateDownloadDir&) = delete;

  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// Whether `name` is a relative path of one or more components, none of them empty or "..".
bool IsPlainRelativeName(const std::string& name);

struct DownloadFailure {
  std::string name;    // as the caller gave it
  std::string reason;  // what went wrong, for the caller's answer
};

// Fetches each of `names` from `remoteNode` (envelope field 200) with FILE_REQUESTs sent to the local
// request endpoint `requester`, and stores it at targetDir + "/" + the name without braces (WithoutBraces),
// making the directories on the way. A name that is not plain and relative once the braces are dropped is
// refused (an ERROR line naming it) and nothing is fetched for it. Each chunk is waited for at most 5
// seconds; after a wait that ends unanswered the node is taken for unreachable, so the names left are not
// tried. Returns the names that did not arrive whole, in request order (empty when all did); what did
// arrive of them stays in place. Blocks the calling thread; opens a ZeroMQ context and sockets of its own.
std::vector<DownloadFailure> DownloadFiles(const std::string& requester, const std::string& remoteNode,
                                           const std::vector<std::string>& names, const std::string& targetDir);

// "name (reason), name (reason)", for an error answer.
std::string DescribeFailures(const std::vector<DownloadFailure>& failures);

// After a refresh: removes all but the `keep` byte-wise greatest of the regular files (and links) directly in
// `dir` whose names contain a match of the RE2 `pattern`, each with an INFO line. Downloaded data files carry
// their time in their names, so the greatest are the newest.
void DeleteNOldest(const std::string& dir, const std::string& pattern, int keep, const task_context_t& context);

}  // namespace veltor::cplane
