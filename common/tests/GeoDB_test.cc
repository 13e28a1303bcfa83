/*
 * Checks CGeoDB through its public calls: prefixes are pushed or loaded from small text files, and
 * lookups are compared with expected answers. Ip and Ip6 turn address text into lookup keys, Full
 * and Full6 gather one lookup into an Answer, and SpaceBlocks and SpaceNames are line parsers
 * handed to the loaders. The geoname lookups give the id of the covering prefix or -1, while the
 * full lookups give names and can fall back to a default. Steps within a test share one database,
 * so counts and answers depend on the pushes before them.
 */
#include "common/GeoDB.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"

namespace {

uint32_t Ip(const char* text) {
  in_addr a;
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return ntohl(a.s_addr);
}

// The bytes stay in network order: "2001:db8::" gives 20 01 0d b8 and twelve zeros.
std::array<unsigned char, 16> Ip6(const char* text) {
  std::array<unsigned char, 16> a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

// (found, first, second) of a lookup, for comparing in one expectation.
struct Answer {
  int found;
  std::string first, second;
  bool operator==(const Answer&) const = default;
};
// GoogleTest prints a failed comparison with this operator and finds it through the namespace of
// Answer, so the two must stay together.
std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << a.found << " '" << a.first << "' '" << a.second << "'";
}

// Key is taken by value so that a string literal decays to const char*, which lets one helper
// serve both numeric and text lookups.
template <typename Key>
Answer Full(const CGeoDB& db, Key key) {
  const char* first = nullptr;
  const char* second = nullptr;
  const int found = db.LookupFull(key, &first, &second);
  // The names are read only when found is non-zero; the pointers may still be null otherwise, and
  // a std::string cannot be built from null.
  return {found, found ? first : "", found ? second : ""};
}

Answer Full6(const CGeoDB& db, const char* text) {
  const char* first = nullptr;
  const char* second = nullptr;
  // The array from Ip6 is a temporary that lives until this statement ends, long enough for the
  // pointer passed in.
  const int found = db.LookupFull6(Ip6(text).data(), &first, &second);
  return {found, found ? first : "", found ? second : ""};
}

// A simple line format for the loader tests: "a.b.c.d/len id name".
CGeoDB::BlockParser4 SpaceBlocks(std::vector<uint64_t>* seen = nullptr) {
  return [seen](uint64_t lineNo, std::string_view line) -> std::optional<CGeoDB::Block4> {
    // Recorded before parsing, so a line that is then refused, such as a header, is noted too. The
    // vector has to outlive the parser.
    if (seen) seen->push_back(lineNo);
    uint32_t addr;
    unsigned len;
    const size_t end = veltor::ptree::ReadPrefix4(line, addr, len);
    if (end == 0) return std::nullopt;
    return CGeoDB::Block4{addr, static_cast<uint8_t>(len), std::stoi(std::string(line.substr(end + 1)))};
  };
}

// Skips the first word, takes the second as the id and the rest of the line as the name: "x 63
// third" gives 63 and "third".
std::optional<CGeoDB::Names> SpaceNames(uint64_t, std::string_view line) {
  const size_t a = line.find(' ');
  // The npos test comes first so that line[0] is not read from an empty line. The '#' test is
  // needed because the header has blanks too, and stoi would throw on its second word.
  if (a == std::string_view::npos || line[0] == '#') return std::nullopt;
  const size_t b = line.find(' ', a + 1);
  return CGeoDB::Names{std::stoi(std::string(line.substr(a + 1, b - a - 1))), std::string(line.substr(b + 1)),
                       "line"};
}

}  // namespace

