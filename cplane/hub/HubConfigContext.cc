#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pugixml.hpp>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/DBUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "cplane/ConfigSchema.h"
#include "cplane/RemoteSettings.h"
#include "cplane/hub/HubConfig.h"
#include "cplane/hub/HubHandlers.h"

namespace veltor::domain::hub {

namespace config = veltor::utils::config;
namespace proc = veltor::utils::proc;

namespace {

// Writers of context files and configuration databases: one at a time, so that concurrent requests neither
// lose each other's changes nor interleave partial files.
std::mutex g_writeLock;

bool PlainFileName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

pugi::xml_document LoadContextFile(const std::string& path, const char* failure) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_file(path.c_str(), pugi::parse_default | pugi::parse_trim_pcdata);
  if (!parsed) throw std::invalid_argument(failure + std::string(parsed.description()));
  return doc;
}

// The pushed bytes go to a new file beside the target, which replaces it only when it is a sound SQLite
// database with the configuration's tables: a reader never sees a partial file and a bad push never
// replaces a good database.
void StoreConfigDb(const std::string& data, const std::string& dir) {
  const std::string target = dir + "/VELTORCONFIG.SQDB";
  const std::string staged = target + ".incoming";
  MiscUtils::String2File(data, staged.c_str());
  if (!DBUtils::IsSoundDatabase(staged)) {
    unlink(staged.c_str());
    throw std::invalid_argument("ContextConfigRequest: config_db is not a valid SQLite database");
  }
  std::string lack;
  try {
    lack = veltor::cplane::ConfigSchemaMismatch(staged);
  } catch (const std::exception&) {
    unlink(staged.c_str());
    throw;
  }
  if (!lack.empty()) {
    unlink(staged.c_str());
    throw std::invalid_argument("ContextConfigRequest: config_db is not a configuration database (" + lack + ")");
  }
  if (rename(staged.c_str(), target.c_str()) != 0) {
    const std::string error = std::strerror(errno);
    unlink(staged.c_str());
    throw std::runtime_error(error + " : " + target);
  }
}

void AddLayer(const std::string& configFile, const std::string& probe, const task_context_t& context) {
  int next = 1;
  for (const auto& [id, layer] : GetProbeLayerMappping(configFile)) {
    if (id == probe) throw std::invalid_argument("Layer already exists " + probe + " on the specified hub node");
    if (layer + 1 > next) next = layer + 1;
  }
  const std::string configRoot = config::GetString(GFLAGS_config_file, "/ZYDASurgeConfig/Node/ConfigRoot");
  if (probe == "overlay") {
    VELTLOG(INFO) << context.logPrefix << "Skipped overlay layer auth check n=addlayer,v=" << probe;
  } else if (!PlainFileName(probe) || !MiscUtils::ValidFile(proc::MkPath({configRoot, "client_certs", probe + ".cert"}))) {
    throw std::invalid_argument("Probe " + probe + " not authorized on this node. Do 'install probe' first");
  }
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_file(configFile.c_str(), pugi::parse_default | pugi::parse_trim_pcdata);
  if (!parsed) throw std::runtime_error("Failed to load config file: " + std::string(parsed.description()));
  pugi::xml_node probes = doc.child("ZYDASurgeConfig").child("Probes");
  if (!probes) throw std::runtime_error("Probes node not found in config file");
  pugi::xml_node added = probes.append_child("Probe");
  added.append_child("Layer").text().set(next);
  added.append_child("ProbeID").text().set(probe.c_str());
  if (!doc.save_file(configFile.c_str(), "\t", pugi::format_default)) throw std::runtime_error("Failed to save config file");
  VELTLOG(INFO) << context.logPrefix << "Added a new layer/probe mapping pr=" << probe << ",l=" << next;
}

}  // namespace

std::vector<std::pair<std::string, int>> GetProbeLayerMappping(const std::string& configFile) {
  std::vector<std::pair<std::string, int>> mapping;
  config::ForEachChild(configFile, "/ZYDASurgeConfig/Probes", "Probe", [&](void* node) {
    mapping.emplace_back(config::GetNodeChildValue(node, "ProbeID"), config::GetNodeChildInt(node, "Layer"));
  });
  return mapping;
}

