/*
 * Builds small capture files in a temporary directory, runs them through the capture file list and
 * checks the order, the times and the log lines that come out. The packets of a file carry a
 * one-letter tag, so a whole import reads back as a string such as "bbchaa" that shows which file
 * each packet came from. The settings helper picks rounds, append mode, gap and sorting for each
 * case.
 */
#include "engine/capture/CaptureFileList.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <oneapi/tbb/scalable_allocator.h>

#include "common/tests/support/TestSupport.h"
#include "engine/capture/tests/support/CaptureFixtures.h"

using veltor::packetpipe::CCaptureFileList;
using veltor::packetpipe::OfflineImportSettings;
using veltor::test::CommandOutput;
using veltor::test::LogCapture;
using veltor::test::TempDir;
using namespace veltor::capture_test;

namespace {

constexpr uint32_t k10h = 1798365600;  // 2026-12-27 10:00:00 UTC

// A capture whose packets lie at the given seconds; each packet's first byte is `tag`.
void WriteTimes(const std::string& path, std::initializer_list<uint32_t> seconds, char tag = 'x') {
  std::vector<std::string> records;
  // One tag byte and 59 zeros make a 60-byte frame.
  for (uint32_t s : seconds) records.push_back(FrameRecord(s, 0, std::string(1, tag) + std::string(59, '\0')));
  WriteCapture(path, 1, records);
}

struct Read {
  int64_t seconds;
  char tag;
};

// `most` bounds the read, since a list with loop count 0 need not end by itself. It is tested
// before ReadPacket, so no packet is taken and then lost at the limit.
std::vector<Read> ReadEverything(CCaptureFileList& list, size_t most = 100000) {
  std::vector<Read> out;
  pcap_pkthdr* header;
  unsigned char* data;
  while (out.size() < most && list.ReadPacket(&header, &data)) {
    out.push_back({header->ts.tv_sec, static_cast<char>(data[0])});
    // The caller owns each packet's bytes and must release them with the scalable allocator, after
    // the tag has been copied out.
    scalable_free(data);
  }
  return out;
}

std::string Tags(const std::vector<Read>& reads) {
  std::string s;
  for (const Read& r : reads) s += r.tag;
  return s;
}

OfflineImportSettings With(int64_t loops, bool append = false, int64_t gap = 0, bool sort = true) {
  OfflineImportSettings s;
  s.loopCount = loops;
  s.appendMode = append;
  s.interfileGapSecs = gap;
  s.autoSortByCaptime = sort;
  return s;
}

}  // namespace

TEST(CaptureFileList, DirectoriesAreImportedByFirstPacketTime) {
  TempDir dir;
  LogCapture log(dir / "log");
  const std::string in = dir / "in";
  CommandOutput("mkdir -p '" + in + "/sub'");
  WriteTimes(in + "/a.pcap", {k10h + 5, k10h + 6}, 'a');
  WriteTimes(in + "/b.pcap", {k10h + 1, k10h + 2}, 'b');
  CommandOutput("gzip '" + in + "/b.pcap'");
  WriteTimes(in + "/sub/c.pcap", {k10h + 3}, 'c');
  WriteTimes(in + "/.hidden.pcap", {k10h + 4}, 'h');
  WriteCapture(in + "/empty.pcap", 1, {});
  veltor::test::WriteFile(in + "/notes.txt", "these notes are not a capture file at all\n");
  // The link leads back to the top directory; following it would list the same files again.
  ASSERT_EQ(symlink(in.c_str(), (in + "/sub/loop").c_str()), 0);

  CCaptureFileList sorted(in, With(1));
  // The empty capture has no first packet and comes ahead of the dated ones, which follow at +1,
  // +3, +4 and +5 seconds.
  EXPECT_EQ(sorted.Files(), (std::vector<std::string>{in + "/empty.pcap", in + "/b.pcap.gz", in + "/sub/c.pcap",
                                                      in + "/.hidden.pcap", in + "/a.pcap"}));
  EXPECT_TRUE(log.Has("Offline : Sorting Complete. Rejected malformed/ non pcap/ corrupt files :  1"));
  EXPECT_EQ(Tags(ReadEverything(sorted)), "bbchaa");

  // Unsorted, the directory's own order; the text file fails only when its turn comes.
  CCaptureFileList unsorted(in, With(1, false, 0, false));
  // Five captures and the text file: without sorting, nothing is rejected up front.
  EXPECT_EQ(unsorted.Files().size(), 6u);
  std::string tags = Tags(ReadEverything(unsorted));
  // Directory order depends on the file system, so only the set of tags can be compared.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, "aabbch");
  // The magic number is the text's first four bytes, "thes", read as a little-endian word.
  EXPECT_TRUE(log.Has("Unrecognized PCAP file format, bad magic number 0x73656874 : " + in + "/notes.txt"));
}

