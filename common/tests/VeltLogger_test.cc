/*
 * Checks the logger by writing through it and reading back what arrived in temporary files, a pipe
 * or a pseudo-terminal. Printf-style calls, Flush and stream statements feed a CVeltLogger, and
 * Lines splits the result so that labels, colours and text can be matched. LoggerTest pins the
 * time zone before each case, because stamps are compared with local time. A stream statement on a
 * local logger is finished by deleting the stream object the << chain returns, which has to happen
 * before the file is read. SURGELOG is shared by the whole process, so its level and target
 * outlive a test unless changed in a child.
 */
#include "common/VeltLogger.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <fcntl.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <ctime>
#include <thread>
#include <vector>

#include "common/SurgeLog.h"
#include "common/tests/support/TestSupport.h"

using namespace VeltLogger;
using veltor::test::ReadFile;
using veltor::test::TempDir;

namespace {

// Only text closed by a newline counts as a line: "a\nb" gives just "a", and empty input gives no
// lines. A line cut off before its newline therefore shows up as a wrong count.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

// Gives the expected stamp without its microseconds. Both %c and localtime_r depend on process
// state, the locale and the zone, so this must run under the same settings as the logger call it
// is compared with.
std::string LocalC(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[128];
  strftime(buf, sizeof buf, "%c", &tm);
  return buf;
}

// Googletest builds a new fixture for each test, so each has its own TempDir object and the tests
// may reuse short file names.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { veltor::test::PinTimeZone("Europe/Berlin"); }
  TempDir dir;
};

}  // namespace

TEST_F(LoggerTest, LineHasColourLocalTimeMicrosLabelAndReset) {
  const std::string path = dir / "a.log";
  CVeltLogger log;
  ASSERT_TRUE(log.Open(path.c_str()));
  struct timeval before, after;
  // The clock is read on both sides of the call because the logger takes its own time in between,
  // and the second may change meanwhile.
  gettimeofday(&before, nullptr);
  log.info("hello %d", 42);
  gettimeofday(&after, nullptr);

  const std::string text = ReadFile(path);
  std::string stamp;
  // The greedy group runs up to the last dot that six digits follow, so a locale whose time
  // contains dots still ends up whole in the stamp.
  ASSERT_TRUE(RE2::FullMatch(text, "\x1b\\[34m(.+)\\.[0-9]{6} INFO  hello 42\x1b\\[m\n", &stamp)) << text;
  // Any second the call took, however many seconds a loaded machine made it last.
  bool within = false;
  for (time_t t = before.tv_sec; t <= after.tv_sec && !within; ++t) within = stamp == LocalC(t);
  EXPECT_TRUE(within) << stamp;
}

