// Key labels end to end: the persist database that the built veltor_flushd writes from key updates, changed
// and searched through the built veltor_vrpd by the Python client, and read back with the sqlite3 program.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "hub/queries/tests/support/QueryHub.h"
#include "idl/tests/support/PeerProcess.h"

namespace veltor::test {
namespace {

// Builds a small label database through the flush daemon, then drives key search, key space and
// key update requests and compares each outcome with what the sqlite3 program reads from the same
// files. Seed has to come first in a test: it starts the hub and waits until the database holds
// its first attribute. Tests then add rows directly with Persist, or seen keys through SeenKeys,
// before they query. Update and Search build request text, and Listed and Rows turn replies and
// tables into lines that can be compared as strings.
constexpr const char* kHosts = "{6A1C2E3F-0B4D-4E5F-8A9B-0C1D2E3F4A5B}";

// sqlite3 on a database the daemons write: it waits for a writer's lock as any reader of theirs would (the
// flush daemon logs "END-KEY-UPDATE" once the update is committed, but may hold the file for a later one),
// unless `wait` is false.
CPeerProcess Sqlite(const std::string& db, const std::string& sql, bool wait = true) {
  std::vector<std::string> argv = {"/usr/bin/sqlite3", "-batch"};
  // The shell's busy timeout is in milliseconds, so a locked database is retried for up to 10
  // seconds before sqlite3 fails.
  if (wait) argv.insert(argv.end(), {"-cmd", ".timeout 10000"});
  argv.insert(argv.end(), {db, sql});
  return CPeerProcess(argv);
}

// Holds one hub and the path of the persist database for the group kHosts.
class KeyQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.ConfigSql(std::string("INSERT INTO VELTOR_COUNTER_GROUPS (CounterGUID, Name, TopNCommitIntervalSecs, "
                              "BucketSizeMS, RowStatus, ResolverCounterGUID) VALUES ('") +
                  kHosts + "', 'hosts', 300, 60000, 'Active', NULL);");
    // The file is named after kHosts without its braces, so the two must be changed together.
    persist = hub.tree.trafficRoot + "/persist/c-6A1C2E3F-0B4D-4E5F-8A9B-0C1D2E3F4A5B.SQT";
  }
  void TearDown() override { EXPECT_TRUE(hub.Stop()) << hub.tree.Log(); }

  // The flush daemon creates the persist database from a key update with one label and one attribute.
  void Seed() {
    // The senders are used only after the hub has started. Engine 0 is opened here and engine 1
    // later in SeenKeys, which therefore relies on this call.
    hub.Start();
    FlusherSender& s = *hub.senders[0];
    s.OpenEngine(0);
    const int64_t ts = DateSeconds("2026-03-10 09:00:00", "UTC");
    s.BeginEngineFlush(0, ts);
    // One message object serves for the whole sequence, so it is cleared before each new command;
    // otherwise fields of the previous command would be sent along.
    FLUSHER::Message m;
    m.set_command(FLUSHER::Message::BEGIN_KEY_UPDATE);
    m.mutable_begin_key_update()->set_guid(kHosts);
    s.Send(m);
    m.Clear();
    m.set_command(FLUSHER::Message::KEY_UPDATE);
    m.mutable_key_update()->set_key("C0.A8.01.01");
    m.mutable_key_update()->set_label("gateway");
    s.Send(m);
    m.Clear();
    m.set_command(FLUSHER::Message::SET_KEY_ATTRIBUTE);
    m.mutable_set_key_attribute()->set_key("C0.A8.01.01");
    m.mutable_set_key_attribute()->set_attribute_name("site");
    m.mutable_set_key_attribute()->set_attribute_value("north");
    s.Send(m);
    m.Clear();
    m.set_command(FLUSHER::Message::END_KEY_UPDATE);
    m.mutable_end_key_update()->set_guid(kHosts);
    s.Send(m);
    s.EndEngineFlush(0, ts);
    ASSERT_TRUE(hub.tree.WaitForLog("END-KEY-UPDATE")) << hub.tree.Log();
    // The log line alone is not enough, so the data itself is polled. The file test has to come
    // first: on a missing file sqlite3 finds no such table, exits with an error, and Persist would
    // throw out of the wait.
    ASSERT_TRUE(WaitFor(
                    [&] {
                      return std::filesystem::exists(persist) &&
                             Persist("SELECT COUNT(*) FROM KEY_ATTRIBUTES") == "1\n";
                    },
                    20000))
        << hub.tree.Log();
  }

