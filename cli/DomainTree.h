#pragma once
// The domain trees on this machine: a tree directory holds one directory per domain, whose configuration
// file is domain.xml, or domain0.xml when that is missing. The geo helpers tell whether a probe has, or is to
// get, a colocated geo node.

#include <string>

namespace veltor::cli {

class Cmd_State;

// The domain's file in the tree `dir`, or "".
std::string FindDomainConfig(const std::string& dir, const std::string& domain);

// Whether a domain file found in the search path may be used: always for an installed tree; for a
// development tree (Cmd_State::dev_trees) only when the tree, the domain's directory and the file belong to
// this user or root and nobody else may write them. `why` gets the reason of a refusal.
bool UsableDomainFile(const Cmd_State* state, const std::string& treeDir, const std::string& file, std::string& why);

// The first usable domain file of the search path whose path holds `kind` ("veltor-probe", "veltor-geo"); a
// development tree passed over gets a warning line on standard error when `warn`.
std::string SearchDomainConfig(const Cmd_State* state, const std::string& kind, const std::string& domain, bool warn);

std::string GeoIdForProbe(const std::string& probeId);
std::string FindGeoDomainConfig(const Cmd_State* state, const std::string& domain);
bool GeoCertExistsInDir(const std::string& dir);
bool AnyGeoCertInstalled(const Cmd_State* state, const std::string& domain);
bool GeoCertInstalled(const Cmd_State* state, const std::string& domain, const std::string& geoId);
bool GeoCertInShare(const Cmd_State* state, const std::string& geoId);
bool IsGeoColocated(const Cmd_State* state, const std::string& domain, const std::string& probeId);

}  // namespace veltor::cli
