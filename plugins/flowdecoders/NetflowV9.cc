// NetFlow v9 and IPFIX: messages, templates and their broadcast between engine instances, and data records
// decoded with them and handed to the record metering in the v5 shape.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "plugins/flowdecoders/NetflowMeter.h"
#include "plugins/frame/GroupIds.h"
#include "plugins/frame/PacketBytes.h"
#include "plugins/frame/PluginIds.h"
#include "sdk/VeltorAPI.h"
#include "sdk/VeltorBroadcasts.h"
#include "sdk/VeltorHash.h"

namespace veltor::plugins {

namespace {

// Broadcast posts template flowsets on this channel and OnChannelMessage compares against it, so
// every engine instance must use the same value or templates stop spreading between them.
constexpr IID kTemplateChannel = {0x82374096, 0xABAD, 0x38AB, {0xB1, 0xC8, 0x8B, 0x76, 0x83, 0xF4, 0x40, 0xBD}};
constexpr IID kNATChannel = {0x6ECC7051, 0x616B, 0x4AD8, {0x91, 0xC7, 0x40, 0xBE, 0x8B, 0x39, 0x6A, 0x26}};
constexpr IID kHalfNATGroup = {0x257D0BA2, 0x8C42, 0x4727, {0x18, 0x10, 0xC4, 0x4C, 0xBF, 0x0B, 0x5D, 0x7C}};
constexpr IID kHalfNATOtherGroup = {0x2D7B88E5, 0xEAE3, 0x45F3, {0xDB, 0x26, 0xA5, 0x7A, 0xE4, 0x02, 0xCE, 0x02}};
// Bytes in front of the flowset in a template broadcast: 24 of IP header copy plus 8 of exporter
// key, 24 + 8 = 32. Broadcast writes this layout and OnChannelMessage reads it back, so the two
// change together.
constexpr int kBroadcastHeader = 32;
constexpr uint32_t kEgressHashSeed = 150610;
constexpr uint16_t kVariableLength = 65535;

// Monotonic seconds for pacing log lines and template dumps. They are unrelated to the packet time
// that GetCurrentTime returns, so the two must not be compared.
long SteadySeconds() {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Takes the address in host order and compares its leading bits with the ranges 10/8, 172.16/12,
// 192.168/16 and the shared range 100.64/10. For the second, 172 << 4 | 1 is 2753, which is what
// the top 12 bits give for second bytes 16 to 31.
bool PrivateAddress(uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168) ||
         (a >> 22) == (100u << 2 | 1);
}

// Any length from 1 to 8 bytes is a big-endian number (IPFIX reduced-size encoding); other lengths read 0.
uint64_t ReadNumber(const unsigned char* p, uint32_t length, bool hostWords) {
  if (length == 0 || length > 8) return 0;
  // With this option an 8-byte counter is two 32-bit words, high word first, each in the byte
  // order of this machine. Shorter numbers stay big-endian even with the option set.
  if (length == 8 && hostWords) {
    uint32_t high, low;
    std::memcpy(&high, p, 4);
    std::memcpy(&low, p + 4, 4);
    return static_cast<uint64_t>(high) << 32 | low;
  }
  // Big-endian accumulation: the bytes 01 2C give 1, then 1 << 8 | 0x2C = 300.
  uint64_t value = 0;
  for (uint32_t i = 0; i < length; ++i) value = value << 8 | p[i];
  return value;
}

// Cuts the text to size - 1 bytes and terminates it, so a 32-byte field in a 32-byte buffer keeps
// 31. The size must be at least 1, as size - 1 is unsigned. Bytes after a zero in the input are
// copied too, but string functions stop at that zero.
void CopyText(char* out, size_t size, const unsigned char* p, uint32_t length) {
  const size_t n = std::min<size_t>(length, size - 1);
  std::memcpy(out, p, n);
  out[n] = 0;
}


}  // namespace

// The first 24 bytes of the datagram from its IP header on, with the exporter the records name.
void CPINetflowMeter::HeaderCopy(const Exporter& exporter, unsigned char* out) {
  // The output must have room for 24 bytes. Whatever the captured header doesn't fill stays zero,
  // also when there is no header at all. Offset 12 is the source address of an IPv4 header; it is
  // overwritten with the exporter's address in network order, and the broadcast log lines read it
  // from there.
  std::memset(out, 0, 24);
  if (exporter.ip) std::memcpy(out, exporter.ip, std::min(24, exporter.ipLength));
  const uint32_t wire = htonl(exporter.address);
  std::memcpy(out + 12, &wire, 4);
}

namespace {

// What the templates of every meter instance of the process take, copies included.
std::atomic<size_t> g_templateBytes{0};

// An estimate of the memory a template takes, from its field count. Charging and releasing must
// both use this formula, or the balances kept by Charge would not return to zero.
size_t TemplateCost(const std::vector<TemplateField>& fields) {
  return kTemplateOverheadBytes + fields.size() * sizeof(TemplateField);
}

}  // namespace

// A relaxed read is enough for a plain total. Another instance may add to it between this read and
// the caller's own charge, so the shared limit can be overshot a little.
size_t CPINetflowMeter::TemplateBytesOfAllInstances() { return g_templateBytes.load(std::memory_order_relaxed); }

// Books a change in template memory in three places at once: the exporter address, this instance
// and the whole process. The address is the low 32 bits of the key, so an exporter that sends
// under several source ids shares one entry. Bytes and keys are negative on release.
void CPINetflowMeter::Charge(uint64_t key, long bytes, int keys) {
  AddressUse& use = m_addressUse[static_cast<uint32_t>(key)];
  use.bytes += bytes;
  use.keys += keys;
  m_templateBytes += bytes;
  // The process total is unsigned, so a release is turned into a subtraction of the positive
  // amount.
  if (bytes >= 0)
    g_templateBytes.fetch_add(static_cast<size_t>(bytes), std::memory_order_relaxed);
  else
    g_templateBytes.fetch_sub(static_cast<size_t>(-bytes), std::memory_order_relaxed);
  // The entry goes once the address holds nothing, which keeps this map from growing with
  // addresses that came and went.
  if (use.keys == 0 && use.bytes == 0) m_addressUse.erase(static_cast<uint32_t>(key));
}

// Forgets one exporter key with its templates, receive time and use mark, and gives back what was
// charged for them. An unknown key changes nothing. The key is marked dirty because the dump still
// holds its templates.
void CPINetflowMeter::DropExporter(uint64_t key) {
  auto found = m_templates.find(key);
  if (found == m_templates.end()) return;
  // The cost is summed before the erase, since the field lists are gone after it. It must equal
  // what StoreTemplate charged: the key overhead once, plus the cost of each template.
  long bytes = static_cast<long>(kKeyOverheadBytes);
  for (const auto& [id, fields] : found->second) bytes += static_cast<long>(TemplateCost(fields));
  m_templates.erase(found);
  m_templateReceived.erase(key);
  m_exporterUse.erase(key);
  Charge(key, -bytes, -1);
  m_dirtyKeys.insert(key);
}

void CPINetflowMeter::ReleaseTemplates() {
  while (!m_templates.empty()) DropExporter(m_templates.begin()->first);
  // DropExporter marked each key dirty; clearing the marks keeps this release from being taken as
  // a change to write to the dump.
  m_dirtyKeys.clear();
}

// Charges the whole store with sign 1 or gives it back with sign -1, for when the map is filled or
// given up as a whole and not through StoreTemplate. The same store needs one call of each sign
// for the totals to balance.
void CPINetflowMeter::ChargeAllTemplates(int sign) {
  for (const auto& [key, templates] : m_templates) {
    long bytes = static_cast<long>(kKeyOverheadBytes);
    for (const auto& [id, fields] : templates) bytes += static_cast<long>(TemplateCost(fields));
    Charge(key, sign * bytes, sign);
    m_dirtyKeys.insert(key);
  }
}

// Logs the first refusal and then one in a thousand: the counter is tested before it is raised, so
// the lines appear at refusals 1, 1001, 2001 and so on, and the total in the text includes the
// current one.
void CPINetflowMeter::RefuseTemplate(uint32_t id, const char* why) {
  if (m_templatesRefused++ % 1000 != 0) return;
  m_site.Log(kLogWarn, "Template " + NumberText(static_cast<long>(id)) + " of router " +
                           DottedText(ntohl(static_cast<uint32_t>(m_exporterKey))) + " key " +
                           std::to_string(m_exporterKey) + " not kept: " + why +
                           " (templates refused so far: " + std::to_string(m_templatesRefused) + ")");
}

// Adds or replaces a template of the current exporter key, which the caller must have set in
// m_exporterKey. All limits are checked before anything is changed, so a refusal leaves the store
// and its accounts as they were. True means the template is held now, whether new, changed or
// merely repeated.
bool CPINetflowMeter::StoreTemplate(uint32_t id, std::vector<TemplateField>&& fields) {
  if (fields.size() > kMaxTemplateFields) {
    RefuseTemplate(id, "more fields than a datagram carries");
    return false;
  }
  size_t recordBytes = 0;
  // A variable-length field counts as 1 byte, the least it can take, as its length byte is there
  // even when the text is empty. The sum is thus the shortest record the template can describe:
  // lengths 4, 4 and 65535 give 9.
  for (const TemplateField& f : fields) recordBytes += f.length == 65535 ? 1 : f.length;
  if (recordBytes > kMaxRecordBytes) {
    RefuseTemplate(id, "its records are longer than a datagram carries");
    return false;
  }
  auto exporter = m_templates.find(m_exporterKey);
  const bool newKey = exporter == m_templates.end();
  const std::vector<TemplateField>* old = nullptr;
  if (!newKey) {
    auto at = exporter->second.find(id);
    if (at != exporter->second.end()) {
      old = &at->second;
    } else if (exporter->second.size() >= kMaxTemplatesPerExporter) {
      RefuseTemplate(id, "the exporter holds 512 templates");
      return false;
    }
  }
  const long now = static_cast<long>(time(nullptr));
  // Exporters repeat their templates regularly. An identical one in the same field order moves
  // only the times, so it neither charges memory again nor causes a dump. It still returns true,
  // and the caller broadcasts it again, which lets an instance that missed it catch up.
  if (old && old->size() == fields.size() &&
      std::equal(old->begin(), old->end(), fields.begin(), [](const TemplateField& a, const TemplateField& b) {
        return a.type == b.type && a.length == b.length;
      })) {
    m_templateReceived[m_exporterKey] = now;  // a refresh: nothing the dump holds changed
    m_exporterUse[m_exporterKey] = ++m_useTick;
    return true;
  }
  // The change in memory, not the full size: a new key adds its overhead, and a replaced template
  // is subtracted. The result is negative when the new one has fewer fields; the two byte limits
  // below then don't apply, so a store at its limit can still shrink.
  const long cost = static_cast<long>(TemplateCost(fields) + (newKey ? kKeyOverheadBytes : 0)) -
                    (old ? static_cast<long>(TemplateCost(*old)) : 0);
  const auto use = m_addressUse.find(static_cast<uint32_t>(m_exporterKey));
  const long addressBytes = use == m_addressUse.end() ? 0 : use->second.bytes;
  const int addressKeys = use == m_addressUse.end() ? 0 : use->second.keys;
  if (newKey && addressKeys >= static_cast<int>(kMaxKeysPerAddress)) {
    RefuseTemplate(id, "its address holds templates under 256 source ids or domains");
    return false;
  }
  if (cost > 0 && addressBytes + cost > static_cast<long>(kMaxTemplateBytesPerAddress)) {
    RefuseTemplate(id, "its address holds its share of the template store");
    return false;
  }
  if (cost > 0 && TemplateBytesOfAllInstances() + static_cast<size_t>(cost) > kMaxTemplateBytesAllInstances) {
    RefuseTemplate(id, "the template stores of the meter instances are full");
    return false;
  }
  // Reached only by a template that passed the other limits, so one that is refused anyway doesn't
  // push another exporter out.
  if (newKey && m_templates.size() >= kMaxTemplateExporters) {
    // The least recently used exporter makes room; its templates come again with its next refresh.
    uint64_t oldest = 0, oldestUse = UINT64_MAX;
    for (const auto& [k, templates] : m_templates) {
      const auto at = m_exporterUse.find(k);
      // A key without a use mark counts as 0 and goes first, since real marks start above that:
      // the tick is raised before it is assigned.
      const uint64_t u = at == m_exporterUse.end() ? 0 : at->second;
      if (u < oldestUse) {
        oldestUse = u;
        oldest = k;
      }
    }
    m_site.Log(kLogWarn, "Template store full (" + NumberText(static_cast<long>(kMaxTemplateExporters)) +
                             " exporters): dropped the templates of router " +
                             DottedText(ntohl(static_cast<uint32_t>(oldest))) + " key " + std::to_string(oldest));
    DropExporter(oldest);
  }
  m_exporterUse[m_exporterKey] = ++m_useTick;
  Charge(m_exporterKey, cost, newKey ? 1 : 0);
  m_templates[m_exporterKey][id] = std::move(fields);
  m_templateReceived[m_exporterKey] = now;
  m_dirtyKeys.insert(m_exporterKey);
  return true;
}

// Called after template work and at the end of a message. It first collects an error the writer
// left behind, so that it is logged from here, then hands over the changes at most once per
// kTemplateDumpMinSeconds. Changes that come too early stay in m_dirtyKeys for a later call.
void CPINetflowMeter::DumpTemplatesIfDue() {
  if (m_dumpWriter) {
    const std::string error = m_dumpWriter->TakeError();
    if (!error.empty()) m_site.Log(kLogError, error);
  }
  if (m_dirtyKeys.empty() || !m_site.get()) return;
  const long now = SteadySeconds();
  if (now - m_lastDumpWrite < kTemplateDumpMinSeconds) return;
  m_lastDumpWrite = now;
  HandTemplatesToDump();
}

// Walks the flowsets of one v9 datagram. The caller must supply at least the 20 bytes of the
// header, which are copied before any length check. The exporter key and version are set first, as
// the template and data methods read them from the members.
long CPINetflowMeter::Process_v9(IVeltorStatsEngine* engine, const Exporter& exporter, const unsigned char* data,
                                 int length) {
  nf9_header h;
  std::memcpy(&h, data, sizeof h);
  const uint32_t sourceId = ntohl(h.sourceId);
  // Chooses what tells apart several exporting processes behind one address: policy 0 takes the
  // source id, 1 the UDP port, and other values the source id unless it is zero. With policy 2,
  // source id 0 and port 2055 the id is 2055.
  const uint32_t id = m_opt.templateKeyPolicy == 0   ? sourceId
                      : m_opt.templateKeyPolicy == 1 ? exporter.port
                      : sourceId != 0                ? sourceId
                                                     : exporter.port;
  // High half the id in host order, low half the address in network order. Code that takes the
  // address out of the key casts to 32 bits and then applies ntohl.
  m_exporterKey = (static_cast<uint64_t>(id) << 32) | htonl(exporter.address);
  m_version = 9;
  unsigned char ip[24];
  HeaderCopy(exporter, ip);

  const unsigned count = ntohs(h.count);
  const unsigned char* p = data + 20;
  const unsigned char* end = data + length;
  // The header's count is one of records, not of flowsets; a flowset holds one or more, so it
  // serves here as an upper bound and the remaining length usually ends the loop.
  for (unsigned i = 0; i < count && end - p > 4; ++i) {
    const unsigned setLength = Read16(p + 2);
    // A length under 4 doesn't even cover the set header, and a length of 0 would leave the loop
    // on the spot. One that runs past the datagram ends the walk too, as the next set can't be
    // found.
    if (setLength < 4 || setLength > static_cast<unsigned>(end - p)) break;
    ProcessSet(engine, h, ip, exporter, p, p + setLength);
    p += setLength;
  }
  return EndMessage(engine, exporter, length);
}

void CPINetflowMeter::ProcessSet(IVeltorStatsEngine* engine, const nf9_header& h, const unsigned char* ip,
                                 const Exporter& exporter, const unsigned char* start, const unsigned char* end) {
  // The exception is caught per set, so a data set whose template is not known yet doesn't cost
  // the sets after it in the same datagram.
  try {
    if (m_version == 10)
      v10_ProcessRecord(engine, h, ip, exporter, start, end);
    else
      v9_ProcessRecord(engine, h, ip, exporter, start, end);
  } catch (const std::domain_error&) {
    // The rest of this flowset is abandoned; what it metered stays.
  }
}

long CPINetflowMeter::EndMessage(IVeltorStatsEngine* engine, const Exporter& exporter, int length) {
  // ReportInterfaceIndex closes a period when a new index arrives. This check closes it when none
  // does, so that counted indexes are still reported.
  if (m_unlistedIndexes != 0 && SteadySeconds() - m_indexPeriodStart >= kIndexReportSeconds) {
    ReportUnlistedIndexes();
    m_indexPeriodStart = SteadySeconds();
    m_indexLines = 0;
  }
  if (m_opt.MeterNetflowSources) EmitNetflowGenStats(engine, exporter, length);
  EmitTotals(engine);
  DumpTemplatesIfDue();
  return 1;
}

// The IPFIX counterpart of Process_v9: a 16-byte header, the observation domain as the id whatever
// the key policy, and the message length in place of a count. A message longer than the captured
// bytes is left out whole, and EndMessage is then not run.
long CPINetflowMeter::Process_v10(IVeltorStatsEngine* engine, const Exporter& exporter, const unsigned char* data,
                                  int length) {
  const uint32_t domain = Read32(data + 12);
  m_exporterKey = (static_cast<uint64_t>(domain) << 32) | htonl(exporter.address);
  m_version = 10;
  unsigned char ip[24];
  HeaderCopy(exporter, ip);

  const unsigned messageLength = Read16(data + 2);
  if (static_cast<unsigned>(length) < messageLength) {
    m_site.Log(kLogDebug, "Truncated packet, IPFIX record len > captured PCAP len");
    return 1;
  }
  nf9_header h{};
  // IPFIX has no uptime in its header, so both fields take the export time at offset 4. They stay
  // in network order, as in a copied v9 header, and CountNetflow9 passes them on without
  // conversion.
  std::memcpy(&h.sysUpTime, data + 4, 4);
  std::memcpy(&h.unixSecs, data + 4, 4);
  const unsigned char* p = data + 16;
  // The end comes from the message's own length, so bytes captured beyond it are not read as sets.
  const unsigned char* end = data + messageLength;
  while (end - p >= 4) {
    const unsigned setLength = Read16(p + 2);
    if (setLength > static_cast<unsigned>(end - p)) {
      char text[96];
      std::snprintf(text, sizeof text, "Truncated IPFIX, setheader len %u > avail packet len %ld", setLength,
                    static_cast<long>(end - p));
      m_site.Log(kLogWarn, text);
      break;
    }
    if (setLength < 4) break;
    ProcessSet(engine, h, ip, exporter, p, p + setLength);
    p += setLength;
  }
  return EndMessage(engine, exporter, length);
}

// The v9 set ids: 0 is a template set, 1 an options template set, and from 256 on the id names the
// template of a data set. Ids 2 to 255 are passed over.
void CPINetflowMeter::v9_ProcessRecord(IVeltorStatsEngine* engine, const nf9_header& h, const unsigned char* ip,
                                       const Exporter& ex, const unsigned char* start, const unsigned char* end) {
  const unsigned id = Read16(start);
  if (id == 0)
    v9_ProcessTemplateFlowset(engine, ip, start, end, true);
  else if (id == 1)
    v9_ProcessTemplateOptions(engine, ip, start, end, true);
  else if (id >= 256)
    v9_ProcessDataFlowset(engine, h, ip, ex, start, end);
}

void CPINetflowMeter::v10_ProcessRecord(IVeltorStatsEngine* engine, const nf9_header& h, const unsigned char* ip,
                                        const Exporter& ex, const unsigned char* start, const unsigned char* end) {
  const unsigned id = Read16(start);
  if (id == 2)
    v9_ProcessTemplateFlowset(engine, ip, start, end, true);
  else if (id == 3)
    v10_ProcessTemplateOptions(engine, ip, start, end, true);
  else if (id == 1 || id >= 256)
    v9_ProcessDataFlowset(engine, h, ip, ex, start, end);
}

// Stores the templates of one set, then broadcasts the set as it came if at least one was kept. A
// call for a received broadcast passes false, or the instances would send the same set back and
// forth without end; the engine may be null in that case.
void CPINetflowMeter::v9_ProcessTemplateFlowset(IVeltorStatsEngine* engine, const unsigned char* ip,
                                                const unsigned char* start, const unsigned char* end,
                                                bool broadcast) {
  const unsigned char* p = start + 4;
  uint32_t firstId = 0;
  bool first = true, kept = false;
  try {
    // Up to 3 bytes of padding at the end of the set are too short for a template header and end
    // the loop.
    while (end - p >= 4) {
      if (first) firstId = Read16(p);
      first = false;
      p = v9_ProcessTemplateFlowset_Single(p, end, kept);
    }
  } catch (const std::domain_error&) {
    // Templates read before the fault are already stored, so their dump is handled before the
    // exception goes on to the caller. The broadcast below is skipped.
    DumpTemplatesIfDue();
    throw;
  }
  if (broadcast && kept) Broadcast(engine, ip, start, end, " Broadcasted Flow Template ID ", firstId);
  DumpTemplatesIfDue();
}

// Reads one template and returns where the next begins. The caller must make sure that 4 bytes
// remain for the id and field count. The kept flag is raised but not cleared here, so over a set
// it means that at least one template was stored.
const unsigned char* CPINetflowMeter::v9_ProcessTemplateFlowset_Single(const unsigned char* start,
                                                                       const unsigned char* end, bool& kept) {
  const uint32_t id = Read16(start);
  const unsigned fields = Read16(start + 2);
  const unsigned char* p = start + 4;
  std::vector<TemplateField> list;
  // The field count is the exporter's claim. Reserving no more than the remaining bytes can hold
  // keeps a short set that claims 65535 fields from taking memory for them.
  list.reserve(std::min<size_t>(fields, static_cast<size_t>(end - p) / 4));
  for (unsigned i = 0; i < fields; ++i) {
    if (end - p < 4) {
      m_site.Log(kLogWarn, "template record will overflow ");
      throw std::domain_error("template record will overflow");
    }
    uint32_t type = Read16(p);
    const uint32_t length = Read16(p + 2);
    p += 4;
    // Only IPFIX puts a 4-byte enterprise number after a type with the top bit set. In v9 the bit
    // is part of the type, and skipping 4 bytes there would shift the rest of the template. This
    // is why the version must be set before a broadcast is decoded.
    if (m_version == 10 && (type & 0x8000)) {
      if (end - p < 4) {
        m_site.Log(kLogWarn, "template record will overflow ");
        throw std::domain_error("template record will overflow");
      }
      p += 4;  // the enterprise number; the type keeps its top bit
    }
    list.push_back({type, length});
  }
  ++m_stats.templates;
  if (StoreTemplate(id, std::move(list))) kept = true;
  return p;
}

// In a v9 options template the scope and option parts are given as byte lengths, 4 bytes to a
// field, so a scope length of 8 means two fields. The 10 bytes required are the set header, the id
// and the two lengths.
void CPINetflowMeter::v9_ProcessTemplateOptions(IVeltorStatsEngine* engine, const unsigned char* ip,
                                                const unsigned char* start, const unsigned char* end,
                                                bool broadcast) {
  if (end - start < 10) return;
  ++m_stats.optionTemplates;
  const uint32_t id = Read16(start + 4);
  const unsigned scopeLength = Read16(start + 6), optionLength = Read16(start + 8);
  std::vector<TemplateField> list;
  const unsigned char* p = start + 10;
  for (unsigned i = 0; i + 4 <= scopeLength && end - p >= 4; i += 4, p += 4)
    list.push_back({Read16(p) + 15610u, Read16(p + 2)});
  for (unsigned i = 0; i + 4 <= optionLength && end - p >= 4; i += 4, p += 4)
    list.push_back({Read16(p), Read16(p + 2)});
  if (StoreTemplate(id, std::move(list)) && broadcast)
    Broadcast(engine, ip, start, end, " Broadcasted Options Template ID ", id);
  DumpTemplatesIfDue();
}

// The IPFIX form gives a total field count at offset 6 and the scope field count at offset 8,
// which isn't read: scope fields keep their ordinary types and come first in the list.
void CPINetflowMeter::v10_ProcessTemplateOptions(IVeltorStatsEngine* engine, const unsigned char* ip,
                                                 const unsigned char* start, const unsigned char* end,
                                                 bool broadcast) {
  if (end - start < 10) return;
  ++m_stats.optionTemplates;
  const uint32_t id = Read16(start + 4);
  const unsigned fields = Read16(start + 6);
  const unsigned char* p = start + 10;
  if (static_cast<long>(fields) * 4 > end - p) {
    // A count that can't fit stores an empty template. The id is then known, but a record decoded
    // with it takes no bytes and the data loop stops at once.
    StoreTemplate(id, {});
    DumpTemplatesIfDue();
    return;
  }
  std::vector<TemplateField> list;
  for (unsigned i = 0; i < fields && end - p >= 4; ++i) {
    const uint32_t type = Read16(p), length = Read16(p + 2);
    p += 4;
    if (type & 0x8000) {
      if (end - p < 4) break;
      p += 4;
    }
    list.push_back({type, length});
  }
  if (StoreTemplate(id, std::move(list)) && broadcast)
    Broadcast(engine, ip, start, end, " Broadcasted Options Template ID ", id);
  DumpTemplatesIfDue();
}

// Sends a template set to the other instances with what they need to store it under the same key:
// the header copy, the version and the exporter key. The set is sent unparsed, and the receiver
// decodes it with the same methods.
void CPINetflowMeter::Broadcast(IVeltorStatsEngine* engine, const unsigned char* ip, const unsigned char* start,
                                const unsigned char* end, const char* what, uint32_t templateId) {
  const size_t n = static_cast<size_t>(end - start);
  // Every queue of the front end takes a copy, held until its slab passes again: an address's broadcasts
  // have a budget per packet second, or an exporter that re-sends large templates fills the queues.
  long now = 0;
  engine->GetCurrentTime(&now);
  // The budget belongs to the address, not the key, so an exporter can't multiply it by using more
  // source ids.
  AddressUse& use = m_addressUse[static_cast<uint32_t>(m_exporterKey)];
  if (use.broadcastSecond != now) {
    use.broadcastSecond = now;
    use.broadcastBytes = 0;
  }
  // A set that would pass the budget is dropped without being counted, so a smaller one later in
  // the same second may still go out.
  if (use.broadcastBytes + n > kMaxTemplateBroadcastBytesPerAddress) {
    if (m_broadcastsCut++ % 1000 == 0)
      m_site.Log(kLogWarn, "Template flowset of router " + DottedText(ntohl(static_cast<uint32_t>(m_exporterKey))) +
                               " key " + std::to_string(m_exporterKey) +
                               " not broadcast: the address used its broadcast budget of the second" +
                               " (flowsets not broadcast so far: " + std::to_string(m_broadcastsCut) + ")");
    return;
  }
  use.broadcastBytes += n;
  std::vector<unsigned char> message(kBroadcastHeader + n);
  std::memcpy(message.data(), ip, 24);
  // Byte 8 is the time to live in an IPv4 header. The receiver doesn't need it, so it carries the
  // version, which decides how enterprise fields are read.
  message[8] = static_cast<unsigned char>(m_version);
  std::memcpy(message.data() + 24, &m_exporterKey, 8);
  std::memcpy(message.data() + kBroadcastHeader, start, n);
  engine->PostMessageFrontend(kTemplateChannel, CLSID_PI_NETFLOWMETER, static_cast<int>(message.size()),
                              message.data());
  if (m_opt.LogTemplateMessages)
    m_site.Log(kLogDebug, "[" + DottedText(Read32(ip + 12)) + "]" + what + NumberText(static_cast<long>(templateId)) +
                              " " + std::to_string(m_exporterKey));
}

// Asks the engine to deliver broadcasts of earlier slabs now. True means that the wait took place,
// not that a wanted template arrived; the caller looks that up again. An engine without the
// interface gives false.
bool CPINetflowMeter::AwaitEarlierBroadcasts(IVeltorStatsEngine* engine) {
  // The broadcasts come in on this thread and set the exporter and version of what they carry.
  const uint64_t exporterKey = m_exporterKey;
  const int version = m_version;
  IVeltorEarlierBroadcasts* earlier = nullptr;
  const bool waited =
      engine->QueryInterface(IID_IVeltorEarlierBroadcasts, reinterpret_cast<void**>(&earlier)) == KOVA_S_OK &&
      earlier != nullptr && earlier->AwaitEarlierBroadcasts() == KOVA_S_OK;
  // OnChannelMessage has overwritten both while it stored the delivered templates. Without the
  // restore, the data set being decoded would be looked up under another exporter.
  m_exporterKey = exporterKey;
  m_version = version;
  return waited;
}

// Receives feed type news and template broadcasts; other channels are ignored with the same good
// status. A template message sets m_exporterKey and m_version and leaves them changed, so code
// that is in the middle of a datagram must save them, as AwaitEarlierBroadcasts does.
long CPINetflowMeter::OnChannelMessage(const IID& channel, unsigned int length, void* payload) {
  if (std::memcmp(&channel, &kFeedTypeChannel, sizeof channel) == 0) {
    // Known from now on; labelled with this instance's next label.
    uint32_t news[2];
    if (payload && length == sizeof news) {
      std::memcpy(news, payload, sizeof news);
      m_exporterVersions[news[0]].insert(news[1]);
    }
    return KOVA_S_OK;
  }
  if (std::memcmp(&channel, &kTemplateChannel, sizeof channel) != 0) return KOVA_S_OK;
  // The 32 header bytes and the 4-byte set header must be there, as both are read without further
  // checks.
  if (!payload || length < kBroadcastHeader + 4) return KOVA_S_OK;
  const auto* m = static_cast<const unsigned char*>(payload);
  const unsigned char* start = m + kBroadcastHeader;
  const unsigned setLength = Read16(start + 2);
  // The smaller of the set's own length and what arrived, so a wrong set length doesn't lead past
  // the payload.
  const unsigned char* end = start + std::min<unsigned>(setLength, length - kBroadcastHeader);
  std::memcpy(&m_exporterKey, m + 24, 8);
  m_version = m[8];
  if (m_opt.LogTemplateMessages)
    m_site.Log(kLogDebug, "[" + DottedText(Read32(m + 12)) + "] Received a broadcast Template ID " +
                              NumberText(static_cast<long>(length >= 38 ? Read16(m + 36) : 0)) + " " +
                              std::to_string(m_exporterKey));
  // The set id alone selects the decoder: 0 and 1 are the v9 ids, 2 and 3 those of IPFIX.
  const unsigned id = Read16(start);
  try {
    switch (id) {
      case 0:
      case 2:
        v9_ProcessTemplateFlowset(nullptr, m, start, end, false);
        break;
      case 1:
        v9_ProcessTemplateOptions(nullptr, m, start, end, false);
        break;
      case 3:
        v10_ProcessTemplateOptions(nullptr, m, start, end, false);
        break;
      default:
        m_site.Log(kLogWarn, "Unknown FlowSet ID on broadcast channel, 0 1 2 expected, found: " +
                                   NumberText(static_cast<long>(id)));
    }
  } catch (const std::domain_error&) {
    // Logged where it was raised; the templates before the fault are kept.
  }
  return KOVA_S_OK;
}

// Follows the same rule as the lookup in v9_ProcessDataFlowset_single: static templates count only
// while the exporter key has no template of its own. The two must agree, or decoding would throw
// for a template reported as known.
bool CPINetflowMeter::TemplateKnown(uint32_t templateId) const {
  auto exporterTemplates = m_templates.find(m_exporterKey);
  if (exporterTemplates == m_templates.end()) return m_staticTemplates.count(templateId) != 0;
  return exporterTemplates->second.count(templateId) != 0;
}

void CPINetflowMeter::v9_ProcessDataFlowset(IVeltorStatsEngine* engine, const nf9_header& h, const unsigned char*,
                                            const Exporter& ex, const unsigned char* start, const unsigned char* end) {
  m_ignoredEgress = 0;
  // Keys of the non-egress records seen so far in this set. The set is local, so an egress twin is
  // recognised only within the same flowset and after its ingress record.
  std::set<uint32_t> hashes;
  const uint32_t id = Read16(start);
  if (!TemplateKnown(id) && engine != nullptr) {
    // Each slab context keeps its own templates, and the other contexts learn them from broadcasts at their
    // next pass: a datagram metered ahead of an earlier one (slabs overtake one another) can come before the
    // template that earlier one brings. Wait for those, then look again.
    long now = 0;
    engine->GetCurrentTime(&now);
    // If a wait brought no such template, its second is remembered and no further wait is made in
    // that second. Otherwise an exporter that never sends its template would cost a wait with each
    // datagram. A wait that could not be made isn't remembered.
    if (now != m_awaitedInVain && AwaitEarlierBroadcasts(engine) && !TemplateKnown(id)) m_awaitedInVain = now;
  }
  const unsigned char* p = start + 4;
  // The report is in a destructor so that it also runs when a record throws and the set is
  // abandoned. It is logged at most about once a minute, and the count in it is that of the
  // current flowset.
  struct Report {
    CPINetflowMeter* meter;
    ~Report() {
      if (meter->m_ignoredEgress == 0) return;
      const long now = SteadySeconds();
      if (now - meter->m_lastEgressReport <= 60) return;
      meter->m_site.Log(kLogDebug,
                        "Ignored duplicate v9 egress flow count= " + NumberText(static_cast<long>(meter->m_ignoredEgress)));
      meter->m_lastEgressReport = now;
    }
  } report{this};
  while (end - p > 3) {
    const unsigned char* next = v9_ProcessDataFlowset_single(engine, hashes, id, h, ex, p, end);
    // A record that took no bytes, as with an empty template, would otherwise repeat forever.
    if (next == p) break;
    p = next;
  }
}

// Decodes one record in template order, adjusts it for NAT, names and duplicates, and meters it if
// it has both ends. Returns the position after the record also when it is left out, so that the
// next one is found. Throws domain_error when the template is unknown or the data end inside a
// field.
const unsigned char* CPINetflowMeter::v9_ProcessDataFlowset_single(IVeltorStatsEngine* engine,
                                                                   std::set<uint32_t>& hashes, uint32_t templateId,
                                                                   const nf9_header& h, const Exporter& ex,
                                                                   const unsigned char* start,
                                                                   const unsigned char* end) {
  const std::vector<TemplateField>* templateFields = nullptr;
  auto exporterTemplates = m_templates.find(m_exporterKey);
  if (exporterTemplates == m_templates.end()) {
    auto fixed = m_staticTemplates.find(templateId);
    if (fixed == m_staticTemplates.end()) throw std::domain_error("unknown router and no static template");
    templateFields = &fixed->second;
  } else {
    auto found = exporterTemplates->second.find(templateId);
    if (found == exporterTemplates->second.end()) throw std::domain_error("unknown template - but router known ");
    // Decoding counts as use too, so an exporter that sends data but seldom repeats templates
    // isn't the first to be dropped when the store is full.
    m_exporterUse[m_exporterKey] = ++m_useTick;
    templateFields = &found->second;
  }
  const std::vector<TemplateField>& fields = *templateFields;

  // These members describe one record; left uncleared, the application name of an options record
  // would be applied to the records after it.
  m_nbarId.clear();
  m_nbarName.clear();
  m_nbarDesc.clear();
  m_vrf.clear();
  m_nbarId64 = 0;
  nf9_record r{};
  r.exporter = ex.address;
  r.ipVersion = 4;
  const bool hostWords = m_opt.Use64BitHostByteOrder;
  const unsigned char* p = start;
  for (const TemplateField& f : fields) {
    uint32_t length = f.length;
    bool variable = false;
    // The length is in the data here: one byte, or 255 and two more. The bytes FF 01 2C announce a
    // field of 300 bytes.
    if (length == kVariableLength) {
      if (end - p < 1) throw std::domain_error("data not matching template, var string overflows fAllowVariableStrings=true");
      length = *p++;
      // 255 announces a long field: the length follows in two bytes.
      if (length == 255) {
        if (end - p < 2) throw std::domain_error("data not matching template, var string overflows fAllowVariableStrings=true");
        length = static_cast<uint32_t>(p[0]) << 8 | p[1];
        p += 2;
      }
      if (length > static_cast<uint32_t>(end - p))
        throw std::domain_error("data not matching template, var string overflows fAllowVariableStrings=true");
      variable = true;
    } else if (length > static_cast<uint32_t>(end - p)) {
      throw std::domain_error("data not matching template, overflows");
    }
    // Variable-length fields are handled as text, so their number is set to 0 and the cases below
    // that need their bytes use p and length.
    const uint64_t v = variable ? 0 : ReadNumber(p, length, hostWords);
    switch (f.type) {
      case 1: r.inBytes = v; break;
      case 2: r.inPackets = v; break;
      case 85: r.inBytes = v & 0xFFFFFFFFu; break;
      case 86: r.inPackets = v & 0xFFFFFFFFu; break;
      case 23:
      // Types from 32768 on are enterprise fields, which kept their top bit in the template: 32769
      // is 32768 + 1, the enterprise form of type 1, and is read as the outgoing byte count.
      case 32769:
        if (!m_opt.IgnoreOutCounts) r.outBytes = v;
        break;
      case 24:
      case 32770:
        if (!m_opt.IgnoreOutCounts) r.outPackets = v;
        break;
      case 231: r.outBytes = std::max(r.outBytes, v); break;
      case 232: r.inBytes = std::max(r.inBytes, v); break;
      case 8: r.srcaddr = static_cast<uint32_t>(v); r.present |= kHasSrc; break;
      case 12: r.dstaddr = static_cast<uint32_t>(v); r.present |= kHasDst; break;
      case 7: r.srcport = static_cast<uint16_t>(v); r.present |= kHasSrcPort; break;
      case 11: r.dstport = static_cast<uint16_t>(v); r.present |= kHasDstPort; break;
      case 10: r.input = static_cast<uint32_t>(v); r.present |= kHasInput; break;
      case 14: r.output = static_cast<uint32_t>(v); r.present |= kHasOutput; break;
      case 22: r.first = static_cast<uint32_t>(v); break;
      case 21: r.last = static_cast<uint32_t>(v); break;
      case 152: r.startMs = v; break;
      case 153: r.endMs = v; break;
      // Types 150 and 151 are in whole seconds and are scaled to the milliseconds of 152 and 153.
      case 150: r.startMs = v * 1000; break;
      case 151: r.endMs = v * 1000; break;
      case 6: r.tcpFlags = static_cast<uint8_t>(v); break;
      case 4:
      case 193: r.protocol = static_cast<uint8_t>(v); break;
      case 5:
      case 98: r.tos = static_cast<uint8_t>(v); break;
      case 61: r.direction = static_cast<uint8_t>(v); break;
      case 16: r.srcAS = static_cast<uint32_t>(v); break;
      case 17: r.dstAS = static_cast<uint32_t>(v); break;
      case 27:
        if (length >= 16) std::memcpy(r.srcIPv6, p, 16);
        r.present |= kHasSrc | kHasIPv6;
        break;
      case 28:
        if (length >= 16) std::memcpy(r.dstIPv6, p, 16);
        r.present |= kHasDst | kHasIPv6;
        break;
      case 60: r.ipVersion = static_cast<uint8_t>(v); break;
      case 9:
      case 29: r.srcMask = static_cast<uint8_t>(v); break;
      case 13:
      case 30: r.dstMask = static_cast<uint8_t>(v); break;
      case 15: r.nextHop = static_cast<uint32_t>(v); break;
      case 18: r.bgpNextHop = static_cast<uint32_t>(v); break;
      case 346: r.enterprise = static_cast<uint32_t>(v); break;
      case 56:
        if (length >= 6) std::memcpy(r.srcMAC, p, 6);
        break;
      case 57:
        if (length >= 6) std::memcpy(r.dstMAC, p, 6);
        break;
      case 82:
        CopyText(r.ifName, sizeof r.ifName, p, length);
        break;
      case 83:
        CopyText(r.ifDesc, sizeof r.ifDesc, p, length);
        break;
      case 94:
      case 96: {
        char text[128];
        CopyText(text, sizeof text, p, length);
        (f.type == 96 ? m_nbarName : m_nbarDesc) = text;
        break;
      }
      // An application id is a one-byte engine number and a selector. In 4 bytes, 03 00 00 50
      // gives "3:80"; 9 bytes are the same with an 8-byte selector. An 8-byte id has no engine
      // byte and is written in hexadecimal without a colon, which the name update below checks
      // for.
      case 95: {
        char text[48];
        if (length == 4) {
          std::snprintf(text, sizeof text, "%d:%ld", p[0], static_cast<long>(ReadNumber(p + 1, 3, false)));
          m_nbarId = text;
        } else if (length == 8) {
          m_nbarId64 = ReadNumber(p, 8, hostWords);
          std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(m_nbarId64));
          m_nbarId = text;
        } else if (length == 9) {
          m_nbarId64 = ReadNumber(p + 1, 8, hostWords);
          std::snprintf(text, sizeof text, "%d:%ld", p[0], static_cast<long>(m_nbarId64));
          m_nbarId = text;
        }
        break;
      }
      case 234: m_vrf = "VRF:" + NumberText(static_cast<long>(static_cast<int>(v))); break;
      case 34:
      case 50:
      // A sampling rate from the exporter is taken as soon as it is read, so it also applies to
      // the record it came in.
      case 305: SamplingFromOptions(engine, ex.address, v); break;
      case 225:
        // The translated address is kept apart only when one of these options needs it. Otherwise
        // it replaces the source address, and if the record carries type 8 as well, the later of
        // the two in the template wins. postNatSrc then stays zero, so hasNat below can be true
        // only with one of the options set.
        if (m_opt.ipdr || m_opt.SmartNATRemoval) {
          r.postNatSrc = static_cast<uint32_t>(v);
        } else {
          r.srcaddr = static_cast<uint32_t>(v);
          r.present |= kHasSrc;
        }
        break;
      case 226:
        if (m_opt.ipdr || m_opt.SmartNATRemoval) {
          r.postNatDst = static_cast<uint32_t>(v);
        } else {
          r.dstaddr = static_cast<uint32_t>(v);
          r.present |= kHasDst;
        }
        break;
      case 227: r.postNatSrcPort = static_cast<uint16_t>(v); break;
      case 228: r.postNatDstPort = static_cast<uint16_t>(v); break;
      case 230: r.natEvent = static_cast<uint8_t>(v); break;
      case 136: r.endReason = static_cast<uint8_t>(v); break;
      case 361: r.portRangeStart = static_cast<uint16_t>(v); break;
      case 363: r.portRangeCount = static_cast<uint16_t>(v); break;
      case 364: r.portRangeStep = static_cast<uint16_t>(v); break;
      case 44: r.srcPrefix = static_cast<uint32_t>(v); break;
      case 45: r.dstPrefix = static_cast<uint32_t>(v); break;
      case 56701:
        // Type 346 must come before this field in the template, because the check uses the
        // enterprise number read so far in this record.
        if (r.enterprise == 25461 && length == 32) CopyText(r.appId, sizeof r.appId, p, length);
        break;
      case 56702:
        if (r.enterprise == 25461 && length == 64) {
          bool printable = true;
          // The check ends at the first zero byte, the padding of a short name. One unprintable
          // byte before it leaves the user name empty.
          for (uint32_t i = 0; i < length && p[i]; ++i) printable = printable && std::isprint(p[i]);
          if (printable) CopyText(r.userName, sizeof r.userName, p, length);
        }
        break;
      case 32861:
        if (variable && m_opt.AllowVariableLengthStrings) CopyText(r.userName, sizeof r.userName, p, length);
        break;
      case 45003:
        // The host name follows a 6-byte prefix, so 7 bytes are the least that holds a character;
        // 20 bytes give a name of 14.
        if (variable && m_opt.AllowVariableLengthStrings && length >= 7)
          CopyText(r.httpHost, 128, p + 6, length - 6);
        break;
      default:
        break;
    }
    // Also moves past types that no case handled, which keeps the following fields aligned.
    p += length;
  }

