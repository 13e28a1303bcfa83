/*
 * Loads home networks from small SQLite databases and asks whether addresses, raw bytes and
 * hexadecimal keys lie inside them. From 12 prefixes on, IPv4 and IPv6 together, lookups go
 * through a prefix tree, and below that through a scan, so several tests run the same questions on
 * both sides of that number. Others cover malformed rows, which make the load return false but
 * leave the table able to answer. The last test compares both lookups with a bit-by-bit check on
 * random tables.
 */
#include "engine/metering/HomeNetworks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/sqlite3x.h"
#include "common/tests/support/TestSupport.h"

namespace {

// One table row as text. For IPv6 the mask column carries the length after a slash, with or
// without the address in front.
struct Row {
  std::string af, prefix, mask;
};

class HomeNets : public ::testing::Test {
 protected:
  // A configuration database holding only the home-network table with the rows.
  std::string Database(const std::vector<Row>& rows) {
    // The serial number gives each database its own file, so one test can load several.
    const std::string path = dir / ("config" + std::to_string(++serial) + ".sqdb");
    sqlite3x::sqlite3_connection db(path);
    db.executenonquery("CREATE TABLE VELTOR_HOME_NETWORKS (id INTEGER PRIMARY KEY, Af VARCHAR, Prefix VARCHAR, "
                       "Mask VARCHAR, RowStatus VARCHAR)");
    for (const Row& r : rows) {
      // Rows are marked 'Inactive' and still load, so the status does not filter them. Binding the
      // values stores malformed texts exactly as given.
      sqlite3x::sqlite3_command insert(db, "INSERT INTO VELTOR_HOME_NETWORKS (Af, Prefix, Mask, RowStatus) "
                                           "VALUES (?, ?, ?, 'Inactive')");
      insert.bind(1, r.af);
      insert.bind(2, r.prefix);
      insert.bind(3, r.mask);
      insert.executenonquery();
    }
    return path;
  }

  // Returns host byte order, as IsHomeIPv4 takes it. The result of inet_pton is not checked, so
  // the text must be a valid address.
  static uint32_t V4(const char* text) {
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
  }
  static std::vector<uint8_t> V6(const char* text) {
    std::vector<uint8_t> a(16);
    inet_pton(AF_INET6, text, a.data());
    return a;
  }

  // n IPv4 rows 172.16.i.0/24 after the given rows.
  static std::vector<Row> Filler(std::vector<Row> rows, int n) {
    // The counter becomes the third octet, so n must not exceed 256.
    for (int i = 0; i < n; ++i) rows.push_back({"IPv4", "172.16." + std::to_string(i) + ".0", "255.255.255.0"});
    return rows;
  }

  veltor::test::TempDir dir;
  veltor::test::LogCapture log{dir / "log"};
  int serial = 0;
};

}  // namespace

