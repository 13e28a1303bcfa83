// The query base's key labels and descriptions: the KEYS table of the persist database of a group's label
// resolver, read through a fresh read-only connection per lookup. A lookup waits a bounded time for a flush
// daemon that holds the database and logs what still fails; every key reaches SQL as a bound parameter.

#include <re2/re2.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "common/FileUtils.h"
#include "common/StrTokenizer.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "hub/vrpd/QueryBase.h"

namespace {

constexpr const char* kNoMapping = " No key label mapping info - cant resolve to userlabel   ";

// The result points at the map's own key strings rather than copies, so the map must outlive it
// and no entry may be erased while it is in use.
std::vector<const std::string*> KeysOf(const CQueryBase::LabelMap& labels) {
  std::vector<const std::string*> keys;
  keys.reserve(labels.size());
  for (const auto& entry : labels) keys.push_back(&entry.first);
  return keys;
}

// The delimiter literal is a single backslash character, so the text a\b splits into a and b.
// Callers leave a key of fewer than two parts untouched.
std::vector<std::string> CrosskeyParts(const std::string& key) {
  std::vector<std::string> parts;
  const StrTokenizer tokens(key.c_str(), "\\");
  for (size_t i = 0; i < tokens.GetCount(); ++i) parts.emplace_back(tokens.GetToken(i));
  return parts;
}

}  // namespace

void CQueryBase::OpenPersist(sqlite3x::sqlite3_connection& con, const std::string& path) {
  // Without the create flag, a file that has gone missing is an error here rather than a new empty
  // database.
  con.open(path, SQLITE_OPEN_READONLY);
  con.setbusytimeout(kLabelBusyMs);
}

// Calls fn for each row whose column equals one of the keys. Rows come in no promised order, and a
// key without a row gives no call, so callers must match rows by content. The select and column
// texts are pasted into the SQL and must be fixed strings of the program; only the keys are bound.
void CQueryBase::StepKeyRows(sqlite3x::sqlite3_connection& con, const std::string& select, const char* column,
                             const std::vector<const std::string*>& keys, const RowCallback& fn) {
  sqlite3x::sqlite3_transaction trans(con);  // one read snapshot, never committed
  // As many statements as the connection's parameter limit needs: one for any ordinary batch.
  const size_t limit = static_cast<size_t>(std::max(1, sqlite3_limit(con.db(), SQLITE_LIMIT_VARIABLE_NUMBER, -1)));
  // With a limit of 999, 2000 keys are read in passes of 999, 999 and 2. An empty list runs no
  // statement at all.
  for (size_t at = 0; at < keys.size();) {
    // n is at least 1, since the limit is held at 1 or more and at is below the size. The IN list
    // can therefore open with one placeholder, and the loop always advances.
    const size_t n = std::min(limit, keys.size() - at);
    std::string sql = select + " WHERE " + column + " IN (?";
    for (size_t i = 1; i < n; ++i) sql += ",?";
    sql += ");";
    sqlite3x::sqlite3_command cmd(con, sql);
    // SQLite numbers parameters from 1, and each statement starts again at 1 whatever the batch
    // offset is.
    for (size_t i = 0; i < n; ++i) cmd.bind(static_cast<int>(i + 1), *keys[at + i]);
    sqlite3x::sqlite3_cursor cursor = cmd.executecursor();
    while (cursor.step()) fn(cursor);
    at += n;
  }
}

// Built on first use and then reused by every lookup of this object. The creation takes no lock,
// so one object must not make its first call from two threads at once.
const CKeyFormatRegex& CQueryBase::KeyFormatter() {
  if (!pKeyFormatter) pKeyFormatter = std::make_unique<CKeyFormatRegex>();
  return *pKeyFormatter;
}

// Gives the path, or an empty string that callers take as no labels stored. A zero-length file has
// to be ruled out here because SQLite opens it as a valid empty database, and the query would then
// fail for want of the KEYS table.
std::string CQueryBase::UsablePersistDB(const std::string& group) const {
  std::string path = PersistDBPath(ResolverCounterGUID(group));
  if (!MiscUtils::ValidFile(path) || MiscUtils::EmptyFile(path)) return {};
  return path;
}

// The label falls back to the readable form both when the key has no entry and when its entry is
// empty, so maps preset with empty texts behave the same as a missing row.
void CQueryBase::SetReadableLabel(VRP::KeyT& key, const LabelMap& labels) {
  const std::string readable = KeyFormatter().ToReadable("", key.key());
  key.set_readable(readable);
  const auto it = labels.find(key.key());
  key.set_label(it != labels.end() && !it->second.empty() ? it->second : readable);
}

