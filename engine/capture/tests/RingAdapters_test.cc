// The ring adapters on a veth pair of the test's own: every replayed frame arrives, filters accept what
// tshark accepts, a fanout group splits flows, and bad set-ups are refused with nothing left open.

#include <gtest/gtest.h>
#include <poll.h>
#include <dirent.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "common/tests/support/TestSupport.h"
#include "engine/capture/RingAdapters.h"
#include "engine/capture/tests/support/NetLab.h"

namespace vp = veltor::packetpipe;
using namespace veltor::test;

namespace {

struct Seen {
  uint64_t frames = 0;
  uint64_t bytes = 0;
  uint64_t truncated = 0;
  std::set<uint16_t> sourcePorts;
};

void Note(Seen& seen, const vp::RingFrame& f) {
  ++seen.frames;
  seen.bytes += f.wireLength;
  if (f.truncated) ++seen.truncated;
  if (f.captureLength >= 36) seen.sourcePorts.insert(static_cast<uint16_t>(f.data[34] << 8 | f.data[35]));
}

// Drains a ring on a thread of its own until stopped, giving every frame back at once.
class Drainer {
 public:
  template <typename Adapter>
  explicit Drainer(Adapter& a) : m_thread([this, &a] { Run(a); }), m_final([this, &a] { Drain(a); }) {}
  ~Drainer() { Stop(); }
  // Waits (bounded) until `frames` frames were seen, then stops.
  Seen Collect(uint64_t frames) {
    WaitFor([&](const Seen& s) { return s.frames >= frames; });
    Stop();
    return m_seen;
  }
  // Waits (bounded) until `done` holds for what was seen.
  template <typename Done>
  void WaitFor(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (done(m_seen)) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  Seen Snapshot() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }
  // Ends the thread and drains what is still in the ring.
  Seen Stop() {
    m_stop = true;
    if (m_thread.joinable()) {
      m_thread.join();
      m_final();
    }
    return m_seen;
  }

