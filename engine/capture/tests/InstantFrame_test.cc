// The instant input's frame is a well-formed SSDP request by tshark's reading, checksums included.

#include <gtest/gtest.h>

#include <cstdio>

#include "common/tests/support/TestSupport.h"
#include "engine/capture/InstantFrame.h"

using namespace veltor::test;

// Wraps the frame in a one-packet pcap file and compares tshark's decoded fields as one exact
// line, so a change to any listed field of the frame fails here.
TEST(InstantFrame, TsharkReadsAnSsdpSearchWithGoodChecksums) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs tshark";
  TempDir dir;
  const std::string path = dir / "instant.pcap";
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  // Written as host-order words: on a little-endian machine 0x00040002 lands as major 2, then
  // minor 4. The last two words are the 65535-byte snapshot length and link type 1, Ethernet.
  const uint32_t header[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 1};
  const auto& frame = veltor::packetpipe::InstantFrame();
  const uint32_t record[4] = {1700000000, 0, static_cast<uint32_t>(frame.size()), static_cast<uint32_t>(frame.size())};
  fwrite(header, 1, sizeof(header), f);
  fwrite(record, 1, sizeof(record), f);
  fwrite(frame.data(), 1, frame.size(), f);
  // Closing flushes the buffered bytes; tshark opens the path only afterwards.
  fclose(f);
  const std::string fields = CommandOutput(
      "tshark -n -r " + path +
      " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -T fields -E separator=, -e frame.len -e eth.dst "
      "-e ip.src -e ip.dst -e ip.ttl -e ip.checksum.status -e udp.srcport -e udp.dstport "
      "-e udp.checksum.status -e ssdp -e http.request.method 2>/dev/null");
  // Checksum status 1: verified and good.
  EXPECT_EQ(fields, "175,01:00:5e:7f:ff:fa,10.0.2.15,239.255.255.250,1,1,1042,1900,1,ssdp,M-SEARCH\n");
}
