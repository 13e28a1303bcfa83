/*
 * Sends generated packets through the ring and pcap writers and compares what the readers give
 * back, then runs the built veltor_reencrypt on ring files. Sample makes the expected frames,
 * WriteSample turns them into datagrams and ReadAll turns a reader's datagrams back into Frame
 * values, so one comparison covers order, times, lengths and bytes. Some results are also read
 * with ring2pcap.py or tshark, so that a mistake shared by a writer and its reader still shows.
 * The tests therefore need python3, tshark and editcap.
 */
#include "tools/probe/CaptureFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include <oneapi/tbb/scalable_allocator.h>
#include "engine/packetstore/tests/support/RingFixtures.h"
#include "engine/pluginhost/Datagram.h"

namespace {

using namespace veltor::packetpipe;
using veltor::test::CommandOutput;
using veltor::test::ReadFile;
using veltor::test::WriteFile;

const std::string kStoreData = std::string(VELTOR_SOURCE_DIR) + "/engine/packetstore/tests/data";
const std::string kBin = VELTOR_BIN_DIR;

// Frame and datagram both come from scalable_malloc, and the caller hands the result to
// FreeDatagram. The wire length is the captured length plus 10, so code that mixes the two up
// fails the comparison. `length` must be at least 1, since the first byte is set after the fill.
CXDatagram* MakeDatagram(int64_t seconds, uint32_t micros, uint32_t length, uint8_t fill) {
  auto* frame = static_cast<unsigned char*>(scalable_malloc(length));
  memset(frame, fill, length);
  frame[0] = 0x45;
  pcap_pkthdr h{};
  h.ts.tv_sec = static_cast<time_t>(seconds);
  h.ts.tv_usec = micros;
  h.caplen = length;
  h.len = length + 10;
  return new (scalable_malloc(CXDatagram::kBlockSize)) CXDatagram(1, 0, 0, h, frame);
}

struct Frame {
  uint32_t seconds, micros, length, wire;
  std::string bytes;
  bool operator==(const Frame&) const = default;
};

// Drains the reader until Next returns null. The bytes are copied before the datagram is freed, so
// the result outlives the reader.
std::vector<Frame> ReadAll(IPacketReader& reader) {
  std::vector<Frame> out;
  while (CXDatagram* d = reader.Next()) {
    out.push_back({static_cast<uint32_t>(d->m_seconds), static_cast<uint32_t>(d->m_microseconds), d->m_captureLength,
                   d->m_wireLength, std::string(reinterpret_cast<char*>(d->m_packet), d->m_captureLength)});
    FreeDatagram(d);
  }
  return out;
}

// The frames of a pcap file as tshark prints them.
std::string TsharkFrames(const std::string& pcap) {
  // Gives time, wire length and captured length of each packet, but no content. The path sits in
  // single quotes and must hold none itself.
  return CommandOutput("tshark -r '" + pcap + "' -T fields -e frame.time_epoch -e frame.len -e frame.cap_len 2>/dev/null");
}

// The packets the test sends through each writer: the packets past 2,000,000,000 s and one over 199,968
// bytes are the ones a naive converter loses.
std::vector<Frame> Sample() {
  // Length, time and fill byte vary with i, so a lost, repeated or swapped packet shows. Packet
  // 299 has 60 + 299 * 7 = 2153 captured bytes, 2163 on the wire, second 2100000299 and
  // microsecond 897. The fill repeats after 256 packets, but the lengths then differ.
  std::vector<Frame> frames;
  for (int i = 0; i < 300; ++i) {
    const uint32_t length = i == 150 ? 250000u : 60u + static_cast<uint32_t>(i) * 7;
    const uint32_t seconds = i < 280 ? 1700000000u + static_cast<uint32_t>(i) : 2100000000u + static_cast<uint32_t>(i);
    std::string bytes(length, static_cast<char>(i));
    bytes[0] = 0x45;
    frames.push_back({seconds, static_cast<uint32_t>(i) * 3, length, length + 10, bytes});
  }
  return frames;
}

// The zero fill is replaced whole by the frame's bytes. The datagram stays the caller's after
// Write, so it is freed here whether or not the write succeeded.
void WriteSample(IPacketWriter& w, const std::vector<Frame>& frames) {
  for (const Frame& f : frames) {
    CXDatagram* d = MakeDatagram(f.seconds, f.micros, f.length, 0);
    memcpy(d->m_packet, f.bytes.data(), f.length);
    EXPECT_TRUE(w.Write(d));
    FreeDatagram(d);
  }
}

TEST(CaptureFiles, RingWriterAndReaderKeepEveryPacket) {
  veltor::test::TempDir dir;
  const CRingKey key("converter phrase");
  const auto frames = Sample();
  {
    CRCFWriter w(key, 8 * 4194304);
    ASSERT_TRUE(w.Open(dir / "out.ring"));
    WriteSample(w, frames);
    EXPECT_TRUE(w.Close());
  }
  CRCFReader r(key);
  ASSERT_TRUE(r.Open(dir / "out.ring"));
  EXPECT_EQ(r.TotalPackets(), frames.size());
  EXPECT_EQ(ReadAll(r), frames);
  // The store's own reader, from the format alone, reads the file with the same phrase.
  const std::string json = CommandOutput("/usr/bin/python3 '" + kStoreData + "/ring2pcap.py' 'converter phrase' '" +
                                         dir / "judge.pcap" + "' '" + dir / "out.ring" + "'");
  EXPECT_NE(json.find("\"records\": 300"), std::string::npos) << json;
  CPCAPReader judged;
  ASSERT_TRUE(judged.Open(dir / "judge.pcap"));
  EXPECT_EQ(ReadAll(judged), frames);
  // A second file gets a salt of its own.
  CRCFWriter again(key, 4194304);
  ASSERT_TRUE(again.Open(dir / "again.ring"));
  again.Close();
  // One key object serves both files, so a difference in the 16 bytes from offset 56 comes from
  // the file and not from the phrase.
  EXPECT_NE(ReadFile(dir / "out.ring").substr(56, 16), ReadFile(dir / "again.ring").substr(56, 16));
  // Never written through an existing file.
  CRCFWriter onto(key, 4194304);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(onto.Open(dir / "out.ring"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Unable to open output file " + dir / "out.ring"),
            std::string::npos);
}

TEST(CaptureFiles, FullRingFileCountsThePacketsLeftOut) {
  veltor::test::TempDir dir;
  // The 3000 packets of 2000 bytes below make 6,000,000 bytes, more than the 4,194,304 given here,
  // so some must be left out.
  CRCFWriter w(CRingKey("p"), 4194304);  // one block
  ASSERT_TRUE(w.Open(dir / "small.ring"));
  uint64_t written = 0;
  for (int i = 0; i < 3000; ++i) {
    CXDatagram* d = MakeDatagram(1000 + i, 0, 2000, 1);
    if (w.Write(d)) ++written;
    FreeDatagram(d);
  }
  EXPECT_FALSE(w.Close());
  EXPECT_GT(w.NotWritten(), 0u);
  CRCFReader r(CRingKey("p"));
  ASSERT_TRUE(r.Open(dir / "small.ring"));
  // A packet is either read back or counted as not written; one lost without a count would make
  // the sum fall short of 3000.
  EXPECT_EQ(ReadAll(r).size() + w.NotWritten(), 3000u);
}

TEST(CaptureFiles, PcapWriterAndReader) {
  veltor::test::TempDir dir;
  auto frames = Sample();
  frames.erase(frames.begin() + 150);  // pcap's own snap length
  {
    // Close is not called here: the end of the scope destroys the writer before the file is read.
    CPCAPWriter w;
    ASSERT_TRUE(w.Open(dir / "out.pcap"));
    WriteSample(w, frames);
  }
  CPCAPReader r;
  ASSERT_TRUE(r.Open(dir / "out.pcap"));
  // The ring reader gives its packet count right after Open; the pcap reader gives 0 there, and
  // TotalBytes is the size of the whole file, headers included.
  EXPECT_EQ(r.TotalPackets(), 0u);
  EXPECT_EQ(r.TotalBytes(), static_cast<uint64_t>(ReadFile(dir / "out.pcap").size()));
  EXPECT_EQ(ReadAll(r), frames);
  const std::string printed = TsharkFrames(dir / "out.pcap");
  // This is Sample's last frame: 299 * 3 = 897 microseconds print as .000897000, followed by wire
  // length 2163 and captured length 2153.
  EXPECT_NE(printed.find("2100000299.000897000\t2163\t2153"), std::string::npos) << printed;
  // An empty capture made by a real tool.
  CommandOutput("editcap -F pcap -r '" + dir / "out.pcap" + "' '" + dir / "empty.pcap" + "' 0 2>&1");
  // With -r editcap keeps the listed packets, and numbering starts at 1, so asking for packet 0
  // keeps none and leaves a valid file without packets.
  CPCAPReader empty;
  ASSERT_TRUE(empty.Open(dir / "empty.pcap"));
  EXPECT_EQ(empty.Next(), nullptr);
  EXPECT_EQ(empty.TotalBytes(), static_cast<uint64_t>(ReadFile(dir / "empty.pcap").size()));
}

TEST(CaptureFiles, LoadRingKeyFromFileCases) {
  veltor::test::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    bool key;
    const char* message;
  };
  // The size limit counts the newline: 9,998 letters and a newline make 9,999 bytes and pass, one
  // letter more is refused. Leading # lines are skipped, but a blank line is not: it is refused
  // even with a phrase after it.
  const std::vector<Case> cases = {
      {"comments then phrase", "# a comment\n#another\nthe phrase\nnot this\n", true, ""},
      {"comments only", "# one\n# two\n", false, "Cant find passphrase in file "},
      {"empty first line", "\nthe phrase\n", false, "Cant find passphrase in file "},
      {"10,000 bytes", std::string(9999, 'a') + "\n", false, "Passphrase too big, have you swapped capfile? "},
      {"9,999 bytes", std::string(9998, 'a') + "\n", true, ""},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "pass", c.content);
    testing::internal::CaptureStderr();
    const CRingKey key = LoadRingKeyFromFile(dir / "pass");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(!key.empty(), c.key) << c.name;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    if (c.key) {
      EXPECT_EQ(err, "") << c.name;
    }
  }
  testing::internal::CaptureStderr();
  EXPECT_TRUE(LoadRingKeyFromFile(dir / "missing").empty());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Cant find passphrase in file "), std::string::npos);
  // A FIFO that nobody writes would hold the read for ever.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(LoadRingKeyFromFile(dir / "fifo").empty());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Cant find passphrase in file " + dir / "fifo" + " : not a regular file"),
            std::string::npos);
  // The key is the phrase's: what one file of it writes, another reads.
  WriteFile(dir / "a", "# x\nsame\n");
  WriteFile(dir / "b", "same\n");
  CRCFWriter w(LoadRingKeyFromFile(dir / "a"), 4194304);
  ASSERT_TRUE(w.Open(dir / "k.ring"));
  CXDatagram* d = MakeDatagram(5, 6, 100, 7);
  w.Write(d);
  FreeDatagram(d);
  w.Close();
  CRCFReader r(LoadRingKeyFromFile(dir / "b"));
  ASSERT_TRUE(r.Open(dir / "k.ring"));
  EXPECT_EQ(ReadAll(r).size(), 1u);
}