  // Covers both a source port sent as 0 and one that didn't come at all. It runs before the NAT
  // steps, so a port taken from the translation isn't changed by it.
  if (!m_opt.ipdr && (r.present & kHasDstPort) && r.srcport == 0) r.srcport = 65535;
  const bool hasNat = r.postNatSrc != 0 && r.postNatDst != 0;
  // Tries to show the inside host where the record names the public address of the NAT device. A
  // private source is left alone. Otherwise a private translated source is used, and failing that
  // a private translated destination for a public one; at most one end is replaced.
  if (m_opt.SmartNATRemoval && (r.present & kHasSrc) && (r.present & kHasDst) && hasNat &&
      !PrivateAddress(r.srcaddr)) {
    if (PrivateAddress(r.postNatSrc)) {
      r.srcaddr = r.postNatSrc;
      r.srcport = r.postNatSrcPort;
    } else if (!PrivateAddress(r.dstaddr) && PrivateAddress(r.postNatDst)) {
      r.dstaddr = r.postNatDst;
      r.dstport = r.postNatDstPort;
    }
  }
  if (m_opt.ipdr) {
    if (r.postNatSrc || r.postNatDst) {
      // In ipdr mode the main fields are to hold the public side: a private address changes places
      // with its translation, port included, and so stays available in the post-NAT fields.
      if (PrivateAddress(r.srcaddr)) {
        std::swap(r.srcaddr, r.postNatSrc);
        std::swap(r.srcport, r.postNatSrcPort);
      }
      if (PrivateAddress(r.dstaddr)) {
        std::swap(r.dstaddr, r.postNatDst);
        std::swap(r.dstport, r.postNatDstPort);
      }
    }
    // An event without a destination is a note about a translation, not traffic. It is reported
    // and leaves here, so it isn't counted as a data record.
    if (r.natEvent != 0 && r.dstaddr == 0 && r.dstport == 0) {
      ReportNATEvent(engine, r);
      return p;
    }
  }
  // Clearing the outgoing counts keeps CountNetflow9 from metering a reversed flow for these
  // records.
  if (r.enterprise == 2620 || hasNat) {
    r.outBytes = 0;
    r.outPackets = 0;
  }
  if (!m_nbarName.empty()) {
    // Without a colon the engine number is unknown, so the name is stored under four possible
    // ones. An 8-byte id of 80 gives the keys "1:80", "3:80", "6:80" and "13:80", and after the
    // loop also its own text "50".
    if (m_nbarId.find(':') == std::string::npos) {
      for (int prefix : {1, 3, 6, 13}) {
        char key[48];
        std::snprintf(key, sizeof key, "%d:%ld", prefix, static_cast<long>(m_nbarId64));
        engine->UpdateKeyInfo(GUID_GROUP_NBAR, key, m_nbarName.c_str(), m_nbarDesc.c_str());
      }
    }
    engine->UpdateKeyInfo(GUID_GROUP_NBAR, m_nbarId.c_str(), m_nbarName.c_str(), m_nbarDesc.c_str());
  }
  if (r.ifName[0]) {
    char key[21];
    flowkeys::MakeIntfKey(key, r.exporter, r.input);
    engine->UpdateKeyInfo(GUID_GROUP_FLOWINTFS, key, r.ifName, r.ifDesc);
  }
  // The duration further down is an unsigned difference, so the earlier time has to come first:
  // 100 - 200 would give a number above four billion.
  if (r.last < r.first) std::swap(r.first, r.last);
  if (r.startMs && r.endMs && r.endMs < r.startMs) std::swap(r.startMs, r.endMs);
  // Placed after the name updates, so application and interface names are taken from egress
  // records even when their traffic is ignored.
  if (r.direction == 1 && m_opt.IgnoreAllEgress) {
    ++m_ignoredEgress;
    return p;
  }
  // An IPv6 record has no IPv4 addresses: its keys are built from its IPv6 ones, or every IPv6 flow with the
  // same ports and interfaces would share one.
  const bool ipv6 = r.srcaddr == 0 && r.dstaddr == 0 && (r.present & kHasIPv6);
  char key6[flowkeys::kIPv6KeyLength + 1];
  const flowkeys::KeyOptions keyOptions{m_opt.ipdr != 0, m_opt.MergeMultipleSources, m_opt.MergeHTTP,
                                        m_opt.MergeHTTPS, m_opt.MergeDNS};
  // Builds the key from the record as it is at the time of the call. The pointer leads into key6
  // or m_key and holds until that buffer is written again, so the key is built anew where it is
  // needed later.
  auto recordKey = [&]() -> const char* {
    if (ipv6)
      return flowkeys::MakeSessionKey_IPv6_Uni(key6, sizeof key6, keyOptions, r.protocol, r.srcIPv6, r.srcport,
                                               r.dstIPv6, r.dstport, r.exporter, r.input, r.output);
    return flowkeys::MakeSessionKey_Uni(m_key, keyOptions, r.protocol, r.srcaddr, r.srcport, r.dstaddr, r.dstport,
                                        r.exporter, r.input, r.output);
  };
  {
    // The twin of an ingress record is the same flow in the same direction: a bidirectional key would take
    // the reverse direction's record (which exporters such as softflowd mark as egress) for a duplicate.
    const char* key = recordKey();
    // An IPv6 key's first 63 characters end inside its second address.
    const size_t hashed = ipv6 ? std::strlen(key) : std::min<size_t>(63, std::strlen(key));
    const uint32_t hash = MurmurHash2(key, hashed, kEgressHashSeed);
    // An egress record is left out if a record with the same key hash came earlier in this
    // flowset, as the same traffic would count twice. Without such a twin it goes on and is
    // metered, but isn't remembered itself.
    if (r.direction == 1) {
      if (hashes.count(hash)) {
        ++m_ignoredEgress;
        return p;
      }
    } else {
      hashes.insert(hash);
    }
    if (!m_opt.ipdr) ReportInterfaceIndex(r.direction == 1, r.exporter, r.direction == 1 ? r.output : r.input);
  }
  if (m_opt.MeterZeroFlows && r.inBytes == 0) {
    r.inBytes = 1;
    r.inPackets = 1;
  }
  // Some exporters leave out the version field. CountNetflow9 copies the IPv6 addresses only for
  // version 6, so it is set from the addresses here.
  if (ipv6) r.ipVersion = 6;
  // Enterprise 2620 records may carry totals since the start of the flow. Metering those as they
  // come would count the same bytes again with each report, so the difference from the earlier
  // sample of the same key is wanted.
  if (m_opt.AllowRunningCounts && r.enterprise == 2620) {
    const char* key = recordKey();
    long now = 0;
    if (engine) engine->GetCurrentTime(&now);
    // In milliseconds: the absolute times if both came, else the uptime pair. Both pairs were put
    // in order above, so the subtraction can't wrap.
    const uint64_t duration = r.startMs && r.endMs ? r.endMs - r.startMs : r.last - r.first;
    const auto [packets, bytes] = m_runningToDelta.add_sample(key, static_cast<long>(std::min<uint64_t>(r.inBytes, INT64_MAX)),
                                                              static_cast<long>(std::min<uint64_t>(r.inPackets, INT64_MAX)), now,
                                                              static_cast<long>(duration));
    // A difference of zero bytes is accepted only from a flow of at least 3600000 ms, one hour.
    // For a shorter one the counts of the record itself stay.
    if (duration >= 3600000 || bytes != 0) {
      r.inBytes = static_cast<uint64_t>(bytes);
      r.inPackets = static_cast<uint64_t>(packets);
    }
  }
  // Options records, such as those with names or sampling rates, have no pair of addresses. They
  // have done their work above and are not metered.
  if ((r.present & kHasSrc) && (r.present & kHasDst)) {
    CountNetflow9(h, r, engine, ex);
    ++m_stats.data;
    ++(m_version == 10 ? m_stats.ipfix : m_stats.v9);
  }
  return p;
}

