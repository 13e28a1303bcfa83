#pragma once
// Small text helpers of the flow export: field cleaning and the address file.

#include <set>
#include <string>

namespace veltor::flowexport {

// Every "<EMPTY>" removed, then white space trimmed at both ends; null gives an empty text.
std::string CleanField(const char* text);

// The non-empty lines of the file that do not start with "#", trimmed of blanks, tabs and line ends; throws
// std::runtime_error "Cannot open IP file: <path>".
std::set<std::string> LoadIPFile(const std::string& path);

}  // namespace veltor::flowexport
