/*
 * Loads address tables of several kinds through the GeoIP_ functions and checks what lookups
 * answer. The file name decides how a file is read: country, city and AS tables in CSV, prefix
 * lists, announce logs, route dumps and SQLite route databases. Tests open a fixture or a file
 * written to a temporary directory, check the number of loaded prefixes, then compare lookups as
 * Answer values. Several also read the shared log, which is opened before the load and closed
 * before its text is examined. Failures come in two shapes that callers must tell apart: a null
 * result or a std::domain_error.
 */
#include "common/GeoAPI.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/GeoDB.h"
#include "common/VeltLogger.h"
#include "common/tests/support/TestSupport.h"

namespace {

const std::string kData = std::string(VELTOR_TEST_DATA) + "/geolite2/";

// Holds copies of the texts, so an answer does not depend on memory behind the handle. Comparing
// whole answers checks the found flag and both names at once.
struct Answer {
  int found;
  std::string first, second;
  bool operator==(const Answer&) const = default;
};
// Google Test uses this to print a mismatch in words; it sits in the same namespace as Answer so
// that argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << a.found << " '" << a.first << "' '" << a.second << "'";
}
const Answer kNotFound{0, "", ""};

// One lookup by any notation: a dotted IPv4 text, an IPv6 text (contains ':'), through the text functions.
Answer Lookup(void* handle, const std::string& address) {
  const char* first = nullptr;
  const char* second = nullptr;
  const int found = address.find(':') != std::string::npos
                        ? GeoIP_by_ip6_str(handle, address.c_str(), &first, &second)
                        : GeoIP_by_ipaddr(handle, address.c_str(), &first, &second);
  // The pointers are still null if nothing was found and nothing was written to them, and a
  // std::string must not be built from null, so a miss returns before they are read.
  if (!found) return kNotFound;
  return {found, first, second};
}

using Expected = std::vector<std::pair<std::string, Answer>>;

// Uses EXPECT, so one wrong address does not hide the others; the table name and address are added
// to the message.
void ExpectAnswers(void* handle, const Expected& expected, const std::string& what) {
  for (const auto& [address, answer] : expected) EXPECT_EQ(Lookup(handle, address), answer) << what << " " << address;
}

