#pragma once
// The certificate listings both shells print: a node certificate's row (list hubs, list probes), the
// authorization question hub0 answers from the domain's allowed clients, and the domain certificates of a
// configuration root with the node certificates and contexts beside them (list domains).

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/ShellFramework.h"

typedef struct _zconfig_t zconfig_t;

namespace veltor::cli {

// A CZMQ certificate file's public part: loaded when it parses and holds a 40-character public key. A
// missing metadata entry is null, an empty one "".
class CertFile {
 public:
  enum class From { kPath, kText };
  // `source` is the file's path, read as it stands, or with kText the file's text itself.
  explicit CertFile(const std::string& source, From from = From::kPath);
  ~CertFile();
  CertFile(const CertFile&) = delete;
  CertFile& operator=(const CertFile&) = delete;
  bool Loaded() const { return m_root != nullptr; }
  const char* Meta(const char* key) const;
  std::string MetaText(const char* key) const;
  // The Z85 text.
  const std::string& PublicKey() const { return m_publicKey; }

 private:
  zconfig_t* m_root = nullptr;
  std::string m_publicKey;
};

// The text of the certificate file `path` of a tree the domain's account writes, read once through a
// descriptor that follows no link at its name and does not wait, only when it is a regular file of `owner`
// (when given) no larger than a certificate; empty with `why` set otherwise.
std::string ReadAccountCert(const std::string& path, const std::optional<uid_t>& owner, std::string& why);

struct NodeCertRow {
  std::string id;
  std::string description;
  std::string publicKey;
};

// Where a shell reads a domain's node certificates. As root, the configuration directory of the domain in
// `tree` of the installation (DomainTreesOf; the domain must be an id) and, when that directory has an
// account, that owner, whose regular files alone are read; otherwise <prefix>/etc/<tree>/<domain> and any
// owner.
struct CertDirectory {
  std::string path;
  std::optional<uid_t> owner;
};
CertDirectory NodeCertDirectory(const Cmd_State* state, const char* tree, const std::string& domain);

// Calls `row` with the row of every node certificate directly in `dir` whose name `pattern` takes, in listing
// order. The directory is opened without following a link (as root even at its own name), and each
// certificate is read once, through a descriptor that follows no link and does not wait, only when it is a
// regular file of `dir.owner` (when given): anything else gets a note naming the file ("   ! not a
// certificate, skipped: <path> (<why>)") and nothing of it is printed. A certificate that does not load
// gets "Error : Invalid <kind>  certificate file <path>", one without node-id or node-description its error
// line: a row without its id would also give the feed commands a user node without a name.
void EachNodeCert(const CertDirectory& dir, const char* pattern, const char* kind,
                  const std::function<void(const NodeCertRow&)>& row);

// Asks hub0 over the session socket whether the key is among the domain's allowed clients (`question`:
// "checkhubauth" or "checkprobeauth") and ends the row with the first answer of the node-configuration
// reply, or "ERROR" for any other reply. An exchange that fails ends the row with its text ("Timeout") and
// then reconnects the session.
void PrintAuthorization(Cmd_State* state, const char* question, const std::string& publicKey);

// The row of every node certificate of `dir` whose name `pattern` takes (EachNodeCert), with hub0's answer on
// its authorization (PrintAuthorization with `question`), the id in a field of `idWidth`; a certificate
// EachNodeCert skips gets its line instead. `listed` gets the ids of the rows, in order.
void ListAuthorizedCerts(Cmd_State* state, const CertDirectory& dir, const char* pattern, const char* kind,
                         size_t idWidth, const char* question, std::vector<std::string>* listed = nullptr);

// What list domains counts and prints in one shell.
struct DomainListing {
  const char* title;        // the line after the empty one
  const char* header;
  size_t rule;              // dashes under the header
  const char* nodePattern;  // the node certificates counted beside each domain certificate
  const char* contextFile;  // the context configuration files counted
};

// The title, header and rule, then every domain certificate within three levels of `configRoot`, each with
// its counts (every match within three levels of its directory), key, endpoints and whole text. The walk
// follows no link below `configRoot` (nor `configRoot` itself as root), and each certificate is read once,
// through a descriptor, and printed from that read. A matching file that is no regular file, is not
// `owner`'s (when given) or does not load as a certificate gets a note and the listing goes on.
void ListDomainCerts(const std::string& configRoot, const DomainListing& how, const std::optional<uid_t>& owner);

// list domains of either shell: the domain certificates of the connected domain's configuration tree. As
// root that tree is the domain's own in `tree` of the installation (DomainTreesOf) and a certificate must
// be its account's file; otherwise the tree `domainFile`, the connected domain's file, names. False, with
// the line that asks for a connect, when there is none.
bool ListConnectedDomains(const Cmd_State* state, const std::string& domainFile, const char* tree,
                          const DomainListing& how);

}  // namespace veltor::cli
