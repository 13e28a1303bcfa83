/*
 * Pins the shared lookup tables by their entry counts and by sample lookups, misses included, and
 * checks two process-wide constants.
 */
#include "engine/StaticTables.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StaticTables, LookupsAreExactAndCaseSensitive) {
  EXPECT_EQ(g_mapMimeExtensions.size(), 19u);
  EXPECT_EQ(g_mapIPProtocolNames.size(), 53u);
  const struct {
    const char* contentType;
    const char* extension;  // null: none
  } mimes[] = {
      {"image/jpeg", ".jpg"},
      {"application/octetstream", ".bin"},
      {"application/x-javascript", ".js"},
      {"video/x-ms-asf", ".asf"},
      {"IMAGE/JPEG", nullptr},
      {"image/jpeg; charset=binary", nullptr},
      {"application/octet-stream", nullptr},
  };
  for (const auto& m : mimes) {
    const char* found = MimeExtension(m.contentType);
    // Both sides turn null into "(none)", since building a std::string from a null pointer is
    // undefined.
    EXPECT_EQ(found == nullptr ? std::string("(none)") : std::string(found),
              m.extension == nullptr ? std::string("(none)") : std::string(m.extension))
        << m.contentType;
  }
  // Keys are two upper-case hex digits, so "11" is 17, UDP. A miss gives the argument back, as
  // "FF", lower-case "3a" and unpadded "6" show.
  const struct {
    const char* number;
    const char* name;
  } protocols[] = {
      {"06", "TCP"},     {"11", "UDP"}, {"29", "IPv6"}, {"04", "IP"}, {"3D", "ANYHOS"},
      {"88", "UDPLite"}, {"FF", "FF"},  {"3a", "3a"},   {"6", "6"},
  };
  for (const auto& p : protocols) EXPECT_STREQ(IPProtocolName(p.number), p.name) << p.number;
}

TEST(StaticTables, ProcessWideConstants) {
  // Each dotted group is read as hex: C0 is 12 * 16 = 192.
  EXPECT_EQ(g_keyFormatRegex.ToReadable("", "C0.A8.01.02"), "192.168.1.2");
  EXPECT_DOUBLE_EQ(g_dCardinalityBias, 0.72);
}

}  // namespace
