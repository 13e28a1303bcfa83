#pragma once
// "sync context": the context's configuration archive as config0 holds it, fetched with an asynchronous
// request and pushed to every probe node of the domain (or the one named with "@node").

#include <string>

#include "cli/ShellFramework.h"

namespace veltor::cli::hub {

class Cmd_CtxSync : public CHandlerBase {
 public:
  explicit Cmd_CtxSync(Cmd_State* s) : CHandlerBase(s, R"(\s*sync\s+context\s*.*)") {}
  bool execute(const char* line) override;

 private:
  // The archive from config0; false after the error line when config0 answered an error, no archive or
  // nothing within the session's time-out.
  bool FetchArchive(const std::string& context, const std::string& profile, std::string& archive);
};

}  // namespace veltor::cli::hub
