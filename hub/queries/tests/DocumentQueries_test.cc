// Full-text document search end to end: documents that the built veltor_flushd stores in the hourly shards of the
// operator instances' slices, searched through the built veltor_vrpd by the Python client and checked with sqlite3
// over the "<hour>.fts" shards.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "hub/queries/tests/support/QueryHub.h"

namespace veltor::test {
namespace {

constexpr const char* kDocs = "{7C3A4D5E-6F70-4182-AC9D-1E2F3A4B5C6D}";
constexpr const char* kFlowA = "06A:0A.01.02.03:p-9C40_0A.09.08.07:p-0050";
constexpr const char* kFlowB = "06A:0A.01.02.04:p-9C41_0A.09.08.07:p-0050";
constexpr const char* kFlowC = "11A:0A.01.02.05:p-D431_0A.09.08.08:p-0035";

struct SDoc {
  int instance;
  int64_t offset;  // seconds after t0; each hour is flushed into its own slice
  int64_t docId;
  const char* flow;
  const char* text;  // null: a reference to a document already sent
};

class DocumentQueries : public ::testing::Test {
 protected:
  void SetUp() override { t0 = DateSeconds("2026-03-10 10:05:00", "UTC"); }
  void TearDown() override { EXPECT_TRUE(hub.Stop()) << hub.tree.Log(); }

  void Push(const std::vector<SDoc>& docs) {
    hub.Start();
    QueryHub::EventFlushes flushes;
    for (const SDoc& d : docs) {
      FLUSHER::Message m;
      m.set_command(FLUSHER::Message::FTS_FLUSH);
      FLUSHER::FTSFlush* f = m.mutable_fts_flush();
      f->set_timestamp(t0 + d.offset);
      f->set_doc_id(d.docId);
      f->set_flow_key(d.flow);
      if (d.text != nullptr) {
        f->set_attributes("HOST^example\x0F");
        f->set_full_content(d.text);
      }
      flushes[{d.instance, t0 + d.offset / 3600 * 3600}].emplace_back(kDocs, m);
    }
    ASSERT_TRUE(hub.Flush(flushes)) << hub.tree.Log();
    shards = hub.Stores("*.fts");
  }

  // The dotted ids of the documents that a statement selects in every shard, sorted.
  std::vector<std::string> Select(const std::string& sql) const {
    std::vector<std::string> ids;
    for (const std::string& f : shards)
      for (const std::string& line : Lines(CommandOutput("sqlite3 '" + f + "' \"" + sql + "\"")))
        ids.push_back(hub.IdPrefix(f) + line);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  static std::vector<std::string> Ids(const VRP::Message& reply) {
    std::vector<std::string> ids;
    for (const VRP::DocumentT& d : reply.query_fts_response().documents()) ids.push_back(d.doc_id());
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  VRP::Message Search(const std::string& query, const std::string& more = "") const {
    return hub.Query("command: QUERY_FTS_REQUEST query_fts_request { fts_group: \"" + std::string(kDocs) +
                     "\" time_interval { " + Interval(t0, t0 + 3700) + " } query: \"" + query + "\" " + more + " }");
  }

  QueryHub hub;
  int64_t t0 = 0;
  std::vector<std::string> shards;
};

}  // namespace

TEST_F(DocumentQueries, SearchFindsWhatTheShardsFind) {
  ASSERT_NO_FATAL_FAILURE(Push({
      {0, 10, 3839810722, kFlowA, "GET /index.html HTTP/1.1 Host: a.example User-Agent: curl/8"},
      {0, 20, 102, kFlowB, "GET /api/items HTTP/1.1 Host: b.example"},
      {0, 30, 3839810722, kFlowC, nullptr},
      {0, 3610, 103, kFlowA, "POST /login HTTP/1.1 Host: a.example"},
      {0, 3620, 106, kFlowB, "GET /more HTTP/1.1 Host: a.example"},
      {1, 0, 104, kFlowC, "GET /it's HTTP/1.1 Host: c.example"},
      {2, 3630, 105, kFlowA, "GET /index.html HTTP/1.1 Host: d.example"},
  }));
  ASSERT_EQ(shards.size(), 4u) << hub.tree.Log();
  // A journal beside a shard is no shard.
  std::ofstream(shards.front().substr(0, shards.front().rfind('/')) + "/7.fts-journal") << "not a database";

  // Full-text expressions find what sqlite3 finds in the shards; the flow key finds the documents of that flow.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index", "index"},
      {"host AND curl", "host AND curl"},
      {R"(\"a example\")", R"(\"a example\")"},
      {"get NOT index", "get NOT index"},
      {"it's", "it''s"},
      {"nothing", "nothing"},
  };
  for (const auto& [query, match] : cases) {
    const VRP::Message reply = Search(query);
    ASSERT_EQ(reply.command(), VRP::Message::QUERY_FTS_RESPONSE) << query << ": " << ErrorOf(reply);
    EXPECT_EQ(reply.query_fts_response().fts_group(), kDocs);
    EXPECT_EQ(Ids(reply), Select("SELECT docid FROM VELTOR_FTSI WHERE VELTOR_FTSI MATCH '" + match + "'")) << query;
  }
  for (const char* flow : {kFlowA, kFlowC}) {
    const VRP::Message reply = Search("veltorflowkey  " + std::string(flow) + " trailing words");
    EXPECT_EQ(Ids(reply), Select("SELECT DocID FROM VELTOR_FTSF WHERE flowkey='" + std::string(flow) + "'"))
        << flow << ": " << ErrorOf(reply);
  }

