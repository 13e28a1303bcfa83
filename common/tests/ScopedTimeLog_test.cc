/*
 * Runs timers to the end of their scope, then reads back what they logged. The fixture opens the
 * process-wide logger on a file in a scratch directory and closes it after the test. A timer
 * writes its line when it is destroyed, so the tests close the timer's block before calling
 * Lines() and match the text by pattern, since the elapsed time varies.
 */
#include "common/ScopedTimeLog.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/SurgeLog.h"
#include "common/VeltLogger.h"
#include "common/tests/support/TestSupport.h"

namespace {

struct Line {
  std::string priority, message;
};

class ScopedTimeLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SURGELOG.Open(path.c_str()));
    SURGELOG.SetPriorityLevel(VeltLogger::DEBUG);
  }
  void TearDown() override { SURGELOG.Close(); }

  // The log lines written so far: priority label and message.
  std::vector<Line> Lines() const {
    std::vector<Line> lines;
    const std::string text = veltor::test::ReadFile(path);
    re2::StringPiece in(text);
    Line l;
    // Consume matches at the current position, so a line in another form ends the loop; the size
    // checks in the tests then catch the shortfall.
    while (RE2::Consume(&in, "\x1b\\[[0-9;]*m[^\n]*?\\.[0-9]{6} (.{5}) ([^\n]*)\x1b\\[m\n", &l.priority, &l.message))
      lines.push_back(l);
    return lines;
  }

  // Must stay above path, which is built from it: members are initialised in declaration order.
  veltor::test::TempDir dir;
  std::string path = dir / "timing.log";
};

const char* kElapsed = "\\d{2}h \\d{2}m \\d{2}s \\d{6}u";

}  // namespace

TEST_F(ScopedTimeLogTest, LabelForms) {
  struct Case {
    std::function<void()> scope;
    std::string label;  // regular expression of the label
  };
  // With the name "n" it gives 1 + 15 padding + 1 space + 62 x, a label cut at 79 characters.
  const std::string x100(100, 'x');
  const std::vector<Case> cases = {
      {[] { CScopedTimeLog t(std::string("[FLUSH] global")); }, "\\[FLUSH\\] global"},
      {[] { CScopedTimeLog t("fifteen-chars--", "%s", "t"); }, "fifteen-chars--  t"},
      {[] { CScopedTimeLog t("sixteen-chars---", "%s", "t"); }, "sixteen-chars--- t"},
      {[] { CScopedTimeLog t("twenty-characters---", "%s", "t"); }, "twenty-characters--- t"},
      {[] { CScopedTimeLog t("", "%d", 5); }, " {16} 5"},
      {[&] { CScopedTimeLog t("n", "%s", x100.c_str()); }, "n {15} x{62}"},
      {[] { CScopedTimeLog t(3, "thirteen-char", "[%20s]", "abc"); }, "\\[3\\] thirteen-char {4}\\[ {17}abc\\]"},
  };
  for (const Case& c : cases) c.scope();
  const std::vector<Line> lines = Lines();
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i].priority, "DEBUG");
    EXPECT_TRUE(RE2::FullMatch(lines[i].message, cases[i].label + " in " + kElapsed)) << lines[i].message;
  }
}

TEST_F(ScopedTimeLogTest, ElapsedTimeNoteAndPriority) {
  {
    CScopedTimeLog t(std::string("[TEST] slow"));
    // Moving the start back gives a long duration without sleeping.
    t.start.tv_sec -= 2;  // as if the block had begun two seconds ago
    t.priority = VeltLogger::INFO;
    t.Note(" first");
    // Replaces the first note: the expected line ends in keys=12 alone.
    t.Note(" keys=%d", 12);
    EXPECT_GE(t.ElapsedMicros(), 2000000);
    const CVeltTime e = t.Elapsed();
    EXPECT_GE(e.tv_sec, 2);
    EXPECT_GE(e.tv_usec, 0);
    EXPECT_LE(e.tv_usec, 999999);
    EXPECT_EQ(t.Window().from, t.start);
  }
  try {
    CScopedTimeLog t(std::string("[TEST] thrown"));
    // Unwinding destroys the timer, so its line is still written.
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  // Timers log at DEBUG by default, so the next one leaves no line and two remain.
  SURGELOG.SetPriorityLevel(VeltLogger::INFO);
  { CScopedTimeLog t(std::string("[TEST] filtered")); }

  const std::vector<Line> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].priority, "INFO ");
  int s = 0;
  ASSERT_TRUE(RE2::FullMatch(lines[0].message, "\\[TEST\\] slow in 00h 00m (\\d{2})s \\d{6}u keys=12", &s))
      << lines[0].message;
  EXPECT_GE(s, 2);
  EXPECT_TRUE(RE2::FullMatch(lines[1].message, std::string("\\[TEST\\] thrown in ") + kElapsed));
}

TEST_F(ScopedTimeLogTest, NoteIsCut) {
  {
    CScopedTimeLog t(std::string("n"));
    // Of the 300 characters, 254 reach the log.
    t.Note("%s", std::string(300, 'y').c_str());
  }
  const std::vector<Line> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(lines[0].message, std::string("n in ") + kElapsed + "y{254}"));
}
