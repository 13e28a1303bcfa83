// The DPI tool's parts below the program: the fast test and the block rules of constraint strings, the
// qualifier's marks, and the output stage's file, limit and stop request.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <oneapi/tbb/scalable_allocator.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/packetstore/RingWriteChunk.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/pluginhost/PlugInManager.h"
#include "tools/probe/DpiRules.h"
#include "tools/probe/DpiStages.h"

namespace {

using namespace veltor::packetpipe;

const std::string kHosts = "{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}";
const std::string kPorts = "{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}";
const std::string kFlows = "{99A78737-4B41-4387-8F31-8077DB917336}";
const std::string kOtherHosts = "{9F5AD3A9-C74D-46D8-A8A8-DCDD773730BA}";

struct R {
  uint32_t a1, a2;
  uint16_t p1, p2, mask;
  bool operator==(const R&) const = default;
};
std::vector<R> Rules(const std::string& s) {
  std::vector<R> out;
  for (const BlockBitmapRule& r : ParseBlockBitmapRules(s)) out.push_back({r.address1, r.address2, r.port1, r.port2, r.mask});
  return out;
}

TEST(DpiRules, FastTestAndRules) {
  const struct {
    std::string constraint;
    bool fast;
    std::vector<R> rules;
  } cases[] = {
      {kHosts + "=C0.A8.01.02,0A.00.00.01", true, {{0xC0A80102, 0, 0, 0, 1}, {0x0A000001, 0, 0, 0, 1}}},
      {kPorts + "=p-0050", true, {{0, 0, 80, 0, 4}}},
      {kOtherHosts + "=0A.0B.0C.0D", true, {{0x0A0B0C0D, 0, 0, 0, 1}}},
      // Both hosts and either port: one rule per port.
      {kHosts + "=0A.00.00.01&" + kHosts + "=0A.00.00.02&" + kPorts + "=p-0050,p-01BB",
       true,
       {{0x0A000001, 0x0A000002, 80, 0, 7}, {0x0A000001, 0x0A000002, 443, 0, 7}}},
      // The same terms in another order: fast, but more than one "=" piece.
      {kPorts + "=p-0050,p-01BB&" + kHosts + "=0A.00.00.01&" + kHosts + "=0A.00.00.02", true, {}},
      {kFlows + "=06A:0A.00.00.01:p-9C40_0A.00.00.02:p-0050,11A:0A.00.00.03:p-0035_0A.00.00.04:p-D000",
       true,
       {{0x0A000001, 0x0A000002, 0x9C40, 80, 15}, {0x0A000003, 0x0A000004, 53, 0xD000, 15}}},
      // Lists the index cannot stand for without losing matches: no rules, every block is read.
      {kFlows + "=01A:0A.00.00.01:p-0000_0A.00.00.02:p-0000", true, {}},
      {kFlows + "=06A:0A.00.00.01:p-9C40_0A.00.00.02:p-0050,01A:0A.00.00.01:p-0000_0A.00.00.02:p-0000", true, {}},
      {kHosts + "=0A.00.00.01~0A.00.00.09", true, {}},
      {kHosts + "=*", true, {}},
      {kHosts + "=0A.00.00.01,*", true, {}},
      {kPorts + "=p-0050~p-0060", true, {}},
      {"{00000000-0000-0000-0000-000000000001}=x|" + kHosts + "=0A.00.00.01", true, {}},
      {kHosts + "!0A.00.00.01", false, {}},
      {"{4cd742b1-c1ca-4708-be78-0fca2eb01a86}=0A.00.00.01", false, {}},
      {"", false, {}},
      {kHosts + "=0A.00.00.01&&" + kPorts + "=p-0050", true, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsFastConstraint(c.constraint), c.fast) << c.constraint;
    EXPECT_EQ(Rules(c.constraint), c.rules) << c.constraint;
  }
}

TEST(DpiRules, RulesAgainstAnIndex) {
  auto index = std::make_unique<RingIndex>();
  index->Clear();
  index->MarkFlow(0x0A000001, 0x0A000002, 40000, 80);
  const auto passes = [&](const std::string& s) { return ParseBlockBitmapRules(s).Passes(*index); };
  EXPECT_TRUE(passes(""));
  EXPECT_TRUE(passes(kHosts + "=0A.00.00.09,0A.00.00.02"));
  EXPECT_FALSE(passes(kHosts + "=0A.00.00.09"));
  EXPECT_TRUE(passes(kPorts + "=p-0050"));
  EXPECT_FALSE(passes(kPorts + "=p-0051"));
  EXPECT_TRUE(passes(kFlows + "=06A:0A.00.00.01:p-9C40_0A.00.00.02:p-0050"));
  EXPECT_FALSE(passes(kFlows + "=06A:0A.00.00.01:p-9C41_0A.00.00.02:p-0050"));
  // Either port of the conversation form is enough, with both hosts.
  EXPECT_TRUE(passes(kHosts + "=0A.00.00.01&" + kHosts + "=0A.00.00.02&" + kPorts + "=p-0050,p-01BB"));
  EXPECT_FALSE(passes(kHosts + "=0A.00.00.01&" + kHosts + "=0A.00.00.03&" + kPorts + "=p-0050,p-01BB"));
}

// Slabs of a real plug-in context, filled by hand.
class DpiStagesTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_tree = new veltor::test::ContextTree();
    veltor::test::PrepareMeteringTree(*s_tree);
    s_plugins = new CXPlugInManager(s_tree->config, -1);
  }
  static void TearDownTestSuite() {
    delete s_plugins;
    delete s_tree;
  }
  void SetUp() override { m_slab = std::make_unique<CPipeContext>(s_plugins, 16, 0, 0, "dpitest", nullptr); }

  // `count` raw-IP packets of `bytes` bytes, link type `link`, flags as the qualifier leaves them.
  void Fill(int count, uint32_t bytes, uint16_t link = 12, bool selected = true) {
    for (int i = 0; i < count; ++i) {
      auto* payload = static_cast<unsigned char*>(scalable_malloc(bytes));
      memset(payload, 0x40 + i, bytes);
      pcap_pkthdr h{};
      h.ts.tv_sec = 1000 + i;
      h.ts.tv_usec = 7 * i;
      h.caplen = bytes;
      h.len = bytes + 10;
      auto* d = new (scalable_malloc(CXDatagram::kBlockSize)) CXDatagram(link, 0, 0, h, payload, nullptr);
      if (selected) {
        d->ClearFlags(static_cast<int>(dpiflag::kSkip));
        d->SetFlags(static_cast<int>(dpiflag::kSelected));
      }
      m_slab->PushDatagram(d);
    }
  }

  static veltor::test::ContextTree* s_tree;
  static CXPlugInManager* s_plugins;
  std::unique_ptr<CPipeContext> m_slab;
  veltor::test::TempDir m_dir;
};
veltor::test::ContextTree* DpiStagesTest::s_tree = nullptr;
CXPlugInManager* DpiStagesTest::s_plugins = nullptr;