  // Throws when sqlite3 exits with an error, which lets a test use EXPECT_NO_THROW to ask whether
  // a statement went through. With `wait` false, a locked file is such an error at once.
  std::string Persist(const std::string& sql, bool wait = true) const {
    CPeerProcess sqlite = Sqlite(persist, sql, wait);
    if (sqlite.Wait() != 0) throw std::runtime_error("sqlite3 failed: " + sqlite.output());
    return sqlite.output();
  }
  // Both tables as text, with "--" between them. A NULL description is printed as the word NULL,
  // because sqlite3 would otherwise print it just like an empty string.
  std::string Rows() const {
    return Persist("SELECT Key, UserLabel, IFNULL(UserDescription, 'NULL') FROM KEYS ORDER BY Key;") + "--\n" +
           Persist("SELECT KEY, ATTR_NAME, ATTR_VALUE FROM KEY_ATTRIBUTES ORDER BY KEY, ATTR_NAME;");
  }

  // Keys seen, per engine flush (instance, time, keys).
  void SeenKeys(const std::vector<std::tuple<int, int64_t, std::vector<std::string>>>& flushes) {
    // Opens engine 1, so call this once per test, after Seed.
    hub.senders[1]->OpenEngine(1);
    for (const auto& [instance, ts, keys] : flushes) {
      FlusherSender& s = *hub.senders[instance];
      s.BeginEngineFlush(instance, ts);
      FLUSHER::Message m;
      m.set_command(FLUSHER::Message::BEGIN_CGINKEY_FLUSH);
      m.mutable_begin_cginkey_flush()->set_guid(kHosts);
      s.Send(m);
      for (const std::string& key : keys) {
        m.Clear();
        m.set_command(FLUSHER::Message::CGINKEY_FLUSH);
        m.mutable_cginkey_flush()->set_key(key);
        s.Send(m);
      }
      m.Clear();
      m.set_command(FLUSHER::Message::END_CGINKEY_FLUSH);
      m.mutable_end_cginkey_flush()->set_name(kHosts);
      s.Send(m);
      s.EndEngineFlush(instance, ts);
    }
    // The extra one is Seed's own flush: three flushes here mean a wait for four log lines.
    ASSERT_TRUE(hub.tree.WaitForLog("END-ENGINE-FLUSH", static_cast<int>(flushes.size()) + 1)) << hub.tree.Log();
  }

  // Each instance's "0.inki" files, as the flush daemon laid them out.
  std::map<int, std::vector<std::string>> InkiFiles() const {
    // An instance without such a file gets no entry at all, so at() on it throws.
    std::map<int, std::vector<std::string>> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(hub.tree.trafficRoot + "/oper")) {
      if (e.path().filename() != "0.inki") continue;
      const std::string rel = std::filesystem::relative(e.path(), hub.tree.trafficRoot + "/oper").string();
      // The first part of the path below "oper" is the instance number: "1/.../0.inki" is filed
      // under 1.
      files[std::stoi(rel.substr(0, rel.find('/')))].push_back(e.path().string());
    }
    return files;
  }

  QueryHub hub;
  std::string persist;
};

// Takes the group as a parameter, unlike Search, so that malformed and unknown groups can be sent
// too.
std::string Update(const std::string& group, const std::string& body) {
  return "command: UPDATE_KEY_REQUEST update_key_request { counter_group: \"" + group + "\" " + body + " }";
}

std::string Search(const std::string& body) {
  return std::string("command: SEARCH_KEYS_REQUEST search_keys_request { counter_group: \"") + kHosts + "\" " + body +
         " }";
}

