#include "common/ConfigUtils.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/OptionNumbers.h"
#include "common/Platform.h"

namespace veltor::utils::config {
namespace {

constexpr unsigned kReadOptions = pugi::parse_default | pugi::parse_trim_pcdata;
// A document that is saved back keeps everything of the file but what is changed: declaration, document
// type, comments, processing instructions, white space between elements, around values and around the root
// (kept by the fragment form), line ends.
constexpr unsigned kKeepOptions =
    (pugi::parse_full | pugi::parse_ws_pcdata | pugi::parse_fragment) & ~pugi::parse_eol;

// The whole file `name` of the directory `dirFd` (AT_FDCWD: a path), read through one descriptor that does not
// wait: a FIFO or device put at the name (by the account whose tree holds the file, say) is refused rather
// than read or waited on for ever. With `noFollow` a link at the name is refused too.
std::string ReadRegularFileAt(int dirFd, const std::string& name, bool noFollow, struct stat& st) {
  const veltor::platform::UniqueFd fd(
      openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0)));
  if (!fd.valid() && errno == ENOENT) throw std::invalid_argument("Failed to load XML file: File was not found");
  if (!fd.valid() && noFollow && errno == ELOOP)
    throw std::invalid_argument("Failed to load XML file: Not a regular file");
  if (!fd.valid()) throw std::invalid_argument(std::string("Failed to load XML file: ") + std::strerror(errno));
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw std::invalid_argument("Failed to load XML file: Not a regular file");
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::invalid_argument(std::string("Failed to load XML file: ") + std::strerror(errno));
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

std::string ReadRegularFile(const std::string& path) {
  struct stat st {};
  return ReadRegularFileAt(AT_FDCWD, path, false, st);
}

pugi::xml_parse_result Load(pugi::xml_document& doc, const std::string& path, unsigned options = kReadOptions) {
  const std::string text = ReadRegularFile(path);
  pugi::xml_parse_result result = doc.load_buffer(text.data(), text.size(), options, pugi::encoding_auto);
  if (!result) throw std::invalid_argument(std::string("Failed to load XML file: ") + result.description());
  return result;
}

bool Blank(const char* text) {
  for (; *text != '\0'; ++text)
    if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r') return false;
  return true;
}

// The character data that the readers see as the element's value: its first text that is not blank once
// trimmed. An element without one gets its value in its only, blank text, or in a new one.
pugi::xml_node ValueNode(pugi::xml_node element) {
  pugi::xml_node blank;
  bool elements = false;
  for (pugi::xml_node child : element.children()) {
    const bool text = child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata;
    if (text && !Blank(child.value())) return child;
    if (text && !blank) blank = child;
    elements = elements || child.type() == pugi::node_element;
  }
  if (blank && !elements) return blank;
  return element.append_child(pugi::node_pcdata);
}

// pugixml writes an element without children self-closed; one that the file wrote with an end tag keeps it
// (an empty text child makes pugixml write the end tag). Node offsets are those of the file's bytes only
// when it is UTF-8; files in other encodings get the self-closed form.
void KeepEndTags(pugi::xml_node node, const std::string& source) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (child.first_child()) {
      KeepEndTags(child, source);
      continue;
    }
    const ptrdiff_t at = child.offset_debug();
    if (at < 0 || static_cast<size_t>(at) >= source.size()) continue;
    const size_t close = source.find('>', static_cast<size_t>(at));
    if (close != std::string::npos && source[close - 1] != '/') child.append_child(pugi::node_pcdata);
  }
}

// XML 1.0 has no form, not even a character reference, for the other control characters.
bool WellFormedText(const char* value) {
  for (const auto* c = reinterpret_cast<const unsigned char*>(value); *c != 0; ++c)
    if ((*c < 0x20 && *c != '\t' && *c != '\n' && *c != '\r') || *c == 0x7F) return false;
  return true;
}

pugi::xml_node Select(const pugi::xml_document& doc, const char* xpath) {
  pugi::xml_node node = doc.select_node(xpath).node();
  if (!node) throw std::invalid_argument(std::string("Node not found: ") + xpath);
  return node;
}

pugi::xml_text SelectText(pugi::xml_document& doc, const std::string& path, const char* xpath) {
  Load(doc, path);
  return Select(doc, xpath).text();
}

