/*
 * Answers BGP route questions on the command line from SQLite route databases. RunBgpQuery turns
 * the options into one database file and a list of statements or targets, checks their text, and
 * hands them to RunStatements or, with -B, to BestMatch. Both first collect the rows and the AS
 * numbers in their paths, then look the names up once and print last, so a failed read prints no
 * routes. The summary branches off before a database is chosen and goes through the listed ones
 * instead. Failures are told on standard error.
 */
#include "tools/geo/BgpQueryTool.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "common/DBUtils.h"
#include "common/FileUtils.h"
#include "common/OptionNumbers.h"
#include "common/TextUtils.h"
#include "common/sqlite3x_command.h"
#include "common/sqlite3x_cursor.h"
#include "tools/geo/RouteDB.h"

namespace veltor::geo {

namespace {

constexpr const char* kUsage =
    "Usage : veltor_bgpquery [-s -T -B -p -a -d -t P <prefix-file> r <router-id> n <timestamp> ] see man page ";
constexpr const char* kGlobMessage = "veltor-geo: Glob cannot find any data files for use: ";
// Appended straight to the base directory, so the leading slash is needed.
constexpr const char* kRotatedSubdir = "/var/lib/veltor-probe/domain0/probe0/context0";
// Compared with the start of the file name alone, not with the whole path.
constexpr const char* kAgentInputPrefix = "qbgp.prefixes.";
constexpr const char* kRule = "------+--------+-------------------+--------------------------------------";

// A timestamp of 0 stands for "the current database", so -n 0 acts like no -n at all. An empty
// router means none was asked for.
struct Options {
  bool summary = false, firstTwenty = false, bestMatch = false, prefix = false, as = false, deleteInput = false,
       tsv = false;
  std::string prefixFile, router, baseDir = kDefaultRoutesDir;
  uint64_t timestamp = 0;
};

// The params are bound in order to the placeholders of sql, so the statement must be built for
// exactly as many values as the list holds.
struct Statement {
  std::string sql;
  std::vector<std::string> params;
};

// In a best-match run query is the target as given and prefix is the route that covers it; in the
// other runs both hold the route's prefix.
struct Result {
  std::string query, prefix, aspath;
};

using AsNames = std::map<int64_t, std::pair<std::string, std::string>>;

// Only the space separates, and runs of spaces give no empty token: "64500  64501" yields two
// tokens, while a tab would stay inside one.
std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// A token that names an AS: decimal digits only, within 32 signed bits.
bool AsNumberOf(const std::string& token, int64_t& value) {
  // Ten digits are enough for 2147483647 and keep stoll from overflowing, as 9999999999 still fits
  // 64 bits. Leading zeros count towards the ten.
  if (token.empty() || token.size() > 10) return false;
  for (char c : token)
    if (c < '0' || c > '9') return false;
  // Written before the range test, so value may be changed even when the answer is false; callers
  // use it only on true.
  value = std::stoll(token);
  return value <= INT32_MAX;
}

// Labels run parallel to the tokens: a token without a known name, or one that is no plain number
// such as "{64501}", stands for itself, so both lists have the same length.
void DoPrint(const Result& r, const AsNames& names, bool tsv) {
  std::vector<std::string> tokens = Tokens(r.aspath);
  std::vector<std::string> labels;
  for (const auto& t : tokens) {
    int64_t asn;
    // The number is read only when AsNumberOf accepted the token; otherwise asn has no value yet.
    auto it = AsNumberOf(t, asn) ? names.find(asn) : names.end();
    labels.push_back(it != names.end() ? it->second.first : t);
  }
  if (tsv) {
    // Four columns: query, prefix, path as numbers, path as labels. An empty path leaves its
    // columns empty but keeps the tabs, so the column count does not change.
    std::string line = r.query + "\t" + r.prefix + "\t";
    for (size_t i = 0; i < tokens.size(); ++i) line += (i ? " " : "") + tokens[i];
    line += "\t";
    for (size_t i = 0; i < labels.size(); ++i) line += (i ? " " : "") + labels[i];
    std::printf("%s\n", line.c_str());
    return;
  }
  std::printf("%-18s%-18s", r.query.c_str(), r.prefix.c_str());
  // The separator sits in the format of every token but the first, which keeps a trailing space
  // off the line.
  for (size_t i = 0; i < tokens.size(); ++i) std::printf(i ? " %6s" : "%6s", tokens[i].c_str());
  std::printf("\t");
  for (size_t i = 0; i < labels.size(); ++i) std::printf(i ? " %12s" : "%12s", labels[i].c_str());
  std::printf("\n");
}

// The warning block of a failed SQLite call; false for the codes that are no error.
bool returnOnError(sqlite3* db, const char* step, int rc, sqlite3_stmt* stmt) {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return false;
  std::fprintf(stderr, "WARNING!! at %s\n", step);
  std::fprintf(stderr, "      > sql code       %d\n", rc);
  std::fprintf(stderr, "      > sql error      %d\n", sqlite3_errcode(db));
  std::fprintf(stderr, "      > sql exterror   %d\n", sqlite3_extended_errcode(db));
  std::fprintf(stderr, "      > sql msg        %s\n", sqlite3_errmsg(db));
  std::fprintf(stderr, "      > sql errstring  %s\n", sqlite3_errstr(rc));
  // On an error the statement is released here, after the messages were read from the handle, so
  // the caller must not finalize it again. On the codes accepted above it stays the caller's.
  if (stmt != nullptr) sqlite3_finalize(stmt);
  std::fflush(stderr);
  return true;
}

// Why a route or name database could not be read, in words naming it: never the statement.
std::string Unreadable(const std::string& path, const std::exception& e) {
  return MiscUtils::PrintableText(DBUtils::DatabaseErrorText(path, e.what()));
}

// The warning block says codes; the line before it says the file and why in words.
void SayUnreadable(const std::string& path, sqlite3* db, int rc) {
  // An open that could not even allocate a handle leaves db null, and then only the code can be
  // put into words. With a handle, call this before another SQLite call replaces its last error.
  const std::string reason = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  std::fprintf(stderr, "Cannot read route database %s\n",
               MiscUtils::PrintableText(DBUtils::DatabaseErrorText(path, reason)).c_str());
}

// The joined text is only searched, never run. The bound values are searched along with the SQL,
// so a refused word inside an operand stops the statement too.
bool sql_is_safe(const Statement& s) {
  std::string text = s.sql;
  for (const auto& p : s.params) text += " " + p;
  if (const char* word = RefusedWord(text)) {
    std::fprintf(stderr, "Error security check: blacklisted SQL statement %s\n", MiscUtils::PrintableText(word).c_str());
    return false;
  }
  return true;
}

std::string DisplayName(std::string path) {
  // Every occurrence is cut, wherever it stands: "/usr/local/var/ramdisk/r1_routes.db.sqlite3"
  // becomes "r1_routes.db". A path from another directory keeps its directory.
  for (const char* cut : {"/usr/local/var/ramdisk/", ".sqlite3"}) {
    size_t at;
    while ((at = path.find(cut)) != std::string::npos) path.erase(at, std::strlen(cut));
  }
  return path;
}

bool ReadPrefixFile(const std::string& path, std::vector<std::string>& targets) {
  // A FIFO would hold the open for ever.
  if (const std::string why = MiscUtils::RegularFileError(path); !why.empty()) {
    std::fprintf(stderr, "Cannot open prefix file %s : %s\n", MiscUtils::PrintableText(path).c_str(), why.c_str());
    return false;
  }
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "Cannot open prefix file %s : %s\n", MiscUtils::PrintableText(path).c_str(),
                 std::strerror(errno));
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::string t;
    for (char c : line)
      if (!std::isspace(static_cast<unsigned char>(c))) t += c;
    // Tested after the stripping, so an indented '#' also starts a comment line. A '#' further
    // along is kept as part of the target.
    if (t.empty() || t[0] == '#') continue;
    targets.push_back(t);
  }
  return true;
}

