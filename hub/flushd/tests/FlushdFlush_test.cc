// Engine flushes pushed to the built veltor_flushd: routing by probe, the slice catalogue and directories,
// slides, the state machine's refusals and the ends of the dispatcher and layer threads.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "common/FileUtils.h"
#include "common/VeltTime.h"
#include "common/tests/support/TestSupport.h"
#include "hub/flushd/tests/support/HubTree.h"
#include "idl/tests/support/PeerProcess.h"
#include "idl/tests/support/PythonSchemas.h"

namespace veltor::test {
namespace {

constexpr const char* kCG = "{0D39F2A7-2627-49D5-9DCF-707E6F1C0571}";

std::string SliceDir(const HubTree& tree, const std::string& name, int instance = 0) {
  return tree.trafficRoot + "/oper/" + std::to_string(instance) + "/" + name;
}

// The flush daemon's local time text of a flag file name, "%d-%m-%Y-%H-%M".
std::string FlagTime(int64_t t) {
  return CommandOutput("TZ=UTC date -d @" + std::to_string(t) + " +%d-%m-%Y-%H-%M").substr(0, 16);
}

class FlushdFlush : public ::testing::Test {
 protected:
  void SetUp() override { t0 = DateSeconds("2026-03-10 10:05:00", "UTC"); }
  void TearDown() override {
    if (daemon) {
      daemon->Signal(SIGTERM);
      EXPECT_EQ(daemon->Wait(), 0) << daemon->Output();
    }
  }
  void Start(const std::string& mode = "-nodemon") { daemon = std::make_unique<FlushdProcess>(tree, mode); }
  // One engine flush with nothing in it, waited for.
  void EngineFlush(FlusherSender& s, int64_t engine, int64_t ts, int nth) {
    s.BeginEngineFlush(engine, ts);
    s.EndEngineFlush(engine, ts);
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", nth)) << tree.Log();
  }