pugi::xml_node Handle(void* node) { return pugi::xml_node(static_cast<pugi::xml_node_struct*>(node)); }

}  // namespace

std::string GetString(const std::string& path, const char* xpath) {
  pugi::xml_document doc;
  return SelectText(doc, path, xpath).as_string();
}

std::string GetString(const std::string& path, const char* xpath, const char* def) {
  try {
    pugi::xml_document doc;
    return SelectText(doc, path, xpath).as_string(def);
  } catch (const std::exception&) {
    return def;
  }
}

int GetInt(const std::string& path, const char* xpath) {
  pugi::xml_document doc;
  return SelectText(doc, path, xpath).as_int(0);
}

int GetInt(const std::string& path, const char* xpath, int def) {
  try {
    pugi::xml_document doc;
    return SelectText(doc, path, xpath).as_int(def);
  } catch (const std::exception&) {
    return def;
  }
}

long long GetWholeNumber(const std::string& path, const char* xpath, long long def, long long min, long long max) {
  pugi::xml_document doc;
  Load(doc, path);
  const pugi::xml_node node = doc.select_node(xpath).node();
  const std::string text = node ? node.text().as_string() : "";
  if (text.empty()) return def;
  long long value = 0;
  if (const std::string why = options::ParseWholeNumber(text, min, max, value); !why.empty())
    throw std::invalid_argument(std::string(xpath) + " in " + path + ": " + why);
  return value;
}

bool GetBool(const std::string& path, const char* xpath) {
  pugi::xml_document doc;
  return SelectText(doc, path, xpath).as_bool(false);
}

bool GetBool(const std::string& path, const char* xpath, bool def) {
  try {
    pugi::xml_document doc;
    return SelectText(doc, path, xpath).as_bool(def);
  } catch (const std::exception&) {
    return def;
  }
}

std::string SetString(const std::string& path, const char* xpath, const char* value) {
  return SetString(path, xpath, value, {});
}

namespace {

using veltor::platform::UniqueFd;

struct StringWriter : pugi::xml_writer {
  std::string text;
  void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

// The file `name` of the directory, read once through a descriptor that never follows a link there.
std::string ReadNoFollow(int dirFd, const std::string& name, struct stat& st) {
  return ReadRegularFileAt(dirFd, name, true, st);
}

// Writes `text` as a new file beside `name` in the same directory, with the old one's mode and owner, and
// renames it over `name`: a link put at the name is replaced, never followed, and a reader sees the old
// file or the new one whole.
bool ReplaceAt(int dirFd, const std::string& name, const std::string& text, const struct stat& was) {
  // Only a file the caller may write is replaced.
  if (!UniqueFd(openat(dirFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)).valid()) return false;
  unsigned char random[6];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return false;
  std::string temp = "." + name + ".";
  for (const unsigned char c : random) temp += "0123456789abcdef"[c >> 4], temp += "0123456789abcdef"[c & 15];
  const UniqueFd fd(openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  bool ok = (fchown(fd.get(), was.st_uid, was.st_gid) == 0 || geteuid() != 0) &&
            fchmod(fd.get(), was.st_mode & 07777) == 0;
  for (size_t at = 0; ok && at < text.size();) {
    const ssize_t n = write(fd.get(), text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<size_t>(n);
  }
  ok = ok && renameat(dirFd, temp.c_str(), dirFd, name.c_str()) == 0;
  if (!ok) unlinkat(dirFd, temp.c_str(), 0);
  return ok;
}

std::string SetStringIn(int dirFd, const std::string& name, const std::string& shown, const char* xpath,
                        const char* value, const std::function<void(const std::string&)>& check) {
  if (!WellFormedText(value))
    throw std::invalid_argument(std::string("Value holds a control character: ") + xpath);
  struct stat was {};
  const std::string source = ReadNoFollow(dirFd, name, was);
  pugi::xml_document doc;
  const pugi::xml_parse_result loaded = doc.load_buffer(source.data(), source.size(), kKeepOptions, pugi::encoding_auto);
  if (!loaded) throw std::invalid_argument(std::string("Failed to load XML file: ") + loaded.description());
  pugi::xml_node selected = Select(doc, xpath);
  // A selected text node is itself the value; its element is the one that changes.
  const bool isElement = selected.type() == pugi::node_element;
  const pugi::xml_node owner = isElement ? selected : selected.parent();
  // Text beside child elements is no setting any reader takes.
  if (owner.find_child([](pugi::xml_node child) { return child.type() == pugi::node_element; }))
    throw std::invalid_argument(std::string("Node holds no value: ") + xpath);
  if (check) check(owner.type() == pugi::node_element ? owner.path() : std::string());
  pugi::xml_node valueNode = isElement ? ValueNode(selected) : selected;
  if (!valueNode.set_value(value))
    throw std::invalid_argument(std::string("Node holds no value: ") + xpath);
  if (loaded.encoding == pugi::encoding_utf8) KeepEndTags(doc, source);
  // Written as it was read, in the file's own encoding, so that only the value changes.
  // A silent failure here would let a remote "set config" report success for a change that never happened.
  StringWriter out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, loaded.encoding);
  if (!ReplaceAt(dirFd, name, out.text, was)) throw std::runtime_error("Failed to save XML file: " + shown);
  return value;
}

}  // namespace

std::string SetString(const std::string& path, const char* xpath, const char* value,
                      const std::function<void(const std::string&)>& check) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) throw std::invalid_argument("Failed to load XML file: File was not found");
  return SetStringIn(dirFd.get(), slash == std::string::npos ? path : path.substr(slash + 1), path, xpath, value,
                     check);
}