// A lower number is more severe, and a level lets through its own priority and those below it: 5
// keeps EMERG to WARN, 9 keeps all nine calls, -1 keeps none. Labels are padded to five
// characters, hence the blank in "CRIT " and "WARN ".
TEST_F(LoggerTest, LevelFiltersPrintfCallsAndStatements) {
  struct Case {
    int level;
    std::vector<std::string> expected;  // labels written, in call order
  };
  const std::vector<Case> cases = {
      {5, {"EMERG", "FATAL", "ALERT", "CRIT ", "ERROR", "WARN "}},
      {9, {"EMERG", "FATAL", "ALERT", "CRIT ", "ERROR", "WARN ", "NOTIC", "INFO ", "DEBUG"}},
      {-1, {}},
  };
  for (const Case& c : cases) {
    const std::string path = dir / ("level" + std::to_string(c.level) + ".log");
    CVeltLogger log;
    ASSERT_TRUE(log.Open(path.c_str()));
    log.SetPriorityLevel(static_cast<PRIORITY_T>(c.level));
    log.emerg("m");
    log.fatal("m");
    log.alert("m");
    log.crit("m");
    log.error("m");
    log.warn("m");
    log.notice("m");
    log.info("m");
    log.debug("m");
    std::vector<std::string> got;
    for (const std::string& l : Lines(ReadFile(path))) {
      // The match starts at the blank before the message, so the five characters in front of it
      // are the padded label. In "INFO  m" the first blank is padding and the second is the
      // separator.
      const size_t at = l.find(" m\x1b[m");
      ASSERT_NE(at, std::string::npos) << l;
      got.push_back(l.substr(at - 5, 5));
    }
    EXPECT_EQ(got, c.expected) << "level " << c.level;
    // The same filter for stream statements.
    log.Close();
    // Opening the same path again keeps the lines already there, which is why the printf lines are
    // subtracted below. At level 5 the file then holds 6 + 1 lines, and the difference is 1.
    ASSERT_TRUE(log.Open(path.c_str()));
    delete &(log << WARN << "w");
    delete &(log << DEBUG << "d");
    const size_t before = c.expected.size();
    const size_t lines = Lines(ReadFile(path)).size() - before;
    // The two comparisons add up to the expected count: WARN passes from level 5 and DEBUG from
    // level 8, giving 1 for level 5, 2 for level 9 and 0 for -1.
    EXPECT_EQ(lines, static_cast<size_t>((c.level >= 5) + (c.level >= 8))) << "level " << c.level;
  }
}

TEST_F(LoggerTest, WarnIsMagentaAndIllegalPriorityHasNoColour) {
  const std::string path = dir / "c.log";
  CVeltLogger log(path.c_str());  // level WARN
  log.warn("careful");
  log.info("dropped");
  // Flush does not consult the level: priority 10 is written although the logger stands at WARN
  // and has just dropped an info call.
  log.Flush(static_cast<PRIORITY_T>(10), "odd");
  const auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("\x1b[35m", 0), 0u);
  EXPECT_NE(lines[0].find(" WARN  careful\x1b[m"), std::string::npos);
  EXPECT_NE(lines[1][0], '\x1b');
  // The ten characters are the blank, the label ILLEG, another blank and "odd". Matching them at
  // the very end also proves that no colour reset follows, since none was started.
  EXPECT_TRUE(lines[1].size() > 10 && lines[1].substr(lines[1].size() - 10) == " ILLEG odd") << lines[1];
}

