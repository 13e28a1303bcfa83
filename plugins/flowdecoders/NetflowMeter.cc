// The NetFlow meter's datagram entry, v1 and v5 decoding and the metering of one record.
#include "plugins/flowdecoders/NetflowMeter.h"

#include <arpa/inet.h>

#include <cstring>

#include "plugins/frame/GroupIds.h"
#include "plugins/frame/PacketBytes.h"
#include "plugins/frame/PluginIds.h"
#include "sdk/VeltorAPI.h"
#include "sdk/VeltorIds.h"

namespace veltor::plugins {

namespace {

// The v1 header ends after unix_nsecs, so its records begin at offset 16, while those of v5 begin
// at offset 24. kRecordSize is the stride used for both versions.
constexpr int kV1HeaderSize = 16;
constexpr int kRecordSize = 48;
constexpr long kHomeFileCheckSeconds = 1800;
constexpr long kFeedTypeSeconds = 600;
constexpr uint64_t kTruncatedLogEvery = 1000;

// Takes the address in host order, as Read32 and ntohl give it, and turns it back for inet_ntop.
// The caller's buffer must hold INET_ADDRSTRLEN bytes, since no size is passed.
void PutIPText(uint32_t address, char* out) {
  in_addr a;
  a.s_addr = htonl(address);
  inet_ntop(AF_INET, &a, out, INET_ADDRSTRLEN);
}

bool Private(uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168) ||
         (a >> 22) == (100u << 2 | 1);
}

}  // namespace

// Turns a router uptime in milliseconds into wall time, using the header's pair of uptime and
// clock as the anchor. The 32-bit subtraction comes before the signed cast, so an uptime counter
// that wrapped between the two values still gives the small true difference. Example: unix_secs
// 1000, unix_nsecs 500000000, SysUptime 60000 and uptime 58000 give 1000000 - 2000 + 500 = 998500
// ms, that is 998 s and 500000 us.
timeval SysUpTimeToTimeVal(const nf5_header& h, uint32_t uptime) {
  // The uptime difference is signed: a flow may end after the header's uptime was taken.
  const int64_t ms = static_cast<int64_t>(ntohl(h.unix_secs)) * 1000 +
                     static_cast<int32_t>(uptime - ntohl(h.SysUptime)) + ntohl(h.unix_nsecs) / 1000000;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);  // the engine reads microseconds
  return tv;
}

// Checks the layers, finds the exporter, does the timed chores, then hands the datagram to the
// decoder of its version. The chores hang on arriving datagrams and have no timer here, so they
// stand still while no exporter sends. A datagram without a usable IP layer is passed over with
// KOVA_S_OK; a missing or short payload is an error.
long CPINetflowMeter::Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) {
  if (!engine || !layer) return KOVA_E_POINTER;
  ++m_datagrams;
  IVeltorDatagram* datagram = nullptr;
  if (layer->GetDatagram(&datagram) != KOVA_S_OK || !datagram) return KOVA_S_OK;
  unsigned char* ip = nullptr;
  int ipLength = 0;
  datagram->GetLayerData(UPID_IP, &ip, &ipLength);
  if (!ip || ipLength < 20) return KOVA_S_OK;
  unsigned char* data = nullptr;
  int length = 0;
  layer->GetBuffer(&data, &length);
  if (!data || length < 24) {
    m_lastError = "Incorrect or short Netflow  Header \n";
    return KOVA_E_FAIL;
  }
  // The exporter is the sender of the UDP packet, read from the source address field at offset 12
  // of the IP header. The shim below may replace this address, but not the port or the IP pointer.
  // That pointer refers to the packet's own bytes and is not a copy.
  Exporter exporter;
  exporter.address = Read32(ip + 12);
  exporter.ip = ip;
  exporter.ipLength = ipLength;
  // The low nibble of the first byte counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes. The source
  // port is the first field after the header, and it is read only when the layer's bytes reach
  // that far.
  const int headerLength = 4 * (ip[0] & 0x0F);
  if (ipLength >= headerLength + 2) exporter.port = Read16(ip + headerLength);
  // The shim names the exporter that made the records; the packet itself stays as it was received.
  if (m_opt.EnableShimTunnel && std::memcmp(data, "VELT", 4) == 0 && std::memcmp(data + 8, "LNSM", 4) == 0) {
    // The shim is 12 bytes: a mark, the exporter's address at offset 4, and a second mark at
    // offset 8. Skipping it puts data at the version field. The shortened length is also the one
    // that the truncation tests and the exporter's length meter see.
    exporter.address = Read32(data + 4);
    data += 12;
    length -= 12;
  }

  long now = 0;
  engine->GetCurrentTime(&now);
  if (m_opt.TemplateDumpIntervalSeconds > 0 && now - m_lastDump > m_opt.TemplateDumpIntervalSeconds) {
    HandTemplatesToDump();
    m_lastDump = now;
  }
  if (m_checker.IsTimeToExecute(static_cast<uint32_t>(now))) {
    m_site.Log(kLogDebug, "CONFIGREFRESH:  Config file modified, reloading");
    if (!ReadConfiguration(m_checker.Path()))
      m_site.Log(kLogError, "CONFIGREFRESH: Unable to load netflow policy information from configuration");
    m_site.Log(kLogDebug, "CONFIGREFRESH:  Reloaded configuration file");
  }
  if (!m_opt.HomeASNumbersFile.empty()) {
    // The first datagram only starts the interval, so the first look for a newer file comes more
    // than 1800 seconds after it. The prefix file is reloaded at each such check, whether or not a
    // newer AS file was found.
    if (m_lastHomeCheck == 0) {
      m_lastHomeCheck = now;
    } else if (now - m_lastHomeCheck > kHomeFileCheckSeconds) {
      m_site.Log(kLogInfo, "HOMEASREFRESH: Checking for new HomeASNumbersFile current=" + m_homeASFile);
      if (NewHomenetASNFileAvailable()) {
        LoadHomeNetsFromLatestFile(m_opt.HomeASNumbersFile);
        m_site.Log(kLogInfo, "HOMEASREFRESH: Moved to newer HomeASNumbersFile=" + m_homeASFile);
      } else {
        m_site.Log(kLogInfo, "HOMEASREFRESH: No new HomeASNumbersFile available, staying with " + m_homeASFile);
      }
      if (!m_opt.HomePrefixesFile.empty()) LoadHomePrefixesFromLatestFile(m_opt.HomePrefixesFile);
      m_lastHomeCheck = now;
    }
  }

  // The counts cover one datagram: ProcRecord adds to them and the Emit methods hand them to the
  // engine. Without this reset each datagram would report the earlier ones again. m_version is
  // also read by ProcRecord, which uses it to tell template records from v1 and v5 ones, so it
  // must be set before the dispatch.
  m_stats = {};
  m_version = Read16(data);
  // A new exporter, or a version an exporter had not sent before, is labelled at once, and the other
  // instances learn of it.
  if (m_exporterVersions[exporter.address].insert(static_cast<uint32_t>(m_version)).second) {
    // insert reports true only for a pair not yet in the map, so the message goes out once per
    // exporter and version. Clearing m_feedTypeDone makes the check just below due at once. Both
    // run before the version is judged, so an exporter with an unsupported version is labelled
    // too, as UNKNOWN.
    const uint32_t news[2] = {exporter.address, static_cast<uint32_t>(m_version)};
    engine->PostMessageFrontend(kFeedTypeChannel, CLSID_PI_NETFLOWMETER, sizeof news, news);
    m_feedTypeDone = false;
  }
  if (IsTimeToUpdateFeedTypeKeyAttribute(now)) UpdateFeedTypeKeyAttribute(engine, now);

  switch (m_version) {
    case 1:
      return Process_v1(engine, exporter, data, length);
    case 5:
      return Process_v5(engine, exporter, data, length);
    case 9:
      return Process_v9(engine, exporter, data, length);
    case 10:
      return Process_v10(engine, exporter, data, length);
    default:
      return UnknownVersion();
  }
}

