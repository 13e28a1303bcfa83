// The capture heads as the first stage of a packet pipe, on a veth pair in a namespace of the test's own:
// every replayed frame becomes a datagram, filters and fanout hold, drops raise "PKTDROP", and a head torn
// down while slabs still hold ring frames touches nothing after its ring is gone. The instant input needs
// no network.

#include <gtest/gtest.h>

#include <grp.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "common/FileUtils.h"
#include "common/SurgeLog.h"
#include "common/tests/support/TestSupport.h"
#include "engine/capture/FilterAFPacket.h"
#include "engine/capture/FilterInstant.h"
#include "engine/capture/FilterNetPcap.h"
#include "engine/capture/FilterRXRing.h"
#include "engine/capture/InstantFrame.h"
#include "engine/capture/LiveStop.h"
#include "engine/capture/tests/support/CaptureFixture.h"
#include "engine/capture/tests/support/NetLab.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/messaging/PMSRecords.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vp = veltor::packetpipe;
using namespace veltor::test;

namespace {

constexpr const char* kDropGroup = "{0D39F2A7-2627-49D5-9DCF-707E6F1C0571}";
constexpr uint64_t kFrames = 1000;  // 40 flows, 25 frames each

struct Tally {
  uint64_t frames = 0;
  uint64_t wireBytes = 0;
  uint64_t slabs = 0;
  std::set<uint16_t> sourcePorts;
  std::map<uint16_t, int> framesByPort;
  int pktdrops = 0;
  std::map<std::string, std::map<int, int64_t>> dropMeters;  // key -> meter -> value
};

void Note(Tally& t, CXDatagram& d) {
  ++t.frames;
  t.wireBytes += d.m_wireLength;
  if (d.m_captureLength >= 36) {
    const auto port = static_cast<uint16_t>(d.m_packet[34] << 8 | d.m_packet[35]);
    t.sourcePorts.insert(port);
    ++t.framesByPort[port];
  }
  for (void* rec : d.Records())
    if (static_cast<PMS_BASE*>(rec)->msgtype == PM_ALERT_UPDATE_BL) ++t.pktdrops;
  d.Meters().ForEach([&](const CMeterAccumulator::Record& r, int) {
    for (int m = 9; m <= 11; ++m)
      if (r.mask & (1u << m)) t.dropMeters[r.key][m] += r.values[m];
  });
}

// Runs the head as its worker would, with the janitor's work after each slab, until `done` or 20 s.
Tally Drive(vp::CPacketFilter& head, const std::function<bool(const Tally&)>& done) {
  Tally t;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done(t) && std::chrono::steady_clock::now() < deadline) {
    auto* slab = static_cast<vp::CPipeContext*>(head(nullptr));
    if (slab == nullptr) break;
    ++t.slabs;
    for (size_t i = 0; i < slab->DatagramCount(); ++i) Note(t, *slab->DatagramAt(i));
    slab->ClearSlab();
    slab->MarkFree();
  }
  return t;
}

Tally DriveFor(vp::CPacketFilter& head, uint64_t frames) {
  return Drive(head, [frames](const Tally& t) { return t.frames >= frames; });
}

// A ring or libpcap head takes frames from its first invocation on (its socket's start gate opens then, as
// at an engine's start): what a test replays before is not captured. One slab, empty on a quiet link.
void OpenToFrames(vp::CPacketFilter& head) {
  Drive(head, [](const Tally& t) { return t.slabs > 0; });
}

