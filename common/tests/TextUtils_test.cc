/*
 * Feeds tables of inputs to small text, size, address, dump and system helpers and compares the
 * exact results. Functions that write to a caller's buffer are also given a size too small, to
 * show that they cut the text and still end it with a NUL. Checks that change the state of the
 * process or thread run apart from the test itself: standard output is redirected in a child
 * process, and a CPU core is pinned in a thread of its own. Messages to a socket are received by
 * DatagramSink.
 */
#include "common/TextUtils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/VeltLogger.h"
#include "common/tests/support/TestSupport.h"

using veltor::test::TempDir;

namespace {

std::string Thrown(const std::function<void()>& fn) {
  return veltor::test::ThrownText<std::runtime_error>(fn);
}

// A unix datagram socket bound in a scratch directory.
class DatagramSink {
 public:
  explicit DatagramSink(const std::string& path) : m_path(path) {
    m_fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed structure supplies the closing
    // NUL.
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (bind(m_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  }
  ~DatagramSink() { close(m_fd); }
  std::string Receive() {
    char buf[4096];
    // Does not wait, so a datagram that was not sent gives "(nothing)" instead of a hanging test.
    // An empty datagram gives an empty string, which keeps the two apart.
    const ssize_t n = recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? "(nothing)" : std::string(buf, n);
  }

 private:
  std::string m_path;
  int m_fd;
};

}  // namespace

TEST(TextUtils, Texts) {
  EXPECT_TRUE(MiscUtils::EndsWith("file.log", ".log"));
  EXPECT_TRUE(MiscUtils::EndsWith("file.log", ""));
  EXPECT_TRUE(MiscUtils::EndsWith("", ""));
  EXPECT_FALSE(MiscUtils::EndsWith("log", ".log"));
  EXPECT_FALSE(MiscUtils::EndsWith("file.lag", ".log"));

  struct Replace {
    std::string text, from, to, result;
  };
  // The search goes on behind the inserted text: with X replaced by XX it would otherwise find its
  // own output again. An empty search text changes nothing.
  for (const Replace& c : std::vector<Replace>{{"aXbX", "X", "XX", "aXXbXX"},
                                               {"aaa", "a", "", ""},
                                               {"abab", "ab", "b", "bb"},
                                               {"none", "x", "y", "none"},
                                               {"keep", "", "y", "keep"}}) {
    std::string t = c.text;
    MiscUtils::ReplaceString(t, c.from, c.to);
    EXPECT_EQ(t, c.result) << c.text;
  }
  struct Remove {
    std::string text, part, result;
  };
  // Removal repeats on the joined result: "aabb" loses its inner "ab", becomes "ab" and ends up
  // empty.
  for (const Remove& c : std::vector<Remove>{
           {"aabb", "ab", ""}, {"abcabc", "bc", "aa"}, {"xyz", "q", "xyz"}, {"keep", "", "keep"}}) {
    std::string t = c.text;
    MiscUtils::RemoveSubstring(t, c.part);
    EXPECT_EQ(t, c.result) << c.text;
  }

  const std::string twenty = "abcdefghijklmnopqrst";
  // 4 + 2 dots + 3 characters, one below the limit.
  EXPECT_EQ(MiscUtils::ShortenDotted(twenty, 10), "abcd..rst");
  // A text exactly as long as the limit is still shortened; it takes a limit of 21 to keep these
  // 20 characters.
  EXPECT_EQ(MiscUtils::ShortenDotted(twenty, 20).size(), 19u);
  EXPECT_EQ(MiscUtils::ShortenDotted(twenty, 19), "abcdefghi..mnopqrst");
  EXPECT_EQ(MiscUtils::ShortenDotted(twenty, 21), twenty);
  // The dots are written even when the limit has no room for them.
  EXPECT_EQ(MiscUtils::ShortenDotted("ab", 0), "..");

  std::vector<std::string> tokens;
  // The second argument is a set of separators, and runs of them yield no empty tokens.
  EXPECT_TRUE(ForEachToken(",a,, b c,", ", ", [&](const std::string& t) { tokens.push_back(t); }));
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "c"}));
  tokens.clear();
  EXPECT_TRUE(ForEachToken("", ",", [&](const std::string& t) { tokens.push_back(t); }));
  EXPECT_TRUE(tokens.empty());
}

