/*
 * Checks that an errno value yields the system's message, alone or thrown with the caller's tag
 * after it.
 */
#include "common/PrintErrno.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

TEST(PrintErrno, TextsCarryTheSystemTextAndTheTag) {
  CPrintErrno e(ENOENT);
  EXPECT_EQ(e.errnum(), ENOENT);
  EXPECT_EQ(e.text(), "No such file or directory");
  try {
    e.throw_runtime_exception("procutils/runexecvp/pipe:");
    // Without this, a call that returned normally would skip the handler and its text check
    // unnoticed.
    FAIL();
  } catch (const std::runtime_error& ex) {
    EXPECT_STREQ(ex.what(), "No such file or directory : procutils/runexecvp/pipe:");
  }
  EXPECT_THROW(CPrintErrno(EACCES).throw_runtime_exception(), std::runtime_error);
  EXPECT_EQ(CPrintErrno(99999).text(), "Unknown error 99999");
}
