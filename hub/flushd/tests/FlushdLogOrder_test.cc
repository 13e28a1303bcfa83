// The lines of the built veltor_flushd that say a group or an engine flush is stored come after its store has
// committed it, so that a reader that waits for the line finds what it announces. Each case holds a reader's
// lock on the store while the flush's commit waits for it (SQLite's pending lock shows the wait): the line
// must not be in the log then, and once the lock is gone it comes, with the flush's rows readable.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "hub/flushd/tests/support/FlushdFixture.h"

namespace veltor::test {
namespace {

constexpr const char* kGroup = "{11111111-2222-4333-8444-555555555555}";

using FLUSHER::Message;

// A reader's transaction on the file, which holds its shared lock until Release: a writer's commit waits.
class ReaderLock {
 public:
  explicit ReaderLock(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_exec(m_db, "BEGIN; SELECT COUNT(*) FROM sqlite_master;", nullptr, nullptr, nullptr) != SQLITE_OK)
      m_error = sqlite3_errmsg(m_db);
  }
  ~ReaderLock() { Release(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;
  const std::string& error() const { return m_error; }
  void Release() {
    if (m_db == nullptr) return;
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(m_db);
    m_db = nullptr;
  }

 private:
  sqlite3* m_db = nullptr;
  std::string m_error;
};

// Whether a writer is committing to the file and waits for its readers: its pending lock turns new readers away.
// Asked from another process: a connection of the reader's own process would share its shared lock.
bool CommitWaits(const std::string& path) {
  return CommandOutput("sqlite3 -readonly '" + path + "' 'SELECT COUNT(*) FROM sqlite_master' 2>&1; true")
             .find("database is locked") != std::string::npos;
}

Message Command(Message::Command command) {
  Message m;
  m.set_command(command);
  return m;
}

class FlushdLogOrder : public FlushdFixture {
 protected:
  void SetUp() override {
    FlushdFixture::SetUp();
    tree.probes = {{"probe0", 0}};
  }
  int Count(const std::string& piece) const {
    const std::string log = tree.Log();
    int n = 0;
    for (size_t at = log.find(piece); at != std::string::npos; at = log.find(piece, at + 1)) ++n;
    return n;
  }
};

struct Case {
  const char* name;
  const char* line;  // what announces the store
  // The group's messages of flush n (1 or 2) stamped ts.
  std::function<void(FlusherSender&, int64_t ts, int n)> send;
  const char* prefix;  // of the group directory; none: the persist tier's
  const char* store;   // the file in the group's layer directory
  const char* query;  // gives "2\n" once both flushes are stored
};

TEST_F(FlushdLogOrder, AStoredGroupIsLoggedOnceItsStoreHasCommittedIt) {
  const std::vector<Case> cases = {
      {"key update", "END-KEY-UPDATE",
       [](FlusherSender& s, int64_t, int n) {
         Message b = Command(Message::BEGIN_KEY_UPDATE);
         b.mutable_begin_key_update()->set_guid(kGroup);
         s.Send(b);
         Message k = Command(Message::KEY_UPDATE);
         k.mutable_key_update()->set_key("C0.A8.01.0A");
         k.mutable_key_update()->set_label("label" + std::to_string(n));
         s.Send(k);
         Message e = Command(Message::END_KEY_UPDATE);
         e.mutable_end_key_update()->set_guid(kGroup);
         s.Send(e);
       },
       nullptr, nullptr, "SELECT substr(UserLabel, 6) FROM KEYS"},
      {"alerts", "END-ALERT-FLUSH",
       [](FlusherSender& s, int64_t ts, int) {
         Message b = Command(Message::BEGIN_ALERT_FLUSH);
         b.mutable_begin_alert_flush()->set_guid(kGroup);
         b.mutable_begin_alert_flush()->set_timestamp(ts);
         s.Send(b);
         Message a = Command(Message::ALERT_FLUSH);
         a.mutable_alert_flush()->set_timestamp(ts);
         a.mutable_alert_flush()->set_sig_id("1:2001");
         s.Send(a);
         Message e = Command(Message::END_ALERT_FLUSH);
         e.mutable_end_alert_flush()->set_guid(kGroup);
         e.mutable_end_alert_flush()->set_name("alerts");
         s.Send(e);
       },
       "a-", "0.alert", "SELECT COUNT(*) FROM ALERTS"},
      {"resources", "END-RES-FLUSH",
       [](FlusherSender& s, int64_t ts, int) {
         Message b = Command(Message::BEGIN_RESOURCE_FLUSH);
         b.mutable_begin_resource_flush()->set_guid(kGroup);
         b.mutable_begin_resource_flush()->set_timestamp(ts);
         s.Send(b);
         Message r = Command(Message::RESOURCE_FLUSH);
         r.mutable_resource_flush()->set_timestamp(ts);
         r.mutable_resource_flush()->set_resource_uri("www.example.com/");
         s.Send(r);
         Message e = Command(Message::END_RESOURCE_FLUSH);
         e.mutable_end_resource_flush()->set_guid(kGroup);
         e.mutable_end_resource_flush()->set_name("resources");
         s.Send(e);
       },
       "r-", "10.res", "SELECT COUNT(*) FROM RESOURCES"},
      {"documents", "END-FTS-FLUSH",
       [](FlusherSender& s, int64_t ts, int n) {
         Message b = Command(Message::BEGIN_FTS_FLUSH);
         b.mutable_begin_fts_flush()->set_guid(kGroup);
         b.mutable_begin_fts_flush()->set_timestamp(ts);
         s.Send(b);
         Message d = Command(Message::FTS_FLUSH);
         d.mutable_fts_flush()->set_timestamp(ts);
         d.mutable_fts_flush()->set_doc_id(n);
         d.mutable_fts_flush()->set_flow_key("06A:0A.01.02.03:p-9C40_0A.09.08.07:p-0050");
         d.mutable_fts_flush()->set_full_content("GET / HTTP/1.1");
         s.Send(d);
         Message e = Command(Message::END_FTS_FLUSH);
         e.mutable_end_fts_flush()->set_guid(kGroup);
         e.mutable_end_fts_flush()->set_name("documents");
         s.Send(e);
       },
       "f-", "10.fts", "SELECT COUNT(*) FROM VELTOR_FTSF"},
      {"flow trackers", "END-IPF-TRK-FLUSH",
       [](FlusherSender& s, int64_t ts, int n) {
         FlushdFixture::BeginTracker(s, kGroup, 2);
         Message r = Command(Message::IPF_TRACK_FLUSH);
         FLUSHER::IPFTrackFlush* f = r.mutable_ipf_track_flush();
         f->set_timestamp(ts);
         f->set_rank(1);
         f->set_key("06A:0A.01.02.03:p-9C40_0A.09.08.07:p-0050");
         f->set_value(n);
         s.Send(r);
         FlushdFixture::EndTracker(s, kGroup, 2);
       },
       "s-", "0.trki", "SELECT COUNT(*) FROM TRACKERS_02"},
      {"flows", "END-IPFLOW-FLUSH     flushed=",  // the INFO line (the DEBUG one says " cmd=" first)
       [](FlusherSender& s, int64_t ts, int n) {
         FlushdFixture::BeginFlows(s, kGroup);
         FlushdFixture::SendFlowRecord(s, "06A:0A.01.02.03:p-9C40_0A.09.08.07:p-0050", ts - 10, ts, n);
         FlushdFixture::EndFlows(s);
       },
       "s-", "0.flw", "SELECT COUNT(*) FROM ZFLOWBLOCKS"},
      // The toppers are committed with their engine flush, on the layer's table workers.
      {"toppers", "END-ENGINE-FLUSH",
       [](FlusherSender& s, int64_t ts, int n) {
         Message b = Command(Message::BEGIN_CGTOP_FLUSH);
         b.mutable_begin_cgtop_flush()->set_guid(kGroup);
         b.mutable_begin_cgtop_flush()->set_meter(0);
         s.Send(b);
         Message r = Command(Message::CGTOP_FLUSH);
         r.mutable_cgtop_flush()->set_timestamp(ts);
         r.mutable_cgtop_flush()->set_key("k" + std::to_string(n));
         r.mutable_cgtop_flush()->set_value(n);
         s.Send(r);
         Message e = Command(Message::END_CGTOP_FLUSH);
         e.mutable_end_cgtop_flush()->set_guid(kGroup);
         s.Send(e);
       },
       "c-", "0.topi", "SELECT COUNT(*) FROM TOPS_00"},
  };
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  int flushes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t ts = t0 + 60 * flushes / 2;  // one hour, one slice: one file for the resources and documents
    probe0.BeginEngineFlush(0, ts);
    c.send(probe0, ts, 1);
    probe0.EndEngineFlush(0, ts);
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", ++flushes)) << tree.Log();
    const std::string file = c.prefix == nullptr
                                 ? tree.trafficRoot + "/persist/c-" + std::string(kGroup).substr(1, 36) + ".SQT"
                                 : LayerDir(c.prefix, kGroup) + "/" + c.store;
    const int said = Count(c.line);

    ReaderLock reader(file);
    ASSERT_EQ(reader.error(), "") << file;
    probe0.BeginEngineFlush(0, ts + 30);
    c.send(probe0, ts + 30, 2);
    probe0.EndEngineFlush(0, ts + 30);
    ASSERT_TRUE(WaitFor([&] { return CommitWaits(file); }, 20000)) << "no commit waited for the reader\n" << tree.Log();
    const int early = Count(c.line);
    reader.Release();
    EXPECT_EQ(early, said) << "logged while its commit still waited for the reader\n" << tree.Log();
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", ++flushes)) << tree.Log();
    EXPECT_EQ(Count(c.line), said + 1) << tree.Log();
    EXPECT_EQ(Sql(file, c.query), "2\n") << file;
  }
}

}  // namespace
}  // namespace veltor::test
