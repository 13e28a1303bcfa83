#include "common/CaptureReaders.h"

#include <byteswap.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/tests/support/TestSupport.h"

using veltor::test::CommandOutput;
using veltor::test::ReadFile;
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

namespace {

// How far a reader got: the captured lengths it handed out, and how it stopped.
struct Outcome {
  std::vector<uint32_t> caplens;
  bool eof = false;
  int error = 0;
  std::string text;
  bool cut = false;  // the error is the data ending too soon
};

// Reads like the offline import with a buffer of exactly the snap length the opening gave: a reader that
// handed out a longer record would make the caller overrun it.
Outcome Drain(const std::string& path) {
  Outcome out;
  pcap_file_header header{};
  std::unique_ptr<CIOWrap> reader = OpenCaptureReader(path, header, out.text);
  if (!reader) return out;
  const bool swapped = header.magic == kPcapMagicSwapped;
  const uint32_t snap = swapped ? bswap_32(header.snaplen) : header.snaplen;
  std::vector<char> buf(snap);
  for (;;) {
    reader->Next();
    uint32_t h[4];
    if (!reader->Read(h, sizeof h)) break;
    const uint32_t caplen = swapped ? bswap_32(h[2]) : h[2];
    if (caplen > snap) {
      ADD_FAILURE() << path << ": record of " << caplen << " bytes beyond the snap length " << snap;
      break;
    }
    if (!reader->Read(buf.data(), caplen)) break;
    out.caplens.push_back(caplen);
  }
  out.eof = reader->Eof();
  out.error = reader->LastError();
  out.text = reader->LastErrorText();
  out.cut = reader->CutShort();
  return out;
}

// A classic microsecond pcap file in host order: each record gives its captured length and how many bytes
// of it the file really holds.
struct RecordSpec {
  uint32_t caplen;
  uint32_t present;
};
std::string PcapFile(uint32_t snaplen, const std::vector<RecordSpec>& records) {
  pcap_file_header h{kPcapMagic, 2, 4, 0, 0, snaplen, 1};
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  uint32_t second = 1700000000;
  for (const RecordSpec& r : records) {
    const uint32_t rh[4] = {second++, 0, r.caplen, r.caplen};
    out.append(reinterpret_cast<const char*>(rh), sizeof rh);
    out.append(r.present, 'p');
  }
  return out;
}

void Put32(std::string& bytes, size_t at, uint32_t v) { memcpy(&bytes[at], &v, 4); }
uint32_t Get32(const std::string& bytes, size_t at) {
  uint32_t v;
  memcpy(&v, &bytes[at], 4);
  return v;
}

// Offset of the first Enhanced Packet Block of a (host-order) pcapng file.
size_t FirstPacketBlock(const std::string& ng) {
  for (size_t at = 0; at + 8 <= ng.size(); at += Get32(ng, at + 4))
    if (Get32(ng, at) == 6) return at;
  throw std::runtime_error("no packet block");
}

}  // namespace

// Damaged files read through libpcap: every one ends in an error with libpcap's text, never in a clean end;
// only a file that ends inside a record says it was cut short.
TEST_F(CaptureReadersTest, LibpcapReadErrorsAreReportedNotTakenForTheEnd) {
  const std::string nsec = ReadFile(*dir / "nsec.pcap");
  const std::string ng = ReadFile(*dir / "ng.pcapng");
  const size_t epb = FirstPacketBlock(ng);
  struct Case {
    std::string name, bytes, text;
  };
  std::vector<Case> cases = {
      {"cut.pcap", nsec.substr(0, nsec.size() - 6), "truncated dump file; tried to read"},
      {"huge.pcap", nsec, "invalid packet capture length 4294967295"},
      {"len8.pcapng", ng, "length of 8"},
      {"len13.pcapng", ng, "13"},
      {"len2g.pcapng", ng, "2147483648"},
      {"trailer.pcapng", ng, "trailer"},
      {"iface.pcapng", ng, "interface"},
  };
  Put32(cases[1].bytes, 24 + 8, 0xFFFFFFFF);
  Put32(cases[2].bytes, epb + 4, 8);
  Put32(cases[3].bytes, epb + 4, 13);
  Put32(cases[4].bytes, epb + 4, 0x80000000u);
  Put32(cases[5].bytes, epb + Get32(ng, epb + 4) - 4, Get32(ng, epb + 4) + 4);
  Put32(cases[6].bytes, epb + 8, 5);
  for (const Case& c : cases) {
    WriteFile(*dir / c.name, c.bytes);
    Sh("gzip -c " + *dir / c.name + " > " + *dir / c.name + ".gz");
    for (const std::string& file : {c.name, c.name + ".gz"}) {
      SCOPED_TRACE(file);
      const Outcome out = Drain(*dir / file);
      EXPECT_FALSE(out.eof);
      EXPECT_NE(out.error, 0);
      EXPECT_NE(out.text.find(c.text), std::string::npos) << out.text;
      EXPECT_EQ(out.cut, c.name == "cut.pcap");
    }
  }
}

