// Edge graphs end to end: edges pushed into the built veltor_flushd on two operator instances and two hours,
// graphs asked of the built veltor_vrpd through the Python client, and every graph checked against what
// python3-plyvel reads from a copy of the same "e-<hour>.ldb" stores; graph queries run during engine flushes
// cost the flush daemon no edge.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "hub/queries/tests/support/QueryHub.h"

namespace veltor::test {
namespace {

// Seeds two flush daemon instances with a few known edges, asks the query daemon for graphs, and
// compares them with the stores read independently by a Python script. Both sides are turned into
// the same text, "<from>-<to>:<group>=<keys>;" per store, so that a plain comparison of sorted
// lists decides. Tests call Seed first, because it starts the hub and waits until its flushes are
// logged as ended. Later tests keep flushing while a second thread queries, or swap a store's
// CURRENT file to make it unreadable for a time.
constexpr const char* kSubject = "{31111111-2222-4333-8444-555555555555}";
constexpr const char* kV1 = "{41111111-2222-4333-8444-555555555555}";
constexpr const char* kV2 = "{51111111-2222-4333-8444-555555555555}";

// Edges of one engine flush: vertex group -> subject key -> vertex keys.
using Edges = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// Holds one hub per test. Seed puts subject "k1" into three stores: instance 0 in two hours and
// instance 1 in one.
class EdgeGraph : public ::testing::Test {
 protected:
  // The three groups are registered here, before Seed starts the hub.
  void SetUp() override {
    t0 = DateSeconds("2026-03-10 10:05:00", "UTC");
    for (const char* g : {kSubject, kV1, kV2})
      hub.ConfigSql(std::string("INSERT INTO VELTOR_COUNTER_GROUPS (CounterGUID, Name, TopNCommitIntervalSecs, "
                                "BucketSizeMS, RowStatus) VALUES ('") +
                    g + "', 'g', 300, 60000, 'Active');");
  }
  void TearDown() override { EXPECT_TRUE(hub.Stop()) << hub.tree.Log(); }

  // A persist database with the labels, as the flush daemon lays one out.
  void Labels(const std::string& group, const std::string& key, const std::string& label) const {
    // The directory is made here if need be, since Seed sends edges and no key updates.
    const std::string dir = hub.tree.trafficRoot + "/persist";
    CommandOutput("mkdir -p '" + dir + "'");
    // The file name carries the GUID without its braces, hence the substr that drops the first and
    // last character.
    CommandOutput("sqlite3 '" + dir + "/c-" + group.substr(1, group.size() - 2) +
                  ".SQT' \"CREATE TABLE IF NOT EXISTS KEYS (Key VARCHAR PRIMARY KEY, UserLabel VARCHAR, "
                  "UserDescription VARCHAR); INSERT INTO KEYS VALUES ('" +
                  key + "', '" + label + "', NULL);\"");
  }

  // Sends one complete engine flush. Each vertex group gets its own begin and end pair, and the
  // edge messages between them name only the subject key and vertices; the groups come from the
  // begin message.
  static void Flush(FlusherSender& s, int instance, int64_t ts, const Edges& edges) {
    s.BeginEngineFlush(instance, ts);
    for (const auto& [vertexGroup, subjects] : edges) {
      FLUSHER::Message b;
      b.set_command(FLUSHER::Message::BEGIN_EDGE_FLUSH);
      b.mutable_begin_edge_flush()->set_subject_guid(kSubject);
      b.mutable_begin_edge_flush()->set_vertex_guid(vertexGroup);
      b.mutable_begin_edge_flush()->set_timestamp(ts);
      s.Send(b);
      for (const auto& [subject, vertices] : subjects) {
        FLUSHER::Message m;
        m.set_command(FLUSHER::Message::EDGE_FLUSH);
        m.mutable_edge_flush()->set_subject_key(subject);
        for (const std::string& v : vertices) m.mutable_edge_flush()->add_vertex_keys(v);
        s.Send(m);
      }
      FLUSHER::Message e;
      e.set_command(FLUSHER::Message::END_EDGE_FLUSH);
      e.mutable_end_edge_flush()->set_subject_guid(kSubject);
      e.mutable_end_edge_flush()->set_owner_tag("test");
      e.mutable_end_edge_flush()->set_timestamp(ts);
      s.Send(e);
    }
    s.EndEngineFlush(instance, ts);
  }

