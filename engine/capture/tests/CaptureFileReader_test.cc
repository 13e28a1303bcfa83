#include "engine/capture/CaptureFileReader.h"

#include <byteswap.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>
#include <oneapi/tbb/scalable_allocator.h>

#include "common/tests/support/TestSupport.h"
#include "engine/capture/tests/support/CaptureFixtures.h"

using veltor::test::CommandOutput;
using veltor::test::LogCapture;
using veltor::test::TempDir;
using namespace veltor::capture_test;

namespace {

void ExpectSameHeaders(const std::vector<Record>& expected, const std::vector<Record>& got) {
  ASSERT_EQ(expected.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(expected[i].seconds, got[i].seconds);
    EXPECT_EQ(expected[i].microseconds, got[i].microseconds);
    EXPECT_EQ(expected[i].wireLength, got[i].wireLength);
    EXPECT_EQ(expected[i].captureLength, got[i].captureLength);
  }
}

std::string Fixture() { return std::string(VELTOR_TEST_DATA) + "/ping-frag.pcap"; }

}  // namespace

// Every kind of file the import reads gives what tshark reads from the plain capture, byte for byte.
TEST(CaptureFileReader, EveryFileKindGivesTsharksRecords) {
  TempDir dir;
  LogCapture log(dir / "log");
  const std::string base = dir / "base.pcap";
  CommandOutput("cp '" + Fixture() + "' '" + base + "'");
  const std::vector<Record> expected = TsharkRecords(base);
  ASSERT_GT(expected.size(), 40u);
  std::vector<Record> plain;
  ASSERT_TRUE(ReadAll(base, plain));
  ExpectSameHeaders(expected, plain);

  const std::string swapped = dir / "swapped.pcap";
  WriteByteSwapped(base, swapped);
  CommandOutput("gzip -c '" + base + "' > '" + dir / "base.pcap.gz" + "'");
  CommandOutput("bzip2 -c '" + base + "' > '" + dir / "base.pcap.bz2" + "'");
  CommandOutput("editcap -F nsecpcap '" + base + "' '" + dir / "nsec.pcap" + "'");
  CommandOutput("editcap -F pcapng '" + base + "' '" + dir / "ng.pcapng" + "'");
  CommandOutput("gzip -c '" + dir / "ng.pcapng" + "' > '" + dir / "ng.pcapng.gz" + "'");
  CommandOutput("cp '" + base + "' '" + dir / "capture.bz2x" + "'");
  // The content tells the kind, not the name.
  CommandOutput("gzip -c '" + base + "' > '" + dir / "gzip-named.pcap" + "'");
  CommandOutput("bzip2 -c '" + dir / "ng.pcapng" + "' > '" + dir / "bzip2-named.pcapng" + "'");
  CommandOutput("cp '" + base + "' '" + dir / "plain-named.pcap.gz" + "'");
  for (const std::string name : {"swapped.pcap", "base.pcap.gz", "base.pcap.bz2", "nsec.pcap", "ng.pcapng",
                                 "ng.pcapng.gz", "capture.bz2x", "gzip-named.pcap", "bzip2-named.pcapng",
                                 "plain-named.pcap.gz"}) {
    SCOPED_TRACE(name);
    std::vector<Record> got;
    int linkType = -1;
    ASSERT_TRUE(ReadAll(dir / name, got, &linkType));
    EXPECT_EQ(linkType, 1);
    ExpectSameHeaders(expected, got);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(plain[i].data, got[i].data) << "record " << i;
  }
  EXPECT_TRUE(log.Has("[PCAPFILE] Playing Big Endian TCP Dump file"));
  EXPECT_TRUE(log.Has("[PCAPFILE] Found a PCAP NG file - Switching IOWrap to PCAPNG"));
}