// The stream forms check each record's length as libpcap does, the same in plain, gzip and bzip2 files: a
// longer record is cut to the snap length (the file read on after it), one beyond what a packet can be is an
// error, and a record of no bytes is just that.
TEST_F(CaptureReadersTest, StreamFormsNeverHandOutMoreThanTheSnapLength) {
  struct Case {
    std::string name;
    uint32_t snap;
    std::vector<RecordSpec> records;
    size_t cut;  // bytes cut from the end of the file
    std::vector<uint32_t> handed;
    std::string error;  // empty: a clean end
  };
  const std::vector<Case> cases = {
      {"longer", 128, {{60, 60}, {200, 200}, {100000, 100000}, {64, 64}}, 0, {60, 128, 128, 64}, ""},
      {"no-snap", 0, {{100000, 100000}, {300000, 300000}}, 0, {100000}, "bigger than maximum of 262144"},
      {"beyond", 128, {{60, 60}, {0xFFFFFFFF, 10}}, 0, {60},
       "invalid packet capture length 4294967295, bigger than maximum of 262144"},
      {"empty-record", 128, {{0, 0}, {60, 60}, {0, 0}}, 0, {0, 60, 0}, ""},
      {"cut-data", 128, {{60, 60}, {66, 60}}, 0, {60}, "truncated dump file; tried to read 66 captured bytes, only got 60"},
      {"cut-header", 128, {{60, 60}, {0, 0}}, 6, {60}, "truncated dump file; tried to read 16 header bytes, only got 10"},
  };
  for (const Case& c : cases) {
    std::string bytes = PcapFile(c.snap, c.records);
    bytes.resize(bytes.size() - c.cut);
    WriteFile(*dir / c.name + ".pcap", bytes);
    Sh("gzip -c " + *dir / c.name + ".pcap > " + *dir / c.name + ".pcap.gz");
    Sh("bzip2 -c " + *dir / c.name + ".pcap > " + *dir / c.name + ".pcap.bz2");
    for (const char* form : {".pcap", ".pcap.gz", ".pcap.bz2"}) {
      SCOPED_TRACE(c.name + form);
      const Outcome out = Drain(*dir / c.name + form);
      EXPECT_EQ(out.caplens, c.handed);
      EXPECT_EQ(out.eof, c.error.empty());
      EXPECT_EQ(out.error != 0, !c.error.empty());
      EXPECT_NE(out.text.find(c.error), std::string::npos) << out.text;
      EXPECT_EQ(out.cut, c.error.rfind("truncated dump file", 0) == 0);
    }
  }
  // tshark reads on past a record of no bytes too.
  EXPECT_EQ(CapinfosCount(*dir / "empty-record.pcap"), 3);
}

