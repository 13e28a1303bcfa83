/*
 * Checks the text forms of a flow record: the comma-separated line that operator<< writes and the
 * std::string constructor parses, the flow key that the C string constructor parses, and the
 * lookups in the tags. The line holds more fields than the parser reads, so a round trip loses
 * some.
 */
#include "hub/stores/SessItem.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "common/tests/support/TestSupport.h"

using dbz::bumpz::CYSessItem;
using veltor::test::ThrownText;

namespace {
std::string Line(const CYSessItem& item) {
  std::ostringstream out;
  out << item;
  return out.str();
}
}  // namespace

TEST(SessItem, CommaSeparatedLineOfADefaultItem) {
  // 26 fields are written; the parser needs the first 23, up to retransmissions, which leaves out
  // the layer and the microseconds.
  EXPECT_EQ(Line(CYSessItem()), "0:0,,,,,,0,0,0,0,0,0,0,,,,,,,0,0,0,0,0,0,0\n");
}

TEST(SessItem, LineRoundTripsExceptSliceLayerAndMicroseconds) {
  CYSessItem a;
  a.slice_id = 4;
  a.flow_id = 123;
  a.ip_a = "0A.00.00.01";
  a.port_a = "p-0050";
  a.ip_z = "C0.A8.01.02";
  a.port_z = "p-1F90";
  a.protocol = "06";
  a.time_from_sec = 1700000000;
  a.time_to_sec = 1700000050;
  a.az_bytes = 1;
  a.za_bytes = 2;
  a.az_packets = 3;
  a.za_packets = 4;
  a.flow_flags = 0x900;
  a.nf_routerid = "0A.00.00.FE";
  a.nf_ifindex_in = "00000001";
  a.nf_ifindex_out = "00000002";
  a.aux0 = "x";
  a.aux1 = "y";
  a.tags = "[natip]1.2.3.4|[natport]80";
  a.az_payload_bytes = 5;
  a.za_payload_bytes = 6;
  a.setup_rtt = 7;
  a.retransmissions = 8;
  a.layer = 2;
  a.time_from_usec = 9;
  const std::string line = Line(a);
  CYSessItem b(line.substr(0, line.size() - 1));
  // The first field loses exactly two characters: "4:123" gives 123 only because the slice id is one digit.
  EXPECT_EQ(b.flow_id, 123u);
  // Fields the parser does not restore are cleared before the lines are compared; time_to_usec was
  // never set.
  a.slice_id = 0;
  a.layer = 0;
  a.time_from_usec = 0;
  EXPECT_EQ(Line(b), Line(a));
}

TEST(SessItem, ParsingCounts23FieldsAndSkipsTwoCharacters) {
  const std::string fields22 = "0:1,a,b,c,d,e,1,2,3,4,5,6,7,r,i,o,x,y,t,1,2,3";
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { CYSessItem{fields22}; }),
            "CSV: not enough parameters min 24 (pad with ,,, if needed)");
  EXPECT_EQ(CYSessItem(fields22 + ",4").retransmissions, 4u);
  // Dropping two characters from 12:345 leaves :345, which reads as 0.
  EXPECT_EQ(CYSessItem("12:345" + fields22.substr(3) + ",4").flow_id, 0u);
  EXPECT_EQ(CYSessItem(std::string("0:123,,,,,,,,,,,,,,,,,,,,,,")).flow_id, 123u);  // a C string would be a flow key
}

TEST(SessItem, TagsSplitShareAndLookUp) {
  CYSessItem item;
  item.SplitTags();
  EXPECT_EQ(item.tag_tokens, nullptr);
  item.tags = "[username]bob|[natip]10.1.2.3|[deviceip]192.168.0.1";
  item.SplitTags();
  ASSERT_NE(item.tag_tokens, nullptr);
  EXPECT_EQ(item.tag_tokens->GetCount(), 3u);
  auto copy = std::make_unique<CYSessItem>(item);
  // Resetting the original must not take the tokens away from the copy.
  item = CYSessItem();
  EXPECT_STREQ(copy->tag_tokens->GetToken(1), "[natip]10.1.2.3");
  item.tags = "";
  item.SplitTags();
  EXPECT_EQ(item.tag_tokens, nullptr);

  EXPECT_EQ(copy->NatIPKey(), "0A.01.02.03");
  EXPECT_EQ(copy->DeviceIP(), "192.168.0.1");
  EXPECT_EQ(item.NatIPKey(), "");
  // No SplitTags call follows this, so NatIPKey does not depend on one. A missing natip gives an
  // empty key, but an incomplete address throws.
  item.tags = "[natip]10.1.2";
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { item.NatIPKey(); }), "Not an IPv4 or IPv6 address");
}

TEST(SessItem, FromFlowKeyAndTimeWindow) {
  // A literal picks the flow key constructor, where a std::string would be parsed as fields. The
  // letter after the protocol digits is dropped: 06A gives 06.
  CYSessItem item("06A:0A.00.00.01:p-0050_C0.A8.01.02:p-1F90");
  EXPECT_EQ(item.protocol, "06");
  EXPECT_EQ(item.ip_a, "0A.00.00.01");
  EXPECT_EQ(item.port_a, "p-0050");
  EXPECT_EQ(item.ip_z, "C0.A8.01.02");
  EXPECT_EQ(item.port_z, "p-1F90");
  item.time_from_sec = 10;
  item.time_from_usec = 5;
  item.time_to_sec = 20;
  item.time_to_usec = 6;
  const CVeltTimeWindow w = item.TimeWindow();
  EXPECT_EQ(w.from.tv_sec, 10);
  EXPECT_EQ(w.from.tv_usec, 5);
  EXPECT_EQ(w.to.tv_sec, 20);
  EXPECT_EQ(w.to.tv_usec, 6);
}
