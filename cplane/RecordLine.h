#pragma once
// One-line records a program leaves for a context in a directory the domain's account writes (a flush the flush
// daemon did not store, an engine that ended without its last flush), which the agents' context information
// shows: written whole under their name, read back as hostile input.

#include <string>

namespace veltor::cplane {

// A record longer than this is no record of ours.
constexpr long kMaxRecordBytes = 4096;

// The line the record at `path` holds, without its line end and escaped for an answer (MiscUtils::PrintableText);
// empty when there is none: nothing there, anything but a regular file of at most kMaxRecordBytes (a link at the
// name among them), or a file that cannot be read (a WARN line says why, after `tag`).
std::string ReadRecordLine(const std::string& path, const std::string& tag);

// Makes `line` and a line end the whole record at `path` (mode 0644), replacing what stood at the name (a link
// there is replaced, not followed). False with `why` when it cannot.
bool WriteRecordLine(const std::string& path, const std::string& line, std::string& why);

}  // namespace veltor::cplane