// "key|label|description" lines, as sqlite3 prints the rows.
std::string Listed(const VRP::Message& reply) {
  // An unset description comes out empty here, just as sqlite3 prints NULL, so the two sides agree
  // without special treatment.
  std::string out;
  for (const VRP::KeyT& k : reply.search_keys_response().keys())
    out += k.key() + "|" + k.label() + "|" + k.description() + "\n";
  return out;
}

}  // namespace

// Runs each way of searching against three rows: Seed's gateway and the two inserted below.
TEST_F(KeyQueries, SearchModesReturnWhatSqliteSelects) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  // The rows are chosen so that "01" occurs in one label and in two keys, while "back" occurs only
  // in a description.
  Persist("INSERT INTO KEYS (Key, UserLabel, UserDescription) VALUES ('C0.A8.01.02', 'web 01', 'front door'), "
          "('0A.00.00.05', 'db', 'backup host');");
  const std::string cols = "SELECT key, userlabel, userdescription FROM KEYS ";
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // For "01", the label step finds C0.A8.01.02 and the key step finds C0.A8.01.01 and C0.A8.01.02,
  // so three lines are expected and one key is there twice. The limit works the same way: maxitems
  // 1 with "0" gives two lines, one from each step. The expected texts are read from the database
  // before any query runs.
  const std::vector<Case> cases = {
      {"label hits first, then key hits; a key found twice is listed twice", "pattern: \"01\"",
       Persist(cols + "WHERE UserLabel LIKE '%01%'") + Persist(cols + "WHERE Key LIKE '%01%'")},
      {"attribute hit, labelled from KEYS", "pattern: \"nORt\"", Persist(cols + "WHERE Key = 'C0.A8.01.01'")},
      {"no LIKE hit: regular expressions on descriptions", "pattern: \"^back\"",
       Persist(cols + "WHERE UserDescription LIKE 'back%'")},
      {"limit per step", "pattern: \"0\" maxitems: 1",
       Persist(cols + "WHERE UserLabel LIKE '%0%' LIMIT 1") + Persist(cols + "WHERE Key LIKE '%0%' LIMIT 1")},
      {"exact key", "key: \"C0.A8.01.02\"", Persist(cols + "WHERE Key = 'C0.A8.01.02'")},
      {"exact label", "key: \"gateway\"", "C0.A8.01.01|gateway|\n"},
      {"key list, each once, in byte order",
       "keys: \"C0.A8.01.02\" keys: \"0A.00.00.05\" keys: \"C0.A8.01.02\"",
       Persist(cols + "WHERE Key IN ('C0.A8.01.02', '0A.00.00.05') ORDER BY Key")},
      {"paging", "maxitems: 2 offset: 1", Persist(cols + "LIMIT 2 OFFSET 1")},
  };
  for (const Case& c : cases) {
    const VRP::Message reply = hub.Query(Search(c.body));
    ASSERT_EQ(reply.command(), VRP::Message::SEARCH_KEYS_RESPONSE) << c.name << ": " << ErrorOf(reply);
    EXPECT_EQ(reply.search_keys_response().counter_group(), kHosts);
    EXPECT_EQ(Listed(reply), c.expected) << c.name;
  }

  const VRP::Message attr = hub.Query(Search("pattern: \"north\" get_key_attributes: true"));
  ASSERT_EQ(attr.search_keys_response().keys_size(), 1) << ErrorOf(attr);
  // Once from the step, once from attaching all of the key's attributes.
  ASSERT_EQ(attr.search_keys_response().keys(0).attributes_size(), 2);
  EXPECT_EQ(attr.search_keys_response().keys(0).attributes(1).attr_value(), "north");

  // Only the number is wanted, so the key list must stay empty. The newline is added because
  // sqlite3 ends its output with one.
  const VRP::Message count = hub.Query(Search("count_only: true"));
  EXPECT_EQ(std::to_string(count.search_keys_response().total_count()) + "\n", Persist("SELECT COUNT(*) FROM KEYS"));
  EXPECT_EQ(count.search_keys_response().keys_size(), 0);

  // No label, key or attribute contains "(", so this pattern gets as far as the regular
  // expressions, where it is not a valid one. The second request has a malformed group and must
  // fail even though it asks only for a count.
  for (const std::string& bad : {Search("pattern: \"(\""),
                                 std::string("command: SEARCH_KEYS_REQUEST search_keys_request { counter_group: "
                                             "\"{../x}\" count_only: true }")})
    EXPECT_NE(ErrorOf(hub.Query(bad)), "") << bad;
}