// The agent hands remote words to -P: only its own input files, never a link, are removed.
void DeleteInputFile(const std::string& path) {
  struct stat st {};
  // The last component of the path; a path without a slash is its own base name.
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // lstat looks at the name itself, so a link is seen as a link and refused. The rfind from
  // position 0 is a "starts with" test: "/tmp/qbgp.prefixes.17" passes, "/tmp/qbgp.prefixes.d/x"
  // does not, as its base is "x".
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || base.rfind(kAgentInputPrefix, 0) != 0) {
    std::fprintf(stderr, "Not deleting %s : only a regular file named %s* is deleted\n", path.c_str(),
                 kAgentInputPrefix);
    return;
  }
  // A failed removal is only reported; the targets are already in memory and the query goes on.
  if (unlink(path.c_str()) != 0) std::fprintf(stderr, "Cannot delete %s : %s\n", path.c_str(), std::strerror(errno));
}

// An empty result means that the reason has already been printed, so the caller just ends with its
// error status.
std::string ChooseDatabase(const Options& o) {
  std::string pattern;
  if (o.timestamp == 0) {
    std::string path;
    if (!o.router.empty()) {
      path = CurrentRouteDatabase(o.baseDir, o.router);
    } else {
      // Without a router the first database of the listing answers, so which peer that is depends
      // on the listing's order.
      std::vector<std::string> list;
      if (!ListRouteDatabases(o.baseDir, list, pattern))
        std::fprintf(stderr, "%s%s\n", kGlobMessage, pattern.c_str());
      if (!list.empty()) path = list.front();
    }
    // F_OK asks only whether the file exists; one that exists but cannot be read is reported when
    // it is opened.
    if (path.empty() || access(path.c_str(), F_OK) != 0) {
      std::fprintf(stderr, "Unable to access database (not exist or not readable) %s\n", path.c_str());
      return {};
    }
    return path;
  }
  // Tells a listing that failed from one that held no file for the time. After a failed listing
  // both messages can appear.
  bool globFailed = false;
  std::string path = RotatedRouteDatabase(o.baseDir + kRotatedSubdir, o.router, o.timestamp, globFailed, pattern);
  if (globFailed) std::fprintf(stderr, "%s%s\n", kGlobMessage, pattern.c_str());
  if (path.empty())
    std::fprintf(stderr, "Unable to find a ROUTES file for timestamp %llu and peer %s\n",
                 static_cast<unsigned long long>(o.timestamp), o.router.c_str());
  return path;
}

