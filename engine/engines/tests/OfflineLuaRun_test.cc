// Lua scripts as components of the built engine in the run mode "offline": a protocol-handler script for a
// protocol of its own on UDP port 9000, a simple-counter script on that protocol and a counter-group script
// with the group it fills, placed in the context's configured Lua directory. A capture of the test's own
// generator is imported into a stand-in hub; the group's buckets are what tshark counts for the datagrams
// of port 9000, and the Hosts group is still tshark's.

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/engines/tests/support/ImportCounts.h"
#include "engine/hublink/tests/support/StandIns.h"

namespace {

using veltor::test::CommandOutput;
using veltor::test::WriteFile;

constexpr const char* kProto = "{7E570059-0003-4000-8000-000000009000}";
constexpr const char* kGroup = "{7E570059-0004-4000-8000-000000000001}";

const std::string kHandler = std::string(R"(VeltorPlugin = {
  id = { name = "Port 9000 decoder" },
  protocol_handler = {
    control = { guid = ")") + kProto +
                             R"(", name = "P9000",
                host_protocol_guid = "{14D7AB53-CC51-47E9-8814-9C06AAE60189}", host_protocol_ports = { 9000 } },
    parselayer = function(layer) return layer:layer_bytes(), nil end,
  },
}
)";

const std::string kCounter = std::string(R"(VeltorPlugin = {
  id = { name = "Port 9000 counter" },
  simplecounter = {
    protocol_guid = ")") + kProto +
                             R"(",
    onpacket = function(engine, layer)
      local key = string.format("%02X", layer:getbyte(0))
      engine:update_counter_bytes(")" +
                             kGroup + R"(", key, 0)
      engine:update_counter(")" +
                             kGroup + R"(", key, 1, 1)
    end,
  },
}
)";

const std::string kGroupScript = std::string(R"(VeltorPlugin = {
  id = { name = "Port 9000 group" },
  countergroup = {
    control = { guid = ")") + kGroup +
                                 R"(", name = "Port 9000", description = "by first byte", bucketsize = 60 },
    meters = { { 0, T.K.vartype.COUNTER, 10, "bytes", "Bytes", "Bytes" },
               { 1, T.K.vartype.COUNTER, 10, "packets", "Packets", "Packets" } },
    keyinfo = { { "0A", "ten" } },
  },
}
)";

// Ethernet, IPv4 and UDP (or TCP) frames between 10.0.0.1 and 10.0.0.2, a few per second within one minute:
// port 9000 both ways with first payload bytes 0x0A and 0x0B (one payload with zero bytes), DNS and other
// UDP ports beside them, and TCP to port 9000, which the UDP access point does not touch.
void WriteCapture(const std::string& path) {
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* out = pcap_dump_open(dead, path.c_str());
  ASSERT_NE(out, nullptr);
  const struct {
    int protocol;
    uint16_t source, destination;
    std::string payload;
  } frames[] = {
      {17, 40000, 9000,
       "\x0A"
       "first"},
      {17, 9000, 40000,
       "\x0B"
       "reply to it"},
      {17, 40001, 9000, std::string("\x0A\0\0\0", 4)},
      {17, 40002, 53,
       "\x0A"
       "not dns"},
      {17, 40003, 8999,
       "\x0B"
       "near"},
      {6, 40004, 9000,
       "\x0A"
       "tcp"},
      {17, 9000, 40001,
       "\x0B"
       "last"},
  };
  long second = 1766000040;
  int usec = 0;
  for (const auto& f : frames) {
    const size_t transport = f.protocol == 17 ? 8 : 20;
    std::vector<unsigned char> b(14 + 20 + transport + f.payload.size(), 0);
    b[12] = 0x08;
    const size_t ipLength = b.size() - 14;
    const unsigned char ip[20] = {0x45,
                                  0,
                                  static_cast<unsigned char>(ipLength >> 8),
                                  static_cast<unsigned char>(ipLength),
                                  0,
                                  1,
                                  0x40,
                                  0,
                                  64,
                                  static_cast<unsigned char>(f.protocol),
                                  0,
                                  0,
                                  10,
                                  0,
                                  0,
                                  1,
                                  10,
                                  0,
                                  0,
                                  2};
    std::copy(std::begin(ip), std::end(ip), b.begin() + 14);
    unsigned char* t = b.data() + 34;
    t[0] = f.source >> 8, t[1] = f.source & 0xFF, t[2] = f.destination >> 8, t[3] = f.destination & 0xFF;
    if (f.protocol == 17) {
      t[4] = static_cast<unsigned char>((8 + f.payload.size()) >> 8);
      t[5] = static_cast<unsigned char>(8 + f.payload.size());
    } else {
      t[12] = 0x50;
      t[13] = 0x18;  // PSH ACK
      t[14] = 0x10;
    }
    std::copy(f.payload.begin(), f.payload.end(), b.begin() + 34 + transport);
    pcap_pkthdr h{};
    h.ts.tv_sec = second;
    h.ts.tv_usec = usec;
    usec += 150000;
    h.caplen = h.len = static_cast<bpf_u_int32>(b.size());
    pcap_dump(reinterpret_cast<u_char*>(out), &h, b.data());
  }
  pcap_dump_close(out);
  pcap_close(dead);
}