TEST(CaptureFiles, ProgressBarTexts) {
  // The bar has 20 cells, one for each full 5 percent: 4 fills none, 50 fills 10 and 100 fills all
  // 20. The closing carriage return lets the next text overwrite this one on a terminal.
  EXPECT_EQ(ProgressBarText(0), "Progress       : --------------------  0%\r");
  EXPECT_EQ(ProgressBarText(4), "Progress       : --------------------  4%\r");
  EXPECT_EQ(ProgressBarText(50), "Progress       : ||||||||||----------  50%\r");
  EXPECT_EQ(ProgressBarText(100), "Progress       : ||||||||||||||||||||  100%\r");
}

// ---- veltor_reencrypt as built ----

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// The shell parses `args` as it stands, so callers quote their paths. Each run in a directory
// replaces the captured output of the run before. Exit statuses are 8 bits wide, so a tool that
// ends with -1 shows as 255; a -1 in the result means that the shell did not exit normally.
ToolRun Reencrypt(const veltor::test::TempDir& dir, const std::string& args) {
  const std::string cmd = "'" + kBin + "/veltor_reencrypt' " + args + " > '" + dir / "stdout" + "' 2> '" +
                          dir / "stderr" + "'";
  const int raw = system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(dir / "stdout"), ReadFile(dir / "stderr")};
}

