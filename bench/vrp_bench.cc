// Cost of the largest VRP replies the query daemon sends: 10,000 flows and 10,000 alerts, serialized into a
// reused buffer and parsed into a reused envelope (the way a server loop and a client loop run).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "idl/vrp.pb.h"

namespace {

// Records in each reply, and also the factor that turns iterations into items per second.
constexpr int kRecords = 10000;

void Span(VRP::TimeInterval* t, int64_t from, int64_t to) {
  t->mutable_from()->set_tv_sec(from);
  t->mutable_from()->set_tv_usec(0);
  t->mutable_to()->set_tv_sec(to);
  t->mutable_to()->set_tv_usec(0);
}

// Distinct for i below 2^24, which covers the largest argument used here, 7 * 9999. HostKey(9999)
// is 0A.00.27.0F.
std::string HostKey(int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "0A.%02X.%02X.%02X", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
  return buf;
}

// The mask holds the number to four hex digits, so the text is six characters and fits the buffer:
// 443 gives p-01BB.
std::string PortKey(int port) {
  char buf[8];
  snprintf(buf, sizeof buf, "p-%04X", port & 0xFFFF);
  return buf;
}

// A flow query reply as the flow store fills it, keys resolved.
VRP::Message SessionsReply() {
  VRP::Message m;
  m.set_command(VRP::Message::QUERY_SESSIONS_RESPONSE);
  auto* r = m.mutable_query_sessions_response();
  r->set_session_group("{99A78737-4B41-4387-8F31-8077DB917336}");
  for (int i = 0; i < kRecords; ++i) {
    VRP::SessionT* s = r->add_sessions();
    // Adding to 100000 keeps each number at six digits, so ids are distinct and equally long.
    s->set_session_id("17.1." + std::to_string(100000 + i));
    // Each flow lasts 60 seconds and starts one second after the one before it.
    Span(s->mutable_time_interval(), 1700000000 + i, 1700000060 + i);
    s->set_flow_flags(0x1B);
    s->set_az_bytes(1500LL * i);
    // The LL suffix computes the product in 64 bits. At 10,000 records an int would still do, but
    // 90000 * i passes its range from i = 23,861.
    s->set_za_bytes(90000LL * i);
    s->set_az_packets(10 + i % 100);
    s->set_za_packets(60 + i % 100);
    s->mutable_source_ip()->set_key(HostKey(i));
    s->mutable_source_ip()->set_readable("10.0.0.1");
    // With 10,000 records the ports run from 40000 to 49999 without repeating.
    s->mutable_source_port()->set_key(PortKey(40000 + i % 20000));
    // Keys differ from record to record, while the readable texts are the same in each.
    s->mutable_dest_ip()->set_key(HostKey(i * 7));
    s->mutable_dest_ip()->set_readable("10.0.0.7");
    s->mutable_dest_port()->set_key(PortKey(443));
    s->mutable_dest_port()->set_readable("https");
    s->mutable_protocol()->set_key("06");
    s->mutable_protocol()->set_readable("tcp");
    s->set_az_payload_bytes(1000LL * i);
    s->set_za_payload_bytes(80000LL * i);
    s->set_setup_rtt(1200);
    s->set_retransmissions(i % 5);
    s->set_probe_id("probe0");
  }
  return m;
}

// An alert query reply as the alert store fills it, keys resolved.
VRP::Message AlertsReply() {
  VRP::Message m;
  m.set_command(VRP::Message::QUERY_ALERTS_RESPONSE);
  auto* r = m.mutable_query_alerts_response();
  r->set_alert_group("{A0FA9464-B496-4A20-A9AB-4D2D09AFF902}");
  for (int i = 0; i < kRecords; ++i) {
    VRP::AlertT* a = r->add_alerts();
    a->mutable_time()->set_tv_sec(1700000000 + i);
    a->mutable_time()->set_tv_usec(0);
    a->set_alert_id("17.1." + std::to_string(200000 + i));
    a->mutable_source_ip()->set_key(HostKey(i));
    a->mutable_source_port()->set_key(PortKey(40000 + i % 20000));
    a->mutable_destination_ip()->set_key(HostKey(i * 3));
    a->mutable_destination_port()->set_key(PortKey(80));
    // Signature keys repeat after 300 alerts, from 2000000 to 2000299, so many alerts share one.
    a->mutable_sigid()->set_key(std::to_string(2000000 + i % 300));
    a->mutable_classification()->set_key("trojan-activity");
    a->mutable_priority()->set_key("1");
    a->mutable_dispatch_time()->set_tv_sec(1700000000 + i);
    a->mutable_dispatch_time()->set_tv_usec(123456);
    a->set_dispatch_message1("ET MALWARE Suspicious User-Agent");
    a->set_dispatch_message2("http_user_agent; content:\"x\"");
    a->set_probe_id("probe0");
    a->set_alert_status("new");
    a->set_tactic_id("TA0011");
    a->set_technique_id("T1071");
  }
  return m;
}

// The string lives outside the loop and keeps its capacity, so after the first iteration the time
// is that of serializing and not of growing the buffer.
void Serialize(benchmark::State& state, const VRP::Message& reply) {
  std::string wire;
  for (auto _ : state) {
    reply.SerializePartialToString(&wire);  // what senders call: no second pass over required fields
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  // The reply never changes, so the size left by the last iteration holds for all of them.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}

// The envelope is kept across iterations: parsing clears it first, but protobuf retains memory of
// cleared messages for reuse. Moving it into the loop would add building and freeing 10,000
// records to each iteration.
void Parse(benchmark::State& state, const VRP::Message& reply) {
  const std::string wire = reply.SerializeAsString();
  VRP::Message m;
  for (auto _ : state) {
    // A failed parse marks the run as an error, so no timing is reported for a reply that was not
    // read.
    if (!m.ParseFromString(wire)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}

// The reply is a temporary built before Serialize is entered, so filling it stays outside the
// timed loop, and it lives until the call returns.
void BM_SerializeSessions(benchmark::State& state) { Serialize(state, SessionsReply()); }
void BM_ParseSessions(benchmark::State& state) { Parse(state, SessionsReply()); }
void BM_SerializeAlerts(benchmark::State& state) { Serialize(state, AlertsReply()); }
void BM_ParseAlerts(benchmark::State& state) { Parse(state, AlertsReply()); }

BENCHMARK(BM_SerializeSessions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSessions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerializeAlerts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAlerts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
