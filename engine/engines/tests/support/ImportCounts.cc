/*
 * Brings two independent counts of the same traffic into one shape, host keys mapped to bytes and
 * packets, so that a test can compare the maps directly. One side walks the FLUSHER messages a hub
 * took, the other parses tshark's text output, whose dotted addresses are first turned into the
 * engine's key notation. The message readers depend on order: a begin message decides whether the
 * values after it count. The rest prepares a run through shell commands: the recorded capture,
 * then the configuration database, then the update that activates its groups.
 */
#include "engine/engines/tests/support/ImportCounts.h"

#include <cstdio>
#include <sstream>

#include "common/tests/support/TestSupport.h"

namespace veltor::test {

namespace {

std::string HostKey(const std::string& address) {
  unsigned a, b, c, d;
  char key[16];
  if (std::sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return {};
  std::snprintf(key, sizeof key, "%02X.%02X.%02X.%02X", a, b, c, d);
  return key;
}

std::string Sqlite(const std::string& db) { return "sqlite3 '" + db + "' "; }

}  // namespace

void RecordClients(const std::string& pcap) {
  CommandOutput("unshare -n sh '" VELTOR_SOURCE_DIR "/engine/metering/tests/data/record_loopback.sh' '" + pcap + "'");
}

void MakeContextDb(const std::string& path) {
  CommandOutput(Sqlite(path) + "< '" VELTOR_SOURCE_DIR "/engine/pluginhost/tests/data/veltorconfig.sql'");
  // The traffic database's tables the host's lack; those both have stay as the host made them.
  CommandOutput(Sqlite(path) + "< '" VELTOR_SOURCE_DIR "/engine/metering/tests/data/config_tables.sql' 2>/dev/null; true");
}

void ActivateGroups(const std::string& path) {
  // An UPDATE reaches only rows that exist already, so groups registered after this call keep the
  // status they were registered with.
  CommandOutput(Sqlite(path) + "\"UPDATE VELTOR_COUNTER_GROUPS SET RowStatus='Active'\"");
  CommandOutput(Sqlite(path) + "\"UPDATE VELTOR_CTL_COUNTERVARS SET VarType=2 WHERE ItemGUID='" + kHostsGroupGuid +
                "' AND SubItem IN (0, 3)\"");
}

HostBuckets FlushedHosts(const std::vector<FLUSHER::Message>& messages) {
  HostBuckets flushed;
  bool inHosts = false;
  for (const FLUSHER::Message& m : messages) {
    // The flush messages are not asked for their group; the last begin message decides it, so the
    // messages must be read in the order they were sent.
    if (m.command() == FLUSHER::Message::BEGIN_CG_FLUSH) inHosts = m.begin_cg_flush().guid() == kHostsGroupGuid;
    if (m.command() == FLUSHER::Message::END_CG_FLUSH) inHosts = false;
    if (!inHosts || m.command() != FLUSHER::Message::CG_FLUSH || m.cg_flush().key().rfind("SYS:", 0) == 0) continue;
    // The size is tested first, because values(3) may be read only when at least four meters are
    // present.
    if (m.cg_flush().values_size() < 4 || (m.cg_flush().values(0) == 0 && m.cg_flush().values(3) == 0)) continue;
    // A new entry starts at zero, and a host flushed more than once for the same timestamp is
    // summed.
    auto& [bytes, packets] = flushed[{m.cg_flush().key(), m.cg_flush().timestamp()}];
    bytes += m.cg_flush().values(0);
    packets += m.cg_flush().values(3);
  }
  return flushed;
}

HostTotals FlushedHostToppers(const std::vector<FLUSHER::Message>& messages) {
  HostTotals toppers;
  // The meter of the open Hosts topper block. It is -1 outside such a block and in another group's
  // block, so neither sum below takes the value.
  long meter = -1;
  for (const FLUSHER::Message& m : messages) {
    if (m.command() == FLUSHER::Message::BEGIN_CGTOP_FLUSH)
      meter = m.begin_cgtop_flush().guid() == kHostsGroupGuid ? m.begin_cgtop_flush().meter() : -1;
    if (m.command() == FLUSHER::Message::END_CGTOP_FLUSH) meter = -1;
    if (m.command() != FLUSHER::Message::CGTOP_FLUSH || m.cgtop_flush().key().rfind("SYS:", 0) == 0) continue;
    if (meter == 0) toppers[m.cgtop_flush().key()].first += m.cgtop_flush().value();
    if (meter == 3) toppers[m.cgtop_flush().key()].second += m.cgtop_flush().value();
  }
  return toppers;
}

// Only the host half of the bucket key is kept, so a host's buckets add up over all their end
// times.
HostTotals Totals(const HostBuckets& buckets) {
  HostTotals totals;
  for (const auto& [key, v] : buckets) {
    totals[key.first].first += v.first;
    totals[key.first].second += v.second;
  }
  return totals;
}

HostBuckets TsharkBuckets(const std::string& pcap) {
  std::istringstream out(CommandOutput("tshark -r '" + pcap + "' -Y ip -T fields -e frame.time_epoch -e ip.src "
                                       "-e ip.dst -e frame.len 2>/dev/null"));
  HostBuckets buckets;
  for (std::string line; std::getline(out, line);) {
    std::istringstream row(line);
    double t = 0;
    std::string src, dst;
    long len = 0;
    if (!(row >> t >> src >> dst >> len)) continue;
    // Integer division finds the start of the minute: second 125 gives 120 and so the end 180. A
    // frame at exactly 120 also belongs to the bucket ending at 180.
    const long end = static_cast<long>(t) / 60 * 60 + 60;
    // A frame whose source and destination are the same address is added twice to that host: 98
    // bytes count as 196 bytes and 2 packets.
    for (const std::string& a : {src, dst}) {
      auto& [bytes, packets] = buckets[{HostKey(a), end}];
      bytes += len;
      packets += 1;
    }
  }
  return buckets;
}

HostTotals TsharkEndpoints(const std::string& pcap) {
  std::istringstream out(CommandOutput("tshark -r '" + pcap + "' -q -z endpoints,ip 2>/dev/null"));
  HostTotals hosts;
  for (std::string line; std::getline(out, line);) {
    std::istringstream row(line);
    std::string address;
    long packets = 0, bytes = 0;
    // tshark prints packets before bytes, while the pair holds bytes first. Lines without an
    // address and two numbers are passed over.
    if (row >> address >> packets >> bytes && !HostKey(address).empty()) hosts[HostKey(address)] = {bytes, packets};
  }
  return hosts;
}

}  // namespace veltor::test
