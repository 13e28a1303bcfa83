// Hostile flow exports through the built engine: datagrams written here from the published formats, sent as
// UDP to the flow-export port in a capture that the engine imports in NETFLOW_TAP mode into a stand-in hub.
// Good records ride in the same datagrams, and what they meter must stay exact.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/engines/tests/support/ImportCounts.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "plugins/flowdecoders/SFlowDecoder.h"
#include "plugins/tests/support/PluginHarness.h"
#include "plugins/tests/support/SFlowDatagram.h"
#include "plugins/tests/support/V9Export.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Totals = veltor::test::HostTotals;
using veltor::test::CommandOutput;

using veltor::plugins::test::Append;
using veltor::plugins::test::Put16;
using veltor::plugins::test::Put32;
using veltor::plugins::test::Put64;
using veltor::plugins::test::Set;
using veltor::plugins::test::Template;
using veltor::plugins::test::V9;

uint32_t IP4(const char* text) {
  unsigned a, b, c, d;
  sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d);
  return a << 24 | b << 16 | c << 8 | d;
}
std::string HostKey(uint32_t a) {
  char key[16];
  snprintf(key, sizeof key, "%02X.%02X.%02X.%02X", a >> 24, a >> 16 & 0xFF, a >> 8 & 0xFF, a & 0xFF);
  return key;
}

// Records of template 256: addresses, ports, protocol, 8-byte bytes and packets, the input interface.
const std::vector<std::pair<uint16_t, uint16_t>> kFields = {{8, 4}, {12, 4}, {7, 2}, {11, 2}, {4, 1},
                                                            {1, 8}, {2, 8}, {10, 4}};
struct Record {
  uint32_t src, dst;
  uint64_t bytes, packets;
  uint32_t input;
};
Bytes Data(const Record& r) {
  Bytes b(4 + 4 + 2 + 2 + 1 + 8 + 8 + 4, 0);
  Put32(b, 0, r.src);
  Put32(b, 4, r.dst);
  Put16(b, 8, 40000);
  Put16(b, 10, 80);
  b[12] = 6;
  Put64(b, 13, r.bytes);
  Put64(b, 21, r.packets);
  Put32(b, 29, r.input);
  return b;
}
// One datagram of the template and the records (the template in each, so that any worker meters them).
Bytes V9Records(const std::vector<Record>& records, uint32_t sourceId = 0) {
  Bytes data;
  for (const Record& r : records) data = Append(data, Data(r));
  return V9({Set(0, Template(256, kFields)), Set(256, data)}, sourceId);
}
void Add(Totals& t, const Record& r, uint64_t bytes, uint64_t packets) {
  for (uint32_t host : {r.src, r.dst}) {
    t[HostKey(host)].first += static_cast<long>(bytes);
    t[HostKey(host)].second += static_cast<long>(packets);
  }
}

// Lines of the log that match `pattern`, each with its first group as a number (0 without one).
std::vector<long> Matches(const std::string& log, const std::string& pattern) {
  std::vector<long> out;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back(it->size() > 1 && (*it)[1].matched ? std::stol((*it)[1].str()) : 0);
  return out;
}

class FlowExportHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    veltor::test::PrepareMeteringTree(tree);
    if (HasFatalFailure()) return;
    tree.Set("App/VeltorMode", "NETFLOW_TAP");
  }

  // The datagrams as UDP from 192.0.2.1 to `port`, one a second.
  std::string Capture(const std::vector<Bytes>& datagrams, uint16_t port = 2055) {
    const std::string path = tree.Path("exports-" + std::to_string(port) + ".pcap");
    std::string error;
    EXPECT_TRUE(veltor::plugins::test::WriteUDPCapture(path, 40000, port, datagrams, &error)) << error;
    return path;
  }

  // Datagrams from several exporters: each from its address to port 2055, one a millisecond.
  std::string CaptureFrom(const std::vector<std::pair<uint32_t, Bytes>>& datagrams) {
    const std::string path = tree.Path("exporters.pcap");
    std::string error;
    EXPECT_TRUE(veltor::plugins::test::WriteExportCapture(path, 40000, 2055, datagrams, 1000, &error)) << error;
    return path;
  }

  // The test of TemplatesOfOneAddressTakeNoMoreThanItsShare, under one source id or a source id each.
  void TemplatesOfOneAddress(bool oneSourceId);

  std::vector<FLUSHER::Message> Import(const std::string& capture) {
    veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
    hub.Start();
    veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
      return veltor::test::AgentAnswer(r, {hub.endpoint()});
    });
    const veltor::test::RunResult run =
        veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", capture});
    EXPECT_EQ(run.status, 0) << run.output << tree.Log();
    // The engine has ended, so its CLOSE_ENGINE is on its way or lost: each frame is parsed once, at the end.
    EXPECT_TRUE(hub.WaitForLast(FLUSHER::Message::CLOSE_ENGINE))
        << hub.Frames().size() << " frames came, the last not CLOSE_ENGINE\n" << tree.Log();
    std::vector<FLUSHER::Message> messages;
    for (const std::string& frame : hub.Frames()) {
      FLUSHER::Message m;
      if (m.ParseFromString(frame)) messages.push_back(std::move(m));
    }
    return messages;
  }

  veltor::test::ContextTree tree;
};

