/*
 * Reads the flow records of flows.txt and writes thirteen ranked reports beside it, by router,
 * address, interface, port, AS, protocol and flags. WriteFlowReports parses each line into one
 * reused FlowLine and adds its counts to thirteen totals maps, one per report. Once the whole file
 * is read, the WriteReport template sorts each map by bytes and prints it. The maps stay in memory
 * until then, so their size grows with the number of distinct keys.
 */
#include "tools/probe/FlowDumpReports.h"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <utility>
#include <vector>

#include "common/FileUtils.h"
#include "common/PrintErrno.h"
#include "common/VeltLogger.h"

namespace veltor::packetpipe {

namespace {

// The sixteen columns of a printed flow record. Byte and packet counts are 64-bit: the largest flows are the
// ones a report must not lose.
struct FlowLine {
  std::string router, source, destination, ifIn, ifOut;
  int32_t protocol = 0, sourcePort = 0, destinationPort = 0, sourceAS = 0, destinationAS = 0, flags = 0,
          multiplier = 0;
  int64_t bytes = 0, packets = 0;
};

const RE2& FlowLinePattern() {
  // The first two of the sixteen columns are matched but not captured; the fourteen groups must
  // keep the order of the arguments in ParseFlowLine.
  static const RE2 pattern(
      "\\d+\\s+\\d+\\s+(\\S+)\\s+(\\d+)\\s+(\\S+)\\s+(\\d+)\\s+(\\S+)\\s+(\\d+)\\s+(\\S+)\\s+(\\S+)\\s+(\\d+)\\s+(\\d+)"
      "\\s+(\\d+)\\s+(\\d+)\\s+(\\d+)\\s+(\\d+)");
  return pattern;
}

// False also when a number does not fit its field, such as 3000000000 in a port column. Some
// fields may be set by then, so f must not be used after a false.
bool ParseFlowLine(const std::string& line, FlowLine& f) {
  return RE2::PartialMatch(line, FlowLinePattern(), &f.router, &f.protocol, &f.source, &f.sourcePort,
                           &f.destination, &f.destinationPort, &f.ifIn, &f.ifOut, &f.sourceAS, &f.destinationAS,
                           &f.bytes, &f.packets, &f.flags, &f.multiplier);
}

template <typename Key>
std::vector<std::pair<Key, FlowTotals>> ByBytes(const FlowTotalsMap<Key>& totals) {
  std::vector<std::pair<Key, FlowTotals>> rows(totals.Entries().begin(), totals.Entries().end());
  // Largest first, compared as unsigned, so a negative total sorts above the positive ones. Rows
  // with equal bytes come in no fixed order.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return static_cast<uint64_t>(a.second.bytes) > static_cast<uint64_t>(b.second.bytes);
  });
  return rows;
}

template <typename Key, typename WriteKey>
bool WriteReport(const std::string& path, const FlowTotalsMap<Key>& totals, int limit, const std::string& shownAs,
                 WriteKey writeKey) {
  const auto rows = ByBytes(totals);
  const std::string& named = shownAs.empty() ? path : shownAs;
  std::string why;
  const int fd = MiscUtils::OpenOutputFile(path, true, 0644, why);
  // fdopen takes over fd when it succeeds, and fclose then closes both; when it fails, fd still
  // has to be closed here.
  FILE* out = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (out == nullptr) {
    if (fd >= 0) close(fd);
    std::cerr << "unable to open output results file " << named << std::endl;
    return false;
  }
  // The cast turns a limit of -1 into 4294967295, in effect every row; 0 shows no row and leaves
  // just the two closing lines.
  const size_t shown = static_cast<size_t>(static_cast<unsigned int>(limit)) > rows.size()
                           ? rows.size()
                           : static_cast<size_t>(static_cast<unsigned int>(limit));
  for (size_t i = 0; i < shown; ++i) {
    writeKey(out, rows[i].first);
    std::fprintf(out, "%16" PRId64 "%16" PRId64 "%16d\n", rows[i].second.bytes, rows[i].second.packets,
                 rows[i].second.flows);
  }
  std::fprintf(out, "showing=%zu\ntotal=%zu\n", shown, rows.size());
  // The stream's error flag holds a failed write of any line; the close writes what is buffered.
  const bool written = std::ferror(out) == 0;
  // Taken before fclose, which may change errno.
  int error = errno;
  const bool closed = std::fclose(out) == 0;
  if (!closed) error = errno;
  if (written && closed) return true;
  std::cerr << "cannot write the report " << named << ": " << CPrintErrno(error).text() << std::endl;
  return false;
}

}  // namespace

