// The framework's text rules: help-text rendering, the prompt, completion, and what the dispatcher does with
// a command that throws.

#include <gtest/gtest.h>

#include <stdexcept>

#include "cli/LineEditor.h"
#include "cli/ShellFramework.h"

namespace veltor::cli {
namespace {

TEST(FormatHelpText, HeadingsAndStarredWordsBecomeBold) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\nUsage\n-----\n  x\n", "\n\x1b[1mUSAGE\x1b[m\n  x\n"},
      {"usage  ---", "\x1b[1mUSAGE\x1b[m"},
      {"DESCRIPTION\n---\nSee also\n--\nOptions\n-\nExample\n-------\n",
       "\x1b[1mDESCRIPTION\x1b[m\n\x1b[1mSEE ALSO\x1b[m\n\x1b[1mOPTIONS\x1b[m\n\x1b[1mEXAMPLE\x1b[m\n"},
      {"Examples\n--------\n", "Examples\n--------\n"},
      {"Usage\n\n  no dash line", "Usage\n\n  no dash line"},
      // Each starred word on its own, within its line; a lone star stays as written.
      {"a *b* c *d*\n*e*", "a \x1b[1mb\x1b[m c \x1b[1md\x1b[m\n\x1b[1me\x1b[m"},
      {"usedby.* files\n*x\ny*", "usedby.* files\n*x\ny*"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(FormatHelpText(in), out) << in;
}

TEST(Prompt, FollowsTheSelection) {
  Cmd_State s;
  s.prompt_name = "veltor_probe";
  s.hostname = "probe1";
  struct Case {
    const char *domain, *node, *context, *prompt;
  };
  const Case cases[] = {
      {"", "probe0", "default", "veltor_probe:probe1> "},
      {"domain0", "probe0", "", "veltor_probe:probe1(domain0@probe0)> "},
      {"domain0", "probe0", "default", "veltor_probe:probe1(domain0/default@probe0)> "},
      {"domain0", "", "", "veltor_probe:probe1(domain0)> "},
      {"domain0", "", "default", "veltor_probe:probe1(domain0/default)> "},
  };
  for (const Case& c : cases) {
    s.domain = c.domain;
    s.node = c.node;
    s.context = c.context;
    s.Prompt();
    EXPECT_EQ(s.prompt, c.prompt);
  }
}

TEST(Completion, OffersLongerWordsInTableOrder) {
  const std::vector<std::string> table = {"connect", "connect domain", "list", "connect context", "connect node"};
  EXPECT_EQ(CLineEditor::Completions(table, "connect"),
            (std::vector<std::string>{"connect domain", "connect context", "connect node"}));
  EXPECT_EQ(CLineEditor::Completions(table, "connect n"), (std::vector<std::string>{"connect node"}));
  EXPECT_TRUE(CLineEditor::Completions(table, "connect node").empty());
  EXPECT_EQ(CLineEditor::Completions(table, "").size(), table.size());
}

class CThrows : public CHandlerBase {
 public:
  CThrows(Cmd_State* s, const char* pattern, int kind) : CHandlerBase(s, pattern), m_kind(kind) {}
  bool execute(const char*) override {
    ++runs;
    if (m_kind == 1) throw std::invalid_argument("Node not found: //Node/ConfigRoot");
    if (m_kind == 2) throw 7;
    return true;
  }
  int runs = 0;

 private:
  int m_kind;
};

TEST(Dispatch, AThrowingCommandFailsAndTheNextLineRuns) {
  Cmd_State s;
  CThrows bad(&s, R"(\s*bad\s*)", 1), odd(&s, R"(\s*odd\s*)", 2), good(&s, R"(\s*good\s*)", 0);
  for (CHandlerBase* h : {static_cast<CHandlerBase*>(&bad), static_cast<CHandlerBase*>(&odd),
                          static_cast<CHandlerBase*>(&good)})
    s.AddHandler(h);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(s.Dispatch(" bad "));
  EXPECT_FALSE(s.Dispatch("odd"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Node not found: //Node/ConfigRoot\n"), std::string::npos) << err;
  EXPECT_TRUE(s.Dispatch("good"));
  EXPECT_FALSE(s.Dispatch(""));
  EXPECT_FALSE(s.Dispatch("goodx"));
  EXPECT_EQ(bad.runs + odd.runs + good.runs, 3);
}

}  // namespace
}  // namespace veltor::cli