TEST(CaptureFileReader, FirstPacketTimeAndMergedFiles) {
  TempDir dir;
  LogCapture log(dir / "log");
  const std::vector<Record> expected = TsharkRecords(Fixture());
  CImpex_Libpcap reader;
  ASSERT_TRUE(reader.Open(Fixture().c_str()));
  const uint64_t first = reader.GetFirstPacketTime();
  EXPECT_EQ(static_cast<int64_t>(first & 0xFFFFFFFF), expected[0].seconds);
  EXPECT_EQ(static_cast<int64_t>(first >> 32), expected[0].microseconds);

  // mergecap interleaves by time: the reader sees what tshark sees in the merged file.
  CommandOutput("editcap -t 0.5 '" + Fixture() + "' '" + dir / "later.pcap" + "'");
  CommandOutput("mergecap -F pcap -w '" + dir / "merged.pcap" + "' '" + Fixture() + "' '" + dir / "later.pcap" + "'");
  std::vector<Record> merged;
  ASSERT_TRUE(ReadAll(dir / "merged.pcap", merged));
  ExpectSameHeaders(TsharkRecords(dir / "merged.pcap"), merged);
  EXPECT_EQ(merged.size(), 2 * expected.size());
}

// pcap's seconds are unsigned: 2^31 and beyond (2038 to 2106) are times after every earlier one, and a first
// record there opens the file. Every kind of file gives tshark's stamps.
TEST(CaptureFileReader, StampsAreUnsignedSecondsInEveryKindOfFile) {
  TempDir dir;
  LogCapture log(dir / "log");
  const std::string plain = dir / "stamps.pcap";
  std::vector<std::string> records;
  for (uint32_t seconds : {0x80000000u, 0u, 1u, 0x7FFFFFFFu, 0x80000001u, 0xFFFFFFFFu})
    records.push_back(MakeRecord(seconds, 250000, 60, 60));
  WriteCapture(plain, 1, records);
  WriteByteSwapped(plain, dir / "swapped.pcap");
  CommandOutput("editcap -F nsecpcap '" + plain + "' '" + dir / "nsec.pcap" + "'");
  CommandOutput("editcap -F pcapng '" + plain + "' '" + dir / "ng.pcapng" + "'");
  const std::vector<Record> expected = TsharkRecords(plain);
  ASSERT_EQ(expected.size(), records.size());
  EXPECT_EQ(expected[0].seconds, 2147483648);
  EXPECT_EQ(expected.back().seconds, 4294967295);
  for (const std::string name : {"stamps.pcap", "swapped.pcap", "nsec.pcap", "ng.pcapng"}) {
    SCOPED_TRACE(name);
    std::vector<Record> got;
    ASSERT_TRUE(ReadAll(dir / name, got));
    ExpectSameHeaders(expected, got);
    CImpex_Libpcap reader;
    ASSERT_TRUE(reader.Open((dir / name).c_str()));
    EXPECT_EQ(reader.GetFirstPacketTime() & 0xFFFFFFFF, 0x80000000u);
  }
  EXPECT_FALSE(log.Has("Corrupted PCAP file"));
}

// A simple packet block has no time of its own: it takes the time of the packet before it (0 before any), so
// that none is dropped as stamped back in time. tshark reads every block.
TEST(CaptureFileReader, SimplePacketBlocksTakeTheTimeOfThePacketBeforeThem) {
  TempDir dir;
  LogCapture log(dir / "log");
  const std::string frame(60, 'x');
  veltor::test::WriteFile(dir / "blocks.pcapng",
                          PcapNGSection() + PcapNGInterface(1) + PcapNGSimple(frame) +
                              PcapNGEnhanced(0, 1700000000250000, frame) + PcapNGSimple(frame) +
                              PcapNGSimple(frame.substr(0, 42)) + PcapNGEnhanced(0, 1700000001500000, frame) +
                              PcapNGSimple(frame));

  // tshark gives a simple block no time: its lengths only.
  std::istringstream lengths(CommandOutput("tshark -r '" + dir / "blocks.pcapng" +
                                           "' -T fields -e frame.len -e frame.cap_len 2>/dev/null"));
  std::vector<Record> tshark;
  for (Record r; lengths >> r.wireLength >> r.captureLength;) tshark.push_back(r);
  std::vector<Record> got;
  ASSERT_TRUE(ReadAll(dir / "blocks.pcapng", got));
  ASSERT_EQ(got.size(), 6u);
  ASSERT_EQ(tshark.size(), got.size());
  const int64_t seconds[] = {0, 1700000000, 1700000000, 1700000000, 1700000001, 1700000001};
  const int64_t micros[] = {0, 250000, 250000, 250000, 500000, 500000};
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(got[i].seconds, seconds[i]);
    EXPECT_EQ(got[i].microseconds, micros[i]);
    EXPECT_EQ(got[i].wireLength, tshark[i].wireLength);
    EXPECT_EQ(got[i].captureLength, tshark[i].captureLength);
  }
}

