#include "engine/capture/IpReassembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <oneapi/tbb/scalable_allocator.h>

#include "common/tests/support/TestSupport.h"
#include "engine/capture/tests/support/CaptureFixtures.h"

using veltor::packetpipe::CIpFragmentTable;
using veltor::packetpipe::FindIPv4Header;
using veltor::packetpipe::IsIPv4Fragment;
using veltor::test::CommandOutput;
using veltor::test::LogCapture;
using veltor::test::TempDir;
using namespace veltor::capture_test;

namespace {

std::string Fixture() { return std::string(VELTOR_TEST_DATA) + "/ping-frag.pcap"; }

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Runs frames through a table as the reassembly stage does; the rebuilt frames in the order they completed.
std::vector<std::string> Reassemble(CIpFragmentTable& table, const std::vector<std::string>& frames,
                                    int linkType = 1) {
  std::vector<std::string> out;
  for (const std::string& frame : frames) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(frame.data());
    const int ip = FindIPv4Header(linkType, bytes, static_cast<uint32_t>(frame.size()));
    if (ip < 0 || !IsIPv4Fragment(bytes + ip)) continue;
    unsigned char* rebuilt;
    uint32_t length;
    if (table.Add(bytes, static_cast<uint32_t>(frame.size()), static_cast<uint32_t>(ip), &rebuilt, &length) ==
        CIpFragmentTable::Verdict::kComplete) {
      out.emplace_back(reinterpret_cast<const char*>(rebuilt), length);
      scalable_free(rebuilt);
    }
  }
  return out;
}

// An Ethernet frame carrying one IPv4 fragment of `payload`, behind `tags` 802.1Q tags.
std::string Fragment(uint16_t id, uint32_t offset, bool more, const std::string& payload, int tags = 0,
                     int optionWords = 0) {
  std::string f(12, '\x11');
  for (int t = 0; t < tags; ++t) f += std::string("\x81\x00\x00\x07", 4);
  f += std::string("\x08\x00", 2);
  const uint32_t hl = 20 + 4 * optionWords;
  const uint32_t total = hl + static_cast<uint32_t>(payload.size());
  const uint16_t flags = static_cast<uint16_t>((more ? 0x2000 : 0) | (offset / 8));
  const unsigned char ip[20] = {static_cast<unsigned char>(0x40 | (hl / 4)), 0, static_cast<unsigned char>(total >> 8),
                                static_cast<unsigned char>(total), static_cast<unsigned char>(id >> 8),
                                static_cast<unsigned char>(id), static_cast<unsigned char>(flags >> 8),
                                static_cast<unsigned char>(flags), 64, 17, 0xAB, 0xCD, 10, 0, 0, 1, 10, 0, 0, 2};
  f.append(reinterpret_cast<const char*>(ip), 20);
  f.append(4 * optionWords, '\x01');
  return f + payload;
}

std::string Pattern(size_t n, char seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

// The datagrams of `capture` equal tshark's reassembly in capture order, reversed and interleaved, and tshark
// finds their rebuilt headers sound.
void ExpectTsharksDatagrams(const std::string& capture, size_t datagrams, uint32_t ipLength) {
  TempDir dir;
  LogCapture log(dir / "log");
  std::istringstream lines(CommandOutput("tshark -r '" + capture +
                                         "' -Y ip.reassembled.length -T fields -e ip.reassembled.length "
                                         "-e ip.reassembled.data 2>/dev/null"));
  std::vector<std::string> expected;
  size_t length;
  std::string data;
  while (lines >> length >> data) {
    ASSERT_EQ(data.size(), 2 * length);
    expected.push_back(data);
  }
  ASSERT_EQ(expected.size(), datagrams);
  std::sort(expected.begin(), expected.end());

  std::vector<Record> records;
  ASSERT_TRUE(ReadAll(capture, records));
  std::vector<std::string> frames;
  for (const Record& r : records) frames.push_back(r.data);
  std::vector<std::string> reversed(frames.rbegin(), frames.rend());
  // Interleaved: every second frame moved behind the rest.
  std::vector<std::string> interleaved;
  for (size_t i = 0; i < frames.size(); i += 2) interleaved.push_back(frames[i]);
  for (size_t i = 1; i < frames.size(); i += 2) interleaved.push_back(frames[i]);

  for (const auto* order : {&frames, &reversed, &interleaved}) {
    CIpFragmentTable table(10, 5);
    std::vector<std::string> rebuilt = Reassemble(table, *order);
    ASSERT_EQ(rebuilt.size(), expected.size());
    std::vector<std::string> payloads;
    for (const std::string& frame : rebuilt) payloads.push_back(Hex(frame.substr(34)));
    std::sort(payloads.begin(), payloads.end());
    EXPECT_EQ(payloads, expected);
    EXPECT_EQ(table.Size(), 0u);

    std::vector<std::string> written;
    for (const std::string& frame : rebuilt) written.push_back(FrameRecord(1, 0, frame));
    WriteCapture(dir / "rebuilt.pcap", 1, written);
    const std::string status = CommandOutput(
        "tshark -o ip.check_checksum:TRUE -r '" + dir / "rebuilt.pcap" +
        "' -T fields -e ip.hdr_len -e ip.len -e ip.checksum.status -e icmp.checksum.status 2>/dev/null");
    std::string good;  // header length, total length, checksums good (1)
    for (size_t i = 0; i < rebuilt.size(); ++i) good += "20\t" + std::to_string(ipLength) + "\t1\t1\n";
    EXPECT_EQ(status, good);
  }
}

// Runs a shell command; false when it fails.
bool Shell(const std::string& command) { return system(command.c_str()) == 0; }

// A veth pair between two network namespaces of the test's own, removed with the object: nothing of it is in
// the machine's namespace, where another run's pair would take the same addresses.
class VethPair {
 public:
  VethPair()
      : m_near("v21h" + std::to_string(getpid())), m_far("v21ns" + std::to_string(getpid())), m_if("v21o") {
    m_up = Shell("ip netns add " + m_near + " && ip netns add " + m_far + " && ip -n " + m_near + " link add " + m_if +
                 " type veth peer name " + m_if + "p netns " + m_far + " && ip -n " + m_near +
                 " addr add 10.221.7.1/24 dev " + m_if + " && ip -n " + m_near + " -6 addr add fd21:7::1/64 dev " +
                 m_if + " nodad && ip -n " + m_near + " link set " + m_if + " up && ip -n " + m_far +
                 " addr add 10.221.7.2/24 dev " + m_if + "p && ip -n " + m_far + " -6 addr add fd21:7::2/64 dev " +
                 m_if + "p nodad && ip -n " + m_far + " link set " + m_if + "p up");
  }
  ~VethPair() {
    Shell("ip netns del " + m_near + " 2>/dev/null");
    Shell("ip netns del " + m_far + " 2>/dev/null");
  }
  bool up() const { return m_up; }
  const std::string& name() const { return m_if; }
  // `command` run in the namespace of this end of the pair.
  std::string Near(const std::string& command) const { return "ip netns exec " + m_near + " " + command; }

 private:
  std::string m_near, m_far, m_if;
  bool m_up = false;
};

// Polls `done` until it holds or 20 seconds pass, however long each look takes.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    usleep(10000);
  }
  return done();
}

}  // namespace

