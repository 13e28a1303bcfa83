// Exports of the built program against nfdump: the bidirectional flows that `nfdump -B` lists for nfcapd
// files made by nfpcapd (from a generated capture of thousands of TCP and UDP flows, from one of one-packet
// flows all in an hour's first second, and from real clients recorded in a network namespace of the test's
// own) are pushed into the built veltor_flushd over hourly slices of two probe layers, the last slice moved
// to the archive tier; every export, read with Python's csv module, must list exactly the flows that nfdump
// lists with the same filter.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "hub/flushd/tests/support/FlushdFixture.h"
#include "tools/flowexport/tests/FlowExportFixture.h"

namespace veltor::test {
namespace {

constexpr const char* kFlowGroup = "{99A78737-4B41-4387-8F31-8077DB917336}";

std::vector<std::string> Fields(const std::string& line, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t end; (end = line.find(sep, at)) != std::string::npos; at = end + 1) out.push_back(line.substr(at, end - at));
  out.push_back(line.substr(at));
  return out;
}

std::string HostKey(const std::string& text) {
  unsigned char b[16];
  char key[40];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) {
    snprintf(key, sizeof key, "%02X.%02X.%02X.%02X", b[0], b[1], b[2], b[3]);
    return key;
  }
  if (inet_pton(AF_INET6, text.c_str(), b) != 1) return text;
  for (int i = 0; i < 16; ++i) snprintf(key + 2 * i, 3, "%02X", b[i]);
  return key;
}
std::string PortKey(long port) {
  char key[8];
  snprintf(key, sizeof key, "p-%04lX", port);
  return key;
}
// An IPv4 key in dotted form.
std::string Dotted(const std::string& key) {
  unsigned v[4];
  sscanf(key.c_str(), "%02X.%02X.%02X.%02X", &v[0], &v[1], &v[2], &v[3]);
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
}
int64_t UtcSeconds(const std::string& text) {
  struct tm t = {};
  if (!strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &t)) return 0;
  return timegm(&t);
}

// One flow as nfdump -B lists it, in the store's form: A side the higher port, its counters az.
struct BiFlow {
  std::string ipA, portA, ipZ, portZ, proto;
  int64_t start = 0, end = 0, azBytes = 0, zaBytes = 0, azPackets = 0, zaPackets = 0;
  std::string Key() const { return proto + (ipA.size() == 11 ? "A:" : "B:") + ipA + ":" + portA + "_" + ipZ + ":" + portZ; }
  // key, times and counters, as the comparison reads them.
  std::string Row() const {
    return ipA + " " + portA + " " + ipZ + " " + portZ + " " + proto + " " + std::to_string(start) + " " +
           std::to_string(end) + " " + std::to_string(azBytes) + " " + std::to_string(zaBytes) + " " +
           std::to_string(azPackets) + " " + std::to_string(zaPackets);
  }
};

std::multiset<std::string> Rows(const std::vector<BiFlow>& flows) {
  std::multiset<std::string> rows;
  for (const BiFlow& b : flows) rows.insert(b.Row());
  return rows;
}

