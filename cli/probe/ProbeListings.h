#pragma once
// The probe shell's listings and feed commands: list probes (the probe certificates of this node, each with
// hub0's answer on its authorization; the ids it found are the feed commands' user nodes), list domains,
// and add feed and remove feed (a feed rules file registered with, or taken off, the configuration node).

#include <string>
#include <vector>

#include "cli/ShellFramework.h"

namespace veltor::cli::probe {

class Cmd_LsProbe : public CHandlerBase {
 public:
  explicit Cmd_LsProbe(Cmd_State* s) : CHandlerBase(s, R"(\s*list\s*probes\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();

  // The ids of every certificate listed, in listing order; a later run appends.
  std::vector<std::string> probe_ids;
};

class Cmd_LsDomain : public CHandlerBase {
 public:
  explicit Cmd_LsDomain(Cmd_State* s) : CHandlerBase(s, R"(\s*list\s*domains\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

// add feed and remove feed: one request to config0 with the feed's id, name, user nodes (the node given, or
// every probe of this node) and restore mode; add feed sends the rules text too.
class Cmd_FeedAdd : public CHandlerBase {
 public:
  explicit Cmd_FeedAdd(Cmd_State* s) : CHandlerBase(s, R"(\s*add\s+feed\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

class Cmd_FeedRm : public CHandlerBase {
 public:
  explicit Cmd_FeedRm(Cmd_State* s) : CHandlerBase(s, R"(\s*remove\s+feed\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

}  // namespace veltor::cli::probe
