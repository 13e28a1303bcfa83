/*
 * Tidies text for the export: strips a field of its empty markers and outer white space, and reads
 * an address list into a sorted set without duplicates.
 */
#include "tools/flowexport/ExportText.h"

#include <cctype>
#include <fstream>
#include <stdexcept>

namespace veltor::flowexport {

// Null gives an empty string, and " a<EMPTY> " gives "a"; blanks inside the text stay.
std::string CleanField(const char* text) {
  if (text == nullptr) return {};
  std::string s = text;
  static const std::string kEmpty = "<EMPTY>";
  for (size_t at = s.find(kEmpty); at != std::string::npos; at = s.find(kEmpty, at)) s.erase(at, kEmpty.size());
  size_t begin = 0, end = s.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(s[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
  return s.substr(begin, end - begin);
}

std::set<std::string> LoadIPFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("Cannot open IP file: " + path);
  std::set<std::string> entries;
  std::string line;
  static const char* kBlank = " \t\r\n";
  while (std::getline(in, line)) {
    const size_t first = line.find_first_not_of(kBlank);
    if (first == std::string::npos) continue;
    line = line.substr(first, line.find_last_not_of(kBlank) - first + 1);
    // Tested after trimming, so an indented comment is skipped too; a "#" later in the line stays
    // part of the entry.
    if (line[0] == '#') continue;
    entries.insert(line);
  }
  return entries;
}

}  // namespace veltor::flowexport
