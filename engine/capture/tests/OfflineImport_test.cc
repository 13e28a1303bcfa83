#include "engine/capture/OfflineImport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <utility>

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

// A record with nothing captured carries its number in its wire length (NothingCaptured).
int Number(const Seen& s) {
  if (s.data.size() < 2) return static_cast<int>(s.wireLength) - 1000;
  return (static_cast<unsigned char>(s.data[0]) << 8) | static_cast<unsigned char>(s.data[1]);
}

// Record `n` of a capture with no byte captured of a frame on the wire.
std::string NothingCaptured(uint32_t seconds, uint32_t microseconds, int n) {
  return MakeRecord(seconds, microseconds, 0, 1000 + static_cast<uint32_t>(n));
}

// A 60-byte frame that carries `n` in its first bytes.
std::string NumberedFrame(int n) {
  std::string frame(60, '\0');
  frame[0] = static_cast<char>(n >> 8);
  frame[1] = static_cast<char>(n);
  return frame;
}

// A capture of numbered frames (from 1) at the given {seconds, microseconds}.
std::string WriteAt(const std::string& path, const std::vector<std::pair<uint32_t, uint32_t>>& times) {
  std::vector<std::string> records;
  for (size_t i = 0; i < times.size(); ++i)
    records.push_back(FrameRecord(times[i].first, times[i].second, NumberedFrame(static_cast<int>(i) + 1)));
  WriteCapture(path, 1, records);
  return path;
}

// A capture on the import's time line, and what the import must make of it: the frames it drops (numbered
// from 1, by why), and the time each frame that has none (a simple packet block) takes. Every other frame is
// taken at tshark's time for it.
struct TimeLineCase {
  std::string name, path;
  std::set<int> backInTime{}, badStamps{}, empty{};
  std::map<int, std::pair<int64_t, int64_t>> undated{};
};

// Imports each case with slabs of `grain` packets on `workers` workers and expects what the case says, the
// frames' numbers and times against tshark's, the totals and the input statistics' counters.
void ExpectTimeLines(const std::vector<TimeLineCase>& cases, const std::string& grain, int workers,
                     const std::map<std::string, std::string>& settings = {}) {
  std::map<std::string, std::string> all = settings;
  all["Tuning/GrainSize"] = grain;
  all["Tuning/InflightTokens"] = std::to_string(workers);
  ImportContext context(all);
  for (const TimeLineCase& c : cases) {
    SCOPED_TRACE(c.name + ", slabs of " + grain + " on " + std::to_string(workers) + " workers");
    const std::vector<Record> tshark = TsharkRecords(c.path);
    std::map<int, std::pair<int64_t, int64_t>> expected;
    for (size_t i = 0; i < tshark.size(); ++i) {
      const int n = static_cast<int>(i) + 1;
      if (c.backInTime.count(n) + c.badStamps.count(n) + c.empty.count(n) > 0) continue;
      expected[n] = tshark[i].dated ? std::pair(tshark[i].seconds, tshark[i].microseconds) : c.undated.at(n);
    }
    Pipe pipe(context, c.path);
    pipe.Run(workers);
    std::map<int, std::pair<int64_t, int64_t>> taken;
    for (const Seen& s : pipe.collect.m_seen) {
      EXPECT_TRUE(taken.emplace(Number(s), std::pair(s.seconds, s.microseconds)).second) << "frame " << Number(s);
    }
    EXPECT_EQ(taken, expected);
    const CFilterFilePcap::Totals& totals = pipe.import.ImportTotals();
    EXPECT_EQ(totals.packets, expected.size());
    EXPECT_EQ(totals.backInTime, c.backInTime.size());
    EXPECT_EQ(pipe.import.BadStamps(), c.badStamps.size());
    EXPECT_EQ(totals.emptyRecords, c.empty.size());
    EXPECT_EQ(pipe.Sum(CFilterFilePcap::kBadTimestamp), c.backInTime.size());
    const std::string stats = veltor::test::ReadFile(context.path("run/ifilter.stats.0"));
    EXPECT_NE(stats.find("jumpaheads " + std::to_string(c.badStamps.size()) + "\n"), std::string::npos) << stats;
    EXPECT_NE(stats.find("rewindtime " + std::to_string(c.backInTime.size()) + "\n"), std::string::npos) << stats;
  }
}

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

