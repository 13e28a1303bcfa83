#pragma once
// Classic BPF filters for the capture sockets. A profile's filter text is either a libpcap expression or the
// output of `tcpdump -ddd` (digits, blanks and line feeds only); both end as a program attached to a packet
// socket with SO_ATTACH_FILTER. The libpcap head sets its expression through libpcap with the same netmask.

#include <linux/filter.h>
#include <pcap/pcap.h>

#include <string>
#include <string_view>
#include <vector>

namespace veltor::packetpipe {

// The one netmask for compiling expressions: unknown, so "ip broadcast" is refused everywhere alike.
constexpr bpf_u_int32 kBpfNetmask = PCAP_NETMASK_UNKNOWN;

using BpfProgram = std::vector<sock_filter>;

// The wording of a head's advice lines.
enum class BpfWording { RXRing, AFPacket };

// True when the text holds no letter (C isalpha): a program text, not an expression.
bool IsBPFProgramText(std::string_view text);

// Compiles an expression for the adapter (opened with libpcap for its link type) and widens every non-zero
// constant return to 0xFFFFFFFF, so that an accepted packet passes whole. Throws std::domain_error with
// libpcap's text when the adapter cannot be opened or the expression does not compile.
void CompileBPFExpression(const std::string& adapter, const std::string& text, BpfProgram& program);

// Parses `tcpdump -ddd` output; false with error lines (each beginning with `tag`) when it is not one.
// Return constants are kept as written.
bool ParseBPFProgramText(const std::string& text, BpfProgram& program, const std::string& tag,
                         BpfWording wording);

// SO_ATTACH_FILTER; info line on success, error line and false on failure.
bool AttachBPFProgram(int socket, const BpfProgram& program, const std::string& tag);

// Expression path: compile and attach; an exception of the compile is logged and gives false.
bool SetBPF_Tcpdump(const std::string& adapter, int socket, const std::string& text);
// Program-text path: parse and attach.
bool AttachBPFProgramText(int socket, const std::string& text, const std::string& tag, BpfWording wording);

}  // namespace veltor::packetpipe