// One exporter address sends 160 templates of 16,000 fields, each under a source id of its own or all under
// one, beside a good exporter whose template and records come throughout: the address keeps its share of the
// store and no more, each slab context's dump stays small, the good exporter's records are all metered.
void FlowExportHostile::TemplatesOfOneAddress(bool oneSourceId) {
  const uint32_t goodExporter = IP4("192.0.2.7"), hostile = IP4("192.0.2.66");
  const Record good{IP4("10.1.0.1"), IP4("10.1.0.2"), 1000, 2, 2};
  std::vector<std::pair<uint32_t, Bytes>> datagrams;
  Totals expected;
  for (uint32_t d = 0; d < 160; ++d) {
    if (d % 8 == 0) {
      datagrams.push_back({goodExporter, V9Records({good, good})});
      Add(expected, good, 2 * good.bytes, 2 * good.packets);
    }
    const uint16_t id = static_cast<uint16_t>(oneSourceId ? 300 + d : 300);
    datagrams.push_back({hostile, V9({Set(0, Template(id, std::vector<std::pair<uint16_t, uint16_t>>(16000, {1, 4})))},
                                     oneSourceId ? 1 : d + 1)});
  }
  datagrams.push_back({goodExporter, V9Records({good})});
  Add(expected, good, good.bytes, good.packets);

  const std::vector<FLUSHER::Message> messages = Import(CaptureFrom(datagrams));
  EXPECT_EQ(veltor::test::Totals(veltor::test::FlushedHosts(messages)), expected) << tree.Log();
  const std::string log = tree.Log();
  EXPECT_NE(log.find("of router 192.0.2.66 key "), std::string::npos) << log.substr(0, 4000);
  EXPECT_NE(log.find("not kept: its address holds its share of the template store"), std::string::npos);
  // Each meter instance's dump holds at most the hostile address's share (4 of the templates, 16,000 lines
  // each), and the good exporter's templates are in the dumps.
  const std::string dumps = CommandOutput("find '" + tree.root + "' -name 'TemplateDump-*.txt' -printf '%s %p\\n'");
  ASSERT_FALSE(dumps.empty()) << "no dump written";
  std::istringstream in(dumps);
  std::string goodBlocks;
  for (std::string line; std::getline(in, line);) {
    EXPECT_LT(std::stol(line), 5L * 16000 * 48) << line;
    goodBlocks += CommandOutput("grep -h 'Templates for Router 192.0.2.7 ' '" + line.substr(line.find(' ') + 1) + "' || true");
  }
  EXPECT_NE(goodBlocks, "") << dumps;
}

TEST_F(FlowExportHostile, TemplatesOfOneAddressTakeNoMoreThanItsShare) { TemplatesOfOneAddress(false); }
TEST_F(FlowExportHostile, TemplatesOfOneSourceIdTakeNoMoreThanTheirAddressShare) { TemplatesOfOneAddress(true); }

// 60,000 records, each of a new input interface, among good records of one known interface: a bounded number
// of lines names an index, one summary line per period tells the rest, and every record is metered.
TEST_F(FlowExportHostile, NewInterfaceIndexesAreLoggedWithinABudget) {
  const Record good{IP4("10.1.0.1"), IP4("10.1.0.2"), 1000, 2, 2};
  std::vector<Bytes> datagrams;
  Totals expected;
  constexpr int kDatagrams = 1500, kPerDatagram = 40;
  for (int d = 0; d < kDatagrams; ++d) {
    std::vector<Record> records{good};
    Add(expected, good, good.bytes, good.packets);
    for (int i = 0; i < kPerDatagram; ++i) {
      const Record r{IP4("10.9.0.1"), IP4("10.9.0.2"), 100, 1, static_cast<uint32_t>(1000 + d * kPerDatagram + i)};
      records.push_back(r);
      Add(expected, r, r.bytes, r.packets);
    }
    datagrams.push_back(V9Records(records));
  }
  const std::vector<FLUSHER::Message> messages = Import(Capture(datagrams));
  EXPECT_EQ(veltor::test::Totals(veltor::test::FlushedHosts(messages)), expected) << tree.Log();

  const std::string log = tree.Log();
  const std::vector<long> lines = Matches(log, "Ingress report from router=192\\.0\\.2\\.1 index=(\\d+)");
  const std::vector<long> summaries = Matches(log, "Interface reports: (\\d+) records with new interface indexes");
  long summed = 0;
  for (long n : summaries) summed += n;
  // Each meter instance logs at most 20 indexes a minute and remembers at most 4,096.
  EXPECT_GE(summaries.size(), 1u);
  EXPECT_LE(summaries.size(), 20u);
  // The 60,000 new indexes and interface 2, which each meter instance sees first once: every first sight is
  // either named or in a summary.
  const long instances = static_cast<long>(lines.size()) + summed - kDatagrams * kPerDatagram;
  EXPECT_GE(instances, 1) << log.substr(0, 4000);
  EXPECT_LE(instances, 16);
  EXPECT_LE(static_cast<long>(lines.size()), 20 * instances);
}

