#include "cli/CertListing.h"

#include <czmq.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>

#include "cli/DomainLaunch.h"
#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/Platform.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "idl/VrpFraming.h"

namespace veltor::cli {

namespace proc = veltor::utils::proc;
using veltor::platform::UniqueFd;

CertFile::CertFile(const std::string& source, From from) {
  std::string text;
  if (from == From::kText) {
    text = source;
  } else {
    try {
      text = MiscUtils::File2String(source.c_str());
    } catch (const std::exception&) {
      return;
    }
  }
  // Parsed from the text, not with zcert_load: CZMQ's file reader leaks what it took for a file that is no
  // certificate.
  m_root = zconfig_str_load(text.c_str());
  const char* key = m_root ? zconfig_get(m_root, "curve/public-key", nullptr) : nullptr;
  if (key && std::strlen(key) == 40) m_publicKey = key;
  else if (m_root) zconfig_destroy(&m_root);
}

CertFile::~CertFile() {
  if (m_root) zconfig_destroy(&m_root);
}

const char* CertFile::Meta(const char* key) const {
  return m_root ? zconfig_get(m_root, (std::string("metadata/") + key).c_str(), nullptr) : nullptr;
}

std::string CertFile::MetaText(const char* key) const {
  const char* value = Meta(key);
  return value ? value : "";
}


void PrintAuthorization(Cmd_State* state, const char* question, const std::string& publicKey) {
  VRP::Message request;
  request.set_command(VRP::Message_Command_NODE_CONFIG_REQUEST);
  request.set_destination_node("hub0");
  VRP::NameValue* pair = request.mutable_node_config_request()->add_get_params();
  pair->set_name(question);
  pair->set_value(publicKey);
  std::string answer = "ERROR";
  bool failed = false;
  try {
    const VRP::Message reply = Exchange(state, request, state->timeout);
    if (reply.command() == VRP::Message_Command_NODE_CONFIG_RESPONSE &&
        reply.node_config_response().param_values_size() > 0)
      answer = reply.node_config_response().param_values(0).value();
  } catch (const std::exception& e) {
    answer = e.what();
    failed = true;
  }
  std::cout << answer << std::endl;
  if (failed) state->Reconnect();
}

namespace {

using veltor::platform::Directory;

// Calls `found` with the directory and the name of every regular file whose name `re` takes within `depth`
// levels below `dir` (shown as `path`). Each directory is opened from its parent's descriptor without
// following a link, and a link is never reported: the walk stays in the tree it was given, whatever the
// owner of that tree renames meanwhile.
void WalkFiles(Directory& dir, const std::string& path, const RE2& re, int depth,
               const std::function<void(Directory&, const std::string&, const std::string&)>& found) {
  std::vector<Directory::Entry> entries;
  if (!dir.List(entries)) return;
  for (const Directory::Entry& e : entries) {
    const std::string at = proc::MkPath({path, e.name});
    if (e.type == Directory::kFile && RE2::PartialMatch(e.name, re)) {
      found(dir, e.name, at);
    } else if (e.type == Directory::kDir && depth > 0) {
      Directory below(dir.fd(), e.name);
      if (below.valid()) WalkFiles(below, at, re, depth - 1, found);
    }
  }
}

int CountFiles(Directory& dir, const char* pattern) {
  const RE2 re(pattern);
  int count = 0;
  WalkFiles(dir, "", re, 3, [&](Directory&, const std::string&, const std::string&) { ++count; });
  return count;
}

// A certificate is a few hundred bytes: a file much larger is none, and is not taken into memory.
constexpr off_t kMaxCertBytes = 1 << 20;

// The certificate behind `fd` (opened without following a link and without waiting), when it is a regular
// file of `owner` (any owner when none) no larger than a certificate may be; empty with `why` set otherwise.
std::string ReadCertFrom(const UniqueFd& fd, const std::optional<uid_t>& owner, std::string& why) {
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    why = errno == ELOOP ? "a symbolic link" : CPrintErrno(errno).text();
    return "";
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return "";
  }
  if (owner && st.st_uid != *owner) {
    why = "not the domain account's file";
    return "";
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = CPrintErrno(errno).text();
      return "";
    }
    text.append(buf, static_cast<size_t>(n));
    if (static_cast<off_t>(text.size()) > kMaxCertBytes) {
      why = "larger than a certificate";
      return "";
    }
  }
  return text;
}

// The file `name` of `dir`, read once as ReadCertFrom reads it.
std::string ReadCertText(const Directory& dir, const std::string& name, const std::optional<uid_t>& owner,
                         std::string& why) {
  const UniqueFd fd(openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return ReadCertFrom(fd, owner, why);
}

}  // namespace

std::string ReadAccountCert(const std::string& path, const std::optional<uid_t>& owner, std::string& why) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return ReadCertFrom(fd, owner, why);
}

