/*
 * Turns a profile's filter text into a classic BPF program and puts programs on sockets.
 * PrepareProfileFilter chooses the route: text with a letter is compiled through libpcap, other
 * text is parsed as numbers, and empty text gives an empty program. It touches no capture socket,
 * so a filter can be prepared while the gate of AttachStartGate is in place; OpenStartGate then
 * takes the program. Failures are logged and returned as false, except in CompileBPFExpression,
 * which throws to PrepareProfileFilter.
 */
#include "engine/capture/BpfFilter.h"

#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "common/PrintErrno.h"
#include "common/VeltLogger.h"

namespace veltor::packetpipe {
namespace {

constexpr uint16_t kRetConstant = BPF_RET | BPF_K;  // 0x06

// The views point into the caller's text, which must outlive them. A last line without a line feed
// is kept: "1\n\n6 0 0 0" gives two lines.
std::vector<std::string_view> NonEmptyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

bool IsBPFProgramText(std::string_view text) {
  // The unsigned type matters, since isalpha is undefined for negative values other than EOF.
  // Empty text passes as program text, so PrepareProfileFilter deals with it beforehand.
  for (unsigned char c : text)
    if (std::isalpha(c)) return false;
  return true;
}

void CompileBPFExpression(const std::string& adapter, const std::string& text, BpfProgram& program) {
  char errbuf[PCAP_ERRBUF_SIZE] = {0};
  char message[512];
  pcap_t* handle = pcap_open_live(adapter.c_str(), 65535, 1, 100, errbuf);
  if (handle == nullptr) {
    snprintf(message, sizeof(message), "Unable to open the adapter. %s : Err = %s", adapter.c_str(), errbuf);
    throw std::domain_error(message);
  }
  bpf_program compiled{};
  if (pcap_compile(handle, &compiled, text.c_str(), 1, kBpfNetmask) != 0) {
    // The message is formatted before the handle is closed because pcap_geterr returns text that
    // belongs to the handle.
    snprintf(message, sizeof(message), "Cannot compile filter: err=%s filterlen=%lu\n", pcap_geterr(handle),
             static_cast<unsigned long>(text.size()));
    pcap_close(handle);
    throw std::domain_error(message);
  }
  program.clear();
  program.reserve(compiled.bf_len);
  for (u_int i = 0; i < compiled.bf_len; ++i) {
    const bpf_insn& insn = compiled.bf_insns[i];
    // Accepting returns give the whole packet, not 65535 bytes of it.
    const uint32_t k = insn.code == kRetConstant && insn.k != 0 ? 0xFFFFFFFF : insn.k;
    program.push_back(sock_filter{insn.code, insn.jt, insn.jf, k});
  }
  pcap_freecode(&compiled);
  pcap_close(handle);
}

bool ParseBPFProgramText(const std::string& text, BpfProgram& program, const std::string& tag,
                         BpfWording wording) {
  const bool afp = wording == BpfWording::AFPacket;
  if (!IsBPFProgramText(text)) {
    VELTLOG(ERROR) << tag << "Illegal BPF Code, alphabets not allowed around ";
    VELTLOG(ERROR) << tag
                   << (afp ? "For AFPacket - use output of tcpdump -ddd <filtertext> "
                           : "For RXRingMode - use output of tcpdump -ddd <filtertext> ");
    return false;
  }
  const std::vector<std::string_view> lines = NonEmptyLines(text);
  const std::string first(lines.empty() ? std::string_view() : lines[0]);
  const long count = strtol(first.c_str(), nullptr, 10);
  // The first line holds the count and is not an instruction. "2", "40 0 0 12" and "6 0 0 65535"
  // on three lines give a count of 2 and 2 actual instructions. Empty text gives 0 and is refused
  // below.
  const size_t actual = lines.empty() ? 0 : lines.size() - 1;
  // A program of no instruction is no filter at all: refused like a miscount.
  if (count <= 0 || static_cast<size_t>(count) != actual) {
    VELTLOG(ERROR) << tag << "Illegal BPF Code, count is " << count << " actual code has " << actual;
    VELTLOG(ERROR) << tag
                   << (afp ? "AFPacket - use output of tcpdump -ddd <filtertext> "
                           : "RXRingMode - use output of tcpdump -ddd <filtertext> ");
    return false;
  }
  // The kernel's program descriptor counts instructions in 16 bits.
  if (actual > std::numeric_limits<uint16_t>::max()) {
    VELTLOG(ERROR) << tag << "Illegal BPF Code, count is " << count << " more than a program can hold";
    return false;
  }
  // The caller's program stays untouched until the count checks have passed. After a syntax error
  // further down it holds the lines parsed so far, so callers must go by the result.
  program.clear();
  program.reserve(actual);
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string line(lines[i]);
    int code = 0, k = 0;
    unsigned jt = 0, jf = 0;
    // All four numbers are required: opcode, the jump offsets for true and false, and the
    // constant.
    if (sscanf(line.c_str(), "%d %u %u %d", &code, &jt, &jf, &k) < 4) {
      VELTLOG(ERROR) << tag << "Illegal BPF : Syntax error in line " << line;
      return false;
    }
    program.push_back(sock_filter{static_cast<uint16_t>(code), static_cast<uint8_t>(jt), static_cast<uint8_t>(jf),
                                  static_cast<uint32_t>(k)});
  }
  return true;
}

bool AttachBPFProgram(int socket, const BpfProgram& program, const std::string& tag) {
  // The descriptor's pointer is not const, hence the cast; the kernel only reads the instructions
  // and keeps its own copy, so the program need not outlive the call.
  sock_fprog descriptor{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
  if (setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &descriptor, sizeof(descriptor)) != 0) {
    VELTLOG(ERROR) << tag << "Error in SO_ATTACH_FILTER for BPF : Errno = " << CPrintErrno(errno).text();
    return false;
  }
  VELTLOG(INFO) << tag << "Successfully set BPF on socket  " << socket;
  return true;
}

bool PrepareProfileFilter(const std::string& adapter, const std::string& text, const std::string& tag,
                          BpfWording wording, const std::string& failurePrefix, BpfProgram& program) {
  // Cleared first, so that empty text yields an empty program, which OpenStartGate takes as "no
  // filter".
  program.clear();
  if (text.empty()) return true;
  if (!IsBPFProgramText(text)) {
    try {
      CompileBPFExpression(adapter, text, program);
      return true;
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << "SetBPF_Tcpdump: error " << e.what();
    }
    VELTLOG(ERROR) << failurePrefix << "Unable to set BPF on socket (tcpdump) version";
    return false;
  }
  if (ParseBPFProgramText(text, program, tag, wording)) return true;
  VELTLOG(ERROR) << failurePrefix << "Unable to set BPF on socket";
  return false;
}

bool AttachStartGate(int socket, const std::string& tag) {
  // A single return of 0 accepts zero bytes of every packet, which drops it.
  sock_filter takeNothing = {kRetConstant, 0, 0, 0};
  sock_fprog descriptor{1, &takeNothing};
  if (setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &descriptor, sizeof(descriptor)) == 0) return true;
  VELTLOG(ERROR) << tag << "Error in SO_ATTACH_FILTER for the start gate : Errno = " << CPrintErrno(errno).text();
  return false;
}

bool OpenStartGate(int socket, const BpfProgram& program, const std::string& tag) {
  // Attaching replaces the gate in one step, so no unfiltered frame gets in between.
  if (!program.empty()) return AttachBPFProgram(socket, program, tag);
  // The kernel ignores the value for a detach but still expects an argument of int size.
  int unused = 0;
  if (setsockopt(socket, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof(unused)) == 0) return true;
  VELTLOG(ERROR) << tag << "Error in SO_DETACH_FILTER for the start gate : Errno = " << CPrintErrno(errno).text();
  return false;
}

}  // namespace veltor::packetpipe