  // Must run before any query or Flush, as the senders are used only after hub.Start. The labels
  // make "server" stand for k1 and "alpha" for vertex a.
  void Seed() {
    hub.Start();
    Labels(kSubject, "k1", "server");
    Labels(kV1, "a", "alpha");
    hub.senders[0]->OpenEngine(0);
    hub.senders[1]->OpenEngine(1);
    // k2 appears in this flush alone, so the other two stores have nothing for it.
    Flush(*hub.senders[0], 0, t0, {{kV1, {{"k1", {"a", "b"}}, {"k2", {"c"}}}}, {kV2, {{"k1", {"x"}}}}});
    Flush(*hub.senders[0], 0, t0 + 3600, {{kV1, {{"k1", {"d"}}}}});
    Flush(*hub.senders[1], 1, t0 + 60, {{kV2, {{"k1", {"y", "z"}}}}});
    // The 3 is the number of flushes above; QueriesDuringEngineFlushes builds its own count on it.
    ASSERT_TRUE(hub.tree.WaitForLog("END-ENGINE-FLUSH", 3)) << hub.tree.Log();
  }

  // Per store of the window, as python3-plyvel reads a copy of it: "<from>-<to>:" and, in key order,
  // "<vertex group>=<sorted vertices>;" of the subject's entries (those of `only` when given).
  std::vector<std::string> FromPlyvel(const std::string& subject, int64_t from, int64_t to,
                                      const std::string& only = "") const {
    // The script opens a copy because LevelDB lets one process at a time hold a store, and the
    // daemon may have this one open. LOCK is left out of the copy. Vertices are sorted but not
    // made unique, so an edge stored twice would show up as a difference.
    WriteFile(hub.tree.Path("edges.py"), R"PY(
import plyvel, shutil, sys, tempfile, os
store, prefix, only = sys.argv[1], sys.argv[2].encode() + b'/', sys.argv[3].encode()
copy = os.path.join(tempfile.mkdtemp(dir=os.path.dirname(sys.argv[0])), 'e.ldb')  # in the test's tree, removed with it
shutil.copytree(store, copy, ignore=shutil.ignore_patterns('LOCK'))
db = plyvel.DB(copy)
out = '%s-%s:' % (db.get(b'fromts').decode(), db.get(b'tots').decode())
for k, v in db.iterator(prefix=prefix):
    group = k[len(prefix):]
    if only and group != only:
        continue
    out += '%s=%s;' % (group.decode(), ','.join(sorted(x for x in v.decode().split('\t') if x)))
print(out)
)PY");
    std::vector<std::string> graphs;
    for (const std::string& store :
         Lines(CommandOutput("find '" + hub.tree.trafficRoot + "' -type d -name 'e-*.ldb' | sort"))) {
      // Standard error is merged in, so a Python traceback ends up in `line`, where stoll throws
      // on it and the test fails instead of skipping the store.
      const std::string line = CommandOutput("/usr/bin/python3 '" + hub.tree.Path("edges.py") + "' '" + store +
                                             "' '" + subject + "' '" + only + "' 2>&1");
      // stoll stops at the first character that is no digit: "100-200:..." gives 100, and the text
      // after the first '-' gives 200.
      const int64_t f = std::stoll(line), t = std::stoll(line.substr(line.find('-') + 1));
      // Half-open overlap: a store that ends exactly at `from`, or starts exactly at `to`, is left
      // out. A store without entries for the subject still yields its bare "<from>-<to>:". The
      // substr drops the newline that print adds.
      if (from < t && f < to) graphs.push_back(line.substr(0, line.size() - 1));
    }
    std::sort(graphs.begin(), graphs.end());
    return graphs;
  }

  // Writes a reply in FromPlyvel's format. Vertices and graphs are sorted, but vertex groups are
  // not, so a reply must list them in the store's key order to match.
  static std::vector<std::string> Graphs(const VRP::GraphResponse& r) {
    std::vector<std::string> graphs;
    for (const VRP::EdgeGraphT& g : r.graphs()) {
      std::string out = std::to_string(g.time_interval().from().tv_sec()) + "-" +
                        std::to_string(g.time_interval().to().tv_sec()) + ":";
      for (const VRP::VertexGroupT& vg : g.vertex_groups()) {
        std::vector<std::string> keys;
        for (const VRP::KeyT& k : vg.vertices()) keys.push_back(k.key());
        std::sort(keys.begin(), keys.end());
        out += vg.vertex_group() + "=";
        for (size_t i = 0; i < keys.size(); ++i) out += (i ? "," : "") + keys[i];
        out += ";";
      }
      graphs.push_back(out);
    }
    std::sort(graphs.begin(), graphs.end());
    return graphs;
  }