  HubTree tree;
  std::unique_ptr<FlushdProcess> daemon;
  int64_t t0 = 0;
};

TEST_F(FlushdFlush, FirstFlushMakesTheCatalogueAndASlice) {
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  EngineFlush(probe0, 0, t0, 1);

  EXPECT_EQ(tree.Catalog("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            "LAYERS\nLOCKS\nMETRICS_SUMMARY\nSLICES\nSLICE_TAGS\nsqlite_sequence\n");
  const std::string row = tree.Catalog("SELECT id, STATUS, OPERINSTANCE, FIRST_FLUSH_TS, LAST_FLUSH_TS, SLICE_DUE_TS "
                                       "FROM SLICES");
  const int64_t due = DateSeconds("2026-03-10 11:00:00", "UTC");
  EXPECT_EQ(row, "1|oper|0|" + std::to_string(t0) + "|" + std::to_string(t0) + "|" + std::to_string(due) + "\n");
  const std::string name = tree.Catalog("SELECT NAME FROM SLICES").substr(0, 12);
  EXPECT_EQ(name.substr(0, 6), "SLICE.");
  EXPECT_TRUE(MiscUtils::ValidDir(SliceDir(tree, name)));
  for (const char* tier : {"ref", "archive", "persist", "tmp"}) EXPECT_TRUE(MiscUtils::ValidDir(tree.trafficRoot + "/" + tier));
  EXPECT_TRUE(tree.WaitForLog("[LAYERF][I.0-L.0:probe0]  BEGIN-ENGINE-FLUSH  engineid=0, timestamp= " +
                              std::to_string(t0)));
  EXPECT_TRUE(tree.WaitForLog("[LAYOUT][I.0-L.0] NEW SLICE RECORD Slice due to slide out at " + std::to_string(due)));
}

TEST_F(FlushdFlush, RoutesByProbeAndDropsUnknownProbes) {
  Start();
  FlusherSender probe2(tree.endpoint, "probe2"), ghost(tree.endpoint, "ghost");
  ghost.BeginEngineFlush(5, t0);
  probe2.OpenEngine(0, "offline");
  EngineFlush(probe2, 0, t0, 1);
  EXPECT_TRUE(tree.WaitForLog("OPEN_ENGINE NON-ONLINE mode detected =offline ,  for Memory Protection using "
                              "parameter OfflineAnalysisQueueSize = 2000000"));
  EXPECT_TRUE(tree.WaitForLog("FLUSHR0: Major ERROR : message from unknown PROBE ghost"));
  EXPECT_TRUE(tree.WaitForLog("[LAYERF][I.0-L.2:probe2]  OPEN_ENGINE   engine_id=0"));
  // Only the known probe's engine instance has a slice.
  EXPECT_EQ(tree.Catalog("SELECT OPERINSTANCE FROM SLICES"), "0\n");
  EXPECT_EQ(tree.Log().find("engineid=5"), std::string::npos);
}

TEST_F(FlushdFlush, StampsOfOneWindowOverlayAndALaterOneSlides) {
  tree.probes = {{"probe0", 0}};  // a configured probe that has not flushed yet would hold the flags back
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  const int64_t t1 = DateSeconds("2026-03-10 10:59:59", "UTC");
  const int64_t t2 = DateSeconds("2026-03-10 11:00:00", "UTC");
  EngineFlush(probe0, 0, t0, 1);
  EngineFlush(probe0, 0, t1, 2);
  EngineFlush(probe0, 0, t0 + 60, 3);  // earlier than the last: LAST_FLUSH_TS stays
  EXPECT_EQ(tree.Catalog("SELECT COUNT(*), MAX(LAST_FLUSH_TS) FROM SLICES"), "1|" + std::to_string(t1) + "\n");
  const std::string first = tree.Catalog("SELECT NAME FROM SLICES WHERE id=1").substr(0, 12);

  EngineFlush(probe0, 0, t2, 4);
  EXPECT_EQ(tree.Catalog("SELECT id, FIRST_FLUSH_TS, SLICE_DUE_TS FROM SLICES WHERE id=2"),
            "2|" + std::to_string(t2) + "|" + std::to_string(DateSeconds("2026-03-10 12:00:00", "UTC")) + "\n");
  EXPECT_TRUE(tree.WaitForLog("SLICE SLIDE detected from " + SliceDir(tree, first)));
  EXPECT_EQ(ReadFile(SliceDir(tree, first) + "/s.archivable"), "ready to archive");
  EXPECT_EQ(ReadFile(SliceDir(tree, first) + "/slide-" + FlagTime(t2 - 60)), "the last datapoint in this file");

  // A late stamp goes back into the first slice, which is a slide as well; the second is not flagged, since
  // the layer comes back to it with its next current stamp.
  const std::string second = tree.Catalog("SELECT NAME FROM SLICES WHERE id=2").substr(0, 12);
  EngineFlush(probe0, 0, t0 + 120, 5);
  EXPECT_EQ(tree.Catalog("SELECT COUNT(*) FROM SLICES"), "2\n");
  EXPECT_TRUE(tree.WaitForLog("SLICE SLIDE detected from " + SliceDir(tree, second) + " to " + SliceDir(tree, first)));
  EXPECT_FALSE(MiscUtils::ValidFile(SliceDir(tree, second) + "/s.archivable"));
  EXPECT_FALSE(MiscUtils::ValidFile(SliceDir(tree, second) + "/slide-" + FlagTime(t0 + 60)));
  // The first slice is written again: its flag is off until the layer has left it once more.
  EXPECT_FALSE(MiscUtils::ValidFile(SliceDir(tree, first) + "/s.archivable"));
  EXPECT_TRUE(tree.WaitForLog("Archivable flag taken back, late data for " + SliceDir(tree, first)));
  EngineFlush(probe0, 0, t2 + 60, 6);
  EXPECT_EQ(ReadFile(SliceDir(tree, first) + "/s.archivable"), "ready to archive");
  EXPECT_FALSE(MiscUtils::ValidFile(SliceDir(tree, second) + "/s.archivable"));
}

// An engine flush stamped 0 has no time, and a live engine's flush stamped well before the engine opened (by its
// own clock, in its OPEN_ENGINE) is no record's: neither makes a slice, and each is refused with an ERROR line.
// A live clock stepped back a little, and an import of 1970's packets, are stored as they come.
TEST_F(FlushdFlush, AFlushWithoutATimeOrFromBeforeItsLiveEngineOpenedMakesNoSlice) {
  tree.probes = {{"probe0", 0}};
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  const struct {
    const char* mode;
    int64_t stamp;
    bool stored;
  } cases[] = {
      {"online", 60, false},      {"online", 0, false},     {"offline", 0, false},
      {"online", t0 - 3600, true}, {"offline", 60, true},
  };
  int ended = 0, refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.stamp));
    FLUSHER::Message open;
    open.set_command(FLUSHER::Message::OPEN_ENGINE);
    open.mutable_open_engine()->set_engine_id(0);
    open.mutable_open_engine()->set_open_time(t0);
    open.mutable_open_engine()->set_run_mode(c.mode);
    probe0.Send(open);
    probe0.BeginEngineFlush(0, c.stamp);
    probe0.BeginCG(kCG, c.stamp);
    probe0.EndCG(kCG);
    EngineFlush(probe0, 0, c.stamp, ++ended);
    if (!c.stored) {
      EXPECT_TRUE(tree.WaitForLog("BEGIN-ENGINE-FLUSH refused: stamped " + std::to_string(c.stamp), 1)) << tree.Log();
      ++refused;
    }
    EXPECT_TRUE(tree.WaitForLog("BEGIN-ENGINE-FLUSH refused: stamped ", refused));
  }
  EXPECT_EQ(tree.Catalog("SELECT FIRST_FLUSH_TS FROM SLICES ORDER BY id"),
            std::to_string(t0 - 3600) + "\n60\n");
  const size_t at = tree.Log().find("BEGIN-ENGINE-FLUSH refused: stamped 60");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(tree.Log().find(", before its live engine opened at ", at), std::string::npos);
}

// A context whose flushes of an engine that had taken no record made a slice of 1970 after its real ones (the
// instance's newest row, where every start settled first and slid out of the real slice, taking its flag
// back): the next start takes that slice out of the catalogue and keeps its files under tmp/, and the next
// flush goes on in the real slice without a slide. A slice of 1970 that came before the later ones (an import
// of 1970's packets into a new context) stays.
TEST(FlushdRecovery, ASliceOf1970AfterLaterSlicesIsSetAsideAtTheNextStart) {
  const int64_t t0 = DateSeconds("2026-03-10 10:05:00", "UTC");
  for (const bool timelessLast : {true, false}) {
    SCOPED_TRACE(timelessLast ? "1970 after later slices" : "1970 first");
    HubTree tree;
    tree.probes = {{"probe0", 0}};
    int ended = 0;
    const auto flush = [&](FlusherSender& s, int64_t ts) {
      s.BeginEngineFlush(0, ts);
      s.EndEngineFlush(0, ts);
      ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", ++ended)) << tree.Log();
    };
    {
      FlushdProcess daemon(tree);
      FlusherSender probe0(tree.endpoint, "probe0");
      // An import of 1970's packets is the only way to such a slice now; an older engine's empty flushes made
      // the same.
      for (const bool now : {timelessLast, !timelessLast}) {
        probe0.OpenEngine(0, now ? "online" : "offline");
        flush(probe0, now ? t0 : 60);
      }
      daemon.Signal(SIGTERM);
      ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();
    }
    const std::string old = tree.Catalog("SELECT NAME FROM SLICES WHERE FIRST_FLUSH_TS = 60").substr(0, 12);
    const std::string real = tree.Catalog("SELECT NAME FROM SLICES WHERE FIRST_FLUSH_TS > 60").substr(0, 12);
    ASSERT_EQ(old.substr(0, 6), "SLICE.");
    ASSERT_EQ(real.substr(0, 6), "SLICE.");

    const size_t before = tree.Log().size();
    FlushdProcess daemon(tree);
    ASSERT_TRUE(tree.WaitForLog(" Thread inited on ZMQ endpoint ", 2)) << tree.Log();
    const std::string kept = tree.trafficRoot + "/tmp/timeless-0-" + old;
    if (timelessLast) {
      EXPECT_TRUE(tree.WaitForLog("slice " + old + " of instance 0 holds only flushes stamped in 1970's first day "
                                  "(60 to 60) and came after later slices of its instance"));
      EXPECT_TRUE(tree.WaitForLog("Taken out of the catalogue; its files are kept in " + kept));
      EXPECT_EQ(tree.Catalog("SELECT NAME FROM SLICES").substr(0, 12), real);
      EXPECT_TRUE(MiscUtils::ValidDir(kept + "/e-00000000-0000-4000-0000-000006152010.SQT"));
      EXPECT_FALSE(MiscUtils::ValidDir(SliceDir(tree, old)));
    } else {
      EXPECT_EQ(tree.Catalog("SELECT COUNT(*) FROM SLICES"), "2\n");
      EXPECT_TRUE(MiscUtils::ValidDir(SliceDir(tree, old)));
      EXPECT_FALSE(MiscUtils::ValidDir(kept));
    }
    FlusherSender probe0(tree.endpoint, "probe0");
    probe0.OpenEngine(0);
    flush(probe0, t0 + 60);
    const std::string run = tree.Log().substr(before);
    if (timelessLast) {
      EXPECT_EQ(run.find("SLICE SLIDE detected"), std::string::npos) << run;
      EXPECT_EQ(run.find("Archivable flag taken back, late data"), std::string::npos) << run;
      EXPECT_FALSE(MiscUtils::ValidFile(SliceDir(tree, real) + "/s.archivable"));
    }
    EXPECT_EQ(tree.Catalog("SELECT LAST_FLUSH_TS FROM SLICES WHERE NAME = '" + real + "'"),
              std::to_string(t0 + 60) + "\n");
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0) << daemon.Output();
  }
}