// Googletest builds a new fixture object for each test, so each starts with its own directory,
// input ring and phrase files and sees no other test's output.
class ReencryptTool : public testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir / "old.txt", "# old\nold phrase\n");
    WriteFile(dir / "new.txt", "new phrase\n");
    frames = Sample();
    CRCFWriter w(CRingKey("old phrase"), 2 * 4194304);
    ASSERT_TRUE(w.Open(dir / "in.ring"));
    WriteSample(w, frames);
    ASSERT_TRUE(w.Close());
  }
  std::string Args(const std::string& out, const std::string& oldKey = "old.txt") {
    return "-i '" + dir / "in.ring" + "' -x '" + dir / oldKey + "' -o '" + dir / out + "' -e '" + dir / "new.txt" + "'";
  }
  // A file that does not open yields no frames, like one without readable records, so callers
  // judge by count or content.
  std::vector<Frame> ReadRing(const std::string& path, const std::string& phrase) {
    CRCFReader r{CRingKey(phrase)};
    if (!r.Open(path)) return {};
    return ReadAll(r);
  }
  veltor::test::TempDir dir;
  std::vector<Frame> frames;
};

TEST_F(ReencryptTool, CopyReadsWithTheNewPhraseOnly) {
  const ToolRun run = Reencrypt(dir, Args("out.ring") + " --hide-progress");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Packets        : 300\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Output in      : " + dir / "out.ring" + "\n"), std::string::npos);
  EXPECT_EQ(run.out.find("Progress"), std::string::npos);
  EXPECT_EQ(ReadRing(dir / "out.ring", "new phrase"), frames);
  // Of 300 records at most one may appear under the old phrase, whether the open is refused or
  // reading gives out.
  EXPECT_LT(ReadRing(dir / "out.ring", "old phrase").size(), 2u);
  // The store's reader agrees, and tshark sees the frames of the source.
  CommandOutput("/usr/bin/python3 '" + kStoreData + "/ring2pcap.py' 'new phrase' '" + dir / "new.pcap" + "' '" +
                dir / "out.ring" + "'");
  CommandOutput("/usr/bin/python3 '" + kStoreData + "/ring2pcap.py' 'old phrase' '" + dir / "old.pcap" + "' '" +
                dir / "in.ring" + "'");
  EXPECT_EQ(TsharkFrames(dir / "new.pcap"), TsharkFrames(dir / "old.pcap"));
}