bool WriteStringReport(const std::string& path, const StringFlowTotals& totals, int limit, const std::string& shownAs) {
  return WriteReport(path, totals, limit, shownAs,
                     [](FILE* out, const std::string& key) { std::fputs(key.c_str(), out); });
}

bool WriteIntReport(const std::string& path, const IntFlowTotals& totals, int limit, const std::string& shownAs) {
  return WriteReport(path, totals, limit, shownAs, [](FILE* out, int32_t key) { std::fprintf(out, "%16d", key); });
}

namespace {

// Two overloads, so that the generic lambda in WriteFlowReports picks the key format by the type
// of the map.
bool WriteNamedReport(const std::string& path, const StringFlowTotals& totals, int limit, const std::string& shownAs) {
  return WriteStringReport(path, totals, limit, shownAs);
}
bool WriteNamedReport(const std::string& path, const IntFlowTotals& totals, int limit, const std::string& shownAs) {
  return WriteIntReport(path, totals, limit, shownAs);
}

}  // namespace

bool WriteFlowReports(const std::string& directory, int limit, const std::string& shownAs) {
  const std::string named = shownAs.empty() ? directory : shownAs;
  std::ifstream in(directory + "/flows.txt");
  if (!in) {
    VELTLOG(ERROR) << "Unable to open flows.txt file in output directory " << named;
    return false;
  }
  StringFlowTotals routers, sources, destinations, ifIn, ifOut;
  IntFlowTotals sourcePorts, destinationPorts, sourceAS, destinationAS, protocols, protoSourcePorts,
      protoDestinationPorts, flags;
  FlowLine f;
  for (std::string line; std::getline(in, line);) {
    // Blank lines, lines starting with # and lines that do not parse are passed over without a
    // message.
    if (line.empty() || line[0] == '#' || !ParseFlowLine(line, f)) continue;
    const int64_t n = f.packets, b = f.bytes, m = f.multiplier;
    routers.Add(f.router, n, b, m);
    sources.Add(f.source, n, b, m);
    destinations.Add(f.destination, n, b, m);
    // Interfaces are counted per router: router "r1" and interface "3" give the key "r1_3".
    ifIn.Add(f.router + "_" + f.ifIn, n, b, m);
    ifOut.Add(f.router + "_" + f.ifOut, n, b, m);
    sourcePorts.Add(f.sourcePort, n, b, m);
    destinationPorts.Add(f.destinationPort, n, b, m);
    sourceAS.Add(f.sourceAS, n, b, m);
    destinationAS.Add(f.destinationAS, n, b, m);
    protocols.Add(f.protocol, n, b, m);
    // The protocol goes above the low 16 bits and the port into them: protocol 6 and port 443 give
    // 6 * 65536 + 443 = 393659, the number the report prints. The shift is done unsigned to avoid
    // signed overflow.
    protoSourcePorts.Add(static_cast<int32_t>(static_cast<uint32_t>(f.protocol) << 16 | static_cast<uint32_t>(f.sourcePort)),
                         n, b, m);
    protoDestinationPorts.Add(
        static_cast<int32_t>(static_cast<uint32_t>(f.protocol) << 16 | static_cast<uint32_t>(f.destinationPort)), n, b, m);
    flags.Add(f.flags, n, b, m);
  }
  const std::string at = directory + "/";
  // A report that fails clears this but does not stop the ones after it.
  bool whole = true;
  auto write = [&](const char* name, const auto& totals) {
    if (!WriteNamedReport(at + name, totals, limit, named + "/" + name)) whole = false;
  };
  write("router.txt", routers);
  write("sourceip.txt", sources);
  write("destip.txt", destinations);
  write("ifin.txt", ifIn);
  write("ifout.txt", ifOut);
  write("sourceport.txt", sourcePorts);
  write("destport.txt", destinationPorts);
  write("sourceas.txt", sourceAS);
  write("destas.txt", destinationAS);
  write("protocol.txt", protocols);
  write("protosourceport.txt", protoSourcePorts);
  write("protodestport.txt", protoDestinationPorts);
  write("tcpflags.txt", flags);
  return whole;
}

}  // namespace veltor::packetpipe
