/*
 * Writes packets into a ring of blocks in shared memory, dumps the ring to a pcap file and checks
 * that file with libpcap, tshark and capinfos. Frame() puts a number into each packet and Number()
 * takes it out again, which shows which packets survived and in what order. The segment is found
 * through a key file and outlives the object and even the process that made it. The fixture
 * therefore creates the key file before each test and removes the segment after it.
 */
#include "common/ShmTrail.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/Platform.h"
#include "common/ProcUtils.h"
#include "common/tests/support/TestSupport.h"

using veltor::test::ReadFile;
using veltor::test::RunInChild;
using veltor::test::TempDir;
using veltor::test::WriteFile;

namespace {

struct Packet {
  uint32_t sec, usec;
  std::string bytes;
};

// An Ethernet/IPv4/UDP frame of `size` bytes from 127.0.0.1 to 127.0.0.2, destination port `port`, whose
// payload starts with the number `n` and goes on with `fill`.
std::string Frame(uint32_t n, size_t size, uint16_t port = 5353, char fill = '\0') {
  // The headers take 14 + 20 + 8 = 42 bytes and the number four more, so size must be at least 46.
  std::string f(size, fill);
  auto put16 = [&](size_t at, uint16_t v) { f[at] = static_cast<char>(v >> 8), f[at + 1] = static_cast<char>(v); };
  // The addresses contain NUL bytes, so the length is given explicitly. Replacing 12 bytes by 12
  // keeps the later offsets valid.
  f.replace(0, 12, "\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01", 12);
  put16(12, 0x0800);
  // Clears the IP header first, so that a non-zero fill does not show up in the fields not set
  // below.
  f.replace(14, 20, 20, '\0');
  f[14] = 0x45;
  // Counts from the IP header on. The field has 16 bits, so a frame of 131040 bytes wraps from
  // 131026 to 65490; tests with such frames compare the number, not this length.
  put16(16, static_cast<uint16_t>(size - 14));
  f[22] = 64;
  f[23] = 17;
  f.replace(26, 8, "\x7f\x00\x00\x01\x7f\x00\x00\x02", 8);
  put16(34, 40000);
  put16(36, port);
  put16(38, static_cast<uint16_t>(size - 34));
  const uint32_t be = htonl(n);
  memcpy(&f[42], &be, 4);
  return f;
}

uint32_t Number(const std::string& frame) {
  uint32_t be;
  memcpy(&be, frame.data() + 42, 4);
  return ntohl(be);
}

std::vector<Packet> ReadPcap(const std::string& path) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) throw std::runtime_error(err);
  std::vector<Packet> out;
  pcap_pkthdr* h;
  const u_char* data;
  // libpcap may reuse the buffers behind h and data on the next call, so the bytes are copied. A
  // read error ends the loop just as the end of the file does, and shows up as missing packets.
  while (pcap_next_ex(p, &h, &data) == 1)
    out.push_back({static_cast<uint32_t>(h->ts.tv_sec), static_cast<uint32_t>(h->ts.tv_usec),
                   std::string(reinterpret_cast<const char*>(data), h->caplen)});
  pcap_close(p);
  return out;
}

std::string Shell(const std::string& cmd) {
  std::string out;
  veltor::utils::proc::RunPopen(cmd, out);
  return out;
}

class ShmTrailTest : public ::testing::Test {
 protected:
  // The key file has to exist before a trail is made: ModesAndLimits shows the constructor
  // throwing for a missing path.
  void SetUp() override { WriteFile(key, ""); }
  // Destroying a trail leaves the segment in place, so it is removed explicitly or it would stay
  // on the machine after the test.
  void TearDown() override { CShmTrail(key, 0, SHMTRAIL_REMOVE); }
  void Append(CShmTrail& trail, const Packet& p) {
    const uint32_t time[2] = {p.sec, p.usec};
    trail.Append(time, static_cast<uint32_t>(p.bytes.size()), p.bytes.data());
  }
  bool SegmentExists() { return veltor::platform::ShmFind(veltor::platform::ShmKey(key), 4096, 0) >= 0; }
  TempDir dir;
  const std::string key = dir / "VELTORCONFIG.SQDB";
  const std::string dump = dir / "veltcrash.pcap";
};

}  // namespace