TEST_F(LoggerTest, StreamStatementNullTextDropsLaterValues) {
  const std::string path = dir / "s.log";
  CVeltLogger log;
  ASSERT_TRUE(log.Open(path.c_str()));
  const char* none = nullptr;
  // The null C string silences only what follows it. The values already streamed are still written
  // as one line, so "after" is missing but "[TAG] 7 s 9" is not.
  delete &(log << INFO << "[TAG] " << 7 << ' ' << std::string("s") << ' ' << 9ul << none << "after");
  const auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO  [TAG] 7 s 9\x1b[m"), std::string::npos) << lines[0];
}

TEST_F(LoggerTest, StatementKeepsItsDecisionAcrossALevelChange) {
  const std::string path = dir / "k.log";
  CVeltLogger log;
  ASSERT_TRUE(log.Open(path.c_str()));
  log.SetPriorityLevel(WARN);
  // Whether the statement writes is settled here, when the priority is streamed. Raising the level
  // afterwards does not revive it, and the object must still be deleted.
  CVeltStream& disabled = log << INFO;
  log.SetPriorityLevel(DEBUG);
  disabled << "never";
  delete &disabled;
  EXPECT_EQ(ReadFile(path), "");
}

TEST_F(LoggerTest, PrintfMessageIsCutAt511ButFlushIsNot) {
  const std::string path = dir / "long.log";
  CVeltLogger log;
  ASSERT_TRUE(log.Open(path.c_str()));
  const std::string big(2000, 'x');
  log.info("%s", big.c_str());
  log.Flush(INFO, big.c_str());
  const auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  // This match alone would also succeed on a longer run of x, as its last 511 characters would
  // fit. The search for 512 below is what proves the cut.
  EXPECT_NE(lines[0].find(std::string(511, 'x') + "\x1b[m"), std::string::npos);
  EXPECT_EQ(lines[0].find(std::string(512, 'x')), std::string::npos);
  EXPECT_NE(lines[1].find(big + "\x1b[m"), std::string::npos);
}

TEST_F(LoggerTest, CloseDeletesOnlyAnEmptyFile) {
  const std::string empty = dir / "empty.log", full = dir / "full.log";
  CVeltLogger a, b;
  ASSERT_TRUE(a.Open(empty.c_str()));
  ASSERT_TRUE(b.Open(full.c_str()));
  b.error("x");
  a.Close();
  b.Close();
  EXPECT_NE(access(empty.c_str(), F_OK), 0);
  EXPECT_EQ(access(full.c_str(), F_OK), 0);
  // After Close the name reads "closed" instead of the path, and Flush reports by its result that
  // the line was not written.
  EXPECT_EQ(a.GetFilename(), "closed");
  EXPECT_FALSE(a.Flush(ERROR, "dropped"));
}

TEST_F(LoggerTest, FailedOpenKeepsThePathAndDropsLines) {
  const std::string bad = dir / "missing/dir/x.log";
  CVeltLogger log;
  EXPECT_FALSE(log.Open(bad.c_str()));
  // The attempted path stays readable after a failed Open, so a name from GetFilename does not
  // prove that a file is open. The results of Open and Flush do.
  EXPECT_EQ(log.GetFilename(), bad);
  EXPECT_FALSE(log.Flush(ERROR, "x"));
}

TEST_F(LoggerTest, ReopenClosesTheOldFileKeepingItsContent) {
  const std::string first = dir / "1.log", second = dir / "2.log";
  CVeltLogger log;
  ASSERT_TRUE(log.Open(first.c_str()));
  log.error("one");
  // The second Open comes without a Close. Each file must end up with only the line written while
  // it was the target.
  ASSERT_TRUE(log.Open(second.c_str()));
  log.error("two");
  EXPECT_NE(ReadFile(first).find("one"), std::string::npos);
  EXPECT_EQ(ReadFile(first).find("two"), std::string::npos);
  EXPECT_NE(ReadFile(second).find("two"), std::string::npos);
}

TEST_F(LoggerTest, TypedTargets) {
  {
    CVeltLogger temp(LOGGER_TEMPFILE);
    // The name is copied before Close, which replaces it with "closed"; unlink below needs the
    // real path. The error line keeps the file from being empty, so Close leaves it for unlink to
    // remove.
    const std::string name = temp.GetFilename();
    EXPECT_EQ(name.rfind("/tmp/Velt.log.", 0), 0u) << name;
    temp.error("x");
    temp.Close();
    unlink(name.c_str());
  }
  {
    CVeltLogger null(LOGGER_DEVNULL);
    EXPECT_EQ(null.GetFilename(), "/dev/null");
    EXPECT_TRUE(null.Flush(INFO, "x"));
  }
  // Standard error: lines go there, coloured only on a terminal, and neither Close nor the destructor closes
  // it for the rest of the process.
  struct Target {
    const char* name;
    bool terminal;
  };
  for (const Target& t : {Target{"a pipe", false}, Target{"a terminal", true}}) {
    SCOPED_TRACE(t.name);
    int fds[2];
    if (t.terminal) {
      // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
      // process. The other end can be opened only after grantpt and unlockpt.
      fds[0] = posix_openpt(O_RDWR | O_NOCTTY);
      ASSERT_GE(fds[0], 0);
      ASSERT_EQ(grantpt(fds[0]), 0);
      ASSERT_EQ(unlockpt(fds[0]), 0);
      fds[1] = open(ptsname(fds[0]), O_RDWR | O_NOCTTY);
      ASSERT_GE(fds[1], 0);
      termios raw{};
      ASSERT_EQ(tcgetattr(fds[1], &raw), 0);
      // Raw mode turns off output processing. Otherwise the terminal would turn "\n" into "\r\n",
      // and the match on the reset followed directly by a newline would fail.
      cfmakeraw(&raw);
      ASSERT_EQ(tcsetattr(fds[1], TCSANOW, &raw), 0);
    } else {
      ASSERT_EQ(pipe(fds), 0);
    }
    const int rc = veltor::test::RunInChild([&] {
      // Descriptor 2 is replaced inside the child, so the test runner's own standard error is left
      // alone.
      dup2(fds[1], 2);
      {
        CVeltLogger err(LOGGER_STDERR);
        err.error("to stderr");
        err.Close();
        CVeltLogger again;
        again.OpenStandardError();
        again.warn("once more");
      }
      // Both loggers have been closed or destroyed by now, so this write succeeds only if neither
      // of them closed descriptor 2. The flush brings a write error to light.
      return fprintf(stderr, "still open\n") > 0 && fflush(stderr) == 0 ? 0 : 1;
    });
    // The parent's copy of the writing end has to go first, or a read on the pipe would block
    // instead of reporting the end when the last line is missing.
    close(fds[1]);
    std::string got;
    char buf[256];
    // A terminal's reader sees no end of file: read up to the last line.
    while (got.find("still open\n") == std::string::npos) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, n);
    }
    close(fds[0]);
    EXPECT_EQ(rc, 0);
    if (t.terminal) {
      EXPECT_NE(got.find("\x1b[31m"), std::string::npos) << got;
      EXPECT_NE(got.find(" ERROR to stderr\x1b[m\n"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got.find('\x1b'), std::string::npos) << got;
      EXPECT_NE(got.find(" ERROR to stderr\n"), std::string::npos) << got;
    }
    EXPECT_NE(got.find(" WARN  once more"), std::string::npos) << got;
    EXPECT_NE(got.find("still open\n"), std::string::npos) << got;
  }
}