TEST_F(FlushdFlush, OutOfOrderMessagesResetAndTheNextFlushIsStored) {
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  probe0.BeginCG(kCG, t0);  // before any engine flush: no layout manager
  ASSERT_TRUE(tree.WaitForLog("S/R dispatch error = Invalid state NO LAYER "));

  probe0.BeginEngineFlush(0, t0);
  probe0.Command(FLUSHER::Message::CGTOP_FLUSH);  // data before its Begin: dropped, no state change
  probe0.EndCG(kCG);                              // an End without Begin
  ASSERT_TRUE(tree.WaitForLog("Invalid State : Expecting state = 1 (Stm_Traffic)  actual = 0 (Stm_INIT)  m=end-cgf"));
  probe0.BeginCG(kCG, t0);
  FLUSHER::Message top;
  top.set_command(FLUSHER::Message::BEGIN_CGTOP_FLUSH);
  top.mutable_begin_cgtop_flush()->set_guid(kCG);
  top.mutable_begin_cgtop_flush()->set_meter(1);
  probe0.Send(top);  // a Begin inside another
  ASSERT_TRUE(tree.WaitForLog("Invalid State : Expecting state = 0 (Stm_INIT)  actual = 1 (Stm_Traffic)  m=cgtop"));
  ASSERT_TRUE(tree.WaitForLog("ResetState: State not clean Resetting current state=1[Stm_Traffic]"));
  probe0.Command(FLUSHER::Message::TERMINATE_CTL);
  ASSERT_TRUE(tree.WaitForLog("[PULL] Unknown command received code = 50"));
  probe0.EndEngineFlush(0, t0);
  ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 1));

  EngineFlush(probe0, 0, t0 + 300, 2);
  EXPECT_EQ(tree.Catalog("SELECT LAST_FLUSH_TS FROM SLICES"), std::to_string(t0 + 300) + "\n");
}