// Without a names file the path is empty and so is the map, and DoPrint then shows the numbers
// themselves.
AsNames NamesOf(const std::string& baseDir, const std::set<int64_t>& asns) {
  return ResolveAS(GetASDB(baseDir), asns);
}

// Each target is looked up on its own, and one that is refused or that no route covers simply
// gives no line. A read error ends the run before anything is printed, even for targets already
// answered.
int BestMatch(const Options& o, const std::string& dbfile, const std::vector<std::string>& targets) {
  sqlite3x::sqlite3_connection con;
  try {
    OpenRouteDatabase(con, dbfile);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cannot read route database %s\n", Unreadable(dbfile, e).c_str());
    return 255;
  }
  std::vector<Result> results;
  std::set<int64_t> asns;
  for (const auto& target : targets) {
    ParsedTarget t = parse_target(target);
    // Built here only to have the word check see the statement and its values; the lookup itself
    // is given the parsed target.
    std::vector<std::string> patterns = coverage_like_patterns(t);
    if (!sql_is_safe({CoveringStatement(t.is_v6 ? IPV6 : IPV4, patterns.size()), patterns})) continue;
    RouteRow best;
    try {
      if (!BestMatchRoute(con, t, best)) continue;
    } catch (const std::exception& e) {
      // A database that cannot be read answers no target: an empty answer would pass for "not covered".
      std::fprintf(stderr, "Cannot read route database %s\n", Unreadable(dbfile, e).c_str());
      return 255;
    }
    results.push_back({target, best.prefix, best.aspath});
    collect_asns(best.aspath, asns);
  }
  con.close();
  // One lookup for the numbers of all the paths together, instead of one for each route.
  AsNames names = NamesOf(o.baseDir, asns);
  for (const auto& r : results) DoPrint(r, names, o.tsv);
  return 0;
}

