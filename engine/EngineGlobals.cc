/*
 * Defines the strings that hold the process-wide identity, each starting empty.
 */
#include "engine/EngineGlobals.h"

std::string g_strConfigFile;
std::string g_strProbeID;
std::string g_strContextName;
std::string g_strDomainFile;
std::string g_strProfile;
std::string g_strRunMode;
