#pragma once
// Receive and transmit rate of every network interface, from two samples of `ip -s link`.

#include <string>

namespace veltor::utils::proc {

// Samples the byte counters, sleeps `seconds` (at least 1), samples again, and returns one line per
// interface in name order: the name, two blanks, the receive rate, four blanks, the transmit rate, in bits
// per second. Empty when no interface could be read. Blocks for the period plus the two commands.
std::string GetInterfaceBandwidth(int seconds);

namespace detail {
// The result text for two outputs of `ip -s link` taken `seconds` apart.
std::string BandwidthFromSamples(const std::string& first, const std::string& second, int seconds);
}  // namespace detail

}  // namespace veltor::utils::proc