TEST_F(ShmTrailTest, FreshTrailDumpsOnlyTheFileHeader) {
  CShmTrail trail(key, 1, SHMTRAIL_CREATE);
  // Size 1 gives eight blocks of 131072 bytes, 1 MiB together.
  EXPECT_EQ(trail.BlockSize(), 131072u);
  ASSERT_TRUE(trail.DumpPcap(dump));
  const std::string header = ReadFile(dump);
  ASSERT_EQ(header.size(), 24u);
  uint32_t words[6];
  memcpy(words, header.data(), 24);
  EXPECT_EQ(words[0], 0xA1B2C3D4u);
  // Two 16-bit fields read as one word, with the major version in the low half, as on a
  // little-endian machine.
  EXPECT_EQ(words[1], 2u | (4u << 16));  // version 2.4
  EXPECT_EQ(words[2], 0u);
  EXPECT_EQ(words[3], 1000u);   // timestamp accuracy field
  EXPECT_EQ(words[4], 65536u);  // snapshot length
  EXPECT_EQ(words[5], 1u);      // Ethernet
  EXPECT_TRUE(ReadPcap(dump).empty());
}

TEST_F(ShmTrailTest, DumpOpensInTsharkAndCapinfosWithThePacketsThatWentIn) {
  CShmTrail trail(key, 1, SHMTRAIL_CREATE);
  std::vector<Packet> in;
  // Lengths 60 to 460 and ports 5000 to 5004 make each packet recognisable in the tshark rows
  // below.
  for (uint32_t i = 0; i < 5; ++i) in.push_back({1700000000 + i, 1000 * i, Frame(i, 60 + 100 * i, 5000 + i)});
  for (const auto& p : in) Append(trail, p);
  ASSERT_TRUE(trail.DumpPcap(dump));

  const std::vector<Packet> out = ReadPcap(dump);
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(out[i].sec, in[i].sec);
    EXPECT_EQ(out[i].usec, in[i].usec);
    EXPECT_EQ(out[i].bytes, in[i].bytes);
  }
  EXPECT_NE(Shell("capinfos -M -c " + dump).find("Number of packets:   5"), std::string::npos);
  EXPECT_EQ(Shell("tshark -r " + dump + " -T fields -e frame.len -e udp.dstport 2>/dev/null"),
            "60\t5000\n160\t5001\n260\t5002\n360\t5003\n460\t5004\n");
}

TEST_F(ShmTrailTest, RingKeepsTheNewestSevenBlocksAndTheOneBeingFilled) {
  CShmTrail trail(key, 1, SHMTRAIL_CREATE);
  // A block header and a record header take 16 bytes each: 131056 / 216 gives 606, and the 160
  // bytes left over are too few for another record.
  const uint32_t perBlock = (131072 - 16) / (200 + 16);  // 606 records of 200 bytes
  const uint32_t total = 8 * perBlock + 10;              // back in block 0 with 10 records
  for (uint32_t n = 0; n < total; ++n) Append(trail, {n, 0, Frame(n, 200)});
  ASSERT_TRUE(trail.DumpPcap(dump));
  const std::vector<Packet> out = ReadPcap(dump);
  // Of 4858 packets the first 606 were overwritten when block 0 was reused, which leaves 4252.
  ASSERT_EQ(out.size(), 7 * perBlock + 10);
  // Block 0 now holds the ten newest packets, so the dump has to start at block 1, with number
  // 606, and end with block 0.
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(Number(out[i].bytes), perBlock + i) << i;  // oldest first
}