// Compares listed and counted keys with the "0.inki" files. Listing drops repeats within an
// instance, whereas counting adds up the files, so the two can differ for the same window.
TEST_F(KeyQueries, KeySpaceListsAndCountsWhatTheSlicesSaw) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  const int64_t t0 = DateSeconds("2026-03-10 10:05:00", "UTC");
  // Instance 0 in two hourly slices (one key in both), instance 1 in one, sharing a key with instance 0.
  ASSERT_NO_FATAL_FAILURE(SeenKeys({{0, t0, {"C0.A8.01.01", "0A.00.00.07", "0A.00.00.02"}},
                                    {0, t0 + 3600, {"C0.A8.01.01", "C0.A8.01.09"}},
                                    {1, t0 + 60, {"0A.00.00.02", "E0.00.00.01"}}}));
  // Checks the layout first: two files for instance 0 and one for instance 1, as the calculations
  // below rely on it.
  const auto files = InkiFiles();
  ASSERT_EQ(files.size(), 2u);
  ASSERT_EQ(files.at(0).size(), 2u);

  // The reply sqlite3 predicts: keys distinct per instance, all instances' keys in byte order; the count summed.
  auto expected = [&](const std::string& where, const std::string& limit) {
    std::vector<std::string> all;
    // The limit applies to each file, the set removes repeats within an instance, and the vector
    // keeps those between instances. Without a limit in effect, instance 0 gives 4 keys from 3 + 2
    // and instance 1 gives 2, so 6 lines are expected with 0A.00.00.02 twice.
    for (const auto& [instance, paths] : files) {
      std::set<std::string> own;
      for (const std::string& f : paths) {
        CPeerProcess sqlite = Sqlite(f, "SELECT KEY FROM IN_KEYS " + where + " LIMIT " + limit);
        EXPECT_EQ(sqlite.Wait(), 0) << sqlite.output();
        std::istringstream in(sqlite.output());
        for (std::string k; std::getline(in, k);) own.insert(k);
      }
      all.insert(all.end(), own.begin(), own.end());
    }
    std::sort(all.begin(), all.end());
    std::string out;
    for (const std::string& k : all) out += k + "\n";
    return out;
  };
  // Adds up one number per file with no removal of repeats, so a key seen in both hours of
  // instance 0 counts twice.
  auto count = [&](const std::string& sql) {
    long long n = 0;
    for (const auto& [instance, paths] : files)
      for (const std::string& f : paths) {
        CPeerProcess sqlite = Sqlite(f, sql);
        EXPECT_EQ(sqlite.Wait(), 0) << sqlite.output();
        n += std::stoll(sqlite.output());
      }
    return n;
  };

  // The text is left open on purpose: each use appends its own fields and the closing brace. The
  // window ends at the very second of instance 0's second flush.
  const std::string request = std::string("command: KEYSPACE_REQUEST key_space_request { counter_group: \"") + kHosts +
                              "\" time_interval { " + Interval(t0, t0 + 3600) + " } ";
  // BETWEEN includes both ends, so C0.A8.01.01 itself belongs to the range.
  const std::string range = "WHERE KEY BETWEEN '0A.00.00.05' AND 'C0.A8.01.01'";
  struct Case {
    const char* name;
    std::string body;
    std::string keys;
  };
  // The default limit is taken to be at least the few keys here, and -1 means no limit on both
  // sides, as in SQLite's LIMIT. In the range case the label "gateway" has to be resolved to
  // C0.A8.01.01 first.
  const std::vector<Case> cases = {
      {"all", "", expected("", "100")},
      {"limit per file", "maxitems: 1", expected("", "1")},
      {"no limit", "maxitems: -1", expected("", "-1")},
      {"range by key and label",
       "ranges { from_key { key: \"0A.00.00.05\" } to_key { label: \"gateway\" } }", expected(range, "100")},
      {"a reversed range matches nothing",
       "ranges { from_key { key: \"C0\" } to_key { key: \"0A\" } }", ""},
  };
  for (const Case& c : cases) {
    const VRP::Message reply = hub.Query(request + c.body + " }");
    ASSERT_EQ(reply.command(), VRP::Message::KEYSPACE_RESPONSE) << c.name << ": " << ErrorOf(reply);
    std::string keys;
    for (const VRP::KeyT& k : reply.key_space_response().keys()) {
      keys += k.key() + "\n";
      // Only the key that Seed labelled has a label; the others must come back with an empty one
      // rather than with their key.
      EXPECT_EQ(k.label(), k.key() == "C0.A8.01.01" ? "gateway" : "") << c.name;
    }
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_EQ(reply.key_space_response().hits(), reply.key_space_response().keys_size()) << c.name;
  }

  // Both bounds are the same label, which narrows the range to a single key. Its attribute is
  // expected once here, not twice as after a pattern search.
  const VRP::Message attrs = hub.Query(request + "ranges { from_key { label: \"gateway\" } to_key { label: "
                                                 "\"gateway\" } } get_key_attributes: true }");
  ASSERT_GE(attrs.key_space_response().keys_size(), 1) << ErrorOf(attrs);
  ASSERT_EQ(attrs.key_space_response().keys(0).attributes_size(), 1);
  EXPECT_EQ(attrs.key_space_response().keys(0).attributes(0).attr_value(), "north");

  // The whole count is the span of row ids in each file, not a count of distinct keys.
  EXPECT_EQ(hub.Query(request + "count_only: true }").key_space_response().hits(),
            count("SELECT MAX(ROWID) - MIN(ROWID) + 1 FROM IN_KEYS"));
  // With a range the rows themselves are counted: two in instance 0's first file, one in its
  // second and none in instance 1's, so 3, although a listing of this range has 2 keys.
  EXPECT_EQ(hub.Query(request + "count_only: true ranges { from_key { key: \"0A.00.00.05\" } to_key { key: "
                                "\"C0.A8.01.01\" } } }")
                .key_space_response()
                .hits(),
            count("SELECT COUNT(*) FROM IN_KEYS " + range));

  // A store without "0.inki" has no keys; a range bound without key or label is an error reply.
  std::filesystem::remove(files.at(1).at(0));
  // The file just removed was instance 1's only one, so the 4 distinct keys of instance 0 remain:
  // 0A.00.00.02, 0A.00.00.07, C0.A8.01.01 and C0.A8.01.09.
  EXPECT_EQ(hub.Query(request + " }").key_space_response().keys_size(), 4);
  EXPECT_EQ(ErrorOf(hub.Query(request + "ranges { from_key { } to_key { key: \"x\" } } }")),
            "Error handling VRP Request : key: either key or label must be set");
}

