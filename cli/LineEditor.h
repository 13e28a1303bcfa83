#pragma once
// The shells' line editor, on libedit: a prompt that the shell rebuilds between lines, a history kept in a
// file of the user's own, one completion rule (the words of a fixed table that extend the typed text, in
// table order), Ctrl-C while editing discarding the line, and end of input ending the loop.

#include <memory>
#include <string>
#include <vector>

namespace veltor::cli {

class CLineEditor {
 public:
  enum class Result { kLine, kDiscarded, kEnd };

  // `completions`: the table Tab offers from. Reads from standard input, writes to standard output.
  CLineEditor(const char* program, std::vector<std::string> completions);
  ~CLineEditor();
  CLineEditor(const CLineEditor&) = delete;
  CLineEditor& operator=(const CLineEditor&) = delete;

  // One line, shown after `prompt`; kDiscarded when Ctrl-C dropped what was typed.
  Result ReadLine(const std::string& prompt, std::string& line);

  // The history file: loaded now, rewritten after every added line. It is opened without following a link
  // and created with mode 0600; an empty path keeps no file.
  void UseHistoryFile(const std::string& path);
  // Adds the line unless it equals the newest entry, then writes the file.
  void AddHistory(const std::string& line);

  // The words of the table that are longer than `typed` and begin with it, in table order.
  static std::vector<std::string> Completions(const std::vector<std::string>& table, const std::string& typed);

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace veltor::cli
