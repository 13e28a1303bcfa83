#pragma once
// Turns a system error number into text and throws it as std::runtime_error, with a tag naming the step.

#include <string>

class CPrintErrno {
 public:
  explicit CPrintErrno(int errnum);
  // Throws std::runtime_error with the system text alone.
  [[noreturn]] void throw_runtime_exception() const;
  // Throws std::runtime_error with "<system text> : <msg>".
  [[noreturn]] void throw_runtime_exception(const std::string& msg) const;
  const std::string& text() const { return m_text; }
  int errnum() const { return m_errnum; }

 private:
  std::string m_text;
  int m_errnum;
};