// Per key (the first payload byte): bytes and packets of the UDP datagrams on port 9000, as tshark sees them.
std::map<std::string, std::pair<long, long>> TsharkPort9000(const std::string& pcap) {
  std::istringstream lines(CommandOutput("tshark -r '" + pcap +
                                         "' -Y 'udp.port==9000' -T fields -E separator=, -e frame.len -e udp.payload"
                                         " 2>/dev/null"));
  std::map<std::string, std::pair<long, long>> totals;
  for (std::string line; std::getline(lines, line);) {
    const size_t comma = line.find(',');
    std::string key = line.substr(comma + 1, 2);
    for (char& c : key) c = static_cast<char>(toupper(c));
    totals[key].first += std::stol(line.substr(0, comma));
    totals[key].second += 1;
  }
  return totals;
}

std::map<std::string, std::pair<long, long>> Flushed(const std::vector<FLUSHER::Message>& messages) {
  std::map<std::string, std::pair<long, long>> flushed;
  bool inGroup = false;
  for (const FLUSHER::Message& m : messages) {
    if (m.command() == FLUSHER::Message::BEGIN_CG_FLUSH) inGroup = m.begin_cg_flush().guid() == kGroup;
    if (m.command() == FLUSHER::Message::END_CG_FLUSH) inGroup = false;
    if (!inGroup || m.command() != FLUSHER::Message::CG_FLUSH || m.cg_flush().key().rfind("SYS:", 0) == 0) continue;
    if (m.cg_flush().values_size() < 2) continue;
    flushed[m.cg_flush().key()].first += m.cg_flush().values(0);
    flushed[m.cg_flush().key()].second += m.cg_flush().values(1);
  }
  return flushed;
}

TEST(OfflineLuaRun, ScriptComponentsDecodeAndMeterTheirProtocol) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the engine hands its tree to the run-as user";
  if (CommandOutput("tshark -v 2>/dev/null").empty()) GTEST_SKIP() << "tshark is not available";
  veltor::test::ContextTree tree;
  // The engine replaces its configured script directory with the domain's at start; these scripts come
  // from a directory of VELTOR_LUA_PATHS.
  const std::string lua = tree.Path("scripts");
  setenv("VELTOR_LUA_PATHS", lua.c_str(), 1);
  CommandOutput("mkdir -p '" + lua + "' && chmod 0755 '" + lua + "'");
  WriteFile(lua + "/handler.lua", kHandler);
  WriteFile(lua + "/counter.lua", kCounter);
  WriteFile(lua + "/group.lua", kGroupScript);
  CommandOutput("chmod 0644 '" + lua + "'/*.lua");
  veltor::test::PrepareMeteringTree(tree);
  if (HasFatalFailure()) return;
  const std::string pcap = tree.Path("port9000.pcap");
  WriteCapture(pcap);
  if (HasFatalFailure()) return;

  auto sql = [&](const std::string& query) {
    return CommandOutput("sqlite3 '" + tree.configDB + "' \"" + query + "\"");
  };
  EXPECT_EQ(sql("SELECT ShortName FROM VELTOR_PLUGINS WHERE LibraryName LIKE '%.lua' ORDER BY ShortName"),
            "Port 9000 counter\nPort 9000 decoder\nPort 9000 group\n");
  EXPECT_EQ(sql(std::string("SELECT SubItem,VarType,Name FROM VELTOR_CTL_COUNTERVARS WHERE ItemGUID='") + kGroup +
                "' AND SubItem < 2 ORDER BY SubItem"),
            "0|2|bytes\n1|2|packets\n");
  EXPECT_EQ(sql("SELECT Name,Value,ProtID FROM VELTOR_ACCESS_POINTS WHERE Value = 9000"),
            std::string("Port Number|9000|") + kProto + "\n");
  const std::string keys = tree.runStateDir + "/persist/c-" + std::string(kGroup).substr(1, 36) + ".SQT";
  EXPECT_EQ(CommandOutput("sqlite3 '" + keys + "' 'SELECT Key,UserLabel FROM KEYS'"), "0A|ten\n");

  veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
  hub.Start();
  const std::string before = CommandOutput("sqlite3 '" + tree.configDB + "' .dump");
  veltor::test::RunResult run;
  {
    veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
      return veltor::test::AgentAnswer(r, {hub.endpoint()});
    });
    run = veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", pcap});
  }
  unsetenv("VELTOR_LUA_PATHS");
  ASSERT_EQ(run.status, 0) << run.output << tree.Log();
  const std::vector<FLUSHER::Message> messages = veltor::test::UntilClosed(hub);
  ASSERT_FALSE(messages.empty());
  const auto expected = TsharkPort9000(pcap);
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(Flushed(messages), expected) << tree.Log();
  EXPECT_EQ(veltor::test::FlushedHosts(messages), veltor::test::TsharkBuckets(pcap));
  // The engine's own start registered the same plug-ins, group and access point again: no row changed.
  EXPECT_EQ(CommandOutput("sqlite3 '" + tree.configDB + "' .dump"), before);
}

}  // namespace