TEST(IpReassembly, PingFragmentsEqualTsharksInAnyOrder) {
  // Three pings of 4000 bytes each way, and the same to IPv6, which this table passes over.
  ExpectTsharksDatagrams(Fixture(), 6, 4028);
}

// Needs root: captures fragmented pings between the test and a namespace of its own.
TEST(IpReassembly, LiveCapturedPingFragments) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  TempDir dir;
  VethPair veth;
  ASSERT_TRUE(veth.up());
  const std::string capture = dir / "live.pcap", err = dir / "tcpdump.err";
  const std::string pid = CommandOutput(veth.Near("tcpdump -i " + veth.name() + " -U -s 0 -w '" + capture +
                                                  "' ip or ip6 >/dev/null 2>'" + err + "' & echo $!"));
  ASSERT_TRUE(WaitFor([&] { return veltor::test::ReadFile(err).find("listening on") != std::string::npos; }));
  EXPECT_TRUE(Shell(veth.Near("ping -q -c 2 -i 0.2 -w 10 -s 4000 10.221.7.2 >/dev/null") + " && " +
                    veth.Near("ping -6 -q -c 2 -i 0.2 -w 10 -s 4000 fd21:7::2 >/dev/null")));
  // Each ping is three fragments each way; tcpdump writes every packet as it comes (-U).
  const bool captured = WaitFor([&] {
    return CommandOutput("tshark -r '" + capture + "' -Y 'ip.flags.mf == 1 || ip.frag_offset > 0' 2>/dev/null | wc -l")
               .find("12") == 0;
  });
  Shell("kill " + pid);
  WaitFor([&] { return access(("/proc/" + pid.substr(0, pid.find('\n'))).c_str(), F_OK) != 0; });
  ASSERT_TRUE(captured);
  ExpectTsharksDatagrams(capture, 4, 4028);
}

TEST(IpReassembly, FindsTheHeaderBehindEachLinkType) {
  const std::string ip = Fragment(1, 0, true, "abcdefgh").substr(14);
  const std::string sll = std::string(14, '\0') + std::string("\x08\x00", 2) + ip;
  struct Case {
    int linkType;
    std::string frame;
    int offset;
  } cases[] = {
      {12, ip, 0},
      {101, ip, 0},
      {113, sll, 16},
      {1, Fragment(1, 0, true, "abcdefgh"), 14},
      {1, Fragment(1, 0, true, "abcdefgh", 2), 22},
      {1, Fragment(1, 0, true, "abcdefgh", 4), 30},
      {1, Fragment(1, 0, true, "abcdefgh", 5), -1},
      {1, std::string(12, '\0') + std::string("\x86\xdd", 2) + ip, -1},
      {1, Fragment(1, 0, true, "").substr(0, 30), -1},
      {12, "", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindIPv4Header(c.linkType, reinterpret_cast<const unsigned char*>(c.frame.data()),
                             static_cast<uint32_t>(c.frame.size())),
              c.offset)
        << c.linkType << " " << c.frame.size();
  }
  const std::string whole = Fragment(1, 0, false, "abcdefgh");
  EXPECT_FALSE(IsIPv4Fragment(reinterpret_cast<const unsigned char*>(whole.data()) + 14));
}

