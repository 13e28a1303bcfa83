// veltor_guidcheck: finds (and with --fix disables) counter groups whose GUIDs clash in the engine's
// active-GUID table; tests a candidate GUID, draws one that fits, or checks a list file.

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "common/ConfigUtils.h"
#include "common/DBUtils.h"
#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/TextUtils.h"
#include "tools/hubtasks/GuidCheck.h"

namespace {

using namespace veltor::hubtasks;

constexpr int kRefused = 255, kChecked = 1;
constexpr const char* kAllRows = "SELECT COUNTERGUID , NAME FROM VELTOR_COUNTER_GROUPS;";
constexpr const char* kActiveRows =
    "SELECT COUNTERGUID , NAME FROM VELTOR_COUNTER_GROUPS WHERE LOWER(ROWSTATUS) = 'active';";
constexpr const char* kCandidateRows = "SELECT COUNTERGUID, NAME  FROM VELTOR_COUNTER_GROUPS ";

void PrintUsage() {
  fprintf(stderr, "Usage : veltor_guidcheck  [--config-file|-c=<probexmlconfigfile>] \n");
  fprintf(stderr, " [--testdb|-t] \n");
  fprintf(stderr, " [--testnewguid|-n]  guid \n");
  fprintf(stderr, " [--checksqdb|-f] SQL database \n");
  fprintf(stderr, " [--new|-N] \n");
  fprintf(stderr, " [--checkinactive|-i] \n");
  fprintf(stderr, " [--quiet|-q] \n");
  fprintf(stderr, " [--fix|-x] \n");
}

bool TestGuidsInDB(const GuidCheckOptions& o, bool inactive) {
  GuidList list = ReadGuids(o.database, inactive ? kAllRows : kActiveRows);
  return CheckGuidList(list, o);
}

bool TestNewGUID(const GuidCheckOptions& o, const GUID& candidate) {
  GuidList list = ReadGuids(o.database, kCandidateRows);
  list.guids.push_back(candidate);
  list.names.push_back("New-GUID-From-CmdLine");
  return CheckGuidList(list, o);
}

std::string Shown(const std::string& text) { return MiscUtils::PrintableText(text); }

// False, said, when the list could not be read or holds no GUID: a check of nothing passes for a clean one.
bool CheckGuidFile(const GuidCheckOptions& o, const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    fprintf(stderr, "unable to open file containing guid list %s: %s\n", Shown(path).c_str(), strerror(errno));
    return false;
  }
  GuidList list;
  for (std::string token; in >> token;) {
    GUID g;
    try {
      ParseGUIDStringOrThrow(token, g);
    } catch (const std::exception& e) {
      fprintf(stderr, "%s\n", Shown(e.what()).c_str());
      continue;
    }
    list.guids.push_back(g);
  }
  if (in.bad()) {
    fprintf(stderr, "unable to read file containing guid list %s: %s\n", Shown(path).c_str(), strerror(errno));
    return false;
  }
  if (list.guids.empty()) {
    fprintf(stderr, "GUID list file %s holds no GUID\n", Shown(path).c_str());
    return false;
  }
  CheckGuidList(list, o);
  return true;
}

bool ValidDatabase(const std::string& path) {
  if (!MiscUtils::ValidFile(path)) {
    fprintf(stderr, "VELTORCONFIG.SQDB  file  does not exist or not readable : %s\n", Shown(path).c_str());
    return false;
  }
  // A file that is no configuration database would fail only at the first read, in the database layer's words.
  if (const std::string why = DBUtils::DatabaseFileError(path, {"VELTOR_COUNTER_GROUPS"}); !why.empty()) {
    fprintf(stderr, "VELTORCONFIG.SQDB  file  cannot be used : %s\n", Shown(why).c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  GuidCheckOptions o;
  std::string listFile, candidateText;
  GUID candidate{};
  bool test = false, generate = false, inactive = false, haveCandidate = false;
  const option longOptions[] = {{"config-file", required_argument, nullptr, 'c'},
                                {"testdb", no_argument, nullptr, 't'},
                                {"new", no_argument, nullptr, 'N'},
                                {"checkinactive", no_argument, nullptr, 'i'},
                                {"quiet", no_argument, nullptr, 'q'},
                                {"fix", no_argument, nullptr, 'x'},
                                {"testnewguid", required_argument, nullptr, 'n'},
                                {"help", no_argument, nullptr, 'h'},
                                {"testlist", required_argument, nullptr, 'l'},
                                {"checksqdb", required_argument, nullptr, 'f'},
                                {nullptr, 0, nullptr, 0}};
  try {
    for (int c; (c = getopt_long(argc, argv, "c:tNiqxn:hl:f:", longOptions, nullptr)) != -1;) {
      switch (c) {
        case 'c': {
          const std::string why = MiscUtils::ValidFile(optarg) ? veltor::utils::config::FileError(optarg) : "";
          if (!MiscUtils::ValidFile(optarg) || !why.empty()) {
            fprintf(stderr, "Config file does not exist or not readable : %s%s%s\n", Shown(optarg).c_str(),
                    why.empty() ? "" : ": ", why.c_str());
            return kRefused;
          }
          try {
            o.database = veltor::utils::config::GetString(optarg, "//App/ConfigDB");
          } catch (const std::exception&) {
            fprintf(stderr, "Config file %s has no //App/ConfigDB\n", Shown(optarg).c_str());
            return kRefused;
          }
          if (!ValidDatabase(o.database)) return kRefused;
          break;
        }
        case 'f':
          o.database = optarg;
          if (!ValidDatabase(o.database)) return kRefused;
          break;
        case 'l':
          listFile = optarg;
          if (!MiscUtils::ValidFile(listFile)) {
            fprintf(stderr, "GUID list file not found : %s\n", Shown(optarg).c_str());
            return kRefused;
          }
          break;
        case 'n':
          candidateText = optarg;
          if (!TryParseGUIDString(candidateText, candidate)) {
            fprintf(stderr, "Invalid guid : %s\n", Shown(optarg).c_str());
            return kRefused;
          }
          haveCandidate = true;
          break;
        case 't': test = true; break;
        case 'N': generate = true; break;
        case 'i': inactive = true; break;
        case 'q': o.quiet = true; break;
        case 'x': o.fix = true; break;
        case 'h': PrintUsage(); return 0;  // asked for: an answer
        default: PrintUsage(); return kRefused;
      }
    }
    if (o.database.empty()) {
      if (test || generate) {
        fprintf(stderr, "Need to supply config file [-c] or database [-f] with the test option [-t]\n");
        PrintUsage();
        return kRefused;
      }
      if (listFile.empty()) return 0;
      return CheckGuidFile(o, listFile) ? kChecked : kRefused;
    }
    if (haveCandidate) {
      TestNewGUID(o, candidate);
    } else if (generate) {
      o.quiet = true;
      if (!TestGuidsInDB(o, true)) {
        fprintf(stderr, "Supplied database has a clashing GUID, hence cannot be used to generate new GUID\n");
        fprintf(stderr, "Re-run with --fix\n");
        return kRefused;
      }
      // Drawn GUIDs are never written: a clashing draw only costs another try.
      for (;;) {
        const GUID g = NewRandomGUID();
        if (TestNewGUID(o, g)) {
          printf("%s\n", GUIDToString(g).c_str());
          break;
        }
      }
    } else {
      TestGuidsInDB(o, inactive);
    }
    return kChecked;
  } catch (const std::exception& e) {
    // A partial list would pass for the whole one: no verdict without every row.
    fprintf(stderr, "veltor_guidcheck: %s\n", Shown(e.what()).c_str());
    return kRefused;
  }
}
