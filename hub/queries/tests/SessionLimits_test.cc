// Session queries at the ends of their numbers: flows of volumes near the 64-bit limit pushed into the built
// veltor_flushd on two operator instances, and QUERY_SESSIONS with small and huge limits asked of the built
// veltor_vrpd through the Python client.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "hub/queries/tests/support/QueryHub.h"

namespace veltor::test {
namespace {

// Push sends the flows under this group and Sessions asks for it, so both must use the one value.
constexpr const char* kGroup = "{7A1C2E3F-0B4D-4E5F-8A9B-0C1D2E3F4A5B}";
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The key has the store's form: protocol, A address and port, then Z address and port. The two
// volumes are the bytes from A to Z and back.
struct Flow {
  int instance;
  std::string key;
  int64_t az, za;
};

// Push stores the flows and waits for the flushes, Sessions writes a request for them, and Listed
// reduces the reply to strings that keep its order, so that rank is tested as well as content.
class SessionLimits : public ::testing::Test {
 protected:
  void SetUp() override { t0 = DateSeconds("2026-03-10 10:05:00", "UTC"); }
  void TearDown() override { EXPECT_TRUE(hub.Stop()) << hub.tree.Log(); }

  void Push(const std::vector<Flow>& flows) {
    hub.Start();
    // An instance without flows still gets an engine flush, because the wait at the end counts one
    // log line per instance.
    for (int i = 0; i < QueryHub::kInstances; ++i) {
      FlusherSender& s = *hub.senders[i];
      s.OpenEngine(i);
      s.BeginEngineFlush(i, t0);
      std::vector<FLUSHER::IPFlowFlush> records;
      for (const Flow& f : flows) {
        if (f.instance != i) continue;
        FLUSHER::IPFlowFlush& r = records.emplace_back();
        r.set_key(f.key);
        r.set_start_time(t0 - 30);
        r.set_last_time(t0 - 2);
        r.set_az_bytes(f.az);
        r.set_za_bytes(f.za);
        // These counters play no part in the test. The loop calls each setter through a member
        // pointer to give them the value 1.
        for (auto set : {&FLUSHER::IPFlowFlush::set_az_packets, &FLUSHER::IPFlowFlush::set_za_packets,
                         &FLUSHER::IPFlowFlush::set_az_payload_bytes, &FLUSHER::IPFlowFlush::set_za_payload_bytes,
                         &FLUSHER::IPFlowFlush::set_setup_rtt, &FLUSHER::IPFlowFlush::set_retransmissions})
          (r.*set)(1);
      }
      SendFlows(s, kGroup, records);
      s.EndEngineFlush(i, t0);
    }
    ASSERT_TRUE(hub.tree.WaitForLog("END-ENGINE-FLUSH", QueryHub::kInstances)) << hub.tree.Log();
  }

  // The limit is a 64-bit number here, so that values beyond 32 bits reach the daemon whole.
  // Protocol "06" matches the "06A" keys of the test.
  std::string Sessions(int64_t maxitems) const {
    return "command: QUERY_SESSIONS_REQUEST query_sessions_request { session_group: \"" + std::string(kGroup) +
           "\" time_interval { " + Interval(t0 - 3600, t0 + 3600) + " } maxitems: " + std::to_string(maxitems) +
           " protocol { key: \"06\" } }";
  }
  // "<source ip> <az> <za>" of the reply's flows, in its order.
  static std::vector<std::string> Listed(const VRP::Message& reply) {
    std::vector<std::string> out;
    for (const VRP::SessionT& s : reply.query_sessions_response().sessions())
      out.push_back(s.source_ip().key() + " " + std::to_string(s.az_bytes()) + " " + std::to_string(s.za_bytes()));
    return out;
  }

  QueryHub hub;
  int64_t t0 = 0;
};

}  // namespace

// In wrapping 64-bit arithmetic kMax + kMax is -2, which would rank the largest flow below the one
// with 2000 bytes. A limit of 2^32 cut to 32 bits would be 0 and return nothing. Each flow sits on
// another instance, so the order also depends on how their results are merged.
TEST_F(SessionLimits, TheLargestFlowsAreKeptWhateverTheirVolumesAndTheLimit) {
  // The largest flow's two volumes overflow a 64-bit sum.
  ASSERT_NO_FATAL_FAILURE(Push({
      {0, "06A:0A.00.00.01:p-9C40_0A.00.00.09:p-0050", kMax, kMax},
      {1, "06A:0A.00.00.02:p-9C41_0A.00.00.09:p-0050", 1000, 1000},
      {2, "06A:0A.00.00.03:p-9C42_0A.00.00.09:p-0050", kMax, 0},
  }));
  const std::string top = "0A.00.00.01 " + std::to_string(kMax) + " " + std::to_string(kMax);
  const std::string second = "0A.00.00.03 " + std::to_string(kMax) + " 0";
  const std::string third = "0A.00.00.02 1000 1000";
  const std::vector<std::pair<int64_t, std::vector<std::string>>> cases = {
      {1, {top}},
      {2, {top, second}},
      {kMax, {top, second, third}},
      {int64_t{1} << 32, {top, second, third}},
  };
  for (const auto& [limit, expected] : cases) {
    const VRP::Message reply = hub.Query(Sessions(limit));
    ASSERT_EQ(reply.command(), VRP::Message::QUERY_SESSIONS_RESPONSE) << limit << ": " << ErrorOf(reply);
    // Comparing vectors checks the order, largest first, together with the number of flows.
    EXPECT_EQ(Listed(reply), expected) << limit;
  }
}

}  // namespace veltor::test
