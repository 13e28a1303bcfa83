#pragma once
// An output that is of use only whole (a merged capture, a ring file, a re-encrypted copy): written to a file
// of its own in the output's directory and given the output's name only once the run has completed it, so a
// run that fails, is killed or fills the disk leaves no part of a file behind, and an existing file at the
// name stays as it was until the new one replaces it. The file is unnamed (O_TMPFILE), so a killed run
// leaves nothing at all; a file system without unnamed files gets a hidden name beside the output
// (".<name>.XXXXXX"), removed when the run fails. One object per output, used by one thread.

#include <string>

#include "common/Platform.h"

namespace MiscUtils {

class PartialOutput {
 public:
  explicit PartialOutput(std::string output);
  // Discards the file unless it was published.
  ~PartialOutput();
  PartialOutput(const PartialOutput&) = delete;
  PartialOutput& operator=(const PartialOutput&) = delete;

  // Refuses an output name that holds anything but a regular file (a FIFO, device or directory: "not a
  // regular file", see OutputFileError), then makes the file, read-write, with `mode`. False with `why` (the
  // refusal or the system's text, errno set) when it cannot.
  bool Open(unsigned mode, std::string& why);
  // The file's descriptor, the object's; -1 before Open and after Publish or Discard.
  int Fd() const { return m_fd.get(); }
  // "/proc/self/fd/<n>": reaches the file whatever happens to the names meanwhile, for writers that open a
  // path (the process's own descriptor, so only for this process).
  std::string WritePath() const;
  // Gives the file the output's name. With `replace` an existing file there (or a link, which is replaced,
  // not followed) makes way; without it the name must still be free (EEXIST otherwise). False with errno
  // set; the file is discarded either way.
  bool Publish(bool replace);
  // Removes the file (a hidden name included); nothing of the run stays.
  void Discard();

  const std::string& Output() const { return m_output; }

 private:
  bool LinkHidden(std::string& hidden);

  std::string m_output, m_dir, m_base;
  std::string m_named;  // the hidden name, when the file system has no unnamed files
  veltor::platform::UniqueFd m_fd;
};

}  // namespace MiscUtils
