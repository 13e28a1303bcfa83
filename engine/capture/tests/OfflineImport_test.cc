#include "engine/capture/OfflineImport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "common/tests/support/TestSupport.h"
#include "engine/capture/IpReassemblyStage.h"
#include "engine/capture/tests/support/CaptureFixtures.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/pipeline/GenericStages.h"
#include "engine/pipeline/WorkerGroup.h"

using veltor::packetpipe::CFilterFilePcap;
using veltor::packetpipe::CFilterIPReass;
using veltor::packetpipe::CFilterJanitor;
using veltor::packetpipe::CPacketFilter;
using veltor::packetpipe::CPipeContext;
using veltor::test::CommandOutput;
using veltor::test::LogCapture;
using namespace veltor::capture_test;

namespace {

std::string Fixture() { return std::string(VELTOR_TEST_DATA) + "/ping-frag.pcap"; }

struct Seen {
  int64_t seconds, microseconds;
  uint32_t captureLength, wireLength;
  uint32_t flags;
  int linkType;
  std::string data;
};

// Takes down every datagram the pipe delivers, and the slabs that carried the end of input.
class CollectStage : public CPacketFilter {
 public:
  CollectStage() : CPacketFilter(parallel) {}
  CPipeContext* Process(CPipeContext& slab) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_slabSizes.push_back(slab.DatagramCount());
    CVeltTimeWindow window;
    for (size_t i = 0; i < slab.DatagramCount(); ++i) {
      const CXDatagram& d = *slab.DatagramAt(i);
      window.Update(CVeltTime(static_cast<uint32_t>(d.m_seconds), static_cast<int32_t>(d.m_microseconds)));
      m_seen.push_back({static_cast<int64_t>(d.m_seconds), static_cast<int64_t>(d.m_microseconds), d.m_captureLength,
                        d.m_wireLength, d.Flags(), d.LinkType(),
                        std::string(reinterpret_cast<const char*>(d.m_packet), d.m_captureLength)});
    }
    if (slab.EndOfInput()) ++m_ends;
    // The slab's time window spans exactly its datagrams' times.
    const CVeltTimeWindow& w = slab.TimeWindow();
    if (slab.DatagramCount() > 0 && (w.from.tv_sec != window.from.tv_sec || w.from.tv_usec != window.from.tv_usec ||
                                     w.to.tv_sec != window.to.tv_sec || w.to.tv_usec != window.to.tv_usec))
      ++m_windowFaults;
    return &slab;
  }
  int m_windowFaults = 0;
  std::mutex m_mutex;
  std::vector<Seen> m_seen;
  std::vector<size_t> m_slabSizes;
  int m_ends = 0;
};

// Import -> reassembly -> collect -> janitor on `workers` threads.
struct Pipe {
  Pipe(const ImportContext& context, const std::string& input, bool reassemble = false)
      : frontEnd(1), import(context.configPath(), input, &frontEnd),
        reass(context.configPath(), reassemble ? CFilterIPReass::Mode::kReassemble : CFilterIPReass::Mode::kDisabled,
              10, 5) {
    import.SetSettleSeconds(0);
  }
  void Run(int workers) {
    newpipe::worker_group group;
    group.add_filter(import);
    group.add_filter(reass);
    group.add_filter(collect);
    group.add_filter(janitor);
    group.run(workers);
    EXPECT_EQ(group.faults().stage_exceptions.load(), 0u);
  }
  // A counter of the import's page, summed over the slabs.
  uint64_t Sum(CFilterFilePcap::Field field) {
    uint64_t sum = 0;
    for (size_t i = 0; i < import.Ring()->size(); ++i) {
      sum += (*import.Ring())[i].GetFilterStats(CFilterFilePcap::kPage, CFilterFilePcap::kFields)[field];
    }
    return sum;
  }
  CPMSQueueArray frontEnd;
  CFilterFilePcap import;
  CFilterIPReass reass;
  CollectStage collect;
  CFilterJanitor janitor;
};

// A capture of `count` 60-byte frames `stepMicros` apart; frame n (from 1) carries n in its first bytes.
void WriteNumbered(const std::string& path, int count, int64_t stepMicros, uint32_t start = 1798365600) {
  std::vector<std::string> records;
  for (int n = 1; n <= count; ++n) {
    const int64_t t = static_cast<int64_t>(n) * stepMicros;
    std::string frame(60, '\0');
    frame[0] = static_cast<char>(n >> 8);
    frame[1] = static_cast<char>(n);
    records.push_back(FrameRecord(static_cast<uint32_t>(start + t / 1000000), static_cast<uint32_t>(t % 1000000), frame));
  }
  WriteCapture(path, 1, records);
}