TEST(CaptureFileList, NothingToImportIsRefused) {
  TempDir dir;
  LogCapture log(dir / "log");
  CommandOutput("mkdir -p '" + dir / "empty/sub" + "'");
  veltor::test::WriteFile(dir / "config.xml",
                          "<ZYDASurgeConfig><Tuning><GrainSize>0</GrainSize></Tuning></ZYDASurgeConfig>");
  for (const std::string& path : {dir / "empty", dir / "missing.pcap"}) {
    EXPECT_EQ(veltor::test::ThrownText<std::domain_error>([&] { CCaptureFileList list(path, With(1)); }),
              "No files to proceess. Dont exist or cannot read");
  }
  EXPECT_TRUE(log.Has("No inputs, check if SetUid user in config file can read the PCAPS"));
  EXPECT_NE(veltor::test::ThrownText<std::domain_error>([&] { OfflineImportSettings::Load(dir / "config.xml"); }),
            "(no exception)");
}

TEST(CaptureFileList, RoundsOverTheList) {
  TempDir dir;
  LogCapture log(dir / "log");
  const std::string file = dir / "one.pcap";
  WriteTimes(file, {k10h, k10h + 1}, 'o');
  CCaptureFileList three(file, With(3));
  EXPECT_EQ(Tags(ReadEverything(three)), "oooooo");
  // The count includes the round being started, so it runs 3, 2, 1 and never shows 0.
  for (int n : {3, 2, 1}) EXPECT_TRUE(log.Has("Offline : Processing file " + file + " : Rounds to go : " + std::to_string(n)));

  CCaptureFileList endless(file, With(0));
  EXPECT_EQ(ReadEverything(endless, 50).size(), 50u);
  // Once no file of a round opens, an endless import ends instead of trying for ever.
  unlink(file.c_str());
  // The default limit would also end this call, so the log line and the refused read below are
  // what show that the import itself ended.
  ReadEverything(endless);
  EXPECT_TRUE(log.Has("Offline : no capture file opened in a whole round, ending the input"));
  pcap_pkthdr* header;
  unsigned char* data;
  EXPECT_FALSE(endless.ReadPacket(&header, &data));
}

TEST(CaptureFileList, AppendModeMovesEachFileBehindThePrevious) {
  // The log prints the packet time as local time, so the expected text needs a fixed zone.
  veltor::test::PinTimeZone("UTC");
  TempDir dir;
  LogCapture log(dir / "log");
  const std::string in = dir / "in";
  CommandOutput("mkdir -p '" + in + "'");
  WriteTimes(in + "/first.pcap", {k10h - 10, k10h}, 'f');
  // Starts two hours later; its third packet goes back before the moved time line.
  WriteTimes(in + "/second.pcap", {k10h + 7200, k10h + 7203, k10h + 7190}, 's');
  // With a gap of 5, the second file's start moves from +7200 to +5, a shift of -7195 that turns
  // 7203 into +8 and 7190 into -5. Round two starts at +13, which is 5 after the latest time +8,
  // not after the last packet's -5.
  CCaptureFileList list(in, With(2, true, 5));
  const std::vector<Read> reads = ReadEverything(list);
  ASSERT_EQ(reads.size(), 10u);
  // The second round continues the time line of the first.
  const std::vector<int64_t> expected = {k10h - 10, k10h,      k10h + 5,  k10h + 8,  k10h - 5,
                                         k10h + 13, k10h + 23, k10h + 28, k10h + 31, k10h + 18};
  for (size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(reads[i].seconds, expected[i]) << i;
  // One backward packet per round; each is counted and logged, yet still handed out among the ten
  // reads.
  EXPECT_EQ(list.OlderPackets(), 2u);
  EXPECT_TRUE(log.Has("Ignoring packet with older timestamp 12-27-2026 09:59:55-000000"));
}
