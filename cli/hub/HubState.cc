#include "cli/hub/HubState.h"

#include <iostream>

#include "cli/ConnectDomain.h"
#include "cli/ShellMain.h"
#include "cli/hub/HubConnDomain.h"
#include "common/StrTokenizer.h"
#include "common/VeltorVersion.h"

namespace veltor::cli::hub {

const char* const kVersion = VELTOR_VERSION_TEXT;

CHubState::CHubState(const std::string& installedPrefix) {
  prompt = "veltor_hub> ";
  prompt_name = "veltor_hub";
  timeout = 10;
  const std::string installed = installedPrefix.empty() ? "/usr/local" : installedPrefix;
  prefix = installed;
  const std::string builtIn = installed + "/etc/veltor-hub,/tmp/devdomain/veltor-hub";
  StrTokenizer(builtIn.c_str(), ",").each_token([&](const char* dir) { search_path.emplace_back(dir); });
  dev_trees = {"/tmp/devdomain/veltor-hub"};
  hostname = HostName();
}

void CHubState::Prompt() {
  std::string rest = "> ";
  if (!domain.empty()) {
    rest = "(" + domain;
    if (!context.empty()) rest += "/" + context;
    if (!node.empty()) rest += "@" + node;
    // A selected context without a node shows no closing parenthesis, as operators know it.
    rest += (!context.empty() && node.empty()) ? "> " : ")> ";
  }
  prompt = prompt_name + ":" + hostname + rest;
}

void CHubState::Reconnect() {
  // A failed exchange needs a fresh socket, not another wait on hub0.
  Cmd_ConnDomain connect(this);
  connect.hub_check = false;
  RunCommand(connect, ("connect domain " + domain).c_str());
}

}  // namespace veltor::cli::hub