class CaptureHeads : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = NetLab::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    m_lab = std::make_unique<NetLab>();
    m_capture = m_ctx.path("frames.pcap");
    WriteTestCapture(m_capture, 40, 25, {60, 64, 128, 129, 600, 1024, 1500, 1514});
    m_ctx.ActivateCounterGroup(kDropGroup);
  }

  // The default ring holds the whole replay (2048 frames, or 256 blocks), so a busy machine that starts the
  // driver late loses nothing.
  ProfileRow Row(int exponent = 8, int fanout = 0, const std::string& filter = "") {
    return {.adapter = NetLab::kCaptureEnd, .readTimeoutMs = 20, .filter = filter, .blockExponent = exponent,
            .fanoutGroup = fanout};
  }

  // Replays while a thread drives the head; compares with tcpreplay and a parallel tcpdump.
  template <typename Head>
  void ExpectEveryFrame() {
    m_ctx.AddProfile(Row());
    const std::string reference = m_ctx.path("tcpdump.pcap");
    ReferenceTries tries;
    ReplayReport sent;
    Tally seen;
    std::string said;
    int holdLeft = -1;
    do {
      // The witness first: its marker frames come before the head opens.
      TcpdumpRecorder tcpdump(reference);
      CPMSQueueArray frontEnd(1);
      Head head(m_ctx.configPath(), 0, &frontEnd);
      OpenToFrames(head);
      std::thread driver([&] { seen = DriveFor(head, kFrames); });
      sent = Replay(m_capture, "--pps=20000");
      driver.join();
      tcpdump.StopAfter(sent.packets);
      said = tcpdump.Said();
      holdLeft = frontEnd.Hold();
    } while (tries.Again("tcpdump's recording " + reference, PcapRecordCount(reference), sent.packets, said));
    ASSERT_EQ(PcapRecordCount(reference), sent.packets) << "the reference stayed incomplete: " << said;
    EXPECT_EQ(sent.packets, kFrames);
    EXPECT_EQ(seen.frames, sent.packets);
    EXPECT_EQ(seen.wireBytes, sent.bytes);
    EXPECT_EQ(seen.sourcePorts.size(), 40u);
    EXPECT_EQ(TsharkCount(reference), seen.frames) << said;
    EXPECT_EQ(holdLeft, 0) << "the head lowers the hold once its slabs exist";
    EXPECT_NE(ReadFile(m_ctx.runDir() + "/ifilter.stats.0").find("packets "), std::string::npos);
  }

  // Fills the ring while nobody reads it, then takes one slab: its first frame runs the drop monitor.
  template <typename Head>
  Tally ExpectDropsReported(int exponent) {
    m_ctx.AddProfile(Row(exponent));
    CPMSQueueArray frontEnd(1);
    Head head(m_ctx.configPath(), 0, &frontEnd);
    OpenToFrames(head);
    const ReplayReport sent = Replay(m_capture, "--topspeed");
    Tally first = Drive(head, [](const Tally& t) { return t.frames > 0; });
    EXPECT_EQ(first.pktdrops, 1);
    const int64_t drops = first.dropMeters["inputfilter-0"][9];
    EXPECT_GT(drops, 0);
    EXPECT_LT(static_cast<uint64_t>(drops), sent.packets);
    EXPECT_EQ(first.dropMeters["inputfilter"][9], drops);
    EXPECT_EQ(first.dropMeters["inputfilter-0"].count(11), 1u);
    const std::string stats = ReadFile(m_ctx.runDir() + "/ifilter.stats.0");
    EXPECT_NE(stats.find("droppedpcaptotal " + std::to_string(drops) + "\n"), std::string::npos) << stats;
    return first;
  }

  // Drops between two drop-monitor readings (one every few seconds of packet time) are told at the end of
  // input: a frame runs the monitor with nothing dropped yet, then a burst overflows the ring, then the stop.
  template <typename Head>
  void ExpectDropsToldAtTheEnd() {
    m_ctx.AddProfile(Row(0));
    CPMSQueueArray frontEnd(1);
    Head head(m_ctx.configPath(), 0, &frontEnd);
    const std::string one = m_ctx.path("one.pcap");
    WriteTestCapture(one, 1, 1, {60});
    OpenToFrames(head);
    Replay(one, "--topspeed");
    const Tally first = Drive(head, [](const Tally& t) { return t.frames > 0; });
    ASSERT_GT(first.frames, 0u);
    const ReplayReport sent = Replay(m_capture, "--topspeed");
    ASSERT_TRUE(InitSurgeLogger(m_ctx.path("head.log").c_str(), VeltLogger::INFO));
    vp::RequestLiveStop();
    const Tally rest = Drive(head, [](const Tally&) { return false; });
    vp::ClearLiveStop();
    UninitSurgeLogger();
    const std::string log = ReadFile(m_ctx.path("head.log"));
    const std::string line = "Capture input 0 : the kernel dropped ";
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    const uint64_t told = std::stoull(log.substr(at + line.size()));
    EXPECT_GT(told, 0u);
    EXPECT_LE(told, sent.packets);
    // It covers whatever the meters saw during the run.
    auto metered = [](Tally t) { return static_cast<uint64_t>(t.dropMeters["inputfilter-0"][9]); };
    EXPECT_GE(told, metered(first) + metered(rest));
  }

  // Frames the kernel still holds when the stop comes (a TPACKET_V3 block until it is retired, libpcap's
  // until its read time-out) are read before the input ends: a burst, then the stop at once.
  template <typename Head>
  void ExpectStopReadsWhatTheKernelHolds() {
    m_ctx.AddProfile(Row());
    CPMSQueueArray frontEnd(1);
    Head head(m_ctx.configPath(), 0, &frontEnd);
    // The head idles in its wait, as a live head does between bursts.
    Drive(head, [](const Tally& t) { return t.slabs > 0; });
    const std::string burst = m_ctx.path("burst.pcap");
    WriteTestCapture(burst, 3, 1, {60, 600});
    const ReplayReport sent = Replay(burst, "--pps=20000");
    vp::RequestLiveStop();
    const Tally seen = Drive(head, [](const Tally&) { return false; });
    vp::ClearLiveStop();
    EXPECT_EQ(seen.frames, sent.packets);
  }

  // A small ring (exponent 0 or 1) under a burst while slabs stay in flight, as a pipe's stages keep them:
  // every frame the kernel kept is handed out once, and what it could not keep it counted. The slabs are
  // given back oldest first, one of the inflight slabs always free; at the stop all go back and the head
  // reads on to its end.
  template <typename Head>
  void ExpectEveryFrameOnceWithASmallRing(int exponent) {
    SCOPED_TRACE(exponent);
    CaptureContext ctx;
    ctx.AddProfile(Row(exponent, 0, "dst host 10.9.0.1"));
    const std::string burst = ctx.path("burst.pcap");
    WriteTestCapture(burst, 400, 1, {1000});  // each frame from a port of its own
    CPMSQueueArray frontEnd(1);
    Head head(ctx.configPath(), 0, &frontEnd);
    OpenToFrames(head);
    Tally seen;
    std::atomic<bool> sent{false}, givenBack{false};
    std::thread driver([&] {
      std::deque<vp::CPipeContext*> held;
      auto giveBack = [&](vp::CPipeContext* slab) {
        for (size_t i = 0; i < slab->DatagramCount(); ++i) Note(seen, *slab->DatagramAt(i));
        slab->ClearSlab();
        slab->MarkFree();
      };
      while (!sent) {
        auto* slab = static_cast<vp::CPipeContext*>(head(nullptr));
        if (slab == nullptr) break;
        held.push_back(slab);
        if (held.size() + 1 >= static_cast<size_t>(head.Profile().inflight)) {
          giveBack(held.front());
          held.pop_front();
        }
      }
      for (vp::CPipeContext* slab : held) giveBack(slab);
      givenBack = true;
      const Tally rest = Drive(head, [](const Tally&) { return false; });
      for (const auto& [port, n] : rest.framesByPort) seen.framesByPort[port] += n;
      seen.frames += rest.frames;
    });
    const ReplayReport report = Replay(burst, "--pps=4000");
    sent = true;
    while (!givenBack) std::this_thread::yield();
    vp::RequestLiveStop();
    driver.join();
    vp::ClearLiveStop();
    ASSERT_EQ(report.packets, 400u);
    for (const auto& [port, n] : seen.framesByPort) EXPECT_EQ(n, 1) << "the frame from port " << port;
    EXPECT_EQ(seen.framesByPort.size(), seen.frames);
    EXPECT_GT(seen.frames, 0u);
    EXPECT_EQ(seen.frames + head.Stats().m_droppedPcapTotal, report.packets)
        << seen.frames << " frames seen, " << head.Stats().m_droppedPcapTotal << " dropped by the kernel";
  }

  CaptureContext m_ctx;
  std::unique_ptr<NetLab> m_lab;
  std::string m_capture;
};

}  // namespace