TEST(GeoDB, PushesDefaultsAndNames) {
  CGeoDB db;
  db.Push(1, Ip("10.0.0.0"), 8, "TEN", "ten");
  db.Push(2, Ip("10.1.0.0"), 16, "TEN-ONE", "ten.one");
  db.Push(2, Ip("10.2.0.0"), 16, "OTHER", "other");  // the names first given for an id stay
  db.Push(3, Ip("10.3.0.0"), 16, "THREE", "three");
  db.Push6(4, Ip6("2001:db8::").data(), 32, "DOC", "doc");
  db.Push(5, Ip("192.0.2.0"), 24, "", "");
  // Count goes up with each accepted push, not with each distinct id: six pushes, five ids.
  EXPECT_EQ(db.Count(), 6u);

  EXPECT_EQ(Full(db, Ip("10.1.2.3")), (Answer{1, "TEN-ONE", "ten.one"}));
  EXPECT_EQ(Full(db, Ip("10.2.2.3")), (Answer{1, "TEN-ONE", "ten.one"}));
  EXPECT_EQ(Full(db, Ip("10.9.2.3")), (Answer{1, "TEN", "ten"}));
  EXPECT_EQ(Full(db, "10.3.0.1"), (Answer{1, "THREE", "three"}));
  EXPECT_EQ(Full6(db, "2001:db8:1::1"), (Answer{1, "DOC", "doc"}));
  EXPECT_EQ(Full(db, Ip("11.0.0.1")), (Answer{0, "", ""}));
  EXPECT_EQ(Full6(db, "2001:db9::1"), (Answer{0, "", ""}));
  EXPECT_EQ(db.LookupGeoname(Ip("10.9.9.9")), 1);
  EXPECT_EQ(db.LookupGeoname("10.1.9.9"), 2);
  EXPECT_EQ(db.LookupGeoname("10.1.9"), -1);
  EXPECT_EQ(db.LookupGeoname6(Ip6("2001:db8::5").data()), 4);
  EXPECT_EQ(db.LookupGeoname6(Ip6("::1").data()), -1);

  // The defaults answer where nothing covers the address; the trees themselves do not hold them.
  db.Push(7, 0, 0, "ANY", "anywhere");
  db.Push6(8, Ip6("::").data(), 0, "ANY6", "anywhere6");
  EXPECT_EQ(db.Count(), 8u);
  EXPECT_EQ(Full(db, Ip("11.0.0.1")), (Answer{1, "ANY", "anywhere"}));
  EXPECT_EQ(Full(db, Ip("10.9.2.3")), (Answer{1, "TEN", "ten"}));
  EXPECT_EQ(db.LookupGeoname(Ip("11.0.0.1")), -1);
  EXPECT_EQ(Full6(db, "ff02::1"), (Answer{1, "ANY6", "anywhere6"}));
  EXPECT_EQ(db.LookupGeoname6(Ip6("ff02::1").data()), -1);
  // A text that is not an address finds nothing, not even the default.
  for (const char* text : {"", "not an address", "10.1.2", "10.1.2.256", "10.1.2.3/8"})
    EXPECT_EQ(Full(db, text), (Answer{0, "", ""})) << text;
  // The cast selects the text lookup; a bare nullptr would make Key std::nullptr_t.
  EXPECT_EQ(Full(db, static_cast<const char*>(nullptr)), (Answer{0, "", ""}));

  // A length-0 prefix with a non-zero address is the IPv4 tree's own value, found by the tree itself.
  db.Push(9, Ip("1.2.3.4"), 0, "ROOT", "root");
  // The same lookup gave -1 while the default was the one IPv4 entry of length 0, so the two are
  // held apart.
  EXPECT_EQ(db.LookupGeoname(Ip("11.0.0.1")), 9);

  db.collapse_leaves();
  EXPECT_EQ(Full(db, Ip("10.1.2.3")), (Answer{1, "TEN-ONE", "ten.one"}));
  EXPECT_EQ(Full6(db, "2001:db8:1::1"), (Answer{1, "DOC", "doc"}));
  // Pushing after a collapse keeps every answer right.
  db.Push(10, Ip("10.1.2.0"), 24, "DEEP", "deep");
  EXPECT_EQ(Full(db, Ip("10.1.2.3")), (Answer{1, "DEEP", "deep"}));
  EXPECT_EQ(Full(db, Ip("10.1.3.3")), (Answer{1, "TEN-ONE", "ten.one"}));
}

TEST(GeoDB, PrefixWithoutNamesIsFoundButNotNamed) {
  CGeoDB db;
  db.Push(7, 0, 0, "ANY", "anywhere");
  db.Push(3, Ip("10.0.0.0"), 8, "TEN", "ten");
  veltor::test::TempDir dir;
  veltor::test::WriteFile(dir / "blocks.txt", "172.16.0.0/12 44\n");
  // The block parser supplies id 44 and the names parser supplies nothing. The default stands in
  // for addresses without a prefix, not for prefixes without names.
  db.LoadBlocks(dir / "blocks.txt", SpaceBlocks(), [](uint64_t, std::string_view) { return std::nullopt; });
  EXPECT_EQ(db.LookupGeoname(Ip("172.16.1.1")), 44);
  EXPECT_EQ(Full(db, Ip("172.16.1.1")), (Answer{0, "", ""}));  // not even the default's names
}

TEST(GeoDB, PushRefusesLengthsBeyondTheAddress) {
  CGeoDB db;
  // 33 and 129 are one past the bits of an IPv4 and an IPv6 address. A refused push must leave no
  // trace, which the count and the lookup below check.
  EXPECT_THROW(db.Push(1, Ip("10.0.0.0"), 33, "a", "b"), std::domain_error);
  EXPECT_THROW(db.Push(1, Ip("10.0.0.0"), -1, "a", "b"), std::domain_error);
  EXPECT_THROW(db.Push6(1, Ip6("2001:db8::").data(), 129, "a", "b"), std::domain_error);
  EXPECT_EQ(db.Count(), 0u);
  EXPECT_EQ(Full(db, Ip("10.0.0.1")), (Answer{0, "", ""}));
}

