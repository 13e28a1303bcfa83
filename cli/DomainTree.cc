/*
 * Locates a domain's configuration file and uses geo certificates to decide whether a probe counts
 * as colocated with a geo node. SearchDomainConfig walks the session's search path, takes a
 * candidate from FindDomainConfig and lets UsableDomainFile accept or reject it.
 * FindGeoDomainConfig builds on that search, and the certificate checks read the node's ConfigRoot
 * from the file it returns. IsGeoColocated joins those checks into one answer.
 */
#include "cli/DomainTree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include <re2/re2.h>

#include "cli/ShellFramework.h"
#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"

namespace veltor::cli {

namespace proc = veltor::utils::proc;

std::string FindDomainConfig(const std::string& dir, const std::string& domain) {
  // The order is the precedence: domain0.xml is looked at only when domain.xml is no valid file.
  for (const char* name : {"domain.xml", "domain0.xml"}) {
    const std::string path = proc::MkPath({dir, domain, name});
    if (MiscUtils::ValidFile(path)) return path;
  }
  return "";
}

namespace {

bool OwnedAndClosed(const std::string& path, std::string& why) {
  struct stat st {};
  // lstat looks at the name itself, so a link is refused as a link and not judged by its target's
  // owner and mode.
  if (lstat(path.c_str(), &st) != 0) {
    why = path + " cannot be examined";
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    why = path + " is a link";
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    why = path + " belongs to uid " + std::to_string(st.st_uid);
    return false;
  }
  // One write bit for group or others is enough: mode 0664 is refused, 0644 passes.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    why = path + " is writable by others";
    return false;
  }
  return true;
}

}  // namespace

bool UsableDomainFile(const Cmd_State* state, const std::string& treeDir, const std::string& file, std::string& why) {
  // The tree is looked up by its exact string, so `treeDir` must be spelled as it is in dev_trees.
  if (!state->dev_trees.count(treeDir)) return true;
  // Checked from the outside in, as whoever may write a directory can replace what it holds; `why`
  // keeps the first failure.
  return OwnedAndClosed(treeDir, why) && OwnedAndClosed(proc::Dirname(file), why) && OwnedAndClosed(file, why);
}

std::string SearchDomainConfig(const Cmd_State* state, const std::string& kind, const std::string& domain, bool warn) {
  for (const std::string& dir : state->search_path) {
    // A substring test on the whole directory path, not on its last component.
    if (dir.find(kind) == std::string::npos) continue;
    const std::string path = FindDomainConfig(dir, domain);
    if (path.empty()) continue;
    std::string why;
    if (!UsableDomainFile(state, dir, path, why)) {
      if (warn) std::cerr << "   ! passing over " << path << ": " << why << std::endl;
      // A refused file does not end the search; a later directory may still supply the domain.
      continue;
    }
    return path;
  }
  return "";
}

std::string GeoIdForProbe(const std::string& probeId) {
  std::string id = probeId;
  // Only a leading "probe" is replaced: "probe3" gives "geo3", while "hub1" comes back unchanged,
  // which IsGeoColocated takes as "no geo counterpart".
  RE2::Replace(&id, "^probe", "geo");
  return id;
}

std::string FindGeoDomainConfig(const Cmd_State* state, const std::string& domain) {
  if (!state) return "";
  // A geo_cfg that names no valid file is passed over, and the search path and then the installed
  // tree are tried.
  if (!state->geo_cfg.empty() && MiscUtils::ValidFile(state->geo_cfg)) return state->geo_cfg;
  const std::string found = SearchDomainConfig(state, "veltor-geo", domain, false);
  if (!found.empty()) return found;
  return FindDomainConfig(proc::MkPath({state->prefix, "etc/veltor-geo"}), domain);
}

bool GeoCertExistsInDir(const std::string& dir) {
  if (dir.empty() || !MiscUtils::ValidDir(dir)) return false;
  bool any = false;
  // The pattern needs at least one word character after "geo": "geo3.cert" counts, "geo.cert" does
  // not.
  proc::L_files_in_directory(dir, R"(geo\w+\.cert$)", 0, [&](const std::string&) {
    any = true;
    return true;
  });
  return any;
}

bool AnyGeoCertInstalled(const Cmd_State* state, const std::string& domain) {
  if (!state) return false;
  if (GeoCertExistsInDir(proc::MkPath({state->prefix, "etc/veltor-geo", domain}))) return true;
  const std::string geo = FindGeoDomainConfig(state, domain);
  if (geo.empty()) return false;
  return GeoCertExistsInDir(veltor::utils::config::GetString(geo, "//Node/ConfigRoot"));
}

bool GeoCertInstalled(const Cmd_State* state, const std::string& domain, const std::string& geoId) {
  if (!state || geoId.empty()) return false;
  if (MiscUtils::ValidFile(proc::MkPath({state->prefix, "etc/veltor-geo", domain, geoId + ".cert"}))) return true;
  const std::string geo = FindGeoDomainConfig(state, domain);
  if (geo.empty()) return false;
  return MiscUtils::ValidFile(proc::MkPath({veltor::utils::config::GetString(geo, "//Node/ConfigRoot"), geoId + ".cert"}));
}

bool GeoCertInShare(const Cmd_State* state, const std::string& geoId) {
  if (!state || geoId.empty()) return false;
  return MiscUtils::ValidFile(proc::MkPath({state->prefix, "share/veltor-probe", geoId + ".cert"})) ||
         MiscUtils::ValidFile(proc::MkPath({state->prefix, "share/veltor-geo", geoId + ".cert"}));
}

bool IsGeoColocated(const Cmd_State* state, const std::string& domain, const std::string& probeId) {
  const std::string geoId = GeoIdForProbe(probeId);
  if (geoId.empty() || geoId == probeId) return false;
  // The last test makes colocation the default while the domain has no geo certificate. For
  // probe3, an installed geo4.cert alone gives false; geo3.cert, installed or in the share
  // directories, gives true, and so does no installed certificate at all.
  return GeoCertInstalled(state, domain, geoId) || GeoCertInShare(state, geoId) || !AnyGeoCertInstalled(state, domain);
}

}  // namespace veltor::cli