TEST_F(FlushdFlush, KeyUpdatesOfTwoLayersTakeTurnsAndEveryAbandonReleasesTheLock) {
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  FlusherSender probe2(tree.endpoint, "probe2");
  FLUSHER::Message begin, end;
  begin.set_command(FLUSHER::Message::BEGIN_KEY_UPDATE);
  begin.mutable_begin_key_update()->set_guid(kCG);
  end.set_command(FLUSHER::Message::END_KEY_UPDATE);
  for (FlusherSender* s : {&probe0, &probe2}) {
    s->OpenEngine(0);
    s->BeginEngineFlush(0, t0);
  }
  ASSERT_TRUE(tree.WaitForLog("BEGIN-ENGINE-FLUSH", 2));

  // probe0 holds the lock: probe2's update waits until probe0's ends.
  probe0.Send(begin);
  ASSERT_TRUE(tree.WaitForLog("[LAYERF][I.0-L.0:probe0]  BEGIN-KEY-UPDATE"));
  probe2.Send(begin);
  probe2.Send(end);
  probe0.Command(FLUSHER::Message::KEY_UPDATE);
  probe0.Send(end);
  ASSERT_TRUE(tree.WaitForLog("[LAYERF][I.0-L.2:probe2]  END-KEY-UPDATE"));
  const std::string log = tree.Log();
  EXPECT_LT(log.find("[LAYERF][I.0-L.0:probe0]  END-KEY-UPDATE"),
            log.find("[LAYERF][I.0-L.2:probe2]  BEGIN-KEY-UPDATE"));

  // A key update that fails its check (a topper is open), and one abandoned by OPEN_ENGINE, free the lock.
  FLUSHER::Message top;
  top.set_command(FLUSHER::Message::BEGIN_CGTOP_FLUSH);
  top.mutable_begin_cgtop_flush()->set_guid(kCG);
  top.mutable_begin_cgtop_flush()->set_meter(0);
  probe0.Send(top);
  probe0.Send(begin);
  ASSERT_TRUE(tree.WaitForLog("m=keyu"));
  probe2.Send(begin);
  ASSERT_TRUE(tree.WaitForLog("[LAYERF][I.0-L.2:probe2]  BEGIN-KEY-UPDATE", 2));
  probe2.OpenEngine(0);
  ASSERT_TRUE(tree.WaitForLog("[LAYERF][I.0-L.2:probe2]  OPEN_ENGINE", 2));
  probe0.Send(begin);
  probe0.Send(end);
  EXPECT_TRUE(tree.WaitForLog("[LAYERF][I.0-L.0:probe0]  END-KEY-UPDATE", 2));
}

