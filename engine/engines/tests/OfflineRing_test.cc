// The built engine imports a capture of real clients (curl fetching 4 MB files from an HTTP server, dig)
// with the packet store on: a reader written from the file format alone (tests/data/ring2pcap.py, keyed by
// `openssl kdf` and decrypting by `openssl enc`) exports the ring files as pcap, and tshark sees the source
// capture's frames in them; the slice database is read with sqlite3.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/hublink/tests/support/StandIns.h"

namespace {

using veltor::test::CommandOutput;

const std::string kData = VELTOR_SOURCE_DIR "/engine/packetstore/tests/data";
const std::string kPass = "correct horse battery staple";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Tab-separated fields, empty ones kept.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  size_t from = 0;
  for (size_t at; (at = line.find('\t', from)) != std::string::npos; from = at + 1) fields.push_back(line.substr(from, at - from));
  fields.push_back(line.substr(from));
  return fields;
}

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  return files;
}

struct Export {
  std::vector<std::string> blocks;  // the reader's JSON lines
  std::string pcap;
};

class OfflineRing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || CommandOutput("tshark -v 2>/dev/null").empty()) return;
    s_dir = new veltor::test::TempDir();
    s_capture = *s_dir / "clients.pcap";
    CommandOutput("unshare -n sh '" + kData + "/record_bulk_clients.sh' '" + s_capture + "'");
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: records its capture in a network namespace of its own";
    if (!s_dir) GTEST_SKIP() << "tshark is not available";
  }

  // Runs the engine on the capture with the given settings; the ring files in slice order.
  std::vector<std::string> Run(veltor::test::ContextTree& tree, const std::map<std::string, std::string>& settings) {
    veltor::test::PrepareMeteringTree(tree);
    // Several workers: slabs still reach the store in capture order.
    tree.Set("Tuning/InflightTokens", "4");
    veltor::test::EnablePacketStore(tree, kPass);
    for (const auto& [k, v] : settings) tree.Set(k, v);
    veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
    hub.Start();
    veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
      return veltor::test::AgentAnswer(r, {hub.endpoint()});
    });
    const veltor::test::RunResult run = veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", s_capture});
    EXPECT_EQ(run.status, 0) << run.output << tree.Log();
    std::vector<std::string> rings;
    if (!MiscUtilsValidDb(tree.ringDir)) return rings;
    for (const std::string& row : Lines(CommandOutput("sqlite3 '" + tree.ringDir + "/METASLICE.SQDB' "
                                                      "\"SELECT STATUS || '/' || NAME FROM SLICES ORDER BY id;\"")))
      rings.push_back(tree.ringDir + "/" + row);
    return rings;
  }

  static bool MiscUtilsValidDb(const std::string& ringDir) {
    struct stat st {};
    return stat((ringDir + "/METASLICE.SQDB").c_str(), &st) == 0;
  }

  Export Read(const std::vector<std::string>& rings, const std::string& name) {
    Export e;
    e.pcap = *s_dir / name;
    std::string cmd = "/usr/bin/python3 '" + kData + "/ring2pcap.py' '" + kPass + "' '" + e.pcap + "'";
    for (const std::string& r : rings) cmd += " '" + r + "'";
    e.blocks = Lines(CommandOutput(cmd));
    return e;
  }

  static std::vector<std::string> Tshark(const std::string& pcap, const std::string& fields) {
    return Lines(CommandOutput("tshark -r '" + pcap + "' -T fields " + fields + " 2>/dev/null"));
  }

  static veltor::test::TempDir* s_dir;
  static std::string s_capture;
};

veltor::test::TempDir* OfflineRing::s_dir = nullptr;
std::string OfflineRing::s_capture;

// A JSON number field of a reader line.
uint64_t Field(const std::string& line, const std::string& name) {
  const size_t at = line.find("\"" + name + "\": ");
  return at == std::string::npos ? ~0ULL : std::stoull(line.substr(at + name.size() + 4));
}

std::string IndexHex(const std::string& line) {
  const size_t at = line.find("\"index\": \"") + 10;
  return line.substr(at, line.find('"', at) - at);
}

bool IndexHas(const std::string& hex, int map, uint32_t bit) {
  const size_t byte = map * 8192 + bit / 8;
  const int value = std::stoi(hex.substr(2 * byte, 2), nullptr, 16);
  return (value >> (bit % 8)) & 1;
}