 private:
  void Drain(vp::CRxRingAdapter& a) {
    uint64_t malformed = 0;
    a.ring().Drain(UINT32_MAX, malformed, [this](const vp::RingFrame& f) {
      Note(m_seen, f);
      vp::StoreStatus(f.status, TP_STATUS_KERNEL);
    });
  }
  void Drain(vp::CAfpAdapter& a) {
    std::vector<volatile uint32_t*> blocks;
    vp::BlockWalkCounters counters;
    a.ring().Drain(UINT32_MAX, 0, counters, [&](const vp::RingFrame& f) {
      Note(m_seen, f);
      if (f.status) blocks.push_back(f.status);
    });
    for (volatile uint32_t* status : blocks) vp::StoreStatus(status, TP_STATUS_KERNEL);
  }
  template <typename Adapter>
  void Run(Adapter& a) {
    while (!m_stop) {
      pollfd p{a.socket(), POLLIN, 0};
      poll(&p, 1, 20);
      std::lock_guard<std::mutex> lock(m_mutex);
      Drain(a);
    }
  }

  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  Seen m_seen;
  std::thread m_thread;
  std::function<void()> m_final;
};

vp::CaptureProfile Profile(const std::string& filter = "", int fanout = 0) {
  vp::CaptureProfile p;
  p.rowFound = true;
  p.adapter = NetLab::kCaptureEnd;
  p.filterText = filter;
  p.blockExponent = 8;  // room for the whole replay
  p.fanoutGroup = fanout;
  p.linkType = vp::kLinkEthernet;
  return p;
}

size_t OpenDescriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

const std::vector<uint32_t> kLengths = {60, 64, 128, 129, 600, 1024, 1500, 1514};

class RingAdapters : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = NetLab::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    m_lab = std::make_unique<NetLab>();
    m_capture = m_dir / "frames.pcap";
    WriteTestCapture(m_capture, 40, 25, kLengths);
  }

  template <typename Adapter, typename... Args>
  void ExpectEveryFrame(Args&&... args) {
    const std::string reference = m_dir / "tcpdump.pcap";
    ReferenceTries tries;
    ReplayReport sent;
    Seen seen;
    std::string said;
    do {
      // The witness first: its marker frames come before the adapter opens.
      TcpdumpRecorder tcpdump(reference);
      Adapter adapter;
      ASSERT_TRUE(adapter.Open(Profile(), 0, args...));
      ASSERT_TRUE(adapter.OpenGate());
      Drainer drainer(adapter);
      sent = Replay(m_capture, "--pps=20000");
      seen = drainer.Collect(sent.packets);
      tcpdump.StopAfter(sent.packets);
      said = tcpdump.Said();
    } while (tries.Again("tcpdump's recording " + reference, PcapRecordCount(reference), sent.packets, said));
    EXPECT_EQ(sent.packets, 1000u);
    EXPECT_EQ(seen.frames, sent.packets);
    EXPECT_EQ(seen.bytes, sent.bytes);
    EXPECT_EQ(seen.truncated, 0u);
    ASSERT_EQ(PcapRecordCount(reference), sent.packets) << "the reference stayed incomplete: " << said;
    EXPECT_EQ(TsharkCount(reference), seen.frames) << said;
  }

  template <typename Adapter, typename... Args>
  void ExpectFilterAgreesWithTshark(const std::string& filter, const std::string& display, Args&&... args) {
    Adapter adapter;
    ASSERT_TRUE(adapter.Open(Profile(filter), 0, std::forward<Args>(args)...)) << filter;
    ASSERT_TRUE(adapter.OpenGate());
    // An unfiltered witness: the kernel hands each frame to every packet socket in one pass, so once the
    // witness holds the last frame, the filtered ring holds everything it accepted.
    vp::CRxRingAdapter witnessAdapter;
    ASSERT_TRUE(witnessAdapter.Open(Profile(), 1));
    ASSERT_TRUE(witnessAdapter.OpenGate());
    const uint64_t expected = TsharkCount(m_capture, display);
    ASSERT_GT(expected, 0u);
    Drainer drainer(adapter), witness(witnessAdapter);
    const ReplayReport sent = Replay(m_capture, "--pps=20000");
    ASSERT_EQ(witness.Collect(sent.packets).frames, sent.packets);
    // TPACKET_V3 hands a block over when it is full or retired (at most a second later): wait for the count.
    // Frames accepted beyond the expected set come in replay order among them and would be counted too.
    drainer.WaitFor([&](const Seen& s) { return s.frames >= expected; });
    EXPECT_EQ(drainer.Stop().frames, expected) << filter;
  }

  // While its start gate is shut a socket takes nothing and counts nothing, however much reaches the interface
  // (an unfiltered witness holds it all); once the gate opens, every frame sent arrives.
  template <typename Adapter, typename Counts, typename... Args>
  void ExpectNothingBeforeTheGateOpens(Args&&... args) {
    Adapter adapter;
    ASSERT_TRUE(adapter.Open(Profile(), 0, args...));
    vp::CRxRingAdapter witnessAdapter;
    ASSERT_TRUE(witnessAdapter.Open(Profile(), 1));
    ASSERT_TRUE(witnessAdapter.OpenGate());
    {
      Drainer witness(witnessAdapter);
      const ReplayReport sent = Replay(m_capture, "--pps=20000");
      ASSERT_EQ(witness.Collect(sent.packets).frames, sent.packets);
    }
    Counts kernel{};
    socklen_t length = sizeof(kernel);
    ASSERT_EQ(getsockopt(adapter.socket(), SOL_PACKET, PACKET_STATISTICS, &kernel, &length), 0);
    EXPECT_EQ(kernel.tp_packets, 0u);
    EXPECT_EQ(kernel.tp_drops, 0u);
    ASSERT_TRUE(adapter.OpenGate());
    Drainer drainer(adapter);
    const ReplayReport sent = Replay(m_capture, "--pps=20000");
    EXPECT_EQ(drainer.Collect(sent.packets).frames, sent.packets);
  }

  TempDir m_dir;
  std::unique_ptr<NetLab> m_lab;
  std::string m_capture;
};

}  // namespace

TEST_F(RingAdapters, PfPacketRingSeesEveryReplayedFrame) { ExpectEveryFrame<vp::CRxRingAdapter>(); }

TEST_F(RingAdapters, AfPacketRingSeesEveryReplayedFrame) { ExpectEveryFrame<vp::CAfpAdapter>("[T]"); }

