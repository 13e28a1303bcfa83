#pragma once
// veltor_aaainj: loads AAA log files into the lease database of the hub slice whose flush window holds each
// file's time, or, in direct mode, one file into a named database.

#include <memory>
#include <string>

#include "tools/aaa/AAAParser.h"

namespace veltor::aaa {

constexpr int kRefused = 255;

struct AAAInjectorOptions {
  std::string config_file;
  std::string in_format = "ELITE";
  std::string in_file;
  std::string in_directory;
  bool store_original = false;
  bool move_out = false;
  bool store_vorn_bb = false;
  std::string lua_parser;
  bool skip_index = false;
  bool dry_run = false;
  std::string staging_dir;
  std::unique_ptr<CAAAParser> parser;
  int wrap_hour = -1;
  bool nas_scope = false;
  std::string output_database;
  bool use_backup_from_config = false;
  std::string backupslices_root;
};

// The program: parses and checks the command line, then runs. Returns the exit status.
int AAAInjectorMain(int argc, char** argv);

}  // namespace veltor::aaa
