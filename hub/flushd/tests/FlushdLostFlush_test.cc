// An engine flush that the built veltor_flushd began and never stored is said: by the daemon restarted after a
// SIGKILL in the middle of it, by a daemon stopped with SIGTERM before its end came, and when its engine starts
// anew without ending it. Each names its probe, engine, time stamp and messages, in the log and in the probe's
// record beside the instance's backend state, which the hub agent shows; a flush that ended leaves nothing.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "common/FileUtils.h"
#include "common/tests/support/TestSupport.h"
#include "hub/flushd/tests/support/FlushdFixture.h"

namespace veltor::test {
namespace {

constexpr const char* kCG = "{0D39F2A7-2627-49D5-9DCF-707E6F1C0571}";

class FlushdLostFlush : public FlushdFixture {
 protected:
  void SetUp() override {
    FlushdFixture::SetUp();
    tree.probes = {{"probe0", 0}};
  }
  std::string Begun() const { return tree.dbRoot + "/run/backend_states/0/flush-probe0.begun"; }
  std::string Lost() const { return tree.dbRoot + "/run/backend_states/0/flush-probe0.lost"; }
  // The start of the lost flush's text, up to its stamp's local time.
  std::string LostHead(int64_t ts) const {
    return "probe probe0, engine 0: the engine flush stamped " + std::to_string(ts) + " (";
  }
  static void Record(FlusherSender& s, int64_t ts, int i) {
    FLUSHER::Message m;
    m.set_command(FLUSHER::Message::CG_FLUSH);
    m.mutable_cg_flush()->set_timestamp(ts);
    m.mutable_cg_flush()->set_key("K" + std::to_string(i));
    m.mutable_cg_flush()->add_values(i);
    s.Send(m);
  }
  int Count(const std::string& piece) const {
    const std::string log = tree.Log();
    int n = 0;
    for (size_t at = log.find(piece); at != std::string::npos; at = log.find(piece, at + 1)) ++n;
    return n;
  }
  void Kill() {
    daemon->Signal(SIGKILL);
    EXPECT_EQ(daemon->Wait(), 128 + SIGKILL);
    daemon.reset();
  }
};

// Killed while it writes a flush: the restarted daemon says that flush, once, with at least the messages its
// record had counted (brought up to date while the flush went on); its record becomes the probe's lost one.
TEST_F(FlushdLostFlush, AFlushCutByAKillIsSaidByTheRestartedDaemon) {
  Start();
  {
    FlusherSender probe0(tree.endpoint, "probe0");
    probe0.SetLinger(0);
    probe0.OpenEngine(0);
    probe0.BeginEngineFlush(0, t0);
    probe0.BeginCG(kCG, t0);
    ASSERT_TRUE(tree.WaitForLog("BEGIN-CG-FLUSH")) << tree.Log();
    // Records one at a time until the record, written again at most once a second, counts more than the begin.
    std::string record;
    int sent = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
          Record(probe0, t0, sent++);
          record = ReadFile(Begun());
          return record.find("messages=1 ") == std::string::npos && !record.empty();
        },
        30000))
        << record << tree.Log();
    EXPECT_EQ(record.rfind("engine=0 timestamp=" + std::to_string(t0) + " begun=", 0), 0u) << record;
    EXPECT_NE(record.find(" probe=probe0\n"), std::string::npos) << record;
    Kill();
    const std::string counted = record.substr(record.find("messages=") + 9);

    Start();
    ASSERT_TRUE(tree.WaitForLog(" Thread inited on ZMQ endpoint ", 2)) << tree.Log();
    const std::string head = "ENGINE FLUSH NOT STORED: " + LostHead(t0);
    EXPECT_EQ(Count(head), 1) << tree.Log();
    const std::string lost = ReadFile(Lost());
    EXPECT_EQ(lost.rfind(LostHead(t0), 0), 0u) << lost;
    EXPECT_NE(lost.find("was not stored whole: the flush daemon ended before its end (killed); at least " +
                        counted.substr(0, counted.find(' ')) + " of its messages taken\n"),
              std::string::npos)
        << lost;
    EXPECT_NE(tree.Log().find(lost.substr(0, lost.size() - 1)), std::string::npos) << "the log holds the record's line";
    EXPECT_FALSE(MiscUtils::ValidFile(Begun()));
  }
  // Said once: a further restart finds nothing new, and a flush that ends leaves no record.
  Stop();
  Start();
  {
    FlusherSender probe0(tree.endpoint, "probe0");
    probe0.OpenEngine(0);
    probe0.BeginEngineFlush(0, t0 + 60);
    probe0.EndEngineFlush(0, t0 + 60);
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH")) << tree.Log();
    EXPECT_FALSE(MiscUtils::ValidFile(Begun()));
    Kill();
  }
  Start();
  ASSERT_TRUE(tree.WaitForLog(" Thread inited on ZMQ endpoint ", 4)) << tree.Log();
  EXPECT_EQ(Count("ENGINE FLUSH NOT STORED: "), 1) << tree.Log();
  EXPECT_EQ(ReadFile(Lost()).rfind(LostHead(t0), 0), 0u);
}

// Without a kill, the flush that will have no end is said at once, with the exact count of its messages taken:
// when the daemon stops before its end came (what it took is stored, the group left open rolled back, as
// before), and when its engine opens again or begins another flush first.
TEST_F(FlushdLostFlush, AFlushThatWillHaveNoEndIsSaidAtOnce) {
  const struct {
    const char* cut;
    const char* why;
  } cases[] = {
      {"stop", "the flush daemon stopped before its end came; 6 of its messages taken"},
      {"open", "its engine opened again before its end; 6 of its messages taken"},
      {"begin", "its engine began another flush before its end; 6 of its messages taken"},
  };
  int said = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    Start();
    FlusherSender probe0(tree.endpoint, "probe0");
    probe0.OpenEngine(0);
    const int64_t ts = t0 + 60 * said;
    probe0.BeginEngineFlush(0, ts);
    probe0.BeginCG(kCG, ts);
    for (int i = 0; i < 3; ++i) Record(probe0, ts, i);
    probe0.EndCG(kCG);
    ASSERT_TRUE(tree.WaitForLog("END-CG-FLUSH", said + 1)) << tree.Log();
    if (std::string(c.cut) == "stop") {
      Stop();
    } else {
      if (std::string(c.cut) == "open") probe0.OpenEngine(0);
      if (std::string(c.cut) == "begin") probe0.BeginEngineFlush(0, ts + 30);
      ASSERT_TRUE(tree.WaitForLog("ENGINE FLUSH NOT STORED: ", said + 1)) << tree.Log();
    }
    EXPECT_TRUE(tree.WaitForLog("ENGINE FLUSH NOT STORED: " + LostHead(ts))) << tree.Log();
    const std::string lost = ReadFile(Lost());
    EXPECT_EQ(lost.rfind(LostHead(ts), 0), 0u) << lost;
    EXPECT_NE(lost.find("was not stored whole: " + std::string(c.why) + "\n"), std::string::npos) << lost;
    ++said;
    Stop();
  }
  // The flush begun last was ended by the stop: said as well.
  EXPECT_EQ(Count("ENGINE FLUSH NOT STORED: "), said + 1) << tree.Log();
  EXPECT_FALSE(MiscUtils::ValidFile(Begun()));
}

}  // namespace
}  // namespace veltor::test
