#include "cli/LineEditor.h"

#include <fcntl.h>
#include <histedit.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace veltor::cli {

struct CLineEditor::Impl {
  EditLine* el = nullptr;
  History* hist = nullptr;
  std::vector<std::string> completions;
  std::string prompt;
  bool discarded = false;
  std::vector<std::string> history;
  std::string historyFile;

  void Remember(const std::string& line);
  static Impl* Of(EditLine* e) {
    void* data = nullptr;
    el_get(e, EL_CLIENTDATA, &data);
    return static_cast<Impl*>(data);
  }
};

namespace {

char* PromptOf(EditLine* e) { return const_cast<char*>(CLineEditor::Impl::Of(e)->prompt.c_str()); }

// Ctrl-C while editing: the line is dropped and the shell shows its prompt again. The terminal's interrupt
// character reaches the editor as a key (its signal is off while a line is edited), so a command that runs
// afterwards still gets SIGINT for it.
unsigned char Discard(EditLine* e, int) {
  CLineEditor::Impl::Of(e)->discarded = true;
  std::fputs("\n", stdout);
  std::fflush(stdout);
  return CC_EOF;
}

unsigned char Complete(EditLine* e, int) {
  CLineEditor::Impl* impl = CLineEditor::Impl::Of(e);
  const LineInfo* info = el_line(e);
  const std::string typed(info->buffer, info->cursor);
  const std::vector<std::string> offered = CLineEditor::Completions(impl->completions, typed);
  if (offered.empty()) return CC_REFRESH_BEEP;
  std::string common = offered.front();
  for (const std::string& word : offered) {
    size_t n = 0;
    while (n < common.size() && n < word.size() && common[n] == word[n]) ++n;
    common.resize(n);
  }
  if (common.size() > typed.size() && el_insertstr(e, common.substr(typed.size()).c_str()) != 0) return CC_ERROR;
  if (offered.size() == 1) return CC_REFRESH;
  std::string list = "\n";
  for (const std::string& word : offered) list += word + "    ";
  list += "\n";
  std::fputs(list.c_str(), stdout);
  std::fflush(stdout);
  return CC_REDISPLAY;
}

}  // namespace

CLineEditor::CLineEditor(const char* program, std::vector<std::string> completions) : m_impl(std::make_unique<Impl>()) {
  m_impl->completions = std::move(completions);
  m_impl->el = el_init(program, stdin, stdout, stderr);
  EditLine* e = m_impl->el;
  if (!e) return;
  el_set(e, EL_CLIENTDATA, m_impl.get());
  m_impl->hist = history_init();
  if (m_impl->hist) {
    HistEvent ev;
    ::history(m_impl->hist, &ev, H_SETSIZE, 1000);
    el_set(e, EL_HIST, ::history, m_impl->hist);
  }
  el_set(e, EL_EDITOR, "emacs");
  el_set(e, EL_PROMPT, PromptOf);
  el_set(e, EL_SETTY, "-d", "-isig", nullptr);
  // The wide form keeps the names it is given; the narrow one copies them and never frees the copies.
  el_wset(e, EL_ADDFN, L"shell-complete", L"complete a command word", Complete);
  el_wset(e, EL_ADDFN, L"shell-discard", L"discard the line", Discard);
  el_set(e, EL_BIND, "^I", "shell-complete", nullptr);
  el_set(e, EL_BIND, "^C", "shell-discard", nullptr);
}

CLineEditor::~CLineEditor() {
  if (m_impl->el) el_end(m_impl->el);
  if (m_impl->hist) history_end(m_impl->hist);
}

void CLineEditor::Impl::Remember(const std::string& line) {
  if (!hist) return;
  HistEvent ev;
  ::history(hist, &ev, H_ENTER, line.c_str());
}

CLineEditor::Result CLineEditor::ReadLine(const std::string& prompt, std::string& line) {
  m_impl->prompt = prompt;
  m_impl->discarded = false;
  if (!m_impl->el) return Result::kEnd;
  int count = 0;
  const char* text = el_gets(m_impl->el, &count);
  if (m_impl->discarded) return Result::kDiscarded;
  if (!text || count <= 0) return Result::kEnd;
  line.assign(text, count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return Result::kLine;
}

void CLineEditor::UseHistoryFile(const std::string& path) {
  m_impl->historyFile = path;
  m_impl->history.clear();
  if (path.empty()) return;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(fd);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) {
      m_impl->history.push_back(line);
      m_impl->Remember(line);
    }
}

void CLineEditor::AddHistory(const std::string& line) {
  if (!m_impl->history.empty() && m_impl->history.back() == line) return;
  m_impl->history.push_back(line);
  m_impl->Remember(line);
  if (m_impl->historyFile.empty()) return;
  // Never through a link someone planted, and readable by this user alone.
  const int fd = open(m_impl->historyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  fchmod(fd, 0600);
  std::string text;
  for (const std::string& entry : m_impl->history) text += entry + "\n";
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += n;
  }
  close(fd);
}

std::vector<std::string> CLineEditor::Completions(const std::vector<std::string>& table, const std::string& typed) {
  std::vector<std::string> out;
  for (const std::string& word : table)
    if (word.size() > typed.size() && word.compare(0, typed.size(), typed) == 0) out.push_back(word);
  return out;
}

}  // namespace veltor::cli
