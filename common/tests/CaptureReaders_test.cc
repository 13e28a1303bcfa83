#include "common/CaptureReaders.h"

#include <byteswap.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/tests/support/TestSupport.h"

using veltor::test::CommandOutput;
using veltor::test::TempDir;
using veltor::test::WriteFile;

namespace {

struct Record {
  uint32_t sec, usec, caplen, len;
  std::string bytes;
  bool operator==(const Record&) const = default;
};

void Sh(const std::string& command) { CommandOutput("(" + command + ") >/dev/null 2>&1"); }

// Time stamps and lengths as tshark prints them, the fraction cut to microseconds.
std::vector<Record> TsharkRecords(const std::string& file) {
  std::istringstream in(CommandOutput("tshark -r '" + file + "' -T fields -e frame.time_epoch -e frame.cap_len -e frame.len 2>/dev/null"));
  std::vector<Record> out;
  std::string stamp;
  Record r{};
  while (in >> stamp >> r.caplen >> r.len) {
    const size_t dot = stamp.find('.');
    r.sec = static_cast<uint32_t>(std::stoul(stamp.substr(0, dot)));
    r.usec = static_cast<uint32_t>(std::stoul((stamp.substr(dot + 1) + "000000000").substr(0, 6)));
    out.push_back(r);
  }
  return out;
}

int CapinfosCount(const std::string& file) {
  const std::string text = CommandOutput("capinfos -c -M '" + file + "' 2>/dev/null");
  const size_t at = text.find("Number of packets:");
  if (at == std::string::npos) throw std::runtime_error("capinfos: " + text);
  return std::stoi(text.substr(at + 18));
}

// Reads every record the way the offline import does: Next, the 16-byte header, then the captured bytes.
std::vector<Record> ReadAll(CIOWrap& reader, bool swapped) {
  std::vector<Record> out;
  for (;;) {
    reader.Next();
    uint32_t h[4];
    if (!reader.Read(h, sizeof h)) {
      EXPECT_TRUE(reader.Eof());
      break;
    }
    if (swapped)
      for (auto& v : h) v = bswap_32(v);
    Record r{h[0], h[1], h[2], h[3], std::string(h[2], '\0')};
    if (!reader.Read(r.bytes.data(), r.bytes.size())) {
      ADD_FAILURE() << "packet " << out.size() << " cut short";
      break;
    }
    out.push_back(std::move(r));
  }
  return out;
}

int OpenFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The committed capture was taken by tcpdump on loopback with nanosecond stamps and a 128-byte snap length,
// so that captured and original lengths differ. The other forms are made from it by editcap, gzip and bzip2.
class CaptureReadersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    const std::string src = std::string(VELTOR_TEST_DATA) + "/lo-nsec.pcap";
    Sh("cp '" + src + "' " + *dir / "nsec.pcap");
    Sh("editcap -F pcap " + *dir / "nsec.pcap " + *dir / "usec.pcap");
    Sh("editcap -F pcapng " + *dir / "nsec.pcap " + *dir / "ng.pcapng");
    for (const char* f : {"usec.pcap", "nsec.pcap", "ng.pcapng"}) {
      Sh("gzip -c " + *dir / f + " > " + *dir / f + ".gz");
      Sh("bzip2 -c " + *dir / f + " > " + *dir / f + ".bz2");
    }
    Sh("cp " + *dir / "nsec.pcap.bz2 " + *dir / "nsec.pcap.bzip2");
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static TempDir* dir;
};
TempDir* CaptureReadersTest::dir = nullptr;

}  // namespace

TEST_F(CaptureReadersTest, EveryFormReadsLikeTsharkSeesIt) {
  struct Case {
    std::string file;
    std::string source;  // the uncompressed file tshark reads
    bool served_by_libpcap;
  };
  const std::vector<Case> cases = {
      {"usec.pcap", "usec.pcap", false},      {"usec.pcap.gz", "usec.pcap", false},
      {"usec.pcap.bz2", "usec.pcap", false},  {"nsec.pcap", "nsec.pcap", true},
      {"nsec.pcap.gz", "nsec.pcap", true},    {"nsec.pcap.bzip2", "nsec.pcap", true},
      {"ng.pcapng", "ng.pcapng", true},       {"ng.pcapng.gz", "ng.pcapng", true},
      {"ng.pcapng.bz2", "ng.pcapng", true},
  };
  const int fds = OpenFds();
  std::vector<Record> first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    pcap_file_header header{};
    std::string error;
    std::unique_ptr<CIOWrap> reader = OpenCaptureReader(*dir / c.file, header, error);
    ASSERT_TRUE(reader) << error;
    EXPECT_EQ(dynamic_cast<CIOWrap_PcapNG*>(reader.get()) != nullptr, c.served_by_libpcap);
    EXPECT_EQ(header.magic, kPcapMagic);
    EXPECT_EQ(header.snaplen, 128u);
    EXPECT_EQ(header.linktype, 1u);  // Ethernet, as loopback is captured
    const std::vector<Record> records = ReadAll(*reader, false);

    const std::vector<Record> expected = TsharkRecords(*dir / c.source);
    ASSERT_EQ(records.size(), expected.size());
    EXPECT_EQ(static_cast<int>(records.size()), CapinfosCount(*dir / c.source));
    bool cut = false;
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].sec, expected[i].sec) << i;
      EXPECT_EQ(records[i].usec, expected[i].usec) << i;
      EXPECT_EQ(records[i].caplen, expected[i].caplen) << i;
      EXPECT_EQ(records[i].len, expected[i].len) << i;
      cut = cut || records[i].caplen < records[i].len;
    }
    EXPECT_TRUE(cut) << "the fixture holds packets cut by the snap length";
    if (first.empty()) first = records;
    EXPECT_TRUE(records == first) << "packet bytes and stamps equal in every form";
  }
  EXPECT_EQ(OpenFds(), fds);
}