void CQueryBase::ResolveKeyLabels(const std::string& group, LabelMap& labels) const {
  ReadLabels(group, labels, nullptr);
}

void CQueryBase::ResolveKeysDesc(const std::string& group, LabelMap& labels, LabelMap& descriptions) const {
  ReadLabels(group, labels, &descriptions);
}

// The keys of labels are the question and its values the answer: a key without a row keeps the
// value the caller preset. Failures are logged and not passed on, and rows read before a failure
// stay in the maps, so callers must cope with partly filled ones.
void CQueryBase::ReadLabels(const std::string& group, LabelMap& labels, LabelMap* descriptions) const {
  try {
    const std::string db = UsablePersistDB(group);
    if (db.empty()) {
      VELTLOG(WARN) << (descriptions != nullptr ? "[QB_RESOLVEKEY-D] " : "[QB_RESOLVEKEY] ") << kNoMapping;
      return;
    }
    sqlite3x::sqlite3_connection con;
    OpenPersist(con, db);
    StepKeyRows(
        con,
        descriptions != nullptr ? "SELECT key,userlabel,userdescription FROM KEYS" : "SELECT key,userlabel FROM KEYS",
        "key", KeysOf(labels), [&](sqlite3x::sqlite3_cursor& row) {
          // The row's key is one of those asked for, so the assignment normally overwrites an
          // entry that is already there; descriptions gains an entry if the caller gave none.
          const std::string key = row.getstring(0);
          labels[key] = row.getstring(1);
          if (descriptions != nullptr) (*descriptions)[key] = row.getstring(2);
        });
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << (descriptions != nullptr ? "RESOLVEKEYSWITHDESCRIPTION:" : "[QB_RESOLVEKEY] ")
                   << "DB Error in key look up :  " << e.what();
  }
}

// Seeding labels with the key is what makes the lookup ask for it. If nothing is found, the label
// becomes the readable form and the description becomes empty.
void CQueryBase::ResolveKey(const std::string& group, VRP::KeyT& key) {
  LabelMap labels{{key.key(), ""}};
  LabelMap descriptions{{key.key(), ""}};
  ResolveKeysDesc(group, labels, descriptions);
  SetReadableLabel(key, labels);
  key.set_description(descriptions[key.key()]);
}

// Fills label and description in place and leaves readable alone. A key without a row, or a group
// without a usable database, keeps what it had. Unlike ReadLabels, a database error reaches the
// caller.
void CQueryBase::ResolveKeys(const std::string& group, KeyList& keys) const {
  std::map<std::string, VRP::KeyT*> first;
  std::vector<const std::string*> texts;
  for (VRP::KeyT& key : keys) {
    // emplace ignores a text that is already present, so a row is applied to the earliest element
    // with that key.
    first.emplace(key.key(), &key);
    // The pointers refer to the key fields inside the messages; they stay good because the row
    // callback changes only label and description.
    texts.push_back(&key.key());
  }
  const std::string db = UsablePersistDB(group);
  if (db.empty()) {
    VELTLOG(WARN) << "[QB_RESOLVEKEY] " << kNoMapping;
    return;
  }
  try {
    sqlite3x::sqlite3_connection con;
    OpenPersist(con, db);
    StepKeyRows(con, "SELECT key,userlabel,userdescription FROM KEYS", "key", texts,
                [&](sqlite3x::sqlite3_cursor& row) {
                  const auto it = first.find(row.getstring(0));
                  if (it == first.end()) return;
                  it->second->set_label(row.getstring(1));
                  it->second->set_description(row.getstring(2));
                });
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[QB_RESOLVEKEY] Proc_Cursor Error : " << db << " ex: " << e.what();
    throw std::domain_error(std::string("Error in proc cursor , check qs-xxx log ") + e.what());
  }
}

// Both outputs are cleared before anything can fail, so an absent row or database never leaves the
// caller's old texts behind. False covers no database, no row and a logged error alike.
bool CQueryBase::KeyLabelAndDescription(const std::string& group, const std::string& key, std::string& label,
                                        std::string& description) const {
  label.clear();
  description.clear();
  try {
    const std::string db = UsablePersistDB(group);
    if (db.empty()) return false;  // nothing labelled yet
    sqlite3x::sqlite3_connection con;
    OpenPersist(con, db);
    sqlite3x::sqlite3_transaction trans(con);
    sqlite3x::sqlite3_command cmd(con, "SELECT key,userlabel,userdescription FROM KEYS WHERE key = ? LIMIT 1; ");
    // Searching backwards from position 0 tests the first character only. One leading dollar sign
    // is dropped, so $80 is looked up as 80.
    cmd.bind(1, key.rfind('$', 0) == 0 ? key.substr(1) : key);
    sqlite3x::sqlite3_cursor cursor = cmd.executecursor();
    if (!cursor.step()) return false;
    label = cursor.getstring(1);
    description = cursor.getstring(2);
    return true;
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[QB_RESOLVEKEY] key label look up of " << key << " failed : " << e.what();
    return false;
  }
}