// Runs the statements in order on one connection and keeps the rows in memory. Only when all have
// finished are the routes and the total printed, so a failure in the second statement also drops
// the rows of the first.
int RunStatements(const Options& o, const std::string& dbfile, const std::vector<Statement>& statements) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(dbfile.c_str(), &db, kRouteDbOpenFlags, nullptr);
  if (rc != SQLITE_OK) SayUnreadable(dbfile, db, rc);
  if (returnOnError(db, "open", rc, nullptr)) {
    // SQLite usually hands back a handle even when the open fails, and it must be closed; closing
    // a null one does nothing.
    sqlite3_close(db);
    return 255;
  }
  // A database locked by its writer is retried for this long before the step fails as busy.
  sqlite3_busy_timeout(db, kRouteDbBusyMs);
  std::vector<Result> results;
  std::set<int64_t> asns;
  for (const auto& s : statements) {
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(db, s.sql.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK) SayUnreadable(dbfile, db, rc);
    if (returnOnError(db, "preparesql", rc, stmt)) {
      sqlite3_close(db);
      return 255;
    }
    for (size_t i = 0; i < s.params.size(); ++i)
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), s.params[i].c_str(), -1, SQLITE_TRANSIENT);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      // sqlite3_column_text gives null for an SQL NULL, from which a std::string must not be
      // built; it becomes an empty text.
      auto text = [stmt](int col) {
        const unsigned char* v = sqlite3_column_text(stmt, col);
        return std::string(v ? reinterpret_cast<const char*>(v) : "");
      };
      results.push_back({text(0), text(0), text(1)});
      collect_asns(results.back().aspath, asns);
    }
    // A database cut or damaged part-way ends the rows early: a short answer is no answer.
    if (rc != SQLITE_DONE) {
      // Said before the finalize and the close, while the handle still holds the error of the
      // step.
      SayUnreadable(dbfile, db, rc);
      sqlite3_finalize(stmt);
      sqlite3_close(db);
      return 255;
    }
    // Each statement is released before the connection closes: sqlite3_close refuses while one is
    // still open.
    sqlite3_finalize(stmt);
  }
  AsNames names = NamesOf(o.baseDir, asns);
  for (const auto& r : results) DoPrint(r, names, o.tsv);
  std::printf("------------------------------------------------\n");
  std::printf("Total records %zu\n", results.size());
  sqlite3_close(db);
  return 0;
}

// Prints the report of one peer's database. A read error leaves as an exception, which
// QuerySummary catches so that the other databases still get their turn.
void PrintPeerSection(const std::string& baseDir, const std::string& path, bool firstTwenty) {
  sqlite3x::sqlite3_connection con;
  OpenRouteDatabase(con, path);
  // One read transaction: the counts and the table walk see the same state of a database being written.
  con.executenonquery("BEGIN");
  // Ends the transaction on an exception as well. Declared after con, it is destroyed first, while
  // the connection is still open; the plain sqlite3_exec reports by return code, so the destructor
  // throws nothing.
  struct Rollback {
    sqlite3x::sqlite3_connection& c;
    ~Rollback() { sqlite3_exec(c.db(), "ROLLBACK", nullptr, nullptr, nullptr); }
  } rollback{con};
  // The text is gathered and printed in one go after its reads succeeded, so a failure here leaves
  // no half section on the output.
  std::string block = "IPv4 Prefix Count : " + std::to_string(con.executeint64(kCountV4Statement)) + "\n";
  long long v6 = 0;
  try {
    v6 = con.executeint64(kCountV6Statement);
  } catch (const std::exception&) {
    v6 = 0;  // a database of an IPv4-only receiver
  }
  block += "IPv6 Prefix Count : " + std::to_string(v6) + "\n";
  if (firstTwenty) {
    block += "Showing first 20 IPv4 prefixes\nPrefix            AS Path\n-----------------+-------------------\n";
    sqlite3x::sqlite3_command cmd(con, kFirstTwentyStatement);
    sqlite3x::sqlite3_cursor cur = cmd.executecursor();
    char line[64];
    while (cur.step()) {
      std::string prefix = cur.getstring(0);
      std::snprintf(line, sizeof line, "%-18s", prefix.c_str());
      block += (prefix.size() >= 18 ? prefix : std::string(line)) + cur.getstring(1) + "\n";
    }
  }
  std::printf("%s\n", block.c_str());

  // Read before the table's heading is printed, so that a failure leaves no heading without rows.
  const auto sorted = CountRoutesByFirstAs(con);
  std::set<int64_t> asns;
  for (const auto& [asn, n] : sorted) asns.insert(asn);
  AsNames names = NamesOf(baseDir, asns);
  std::printf("PREFIX COUNT IN ROUTE TABLE BY PEER AS\n%s\n", kRule);
  std::printf("%-7s%-9s%-20s%s\n%s\n", "Count", "ASNumber", "AS Code", "Description", kRule);
  for (const auto& [asn, n] : sorted) {
    auto it = names.find(asn);
    std::printf("%-7lld%-9lld%-20s%s\n", static_cast<long long>(n), static_cast<long long>(asn),
                it != names.end() ? it->second.first.c_str() : "unknown",
                it != names.end() ? it->second.second.c_str() : "unknown");
  }
  std::printf("%s\n", kRule);
}

}  // namespace