TEST_F(HomeNets, ModeByPrefixCountAndLookupsInBoth) {
  // With the two rows below, 9 fillers make 11 prefixes and a scan, while 10 make 12 and a tree.
  for (int filler : {9, 10}) {
    SCOPED_TRACE(filler);
    const auto rows = Filler({{"IPv4", "10.0.0.0", "255.0.0.0"}, {"IPv6", "2001:db8::", "2001:db8::/48"}}, filler);
    CHomeNetworks home;
    ASSERT_TRUE(home.Load(Database(rows)));
    const bool tree = rows.size() >= 12;
    EXPECT_EQ(home.UsesTrie(), tree);
    EXPECT_TRUE(log.Has("HOME NET: " + std::to_string(rows.size()) + " prefixes (v4=" + std::to_string(rows.size() - 1) +
                        " v6=1) mode=" + (tree ? "ftrie" : "linear")));
    EXPECT_TRUE(home.IsHomeIPv4(V4("10.255.255.255")));
    EXPECT_FALSE(home.IsHomeIPv4(V4("11.0.0.0")));
    EXPECT_TRUE(home.IsHomeIPv4(V4("172.16.3.77")));
    EXPECT_FALSE(home.IsHomeIPv4(V4("172.16.200.1")));
    const uint8_t bytes[4] = {10, 1, 2, 3};
    EXPECT_TRUE(home.IsHomeIPv4Bytes(bytes));
    // A /48 fixes the first three groups: the fourth may be anything, but a third group of 1
    // instead of 0 is outside.
    EXPECT_TRUE(home.IsHomeIPv6(V6("2001:db8:0:ffff::1").data()));
    EXPECT_FALSE(home.IsHomeIPv6(V6("2001:db8:1::1").data()));
    // Keys write the octets in hexadecimal, in either case: 0A.01.01.01 is 10.1.1.1.
    EXPECT_TRUE(home.IsHomeKey("0A.01.01.01"));
    EXPECT_TRUE(home.IsHomeKey("0a.ff.ff.ff"));
    EXPECT_FALSE(home.IsHomeKey("0B.00.00.00"));
    // The count covers IPv4 only, hence one less than the rows. Valid indexes end just before it,
    // as the false answer for the count itself shows.
    EXPECT_EQ(home.GetPrefixCount(), rows.size() - 1);
    uint8_t a[4], m[4];
    ASSERT_TRUE(home.GetPrefix(0, a, m));
    EXPECT_EQ(a[0], 10);
    EXPECT_EQ(m[1], 0);
    EXPECT_FALSE(home.GetPrefix(home.GetPrefixCount(), a, m));
    uint8_t a6[16];
    int len = 0;
    ASSERT_TRUE(home.GetPrefix6(0, a6, &len));
    EXPECT_EQ(len, 48);
  }
}

TEST_F(HomeNets, KeysOfEveryShape) {
  CHomeNetworks home;
  ASSERT_TRUE(home.Load(Database({{"IPv4", "192.168.1.0", "255.255.255.0"}})));
  EXPECT_TRUE(home.IsHomeKey("C0.A8.01.01"));
  EXPECT_TRUE(home.IsHomeKey("c0.a8.01.01"));
  EXPECT_TRUE(home.IsHomeKey("C0.A8.01.01:p-0050"));  // only the address part is read
  // Keys that are too short, have a one-digit octet or hold a character that is not hexadecimal
  // are answered as not home.
  for (const char* bad : {"", "C0.A8.01", "C0.A8.01.0", "C0.A8.0G.01", "zz.a8.01.01"}) EXPECT_FALSE(home.IsHomeKey(bad)) << bad;
  EXPECT_FALSE(home.IsHomeKey(nullptr));
  // A key cut short inside a larger buffer is not read past its end.
  const std::string shortKey = "C0.A8";
  EXPECT_FALSE(home.IsHomeKey(shortKey.c_str()));
}

TEST_F(HomeNets, NonContiguousMaskMatchesByteByByteButBreaksTheTree) {
  const Row odd{"IPv4", "10.0.20.0", "255.0.255.0"};
  CHomeNetworks linear;
  ASSERT_TRUE(linear.Load(Database({odd})));
  EXPECT_TRUE(linear.IsHomeIPv4(V4("10.99.20.5")));
  EXPECT_FALSE(linear.IsHomeIPv4(V4("10.99.21.5")));

  // In tree mode the load fails, and the table falls back to scanning what it read.
  CHomeNetworks fallback;
  // The odd row and 11 fillers reach the 12 prefixes at which the tree is tried. A false result
  // therefore does not mean an empty table.
  EXPECT_FALSE(fallback.Load(Database(Filler({odd}, 11))));
  EXPECT_TRUE(log.Has("Invalid IPv4 home net mask for ftrie"));
  EXPECT_TRUE(log.Has("[HOMENET] prefix tree not built; 12 prefixes are scanned in table order"));
  EXPECT_FALSE(fallback.UsesTrie());
  EXPECT_TRUE(fallback.IsHomeIPv4(V4("10.99.20.5")));
  EXPECT_TRUE(fallback.IsHomeIPv4(V4("172.16.10.1")));
  EXPECT_FALSE(fallback.IsHomeIPv4(V4("10.99.21.5")));
}

