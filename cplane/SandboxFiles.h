#pragma once
// Serving files of one directory to remote callers, chunk by chunk, and nothing outside it. The probe's
// outgoing packet files and the configuration node's feed files are read through here.

#include <cstdint>
#include <string>

#include "idl/vrp.pb.h"

namespace veltor::cplane {

// The largest chunk one FILE_RESPONSE carries.
inline constexpr int64_t kFileChunkBytes = 65536;

// A FILE_REQUEST name with every "{" and "}" dropped: the form that is served, requested and stored.
std::string WithoutBraces(const std::string& name);

// Whether canonical absolute `path` is `dir` itself or lies below it, compared component by component, so
// that a sibling whose name merely begins with the directory's name is outside.
bool IsInsideDirectory(const std::string& dir, const std::string& path);

// Fills `out` with the chunk of `name` (relative to `dir`, braces dropped) at `offset`: the request's name,
// whether the end was reached, the next offset (-1 at the end) and at most kFileChunkBytes bytes. With
// `deleteAtEnd` the file is removed once its end has been read. Throws std::runtime_error (a name that
// resolves outside the directory, a file that cannot be opened or a failed seek) and RealPath's error for a
// path that does not exist. `area` names the directory in the refusal: "SECURITY ALERT - can only do
// FileRequest within the " + area + " f=" + the canonical path.
void ReadSandboxedChunk(const std::string& dir, const std::string& name, int64_t offset, bool deleteAtEnd,
                        VRP::FileResponse& out, const char* area = "sandbox directory");

}  // namespace veltor::cplane