  // `subject` is the inside of subject_key, so a caller can give a key, a label or both; `more`
  // adds further request fields such as vertex_group.
  std::string Request(const std::string& subject, int64_t from, int64_t to, const std::string& more = "") const {
    return "command: GRAPH_REQUEST graph_request { time_interval { " + Interval(from, to) + " } counter_group: \"" +
           kSubject + "\" subject_key { " + subject + " } " + more + " }";
  }

  QueryHub hub;
  int64_t t0 = 0;
};

}  // namespace

// Compares replies with the stores for several subjects and windows, then checks label lookup and
// the requests that must be refused.
TEST_F(EdgeGraph, GraphsEqualWhatPlyvelReadsFromTheStores) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  // Store keys have the form "<subject group>/<subject key>/<vertex group>"; the script adds the
  // second slash itself.
  const std::string prefix = std::string(kSubject) + "/";
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> expected;
  };
  // The expected lists are read while this table is built, before the first query. Stores without
  // the subject or the wanted group count too: k2 has edges in one store, yet three graphs are
  // expected.
  const std::vector<Case> cases = {
      {"every store of both instances", Request("key: \"k1\"", t0 - 60, t0 + 7200),
       FromPlyvel(prefix + "k1", t0 - 60, t0 + 7200)},
      {"the label wins over the key", Request("key: \"k2\" label: \"server\"", t0 - 60, t0 + 7200),
       FromPlyvel(prefix + "k1", t0 - 60, t0 + 7200)},
      {"one vertex group; a graph per store even without it", Request("key: \"k1\"", t0 - 60, t0 + 7200,
                                                                       std::string("vertex_group: \"") + kV2 + "\""),
       FromPlyvel(prefix + "k1", t0 - 60, t0 + 7200, kV2)},
      {"another subject", Request("key: \"k2\"", t0 - 60, t0 + 7200), FromPlyvel(prefix + "k2", t0 - 60, t0 + 7200)},
      {"only the stores the window meets", Request("key: \"k1\"", t0 + 3000, t0 + 7200),
       FromPlyvel(prefix + "k1", t0 + 3000, t0 + 7200)},
  };
  for (const Case& c : cases) {
    const VRP::Message reply = hub.Query(c.request);
    ASSERT_EQ(reply.command(), VRP::Message::GRAPH_RESPONSE) << c.name << ": " << ErrorOf(reply);
    EXPECT_EQ(reply.graph_response().counter_group(), kSubject);
    EXPECT_EQ(Graphs(reply.graph_response()), c.expected) << c.name;
  }
  // Guards against a comparison of empty lists: had the script found no store, the cases above
  // could agree on nothing.
  EXPECT_EQ(FromPlyvel(prefix + "k1", t0 - 60, t0 + 7200).size(), 3u);

  // With only a label given, the reply must name the key that it was resolved to.
  const VRP::Message reply = hub.Query(Request("label: \"server\"", t0 - 60, t0 + 7200));
  ASSERT_EQ(reply.command(), VRP::Message::GRAPH_RESPONSE) << ErrorOf(reply);
  EXPECT_EQ(reply.graph_response().subject_key().key(), "k1");
  EXPECT_EQ(reply.graph_response().subject_key().label(), "server");
  // Vertex labels from the vertex group's own KEYS table, else the readable form.
  for (const VRP::EdgeGraphT& g : reply.graph_response().graphs())
    for (const VRP::VertexGroupT& vg : g.vertex_groups())
      for (const VRP::KeyT& v : vg.vertices())
        EXPECT_EQ(v.label(), v.key() == "a" ? "alpha" : v.readable()) << v.key();

  // The window is valid, so the first two requests can fail only for their malformed group and
  // empty subject key; the third leaves the window out.
  const std::string window = "time_interval { " + Interval(t0, t0 + 60) + " } ";
  for (const std::string& bad :
       {"command: GRAPH_REQUEST graph_request { " + window + "counter_group: \"{../x}\" subject_key { key: \"k1\" } }",
        "command: GRAPH_REQUEST graph_request { " + window + "counter_group: \"" + kSubject + "\" subject_key { } }",
        "command: GRAPH_REQUEST graph_request { counter_group: \"" + std::string(kSubject) +
            "\" subject_key { key: \"k1\" } }"})
    EXPECT_NE(ErrorOf(hub.Query(bad)), "") << bad;
}