// The handle is a void pointer, which plain delete cannot destroy, so it goes back through
// GeoIP_delete. unique_ptr skips the deleter for null, so the result of a failed open can be
// wrapped as well.
struct HandleDeleter {
  void operator()(void* handle) const { GeoIP_delete(handle); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

// May hold null or let an exception through, so tests check the handle before they use it.
Handle Open(const std::string& path) { return Handle(GeoIP_open(path.c_str(), 0)); }

// An ASSERT inside a helper leaves only the helper: after a failed statement the calling test is
// marked as failed but carries on.
void Sql(sqlite3* db, const char* sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
}

}  // namespace

// Every answer below is the fixture row's: country code and name, or continent code and name for a block
// mapped to a continent; names in double quotes keep their commas and doubled quotes.
TEST(GeoAPI, CountryTables) {
  const Expected v4 = {
      {"1.0.0.5", {1, "AU", "Australia"}},
      {"1.0.1.200", {1, "CN", "China"}},
      {"1.0.2.1", kNotFound},  // empty geoname id: the block is skipped
      {"1.11.3.4", {1, "KR", "Korea, Republic of"}},
      {"2.17.0.1", {1, "EU", "Europe"}},
      {"5.145.149.9", {1, "AS", "Asia"}},
      {"41.202.1.1", {1, "CI", "Côte d'Ivoire"}},
      {"46.35.1.1", {1, "AX", "Åland Islands"}},
      {"62.5.5.5", {1, "DE", "Germany"}},
      {"62.1.2.3", {1, "ZZ", "The \"Quoted\" Land"}},
      {"192.0.2.1", kNotFound},  // a geoname id without a location row
      {"9.9.9.9", kNotFound},
  };
  const Expected v6 = {
      {"2001:200::1", kNotFound},  // empty geoname id: id 0, which has no names
      {"2001:218::1", {1, "JP", "Japan"}},
      {"2001:227::1", {1, "KR", "Korea, Republic of"}},
      {"2a02:2e0::1", {1, "DE", "Germany"}},
      {"2600:1::1", {1, "US", "United States"}},
      {"2001:4860::1", kNotFound},
  };
  Handle h4 = Open(kData + "GeoLite2-Country-Blocks-IPv4.csv");
  ASSERT_TRUE(h4);
  // The size counts loaded blocks, whether or not a lookup gets names from them: the answers above
  // with names need nine different blocks, one fewer than the 10 loaded.
  EXPECT_EQ(GeoIP_size(h4.get()), 10);
  ExpectAnswers(h4.get(), v4, "country v4");

  Handle h6 = Open(kData + "GeoLite2-Country-Blocks-IPv6.csv");
  ASSERT_TRUE(h6);
  // Here too one loaded block has no names: four answers carry names and the size is 5.
  EXPECT_EQ(GeoIP_size(h6.get()), 5);
  ExpectAnswers(h6.get(), v6, "country v6");
  unsigned char addr[16];
  inet_pton(AF_INET6, "2001:200::1", addr);
  // Goes to the class behind the handle because GeoIP_ lookups report only a miss, while the id
  // itself is wanted here. The address is passed as 16 bytes in network order.
  EXPECT_EQ(static_cast<CGeoDB*>(h6.get())->LookupGeoname6(addr), 0);

  // Both families into one handle.
  ASSERT_EQ(GeoIP_load(h4.get(), (kData + "GeoLite2-Country-Blocks-IPv6.csv").c_str(), 0), h4.get());
  // 10 IPv4 and 5 IPv6 blocks. Loading adds to the handle and replaces nothing, which is why both
  // answer lists are run again.
  EXPECT_EQ(GeoIP_size(h4.get()), 15);
  ExpectAnswers(h4.get(), v4, "country both");
  ExpectAnswers(h4.get(), v6, "country both");
}

TEST(GeoAPI, CityTables) {
  veltor::test::TempDir dir;
  // The locations file is the one named like the blocks file, in the same directory.
  for (const char* name : {"GeoLite2-City-Blocks-IPv4.csv", "GeoLite2-City-Locations-en.csv"})
    std::filesystem::copy_file(kData + name, dir / (std::string("incoming_4_") + name));
  // The kind is recognised inside the longer name, and the prefix incoming_4_ has to carry over to
  // the name of the locations file for the names below to be found.
  Handle h4 = Open(dir / "incoming_4_GeoLite2-City-Blocks-IPv4.csv");
  ASSERT_TRUE(h4);
  EXPECT_EQ(GeoIP_size(h4.get()), 8);
  // City answers give the geoname id as text, then country, subdivision and city joined by
  // slashes. Missing pieces leave the slashes in place, as in EU//, so the three fields can still
  // be told apart.
  ExpectAnswers(h4.get(),
                {
                    {"8.8.8.8", {1, "5375480", "US/CA/Mountain View"}},
                    {"8.8.4.4", {1, "4140963", "US/DC/Washington, D.C."}},
                    {"31.7.57.1", {1, "2657896", "CH/ZH/Zürich"}},
                    {"177.9.1.1", {1, "3448439", "BR/SP/São Paulo"}},
                    {"1.0.16.1", {1, "1850147", "JP/13/東京"}},
                    {"5.2.3.4", {1, "6255148", "EU//"}},
                    {"2.16.1.1", {1, "2643743", "GB/ENG/London"}},
                    {"5.3.1.1", {1, "9999002", "IE/L/Baile \"Átha\" Cliath"}},
                    {"8.8.9.1", kNotFound},
                },
                "city v4");

  Handle h6 = Open(kData + "GeoLite2-City-Blocks-IPv6.csv");
  ASSERT_TRUE(h6);
  EXPECT_EQ(GeoIP_size(h6.get()), 3);
  ExpectAnswers(h6.get(),
                {
                    {"2001:4860::1", {1, "5375480", "US/CA/Mountain View"}},
                    {"2001:4860:4860::8888", {1, "4140963", "US/DC/Washington, D.C."}},
                    {"2a02:16b:1::1", {1, "2657896", "CH/ZH/Zürich"}},
                    {"2a02:16c::1", kNotFound},
                },
                "city v6");
}

TEST(GeoAPI, AsnTables) {
  Handle h4 = Open(kData + "GeoLite2-ASN-Blocks-IPv4.csv");
  ASSERT_TRUE(h4);
  EXPECT_EQ(GeoIP_size(h4.get()), 7);
  // AS answers give the number as text and then the organisation. The name belongs to the AS and
  // not to the row, so two blocks of one AS share it.
  ExpectAnswers(h4.get(),
                {
                    {"1.0.0.1", {1, "13335", "Cloudflare, Inc."}},
                    {"8.8.4.4", {1, "15169", "Google LLC"}},
                    {"8.8.8.8", {1, "15169", "Google LLC"}},  // the first row of an AS names it
                    {"5.188.11.1", {1, "49505", "LLC \"Selectel\""}},
                    {"31.13.64.1", {1, "32934", "Facebook, Inc."}},
                    {"77.88.1.1", {1, "13238", "YANDEX LLC"}},
                    {"185.1.2.3", {1, "64500", "Ümlaut Netzwerke GmbH"}},
                    {"203.0.113.1", kNotFound},  // no AS number
                },
                "asn v4");

  Handle h6 = Open(kData + "GeoLite2-ASN-Blocks-IPv6.csv");
  ASSERT_TRUE(h6);
  EXPECT_EQ(GeoIP_size(h6.get()), 4);
  ExpectAnswers(h6.get(),
                {
                    {"2001:4860::1", {1, "15169", "Google LLC"}},
                    {"2606:4700::1", {1, "13335", "Cloudflare, Inc."}},
                    {"2a02:6b8::1", {1, "13238", "YANDEX LLC"}},
                    {"2a00:1450::1", {1, "15169", "Google LLC"}},
                    {"2001:db8::1", kNotFound},  // a length beyond 128 is no prefix
                },
                "asn v6");
}

// Rows whose AS number is empty or not a number are skipped in both families, so that they neither load as
// AS 0 nor mask the prefix that covers them.
TEST(GeoAPI, AsnRowsWithoutANumberAreSkipped) {
  veltor::test::TempDir dir;
  // The bad rows are narrower than the good /8 and lie inside it. The longest matching prefix
  // wins, so a bad row that was loaded would answer in place of the /8.
  veltor::test::WriteFile(dir / "GeoLite2-ASN-Blocks-IPv4.csv",
                          "network,autonomous_system_number,autonomous_system_organization\n"
                          "10.0.0.0/8,64500,Cover Net\n"
                          "10.1.0.0/16,,Empty\n"
                          "10.2.0.0/16,n/a,Words\n"
                          "10.3.0.0/16,12abc,Trailing\n");
  veltor::test::WriteFile(dir / "GeoLite2-ASN-Blocks-IPv6.csv",
                          "network,autonomous_system_number,autonomous_system_organization\n"
                          "2001:db8::/32,64501,Cover Net 6\n"
                          "2001:db8:1::/48,,Empty\n"
                          "2001:db8:2::/48,n/a,Words\n"
                          "2001:db8:3::/48,12abc,Trailing\n");
  Handle h4 = Open(dir / "GeoLite2-ASN-Blocks-IPv4.csv");
  Handle h6 = Open(dir / "GeoLite2-ASN-Blocks-IPv6.csv");
  ASSERT_TRUE(h4 && h6);
  // One prefix for each family: the row with digits followed by letters is left out as well, so
  // 12abc does not load as AS 12.
  EXPECT_EQ(GeoIP_size(h4.get()), 1);
  EXPECT_EQ(GeoIP_size(h6.get()), 1);
  for (const char* a : {"10.1.0.1", "10.2.0.1", "10.3.0.1"})
    EXPECT_EQ(Lookup(h4.get(), a), (Answer{1, "64500", "Cover Net"})) << a;
  for (const char* a : {"2001:db8:1::1", "2001:db8:2::1", "2001:db8:3::1"})
    EXPECT_EQ(Lookup(h6.get(), a), (Answer{1, "64501", "Cover Net 6"})) << a;
}

TEST(GeoAPI, CsvFieldsReadAsCsv) {
  veltor::test::TempDir dir;
  const std::string longName(300, 'x');
  std::string accented;
  // The two-byte characters place the limit of 255 bytes in the middle of one: 127 characters end
  // at byte 254, and the 128th would need bytes 255 and 256.
  for (int i = 0; i < 130; ++i) accented += "é";  // 260 bytes of two-byte characters
  // The rows mix both kinds of line end. The unterminated quote in the 10.4 row must stop at its
  // own line end, or it would swallow the 10.5 row after it.
  veltor::test::WriteFile(dir / "GeoLite2-ASN-Blocks-IPv4.csv",
                          "network,autonomous_system_number,autonomous_system_organization\r\n"
                          "10.1.0.0/16,1,\"Comma, and \"\"quotes\"\"\"\r\n"
                          "10.2.0.0/16,2,Plain\r\n"
                          "10.3.0.0/16,3,\"\"\n"
                          "10.4.0.0/16,4,\"Unterminated, to the end\n"
                          "10.5.0.0/16,5,\"Quoted\" tail,extra\n"
                          "10.6.0.0/16,6\n"
                          "10.7.0.0/16,7," + longName + "\n"
                          "10.8.0.0/16,8,\"" + accented + "\"\n");
  Handle h = Open(dir / "GeoLite2-ASN-Blocks-IPv4.csv");
  ASSERT_TRUE(h);
  // In the 10.5 row the text after the closing quote still belongs to the field, and the next
  // comma ends it, so "extra" does not appear in the name.
  ExpectAnswers(h.get(),
                {
                    {"10.1.0.1", {1, "1", "Comma, and \"quotes\""}},
                    {"10.2.0.1", {1, "2", "Plain"}},  // the carriage return belongs to the line end
                    {"10.3.0.1", {1, "3", ""}},
                    {"10.4.0.1", {1, "4", "Unterminated, to the end"}},
                    {"10.5.0.1", {1, "5", "Quoted tail"}},
                    {"10.6.0.1", {1, "6", ""}},  // a field beyond the line is empty
                    {"10.7.0.1", {1, "7", std::string(255, 'x')}},
                    {"10.8.0.1", {1, "8", accented.substr(0, 254)}},  // cut between characters
                },
                "csv");
}

TEST(GeoAPI, PrefixListsAndAnnounceLogs) {
  veltor::test::TempDir dir;
  // Three lines are valid prefixes. The skipped ones are the header, the octet 300, the length 33
  // and the two lengths with text after them, which makes five; the empty line at the end is not
  // counted.
  veltor::test::WriteFile(dir / "GeoLite2-Prefix-Blocks-IPv4.csv",
                          "network\n10.0.0.0/8\n10.1.0.0/16,lab\n192.168.1.0/24\r\n300.1.1.1/8\n10.9.0.0/33\n"
                          "10.0.0.0/2x\n192.168.0.0/1 6\n\n");  // text after the length: no wider prefix
  const std::string log = dir / "geo.log";
  // The logger is shared by the whole program, so it is open only around this load. That way the
  // file holds the report of this load and the lines are written before the file is read.
  ASSERT_TRUE(SURGELOG.Open(log.c_str()));
  Handle prefixes = Open(dir / "GeoLite2-Prefix-Blocks-IPv4.csv");
  SURGELOG.Close();
  ASSERT_TRUE(prefixes);
  EXPECT_EQ(GeoIP_size(prefixes.get()), 3);
  EXPECT_NE(veltor::test::ReadFile(log).find("[GEOIP] " + (dir / "GeoLite2-Prefix-Blocks-IPv4.csv") +
                                             ": skipped 5 lines that are not prefixes"),
            std::string::npos)
      << veltor::test::ReadFile(log);
  ExpectAnswers(prefixes.get(),
                {
                    {"10.1.2.3", {1, "10.1.0.0/16", "10.1.0.0/16"}},
                    {"10.9.0.1", {1, "10.0.0.0/8", "10.0.0.0/8"}},
                    {"192.168.1.7", {1, "192.168.1.0/24", "192.168.1.0/24"}},
                    {"44.1.1.1", kNotFound},
                    {"128.0.0.1", kNotFound},
                    {"192.168.7.1", kNotFound},
                },
                "prefix list");

  // Only two lines load. The others have a path ending in *, a withdrawal in place of an
  // announcement, or too few fields. Repeated spaces in the fourth line must not shift its fields.
  veltor::test::WriteFile(dir / "zudadar-aspath.log",
                          "2024-01-01 12:00:00 peer 192.0.2.1 8.8.8.0/24 announce nexthop 192.0.2.1 15169 3356\n"
                          "2024-01-01 12:00:01 peer 192.0.2.1 9.9.9.0/24 announce nexthop 192.0.2.1 19281 *\n"
                          "2024-01-01 12:00:02 peer 192.0.2.1 1.1.1.0/24 withdraw nexthop 192.0.2.1 13335 x\n"
                          "2024-01-01  12:00:03   peer 192.0.2.1 77.88.0.0/18 announce nexthop 192.0.2.1 13238\n"
                          "short announce 1.2.3.0/24\n");
  Handle announces = Open(dir / "zudadar-aspath.log");
  ASSERT_TRUE(announces);
  EXPECT_EQ(GeoIP_size(announces.get()), 2);
  // The first text is the AS path followed by the prefix it was announced for; the second is empty
  // for this kind of file.
  ExpectAnswers(announces.get(),
                {
                    {"8.8.8.8", {1, "15169 3356 8.8.8.0/24", ""}},
                    {"9.9.9.9", kNotFound},
                    {"1.1.1.1", kNotFound},
                    {"77.88.1.1", {1, "13238 77.88.0.0/18", ""}},
                    {"1.2.3.4", kNotFound},
                },
                "announce log");
}

// Bad lines of a route dump are skipped and counted; the good ones all load.
TEST(GeoAPI, RouteDumpSkipsBadLines) {
  veltor::test::TempDir dir;
  // Fields are separated by tabs, and the last one holds path, network and length separated by
  // commas. Quotes around a path are removed, so "174 2914" loads like a plain one.
  veltor::test::WriteFile(dir / "routeviews-aspath.txt",
                          "20240101\tB\t4.69.184.193\t701 1239,12.0.0.0,8\n"
                          "20240101\tB\t4.69.184.193\t3356 15169,8.8.8.0,abc\n"  // no length
                          "20240101\tB\t4.69.184.193\t3356 15169,8.8.8.0,24\n"
                          "*\tB\t4.69.184.193\t1 2,9.9.9.0,24\n"  // marked: left out, not counted
                          "no tabs here\n"
                          "20240101\tB\t4.69.184.193\t174 13335,1.1.1.0,40\n"
                          "20240101\tB\t4.69.184.193\t174 13335,1.1.1.0,99999999999\n"
                          "20240101\tB\t4.69.184.193\t\"174 2914\",1.0.0.0,24\n"
                          "20240101\tB\t4.69.184.193\t6939,999.1.1.0,24\n"
                          "20240101\tB\t4.69.184.193\t6939,77.0.0.0,24abc\n"  // text after the length
                          "20240101\tB\t4.69.184.193\t6939,0.0.0.0,-0\n");   // a signed length

  const std::string log = dir / "geo.log";
  ASSERT_TRUE(SURGELOG.Open(log.c_str()));
  Handle h = Open(dir / "routeviews-aspath.txt");
  SURGELOG.Close();
  ASSERT_TRUE(h);
  // Of eleven lines three load, seven are counted as bad and the marked one is passed over without
  // being counted.
  EXPECT_EQ(GeoIP_size(h.get()), 3);
  ExpectAnswers(h.get(),
                {
                    {"12.1.2.3", {1, "701 1239 12.0.0.0/8", ""}},
                    {"8.8.8.8", {1, "3356 15169 8.8.8.0/24", ""}},
                    {"1.0.0.1", {1, "174 2914 1.0.0.0/24", ""}},
                    {"9.9.9.9", kNotFound},
                    {"1.1.1.1", kNotFound},
                    {"77.0.0.1", kNotFound},
                    {"44.1.1.1", kNotFound},
                },
                "route dump");
  EXPECT_NE(veltor::test::ReadFile(log).find("[GEOIP] " + (dir / "routeviews-aspath.txt") +
                                             ": skipped 7 lines that are not routes"),
            std::string::npos)
      << veltor::test::ReadFile(log);
}

TEST(GeoAPI, SqliteRouteDatabases) {
  veltor::test::TempDir dir;
  const std::string path = dir / "routes.sqlite3";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The six rows get row ids 1 to 6 in this order. Rows 3, 4 and 5 hold no valid prefix, while row
  // 2 has a valid prefix and only lacks a path.
  Sql(db, "CREATE TABLE PREFIX_PATHS_V4 (PREFIX TEXT, ASPATH TEXT);"
          "INSERT INTO PREFIX_PATHS_V4 VALUES ('12.0.0.0/8', '701 1239'), ('8.8.8.0/24', NULL),"
          " ('garbage', '1'), ('10.0.0.0/40', '2'), (NULL, '3'), ('1.0.0.0/24', '174 2914');");
  // Closed before the pointer is reused for the second database, and before the library under test
  // opens the file.
  sqlite3_close(db);
  ASSERT_EQ(sqlite3_open((dir / "empty.sqlite3").c_str(), &db), SQLITE_OK);
  // A valid database without the expected table, to set it apart from a file that is no database
  // at all.
  Sql(db, "CREATE TABLE OTHER (X);");
  sqlite3_close(db);
  veltor::test::WriteFile(dir / "junk.sqlite3", "this is not a database file, not at all, no\n");

  Handle h = Open(path);
  ASSERT_TRUE(h);
  EXPECT_EQ(GeoIP_size(h.get()), 3);
  ExpectAnswers(h.get(),
                {
                    {"12.1.1.1", {1, "701 1239 12.0.0.0/8", ""}},
                    {"8.8.8.8", {1, " 8.8.8.0/24", ""}},
                    {"1.0.0.1", {1, "174 2914 1.0.0.0/24", ""}},
                    {"10.0.0.1", kNotFound},
                },
                "route database");
  // The ids are the row ids.
  EXPECT_EQ(static_cast<CGeoDB*>(h.get())->LookupGeoname("1.0.0.1"), 6);

  // No file, no table and no database all give null here, whereas a missing CSV file throws.
  for (const char* name : {"missing.sqlite3", "empty.sqlite3", "junk.sqlite3"}) {
    EXPECT_EQ(GeoIP_open((dir / name).c_str(), 0), nullptr) << name;
    // A successful load returns the very handle it was given, so its result must not be wrapped in
    // a second Handle. After null the handle still belongs to kept.
    Handle kept(GeoIP_new());
    EXPECT_EQ(GeoIP_load(kept.get(), (dir / name).c_str(), 0), nullptr) << name;
  }
}

TEST(GeoAPI, FileKindsAndUnreadableFiles) {
  veltor::test::TempDir dir;
  // Standard error is captured across both calls, so the message is expected twice: once from the
  // open and once from the load.
  testing::internal::CaptureStderr();
  EXPECT_EQ(GeoIP_open("/data/my.csv", 0), nullptr);
  Handle kept(GeoIP_new());
  EXPECT_EQ(GeoIP_load(kept.get(), "/data/my.csv", 0), nullptr);
  const std::string expected = "database name must contain GeoLite2-City/Country/ASN-Blocks-IPv4 or -IPv6, etc.\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected + expected);
  EXPECT_EQ(GeoIP_size(kept.get()), 0);

  // The earlier text in the order of kinds wins: an ASN table, not a route database.
  const std::string both = dir / "sqlite3-GeoLite2-ASN-Blocks-IPv4.csv";
  std::filesystem::copy_file(kData + "GeoLite2-ASN-Blocks-IPv4.csv", both);
  Handle asn = Open(both);
  ASSERT_TRUE(asn);
  EXPECT_EQ(Lookup(asn.get(), "1.0.0.1"), (Answer{1, "13335", "Cloudflare, Inc."}));

  // A missing blocks file, and a missing locations file read after the blocks (which stay loaded).
  EXPECT_THROW(GeoIP_open((dir / "GeoLite2-ASN-Blocks-IPv6.csv").c_str(), 0), std::domain_error);
  // Only the blocks file is copied, so the load gets through the blocks and then fails on the
  // names.
  std::filesystem::copy_file(kData + "GeoLite2-City-Blocks-IPv4.csv", dir / "GeoLite2-City-Blocks-IPv4.csv");
  const std::string city = dir / "GeoLite2-City-Blocks-IPv4.csv";
  EXPECT_THROW(GeoIP_open(city.c_str(), 0), std::domain_error);
  EXPECT_THROW(GeoIP_load(kept.get(), city.c_str(), 0), std::domain_error);
  // The exception does not undo the load: the 8 city blocks stay in the handle without names. A
  // caller that catches it must expect a partly filled handle.
  EXPECT_EQ(GeoIP_size(kept.get()), 8);
}

TEST(GeoAPI, PushesAndLookupsByEveryNotation) {
  Handle h(GeoIP_new());
  // An empty name is accepted, while a null name is refused further down.
  EXPECT_EQ(GeoIP_push_v4_str(h.get(), "10.0.0.0/8", "HOME", ""), 1);
  EXPECT_EQ(GeoIP_push_v4_str(h.get(), "10.1.0.0/16", "LAB", "lab"), 1);
  EXPECT_EQ(GeoIP_size(h.get()), 2);
  CGeoDB& db = *static_cast<CGeoDB*>(h.get());
  // Ids follow the order of the pushes, starting at 1. The /16 was pushed second, so an address
  // inside both prefixes gives 2 and one inside the /8 alone gives 1.
  EXPECT_EQ(db.LookupGeoname("10.1.2.3"), 2);
  EXPECT_EQ(db.LookupGeoname("10.2.3.4"), 1);
  EXPECT_EQ(Lookup(h.get(), "10.1.2.3"), (Answer{1, "LAB", "lab"}));
  EXPECT_EQ(Lookup(h.get(), "10.2.3.4"), (Answer{1, "HOME", ""}));

  // Texts that are not prefixes, or lengths beyond the address, push nothing.
  for (const char* cidr : {"10.0.0.0", "10.0.0.0/33", "10.0.0/8", "10.0.0.0/8x", "10.0.0.256/8", "", "/8"})
    EXPECT_EQ(GeoIP_push_v4_str(h.get(), cidr, "X", "x"), 0) << cidr;
  // An IPv4 prefix is refused by the IPv6 function as well; the two families are not converted
  // into each other.
  for (const char* cidr : {"2001:db8::/129", "2001:db8::", "2001:db8::/", "2001:db8::/x", "zz::/32", "10.1.2.3/8"})
    EXPECT_EQ(GeoIP_push_v6_str(h.get(), cidr, "X", "x"), 0) << cidr;
  // Lengths outside the address's range, which taken modulo 256 would load as /0 (a catch-all), /1 or /8.
  for (int len : {33, 256, -256, 257, 65544, -1}) EXPECT_EQ(GeoIP_push_v4(h.get(), 0x0B000000, len, "X", "x"), 0) << len;
  unsigned char some[16] = {0x20, 0x01};
  // 384 and -128 both become 128 when cut to a byte, which is a valid IPv6 length, so the range
  // has to be checked on the full int.
  for (int len : {129, 256, 384, -128, -1}) EXPECT_EQ(GeoIP_push_v6(h.get(), some, len, "X", "x"), 0) << len;
  EXPECT_EQ(GeoIP_push_v4(h.get(), 0x0B000000, 8, nullptr, "x"), 0);
  EXPECT_EQ(GeoIP_push_v4_str(h.get(), "11.0.0.0/8", "X", nullptr), 0);
  // Still the two prefixes from the start, so none of the refused pushes left anything behind.
  EXPECT_EQ(GeoIP_size(h.get()), 2);

  unsigned char doc[16];
  inet_pton(AF_INET6, "2001:db8::", doc);
  // Takes the address as raw bytes, whereas the next call takes text; both must land in the same
  // table for the longest match below to work.
  EXPECT_EQ(GeoIP_push_v6(h.get(), doc, 32, "DOC", "doc"), 1);
  EXPECT_EQ(GeoIP_push_v6_str(h.get(), "2001:db8:1::/48", "DOC1", "doc1"), 1);
  EXPECT_EQ(GeoIP_size(h.get()), 4);
  EXPECT_EQ(Lookup(h.get(), "2001:db8:1::5"), (Answer{1, "DOC1", "doc1"}));
  // 2001:db8:2::5 lies outside the /48, so the /32 around it answers.
  EXPECT_EQ(Lookup(h.get(), "2001:db8:2::5"), (Answer{1, "DOC", "doc"}));
  EXPECT_EQ(Lookup(h.get(), "ff02::1"), kNotFound);
  unsigned char addr[16];
  inet_pton(AF_INET6, "2001:db8:1::5", addr);
  const char* first = nullptr;
  const char* second = nullptr;
  EXPECT_EQ(GeoIP_by_ip6(h.get(), addr, &first, &second), 1);
  EXPECT_STREQ(first, "DOC1");
  EXPECT_EQ(GeoIP_by_ip6_str(h.get(), "10.1.2.3", &first, &second), 0);

  // Key texts: pairs of hex digits in either case; a key shorter than an address key finds nothing.
  EXPECT_EQ(GeoIP_push_v4_str(h.get(), "192.168.1.2/32", "ONE-TWO", ""), 1);
  for (const char* key : {"C0.A8.01.02", "c0.a8.01.02", "C0-A8-01-02"}) {
    // Cleared on each round so that a pointer left from the previous key cannot make the
    // comparison pass.
    first = nullptr;
    EXPECT_EQ(GeoIP_by_key(h.get(), key, &first, &second), 1) << key;
    EXPECT_STREQ(first, "ONE-TWO") << key;
  }
  EXPECT_EQ(GeoIP_by_key(h.get(), "C0.A8.01.03", &first, &second), 0);
  EXPECT_EQ(GeoIP_by_key(h.get(), "C0.A8.01", &first, &second), 0);
  EXPECT_EQ(GeoIP_by_ipnum(h.get(), 0xC0A80102, &first, &second), 1);

  // The defaults answer for every address, but a text that is not an address finds nothing.
  EXPECT_EQ(GeoIP_push_v4_str(h.get(), "0.0.0.0/0", "ANY", "any"), 1);
  // The defaults go in last because they match any address of their family; pushed earlier, they
  // would turn the misses expected above into hits.
  EXPECT_EQ(GeoIP_push_v6_str(h.get(), "::/0", "ANY6", "any6"), 1);
  EXPECT_EQ(Lookup(h.get(), "44.1.1.1"), (Answer{1, "ANY", "any"}));
  EXPECT_EQ(Lookup(h.get(), "ff02::1"), (Answer{1, "ANY6", "any6"}));
  // With a default loaded, a text wrongly read as some address would be found, so these misses
  // show that the text itself was refused.
  for (const char* text : {"not an address", "44.1.1", "44.1.1.1.1", "44.1.1.1/32", ""})
    EXPECT_EQ(Lookup(h.get(), text), kNotFound) << text;
  EXPECT_EQ(GeoIP_by_ipaddr(h.get(), nullptr, &first, &second), 0);

  // A null handle answers nothing.
  EXPECT_EQ(GeoIP_by_ipaddr(nullptr, "10.1.2.3", &first, &second), 0);
  EXPECT_EQ(GeoIP_push_v4_str(nullptr, "10.0.0.0/8", "X", "x"), 0);
  EXPECT_EQ(GeoIP_size(nullptr), 0);
  // Deleting null must do nothing, so callers can clean up after a failed open without a check.
  GeoIP_delete(nullptr);
}

// Lines past the bound are skipped without ending the load, and only regular files are read: a FIFO under a
// data file's name would otherwise hold the reader until some writer opened it.
TEST(GeoAPI, LongLinesAndFilesThatAreNotRegular) {
  veltor::test::TempDir dir;
  const std::string list = dir / "GeoLite2-Prefix-Blocks-IPv4.csv";
  // The three filler lines sit around the bound: one byte over it, exactly on it, and three times
  // as long. The last must count as one skipped line and not as three pieces. The final prefix has
  // no line end and must load all the same.
  veltor::test::WriteFile(list, "network\n10.0.0.0/8\n" + std::string(CGeoDB::kMaxLine + 1, 'x') + "\n" +
                                    std::string(CGeoDB::kMaxLine, 'y') + "\n10.1.0.0/16\n" +
                                    std::string(3 * CGeoDB::kMaxLine, 'z') + "\n192.168.1.0/24");
  const std::string log = dir / "geo.log";
  ASSERT_TRUE(SURGELOG.Open(log.c_str()));
  Handle prefixes = Open(list);
  SURGELOG.Close();
  ASSERT_TRUE(prefixes);
  EXPECT_EQ(GeoIP_size(prefixes.get()), 3);
  const std::string logged = veltor::test::ReadFile(log);
  EXPECT_NE(logged.find("[GEOIP] " + list + ": skipped 2 lines longer than 65536 bytes"), std::string::npos)
      << logged;
  // The two are the header and the line of exactly 65536 bytes, which is within the bound and so
  // gets read and refused as a prefix.
  EXPECT_NE(logged.find("[GEOIP] " + list + ": skipped 2 lines that are not prefixes"), std::string::npos) << logged;
  // The two later prefixes each follow an overlong or refused line, so they are found only if
  // reading resumed at the start of the right line.
  ExpectAnswers(prefixes.get(),
                {{"10.9.0.1", {1, "10.0.0.0/8", "10.0.0.0/8"}},
                 {"10.1.2.3", {1, "10.1.0.0/16", "10.1.0.0/16"}},
                 {"192.168.1.7", {1, "192.168.1.0/24", "192.168.1.0/24"}}},
                "prefix list");

  const std::string fifo = dir / "GeoLite2-ASN-Blocks-IPv4.csv";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string folder = dir / "GeoLite2-ASN-Blocks-IPv6.csv";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // Written as try and catch because the message matters: a missing file throws the same type, and
  // only the text shows that the file was refused for not being regular.
  for (const std::string& path : {fifo, folder}) {
    try {
      GeoIP_open(path.c_str(), 0);
      ADD_FAILURE() << path << " was read";
    } catch (const std::domain_error& e) {
      EXPECT_STREQ(e.what(), "not a regular file") << path;
    }
  }
}