  // A document carries its text, attributes, probe and every flow it was seen on.
  const VRP::Message one = Search("curl");
  ASSERT_EQ(one.query_fts_response().documents_size(), 1) << ErrorOf(one);
  const VRP::DocumentT& doc = one.query_fts_response().documents(0);
  std::string shard;  // the one that holds it
  for (const std::string& f : shards)
    if (hub.IdPrefix(f) + "3839810722" == doc.doc_id()) shard = f;
  EXPECT_EQ(doc.fullcontent() + "\n",
            CommandOutput("sqlite3 '" + shard + "' 'SELECT fullcontent FROM VELTOR_FTSC WHERE DocID=3839810722'"));
  EXPECT_EQ(doc.attributes().substr(0, 13), "HOST^example\x0F");
  EXPECT_EQ(doc.probe_id(), "probe0");
  ASSERT_EQ(doc.flows_size(), 2);
  EXPECT_EQ(doc.flows(0).flowkey(), kFlowA);
  EXPECT_EQ(doc.flows(0).time().tv_sec(), t0 + 10);
  EXPECT_EQ(doc.flows(1).flowkey(), kFlowC);

  // The limit holds per instance, over its shards (instance 0 has 2 + 2 documents, the others 1 each).
  for (const auto& [query, limit, count] : std::vector<std::tuple<std::string, int, int>>{
           {"example", 3, 5}, {"example", 1, 3}, {"example", 0, 0}, {"veltorflowkey " + std::string(kFlowA), 1, 2}}) {
    const VRP::Message reply = Search(query, "maxitems: " + std::to_string(limit));
    EXPECT_EQ(reply.query_fts_response().documents_size(), count) << query << " " << limit << ": " << ErrorOf(reply);
  }

  // A shard whose only flow lies on the window's first second is read.
  const VRP::Message edge =
      hub.Query("command: QUERY_FTS_REQUEST query_fts_request { fts_group: \"" + std::string(kDocs) +
                "\" time_interval { " + Interval(t0, t0 + 5) + " } query: \"c example\" }");
  ASSERT_EQ(edge.query_fts_response().documents_size(), 1) << ErrorOf(edge);
  EXPECT_EQ(edge.query_fts_response().documents(0).fullcontent().substr(0, 9), "GET /it's");

  // The count: the row-id spans of the shards' documents.
  int64_t span = 0;
  for (const std::string& f : shards)
    span += std::stoll(
        CommandOutput("sqlite3 '" + f + "' 'SELECT IFNULL(MAX(rowid) - MIN(rowid) + 1, 0) FROM VELTOR_FTSC'"));
  const VRP::Message count = Search("ignored", "approx_count_only: true");
  EXPECT_EQ(count.query_fts_response().approx_count(), span) << ErrorOf(count);
  EXPECT_EQ(count.query_fts_response().documents_size(), 0);

  // An expression that SQLite refuses, and a shard that cannot be read, are error replies with SQLite's text.
  EXPECT_NE(ErrorOf(Search(R"(\"unterminated)")).find("malformed MATCH expression"), std::string::npos);
  ASSERT_EQ(CommandOutput("sqlite3 '" + shard + "' 'DROP TABLE VELTOR_FTSF'"), "");
  EXPECT_NE(ErrorOf(Search("index")).find("no such table: VELTOR_FTSF"), std::string::npos);
}

}  // namespace veltor::test