// A pcapng time is its interface's units and offset: one that lands outside the 32-bit seconds (before 1970,
// after 2106) is dropped and counted, never wrapped into them, and the file's end says how many. The rest are
// tshark's, the range's last second included; a simple block after a dropped record keeps the time before.
TEST(CaptureFileReader, PcapngTimesOutsideTheUnsignedSecondsAreDroppedNotWrapped) {
  TempDir dir;
  LogCapture log(dir / "log");
  const std::string frame(60, 'y');
  const uint64_t t = 1700000000;
  const std::string file = dir / "offsets.pcapng";
  veltor::test::WriteFile(
      file, PcapNGSection() + PcapNGInterface(1) + PcapNGInterface(1, 4294967295) +
                PcapNGInterface(1, -2000000000) + PcapNGInterface(1, 0, 9) +
                PcapNGInterface(1, int64_t{4294967295} - int64_t(t)) +
                PcapNGEnhanced(0, t * 1000000, frame) +          // kept
                PcapNGEnhanced(1, t * 1000000, frame) +          // 2163: past 2106
                PcapNGSimple(frame) +                            // the time of the first
                PcapNGEnhanced(2, t * 1000000, frame) +          // before 1970
                PcapNGEnhanced(3, ~uint64_t{0}, frame) +         // 2^64 - 1 ns: 2554
                PcapNGEnhanced(4, t * 1000000 + 999999, frame) + // 4294967295.999999: kept
                PcapNGEnhanced(0, (t + 1) * 1000000, frame));    // kept
  std::vector<Record> got;
  ASSERT_TRUE(ReadAll(file, got));
  const std::vector<Record> tshark = TsharkRecords(file);
  ASSERT_EQ(tshark.size(), 7u);
  const std::vector<std::pair<int64_t, int64_t>> expected = {
      {t, 0}, {t, 0}, {4294967295, 999999}, {t + 1, 0}};
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].seconds, expected[i].first) << i;
    EXPECT_EQ(got[i].microseconds, expected[i].second) << i;
  }
  // tshark's times of the records kept (the simple block has none there).
  for (const auto& [kept, at] : std::vector<std::pair<size_t, size_t>>{{0, 0}, {2, 5}, {3, 6}}) {
    EXPECT_EQ(got[kept].seconds, tshark[at].seconds) << kept;
    EXPECT_EQ(got[kept].microseconds, tshark[at].microseconds) << kept;
  }
  CImpex_Libpcap reader;
  ASSERT_TRUE(reader.Open(file.c_str()));
  pcap_pkthdr* header;
  unsigned char* data;
  std::vector<bool> dated;
  while (reader.ReadPacket(&header, &data)) {
    dated.push_back(reader.RecordDated());
    scalable_free(data);
  }
  EXPECT_EQ(dated, (std::vector<bool>{true, false, true, true}));
  EXPECT_EQ(reader.OutOfRangeStamps(), 3u);
  EXPECT_TRUE(log.Has("3 records stamped outside 1970-2106 were dropped in " + file + " (the first at 5994967295 s)"))
      << log.text();
}

