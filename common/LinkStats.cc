#include "common/LinkStats.h"

#include <re2/re2.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <thread>
#include <utility>

#include "common/FileUtils.h"
#include "common/ProcUtils.h"

namespace veltor::utils::proc {

namespace {

using Counters = std::map<std::string, std::pair<int64_t, int64_t>>;

// One interface block of `ip -s link`: index and name, link line, RX header, RX counters (bytes first),
// TX header, TX counters.
const RE2& BlockPattern() {
  static const RE2 re("\\d+:\\s+(\\S+):.*\n.*\n.*\n\\s+(\\d+).*\n.*\n\\s+(\\d+).*\n");
  return re;
}

// Calls `fn` for each interface block from the start of the output; stops at the first block that does not
// have the six-line layout.
template <typename Fn>
void Scan(const std::string& output, Fn fn) {
  re2::StringPiece input(output);
  std::string name;
  int64_t rx = 0, tx = 0;
  while (RE2::Consume(&input, BlockPattern(), &name, &rx, &tx)) fn(name, rx, tx);
}

std::string Format(const Counters& samples) {
  std::string text;
  for (const auto& [name, rates] : samples)
    text += name + "  " + std::to_string(rates.first) + "    " + std::to_string(rates.second) + "\n";
  return text;
}

// Without a shell, through Spawn: a daemon's held SIGTERM is not handed on.
std::string Sample(const std::string& command) {
  std::string out;
  if (!command.empty() && RunPopen2(command, out) != 0) out.clear();
  return out;
}

}  // namespace

namespace detail {

std::string BandwidthFromSamples(const std::string& first, const std::string& second, int seconds) {
  Counters before, rates;
  Scan(first, [&](const std::string& name, int64_t rx, int64_t tx) { before[name] = {rx, tx}; });
  // An interface that came up meanwhile counts from zero; one that went away has no rate and is left out.
  Scan(second, [&](const std::string& name, int64_t rx, int64_t tx) {
    const auto& base = before[name];
    rates[name] = {(rx - base.first) * 8 / seconds, (tx - base.second) * 8 / seconds};
  });
  return Format(rates);
}

}  // namespace detail

std::string GetInterfaceBandwidth(int seconds) {
  std::string command;
  if (MiscUtils::ValidFile("/sbin/ip")) command = "/sbin/ip -s link";
  else if (MiscUtils::ValidFile("/usr/sbin/ip")) command = "/usr/sbin/ip -s link";
  const std::string first = Sample(command);
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(seconds) * 1000000));
  return detail::BandwidthFromSamples(first, Sample(command), seconds);
}

}  // namespace veltor::utils::proc
