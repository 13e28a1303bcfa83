#pragma once
// The on-disk contexts of a probe node: a context exists exactly when its engine configuration file does.
// Names come from requests and are mapped to directories here, so no handler builds a context path itself.

#include <string>

#include "common/VeltorVersion.h"
#include "cplane/TaskContext.h"

namespace veltor::domain::probe {

// The release the agent and its contexts report.
inline constexpr int kVersionMajor = VELTOR_VERSION_MAJOR, kVersionMinor = VELTOR_VERSION_MINOR,
                     kVersionBuild = VELTOR_VERSION_BUILD;
inline constexpr const char* kVersionText = VELTOR_VERSION_TEXT;

// The context's directory name: "context0" for "", "default" and "context0", "context_" + name otherwise.
std::string ContextDirName(const std::string& name);
// The control plane's one context naming rule (cplane/ContextNames.h).
bool IsSafeContextName(const std::string& name);

// The path of the context's "veltorProbeConfig.xml". Throws std::runtime_error "Not found context [name] "
// (with a WARN line) when the file is not a regular file or the name is not a single path component, and
// the configuration reader's error when "//Node/ConfigRoot" is missing.
std::string GetContextConfigPath(const std::string& name, const task_context_t& context);

// Compiles the Lua file without running it. False, with `error` set to the parser's message, when the file
// is no valid chunk; `error` is left alone on success. Never throws.
bool CheckLuaSyntax(const std::string& path, std::string& error);

}  // namespace veltor::domain::probe
