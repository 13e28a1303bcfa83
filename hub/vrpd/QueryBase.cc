#include "hub/vrpd/QueryBase.h"

#include <re2/re2.h>

#include <cinttypes>
#include <cstdio>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/KeyTexts.h"
#include "common/TextUtils.h"

namespace cfg = veltor::utils::config;

CQueryBase::CQueryBase(const VRP::Message& request, const std::string& configFile, int32_t instance,
                       int32_t instances)
    : pProbeFilter(&request.source_node()),
      csConfigFile(configFile),
      nOperInstance(instance),
      nOperInstances(instances) {
  ReadHubConfig(configFile);
}

void CQueryBase::ReadHubConfig(const std::string& configFile) {
  csTrafficDBRoot = cfg::GetString(configFile, "/ZYDASurgeConfig/App/TrafficDBRoot");
  csConfigDB = cfg::GetString(configFile, "/ZYDASurgeConfig/App/ConfigDB");
  const std::vector<std::string> probes = cfg::GetStringArray(configFile, "/ZYDASurgeConfig/Probes/*/ProbeID");
  const std::vector<std::string> layers = cfg::GetStringArray(configFile, "/ZYDASurgeConfig/Probes/*/Layer");
  // A probe without a Layer of its own has no directory to name, so it is left out.
  for (size_t i = 0; i < probes.size() && i < layers.size(); ++i) {
    const int32_t layer = std::stoi(layers[i]);
    mapLayerProbe.emplace(layer, probes[i]);
    mapProbeLayer.emplace(probes[i], "layer." + std::to_string(layer));
  }
}

bool CQueryBase::PathMatchesProbe(const std::string& probe, const std::string& path) const {
  if (probe.empty()) return true;
  const auto it = mapProbeLayer.find(probe);
  if (it == mapProbeLayer.end()) return false;
  const RE2 re(it->second + "($|/)");
  return RE2::PartialMatch(path, re);
}

int32_t CQueryBase::LayerOfPath(const std::string& path) {
  static const RE2 re("/(?:layer.(\\d+))");
  int32_t layer = 0;
  RE2::PartialMatch(path, re, &layer);
  return layer;
}

std::string CQueryBase::ProbeOfPath(const std::string& path) const { return ProbeForLayer(LayerOfPath(path)); }

std::string CQueryBase::ProbeForLayer(int32_t layer) const {
  const auto it = mapLayerProbe.find(layer);
  return it == mapLayerProbe.end() ? "unknown" : it->second;
}

namespace {

std::string WithoutBraces(const std::string& guid) {
  IID iid;
  if (!MiscUtils::ParseGUIDString(guid, iid)) throw std::invalid_argument("Invalid GUID format: " + guid);
  std::string text = guid;
  MiscUtils::RemoveSubstring(text, "{");
  MiscUtils::RemoveSubstring(text, "}");
  return text;
}

}  // namespace

std::string CQueryBase::GroupDirName(const std::string& groupGuid) const {
  return DBFilePrefix() + WithoutBraces(groupGuid) + DBFileSuffix();
}

std::string CQueryBase::PersistDBPath(const std::string& groupGuid) const {
  return csTrafficDBRoot + "/persist/" + "c-" + WithoutBraces(groupGuid) + DBFileSuffix();
}

char* CQueryBase::FormatId3(char* buf, size_t size, int64_t a, int64_t b, int64_t c) {
  snprintf(buf, size, "%" PRId64 ".%" PRId64 ".%" PRId64, a, b, c);
  return buf;
}

char* CQueryBase::FormatId4(char* buf, size_t size, int64_t a, int64_t b, int64_t c, int64_t d) {
  snprintf(buf, size, "%" PRId64 ".%" PRId64 ".%" PRId64 ".%" PRId64, a, b, c, d);
  return buf;
}

std::array<uint64_t, 3> CQueryBase::ParseId3(const std::string& text) {
  std::array<uint64_t, 3> id{0, 0, 0};
  sscanf(text.c_str(), "%" SCNu64 ".%" SCNu64 ".%" SCNu64, &id[0], &id[1], &id[2]);
  return id;
}

std::string CQueryBase::MakeDottedId(int64_t a, int64_t b, int64_t c) {
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}
