#include "cli/CertListing.h"

#include <czmq.h>

#include <iostream>

#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "idl/VrpFraming.h"

namespace veltor::cli {

namespace proc = veltor::utils::proc;

namespace {

struct CertHandle {
  explicit CertHandle(const std::string& path) : cert(zcert_load(path.c_str())) {}
  ~CertHandle() {
    if (cert) zcert_destroy(&cert);
  }
  CertHandle(const CertHandle&) = delete;
  CertHandle& operator=(const CertHandle&) = delete;
  // A missing entry is null, an empty one "".
  const char* Meta(const char* key) const { return zcert_meta(cert, key); }
  std::string MetaText(const char* key) const {
    const char* value = Meta(key);
    return value ? value : "";
  }
  zcert_t* cert;
};

}  // namespace

bool ReadNodeCertRow(const std::string& path, const char* kind, NodeCertRow& row) {
  CertHandle cert(path);
  if (!cert.cert) {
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
  row = {id, description, zcert_public_txt(cert.cert)};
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

void ListDomainCerts(const std::string& configRoot, const DomainListing& how) {
  std::cout << std::endl << how.title << std::endl << how.header << std::endl << std::string(how.rule, '-') << std::endl;
  proc::L_files_in_directory(configRoot, R"(domain\w+.cert$)", 3, [&](const std::string& path) {
    const std::string dir = proc::Dirname(path);
    int nodes = 0, contexts = 0;
    proc::L_files_in_directory(dir, how.nodePattern, 3, [&](const std::string&) { return ++nodes, true; });
    proc::L_files_in_directory(dir, how.contextFile, 3, [&](const std::string&) { return ++contexts, true; });
    CertHandle cert(path);
    if (!cert.cert) {
      std::cout << std::flush;
      std::cerr << "   ! not a certificate, skipped: " << path << std::endl;
      return true;
    }
    std::cout << Pad(cert.MetaText("domain-id"), 20) << Pad(cert.MetaText("domain-description"), 32)
              << Pad(std::to_string(nodes), 8) << Pad(std::to_string(contexts), 10)
              << Pad(zcert_public_txt(cert.cert), 44) << std::endl;
    std::cout << "Front end socket    " << cert.MetaText("domain-frontend") << std::endl;
    std::cout << "Back end socket     " << cert.MetaText("domain-backend") << std::endl;
    std::cout << std::endl << "Printing Full domain certificate file  " << std::endl << path << std::endl
              << std::string(61, '-') << std::endl;
    std::cout << MiscUtils::File2String(path.c_str()) << std::endl;
    return true;
  });
  std::cout << std::endl;
}

}  // namespace veltor::cli
