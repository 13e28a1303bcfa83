#pragma once
// Typed reads of XML configuration files by XPath ("//App/DBRoot" or "/ZYDASurgeConfig/App/DBRoot").
// Every call loads and parses the file afresh, so a changed file is seen by the next call; calls are
// independent across threads. Forms without a default throw std::invalid_argument ("Failed to load XML
// file: " + parser status, "Not a regular file" for a directory or device, "Node not found: " +
// expression); forms with a default never throw.

#include <functional>
#include <string>
#include <vector>

namespace veltor::utils::config {

std::string GetString(const std::string& path, const char* xpath);
std::string GetString(const std::string& path, const char* xpath, const char* def);
int GetInt(const std::string& path, const char* xpath);
int GetInt(const std::string& path, const char* xpath, int def);
// A whole decimal number from `min` to `max` (veltor::utils::options::ParseWholeNumber), `def` when the node
// is absent or its text empty; throws std::invalid_argument naming the key and the range ("//GeoServer/ReloadSecs
// in <path>: 'abc' is not a whole number ...") for any other text, where GetInt would read "12x" as 12 and
// "abc" as 0. Also throws when the file does not load.
long long GetWholeNumber(const std::string& path, const char* xpath, long long def, long long min, long long max);
bool GetBool(const std::string& path, const char* xpath);
bool GetBool(const std::string& path, const char* xpath, bool def);

// Sets the selected element's text and saves the file, keeping everything else in it as it was (declaration
// and encoding, document type, comments, processing instructions, white space). Returns the value; throws
// std::invalid_argument for a value holding a control character XML cannot carry (nothing is written), and
// std::runtime_error when the file could not be written (its error names the file's own name).
std::string SetString(const std::string& path, const char* xpath, const char* value);
// The same, but `check` is first handed the absolute path ("/Root/Parent/Name", "" for a node outside any
// element) of the element whose text the set changes, resolved once on the document as it is written, so
// that no other spelling of the expression can name another element; `check` throws to refuse, and then
// nothing is written.
std::string SetString(const std::string& path, const char* xpath, const char* value,
                      const std::function<void(const std::string& elementPath)>& check);

// The same on the file `name` of the directory `dirFd` (which the caller opened, so that every component to
// it is the caller's choice). Both forms read the file once through a descriptor that does not follow a
// link at its name, and save it as a new file in that directory (the old one's mode, and its owner when
// root saves it) renamed over the name, so that a link put there is replaced rather than written through.
std::string SetStringAt(int dirFd, const std::string& name, const char* xpath, const char* value,
                        const std::function<void(const std::string& elementPath)>& check = {});

// Number of nodes the expression selects (0 when none); throws when the file does not load.
int GetNumChildren(const std::string& path, const char* xpath);
// The texts of every node the expression selects (an attribute's value for "…/@name"), in document order;
// empty when nothing matches. Throws std::invalid_argument "Failed to load XML file: …" when the file does
// not load.
std::vector<std::string> GetStringArray(const std::string& path, const char* xpath);

// Calls `fn` for each child element named `child` of the first selected node, in document order, passing
// a node handle valid only during the call. No call when nothing is selected; throws when the file does
// not load.
void ForEachChild(const std::string& path, const char* xpath, const char* child,
                  const std::function<void(void*)>& fn);
// The same with the child's index among the calls (0, 1, …); throws std::invalid_argument "Parent node not
// found: " and the expression when nothing is selected. What `fn` throws passes through.
void ForEachChildWithIndex(const std::string& path, const char* xpath, const char* child,
                           const std::function<void(void*, int)>& fn);

bool IsGoodXML(const std::string& path);
// Why `path` does not load as a configuration file, in words ("not a regular file", "No such file or
// directory", "not well-formed XML: Error parsing start element tag at byte 12"), or "" when it loads. The
// readers' own errors do not name the file: a program checks its configuration with this once, before it
// reads keys, and says the file with the reason.
std::string FileError(const std::string& path);

// Node helpers for ForEachChild callbacks; a null handle gives the empty or zero result.
std::string GetNodeChildValue(void* node, const char* child);
int GetNodeChildInt(void* node, const char* child);
bool GetNodeChildBool(void* node, const char* child);
std::string GetNodeAttribute(void* node, const char* attribute);

}  // namespace veltor::utils::config