int Number(const Seen& s) { return (static_cast<unsigned char>(s.data[0]) << 8) | static_cast<unsigned char>(s.data[1]); }

}  // namespace

// A directory of the same capture in several forms, imported on four workers: every packet once, in file order,
// as tshark reads it; each file's fragmented pings reassembled; the last slab marks the end of input.
TEST(OfflineImport, ImportsADirectoryThroughThePipe) {
  veltor::test::TempDir logs;
  LogCapture log(logs / "test.log");
  ImportContext context({{"Tuning/GrainSize", "16"}, {"Tuning/InflightTokens", "4"}});
  const std::string in = context.path("in");
  // The same capture three times, each later, as bzip2'd nanosecond pcap, gzip'd pcap and pcapng.
  CommandOutput("mkdir '" + in + "' && editcap -F nsecpcap '" + Fixture() + "' '" + in + "/a.pcap' && editcap -t 100 '" +
                Fixture() + "' '" + in + "/b.pcap' && editcap -t 200 -F pcapng '" + Fixture() + "' '" + in + "/c.pcapng'");
  std::vector<Record> expected;
  for (const char* name : {"a.pcap", "b.pcap", "c.pcapng"}) {
    for (Record& r : TsharkRecords(in + "/" + name)) expected.push_back(r);
  }
  CommandOutput("bzip2 '" + in + "/a.pcap' && gzip '" + in + "/b.pcap'");
  Pipe pipe(context, in, true);
  pipe.Run(4);

  std::vector<Seen> captured, rebuilt;
  for (const Seen& s : pipe.collect.m_seen) {
    ((s.flags & CFilterIPReass::kBuiltByReassembly) ? rebuilt : captured).push_back(s);
  }
  // Slabs may overtake one another between stages: compare by time (equal times by length).
  auto key = [](int64_t s, int64_t us, uint32_t len) { return std::tuple(s, us, len); };
  std::sort(captured.begin(), captured.end(), [&](const Seen& a, const Seen& b) {
    return key(a.seconds, a.microseconds, a.wireLength) < key(b.seconds, b.microseconds, b.wireLength);
  });
  std::sort(expected.begin(), expected.end(), [&](const Record& a, const Record& b) {
    return key(a.seconds, a.microseconds, a.wireLength) < key(b.seconds, b.microseconds, b.wireLength);
  });
  ASSERT_EQ(captured.size(), expected.size());
  for (size_t i = 0; i < captured.size(); ++i) {
    EXPECT_EQ(captured[i].seconds, expected[i].seconds) << i;
    EXPECT_EQ(captured[i].microseconds, expected[i].microseconds) << i;
    EXPECT_EQ(captured[i].wireLength, expected[i].wireLength) << i;
    EXPECT_EQ(captured[i].captureLength, expected[i].captureLength) << i;
    EXPECT_EQ(captured[i].linkType, 1);
  }
  EXPECT_EQ(rebuilt.size(), 3u * 6);
  for (const Seen& s : rebuilt) EXPECT_EQ(s.captureLength, 34u + 4008);
  const auto fragments = std::count_if(captured.begin(), captured.end(), [](const Seen& s) {
    return (s.flags & CXDatagram::kSkipMeters) != 0;
  });
  EXPECT_EQ(fragments, 3 * 18);
  EXPECT_EQ(pipe.collect.m_ends, 1);
  EXPECT_EQ(pipe.Sum(CFilterFilePcap::kPackets), expected.size());
  // The end waits for the slabs in flight, not for a set time, and says how long that took.
  EXPECT_TRUE(log.Has("slabs in flight (settle time at most 0 s)"));
  const std::string stats = veltor::test::ReadFile(context.path("run/ifilter.stats.0"));
  EXPECT_NE(stats.find("packets " + std::to_string(expected.size()) + "\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("capfile " + in + "/c.pcapng\n"), std::string::npos) << stats;
  // After the end, the head hands out nothing more.
  EXPECT_EQ(pipe.import(nullptr), nullptr);
}

// Frames of every size up to the snap length, imported on four workers over a ring of four slabs: each datagram
// holds its own record's bytes, though slabs are reused while others are still in the stages behind.
// The workers build the datagrams of their slabs while the head reads the next ones into other slabs.
TEST(OfflineImport, EveryDatagramHoldsItsRecordsBytesAndTime) {
  ImportContext context({{"Tuning/GrainSize", "16"}, {"Tuning/InflightTokens", "4"}});
  std::vector<std::string> frames, records;
  uint32_t length = 60;
  for (int n = 1; n <= 400; ++n) {
    length = 60 + (length * 7919u + static_cast<uint32_t>(n) * 104729u) % 65476;
    std::string frame(length, '\0');
    for (uint32_t i = 0; i < length; ++i) frame[i] = static_cast<char>(n * 13 + i);
    frame[0] = static_cast<char>(n >> 8);
    frame[1] = static_cast<char>(n);
    records.push_back(FrameRecord(1798365600 + static_cast<uint32_t>(n / 100), static_cast<uint32_t>(n), frame));
    frames.push_back(frame);
  }
  WriteCapture(context.path("sizes.pcap"), 1, records);
  Pipe pipe(context, context.path("sizes.pcap"));
  pipe.Run(4);
  ASSERT_EQ(pipe.collect.m_seen.size(), frames.size());
  std::vector<bool> found(frames.size() + 1, false);
  for (const Seen& s : pipe.collect.m_seen) {
    const int n = Number(s);
    ASSERT_TRUE(n >= 1 && n <= static_cast<int>(frames.size()) && !found[n]) << n;
    found[n] = true;
    EXPECT_TRUE(s.data == frames[n - 1]) << "frame " << n << " of " << frames[n - 1].size() << " bytes";
    EXPECT_EQ(s.captureLength, frames[n - 1].size());
    EXPECT_EQ(s.seconds, 1798365600 + n / 100) << n;
    EXPECT_EQ(s.microseconds, n) << n;
  }
  EXPECT_EQ(pipe.collect.m_windowFaults, 0);
}

// Each slab discards packets until its own page has counted SkipFirst, so the discarded packets come in runs.
TEST(OfflineImport, SkipFirstCountsPerSlab) {
  veltor::test::TempDir logs;
  LogCapture log(logs / "test.log");
  ImportContext context({{"Tuning/GrainSize", "64"}, {"Tuning/InflightTokens", "2"}, {"OfflineImport/SkipFirst", "100"}});
  WriteNumbered(context.path("n.pcap"), 400, 10);
  Pipe pipe(context, context.path("n.pcap"));
  pipe.Run(1);
  std::vector<int> numbers;
  for (const Seen& s : pipe.collect.m_seen) numbers.push_back(Number(s));
  std::vector<int> expected;
  for (int n = 101; n <= 164; ++n) expected.push_back(n);
  for (int n = 265; n <= 400; ++n) expected.push_back(n);
  EXPECT_EQ(numbers, expected) << log.text();
}

// A settle time is only a bound: the end comes once the slabs in flight are back, not after it.
TEST(OfflineImport, EndOfInputWaitsForTheSlabsNotTheSettleTime) {
  veltor::test::TempDir logs;
  LogCapture log(logs / "test.log");
  ImportContext context({{"Tuning/GrainSize", "8"}, {"Tuning/InflightTokens", "4"}});
  WriteNumbered(context.path("n.pcap"), 400, 10);
  Pipe pipe(context, context.path("n.pcap"));
  pipe.import.SetSettleSeconds(30);
  pipe.Run(4);
  EXPECT_EQ(pipe.collect.m_seen.size(), 400u);
  EXPECT_EQ(pipe.collect.m_ends, 1);
  EXPECT_TRUE(log.Has("slabs in flight (settle time at most 30 s)")) << log.text();
  EXPECT_FALSE(log.Has("after the settle time")) << log.text();
}

// Packets further back than MaxJumpForwardSecs behind the slab's last are dropped; slabs close after half a
// second of packet time; the FCS allowance and the length buckets.
TEST(OfflineImport, TimeRulesAndLengths) {
  ImportContext context({{"Tuning/InflightTokens", "1"}, {"OfflineImport/AddEthernetFCS", "true"}});
  WriteCapture(context.path("t.pcap"), 1,
               {FrameRecord(1000, 0, std::string(60, 'a')), FrameRecord(989, 0, std::string(60, 'b')),
                FrameRecord(990, 0, std::string(60, 'c')), FrameRecord(990, 300000, std::string(60, 'd')),
                FrameRecord(990, 600000, std::string(1400, 'e')), FrameRecord(990, 700000, std::string(60, 'f'))});
  Pipe pipe(context, context.path("t.pcap"));
  pipe.Run(1);
  std::string tags;
  for (const Seen& s : pipe.collect.m_seen) {
    tags += s.data[0];
    EXPECT_EQ(s.wireLength, s.captureLength + 4);
  }
  EXPECT_EQ(tags, "acdef");
  EXPECT_EQ(pipe.Sum(CFilterFilePcap::kBadTimestamp), 1u);
  EXPECT_EQ(pipe.import.ImportTotals().backInTime, 1u);
  EXPECT_EQ(pipe.import.ImportTotals().packets, 5u);
  EXPECT_FALSE(pipe.import.Failed());
  EXPECT_EQ(pipe.Sum(CFilterFilePcap::kLen0To128), 4u);
  EXPECT_EQ(pipe.Sum(CFilterFilePcap::kLen1025To1514), 1u);
  EXPECT_EQ(pipe.Sum(CFilterFilePcap::kBytesWire), 4 * 64u + 1404);
  // 1000 and 990 (the window then spans 10 s) | 990.3 to 990.7 and the end
  EXPECT_EQ(pipe.collect.m_slabSizes, (std::vector<size_t>{2, 3}));
}

// An Ethernet, IPv4, GRE 0x6558 frame (with a key, so 8 bytes of GRE) is handed on as the frame inside.
TEST(OfflineImport, StripsTransparentEthernetBridging) {
  ImportContext context;
  std::string inner(14, '\x22');
  inner += std::string(50, 'i');
  std::string outer(12, '\x11');
  outer += std::string("\x08\x00", 2);
  outer += std::string("\x45\x00\x00\x5c\x00\x01\x00\x00\x40\x2f\x00\x00\x0a\x00\x00\x01\x0a\x00\x00\x02", 20);
  outer += std::string("\x20\x00\x65\x58\x00\x00\x00\x07", 8);
  WriteCapture(context.path("gre.pcap"), 1, {FrameRecord(1000, 0, outer + inner), FrameRecord(1000, 1, inner.substr(0, 56))});
  Pipe pipe(context, context.path("gre.pcap"));
  pipe.Run(1);
  ASSERT_EQ(pipe.collect.m_seen.size(), 2u);
  EXPECT_EQ(pipe.collect.m_seen[0].data, inner);
  EXPECT_EQ(pipe.collect.m_seen[0].wireLength, inner.size());
  EXPECT_EQ(pipe.collect.m_seen[1].captureLength, 56u);
}

// Each datagram gets its own record's link type (a pcapng file's interfaces differ), and a file that cannot
// be read makes the import fail with the reader's reason, after what the other files gave.
TEST(OfflineImport, LinkTypePerRecordAndFailedFiles) {
  veltor::test::TempDir logs;
  LogCapture log(logs / "test.log");
  ImportContext context({{"OfflineImport/AutoSortByCaptime", std::string("false")}});
  const std::string in = context.path("in");
  CommandOutput("mkdir '" + in + "' && editcap -T linux-sll -t 0.25 '" + Fixture() + "' '" + in + "/sll.pcap'");
  CommandOutput("mergecap -F pcapng -w '" + in + "/two.pcapng' '" + Fixture() + "' '" + in + "/sll.pcap' && rm '" +
                in + "/sll.pcap'");
  {
    Pipe pipe(context, in);
    pipe.Run(2);
    size_t sll = 0;
    for (const Seen& s : pipe.collect.m_seen) sll += s.linkType == 113;
    EXPECT_EQ(sll * 2, pipe.collect.m_seen.size());
    EXPECT_FALSE(pipe.import.Failed());
  }
  veltor::test::WriteFile(in + "/notes.txt", "these are not packets, just notes\n");
  Pipe pipe(context, in);
  pipe.Run(2);
  EXPECT_EQ(pipe.collect.m_seen.size(), TsharkRecords(in + "/two.pcapng").size());
  EXPECT_TRUE(pipe.import.Failed());
  EXPECT_NE(pipe.import.FailureText().find("Unrecognized PCAP file format, bad magic number"), std::string::npos);
  EXPECT_TRUE(log.Has("[FFPCAP] Offline : the import failed: Unrecognized PCAP file format"));
}

TEST(OfflineImport, RefusesWhatCannotRun) {
  veltor::test::TempDir logs;
  LogCapture log(logs / "test.log");
  ImportContext context({{"Tuning/GrainSize", std::string("0")}});
  WriteNumbered(context.path("n.pcap"), 1, 1);
  CPMSQueueArray frontEnd(1);
  EXPECT_NE(veltor::test::ThrownText<std::domain_error>(
                [&] { CFilterFilePcap import(context.configPath(), context.path("n.pcap"), &frontEnd); }),
            "(no exception)");
  ImportContext good;
  EXPECT_EQ(veltor::test::ThrownText<std::domain_error>(
                [&] { CFilterFilePcap import(good.configPath(), good.path("missing"), &frontEnd); }),
            "No files to proceess. Dont exist or cannot read");
}
