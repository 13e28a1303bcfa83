/*
 * Gives capture tests a private network and reference tools to measure against. NetLab moves the
 * calling thread into a new network namespace holding veth pairs; Replay sends a capture file into
 * one end while TcpdumpRecorder records at the other. The recorder proves that it is receiving by
 * sending marker frames first, leaves them out of its counts, and strips them from the file when
 * it stops. WriteTestCapture makes traffic to replay, and PcapRecordCount and TsharkCount count
 * what a file holds. The lab has to exist before a recorder or a replay uses its interfaces.
 */
#include "engine/capture/tests/support/NetLab.h"

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/tests/support/TestSupport.h"

namespace veltor::test {
namespace {

void Run(const std::string& command) { CommandOutput(command + " 2>&1"); }

void WriteProc(const char* path, const char* value) {
  std::ofstream out(path);
  out << value;
}

}  // namespace

// Returns the reason the lab cannot run here, or an empty string when it can, so that a test can
// skip with a message. Creating the namespace and the packet sockets takes root.
std::string NetLab::Unavailable() {
  if (geteuid() != 0) return "needs root (network namespace, veth pair, packet sockets)";
  for (const char* tool : {"ip", "tcpreplay", "tcpdump", "tshark"})
    if (system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0)
      return std::string("needs ") + tool;
  return "";
}

// unshare acts on the calling thread alone; threads and processes it starts afterwards inherit the
// new namespace, while threads already running stay in the old one. The descriptor of the old
// namespace is opened first, because afterwards /proc/self/ns/net may name the new one.
NetLab::NetLab(int pairs) {
  m_home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (unshare(CLONE_NEWNET) != 0) throw std::runtime_error(std::string("unshare: ") + strerror(errno));
  // With IPv6 off before any link comes up, the kernel sends no neighbour or router discovery of
  // its own, which would show up among the frames a test counts.
  WriteProc("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
  WriteProc("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
  for (int i = 0; i < pairs; ++i) MakePair(i);
}

void NetLab::MakePair(int pair) {
  Run("ip link add " + SendEnd(pair) + " mtu 1500 type veth peer name " + CaptureEnd(pair) + " mtu 1500");
  Run("ip link set " + SendEnd(pair) + " up");
  Run("ip link set " + CaptureEnd(pair) + " up");
}

NetLab::~NetLab() {
  // Leaving the namespace drops it and its veth pair once nothing else holds it.
  if (m_home >= 0) {
    // setns also works per thread, so the lab has to be destroyed on the thread that created it.
    setns(m_home, CLONE_NEWNET);
    close(m_home);
  }
}

// `rate` goes into the command unquoted and holds tcpreplay options, possibly several words. The
// counts are parsed from a line such as "Actual: 10 packets (1000 bytes)"; output without one
// raises an error that carries the whole text.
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

namespace {

// The send end of the pair whose capture end is `captureEnd` ("" when it is not one of the lab's ends).
std::string PeerSendEnd(const std::string& captureEnd) {
  // Capture ends have odd numbers and their send ends the even number below: "vcap3" gives
  // "vcap2". "vcap", "vcap3x" and "vcap2" all give an empty string, and the recorder then works
  // without markers.
  if (captureEnd.rfind("vcap", 0) != 0) return "";
  char* end = nullptr;
  const long n = strtol(captureEnd.c_str() + 4, &end, 10);
  if (end == captureEnd.c_str() + 4 || *end != '\0' || n % 2 != 1) return "";
  return "vcap" + std::to_string(n - 1);
}

}  // namespace

TcpdumpRecorder::TcpdumpRecorder(const std::string& file, const std::string& filter, const std::string& captureEnd)
    : m_file(file), m_said(file + ".stderr") {
  // Both files are made anew before the fork: a look at either must never find what an earlier tcpdump on
  // the same names left there.
  unlink(file.c_str());
  const int err = open(m_said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (err < 0) throw std::runtime_error("cannot write " + m_said + ": " + strerror(errno));
  const std::string sendEnd = PeerSendEnd(captureEnd);
  char marker[32];
  snprintf(marker, sizeof(marker), "ether proto 0x%04x", kMarkerType);
  // -U writes each packet to the file as it arrives and --immediate-mode hands it over without
  // buffering delay. Both matter because the file is counted while tcpdump is still running. -B
  // asks for a 64 MiB kernel buffer so that bursts are not lost, and -s 0 captures whole frames.
  std::vector<std::string> args = {"tcpdump", "-n", "-U", "--immediate-mode", "-B", "65536", "-s", "0",
                                   "-i", captureEnd, "-w", file};
  // The markers must get through whatever the test filters for. The parentheses keep the test's
  // own expression together, so that "udp or tcp" is still one operand of the outer "or".
  if (!filter.empty()) args.push_back(sendEnd.empty() ? filter : std::string(marker) + " or (" + filter + ")");
  // Built before the fork: the child of a threaded process may not allocate.
  std::vector<char*> argv;
  // These pointers refer to the strings in `args`, which must not change or go away before execvp.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  m_pid = fork();
  if (m_pid == 0) {
    // Its messages go to a file: a pipe nobody reads any more would end it with SIGPIPE.
    dup2(err, 2);
    execvp("tcpdump", argv.data());
    // Reached when execvp fails. _exit skips the parent's exit handlers and stdio buffers, which
    // the child holds copies of.
    _exit(127);
  }
  close(err);
  if (m_pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // tcpdump prints this line on stderr once it has opened the interface, so the file is polled for
  // it every 5 ms.
  while (Said().find("listening on") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
      Stop();
      throw std::runtime_error("tcpdump did not start: " + Said());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Having opened the interface is not yet proof that frames reach the file; for a lab pair the
  // constructor returns after one has done so.
  if (!sendEnd.empty()) Prime(sendEnd);
}

// Sends marker frames from the far end until one appears in the capture file, then waits for the
// others. It sends again because a frame that leaves before the capture is live is lost, and gives
// up after 20 seconds.
void TcpdumpRecorder::Prime(const std::string& sendEnd) {
  const int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::runtime_error(std::string("packet socket: ") + strerror(errno));
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = static_cast<int>(if_nametoindex(sendEnd.c_str()));
  to.sll_halen = 6;
  // A broadcast frame from a locally administered address, 60 bytes long, the Ethernet minimum
  // without its checksum. What the text does not fill stays zero.
  unsigned char frame[60] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 0xb5,
                             kMarkerType >> 8, kMarkerType & 0xff};
  memcpy(frame + 14, "veltor recorder marker", 22);
  memcpy(to.sll_addr, frame, 6);
  auto markers = [&] { return PcapRecordCount(m_file) - Frames(); };
  uint64_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (markers() == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      close(s);
      Stop();
      throw std::runtime_error("tcpdump on the pair of " + sendEnd + " received none of " + std::to_string(sent) +
                               " marker frames: " + Said());
    }
    // A send that fails or is short is not counted, because the wait at the end compares arrivals
    // with `sent`.
    if (sendto(s, frame, sizeof(frame), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == sizeof(frame)) ++sent;
    // Looks for up to 250 ms (50 times 5 ms) before another marker goes out, which keeps their
    // number small.
    for (int i = 0; i < 50 && markers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  close(s);
  // Every marker sent is in before anything under test opens the end: none of them reaches it later.
  const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (markers() < sent && std::chrono::steady_clock::now() < settled)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::string TcpdumpRecorder::Said() const {
  std::ifstream in(m_said);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Counts by reading the whole file anew, markers excluded, so it gives the same answer before and
// after Stop strips them.
uint64_t TcpdumpRecorder::Frames() const { return PcapRecordCount(m_file, kMarkerType); }

TcpdumpRecorder::~TcpdumpRecorder() { Stop(); }

// Running out of time is not an error here: after 20 seconds the recording stops with fewer
// frames, and the caller has to check the count.
void TcpdumpRecorder::StopAfter(uint64_t frames) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Frames() < frames && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Stop();
}

namespace {

// Calls `each(header, first 14 bytes of the frame or fewer, whole)` for every record of a classic pcap file.
template <typename Each>
void ForEachRecord(FILE* f, Each each) {
  // The four header words are seconds, fraction, captured length and original length, read in host
  // order; record[2] is the number of bytes that follow. The 24 bytes skipped first are the file
  // header.
  uint32_t record[4];
  if (fseek(f, 24, SEEK_SET) != 0) return;
  while (fread(record, 1, sizeof(record), f) == sizeof(record)) {
    unsigned char head[14] = {};
    const size_t want = std::min<size_t>(record[2], sizeof(head));
    if (fread(head, 1, want, f) != want) return;
    // fseek past the end succeeds: the record is whole only when its last byte is there.
    if (fseek(f, record[2] - want, SEEK_CUR) != 0) return;
    // For a 100-byte record, 14 bytes are read, 86 skipped, then the last one is read again to
    // prove that it exists. This leaves the position just behind the record, where the next header
    // starts and where Stop takes its ftell. A record tcpdump is still writing ends the walk.
    if (record[2] > want && (fseek(f, -1, SEEK_CUR) != 0 || fgetc(f) == EOF)) return;
    each(record, head, want);
  }
}

// A frame too short for an Ethernet header gives 0, so it is not taken for a marker.
uint16_t EtherType(const unsigned char* head, size_t length) {
  return length >= 14 ? static_cast<uint16_t>(head[12] << 8 | head[13]) : 0;
}

}  // namespace

// With a `skipType` of 0 every whole record counts. A file that does not exist yet counts as 0,
// which lets callers poll before tcpdump has created it.
uint64_t PcapRecordCount(const std::string& file, uint16_t skipType) {
  FILE* f = fopen(file.c_str(), "rb");
  if (!f) return 0;
  uint64_t count = 0;
  ForEachRecord(f, [&](const uint32_t*, const unsigned char* head, size_t length) {
    count += skipType == 0 || EtherType(head, length) != skipType;
  });
  fclose(f);
  return count;
}

void TcpdumpRecorder::Stop() {
  // Makes a second call harmless: StopAfter and the destructor both end up here, and m_pid is -1
  // once the process has been reaped.
  if (m_pid <= 0) return;
  // tcpdump answers SIGINT by flushing and closing its file. Waiting for its exit before the file
  // is opened makes sure that the last records are in it.
  kill(m_pid, SIGINT);
  int status = 0;
  waitpid(m_pid, &status, 0);
  m_pid = -1;
  // The markers go: the file is the reference of what came after them.
  FILE* in = fopen(m_file.c_str(), "rb");
  if (!in) return;
  std::vector<std::pair<long, uint32_t>> kept;  // offset and size of each record kept
  bool markers = false;
  ForEachRecord(in, [&](const uint32_t* record, const unsigned char* head, size_t length) {
    const long end = ftell(in);
    if (EtherType(head, length) == kMarkerType) {
      markers = true;
    } else {
      // The walk stands at the end of the record, so its start lies 16 header bytes and the
      // captured length before that. A first record of 100 bytes ends at 140 and gives offset 24,
      // size 116.
      kept.emplace_back(end - 16 - static_cast<long>(record[2]), 16 + record[2]);
    }
  });
  // Without markers the file is left as tcpdump wrote it. Otherwise the file header and the kept
  // records are copied to a temporary file in the same directory, which then replaces the original
  // in one rename.
  if (markers) {
    const std::string temp = m_file + ".strip";
    FILE* out = fopen(temp.c_str(), "wb");
    if (!out) throw std::runtime_error("cannot write " + temp);
    std::vector<char> bytes(24);
    fseek(in, 0, SEEK_SET);
    bool ok = fread(bytes.data(), 1, 24, in) == 24 && fwrite(bytes.data(), 1, 24, out) == 24;
    for (const auto& [at, size] : kept) {
      bytes.resize(size);
      ok = ok && fseek(in, at, SEEK_SET) == 0 && fread(bytes.data(), 1, size, in) == size &&
           fwrite(bytes.data(), 1, size, out) == size;
    }
    // fclose comes first in the expression so that the file is closed even after a failed copy;
    // its result counts too, since buffered data may not reach the disk until then.
    ok = fclose(out) == 0 && ok;
    if (!ok || rename(temp.c_str(), m_file.c_str()) != 0) {
      fclose(in);
      throw std::runtime_error("cannot strip the marker frames of " + m_file);
    }
  }
  fclose(in);
}

// Writes `flows` times `perFlow` Ethernet frames, even flows TCP and odd ones UDP. `lengths` must
// not be empty, and its values are whole frame lengths: a TCP frame needs at least 54 bytes for
// its headers, a UDP frame 42. Equal arguments give an identical file.
void WriteTestCapture(const std::string& path, int flows, int perFlow, const std::vector<uint32_t>& lengths) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  // The version word holds major 2 in its low half and minor 4 in its high half, the order a
  // little-endian host needs.
  const uint32_t header[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 1};
  fwrite(header, 1, 24, f);
  uint32_t seconds = 1700000000, micros = 0;
  size_t cycle = 0;
  std::vector<uint8_t> frame;
  // Each round sends one packet per flow, so the flows are interleaved. The lengths cycle over all
  // packets, not per flow: with 2 flows and 3 lengths, flow 0 gets lengths 0, 2, 1.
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
      // Sums the header as ten 16-bit words while its checksum field is still zero. The carries
      // are then folded back in, and the complement is stored.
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
        // A 20-byte TCP header without options, flags PSH and ACK, and a window of 0xFF00.
        l4[12] = 0x50;
        l4[13] = 0x18;
        l4[14] = 0xFF;
      } else {
        const uint32_t udpLen = ipLen - 20;
        // The UDP length covers its own 8-byte header and the payload. The checksum stays zero,
        // which in IPv4 means that none was computed.
        l4[4] = static_cast<uint8_t>(udpLen >> 8);
        l4[5] = static_cast<uint8_t>(udpLen);
      }
      const uint32_t rec[4] = {seconds, micros, len, len};
      fwrite(rec, 1, 16, f);
      fwrite(frame.data(), 1, len, f);
      // Packets are 10 microseconds apart, so the second advances after 100000 of them and the
      // fraction stays below one million.
      micros += 10;
      if (micros >= 1000000) {
        micros = 0;
        ++seconds;
      }
    }
  }
  fclose(f);
}

// Prints one frame number per matching frame and counts the newlines. File name and filter stand
// in single quotes for the shell, so neither may contain one; double quotes in a filter are fine.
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
