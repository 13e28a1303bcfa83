#pragma once
// The run-state directory of a tool that only reads a context: the sites of its plug-ins write there (a
// flow decoder's template dump) instead of in the context's own run-state directory, whose files belong to
// the context's engine and whose tree may belong to the domain's account while the tool runs as root. A new
// private directory under $TMPDIR (or /tmp), removed with everything in it when the object ends; the
// context's files the tool reads back (named holding `copied`) are copied in first.

#include <string>

namespace veltor::packetpipe {

class CToolRunState {
 public:
  // Makes the directory and copies the regular files of `contextRunDir` whose names hold `copied` (none when
  // empty), each opened without following a link. Throws std::runtime_error when the directory cannot be
  // made; a file that cannot be copied is left out, said on the log.
  CToolRunState(const std::string& contextRunDir, const std::string& copied);
  ~CToolRunState();
  CToolRunState(const CToolRunState&) = delete;
  CToolRunState& operator=(const CToolRunState&) = delete;

  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

}  // namespace veltor::packetpipe