CertDirectory NodeCertDirectory(const Cmd_State* state, const char* tree, const std::string& domain) {
  if (geteuid() != 0) return {proc::MkPath({state->prefix, std::string("etc/") + tree, domain}), std::nullopt};
  const DomainTrees trees = DomainTreesOf(state->prefix, tree, domain);
  struct stat st {};
  // A domain not laid out here has no certificates to list.
  if (lstat(trees.config.c_str(), &st) != 0) return {trees.config, std::nullopt};
  const DomainRunAs runAs = DomainRunAsOf(trees);
  return {trees.config, runAs.account ? std::optional<uid_t>(runAs.identity.uid) : std::nullopt};
}

void EachNodeCert(const CertDirectory& dir, const char* pattern, const char* kind,
                  const std::function<void(const NodeCertRow&)>& row) {
  // Root's own record of the tree is opened as it stands; a caller's own tree may be reached through a link.
  Directory top(AT_FDCWD, dir.path, geteuid() != 0);
  std::vector<Directory::Entry> entries;
  if (!top.valid() || !top.List(entries)) return;
  const RE2 re(pattern);
  for (const Directory::Entry& e : entries) {
    if (e.type == Directory::kDir || !RE2::PartialMatch(e.name, re)) continue;
    const std::string path = proc::MkPath({dir.path, e.name});
    std::string why;
    const std::string text = ReadCertText(top, e.name, dir.owner, why);
    if (!why.empty()) {
      std::cout << std::flush;
      std::cerr << "   ! not a certificate, skipped: " << path << " (" << why << ")" << std::endl;
      continue;
    }
    const CertFile cert(text, CertFile::From::kText);
    if (!cert.Loaded()) {
      std::cout << std::flush;
      std::cerr << "Error : Invalid " << kind << "  certificate file " << path << std::endl;
      continue;
    }
    const char* id = cert.Meta("node-id");
    const char* description = cert.Meta("node-description");
    if (!id || !description) {
      std::cout << std::flush;
      std::cerr << "Error : " << kind << " certificate file " << path << " lacks "
                << (id ? "node-description" : "node-id") << ", skipped" << std::endl;
      continue;
    }
    row({id, description, cert.PublicKey()});
  }
}

void ListAuthorizedCerts(Cmd_State* state, const CertDirectory& dir, const char* pattern, const char* kind,
                         size_t idWidth, const char* question, std::vector<std::string>* listed) {
  EachNodeCert(dir, pattern, kind, [&](const NodeCertRow& row) {
    if (listed) listed->push_back(row.id);
    std::cout << Pad(row.id, idWidth) << Pad(row.description, 32) << Pad(row.publicKey, 44) << "checking.."
              << std::flush;
    PrintAuthorization(state, question, row.publicKey);
  });
}

void ListDomainCerts(const std::string& configRoot, const DomainListing& how, const std::optional<uid_t>& owner) {
  std::cout << std::endl << how.title << std::endl << how.header << std::endl << std::string(how.rule, '-') << std::endl;
  // Root's own record of the tree is opened as it stands; a caller's own tree may be reached through a link.
  Directory top(AT_FDCWD, configRoot, geteuid() != 0);
  const RE2 certs(R"(domain\w+.cert$)");
  if (top.valid())
    WalkFiles(top, configRoot, certs, 3, [&](Directory& dir, const std::string& name, const std::string& path) {
      std::string why;
      const std::string text = ReadCertText(dir, name, owner, why);
      const CertFile cert(text, CertFile::From::kText);
      if (!why.empty() || !cert.Loaded()) {
        std::cout << std::flush;
        std::cerr << "   ! not a certificate, skipped: " << path << (why.empty() ? "" : " (" + why + ")") << std::endl;
        return;
      }
      const int nodes = CountFiles(dir, how.nodePattern), contexts = CountFiles(dir, how.contextFile);
      std::cout << Pad(cert.MetaText("domain-id"), 20) << Pad(cert.MetaText("domain-description"), 32)
                << Pad(std::to_string(nodes), 8) << Pad(std::to_string(contexts), 10)
                << Pad(cert.PublicKey(), 44) << std::endl;
      std::cout << "Front end socket    " << cert.MetaText("domain-frontend") << std::endl;
      std::cout << "Back end socket     " << cert.MetaText("domain-backend") << std::endl;
      std::cout << std::endl << "Printing Full domain certificate file  " << std::endl << path << std::endl
                << std::string(61, '-') << std::endl;
      std::cout << text << std::endl;
    });
  std::cout << std::endl;
}

bool ListConnectedDomains(const Cmd_State* state, const std::string& domainFile, const char* tree,
                          const DomainListing& how) {
  if (domainFile.empty() || (geteuid() == 0 && state->domain.empty())) {
    std::cerr << "Error : You must connect to a domain first. Try 'connect domain <domain_name>'" << std::endl;
    return false;
  }
  if (geteuid() != 0) {
    ListDomainCerts(veltor::utils::config::GetString(domainFile, "//Node/ConfigRoot"), how, std::nullopt);
    return true;
  }
  // As root the tree is the one root computes for the domain, and its owner the account whose files these are.
  const DomainTrees trees = DomainTreesOf(state->prefix, tree, state->domain);
  const DomainRunAs runAs = DomainRunAsOf(trees);
  ListDomainCerts(trees.config, how, runAs.account ? std::optional<uid_t>(runAs.identity.uid) : std::nullopt);
  return true;
}

}  // namespace veltor::cli