TEST(CaptureFileReader, RefusesWhatItCannotRead) {
  TempDir dir;
  LogCapture log(dir / "log");
  veltor::test::WriteFile(dir / "notes.txt", "these are not packets, just notes\n");
  WriteCapture(dir / "sll.pcap", 105, {});
  struct Case {
    std::string file;
    std::string line;
  } cases[] = {
      {dir / "missing.pcap", "[PCAPFILE] Cant Open dump file " + dir / "missing.pcap" + " error = "},
      {dir / "notes.txt", "Unrecognized PCAP file format, bad magic number 0x73656874 : " + dir / "notes.txt"},
      {dir / "sll.pcap", "Unsupported link type found 105 (must be ip,ethernet,linuxsll)"},
  };
  for (const Case& c : cases) {
    CImpex_Libpcap reader;
    EXPECT_FALSE(reader.Open(c.file.c_str())) << c.file;
    EXPECT_TRUE(log.Has(c.line)) << c.line << "\n" << log.text();
  }
  // pcapng files report the link type of their interface, and are refused for one the engine cannot read.
  CommandOutput("editcap -F pcapng -T linux-sll '" + Fixture() + "' '" + dir / "sll.pcapng" + "'");
  CommandOutput("editcap -F pcapng -T ieee-802-11 '" + Fixture() + "' '" + dir / "wifi.pcapng" + "'");
  CImpex_Libpcap sll, wifi;
  EXPECT_TRUE(sll.Open((dir / "sll.pcapng").c_str()));
  EXPECT_EQ(sll.GetLinkType(), 113);
  EXPECT_FALSE(wifi.Open((dir / "wifi.pcapng").c_str()));
  EXPECT_TRUE(log.Has("Unsupported link type found 105 (must be ip,ethernet,linuxsll)"));
  for (int linkType : {0, 1, 12, 101, 113}) {
    WriteCapture(dir / "lt.pcap", linkType, {});
    CImpex_Libpcap reader;
    EXPECT_TRUE(reader.Open((dir / "lt.pcap").c_str())) << linkType;
    EXPECT_EQ(reader.GetLinkType(), linkType);
  }
}

// A refused file's records are counted as capinfos counts them, in micro- and nanosecond files alike: a
// nanosecond record comes whole from libpcap, however long it is.
TEST(CaptureFileReader, CountsTheRecordsOfARefusedFileAsCapinfos) {
  TempDir dir;
  std::vector<std::string> records;
  for (uint32_t n = 0; n < 3; ++n) records.push_back(MakeRecord(1700000000 + n, 0, 20000, 20000));
  for (const uint32_t magic : {0xA1B2C3D4u, 0xA1B23C4Du}) {
    const std::string path = dir / (magic == 0xA1B23C4Du ? "long-nano.pcap" : "long.pcap");
    WriteCapture(path, 105, records, magic);
    CImpex_Libpcap reader;
    EXPECT_FALSE(reader.Open(path.c_str())) << path;
    uint64_t counted = 0;
    ASSERT_TRUE(CImpex_Libpcap::CountRecords(path.c_str(), counted)) << path;
    const std::string capinfos = CommandOutput("capinfos -T -r -c '" + path + "'");
    EXPECT_EQ(counted, std::stoull(capinfos.substr(capinfos.rfind('\t') + 1))) << path;
    EXPECT_EQ(counted, 3u) << path;
  }
}

