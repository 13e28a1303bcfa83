// Alert, resource and document flushes pushed to the built veltor_flushd, read back with the sqlite3 program:
// the rows as stored, a document found through its full-text index, a flush rolled back whole on an insert
// error, and documents past the time budget counted and logged.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "common/tests/support/TestSupport.h"
#include "hub/flushd/tests/support/FlushdFixture.h"

namespace veltor::test {
namespace {

// One GUID serves the alert, resource and document groups alike. Their stores stay apart because
// each kind is read back under its own directory prefix, a-, r- or f-, which the tests pass to
// LayerDir.
constexpr const char* kGroup = "{11111111-2222-4333-8444-555555555555}";

using FLUSHER::Message;

// Records go between Begin and End of their kind, and those inside the sender's BeginEngineFlush
// and EndEngineFlush. Each test waits for a log line that shows the flush was handled, stops the
// daemon and only then opens the store files.
class FlushdEvents : public FlushdFixture {
 protected:
  // The command picks which submessage is filled. Whatever is neither alert nor resource takes the
  // document branch, so a further kind of group needs a branch of its own here and in End.
  void Begin(FlusherSender& s, Message::Command command, int64_t ts) {
    Message m;
    m.set_command(command);
    if (command == Message::BEGIN_ALERT_FLUSH) {
      m.mutable_begin_alert_flush()->set_guid(kGroup);
      m.mutable_begin_alert_flush()->set_timestamp(ts);
    } else if (command == Message::BEGIN_RESOURCE_FLUSH) {
      m.mutable_begin_resource_flush()->set_guid(kGroup);
      m.mutable_begin_resource_flush()->set_timestamp(ts);
    } else {
      m.mutable_begin_fts_flush()->set_guid(kGroup);
      m.mutable_begin_fts_flush()->set_timestamp(ts);
    }
    s.Send(m);
  }
  void End(FlusherSender& s, Message::Command command) {
    Message m;
    m.set_command(command);
    if (command == Message::END_ALERT_FLUSH) {
      m.mutable_end_alert_flush()->set_guid(kGroup);
      m.mutable_end_alert_flush()->set_name("alerts");
    } else if (command == Message::END_RESOURCE_FLUSH) {
      m.mutable_end_resource_flush()->set_guid(kGroup);
      m.mutable_end_resource_flush()->set_name("resources");
    } else {
      m.mutable_end_fts_flush()->set_guid(kGroup);
      m.mutable_end_fts_flush()->set_name("documents");
    }
    s.Send(m);
  }
  // The record is stamped t0 whatever its group's Begin said. The hex addresses of the flow key,
  // 0A.01.02.03 and 0A.09.08.07, come back from the store as 10_1_2_3 and 10_9_8_7.
  void Document(FlusherSender& s, int64_t id, const std::string& text) {
    Message m;
    m.set_command(Message::FTS_FLUSH);
    FLUSHER::FTSFlush* d = m.mutable_fts_flush();
    d->set_timestamp(t0);
    d->set_doc_id(id);
    d->set_flow_key("06A:0A.01.02.03:p-9C40_0A.09.08.07:p-0050");
    // Byte 15 ends each attribute; the read-back below turns it into '~' to make it visible. It
    // must stay last in the literal, since a hex digit after \x0F would be taken into the escape.
    d->set_attributes("HOST^www\x0F");
    // Empty text leaves the field unset instead of sending an empty string.
    if (!text.empty()) d->set_full_content(text);
    s.Send(m);
  }
};

TEST_F(FlushdEvents, AlertsResourcesAndDocumentsAreStored) {
  Start();
  {
    FlusherSender probe0(tree.endpoint, "probe0");
    probe0.OpenEngine(0);
    probe0.BeginEngineFlush(0, t0);
    Begin(probe0, Message::BEGIN_ALERT_FLUSH, t0);
    // The two alerts differ only in the dispatch message. The one without its own text is stored
    // with a line built from its protocol, revision, generator and event id.
    for (bool own : {true, false}) {
      Message m;
      m.set_command(Message::ALERT_FLUSH);
      FLUSHER::AlertFlush* a = m.mutable_alert_flush();
      a->set_timestamp(t0);
      a->set_source_ip("10.0.0.1");
      a->set_sig_id("1:2001");
      a->set_priority(2);
      // One more than 2 to the 32nd, so it does not fit 32 bits; the row is expected to hold 1,
      // its low 32 bits.
      a->set_acknowledge_flag(0x100000001);
      if (own) a->set_dispatch_message_1("own text");
      a->set_protocol(6);
      a->set_sig_revision(2);
      a->set_generator(1);
      a->set_event_id(33);
      probe0.Send(m);
    }
    End(probe0, Message::END_ALERT_FLUSH);
    // Two groups of one GUID in the same engine flush go to one file: the second adds rows 3 and 4
    // after the first's 1 and 2.
    for (int flush = 0; flush < 2; ++flush) {
      Begin(probe0, Message::BEGIN_RESOURCE_FLUSH, t0);
      // The cast gives both elements the type const char*; a bare nullptr beside the literal would
      // not compile in this list. The null label leaves the field unset, which is stored as NULL.
      for (const char* label : {"label", static_cast<const char*>(nullptr)}) {
        Message m;
        m.set_command(Message::RESOURCE_FLUSH);
        m.mutable_resource_flush()->set_timestamp(t0 + flush);
        m.mutable_resource_flush()->set_resource_uri("http://x/" + std::to_string(flush));
        if (label != nullptr) m.mutable_resource_flush()->set_user_label(label);
        probe0.Send(m);
      }
      End(probe0, Message::END_RESOURCE_FLUSH);
    }
    Begin(probe0, Message::BEGIN_FTS_FLUSH, t0);
    Document(probe0, 7, "hello world");
    Document(probe0, 7, "hello world");  // a second entry of one id: one index entry
    Document(probe0, 8, "");             // no text: only its flow link
    Document(probe0, 9, "another text");
    End(probe0, Message::END_FTS_FLUSH);
    probe0.EndEngineFlush(0, t0);
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH")) << tree.Log();
  }
  Stop();

  const std::string alerts = LayerDir("a-", kGroup) + "/0.alert";
  // Subtracting t0 keeps the expected text free of the actual time, and quote() tells the empty
  // DestIP from a NULL one.
  EXPECT_EQ(Sql(alerts, "SELECT id, veltor_alert_sensor_id IS NULL, BucketTS - " + std::to_string(t0) +
                            ", SourceIP, SigID, Priority, DispatchTime IS NULL, DispatchMessage1, AcknowledgeFlag, "
                            "quote(DestIP) FROM ALERTS ORDER BY id"),
            "1|1|0|10.0.0.1|1:2001|2|1|own text|1|''\n"
            "2|1|0|10.0.0.1|1:2001|2|1|snort params : ,protocol=6,sigrevision=2,generator=1,eventid=33|1|''\n");
  // Indexes that SQLite makes itself for constraints have a NULL sql column, so this condition
  // leaves just those created by a statement.
  EXPECT_EQ(Sql(alerts, "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='ALERTS' AND sql IS NOT NULL "
                        "ORDER BY name"),
            "BucketTSALERTS\nClassificationALERTS\nDestIPALERTS\nSigIDALERTS\nSourceIPALERTS\n");

  EXPECT_EQ(Sql(LayerDir("r-", kGroup) + "/10.res", "SELECT id, ResourceURI, quote(UserLabel) FROM RESOURCES ORDER BY id"),
            "1|http://x/0|'label'\n2|http://x/0|NULL\n3|http://x/1|'label'\n4|http://x/1|NULL\n");

  const std::string docs = LayerDir("f-", kGroup) + "/10.fts";
  EXPECT_EQ(Sql(docs, "SELECT docid FROM VELTOR_FTSI WHERE VELTOR_FTSI MATCH 'hello'"), "7\n");
  EXPECT_EQ(Sql(docs, "SELECT docid FROM VELTOR_FTSI WHERE VELTOR_FTSI MATCH 'another'"), "9\n");
  // Document 8 has no content row, while 7 has two although the index above returns it once. The
  // addresses are added to both the attributes and the text, which makes them searchable words.
  EXPECT_EQ(Sql(docs, "SELECT DocID, replace(attributes, char(15), '~'), fullcontent FROM VELTOR_FTSC ORDER BY rowid"),
            "7|HOST^www~SOURCEIP^10_1_2_3~DESTIP^10_9_8_7~|hello world sourceip: 10_1_2_3 destip: 10_9_8_7\n"
            "7|HOST^www~SOURCEIP^10_1_2_3~DESTIP^10_9_8_7~|hello world sourceip: 10_1_2_3 destip: 10_9_8_7\n"
            "9|HOST^www~SOURCEIP^10_1_2_3~DESTIP^10_9_8_7~|another text sourceip: 10_1_2_3 destip: 10_9_8_7\n");
  // The flow links do have a row for every document sent, the one without text included.
  EXPECT_EQ(Sql(docs, "SELECT DocID, BucketTS - " + std::to_string(t0) + " FROM VELTOR_FTSF ORDER BY rowid"),
            "7|0\n7|0\n8|0\n9|0\n");
}

TEST_F(FlushdEvents, AnInsertErrorRollsTheWholeFlushBack) {
  Start();
  {
    FlusherSender probe0(tree.endpoint, "probe0");
    probe0.OpenEngine(0);
    probe0.BeginEngineFlush(0, t0);
    Begin(probe0, Message::BEGIN_RESOURCE_FLUSH, t0);
    Message m;
    m.set_command(Message::RESOURCE_FLUSH);
    m.mutable_resource_flush()->set_timestamp(t0);
    m.mutable_resource_flush()->set_resource_uri("kept");
    probe0.Send(m);
    End(probe0, Message::END_RESOURCE_FLUSH);
    probe0.EndEngineFlush(0, t0);
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH")) << tree.Log();
  }
  // The daemon is stopped before the trigger is added, so the next run opens the store with it
  // already in place.
  Stop();
  const std::string file = LayerDir("r-", kGroup) + "/10.res";
  // A trigger that fails one row stands for any insert error.
  Sql(file, "CREATE TRIGGER refuse BEFORE INSERT ON RESOURCES WHEN NEW.ResourceURI = 'bad' BEGIN "
            "SELECT RAISE(ABORT, 'refused'); END;");
  Start();
  {
    FlusherSender probe0(tree.endpoint, "probe0");
    probe0.OpenEngine(0);
    probe0.BeginEngineFlush(0, t0 + 60);
    Begin(probe0, Message::BEGIN_RESOURCE_FLUSH, t0 + 60);
    for (const char* uri : {"first", "bad", "after"}) {
      Message m;
      m.set_command(Message::RESOURCE_FLUSH);
      m.mutable_resource_flush()->set_timestamp(t0 + 60);
      m.mutable_resource_flush()->set_resource_uri(uri);
      probe0.Send(m);
    }
    End(probe0, Message::END_RESOURCE_FLUSH);
    probe0.EndEngineFlush(0, t0 + 60);
    // The first run logged one already: wait for this run's own.
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 2)) << tree.Log();
  }
  Stop();
  // RAISE(ABORT) undoes just the failing insert and leaves the transaction open, so the absence of
  // 'first' shows that the daemon rolled back, and that of 'after' that nothing following the
  // error was stored. 'kept' was committed by the earlier flush.
  EXPECT_EQ(Sql(file, "SELECT ResourceURI FROM RESOURCES ORDER BY id"), "kept\n");
  // The trigger's own message in the log proves that the second run wrote to this very file;
  // without it, 'kept' alone would also be found if the flush had gone elsewhere.
  EXPECT_NE(tree.Log().find("refused"), std::string::npos) << tree.Log();
}

