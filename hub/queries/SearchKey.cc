/*
 * Looks up keys of one counter group and lists them with label, description and readable form.
 * operator() picks one mode from the request, and the row callbacks append hits to m_resp, which
 * must be set before any of them runs. Searches and paging go through Cursor, while single keys
 * and key lists use the label resolvers of the base class. Attributes and crosskey labels are
 * added at the end, over whatever keys the chosen mode produced.
 */
#include "hub/queries/SearchKey.h"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

#include "common/FileUtils.h"
#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x_command.h"
#include "common/sqlite3x_transaction.h"
#include "hub/queries/BoundCursor.h"

namespace {
// Above this size the count is the highest row id rather than a scan of the table.
constexpr long long kCountScanBytes = 20000000;
}  // namespace

CSearchKey::CSearchKey(const VRP::Message& request, const std::string& configFile, int32_t instance,
                       int32_t instances)
    : CQueryBase(request, configFile, instance, instances), m_req(request.search_keys_request()) {}

// A null param means the statement has no placeholder, so an empty parameter list is passed on.
void CSearchKey::Cursor(const std::string& db, const std::string& sql, const std::string* param, bool regexp,
                        const RowCallback& fn) const {
  BoundCursor(db, kLabelBusyMs, sql, param != nullptr ? std::vector<std::string>{*param} : std::vector<std::string>{},
              regexp, fn);
}

void CSearchKey::AddKeyRow(sqlite3x::sqlite3_cursor& row) {
  VRP::KeyT* k = m_resp->add_keys();
  // The key is stored first because the readable form below is computed from it.
  k->set_key(row.getstring(0));
  k->set_label(row.getstring(1));
  k->set_description(row.getstring(2));
  k->set_readable(KeyFormatter().ToReadable(m_req.counter_group(), k->key()));
}

// The row gives just the key and the attribute; the label comes from a second query, prepared once
// by AttributeStep and bound anew here for each row.
void CSearchKey::AddAttributeRow(sqlite3x::sqlite3_cursor& row, sqlite3x::sqlite3_command& lookup) {
  VRP::KeyT* k = m_resp->add_keys();
  k->set_key(row.getstring(0));
  k->set_readable(KeyFormatter().ToReadable(m_req.counter_group(), k->key()));
  lookup.bind(1, k->key());
  {
    sqlite3x::sqlite3_cursor found = lookup.executecursor();
    // A key that has attributes but no row in KEYS is still listed, without label and description.
    if (found.step()) {
      k->set_label(found.getstring(1));
      k->set_description(found.getstring(2));
    }
  }
  // SQLite refuses a new binding on a statement that has been stepped and not reset, so this must
  // run before the next row; the block above ends the cursor first.
  lookup.reset();
  VRP::KeyT::NameValueT* a = k->add_attributes();
  a->set_attr_name(row.getstring(1));
  a->set_attr_value(row.getstring(2));
}

void CSearchKey::AttributeStep(const std::string& db, const std::string& sql, const std::string& param,
                               bool regexp) {
  // The key lookup runs on a connection of its own while the attribute rows are stepped on the cursor's.
  sqlite3x::sqlite3_connection con;
  // Declared after the connection so that it is destroyed before it: a statement must not outlive
  // its connection.
  std::unique_ptr<sqlite3x::sqlite3_command> lookup;
  try {
    OpenPersist(con, db);
    lookup = std::make_unique<sqlite3x::sqlite3_command>(
        con, "SELECT KEY, USERLABEL, USERDESCRIPTION  FROM   KEYS WHERE  KEY = ?");
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[QB] key lookup : " << db << " ex: " << e.what();
    // Same error text as Cursor's failures, so a client sees one form whichever step failed.
    throw std::domain_error(std::string("Error in proc cursor , check qs-xxx log ") + e.what());
  }
  Cursor(db, sql, &param, regexp, [&](sqlite3x::sqlite3_cursor& row) { AddAttributeRow(row, *lookup); });
}

