#pragma once
// veltor::utils::proc::CPidFile: the one writer of a program's PID file.
//
// The file holds the decimal id of the process that serves and nothing else (no sign, no line end), as
// PidFromFile, IsPIDMatchCmdline, the agents, the shells and ipdrd read it. It is made in two steps, so that a
// daemon's start fails where its starter sees it:
// - the constructor, before the program detaches, opens the directory of the path (links there are followed:
//   the directory is the operator's choice) and makes a new empty file in it that is renamed over the last
//   name. Whatever stood at that name (a link, a FIFO, an old PID file) is replaced, never followed, opened for
//   writing or waited on; a directory, a device or a socket there, or a directory that is missing or cannot
//   be written, fails the start. The last name is never resolved, and the directory is resolved once, so a
//   relative path keeps naming the same file after the program changes its working directory.
// - Fill, once the program serves, writes the calling process's id into that file through its descriptor (a
//   daemon's detached child inherits it).
// Remove takes the name away only while it is still this very file, holding this process's id or nothing yet,
// so a file that another run has put there since stays.
//
// One object per program, used on one thread (the main thread's start-up and end).

#include <sys/types.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "common/Platform.h"

namespace veltor::utils::proc {

// A PID file that cannot be made or written: code() the system's error, what() "Unable to open PID file  " (or
// "Unable to write PID file  "), the path, ": " and reason(), the system's text or what stood at the name.
class PidFileError : public std::system_error {
 public:
  PidFileError(int code, std::string what, std::string reason)
      : std::system_error(code, std::generic_category()), m_what(std::move(what)), m_reason(std::move(reason)) {}
  const char* what() const noexcept override { return m_what.c_str(); }
  const std::string& reason() const { return m_reason; }

 private:
  std::string m_what, m_reason;
};

// The PID file is held by another running instance (only with Options::lock): locked by it (byLock), or
// naming it (Options::admitPrevious refused).
class PidFileHeld : public std::runtime_error {
 public:
  PidFileHeld(const std::string& what, bool byLock) : std::runtime_error(what), m_byLock(byLock) {}
  bool byLock() const { return m_byLock; }

 private:
  bool m_byLock;
};

class CPidFile {
 public:
  struct Options {
    mode_t mode = 0666;        // of the new file, under the process's umask
    bool removeAtEnd = false;  // the destructor calls Remove
    // Locks the new file (flock, exclusive) for the life of the descriptor, a detached child's included. The
    // file that stood at the name is locked first, without waiting: held by another process, the start is
    // refused (PidFileHeld) and the file stays. A file system without locks leaves the file unlocked (see
    // locked()), and only admitPrevious judges the file it replaces.
    bool lock = false;
    // With lock: asked, under that file's lock, whether the process it records may be replaced; false refuses
    // the start (PidFileHeld) and keeps the file. Given a descriptor of the file, open for reading.
    std::function<bool(int fd)> admitPrevious;
  };

  CPidFile() = default;  // no PID file: Fill and Remove do nothing
  // Makes the file as above. Throws PidFileError or PidFileHeld.
  explicit CPidFile(const std::string& path);
  CPidFile(const std::string& path, Options options);
  ~CPidFile();
  CPidFile(CPidFile&& other) noexcept = default;
  CPidFile& operator=(CPidFile&& other) noexcept;
  CPidFile(const CPidFile&) = delete;
  CPidFile& operator=(const CPidFile&) = delete;

  // Writes getpid() into the file, replacing what it held. Throws PidFileError.
  void Fill();
  // Removes the name when it is still this file and holds getpid() or nothing. True when removed.
  bool Remove();
  // Lets the file go for good, without removing it: the next process of the program (started to take this
  // one's place) makes its own at the name, and this one's end must not touch what stands there then.
  void Release() { m_removeAtEnd = false; }

  bool made() const { return m_fd.valid(); }
  bool locked() const { return m_locked; }
  const std::string& path() const { return m_path; }
  int fd() const { return m_fd.get(); }

 private:
  bool StillOurs() const;

  std::string m_path, m_name;
  platform::UniqueFd m_dir, m_fd;
  dev_t m_dev = 0;
  ino_t m_ino = 0;
  bool m_locked = false;
  bool m_removeAtEnd = false;
};

}  // namespace veltor::utils::proc
