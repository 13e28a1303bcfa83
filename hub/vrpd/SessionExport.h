#pragma once
// The file export of a flow query's answer: one comma-separated line per session, written into the export
// directory that the hub configuration names ("//Server/SessionExportDir"). The request gives only a plain
// file name; the file is created new, never through a link and never over an existing file, so a request
// cannot make the daemon write anywhere else.

#include <string>

#include "idl/vrp.pb.h"

// The 24 columns of one session, each followed by ",", then a line break.
std::string SessionExportLine(const VRP::SessionT& session);

// Writes every session of `response`, in reply order, into exportDir/name. Throws std::runtime_error, and
// leaves no file behind, when no directory is configured, the name is not a plain file name, the file
// exists or cannot be created, or a write fails.
void ExportSessions(const VRP::QuerySessionsResponse& response, const std::string& exportDir,
                    const std::string& name);