// Logs an interface index the first time it comes in its direction. Both the remembered indexes
// and the lines per period are limited; what goes beyond is counted for the summary of
// ReportUnlistedIndexes.
void CPINetflowMeter::ReportInterfaceIndex(bool egress, uint32_t exporter, uint32_t index) {
  std::set<uint32_t>& reported = egress ? m_reportedOutputs : m_reportedInputs;
  if (reported.count(index)) return;
  const long now = SteadySeconds();
  if (now - m_indexPeriodStart >= kIndexReportSeconds) {
    ReportUnlistedIndexes();
    m_indexPeriodStart = now;
    m_indexLines = 0;
  }
  // A full list takes no more indexes: their records are summed in the summary, each time they come.
  if (reported.size() >= kMaxReportedIndexes || m_indexLines >= kIndexLinesPerPeriod) {
    // While the list has room, an index that comes after the period's lines are used up is
    // remembered without a line, so it adds to the count once and isn't logged later.
    if (reported.size() < kMaxReportedIndexes) reported.insert(index);
    ++m_unlistedIndexes;
    return;
  }
  reported.insert(index);
  ++m_indexLines;
  m_site.Log(kLogInfo, std::string(egress ? "Egress  report from router=" : "Ingress report from router=") +
                           DottedText(exporter) + " index=" + NumberText(static_cast<long>(index)));
}