TEST(TextUtils, PrintableTextEscapesWhatWouldNotPrintAsItself) {
  EXPECT_EQ(MiscUtils::PrintableText("plain text/ok-1"), "plain text/ok-1");
  // The length is passed because the text contains a NUL, which would otherwise end it early.
  EXPECT_EQ(MiscUtils::PrintableText(std::string("a\x1b[2Jb\r\n\t\x7f\xff\0z", 13)),
            "a\\x1b[2Jb\\x0d\\x0a\\x09\\x7f\\xff\\x00z");
  // Doubling the backslash keeps a literal "\x1b" in the input distinct from an escaped byte.
  EXPECT_EQ(MiscUtils::PrintableText("back\\slash"), "back\\\\slash");
}

TEST(TextUtils, SqueezeJoinsWordsBySingleSpaces) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"word", "word"},
      {"  a\t\tb \r\n", "a b"},
      {"LOCAL\tkey.example\tnote  one\r\n", "LOCAL key.example note one"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is not white space
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(squeeze(in), out) << in;
    // Squeezing a squeezed text must change nothing.
    EXPECT_EQ(squeeze(squeeze(in)), out) << in;
  }
}

TEST(TextUtils, Sizes) {
  struct Case {
    long bytes;
    const char* text;
  };
  // A unit is left when its count exceeds 1024, so 1024 stays in bytes and 1025 becomes 1.0 kB.
  // The number of decimals grows with the unit: 5000000 / 1048576 is shown as 4.77.
  for (const Case& c : std::vector<Case>{{0, "0 B"},
                                         {-5, "-5 B"},
                                         {1024, "1024 B"},
                                         {1025, "1.0 kB"},
                                         {1500, "1.5 kB"},
                                         {5000000, "4.77 MB"},
                                         {1L << 40, "1024.000 GB"},
                                         {0x7FFFFFFFFFFFFFFF, "8.000000 EB"}})
    EXPECT_EQ(MiscUtils::ReadableFileSize(c.bytes), c.text) << c.bytes;

  struct DoubleCase {
    double bytes;
    const char* text;
  };
  char buf[64];
  // This overload writes KB in capitals. 2^50 is still 1024 TB; 2^51 lies past the last unit name
  // and prints as a bare number.
  for (const DoubleCase& c : std::vector<DoubleCase>{{0, "0 B"},
                                                     {1500, "1.5 KB"},
                                                     {std::ldexp(1.0, 50), "1024.0000 TB"},
                                                     {std::ldexp(1.0, 51), "2.000000"}})
    EXPECT_STREQ(ReadableFileSize(c.bytes, buf, sizeof buf), c.text) << c.bytes;
  // Four bytes hold three characters and the NUL.
  EXPECT_STREQ(ReadableFileSize(1500, buf, 4), "1.5");
}