std::string SetStringAt(int dirFd, const std::string& name, const char* xpath, const char* value,
                        const std::function<void(const std::string&)>& check) {
  return SetStringIn(dirFd, name, name, xpath, value, check);
}

int GetNumChildren(const std::string& path, const char* xpath) {
  pugi::xml_document doc;
  Load(doc, path);
  return static_cast<int>(doc.select_nodes(xpath).size());
}

std::vector<std::string> GetStringArray(const std::string& path, const char* xpath) {
  std::vector<std::string> texts;
  pugi::xml_document doc;
  Load(doc, path);
  for (const pugi::xpath_node& n : doc.select_nodes(xpath))
    texts.emplace_back(n.attribute() ? n.attribute().value() : n.node().child_value());
  return texts;
}

void ForEachChildWithIndex(const std::string& path, const char* xpath, const char* child,
                           const std::function<void(void*, int)>& fn) {
  pugi::xml_document doc;
  Load(doc, path);
  pugi::xml_node parent = doc.select_node(xpath).node();
  if (!parent) throw std::invalid_argument(std::string("Parent node not found: ") + xpath);
  int index = 0;
  for (pugi::xml_node node : parent.children(child)) fn(node.internal_object(), index++);
}

void ForEachChild(const std::string& path, const char* xpath, const char* child,
                  const std::function<void(void*)>& fn) {
  pugi::xml_document doc;
  Load(doc, path);
  pugi::xml_node parent = doc.select_node(xpath).node();
  if (!parent) return;
  for (pugi::xml_node node : parent.children(child)) fn(node.internal_object());
}

bool IsGoodXML(const std::string& path) {
  pugi::xml_document doc;
  try {
    Load(doc, path, pugi::parse_default);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

std::string FileError(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  pugi::xml_document doc;
  const pugi::xml_parse_result result = doc.load_file(path.c_str(), kReadOptions, pugi::encoding_auto);
  if (result) return "";
  if (result.status == pugi::status_file_not_found || result.status == pugi::status_io_error ||
      result.status == pugi::status_out_of_memory)
    return std::string("cannot be read: ") + result.description();
  return std::string("not well-formed XML: ") + result.description() + " at byte " + std::to_string(result.offset);
}

std::string GetNodeChildValue(void* node, const char* child) {
  return Handle(node).child(child).text().as_string();
}

int GetNodeChildInt(void* node, const char* child) { return Handle(node).child(child).text().as_int(0); }

bool GetNodeChildBool(void* node, const char* child) { return Handle(node).child(child).text().as_bool(false); }

std::string GetNodeAttribute(void* node, const char* attribute) {
  return Handle(node).attribute(attribute).value();
}

}  // namespace veltor::utils::config