TEST_F(CaptureHeads, PfPacketHeadCapturesEveryFrame) { ExpectEveryFrame<vp::CFilterRXRing>(); }
TEST_F(CaptureHeads, AfPacketHeadCapturesEveryFrame) { ExpectEveryFrame<vp::CFilterAFPacket>(); }
TEST_F(CaptureHeads, LibpcapHeadCapturesEveryFrame) { ExpectEveryFrame<vp::CFilterNetPcap>(); }

TEST_F(CaptureHeads, PfPacketStopReadsWhatTheKernelHolds) { ExpectStopReadsWhatTheKernelHolds<vp::CFilterRXRing>(); }
TEST_F(CaptureHeads, AfPacketStopReadsWhatTheKernelHolds) { ExpectStopReadsWhatTheKernelHolds<vp::CFilterAFPacket>(); }
TEST_F(CaptureHeads, LibpcapStopReadsWhatTheKernelHolds) { ExpectStopReadsWhatTheKernelHolds<vp::CFilterNetPcap>(); }

TEST_F(CaptureHeads, PfPacketSmallRingsHandEveryFrameOutOnce) {
  for (int exponent : {0, 1}) ExpectEveryFrameOnceWithASmallRing<vp::CFilterRXRing>(exponent);
}
TEST_F(CaptureHeads, AfPacketSmallRingsHandEveryFrameOutOnce) {
  for (int exponent : {0, 1}) ExpectEveryFrameOnceWithASmallRing<vp::CFilterAFPacket>(exponent);
}