TEST_F(DpiStagesTest, QualifierMarks) {
  Fill(2, 60, 12, false);
  m_slab->DatagramAt(1)->SetFlags(0x400000);
  constexpr uint32_t kBits = 0x403081;
  // No datagram metered into the hosts group: the term fails, the empty list matches.
  auto none = CCmdKeyConstraintsGroup::Parse(kHosts + "=0A.00.00.01");
  CQFilterDPI never(*none);
  CFilterQFILT(&never).Process(*m_slab);
  EXPECT_EQ(m_slab->DatagramAt(0)->Flags() & kBits, 0x3001u);
  EXPECT_EQ(m_slab->DatagramAt(1)->Flags() & kBits, 0x3001u);
  auto all = CCmdKeyConstraintsGroup::Parse("");
  CQFilterDPI always(*all);
  CFilterQFILT(&always).Process(*m_slab);
  EXPECT_EQ(m_slab->DatagramAt(0)->Flags() & kBits, 0x403080u);
}

TEST_F(DpiStagesTest, OutputFileHeaderLimitAndStop) {
  const auto hex = [](const std::string& file, size_t at, size_t n) {
    return veltor::test::ReadFile(file).substr(at, n);
  };
  {
    // A .pcap path: header, then the selected records; the header takes the last packet's link type.
    const std::string path = m_dir / "out.pcap";
    {
      CFilterDPIOutput out(path, -1);
      Fill(3, 60, 12);
      m_slab->DatagramAt(1)->SetFlags(static_cast<int>(dpiflag::kSkip));
      // The flows a TCP stage has left at the end of the input ride a datagram without a frame, in a slab of
      // their own when the last packets went before: selected as every datagram is without a constraint, it is
      // still no packet.
      CXDatagram* carrier = m_slab->NewDatagram();
      ASSERT_NE(carrier, nullptr);
      carrier->m_seconds = 1003;
      carrier->ClearFlags(static_cast<int>(dpiflag::kSkip));
      carrier->SetFlags(static_cast<int>(dpiflag::kSelected));
      m_slab->PushDatagram(carrier);
      out.Process(*m_slab);
      EXPECT_FALSE(m_slab->StopRequested());
      EXPECT_EQ(out.PacketsWritten(), 2);
    }
    const std::string file = veltor::test::ReadFile(path);
    ASSERT_EQ(file.size(), 24u + 2 * 76u);
    uint32_t magic, link, sec, usec, cap, wire;
    memcpy(&magic, file.data(), 4);
    memcpy(&link, file.data() + 20, 4);
    memcpy(&sec, file.data() + 24 + 76, 4);
    memcpy(&usec, file.data() + 28 + 76, 4);
    memcpy(&cap, file.data() + 32 + 76, 4);
    memcpy(&wire, file.data() + 36 + 76, 4);
    EXPECT_EQ(magic, 0xA1B2C3D4u);
    EXPECT_EQ(link, 12u);
    EXPECT_EQ(sec, 1002u);
    EXPECT_EQ(usec, 14u);
    EXPECT_EQ(cap, 60u);
    EXPECT_EQ(wire, 70u);
    EXPECT_EQ(hex(path, 24 + 76 + 16, 60), std::string(60, 0x42));
    m_slab->ClearSlab();
  }
  {
    // Nothing written: the header keeps link type 1; "tshark" reads it as an empty capture.
    const std::string path = m_dir / "empty.pcap";
    { CFilterDPIOutput out(path, -1); }
    uint32_t link;
    memcpy(&link, veltor::test::ReadFile(path).data() + 20, 4);
    EXPECT_EQ(link, 1u);
  }
  {
    // The path ".pcap" itself (in the working directory), or another ending: records only.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(m_dir.path().c_str()), 0);
    for (const std::string path : {".pcap", "out.raw"}) {
      const std::string& name = path;
      {
        CFilterDPIOutput out(path, -1);
        Fill(1, 60);
        out.Process(*m_slab);
        m_slab->ClearSlab();
      }
      EXPECT_EQ(veltor::test::ReadFile(path).size(), 76u) << name;
    }
    ASSERT_EQ(chdir(cwd), 0);
  }
  // Records of 76 bytes: a limit of 100 stops at the second, which stays; a limit equal to the total does
  // not stop; -1 is none.
  const struct {
    int64_t limit;
    int packets;
    bool stops;
    int64_t written;
  } limits[] = {{100, 3, true, 2}, {152, 2, false, 2}, {-1, 3, false, 3}, {75, 3, true, 1}};
  for (const auto& l : limits) {
    veltor::test::LogCapture log(m_dir / ("log" + std::to_string(l.limit)));
    SetUp();
    CFilterDPIOutput out(m_dir / "limit.pcap", l.limit);
    Fill(l.packets, 60);
    out.Process(*m_slab);
    EXPECT_EQ(out.PacketsWritten(), l.written) << l.limit;
    EXPECT_EQ(m_slab->StopRequested(), l.stops) << l.limit;
    EXPECT_EQ(log.Has("DPI results hit max limit, requesting pipeline termination : " + (m_dir / "limit.pcap") +
                      " Max Bytes = " + std::to_string(l.limit) + " Current = " + std::to_string(l.written * 76)),
              l.stops);
    m_slab->ClearSlab();
  }
  {
    // A missing directory: the ERROR at construction, then the first record fails and stops the pipeline.
    veltor::test::LogCapture log(m_dir / "missing.log");
    const std::string path = m_dir / "no/such/out.pcap";
    CFilterDPIOutput out(path, -1);
    EXPECT_TRUE(log.Has("Cannot open filtered intermediate output  file : " + path + "Error no = 2"));
    Fill(2, 60);
    out.Process(*m_slab);
    EXPECT_TRUE(m_slab->StopRequested());
    EXPECT_TRUE(log.Has("Filter DPI : Write Error to intermediate file : " + path + " Error = 9"));
    m_slab->ClearSlab();
  }
}

}  // namespace
