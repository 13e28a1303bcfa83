#pragma once
// Flow stores that the built veltor_flushd writes for the export tests: three hourly slices on two probe
// layers, the last slice moved to the archive tier as the hub does. Besides the plain IPv4 flows, the first
// hour of layer 0 holds flows whose tags carry NAT, user, device and MAC values, and IPv6 flows.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hub/flushd/tests/support/FlushdFixture.h"
#include "tools/flowexport/tests/FlowExportFixture.h"

namespace veltor::test {


constexpr const char* kFlowGroup = "{99A78737-4B41-4387-8F31-8077DB917336}";

struct Pushed {
  std::string ipA, portA, ipZ, portZ, proto;
  int64_t start, end, azBytes, zaBytes;
  std::string tags = "";
  std::string Key() const { return ipA + "," + portA + "," + ipZ + "," + portZ + "," + proto; }
};

inline std::vector<std::string> Split(const std::string& line, char sep = ',') {
  std::vector<std::string> out;
  std::stringstream in(line);
  for (std::string f; std::getline(in, f, sep);) out.push_back(f);
  return out;
}

inline bool HasThread(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::string comm = ReadFile(t.path().string() + "/comm");
    if (comm == name + "\n") return true;
  }
  return false;
}

// One flow record of a flush, as the engine sends it.
inline void SendFlow(FlusherSender& s, const Pushed& p) {
  FLUSHER::Message m;
  m.set_command(FLUSHER::Message::IP_FLOW_FLUSH);
  FLUSHER::IPFlowFlush* f = m.mutable_ip_flow_flush();
  f->set_key(p.proto + (p.ipA.size() == 11 ? "A:" : "B:") + p.ipA + ":" + p.portA + "_" + p.ipZ + ":" + p.portZ);
  f->set_start_time(p.start);
  f->set_last_time(p.end);
  f->set_az_bytes(p.azBytes);
  f->set_za_bytes(p.zaBytes);
  f->set_az_packets(1);
  f->set_za_packets(1);
  for (auto set : {&FLUSHER::IPFlowFlush::set_az_payload_bytes, &FLUSHER::IPFlowFlush::set_za_payload_bytes,
                   &FLUSHER::IPFlowFlush::set_setup_rtt, &FLUSHER::IPFlowFlush::set_retransmissions})
    (f->*set)(0);
  if (!p.tags.empty()) f->set_aux_keys_2(p.tags);
  s.Send(m);
}

// The fields of every row of a CSV file, as Python's csv module reads them.
inline std::vector<std::vector<std::string>> CsvRows(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : Split(CommandOutput("/usr/bin/python3 " VELTOR_TEST_DATA "/csv_rows.py " + path), '\n'))
    rows.push_back(Split(line, '\t'));
  return rows;
}