// A program's own writes to standard error and the logger's lines there share one offset: in a file (opened
// without O_APPEND, as a shell's 2> opens it) neither overwrites the other.
TEST_F(LoggerTest, StandardErrorKeepsTheProgramsOwnLinesBesideTheLogs) {
  const std::string path = dir / "stderr";
  const int rc = veltor::test::RunInChild([&] {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0) return 1;
    SURGELOG.OpenStandardError();
    SURGELOG.SetPriorityLevel(INFO);
    for (int i = 0; i < 3; ++i) {
      // The program's line goes out with write, not stdio, so no buffer can delay it past the log
      // line that follows.
      const std::string own = std::to_string(i) + "% completed\n";
      if (write(2, own.data(), own.size()) != static_cast<ssize_t>(own.size())) return 1;
      VELTLOG(INFO) << "[QFS] log line " << i;
    }
    return 0;
  });
  ASSERT_EQ(rc, 0);
  const std::vector<std::string> lines = Lines(ReadFile(path));
  // Three rounds of two lines each: even indexes hold the program's text and odd ones the
  // logger's. An overwritten line would break the count or the pairing.
  ASSERT_EQ(lines.size(), 6u) << ReadFile(path);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[2 * i], std::to_string(i) + "% completed");
    EXPECT_TRUE(IsLogLine(lines[2 * i + 1])) << lines[2 * i + 1];
    EXPECT_TRUE(lines[2 * i + 1].ends_with(" INFO  [QFS] log line " + std::to_string(i))) << lines[2 * i + 1];
  }
}