long CPINetflowMeter::UnknownVersion() {
  m_lastError = "Expecting Netflow Version 5 9 10 packet\n";
  return KOVA_E_FAIL;
}

// An exporter whose count promises more records than the datagram holds: the datagram is dropped, and
// said at WARN, the first time and every 1000th.
void CPINetflowMeter::Truncated(int version, const Exporter& exporter, unsigned count, int length) {
  // The error text is set for every truncated datagram, while the log line is limited by the
  // counter. The counter is raised before the message is built, so the logged totals read 1, 1001,
  // 2001 and so on.
  m_lastError = "Netflow " + NumberText(version) + " packet appears to be truncated\n";
  if (m_truncated++ % kTruncatedLogEvery != 0) return;
  char ip[INET_ADDRSTRLEN];
  PutIPText(exporter.address, ip);
  m_site.Log(kLogWarn, "Netflow " + NumberText(version) + " datagram from " + ip + " truncated: count=" +
                           NumberText(count) + " length=" + NumberText(length) +
                           " (dropped so far: " + NumberText(static_cast<long>(m_truncated)) + ")");
}

// Each record is widened with an ext_fields and passed to ProcRecord, and the datagram's sums are
// emitted once after the last record. The return value 1 marks a dropped datagram, from which no
// record is metered and no sums are emitted.
long CPINetflowMeter::Process_v5(IVeltorStatsEngine* engine, const Exporter& exporter, const unsigned char* data,
                                 int length) {
  nf5_header header;
  std::memcpy(&header, data, sizeof header);
  const unsigned count = ntohs(header.count);
  // The whole datagram is tested before the first record is metered, so a bad count cannot leave
  // it half counted. A count of 30 needs 24 + 48 * 30 = 1464 bytes; surplus bytes at the end are
  // accepted.
  if (length < 24 + kRecordSize * static_cast<long>(count)) {
    Truncated(5, exporter, count, length);
    return 1;
  }
  for (unsigned i = 0; i < count; ++i) {
    nf5_record record;
    std::memcpy(&record, data + 24 + kRecordSize * i, sizeof record);
    // The zeroed byte and packet counts of ext tell ProcRecord to take the counts from the record
    // itself. The other unset fields, such as MAC, user name and NAT addresses, switch off the
    // parts that depend on them.
    ext_fields ext{};
    ext.input = ntohs(record.input);
    ext.output = ntohs(record.output);
    ext.ipVersion = 4;
    ext.srcAS = ntohs(record.src_as);
    ext.dstAS = ntohs(record.dst_as);
    // Counted before ProcRecord decides, so this includes records that the corruption check or the
    // filters drop. m_stats.records counts those that passed.
    ++m_stats.v5;
    ProcRecord(engine, record, header, exporter, ext);
  }
  if (m_opt.MeterNetflowSources) EmitNetflowGenStats(engine, exporter, length);
  EmitTotals(engine);
  return 0;
}

long CPINetflowMeter::Process_v1(IVeltorStatsEngine* engine, const Exporter& exporter, const unsigned char* data,
                                 int length) {
  const unsigned count = Read16(data + 2);
  if (length < kV1HeaderSize + kRecordSize * static_cast<long>(count)) {
    Truncated(1, exporter, count, length);
    return 1;
  }
  // The fields that v1 lacks stay zero. A zero sampling_interval makes ProcRecord use a factor of
  // 1, so v1 counts are taken as unsampled.
  nf5_header header{};
  std::memcpy(&header, data, kV1HeaderSize);  // version, count, SysUptime, unix_secs, unix_nsecs
  for (unsigned i = 0; i < count; ++i) {
    const unsigned char* r = data + kV1HeaderSize + kRecordSize * i;
    nf5_record record{};
    // The first 36 bytes have the same layout in v1 and v5, so they are copied in one piece.
    // Protocol, TOS and flags lie at other offsets in v1 and are set one by one. The AS numbers
    // and masks stay zero, so the home decision cannot rest on an AS number and the subnet meters
    // use "external".
    std::memcpy(&record, r, 36);  // addresses, next hop, interfaces, counts, times and ports
    record.prot = r[38];
    record.tos = r[39];
    record.tcp_flags = r[40];
    ext_fields ext{};
    ext.input = ntohs(record.input);
    ext.output = ntohs(record.output);
    ext.ipVersion = 4;
    ProcRecord(engine, record, header, exporter, ext);
  }
  if (m_opt.MeterNetflowSources) EmitNetflowGenStats(engine, exporter, length);
  EmitTotals(engine);
  return 0;
}

