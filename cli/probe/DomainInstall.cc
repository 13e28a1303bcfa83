// "install domain" and "install context": the domain trees and a context's tree from the share directory's
// templates.

#include <re2/re2.h>

#include <iostream>
#include <stdexcept>
#include <vector>

#include "cli/DomainTree.h"
#include "cli/DomainTrees.h"
#include "cli/NodeInstall.h"
#include "cli/probe/DomainControl.h"
#include "cli/probe/ProbeInstall.h"
#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"

namespace veltor::cli::probe {

namespace proc = veltor::utils::proc;
namespace config = veltor::utils::config;

namespace {

void WriteOrThrow(const std::string& text, const std::string& path, bool secret, const std::vector<std::string>& inside) {
  std::string error;
  if (!WriteTextFile(text, path, secret, error, inside)) throw std::runtime_error(error);
}

std::string Value(const PlaceholderTable& table, const char* placeholder) {
  for (const auto& [key, value] : table)
    if (key == placeholder) return value;
  return "";
}

// The four trees of a domain, recursively, to its owner.
void HandOverDomain(const std::string& line, const std::string& owner, const PlaceholderTable& table,
                    const std::vector<std::string>& inside) {
  if (!CResourcePerms::Root()) return;
  std::cout << line << owner << std::endl;
  std::string error;
  if (!HandOverToOwner(owner,
                       {{Value(table, "VXDOMAINROOT"), true},
                        {Value(table, "VXDOMAINRUN"), true},
                        {Value(table, "VXDOMAINLOGDIR"), true},
                        {Value(table, "VXCFGDIR"), true}},
                       error, inside))
    std::cerr << "Error : " << error << std::endl;
}

// The ordered placeholder table of the probe tree, or with `geo` of the geo tree.
PlaceholderTable DomainTable(const std::string& P, const std::string& D, bool geo, const std::string& owner) {
  const std::string tree = geo ? "veltor-geo" : "veltor-probe";
  return {
      {"VXBINDIR", proc::MkPath({P, "bin"})},
      {"VXCFGDIR", proc::MkPath({P, "etc", tree, D})},
      {"VXDATADIR", proc::MkPath({P, "share", tree})},
      {"VXDOMAINLOGDIR", proc::MkPath({P, "var/log", tree, D})},
      {"VXDOMAINROOT", proc::MkPath({P, "var/lib", tree, D})},
      {"VXDOMAINRUN", proc::MkPath({P, "var/run", geo ? "veltor-geo" : "veltor", D})},
      {"veltor.veltor", owner},
  };
}

}  // namespace

// ---- install domain ----

bool Cmd_InstDomain::execute(const char* line) {
  std::string path;
  if (!RE2::PartialMatch(line, R"(\s*install\s+(?:domain|remote-domain)\s+(\S+))", &path) || path.empty()) {
    std::cerr << "Error : Usage  install domain domain-cert-file  " << std::endl;
    return false;
  }
  if (!MiscUtils::ValidFile(path)) {
    std::cerr << "Error: Cant find domain certificate  file : " << path << std::endl;
    return false;
  }
  std::string domain;
  switch (ReadCertMetaEntry(path, "domain-id", domain)) {
    case CertMeta::kUnloadable:
      std::cerr << "Error: Invalid domain cert file : " << path << std::endl;
      return false;
    case CertMeta::kMissing:
      std::cerr << kRed << "Error : Invalid domain certificate file. Unable to file meta domain-id" << path << std::endl
                << "Did you enter a probe or hub certificate by mistake?   " << path << std::endl
                << kReset;
      return false;
    case CertMeta::kFound:
      break;
  }
  if (domain.empty()) {
    std::cerr << "Error: invalid domain cert  file. Expecting domain-id " << path << std::endl;
    return false;
  }
  // The id names directories made as root.
  if (!IsDomainId(domain)) {
    std::cerr << "Error: invalid domain-id '" << domain << "' in domain cert file " << path
              << " : expecting domain<number>" << std::endl;
    return false;
  }
  try {
    // A domain that is not laid out yet runs no agents: asking would only report its domain file missing.
    const bool laidOut =
        !SearchDomainConfig(state, "veltor-probe", domain, false).empty() || !FindGeoDomainConfig(state, domain).empty();
    Cmd_DomStatus status(state);
    if (laidOut) RunCommand(status, ("status domain " + domain).c_str());
    if (status.any_running) {
      if (MayConfirm()) {
        std::cout << "Need to stop running domain processes to install the new domain. Continue ? Enter YES to "
                     "continue : "
                  << std::flush;
        if (ReadAnswerWord() != "YES") {
          std::cout << "Cancelled due to user request" << std::endl;
          return false;
        }
      }
      Cmd_DomStop stop(state);
      RunCommand(stop, ("stop domain " + domain).c_str());
    }
    if (!InstallProbeDomainTree(domain, path)) return false;
    InstallGeoDomainTree(domain, path);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return false;
  }
  std::cout << "Success. Now 'restart domain' for the new domain certificate to take effect. " << std::endl;
  return true;
}

bool Cmd_InstDomain::InstallProbeDomainTree(const std::string& domain, const std::string& certFile) {
  const std::string& P = state->prefix;
  const std::string templ = proc::MkPath({P, "/share/veltor-probe/domain.xml"});
  if (!MiscUtils::ValidFile(templ)) {
    std::cerr << "Error : Invalid template config file reinstall veltor-probe : " << templ << std::endl;
    return false;
  }
  const std::string cfg = proc::MkPath({P, "/etc/veltor-probe", domain, "domain.xml"});
  const DomainTrees trees = DomainTreesOf(P, "veltor-probe", domain);
  const std::vector<std::string> inside = RootConfinement(trees);
  // A reinstall keeps the owner: as root the one the tree has, not one its file names.
  const std::string owner = InstalledOwner(trees, cfg);
  const PlaceholderTable table = DomainTable(P, domain, false, owner);
  const std::string text = FillTemplate(MiscUtils::File2String(templ.c_str()), table);
  MakeDirectories({Value(table, "VXDOMAINROOT"), Value(table, "VXDOMAINRUN"), Value(table, "VXDOMAINLOGDIR"),
            Value(table, "VXCFGDIR")}, inside);
  WriteOrThrow(text, cfg, false, inside);
  std::cout << "  * Wrote new config file           " << cfg << std::endl
            << "  * Owner of domain is              " << owner << std::endl;
  // The certificate is copied as it is: its description is free text that the placeholders could match.
  const std::string copy = proc::MkPath({Value(table, "VXCFGDIR"), domain + ".cert"});
  std::string error;
  if (!CopyPublicFile(certFile, copy, error, inside)) throw std::runtime_error(error);
  std::cout << "  * Copied domain certificate into " << copy << std::endl;
  HandOverDomain("  * Transferring ownership of domain to ", owner, table, inside);
  return true;
}

bool Cmd_InstDomain::InstallGeoDomainTree(const std::string& domain, const std::string& certFile) {
  const std::string& P = state->prefix;
  if (!MiscUtils::ValidFile(proc::MkPath({P, "bin/veltor_cp_geo"})) &&
      !MiscUtils::ValidDir(proc::MkPath({P, "etc/veltor-geo"})) &&
      !MiscUtils::ValidDir(proc::MkPath({P, "share/veltor-geo"})))
    return true;
  const std::string templ = proc::MkPath({P, "/share/veltor-probe/domain.xml"});
  if (!MiscUtils::ValidFile(templ)) {
    std::cerr << "Warning : skipping geo domain install, missing probe template : " << templ << std::endl;
    return false;
  }
  const std::string cfg = proc::MkPath({P, "/etc/veltor-geo", domain, "domain.xml"});
  const std::string legacy = proc::MkPath({P, "/etc/veltor-geo", domain, "domain0.xml"});
  const DomainTrees trees = DomainTreesOf(P, "veltor-geo", domain);
  const std::vector<std::string> inside = RootConfinement(trees);
  const std::string owner = InstalledOwner(trees, MiscUtils::ValidFile(cfg) ? cfg : legacy);
  const PlaceholderTable table = DomainTable(P, domain, true, owner);
  const std::string text = FillTemplate(MiscUtils::File2String(templ.c_str()), table);
  MakeDirectories({Value(table, "VXDOMAINROOT"), proc::MkPath({Value(table, "VXDOMAINROOT"), "run"}),
            Value(table, "VXDOMAINRUN"), Value(table, "VXDOMAINLOGDIR"), Value(table, "VXCFGDIR")}, inside);
  WriteOrThrow(text, cfg, false, inside);
  WriteOrThrow(text, legacy, false, inside);
  std::cout << "  * Wrote geo config file           " << cfg << std::endl
            << "  * Wrote geo config (legacy name)  " << legacy << std::endl
            << "  * Owner of geo domain is          " << owner << std::endl;
  const std::string copy = proc::MkPath({Value(table, "VXCFGDIR"), domain + ".cert"});
  std::string error;
  if (!CopyPublicFile(certFile, copy, error, inside)) throw std::runtime_error(error);
  std::cout << "  * Copied domain certificate into " << copy << std::endl;
  HandOverDomain("  * Transferring ownership of geo domain to ", owner, table, inside);
  return true;
}

// ---- install context ----

bool Cmd_InstContext::execute(const char* line) {
  std::string probeId, contextArg;
  RE2::PartialMatch(line, R"(\s*install\s+context\s+(\S+)\s+(\S+))", &probeId, &contextArg);
  const std::string& D = state->domain;
  if (D.empty()) {
    std::cerr << "Error : You need to be connected to domain first. Try 'connect domain domain0' " << std::endl;
    return false;
  }
  if (probeId.empty() || contextArg.empty()) {
    std::cerr << "Error : Usage  install context probe0 context1" << std::endl;
    return false;
  }
  // Both become path elements.
  if (!IsNodeId(probeId) || !IsNodeId(contextArg)) {
    std::cerr << "Error : Usage  install context probe0 context1 : the probe id and the context name are "
                 "letters, digits and underscores"
              << std::endl;
    return false;
  }
  const std::string C = contextArg == "default" || contextArg == "context0" ? "context0" : "context_" + contextArg;
  const std::string& P = state->prefix;
  if (!MiscUtils::ValidDir(proc::MkPath({P, "etc/veltor-probe", D}))) {
    std::cerr << "Error:  Invalid domain " << D << std::endl;
    return false;
  }
  if (!MiscUtils::ValidDir(proc::MkPath({P, "etc/veltor-probe", D, probeId}))) {
    std::cerr << "Error:  Invalid probe  " << probeId << "/" << D << std::endl;
    return false;
  }
  if (MiscUtils::ValidFile(proc::MkPath({P, "etc/veltor-probe", D, probeId, C, "veltorProbeConfig.xml"}))) {
    std::cerr << "Error:   Context already exists " << C << "@" << probeId << "/" << D << std::endl;
    return false;
  }
  return RunContextInstall([&] { return InstallContextTree(D, probeId, C); });
}

bool Cmd_InstContext::InstallContextTree(const std::string& domain, const std::string& probeId,
                                         const std::string& contextDir) {
  const std::string& P = state->prefix;
  const std::string templ = proc::MkPath(
      {P, contextDir == "context_debug0" ? "/share/veltor-probe/veltorProbeConfig_Debug.xml"
                                         : "/share/veltor-probe/veltorProbeConfig.xml"});
  if (!MiscUtils::ValidFile(templ)) {
    std::cerr << "Error:  Missing template config file " << templ << std::endl;
    return false;
  }
  const std::string cfg = proc::MkPath({P, "/etc/veltor-probe/", domain, "domain.xml"});
  // The domain file is the domain account's: as root its roots must lie in the domain's own trees, and the
  // owner is the one the tree has.
  const DomainFileRoots roots = ReadDomainRoots(cfg, DomainTreesOf(P, "veltor-probe", domain), true);
  const std::vector<std::string>& inside = roots.inside;
  const std::string& domainRoot = roots.domainRoot;
  const std::string& configRoot = roots.configRoot;
  const std::string& logRoot = roots.logDir;
  const std::string& user = roots.owner;
  // A phrase the operator set for the node; else each context gets a random one of its own, never a
  // phrase that ships with the sources.
  std::string passphrase = config::GetString(cfg, "//Node/ContextRingPass", "");
  if (passphrase.find_first_of("\r\n") != std::string::npos)
    throw std::runtime_error("//Node/ContextRingPass must be one line in " + cfg);
  const PlaceholderTable table = {
      {"VXBINDIR", proc::MkPath({P, "bin"})},
      {"VXCFGDIR", proc::MkPath({configRoot, probeId, contextDir})},
      {"VXCONTEXTROOT", proc::MkPath({domainRoot, probeId, contextDir})},
      {"VXDATADIR", proc::MkPath({P, "share/veltor-probe"})},
      {"VXETCDIR", proc::MkPath({P, "etc/veltor-probe"})},
      {"VXLIBDIR", proc::MkPath({P, "lib/veltor-probe"})},
      {"VXLOGDIR", proc::MkPath({logRoot, probeId, contextDir})},
      {"VXUSERDOTGROUP", user},
  };
  const std::string cfgDir = Value(table, "VXCFGDIR");
  const std::string contextRoot = Value(table, "VXCONTEXTROOT");
  const std::string logDir = Value(table, "VXLOGDIR");
  // The engine finds its domain file two levels above its configuration, so the configuration lies in the
  // context's configuration directory, beside its ring pass phrase.
  const std::string contextCfg = proc::MkPath({cfgDir, "veltorProbeConfig.xml"});
  if (MiscUtils::ValidFile(contextCfg)) {
    std::cerr << "Error:   Context already exists " << contextDir << "@" << probeId << "/" << domain << std::endl;
    return false;
  }
  const std::string text = FillTemplate(MiscUtils::File2String(templ.c_str()), table);
  MakeDirectories({contextRoot, contextRoot + "/caps", contextRoot + "/config", contextRoot + "/config/local-lua",
            contextRoot + "/run", logDir, cfgDir}, inside);
  WriteOrThrow(text, contextCfg, false, inside);
  std::cout << "  * Wrote new config file " << contextCfg << std::endl;
  const std::string ringpass = cfgDir + "/ringpass.txt";
  WriteOrThrow(passphrase.empty() ? RandomPassphrase() : passphrase, ringpass, true, inside);
  std::cout << "  * Wrote ringpass file   " << ringpass << std::endl;
  if (CResourcePerms::Root()) {
    std::cout << "  * Transferring ownership of node to domain owner : " << user << std::endl;
    std::string error;
    if (!HandOverToOwner(user, {{contextRoot, true}, {logDir, true}, {cfgDir, true}}, error, inside))
      std::cerr << "Error : " << error << std::endl;
  }
  return true;
}

}  // namespace veltor::cli::probe