void CPINetflowMeter::ReportUnlistedIndexes() {
  if (m_unlistedIndexes == 0) return;
  m_site.Log(kLogInfo, "Interface reports: " + std::to_string(m_unlistedIndexes) +
                           " records with new interface indexes not logged one by one (remembered: " +
                           std::to_string(m_reportedInputs.size()) + " ingress, " +
                           std::to_string(m_reportedOutputs.size()) + " egress)");
  m_unlistedIndexes = 0;
}

// Takes a sampling rate the exporter announced. A configured rate marked as overriding stays. Key
// 0 is the entry for exporters without their own: if that one overrides, no entry is made, so the
// lookup in CountNetflow9 still falls back to it.
void CPINetflowMeter::SamplingFromOptions(IVeltorStatsEngine* engine, uint32_t exporter, uint64_t rate) {
  // The table is keyed by the address in network order; CountNetflow9 converts in the same way
  // before it looks up.
  const uint32_t key = htonl(exporter);
  auto found = m_samplingRates.find(key);
  if (found != m_samplingRates.end()) {
    if (!found->second.overrideNetflow) found->second.rate = static_cast<int>(rate);
  } else {
    auto any = m_samplingRates.find(0);
    if (any == m_samplingRates.end() || !any->second.overrideNetflow) {
      SamplingRate entry;
      entry.rate = static_cast<int>(rate);
      m_samplingRates.emplace(key, entry);
    }
  }
  SetSamplingRateKeyAttributes(engine);
}

