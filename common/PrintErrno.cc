#include "common/PrintErrno.h"

#include <string.h>

#include <stdexcept>

CPrintErrno::CPrintErrno(int errnum) : m_errnum(errnum) {
  char buf[512];
  m_text = strerror_r(errnum, buf, sizeof buf);  // GNU form: returns the text, maybe not in buf
}

void CPrintErrno::throw_runtime_exception() const { throw std::runtime_error(m_text); }

void CPrintErrno::throw_runtime_exception(const std::string& msg) const {
  throw std::runtime_error(m_text + " : " + msg);
}