// No home networks is a normal configuration: the load answers false, and the line comes once a process at
// most (every plug-in context loads them), never as an error.
TEST_F(HomeNets, NoPrefixesIsToldOnceAndNotAsAnError) {
  for (int i = 0; i < 3; ++i) {
    CHomeNetworks home;
    EXPECT_FALSE(home.Load(Database({})));
  }
  const std::string text = log.text();
  const std::string message = "Sess Tracker (HOME NETS): no prefixes configured";
  const size_t first = text.find(message);
  // The message may be absent from this log, because an earlier load in the same process may
  // already have written it.
  if (first != std::string::npos) {
    EXPECT_EQ(text.find(message, first + 1), std::string::npos) << text;
  }
  for (size_t at = text.find(message); at != std::string::npos; at = text.find(message, at + 1)) {
    // Finds the start of the line holding the message, so only the text before it on that line is
    // searched for the error level.
    const size_t line = text.rfind('\n', at);
    EXPECT_EQ(text.substr(line == std::string::npos ? 0 : line, at - line).find("ERROR"), std::string::npos);
  }
}

TEST_F(HomeNets, RowsThatFailTheLoad) {
  struct Case {
    std::vector<Row> rows;
    std::string message;
  };
  // The cases sit just past the limits: an octet of 256, a length of 129 where IPv6 ends at 128,
  // and a 20-digit number that overflows 64 bits and must be refused rather than wrap to a valid
  // length.
  for (const Case& c : std::vector<Case>{
           {{{"IPv4", "10.0.0", "255.0.0.0"}}, "Invalid IPv4 home net: 10.0.0 / 255.0.0.0"},
           {{{"IPv4", "10.0.0.0", "255.0.0.256"}}, "Invalid IPv4 home net: 10.0.0.0 / 255.0.0.256"},
           {{{"IPv6", "2001:db8::", "/129"}}, "Invalid IPv6 home net prefix length: /129"},
           {{{"IPv6", "2001:db8::", "48"}}, "Invalid IPv6 home net prefix length: 48"},
           {{{"IPv6", "2001:db8::", "/99999999999999999999"}}, "Invalid IPv6 home net prefix length: /9999"},
           {{{"IPv6", "2001:zz8::", "/32"}}, "Invalid IPv6 home net prefix: 2001:zz8::"},
       }) {
    SCOPED_TRACE(c.message);
    CHomeNetworks home;
    EXPECT_FALSE(home.Load(Database(c.rows)));
    EXPECT_TRUE(log.Has(c.message));
    EXPECT_FALSE(home.IsHomeIPv4(V4("10.1.1.1")));
  }
  // Rows read before a bad one stay, and answer.
  CHomeNetworks partial;
  EXPECT_FALSE(partial.Load(Database({{"IPv4", "10.0.0.0", "255.0.0.0"}, {"IPv6", "::", "/200"}})));
  EXPECT_TRUE(partial.IsHomeIPv4(V4("10.1.1.1")));

  CHomeNetworks missing;
  EXPECT_FALSE(missing.Load(dir / "absent.sqdb"));
  EXPECT_TRUE(log.Has("SQL Error initing HOME NET IPv4: "));
  // A table that was never loaded answers no to everything asked here.
  CHomeNetworks empty;
  EXPECT_FALSE(empty.IsHomeIPv4(V4("10.1.1.1")));
  EXPECT_FALSE(empty.IsHomeKey("0A.01.01.01"));
}

TEST_F(HomeNets, ZeroLengthPrefixesCoverEverythingInBothModes) {
  // One prefix is scanned; with 11 fillers the 12 use the tree.
  for (int filler : {0, 11}) {
    SCOPED_TRACE(filler);
    CHomeNetworks v4;
    // The prefix has bits set outside its zero mask, and they must not take part in the
    // comparison.
    ASSERT_TRUE(v4.Load(Database(Filler({{"IPv4", "10.0.0.0", "0.0.0.0"}}, filler))));
    EXPECT_TRUE(v4.IsHomeIPv4(V4("203.0.113.9")));
    CHomeNetworks v6;
    ASSERT_TRUE(v6.Load(Database(Filler({{"IPv6", "2001:db8::", "/0"}}, filler))));
    EXPECT_TRUE(v6.IsHomeIPv6(V6("fe80::1").data()));
  }
}