TEST(LoggerLines, IsLogLineTellsLoggerLinesFromOtherText) {
  // Only the shape of the stamp matters here, so this test does without the fixture and its pinned
  // zone.
  const std::string stamp = LocalC(1700000000);
  const struct {
    std::string line;
    bool log;
  } cases[] = {
      {stamp + ".000042 INFO  [QFS] Spanning query: 0A.00.00.01", true},
      {"\x1b[34m" + stamp + ".999999 INFO  [QFS] Worker thread exiting normally \x1b[m", true},
      {"\x1b[1;31m" + stamp + ".123456 FATAL [QFS] Received signal 2", true},
      {stamp + ".123456 CRIT  x", true},
      {"Thu 30.12.2026 14:27:58.123456 DEBUG ", true},  // a locale's time with dots of its own
      {"50% completed. Flows exported 7", false},
      {"100% completed. Flows exported 12", false},
      {"Quitting due to user request after 3", false},
      {"Invalid IP Address:  abc", false},
      {"subprocess: execvp() failed", false},
      {stamp + ".12345 INFO  short microseconds", false},
      {stamp + ".123456 LOUD  not a label", false},
      {stamp + ".123456INFO  no blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLogLine(c.line), c.log) << c.line;
}

TEST_F(LoggerTest, LinesFromEightThreadsNeverInterleave) {
  const std::string path = dir / "mt.log";
  CVeltLogger log;
  ASSERT_TRUE(log.Open(path.c_str()));
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      // Length and letter both depend on the thread: thread 3 writes 103 times 'd'. A line mixed
      // from two threads then fails the comparison with its own number. The texts stay far below
      // the 511-character cut.
      const std::string payload(100 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        // Odd rounds use the printf path and even rounds the stream path, so the two also compete
        // with each other.
        if (i % 2) log.info("%d:%s", t, payload.c_str());
        else delete &(log << INFO << t << ':' << payload);
      }
    });
  for (auto& th : threads) th.join();
  const RE2 line("\x1b\\[34m.+\\.[0-9]{6} INFO  ([0-7]):([a-h]+)\x1b\\[m");
  int counts[kThreads] = {};
  for (const std::string& l : Lines(ReadFile(path))) {
    int t = 0;
    std::string payload;
    ASSERT_TRUE(RE2::FullMatch(l, line, &t, &payload)) << l;
    EXPECT_EQ(payload, std::string(100 + t, static_cast<char>('a' + t)));
    ++counts[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[t], kLines) << t;
}

TEST_F(LoggerTest, ProcessLogEntryPoints) {
  const std::string good = dir / "p-001.log", other = dir / "p-002.log", bad = dir / "nodir/p.log";
  g_strCurrentLogFile.clear();
  // The level and the file name belong to the process, so known values are set first. The failed
  // InitSurgeLogger below must leave both untouched.
  SURGELOG.SetPriorityLevel(DEBUG);
  EXPECT_FALSE(InitSurgeLogger(bad.c_str(), WARN));
  EXPECT_EQ(SURGELOG.GetPriorityLevel(), DEBUG);
  EXPECT_EQ(g_strCurrentLogFile, "");

  ASSERT_TRUE(InitSurgeLogger(good.c_str(), WARN));
  EXPECT_EQ(SURGELOG.GetPriorityLevel(), WARN);
  EXPECT_EQ(g_strCurrentLogFile, good);
  VELTLOG(ERROR) << "[TEST] " << 1;
  VELTLOG(INFO) << "[TEST] filtered";
  EXPECT_TRUE(ReplaceLogfile(other.c_str()));
  EXPECT_EQ(g_strCurrentLogFile, other);
  UninitSurgeLogger();
  // Only the ERROR line counts, as INFO is filtered at WARN. VELTLOG needs no delete: its line is
  // complete when the statement ends.
  EXPECT_EQ(Lines(ReadFile(good)).size(), 1u);
  EXPECT_NE(access(other.c_str(), F_OK), 0) << "an empty log is removed at close";
  EXPECT_FALSE(ReplaceLogfile(bad.c_str()));  // a switch that lost the log is reported
  SURGELOG.SetPriorityLevel(DEBUG);
}