void CPINetflowMeter::EmitNetflowGenStats(IVeltorStatsEngine* engine, const Exporter& exporter, int length) {
  char key[12];
  VeltorAPI::Long2IPHex(exporter.address, key);
  // Meter ids and values pair up by position, so a new entry must go into both arrays at the same
  // place, and the count of 12 in the call must follow. Meter 3 is left out because ProcRecord
  // feeds it per record when an AS filter is set.
  static constexpr int kMeters[] = {2, 0, 1, 5, 6, 7, 9, 10, 11, 12, 13, 14};
  const long values[] = {m_stats.records, m_stats.bytes, length,          m_stats.ipv4,
                         m_stats.ipv6,    m_stats.templates, m_stats.v5,  m_stats.v9,
                         m_stats.ipfix,   m_stats.data,    m_stats.nat,   m_stats.optionTemplates};
  engine->UpdateCounterN(GUID_GROUP_FLOWGENS, 11, key, 12, kMeters, values);
}

void CPINetflowMeter::EmitTotals(IVeltorStatsEngine* engine) {
  engine->UpdateCounterHashed2(GUID_GROUP_AGGREGATES, kKeyTotalBW.hashWord, kKeyTotalBW.text, 0, m_stats.bytes, 1,
                               m_stats.packets);
}

// Due at once after a new exporter or version, otherwise when more than 600 seconds have passed
// since the last update.
bool CPINetflowMeter::IsTimeToUpdateFeedTypeKeyAttribute(long now) const {
  return !m_feedTypeDone || now - m_lastFeedType > kFeedTypeSeconds;
}

// Writes the label of every known exporter again, not just the one that sent this datagram. An
// exporter that has sent versions 5 and 9 gets both names with a comma between them, so versions
// add up over time and none is taken back here.
void CPINetflowMeter::UpdateFeedTypeKeyAttribute(IVeltorStatsEngine* engine, long now) {
  AwaitEarlierBroadcasts(engine);
  for (const auto& [address, versions] : m_exporterVersions) {
    std::string text;
    for (uint32_t v : versions) {
      if (!text.empty()) text += ",";
      text += v == 1 ? "NFv1" : v == 5 ? "NFv5" : v == 9 ? "NFv9" : v == 10 ? "IPFIX" : "UNKNOWN";
    }
    if (text.empty()) text = "UNKNOWN";
    char key[12];
    VeltorAPI::Long2IPHex(address, key);
    engine->SetKeyAttribute(GUID_GROUP_FLOWGENS, key, "netflow.feed_type", text.c_str());
  }
  m_lastFeedType = now;
  m_feedTypeDone = true;
}

// 64512 to 65534 is the 16-bit private AS range and counts as home without being configured. Other
// numbers must be in the configured set.
bool CPINetflowMeter::HomeByAS(uint32_t as) const {
  return (as >= 64512 && as <= 65534) || m_opt.homeAS.count(as) != 0;
}

// A known AS number decides alone, even if the prefix database would say otherwise. Only AS 0
// falls back to the database, and that is asked for IPv4 only, so an IPv6 end without an AS is not
// home.
bool CPINetflowMeter::HomeByASOrPrefix(uint32_t as, uint32_t address, bool v6) const {
  if (as != 0) return HomeByAS(as);
  return !v6 && m_homePrefixes && m_homePrefixes->Holds(address);
}

void CPINetflowMeter::DebugDumpFlowRec(IVeltorStatsEngine* engine, const nf5_record& r, uint32_t exporter,
                                       const ext_fields& ext, uint64_t factor) const {
  long now = 0;
  engine->GetCurrentTime(&now);
  // The difference of the uptimes is taken in 32 bits before widening, so a counter that wrapped
  // still gives a short duration: First 4294967000 and Last 704 give 1000 ms.
  const uint64_t duration = ext.startMs && ext.endMs ? ext.endMs - ext.startMs
                                                     : static_cast<uint64_t>(ntohl(r.Last) - ntohl(r.First));
  const bool v6 = ext.ipVersion == 6;
  char src[INET6_ADDRSTRLEN], dst[INET6_ADDRSTRLEN];
  if (v6) {
    inet_ntop(AF_INET6, ext.srcIPv6, src, sizeof src);
    inet_ntop(AF_INET6, ext.dstIPv6, dst, sizeof dst);
  } else {
    inet_ntop(AF_INET, &r.srcaddr, src, sizeof src);
    inet_ntop(AF_INET, &r.dstaddr, dst, sizeof dst);
  }
  const int width = v6 ? 40 : 18;
  // A v5 or v1 record carries its counts in the record itself, a template record in the extension.
  const bool extended = ext.bytes || ext.packets;
  const uint64_t bytes = extended ? ext.bytes : ntohl(r.dOctets), packets = extended ? ext.packets : ntohl(r.dPkts);
  std::printf("%ld%12llu%18s%4u%*s%6u%*s%6u%12u%12u%8u%8u%14llu%14llu%4u%10llu\n", now,
              static_cast<unsigned long long>(duration), DottedText(exporter).c_str(), r.prot, width, src,
              ntohs(r.srcport), width, dst, ntohs(r.dstport), ext.input, ext.output, ext.srcAS, ext.dstAS,
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(packets), r.tcp_flags,
              static_cast<unsigned long long>(factor));
  std::fflush(stdout);
}

// Called with the counts as the record carried them, before sampling and clamping, so the message
// shows what the router sent. The limit is shared by all exporters, not kept per router.
void CPINetflowMeter::SuspectCounts(const Exporter& exporter, uint64_t bytes, uint64_t packets, uint64_t rate) {
  if (m_suspectCounts++ % kTruncatedLogEvery != 0) return;
  char ip[INET_ADDRSTRLEN];
  PutIPText(exporter.address, ip);
  m_site.Log(kLogWarn, std::string("Router ") + ip + ": record counts clamped, they cannot be true: bytes=" +
                           std::to_string(bytes) + " packets=" + std::to_string(packets) + " rate=" +
                           std::to_string(rate) + " (suspect records so far: " + std::to_string(m_suspectCounts) +
                           ")");
}

