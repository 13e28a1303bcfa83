#pragma once
// "help" in either shell: the command over a shell's summary and topic table, and the parts both tables
// begin with (the general commands of the summary, the topics of the commands both shells register).

#include <string>
#include <vector>

#include "cli/ShellFramework.h"

namespace veltor::cli {

class CHelpCommand : public CHandlerBase {
 public:
  // The tables outlive the command (a shell's static tables).
  CHelpCommand(Cmd_State* s, const std::vector<HelpGroup>& summary, const HelpTopics& topics)
      : CHandlerBase(s, R"(\s*help\s*.*$)"), m_summary(summary), m_topics(topics) {}
  bool execute(const char* line) override { return RunHelpCommand(line, m_summary, m_topics); }
  bool ShowTopic(const std::string& topic) { return ShowHelpTopic(topic, m_topics); }

 private:
  const std::vector<HelpGroup>& m_summary;
  const HelpTopics& m_topics;
};

// The summary's first group, the general commands.
HelpGroup GeneralHelpGroup();

// The topics both shells test first, set state and the context commands (relocate context's help is the
// shell's own `relocateHelp`), followed by `own`.
HelpTopics SharedHelpTopicsThen(void (*relocateHelp)(), const HelpTopics& own);

}  // namespace veltor::cli
