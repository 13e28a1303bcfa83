#include "cli/CertListing.h"

#include <czmq.h>

#include <cstring>
#include <iostream>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "idl/VrpFraming.h"

namespace veltor::cli {

namespace proc = veltor::utils::proc;

CertFile::CertFile(const std::string& path) {
  std::string text;
  try {
    text = MiscUtils::File2String(path.c_str());
  } catch (const std::exception&) {
    return;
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


bool ReadNodeCertRow(const std::string& path, const char* kind, NodeCertRow& row) {
  const CertFile cert(path);
  if (!cert.Loaded()) {
    std::cerr << "Error : Invalid " << kind << "  certificate file " << path << std::endl;
    return false;
  }
  const char* id = cert.Meta("node-id");
  const char* description = cert.Meta("node-description");
  if (!id || !description) {
    std::cerr << "Error : " << kind << " certificate file " << path << " lacks " << (id ? "node-description" : "node-id")
              << ", skipped" << std::endl;
    return false;
  }
  row = {id, description, cert.PublicKey()};
  return true;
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

void ListAuthorizedCerts(Cmd_State* state, const std::string& dir, const char* pattern, const char* kind,
                         size_t idWidth, const char* question, std::vector<std::string>* listed) {
  proc::L_files_in_directory(dir, pattern, 0, [&](const std::string& path) {
    NodeCertRow row;
    if (!ReadNodeCertRow(path, kind, row)) return true;
    if (listed) listed->push_back(row.id);
    std::cout << Pad(row.id, idWidth) << Pad(row.description, 32) << Pad(row.publicKey, 44) << "checking.."
              << std::flush;
    PrintAuthorization(state, question, row.publicKey);
    return true;
  });
}

void ListDomainCerts(const std::string& configRoot, const DomainListing& how) {
  std::cout << std::endl << how.title << std::endl << how.header << std::endl << std::string(how.rule, '-') << std::endl;
  proc::L_files_in_directory(configRoot, R"(domain\w+.cert$)", 3, [&](const std::string& path) {
    const std::string dir = proc::Dirname(path);
    int nodes = 0, contexts = 0;
    proc::L_files_in_directory(dir, how.nodePattern, 3, [&](const std::string&) { return ++nodes, true; });
    proc::L_files_in_directory(dir, how.contextFile, 3, [&](const std::string&) { return ++contexts, true; });
    const CertFile cert(path);
    if (!cert.Loaded()) {
      std::cout << std::flush;
      std::cerr << "   ! not a certificate, skipped: " << path << std::endl;
      return true;
    }
    std::cout << Pad(cert.MetaText("domain-id"), 20) << Pad(cert.MetaText("domain-description"), 32)
              << Pad(std::to_string(nodes), 8) << Pad(std::to_string(contexts), 10)
              << Pad(cert.PublicKey(), 44) << std::endl;
    std::cout << "Front end socket    " << cert.MetaText("domain-frontend") << std::endl;
    std::cout << "Back end socket     " << cert.MetaText("domain-backend") << std::endl;
    std::cout << std::endl << "Printing Full domain certificate file  " << std::endl << path << std::endl
              << std::string(61, '-') << std::endl;
    std::cout << MiscUtils::File2String(path.c_str()) << std::endl;
    return true;
  });
  std::cout << std::endl;
}

bool ListConnectedDomains(const std::string& domainFile, const DomainListing& how) {
  if (domainFile.empty()) {
    std::cerr << "Error : You must connect to a domain first. Try 'connect domain <domain_name>'" << std::endl;
    return false;
  }
  ListDomainCerts(veltor::utils::config::GetString(domainFile, "//Node/ConfigRoot"), how);
  return true;
}

}  // namespace veltor::cli
