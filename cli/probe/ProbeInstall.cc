#include "cli/probe/ProbeInstall.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "cli/DomainTree.h"
#include "cli/DomainTrees.h"
#include "cli/NodeInstall.h"
#include "cli/probe/CreateRamfs.h"
#include "cli/probe/DomainControl.h"
#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/Platform.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"

namespace veltor::cli::probe {

namespace proc = veltor::utils::proc;
namespace config = veltor::utils::config;

namespace {


// The owner's hand-over, with its line, when running as root; false after the error line when it failed.
bool HandOver(const std::string& line, const std::string& owner, const std::vector<HandOverItem>& items,
              const std::vector<std::string>& inside) {
  if (!CResourcePerms::Root()) return true;
  std::cout << line << owner << std::endl;
  std::string error;
  if (HandOverToOwner(owner, items, error, inside)) return true;
  std::cerr << "Error : " << error << std::endl;
  return false;
}

// As root: each of the domain's trees that is missing made (with its parents, whose directories all domains
// share) and given to the owner at once, so that the account makes everything below them; false after the
// error line when a hand-over failed.
bool MakeTreeRoots(const DomainTrees& trees, const std::string& owner, const char* line) {
  if (!CResourcePerms::Root()) return true;
  std::vector<HandOverItem> made;
  struct stat st;
  for (const std::string& root : trees.All())
    if (lstat(root.c_str(), &st) != 0) made.push_back({root, true});
  if (made.empty()) return true;
  for (const HandOverItem& root : made) MakeDirectories({root.path});
  return HandOver(line, owner, made, {});
}

// The whole file the operator named, read here (as root): the copies into the domain's trees are then
// written by the domain's account, which may not read the operator's key.
std::string OperatorFile(const std::string& path) { return MiscUtils::File2String(path.c_str()); }

// The colocated geo node's roots: the geo tree's by default, else what the geo domain file names (as root
// admitted inside the geo tree, PathRefused otherwise).
struct GeoRoots {
  std::string configRoot, domainRoot, logRoot, runRoot;
};
GeoRoots GeoRootsOf(const Cmd_State* state, const std::string& domain, const std::vector<std::string>& inside) {
  const std::string& P = state->prefix;
  GeoRoots r{proc::MkPath({P, "etc/veltor-geo", domain}), proc::MkPath({P, "var/lib/veltor-geo", domain}),
             proc::MkPath({P, "var/log/veltor-geo", domain}), proc::MkPath({P, "var/run/veltor-geo", domain})};
  const std::string geoCfg = FindGeoDomainConfig(state, domain);
  if (geoCfg.empty()) return r;
  r.configRoot = RootAdmittedSetting(geoCfg, "//Node/ConfigRoot", inside);
  r.domainRoot = RootAdmittedSetting(geoCfg, "//Node/DomainRoot", inside);
  r.logRoot = RootAdmittedSetting(geoCfg, "//Logging/Logdir", inside);
  r.runRoot = config::GetString(geoCfg, "//Node/DomainRun", r.runRoot.c_str());
  if (!inside.empty()) r.runRoot = AdmitPath(r.runRoot, geoCfg, "//Node/DomainRun", inside);
  return r;
}

// What uninstall probe removes of the probe, and of its colocated geo node.
std::vector<std::string> ProbeItems(const std::string& P, const std::string& domain, const std::string& id) {
  return {proc::MkPath({P, "var/lib/veltor-probe", domain, id}), proc::MkPath({P, "etc/veltor-probe", domain, id}),
          proc::MkPath({P, "var/log/veltor-probe", domain, id}), proc::MkPath({P, "etc/veltor-probe", domain, id + ".cert"}),
          proc::MkPath({P, "etc/veltor-probe", domain, id + ".cert_secret"})};
}
std::vector<std::string> GeoItems(const GeoRoots& r, const std::string& geo) {
  return {proc::MkPath({r.domainRoot, geo}), proc::MkPath({r.logRoot, geo}), proc::MkPath({r.runRoot, geo}),
          proc::MkPath({r.configRoot, geo + ".cert"}), proc::MkPath({r.configRoot, geo + ".cert_secret"})};
}

// A file system mounted in what is to go (a context's ramfs, say) cannot be removed: the first such mount
// point, or empty. Thrown when the mount table cannot be read.
std::string MountInside(const std::vector<std::string>& items) {
  std::ifstream table("/proc/self/mountinfo");
  std::stringstream mounts;
  if (!(table && mounts << table.rdbuf())) throw std::runtime_error("cannot read /proc/self/mountinfo");
  for (const std::string& item : items)
    if (std::string at = MountPointInside(mounts.str(), item); !at.empty()) return at;
  return "";
}

}  // namespace

// ---- create probe, create node ----

bool Cmd_CrProbe::execute(const char* line) {
  std::string domain;
  RE2::PartialMatch(line, R"(\s*create\s*probe\s*(\w+)*)", &domain);
  if (domain.empty()) domain = state->domain;
  if (domain.empty()) {
    std::cerr << "Error:  You must connect to a domain or use 'create probe domain0' " << std::endl;
    return false;
  }
  const std::string tree = proc::MkPath({state->prefix, "etc/veltor-probe", domain});
  if (!MiscUtils::ValidDir(tree)) {
    std::cerr << "Error:  Invalid domain " << domain << " path " << tree << std::endl;
    return false;
  }
  const std::string share = proc::MkPath({state->prefix, "share/veltor-probe/"});
  if (!MiscUtils::ValidDir(share)) {
    std::cerr << "Error:  Output directory does not exist. Re-installing veltor-probe package  might fix it"
              << std::endl
              << "Missing directory = " << share << std::endl;
    return false;
  }
  std::cout << std::endl << "** CREATE PROBE   ** " << std::endl
            << "Creating a new probe in domain [" << domain << "]" << std::endl;
  std::cout << "Enter PROBE  ID (format=probe<name>)  : " << std::flush;
  const std::string id = ReadAnswerLine();
  if (id.empty()) {
    std::cerr << "cancelled" << std::endl;
    return true;
  }
  if (!IsProbeId(id)) {
    std::cerr << "Probe id must be in probe<alpha-numeric-string> format. Eg probe93 or probeEAST " << std::endl;
    return false;
  }
  std::cout << "Enter Description : " << std::flush;
  const std::string description = ReadAnswerLine();
  const std::string pub = proc::MkPath({share, id + ".cert"});
  if (!WriteNodeCertPair(pub, id, description)) {
    std::cerr << "Error:  Cannot write the certificate pair " << pub << std::endl;
    return false;
  }
  std::cout << std::endl
            << "  * Wrote a PROBE certificate in : " << pub << std::endl
            << "  * Wrote a PROBE private key in : " << SecretFileOf(pub) << std::endl
            << std::endl
            << std::endl
            << kBold << "To install the probe " << kReset << std::endl
            << "On this probe  do " << std::endl
            << "  * Install the new probe using 'install probe " << pub << "'  " << std::endl
            << std::endl
            << "Ask the domain admin to authorize this new probe" << std::endl
            << "  * Send the probe certificate " << pub << " to the domain administrator" << std::endl
            << "  * Wait for domain administrator to authorize the probe : using veltorctl_hub 'authorize probe'"
            << std::endl;
  if (CreateColocatedGeoCert(domain, id, share))
    std::cout << "  * Send the geo certificate " << proc::MkPath({share, GeoIdForProbe(id) + ".cert"})
              << " : using veltorctl_hub 'authorize geo'" << std::endl;
  std::cout << std::endl;
  return true;
}

bool Cmd_CrProbe::CreateColocatedGeoCert(const std::string& domain, const std::string& probeId,
                                         const std::string& dir) {
  if (!IsGeoColocated(state, domain, probeId)) return false;
  const std::string geo = GeoIdForProbe(probeId);
  if (geo.empty() || geo == probeId) return false;
  const std::string pub = proc::MkPath({dir, geo + ".cert"});
  if (!WriteNodeCertPair(pub, geo, "colocated geo for " + probeId)) {
    std::cerr << "Error:  Cannot write the certificate pair " << pub << std::endl;
    return false;
  }
  return true;
}

bool Cmd_CrNode::execute(const char*) {
  const std::string probeShare = proc::MkPath({state->prefix, "share/veltor-probe/"});
  const std::string geoShare = proc::MkPath({state->prefix, "share/veltor-geo/"});
  std::cout << std::endl << "** CREATE NODE   ** " << std::endl
            << "Create a new domain node certificate/key pair" << std::endl;
  std::cout << "Enter NODE ID  : " << std::flush;
  const std::string id = ReadAnswerLine();
  if (id.empty()) {
    std::cerr << "cancelled" << std::endl;
    return true;
  }
  if (!IsNodeId(id)) {
    std::cerr << "Node id must be an alpha-numeric string. Eg geo0, probeEAST, hub1 " << std::endl;
    return false;
  }
  const std::string dir = IsGeoId(id) && MiscUtils::ValidDir(geoShare) ? geoShare : probeShare;
  if (!MiscUtils::ValidDir(dir)) {
    std::cerr << "Error:  Output directory does not exist. Re-installing the package might fix it" << std::endl
              << "Missing directory = " << dir << std::endl;
    return false;
  }
  std::cout << "Enter Description : " << std::flush;
  const std::string description = ReadAnswerLine();
  const std::string pub = proc::MkPath({dir, id + ".cert"});
  if (!WriteNodeCertPair(pub, id, description)) {
    std::cerr << "Error:  Cannot write the certificate pair " << pub << std::endl;
    return false;
  }
  std::cout << std::endl
            << "  * Wrote a NODE certificate in : " << pub << std::endl
            << "  * Wrote a NODE private key in : " << SecretFileOf(pub) << std::endl
            << std::endl
            << "Send the certificate to the domain administrator to authorize the node." << std::endl;
  if (IsGeoId(id))
    std::cout << "  * Hub command : authorize geo " << pub << std::endl;
  else if (IsProbeId(id))
    std::cout << "  * Hub command : authorize probe " << pub << std::endl;
  std::cout << std::endl;
  return true;
}

// ---- install probe ----

bool Cmd_InstProbe::execute(const char* line) {
  std::string path;
  if (!RE2::PartialMatch(line, R"(\s*install\s+probe\s+(\S+))", &path)) {
    std::cerr << "Usage : install probe path-to-probe-certificate-file " << std::endl;
    return false;
  }
  if (state->domain.empty()) {
    std::cerr << "Error : You need to be connected to domain first. Try 'connect domain domain0' " << std::endl;
    return false;
  }
  if (!MiscUtils::ValidFile(path)) {
    std::cerr << "Error : Cannot open probe certificate file : " << path << std::endl;
    return false;
  }
  try {
    return InstallProbeCert(state->domain, path);
  } catch (const PathRefused& e) {
    std::cerr << e.what() << std::endl;
    return false;
  } catch (const std::exception& e) {
    std::cerr << "Error : " << e.what() << std::endl;
    return false;
  }
}

bool Cmd_InstProbe::InstallProbeCert(const std::string& domain, const std::string& certFile) {
  std::string id;
  if (ReadCertMetaEntry(certFile, "node-id", id) != CertMeta::kFound) {
    std::cerr << kRed << "Error : Invalid probe certificate file. Unable to file meta node-id" << certFile << std::endl
              << "Did you enter a domain or hub certificate by mistake?   " << std::endl
              << kReset;
    return false;
  }
  // The id becomes a path element of trees written as root.
  if (!IsNodeId(id)) {
    std::cerr << "Error : Invalid node-id '" << id << "' in probe certificate file " << certFile << std::endl;
    return false;
  }
  const std::string& cfg = state->probe_cfg;
  if (!MiscUtils::ValidFile(cfg)) {
    std::cerr << "Error:  Missing domain config file " << cfg << std::endl;
    return false;
  }
  // A node without its secret key cannot join the domain: refused before anything is written.
  if (!MiscUtils::ValidFile(SecretFileOf(certFile))) {
    std::cerr << "Error : Missing probe key file " << SecretFileOf(certFile) << std::endl;
    return false;
  }
  // The domain file is the domain account's: as root its roots must lie in the domain's own trees.
  const DomainTrees trees = DomainTreesOf(state->prefix, "veltor-probe", domain);
  const DomainFileRoots roots = ReadDomainRoots(cfg, trees, CResourcePerms::Root());
  const std::vector<std::string>& inside = roots.inside;
  const std::string& domainRoot = roots.domainRoot;
  const std::string& configRoot = roots.configRoot;
  const std::string& logDir = roots.logDir;
  const std::string dataDir = proc::MkPath({domainRoot, id});
  const std::string cfgDir = proc::MkPath({configRoot, id});
  const std::string nodeLogDir = proc::MkPath({logDir, id});

  const std::string cert = proc::MkPath({configRoot, id + ".cert"});
  const std::string secret = SecretFileOf(cert);
  if (MiscUtils::ValidFile(cert) && MayConfirm()) {
    std::cout << "Probe " << id << " already exists. Update certificate? [YES/no] : " << std::flush;
    if (ReadAnswerWord() != "YES") {
      std::cout << "Cancelled due to user request" << std::endl;
      return false;
    }
  }
  const std::string certText = OperatorFile(certFile), secretText = OperatorFile(SecretFileOf(certFile));
  if (!MakeTreeRoots(trees, roots.owner, "  * Transferring the domain's directories to ")) return false;
  // Made in the domain's trees by the domain's account itself, so that whatever it swaps in meanwhile reaches
  // only what it may, and a failure half-way leaves nothing of root's there.
  std::string error;
  const bool written = InDomainTrees(trees, error, [&] {
    MakeDirectories({dataDir, proc::MkPath({domainRoot, id, "run"}), cfgDir, nodeLogDir}, inside);
    std::string why;
    if (!WriteTextFile(certText, cert, false, why, inside))
      throw std::runtime_error("Cannot copy probe certificate : " + why);
    std::cout << "  * Copied probe certificate " << cert << std::endl;
    if (!WriteTextFile(secretText, secret, true, why, inside))
      throw std::runtime_error("Cannot copy probe key file : " + why);
    std::cout << "  * Copied probe key file    " << secret << std::endl;
  });
  if (!written) {
    std::cerr << "Error : " << error << std::endl;
    return false;
  }
  if (!HandOver("  * Transferring ownership of node to domain owner : ", roots.owner,
                {{dataDir, true}, {cfgDir, true}, {nodeLogDir, true}, {cert, false}, {secret, false}}, inside))
    return false;
  if (!InstallColocatedGeo(domain, id, certFile)) return false;
  std::cout << kGreen << "SUCCESS! " << id << " has been installed on this node" << kReset << std::endl
            << "Next:  authorize the probe on the hub ('authorize probe " << certFile
            << "' in veltorctl_hub), then 'start domain' here" << std::endl;
  return true;
}

bool Cmd_InstProbe::InstallColocatedGeo(const std::string& domain, const std::string& probeId,
                                        const std::string& certFile) {
  const std::string geo = GeoIdForProbe(probeId);
  if (geo.empty() || geo == probeId) return true;
  const std::string& P = state->prefix;
  std::string source;
  for (const std::string& dir : {proc::Dirname(certFile), proc::MkPath({P, "share/veltor-probe"}),
                                 proc::MkPath({P, "share/veltor-geo"})}) {
    const std::string candidate = proc::MkPath({dir, geo + ".cert"});
    if (MiscUtils::ValidFile(candidate)) {
      source = candidate;
      break;
    }
  }
  if (source.empty()) return true;
  if (AnyGeoCertInstalled(state, domain) && !GeoCertInstalled(state, domain, geo)) return true;

  const DomainTrees geoTrees = DomainTreesOf(P, "veltor-geo", domain);
  const std::vector<std::string> inside = RootConfinement(geoTrees);
  const std::string geoCfg = FindGeoDomainConfig(state, domain);
  const GeoRoots roots = GeoRootsOf(state, domain, inside);
  const std::string& configRoot = roots.configRoot;
  const std::string& runRoot = roots.runRoot;
  // As root the geo tree's owner when it has one already, else the probe domain's: no account named in a file.
  std::string owner = "veltor.veltor";
  struct stat st;
  const bool laidOut = lstat(geoTrees.config.c_str(), &st) == 0;
  if (CResourcePerms::Root())
    owner = laidOut ? DomainAccount(geoTrees) : DomainAccount(DomainTreesOf(P, "veltor-probe", domain));
  else if (!geoCfg.empty())
    owner = config::GetString(geoCfg, "//Node/User");
  else if (MiscUtils::ValidFile(state->probe_cfg))
    owner = config::GetString(state->probe_cfg, "//Node/User");
  if (!MakeTreeRoots(geoTrees, owner, "  * Transferring the geo domain's directories to ")) return false;
  const std::string dataDir = proc::MkPath({roots.domainRoot, geo});
  const std::string nodeRunDir = proc::MkPath({roots.domainRoot, geo, "run"});
  const std::string logDir = proc::MkPath({roots.logRoot, geo});
  const std::string socketDir = proc::MkPath({runRoot, geo});
  const std::string cert = proc::MkPath({configRoot, geo + ".cert"});
  const std::string secret = SecretFileOf(cert);
  const std::string serverCfg = proc::MkPath({configRoot, "veltorGeoConfig.xml"});
  const std::string templ = proc::MkPath({P, "share/veltor-geo", "veltorGeoConfig.xml"});
  const bool withSecret = MiscUtils::ValidFile(SecretFileOf(source)), withTemplate = MiscUtils::ValidFile(templ);
  const std::string certText = OperatorFile(source), secretText = withSecret ? OperatorFile(SecretFileOf(source)) : "",
                    templText = withTemplate ? OperatorFile(templ) : "";
  // Everything below the geo tree's roots is made and rewritten by its account itself (InDomainTrees): a link
  // or a rename of the account's reaches only what it may, and a refusal leaves nothing of root's there.
  std::string error;
  const bool done = InDomainTrees(geoTrees, error, [&] {
    MakeDirectories({configRoot, dataDir, nodeRunDir, logDir, socketDir}, inside);
    std::string why;
    if (!WriteTextFile(certText, cert, false, why, inside))
      throw std::runtime_error("Cannot copy geo certificate : " + why);
    std::cout << "  * Copied geo certificate   " << cert << std::endl;
    if (withSecret) {
      if (!WriteTextFile(secretText, secret, true, why, inside))
        throw std::runtime_error("Cannot copy geo key file : " + why);
      std::cout << "  * Copied geo key file      " << secret << std::endl;
    }
    // Each rewrite reads the file through the directory reached from the domain's trees without a link, and
    // puts a new file in its place there, so that a link swapped in meanwhile is replaced, never written
    // through.
    const veltor::platform::UniqueFd dir(inside.empty() ? open(configRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                                        : OpenDirInside(inside, configRoot));
    if (!dir.valid()) throw std::runtime_error("Cannot open " + configRoot + " : " + std::strerror(errno));
    const std::string name = "veltorGeoConfig.xml";
    struct stat was {};
    const bool there = fstatat(dir.get(), name.c_str(), &was, AT_SYMLINK_NOFOLLOW) == 0;
    if (there && S_ISLNK(was.st_mode)) throw std::runtime_error("refusing to rewrite a symbolic link : " + serverCfg);
    if (!there && withTemplate && !WriteTextFile(templText, serverCfg, false, why, inside))
      throw std::runtime_error("Cannot copy geo config template : " + why);
    if (!there && !withTemplate) return;
    try {
      config::SetStringAt(dir.get(), name, "//GeoServer/ZmqConnection",
                          ("ipc://" + proc::MkPath({runRoot, geo, "geoserver.sock"})).c_str());
      config::SetStringAt(dir.get(), name, "//GeoServer/PidFile",
                          proc::MkPath({nodeRunDir, "veltor_geoserver.pid"}).c_str());
      config::SetStringAt(dir.get(), name, "//Logging/Logdir", logDir.c_str());
      // Where the geo agent compiles the feed (the geo domain's data directory) and where route databases
      // go, in this installation rather than in another's under a fixed prefix.
      config::SetStringAt(dir.get(), name, "//GeoServer/BaseDir", proc::MkPath({P, "share/veltor-geo/plugins"}).c_str());
      config::SetStringAt(dir.get(), name, "//GeoServer/BGPRoutesDir", proc::MkPath({P, "var/ramdisk"}).c_str());
    } catch (const std::exception& e) {
      throw std::runtime_error("Cannot rewrite " + serverCfg + " : " + e.what());
    }
    std::cout << "  * Rewrote geo config       " << serverCfg << std::endl;
  });
  if (!done) {
    std::cerr << "Error : " << error << std::endl;
    return false;
  }
  if (CResourcePerms::Root()) {
    std::vector<HandOverItem> items = {{dataDir, true}, {cert, false}};
    if (withSecret) items.push_back({secret, false});
    if (MiscUtils::ValidFile(serverCfg)) items.push_back({serverCfg, false});
    items.push_back({logDir, true});
    items.push_back({socketDir, true});
    std::string failed;
    if (!HandOverToOwner(owner, items, failed, inside)) {
      std::cerr << "Error : " << failed << std::endl;
      return false;
    }
  }
  return true;
}

// ---- uninstall probe ----

bool Cmd_UninstProbe::execute(const char* line) {
  std::string domain, id;
  if (!RE2::PartialMatch(line, R"(\s*uninstall\s*probe\s*(\w+)\s+(\w+))", &domain, &id)) {
    std::cerr << "Error : missing domain-id. Usage example : uninstall probe domain1 probe7 " << std::endl;
    return false;
  }
  const std::string& P = state->prefix;
  if (!MiscUtils::ValidDir(proc::MkPath({P, "etc/veltor-probe", domain}))) {
    std::cerr << "Error : Invalid domain " << domain << std::endl
              << "Usage : 'uninstall probe <domain-name> <probe-name>' " << domain << std::endl;
    return false;
  }
  const std::string probeCfgDir = proc::MkPath({P, "etc/veltor-probe", domain, id});
  if (!MiscUtils::ValidDir(probeCfgDir)) {
    std::cerr << "Error : Invalid probe  " << id << " in domain " << domain << std::endl;
    return false;
  }

  // Every refusal comes before the domain is stopped: a refused removal leaves the agents running.
  const std::string domainCfg = proc::MkPath({P, "etc/veltor-probe", domain, "domain.xml"});
  if (!MiscUtils::ValidFile(domainCfg)) {
    std::cerr << "Error:  Missing domain config file " << domainCfg << std::endl;
    return false;
  }
  std::vector<std::string> contexts;
  proc::L_files_in_directory(probeCfgDir, "veltorProbeConfig.xml", 3, [&](const std::string& file) {
    std::string name;
    // A whole directory name: a deleted context's tree its agent moved aside (".context_x.removing-...") goes
    // with the node and is no context.
    if (RE2::PartialMatch(file, R"(/context([^/\s]+)/veltorProbeConfig\.xml$)", &name)) {
      contexts.push_back(ContextNameOfDir(name));
      std::cout << "Found context  " << contexts.back() << std::endl;
    }
    return true;
  });
  if (contexts.size() > 1) {
    std::cout << "Error: Cannot uninstall probe " << id << " there are " << contexts.size() << "active contexts"
              << std::endl;
    return false;
  }
  if (contexts.size() == 1 && contexts[0] != "0") {
    PrintDeleteContextFirst("probe", id, contexts[0]);
    return false;
  }
  if (MiscUtils::ValidFile(proc::MkPath({P, "var/lib/veltor-probe", domain, id, "caps/METASLICE.SQDB"}))) {
    std::cout << "Error: There are still some PCAPs stored in context0. Do 'reset context'  first" << std::endl;
    return false;
  }
  // What the colocated geo node's removal will take, from a file its account writes: refused before anything.
  const std::string geoId = GeoIdForProbe(id);
  std::vector<std::string> items = ProbeItems(P, domain, id);
  if (IsDomainId(domain) && !geoId.empty() && geoId != id && GeoCertInstalled(state, domain, geoId)) {
    try {
      const std::vector<std::string> geo =
          GeoItems(GeoRootsOf(state, domain, RootConfinement(DomainTreesOf(P, "veltor-geo", domain))), geoId);
      items.insert(items.end(), geo.begin(), geo.end());
    } catch (const std::exception& e) {
      std::cerr << "Error deleting colocated geo directory/files " << e.what() << std::endl;
      return false;
    }
  }
  try {
    if (const std::string mounted = MountInside(items); !mounted.empty()) {
      std::cerr << "Error : a file system is mounted at " << mounted << " : unmount it first (umount " << mounted
                << ")" << std::endl;
      return false;
    }
  } catch (const std::exception& e) {
    std::cerr << "Error : " << e.what() << std::endl;
    return false;
  }

  if (MayConfirm()) {
    const std::string geo = GeoIdForProbe(id);
    std::cout << "Confirm stop local domain processes and uninstall probe [" << id << "]";
    if (!geo.empty() && geo != id && GeoCertInstalled(state, domain, geo)) std::cout << " and colocated geo [" << geo << "]";
    std::cout << " ? Enter YES to continue : " << std::flush;
    if (ReadAnswerWord() != "YES") {
      std::cout << "Cancelled due to user request" << std::endl;
      return false;
    }
  }
  Cmd_DomStop stop(state);
  RunCommand(stop, ("stop domain " + domain).c_str());
  return UninstallProbe(domain, id);
}

bool Cmd_UninstProbe::UninstallProbe(const std::string& domain, const std::string& probeId) {
  try {
    for (const std::string& item : ProbeItems(state->prefix, domain, probeId)) MiscUtils::RecursiveRm(item);
  } catch (const std::exception& e) {
    std::cerr << "Error deleting one of probe directory/files " << e.what() << std::endl;
    return false;
  }
  UninstallColocatedGeo(domain, probeId);
  std::cout << "Successfully removed probe " << probeId << " and its files" << std::endl
            << "Left in place: the domain's files and certificate, the geo node's domain files, the domain's "
               "sockets and the key pairs in share/"
            << std::endl
            << "Restart domain for changes to take effect  'restart domain' " << std::endl;
  return true;
}

void Cmd_UninstProbe::UninstallColocatedGeo(const std::string& domain, const std::string& probeId) {
  const std::string geo = GeoIdForProbe(probeId);
  if (geo.empty() || geo == probeId || !GeoCertInstalled(state, domain, geo)) return;
  try {
    const GeoRoots r = GeoRootsOf(state, domain, RootConfinement(DomainTreesOf(state->prefix, "veltor-geo", domain)));
    for (const std::string& item : GeoItems(r, geo)) MiscUtils::RecursiveRm(item);
  } catch (const std::exception& e) {
    std::cerr << "Error deleting colocated geo directory/files " << e.what() << std::endl;
    return;
  }
  std::cout << "  * Removed colocated geo " << geo << std::endl;
}

}  // namespace veltor::cli::probe
