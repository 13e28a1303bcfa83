/*
 * Creates certificate pairs for domains and hubs, and installs domains, hubs, contexts, probes and
 * logrotate files under the installation prefix. Most installs follow one path: check the
 * certificate and the id in it, ask before replacing, make directories, fill a template or copy
 * files, and as root hand the result to the domain's owner at the end. As root the writes are
 * confined to the domain's own trees by the list called inside. The commands build on each other:
 * install domain makes domain.xml and the router0 and config0 pairs, install hub needs a session
 * on that domain, install context needs the hub's directory, and install ha-domain renames the
 * router0 pair. Replacing a domain or removing a hub stops its agents first.
 */
#include "cli/hub/HubInstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <czmq.h>

#include "cli/ConnectDomain.h"
#include "cli/ContextCommands.h"
#include "cli/DomainLaunch.h"
#include "cli/DomainTrees.h"
#include "cli/NodeInstall.h"
#include "cli/RelocatedContexts.h"
#include "cli/hub/HubConnDomain.h"
#include "cli/hub/HubDomainControl.h"
#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/Platform.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"

namespace veltor::cli::hub {

namespace proc = veltor::utils::proc;
namespace config = veltor::utils::config;

namespace {

const char* const kNotConnected = "Error : You need to be connected to domain first. Try 'connect domain domain0' ";

// ---- helpers of this file ----

// Prints the failure of a copy or write to `target`; true when it was made.
bool Copied(bool ok, const std::string& target, const std::string& error) {
  // Callers write Copied(CopyPublicFile(..., error, ...), target, error). C++ does not fix the
  // order in which arguments are evaluated, but error is bound as a reference and read only here,
  // after the copy has filled it. Taken by value, it could be copied while still empty.
  if (!ok) std::cerr << "Error : cannot write " << target << " (" << error << ")" << std::endl;
  return ok;
}

// The domain level of the hub tree under an installation prefix for one domain id (of the domain form): the
// share template, the domain file it fills, the four directories and the placeholder table. The owner is the
// domain's (InstalledOwner: as root the configuration tree's owner, else the //Node/User of an existing domain
// file, which must have one), else "veltor.veltor".
struct DomainLevel {
  // Kept beside the path strings because InDomainTree needs the trees themselves to do its work in
  // them.
  DomainTrees trees;
  std::vector<std::string> inside;  // what root's writes and hand-overs are confined to
  std::string templ;
  std::string target;
  std::string cfgDir;      // VXCFGDIR
  std::string domainRoot;  // VXDOMAINROOT
  std::string domainRun;   // VXDOMAINRUN
  std::string domainLog;   // VXDOMAINLOGDIR
  std::string owner;
  PlaceholderTable values;
};

// Computes paths and looks up the owner, but creates nothing, so PrepareDomainInstall can call it
// just to learn where the domain file lies. The id goes into each path and must have passed
// IsDomainId. With prefix /usr/local and id domain0 the target is
// /usr/local/etc/veltor-hub/domain0/domain.xml and the data directory
// /usr/local/var/lib/veltor-hub/domain0.
DomainLevel DomainLevelOf(const std::string& prefix, const std::string& id) {
  DomainLevel l;
  l.trees = DomainTreesOf(prefix, "veltor-hub", id);
  l.inside = RootConfinement(l.trees);
  l.templ = proc::MkPath({prefix, "/share/veltor-hub/domain.xml"});
  l.target = proc::MkPath({prefix, "/etc/veltor-hub", id, "domain.xml"});
  l.cfgDir = proc::MkPath({prefix, "etc/veltor-hub", id});
  l.domainRoot = proc::MkPath({prefix, "var/lib/veltor-hub", id});
  l.domainRun = proc::MkPath({prefix, "var/run/veltor", id});
  l.domainLog = proc::MkPath({prefix, "var/log/veltor-hub", id});
  // A reinstall keeps the owner an operator set (with changeuser, which hands the tree over).
  l.owner = InstalledOwner(l.trees, l.target);
  // The last key is no VX placeholder but the default owner as it stands in the template.
  // Replacing it with the owner found above is what carries a changed owner into the new domain
  // file.
  l.values = {
      {"VXBINDIR", proc::MkPath({prefix, "bin"})},
      {"VXCFGDIR", l.cfgDir},
      {"VXDATADIR", proc::MkPath({prefix, "share/veltor-hub"})},
      {"VXDOMAINLOGDIR", l.domainLog},
      {"VXDOMAINROOT", l.domainRoot},
      {"VXDOMAINRUN", l.domainRun},
      {"VXLOCALSTATEDIR", proc::MkPath({prefix, "var"})},
      {"veltor.veltor", l.owner},
  };
  return l;
}

// Makes the directory with its parents (with `inside`, only there and never through a link); false after
// the error line.
bool MakeDirectory(const std::string& dir, const std::vector<std::string>& inside) {
  // MakeDirectories reports a failure by throwing. This turns it into an error line and a result
  // for the installs that end with false, while RefreshDomainTree and InstallContext call
  // MakeDirectories directly and let the exception pass to their callers.
  try {
    MakeDirectories({dir}, inside);
    return true;
  } catch (const std::exception& e) {
    std::cerr << "Error : cannot make directory " << dir << ": " << e.what() << std::endl;
    return false;
  }
}

// Gives, for example, /usr/local/etc/veltor-hub/domain0. An empty domain is not caught here: the
// commands test for it before they call this.
std::string HubTree(Cmd_State* s, const std::string& domain) {
  return proc::MkPath({s->prefix, "etc/veltor-hub", domain});
}

}  // namespace

// ---------------------------------------------------------------- create domain

bool Cmd_CrDomain::execute(const char* line) {
  RE2::PartialMatch(line, R"(\s*create\s*domain)");
  // The new pair is written to the share directory and not to a domain's live tree. A running
  // domain sees nothing of it until install domain copies the pair over.
  const std::string outDir = proc::MkPath({state->prefix, "/share/veltor-hub/"});
  if (!MiscUtils::ValidDir(outDir)) {
    std::cerr << "Error:  Output directory does not exist. Re-installing veltor-hub package  might fix it" << std::endl
              << "Missing directory = " << outDir << std::endl;
    return false;
  }
  std::cout << "** CREATE DOMAIN ** " << std::endl
            << "** This will create a new distributed domain of Veltor hubs and probes **" << std::endl;
  std::cout << "Enter Domain ID (format=domain<number>)  : " << std::flush;
  const std::string id = ReadAnswerLine();
  // An empty answer ends the command as handled: it returns true with nothing written. So do a
  // malformed id and a refused replacement below. False is left for a missing output directory, a
  // missing router socket and a failed write.
  if (id.empty()) {
    std::cerr << "cancelled" << std::endl;
    return true;
  }
  if (!IsDomainId(id)) {
    std::cerr << "Domain ID must be in domain<numeric-string> format. Eg domain0 , domain12, etc  " << std::endl;
    return true;
  }
  const std::string certPath = proc::MkPath({outDir, id + ".cert"});
  const std::string secretPath = proc::MkPath({outDir, id + ".cert_secret"});
  // One of the two files is enough to ask, because saving writes both halves of the pair. The
  // answer must be YES in capitals. A domain already installed from the old pair keeps its own
  // copies until the next install.
  if (MiscUtils::ValidFile(certPath) || MiscUtils::ValidFile(secretPath)) {
    std::cerr << kRed << "Warning : Domain id and key file already exist for : " << id << std::endl
              << kReset << "  If you want to replace the domain certificate file for " << id << std::endl
              << "  The following two files must be removed " << std::endl
              << "    1. " << certPath << std::endl
              << "    2. " << secretPath << std::endl
              << std::endl;
    std::cout << "Do you wish to replace the existing " << id << " certificate/key [YES/NO] : " << std::flush;
    if (ReadAnswerLine() != "YES") {
      std::cout << "Cancelled by user request" << std::endl;
      return true;
    }
    // The old pair is replaced by rename once the new one is saved, never removed file by file first.
    std::cout << "Replacing " << certPath << std::endl << "Replacing " << secretPath << std::endl << std::endl;
  }
  std::cout << "Enter Description : " << std::flush;
  const std::string description = ReadAnswerLine();
  std::cout << "Now you will be asked to enter TWO TCP/IP Ports for use by the domain " << std::endl
            << "For TCP Ports    :  Format is  tcp://<ip address>:12500 ( eg : tcp://127.0.0.1:12500  ) " << std::endl
            << std::endl;
  std::string answers[4];
  const char* prompts[4] = {"Enter Socket 1 (frontend)  : ", "Enter Socket 2 (backend)   : ",
                            "Enter Socket 3 (backup HA frontend) optional  : ",
                            "Enter Socket 4 (backup HA backend) optional   : "};
  // Pressing Enter at sockets 3 and 4 leaves answers[2] and answers[3] empty, which gives a plain
  // domain without a backup router. An answer of blanks and tabs counts as missing for sockets 1
  // and 2.
  for (int i = 0; i < 4; ++i) {
    std::cout << prompts[i] << std::flush;
    answers[i] = ReadAnswerLine();
    // The router's two endpoints are what every node of the domain connects to; only the backup pair's may
    // be left out.
    if (i < 2 && answers[i].find_first_not_of(" \t") == std::string::npos) {
      std::cerr << "Socket " << i + 1 << (i == 0 ? " (frontend)" : " (backend)")
                << " must be given, format tcp://<ip address>:<port> ( eg : tcp://127.0.0.1:12500 )" << std::endl;
      return false;
    }
  }
  zcert_t* cert = zcert_new();
  // zcert_set_meta takes a printf format. The answers go through "%s" because a percent sign in a
  // description would otherwise be read as a conversion.
  zcert_set_meta(cert, "domain-id", "%s", id.c_str());
  zcert_set_meta(cert, "domain-description", "%s", description.c_str());
  zcert_set_meta(cert, "domain-frontend", "%s", answers[0].c_str());
  zcert_set_meta(cert, "domain-backend", "%s", answers[1].c_str());
  zcert_set_meta(cert, "domain-frontend-backup-ha", "%s", answers[2].c_str());
  zcert_set_meta(cert, "domain-backend-backup-ha", "%s", answers[3].c_str());
  const bool saved = SaveCertPairInPlace(cert, certPath);
  // Saved at once: zcert_destroy and the output below may change errno before strerror reads it.
  const int err = errno;
  zcert_destroy(&cert);
  if (!saved) {
    std::cerr << kRed << "Error : cannot write the domain certificate pair " << certPath << ": " << std::strerror(err)
              << kReset << std::endl;
    return false;
  }
  std::cout << std::endl
            << kGreen << "Wrote certificate and key files for domain " << id << " in " << outDir << std::endl
            << "  domain certificate file :  " << certPath << std::endl
            << "  domain private key file :  " << certPath << "_secret" << std::endl
            << kReset << std::endl;
  std::cout << "You may install the new domain now using 'install domain " << certPath << "' " << std::endl;
  return true;
}

void Cmd_CrDomain::PrintHelp() {
  std::cout << FormatHelpText(R"(
Create a new domain certificate/key pair.

Usage
-----
  create domain  

Description
-----------
  Creates a new domain, regenerates a domain certificate or changes the network endpoints of a domain. It asks
  for some details and creates a certificate and a private secret key:

     Domain ID      domain<number>, eg domain0
     Description    any text
     Socket 1       the router's frontend, eg tcp://127.0.0.1:12500
     Socket 2       the router's backend,  eg tcp://127.0.0.1:12501
     Socket 3, 4    the HA backup router's frontend and backend (optional)

Example
-------
  create domain                        create a domain1 certificate/keypair 

See also
--------
  *install domain*
)");
}

// ---------------------------------------------------------------- install domain

bool Cmd_InstDomain::execute(const char* line) {
  // Checks the certificate, asks before replacing, stops the domain's running agents and only then
  // calls InstallDomain. Each refusal up to the stop leaves the installed domain as it was.
  std::string certPath;
  if (!RE2::PartialMatch(line, R"(\s*install\s+domain\s+(\S+))", &certPath)) {
    std::cerr << "Error : Usage  install domain path-to-domain-certificate-file" << std::endl;
    return false;
  }
  if (!MiscUtils::ValidFile(certPath)) {
    std::cerr << "Error : Cant open domain certificate file " << certPath << std::endl;
    return false;
  }
  // The private key is required because the domain's router runs on this node. A node that only
  // joins the domain uses install remote-domain, which does not ask for the key.
  if (!MiscUtils::ValidFile(certPath + "_secret")) {
    std::cerr << "Error : Cant open domain certificate private key file " << certPath << "_secret" << std::endl;
    return false;
  }
  std::string id;
  const CertMeta meta = ReadCertMetaEntry(certPath, "domain-id", id);
  if (meta == CertMeta::kUnloadable) {
    std::cerr << "Error : Invalid domain certificate file " << certPath << std::endl;
    return false;
  }
  // The file loaded but holds no domain-id. Hub and probe certificates are read by their node-id
  // instead, hence the hint about a mix-up.
  if (meta == CertMeta::kMissing) {
    std::cerr << kRed << "Error : Invalid domain certificate file. Unable to file meta domain-id" << certPath << std::endl
              << "Did you enter a probe or hub certificate by mistake?   " << certPath << std::endl
              << kReset;
    return false;
  }
  // From here on the id is used as a directory and file name under etc/veltor-hub, so it has to be
  // of the form domain<number> before the next path is built.
  if (!IsDomainId(id)) {
    std::cerr << kRed << "Error : Invalid domain id [" << id << "] in domain certificate file " << certPath
              << ". A domain id is domain<number>" << kReset << std::endl;
    return false;
  }
  std::cout << "  * Installing domain id " << id << std::endl;
  if (MiscUtils::ValidFile(proc::MkPath({state->prefix, "etc/veltor-hub", id, id + ".cert"}))) {
    // When no questions may be asked, an existing certificate is updated after a mere warning.
    // Otherwise anything but YES ends the command before an agent is stopped.
    if (MayConfirm()) {
      std::cout << "WARNING:  Domain already exists. Do you wish to update the certificate? (YES/NO): " << std::flush;
      if (ReadAnswerWord() != "YES") {
        std::cout << "Cancelled due to user request" << std::endl;
        return false;
      }
    } else {
      std::cout << "NO CONFIRM WARNING:  Updating domain certificate file" << std::endl;
    }
  }
  // The domain's agents are found by their PID files under the domain file being replaced, whether or not
  // the session is connected to that domain.
  const std::string target = proc::MkPath({state->prefix, "/etc/veltor-hub", id, "domain.xml"});
  if (MiscUtils::ValidFile(target)) {
    Cmd_DomStatus status(state);
    status.quiet = quiet;
    // ReportAll leaves its finding in agent_running. The status and the stop both read the old
    // domain file, so they have to come before InstallDomain writes the new one.
    status.ReportAll(target);
    if (status.agent_running) {
      std::cout << "Install domain needs to stop the current domain. Enter YES to continue : " << std::flush;
      if (ReadAnswerWord() != "YES") {
        std::cout << "Cancelled due to user request" << std::endl;
        return false;
      }
      Cmd_DomStop stop(state);
      stop.StopAll(target);
    }
  }
  // InstallDomain reports most failures by returning false, but it can also throw, as it does when
  // the hand-over to the owner fails. An exception leaves this command without passing here.
  if (!InstallDomain(certPath)) return false;
  // A new hub node goes on with install hub, which needs the session on the domain.
  if (state->domain.empty()) RunConnectDomain<Cmd_ConnDomain>(state, id, true);
  return true;
}

// Builds the domain's tree on this node: domain.xml from the template, the domain's pair, the
// router0 and config0 pairs, and the public parts of those two in client_certs. The id is read and
// checked again, since the function gets only a path and does not rely on a caller's checks. A
// failing step leaves the files written before it in place, and a repeated install writes over
// them.
bool Cmd_InstDomain::InstallDomain(const std::string& certPath) {
  std::string id;
  if (ReadCertMetaEntry(certPath, "domain-id", id) != CertMeta::kFound || !IsDomainId(id)) {
    std::cerr << "Error : Invalid domain certificate file " << certPath << std::endl;
    return false;
  }
  const std::string share = proc::MkPath({state->prefix, "/share/veltor-hub/"});
  const DomainLevel level = DomainLevelOf(state->prefix, id);
  const std::string& target = level.target;
  const std::string& owner = level.owner;
  const std::string& cfgDir = level.cfgDir;
  const std::string& domainRoot = level.domainRoot;
  const std::string& domainRun = level.domainRun;
  const std::string& domainLog = level.domainLog;
  // Tested before the first directory is made, so a wrong prefix does not leave a half-built tree
  // behind.
  if (!MiscUtils::ValidFile(level.templ)) {
    std::cerr << "Installation error. Cant find veltor-hub template files.  Use set state prefix=<..> or reinstall "
                 "veltor-hub"
              << std::endl;
    return false;
  }
  const std::string text = FillTemplate(MiscUtils::File2String(level.templ.c_str()), level.values);
  const std::vector<std::string>& inside = level.inside;
  // The directories must exist before the first file is written. client_certs takes the public
  // certificates of the nodes the router admits: router0 and config0 below, and later those of
  // hubs, probes and the geo node.
  for (const std::string& d : {domainRoot, domainRoot + "/run", domainRun, domainLog, cfgDir, cfgDir + "/client_certs"})
    if (!MakeDirectory(d, inside)) return false;
  std::string error;
  if (!Copied(WriteTextFile(text, target, false, error, inside), target, error)) return false;
  std::cout << "   * Wrote new config file           " << target << std::endl
            << "   * Owner of domain is              " << owner << std::endl;
  const std::string certCopy = proc::MkPath({cfgDir, proc::Basename(certPath)});
  if (!Copied(CopyPublicFile(certPath, certCopy, error, inside), certCopy, error)) return false;
  std::cout << "   * Copied domain id file           " << certCopy << std::endl;
  const std::string secretCopy = proc::MkPath({cfgDir, proc::Basename(certPath + "_secret")});
  if (!Copied(CopyPrivateFile(certPath + "_secret", secretCopy, error, inside), secretCopy, error)) return false;
  std::cout << "   * Copied domain private key file  " << secretCopy << std::endl;
  // Every installation makes its own router0 and config0 identities once; none is shipped.
  for (const char* node : {"config0", "router0"}) {
    const std::string made = proc::MkPath({share, std::string(node) + ".cert"});
    // A pair counts as made only when both halves are there. If one is missing, a new pair is
    // written in place of the remaining half. A complete pair is kept, so a repeated install
    // domain does not change the identities of this installation.
    if (MiscUtils::ValidFile(made) && MiscUtils::ValidFile(made + "_secret")) continue;
    // The node name is passed as the id as well as being part of the file name, so router0.cert
    // carries the id router0.
    if (!WriteNodeCertPair(made, node, std::string(node) + " of this hub installation")) {
      std::cerr << "Error : cannot write the " << node << " pair " << made << ": " << std::strerror(errno) << std::endl;
      return false;
    }
    std::cout << "   * Made new key pair               " << made << std::endl;
  }
  for (const char* node : {"config0", "router0"}) {
    const std::string from = proc::MkPath({share, std::string(node) + ".cert"});
    const std::string to = proc::MkPath({cfgDir, std::string(node) + ".cert"});
    const std::string client = proc::MkPath({cfgDir, "client_certs", std::string(node) + ".cert"});
    // Three copies per node. For router0 these are router0.cert and client_certs/router0.cert
    // through the public copy, and router0.cert_secret through the private one. The key does not
    // go into client_certs, which is for admitting nodes and needs only public parts.
    for (const auto& [source, dest, secret] :
         {std::make_tuple(from, to, false), std::make_tuple(from, client, false),
          std::make_tuple(from + "_secret", to + "_secret", true)}) {
      if (!Copied(secret ? CopyPrivateFile(source, dest, error, inside) : CopyPublicFile(source, dest, error, inside),
                  dest, error))
        return false;
    }
  }
  // The router's and the configuration agent's own directories (PID files, the configuration store): running
  // as the domain's owner, they cannot make them under the domain root, which stays root's.
  std::vector<HandOverItem> items = {{domainRun, true}, {domainLog, true}, {cfgDir, true}};
  // These are the deepest directories needed. MakeDirectory creates the missing parents, so
  // router0 and config0 come into being along with their run directories.
  std::vector<std::string> made = {proc::MkPath({domainRoot, "router0", "run"}),
                                   proc::MkPath({domainRoot, "config0", "run"})};
  // The file lies in the account's tree by now: as root the store it names must lie in the domain's trees.
  std::string storeRoot = config::GetString(target, "//ConfigDB/RootDir", "");
  // An empty inside means there is nothing to confine, and the configured path is used as it
  // stands. An empty or absent setting adds no store directory at all.
  if (!storeRoot.empty() && !inside.empty()) storeRoot = AdmitPath(storeRoot, target, "//ConfigDB/RootDir", inside);
  if (!storeRoot.empty()) made.push_back(storeRoot);
  for (const std::string& d : made) {
    if (!MakeDirectory(d, inside)) return false;
    // A run directory is handed over through its parent: for <domainRoot>/router0/run the item is
    // <domainRoot>/router0, so the agent owns both levels. The store root is taken as it is,
    // because its parent need not be a directory of the agents' own.
    items.push_back({d == storeRoot ? d : proc::Dirname(d), true});
  }
  // The hand-over comes last because files written after it would stay root's, and the agents run
  // as the domain's owner. Without root there is nothing to hand over: the files already belong to
  // the user running the command. A failure is thrown and not returned, with the files already in
  // place.
  if (CResourcePerms::Root()) {
    const std::string& user = owner;
    std::cout << "  * Transferring ownership of domain to " << user << std::endl;
    if (!HandOverToOwner(user, items, error, inside))
      throw std::runtime_error(error.empty() ? "the hand-over to " + user + " failed" : error);
  }
  std::cout << "SUCCESS: Now 'restart domain' for the new domain certificate to take effect. " << std::endl;
  return true;
}

void Cmd_InstDomain::PrintHelp() {
  std::cout << FormatHelpText(R"(
Install a domain certificate on this hub node.

Usage
-----
  install domain <domain-certificate-file> 

Description
-----------
  Installs a new hub node that connects to the domain identified by the certificate file, for example
  domain0.cert when the new hub connects to domain0. The private key file (<file>_secret) must lie beside it.

Example
-------
  install domain /home/darv/domain0.cert            Install domain0 certificate

See also
--------
  *install hub*
)");
}

// ---------------------------------------------------------------- install remote-domain, install ha-domain

namespace {

// The id of a domain certificate, or "" after the refusal: a file that does not load, one without
// "domain-id", for the backup pair one without both backup endpoints' entries, an id not of the domain form.
std::string CheckedDomainId(const std::string& cert, bool backupPair) {
  // The empty string is the refusal, which cannot be confused with a result since an id must have
  // the form domain<number>.
  std::string id;
  const CertMeta meta = ReadCertMetaEntry(cert, "domain-id", id);
  if (meta == CertMeta::kUnloadable) {
    std::cerr << "Error: Invalid domain cert file : " << cert << std::endl;
    return "";
  }
  if (meta == CertMeta::kMissing) {
    std::cerr << kRed << "Error : Invalid domain certificate file. Unable to file meta domain-id" << cert << std::endl
              << "Did you enter probe  or hub certificate by mistake?   " << cert << std::endl
              << kReset;
    return "";
  }
  std::string endpoint;
  // Presence is enough: ha start domain checks the values.
  if (backupPair && (ReadCertMetaEntry(cert, "domain-frontend-backup-ha", endpoint) != CertMeta::kFound ||
                     ReadCertMetaEntry(cert, "domain-backend-backup-ha", endpoint) != CertMeta::kFound)) {
    std::cerr << kRed << "Error : This is not a HA (High Availability) Domain Certificate " << cert << std::endl
              << "Missing domain-frontend-backup-ha or domain-backend-backup-ha attributes in certificate " << std::endl
              << "Did you try to install a Non-HA certificate ?   " << std::endl
              << kReset;
    return "";
  }
  // The last test, but still before the id reaches a caller, where it becomes a directory and file
  // name.
  if (!IsDomainId(id)) {
    std::cerr << "Error: invalid domain cert  file. Expecting domain-id " << cert << std::endl;
    return "";
  }
  return id;
}

// The status of the domain's agents on this node, by the PID files under its domain file (connected or not),
// and, when one runs, their stop once the operator answered YES. False when the operator did not.
bool StopRunningDomain(Cmd_State* state, bool quiet, const std::string& cfg) {
  // Without a domain file this is a first install. There is nothing to find agents by, so there is
  // nothing to stop.
  if (!MiscUtils::ValidFile(cfg)) return true;
  // ReportAll prints the state of the agents for the operator before the question, unless the
  // command runs quietly, and records in agent_running whether one is alive.
  Cmd_DomStatus status(state);
  status.quiet = quiet;
  status.ReportAll(cfg);
  if (!status.agent_running) return true;
  std::cout << "Need to stop running domain processes to install the new domain. Continue ? Enter YES to continue : "
            << std::flush;
  if (ReadAnswerWord() != "YES") {
    std::cout << "Cancelled due to user request" << std::endl;
    return false;
  }
  Cmd_DomStop stop(state);
  stop.StopAll(cfg);
  // A backup pair runs under the primary's PID files, and no router0 certificate is left to find it by.
  Cmd_DomStatus after(state);
  after.quiet = true;
  after.ReportAll(cfg);
  // After an earlier install ha-domain the router's certificate is called harouter0.cert, so a
  // stop that goes by router0.cert passes the running backup by. The second, silent status still
  // sees it through the PID files, and the two agents are then stopped by their fixed ids, the
  // configuration agent before the router.
  if (after.agent_running) {
    stop.do_stop(cfg, "veltor_cp_config", "config0");
    stop.do_stop(cfg, "veltor_cp_router", "router0");
  }
  return true;
}

// The certificate named on the line, its checks and the stop of the running domain: the domain id, or ""
// when the command ends there.
std::string PrepareDomainInstall(CHandlerBase& command, const char* line, bool backupPair, std::string& cert) {
  // Apart from the command's word the two patterns are alike. The match fills cert, which is also
  // the output the caller installs from later.
  const char* const pattern = backupPair ? R"(\s*install\s+ha-domain\s+(\S+))" : R"(\s*install\s+remote-domain\s+(\S+))";
  if (!RE2::PartialMatch(line, pattern, &cert)) {
    std::cerr << (backupPair ? "Error : Usage  install ha-domain domain-certificate-file"
                             : "Error : Usage  install remote-domain domain-cert-file  ")
              << std::endl;
    return "";
  }
  if (!MiscUtils::ValidFile(cert)) {
    std::cerr << "Error: Cant find domain certificate  file : " << cert << std::endl;
    return "";
  }
  if (backupPair && !MiscUtils::ValidFile(SecretFileOf(cert))) {
    std::cerr << kRed << "Error: Cant find domain certificate  secret file : " << SecretFileOf(cert) << std::endl
              << "The certificate _secret, private key file is required for HA-Domain router and Primary Router "
              << std::endl
              << kReset;
    return "";
  }
  // The certificate is checked in full before StopRunningDomain is called, so a wrong file leaves
  // a running domain untouched. The operator's refusal to stop it ends the command in the same
  // way, with an empty id and nothing written.
  const std::string id = CheckedDomainId(cert, backupPair);
  if (id.empty()) return "";
  if (!StopRunningDomain(command.state, command.quiet, DomainLevelOf(command.state->prefix, id).target)) return "";
  return id;
}

// The domain file from the template, the domain's directories and its certificate, copied byte for byte
// under the domain's id: what install remote-domain and install ha-domain share. False after the error line.
bool RefreshDomainTree(const DomainLevel& level, const std::string& domain, const std::string& cert) {
  // Expects the domain's agents to be stopped already, as PrepareDomainInstall does, because it
  // replaces the domain file they were started with. It leaves the private key and the ownership
  // to its callers, which differ in the first and share HandOverDomain for the second.
  if (!MiscUtils::ValidFile(level.templ)) {
    std::cerr << "Error : Invalid template config file reinstall veltor-hub : " << level.templ << std::endl;
    return false;
  }
  const std::string text = FillTemplate(MiscUtils::File2String(level.templ.c_str()), level.values);
  MakeDirectories({level.domainRoot, level.domainRun, level.domainLog, level.cfgDir}, level.inside);
  std::string error;
  if (!Copied(WriteTextFile(text, level.target, false, error, level.inside), level.target, error)) return false;
  std::cout << "   * Wrote new config file           " << level.target << std::endl
            << "   * Owner of domain is              " << level.owner << std::endl;
  // Named after the id and not after the given file: /tmp/new.cert with the domain-id domain0 is
  // stored as domain0.cert. That is the name under which ha start domain looks for it.
  const std::string installed = proc::MkPath({level.cfgDir, domain + ".cert"});
  if (!Copied(CopyPublicFile(cert, installed, error, level.inside), installed, error)) return false;
  std::cout << "   * Copied domain certificate into " << installed << std::endl;
  return true;
}

// `work` on the domain's configuration tree by name, as its account when it has one (InDomainTrees).
bool InDomainTree(const DomainLevel& level, std::string& error, const std::function<bool(std::string&)>& work) {
  // Joins two ways of reporting: work returns false and fills a text, while the function given to
  // InDomainTrees signals failure by throwing. The text travels in the exception, and callers find
  // the reason in error.
  return InDomainTrees(level.trees, error, [&] {
    std::string why;
    if (!work(why)) throw std::runtime_error(why);
  });
}

// Only as root: the domain's four trees to the domain's owner.
bool HandOverDomain(const DomainLevel& level, const char* line) {
  // Without root this is a success and not an error, so callers need no test of their own. Unlike
  // InstallDomain, which throws, a failed hand-over is printed here and returned as false.
  if (!CResourcePerms::Root()) return true;
  const std::string& user = level.owner;
  std::cout << line << user << std::endl;
  std::string error;
  if (HandOverToOwner(user, {{level.domainRoot, true}, {level.domainRun, true}, {level.domainLog, true},
                             {level.cfgDir, true}}, error, level.inside))
    return true;
  std::cerr << "Error : " << (error.empty() ? "the hand-over to " + user + " failed" : error) << std::endl;
  return false;
}

// Removes `path` (a file, a link or a tree, lstat's view of its last component), which lies below `root`,
// from its directory opened from `root` without following a link; a missing path is passed over.
void RemoveInside(const std::string& root, const std::string& path) {
  const veltor::platform::UniqueFd dir(OpenDirInside(root, proc::Dirname(path)));
  if (!dir.valid()) {
    // errno still comes from OpenDirInside and must be read before another call changes it. ENOENT
    // means that a directory on the way to path does not exist, so path itself cannot exist
    // either.
    if (errno == ENOENT) return;
    throw std::runtime_error("cannot remove " + path + ": " + std::strerror(errno));
  }
  // The removal is relative to the opened directory. If the path is renamed or replaced in the
  // meantime, the entry is still taken from the directory that was opened.
  MiscUtils::RecursiveRmAt(dir.get(), proc::Basename(path), path);
}

// lstat looks at the name itself. A link whose target is gone counts as present, where stat would
// report it missing and the unlink or rename after the test would be skipped.
bool Lexists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// The empty id stands for every refusal in the preparation, whose message has already been
// printed, so nothing more is said here.
bool Cmd_InstRemoteDomain::execute(const char* line) {
  std::string cert;
  const std::string id = PrepareDomainInstall(*this, line, false, cert);
  return !id.empty() && InstallRemoteDomain(id, cert);
}

bool Cmd_InstRemoteDomain::InstallRemoteDomain(const std::string& domain, const std::string& certPath) {
  const DomainLevel level = DomainLevelOf(state->prefix, domain);
  if (!RefreshDomainTree(level, domain, certPath)) return false;
  // A remote hub runs no router: the domain's private key has no business there.
  const std::string key = proc::MkPath({level.cfgDir, domain + ".cert_secret"});
  // The key can be there from an earlier install domain. A node that never had it passes, while a
  // key that cannot be removed fails the command: success is not reported while the key is still
  // on the node.
  if (Lexists(key) && unlink(key.c_str()) != 0) {
    std::cerr << "Error : cannot remove the domain private key " << key << ": " << std::strerror(errno) << std::endl;
    return false;
  }
  if (!HandOverDomain(level, "  * Transferring ownership of domain to ")) return false;
  std::cout << "Success. Now 'restart domain' for the new domain certificate to take effect. " << std::endl;
  return true;
}

void Cmd_InstRemoteDomain::PrintHelp() {
  std::cout << FormatHelpText(R"(
Install a domain certificate file on a remote hub node. 
Also removes the unnecessary components 

Usage
-----
  install remote-domain domain-certificate-file

Description
-----------
  Every hub needs a *Domain certificate file*, usually named domain0.cert, which holds the domain's
  endpoints. Obtain it from the domain administrator and install it with
  *install remote-domain /path/to/domain0.cert*. A remote hub runs no router or configuration agent of the
  domain and keeps no domain private key. Then 'restart domain' for the change to take effect.

Example
-------
  install remote-domain /home/darv/domain0.cert       connect to domain0

See also
--------
  install hub, install context
)");
}

bool Cmd_InstHADomain::execute(const char* line) {
  std::string cert;
  const std::string id = PrepareDomainInstall(*this, line, true, cert);
  return !id.empty() && InstallHADomain(id, cert);
}

// Turns a node on which install domain has run into the domain's backup node: the tree is
// refreshed, the domain's key copied, the router0 pair renamed to harouter0, and a new haconfig0
// pair made and admitted. It can be run again: an already renamed router pair is kept, while the
// haconfig0 pair is made afresh each time. Nothing is undone when a step fails.
bool Cmd_InstHADomain::InstallHADomain(const std::string& domain, const std::string& certPath) {
  const DomainLevel level = DomainLevelOf(state->prefix, domain);
  if (!RefreshDomainTree(level, domain, certPath)) return false;
  const std::string& cfgDir = level.cfgDir;
  // The router loads the secret file that belongs to <domain>.cert, whatever the given file was called.
  const std::string key = proc::MkPath({cfgDir, domain + ".cert_secret"});
  std::string error;
  if (!Copied(CopyPrivateFile(SecretFileOf(certPath), key, error, level.inside), key, error)) return false;
  std::cout << "   * Copied domain private key file  " << key << std::endl;
  // The backup router is the installation's own router pair under its HA name. A pair already renamed by an
  // earlier run is kept.
  for (const char* suffix : {".cert", ".cert_secret"}) {
    const std::string from = proc::MkPath({cfgDir, std::string("router0") + suffix});
    const std::string to = proc::MkPath({cfgDir, std::string("harouter0") + suffix});
    if (Lexists(from)) {
      if (rename(from.c_str(), to.c_str()) != 0) {
        std::cerr << "Error : cannot rename " << from << " to " << to << ": " << std::strerror(errno) << std::endl;
        return false;
      }
    } else if (MiscUtils::ValidFile(to)) {
      std::cout << "   + Kept HA router file from an earlier install " << to << std::endl;
    } else {
      std::cerr << "Error : neither " << from << " nor " << to << " found. Run 'install domain' on this node first"
                << std::endl;
      return false;
    }
  }
  const std::string haConfig = proc::MkPath({cfgDir, "haconfig0.cert"});
  // zcert_destroy wants the address of the pointer, hence the lambda as deleter. The owner object
  // frees the certificate on each way out of the function, including an exception.
  std::unique_ptr<zcert_t, void (*)(zcert_t*)> cert(zcert_new(), [](zcert_t* c) { zcert_destroy(&c); });
  // The router admits a node only under its certificate's node-id: the backup agent is config0 to it.
  zcert_set_meta(cert.get(), "node-id", "%s", "config0");
  zcert_set_meta(cert.get(), "node-description", "%s", "HA config0 node attached to HA domain only");
  const bool saved = InDomainTree(level, error, [&](std::string& why) {
    if (SaveCertPairInPlace(cert.get(), haConfig)) return true;
    // Turned into text inside the callback, because the calls made on the way out of InDomainTrees
    // may change errno.
    why = std::strerror(errno);
    return false;
  });
  if (!saved) {
    std::cerr << "Error : cannot write the HA config0 pair " << haConfig << ": " << error << std::endl;
    return false;
  }
  std::cout << "   * Wrote new HA config0 certificate file  " << haConfig << std::endl
            << "   * Wrote new HA config0 secret key file  " << SecretFileOf(haConfig) << std::endl;
  const std::string admitted = proc::MkPath({cfgDir, "client_certs", "harouter0.cert"});
  // The copy reads the new file back by its name, which the account could have made a link by now.
  const bool authorized = InDomainTree(
      level, error, [&](std::string& why) { return CopyPublicFile(haConfig, admitted, why, level.inside); });
  if (!Copied(authorized, admitted, error)) return false;
  std::cout << "   * Authorized new HA config0 node" << std::endl;
  if (!HandOverDomain(level, "   * Transferring ownership of domain to ")) return false;
  std::cout << "Success. Now 'restart domain' for the new domain certificate to take effect. " << std::endl;
  return true;
}

void Cmd_InstHADomain::PrintHelp() {
  std::cout << FormatHelpText(R"(
Install a HA backup domain certificate file on a remote hub node. 

Usage
-----
  install ha-domain domain-certificate-file

Description
-----------
  A HA (high availability) domain is a backup *router* and config component; its router takes over when the
  primary router node fails. Run on a hub node where 'install domain' was run, this command installs the
  domain certificate files (the private key <file>_secret must lie beside the certificate), renames the
  router certificate to harouterX.cert and generates a new backup config0 certificate pair haconfigX.cert
  attached to the HA router. Then *ha start domain* starts the HA domain.

Example
-------
  install ha-domain /home/darv/domain0.cert      Install ha domain certificate and
                                                 change router mode to HA backup

See also
--------
  ha start  domain
)");
}

// ---------------------------------------------------------------- create hub

bool Cmd_CrHub::execute(const char* line) {
  std::string domain;
  RE2::PartialMatch(line, R"(\s*create\s+hub\s+(\S+))", &domain);
  // The named domain has to be installed on this node, but it does not enter the pair:
  // WriteNodeCertPair gets only the hub's id and description. A hub is tied to a domain by install
  // hub, through the session's domain.
  if (!MiscUtils::ValidFile(proc::MkPath({state->prefix, "etc/veltor-hub", domain, "domain.xml"}))) {
    std::cerr << kRed << "Error:    Invalid domain " << domain << kReset << std::endl
              << "Example:  create hub domain0  " << std::endl;
    return false;
  }
  const std::string outDir = proc::MkPath({state->prefix, "share/veltor-hub/"});
  if (!MiscUtils::ValidDir(outDir)) {
    std::cerr << "Error:  Output directory does not exist. Re-installing veltor-hub package  might fix it" << std::endl
              << "Missing directory = " << outDir << std::endl;
    return false;
  }
  std::cout << "** CREATE HUB  ** " << std::endl << "** This will create a new Veltor hub node **" << std::endl;
  std::cout << "Enter HUB  ID (format=hub<name>)  : " << std::flush;
  const std::string id = ReadAnswerLine();
  if (id.empty()) {
    std::cerr << "cancelled" << std::endl;
    return true;
  }
  // The id becomes the file name in the share directory and the node's id in the certificate.
  // Unlike an empty answer, which is a cancellation and returns true, a malformed id is a failure.
  if (!IsHubId(id)) {
    std::cerr << "Hub id must be in hub<alpha-numeric-string> format. Eg hub1 or hubEAST  " << std::endl;
    return false;
  }
  std::cout << "Enter Description : " << std::flush;
  const std::string description = ReadAnswerLine();
  const std::string certPath = proc::MkPath({outDir, id + ".cert"});
  if (!WriteNodeCertPair(certPath, id, description)) {
    std::cerr << kRed << "Error : cannot write the hub certificate pair " << certPath << ": " << std::strerror(errno)
              << kReset << std::endl;
    return false;
  }
  std::cout << "Wrote a HUB  Certificate file in " << certPath << std::endl
            << "Wrote a HUB  Private Key file in " << certPath << "_secret" << std::endl
            << std::endl;
  return true;
}

void Cmd_CrHub::PrintHelp() {
  std::cout << FormatHelpText(R"(
Create a new HUB Certificate+Key pair

Usage
-----
  create hub  <domain0>

Example
-------
  *create hub domain0*
     1. answer the questions for the hub name and its description
     2. the pair is created in the share directory of the installation
     3. then use *install hub* to install it

See also
--------
  *install hub*
)");
}

// ---------------------------------------------------------------- install hub

bool Cmd_InstHub::execute(const char* line) {
  std::string certPath;
  RE2::PartialMatch(line, R"(\s*install\s+hub\s+(\S+))", &certPath);
  // The certificate names only the hub, so the domain to install it into has to come from the
  // session.
  if (state->domain.empty()) {
    std::cerr << kNotConnected << std::endl;
    return false;
  }
  if (certPath.empty()) {
    std::cerr << "Error : missing hub certificate. Usage example : install hub path-to-hub-certificate " << std::endl;
    return false;
  }
  if (!MiscUtils::ValidFile(certPath)) {
    std::cerr << "Error : Invalid hub certificate file " << certPath << std::endl;
    return false;
  }
  return InstallHub(state->domain, certPath);
}

// Puts the hub's pair into the configuration root and its public part into client_certs, and makes
// the hub's data, configuration and log directories. For hub1 these are <domainRoot>/hub1 with its
// run directory, <configRoot>/hub1 and <logDir>/hub1. A failure leaves earlier steps in place, and
// a repeated install writes over them.
bool Cmd_InstHub::InstallHub(const std::string& domain, const std::string& certPath) {
  std::string id;
  const CertMeta meta = ReadCertMetaEntry(certPath, "node-id", id);
  if (meta == CertMeta::kUnloadable) {
    std::cerr << "Error : Invalid hub  certificate file " << certPath << std::endl;
    return false;
  }
  if (meta == CertMeta::kMissing) {
    std::cerr << kRed << "Error : Invalid hub certificate file. Unable to file meta node-id" << certPath << std::endl
              << "Did you enter a domain/probe certificate by mistake?   " << certPath << std::endl
              << kReset;
    return false;
  }
  // The id becomes part of directory and file names below, so it is checked before the first path
  // is built from it.
  if (!IsNodeId(id)) {
    std::cerr << kRed << "Error : Invalid node id [" << id << "] in hub certificate file " << certPath << kReset
              << std::endl;
    return false;
  }
  std::cout << "Installing hub id " << id << std::endl;
  const std::string cfg = proc::MkPath({HubTree(state, domain), "domain.xml"});
  // The domain file is the domain account's: as root its roots must lie in the domain's own trees.
  const DomainFileRoots roots =
      ReadDomainRoots(cfg, DomainTreesOf(state->prefix, "veltor-hub", domain), CResourcePerms::Root());
  const std::vector<std::string>& inside = roots.inside;
  const std::string& domainRoot = roots.domainRoot;
  const std::string& configRoot = roots.configRoot;
  const std::string& logDir = roots.logDir;
  const std::string installed = proc::MkPath({configRoot, id + ".cert"});
  // An installed certificate of the same id is replaced only after YES, or after a warning when no
  // questions may be asked. Nothing has been created or copied up to this point, so a refusal
  // changes nothing.
  if (MiscUtils::ValidFile(installed)) {
    if (MayConfirm()) {
      std::cout << "WARNING:  Hub (" << id << ") already exists. Do you wish to update the certificate? (YES/NO): "
                << std::flush;
      if (ReadAnswerWord() != "YES") {
        std::cout << "Cancelled due to user request" << std::endl;
        return false;
      }
    } else {
      std::cout << "NO CONFIRM WARNING:  Updating hub certificate file" << std::endl;
    }
  }
  // The three trees are kept in this order for the hand-over below: data, configuration, log. The
  // run directory is added only in the loop, since it lies in the first tree and changes owner
  // along with it.
  const std::vector<std::string> dirs = {proc::MkPath({domainRoot, id}), proc::MkPath({configRoot, id}),
                                         proc::MkPath({logDir, id})};
  for (const std::string& d : {dirs[0], dirs[0] + "/run", dirs[1], dirs[2]})
    if (!MakeDirectory(d, inside)) return false;
  if (!MiscUtils::ValidFile(certPath)) {
    std::cerr << "Error : Missing hub certificate file " << id << ".cert" << std::endl;
    return false;
  }
  // Both halves must be there before either is copied. Otherwise the hub could end up admitted
  // through client_certs while its own node has no key to connect with.
  if (!MiscUtils::ValidFile(certPath + "_secret")) {
    std::cerr << "Error : Missing hub private key file " << id << ".cert_secret" << std::endl;
    return false;
  }
  const std::string client = proc::MkPath({configRoot, "client_certs", id + ".cert"});
  const std::string secret = installed + "_secret";
  struct Step {
    std::string source, dest, label;
    bool secret;
  };
  // The steps run in this order and the first failure ends the command. The public part goes to
  // two places, for the hub itself and for the router's admission, while the key goes only beside
  // the installed certificate.
  for (const Step& s : {Step{certPath, installed, "Copied hub certificate          ", false},
                        Step{certPath, client, "Added client cert               ", false},
                        Step{certPath + "_secret", secret, "Copied hub private key          ", true}}) {
    std::string error;
    if (!Copied(s.secret ? CopyPrivateFile(s.source, s.dest, error, inside)
                         : CopyPublicFile(s.source, s.dest, error, inside),
                s.dest, error))
      return false;
    std::cout << s.label << s.dest << std::endl;
  }
  if (CResourcePerms::Root()) {
    const std::string& user = roots.owner;
    std::cout << "Transferring ownership of hub " << id << " to user " << user << std::endl;
    std::string error;
    // true marks a directory tree and false a single file. A failure is thrown, so the session
    // below is not reconnected to a hub whose files its agent might be unable to use.
    if (!HandOverToOwner(user, {{dirs[0], true}, {dirs[1], true}, {dirs[2], true}, {secret, false}, {installed, false}},
                         error, inside))
      throw std::runtime_error(error.empty() ? "the hand-over to " + user + " failed" : error);
  }
  // The agent's endpoint is named by the hub's certificate, which the session did not have when it connected:
  // the session goes to it now, so that start domain and the commands after it reach the agent.
  if (domain == state->domain) RunConnectDomain<Cmd_ConnDomain>(state, domain, true);
  return true;
}

void Cmd_InstHub::PrintHelp() {
  std::cout << FormatHelpText(R"(
Install a HUB certificate on this hub node.

Usage
-----
  install hub <hub-certificate-file>

Description
-----------
  Installs the hub key pair on this node; the pair must have been made earlier by *create hub*, and its
  private key file (<file>_secret) must lie beside it.

Example
-------
  *install hub /usr/local/share/veltor-hub/hub2.cert*      Installs hub2 certificate on this local node

See also
--------
  *create hub*
)");
}

// ---------------------------------------------------------------- uninstall hub

bool Cmd_UninstHub::execute(const char* line) {
  std::string domain, hub;
  // \w+ admits letters, digits and underscores, so neither name can contain a slash or a dot and
  // lead out of the tree. With only one name on the line the pattern does not match at all and
  // domain stays empty too, so the first message also covers a missing hub.
  RE2::PartialMatch(line, R"(\s*uninstall\s*hub\s*(\w+)\s+(\w+))", &domain, &hub);
  if (domain.empty()) {
    std::cerr << "Error : missing domain-id. Usage example : uninstall hub domain0 hub1 " << std::endl;
    return false;
  }
  const std::string d = HubTree(state, domain);
  if (!MiscUtils::ValidDir(d)) {
    std::cerr << "Error : Invalid domain " << domain << std::endl
              << "Usage : 'uninstall hub <domain-name> <hub-name>' " << domain << std::endl;
    return false;
  }
  // The hub's directory under the domain's configuration tree serves as proof that it is installed
  // here. It is also the place where its contexts are searched for.
  const std::string h = proc::MkPath({d, hub});
  if (!MiscUtils::ValidDir(h)) {
    std::cerr << "Error : Invalid hub  " << hub << " in domain " << domain << std::endl;
    return false;
  }
  // The contexts are checked before anything is stopped, so a refusal leaves the domain running.
  std::vector<std::string> contexts;
  proc::L_files_in_directory(h, "veltorHubConfig.xml", 3, [&](const std::string& path) {
    std::string suffix;
    // A whole directory name: a deleted context's tree its agent moved aside (".context_x.removing-...") goes
    // with the node and is no context.
    if (!RE2::PartialMatch(path, R"(/context([^/\s]+)/veltorHubConfig\.xml$)", &suffix)) return true;
    contexts.push_back(ContextNameOfDir(suffix));
    std::cout << "Found context  " << contexts.back() << std::endl;
    return true;
  });
  if (contexts.size() > 1) {
    std::cout << "Error: Cannot uninstall hub " << hub << " there are " << contexts.size() << "active contexts"
              << std::endl;
    return false;
  }
  // Past both tests the hub has either no context or only the one named "0". From here on contexts
  // therefore holds at most the entry "0", and the directory name put together at the end is
  // context0.
  if (contexts.size() == 1 && contexts[0] != "0") {
    PrintDeleteContextFirst("hub", hub, contexts[0]);
    return false;
  }
  // The allowed-client copy goes with the pair: a restarted router no longer admits the hub.
  std::vector<std::string> removed = {h, proc::MkPath({d, hub + ".cert"}), proc::MkPath({d, hub + ".cert_secret"}),
                                      proc::MkPath({d, "client_certs", hub + ".cert"})};
  // hub0 takes the pairs of router0 and config0 with it. The list has four entries for hub1, and
  // eight for hub0.
  if (hub == "hub0")
    for (const char* node : {"router0", "config0"})
      for (const char* ext : {".cert", ".cert_secret"}) removed.push_back(proc::MkPath({d, node + std::string(ext)}));
  // Each is reached from the domain's directory, the account's tree, without following a link below it: one
  // that cannot be is refused before anything stops.
  for (const std::string& path : removed) {
    const veltor::platform::UniqueFd dir(OpenDirInside(d, proc::Dirname(path)));
    // ENOENT is let through because RemoveInside passes over a missing path as well. Both open the
    // directory in the same way, so what is refused here would otherwise throw there, after the
    // agents had been stopped.
    if (!dir.valid() && errno != ENOENT) {
      std::cerr << "Error : refusing to remove " << path << ": " << std::strerror(errno) << std::endl;
      return false;
    }
  }
  if (MayConfirm()) {
    std::cout << "Confirm stop local domain processes and uninstall hub [" << hub << "] ? Enter YES to continue : "
              << std::flush;
    if (ReadAnswerWord() != "YES") {
      std::cout << "Cancelled due to user request" << std::endl;
      return false;
    }
  }
  const std::string cfg = proc::MkPath({d, "domain.xml"});
  // Without domain.xml the agents cannot be looked up and nothing is stopped. This is reported but
  // does not end the command, and the hub's files are still removed.
  if (MiscUtils::ValidFile(cfg)) {
    Cmd_DomStop stop(state);
    stop.StopAll(cfg);
  } else {
    std::cerr << "Error:  Missing domain config file " << cfg << std::endl;
  }
  if (hub == "hub0") std::cout << "Removing hub0 support components router0, config0 as well" << std::endl;
  // Done after the stop, so that the domain's agents are not left working with files that are
  // being taken away. RemoveInside throws when a directory cannot be opened, which ends the
  // command before the success message.
  for (const std::string& path : removed) RemoveInside(d, path);
  // The hub's contexts go with it, and so do their logrotate files.
  if (IsDomainId(domain) && IsHubId(hub))
    for (const std::string& suffix : contexts)
      if (IsContextDir("context" + suffix)) RemoveHubTasksLogrotate(state->prefix, domain, hub, "context" + suffix);
  std::cout << "Successfully removed hub " << hub << " and its files" << std::endl
            << "Left in place: the domain's files and certificates, the agents' run and log trees with the "
               "configuration store, the domain's sockets and the key pairs in share/"
            << std::endl
            << "Restart domain for changes to take effect  'restart domain' " << std::endl;
  return true;
}

void Cmd_UninstHub::PrintHelp() {
  std::cout << FormatHelpText(R"(
Uninstall a hub certificate/key-pair from this local node

Usage
-----
  uninstall hub  <domain> <hub-ID>

Description
-----------
  Generally used during a new hub deployment, to remove the default hub0 that the hub package installs.
  Afterwards this hub no longer has the credentials to join the domain. The hub may keep no context but the
  default one; the domain's local processes are stopped first.

Example
-------
  uninstall hub domain0 hub1           Remove the node hub1 from this local node

See also
--------
  create hub, install hub
)");
}

// ---------------------------------------------------------------- install context

bool Cmd_InstContext::execute(const char* line) {
  std::string hub, name;
  RE2::PartialMatch(line, R"(\s*install\s+context\s+(\S+)\s+(\S+))", &hub, &name);
  if (state->domain.empty()) {
    std::cerr << kNotConnected << std::endl;
    return false;
  }
  if (hub.empty() || name.empty()) {
    std::cerr << kRed << "Error:   Usage  install context <local-hub-id> <context-name>" << kReset << std::endl
              << "Example: install context hub1 default" << std::endl;
    return false;
  }
  const std::string& domain = state->domain;
  // From here on the directory name is used and not the name typed. The original name only appears
  // again in the message about an invalid one.
  const std::string ctx = ContextDirName(name);
  const std::string d = HubTree(state, domain);
  if (!MiscUtils::ValidDir(d)) {
    std::cerr << "Error:  Invalid domain " << domain << std::endl;
    return false;
  }
  // The hub and context names become path elements.
  if (!IsNodeId(hub) || !MiscUtils::ValidDir(proc::MkPath({d, hub}))) {
    std::cerr << "Error:  Invalid hub  " << hub << "@" << domain << std::endl;
    return false;
  }
  // The whole name must consist of letters, digits, underscores and hyphens. context_voip-1
  // passes, while context_a/b or a name with a dot is refused before it becomes part of a path.
  if (!RE2::FullMatch(ctx, R"([-\w]+)")) {
    std::cerr << "Error:  Invalid context name " << name << std::endl;
    return false;
  }
  // The configuration file marks a context as installed. Agreeing rewrites that file from the
  // template, so settings made in it since the install are replaced.
  if (MiscUtils::ValidFile(proc::MkPath({d, hub, ctx, "veltorHubConfig.xml"}))) {
    if (MayConfirm()) {
      std::cerr << "Warning:   Context already exists " << ctx << "/" << hub << "@" << domain << std::endl;
      std::cout << "Rewrite config file for context? Enter YES to continue : " << std::flush;
      if (ReadAnswerWord() != "YES") {
        std::cout << "Cancelled due to user request" << std::endl;
        return false;
      }
    } else {
      std::cerr << "Warning NO CONFIRM : Rewriting config file for " << ctx << "/" << hub << "@" << domain << std::endl;
    }
  }
  // The lambda returns true whenever it gets to its end, so a failed install can only show as an
  // exception out of InstallContext.
  if (!RunContextInstall([&] {
        InstallContext(domain, hub, ctx);
        return true;
      }))
    return false;
  // The logrotate files of the hub's contexts: one it cannot write fails the command (those logs would never
  // rotate), and undoes nothing; the other contexts' files are written all the same.
  Cmd_InstLogRotate logrotate(state);
  if (!RunCommand(logrotate, ("install logrotate " + hub).c_str())) {
    std::cerr << kRed << "Error : context " << ctx << " is installed on " << hub << "@" << domain
              << ", but not every logrotate file of the hub's contexts was written (above): mend the file named "
                 "and run 'install logrotate "
              << hub << "'" << kReset << std::endl;
    return false;
  }
  return true;
}

// Writes the configuration file of one context and makes its directories. For hub1 and context0
// the data go to <domainRoot>/hub1/context0, the logs to <logRoot>/hub1/context0. With no result
// to return, it reports each failure by throwing. The hub and context names go straight into
// paths, so the caller must have checked them.
void Cmd_InstContext::InstallContext(const std::string& domain, const std::string& hub, const std::string& ctx) {
  const std::string& p = state->prefix;
  // Only the directory name context_debug0 selects the debug template. All other contexts share
  // the common one.
  const std::string templ = proc::MkPath(
      {p, "share/veltor-hub", ctx == "context_debug0" ? "veltorHubConfig_Debug.xml" : "veltorHubConfig.xml"});
  const std::string target = proc::MkPath({HubTree(state, domain), hub, ctx, "veltorHubConfig.xml"});
  const std::string cfg = proc::MkPath({HubTree(state, domain), "domain.xml"});
  // The domain file is the domain account's: as root its roots must lie in the domain's own trees, and the
  // owner is the one the tree has.
  const DomainFileRoots roots = ReadDomainRoots(cfg, DomainTreesOf(p, "veltor-hub", domain), true);
  const std::vector<std::string>& inside = roots.inside;
  const std::string& domainRoot = roots.domainRoot;
  const std::string& configRoot = roots.configRoot;
  const std::string& logRoot = roots.logDir;
  const std::string& user = roots.owner;
  // cfgDir follows the root named in the domain file, while target above follows the prefix. The
  // directories made below include cfgDir but not a separate one for target, so the write relies
  // on both leading to the same place.
  const std::string cfgDir = proc::MkPath({configRoot, hub, ctx});
  const std::string contextRoot = proc::MkPath({domainRoot, hub, ctx});
  const std::string logDir = proc::MkPath({logRoot, hub, ctx});
  const PlaceholderTable values = {
      {"VXBINDIR", proc::MkPath({p, "bin"})},
      {"VXCFGDIR", cfgDir},
      {"VXCONTEXTROOT", contextRoot},
      {"VXDATADIR", proc::MkPath({p, "share/veltor-hub"})},
      {"VXETCDIR", proc::MkPath({p, "etc/veltor-hub"})},
      {"VXLIBDIR", proc::MkPath({p, "lib/veltor-hub"})},
      {"VXLOGDIR", logDir},
      {"VXUSERDOTGROUP", user},
  };
  const std::string text = FillTemplate(MiscUtils::File2String(templ.c_str()), values);
  MakeDirectories({contextRoot, contextRoot + "/meters", contextRoot + "/run", contextRoot + "/config", logDir, cfgDir},
                  inside);
  std::string error;
  if (!WriteTextFile(text, target, false, error, inside)) throw std::runtime_error(error);
  std::cout << "Wrote new config file " << target << std::endl;
  // Last, so that the configuration file just written changes owner too. Only the context's three
  // trees are listed: the hub's directories above them were handed over by install hub.
  if (CResourcePerms::Root()) {
    const std::string& owner = user;
    std::cout << "  * Transferring ownership of node to domain owner : " << owner << std::endl;
    if (!HandOverToOwner(owner, {{contextRoot, true}, {logDir, true}, {cfgDir, true}}, error, inside))
      throw std::runtime_error(error.empty() ? "the hand-over to " + owner + " failed" : error);
  }
}

void Cmd_InstContext::PrintHelp() {
  std::cout << FormatHelpText(R"(
Install a context on a hub node

Usage
-----
  install context <hub-id>  <context-name> 

Description
-----------
  Installs a default context on a new hub node. The node must be connected to a domain: the domain
  certificate and the hub certificate installed, and the hub authorized.

Example
-------
  install context hub1 default        Install the default context on the new hub1  node

See also
--------
  install hub, list domains
)");
}

// ---------------------------------------------------------------- install logrotate

bool Cmd_InstLogRotate::execute(const char* line) {
  std::string hub;
  RE2::PartialMatch(line, R"(\s*install\s+logrotate\s+(\S+))", &hub);
  if (state->domain.empty()) {
    std::cerr << kNotConnected << std::endl;
    return false;
  }
  if (hub.empty()) {
    std::cerr << kRed << "Error:  Usage  install logrotate <local-hub-id> " << std::endl
              << "Example: install logrotate hub0 " << kReset << std::endl;
    return false;
  }
  // The domain's whole configuration tree is searched below, not just the named hub's directory.
  // The hub has to exist, but files are written for the contexts of all the domain's hubs, so
  // naming hub0 also renews those of hub1.
  const std::string d = HubTree(state, state->domain);
  if (!IsDomainId(state->domain) || !MiscUtils::ValidDir(d)) {
    std::cerr << "Error:  Invalid domain " << state->domain << std::endl;
    return false;
  }
  if (!IsHubId(hub) || !MiscUtils::ValidDir(proc::MkPath({d, hub}))) {
    std::cerr << "Error:  Invalid hub  " << hub << "@" << state->domain << std::endl;
    return false;
  }
  // Starts true and can only fall. A context that fails is reported and the walk goes on, so the
  // others still get their files, and the command returns false at the end. A domain without
  // contexts succeeds with nothing written.
  bool ok = true;
  proc::L_files_in_directory(d, "veltorHubConfig.xml", 3, [&](const std::string& path) {
    try {
      // The file's name comes from the ids of its place in the domain's tree, never from the file.
      std::string hubId, contextDir;
      // For .../domain0/hub0/context0/veltorHubConfig.xml the groups give hub0 and context0.
      // QuoteMeta keeps a dot in the prefix from matching any character, and [^/]+ holds each
      // group to one path level, so a file lying deeper or higher is refused.
      if (!RE2::FullMatch(path, RE2::QuoteMeta(proc::MkPath({d})) + "/([^/]+)/([^/]+)/veltorHubConfig\\.xml", &hubId,
                          &contextDir) ||
          !IsHubId(hubId) || !IsContextDir(contextDir))
        throw std::runtime_error("not a hub context configuration of the domain's tree");
      WriteHubTasksLogrotate(state->prefix, state->domain, hubId, contextDir);
    } catch (const std::exception& e) {
      // A refused context is a failure of the command: its logs would not rotate.
      std::string text = e.what();
      // Adds the prefix only where the text does not already begin with it: "cannot open x"
      // becomes "Error : cannot open x", while a text starting with "Error" is printed unchanged.
      if (text.rfind("Error", 0) != 0) text = "Error : " + text;
      // Brings out pending normal output first, so that the error line appears after it when both
      // streams go to the same terminal.
      std::cout << std::flush;
      std::cerr << text << " while writing logrotate.d file for " << path << std::endl;
      ok = false;
    }
    return true;
  });
  return ok;
}

void Cmd_InstLogRotate::PrintHelp() {
  std::cout << FormatHelpText(R"(
Install logrotate.d files for all contexts on this hub 

Usage
-----
  install logrotate <hub-id>

Description
-----------
  logrotate.d cuts down the size of log files. The background tasks of a hub create log files that can grow
  large on large networks; this command creates one file per context of the domain's hubs in /etc/logrotate.d.

Example
-------
  install logrotate hub1                Install logrotate.d files 

See also
--------
  *list domains*
)");
}

// ---------------------------------------------------------------- authorize probe / geo

namespace {

// The wording in which authorizing a probe and a geo node differ, with the steps themselves shared
// in Authorize. Both tables below are filled by position, so a new member has to be added at the
// same place in each. The pointers refer to string literals and need no freeing.
struct AuthWords {
  // Must have exactly one group, the path of the certificate file. Both tables accept "install"
  // and "authorize" as the verb.
  const char* argPattern;
  const char* noArgument;
  const char* invalid;
  const char* noNodeId;
  const char* progress;
  // Ends in an open bracket, since Authorize appends the id and the closing one. For probe1 it
  // reads "WARNING:  Probe  (probe1) already exists" and so on.
  const char* question;
  const char* noConfirm;
  const char* copied;
  const char* success;
  // May be null, as it is for the geo node. It is tested before printing, and shown only in
  // verbose mode.
  const char* hint;
};

const AuthWords kProbeWords = {
    R"(\s*(?:install|authorize)\s+probe\s+(\S+))",
    "Error : missing probe cert. Usage example : authorize probe probe-cert-file",
    "Error : Invalid probe certificate file ",
    "Error : Invalid probe certificate file. Unable to file meta node-id",
    "Installing probe id ",
    "WARNING:  Probe  (",
    "NO CONFIRM WARNING:  Updating probe certificate file ",
    "  * Copied probe certificate        ",
    "SUCCESS: New probe ",
    "Next: add this probe as a layer to desired contexts'set config context_name@hub0 addlayer=probeID'"};

const AuthWords kGeoWords = {
    R"(\s*(?:install|authorize)\s+geo\s+(\S+))",
    "Error : missing geo cert. Usage example : authorize geo geo-cert-file",
    "Error : Invalid geo certificate file ",
    "Error : Invalid geo certificate file. Unable to file meta node-id",
    "Installing geo id ",
    "WARNING:  Geo node (",
    "NO CONFIRM WARNING:  Updating geo certificate file ",
    "  * Copied geo certificate          ",
    "SUCCESS: New geo node ",
    nullptr};

// Admits a node to the connected domain by its public certificate, which is copied into the
// configuration root and into client_certs. No private key is asked for or copied, since it stays
// on the node. No agent is stopped or restarted here.
bool Authorize(CHandlerBase& command, const AuthWords& w, const char* line) {
  Cmd_State* state = command.state;
  std::string certPath;
  RE2::PartialMatch(line, w.argPattern, &certPath);
  if (state->domain.empty()) {
    std::cerr << kNotConnected << std::endl;
    return false;
  }
  if (certPath.empty()) {
    std::cerr << w.noArgument << std::endl;
    return false;
  }
  if (!MiscUtils::ValidFile(certPath)) {
    std::cerr << w.invalid << certPath << std::endl;
    return false;
  }
  const std::string d = HubTree(state, state->domain);
  const std::string cfg = proc::MkPath({d, "domain.xml"});
  // As root the copies go only into the domain's own trees, whatever its file names.
  const DomainTrees trees = DomainTreesOf(state->prefix, "veltor-hub", state->domain);
  const std::vector<std::string> inside = RootConfinement(trees);
  const std::string configRoot = RootAdmittedSetting(cfg, "//Node/ConfigRoot", inside);
  std::string id;
  const CertMeta meta = ReadCertMetaEntry(certPath, "node-id", id);
  if (meta == CertMeta::kUnloadable) {
    std::cerr << w.invalid << certPath << std::endl;
    return false;
  }
  if (meta == CertMeta::kMissing) {
    std::cerr << kRed << w.noNodeId << certPath << std::endl
              << "Did you enter a domain or hub certificate by mistake?   " << certPath << std::endl
              << kReset;
    return false;
  }
  // The id names both copies. Something like ../x would lead them out of the configuration root,
  // so it is refused before a path is built from it.
  if (!IsNodeId(id)) {
    std::cerr << kRed << w.invalid << certPath << ": the node id [" << id << "] is not a word" << kReset << std::endl;
    return false;
  }
  std::cout << w.progress << id << std::endl;
  if (MiscUtils::ValidFile(proc::MkPath({d, id + ".cert"}))) {
    if (command.MayConfirm()) {
      std::cout << w.question << id << ") already exists. Do you wish to update the certificate? (YES/NO): "
                << std::flush;
      if (ReadAnswerWord() != "YES") {
        std::cout << "Cancelled due to user request" << std::endl;
        return false;
      }
    } else {
      std::cout << w.noConfirm << std::endl;
    }
  }
  std::cout << std::endl;
  // If the second copy fails, the first stays in place, and running the command again writes over
  // both. The success line comes only after the two copies and, as root, the hand-over.
  const std::string first = proc::MkPath({configRoot, id + ".cert"});
  const std::string client = proc::MkPath({configRoot, "client_certs", id + ".cert"});
  std::string error;
  if (!Copied(CopyPublicFile(certPath, first, error, inside), first, error)) return false;
  std::cout << w.copied << first << std::endl;
  if (!Copied(CopyPublicFile(certPath, client, error, inside), client, error)) return false;
  std::cout << "  * Added client certificate        " << client << std::endl;
  if (CResourcePerms::Root()) {
    config::GetString(cfg, "//Node/User");  // still required, though the tree's owner is taken
    const std::string user = InstalledOwner(trees, cfg);
    std::cout << "  * Transferring ownership of " << id << ".cert to domain owner user:" << user << std::endl;
    if (!HandOverToOwner(user, {{proc::MkPath({d, id + ".cert"}), false}}, error, inside))
      throw std::runtime_error(error.empty() ? "the hand-over to " + user + " failed" : error);
  }
  std::cout << std::endl << kGreen << w.success << id << " is now authorized to connect to hub" << kReset << std::endl;
  if (w.hint && command.Verbose()) std::cout << w.hint << std::endl;
  return true;
}

}  // namespace

bool Cmd_InstProbe::execute(const char* line) { return Authorize(*this, kProbeWords, line); }

bool Cmd_InstGeo::execute(const char* line) { return Authorize(*this, kGeoWords, line); }

void Cmd_InstProbe::PrintHelp() {
  std::cout << FormatHelpText(R"(
Authorize a probe to connect to this hub

Usage
-----
  *authorize probe <probe-certificate-file>* 

Description
-----------
  The probe certificate is generated on the probe node and sent to the hub administrator, who authorizes
  the probe with this command. The probe's private key stays on the probe.

Example
-------
  install probe /home/darv/probeWEST834.cert            Install probeWEST834 certificate

See also
--------
  *list domains*
)");
}

void Cmd_InstGeo::PrintHelp() {
  std::cout << FormatHelpText(R"(
Authorize the geo node to connect to this hub

Usage
-----
  *authorize geo <geo-certificate-file>*

Description
-----------
  Authorizes the geo node (veltor_cp_geo, the "geo0" domain lookup service), whose certificate is generated
  beside the probe's own certificates.

Example
-------
  install geo /home/darv/geo0.cert            Install geo0 certificate

See also
--------
  install probe, list domains
)");
}

}  // namespace veltor::cli::hub