TEST_F(CaptureHeads, LibpcapHeadSetsItsFilterExpression) {
  m_ctx.AddProfile(Row(8, 0, "tcp port 80 and len > 1000"));
  CPMSQueueArray frontEnd(1);
  vp::CFilterNetPcap head(m_ctx.configPath(), 0, &frontEnd);
  OpenToFrames(head);
  const uint64_t expected = TsharkCount(m_capture, "tcp.port == 80 && frame.len > 1000");
  ASSERT_GT(expected, 0u);
  Tally seen;
  std::thread driver([&] { seen = DriveFor(head, expected); });
  Replay(m_capture, "--pps=20000");
  driver.join();
  EXPECT_EQ(seen.frames, expected);
}

TEST_F(CaptureHeads, PfPacketDropsRaisePktdrop) {
  // A ring of 8 frames: all but 8 of the replay are dropped, so the percentage is below 100 and metered.
  Tally first = ExpectDropsReported<vp::CFilterRXRing>(0);
  EXPECT_EQ(first.dropMeters["inputfilter-0"][9], static_cast<int64_t>(kFrames - 8));
  EXPECT_EQ(first.dropMeters["inputfilter-0"][11], static_cast<int64_t>((kFrames - 8) * 100 / kFrames));
}

TEST_F(CaptureHeads, AfPacketDropsRaisePktdrop) {
  Tally first = ExpectDropsReported<vp::CFilterAFPacket>(0);
  EXPECT_EQ(first.dropMeters["inputfilter-0"][10], static_cast<int64_t>(kFrames)) << "meter 10: the kernel's count";
}

TEST_F(CaptureHeads, PfPacketDropsAreToldAtTheEndOfInput) { ExpectDropsToldAtTheEnd<vp::CFilterRXRing>(); }
TEST_F(CaptureHeads, AfPacketDropsAreToldAtTheEndOfInput) { ExpectDropsToldAtTheEnd<vp::CFilterAFPacket>(); }