TEST(TextUtils, Addresses) {
  const unsigned char ip[4] = {192, 168, 1, 10};
  const unsigned char mac[6] = {0x00, 0x1B, 0x21, 0xAB, 0x0B, 0xFF};
  char buf[32];
  EXPECT_STREQ(MiscUtils::FormatIP4(ip, buf, sizeof buf), "192.168.1.10");
  EXPECT_STREQ(MiscUtils::FormatIP4(ip, buf, 8), "192.168");
  EXPECT_STREQ(MiscUtils::FormatMAC(mac, buf, sizeof buf), "00:1B:21:AB:0B:FF");
  EXPECT_STREQ(MiscUtils::FormatMAC(mac, buf, 6), "00:1B");

  struct Parse {
    std::string text;
    bool ok;
    unsigned char out[4];
  };
  // A mask suffix is accepted and ignored. The address has 8 characters, so 119 spaces make 127,
  // the longest text accepted here.
  const std::vector<Parse> parses = {
      {"10.0.0.1", true, {10, 0, 0, 1}},
      {"255.255.255.255", true, {255, 255, 255, 255}},
      {"10.0.0.1/24", true, {10, 0, 0, 1}},
      {"10.0.0.256", false, {}},
      {"10.0.-1.1", false, {}},
      {"10.0.0", false, {}},
      {"", false, {}},
      {"10.0.0.1" + std::string(120, ' '), false, {}},  // 128 characters: refused
      {"10.0.0.1" + std::string(119, ' '), true, {10, 0, 0, 1}},
  };
  for (const Parse& p : parses) {
    // The sevens reveal any write to the output when the text is refused.
    unsigned char out[4] = {7, 7, 7, 7};
    EXPECT_EQ(MiscUtils::IP4ToArr(p.text, out), p.ok) << p.text;
    const unsigned char untouched[4] = {7, 7, 7, 7};
    EXPECT_EQ(memcmp(out, p.ok ? p.out : untouched, 4), 0) << p.text;
  }

  struct Subnet {
    unsigned char addr[4], net[4], mask[4];
    bool match;
  };
  // With the mask 192, 130 becomes 128 and matches, while 200 becomes 192 and does not.
  for (const Subnet& s : std::vector<Subnet>{{{10, 1, 2, 3}, {10, 1, 0, 0}, {255, 255, 0, 0}, true},
                                             {{10, 1, 2, 3}, {10, 2, 0, 0}, {255, 255, 0, 0}, false},
                                             {{10, 1, 2, 3}, {0, 0, 0, 0}, {0, 0, 0, 0}, true},
                                             {{10, 1, 2, 3}, {10, 1, 2, 3}, {255, 255, 255, 255}, true},
                                             {{10, 1, 2, 4}, {10, 1, 2, 3}, {255, 255, 255, 255}, false},
                                             {{10, 1, 2, 130}, {10, 1, 2, 128}, {255, 255, 255, 192}, true},
                                             {{10, 1, 2, 200}, {10, 1, 2, 128}, {255, 255, 255, 192}, false}})
    EXPECT_EQ(MiscUtils::MatchSubnet(s.addr, s.net, s.mask), s.match);

  // Each pair of hex digits is one byte, in either case. Text from the underscore on is ignored,
  // and missing pairs count as 0.
  EXPECT_STREQ(MiscUtils::ExtractIP("C0.A8.01.0A", buf, sizeof buf), "192.168.1.10");
  EXPECT_STREQ(MiscUtils::ExtractIP("c0.a8.01.0a_0050", buf, sizeof buf), "192.168.1.10");
  EXPECT_STREQ(MiscUtils::ExtractIP("C0.A8", buf, sizeof buf), "192.168.0.0");
  // The size bounds the writing: bytes past it keep their value.
  char small[10];
  memset(small, '#', sizeof small);
  EXPECT_STREQ(MiscUtils::ExtractIP("C0.A8.01.0A", small, 7), "192.16");
  EXPECT_EQ(std::string(small + 7, 3), "###");
}

TEST(TextUtils, HostAndTerminal) {
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name), 0);
  // At most 63 characters of the name are returned.
  EXPECT_EQ(MiscUtils::GetHostName(), std::string(name).substr(0, 63));

  // Standard output on a file, then on a pseudo-terminal.
  EXPECT_EQ(veltor::test::RunInChild([] {
              // dup2 replaces standard output for the whole process, so this happens in a child
              // and the test's own output is unaffected.
              const int fd = open("/dev/null", O_WRONLY);
              dup2(fd, STDOUT_FILENO);
              return MiscUtils::HasTTY() ? 1 : 0;
            }),
            0);
  EXPECT_EQ(veltor::test::RunInChild([] {
              // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal. Exit
              // codes 2 and 3 tell a failed setup from a wrong answer, which is 1.
              const int master = posix_openpt(O_RDWR | O_NOCTTY);
              if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 2;
              const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
              if (slave < 0) return 3;
              dup2(slave, STDOUT_FILENO);
              return MiscUtils::HasTTY() ? 0 : 1;
            }),
            0);
}