TEST_F(RingAdapters, NothingFillsARingBeforeItsGateOpens) {
  ExpectNothingBeforeTheGateOpens<vp::CRxRingAdapter, tpacket_stats>();
  ExpectNothingBeforeTheGateOpens<vp::CAfpAdapter, tpacket_stats_v3>("[T]");
}

TEST_F(RingAdapters, FiltersAcceptWhatTsharkAccepts) {
  const std::string program = CommandOutput("tcpdump -ddd -i " + std::string(NetLab::kCaptureEnd) +
                                            " 'udp and dst port 53 and greater 600' 2>/dev/null");
  ExpectFilterAgreesWithTshark<vp::CRxRingAdapter>("tcp port 80", "tcp.port == 80");
  ExpectFilterAgreesWithTshark<vp::CRxRingAdapter>(program, "udp.dstport == 53 && frame.len >= 600");
  ExpectFilterAgreesWithTshark<vp::CAfpAdapter>("tcp port 80 and len > 1000", "tcp.port == 80 && frame.len > 1000",
                                                "[T]");
  ExpectFilterAgreesWithTshark<vp::CAfpAdapter>(program, "udp.dstport == 53 && frame.len >= 600", "[T]");
}

TEST_F(RingAdapters, FanoutGroupSplitsFlowsBetweenSockets) {
  vp::CAfpAdapter first, second;
  ASSERT_TRUE(first.Open(Profile("", 4242), 0, "[A]"));
  ASSERT_TRUE(second.Open(Profile("", 4242), 1, "[B]"));
  ASSERT_TRUE(first.OpenGate() && second.OpenGate());
  Drainer a(first), b(second);
  const ReplayReport sent = Replay(m_capture, "--pps=20000");
  // Each sees its share; wait until the two add up.
  a.WaitFor([&](const Seen& s) { return s.frames + b.Snapshot().frames >= sent.packets; });
  const Seen sa = a.Stop(), sb = b.Stop();
  EXPECT_EQ(sa.frames + sb.frames, sent.packets);
  std::set<uint16_t> all = sa.sourcePorts;
  for (uint16_t port : sb.sourcePorts) {
    EXPECT_EQ(sa.sourcePorts.count(port), 0u) << "flow " << port << " reached both sockets";
    all.insert(port);
  }
  EXPECT_EQ(all.size(), 40u);
  EXPECT_GT(sa.sourcePorts.size(), 0u);
  EXPECT_GT(sb.sourcePorts.size(), 0u);
}

TEST_F(RingAdapters, BadSetUpsAreRefusedAndLeaveNothingOpen) {
  LogCapture log(m_dir / "log");
  const size_t before = OpenDescriptors();
  struct Case {
    std::string adapter;
    int exponent;
    const char* rxLine;
    const char* afpLine;
  } cases[] = {
      {NetLab::kCaptureEnd, 18, "creation of rx ring failed. Err=block exponent 18", nullptr},
      {NetLab::kCaptureEnd, 17, nullptr, "setsockopt(SOL_PACKET,PACKET_RX_RING) failed   reason=block exponent 17"},
      {"averyverylongname", 4, "Cannot determine device number for averyverylongname Err=interface name of 17",
       "ioctl: cannot determine ifindex (dev number) for =averyverylongname reason=interface name of 17"},
      {"nosuchif0", 4, "Unable to put socket into promisc mode", "bind to device failed , adapter ifIndex -1"},
  };
  for (const Case& c : cases) {
    vp::CaptureProfile p = Profile();
    p.adapter = c.adapter;
    p.blockExponent = c.exponent;
    if (c.rxLine) {
      vp::CRxRingAdapter rx;
      EXPECT_FALSE(rx.Open(p, 0)) << c.adapter << " " << c.exponent;
      EXPECT_TRUE(log.Has(c.rxLine)) << c.rxLine;
    }
    if (c.afpLine) {
      vp::CAfpAdapter afp;
      EXPECT_FALSE(afp.Open(p, 0, "[T]")) << c.adapter << " " << c.exponent;
      EXPECT_TRUE(log.Has(std::string("[T]") + c.afpLine)) << c.afpLine;
    }
    EXPECT_EQ(OpenDescriptors(), before) << "a failed set-up left a descriptor open";
  }
}