class QueryFlowStreamExport : public FlushdFixture {
 protected:
  void SetUp() override {
    FlushdFixture::SetUp();
    setenv("TZ", "UTC", 1);
    t0 = DateSeconds("2026-03-10 10:00:00", "UTC");
    Start();
    {
      FlusherSender probe0(tree.endpoint, "probe0"), probe2(tree.endpoint, "probe2");
      probe0.OpenEngine(0);
      probe2.OpenEngine(0);
      int flushes = 0;
      for (int hour = 0; hour < 3; ++hour)
        for (FlusherSender* s : {&probe0, &probe2}) {
          // A slice's range in the catalogue is that of its flushes: an empty flush opens the hour (so that
          // the flows' times fall inside it) and one after the hour's flows.
          const int64_t opening = t0 + hour * 3600 + 1;
          s->BeginEngineFlush(0, opening);
          BeginFlows(*s, kFlowGroup);
          EndFlows(*s);
          s->EndEngineFlush(0, opening);
          ++flushes;
          const int64_t ts = t0 + hour * 3600 + 900;
          s->BeginEngineFlush(0, ts);
          BeginFlows(*s, kFlowGroup);
          for (int i = 0; i < kPerFlush; ++i) {
            char a[16], z[16], pa[8];
            snprintf(a, sizeof a, "0A.%02X.%02X.%02X", hour, s == &probe0 ? 0 : 2, i);
            snprintf(z, sizeof z, "C0.A8.00.%02X", i % 7);
            snprintf(pa, sizeof pa, "p-%04X", 40000 + i);
            Pushed p{a, pa, z, i % 2 ? "p-0050" : "p-0035", i % 2 ? "06" : "11",
                     t0 + hour * 3600 + i * 10, t0 + hour * 3600 + i * 10 + 5, 1000 + i, 2000 + hour};
            Send(*s, p);
            flows.push_back(p);
          }
          if (hour == 0 && s == &probe0)
            for (const Pushed& p : Extra()) {
              Send(*s, p);
              flows.push_back(p);
            }
          EndFlows(*s);
          s->EndEngineFlush(0, ts);
          ++flushes;
        }
      ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", flushes)) << tree.Log();
    }
    Stop();
    // The last slice moves to the archive tier.
    const std::string name = tree.Catalog("SELECT NAME FROM SLICES ORDER BY ID DESC LIMIT 1").substr(0, 12);
    std::filesystem::create_directories(tree.trafficRoot + "/archive");
    std::filesystem::rename(tree.trafficRoot + "/oper/0/" + name, tree.trafficRoot + "/archive/" + name);
    tree.Catalog("UPDATE SLICES SET STATUS='archive' WHERE NAME='" + name + "'");
  }
  // Tagged flows from 10.9.0.1-3 and IPv6 flows from 2001:db8::10, in the first hour.
  std::vector<Pushed> Extra() const {
    const int64_t t = t0 + 600;
    return {
        {"0A.09.00.01", "p-9C40", "C6.33.64.01", "p-01BB", "06", t, t + 30, 500, 600,
         "[natip]100.64.0.9|[natport]4321|[deviceip]172.20.0.1"},
        {"0A.09.00.02", "p-9C41", "C6.33.64.01", "p-01BB", "06", t + 40, t + 100, 700, 800,
         "[username]tagged|[natip]100.64.0.10|[natport]999|[addts]" + std::to_string(t + 41) + "|[delts]" +
             std::to_string(t + 99) + "|[deviceip]172.20.0.2|[mac]aa:bb:cc:dd:ee:ff"},
        {"0A.09.00.03", "p-9C42", "C6.33.64.01", "p-01BB", "06", t + 50, t + 60, 900, 1000,
         "[username]zeromac|[addts]" + std::to_string(t + 51) + "|[deviceip]172.20.0.3|[mac]00:00:00:00:00:00"},
        {"20010DB8000000000000000000000010", "p-9C43", "20010DB8000100000000000000000053", "p-0035", "11", t + 70,
         t + 75, 120, 240},
        {"20010DB8000000000000000000000010", "p-9C44", "20010DB8000100000000000000000080", "p-0050", "06", t + 80,
         t + 90, 1300, 1400},
    };
  }
  static void Send(FlusherSender& s, const Pushed& p) { SendFlow(s, p); }
  std::vector<std::string> Args(std::vector<std::string> more) const {
    std::vector<std::string> args{"-c", tree.config, "-f", "10-03-2026", "-t", "10-03-2026"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // key -> "start end azBytes zaBytes" of the "fullcsv" lines of a report; every line must be one.
  static std::multimap<std::string, std::string> FullCsv(const std::string& report, std::string& closing) {
    std::multimap<std::string, std::string> out;
    for (const std::string& line : Lines(report)) {
      if (line.rfind("Exported ", 0) == 0) {
        closing += line + "\n";
        continue;
      }
      const std::vector<std::string> f = Split(line);
      EXPECT_EQ(f.size(), 26u) << line;
      EXPECT_EQ(line.back(), ',') << line;
      if (f.size() < 26) continue;
      out.emplace(f[1] + "," + f[2] + "," + f[3] + "," + f[4] + "," + f[5], f[6] + " " + f[7] + " " + f[8] + " " + f[9]);
    }
    return out;
  }
  std::multimap<std::string, std::string> Expected(const std::function<bool(const Pushed&)>& keep) const {
    std::multimap<std::string, std::string> out;
    for (const Pushed& p : flows)
      if (keep(p))
        out.emplace(p.Key(), std::to_string(p.start) + " " + std::to_string(p.end) + " " + std::to_string(p.azBytes) +
                                 " " + std::to_string(p.zaBytes));
    return out;
  }

  static constexpr int kPerFlush = 25;
  std::vector<Pushed> flows;
  TempDir out;
};

}  // namespace veltor::test