std::string GetASDB(const std::string& baseDir) {
  // The order is the precedence: a file in the base directory hides the installed ones.
  for (const std::string& p : {baseDir + "/ASKEYS.SQT", std::string("/usr/local/share/veltor-geo/plugins/ASKEYS.SQT"),
                               std::string("/usr/local/share/veltor-probe/plugins/ASKEYS.SQT")})
    if (MiscUtils::ValidFile(p)) return p;
  return {};
}

std::map<int64_t, std::pair<std::string, std::string>> ResolveAS(const std::string& path,
                                                                 const std::set<int64_t>& asns) {
  AsNames names;
  if (path.empty() || !MiscUtils::ValidFile(path)) return names;
  // Only numbers the tool made reach this text.
  std::string sql = "SELECT KEY, USERLABEL, USERDESCRIPTION FROM KEYS WHERE KEY IN (";
  for (int64_t asn : asns) sql += "'" + std::to_string(asn) + "',";
  // The closing '0' takes up the last comma and keeps the list valid for an empty set: {64500,
  // 64501} gives ('64500','64501','0'), and no numbers give ('0').
  sql += "'0')";
  try {
    sqlite3x::sqlite3_connection con;
    OpenRouteDatabase(con, path);
    sqlite3x::sqlite3_command cmd(con, sql);
    sqlite3x::sqlite3_cursor cur = cmd.executecursor();
    while (cur.step()) names[LeadingNumber(cur.getstring(0))] = {cur.getstring(1), cur.getstring(2)};
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cannot read AS names from %s\n", Unreadable(path, e).c_str());
    // Names read before the error are dropped, so a report shows numbers throughout rather than a
    // mix that depends on where the read stopped.
    names.clear();
  }
  return names;
}

// Tokens that are not plain numbers are passed over whole: "64500 {64501,64502}" adds 64500 only.
// The set keeps a number repeated along the path once.
void collect_asns(const std::string& asPath, std::set<int64_t>& asns) {
  for (const auto& t : Tokens(asPath)) {
    int64_t asn;
    if (AsNumberOf(t, asn)) asns.insert(asn);
  }
}

std::string QuerySummary(const std::string& baseDir, bool firstTwenty) {
  bool unreadable = false;
  // A missing status file is part of the report, not a failure: it changes neither the result nor
  // what follows.
  try {
    // A FIFO standing there would never end the read.
    if (!MiscUtils::ValidFile(kReceiverStatusFile)) throw std::runtime_error("not a regular file");
    std::string status = MiscUtils::File2String(kReceiverStatusFile);
    std::printf("BGP Route Receiver Status\n%s\n", status.c_str());
  } catch (const std::exception&) {
    std::printf("BGP Route Receiver Process Status\nVeltor BGP Route Receiver status file not found\n");
  }
  std::vector<std::string> paths;
  std::string pattern;
  if (!ListRouteDatabases(baseDir, paths, pattern)) {
    std::fprintf(stderr, "%s%s\n", kGlobMessage, pattern.c_str());
    return {};
  }
  for (const auto& path : paths) {
    std::printf("\n########################################################\nRoutes from peer %s\n",
                DisplayName(path).c_str());
    // A link is reported only by the name it leads to; its routes are not counted under the alias.
    if (MiscUtils::ValidSymlink(path)) {
      std::string target;
      try {
        target = MiscUtils::RealPath(path);
      } catch (const std::exception&) {
        target = path;  // a dangling link still names an alias
      }
      std::printf("Alias for BGP peer %s\n", DisplayName(target).c_str());
      continue;
    }
    try {
      PrintPeerSection(baseDir, path, firstTwenty);
    } catch (const std::exception& e) {
      // Standard output is buffered and standard error is not: without the flush the message could
      // appear ahead of the heading of the peer it belongs to.
      std::fflush(stdout);
      std::fprintf(stderr, "Cannot read route database %s\n", Unreadable(path, e).c_str());
      unreadable = true;
    }
  }
  return unreadable ? "a route database could not be read" : "";
}