class QueryFlowStreamNfdump : public FlushdFixture {
 protected:
  void SetUp() override {
    FlushdFixture::SetUp();
    setenv("TZ", "UTC", 1);
    if (access("/usr/bin/nfdump", X_OK) != 0 || access("/usr/bin/nfpcapd", X_OK) != 0)
      GTEST_SKIP() << "nfdump or nfpcapd is not installed";
  }
  // nfcapd files of a capture, in a directory of their own.
  std::string Nfcapd(const std::string& pcap) {
    const std::string dir = pcap + ".nf";
    EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
    CommandOutput("nfpcapd -r " + pcap + " -w " + dir + " 2>&1");
    return dir;
  }
  std::vector<BiFlow> Nfdump(const std::string& filter) const {
    std::vector<BiFlow> out;
    for (const std::string& line :
         Lines(CommandOutput("TZ=UTC nfdump -R " + nfdir + " -B -q -o csv '" + filter + "' 2>/dev/null"))) {
      const std::vector<std::string> f = Fields(line, ',');
      if (f.size() < 15 || f[0] == "ts") continue;
      BiFlow b;
      const long sp = std::stol(f[5]), dp = std::stol(f[6]);
      const bool srcIsA = sp >= dp;
      b.ipA = HostKey(srcIsA ? f[3] : f[4]);
      b.ipZ = HostKey(srcIsA ? f[4] : f[3]);
      b.portA = PortKey(srcIsA ? sp : dp);
      b.portZ = PortKey(srcIsA ? dp : sp);
      b.proto = f[7] == "TCP" ? "06" : f[7] == "UDP" ? "11" : f[7] == "ICMP" ? "01" : f[7];
      b.start = UtcSeconds(f[0]);
      b.end = UtcSeconds(f[1]);
      const int64_t ipkt = std::stoll(f[11]), ibyt = std::stoll(f[12]), opkt = std::stoll(f[13]), obyt = std::stoll(f[14]);
      b.azPackets = srcIsA ? ipkt : opkt;
      b.azBytes = srcIsA ? ibyt : obyt;
      b.zaPackets = srcIsA ? opkt : ipkt;
      b.zaBytes = srcIsA ? obyt : ibyt;
      out.push_back(b);
    }
    return out;
  }
  // Each hour's flows go into that hour's slice, flow n to probe n % 2 (layers 0 and 2); an empty flush
  // opens each hour. The last slice then moves to the archive tier.
  void Push(const std::vector<BiFlow>& flows) {
    Start();
    FlusherSender probe0(tree.endpoint, "probe0"), probe2(tree.endpoint, "probe2");
    FlusherSender* probes[] = {&probe0, &probe2};
    probe0.OpenEngine(0);
    probe2.OpenEngine(0);
    std::set<int64_t> hours;
    for (const BiFlow& b : flows) hours.insert(b.start / 3600);
    from = *hours.begin() * 3600;
    // -t names a minute's start: the hour after the last one keeps that hour's last minute in the window.
    to = (*hours.rbegin() + 1) * 3600;
    int flushes = 0;
    for (int64_t hour : hours)
      for (int p = 0; p < 2; ++p) {
        FlusherSender& s = *probes[p];
        s.BeginEngineFlush(0, hour * 3600 + 1);
        BeginFlows(s, kFlowGroup);
        EndFlows(s);
        s.EndEngineFlush(0, hour * 3600 + 1);
        s.BeginEngineFlush(0, hour * 3600 + 3599);
        BeginFlows(s, kFlowGroup);
        for (size_t n = 0; n < flows.size(); ++n) {
          const BiFlow& b = flows[n];
          if (static_cast<int>(n % 2) != p || b.start / 3600 != hour) continue;
          FLUSHER::Message m;
          m.set_command(FLUSHER::Message::IP_FLOW_FLUSH);
          FLUSHER::IPFlowFlush* f = m.mutable_ip_flow_flush();
          f->set_key(b.Key());
          f->set_start_time(b.start);
          f->set_last_time(b.end);
          f->set_az_bytes(b.azBytes);
          f->set_za_bytes(b.zaBytes);
          f->set_az_packets(b.azPackets);
          f->set_za_packets(b.zaPackets);
          for (auto set : {&FLUSHER::IPFlowFlush::set_az_payload_bytes, &FLUSHER::IPFlowFlush::set_za_payload_bytes,
                           &FLUSHER::IPFlowFlush::set_setup_rtt, &FLUSHER::IPFlowFlush::set_retransmissions})
            (f->*set)(0);
          s.Send(m);
        }
        EndFlows(s);
        s.EndEngineFlush(0, hour * 3600 + 3599);
        flushes += 2;
      }
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", flushes)) << tree.Log();
    Stop();
    const std::string name = tree.Catalog("SELECT NAME FROM SLICES ORDER BY ID DESC LIMIT 1").substr(0, 12);
    std::filesystem::create_directories(tree.trafficRoot + "/archive");
    std::filesystem::rename(tree.trafficRoot + "/oper/0/" + name, tree.trafficRoot + "/archive/" + name);
    tree.Catalog("UPDATE SLICES SET STATUS='archive' WHERE NAME='" + name + "'");
  }
  std::string Date(int64_t t) const {
    const time_t s = t;
    struct tm tm;
    gmtime_r(&s, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%d-%m-%Y-%H:%M", &tm);
    return buf;
  }
  // The export's "fullcsv" lines, read with Python's csv module, in the form of BiFlow::Row.
  std::multiset<std::string> Export(const std::vector<std::string>& filter, std::string& said) {
    const std::string report = out / "report.txt";
    std::vector<std::string> args{"-c", tree.config, "-f", Date(from), "-t", Date(to), "-o", report};
    args.insert(args.end(), filter.begin(), filter.end());
    const ToolRun run = QueryFlowStream(args);
    said = run.output;
    EXPECT_EQ(run.status, 0) << run.output;
    std::multiset<std::string> rows;
    for (const std::string& line :
         Lines(CommandOutput("/usr/bin/python3 " VELTOR_TEST_DATA "/csv_rows.py " + report))) {
      std::vector<std::string> f = Fields(line, '\t');
      f.pop_back();  // what follows the last field's tab
      if (f[0].rfind("Exported ", 0) == 0) {
        said += "\n" + f[0];
        continue;
      }
      EXPECT_EQ(f.size(), 27u) << line;  // 26 fields, each followed by a comma: an empty 27th
      if (f.size() < 13) continue;
      rows.insert(f[1] + " " + f[2] + " " + f[3] + " " + f[4] + " " + f[5] + " " + f[6] + " " + f[7] + " " + f[8] + " " +
                  f[9] + " " + f[10] + " " + f[11]);
    }
    return rows;
  }
  void Compare(const std::vector<std::string>& filter, const std::string& nfFilter) {
    std::string shown, said;
    for (const std::string& a : filter) shown += a + " ";
    const std::multiset<std::string> want = Rows(Nfdump(nfFilter));
    const std::multiset<std::string> got = Export(filter, said);
    EXPECT_FALSE(want.empty()) << shown;
    EXPECT_EQ(got, want) << shown;
    EXPECT_NE(said.find("\nExported " + std::to_string(want.size()) + " flow records"), std::string::npos)
        << shown << said;
  }

  TempDir out;
  std::string nfdir;
  int64_t from = 0, to = 0;
};

TEST_F(QueryFlowStreamNfdump, AGeneratedCaptureExportsWhatNfdumpLists) {
  const int64_t start = DateSeconds("2026-03-10 10:00:00", "UTC");
  const std::string pcap = out / "flows.pcap";
  CommandOutput("/usr/bin/python3 " VELTOR_SOURCE_DIR "/hub/queries/tests/data/make_flows_pcap.py " + pcap +
                " 3000 " + std::to_string(start) + " 10000 11");
  nfdir = Nfcapd(pcap);
  const std::vector<BiFlow> flows = Nfdump("");
  ASSERT_GT(flows.size(), 2500u);
  ASSERT_NO_FATAL_FAILURE(Push(flows));
  EXPECT_GE(std::stoi(tree.Catalog("SELECT COUNT(*) FROM SLICES")), 3);
  // Addresses of the capture to filter on: one busy A-side host, one Z-side host, two for a list.
  std::map<std::string, int> seen;
  for (const BiFlow& b : flows) ++seen[b.ipZ];
  const std::string z = Dotted(std::max_element(seen.begin(), seen.end(), [](auto& a, auto& b) { return a.second < b.second; })->first);
  const std::string a1 = Dotted(flows[10].ipA), a2 = Dotted(flows[1234].ipA);
  const std::string net24 = a1.substr(0, a1.rfind('.'));
  const std::string ipFile = out / "addresses.txt";
  WriteFile(ipFile, "# a subnet and an address\n10.2.0.0/16\n" + a1 + "\n");
  for (int threads = 1; threads <= 8; ++threads) Compare({"-F", "-j", std::to_string(threads)}, "");
  Compare({"-i", z}, "host " + z);
  Compare({"-i", a1, "-j", "4"}, "host " + a1);
  Compare({"--ip-list", a1 + "," + a2}, "host " + a1 + " or host " + a2);
  Compare({"--ip-file", ipFile, "-j", "3"}, "net 10.2.0.0/16 or host " + a1);
  Compare({"-p", "123"}, "port 123");
  Compare({"-l", "11", "-j", "2"}, "proto udp");
  Compare({"-e", net24}, "net " + net24 + ".0/24");
}

// One-packet flows, all of the hour's first second, the first second of the export's window: every flow
// starts and ends there, as the real clients' flows do when their capture starts on the hour.
TEST_F(QueryFlowStreamNfdump, FlowsOfTheHoursFirstSecondExportWhatNfdumpLists) {
  const int64_t start = DateSeconds("2027-01-01 14:00:00", "UTC");
  const std::string pcap = out / "first-second.pcap";
  CommandOutput("/usr/bin/python3 " VELTOR_SOURCE_DIR "/hub/queries/tests/data/make_flows_pcap.py " + pcap + " 400 " +
                std::to_string(start) + " 1 5 --one-packet");
  nfdir = Nfcapd(pcap);
  const std::vector<BiFlow> flows = Nfdump("");
  ASSERT_EQ(flows.size(), 400u);
  for (const BiFlow& b : flows) ASSERT_TRUE(b.start == start && b.end == start) << b.Row();
  ASSERT_NO_FATAL_FAILURE(Push(flows));
  const std::string host = Dotted(flows[7].ipA);
  const std::string net24 = host.substr(0, host.rfind('.'));
  Compare({"-F"}, "");
  Compare({"-i", host, "-j", "2"}, "host " + host);
  Compare({"-p", "53"}, "port 53");
  Compare({"-l", "11"}, "proto udp");
  Compare({"-e", net24}, "net " + net24 + ".0/24");
}

// Real traffic: curl, dig and ping recorded in a network namespace of the test's own (needs root).
TEST_F(QueryFlowStreamNfdump, RealClientsExportWhatNfdumpLists) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const std::string pcap = out / "real.pcap";
  const std::string said =
      CommandOutput(VELTOR_SOURCE_DIR "/hub/queries/tests/data/make_namespace_pcap.sh " + pcap + " 2>&1");
  ASSERT_TRUE(MiscUtils::ValidFile(pcap)) << said;
  nfdir = Nfcapd(pcap);
  const std::vector<BiFlow> flows = Nfdump("");
  ASSERT_GE(flows.size(), 7u);  // three HTTP, three DNS and the pings
  ASSERT_NO_FATAL_FAILURE(Push(flows));
  Compare({"-F"}, "");
  Compare({"-i", "10.77.0.1", "-j", "2"}, "host 10.77.0.1");
  Compare({"-p", "8080"}, "port 8080");
  Compare({"-l", "11"}, "proto udp");
  Compare({"-e", "10.77.0"}, "net 10.77.0.0/24");
}

}  // namespace
}  // namespace veltor::test