TEST_F(FlushdFlush, GuidsThatAreNoRegistryFormAreRefusedBeforeAnyPath) {
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  probe0.BeginEngineFlush(0, t0);
  for (const char* guid : {"../../../evil", "{0D39F2A7-2627-49D5-9DCF-707E6F1C0571}/..", "0D39F2A7"}) {
    probe0.BeginCG(guid, t0);
    probe0.EndCG(guid);
  }
  probe0.EndEngineFlush(0, t0);
  ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH"));
  EXPECT_TRUE(tree.WaitForLog("group GUID not in registry form: '../../../evil'"));
  EXPECT_TRUE(tree.WaitForLog("not in registry form", 3));
  EXPECT_FALSE(MiscUtils::ValidDir(tree.root + "/evil") || MiscUtils::ValidDir(tree.trafficRoot + "/evil"));
  const std::string name = tree.Catalog("SELECT NAME FROM SLICES").substr(0, 12);
  // Only the edge store that every engine flush opens.
  EXPECT_EQ(CommandOutput("ls -A " + SliceDir(tree, name)), "e-00000000-0000-4000-0000-000006152010.SQT\n");
}

TEST_F(FlushdFlush, AProbeShuttingDownEndsTheDispatcherAndAllItsLayers) {
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  probe0.BeginEngineFlush(0, t0);
  probe0.EndEngineFlush(0, t0);
  probe0.BeginCG(kCG, t0);  // left open: rolled back
  probe0.SetProbe("probe shutting");
  probe0.Terminate();
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Output();
  daemon.reset();
  const std::string log = tree.Log();
  EXPECT_NE(log.find("Major ERROR : message from unknown PROBE probe shutting"), std::string::npos);
  EXPECT_NE(log.find("[LAYERF][I.0-L.0:probe0]   Thread quitting bye "), std::string::npos);
  EXPECT_NE(log.find("[LAYERF][I.0-L.2:probe2]   Thread quitting bye "), std::string::npos);
  EXPECT_NE(log.find("ResetState: State not clean Resetting current state=1[Stm_Traffic]"), std::string::npos);
  EXPECT_FALSE(MiscUtils::ValidFile(tree.pidFile));
  // What was sent before the terminate was stored.
  EXPECT_EQ(tree.Catalog("SELECT LAST_FLUSH_TS FROM SLICES"), std::to_string(t0) + "\n");
}

