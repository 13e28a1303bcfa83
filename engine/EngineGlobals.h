#pragma once
// The engine's process-wide identity, set once by the command line before any other thread exists and
// read-only afterwards (so read without a lock). All are empty until then.

#include <string>

extern std::string g_strConfigFile;   // canonical path of the context configuration file
extern std::string g_strProbeID;      // probe id from the configuration path; "overlay" in the overlay modes
extern std::string g_strContextName;  // "context0" for the default context, else the bare context name
extern std::string g_strDomainFile;   // canonical path of the domain file, "../../domain.xml" from the context
extern std::string g_strProfile;      // profile name from the "profile" file, default "profile0"
extern std::string g_strRunMode;      // the -mode word