// Every file of a directory is imported or counted as refused, with its reason and, where its records can be
// read, its packets, so that what the import took and refused adds up to what capinfos counts over the files
// it can read. Sorted, a file the sort refuses is left out of the import with a warning; unsorted, it is
// refused when its turn comes, which fails the import as a file that cannot be read always did.
TEST(OfflineImport, ADirectorysRefusedFilesAreCountedWithTheirReasons) {
  constexpr uint32_t T = 1680000000;
  auto capinfos = [](const std::vector<std::string>& files) {
    uint64_t packets = 0;
    for (const std::string& file : files) {
      const std::string out = CommandOutput("capinfos -T -r -c '" + file + "'");
      packets += std::stoull(out.substr(out.rfind('\t') + 1));
    }
    return packets;
  };
  for (const bool sorted : {true, false}) {
    SCOPED_TRACE(sorted ? "sorted" : "unsorted");
    veltor::test::TempDir logs;
    LogCapture log(logs / "test.log");
    ImportContext context({{"OfflineImport/AutoSortByCaptime", std::string(sorted ? "true" : "false")}});
    const std::string in = context.path("in");
    CommandOutput("mkdir '" + in + "'");
    WriteAt(in + "/a.pcap", {{T, 0}, {T, 100000}, {T, 200000}});
    WriteAt(in + "/d.pcap", {{T, 500000}, {T, 600000}});
    // A first record of a whole second's fraction, in a gzip'd and in a nanosecond file; a pcapng file whose
    // first record holds more than its frame's length on the wire.
    WriteCapture(in + "/fraction.pcap", 1,
                 {FrameRecord(T, 1000000, NumberedFrame(1)), FrameRecord(T + 1, 0, NumberedFrame(2)),
                  FrameRecord(T + 2, 0, NumberedFrame(3))});
    CommandOutput("gzip '" + in + "/fraction.pcap'");
    WriteCapture(in + "/nano.pcap", 1, {FrameRecord(T, 1000000000, NumberedFrame(1)), FrameRecord(T, 1, NumberedFrame(2))},
                 0xA1B23C4D);
    std::string longer = PcapNGEnhanced(0, uint64_t{T} * 1000000, NumberedFrame(1));
    const uint32_t wire = 50;
    memcpy(&longer[24], &wire, sizeof wire);
    veltor::test::WriteFile(in + "/longer.pcapng", PcapNGSection() + PcapNGInterface(1) + longer +
                                                       PcapNGEnhanced(0, uint64_t{T} * 1000000 + 1, NumberedFrame(2)));
    veltor::test::WriteFile(in + "/notes.txt", "these are not packets, just notes\n");
    Pipe pipe(context, in);
    pipe.Run(2);

    const uint64_t taken = capinfos({in + "/a.pcap", in + "/d.pcap"});
    const uint64_t held = capinfos({in + "/fraction.pcap.gz", in + "/nano.pcap", in + "/longer.pcapng"});
    EXPECT_EQ(pipe.import.ImportTotals().packets, taken);
    EXPECT_EQ(held, 7u);
    EXPECT_EQ(pipe.import.Failed(), !sorted);
    EXPECT_TRUE(log.Has("; 4 files refused, holding " + std::to_string(held) +
                        " packets (and 1 whose packets are unknown)"))
        << log.text();
    EXPECT_TRUE(log.Has("Offline : refused " + in + "/fraction.pcap.gz, holding 3 packets: Corrupted PCAP file (Code 2) " +
                        in + "/fraction.pcap.gz"))
        << log.text();
    EXPECT_TRUE(log.Has("Offline : refused " + in + "/nano.pcap, holding 2 packets: Corrupted PCAP file (Code 2) " +
                        in + "/nano.pcap"))
        << log.text();
    EXPECT_TRUE(log.Has("Offline : refused " + in + "/longer.pcapng, holding 2 packets: Corrupted PCAP file (Code 1) " +
                        in + "/longer.pcapng"))
        << log.text();
    EXPECT_TRUE(log.Has("Offline : refused " + in + "/notes.txt, its packets unknown: Unrecognized PCAP file format"))
        << log.text();
    // Refused by the sort, a file is that warning alone, not a reader's error line; refused at its turn it
    // fails the import with the reader's error line.
    EXPECT_EQ(log.Has("ERROR [PCAPFILE] "), !sorted) << log.text();
  }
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

// One time line per import: a packet is judged against the last packet the import took, never against a
// slab's, so the same file gives the same packets with any slab size and worker count. A stamp ahead of the
// time line by more than MaxJumpForwardSecs that the packets after it do not follow is a bad stamp and costs
// only itself, at any distance; a jump or gap they follow moves the time line; nothing refutes the last
// packet; the import's first packet is wrong when the packets after it lie back in time from it.
TEST(OfflineImport, OneTimeLineWhateverTheSlabsAndTheWorkers) {
  veltor::test::TempDir dir;
  LogCapture log(dir / "test.log");
  constexpr uint32_t T = 1680000000, kYears = 100000000;  // 2023; about three years
  auto spaced = [](size_t count, uint32_t from, int64_t stepMicros) {
    std::vector<std::pair<uint32_t, uint32_t>> times;
    for (size_t i = 0; i < count; ++i) {
      const int64_t t = static_cast<int64_t>(i) * stepMicros;
      times.emplace_back(from + static_cast<uint32_t>(t / 1000000), static_cast<uint32_t>(t % 1000000));
    }
    return times;
  };
  auto damaged = spaced(200, T, 500000);
  damaged[20].first = 0x90000000;  // 2046
  auto nearer = spaced(200, T, 500000);
  nearer[20].first = T + kYears;
  auto descending = spaced(20, T, 0);
  for (size_t i = 0; i < descending.size(); ++i) descending[i].first = T + 200 - 6 * static_cast<uint32_t>(i);
  std::vector<TimeLineCase> cases = {
      {"200 packets in 2023, the 21st stamped in 2046", WriteAt(dir / "damaged.pcap", damaged), {}, {21}},
      {"the same, stamped three years ahead", WriteAt(dir / "nearer.pcap", nearer), {}, {21}},
      {"twenty packets each 6 s before the one before", WriteAt(dir / "descending.pcap", descending)},
      {"a packet 69119995 s behind the one before",
       WriteAt(dir / "behind.pcap", {{T, 0}, {T + 1, 0}, {T - 69119995, 0}, {T + 2, 0}}), {3}},
      {"a jump the packets after it confirm",
       WriteAt(dir / "jump.pcap", {{T, 0}, {T + 1, 0}, {T + kYears, 0}, {T + kYears, 500000}, {T + kYears + 1, 0}})},
      {"a jump at the end", WriteAt(dir / "last.pcap", {{T, 0}, {T + 1, 0}, {T + kYears, 0}})},
      {"the first packet stamped three years ahead",
       WriteAt(dir / "first.pcap", {{T + kYears, 0}, {T, 0}, {T + 1, 0}, {T + 2, 0}}), {}, {1}},
      {"a lone stamp, then a packet a little back",
       WriteAt(dir / "lone.pcap", {{T, 0}, {T + 100, 0}, {T + kYears, 0}, {T + 95, 0}, {T + 101, 0}}), {}, {3}},
      // Any jump ahead beyond MaxJumpForwardSecs is judged by the packets after it.
      {"a lone stamp 30 days ahead",
       WriteAt(dir / "days.pcap", {{T, 0}, {T + 1, 0}, {T + 30 * 86400, 0}, {T + 2, 0}, {T + 3, 0}}), {}, {3}},
      {"a lone stamp an hour ahead", WriteAt(dir / "hour.pcap", {{T, 0}, {T + 1, 0}, {T + 3600, 0}, {T + 2, 0}, {T + 3, 0}}),
       {}, {3}},
      {"a lone stamp 11 s ahead",
       WriteAt(dir / "eleven.pcap", {{T, 0}, {T + 1, 0}, {T + 12, 0}, {T + 1, 500000}, {T + 1, 600000}, {T + 2, 0}}),
       {}, {3}},
      {"the first packet stamped an hour ahead", WriteAt(dir / "first-hour.pcap", {{T + 3600, 0}, {T, 0}, {T + 1, 0}}), {},
       {1}},
      {"a gap of an hour the packets after it confirm",
       WriteAt(dir / "gap.pcap", {{T, 0}, {T, 500000}, {T + 1, 0}, {T + 3600, 0}, {T + 3600, 500000}, {T + 3601, 0}})},
      {"a gap of an hour, then one packet back in time",
       WriteAt(dir / "gap-back.pcap", {{T, 0}, {T + 1, 0}, {T + 3600, 0}, {T + 5, 0}, {T + 3601, 0}}), {4}},
      {"packets 30 s apart", WriteAt(dir / "sparse.pcap", spaced(10, T, 30000000))},
  };
  // Simple packet blocks take the time of the packet taken last, whatever happened to the one before them.
  auto pcapng = [&](const std::string& name, const std::vector<int64_t>& micros) {
    std::string file = PcapNGSection() + PcapNGInterface(1);
    for (size_t i = 0; i < micros.size(); ++i) {
      const std::string frame = NumberedFrame(static_cast<int>(i) + 1);
      file += micros[i] < 0 ? PcapNGSimple(frame) : PcapNGEnhanced(0, static_cast<uint64_t>(micros[i]), frame);
    }
    veltor::test::WriteFile(dir / name, file);
    return dir / name;
  };
  const int64_t t = int64_t{T} * 1000000 + 250000, years = int64_t{kYears} * 1000000;
  cases.push_back({"a simple block after a packet back in time", pcapng("back.pcapng", {t, t - 100000000, -1, t + 1}),
                   {2}, {}, {}, {{3, {T, 250000}}}});
  cases.push_back({"a simple block after a lone stamp", pcapng("lone.pcapng", {t, t + years, -1, t + 1}), {}, {2}, {},
                   {{3, {T, 250000}}}});
  cases.push_back({"a simple block after a jump", pcapng("jump.pcapng", {t, t + years, -1, t + years + 1}), {}, {}, {},
                   {{3, {T + kYears, 250000}}}});
  cases.push_back({"a simple block after a jump at the end", pcapng("end.pcapng", {t, t + years, -1}), {}, {}, {},
                   {{3, {T + kYears, 250000}}}});
  // Behind a candidate, at most 64 simple blocks wait for its judgement: nothing dated refuted it, so it is
  // taken, and the packets back at the old time line are stamped back in time.
  std::vector<int64_t> many = {t, t + years};
  std::map<int, std::pair<int64_t, int64_t>> manyAt;
  for (int i = 3; i <= 72; ++i) {
    many.push_back(-1);
    manyAt[i] = {T + kYears, 250000};
  }
  many.push_back(t + 1);
  cases.push_back({"a stamp far ahead with 70 simple blocks behind it", pcapng("many.pcapng", many), {73}, {}, {},
                   manyAt});
  // A record of no byte holds no frame: dropped, and said.
  WriteCapture(dir / "empty.pcap", 1,
               {FrameRecord(T, 0, NumberedFrame(1)), MakeRecord(T, 1, 0, 0), FrameRecord(T, 2, NumberedFrame(3))});
  cases.push_back({"a record of length 0", dir / "empty.pcap", {}, {}, {2}});
  // A frame of which nothing was captured is held and handed on like any other: the import's first, a jump, a
  // packet behind a held one.
  WriteCapture(dir / "nothing-first.pcap", 1,
               {NothingCaptured(T, 0, 1), FrameRecord(T, 1, NumberedFrame(2)), FrameRecord(T + 1, 0, NumberedFrame(3))});
  cases.push_back({"the first frame with nothing captured", dir / "nothing-first.pcap"});
  WriteCapture(dir / "nothing-jump.pcap", 1,
               {FrameRecord(T, 0, NumberedFrame(1)), NothingCaptured(T + kYears, 0, 2),
                FrameRecord(T + kYears, 1, NumberedFrame(3))});
  cases.push_back({"a jump with nothing captured", dir / "nothing-jump.pcap"});
  WriteCapture(dir / "nothing-behind.pcap", 1,
               {FrameRecord(T, 0, NumberedFrame(1)), FrameRecord(T + kYears, 0, NumberedFrame(2)),
                NothingCaptured(T + kYears, 1, 3), NothingCaptured(T + kYears, 2, 4),
                FrameRecord(T + kYears + 1, 0, NumberedFrame(5))});
  cases.push_back({"frames with nothing captured behind a jump", dir / "nothing-behind.pcap"});

  for (const auto& [grain, workers] : std::vector<std::pair<std::string, int>>{{"1", 1}, {"2", 4}, {"64", 8}}) {
    ExpectTimeLines(cases, grain, workers);
  }
  EXPECT_TRUE(log.Has("dropped 0 stamped back in time (MaxJumpForwardSecs 10), 1 with a bad stamp (far from the "
                      "packets around them or outside 1970-2106), 0 records of length 0, 0 by SkipFirst"))
      << log.text();
  EXPECT_TRUE(log.Has("Offline : dropping packets with a stamp far from the packets around them (the first at 2415919104, "
                      "after the packet taken at 1680000009 and before one at 1680000010)"))
      << log.text();
  EXPECT_TRUE(log.Has("Offline : dropping records of length 0"));
}

// In append mode each file follows the packets the import took: a bad stamp at the end of one file is judged
// by the first packet of the next, which follows the packet before it, and moves nothing.
TEST(OfflineImport, AppendModeFollowsThePacketsTaken) {
  veltor::test::TempDir dir;
  constexpr uint32_t T = 1680000000;
  CommandOutput("mkdir '" + dir / "in" + "'");
  WriteCapture(dir / "in/a.pcap", 1,
               {FrameRecord(T, 0, NumberedFrame(1)), FrameRecord(T + 1, 0, NumberedFrame(2)),
                FrameRecord(T + 100000000, 0, NumberedFrame(3))});
  WriteCapture(dir / "in/b.pcap", 1,
               {FrameRecord(T + 3600, 0, NumberedFrame(4)), FrameRecord(T + 3601, 0, NumberedFrame(5))});
  ImportContext context({{"OfflineImport/AppendMode", "true"}, {"OfflineImport/IntefileGapSecs", "5"},
                         {"Tuning/GrainSize", "1"}, {"Tuning/InflightTokens", "2"}});
  Pipe pipe(context, dir / "in");
  pipe.Run(2);
  std::map<int, int64_t> taken;
  for (const Seen& s : pipe.collect.m_seen) taken[Number(s)] = s.seconds;
  EXPECT_EQ(taken, (std::map<int, int64_t>{{1, T}, {2, T + 1}, {4, T + 6}, {5, T + 7}}));
  EXPECT_EQ(pipe.import.BadStamps(), 1u);
}