TEST_F(OfflineRing, FullStoreHoldsTheCaptureAndItsSlices) {
  veltor::test::ContextTree tree;
  const std::vector<std::string> rings = Run(tree, {{"Ring/DefaultMode", "full"}, {"Ring/FileSizeMB", "8"}});
  ASSERT_GE(rings.size(), 2u) << "a capture of 12 MB fills more than one file of two blocks";
  const Export e = Read(rings, "full.pcap");
  const std::string fields = "-e frame.time_epoch -e frame.len -e frame.cap_len";
  const std::vector<std::string> source = Tshark(s_capture, fields), stored = Tshark(e.pcap, fields);
  ASSERT_GT(source.size(), 100u);
  EXPECT_EQ(stored, source);
  // The bytes too.
  EXPECT_EQ(Tshark(e.pcap, "-e frame.md5_hash -o frame.generate_md5_hash:TRUE"),
            Tshark(s_capture, "-e frame.md5_hash -o frame.generate_md5_hash:TRUE"));

  // Each block's meta counts what the reader found in it; its index marks its frames' addresses and ports.
  // (The first header of each kind: an ICMP error quotes a second one.)
  const std::vector<std::string> hosts = Tshark(e.pcap, "-E occurrence=f -e ip.src -e ip.dst -e tcp.srcport "
                                                        "-e tcp.dstport -e udp.srcport -e udp.dstport -e icmp.type");
  size_t frame = 0;
  for (const std::string& block : e.blocks) {
    SCOPED_TRACE(block.substr(0, 120));
    EXPECT_EQ(Field(block, "packets"), Field(block, "records"));
    EXPECT_EQ(Field(block, "bytes"), Field(block, "record_bytes"));
    const std::string index = IndexHex(block);
    for (uint64_t i = 0; i < Field(block, "records"); ++i, ++frame) {
      ASSERT_LT(frame, hosts.size());
      const std::vector<std::string> f = Split(hosts[frame]);
      ASSERT_EQ(f.size(), 7u);
      // A frame that is neither TCP nor UDP marks address 0.0.0.0 and port 0.
      const bool ports = !f[2].empty() || !f[4].empty();
      for (const std::string& text : ports ? std::vector<std::string>{f[0], f[1]} : std::vector<std::string>{"0.0.0.0"}) {
        in_addr addr{};
        ASSERT_EQ(inet_pton(AF_INET, text.c_str(), &addr), 1) << text;
        const uint32_t v = ntohl(addr.s_addr);
        EXPECT_TRUE(IndexHas(index, 0, v & 0xFFFF) && IndexHas(index, 1, (v >> 8) & 0xFFFF) &&
                    IndexHas(index, 2, v >> 16))
            << text;
      }
      for (const std::string& port : ports ? std::vector<std::string>{f[2], f[3], f[4], f[5]} : std::vector<std::string>{"0"})
        if (!port.empty()) {
          EXPECT_TRUE(IndexHas(index, 3, std::stoul(port))) << port;
        }
    }
  }
  EXPECT_EQ(frame, source.size());

  // One row per slice, numbered on; FIRST_TS the first packet's second, the closed slice's LAST_TS the
  // earliest time of the chunk that did not fit, the last slice's its last packet.
  const std::vector<std::string> rows =
      Lines(CommandOutput("sqlite3 '" + tree.ringDir + "/METASLICE.SQDB' \"SELECT id, STATUS, FIRST_TS, LAST_TS FROM "
                          "SLICES ORDER BY id;\""));
  ASSERT_EQ(rows.size(), rings.size());
  EXPECT_EQ(rows[0].substr(0, 7), "1|oper|");
  const long firstSecond = std::stol(source.front());
  const long lastSecond = std::stol(source.back());
  EXPECT_EQ(rows.front().substr(7, rows.front().find('|', 7) - 7), std::to_string(firstSecond));
  EXPECT_EQ(rows.back().substr(rows.back().rfind('|') + 1), std::to_string(lastSecond));
  const std::vector<std::string> firsts = Lines(CommandOutput(
      "for r in " + [&] {
        std::string all;
        for (const auto& r : rings) all += "'" + r + "' ";
        return all;
      }() + "; do /usr/bin/python3 -c \"import struct,sys; d=open(sys.argv[1],'rb').read(); print(struct.unpack_from('<i', d, 4096)[0])\" \"$r\"; done"));
  for (size_t i = 0; i < rows.size(); ++i) {
    // FIRST_TS is the first block's earliest second: also for a slice that a full file opened.
    EXPECT_EQ(rows[i].substr(rows[i].find('|', 5) + 1, rows[i].rfind('|') - rows[i].find('|', 5) - 1), firsts[i]) << rows[i];
  }

  // The stage's counters agree with the export.
  const auto counters = veltor::test::StatsPageCounters(tree.runStateDir, "RINGQ");
  EXPECT_EQ(counters.at("push"), source.size());
  EXPECT_EQ(counters.at("droppedpkts"), 0u);
  uint64_t bytes = 0;
  for (const std::string& block : e.blocks) bytes += Field(block, "bytes");
  EXPECT_EQ(counters.at("slabbytes"), bytes);

  // A restart numbers its slice on from the last one.
  const size_t before = rows.size();
  veltor::test::CStandInHub hub("ipc://" + tree.Path("flush1"));
  hub.Start();
  veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
    return veltor::test::AgentAnswer(r, {hub.endpoint()});
  });
  ASSERT_EQ(veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", s_capture}).status, 0);
  const std::vector<std::string> after = Lines(
      CommandOutput("sqlite3 '" + tree.ringDir + "/METASLICE.SQDB' \"SELECT MIN(id) FROM SLICES WHERE id > " +
                    std::to_string(before) + ";\""));
  EXPECT_EQ(after, std::vector<std::string>{std::to_string(before + 1)});
}