void CPINetflowMeter::SetSamplingRateKeyAttributes(IVeltorStatsEngine* engine) {
  long now = 0;
  engine->GetCurrentTime(&now);
  char key[12];
  for (auto& [exporter, entry] : m_samplingRates) {
    // Rates come with many records, so each entry's attribute is written again only after more
    // than 60 seconds of packet time.
    if (now - entry.lastAttribute <= 60) continue;
    VeltorAPI::Long2IPHex(ntohl(exporter), key);
    engine->SetKeyAttribute(GUID_GROUP_FLOWGENS, key, "netflow.sampling_rate", NumberText(entry.rate).c_str());
    entry.lastAttribute = now;
  }
}

// The usual length in bytes of a field type, for a use where no template states it. 65535 means
// that the length is in the data, and -1 that the type isn't listed; a caller must test for -1
// before it uses the result as a length.
int GetDefaultLengthForAttribute(uint32_t type) {
  switch (type) {
    case 1: case 2: case 3: case 8: case 10: case 12: case 14: case 15: case 34: case 40: case 41: case 42:
    case 47: case 50: case 64: case 225: case 226: case 302: case 305: case 346:
      return 4;
    case 4: case 5: case 6: case 9: case 13: case 29: case 30: case 33: case 35: case 38: case 39: case 46:
    case 48: case 49: case 55: case 60: case 61: case 136: case 193: case 210: case 230: case 233:
      return 1;
    case 7: case 11: case 16: case 17: case 32: case 36: case 37: case 58: case 59: case 227: case 228:
    case 304: case 361: case 363: case 364: case 32859: case 32860:
      return 2;
    case 31:
      return 3;
    case 56: case 57:
      return 6;
    case 148: case 152: case 153: case 323:
      return 8;
    case 27: case 28: case 62: case 63:
      return 16;
    case 56701:
      return 32;
    case 56702:
      return 64;
    case 32861:
      return kVariableLength;
  }
  // The two ranges come after the switch, so a type with its own case there takes precedence. Type
  // 21, an uptime, gives 4; type 70, an MPLS label entry, gives 3.
  if (type >= 18 && type <= 26) return 4;
  if (type >= 70 && type <= 79) return 3;
  return -1;
}

