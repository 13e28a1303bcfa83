// The "fullcsv" line is the flow record's comma-separated form with a comma after every field.

#include <gtest/gtest.h>

#include <sstream>

#include "tools/flowexport/ResultWriter.h"

namespace veltor::test {
namespace {

TEST(FullCsvLine, EveryFieldOfTheRecordInItsOrderEachFollowedByAComma) {
  dbz::bumpz::CYSessItem r;
  r.slice_id = 7;
  r.flow_id = 18446744073709551615ull;
  r.ip_a = "0A.00.00.01";
  r.port_a = "p-9C40";
  r.ip_z = "20010DB8000000000000000000000001";
  r.port_z = "p-0035";
  r.protocol = "11";
  r.time_from_sec = 4000000000u;
  r.time_to_sec = 4000000001u;
  uint64_t n = 1;
  for (uint64_t* c : {&r.az_bytes, &r.za_bytes, &r.az_packets, &r.za_packets, &r.az_payload_bytes,
                      &r.za_payload_bytes, &r.setup_rtt, &r.retransmissions, &r.layer})
    *c = n++ * 1000003;
  r.flow_flags = 65535;
  r.nf_routerid = "C0.A8.00.01";
  r.nf_ifindex_in = "00000001";
  r.nf_ifindex_out = "";
  r.aux0 = "a0";
  r.aux1 = "a1";
  r.tags = "[natip]1.2.3.4|[natport]5";
  r.time_from_usec = 999999;
  r.time_to_usec = 4294967295u;
  std::ostringstream record;
  record << r;
  std::string want = record.str();
  ASSERT_EQ(want.back(), '\n');
  want.insert(want.size() - 1, ",");
  std::string line = "before|";
  flowexport::AppendFullCSV(line, r);
  EXPECT_EQ(line, "before|" + want);
  std::ostringstream printed;
  flowexport::PrintFullCSV(printed, r);
  EXPECT_EQ(printed.str(), want);
}

}  // namespace
}  // namespace veltor::test