TEST_F(CaptureHeads, FanoutHeadsSeeDisjointFlowsThatCoverAll) {
  m_ctx.AddProfile(Row(8, 7));
  m_ctx.AddProfile(Row(8, 7));
  CPMSQueueArray frontEnd(2);
  vp::CFilterAFPacket first(m_ctx.configPath(), 0, &frontEnd), second(m_ctx.configPath(), 1, &frontEnd);
  OpenToFrames(first);
  OpenToFrames(second);
  std::atomic<uint64_t> seenA{0}, seenB{0};
  Tally a, b;
  std::thread da([&] {
    a = Drive(first, [&](const Tally& t) { return (seenA = t.frames) + seenB >= kFrames; });
  });
  std::thread db([&] {
    b = Drive(second, [&](const Tally& t) { return (seenB = t.frames) + seenA >= kFrames; });
  });
  Replay(m_capture, "--pps=20000");
  da.join();
  db.join();
  EXPECT_EQ(a.frames + b.frames, kFrames);
  EXPECT_GT(a.sourcePorts.size(), 0u);
  EXPECT_GT(b.sourcePorts.size(), 0u);
  std::set<uint16_t> all = a.sourcePorts;
  for (uint16_t port : b.sourcePorts) {
    EXPECT_EQ(a.sourcePorts.count(port), 0u) << "flow from port " << port << " reached both heads";
    all.insert(port);
  }
  EXPECT_EQ(all.size(), 40u);
  EXPECT_EQ(frontEnd.Hold(), 0);
}

TEST_F(CaptureHeads, HeadsTornDownWhileSlabsHoldRingFrames) {
  m_ctx.AddProfile(Row());
  CPMSQueueArray frontEnd(2);
  auto rx = std::make_unique<vp::CFilterRXRing>(m_ctx.configPath(), 0, &frontEnd);
  auto afp = std::make_unique<vp::CFilterAFPacket>(m_ctx.configPath(), 0, &frontEnd);
  OpenToFrames(*rx);
  OpenToFrames(*afp);
  Replay(m_capture, "--pps=20000");
  // One slab each, never given to a janitor: its datagrams still point into the rings.
  auto* rxSlab = static_cast<vp::CPipeContext*>((*rx)(nullptr));
  auto* afpSlab = static_cast<vp::CPipeContext*>((*afp)(nullptr));
  ASSERT_TRUE(rxSlab && afpSlab);
  EXPECT_GT(rxSlab->DatagramCount(), 0u);
  EXPECT_GT(afpSlab->DatagramCount(), 0u);
  rx.reset();
  afp.reset();
}

// A head whose interface is removed and made again takes the new one with no capture right: built as root, then
// driven as nobody, as the engine runs after its privilege drop, while a helper that kept root's rights removes
// and makes the interface and replays into it. The faults file names the loss meanwhile; every frame sent after
// the return is taken. In a child each, so that the drop ends with it.
TEST_F(CaptureHeads, EveryHeadTakesTheNewInterfaceOfItsNameWithNoCaptureRight) {
  m_ctx.AddProfile(Row());
  ASSERT_EQ(chmod(m_ctx.path("").c_str(), 0711), 0);
  ASSERT_EQ(chmod(m_ctx.runDir().c_str(), 0777), 0);
  const std::string faults = m_ctx.runDir() + "/ifilter.faults.0";
  // 1: the drop failed; 2: no loss said; 3: no return said; 4: frames after the return missing.
  const auto takeAgain = [&](vp::CPacketFilter& head) {
    int helperIn[2];
    if (pipe(helperIn) != 0) return 9;
    const pid_t helper = fork();
    if (helper == 0) {
      close(helperIn[1]);
      for (char step; read(helperIn[0], &step, 1) == 1;) {
        if (step == 'd') CommandOutput("ip link del " + std::string(NetLab::kSendEnd));
        if (step == 'm') NetLab::MakePair(0);
        if (step == 'r') Replay(m_capture, "--pps=20000");
      }
      _exit(0);
    }
    close(helperIn[0]);
    const auto ask = [&](char step) { return write(helperIn[1], &step, 1) == 1; };
    OpenToFrames(head);
    int status = 0;
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) status = 1;
    if (status == 0 && (!ask('d') || !Drive(head, [&](const Tally&) { return MiscUtils::ValidFile(faults); }).slabs ||
                        !MiscUtils::ValidFile(faults)))
      status = 2;
    if (status == 0 && (!ask('m') || (Drive(head, [&](const Tally&) { return !MiscUtils::ValidFile(faults); }),
                                      MiscUtils::ValidFile(faults))))
      status = 3;
    if (status == 0 && (!ask('r') || DriveFor(head, kFrames).frames != kFrames)) status = 4;
    close(helperIn[1]);
    waitpid(helper, nullptr, 0);
    return status;
  };
  const struct {
    const char* name;
    std::function<std::unique_ptr<vp::CPacketFilter>(CPMSQueueArray&)> make;
  } heads[] = {
      {"PF_PACKET", [&](CPMSQueueArray& q) { return std::make_unique<vp::CFilterRXRing>(m_ctx.configPath(), 0, &q); }},
      {"AF_PACKET", [&](CPMSQueueArray& q) { return std::make_unique<vp::CFilterAFPacket>(m_ctx.configPath(), 0, &q); }},
      {"libpcap", [&](CPMSQueueArray& q) { return std::make_unique<vp::CFilterNetPcap>(m_ctx.configPath(), 0, &q); }},
  };
  for (const auto& h : heads) {
    SCOPED_TRACE(h.name);
    const int status = RunInChild([&] {
      alarm(60);
      CPMSQueueArray frontEnd(1);
      const std::unique_ptr<vp::CPacketFilter> head = h.make(frontEnd);
      return takeAgain(*head);
    });
    EXPECT_EQ(status, 0) << "128 + 14: it blocked";
    // Made again for the next head when a child failed before its helper made it.
    if (if_nametoindex(NetLab::kSendEnd) == 0) NetLab::MakePair(0);
  }
}