TEST_F(CaptureReadersTest, OpeningFailsCleanly) {
  const int fds = OpenFds();
  WriteFile(*dir / "short.pcap", "\xd4\xc3\xb2\xa1 too short");
  WriteFile(*dir / "text.pcap", std::string(64, 'x'));
  struct Case {
    std::string file;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"missing.pcap", "cannot open " + *dir / "missing.pcap" + ": No such file or directory"},
           {"short.pcap", "cannot read the capture file header of " + *dir / "short.pcap"},
           {"text.pcap", "unknown capture file magic 0x78787878 in " + *dir / "text.pcap"},
       }) {
    pcap_file_header header;
    std::string error;
    EXPECT_FALSE(OpenCaptureReader(*dir / c.file, header, error));
    EXPECT_EQ(error, c.error);
  }

  CIOWrap_PcapNG ng;
  EXPECT_FALSE(ng.Open((*dir / "missing.pcapng").c_str(), "rb"));
  EXPECT_EQ(ng.LastError(), ENOENT);
  EXPECT_FALSE(ng.LastErrorText().empty());
  EXPECT_FALSE(ng.Open((*dir / "text.pcap").c_str(), "rb"));  // libpcap refuses it; its FILE is closed
  EXPECT_NE(ng.LastErrorText().find("format"), std::string::npos) << ng.LastErrorText();
  EXPECT_FALSE(ng.Open((*dir / "missing.gz").c_str(), "rb"));
  EXPECT_EQ(OpenFds(), fds);
}

TEST_F(CaptureReadersTest, LibpcapReaderHandsOutOneRecordPerNext) {
  CIOWrap_PcapNG ng;
  ASSERT_TRUE(ng.Open((*dir / "ng.pcapng.gz").c_str(), "rb"));
  EXPECT_TRUE(ng.Eof());  // nothing pending before the first Next
  ng.Next();
  uint32_t h[4];
  EXPECT_FALSE(ng.Read(h, 15));  // only a whole record header
  ASSERT_TRUE(ng.Read(h, sizeof h));
  std::string bytes(65536, '\0');
  EXPECT_FALSE(ng.Read(bytes.data(), h[2] + 1));  // more than was captured
  ASSERT_TRUE(ng.Read(bytes.data(), h[2]));
  EXPECT_FALSE(ng.Read(bytes.data(), 1));  // nothing pending without Next
  int more = 0;
  for (ng.Next(); !ng.Eof(); ng.Next()) {
    ASSERT_TRUE(ng.Read(h, sizeof h));
    ASSERT_TRUE(ng.Read(bytes.data(), h[2]));
    ++more;
  }
  EXPECT_EQ(more, 39);
  EXPECT_FALSE(ng.Read(h, sizeof h));
}

TEST_F(CaptureReadersTest, StreamReadersAtTheirEnds) {
  std::string forty(40, '\0');
  for (size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<char>(i);
  WriteFile(*dir / "forty", forty);
  Sh("gzip -c " + *dir / "forty > " + *dir / "forty.gz");
  Sh("bzip2 -c " + *dir / "forty > " + *dir / "forty.bz2");
  WriteFile(*dir / "thirty", forty.substr(0, 30));
  Sh("gzip -c " + *dir / "thirty > " + *dir / "thirty.gz");
  char buf[64];

  for (const char* name : {"forty", "forty.gz", "forty.bz2"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<CIOWrap> r = NewStreamReader(name);
    ASSERT_TRUE(r->Open((*dir / name).c_str(), "rb"));
    ASSERT_TRUE(r->Read(buf, 24));
    ASSERT_TRUE(r->Read(buf, 16));
    EXPECT_EQ(std::string(buf, 16), forty.substr(24));
    if (std::string(name) == "forty.bz2") {
      EXPECT_TRUE(r->Eof());  // the read ended with the stream
    }
    EXPECT_FALSE(r->Read(buf, 1));
    EXPECT_TRUE(r->Eof());
    EXPECT_EQ(r->LastError(), 0);
    r->Close();
    r->Close();
  }

  CIOWrap_GZip gz;
  ASSERT_TRUE(gz.Open((*dir / "thirty.gz").c_str(), "rb"));
  EXPECT_FALSE(gz.Read(buf, 40));
  EXPECT_TRUE(gz.Eof());

  CIOWrap_BZip2 bz;
  ASSERT_TRUE(bz.Open((*dir / "forty").c_str(), "rb"));  // not bzip2: the first read says so
  EXPECT_FALSE(bz.Read(buf, 8));
  EXPECT_EQ(bz.LastError(), BZ_DATA_ERROR_MAGIC);

  CIOWrap_Plain plain;
  EXPECT_FALSE(plain.Open((*dir / "absent").c_str(), "rb"));
  EXPECT_EQ(plain.LastError(), ENOENT);
  EXPECT_FALSE(bz.Open((*dir / "absent").c_str(), "rb"));
  EXPECT_FALSE(gz.Open((*dir / "absent").c_str(), "rb"));
}
