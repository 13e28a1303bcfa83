// Flows at 1970's first second, where an import dates a packet that has no time of its own, pushed into the
// built veltor_flushd in the 1970 slice and in a later slice's flush (a flow written when it timed out), and
// QUERY_SESSIONS windows asked of the built veltor_vrpd through the Python client.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "hub/queries/tests/support/QueryHub.h"

namespace veltor::test {
namespace {

constexpr const char* kGroup = "{7C1C2E3F-0B4D-4E5F-8A9B-0C1D2E3F4A5B}";

struct Flow {
  std::string host;  // the A side's address key, which names the flow in the reply
  int64_t start, last;
};

class SessionWindows : public ::testing::Test {
 protected:
  void SetUp() override { t0 = DateSeconds("2026-03-10 10:05:00", "UTC"); }
  void TearDown() override { EXPECT_TRUE(hub.Stop()) << hub.tree.Log(); }

  // One engine flush of instance 0 stamped `stamp`, holding the flows.
  void Flush(int64_t stamp, const std::vector<Flow>& flows) {
    FlusherSender& s = *hub.senders[0];
    s.BeginEngineFlush(0, stamp);
    std::vector<FLUSHER::IPFlowFlush> records;
    for (const Flow& f : flows) {
      FLUSHER::IPFlowFlush& r = records.emplace_back();
      r.set_key("11A:" + f.host + ":p-9C40_0A.09.00.01:p-0028");
      r.set_start_time(f.start);
      r.set_last_time(f.last);
      for (auto set : {&FLUSHER::IPFlowFlush::set_az_bytes, &FLUSHER::IPFlowFlush::set_za_bytes,
                       &FLUSHER::IPFlowFlush::set_az_packets, &FLUSHER::IPFlowFlush::set_za_packets,
                       &FLUSHER::IPFlowFlush::set_az_payload_bytes, &FLUSHER::IPFlowFlush::set_za_payload_bytes,
                       &FLUSHER::IPFlowFlush::set_setup_rtt, &FLUSHER::IPFlowFlush::set_retransmissions})
        (r.*set)(1);
    }
    SendFlows(s, kGroup, records);
    s.EndEngineFlush(0, stamp);
  }

  std::set<std::string> Hosts(int64_t from, int64_t to) const {
    const VRP::Message reply =
        hub.Query("command: QUERY_SESSIONS_REQUEST query_sessions_request { session_group: \"" + std::string(kGroup) +
                  "\" time_interval { " + Interval(from, to) + " } maxitems: 100 }");
    EXPECT_EQ(reply.command(), VRP::Message::QUERY_SESSIONS_RESPONSE) << ErrorOf(reply);
    std::set<std::string> hosts;
    for (const VRP::SessionT& s : reply.query_sessions_response().sessions()) hosts.insert(s.source_ip().key());
    return hosts;
  }

  QueryHub hub;
  int64_t t0 = 0;
};

}  // namespace

// The 1970 slice's block begins with a one-packet flow at second 0; a flow at second 0 that timed out is written
// with a flush of 2026. Each is found by every window that holds second 0 and by no other; a window of second
// 0 alone is a window, not an absent one.
TEST_F(SessionWindows, AFlowAtSecondZeroIsFoundByTheWindowsThatHoldIt) {
  hub.Start();
  hub.senders[0]->OpenEngine(0, "offline");
  const std::string lone = "0A.03.00.01", longer = "0A.03.00.02", later = "0A.03.00.03", late = "0A.03.00.04",
                    recent = "0A.03.00.05";
  Flush(60, {{lone, 0, 0}, {longer, 0, 5}, {later, 30, 30}});
  Flush(t0, {{late, 0, 0}, {recent, t0 - 30, t0 - 2}});
  ASSERT_TRUE(hub.tree.WaitForLog("END-ENGINE-FLUSH", 2)) << hub.tree.Log();
  ASSERT_EQ(hub.tree.Catalog("SELECT COUNT(*) FROM SLICES"), "2\n");
  const struct {
    int64_t from, to;
    std::set<std::string> hosts;
  } cases[] = {
      {0, 0, {lone, longer, late}},
      {0, 1, {lone, longer, late}},
      {0, 60, {lone, longer, later, late}},
      {1, 60, {longer, later}},
      {6, 60, {later}},
      {31, 1000000000, {}},
      {0, UINT32_MAX, {lone, longer, later, late, recent}},
      {t0 - 60, t0, {recent}},
  };
  for (const auto& c : cases) EXPECT_EQ(Hosts(c.from, c.to), c.hosts) << c.from << ".." << c.to;
}

}  // namespace veltor::test
