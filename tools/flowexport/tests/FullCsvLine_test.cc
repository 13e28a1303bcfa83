// The "fullcsv" report line, judged against the report's column list: the two identifiers joined by ":", the
// five keys, the two times, the first four counters, the 16-bit field, the five text fields, the tags, the last
// four counters, the 64-bit field near the end and the two 32-bit fields after it, each followed by a comma.

#include <gtest/gtest.h>

#include <sstream>

#include "tools/flowexport/ResultWriter.h"

namespace veltor::test {
namespace {

dbz::bumpz::CYSessItem Record() {
  dbz::bumpz::CYSessItem r;
  r.slice_id = 7;
  r.flow_id = 18446744073709551615ull;
  r.reserved = 111;  // not a column
  r.ip_a = "0A.00.00.01";
  r.port_a = "p-9C40";
  r.ip_z = "20010DB8000000000000000000000001";
  r.port_z = "p-0035";
  r.protocol = "11";
  r.time_from_sec = 4000000000u;
  r.time_to_sec = 4000000001u;
  r.az_bytes = 1001;
  r.za_bytes = 2002;
  r.az_packets = 3003;
  r.za_packets = 4004;
  r.az_payload_bytes = 5005;
  r.za_payload_bytes = 6006;
  r.setup_rtt = 7007;
  r.retransmissions = 8008;
  r.nf_routerid = "C0.A8.00.01";
  r.nf_ifindex_in = "00000001";
  r.nf_ifindex_out = "00000002";
  r.flow_flags = 65535;
  r.aux0 = "a0";
  r.aux1 = "a1";
  r.tags = "[natip]1.2.3.4|[natport]5";
  r.flow_hash = 222;  // not a column
  r.layer = 9009;
  r.time_from_usec = 999999;
  r.time_to_usec = 4294967295u;
  return r;
}

TEST(FullCsvLine, TheColumnsOfTheReportLayoutEachFollowedByAComma) {
  dbz::bumpz::CYSessItem empty = Record();
  for (std::string* t : {&empty.nf_routerid, &empty.nf_ifindex_in, &empty.nf_ifindex_out, &empty.aux0, &empty.aux1,
                         &empty.tags})
    t->clear();
  empty.slice_id = empty.flow_id = 0;
  empty.time_from_usec = empty.time_to_usec = 0;
  empty.flow_flags = 0;
  const struct {
    const char* name;
    dbz::bumpz::CYSessItem record;
    std::string line;
  } cases[] = {
      {"every field set", Record(),
       "7:18446744073709551615,0A.00.00.01,p-9C40,20010DB8000000000000000000000001,p-0035,11,4000000000,4000000001,"
       "1001,2002,3003,4004,65535,C0.A8.00.01,00000001,00000002,a0,a1,[natip]1.2.3.4|[natport]5,5005,6006,7007,8008,"
       "9009,999999,4294967295,\n"},
      {"empty texts and zeros", empty,
       "0:0,0A.00.00.01,p-9C40,20010DB8000000000000000000000001,p-0035,11,4000000000,4000000001,1001,2002,3003,4004,"
       "0,,,,,,,5005,6006,7007,8008,9009,0,0,\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = "before|";
    flowexport::AppendFullCSV(line, c.record);
    EXPECT_EQ(line, "before|" + c.line);
    std::ostringstream printed;
    flowexport::PrintFullCSV(printed, c.record);
    EXPECT_EQ(printed.str(), c.line);
  }
}

}  // namespace
}  // namespace veltor::test