TEST_F(OfflineRing, HeadersAndFlowCapsStoreParts) {
  {
    veltor::test::ContextTree tree;
    const std::vector<std::string> rings = Run(tree, {{"Ring/DefaultMode", "headers"}, {"Ring/FileSizeMB", "64"}});
    const Export e = Read(rings, "headers.pcap");
    // TCP frames keep their Ethernet, IPv4 and TCP headers, as tshark reads their lengths; what the
    // decoders make of other frames is at most the frame.
    const std::vector<std::string> stored = Tshark(e.pcap, "-e frame.cap_len");
    const std::vector<std::string> layers = Tshark(s_capture, "-e frame.len -e ip.hdr_len -e tcp.hdr_len");
    ASSERT_EQ(stored.size(), layers.size());
    size_t tcp = 0;
    for (size_t i = 0; i < stored.size(); ++i) {
      const std::vector<std::string> f = Split(layers[i]);
      if (f.size() == 3 && !f[2].empty() && f[1].find(',') == std::string::npos) {
        ++tcp;
        EXPECT_EQ(std::stoi(stored[i]), 14 + std::stoi(f[1]) + std::stoi(f[2])) << i << ": " << layers[i];
      } else {
        EXPECT_LE(std::stoi(stored[i]), std::stoi(f[0])) << i << ": " << layers[i];
      }
    }
    EXPECT_GT(tcp, 100u);
  }
  {
    // flowcap10k: every TCP connection keeps its first frames up to the mark past 10,240 bytes.
    veltor::test::ContextTree tree;
    const std::vector<std::string> rings = Run(tree, {{"Ring/DefaultMode", "flowcap10k"}, {"Ring/FileSizeMB", "64"}});
    const Export e = Read(rings, "flowcap.pcap");
    const std::string fields = "-e frame.time_epoch -e tcp.stream -e tcp.len";
    const std::vector<std::string> source = Tshark(s_capture, fields), stored = Tshark(e.pcap, fields);
    EXPECT_LT(stored.size() * 2, source.size());
    // The stored frames are the source's, in order.
    size_t at = 0;
    for (const std::string& s : stored) {
      while (at < source.size() && source[at] != s) ++at;
      ASSERT_LT(at, source.size()) << s;
      ++at;
    }
    // Each connection keeps its frames until one takes it past 10,240 bytes (that one is marked already);
    // the large ones lose the rest.
    std::map<std::string, int64_t> carried;
    for (const std::string& s : source) {
      const std::vector<std::string> f = Split(s);
      if (f.size() < 3 || f[1].empty()) continue;  // not TCP
      carried[f[1]] += std::stoll(f[2]);
      if (carried[f[1]] <= 10240) {
        EXPECT_NE(std::find(stored.begin(), stored.end(), s), stored.end()) << s;
      }
    }
  }
  for (const auto& settings : std::vector<std::map<std::string, std::string>>{
           {{"Ring/DefaultMode", "ignore"}}, {{"Ring/DefaultMode", "full"}, {"Ring/Enabled", "false"}}}) {
    // Nothing is stored, and no store is made.
    veltor::test::ContextTree tree;
    EXPECT_TRUE(Run(tree, settings).empty());
    EXPECT_TRUE(Files(tree.ringDir).empty());
  }
}

}  // namespace
