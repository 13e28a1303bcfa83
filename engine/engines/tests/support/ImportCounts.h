#pragma once
// What the offline import tests compare: per host and bucket the bytes and packets of the Hosts group that
// reached a hub, and the same counted by tshark over the capture. Also the capture of real clients they
// import and the configuration database a context of theirs starts from.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "idl/flusher.pb.h"

namespace veltor::test {

inline constexpr const char* kHostsGroupGuid = "{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}";

// (host key "7F.00.00.01", bucket end) -> {bytes, packets}
using HostBuckets = std::map<std::pair<std::string, long>, std::pair<long, long>>;
// host key -> {bytes, packets}
using HostTotals = std::map<std::string, std::pair<long, long>>;

// Records curl, dig and ping between two loopback addresses in a network namespace of its own (root only).
void RecordClients(const std::string& pcap);
// A configuration database with the plug-in host's tables and the traffic database's.
void MakeContextDb(const std::string& path);
// After the plug-ins registered their groups: every group active, and the Hosts group's bytes and packets
// plain counters, so that each bucket carries sums rather than per-second rates.
void ActivateGroups(const std::string& path);

// The Hosts group's buckets in a sequence of FLUSHER messages that count bytes or packets. Buckets of the
// hosts' other meters only (the flows a session group opened and closed, counted at its flush) are left out:
// they count no frame.
HostBuckets FlushedHosts(const std::vector<FLUSHER::Message>& messages);
HostTotals Totals(const HostBuckets& buckets);
// The Hosts group's toppers by bytes (meter 0) and by packets (meter 3), summed per host over the topper
// periods of the messages.
HostTotals FlushedHostToppers(const std::vector<FLUSHER::Message>& messages);
// Per host and minute, as tshark counts each IPv4 frame: its length and one packet for source and
// destination, in the minute that ends at the bucket's stamp.
HostBuckets TsharkBuckets(const std::string& pcap);
// tshark -q -z endpoints,ip.
HostTotals TsharkEndpoints(const std::string& pcap);

}  // namespace veltor::test