// Judges the counts after sampling and layer 2 correction. The average packet must be 32 to 10000
// bytes, and the flow at most 100000000 ms, about 27.8 hours. The interfaces are only compared for
// equality, so their network byte order does not matter. With no packets the average is set to 0,
// which avoids the division and fails the test.
bool CPINetflowMeter::Corrupt(const nf5_record& r, uint32_t exporter, uint64_t bytes, uint64_t packets, int64_t from,
                              int64_t to) {
  const double perPacket = packets ? static_cast<double>(bytes) / static_cast<double>(packets) : 0;
  const bool sound = bytes > 0 && packets > 0 && packets <= bytes && r.srcaddr != 0 && r.dstaddr != 0 && to >= from &&
                     perPacket >= 32 && perPacket <= 10000 && r.input != r.output && to - from <= 100000000;
  if (sound) return false;
  char ip[INET_ADDRSTRLEN];
  PutIPText(exporter, ip);
  m_site.Log(kLogWarn, std::string("Router ") + ip + ": Ignoring corrupt record byte=" +
                           NumberText(static_cast<long>(bytes)) + " pkt=" + NumberText(static_cast<long>(packets)) +
                           " sysuptime_from=" + NumberText(from) + " to=" + NumberText(to));
  return true;
}

// True means drop. The filters are joined, so a record must pass each one that is set, and an
// empty list filters nothing.
bool CPINetflowMeter::Filtered(const nf5_record& r, uint32_t exporter, const ext_fields& ext) {
  // For the include list one listed end is enough to keep the record, and for the exclude list one
  // listed end is enough to drop it. Traffic between a listed and an unlisted AS is thus kept by
  // the first and dropped by the second.
  if (!m_asnInclude.empty() && !m_asnInclude.count(ext.srcAS) && !m_asnInclude.count(ext.dstAS)) return true;
  if (!m_asnExclude.empty() && (m_asnExclude.count(ext.srcAS) || m_asnExclude.count(ext.dstAS))) return true;
  if (!m_appsInclude.empty() && !m_appsInclude.count(ntohs(r.srcport)) && !m_appsInclude.count(ntohs(r.dstport)))
    return true;
  if (m_opt.interfaceFilter) {
    // The keys have the form of the interface counter keys, exporter and index, so the same index
    // on two exporters is two different entries. 21 bytes hold the 20 characters and the NUL.
    char in[21], out[21];
    flowkeys::MakeIntfKey(in, exporter, ext.input);
    flowkeys::MakeIntfKey(out, exporter, ext.output);
    if (!m_ifInclude.empty() && !m_ifInclude.count(in) && !m_ifInclude.count(out)) return true;
    // Unlike the AS exclude list, this drops a record only if both its interfaces are listed. The
    // pair list also looks at both: each interface must be present in it.
    if (!m_ifExclude.empty() && m_ifExclude.count(in) && m_ifExclude.count(out)) return true;
    if (!m_ifPairs.empty() && !(m_ifPairs.count(in) && m_ifPairs.count(out))) return true;
  }
  if (m_opt.hostFilter) {
    const bool passes = ext.ipVersion == 6 ? m_hostFilter.Passes(ext.srcIPv6, ext.dstIPv6)
                                           : m_hostFilter.Passes(ntohl(r.srcaddr), ntohl(r.dstaddr));
    if (!passes) return true;
  }
  return false;
}