// Tries the cheapest reading first: a literal key, then the text inside double brackets, then the
// formatter's parse of a readable form, and only then the stored user labels. When none applies,
// or the database fails, the text itself is returned, so the caller cannot tell an unknown label
// from a key.
std::string CQueryBase::KeyForLabel(const std::string& group, const std::string& given) {
  if (given.rfind('$', 0) == 0) return given.substr(1);  // "$" marks a literal key
  static const RE2 kBracketed("\\[\\[(.*)\\]\\]");
  std::string text = given;
  std::string inner;
  // The match is unanchored and greedy: x[[a]]y gives a, while [[a]][[b]] gives a]][[b.
  if (RE2::PartialMatch(text, kBracketed, &inner)) text = inner;
  std::string candidate = KeyFormatter().FromReadable(group, text);
  // A text the formatter changed is taken as the key; an unchanged one may still be a user label.
  if (candidate != text) return candidate;
  try {
    const std::string db = UsablePersistDB(group);
    if (db.empty()) return text;
    sqlite3x::sqlite3_connection con;
    OpenPersist(con, db);
    sqlite3x::sqlite3_transaction trans(con);
    sqlite3x::sqlite3_command cmd(con, "SELECT key,userlabel FROM KEYS WHERE userlabel = ? LIMIT 1; ");
    cmd.bind(1, text);
    sqlite3x::sqlite3_cursor cursor = cmd.executecursor();
    return cursor.step() ? cursor.getstring(0) : text;
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[QB_RESOLVEKEY] look up of the key of label " << text << " failed : " << e.what();
    return text;
  }
}

// Applies the steps of KeyForLabel to many texts with one batched label lookup. The result has the
// size and order of the input, and each slot holds a usable fallback before the database is
// opened, so the early returns and the error path can hand it back as it is.
std::vector<std::string> CQueryBase::KeysForLabels(const std::string& group, const std::vector<std::string>& given) {
  static const RE2 kBracketed("\\[\\[(.*)\\]\\]");
  std::vector<std::string> keys(given.size());
  std::map<std::string, std::vector<size_t>> byLabel;  // the texts left for the label lookup
  for (size_t i = 0; i < given.size(); ++i) {
    if (given[i].rfind('$', 0) == 0) {
      keys[i] = given[i].substr(1);
      continue;
    }
    std::string text = given[i];
    std::string inner;
    if (RE2::PartialMatch(text, kBracketed, &inner)) text = inner;
    keys[i] = KeyFormatter().FromReadable(group, text);
    // Repeated texts share one lookup: for web, $80, web the entry of web holds positions 0 and 2,
    // and slot 1 is already 80.
    if (keys[i] == text) byLabel[text].push_back(i);
  }
  if (byLabel.empty()) return keys;
  try {
    const std::string db = UsablePersistDB(group);
    if (db.empty()) return keys;
    sqlite3x::sqlite3_connection con;
    OpenPersist(con, db);
    std::vector<const std::string*> labels;
    labels.reserve(byLabel.size());
    // byLabel must not change while these pointers into its keys are in use.
    for (const auto& [label, at] : byLabel) labels.push_back(&label);
    // The first row of a label, as a lookup of the label alone finds it.
    std::map<std::string, std::pair<int64_t, std::string>> found;
    StepKeyRows(con, "SELECT key,userlabel,rowid FROM KEYS", "userlabel", labels, [&](sqlite3x::sqlite3_cursor& row) {
      const int64_t rowid = row.getint64(2);
      // Several keys may carry the same label, and the IN query promises no row order, so the
      // lowest rowid is kept explicitly: if rowid 9 arrives before rowid 4, the key of 4 replaces
      // that of 9.
      auto [it, added] = found.try_emplace(row.getstring(1), rowid, row.getstring(0));
      if (!added && rowid < it->second.first) it->second = {rowid, row.getstring(0)};
    });
    for (const auto& [label, hit] : found) {
      const auto at = byLabel.find(label);
      if (at == byLabel.end()) continue;
      for (size_t i : at->second) keys[i] = hit.second;
    }
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[QB_RESOLVEKEY] look up of the keys of " << byLabel.size() << " labels failed : " << e.what();
  }
  return keys;
}

