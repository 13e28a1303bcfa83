#include "cli/StateCommands.h"

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/StrTokenizer.h"

namespace veltor::cli {

namespace {

const char* const kRestart = "stop $1 $2 $3; start $1 $2 $3";

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string OrNotSet(const std::string& value) { return value.empty() ? "<not set>" : value; }

}  // namespace

bool Cmd_ShowState::execute(const char*) {
  std::cout << "Config name                   Config value" << std::endl;
  std::cout << std::string(71, '-') << std::endl;
  const Cmd_State& s = *state;
  std::string path;
  for (const std::string& dir : s.search_path) path += dir + ";";
  const std::pair<const char*, std::string> rows[] = {
      {"Running on hostname ", OrNotSet(s.hostname)},
      {"Install prefix", OrNotSet(s.prefix)},
      {"Domain", OrNotSet(s.domain)},
      {"Context", OrNotSet(s.context)},
      {"Node", OrNotSet(s.node)},
      {"Timeout", std::to_string(s.timeout)},
      {"Domain prb cfg", s.probe_cfg},
      {"Domain hub cfg", s.hub_cfg},
      {"Domain geo cfg", s.geo_cfg},
      {"Quiet mode", s.quiet ? "1" : "0"},
      {"Ask confirmation ", s.ask_confirm ? "1" : "0"},
      {"Connected to endpt", s.endpoint},
      {"Domain search path", path},
  };
  for (const auto& [label, value] : rows) std::cout << Pad(label, 30) << value << std::endl;
  std::cout << std::endl;
  return true;
}

bool Cmd_SetState::execute(const char* line) {
  std::string name, value;
  if (!RE2::PartialMatch(line, R"(\s*set\s*state\s*(\S+)=(\S+))", &name, &value) || value.empty()) {
    std::cerr << "Error : Usage 'set state <name>=<value>' " << std::endl;
    return false;
  }
  const auto number = [&]() { return static_cast<int>(std::strtol(value.c_str(), nullptr, 10)); };
  if (name == "quiet") state->quiet = value == "true";
  else if (name == "prefix") state->prefix = value;
  else if (name == "timeout") state->timeout = number();
  else if (name == "ask_confirm") state->ask_confirm = value == "true";
  else if (name == "linger_seconds") state->linger = number();
  else {
    std::cerr << "Error : Currently support changing parameters: prefix,timout,linger_seconds " << std::endl;
    return false;
  }
  return true;
}

void Cmd_SetState::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  set state <configname>=<configvalue>

Description
-----------
  Changes a setting of this shell for the rest of the session. See *show state* for the current values.

Options
-------
  timeout=<seconds>          how long a request to the domain waits for its answer
  linger_seconds=<seconds>   how long a closed request socket keeps unsent messages (from the next connect)
  quiet=true|false           no progress lines
  ask_confirm=true|false     whether commands ask before they act
  prefix=<directory>         the installation prefix

Example
-------
  set state timeout=10

See also
--------
  show state
)") << std::flush;
}

Cmd_Alias::Cmd_Alias(Cmd_State* s) : CHandlerBase(s, R"(\s*alias\s+.*)") {
  std::ifstream file(FilePath());
  for (std::string line; file && std::getline(file, line);) {
    std::string name, expansion;
    if (RE2::PartialMatch(line, R"((\S+)\s*=\s*(.*))", &name, &expansion) && !name.empty() && !expansion.empty())
      aliases[name] = expansion;
  }
  if (aliases["restart"].empty()) aliases["restart"] = kRestart;
}

std::string Cmd_Alias::FilePath() const { return veltor::utils::proc::MkPath({state->home, "veltorctl.aliases"}); }

bool Cmd_Alias::match(const char* line) {
  if (RE2::PartialMatch(line, R"(^\s*alias\s*.*)")) return true;
  std::string first;
  return RE2::PartialMatch(line, R"((\S+)\s*.*)", &first) && aliases.count(first);
}

void Cmd_Alias::Save() const {
  std::ofstream file(FilePath(), std::ios::trunc);
  for (const auto& [name, expansion] : aliases) file << name << "=" << expansion << "\n";
}

bool Cmd_Alias::execute(const char* line) {
  if (RE2::PartialMatch(line, R"(alias\s*$)")) {
    std::cout << "---------------" << std::endl;
    std::cout << "Defined aliases : in file  " << FilePath() << std::endl;
    std::cout << "---------------" << std::endl;
    for (const auto& [name, expansion] : aliases)
      std::cout << kGreen << name << kReset << "=" << expansion << std::endl;
    return false;
  }
  if (RE2::PartialMatch(line, R"(alias\s+\w+\s*=.*)")) {
    std::string name, expansion;
    RE2::PartialMatch(line, R"(alias\s+(\w+)\s*=\s*(.*))", &name, &expansion);
    if (!expansion.empty()) {
      aliases[name] = expansion;
      Save();
    } else if (!aliases.count(name)) {
      std::cerr << "Error: alias not found : " << name << std::endl;
    } else {
      aliases.erase(name);
      Save();
      std::cout << "Removed alias :" << name << std::endl;
    }
    return false;
  }
  std::string name, w1, w2, w3;
  RE2::PartialMatch(line, R"((\S+)\s*(\S+)*\s*(\S+)*\s*(\S+)*)", &name, &w1, &w2, &w3);
  const auto found = aliases.find(name);
  if (found == aliases.end()) {
    std::cerr << "Command or alias not found : " << name << std::endl;
    return false;
  }
  std::string text = found->second;
  ReplaceAll(text, "$1", w1);
  ReplaceAll(text, "$2", w2);
  ReplaceAll(text, "$3", w3);
  bool ok = true;
  StrTokenizer pieces(text.c_str(), ";");
  pieces.each_token([&](const char* piece) {
    std::cout << piece << std::endl;
    if (ok) ok = state->Dispatch(piece);
  });
  return false;
}

void Cmd_Alias::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  alias shortcut='command line'

Description
-----------
  Defines a shortcut for one command line or several, separated by ";". In the command line $1, $2 and $3
  stand for the first three words typed after the shortcut. A shortcut defined with a blank command line is
  removed. The shortcuts are kept in veltorctl.aliases in your home directory.

Examples
--------
  alias scd=start context default
  alias st=stop context $1
  alias rst='stop context $1@hub0;reset context $1@hub0;start context $1@hub0'
  alias                  lists the shortcuts
  alias rst=             removes one
)") << std::flush;
}

bool Cmd_CheckXML::execute(const char* line) {
  std::string path;
  if (!RE2::PartialMatch(line, R"(\s*checkxml\s+(\S+))", &path)) {
    std::cerr << "Error: missing parameter XML file to check" << std::endl;
    return false;
  }
  if (!MiscUtils::ValidFile(path)) {
    std::cerr << "Error: invalid xml config file " << path << std::endl;
    return false;
  }
  std::cout << "Checking xml config file: " << path << std::endl;
  try {
    if (!veltor::utils::config::IsGoodXML(path)) {
      std::cerr << "Error: invalid XML in config file " << path << std::endl;
      return false;
    }
  } catch (const std::exception& e) {
    std::cerr << "Error: invalid XML in config file " << path << std::endl << e.what() << std::endl;
    return false;
  }
  std::cout << "XML checked: OK" << std::endl << std::endl;
  return true;
}

}  // namespace veltor::cli
