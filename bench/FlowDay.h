#pragma once
// One day of flows shared by the flow benchmarks: 2,000,000 flows in 24 hourly slices of operator instance 0
// (probe layer 0), each slice's flow store with its bloom and bumpx indexes as the flush side writes them,
// among 100,000 A-side hosts and 5,000 Z-side hosts; and the same flows as nfcapd files, which nfpcapd makes
// from a capture of one packet per flow from its A side to its Z side (its IP length the flow's bytes).

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bench/ScratchDir.h"
#include "common/sqlite3x.h"
#include "hub/stores/FlowStreamerDB.h"

namespace veltor::bench::flowday {

constexpr int kHours = 24;
constexpr int64_t kFlows = 2'000'000;
constexpr int kHosts = 100000;
constexpr int kServers = 5000;
constexpr int64_t kDay = 1'700'000'000 - 1'700'000'000 % 86400;
constexpr int kHost = 12345;  // the host of the flow query

inline uint32_t HostAddress(int64_t n) { return 0x0A000000u | static_cast<uint32_t>(n % kHosts); }
inline uint32_t ServerAddress(int64_t n) { return 0xAC100000u | static_cast<uint32_t>((n * 7) % kServers); }
inline uint16_t HostPort(int64_t n) { return static_cast<uint16_t>(20000 + n / kHosts); }
inline uint16_t ServerPort(int64_t n) { return static_cast<uint16_t>(n % 3 == 0 ? 443 : n % 3 == 1 ? 80 : 53); }
// Every host's day adds up to a volume of its own (no ties in the top 100): host h's rank r (a permutation of
// the hosts) gives each of its flows r / 2 bytes more, and its first flow r % 2 more again.
inline uint32_t Bytes(int64_t n) {
  const int64_t r = (n % kHosts) * 7919 % kHosts;
  return static_cast<uint32_t>(40 + r / 2 + (n < kHosts ? r % 2 : 0));
}
inline uint32_t Start(int64_t n) { return static_cast<uint32_t>(kDay + n * 86400 / kFlows); }

inline std::string AddressKey(uint32_t a) {
  char buf[16];
  snprintf(buf, sizeof buf, "%02X.%02X.%02X.%02X", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
  return buf;
}
inline std::string Dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) + "." +
         std::to_string(a & 255);
}
inline std::string PortKey(uint16_t p) {
  char buf[8];
  snprintf(buf, sizeof buf, "p-%04X", p);
  return buf;
}

