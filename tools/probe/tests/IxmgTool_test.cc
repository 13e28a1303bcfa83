// veltor_ixmgtool as the built program, judged by mergecap, editcap, tshark, capinfos and sha1sum on captures
// of real clients and on small captures the test writes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "tools/probe/tests/support/ToolLogRun.h"

namespace veltor::test {
namespace {

// An Ethernet capture of 386 packets. The tests below rely on that number (5 * 386 in the merge,
// `all` among the unreadable inputs) and on its link type 1, so another capture in its place means
// changing them too.
const std::string kClients = VELTOR_SOURCE_DIR "/scripts/example/example.pcap";
// A Linux cooked-mode capture, link type 113, which gives the link type tests something that
// differs from the Ethernet capture above.
const std::string kCooked = VELTOR_SOURCE_DIR "/plugins/tests/data/sll.pcap";

struct Result {
  int status;
  std::string out, err;
  bool logKept;  // the run's log file was there at its end (the test removes it)
};

// One frame of a capture the test writes: its stamp and bytes.
struct Frame {
  // Wider than the 32-bit fields WritePcap stores them in, so keep both from 0 to 4294967295: the
  // cast there would wrap anything else.
  int64_t sec, usec;
  std::string bytes;
};

// Copies the value's bytes in the order they have in memory, so the files come out little-endian
// on a little-endian host.
std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// A classic little-endian microsecond pcap file.
void WritePcap(const std::string& path, const std::vector<Frame>& frames, uint32_t linkType = 1) {
  // The 24-byte file header: magic, version 2.4, zone and accuracy of zero, a snap length of 65535
  // and the link type. The explicit length of 4 keeps the zero bytes of the version, where a
  // string built from the bare literal would end.
  std::string file = U32(0xa1b2c3d4) + std::string("\x02\x00\x04\x00", 4) + U32(0) + U32(0) + U32(65535) +
                     U32(linkType);
  // Frames go out in the order given, unsorted, which is how a test writes a capture that jumps
  // back in time. Both length fields take the frame's size, so no record counts as truncated. With
  // no frames the file is its header alone.
  for (const Frame& f : frames)
    file += U32(static_cast<uint32_t>(f.sec)) + U32(static_cast<uint32_t>(f.usec)) + U32(f.bytes.size()) +
            U32(f.bytes.size()) + f.bytes;
  WriteFile(path, file);
}

// An Ethernet frame carrying an IPv4 UDP header from src to dst, `tag` as its one payload byte.
std::string Ip4Frame(const std::string& src, const std::string& dst, char tag) {
  // Destination and source MAC, then the EtherType 0x0800 for IPv4: 14 bytes, so the IP header
  // starts at offset 14.
  std::string f(6, '\x02');
  f += std::string(6, '\x04') + std::string("\x08\x00", 2);
  // The first 12 bytes of a 20-byte IP header. Total length 0x001d is 29: 20 of IP, 8 of UDP and
  // the one byte of `tag`, which makes the whole frame 43 bytes. The header checksum stays zero.
  std::string ip("\x45\x00\x00\x1d\x00\x01\x00\x00\x40\x11\x00\x00", 12);
  // Source before destination, as the header orders them, at frame offsets 26 and 30. Both must be
  // complete dotted quads, because the scan is all that fills b.
  for (const std::string* a : {&src, &dst}) {
    unsigned b[4];
    sscanf(a->c_str(), "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]);
    for (unsigned x : b) ip += static_cast<char>(x);
  }
  // UDP ports 5000 and 5001, length 9 for the 8-byte header and `tag`, and a zero checksum, which
  // over IPv4 means that none was computed.
  return f + ip + std::string("\x13\x88\x13\x89\x00\x09\x00\x00", 8) + tag;
}

std::string ArpFrame() {
  return std::string(6, '\xff') + std::string(6, '\x04') + std::string("\x08\x06\x00\x01\x08\x00\x06\x04\x00\x01", 10) +
         std::string(6, '\x04') + std::string("\xc0\xa8\x01\x05", 4) + std::string(6, '\0') +
         std::string("\xc0\xa8\x01\x06", 4);
}

// Run and Sh both work in `dir`, so a relative name means the same file to the tool, to the shell
// commands that prepare inputs and to tshark when it judges the output.
class IxmgTool : public ::testing::Test {
 protected:
  // Runs the tool in the test's directory; the log file it makes goes with the run.
  Result Run(const std::string& args) {
    // `args` joins the command line as one string, so a caller quotes a path within it when the
    // path needs that.
    const ToolLogRun r = RunToolRemovingLog(VELTOR_BIN_DIR "/veltor_ixmgtool " + args, dir.path(), dir.path());
    return {r.status, r.out, r.err, r.logKept};
  }
  // The && keeps the command's first step from running in some other directory should the cd fail.
  std::string Sh(const std::string& command) { return CommandOutput("cd '" + dir.path() + "' && " + command); }
  // Every frame's stamp in microseconds, in file order.
  std::vector<int64_t> Stamps(const std::string& file) {
    // Whole seconds and the first six digits of the fraction are parsed as integers, so no
    // rounding of a double enters the comparisons: 100.500000000 gives 100 * 1000000 + 500000 =
    // 100500000.
    std::vector<int64_t> out;
    std::istringstream in(Sh("tshark -r '" + file + "' -T fields -e frame.time_epoch"));
    for (std::string line; std::getline(in, line);) {
      const size_t dot = line.find('.');
      out.push_back(std::stoll(line.substr(0, dot)) * 1000000 + std::stoll(line.substr(dot + 1, 6)));
    }
    return out;
  }
  // One string per frame tshark prints. `fields` brings its own -e options, and an empty `filter`
  // leaves -Y out. A frame without the field yields an empty line, which is kept, so the size of
  // the result is the number of frames that passed. The filter sits in single quotes and must not
  // contain one.
  std::vector<std::string> Fields(const std::string& file, const std::string& fields,
                                  const std::string& filter = "") {
    std::vector<std::string> out;
    std::istringstream in(Sh("tshark -r '" + file + "' " + (filter.empty() ? "" : "-Y '" + filter + "' ") +
                             "-T fields " + fields));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The records of a pcap file: everything after its 24-byte header.
  std::string Records(const std::string& file) { return ReadFile(dir / file).substr(24); }

  // gtest builds a new fixture for each test, so each has a directory of its own and file names
  // such as out.pcap can repeat between tests.
  TempDir dir;
};

TEST_F(IxmgTool, MergeEqualsMergecapOverCompressedAndPcapngInputs) {
  // twin.pcap is a byte copy of base.pcap, so each of its packets ties with one of base's. The
  // other three are the same packets moved by 0.3, 0.7 and 1.1 seconds, to interleave. mergecap
  // reads them uncompressed, in the order the tool gets them, while in/ holds the gzip, bzip2 and
  // pcapng forms.
  Sh("cp '" + kClients + "' base.pcap && cp base.pcap twin.pcap && editcap -t 0.3 base.pcap a.pcap && "
     "editcap -t 0.7 base.pcap b.pcap && editcap -F pcapng -t 1.1 base.pcap c.pcapng && mkdir in && "
     "gzip -c a.pcap > in/a.pcap.gz && bzip2 -c b.pcap > in/b.pcap.bz2 && cp c.pcapng twin.pcap in/ && "
     "mergecap -F pcap -w expected.pcap base.pcap a.pcap twin.pcap b.pcap c.pcapng && cp base.pcap in/");
  // With -r the relative input names are looked up in in/. The output path is absolute, so it does
  // not depend on that change of directory and lands where Stamps and Records look for it.
  const Result r = Run("-r in -o '" + (dir / "merged.pcap") + "' base.pcap a.pcap.gz twin.pcap b.pcap.bz2 c.pcapng");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Stamps("merged.pcap").size(), 5u * 386);
  // Time order inside each second, ties (base and its twin) in command-line order.
  EXPECT_TRUE(Records("merged.pcap") == Records("expected.pcap"));
  const std::string info = Sh("capinfos -E -l -F merged.pcap");
  EXPECT_NE(info.find("Ethernet"), std::string::npos) << info;
  EXPECT_NE(info.find("file hdr: 65535 bytes"), std::string::npos) << info;
  // The magic 0xa1b2c3d4 as a little-endian file stores it: the output is classic microsecond pcap
  // although one input was pcapng.
  EXPECT_EQ(Sh("head -c 4 merged.pcap | od -An -tx1"), " d4 c3 b2 a1\n");
}

TEST_F(IxmgTool, TheOutputTakesTheInputsLinkTypeAndRefusesMixedOnes) {
  // The half-second shift makes the two cooked captures interleave, so the comparison with
  // mergecap tests the order as well as the link type in the header.
  Sh("cp '" + kCooked + "' one.pcap && editcap -t 0.5 one.pcap two.pcap && cp '" + kClients + "' eth.pcap && "
     "mergecap -F pcap -w expected.pcap one.pcap two.pcap");
  ASSERT_EQ(Run("-o cooked.pcap one.pcap two.pcap").status, 0);
  EXPECT_NE(Sh("capinfos -E cooked.pcap").find("Linux cooked-mode capture v1"), std::string::npos);
  EXPECT_TRUE(Records("cooked.pcap") == Records("expected.pcap"));

  // Each input is readable by itself. The run fails because one output header has room for a
  // single link type, and the message names an input of each type with its number.
  const Result mixed = Run("-o mixed.pcap one.pcap eth.pcap");
  EXPECT_EQ(mixed.status, 253);
  EXPECT_NE(mixed.err.find("Inputs of different link types: one.pcap (113) and eth.pcap (1)"), std::string::npos)
      << mixed.err;
  EXPECT_NE(mixed.err.find("Failed to merge files into mixed.pcap"), std::string::npos) << mixed.err;
}

TEST_F(IxmgTool, CatMovesEachLaterFileToFollowTheLastPacketWritten) {
  // second.pcap overlaps first.pcap a quarter of a second later, and third.pcap starts again at
  // first's beginning, so both must be moved. Frames count from 1, so keeping frame 0 gives a
  // capture without packets.
  Sh("cp '" + kClients + "' first.pcap && editcap -t 0.25 first.pcap second.pcap && editcap -r first.pcap "
     "third.pcap 1-3 && editcap -r first.pcap empty.pcap 0");
  // Makes sure that editcap did write a capture without packets; otherwise the expected stamps
  // below would miss some.
  ASSERT_EQ(Stamps("empty.pcap").size(), 0u);
  const Result r = Run("--cat -o out.pcap first.pcap empty.pcap second.pcap third.pcap");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<int64_t> expected;
  for (const char* f : {"first.pcap", "second.pcap", "third.pcap"}) {
    const std::vector<int64_t> in = Stamps(f);
    // The file's first packet lands one microsecond after the last one written, and the gaps
    // inside the file stay. If the last was at 101000000 and the file starts at 100250000, the
    // shift is 750001 and its first packet goes to 101000001. empty.pcap is absent from this list
    // since it moves nothing.
    const int64_t shift = expected.empty() ? 0 : expected.back() + 1 - in.front();
    for (int64_t s : in) expected.push_back(s + shift);
  }
  EXPECT_EQ(Stamps("out.pcap"), expected);
  // The stamps do not show which packet got which; the frame lengths, file after file, tie the
  // packets themselves to that order.
  EXPECT_EQ(Fields("out.pcap", "-e frame.len"),
            [&] {
              std::vector<std::string> all;
              for (const char* f : {"first.pcap", "second.pcap", "third.pcap"})
                for (const std::string& l : Fields(f, "-e frame.len")) all.push_back(l);
              return all;
            }());
}

TEST_F(IxmgTool, SquishStartsEveryInputTogetherAndNeverGoesBack) {
  const int64_t day = 86400, t0 = 1700000000;
  const std::string pkt = Ip4Frame("192.168.1.5", "8.8.8.8", 'x');
  WritePcap(dir / "a.pcap", {{t0, 0, Ip4Frame("1.1.1.1", "2.2.2.2", 'a')}, {t0 + 1, 0, Ip4Frame("1.1.1.1", "2.2.2.2", 'a')}});
  WritePcap(dir / "b.pcap", {{t0 + day, 0, Ip4Frame("3.3.3.3", "4.4.4.4", 'b')},
                             {t0 + day + 1, 0, Ip4Frame("3.3.3.3", "4.4.4.4", 'b')}});
  // Goes back from 101 to 99 seconds in its third packet, and its last gap, from 101.2 to 103.5,
  // is wide enough to pass the point that the moved packets have reached.
  WritePcap(dir / "jump.pcap", {{100, 0, pkt}, {101, 0, pkt}, {99, 0, pkt}, {99, 500000, pkt}, {101, 200000, pkt},
                                {103, 500000, pkt}});
  WritePcap(dir / "header.pcap", {});
  // `stamps` are microseconds, and `stamps` and `sources` both follow the order of packets in the
  // output.
  struct Case {
    const char* name;
    std::string inputs;
    std::vector<int64_t> stamps;
    std::vector<std::string> sources;
  };
  const int64_t s = 1000000;
  // In the first case b's packets lie a day after a's and must land on a's times, ties in
  // command-line order: a, b, a, b. In the second, the packets at 99, 99.5 and 101.2 come out two
  // seconds later, at 101, 101.5 and 103.2, while the last keeps its own 103.5.
  const Case cases[] = {
      {"a day apart", "a.pcap header.pcap b.pcap", {t0 * s, t0 * s, (t0 + 1) * s, (t0 + 1) * s},
       {"1.1.1.1", "3.3.3.3", "1.1.1.1", "3.3.3.3"}},
      {"a jump back", "jump.pcap", {100 * s, 101 * s, 101 * s, 101 * s + 500000, 103 * s + 200000, 103 * s + 500000},
       std::vector<std::string>(6, "192.168.1.5")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tool refuses an output that already exists, so the file of the previous case has to go
    // first.
    Sh("rm -f out.pcap");
    const Result r = Run("--squish -o out.pcap " + c.inputs);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Stamps("out.pcap"), c.stamps);
    EXPECT_EQ(Fields("out.pcap", "-e ip.src"), c.sources);
    // Every input that held a record says goodbye; the header-only one was left out.
    std::string byes;
    std::istringstream names(c.inputs);
    for (std::string n; names >> n;)
      if (n != "header.pcap") {
        EXPECT_NE(r.out.find("EOF on " + n + ", bye ! \n"), std::string::npos) << r.out;
      }
    EXPECT_EQ(r.out.find("header.pcap"), std::string::npos) << r.out;
  }
  // No record at all: a header-only output, as the merge writes.
  ASSERT_EQ(Run("--squish -o none.pcap header.pcap").status, 0);
  // 24 bytes is the pcap file header alone.
  EXPECT_EQ(ReadFile(dir / "none.pcap").size(), 24u);
}

TEST_F(IxmgTool, Squish10ClonesWholeIPv4FramesIntoTenNetworks) {
  // Its source lies in 192.168/16, which the clones replace, and its destination does not, so one
  // frame shows both what is rewritten and what is left.
  const std::string ip = Ip4Frame("192.168.1.5", "8.8.8.8", 'x');
  // Says IPv4 but stops inside the header: its address bytes are not there to rewrite.
  const std::string shortFrame = ip.substr(0, 28);
  // Two whole frames with an ARP and a cut IPv4 frame between them, ten microseconds apart. The
  // cut one keeps 28 bytes, 14 of Ethernet and 14 of IP, and so ends two bytes into the source
  // address.
  WritePcap(dir / "in.pcap", {{50, 0, ip}, {50, 10, ArpFrame()}, {50, 20, shortFrame}, {50, 30, ip}});
  const Result r = Run("--squish10 -o out.pcap in.pcap");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "EOF on in.pcap, bye ! \n");
  // Each whole frame gives itself and ten clones, 11; the ARP and the short frame pass once each:
  // 24 in all.
  EXPECT_EQ(Fields("out.pcap", "-e frame.len").size(), 11u + 1 + 1 + 11);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const std::string src = "10." + std::to_string(i) + ".1.5";
    EXPECT_EQ(Fields("out.pcap", "-e ip.dst", "ip.src == " + src), std::vector<std::string>(2, "8.8.8.8"));
  }
  // The two originals are written beside their clones with their own address.
  EXPECT_EQ(Fields("out.pcap", "-e frame.time_epoch", "ip.src == 192.168.1.5").size(), 2u);
  EXPECT_EQ(Fields("out.pcap", "-e arp.src.proto_ipv4", "arp"), std::vector<std::string>{"192.168.1.5"});
  EXPECT_EQ(Fields("out.pcap", "-e frame.len", "frame.len == 28"), std::vector<std::string>{"28"});
  // --squish writes the same frame once, addresses unchanged.
  ASSERT_EQ(Run("--squish -o once.pcap in.pcap").status, 0);
  // The filter drops the ARP frame and the 28-byte one, leaving the two whole frames. The
  // parentheses around the vector keep the macro from taking the comma in its braces as the end of
  // an argument.
  EXPECT_EQ(Fields("once.pcap", "-e ip.src", "ip && frame.len > 28"), (std::vector<std::string>{"192.168.1.5", "192.168.1.5"}));
}

// What a reader cannot take is named on standard error: an input left out, or cut short after the packets it
// gave (those stay in the output); with nothing readable the run fails and leaves no output.
TEST_F(IxmgTool, UnreadableInputsAreNamedAndAMergeOfNoneFails) {
  // Makes one file for each way an input can fail: a pcapng under a .pcap name, one with link type
  // 147, a gzip stream stopped at 3000 bytes, 20 bytes of a section header, and nothing at all.
  // inrecord.pcap lacks the last 7 bytes of its sixth record, and inheader.pcap has 9 of the 16
  // bytes of a record header after five packets.
  Sh("cp '" + kClients + "' good.pcap && editcap -F pcap -r good.pcap header.pcap 0 && "
     "editcap -F pcap -r good.pcap head.pcap 1-5 && "
     "editcap -F pcapng good.pcap disguised.pcap && editcap -F pcapng -T user0 good.pcap user0.pcap && "
     "gzip -c good.pcap | head -c 3000 > cut.pcap.gz && head -c 20 disguised.pcap > shb.pcap && : > empty.pcap && "
     // Files that end inside their sixth record: in its bytes, in its header, and a pcapng in its block.
     "editcap -F pcap -r good.pcap six.pcap 1-6 && head -c $(($(stat -c %s six.pcap) - 7)) six.pcap > inrecord.pcap && "
     "{ cat head.pcap; head -c 9 /dev/zero; } > inheader.pcap && editcap -F pcapng six.pcap six.pcapng && "
     "head -c $(($(stat -c %s six.pcapng) - 9)) six.pcapng > inblock.pcapng");
  // Longer than the 24 bytes of a pcap header, so it is turned down for its format, whereas
  // empty.pcap fails at reading the header.
  WriteFile(dir / "garbage.pcap", "not a capture at all, not at all");
  // A record that claims more bytes than any link type allows, alone and after five good ones.
  const std::string huge = U32(10) + U32(0) + U32(300000) + U32(300000) + std::string(64, '\0');
  WriteFile(dir / "huge.pcap", ReadFile(dir / "header.pcap") + huge);
  WriteFile(dir / "late.pcap", ReadFile(dir / "head.pcap") + huge);
  // The reference for the outputs: a merge of one input must give its records unchanged, so
  // whatever was read before a cut is a prefix of these bytes.
  const std::string good = Records("good.pcap");
  struct Case {
    const char* name;
    std::string inputs;
    int status;
    std::vector<std::string> err;  // pieces of standard error; none at all when empty
    size_t packets;                // records of the output, a prefix of good.pcap's
  };
  // some: at least one, fewer than all
  const size_t all = 386, none = static_cast<size_t>(-1), some = static_cast<size_t>(-2);
  // `none` means that no output file may exist, while 0 means an output of a header and no
  // records. `status` holds for the merge and the squish alike, but the number of packets is
  // compared for the merge alone.
  const Case cases[] = {
      {"garbage", "garbage.pcap", 253,
       {"Leaving out garbage.pcap: Unrecognized PCAP file format", "Error: none of the inputs could be read\n",
        "Failed to merge files into out.pcap\n"}, none},
      {"an empty file", "empty.pcap", 253, {"Leaving out empty.pcap: Cant read pcap header", "none of the inputs"}, none},
      {"a record past any snap length", "huge.pcap", 253, {"Leaving out huge.pcap: Corrupted PCAP file", "none of"}, none},
      {"pcapng of a link type no reader takes", "user0.pcap", 253,
       {"Leaving out user0.pcap: Unsupported link type found 147", "none of"}, none},
      {"pcapng cut inside its section header", "shb.pcap", 253, {"Leaving out shb.pcap: ", "none of"}, none},
      {"pcapng in disguise", "disguised.pcap", 0, {}, all},
      {"header only", "header.pcap", 0, {}, 0},
      {"gzip cut short", "cut.pcap.gz", 0, {"Input cut.pcap.gz cut short after ", "gzip data cut short"}, some},
      {"a bad record after five", "late.pcap", 0, {"Input late.pcap cut short after 5 packets: "}, 5},
      {"the end inside a record's bytes", "inrecord.pcap", 0,
       {"Input inrecord.pcap cut short after 5 packets: the file ends inside a record"}, 5},
      {"the end inside a record's header", "inheader.pcap", 0, {"Input inheader.pcap cut short after 5 packets: "}, 5},
      {"pcapng that ends inside a block", "inblock.pcapng", 0, {"Input inblock.pcapng cut short after 5 packets: "}, 5},
      {"the good beside the unreadable", "garbage.pcap good.pcap empty.pcap", 0,
       {"Leaving out garbage.pcap: ", "Leaving out empty.pcap: "}, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty mode is the default merge. Both modes must leave out, cut short and report the
    // same inputs.
    for (const char* mode : {"", "--squish "}) {
      SCOPED_TRACE(mode);
      Sh("rm -f out.pcap");
      const Result r = Run(std::string(mode) + "-o out.pcap " + c.inputs);
      EXPECT_EQ(r.status, c.status) << r.err;
      if (c.err.empty()) {
        EXPECT_EQ(r.err, "");
      }
      for (const std::string& piece : c.err) {
        // The squish words its closing failure line differently, so that one piece is looked for
        // only after a merge.
        if (*mode == '\0' || piece.rfind("Failed to merge", 0) != 0) {
          EXPECT_NE(r.err.find(piece), std::string::npos) << r.err;
        }
      }
      if (c.packets == none) {
        EXPECT_FALSE(std::filesystem::exists(dir / "out.pcap"));
        continue;
      }
      // Taken before the mode is looked at: substr(24) throws on anything shorter than a file
      // header, so the squish's output is held to at least that.
      const std::string records = Records("out.pcap");
      if (*mode != '\0') continue;  // the squish moves time stamps: the merge alone keeps records as read
      // A prefix of no records passes as well, which is why the number of packets is checked after
      // it.
      EXPECT_EQ(good.compare(0, records.size(), records), 0);
      const size_t n = Stamps("out.pcap").size();
      // How many packets fit in 3000 compressed bytes depends on gzip, so no number is fixed here:
      // the count in the tool's message must equal the one tshark finds in the output.
      if (c.packets == some) {
        EXPECT_GT(n, 0u);
        EXPECT_LT(n, all);
        EXPECT_NE(r.err.find("cut short after " + std::to_string(n) + " packets"), std::string::npos) << r.err;
      } else {
        EXPECT_EQ(n, c.packets);
      }
    }
  }
  // Concatenation stops at an input it cannot read, and says which.
  const Result cat = Run("--cat -o cat.pcap good.pcap garbage.pcap");
  EXPECT_EQ(cat.status, 253);
  EXPECT_NE(cat.err.find("Cannot read garbage.pcap: Unrecognized PCAP file format"), std::string::npos) << cat.err;
  // An input cut short does not stop a concatenation as an unreadable one does: the packets it
  // gave are used, the cut is reported and the status is 0.
  const Result cut = Run("--cat -o cut.pcap cut.pcap.gz good.pcap");
  EXPECT_EQ(cut.status, 0) << cut.err;
  EXPECT_NE(cut.err.find("Input cut.pcap.gz cut short after "), std::string::npos) << cut.err;
}

TEST_F(IxmgTool, ChecksAndStatuses) {
  WritePcap(dir / "a.pcap", {{10, 900000, Ip4Frame("1.1.1.1", "2.2.2.2", 'a')}});
  WritePcap(dir / "b.pcap", {{10, 100000, Ip4Frame("3.3.3.3", "4.4.4.4", 'b')}});
  WriteFile(dir / "existing.pcap", "keep me");
  WriteFile(dir / "garbage.pcap", "not a capture at all, not at all");
  // A directory and a FIFO, the two kinds of name that exist without being regular files, for the
  // checks of inputs and outputs below.
  Sh("mkdir sub && mkfifo fifo.pcap");
  const std::string usage = "Usage: veltor_ixmgtool [OPTIONS] -o OUTFILE PCAP [PCAP ...]\n";
  // An empty `err` matches whatever was printed, since find of an empty string gives 0. `usage`
  // says whether the usage line must be there or must be absent.
  struct Case {
    const char* name;
    std::string args;
    int status;
    std::string err;  // a piece of standard error
    bool usage;
  };
  // 255 is a refusal of the arguments or inputs, 254 a refusal of the output name, and 253 a run
  // that started and failed. The cases share one directory: dir.pcap, from the case that succeeds,
  // is read after the loop, and the failed cat.pcap must leave its name free for the second
  // attempt there.
  const Case cases[] = {
      {"no argument", "", 255, "", true},
      {"help", "-h", 0, "", true},
      {"unknown option", "-x -o o.pcap a.pcap", 255, "", true},
      {"two modes", "--squish --cat -o o.pcap a.pcap b.pcap", 255,
       "Error: choose only one of --cat, --squish, or --squish10\n", true},
      {"the same mode twice", "-c --cat -o o.pcap a.pcap b.pcap", 255, "choose only one", true},
      {"no -o", "a.pcap b.pcap", 255, "", true},
      {"no input", "-o o.pcap", 255, "Error: at least one input pcap file is required\n", true},
      {"a directory among the inputs", "-o dir.pcap a.pcap sub b.pcap", 0, "Ignoring invalid or unreadable file sub\n",
       false},
      {"no valid input", "-o o.pcap sub missing.pcap", 255, "Error: no valid input pcap files\n", false},
      {"--cat with one input", "--cat -o o.pcap a.pcap sub", 255,
       "Error: --cat requires two or more input pcap files\n", false},
      {"-r to a missing directory", "-r nowhere -o o.pcap a.pcap", 255,
       "Error changing directory to nowhere e: No such file or directory\n", false},
      {"an existing output", "-o existing.pcap a.pcap", 254, "Output file already exists, wont overwrite existing.pcap\n",
       false},
      // A FIFO nobody reads would hold the run for ever.
      {"a FIFO as output", "-o fifo.pcap a.pcap", 254, "Output fifo.pcap cannot be written: not a regular file\n",
       false},
      {"a directory as output", "-o sub a.pcap", 254, "Output sub cannot be written: not a regular file\n", false},
      {"an output that cannot be made", "-o nodir/o.pcap a.pcap", 253, "Failed to merge files into nodir/o.pcap\n", false},
      {"cat of an unreadable input", "--cat -o cat.pcap a.pcap garbage.pcap", 253,
       "Failed to concatenate files into cat.pcap\n", false},
      {"squish into a missing directory", "--squish -o nodir/o.pcap a.pcap", 253, "Failed to squish files into nodir/o.pcap\n",
       false},
      {"squish10 into a missing directory", "--squish10 -o nodir/o.pcap a.pcap", 253,
       "Failed to squish x10 files into nodir/o.pcap\n", false},
  };
  // Compared again after the loop, so no case may have touched the file that one of them names as
  // its output.
  const std::string before = Sh("sha1sum existing.pcap");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Compares two truth values, so a usage text where none is expected fails just as a missing
    // one does.
    EXPECT_EQ(r.err.find(usage) != std::string::npos, c.usage) << r.err;
    // A run refused before it read anything logged nothing, and leaves no empty log.
    EXPECT_EQ(r.logKept, (c.status == 0 && !c.usage) || c.status == 253);
  }
  EXPECT_EQ(Sh("sha1sum existing.pcap"), before);
  // A failed run leaves neither its output nor a part of it, so the same command runs again once its inputs
  // are mended.
  EXPECT_EQ(Sh("ls -A | grep -c 'cat.pcap' || true"), "0\n");
  // Puts a valid capture under the name that made the concatenation fail, so the same arguments
  // now have to succeed.
  Sh("cp b.pcap garbage.pcap");
  const Result again = Run("--cat -o cat.pcap a.pcap garbage.pcap");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Fields("cat.pcap", "-e ip.src"), (std::vector<std::string>{"1.1.1.1", "3.3.3.3"}));
  // No hidden file whose name starts with .cat may remain after the success either. grep -c prints
  // 0 but exits with 1 when nothing matches, hence the || true.
  EXPECT_EQ(Sh("ls -A | grep -c '^\\.cat' || true"), "0\n");
  // The output is readable and writable by its owner alone.
  EXPECT_EQ(Sh("stat -c %a cat.pcap"), "600\n");
  // A at 10.9 s listed before B at 10.1 s: B's packet comes first.
  EXPECT_EQ(Fields("dir.pcap", "-e ip.src"), (std::vector<std::string>{"3.3.3.3", "1.1.1.1"}));

  // The help goes to standard error and is compared whole, so a change to an option or its wording
  // has to be made here too.
  const Result help = Run("--help");
  EXPECT_EQ(help.err,
            usage + "\nOptions:\n"
                    "  -o, --output=FILE       Output pcap file (required)\n"
                    "  -r, --root-dir=DIR      Change working directory before reading inputs\n"
                    "  -c, --cat               Concatenate files in order; extend timestamps\n"
                    "                          across files so each follows the previous\n"
                    "      --squish            Time-merge inputs and remap 192.168/16 to 10.x\n"
                    "      --squish10          Like --squish with ten 10.x clones per packet\n"
                    "  -h, --help              Show this message\n"
                    "  -V, --version           Print version and exit\n"
                    "\n"
                    "Default mode (no --cat/--squish) time-merges all inputs by timestamp.\n");
  // -V is answered although -o is given and there is no input, a combination that is refused
  // without it. The version goes to standard output, unlike the help.
  const Result version = Run("-V -o x.pcap");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "8.0.3434\n");
}

}  // namespace
}  // namespace veltor::test