TEST_F(CaptureHeads, HeadsWithoutAProfileRowAreNotBuilt) {
  CPMSQueueArray frontEnd(1);
  LogCapture log(m_ctx.path("log"));
  EXPECT_EQ(ThrownText<std::domain_error>([&] { vp::CFilterRXRing(m_ctx.configPath(), 0, &frontEnd); }),
            "None of the adapters could be setup");
  EXPECT_EQ(ThrownText<std::domain_error>([&] { vp::CFilterAFPacket(m_ctx.configPath(), 0, &frontEnd); }),
            "None of the adapters could be setup");
  EXPECT_EQ(ThrownText<std::domain_error>([&] { vp::CFilterNetPcap(m_ctx.configPath(), 0, &frontEnd); }),
            "An adapter could not be setup");
  EXPECT_TRUE(log.Has("RXR Quitting ! Unable to setup atleast one adapters : 0"));
  EXPECT_TRUE(log.Has("[FILTER-AFPKT-0]AFPACKET Quitting ! Unable to setup atleast one adapters : 0"));
}

TEST(InstantInput, FillsEverySlabWithTheSyntheticFrame) {
  CaptureContext ctx;
  CPMSQueueArray frontEnd(1);
  vp::CFilterInstant head(ctx.configPath(), 2, &frontEnd);
  EXPECT_EQ(frontEnd.Hold(), 0);
  ASSERT_EQ(head.Slabs()->size(), 3u);
  uint64_t lastSeconds = 0, lastMicros = 0;
  for (int round = 0; round < 4; ++round) {
    auto* slab = static_cast<vp::CPipeContext*>(head(nullptr));
    ASSERT_NE(slab, nullptr);
    ASSERT_EQ(slab->DatagramCount(), 64u);
    for (size_t i = 0; i < slab->DatagramCount(); ++i) {
      CXDatagram& d = *slab->DatagramAt(i);
      ASSERT_EQ(d.m_captureLength, 175u);
      ASSERT_EQ(d.m_wireLength, 175u);
      EXPECT_EQ(d.m_adapterIndex, 0);
      EXPECT_EQ(memcmp(d.m_packet, vp::InstantFrame().data(), 175), 0);
      EXPECT_TRUE(d.m_seconds > lastSeconds || (d.m_seconds == lastSeconds && d.m_microseconds >= lastMicros));
      lastSeconds = d.m_seconds;
      lastMicros = d.m_microseconds;
    }
    slab->ClearSlab();
    slab->MarkFree();
  }
  // Saved at the first slab (the last save was at 0): 64 packets of 175 bytes.
  const std::string stats = ReadFile(ctx.runDir() + "/ifilter.stats.2");
  EXPECT_NE(stats.find("packets 64\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("byteswire 11200\n"), std::string::npos) << stats;
  EXPECT_EQ(head.Stats().m_packets, 256u);
}

TEST_F(CaptureHeads, QuietLinksStillMoveSlabs) {
  // An empty slab about once per wait (a second for the rings, the read time-out for libpcap), never a
  // wait for traffic; and no statistics file while no packet came. The ring heads mark their slabs with
  // their instance (1 here), the libpcap head leaves the slab's 0. In a child, so that a head that blocks
  // ends as a failure instead of a hang.
  m_ctx.AddProfile(Row());
  m_ctx.AddProfile(Row());
  const auto quiet = [&](auto& head, const char* page, int idleField, int adapter) {
    for (int call = 0; call < 2; ++call) {
      auto* slab = static_cast<vp::CPipeContext*>(head(nullptr));
      if (slab == nullptr || slab->DatagramCount() != 0) return 1;
      const uint64_t* counters = slab->GetFilterStats(page, nullptr);
      if (counters[idleField] == 0) return 2;
      if (slab->AdapterIndex() != adapter) return 4;
      slab->ClearSlab();
      slab->MarkFree();
    }
    for (const char* file : {"/ifilter.stats.0", "/ifilter.stats.1"})
      if (MiscUtils::ValidFile(m_ctx.runDir() + file)) return 3;
    return 0;
  };
  const int status = RunInChild([&] {
    alarm(20);
    CPMSQueueArray frontEnd(3);
    vp::CFilterRXRing rx(m_ctx.configPath(), 1, &frontEnd);
    vp::CFilterAFPacket afp(m_ctx.configPath(), 1, &frontEnd);
    vp::CFilterNetPcap pcap(m_ctx.configPath(), 0, &frontEnd);
    if (int rc = quiet(rx, vp::CFilterRXRing::kPage, vp::CFilterRXRing::kEpollTimeouts, 1)) return 10 + rc;
    if (int rc = quiet(afp, vp::CFilterAFPacket::kPage, vp::CFilterAFPacket::kEpollTimeouts, 1)) return 20 + rc;
    if (int rc = quiet(pcap, vp::CFilterNetPcap::kPage, vp::CFilterNetPcap::kDispatches, 0)) return 30 + rc;
    return 0;
  });
  EXPECT_EQ(status, 0) << "10s: PF_PACKET, 20s: AF_PACKET, 30s: libpcap; 128 + 14: a head blocked";
}

TEST_F(CaptureHeads, EveryHeadKeepsItsOwnSlabFiles) {
  // Two libpcap inputs of one run beside the ring heads: every head's slabs have files of their own
  // ("<prefix>pipe_<slab>"), so that no input maps, or truncates, another's statistics pages.
  m_ctx.AddProfile(Row());
  m_ctx.AddProfile(Row());
  const auto once = [](auto& head) {
    auto* slab = static_cast<vp::CPipeContext*>(head(nullptr));
    if (slab == nullptr) return false;
    slab->ClearSlab();
    slab->MarkFree();
    return true;
  };
  const int status = RunInChild([&] {
    alarm(20);
    CPMSQueueArray frontEnd(4);
    vp::CFilterNetPcap first(m_ctx.configPath(), 0, &frontEnd), second(m_ctx.configPath(), 1, &frontEnd);
    vp::CFilterRXRing rx(m_ctx.configPath(), 1, &frontEnd);
    vp::CFilterAFPacket afp(m_ctx.configPath(), 1, &frontEnd);
    return once(first) && once(second) && once(rx) && once(afp) ? 0 : 1;
  });
  ASSERT_EQ(status, 0) << "1: a head handed on no slab; 128 + 14: a head blocked";
  std::map<std::string, std::set<std::string>> slabsOf;  // prefix -> slab numbers
  for (const auto& entry : std::filesystem::directory_iterator(m_ctx.runDir())) {
    const std::string file = entry.path().filename().string();
    const size_t at = file.size() < 7 ? std::string::npos : file.size() - 7;  // "pipe_" and two digits
    if (at != std::string::npos && file.compare(at, 5, "pipe_") == 0 && isdigit(file[at + 5]) && isdigit(file[at + 6]))
      slabsOf[file.substr(0, at)].insert(file.substr(at + 5));
  }
  std::set<std::string> prefixes;
  for (const auto& [prefix, slabs] : slabsOf) prefixes.insert(prefix);
  EXPECT_EQ(prefixes, (std::set<std::string>{"afp-1", "lpcap", "lpcap-1", "rxring-1"}));
  for (const auto& [prefix, slabs] : slabsOf) {
    EXPECT_EQ(slabs, slabsOf.begin()->second) << prefix << ": every head has a file per slab of its ring";
    EXPECT_TRUE(slabs.count("00")) << prefix;
  }
}

TEST_F(CaptureHeads, RingHeadsDecapsulateErspanAndAddTheFcs) {
  // Mirrored frames: Ethernet, IPv4 (protocol 47), GRE type 0x88BE with the ERSPAN header, then the frame.
  const std::string file = m_ctx.path("erspan.pcap");
  const auto& inner = vp::InstantFrame();
  std::vector<uint8_t> outer(14 + 20 + 16, 0);
  outer[12] = 0x08;
  outer[14] = 0x45;
  const uint16_t ipLength = static_cast<uint16_t>(20 + 16 + inner.size());
  outer[16] = static_cast<uint8_t>(ipLength >> 8);
  outer[17] = static_cast<uint8_t>(ipLength);
  outer[22] = 64;
  outer[23] = 47;
  outer[36] = 0x88;
  outer[37] = 0xBE;
  outer.insert(outer.end(), inner.begin(), inner.end());
  {
    FILE* f = fopen(file.c_str(), "wb");
    const uint32_t header[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 1};
    fwrite(header, 1, sizeof(header), f);
    for (uint32_t i = 0; i < 10; ++i) {
      const uint32_t rec[4] = {1700000000, i, static_cast<uint32_t>(outer.size()), static_cast<uint32_t>(outer.size())};
      fwrite(rec, 1, sizeof(rec), f);
      fwrite(outer.data(), 1, outer.size(), f);
    }
    fclose(f);
  }
  ProfileRow row = Row();
  row.erspan = "true";
  row.addFcs = "TRUE";
  m_ctx.AddProfile(row);
  CPMSQueueArray frontEnd(2);
  vp::CFilterRXRing rx(m_ctx.configPath(), 0, &frontEnd);
  vp::CFilterAFPacket afp(m_ctx.configPath(), 0, &frontEnd);
  OpenToFrames(rx);
  OpenToFrames(afp);
  Replay(file, "--pps=1000");
  for (vp::CPacketFilter* head : {static_cast<vp::CPacketFilter*>(&rx), static_cast<vp::CPacketFilter*>(&afp)}) {
    int frames = 0;
    Drive(*head, [&frames](const Tally& t) { return (frames = static_cast<int>(t.frames)) >= 10; });
    EXPECT_EQ(frames, 10) << head->name();
  }
  // A second look, at the datagrams themselves.
  Replay(file, "--pps=1000");
  for (vp::CPacketFilter* head : {static_cast<vp::CPacketFilter*>(&rx), static_cast<vp::CPacketFilter*>(&afp)}) {
    auto* slab = static_cast<vp::CPipeContext*>((*head)(nullptr));
    ASSERT_NE(slab, nullptr);
    ASSERT_GT(slab->DatagramCount(), 0u) << head->name();
    for (size_t i = 0; i < slab->DatagramCount(); ++i) {
      const CXDatagram& d = *slab->DatagramAt(i);
      EXPECT_EQ(d.m_captureLength, inner.size()) << head->name();
      EXPECT_EQ(d.m_wireLength, inner.size() + 4) << head->name();
      EXPECT_TRUE(d.Flags() & CXDatagram::kFcsAllowance) << head->name();
      EXPECT_EQ(memcmp(d.m_packet, inner.data(), inner.size()), 0) << head->name();
    }
    slab->ClearSlab();
    slab->MarkFree();
  }
}