// One thread asks for graphs without pause while thirty flushes go to instance 1; afterwards all
// thirty vertices must be in its store and no query may have failed.
TEST_F(EdgeGraph, QueriesDuringEngineFlushesCostNoEdge) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, failed{0};
  std::thread asker([&] {
    while (!done) {
      const VRP::Message reply = hub.Query(Request("key: \"k1\"", t0 - 60, t0 + 7200));
      // The conditional picks which of the two atomics is incremented; a reply of another kind
      // than a graph counts as failed.
      ++(reply.command() == VRP::Message::GRAPH_RESPONSE ? answered : failed);
    }
  });
  constexpr int kFlushes = 30;
  std::vector<std::string> vertices;
  // The flushes run from t0 + 61 to t0 + 90, after Seed's flush at t0 + 60 and within the same
  // hour, so they add to one store entry. Numbering from 100 keeps the names at three digits, v100
  // to v129.
  for (int i = 0; i < kFlushes; ++i) {
    vertices.push_back("v" + std::to_string(100 + i));
    Flush(*hub.senders[1], 1, t0 + 61 + i, {{kV1, {{"k1", {vertices.back()}}}}});
  }
  // Waits for 33 flushes, Seed's three included. The result is kept and asserted after the join.
  const bool flushed = hub.tree.WaitForLog("END-ENGINE-FLUSH", 3 + kFlushes);
  // At least one query after the last flush, so that the asker has overlapped the whole run.
  const int before = answered + failed;
  ASSERT_TRUE(WaitFor([&] { return answered + failed > before; }, 30000));
  done = true;
  asker.join();
  ASSERT_TRUE(flushed) << hub.tree.Log();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(answered, 0);
  EXPECT_EQ(hub.tree.Log().find("edge store not opened"), std::string::npos);

  // Seed gave instance 1 no edges under kV1, so its entry there should hold exactly the new
  // vertices.
  std::string expected = std::string(kV1) + "=";
  std::sort(vertices.begin(), vertices.end());
  for (size_t i = 0; i < vertices.size(); ++i) expected += (i ? "," : "") + vertices[i];
  const std::vector<std::string> stores = FromPlyvel(std::string(kSubject) + "/k1", t0 - 60, t0 + 120);
  ASSERT_FALSE(stores.empty());
  // The closing ";" makes the list exact at its end: a further vertex after v129 would break the
  // match.
  EXPECT_NE(std::find_if(stores.begin(), stores.end(),
                         [&](const std::string& s) { return s.find(expected + ";") != std::string::npos; }),
            stores.end())
      << expected;
}

// Breaks one store by hand, first for a while and then for the whole query, to tell a wait that
// succeeds from one that gives up.
TEST_F(EdgeGraph, AStoreCaughtMidRewriteIsWaitedForAndOneThatStaysUnreadableIsAnErrorReply) {
  ASSERT_NO_FATAL_FAILURE(Seed());
  const std::string request = Request("key: \"k1\"", t0 - 60, t0 + 7200);
  // Read before CURRENT is changed, since the script could not open a copy of the broken store
  // either.
  const std::vector<std::string> expected = FromPlyvel(std::string(kSubject) + "/k1", t0 - 60, t0 + 7200);
  // CURRENT naming a manifest that is not there: what a copy meets when the flush daemon reopened the store
  // (a new manifest, the old one removed) between the copy's listing and its reads.
  const std::string store = hub.Stores("e-*.ldb").at(0);
  const std::string current = store + "/CURRENT";
  const std::string manifest = ReadFile(current);
  // Writing a second file and renaming it over CURRENT swaps the content in one step, so a reader
  // meets the old text or the new, not a half-written one.
  const auto setCurrent = [&](const std::string& text) {
    WriteFile(current + ".new", text);
    std::filesystem::rename(current + ".new", current);
  };

  setCurrent("MANIFEST-999999\n");
  // launch::async starts the query at once on its own thread. A deferred one would start only at
  // get(), and the log wait below would see no attempt.
  std::future<VRP::Message> pending = std::async(std::launch::async, [&] { return hub.Query(request); });
  // A rewrite that outlasts many attempts: the query goes on waiting, and is answered once the store reads.
  ASSERT_TRUE(hub.tree.WaitForLog("[QEDGE] copy of " + store + " taken again", 10)) << hub.tree.Log();
  setCurrent(manifest);
  const VRP::Message reply = pending.get();
  ASSERT_EQ(reply.command(), VRP::Message::GRAPH_RESPONSE) << ErrorOf(reply);
  EXPECT_EQ(Graphs(reply.graph_response()), expected);

  // A store that stays unreadable is named in the error reply, after a bounded wait.
  setCurrent("MANIFEST-999999\n");
  // Nothing repairs the store this time, so the call returns only if the daemon gives up by
  // itself.
  const std::string error = ErrorOf(hub.Query(request));
  // Put back before the check, so the store is whole again when TearDown stops the hub.
  setCurrent(manifest);
  EXPECT_NE(error.find("edge store " + store + " not copied in "), std::string::npos) << error;
}

}  // namespace veltor::test