// A key that is set wins over a label and is returned unchanged, with no dollar or bracket
// handling; those apply to labels only.
std::string CQueryBase::KeyOf(const std::string& group, const VRP::KeyT& key) {
  if (key.has_key()) return key.key();
  if (key.has_label()) return KeyForLabel(group, key.label());
  throw std::domain_error("key: either key or label must be set");
}

namespace {

// The per-part groups, label maps and description maps of crosskey keys.
struct CrosskeyLookup {
  // Index i stands for the same part position in all three arrays: 0 the parent group, 1 the
  // crosskey group, 2 the third group.
  std::array<std::string, 3> groups;
  std::array<CQueryBase::LabelMap, 3> labels;
  std::array<CQueryBase::LabelMap, 3> descriptions;

  void Add(const std::vector<std::string>& parts) {
    // Keys of other part counts ask for nothing, yet BuildCrosskeyTexts still finds their first
    // two parts if another key of the batch added them.
    if (parts.size() != 2 && parts.size() != 3) return;
    for (size_t i = 0; i < parts.size(); ++i) labels[i].emplace(parts[i], "");
  }
};

// readable, label and description texts of a key of two or more parts (only its first two past three).
void BuildCrosskeyTexts(const CKeyFormatRegex& formatter, const CrosskeyLookup& lookup,
                        const std::vector<std::string>& parts, std::string& readable, std::string& label,
                        std::string& description) {
  // Callers must have ruled out fewer than two parts, because parts[1] is read without a check.
  const size_t n = parts.size() == 3 ? 3 : 2;
  readable.clear();
  label.clear();
  description.clear();
  for (size_t i = 0; i < n; ++i) {
    const std::string r = formatter.ToReadable(lookup.groups[i], parts[i]);
    const auto l = lookup.labels[i].find(parts[i]);
    const auto d = lookup.descriptions[i].find(parts[i]);
    if (i > 0) {
      readable += '\\';
      label += '\\';
    }
    readable += r;
    label += l != lookup.labels[i].end() && !l->second.empty() ? l->second : r;
    if (d != lookup.descriptions[i].end()) description += d->second;
    description += '\\';
  }
}

}  // namespace

// Collects the parts of all keys first, so each part group's database is read once for the whole
// list instead of once per key.
void CQueryBase::ResolveCrosskeyKeys(const std::string& group, KeyList& keys) {
  CrosskeyLookup lookup;
  std::vector<std::vector<std::string>> parts;
  parts.reserve(keys.size());
  for (const VRP::KeyT& key : keys) {
    parts.push_back(CrosskeyParts(key.key()));
    lookup.Add(parts.back());
  }
  const SCrosskeyParents groups = CrosskeyParents(group);
  lookup.groups = {groups.parent, groups.crosskey, groups.third};
  for (size_t i = 0; i < 3; ++i)  // a two-part group has no third group to look in
    if (!lookup.groups[i].empty()) ResolveKeysDesc(lookup.groups[i], lookup.labels[i], lookup.descriptions[i]);
  const CKeyFormatRegex& formatter = KeyFormatter();
  std::string readable, label, description;
  for (int k = 0; k < keys.size(); ++k) {
    // A key that does not split keeps its texts; parts[k] belongs to keys[k] because one entry was
    // pushed for each key.
    if (parts[k].size() < 2) continue;
    BuildCrosskeyTexts(formatter, lookup, parts[k], readable, label, description);
    keys[k].set_readable(readable);
    keys[k].set_label(label);
    keys[k].set_description(description);
  }
}

// Looks up labels only, so the description built along the way holds no stored text and is not
// written to the key.
void CQueryBase::ResolveCrosskeyKey(const std::string& group, VRP::KeyT& key) {
  CrosskeyLookup lookup;
  const std::vector<std::string> parts = CrosskeyParts(key.key());
  lookup.Add(parts);
  const SCrosskeyParents groups = CrosskeyParents(group);
  lookup.groups = {groups.parent, groups.crosskey, groups.third};
  for (size_t i = 0; i < 3; ++i)
    if (!lookup.groups[i].empty()) ResolveKeyLabels(lookup.groups[i], lookup.labels[i]);
  if (parts.size() < 2) return;
  std::string readable, label, description;
  BuildCrosskeyTexts(KeyFormatter(), lookup, parts, readable, label, description);
  key.set_readable(readable);
  key.set_label(label);
}