// The first record is checked before a file is taken; one that passes opens the file. Frames as long as
// segmentation offload makes them pass: only a length beyond any accepted link type's is damage. A fraction
// of a whole second or more is damage in micro- and nanosecond files alike, in either byte order (libpcap
// would hand 2^32 - 1 ns on as 0 µs).
TEST(CaptureFileReader, ChecksTheFirstRecord) {
  TempDir dir;
  LogCapture log(dir / "log");
  constexpr uint32_t kMicro = 0xA1B2C3D4, kNano = 0xA1B23C4D;
  const char* const kCode2 = "Corrupted PCAP file (Code 2)";
  struct Case {
    uint32_t caplen, wirelen, fraction, magic;
    const char* code;
    bool swapped = false;
  } cases[] = {
      {100, 60, 0, kMicro, "Corrupted PCAP file (Code 1)"},
      {60, 60, 1000001, kMicro, kCode2},
      {60, 60, 1000000, kMicro, kCode2},
      {16383, 16383, 999999, kMicro, nullptr},
      {60, 60, 999999999, kNano, nullptr},
      {60, 60, 1000000000, kNano, kCode2},
      {60, 60, 0xFFFFFFFF, kNano, kCode2},
      {60, 60, 0xFFFFFFFF, kNano, kCode2, true},
      {60, 60, 999999999, kNano, nullptr, true},
      {262145, 262145, 0, kMicro, "Corrupted PCAP file (Code 3)"},
      {26000, 26000, 0, kMicro, nullptr},
      {65535, 70000, 0, kMicro, nullptr},
      {70000, 70000, 0, kMicro, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.caplen) + " bytes, fraction " + std::to_string(c.fraction) +
                 (c.magic == kNano ? " ns" : " us") + (c.swapped ? ", swapped" : ""));
    std::string path = dir / "first.pcap";
    WriteCapture(path, 1, {MakeRecord(1000, c.fraction, c.caplen, c.wirelen)}, c.magic);
    if (c.swapped) {
      WriteByteSwapped(path, dir / "swapped.pcap");
      path = dir / "swapped.pcap";
    }
    CImpex_Libpcap reader;
    EXPECT_EQ(reader.Open(path.c_str()), c.code == nullptr);
    EXPECT_EQ(reader.Failed(), c.code != nullptr);
    if (c.code != nullptr) {
      EXPECT_TRUE(log.Has(c.code)) << c.code;
      EXPECT_EQ(reader.FailureText(), std::string(c.code) + " " + path);
    }
  }
}

TEST(CaptureFileReader, EndsOfFiles) {
  TempDir dir;
  LogCapture log(dir / "log");
  WriteCapture(dir / "empty.pcap", 1, {});
  CImpex_Libpcap empty;
  ASSERT_TRUE(empty.Open((dir / "empty.pcap").c_str()));
  EXPECT_EQ(empty.GetFirstPacketTime(), ~uint64_t{0});
  ASSERT_TRUE(empty.Open((dir / "empty.pcap").c_str()));
  pcap_pkthdr* header;
  unsigned char* data;
  EXPECT_FALSE(empty.ReadPacket(&header, &data));
  EXPECT_TRUE(log.Has("[PCAPFILE] Reached EOF for this IOW " + dir / "empty.pcap" + " pkts=0,bytes=0"));

  // A last record cut short: every whole record, then the quiet end.
  std::string bytes = veltor::test::ReadFile(Fixture());
  veltor::test::WriteFile(dir / "cut.pcap", bytes.substr(0, bytes.size() - 10));
  std::vector<Record> got;
  EXPECT_TRUE(ReadAll(dir / "cut.pcap", got));
  EXPECT_EQ(got.size(), TsharkRecords(Fixture()).size() - 1);
  EXPECT_TRUE(log.Has("Offline : Finished with current pcap file"));
}

// Records longer than the snap length are cut to it, as tcpdump reads them, and counted; a length beyond any
// accepted link type's is never allocated and fails the file.
TEST(CaptureFileReader, CutsRecordsToTheSnapLength) {
  TempDir dir;
  LogCapture log(dir / "log");
  const std::string path = dir / "long.pcap";
  WriteCapture(path, 1,
               {MakeRecord(1, 0, 60, 60), MakeRecord(2, 0, 70000, 70000), MakeRecord(3, 0, 80, 80),
                MakeRecord(4, 0, 65536, 65536), MakeRecord(5, 0, 0xF0000000u, 0xF0000000u, 16)});
  CImpex_Libpcap reader;
  ASSERT_TRUE(reader.Open(path.c_str()));
  EXPECT_EQ(reader.SnapLength(), CImpex_Libpcap::kWrittenSnapLength);
  std::vector<uint32_t> lengths, wire;
  pcap_pkthdr* header;
  unsigned char* data;
  while (reader.ReadPacket(&header, &data)) {
    lengths.push_back(header->caplen);
    wire.push_back(header->len);
    EXPECT_EQ(data[header->caplen - 1], static_cast<unsigned char>(header->ts.tv_sec));
    scalable_free(data);
  }
  EXPECT_EQ(lengths, (std::vector<uint32_t>{60, 65535, 80, 65535}));
  EXPECT_EQ(wire, (std::vector<uint32_t>{60, 70000, 80, 65536}));
  EXPECT_EQ(reader.CutRecords(), 2u);
  EXPECT_TRUE(reader.Failed());
  EXPECT_TRUE(log.Has("Cutting a record of 70000 captured bytes to the snap length 65535"));
  EXPECT_TRUE(log.Has("invalid packet capture length 4026531840, bigger than maximum of 262144"));
}