TEST(IpReassembly, TaggedFramesAndHeaderOptions) {
  const std::string a = Pattern(1480, 'a'), b = Pattern(1480, 'b'), c = Pattern(100, 'c');
  CIpFragmentTable table(10, 5);
  // Offsets 0, 1480, 2960 arriving as 2960, 0, 1480; two tags before the header, options in it.
  auto rebuilt = Reassemble(table, {Fragment(7, 2960, false, c, 2, 1), Fragment(7, 0, true, a, 2, 1),
                                    Fragment(7, 1480, true, b, 2, 1)});
  ASSERT_EQ(rebuilt.size(), 1u);
  const std::string& frame = rebuilt[0];
  ASSERT_EQ(frame.size(), 34u + 3060);
  EXPECT_EQ(frame.substr(12, 2), std::string("\x08\x00", 2));
  EXPECT_EQ(static_cast<unsigned char>(frame[14]), 0x45);
  EXPECT_EQ((static_cast<unsigned char>(frame[16]) << 8) | static_cast<unsigned char>(frame[17]), 3080);
  EXPECT_EQ(frame.substr(20, 2), std::string("\0\0", 2));
  EXPECT_EQ(frame.substr(34), a + b + c);
  // The checksum covers the written header: summed with it, the header gives all ones.
  uint32_t sum = 0;
  for (int i = 14; i < 34; i += 2) sum += (static_cast<unsigned char>(frame[i]) << 8) | static_cast<unsigned char>(frame[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu);
}

TEST(IpReassembly, DuplicatesNeverCompleteAndPrunesBoundTheTable) {
  TempDir dir;
  LogCapture log(dir / "log");
  CIpFragmentTable table(10, 5);
  const std::string head = Fragment(1, 0, true, Pattern(80, 'x'));
  EXPECT_TRUE(Reassemble(table, {head, head, Fragment(1, 80, false, Pattern(8, 'y'))}).empty());
  EXPECT_EQ(table.Size(), 1u);
  for (uint16_t id = 2; id <= 12; ++id) Reassemble(table, {Fragment(id, 0, true, "12345678")});
  EXPECT_EQ(table.Stats().prunes, 1u);
  EXPECT_EQ(table.Size(), 6u);
  EXPECT_TRUE(log.Has("[IPDEFRAG] IP Reass : Pruned down to 5 from 10"));
  // The duplicate's entry was the least recently used: its datagram no longer completes.
  EXPECT_TRUE(Reassemble(table, {Fragment(1, 80, false, Pattern(8, 'y'))}).empty());
}

// Fragments that would grow an entry past any datagram's bounds are dropped and counted.
TEST(IpReassembly, BoundsEveryEntry) {
  CIpFragmentTable table(10, 5);
  unsigned char* rebuilt;
  uint32_t length;
  auto add = [&](const std::string& f) {
    return table.Add(reinterpret_cast<const unsigned char*>(f.data()), static_cast<uint32_t>(f.size()), 14, &rebuilt,
                     &length);
  };
  using V = CIpFragmentTable::Verdict;
  EXPECT_EQ(add(Fragment(1, 65000, false, Pattern(600, 'p'))), V::kDropped);
  EXPECT_EQ(table.Size(), 0u);
  // The same fragment again and again: kept up to the entry's bound, then dropped.
  const std::string small = Fragment(2, 8, true, "12345678");
  for (uint32_t i = 0; i < CIpFragmentTable::kMaxFragments; ++i) ASSERT_EQ(add(small), V::kTaken) << i;
  EXPECT_EQ(add(small), V::kDropped);
  // Duplicates of a large fragment reach the byte bound first.
  const std::string large = Fragment(3, 0, true, Pattern(30000, 'l'));
  EXPECT_EQ(add(large), V::kTaken);
  EXPECT_EQ(add(large), V::kTaken);
  EXPECT_EQ(add(large), V::kDropped);
  EXPECT_EQ(table.Stats().droppedFragments, 3u);
  // The longest datagram there can be still completes.
  const std::string first = Fragment(4, 0, true, Pattern(32760, 'f'));
  const std::string last = Fragment(4, 32760, false, Pattern(CIpFragmentTable::kMaxPayload - 32760, 'g'));
  EXPECT_EQ(add(first), V::kTaken);
  ASSERT_EQ(add(last), V::kComplete);
  EXPECT_EQ(length, 34 + CIpFragmentTable::kMaxPayload);
  EXPECT_EQ(rebuilt[16], 0xFF);
  EXPECT_EQ(rebuilt[17], 0xFF);
  scalable_free(rebuilt);
  // A header that claims more bytes than were captured is not taken.
  std::string cut = Fragment(5, 0, true, Pattern(100, 'c'));
  cut.resize(cut.size() - 10);
  EXPECT_EQ(add(cut), V::kRefused);
}
