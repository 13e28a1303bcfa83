#pragma once
// veltor_bgpquery: BGP route questions answered from the route databases of RouteDB.h and printed on standard
// output, with AS names from ASKEYS.SQT; and the route database summary report (-s).

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace veltor::geo {

// The first ASKEYS.SQT that is a regular file: in the base directory, then under the geo and probe plug-in
// directories; empty when none is.
std::string GetASDB(const std::string& baseDir);
// AS number -> (USERLABEL, USERDESCRIPTION) for the numbers of the set; empty without a file or on a read error.
std::map<int64_t, std::pair<std::string, std::string>> ResolveAS(const std::string& path,
                                                                 const std::set<int64_t>& asns);
// Adds every token of the path that is a decimal number within 32 bits to the set.
void collect_asns(const std::string& asPath, std::set<int64_t>& asns);

// The summary report over every route database of the directory (SQLite's side files are none); firstTwenty
// adds each peer's first 20 IPv4 routes. Returns an empty text, or why not every database could be read (each
// is said on standard error).
std::string QuerySummary(const std::string& baseDir, bool firstTwenty);

// The whole program: returns its exit status.
int RunBgpQuery(int argc, char** argv);

}  // namespace veltor::geo