int RunBgpQuery(int argc, char** argv) {
  static const option kLong[] = {
      {"summary", no_argument, nullptr, 's'},      {"show-first-twenty", no_argument, nullptr, 'T'},
      {"best-match", no_argument, nullptr, 'B'},   {"prefix", no_argument, nullptr, 'p'},
      {"as", no_argument, nullptr, 'a'},           {"delete-input", no_argument, nullptr, 'd'},
      {"tsv", no_argument, nullptr, 't'},          {"prefix-file", required_argument, nullptr, 'P'},
      {"router", required_argument, nullptr, 'r'}, {"timestamp", required_argument, nullptr, 'n'},
      {"basedir", required_argument, nullptr, 'b'}, {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'v'},      {nullptr, 0, nullptr, 0}};
  Options o;
  // getopt keeps its position in a global, so it is set back in case the function runs more than
  // once in a process.
  optind = 1;
  int c;
  while ((c = getopt_long(argc, argv, "sTBpadtP:r:n:b:hv", kLong, nullptr)) != -1) {
    switch (c) {
      case 's': o.summary = true; break;
      case 'T': o.firstTwenty = true; break;
      case 'B': o.bestMatch = true; break;
      case 'p': o.prefix = true; break;
      case 'a': o.as = true; break;
      case 'd': o.deleteInput = true; break;
      case 't': o.tsv = true; break;
      case 'P': o.prefixFile = optarg; break;
      case 'r': o.router = optarg; break;
      case 'n':
        // An empty text from the parser means success; o.timestamp is then set.
        if (const std::string why = veltor::utils::options::ParseWholeNumber(optarg, o.timestamp); !why.empty()) {
          std::fprintf(stderr, "Invalid timestamp for -n|--timestamp: %s\n", why.c_str());
          return 255;
        }
        break;
      case 'b': o.baseDir = optarg; break;
      case 'v': std::printf("8.0.3027\n"); return 0;
      case 'h': std::fprintf(stderr, "%s", kUsage); return 0;  // asked for: an answer
      default: std::fprintf(stderr, "%s", kUsage); return 255;
    }
  }
  // getopt_long has moved the options to the front by now, so what is left from optind on are the
  // prefixes or the AS.
  std::vector<std::string> operands(argv + optind, argv + argc);
  // Taken before the checks below, as the summary needs no operand, router or single database. Its
  // status is 1 when a database could not be read.
  if (o.summary) return QuerySummary(o.baseDir, o.firstTwenty).empty() ? 0 : 1;
  if ((o.as || o.prefix) && operands.empty()) {
    std::fprintf(stderr, "Missing AS or Prefix list with the -p|--prefix  and -a|--as  option\n");
    return 255;
  }
  // The router becomes part of a path and a listing pattern.
  if (!ValidRouter(o.router)) {
    std::fprintf(stderr, "Invalid router id %s : letters, digits, '.', ':' and '_' only\n",
                 MiscUtils::PrintableText(o.router).c_str());
    return 255;
  }
  // Comes after the router check, since the router goes into the names searched for here.
  std::string dbfile = ChooseDatabase(o);
  if (dbfile.empty()) return 255;
  std::printf("Using dbfile : %s\n", dbfile.c_str());

  std::vector<Statement> statements;
  std::vector<std::string> targets;
  // The sources exclude each other in this order: -a wins over -p, and -p over -P. An AS query
  // uses the first operand only.
  if (o.as) {
    // Both address families are asked with the same two patterns. The targets stay empty, so the
    // grouping below adds no further statement.
    auto [inside, atEnd] = AsPatterns(operands.front());
    for (IpFamily f : {IPV4, IPV6}) statements.push_back({AsStatement(f), {inside, atEnd}});
  } else if (o.prefix) {
    targets = operands;
  } else if (!o.prefixFile.empty()) {
    if (!ReadPrefixFile(o.prefixFile, targets)) return 255;
    // The targets are in memory by now, so the file goes before the query runs, whether or not
    // that succeeds.
    if (o.deleteInput) DeleteInputFile(o.prefixFile);
    // An answer of no rows would pass for prefixes that no route covers.
    if (targets.empty()) {
      std::fprintf(stderr, "Prefix file %s holds no prefix\n", MiscUtils::PrintableText(o.prefixFile).c_str());
      return 255;
    }
  } else {
    std::fprintf(stderr, "Specify -p, -a, or -P <prefix-file>\n");
    return 255;
  }
  // One statement for each family group. Its placeholder count comes from the same list that is
  // bound, which keeps the two in step.
  for (auto& [family, texts] : group_prefixes_by_family(targets))
    statements.push_back({ExactPrefixStatement(family, texts.size()), texts});
  for (const auto& s : statements)
    if (!sql_is_safe(s)) return 255;
  // Puts the "Using dbfile" line out before any error that the query writes to standard error.
  std::fflush(stdout);
  // Best match works from the targets; the statements built above have only served the word check.
  if (o.bestMatch) return BestMatch(o, dbfile, targets);
  return RunStatements(o, dbfile, statements);
}

}  // namespace veltor::geo