// A pcapng file whose interfaces differ in link type and snap length: every record with its own interface's
// link type, cut to its own snap length, as tshark reads it.
TEST(CaptureFileReader, PcapngInterfacesOfTheirOwn) {
  TempDir dir;
  LogCapture log(dir / "log");
  CommandOutput("editcap -s 100 '" + Fixture() + "' '" + dir / "eth.pcap" + "'");
  CommandOutput("editcap -T linux-sll -t 0.25 '" + Fixture() + "' '" + dir / "sll.pcap" + "'");
  CommandOutput("mergecap -F pcapng -w '" + dir / "two.pcapng" + "' '" + dir / "eth.pcap" + "' '" + dir / "sll.pcap" +
                "'");
  const std::vector<Record> expected = TsharkRecords(dir / "two.pcapng");
  std::vector<Record> got;
  ASSERT_TRUE(ReadAll(dir / "two.pcapng", got));
  ExpectSameHeaders(expected, got);
  std::istringstream types(CommandOutput("tshark -r '" + dir / "two.pcapng" +
                                         "' -T fields -e frame.interface_id 2>/dev/null"));
  int interface = 0;
  size_t i = 0, sll = 0;
  for (; types >> interface && i < got.size(); ++i) {
    EXPECT_EQ(got[i].linkType, interface == 0 ? 1 : 113) << "record " << i;
    sll += got[i].linkType == 113;
    if (got[i].linkType == 1) {
      EXPECT_LE(got[i].captureLength, 100u) << "record " << i;
    }
  }
  EXPECT_EQ(i, got.size());
  EXPECT_EQ(sll, got.size() / 2);
}

TEST(CaptureFileReader, WrittenFilesPassCapinfos) {
  TempDir dir;
  LogCapture log(dir / "log");
  std::vector<Record> records;
  ASSERT_TRUE(ReadAll(Fixture(), records));
  const std::string path = dir / "written.pcap";
  {
    CImpex_Libpcap writer(1);
    ASSERT_TRUE(writer.OpenIntermediateOutput(path.c_str()));
    for (const Record& r : records) {
      pcap_pkthdr h{};
      h.ts.tv_sec = r.seconds;
      h.ts.tv_usec = r.microseconds;
      h.caplen = r.captureLength;
      h.len = r.wireLength;
      ASSERT_TRUE(writer.CopyToIntermediate(&h, reinterpret_cast<const unsigned char*>(r.data.data()),
                                            static_cast<uint32_t>(r.data.size())));
    }
    EXPECT_EQ(writer.Packets(), records.size());
  }
  const std::string bytes = veltor::test::ReadFile(path);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\xD4\xC3\xB2\xA1\x02\x00\x04\x00", 8));
  const std::string info = CommandOutput("capinfos -c -l -E '" + path + "'");
  EXPECT_NE(info.find("Number of packets:   " + std::to_string(records.size())), std::string::npos) << info;
  EXPECT_NE(info.find("65535"), std::string::npos) << info;
  std::vector<Record> again;
  ASSERT_TRUE(ReadAll(path, again));
  ExpectSameHeaders(records, again);
  EXPECT_FALSE(CImpex_Libpcap().OpenIntermediateOutput((dir / "no/such/dir.pcap").c_str()));
  EXPECT_TRUE(log.Has("Cannot open filtered intermediate output  file : "));
}