void CPINetflowMeter::ProcRecord(IVeltorStatsEngine* engine, const nf5_record& r, const nf5_header& h,
                                 const Exporter& exporter, const ext_fields& ext) {
  const NetflowOptions& o = m_opt;
  // The two top bits of the field are the sampling mode and the lower 14 the interval. 0x4064
  // gives 100, so each sampled packet stands for 100. Zero means no sampling and must become 1, or
  // every count would be multiplied away.
  uint64_t factor = ntohs(h.sampling_interval) & 0x3FFF;
  if (factor == 0) factor = 1;
  const bool extended = ext.bytes || ext.packets;
  const uint64_t recordBytes = extended ? ext.bytes : ntohl(r.dOctets);
  const uint64_t recordPackets = extended ? ext.packets : ntohl(r.dPkts);
  const FlowCounts counts = BoundFlowCounts(recordBytes, recordPackets, factor);
  if (counts.suspect) SuspectCounts(exporter, recordBytes, recordPackets, factor);
  // The correction is bytes per packet times packets, for example 18 * 1000 = 18000 bytes. On
  // overflow it is pinned to the limit on the side of the setting's sign. The setting may be
  // negative, so the sum is held at 0 or above before the unsigned cast; a negative sum would turn
  // into a huge byte count.
  int64_t l2;
  if (__builtin_mul_overflow(static_cast<int64_t>(o.AddL2AccountingBytes), counts.packets, &l2))
    l2 = o.AddL2AccountingBytes < 0 ? INT64_MIN : INT64_MAX;
  const uint64_t packets = static_cast<uint64_t>(counts.packets);
  const uint64_t bytes = static_cast<uint64_t>(std::max<int64_t>(0, SaturatedAdd(counts.bytes, l2)));

  const uint32_t first = ntohl(r.First), last = ntohl(r.Last);
  // These two serve the corruption check only; the flow's duration is worked out separately
  // further down. Absolute times become a span from 0, so an end before the start gives a negative
  // value and fails the check. A record without any times is taken as a 60 second flow ending at
  // the header's uptime, so that it is not dropped for lacking them.
  int64_t from, to;
  if (ext.startMs && ext.endMs) {
    from = 0;
    to = static_cast<int64_t>(ext.endMs - ext.startMs);
  } else if (first || last) {
    from = first;
    to = last;
  } else {
    to = ntohl(h.SysUptime);
    from = to - 60000;
  }
  if (o.CheckPacketsForCorruption && Corrupt(r, exporter.address, bytes, packets, from, to)) return;

  // The corruption check stands before this call and the filters after it, so a corrupt record
  // does not reach the engine at all, while a filtered one still calls NewDatagram. Neither adds
  // to m_stats below.
  engine->NewDatagram();
  if (Filtered(r, exporter.address, ext)) return;

  const uint32_t src = ntohl(r.srcaddr), dst = ntohl(r.dstaddr);
  const uint16_t srcPort = ntohs(r.srcport), dstPort = ntohs(r.dstport);
  const uint8_t protocol = r.prot;
  const bool v6 = ext.ipVersion == 6;
  const long b = static_cast<long>(bytes), n = static_cast<long>(packets);

  // Home flags by AS numbers, or by the site's home networks.
  bool srcHome = false, dstHome = false;
  // With home AS numbers and no database, a record with only a source AS of 64512 gives source
  // home and destination not home. If neither end has an AS, the source is taken as home and the
  // destination as outside.
  if (o.homeASPresent) {
    // Without a home-prefix database an end without AS takes the other end's opposite.
    if (m_homePrefixes || (ext.srcAS && ext.dstAS)) {
      srcHome = HomeByASOrPrefix(ext.srcAS, src, v6);
      dstHome = HomeByASOrPrefix(ext.dstAS, dst, v6);
    } else if (ext.srcAS) {
      srcHome = HomeByAS(ext.srcAS);
      dstHome = !srcHome;
    } else if (ext.dstAS) {
      dstHome = HomeByAS(ext.dstAS);
      srcHome = !dstHome;
    } else {
      srcHome = true;
    }
  } else {
    m_site.get()->IsHomeNetworkIP(src, &srcHome);
    m_site.get()->IsHomeNetworkIP(dst, &dstHome);
  }

  if (o.PrintRecords) DebugDumpFlowRec(engine, r, exporter.address, ext, factor);
  // With an AS filter set, the exporter also gets its passing records in meter 4 and their bytes
  // in meter 3, beside the sums of EmitNetflowGenStats.
  if (o.MeterNetflowSources && (!m_asnInclude.empty() || !m_asnExclude.empty())) {
    char key[12];
    VeltorAPI::Long2IPHex(exporter.address, key);
    engine->UpdateCounter2(GUID_GROUP_FLOWGENS, 11, key, 4, 1, 3, b);
  }
  if (o.MeterASN) {
    char key[16];
    // With home AS numbers both ends are counted, and the second meter tells direction and home: 3
    // or 1 for the source, 4 or 2 for the destination. The flags are worked out again without the
    // opposite-end rule above, so an end without AS and without a database counts as not home
    // here. Without home AS numbers just the ends outside the home networks are counted.
    if (o.homeASPresent) {
      const bool srcASHome = HomeByASOrPrefix(ext.srcAS, src, v6);
      const bool dstASHome = HomeByASOrPrefix(ext.dstAS, dst, v6);
      int len = std::snprintf(key, sizeof key, "%u", ext.srcAS);
      engine->UpdateCounter2(GUID_GROUP_ASNS, len, key, 0, b, srcASHome ? 3 : 1, b);
      len = std::snprintf(key, sizeof key, "%u", ext.dstAS);
      engine->UpdateCounter2(GUID_GROUP_ASNS, len, key, 0, b, dstASHome ? 4 : 2, b);
    } else {
      if (!srcHome) {
        const int len = std::snprintf(key, sizeof key, "%u", ext.srcAS);
        engine->UpdateCounter2(GUID_GROUP_ASNS, len, key, 0, b, 1, b);
      }
      if (!dstHome) {
        const int len = std::snprintf(key, sizeof key, "%u", ext.dstAS);
        engine->UpdateCounter2(GUID_GROUP_ASNS, len, key, 0, b, 2, b);
      }
    }
  }
  // Fields that only v9 and IPFIX templates carry; a v1 or v5 record must not see the texts of an earlier one.
  const bool templateFields = m_version == 9 || m_version == 10;
  if (o.MeterMasks && templateFields) {
    const bool srcPrefixHome = o.homeASPresent ? HomeByASOrPrefix(ext.srcAS, src, v6) : srcHome;
    const bool dstPrefixHome = o.homeASPresent ? HomeByASOrPrefix(ext.dstAS, dst, v6) : dstHome;
    for (bool source : {true, false}) {
      char key[INET6_ADDRSTRLEN + 5];
      const unsigned mask = source ? ext.srcMask : ext.dstMask;
      int len;
      if (v6) {
        unsigned char a[16];
        std::memcpy(a, source ? ext.srcIPv6 : ext.dstIPv6, 16);
        // Clears the host bits byte by byte; a mask above 128 keeps the whole address. For /20,
        // bytes 0 and 1 are untouched, byte 2 keeps 20 - 16 = 4 bits, and 0xFF00 >> 4 leaves 0xF0
        // in the low byte. Bytes 3 to 15 keep 0 bits and become zero.
        const unsigned bits = mask > 128 ? 128 : mask;
        for (unsigned i = 0; i < 16; ++i) {
          const unsigned kept = bits > i * 8 ? bits - i * 8 : 0;
          if (kept < 8) a[i] &= static_cast<unsigned char>(0xFF00u >> kept);
        }
        inet_ntop(AF_INET6, a, key, sizeof key);
        len = static_cast<int>(std::strlen(key));
        len += std::snprintf(key + len, sizeof key - static_cast<size_t>(len), "/%u", mask);
      } else {
        const uint32_t a = (source ? src : dst) & (mask == 0 ? 0 : mask >= 32 ? ~0u : ~0u << (32 - mask));
        len = std::snprintf(key, sizeof key, "%u.%u.%u.%u/%u", a >> 24, a >> 16 & 0xFF, a >> 8 & 0xFF, a & 0xFF, mask);
      }
      const bool home = source ? srcPrefixHome : dstPrefixHome;
      // Meter 0 takes the bytes and meter 3 counts records. The third meter depends on direction
      // and home: 4 or 1 for the source prefix, 5 or 2 for the destination prefix.
      const int meters[] = {0, 3, source ? (home ? 4 : 1) : (home ? 5 : 2)};
      const long values[] = {b, 1, b};
      engine->UpdateCounterN(v6 ? GUID_GROUP_PREFIXES6 : GUID_GROUP_PREFIXES4, len, key, 3, meters, values);
    }
  }
  if (templateFields) {
    char hop[12];
    if (o.MeterBGPNextHop) {
      VeltorAPI::Long2IPHex(ext.bgpNextHop, hop);
      engine->UpdateCounterWithLen(GUID_GROUP_BGP_NEXTHOPS, 11, hop, 0, b);
    }
    if (o.MeterIPNextHop) {
      VeltorAPI::Long2IPHex(ext.nextHop, hop);
      engine->UpdateCounterWithLen(GUID_GROUP_IP_NEXTHOPS, 11, hop, 0, b);
    }
    if (o.MeterVRF && !m_vrf.empty())
      engine->UpdateCounterWithLen(GUID_GROUP_VRFS, static_cast<int>(m_vrf.size()), m_vrf.c_str(), 0, b);
  }
  if (o.MeterTosAsDSCP) {
    char key[3];
    // The code point is the upper six bits of the TOS byte, and the division drops the two lower
    // ones: TOS 184 gives 46, key "2E".
    VeltorAPI::Byte2Hex(static_cast<uint8_t>(r.tos / 4), key);
    engine->UpdateCounter2(GUID_GROUP_DSCP, 2, key, 0, b, 1, 1);
  }

  // Reached only by records that passed the corruption check and the filters, so the emitted
  // totals leave the dropped ones out. The sums saturate, so huge counts in many records cannot
  // wrap them.
  m_stats.records += 1;
  m_stats.bytes = SaturatedAdd(m_stats.bytes, b);
  m_stats.packets = SaturatedAdd(m_stats.packets, n);
  (v6 ? m_stats.ipv6 : m_stats.ipv4) += 1;

  {
    char key[3];
    VeltorAPI::Byte2Hex(protocol, key);
    engine->UpdateCounterWithLen(GUID_GROUP_NETWORK_LAYER, 2, key, 0, b);
  }
  // The hosts' home flags are the site's (without home AS numbers the IPv4 ones were asked above already).
  if (!o.ipdr) {
    if (v6) {
      m_site.get()->IsHomeNetworkIPv6(ext.srcIPv6, &srcHome);
      m_site.get()->IsHomeNetworkIPv6(ext.dstIPv6, &dstHome);
    } else if (o.homeASPresent) {
      m_site.get()->IsHomeNetworkIP(src, &srcHome);
      m_site.get()->IsHomeNetworkIP(dst, &dstHome);
    }
  }
  if (o.Meterv4v6) engine->UpdateCounterWithLen(GUID_GROUP_LINK_LAYER, 4, v6 ? "86DD" : "0800", 0, b);

  if (o.MeterHosts) {
    const IID& group = v6 ? GUID_GROUP_HOSTS_IPV6 : GUID_GROUP_HOSTS;
    const int keyLength = v6 ? 32 : 11;
    char key[33];
    auto hostKey = [&](bool source) {
      if (v6) {
        const unsigned char* a = source ? ext.srcIPv6 : ext.dstIPv6;
        char* p = key;
        for (int i = 0; i < 16; ++i) p = VeltorAPI::detail::PutByte(p, a[i]);
        *p = 0;
      } else {
        VeltorAPI::Long2IPHex(source ? src : dst, key);
      }
    };
    hostKey(true);
    // Both ends share one list of values, and only the meter ids differ: 2 for bytes sent and 1
    // for bytes received. The single key buffer is refilled for the destination after the source's
    // update has been made.
    const int srcMeters[] = {0, 2, srcHome ? 6 : 7, 3, 16};
    const long values[] = {b, b, b, n, 1};
    engine->UpdateCounterN(group, keyLength, key, 5, srcMeters, values);
    hostKey(false);
    const int dstMeters[] = {0, 1, dstHome ? 6 : 7, 3, 16};
    engine->UpdateCounterN(group, keyLength, key, 5, dstMeters, values);
    // One key out of four, picked from both home flags. This sits inside the MeterHosts branch, so
    // these direction totals are not fed when host metering is off.
    const HashedKey& direction = srcHome && dstHome ? kKeyWithinHome
                                 : srcHome          ? kKeyOutOfHome
                                 : dstHome          ? kKeyIntoHome
                                                    : kKeyTransit;
    engine->UpdateCounterHashed2(GUID_GROUP_AGGREGATES, direction.hashWord, direction.text, 0, b, 1, n);
  }

  if (o.MeterApplications) {
    char key[8] = "p-";
    // Fills the shared key and returns its length, so it can stand as an argument in the same call
    // that passes key: the text is complete before the call is entered. Port 443 gives "p-01BB".
    auto portKey = [&](uint16_t port) {
      VeltorAPI::Short2Hex(port, key + 2);
      return 6;
    };
    if (protocol == 0 || protocol == 6 || protocol == 17) {
      if (o.MeterBothPorts) {
        // With both ports above 1023 neither is clearly the service, so the bytes go to both keys.
        // Otherwise the port up to 1023 is used, and the source port if both are in that range:
        // 51000 and 443 count under 443 only.
        if (srcPort > 1023 && dstPort > 1023) {
          engine->UpdateCounterWithLen(GUID_GROUP_APPS, portKey(srcPort), key, 0, b);
          engine->UpdateCounterWithLen(GUID_GROUP_APPS, portKey(dstPort), key, 0, b);
        } else {
          engine->UpdateCounterWithLen(GUID_GROUP_APPS, portKey(srcPort <= 1023 ? srcPort : dstPort), key, 0, b);
        }
      } else {
        // Without MeterBothPorts the lower port stands for the application, and the direction goes
        // into the second meter: 5 within home, 3 outgoing, 2 incoming, 6 neither. The application
        // id from a template uses the same direction meter.
        const int d = srcHome && dstHome ? 5 : srcHome ? 3 : dstHome ? 2 : 6;
        engine->UpdateCounter2(GUID_GROUP_APPS, portKey(srcPort < dstPort ? srcPort : dstPort), key, 0, b, d, b);
        if (o.MeterNBAR && templateFields && !m_nbarId.empty())
          engine->UpdateCounter2(GUID_GROUP_NBAR, static_cast<int>(m_nbarId.size()), m_nbarId.c_str(), 0, b, d, b);
      }
    } else {
      const char* name = protocol == 1 ? "icmp" : protocol == 47 ? "gre" : protocol == 50 ? "ipsec-esp"
                         : protocol == 58 && v6                 ? "icmpv6"
                                                                : nullptr;
      if (name) engine->UpdateCounterWithLen(GUID_GROUP_APPS, static_cast<int>(std::strlen(name)), name, 0, b);
    }
  }

  if (o.MeterSubnets && !v6) {
    char key[16];
    const char* srcKey = r.src_mask >= 1 && r.src_mask <= 31 ? flowkeys::MakeSubnetKey(key, src, r.src_mask) : nullptr;
    engine->UpdateCounter3(GUID_GROUP_SUBNETS, srcKey ? 14 : 8, srcKey ? srcKey : "external", 0, b, 2, b, 3, n);
    const char* dstKey = r.dst_mask >= 1 && r.dst_mask <= 31 ? flowkeys::MakeSubnetKey(key, dst, r.dst_mask) : nullptr;
    engine->UpdateCounter3(GUID_GROUP_SUBNETS, dstKey ? 14 : 8, dstKey ? dstKey : "external", 0, b, 1, b, 3, n);
  }

  if (o.MeterNetflowInterfaces) {
    char in[21], out[21];
    flowkeys::MakeIntfKey(in, exporter.address, ext.input);
    flowkeys::MakeIntfKey(out, exporter.address, ext.output);
    engine->UpdateCounter3(GUID_GROUP_FLOWINTFS, 20, in, 0, b, 1, b, 3, 1);
    engine->UpdateCounter3(GUID_GROUP_FLOWINTFS, 20, out, 0, b, 2, b, 3, 1);
    if (o.MeterLinkAS) {
      // The longest text is 10 digits, a backslash and the 20 characters of the interface key, so
      // 40 bytes suffice. The source AS is tied to the input interface in meter 0, the destination
      // AS to the output interface in meter 1.
      char key[40];
      int len = std::snprintf(key, sizeof key, "%u\\%s", ext.srcAS, in);
      engine->UpdateCounterWithLen(GUID_GROUP_LINK_AS, len, key, 0, b);
      len = std::snprintf(key, sizeof key, "%u\\%s", ext.dstAS, out);
      engine->UpdateCounterWithLen(GUID_GROUP_LINK_AS, len, key, 1, b);
    }
  }

  // The flow.
  flowkeys::KeyOptions keyOptions{o.ipdr != 0, o.MergeMultipleSources, o.MergeHTTP, o.MergeHTTPS, o.MergeDNS};
  // Stays 0 for the one-way keys, where the source end is written first. 1 means the key begins
  // with the destination end, and the flow meters below must then be swapped.
  flowkeys::FLOW_DIR_T direction = 0;
  // Points into the member buffers m_key or m_key6, so the text lasts only until the next record's
  // key is built.
  const char* key = nullptr;
  bool natKey = false;
  if (o.ipdr && !v6 && (Private(ext.postNatSrc) || Private(ext.postNatDst))) {
    // Used when at least one translated address is private; the source's pair wins if both are.
    // MakeSessionKey_Nat keeps the ends in record order when given no direction.
    const bool bySource = Private(ext.postNatSrc);
    key = flowkeys::MakeSessionKey_Nat(m_key, keyOptions, protocol, src, srcPort, dst, dstPort, exporter.address,
                                       bySource ? ext.postNatSrc : ext.postNatDst,
                                       bySource ? ext.postNatSrcPort : ext.postNatDstPort,
                                       o.MatchBiDirectionalFlows ? &direction : nullptr);
    natKey = true;
  } else if (v6) {
    key = o.MatchBiDirectionalFlows
              ? flowkeys::MakeSessionKey_IPv6_Bi(m_key6, sizeof m_key6, keyOptions, protocol, ext.srcIPv6, srcPort,
                                                 ext.dstIPv6, dstPort, exporter.address, ext.input, ext.output,
                                                 &direction)
              : flowkeys::MakeSessionKey_IPv6_Uni(m_key6, sizeof m_key6, keyOptions, protocol, ext.srcIPv6, srcPort,
                                                  ext.dstIPv6, dstPort, exporter.address, ext.input, ext.output);
  } else {
    // The end with the higher port goes first, so a record from port 51000 to 443 and its reply
    // from 443 to 51000 share one key. The reply has its destination first and gets direction 1.
    // The interfaces swap along with the ends, so they match as well.
    key = o.MatchBiDirectionalFlows
              ? flowkeys::MakeSessionKey_Bi(m_key, keyOptions, protocol, src, srcPort, dst, dstPort, exporter.address,
                                            ext.input, ext.output, &direction)
              : flowkeys::MakeSessionKey_Uni(m_key, keyOptions, protocol, src, srcPort, dst, dstPort,
                                             exporter.address, ext.input, ext.output);
  }
  const IID& flows = GUID_GROUP_TCP_SESSIONS;
  unsigned durationMs = 0;
  bool hasDuration = false, hasTimestamps = false;
  timeval firstTV{}, lastTV{};
  // The exporter's own absolute times come first, then uptimes turned into wall time if the option
  // asks for it, then the bare uptime difference. That difference is unsigned 32-bit and so
  // survives a wrapped counter. At most one of the two flags is set, and with neither the flow
  // gets no duration.
  if (ext.startMs && ext.endMs) {
    durationMs = static_cast<unsigned>(ext.endMs - ext.startMs);
    hasDuration = true;
  } else if (o.UseRouterTimestamps) {
    firstTV = SysUpTimeToTimeVal(h, first);
    lastTV = SysUpTimeToTimeVal(h, last);
    hasTimestamps = true;
  } else if (first) {
    durationMs = last - first;
    hasDuration = true;
  }
  if (!o.MeterZeroFlows) {
    // Bytes go to meter 0 or 1 and packets to 2 or 3, by which end of the key sent them. A request
    // and its reply thus fill separate meters of one flow. The flow record below follows the same
    // rule through the position of its arguments.
    if (direction == 1)
      engine->UpdateFlow2(flows, key, 1, b, 3, n);
    else
      engine->UpdateFlow2(flows, key, 0, b, 2, n);
    if (!o.ipdr && o.flowRecords) {
      if (direction == 1)
        engine->AddFlowRecord(key, 0, bytes, 0, packets);
      else
        engine->AddFlowRecord(key, bytes, 0, packets, 0);
    }
  } else if (o.ipdr && (hasTimestamps || hasDuration)) {
    if (hasTimestamps)
      engine->UpdateFlowDuration(flows, key, 0, 1, &firstTV, &lastTV);
    else
      engine->UpdateFlowDurationMS(flows, key, 0, 1, durationMs);
    if (o.TagFlowsWithUserID) engine->TagFlow(flows, key, ext.userName);
  } else if (o.TagFlowsWithUserID) {
    engine->AddFlowAuxKey(flows, key, 0, 1, ext.userName);
  } else {
    engine->UpdateFlow(flows, key, 0, 1);
  }
  if (o.TagFlowsWithDirection)
    engine->TagFlow(flows, key, srcHome && dstHome ? "[dir]internal" : !srcHome && !dstHome ? "[dir]transit" : "[dir]internet");
  if (o.TagFlowsWithHTTPHostname && ext.httpHost[0]) engine->TagFlow(flows, key, ext.httpHost);
  if (!o.ipdr && hasDuration) engine->SetFlowDuration(flows, key, durationMs);
  if (!o.ipdr && hasTimestamps) engine->SetFlowDurationTV(flows, key, &firstTV, &lastTV);
  if (o.ipdr) {
    char tag[80];
    // A host-length prefix that is private is taken as the subscriber's inner address, the
    // destination looked at before the source. It is tagged only if the session key does not
    // already carry a NAT address.
    const uint32_t natAddress = ext.dstMask == 32 && Private(ext.dstPrefix)   ? ext.dstPrefix
                                : ext.srcMask == 32 && Private(ext.srcPrefix) ? ext.srcPrefix
                                                                              : 0;
    if (!natKey && natAddress) {
      std::snprintf(tag, sizeof tag, "[natip]%u.%u.%u.%u", natAddress >> 24, natAddress >> 16 & 0xFF,
                    natAddress >> 8 & 0xFF, natAddress & 0xFF);
      engine->TagFlow(flows, key, tag);
    }
    if (ext.userName[0]) {
      // snprintf cuts the text to the 80-byte buffer: after the 10 characters of the mark, 69
      // remain for the name.
      std::snprintf(tag, sizeof tag, "[username]%s", ext.userName);
      engine->TagFlow(flows, key, tag);
    }
    if (o.CollectIPDRMAC) {
      char mac[18];
      std::snprintf(tag, sizeof tag, "[mac]%s", flowkeys::FormatMAC(ext.srcMAC, mac));
      engine->TagFlow(flows, key, tag);
    }
  }
  // With end reason 0 the cumulative flags decide: FIN or RST ends the flow (SYN is in almost every record).
  if (protocol == 6 && !o.flowTerminationDisabled &&
      ((ext.endReason == 0 && (r.tcp_flags & 0x05)) || (ext.endReason != 0 && ext.endReason != 2)))
    engine->TerminateFlow(flows, key);

  // User names and application ids, by the hosts' home flags (none in IPDR mode).
  if ((o.MeterUserID && ext.userName[0]) || (o.MeterAppID && ext.appId[0])) {
    // In IPDR mode both flags are forced off, so the bytes go to meter 3. Otherwise the meter is 4
    // within home, 2 outgoing, 1 incoming and 3 for neither. Meter 5 counts records.
    const bool s = !o.ipdr && srcHome, d = !o.ipdr && dstHome;
    const int e = s && d ? 4 : s ? 2 : d ? 1 : 3;
    if (o.MeterUserID && ext.userName[0])
      engine->UpdateCounter3(GUID_GROUP_USER_NAMES, static_cast<int>(std::strlen(ext.userName)), ext.userName, 0, b, 5,
                             1, e, b);
    if (o.MeterAppID && ext.appId[0])
      engine->UpdateCounter3(GUID_GROUP_APP_IDS, static_cast<int>(std::strlen(ext.appId)), ext.appId, 0, b, 5, 1, e, b);
  }

  // Both SYN and ACK must be in the record's cumulative flags: 0x1B counts, while a lone SYN of
  // 0x02 does not. Each end gets one connection in its host counters, for IPv4 only.
  if (o.MeterTCPConnections && protocol == 6 && (r.tcp_flags & 0x12) == 0x12 && !v6) {
    char host[12];
    VeltorAPI::Long2IPHex(src, host);
    engine->UpdateCounterWithLen(GUID_GROUP_HOSTS, 11, host, 10, 1);
    VeltorAPI::Long2IPHex(dst, host);
    engine->UpdateCounterWithLen(GUID_GROUP_HOSTS, 11, host, 10, 1);
  }
  if (o.MeterAppConnections && protocol == 6 && (r.tcp_flags & 0x12) == 0x12) {
    char app[8] = "p-";
    // Here both ports are counted whatever their range, unlike the byte metering above, which
    // prefers the port up to 1023. Without the option the lower port is used, as there.
    if (o.MeterBothPorts) {
      VeltorAPI::Short2Hex(srcPort, app + 2);
      engine->UpdateCounterWithLen(GUID_GROUP_APPS, 6, app, 4, 1);
      VeltorAPI::Short2Hex(dstPort, app + 2);
      engine->UpdateCounterWithLen(GUID_GROUP_APPS, 6, app, 4, 1);
    } else {
      VeltorAPI::Short2Hex(srcPort < dstPort ? srcPort : dstPort, app + 2);
      engine->UpdateCounterWithLen(GUID_GROUP_APPS, 6, app, 4, 1);
    }
  }
  if (o.MeterMAC) {
    // Six zero bytes stand for a record that carried no MAC, as with v1 and v5, where the
    // extension is zeroed; without this test they would all gather under one empty address. Source
    // bytes go to meter 0 and destination bytes to meter 1.
    static constexpr unsigned char kNoMAC[6] = {};
    char mac[18];
    if (std::memcmp(ext.srcMAC, kNoMAC, 6) != 0)
      engine->UpdateCounterWithLen(GUID_GROUP_MAC, 17, flowkeys::FormatMAC(ext.srcMAC, mac), 0, b);
    if (std::memcmp(ext.dstMAC, kNoMAC, 6) != 0)
      engine->UpdateCounterWithLen(GUID_GROUP_MAC, 17, flowkeys::FormatMAC(ext.dstMAC, mac), 1, b);
  }
}

}  // namespace veltor::plugins
