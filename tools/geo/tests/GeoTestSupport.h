#pragma once
// What the geo tests share: running a built program, route databases and ASKEYS.SQT written with SQLite, and a
// mount namespace whose /usr/local is a scratch tmpfs (for the fixed paths of the receiver status file, the
// default routes directory and the plug-in directories).

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/sqlite3x_command.h"
#include "common/sqlite3x_connection.h"
#include "common/tests/support/TestSupport.h"

namespace veltor::geo::test {

struct RunResult {
  int status = -1;
  std::string out, err;
};

// Runs a shell command line; standard output and error are kept apart.
inline RunResult RunCommand(const std::string& command) {
  char errPath[] = "/tmp/geo-test-err-XXXXXX";
  int fd = mkstemp(errPath);
  close(fd);
  RunResult r;
  FILE* p = popen((command + " 2>" + errPath).c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.err = veltor::test::ReadFile(errPath);
  unlink(errPath);
  return r;
}

inline std::string Program(const char* name) { return std::string(VELTOR_BIN_DIR) + "/" + name; }

using Rows = std::vector<std::pair<std::string, std::string>>;

inline void InsertRows(sqlite3x::sqlite3_connection& con, const char* table, const Rows& rows) {
  con.executenonquery("BEGIN");
  sqlite3x::sqlite3_command ins(con, std::string("INSERT INTO ") + table + " VALUES (?, ?)");
  for (const auto& [a, b] : rows) {
    ins.bind(1, a);
    ins.bind(2, b);
    ins.executenonquery();
  }
  con.executenonquery("COMMIT");
}

// A route database as the receiver writes it; withV6 false leaves PREFIX_PATHS_V6 out.
inline void MakeRouteDb(const std::string& path, const Rows& v4, const Rows& v6, bool withV6 = true) {
  sqlite3x::sqlite3_connection con(path);
  con.executenonquery("CREATE TABLE PREFIX_PATHS_V4 (PREFIX TEXT, ASPATH TEXT)");
  InsertRows(con, "PREFIX_PATHS_V4", v4);
  if (!withV6) return;
  con.executenonquery("CREATE TABLE PREFIX_PATHS_V6 (PREFIX TEXT, ASPATH TEXT)");
  InsertRows(con, "PREFIX_PATHS_V6", v6);
}

struct AsKey {
  std::string key, label, description;
};

inline void MakeAsKeys(const std::string& path, const std::vector<AsKey>& keys) {
  sqlite3x::sqlite3_connection con(path);
  con.executenonquery("CREATE TABLE KEYS (KEY TEXT, USERLABEL TEXT, USERDESCRIPTION TEXT)");
  sqlite3x::sqlite3_command ins(con, "INSERT INTO KEYS VALUES (?, ?, ?)");
  for (const auto& k : keys) {
    ins.bind(1, k.key);
    ins.bind(2, k.label);
    ins.bind(3, k.description);
    ins.executenonquery();
  }
}

// Runs fn in a child with a mount namespace of its own in which /usr/local is an empty tmpfs holding the
// directories var/ramdisk, var/log/veltor-probe, share/veltor-geo/plugins and share/veltor-probe/plugins.
// Returns fn's result, or 100 and up when the namespace could not be made.
inline int RunWithScratchUsrLocal(const std::function<int()>& fn) {
  return veltor::test::RunInChild([&] {
    if (unshare(CLONE_NEWNS) != 0) return 100;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 101;
    if (mount("tmpfs", "/usr/local", "tmpfs", 0, nullptr) != 0) return 102;
    for (const char* d : {"/usr/local/var", "/usr/local/var/ramdisk", "/usr/local/var/log",
                          "/usr/local/var/log/veltor-probe", "/usr/local/share", "/usr/local/share/veltor-geo",
                          "/usr/local/share/veltor-geo/plugins", "/usr/local/share/veltor-probe",
                          "/usr/local/share/veltor-probe/plugins"})
      if (mkdir(d, 0755) != 0) return 103;
    return fn();
  });
}

}  // namespace veltor::geo::test

#include <chrono>
#include <functional>
#include <thread>

namespace veltor::geo::test {

// Waits (at most a minute) until the file holds `piece` `count` times; false on the deadline.
inline bool WaitForFileText(const std::string& path, const std::string& piece, int count = 1) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      char buf[65536];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    int seen = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++seen;
    if (seen >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace veltor::geo::test