TEST_F(CaptureReadersTest, CompressedFilesReportTheirDamage) {
  const std::string gz = ReadFile(*dir / "usec.pcap.gz");
  const std::string ngz = ReadFile(*dir / "nsec.pcap.gz");
  WriteFile(*dir / "cut.pcap.gz", gz.substr(0, gz.size() - 40));
  WriteFile(*dir / "cutn.pcap.gz", ngz.substr(0, ngz.size() - 40));
  // bzip2 gives whole blocks only: records of bytes that compress little, several of its smallest blocks, cut
  // in the last.
  std::string noise = PcapFile(65535, {});
  for (uint32_t n = 0; n < 6; ++n) {
    const uint32_t record[4] = {1700000000 + n, 0, 60000, 60000};
    noise.append(reinterpret_cast<const char*>(record), sizeof record);
    for (uint32_t i = 0; i < 60000; ++i) noise.push_back(static_cast<char>(((n * 60000 + i) * 2654435761u) >> 13));
  }
  WriteFile(*dir / "noise.pcap", noise);
  Sh("bzip2 -1 -c " + *dir / "noise.pcap > " + *dir / "noise.pcap.bz2");
  const std::string bz = ReadFile(*dir / "noise.pcap.bz2");
  WriteFile(*dir / "cut.pcap.bz2", bz.substr(0, bz.size() - 40));
  struct Case {
    std::string file, text;
    int error;
  };
  for (const Case& c : std::vector<Case>{{"cut.pcap.gz", "gzip data cut short", Z_BUF_ERROR},
                                         {"cutn.pcap.gz", "gzip data cut short", Z_BUF_ERROR},
                                         {"cut.pcap.bz2", "bzip2 data cut short", BZ_UNEXPECTED_EOF}}) {
    SCOPED_TRACE(c.file);
    const Outcome out = Drain(*dir / c.file);
    EXPECT_FALSE(out.eof);
    EXPECT_EQ(out.error, c.error);
    EXPECT_NE(out.text.find(c.text), std::string::npos) << out.text;
    EXPECT_EQ(out.text.find("Success"), std::string::npos) << out.text;
    EXPECT_TRUE(out.cut);
  }

  // A damaged trailer check of a file holding only its header.
  WriteFile(*dir / "header-only.pcap", PcapFile(128, {}));
  Sh("gzip -c " + *dir / "header-only.pcap > " + *dir / "crc.pcap.gz");
  std::string crc = ReadFile(*dir / "crc.pcap.gz");
  crc[crc.size() - 8] ^= 0x55;
  WriteFile(*dir / "crc.pcap.gz", crc);
  const Outcome bad = Drain(*dir / "crc.pcap.gz");
  EXPECT_NE(bad.text.find("incorrect data check"), std::string::npos) << bad.text;
  EXPECT_FALSE(bad.cut);

  // bzip2 files of several streams (as made by concatenating bzip2 outputs, or by pbzip2) read in full.
  const std::string plain = ReadFile(*dir / "usec.pcap");
  WriteFile(*dir / "part1", plain.substr(0, 1000));
  WriteFile(*dir / "part2", plain.substr(1000, 1000));
  WriteFile(*dir / "part3", plain.substr(2000));
  Sh("cd " + dir->path() + " && bzip2 -c part1 > two.pcap.bz2 && bzip2 -c part2 >> two.pcap.bz2 && bzip2 -c part3 >> two.pcap.bz2");
  const Outcome whole = Drain(*dir / "usec.pcap");
  const Outcome two = Drain(*dir / "two.pcap.bz2");
  EXPECT_EQ(whole.caplens.size(), 40u);
  EXPECT_EQ(two.caplens, whole.caplens);
  EXPECT_TRUE(two.eof) << two.text;
  WriteFile(*dir / "garbage.pcap.bz2", ReadFile(*dir / "two.pcap.bz2") + "trailing garbage");
  const Outcome garbage = Drain(*dir / "garbage.pcap.bz2");
  EXPECT_FALSE(garbage.eof);
  EXPECT_EQ(garbage.error, BZ_DATA_ERROR_MAGIC);
  EXPECT_EQ(garbage.text, "not bzip2 data");
  EXPECT_FALSE(garbage.cut);
}

// A nanosecond capture handed through a named pipe is read through the one opening.
TEST_F(CaptureReadersTest, NamedPipesAreOpenedOnce) {
  const std::string fifo = *dir / "pipe.pcap";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string data = ReadFile(*dir / "nsec.pcap");
  const int status = veltor::test::RunInChild([&] {
    alarm(30);  // a second opening would wait for a writer for ever
    std::thread writer([&] {
      const int fd = open(fifo.c_str(), O_WRONLY);
      if (fd >= 0) {
        (void)!write(fd, data.data(), data.size());
        close(fd);
      }
    });
    const Outcome out = Drain(fifo);
    writer.join();
    return out.caplens.size() == 40 && out.eof ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  unlink(fifo.c_str());
}