TEST(TextUtils, WriteToUnixDatagram) {
  TempDir dir;
  const std::string path = dir / "alerts.sock";
  DatagramSink sink(path);
  // The explicit length of 12 keeps the NUL and what follows it in the record.
  const std::string record("snort\0alert\n", 12);
  MiscUtils::WriteToUnixDatagram(path, record);
  EXPECT_EQ(sink.Receive(), record);
  // An empty record is still sent, as a datagram of length zero.
  MiscUtils::WriteToUnixDatagram(path, "");
  EXPECT_EQ(sink.Receive(), "");

  EXPECT_EQ(Thrown([&] { MiscUtils::WriteToUnixDatagram(dir / "missing.sock", "x"); }),
            "No such file or directory : sendto()");
  // A name of 110 characters exceeds the 108 bytes of a Linux socket path, and the message names
  // the path rather than sendto().
  EXPECT_EQ(Thrown([&] { MiscUtils::WriteToUnixDatagram(dir / std::string(110, 'n'), "x"); }),
            "File name too long : socket path");
}

TEST(TextUtils, HexDumps) {
  std::string data = "0123456789abcdef";
  // The 17th byte forces a second, nearly empty line, where the two dump functions differ in their
  // padding.
  data += '\x7f';

  testing::internal::CaptureStdout();
  HexDump(data.data(), data.size());
  HexDump(nullptr, 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::string line1 = "00000000   30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66    0123456789abcdef\n";
  std::string pad0;
  for (int i = 0; i < 15; ++i) pad0 += "00 ";
  const std::string line2 = "00000010   7f " + pad0 + "   ................\n";
  // Standard output pads with "00" and dots. The first extra newline ends the dump; the second is
  // all that the empty dump prints.
  EXPECT_EQ(printed, line1 + line2 + "\n" + "\n");

  char out[200];
  HexDumpToString(data.data(), data.size(), out, sizeof out);
  const std::string line2b = "00000010   7f " + std::string(45, ' ') + "   ." + std::string(15, ' ') + "\n";
  // 8 offset + 3 + 48 hex + 3 + 16 text + 1 newline = 79, also for the line padded with blanks.
  EXPECT_EQ(line1.size(), 79u);
  EXPECT_EQ(line2b.size(), 79u);
  EXPECT_EQ(std::string(out), line1 + line2b + "\n");

  // A short buffer gets what fits and a NUL, and nothing past its size.
  char small[60];
  memset(small, '#', sizeof small);
  // Size 50 gives 49 characters and a NUL; the ten bytes behind it serve as a guard.
  HexDumpToString(data.data(), data.size(), small, 50);
  EXPECT_EQ(std::string(small), line1.substr(0, 49));
  EXPECT_EQ(std::string(small + 50, 10), std::string(10, '#'));
  HexDumpToString(nullptr, 0, out, sizeof out);
  EXPECT_STREQ(out, "\n");
}

TEST(TextUtils, SetCoreAffinity) {
  TempDir dir;
  const std::string log = dir / "affinity.log";
  ASSERT_TRUE(SURGELOG.Open(log.c_str()));
  SURGELOG.SetPriorityLevel(VeltLogger::DEBUG);

  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  // The test may itself be confined to some cores, so it takes the first one it is allowed to use.
  unsigned first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  // Core ids start at 0, so the count itself serves as an id that must be refused.
  const unsigned online = static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN));

  bool failed = true;
  cpu_set_t pinned;
  // Left empty, the set fails the count check below if the affinity cannot be read.
  CPU_ZERO(&pinned);
  bool emptyFailed = false;
  // Affinity belongs to a thread, so pinning a temporary one leaves the test's thread free. The
  // join comes before its results are read.
  std::thread([&] {
    // True means failure. One usable id is enough to succeed; the other two are logged and
    // skipped, whereas an empty list fails.
    failed = SetCoreAffinity({first, online, 5000});
    pthread_getaffinity_np(pthread_self(), sizeof pinned, &pinned);
    emptyFailed = SetCoreAffinity({});
  }).join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(CPU_COUNT(&pinned), 1);
  EXPECT_TRUE(CPU_ISSET(first, &pinned));
  EXPECT_TRUE(emptyFailed);

  SURGELOG.Close();
  const std::string text = veltor::test::ReadFile(log);
  EXPECT_NE(text.find("ERROR Ignoring invalid CPU core id specification " + std::to_string(online)), std::string::npos)
      << text;
  EXPECT_NE(text.find("ERROR Ignoring invalid CPU core id specification 5000"), std::string::npos) << text;
}