TEST_F(ShmTrailTest, AnotherProcessDumpsWhatACrashedWriterLeft) {
  const int rc = RunInChild([&]() -> int {
    CShmTrail writer(key, 1, SHMTRAIL_CREATE);
    for (uint32_t n = 0; n < 3; ++n) Append(writer, {n, n, Frame(n, 100)});
    // Ends the child without running the writer's destructor, so the reader finds what Append
    // alone had left in memory.
    abort();  // the engine dies; the segment stays
  });
  EXPECT_EQ(rc, 128 + SIGABRT);
  uid_t uid;
  gid_t gid;
  unsigned mode = 0;
  ASSERT_EQ(veltor::platform::ShmOwner(veltor::platform::ShmFind(veltor::platform::ShmKey(key), 4096, 0), uid, gid, mode),
            0);
  EXPECT_EQ(mode, 0600u);  // raw packets: readable by the owner only

  CShmTrail reader(key, 1, SHMTRAIL_ATTACH);
  ASSERT_TRUE(reader.DumpPcap(dump));
  const std::vector<Packet> out = ReadPcap(dump);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(Number(out[2].bytes), 2u);
}

TEST_F(ShmTrailTest, ModesAndLimits) {
  {
    CShmTrail none(key, 1, SHMTRAIL_REMOVE);  // nothing there: nothing left behind
    EXPECT_FALSE(none.Attached());
    EXPECT_FALSE(SegmentExists());
    EXPECT_FALSE(none.DumpPcap(dump));
  }
  {
    CShmTrail reader(key, 1, SHMTRAIL_ATTACH);  // creates an empty segment: every sequence number is 0
    ASSERT_TRUE(reader.DumpPcap(dump));
    EXPECT_EQ(ReadFile(dump).size(), 24u);
  }
  {
    CShmTrail writer(key, 1, SHMTRAIL_CREATE);
    // With both 16-byte headers this needs 131073 bytes, one more than a block has.
    Append(writer, {1, 0, Frame(1, 131072 - 31)});  // cannot fit even an empty block: dropped
    // 131040 + 16 + 16 = 131072, so the next packet has to go to a new block.
    Append(writer, {2, 0, Frame(2, 131072 - 32)});  // fills a block exactly
    Append(writer, {3, 0, Frame(3, 100)});
    ASSERT_TRUE(writer.DumpPcap(dump));
    const std::vector<Packet> out = ReadPcap(dump);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(Number(out[0].bytes), 2u);
    EXPECT_EQ(Number(out[1].bytes), 3u);
  }
  EXPECT_TRUE(SegmentExists());
  CShmTrail(key, 1, SHMTRAIL_REMOVE);
  EXPECT_FALSE(SegmentExists());

  try {
    CShmTrail bad(dir / "missing", 1, SHMTRAIL_CREATE);
    FAIL();
  } catch (const std::domain_error& e) {
    EXPECT_STREQ(e.what(), "Shared Memory Attach Error: See log for details");
  }
  // The constructor makes the segment again here; TearDown removes it.
  EXPECT_THROW(CShmTrail(key, 1, SHMTRAIL_CREATE).DumpPcap(dir / "no/such/dir.pcap"), std::domain_error);
}

TEST_F(ShmTrailTest, AReaderWithASmallerSizeStaysInsideTheSegment) {
  {
    CShmTrail writer(key, 2, SHMTRAIL_CREATE);
    // About 20000 * 316 bytes, more than the 2 MiB ring holds, so it wraps. The fill makes misread
    // fields non-zero: four such bytes read as a length give 16843009, far beyond a block.
    for (uint32_t n = 0; n < 20000; ++n) Append(writer, {n, 0, Frame(n, 300, 5353, '\x01')});
  }
  // The reader takes packet bytes for block headers and record lengths, but never reads past its own
  // eight blocks.
  CShmTrail reader(key, 1, SHMTRAIL_ATTACH);
  EXPECT_TRUE(reader.DumpPcap(dump));
  // The content is meaningless here, so just the upper bound is checked: 24 + 1048576 bytes.
  EXPECT_LE(ReadFile(dump).size(), 24u + 8 * 131072);
}
