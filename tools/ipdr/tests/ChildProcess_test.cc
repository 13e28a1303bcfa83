// The child process runner with real programs: the test's stand-in in its argument-echo mode, /bin/sh and a
// missing path.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/ipdr/ChildProcess.h"
#include "tools/ipdr/tests/IpdrFixture.h"

namespace veltor::test {
namespace {

using veltor::ipdr::CChildProcess;

std::vector<std::string> ErrLines(CChildProcess& c) {
  std::vector<std::string> lines;
  for (std::string l; c.ErrStream().ReadLine(l);) lines.push_back(l);
  return lines;
}

TEST(ChildProcess, ArgumentsArriveUnchangedAndTheLastLineIsRead) {
  setenv("IPDR_STANDIN_MODE", "args", 1);
  struct Case {
    std::string program;
    std::vector<std::string> args;
  };
  TempDir dir;
  const std::vector<Case> cases = {
      {StandIn(), {}},
      {StandIn(), {"", "x", ""}},
      {StandIn(), {"-F", "--ip-list", "-m", "--", "-"}},
      {StandIn(), {"a b", " lead", "trail ", "tab\there"}},
      {StandIn(), {"$(touch " + dir.path() + "/pwned)", "`id`", "; rm -rf /", "a|b", "*", "'\"", "\\n", "%s%n"}},
  };
  for (const Case& c : cases) {
    CChildProcess child(c.program, c.args);
    const std::vector<std::string> lines = ErrLines(child);
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> want{"[" + c.program + "]"};
    for (const std::string& a : c.args) want.push_back("[" + a + "]");
    want.push_back("last line without end");
    EXPECT_EQ(lines, want);
    EXPECT_EQ(child.ErrStream().Tail(), "last line without end");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  unsetenv("IPDR_STANDIN_MODE");
}

TEST(ChildProcess, AMissingProgramReportsTheExecFailureAsItsOnlyLine) {
  for (const std::string& program : {std::string("/nonexistent/veltor_queryflowstream"),
                                     std::string("no-such-program-anywhere")}) {
    CChildProcess child(program, {"-c", "x"});
    const std::vector<std::string> lines = ErrLines(child);
    ASSERT_EQ(lines.size(), 1u) << program;
    EXPECT_EQ(lines[0], "subprocess: execvp() failed: No such file or directory");
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
  }
}

// The detached daemon holds SIGTERM in every thread, its stop read from a descriptor: what it starts takes
// SIGTERM, or the daemon's own stop could not end it.
TEST(ChildProcess, TheProgramDoesNotInheritTheDaemonsHeldStop) {
  sigset_t term, before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &before), 0);
  CChildProcess child("/bin/grep", {"^SigBlk:", "/proc/self/status"});
  std::vector<std::string> lines;
  for (std::string l; child.OutStream().ReadLine(l);) lines.push_back(l);
  const int status = child.Wait();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(lines, std::vector<std::string>{"SigBlk:\t0000000000000000"});
}

TEST(ChildProcess, StreamsPipesAndTheirEnds) {
  // Standard input reaches the child; its output and error are apart.
  {
    CChildProcess child("/bin/sh", {"-c", "read a; echo \"out:$a\"; echo \"err:$a\" >&2"});
    ASSERT_TRUE(child.WriteInput("hello\n"));
    child.CloseInput();
    std::string out, err;
    EXPECT_TRUE(child.OutStream().ReadLine(out));
    EXPECT_TRUE(child.ErrStream().ReadLine(err));
    EXPECT_EQ(out, "out:hello");
    EXPECT_EQ(err, "err:hello");
    EXPECT_FALSE(child.OutStream().ReadLine(out));
    EXPECT_EQ(child.Wait() >> 8, 0);
  }
  // A child's pipe ends are close-on-exec: a grandchild started beside another runner holds none of the
  // first child's ends, so the first child's end of file comes when it ends, not when the grandchild does.
  {
    CChildProcess first("/bin/sh", {"-c", "read a; echo first"});
    CChildProcess second("/bin/sh", {"-c", "exec sleep 30"});
    first.CloseInput();
    std::string line;
    EXPECT_TRUE(first.OutStream().ReadLine(line));
    EXPECT_EQ(line, "first");
    EXPECT_FALSE(first.OutStream().ReadLine(line));
    EXPECT_EQ(first.Wait() >> 8, 0);
    kill(second.ProcessId(), SIGKILL);
    second.Wait();
  }
  // A discarded output takes any amount without blocking the child.
  {
    CChildProcess child("/bin/sh", {"-c", "head -c 4000000 /dev/zero; echo done >&2"}, true);
    std::string line;
    EXPECT_TRUE(child.ErrStream().ReadLine(line));
    EXPECT_EQ(line, "done");
    EXPECT_FALSE(child.OutStream().ReadLine(line));
    EXPECT_EQ(child.Wait() >> 8, 0);
  }
  // A child that ends without reading its input.
  {
    CChildProcess child("/bin/true", {});
    std::string line;
    EXPECT_FALSE(child.ErrStream().ReadLine(line));
    EXPECT_EQ(child.Wait() >> 8, 0);
  }
}

}  // namespace
}  // namespace veltor::test