// The limit holds per statement, not for the whole search: with maxitems 50 the three LIKE steps
// can list up to 150 keys. The pattern "web" is bound as "%web%", and a "%" or "_" inside it acts
// as a wildcard too.
void CSearchKey::PatternSearch(const std::string& db) {
  const std::string like = "%" + m_req.pattern() + "%";
  const std::string limit = " LIMIT " + std::to_string(m_req.maxitems());
  auto keyRow = [this](sqlite3x::sqlite3_cursor& row) { AddKeyRow(row); };
  Cursor(db, "SELECT key, userlabel, userdescription FROM KEYS WHERE UserLabel LIKE ?1" + limit, &like, false, keyRow);
  AttributeStep(db, "SELECT KEY, ATTR_NAME, ATTR_VALUE FROM KEY_ATTRIBUTES WHERE ATTR_VALUE LIKE ?1" + limit, like,
                false);
  Cursor(db, "SELECT key, userlabel, userdescription FROM KEYS WHERE KEY LIKE ?1" + limit, &like, false, keyRow);
  // One LIKE hit is enough to skip the regular expressions, so a pattern such as "a.c" that
  // matches literally somewhere is not tried as an expression.
  if (m_resp->keys_size() > 0) return;
  const std::string& re = m_req.pattern();
  Cursor(db, "SELECT key, userlabel, userdescription FROM KEYS WHERE UserLabel REGEXP ?1" + limit, &re, true, keyRow);
  Cursor(db, "SELECT key, userlabel, userdescription FROM KEYS WHERE UserDescription REGEXP ?1" + limit, &re, true,
         keyRow);
  AttributeStep(db, "SELECT KEY, ATTR_NAME, ATTR_VALUE FROM KEY_ATTRIBUTES WHERE ATTR_VALUE REGEXP ?1" + limit, re,
                true);
}

void CSearchKey::operator()() {
  CScopedTimeLog timer("Thr-Task - CSearchKey");
  msgResponse.set_command(VRP::Message::SEARCH_KEYS_RESPONSE);
  m_resp = msgResponse.mutable_search_keys_response();
  m_resp->set_counter_group(m_req.counter_group());
  const std::string& group = m_req.counter_group();
  GroupDirName(group);  // refuses a GUID not in registry form before a path is built
  const std::string db = UsablePersistDB(group);

  // Without a database a pattern request falls through to the modes below, which answer it if it
  // also carries a key or a key list.
  if (m_req.has_pattern() && !db.empty()) {
    PatternSearch(db);
  } else if (m_req.has_key()) {
    VRP::KeyT* k = m_resp->add_keys();
    std::string label, description;
    // The text is tried as a key first; if that finds nothing it is taken as a label and the key
    // is looked up from it.
    if (KeyLabelAndDescription(group, m_req.key(), label, description)) {
      k->set_key(m_req.key());
      k->set_label(label);
      k->set_description(description);
    } else {
      k->set_key(KeyForLabel(group, m_req.key()));
      k->set_label(m_req.key());
    }
    k->set_readable(KeyFormatter().ToReadable(group, k->key()));
  } else if (m_req.keys_size() > 0) {
    LabelMap labels, descriptions;
    // Indexing creates an empty entry per requested key, so a key without a label still appears in
    // the answer, and a key requested twice appears once.
    for (const std::string& key : m_req.keys()) {
      labels[key];
      descriptions[key];
    }
    // Labels are an extra here: a failure is logged and the keys are returned with what was
    // resolved so far.
    try {
      ResolveKeysDesc(group, labels, descriptions);
    } catch (const std::exception& e) {
      VELTLOG(WARN) << "[QB] key list labels : " << e.what();
    }
    for (const auto& [key, label] : labels) {
      VRP::KeyT* k = m_resp->add_keys();
      k->set_key(key);
      SetReadableLabel(*k, labels);
      k->set_description(descriptions[key]);
    }
  } else if (m_req.count_only()) {
    if (!db.empty()) {
      // The highest row id is found without reading the table but also counts gaps: ids 1 to 1000
      // with 100 deleted in between give 1000, not 900.
      const char* sql = MiscUtils::FileSize(db) < kCountScanBytes ? "SELECT COUNT(*) FROM KEYS"
                                                                   : "SELECT MAX(ROWID) FROM KEYS";
      // 64 bits: a large group's count does not fit 32.
      Cursor(db, sql, nullptr, false, [&](sqlite3x::sqlite3_cursor& row) { m_resp->set_total_count(row.getint64(0)); });
    }
  } else if (!db.empty()) {
    // With maxitems 50 and offset 100 the page holds the 101st to the 150th row of the scan.
    Cursor(db,
           "  SELECT key, userlabel, userdescription  FROM   KEYS LIMIT " + std::to_string(m_req.maxitems()) +
               " OFFSET " + std::to_string(m_req.offset()) + " ; ",
           nullptr, false, [this](sqlite3x::sqlite3_cursor& row) { AddKeyRow(row); });
  }

  if (m_req.get_key_attributes()) SetKeyAttributesBulk(group, *m_resp->mutable_keys());
  if (IsCrosskeyGroup(group)) ResolveCrosskeyKeys(group, *m_resp->mutable_keys());
}