// Prints one line in one of two forms: with a port block, its start, count and step and the
// translated address; without one, both ends and their translations with ports.
void CPINetflowMeter::DebugDumpNATEvent(IVeltorStatsEngine* engine, const nf9_record& r) const {
  long now = 0;
  engine->GetCurrentTime(&now);
  std::string line = NumberText(now) + " NATEVENT " + NatEventString(r.natEvent) + " " + DottedText(r.exporter) +
                     " " + NumberText(r.protocol) + " " + DottedText(r.srcaddr);
  if (r.portRangeCount)
    line += " " + NumberText(r.portRangeStart) + " " + NumberText(r.portRangeCount) + " " +
            NumberText(r.portRangeStep) + " " + DottedText(r.postNatSrc);
  else
    line += " " + NumberText(r.srcport) + " " + DottedText(r.dstaddr) + " " + NumberText(r.dstport) + " " +
            DottedText(r.postNatSrc) + " " + NumberText(r.postNatSrcPort) + " " + DottedText(r.postNatDst) + " " +
            NumberText(r.postNatDstPort);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void CPINetflowMeter::ReportNATEvent(IVeltorStatsEngine* engine, const nf9_record& r) {
  long now = 0;
  engine->GetCurrentTime(&now);
  // The 40-byte message has fixed offsets, and the gaps between fields stay zero. Addresses are in
  // network order; ports, the time in milliseconds and the port range are in the order of this
  // machine. A receiver relies on both, so fields can't be moved on this side alone.
  unsigned char m[40] = {};
  const bool publicPostNat = !PrivateAddress(r.postNatSrc);
  // The public side goes first whichever field it came in. This matters because the ipdr swap may
  // have moved the private address into postNatSrc: the source fields then supply the first
  // address and port.
  const uint32_t a = publicPostNat ? r.postNatSrc : r.srcaddr, b = publicPostNat ? r.srcaddr : r.postNatSrc;
  const uint16_t pa = publicPostNat ? r.postNatSrcPort : r.srcport, pb = publicPostNat ? r.srcport : r.postNatSrcPort;
  const uint32_t exporter = htonl(r.exporter), wa = htonl(a), wb = htonl(b);
  std::memcpy(m, &exporter, 4);
  std::memcpy(m + 4, &wa, 4);
  std::memcpy(m + 8, &pa, 2);
  std::memcpy(m + 12, &wb, 4);
  std::memcpy(m + 16, &pb, 2);
  const uint64_t ms = static_cast<uint64_t>(now) * 1000;
  std::memcpy(m + 24, &ms, 8);
  m[32] = r.protocol;
  m[33] = r.natEvent;
  std::memcpy(m + 34, &r.portRangeStart, 2);
  std::memcpy(m + 36, &r.portRangeCount, 2);
  std::memcpy(m + 38, &r.portRangeStep, 2);
  engine->PostMessageBackend(kNATChannel, 1, m, sizeof m);
  if (m_opt.PrintRecords) DebugDumpNATEvent(engine, r);
  if (m_opt.AddHalfNATEdge) {
    const char* event = NatEventString(r.natEvent);
    // The event and the second are part of the key, so a later use of the same translated port
    // gets a key of its own and doesn't join the earlier host.
    const std::string key = DottedText(r.exporter) + "/" + DottedText(r.postNatSrc) + "/" +
                            NumberText(static_cast<long>(r.postNatSrcPort)) + "/" +
                            NumberText(static_cast<long>(r.protocol)) + "/" + event + "/" + NumberText(now);
    const std::string value = DottedText(r.srcaddr) + "/" + NumberText(static_cast<long>(r.srcport));
    engine->AddEdge(kHalfNATGroup, key.c_str(), kHalfNATOtherGroup, value.c_str());
  }
  ++m_stats.nat;
}

// Turns the record into the v5 shape and meters it through ProcRecord, up to twice: once for the
// incoming counts and once, with the ends exchanged, for the outgoing ones. The v5 numbers are in
// network order as on the wire, while the extra fields stay in host order and full width.
void CPINetflowMeter::CountNetflow9(const nf9_header& h, const nf9_record& r, IVeltorStatsEngine* engine,
                                    const Exporter& ex) {
  nf5_record v5{};
  v5.srcaddr = htonl(r.srcaddr);
  v5.dstaddr = htonl(r.dstaddr);
  v5.dPkts = htonl(static_cast<uint32_t>(r.inPackets));
  // The v5 counters have 32 bits, so 5000000000 bytes leave 705032704 here. The full counts are in
  // e.bytes and e.packets.
  v5.dOctets = htonl(static_cast<uint32_t>(r.inBytes));
  v5.First = htonl(r.first);
  v5.Last = htonl(r.last);
  v5.srcport = htons(r.srcport);
  v5.dstport = htons(r.dstport);
  v5.tcp_flags = r.tcpFlags;
  v5.prot = r.protocol;
  v5.tos = r.tos;
  v5.src_mask = r.srcMask;
  v5.dst_mask = r.dstMask;
  nf5_header header{};
  header.SysUptime = h.sysUpTime;
  header.unix_secs = h.unixSecs;
  const SamplingRate* rate = nullptr;
  auto found = m_samplingRates.find(htonl(r.exporter));
  // An exporter without its own rate uses the entry under key 0, if there is one. With neither,
  // the sampling interval stays 0.
  if (found == m_samplingRates.end()) found = m_samplingRates.find(0);
  if (found != m_samplingRates.end()) rate = &found->second;
  if (rate) {
    int factor = rate->rate;
    // A flow that enters and leaves through listed interfaces is sampled at both, so its rate is
    // halved: 1000 becomes 500.
    if (!rate->interfaces.empty() && rate->interfaces.count(r.input) && rate->interfaces.count(r.output)) factor /= 2;
    // In the v5 header the top two bits of this field are the sampling mode and the lower 14 the
    // interval. The cap of 16383 keeps a larger rate such as 20000 from running into the mode
    // bits.
    header.sampling_interval = htons(static_cast<uint16_t>(std::min(factor, 0x3FFF)));
  }
  ext_fields e{};
  e.input = r.input;
  e.output = r.output;
  e.ipVersion = r.ipVersion;
  if (r.ipVersion == 6) {
    std::memcpy(e.srcIPv6, r.srcIPv6, 16);
    std::memcpy(e.dstIPv6, r.dstIPv6, 16);
  }
  e.srcMask = r.srcMask;
  e.dstMask = r.dstMask;
  e.nextHop = r.nextHop;
  e.bgpNextHop = r.bgpNextHop;
  e.srcAS = r.srcAS;
  e.dstAS = r.dstAS;
  e.postNatSrc = r.postNatSrc;
  e.postNatDst = r.postNatDst;
  e.postNatSrcPort = r.postNatSrcPort;
  e.postNatDstPort = r.postNatDstPort;
  std::memcpy(e.appId, r.appId, sizeof r.appId);
  e.appId[31] = 0;
  std::memcpy(e.userName, r.userName, sizeof e.userName);
  e.userName[63] = 0;
  e.direction = r.direction;
  std::memcpy(e.srcMAC, r.srcMAC, 6);
  std::memcpy(e.dstMAC, r.dstMAC, 6);
  std::memcpy(e.httpHost, r.httpHost, sizeof e.httpHost);
  e.bytes = r.inBytes;
  e.packets = r.inPackets;
  e.dstPrefix = r.dstPrefix;
  e.srcPrefix = r.srcPrefix;
  e.startMs = r.startMs;
  e.endMs = r.endMs;
  e.endReason = r.endReason;
  Exporter recordExporter{r.exporter, ex.port};
  // A record with only outgoing counts skips this call and is metered by the one below.
  if (r.inBytes != 0 || m_opt.MeterZeroFlows) ProcRecord(engine, v5, header, recordExporter, e);
  // The outgoing counts are traffic from the destination back to the source. Addresses, ports,
  // interfaces, AS numbers, masks and MAC addresses therefore change places before the second
  // call. The structures are reused, which is why the incoming direction has to be metered first.
  if (r.outBytes != 0 && !m_ignoreV9Egress.count(r.exporter)) {
    std::swap(v5.srcaddr, v5.dstaddr);
    std::swap(v5.srcport, v5.dstport);
    std::swap(e.srcIPv6, e.dstIPv6);
    std::swap(e.input, e.output);
    std::swap(e.srcAS, e.dstAS);
    std::swap(v5.src_mask, v5.dst_mask);
    std::swap(e.srcMask, e.dstMask);
    std::swap(e.srcMAC, e.dstMAC);
    v5.dPkts = htonl(static_cast<uint32_t>(r.outPackets));
    v5.dOctets = htonl(static_cast<uint32_t>(r.outBytes));
    e.packets = r.outPackets;
    e.bytes = r.outBytes;
    ProcRecord(engine, v5, header, recordExporter, e);
  }
}

}  // namespace veltor::plugins