// Checks the order inside one update: removals come first, then the rows and attributes of the
// keys in the order given.
TEST_F(KeyQueries, UpdateRemovesThenReplacesRowsAndWritesAttributes) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  // The quote and the comma in the name "o'k,1" would trip a removal that pasted names into SQL
  // unescaped or split a list at commas.
  Persist("INSERT INTO KEY_ATTRIBUTES (KEY, ATTR_NAME, ATTR_VALUE) VALUES ('C0.A8.01.01', 'o''k,1', 'x'), "
          "('C0.A8.01.01', 'rack', '7');");
  struct Case {
    const char* name;
    std::string body;
    std::string rows;
  };
  // The cases build on each other, so their order matters: each starts from the rows the one
  // before it left. In the second, key C0.A8.01.01 comes twice, and of its first entry neither
  // description "d1" nor attribute "a" survives. The last sends no keys and must leave the same
  // rows behind while still answering ok.
  const std::vector<Case> cases = {
      {"named removal keeps the other attributes; unset description is NULL",
       "keys { key: \"C0.A8.01.01\" label: \"gw\" attributes { attr_name: \"owner\" attr_value: \"ops\" } } "
       "remove_attributes: \"o'k,1\" remove_attributes: \"site\"",
       "C0.A8.01.01|gw|NULL\n--\nC0.A8.01.01|owner|ops\nC0.A8.01.01|rack|7\n"},
      {"clear removes all first; unset label is empty; the second entry of a key wins",
       "clear_attributes: true keys { key: \"C0.A8.01.01\" description: \"d1\" attributes { attr_name: \"a\" "
       "attr_value: \"1\" } } keys { key: \"0A.00.00.01\" label: \"db\" description: \"\" } "
       "keys { key: \"C0.A8.01.01\" label: \"edge\" attributes { attr_name: \"b\" attr_value: \"2\" } }",
       "0A.00.00.01|db|\nC0.A8.01.01|edge|NULL\n--\nC0.A8.01.01|b|2\n"},
      {"no keys", "", "0A.00.00.01|db|\nC0.A8.01.01|edge|NULL\n--\nC0.A8.01.01|b|2\n"},
  };
  for (const Case& c : cases) {
    const VRP::Message reply = hub.Query(Update(kHosts, c.body));
    ASSERT_EQ(reply.command(), VRP::Message::OK_RESPONSE) << c.name << ": " << ErrorOf(reply);
    EXPECT_EQ(reply.ok_response().original_command(), VRP::Message::UPDATE_KEY_REQUEST);
    EXPECT_EQ(reply.ok_response().message(), "ok");
    EXPECT_EQ(Rows(), c.rows) << c.name;
  }
}