// Counts near 2^63: a record of more bytes than its packets could carry is clamped (and said), two true
// records whose sum passes 2^63 hold the hosts at 2^63 - 1 instead of wrapping to negative counts.
TEST_F(FlowExportHostile, CountsNear2To63AreClampedOrHeldAtTheTop) {
  const Record good{IP4("10.1.0.1"), IP4("10.1.0.2"), 1000, 2, 2};
  const Record liar{IP4("10.7.0.1"), IP4("10.7.0.2"), 0x7FFFFFFFFFFFFFF0ull, 1, 2};
  const Record big{IP4("10.8.0.1"), IP4("10.8.0.2"), 1ull << 62, 1ull << 62, 2};
  Totals expected;
  std::vector<Bytes> datagrams;
  for (int d = 0; d < 3; ++d) {
    datagrams.push_back(V9Records({good, liar, good}));
    Add(expected, good, 2 * good.bytes, 2 * good.packets);
    Add(expected, liar, 65535, 1);
  }
  datagrams.push_back(V9Records({good, big, big, good}));
  Add(expected, good, 2 * good.bytes, 2 * good.packets);
  for (uint32_t host : {big.src, big.dst}) expected[HostKey(host)] = {INT64_MAX, INT64_MAX};

  const std::vector<FLUSHER::Message> messages = Import(Capture(datagrams));
  EXPECT_EQ(veltor::test::Totals(veltor::test::FlushedHosts(messages)), expected) << tree.Log();
  const std::string log = tree.Log();
  // Said once per meter instance that met one (first and every thousandth).
  EXPECT_GE(Matches(log, "Router 192\\.0\\.2\\.1: record counts clamped, they cannot be true: "
                         "bytes=9223372036854775792 packets=1 rate=1 \\(suspect records so far: 1\\)").size(), 1u)
      << log;
}

// An sFlow sample of frame length and sampling rate 0xFFFFFFFF counts the rate's packets at 65,535 bytes
// each; the good samples beside it are metered as they are.
TEST_F(FlowExportHostile, SFlowSampleOfImpossibleLengthIsClamped) {
  using namespace veltor::plugins::test;
  auto sample = [](const char* src, const char* dst, uint32_t sequence, uint32_t rate, uint32_t length) {
    FrameSpec f;
    f.src = src;
    f.dst = dst;
    return std::pair<uint32_t, Xdr>{SFLFLOW_SAMPLE, FlowSample(sequence, rate, 2, 3, {{1, SampledHeader(EthernetFrame(f), length)}})};
  };
  std::vector<Bytes> datagrams;
  for (uint32_t d = 0; d < 3; ++d)
    datagrams.push_back(SFlowV5({sample("10.1.0.1", "10.1.0.2", 3 * d + 1, 10, 100),
                                 sample("10.7.0.1", "10.7.0.2", 3 * d + 2, 0xFFFFFFFFu, 0xFFFFFFFFu),
                                 sample("10.1.0.1", "10.1.0.2", 3 * d + 3, 10, 100)},
                                "192.0.2.1", -1, d + 1));
  Totals expected;
  for (const char* host : {"0A.01.00.01", "0A.01.00.02"}) expected[host] = {3 * 2 * 1000, 3 * 2 * 10};
  for (const char* host : {"0A.07.00.01", "0A.07.00.02"})
    expected[host] = {3 * 0xFFFFFFFFL * 65535, 3 * 0xFFFFFFFFL};

  const std::vector<FLUSHER::Message> messages = Import(Capture(datagrams, 6343));
  EXPECT_EQ(veltor::test::Totals(veltor::test::FlushedHosts(messages)), expected) << tree.Log();
  const std::string log = tree.Log();
  EXPECT_NE(log.find("SFLOW: agent 192.0.2.1: sample counts clamped, they cannot be true: frame length=4294967295 "
                     "rate=4294967295 (suspect samples so far: 1)"),
            std::string::npos)
      << log;
}

}  // namespace