TEST(HomeNetMasks, PrefixLengths) {
  struct Case {
    uint8_t mask[4];
    int length;
  };
  for (const Case& c : std::vector<Case>{{{0, 0, 0, 0}, 0},
                                         {{255, 255, 255, 255}, 32},
                                         {{255, 0, 0, 0}, 8},
                                         {{255, 255, 240, 0}, 20},
                                         {{128, 0, 0, 0}, 1},
                                         {{255, 0, 255, 0}, -1},
                                         {{0, 0, 0, 1}, -1},
                                         {{127, 255, 255, 255}, -1}})
    EXPECT_EQ(CHomeNetworks::MaskToPrefixLen(c.mask), c.length);
}

// Tree and scan agree with a brute-force prefix test on random tables and addresses.
TEST_F(HomeNets, TreeAndScanAgreeWithBruteForce) {
  // The fixed seed repeats the same tables and addresses on each run.
  std::mt19937 rng(4242);
  for (int round = 0; round < 10; ++round) {
    std::vector<Row> rows;
    std::vector<std::pair<uint32_t, int>> v4;
    std::vector<std::pair<std::vector<uint8_t>, int>> v6;
    // Sizes from 5 to 34 fall on both sides of the 12 prefixes that switch to the tree.
    const int n = 5 + static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      if (rng() % 3 != 0) {
        const int len = static_cast<int>(rng() % 33);
        // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. A length
        // of 20 gives 0xFFFFF000.
        const uint32_t mask = len == 0 ? 0 : 0xFFFFFFFFu << (32 - len);
        const uint32_t addr = static_cast<uint32_t>(rng()) & 0xC0FFFFFFu & mask;  // keep some overlap
        in_addr a{htonl(addr)}, m{htonl(mask)};
        char at[32], mt[32];
        inet_ntop(AF_INET, &a, at, sizeof at);
        inet_ntop(AF_INET, &m, mt, sizeof mt);
        rows.push_back({"IPv4", at, mt});
        v4.emplace_back(addr, len);
      } else {
        std::vector<uint8_t> addr(16);
        for (auto& b : addr) b = static_cast<uint8_t>(rng());
        addr[0] = 0x20;
        const int len = 4 + static_cast<int>(rng() % 60);
        // Clears the bits after the prefix, counted from the top of each byte: with a length of
        // 12, byte 1 keeps its upper four bits and the later bytes become 0.
        for (int bit = len; bit < 128; ++bit) addr[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
        char text[64];
        inet_ntop(AF_INET6, addr.data(), text, sizeof text);
        rows.push_back({"IPv6", text, std::string(text) + "/" + std::to_string(len)});
        v6.emplace_back(addr, len);
      }
    }
    CHomeNetworks home;
    ASSERT_TRUE(home.Load(Database(rows)));
    EXPECT_EQ(home.UsesTrie(), rows.size() >= 12);
    for (int probe = 0; probe < 2000; ++probe) {
      uint32_t addr = static_cast<uint32_t>(rng()) & 0xC0FFFFFFu;
      // Half the probes start from a stored network and vary the last octet, because purely random
      // addresses would seldom land in a long prefix.
      if (!v4.empty() && probe % 2 == 0) addr = v4[rng() % v4.size()].first | (static_cast<uint32_t>(rng()) & 0xFF);
      bool expected = false;
      for (auto [p, len] : v4)
        if (len == 0 || (addr >> (32 - len)) == (p >> (32 - len))) expected = true;
      ASSERT_EQ(home.IsHomeIPv4(addr), expected) << std::hex << addr;
    }
    for (int probe = 0; probe < 500 && !v6.empty(); ++probe) {
      std::vector<uint8_t> addr = v6[rng() % v6.size()].first;
      // Flips one of the 128 bits: within the prefix length the address leaves that network,
      // beyond it the address stays inside, though another prefix may still cover it.
      addr[rng() % 16] ^= static_cast<uint8_t>(1u << (rng() % 8));
      bool expected = false;
      for (const auto& [p, len] : v6) {
        bool match = true;
        for (int bit = 0; bit < len && match; ++bit) {
          const uint8_t m = static_cast<uint8_t>(0x80 >> (bit % 8));
          match = (addr[bit / 8] & m) == (p[bit / 8] & m);
        }
        expected = expected || match;
      }
      ASSERT_EQ(home.IsHomeIPv6(addr.data()), expected);
    }
  }
}