// An input block filled by one large chunk: repacked in the converters' smaller chunks its records need more
// than the input's one block, and the copy still holds them all.
TEST_F(ReencryptTool, CopyOfAFullFileHoldsEveryRecord) {
  const CRingKdf kdf{std::string(16, '\x21'), 100000};
  {
    CRingWFileDMA w(dir / "full.ring", 4194304, 20000, 1048576, "AES-128-CTR", CRingKey("old phrase").ForNewFile(kdf),
                    kdf);
    ASSERT_TRUE(w.HasFile());
    CRingWriteChunk chunk;
    chunk.Init(2030, 2032);
    veltor::ring_test::FillChunk(chunk, 2030, 2000, 1000);
    ASSERT_TRUE(w.WriteChunk(chunk));
  }
  // Confirms the premise before the tool runs: the input holds all 2030 records, so a shortfall in
  // the copy is the tool's.
  ASSERT_EQ(ReadRing(dir / "full.ring", "old phrase").size(), 2030u);
  const ToolRun run = Reencrypt(dir, "-q -i '" + dir / "full.ring" + "' -x '" + dir / "old.txt" + "' -o '" +
                                         dir / "full.copy" + "' -e '" + dir / "new.txt" + "'");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadRing(dir / "full.copy", "new phrase").size(), 2030u);
}

TEST_F(ReencryptTool, ExistingOutputNeedsForce) {
  WriteFile(dir / "out.ring", "keep me");
  ToolRun run = Reencrypt(dir, Args("out.ring") + " -q");
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.out.find("Output file exists, use the --force|-f option to overwrite: " + dir / "out.ring"),
            std::string::npos);
  EXPECT_EQ(ReadFile(dir / "out.ring"), "keep me");
  run = Reencrypt(dir, Args("out.ring") + " -q -f");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(ReadRing(dir / "out.ring", "new phrase"), frames);
}

TEST_F(ReencryptTool, RefusalsAndWrongPhrase) {
  WriteFile(dir / "wrong.txt", "wrong phrase\n");
  ToolRun run = Reencrypt(dir, Args("out.ring", "wrong.txt") + " -q");
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.err.find("0 packets processed. This is most likely due to a wrong passphrase file"), std::string::npos)
      << run.err;

  // At 30 bytes the file ends before the salt at offset 56, so it must be refused on opening.
  WriteFile(dir / "notring", std::string(30, 'z'));
  run = Reencrypt(dir, "-i '" + dir / "notring" + "' -x '" + dir / "old.txt" + "' -o '" + dir / "o2" + "' -e '" +
                           dir / "new.txt" + "'");
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.err.find("Error opening input file. Please check the format or the key material "), std::string::npos);

  // Without the two phrase files the usage text comes with status 255; the same text asked for
  // with -h comes with 0, so a script can tell a wrong call from an answer.
  run = Reencrypt(dir, "-i '" + dir / "in.ring" + "' -o '" + dir / "o3" + "'");
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.out.find("Usage : veltor_reencrypt "), std::string::npos);
  run = Reencrypt(dir, "-h");  // asked for: an answer
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("Usage : veltor_reencrypt "), std::string::npos);
  run = Reencrypt(dir, "-i '" + dir / "nothere" + "'");
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.out.find("Invalid input file  " + dir / "nothere"), std::string::npos);

  // The input named as output: refused, the input untouched.
  const std::string before = ReadFile(dir / "in.ring");
  // With -f the refusal of an existing output cannot decide this case: even when forced, the tool
  // must not overwrite the file it is to read.
  run = Reencrypt(dir, "-i '" + dir / "in.ring" + "' -x '" + dir / "old.txt" + "' -o '" + dir / "in.ring" + "' -e '" +
                           dir / "new.txt" + "' -f");
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(ReadFile(dir / "in.ring"), before);
}

}  // namespace
