#pragma once
// The command line of the probe engine `veltor`:
//   veltor --version | --listdev
//   veltor -demon|-nodemon CONFIG -mode RUNMODE [-in PATH] [-out PATH] [-args TEXT]
// CONFIG lies at .../veltor-probe/DOMAIN/PROBEID/contextNAME/veltorProbeConfig.xml, which gives the probe id
// and the context name; the domain file is ../../domain.xml from it and an optional "profile" file beside it
// names the profile. Exit status: 0 on success, --version and --listdev; 1 when detaching fails; 255 for
// every other failure.

#include <string>

// The whole process: checks the command line, sets the engine's process-wide strings, detaches with
// -demon and runs the application object. Returns the exit status.
int VeltorMain(int argc, char* argv[]);

// Sets the engine's identity from the canonical path of its configuration file: g_strConfigFile,
// g_strProbeID, g_strContextName, g_strDomainFile (canonical; the file must exist) and g_strProfile. False,
// with nothing set, when the path is not a context's configuration file; throws std::domain_error when the
// domain file is missing and std::runtime_error when the profile file cannot be read.
bool SetEngineIdentity(const std::string& configFile);
// Sets g_strRunMode; a run mode holding "overlay" sets g_strProbeID to "overlay".
void SetRunMode(const std::string& runMode);
// Hands the identity (context, probe id, configuration and domain files, release) to the scripts' T, whose
// print redirection also finds the log directory through it. Call once the identity is final, before any
// Lua state exists; SetRunMode does, and a program that runs scripts without a run mode calls it itself.
void PublishScriptIdentity();
// The line the engine logs once its run has ended by itself in order, just before it exits 0: how its node agent
// tells such an end from any other of an engine whose status it cannot read.
inline constexpr char kEngineEndedInOrder[] = "Input dried up, output finished. Thread dead, will ExitInstance now";
// One of the fifteen run-mode words, compared exactly.
bool IsValidRunMode(const std::string& word);
// The usage text, to standard error.
void PrintUsage();
// The capture devices libpcap finds, to standard output (its errors to standard error).
void ListDevices();