// Sends four updates that must fail, each for a different reason, and compares the tables from
// before the first with those after the last.
TEST_F(KeyQueries, AFailedUpdateChangesNothingAndIsAnErrorReply) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  // A trigger fails the third key's row after two keys were written in the same transaction.
  Persist("CREATE TRIGGER refuse BEFORE INSERT ON KEYS WHEN NEW.Key = 'third' BEGIN SELECT RAISE(ABORT, 'no'); END;");
  const std::string before = Rows();
  // The first request clears attributes and writes two keys before the trigger stops it, so a
  // rollback has to undo real work. The next two have a group without braces and one with a path
  // in it.
  const std::vector<std::string> bad = {
      Update(kHosts, "clear_attributes: true keys { key: \"C0.A8.01.01\" label: \"x\" } keys { key: \"second\" } "
                     "keys { key: \"third\" }"),
      Update("6A1C2E3F-0B4D-4E5F-8A9B-0C1D2E3F4A5B", "keys { key: \"k\" }"),
      Update("{../../x}", "keys { key: \"k\" }"),
      // A group without a persist database: no file is made for it.
      Update("{00000000-0000-4000-8000-000000000001}", "keys { key: \"k\" }"),
  };
  for (const std::string& request : bad) {
    const VRP::Message reply = hub.Query(request);
    // The same text is expected for all four, so the reply does not tell which cause it was.
    EXPECT_EQ(ErrorOf(reply), "Error handling VRP Request : Error in key update  ") << request;
    // Its transaction ended before its answer: a writer that does not wait finds the file free.
    EXPECT_NO_THROW(Persist("BEGIN IMMEDIATE; ROLLBACK;", false)) << request;
  }
  // One comparison after the loop covers all four requests, since a change left by any of them
  // would still show.
  EXPECT_EQ(Rows(), before);
  EXPECT_FALSE(std::filesystem::exists(hub.tree.trafficRoot + "/persist/c-00000000-0000-4000-8000-000000000001.SQT"));
}

}  // namespace veltor::test
