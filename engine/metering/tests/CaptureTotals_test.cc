// Metering a real capture: traffic made by curl, dig and ping between two loopback addresses in a network
// namespace of the test's own, recorded with tcpdump and fed as pipeline records, gives the per-address and
// per-interval packets and bytes that tshark counts in the same capture.

#include <pcap/pcap.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"
#include "engine/EngineGlobals.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/tests/support/ConfigDb.h"
#include "engine/metering/tests/support/TrafDBRig.h"

namespace {

const char* const kEndpointsText = "{E0000001-0000-0000-0000-000000000001}";
const char* const kTrafficText = "{E0000002-0000-0000-0000-000000000002}";

struct Totals {
  long packets = 0, bytes = 0;
  bool operator==(const Totals& o) const { return packets == o.packets && bytes == o.bytes; }
};

std::ostream& operator<<(std::ostream& os, const Totals& t) { return os << t.packets << " packets " << t.bytes << " bytes"; }

std::string KeyOf(const unsigned char* a) {
  char buf[16];
  snprintf(buf, sizeof buf, "%02X.%02X.%02X.%02X", a[0], a[1], a[2], a[3]);
  return buf;
}

std::string Dotted(const std::string& key) {
  unsigned b[4];
  sscanf(key.c_str(), "%2X.%2X.%2X.%2X", &b[0], &b[1], &b[2], &b[3]);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

// Feeds one frame's share to one key of a group. Mask 0x3 marks meters 0 and 1 as present: meter 0
// takes the bytes and meter 1 the constant 1, so its sum is a packet count. The flush loop below
// reads the values back in the same order. The record is built and freed here, once for each call.
void Post(CXTrafDB& db, const char* group, const std::string& key, const timeval& t, long bytes) {
  const GUID g = MiscUtils::ParseGUIDString(group);
  PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX* rec = NewPMS_CGUMX(&g, &t, key.c_str());
  rec->meter_mask = 0x3;
  rec->values[0] = bytes;
  rec->values[1] = 1;
  SetPMSKeyHash(rec);
  db.Execute(&rec->head);
  FreePMS(&rec->head);
}

TEST(CaptureTotals, MeteredEndpointsAndIntervalsMatchTshark) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a network namespace of its own and tcpdump on its loopback";
  g_strProbeID = "probe-cap";
  veltor::test::TempDir capDir;
  const std::string capture = capDir / "loopback.pcap";
  veltor::test::CommandOutput("unshare -n sh " VELTOR_TEST_DATA "/record_loopback.sh " + capture);

  veltor::test::TrafDBRig rig(veltor::test::CounterGroupRow(kEndpointsText, "Endpoints") +
                              veltor::test::CounterVarsRows(kEndpointsText, "22") +
                              veltor::test::CounterGroupRow(kTrafficText, "Traffic") +
                              veltor::test::CounterVarsRows(kTrafficText, "22"));
  ASSERT_TRUE(rig.initialised);
  rig.DiscardFeedback();

  char err[PCAP_ERRBUF_SIZE];
  pcap_t* pcap = pcap_open_offline(capture.c_str(), err);
  ASSERT_NE(pcap, nullptr) << err;
  ASSERT_EQ(pcap_datalink(pcap), DLT_EN10MB);
  struct pcap_pkthdr* h;
  const u_char* frame;
  long first = 0, last = 0, frames = 0;
  while (pcap_next_ex(pcap, &h, &frame) == 1) {
    // 34 bytes are a 14-byte Ethernet header and a 20-byte IPv4 header without options. The checks
    // on link type, length and EtherType make the fixed offsets below valid: the source address is
    // at 14 + 12 = 26 and the destination at 14 + 16 = 30.
    ASSERT_GE(h->caplen, 34u);
    ASSERT_EQ(frame[12] << 8 | frame[13], 0x0800);
    const timeval t{h->ts.tv_sec, h->ts.tv_usec};
    // A frame counts for its source and again for its destination, as in tshark's endpoint table.
    // The length is the one on the wire, not the captured length, so a shortened capture would
    // still give full byte counts.
    Post(*rig.trafdb, kEndpointsText, KeyOf(frame + 26), t, h->len);
    Post(*rig.trafdb, kEndpointsText, KeyOf(frame + 30), t, h->len);
    // One post per frame under a single key, so this group's sum is the capture's total and not
    // twice that, as it is for the endpoints.
    Post(*rig.trafdb, kTrafficText, "all", t, h->len);
    if (frames == 0) first = h->ts.tv_sec;
    last = h->ts.tv_sec;
    ++frames;
  }
  pcap_close(pcap);
  ASSERT_GT(frames, 10);
  rig.sink.Collect();
  // The flush time is the first minute boundary after the last frame: a last second of 125 gives
  // (2 + 1) * 60 = 180, the end of the bucket that holds it.
  rig.trafdb->GlobalFlush({(last / 60 + 1) * 60, 0});

  // The batch a CG_FLUSH belongs to is the one its BEGIN_CG_FLUSH opened.
  std::map<std::string, Totals> endpoints;
  std::map<long, Totals> buckets;
  std::string group;
  for (const auto& m : rig.sink.Collect()) {
    if (m.command() == FLUSHER::Message::BEGIN_CG_FLUSH) group = m.begin_cg_flush().guid();
    // The totals row repeats what the group's keys already carry. Added in, it would double the
    // traffic buckets, and it is no address that Dotted could read.
    if (m.command() != FLUSHER::Message::CG_FLUSH || m.cg_flush().key() == "SYS:GROUP_TOTALS") continue;
    const auto& f = m.cg_flush();
    // Endpoints are summed over all buckets, traffic is kept apart by bucket time. Adding rather
    // than assigning lets a key arrive in more than one message.
    Totals& t = group == kEndpointsText ? endpoints[Dotted(f.key())] : buckets[f.timestamp()];
    t.bytes += f.values(0);
    t.packets += f.values(1);
  }

  std::map<std::string, Totals> tsharkEndpoints;
  std::istringstream ep(veltor::test::CommandOutput("tshark -r " + capture + " -q -z endpoints,ip 2>/dev/null"));
  // Matches an address followed by its packet and byte columns, which leaves out the table's title
  // and heading lines.
  const RE2 row(R"(^(\d+\.\d+\.\d+\.\d+)\s+(\d+)\s+(\d+)\s)");
  for (std::string line; std::getline(ep, line);) {
    std::string address;
    long packets, bytes;
    if (RE2::PartialMatch(line, row, &address, &packets, &bytes)) tsharkEndpoints[address] = {packets, bytes};
  }
  ASSERT_EQ(tsharkEndpoints.size(), 2u);
  EXPECT_EQ(endpoints, tsharkEndpoints);

  // tshark's intervals start at the first packet, the buckets at multiples of 60 s: they agree in sum, and
  // one for one when the capture stays within one minute.
  std::vector<Totals> tsharkIntervals;
  std::istringstream io(veltor::test::CommandOutput("tshark -r " + capture + " -q -z io,stat,60 2>/dev/null"));
  // Interval rows are told from the rest of the table by their "<>"; the two numeric columns after
  // it are frames and bytes.
  const RE2 interval(R"(<>.*\|\s*(\d+)\s*\|\s*(\d+)\s*\|)");
  for (std::string line; std::getline(io, line);) {
    Totals t;
    if (RE2::PartialMatch(line, interval, &t.packets, &t.bytes)) tsharkIntervals.push_back(t);
  }
  ASSERT_FALSE(tsharkIntervals.empty());
  Totals metered, counted;
  for (const auto& [end, t] : buckets) metered.packets += t.packets, metered.bytes += t.bytes;
  for (const Totals& t : tsharkIntervals) counted.packets += t.packets, counted.bytes += t.bytes;
  EXPECT_EQ(metered, counted);
  EXPECT_EQ(counted.packets, frames);
  // Seconds with the same quotient by 60 share one bucket. Buckets carry their end time: a first
  // frame at second 125 is expected under 180.
  if (first / 60 == last / 60) {
    ASSERT_EQ(buckets.size(), 1u);
    EXPECT_EQ(buckets.begin()->first, (first / 60 + 1) * 60);
    EXPECT_EQ(buckets.begin()->second, tsharkIntervals.front());
  }
}

}  // namespace