VRP::Message ConfigContext(const VRP::Message& request, const task_context_t& context) {
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_CONTEXT_CONFIG_RESPONSE);
  VRP::ContextConfigResponse* out = reply.mutable_context_config_response();
  const VRP::ContextConfigRequest& in = request.context_config_request();
  const std::string configFile = GetContextConfigFile(in.context_name(), context);
  out->set_context_name(in.context_name());
  out->set_profile("unknown");

  if (in.has_config_payload()) {
    const std::string dir = config::GetString(configFile, "/ZYDASurgeConfig/App/DBRoot") + "/config";
    std::lock_guard<std::mutex> lock(g_writeLock);
    StoreConfigDb(in.config_payload(), dir);
    VELTLOG(DEBUG) << context.logPrefix << "Saved new incoming config file to " << dir;
    return reply;
  }
  if (in.has_fetch_blob()) {
    const std::string& name = in.fetch_blob().name();
    const std::string path =
        proc::MkPath({config::GetString(configFile, "/ZYDASurgeConfig/App/TrafficDBRoot"), "persist", name});
    if (!PlainFileName(name) || !MiscUtils::ValidFile(path))
      throw std::invalid_argument("ContextConfigRequest: persist blob not found");
    out->mutable_fetched_blob()->set_name(name);
    out->mutable_fetched_blob()->set_content(MiscUtils::File2String(path.c_str()));
  }

  const std::string probe = request.source_node().empty() ? "probe0" : request.source_node();
  {
    const pugi::xml_document doc = LoadContextFile(configFile, "Failed to load XML file: ");
    const pugi::xml_node flushers = doc.select_node("//StatsEngine/Flushers").node();
    if (!flushers) throw std::invalid_argument("Parent node not found: //StatsEngine/Flushers");
    for (pugi::xml_node flusher : flushers.children("Flusher")) {
      std::string dedicated, shared;
      for (pugi::xml_node connection : flusher.children("Connection")) {
        if (pugi::xml_attribute owner = connection.attribute("dedicated")) {
          if (probe == owner.value()) dedicated = connection.text().get();
        } else if (shared.empty()) {
          shared = connection.text().get();
        }
      }
      if (!dedicated.empty())
        out->add_endpoints_flush(dedicated);
      else if (!shared.empty())
        out->add_endpoints_flush(shared);
    }
  }
  out->add_endpoints_pub(config::GetString(configFile, "/ZYDASurgeConfig/StatsEngine/ExtPublisherConnection"));
  out->add_endpoints_pub(config::GetString(configFile, "/ZYDASurgeConfig/StatsEngine/IntPublisherConnection"));
  out->add_endpoints_query(config::GetString(configFile, "/ZYDASurgeConfig/Server/ZmqConnection"));

  for (const VRP::NameValue& query : in.get_params())
    VELTLOG(INFO) << context.logPrefix << "Query config " << query.name();
  if (in.get_params_size() > 0) {
    pugi::xml_document doc;
    const bool loaded = doc.load_file(configFile.c_str(), pugi::parse_default | pugi::parse_trim_pcdata);
    for (const VRP::NameValue& query : in.get_params()) {
      VRP::NameValue* entry = out->add_param_values();
      entry->set_name(query.name());
      if (query.name().empty()) continue;
      try {
        if (!loaded) throw std::runtime_error("not loaded");
        if (query.name().find('*') != std::string::npos) {
          std::string joined;
          for (const pugi::xpath_node& n : doc.select_nodes(query.name().c_str()))
            joined += (joined.empty() ? "" : ",") + std::string(n.node().text().get());
          entry->set_value(joined);
        } else {
          const pugi::xpath_node n = doc.select_node(query.name().c_str());
          if (!n) throw std::runtime_error("no match");
          entry->set_value(n.node().text().get());
        }
      } catch (const std::exception&) {
        VELTLOG(WARN) << context.logPrefix << "Config param is empty , returning empty string " << query.name();
        entry->set_value("");
      }
    }
  }
  for (const auto& [id, layer] : GetProbeLayerMappping(configFile)) {
    VRP::ContextConfigResponse::Layer* entry = out->add_layers();
    entry->set_layer(layer);
    entry->set_probe_id(id);
  }

  for (const VRP::NameValue& set : in.set_params()) {
    if (set.name() == "interface") continue;
    std::lock_guard<std::mutex> lock(g_writeLock);
    if (set.name() == "addlayer") {
      AddLayer(configFile, set.value(), context);
      continue;
    }
    // Refused before anything is written: an empty value would blank the element.
    if (set.value().empty()) throw std::invalid_argument("Config parameter " + set.name() + " not found on hub node");
    VELTLOG(INFO) << context.logPrefix << "Config value set for " << set.name() << "=" << set.value();
    config::SetString(configFile, set.name().c_str(), set.value().c_str(),
                      [&](const std::string& element) { veltor::cplane::RefuseRemoteKey(element, set.name()); });
  }
  return reply;
}

}  // namespace veltor::domain::hub