TEST(GeoDB, LoadsBlocksAndNamesLineByLine) {
  veltor::test::TempDir dir;
  // A header, ten IPv4 blocks (one of them the default) and a line with a carriage return.
  std::string v4 = "# network id name\n";
  for (int i = 1; i <= 9; ++i) v4 += "10." + std::to_string(i) + ".0.0/16 " + std::to_string(i) + " net" + std::to_string(i) + "\n";
  v4 += "0.0.0.0/0 99 everywhere\r\n";
  v4 += "10.1.0.0/16 1 renamed\n";  // same id again: the first names stay (and the block counts again)
  veltor::test::WriteFile(dir / "v4.txt", v4);

  std::vector<uint64_t> seen;
  std::vector<std::string> lines;
  CGeoDB db;
  db.LoadBlocks(dir / "v4.txt", SpaceBlocks(&seen), [&](uint64_t lineNo, std::string_view line) {
    lines.emplace_back(line);
    return SpaceNames(lineNo, line);
  });
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(lines[10], "0.0.0.0/0 99 everywhere\r");  // split at line feeds only
  EXPECT_EQ(db.Count(), 11u);
  EXPECT_EQ(Full(db, Ip("10.1.2.3")), (Answer{1, "net1", "line"}));
  EXPECT_EQ(Full(db, Ip("10.9.2.3")), (Answer{1, "net9", "line"}));
  EXPECT_EQ(Full(db, Ip("11.0.0.1")), (Answer{1, "everywhere\r", "line"}));

  // Five IPv6 blocks into the same database; the names of a names-only file.
  veltor::test::WriteFile(dir / "v6.txt", "2001:db8:1::/48 61\n2001:db8:2::/48 62\n2001:db8:3::/48 63\n"
                                          "2001:db8:4::/48 64\n2001:db8:5::/48 65\n");
  db.LoadBlocks6(
      dir / "v6.txt",
      [](uint64_t, std::string_view line) -> std::optional<CGeoDB::Block6> {
        const size_t space = line.find(' ');
        CGeoDB::Block6 block{};
        // inet_pton needs a terminated string, which a string_view does not promise, so the
        // address is copied out.
        const std::string addr(line.substr(0, line.find('/')));
        if (inet_pton(AF_INET6, addr.c_str(), block.addr.data()) != 1) return std::nullopt;
        block.len = 48;
        block.id = std::stoi(std::string(line.substr(space + 1)));
        return block;
      },
      [](uint64_t, std::string_view) { return std::nullopt; });
  EXPECT_EQ(db.Count(), 16u);
  EXPECT_EQ(db.LookupGeoname6(Ip6("2001:db8:3::9").data()), 63);
  EXPECT_EQ(Full6(db, "2001:db8:3::9"), (Answer{0, "", ""}));
  veltor::test::WriteFile(dir / "names.txt", "x 63 third\nx 61 first\n");
  db.LoadNames(dir / "names.txt", SpaceBlocks(&seen), SpaceNames);
  EXPECT_EQ(seen.size(), 12u);  // the block parser is not called for a names file
  EXPECT_EQ(db.Count(), 16u);
  // Block and names meet through the id, so naming 63 now is enough for the block loaded earlier.
  EXPECT_EQ(Full6(db, "2001:db8:3::9"), (Answer{1, "third", "line"}));
}

TEST(GeoDB, UnreadableFilesAndFailingParsers) {
  veltor::test::TempDir dir;
  CGeoDB db;
  db.Push(1, Ip("10.0.0.0"), 8, "TEN", "ten");
  try {
    db.LoadBlocks(dir / "missing.csv", SpaceBlocks(), SpaceNames);
    FAIL() << "no error for a missing file";
  } catch (const std::domain_error& e) {
    EXPECT_STREQ(e.what(), std::strerror(ENOENT));
  }
  // Null parsers will do because the load fails before a line is handed to one.
  EXPECT_THROW(db.LoadBlocks6(dir / "missing.csv", nullptr, nullptr), std::domain_error);
  EXPECT_THROW(db.LoadNames(dir.path(), SpaceBlocks(), SpaceNames), std::domain_error);  // a directory cannot be read
  EXPECT_EQ(db.Count(), 1u);

  // A parser that throws ends the load at its line; earlier lines stay.
  veltor::test::WriteFile(dir / "blocks.txt", "10.1.0.0/16 2 a\n10.2.0.0/16 oops b\n10.3.0.0/16 4 c\n");
  // The id "oops" makes stoi throw inside the block parser, and the exception reaches the caller
  // with its type unchanged.
  EXPECT_THROW(db.LoadBlocks(dir / "blocks.txt", SpaceBlocks(), SpaceNames), std::invalid_argument);
  EXPECT_EQ(db.Count(), 2u);
  EXPECT_EQ(Full(db, Ip("10.1.0.1")), (Answer{1, "a", "line"}));
  EXPECT_EQ(db.LookupGeoname(Ip("10.3.0.1")), 1);
}

TEST(GeoDB, DebugPrintDumpsBothTrees) {
  CGeoDB db;
  testing::internal::CaptureStdout();
  db.DebugPrint();
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nEMPTY LEAF NODE\n size=" + std::to_string(sizeof(ptreearray_node_4_t)) +
                "\nEMPTY LEAF NODE v6\n size=" + std::to_string(sizeof(ptreearray_node_5_t)) + "\n");
}