TEST_F(FlushdEvents, DocumentsPastTheBudgetAreCountedAndLogged) {
  // With a negative budget any elapsed time is too much, so the outcome does not depend on the
  // machine's speed.
  tree.Set("StatsEngine/FTSFlushBudget", "-1");  // spent before the first document
  Start();
  {
    FlusherSender probe0(tree.endpoint, "probe0");
    probe0.OpenEngine(0);
    probe0.BeginEngineFlush(0, t0);
    Begin(probe0, Message::BEGIN_FTS_FLUSH, t0);
    for (int id = 1; id <= 3; ++id) Document(probe0, id, "late");
    End(probe0, Message::END_FTS_FLUSH);
    probe0.EndEngineFlush(0, t0);
    ASSERT_TRUE(tree.WaitForLog("3 documents past the time budget were not stored")) << tree.Log();
  }
  Stop();
  // The query succeeds with 0, so the store and its tables are made even when every document is
  // turned away, and not even a flow link is kept.
  EXPECT_EQ(Sql(LayerDir("f-", kGroup) + "/10.fts", "SELECT COUNT(*) FROM VELTOR_FTSF"), "0\n");
  EXPECT_NE(tree.Log().find("operation exceeded Time Budget of -1 seconds"), std::string::npos);
}

}  // namespace
}  // namespace veltor::test
