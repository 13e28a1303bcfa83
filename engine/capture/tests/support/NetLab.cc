#include "engine/capture/tests/support/NetLab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/tests/support/TestSupport.h"

namespace veltor::test {
namespace {

void Run(const std::string& command) { CommandOutput(command + " 2>&1"); }

void WriteProc(const char* path, const char* value) {
  std::ofstream out(path);
  out << value;
}

}  // namespace

std::string NetLab::Unavailable() {
  if (geteuid() != 0) return "needs root (network namespace, veth pair, packet sockets)";
  for (const char* tool : {"ip", "tcpreplay", "tcpdump", "tshark"})
    if (system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0)
      return std::string("needs ") + tool;
  return "";
}

NetLab::NetLab(int pairs) {
  m_home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (unshare(CLONE_NEWNET) != 0) throw std::runtime_error(std::string("unshare: ") + strerror(errno));
  WriteProc("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
  WriteProc("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
  for (int i = 0; i < pairs; ++i) {
    Run("ip link add " + SendEnd(i) + " mtu 1500 type veth peer name " + CaptureEnd(i) + " mtu 1500");
    Run("ip link set " + SendEnd(i) + " up");
    Run("ip link set " + CaptureEnd(i) + " up");
  }
}

NetLab::~NetLab() {
  // Leaving the namespace drops it and its veth pair once nothing else holds it.
  if (m_home >= 0) {
    setns(m_home, CLONE_NEWNET);
    close(m_home);
  }
}

ReplayReport Replay(const std::string& pcap, const std::string& rate, const std::string& sendEnd) {
  ReplayReport report;
  report.output = CommandOutput("tcpreplay -q " + rate + " -i " + sendEnd + " " + pcap + " 2>&1");
  const size_t at = report.output.find("Actual: ");
  unsigned long long packets = 0, bytes = 0;
  if (at == std::string::npos ||
      sscanf(report.output.c_str() + at, "Actual: %llu packets (%llu bytes)", &packets, &bytes) != 2)
    throw std::runtime_error("tcpreplay said: " + report.output);
  report.packets = packets;
  report.bytes = bytes;
  return report;
}

TcpdumpRecorder::TcpdumpRecorder(const std::string& file, const std::string& filter, const std::string& captureEnd)
    : m_file(file), m_said(file + ".stderr") {
  m_pid = fork();
  if (m_pid == 0) {
    // Its messages go to a file: a pipe nobody reads any more would end it with SIGPIPE.
    const int err = open(m_said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    std::vector<const char*> argv = {"tcpdump", "-n", "-U", "--immediate-mode", "-B", "65536", "-s", "0",
                                     "-i", captureEnd.c_str(), "-w", file.c_str()};
    if (!filter.empty()) argv.push_back(filter.c_str());
    argv.push_back(nullptr);
    execvp("tcpdump", const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  // Ready once it says it listens (bounded).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Said().find("listening on") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
      m_pid = -1;
      throw std::runtime_error("tcpdump did not start: " + Said());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string TcpdumpRecorder::Said() const {
  std::ifstream in(m_said);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TcpdumpRecorder::~TcpdumpRecorder() { Stop(); }

void TcpdumpRecorder::StopAfter(uint64_t frames) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (PcapRecordCount(m_file) < frames && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Stop();
}

uint64_t PcapRecordCount(const std::string& file) {
  FILE* f = fopen(file.c_str(), "rb");
  if (!f) return 0;
  uint64_t count = 0;
  uint32_t record[4];
  if (fseek(f, 24, SEEK_SET) == 0) {
    while (fread(record, 1, sizeof(record), f) == sizeof(record) && fseek(f, record[2], SEEK_CUR) == 0) {
      // fseek past the end succeeds: the record is whole only when its last byte is there.
      if (record[2] > 0) {
        if (fseek(f, -1, SEEK_CUR) != 0 || fgetc(f) == EOF) break;
      }
      ++count;
    }
  }
  fclose(f);
  return count;
}

void TcpdumpRecorder::Stop() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGINT);
  int status = 0;
  waitpid(m_pid, &status, 0);
  m_pid = -1;
}

void WriteTestCapture(const std::string& path, int flows, int perFlow, const std::vector<uint32_t>& lengths) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  const uint32_t header[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 1};
  fwrite(header, 1, 24, f);
  uint32_t seconds = 1700000000, micros = 0;
  size_t cycle = 0;
  std::vector<uint8_t> frame;
  for (int round = 0; round < perFlow; ++round) {
    for (int i = 0; i < flows; ++i) {
      const bool tcp = i % 2 == 0;
      const uint32_t len = lengths[cycle++ % lengths.size()];
      frame.assign(len, 0);
      const uint8_t macs[12] = {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1};
      memcpy(frame.data(), macs, 12);
      frame[12] = 0x08;
      uint8_t* ip = frame.data() + 14;
      const uint32_t ipLen = len - 14;
      ip[0] = 0x45;
      ip[2] = static_cast<uint8_t>(ipLen >> 8);
      ip[3] = static_cast<uint8_t>(ipLen);
      ip[8] = 64;
      ip[9] = tcp ? 6 : 17;
      const uint8_t src[4] = {10, 0, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(i % 250 + 1)};
      const uint8_t dst[4] = {10, 9, 0, 1};
      memcpy(ip + 12, src, 4);
      memcpy(ip + 16, dst, 4);
      uint32_t sum = 0;
      for (int w = 0; w < 20; w += 2) sum += static_cast<uint32_t>(ip[w] << 8 | ip[w + 1]);
      while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
      ip[10] = static_cast<uint8_t>(~sum >> 8);
      ip[11] = static_cast<uint8_t>(~sum);
      uint8_t* l4 = ip + 20;
      const uint16_t sport = static_cast<uint16_t>(20000 + i), dport = tcp ? 80 : 53;
      l4[0] = static_cast<uint8_t>(sport >> 8);
      l4[1] = static_cast<uint8_t>(sport);
      l4[2] = static_cast<uint8_t>(dport >> 8);
      l4[3] = static_cast<uint8_t>(dport);
      if (tcp) {
        l4[12] = 0x50;
        l4[13] = 0x18;
        l4[14] = 0xFF;
      } else {
        const uint32_t udpLen = ipLen - 20;
        l4[4] = static_cast<uint8_t>(udpLen >> 8);
        l4[5] = static_cast<uint8_t>(udpLen);
      }
      const uint32_t rec[4] = {seconds, micros, len, len};
      fwrite(rec, 1, 16, f);
      fwrite(frame.data(), 1, len, f);
      micros += 10;
      if (micros >= 1000000) {
        micros = 0;
        ++seconds;
      }
    }
  }
  fclose(f);
}

uint64_t TsharkCount(const std::string& file, const std::string& displayFilter) {
  // Through a file rather than a pipe, and tshark's failure (with its message) is the test's, not a count.
  const std::string out = file + ".tshark";
  std::string command = "tshark -n -r '" + file + "'";
  if (!displayFilter.empty()) command += " -Y '" + displayFilter + "'";
  command += " -T fields -e frame.number > '" + out + "' 2>/dev/null";
  if (system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  const std::string text = ReadFile(out);
  unlink(out.c_str());
  uint64_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

}  // namespace veltor::test