class DayHub {
 public:
  // The day's stores for the session group `group` (a GUID in braces).
  explicit DayHub(const std::string& group) : m_root(veltor::bench::Scratch().path() + "/flowday") {
    const std::string traffic = m_root + "/traffic";
    std::filesystem::create_directories(traffic);
    config = m_root + "/veltorHubConfig.xml";
    std::ofstream(config) << "<ZYDASurgeConfig><App><TrafficDBRoot>" << traffic << "</TrafficDBRoot><ConfigDB>"
                          << m_root << "/VELTORCONFIG.SQDB</ConfigDB></App><Probes><Probe><ProbeID>probe0</ProbeID>"
                          << "<Layer>0</Layer></Probe></Probes><StatsEngine><Flushers><Flusher><DBInstance>0"
                          << "</DBInstance></Flusher></Flushers></StatsEngine></ZYDASurgeConfig>\n";
    {
      sqlite3x::sqlite3_connection cfg(m_root + "/VELTORCONFIG.SQDB");
      cfg.executenonquery("CREATE TABLE VELTOR_HOME_NETWORKS (Af, Prefix, Mask); INSERT INTO VELTOR_HOME_NETWORKS "
                          "VALUES ('IPv4', '10.0.0.0', '255.0.0.0');");
    }
    sqlite3x::sqlite3_connection catalog(traffic + "/METASLICE.SQDB");
    catalog.executenonquery(
        "CREATE TABLE SLICES (id INTEGER PRIMARY KEY AUTOINCREMENT, NAME VARCHAR, STATUS VARCHAR, OPERINSTANCE "
        "VARCHAR, FIRST_FLUSH_TS NUMERIC, LAST_FLUSH_TS NUMERIC, SLICE_DUE_TS NUMERIC);");
    const std::string& guid = group;
    int64_t n = 0;
    for (int h = 0; h < kHours; ++h) {
      const std::string name = "SLICE.h" + std::to_string(h);
      const int64_t from = kDay + 3600 * h;
      catalog.executenonquery("INSERT INTO SLICES (NAME, STATUS, OPERINSTANCE, FIRST_FLUSH_TS, LAST_FLUSH_TS) "
                              "VALUES ('" + name + "', 'oper', '0', " + std::to_string(from) + ", " +
                              std::to_string(from + 3599) + ");");
      const std::string layer =
          traffic + "/oper/0/" + name + "/s-" + guid.substr(1, guid.size() - 2) + ".SQT/layer.0";
      std::filesystem::create_directories(layer);
      FlowStreamerDB store(layer);
      dbz::bumpz::CYSessItem f;
      f.protocol = "06";
      for (; n < kFlows && Start(n) < from + 3600; ++n) {
        f.flow_id = static_cast<uint64_t>(n + 1);
        f.ip_a = AddressKey(HostAddress(n));
        f.port_a = PortKey(HostPort(n));
        f.ip_z = AddressKey(ServerAddress(n));
        f.port_z = PortKey(ServerPort(n));
        f.time_from_sec = Start(n);
        f.time_to_sec = Start(n) + 1;
        f.az_bytes = Bytes(n);
        f.az_packets = 1;
        store.Add(f);
      }
    }
  }
  std::string config;

 private:
  std::string m_root;
};

// ---- nfdump over the same flows ----

// One TCP packet per flow from its A side to its Z side, its IP length the flow's bytes.
inline void WriteCapture(const std::string& path) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  const uint32_t header[] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
  fwrite(header, sizeof header, 1, f);
  for (int64_t n = 0; n < kFlows; ++n) {
    unsigned char frame[54] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00};
    unsigned char* ip = frame + 14;
    const uint32_t bytes = Bytes(n), src = htonl(HostAddress(n)), dst = htonl(ServerAddress(n));
    ip[0] = 0x45;
    ip[2] = static_cast<unsigned char>(bytes >> 8);
    ip[3] = static_cast<unsigned char>(bytes);
    ip[8] = 64;
    ip[9] = 6;
    memcpy(ip + 12, &src, 4);
    memcpy(ip + 16, &dst, 4);
    const uint16_t sport = htons(HostPort(n)), dport = htons(ServerPort(n));
    memcpy(ip + 20, &sport, 2);
    memcpy(ip + 22, &dport, 2);
    ip[32] = 0x50;
    ip[33] = 0x18;
    const uint32_t record[] = {Start(n), static_cast<uint32_t>(n % 1000) * 1000, sizeof frame, 14 + bytes};
    fwrite(record, sizeof record, 1, f);
    fwrite(frame, sizeof frame, 1, f);
  }
  fclose(f);
}

inline std::string Run(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buf[4096];
  for (size_t got; (got = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, got);
  if (pclose(p) != 0) throw std::runtime_error(command + " failed");
  return out;
}

inline const std::string& NfcapdFiles() {
  static std::string dir;
  if (!dir.empty()) return dir;
  dir = veltor::bench::Scratch().path() + "/nfcapd";
  std::filesystem::create_directories(dir);
  const std::string capture = dir + ".pcap";
  WriteCapture(capture);
  Run("/usr/bin/nfpcapd -r " + capture + " -w " + dir + " >/dev/null 2>&1");
  std::filesystem::remove(capture);
  return dir;
}

inline bool Installed() { return access("/usr/bin/nfdump", X_OK) == 0 && access("/usr/bin/nfpcapd", X_OK) == 0; }

}  // namespace veltor::bench::flowday
