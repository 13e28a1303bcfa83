#pragma once
// Changes the process's working directory for the lifetime of the object and changes back when it ends.
// The working directory belongs to the whole process: use one at a time, from one thread.

#include <string>

class CScopedCWD {
 public:
  // `target` is a directory, or a regular file whose directory is meant. Throws std::runtime_error (the
  // system text, " : " and the step) and leaves the working directory unchanged when it cannot move there.
  explicit CScopedCWD(const std::string& target);
  // Returns to the saved directory; the result is not checked.
  ~CScopedCWD();
  CScopedCWD(const CScopedCWD&) = delete;
  CScopedCWD& operator=(const CScopedCWD&) = delete;

 private:
  char m_saved[1024];
};