TEST_F(FlushdFlush, ADedicatedConnectionHasItsOwnSocketModeLayer) {
  tree.probes.push_back({"probe9", 9});
  tree.flushers.push_back({3, {{tree.Ipc("dedicated"), "probe9"}}});
  Start();
  FlusherSender probe9(tree.Ipc("dedicated"), "probe9");
  probe9.OpenEngine(3);
  EngineFlush(probe9, 3, t0, 1);
  EXPECT_TRUE(tree.WaitForLog("[LAYERF][I.3-L.9:probe9] OPEN_ENGINE   engine_id=3"));
  EXPECT_TRUE(tree.WaitForLog("[LAYERF][I.3-L.9:probe9]  Using ZMQ Socket mode "));
  EXPECT_EQ(tree.Catalog("SELECT OPERINSTANCE, FIRST_FLUSH_TS FROM SLICES"), "3|" + std::to_string(t0) + "\n");
  probe9.Terminate();
  EXPECT_TRUE(tree.WaitForLog("[LAYERF][I.3-L.9:probe9] TERMINATE-ENGINE  "));
}

TEST_F(FlushdFlush, DebugModeDiscardsEverythingButStillEndsOnTerminate) {
  tree.Set("App/DebugMode", "true");
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  probe0.BeginEngineFlush(0, t0);
  probe0.Terminate();
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Output();
  daemon.reset();
  EXPECT_EQ(tree.Log().find("OPEN_ENGINE"), std::string::npos);
  EXPECT_FALSE(MiscUtils::ValidFile(tree.trafficRoot + "/METASLICE.SQDB"));
}

TEST_F(FlushdFlush, OversizedAndBrokenFramesAreDroppedWithAWarning) {
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.SendRaw(std::string(32769, 'x'));
  probe0.SendRaw("\xff\xff\xff");
  probe0.OpenEngine(0);
  EngineFlush(probe0, 0, t0, 1);
  EXPECT_TRUE(tree.WaitForLog("Lost message due to Recv() exception  : ignoring. Err=  ZMQ/Flusher/zmq_recv - msg too "
                              "big e= 32769 max=32768"));
  EXPECT_TRUE(tree.WaitForLog("ZMQ/Flusher/ParseFromArray - parse error in pbuf "));
}

TEST_F(FlushdFlush, AnOutsideSenderWrittenFromTheSchema) {
  tree.flushers[0].instance = 7;
  Start();
  const std::string script = R"(
import sys, zmq
from idl import flusher_pb2 as F
ctx = zmq.Context()
s = ctx.socket(zmq.PUSH)
s.setsockopt(zmq.LINGER, 5000)
s.connect(sys.argv[1])
def send(cmd, fill=None):
    m = F.Message()
    m.command = cmd
    m.probe_id = "probe2"
    if fill: fill(m)
    s.send(m.SerializeToString())
t = int(sys.argv[2])
send(F.Message.OPEN_ENGINE, lambda m: setattr(m.open_engine, "engine_id", 7))
def begin(m):
    m.begin_engine_flush.engine_id = 7
    m.begin_engine_flush.timestamp = t
send(F.Message.BEGIN_ENGINE_FLUSH, begin)
def end(m):
    m.end_engine_flush.engine_id = 7
    m.end_engine_flush.timestamp = t
send(F.Message.END_ENGINE_FLUSH, end)
s.close()
ctx.term()
)";
  CPeerProcess python({"/usr/bin/python3", "-c", script, tree.endpoint, std::to_string(t0)}, PythonSchemaDir());
  ASSERT_EQ(python.WaitFor(30000), 0) << python.output();
  ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH"));
  EXPECT_EQ(tree.Catalog("SELECT OPERINSTANCE, LAST_FLUSH_TS FROM SLICES"), "7|" + std::to_string(t0) + "\n");
  EXPECT_TRUE(MiscUtils::ValidDir(tree.dbRoot + "/run/backend_states"));
}

}  // namespace
}  // namespace veltor::test
