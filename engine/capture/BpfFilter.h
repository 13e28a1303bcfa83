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

// A profile's filter text made into its program without attaching it (an empty text: an empty program): an
// expression through CompileBPFExpression, whose exception is logged ("SetBPF_Tcpdump: error "), or a program
// text through ParseBPFProgramText. On failure the adapter set-up's error line follows, after `failurePrefix`
// ("" or "AFP: "), and the result is false.
bool PrepareProfileFilter(const std::string& adapter, const std::string& text, const std::string& tag,
                          BpfWording wording, const std::string& failurePrefix, BpfProgram& program);

// The start gate of a capture socket: a filter that takes no frame, attached before the socket can receive,
// so that the kernel fills no ring that nobody drains yet (an engine's set-up can take seconds). OpenStartGate
// puts the profile's program in its place (the info line of AttachBPFProgram), or removes it when there is
// none. False, with an error line after `tag`, when the kernel refuses.
bool AttachStartGate(int socket, const std::string& tag);
bool OpenStartGate(int socket, const BpfProgram& program, const std::string& tag);

}  // namespace veltor::packetpipe
