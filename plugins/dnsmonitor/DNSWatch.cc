/*
 * Turns raw DNS messages into host labels, per-name resources, alerts and tracker records.
 * AttachSite reads the policy that decides which of these are produced; after that Count drives
 * the work for one message at a time. It points m_start and m_end at the layer's buffer, and
 * ExtractNames walks the questions and records through DecodeName, ReadRecord and ExtractRecord,
 * collecting texts in m_names and address keys in m_record. Count then emits the names, clears
 * them, and uses the Bloom filter to hold back records already posted. Decoding keeps its state in
 * members, so one object handles one message at a time.
 */
#include "plugins/dnsmonitor/DNSWatch.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "plugins/frame/GroupIds.h"
#include "plugins/frame/PluginIds.h"
#include "plugins/frame/PolicyFile.h"
#include "sdk/VeltorIds.h"

namespace veltor::plugins {

namespace {

constexpr long kBadMessage = 0x80000007;
constexpr int kHeaderSize = 12;
// Limit on the sum of the four section counts in the header, questions included.
constexpr int kMaxRecords = 64;
// Pointer jumps allowed within one name; the fifth fails, which also ends a cycle of pointers.
constexpr int kMaxHops = 4;
// Must not exceed the first dimension of BaseDomainRecord::keys, since ExtractRecord checks only
// this value before writing.
constexpr int kMaxAddressKeys = 32;

// One seed per hash function, so the length of this table is also the largest hash count a
// CBloomFW can use.
const uint32_t kBloomSeeds[] = {0x73781012, 0x8E7C98C7, 0x96F4BB37, 0x4C5D6E7F, 0x1A2B3C4D, 0x5E6F7081};

const ACCPT_T kDNSPorts[] = {{0, 53, &UPID_UDP}, {0, 5353, &UPID_UDP}};

// Network byte order: bytes 0x01 0x2C give 300. The caller must have checked that both bytes lie
// inside the message.
uint16_t Read16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

const char* QuestionText(uint16_t type) {
  switch (type) {
    case 1: return "QUESTION A";
    case 2: return "QUESTION NS";
    case 5: return "QUESTION CNAME";
    case 6: return "QUESTION SOA";
    case 12: return "QUESTION PTR";
    case 13: return "QUESTION HINFO";
    case 15: return "QUESTION MX";
    case 16: return "QUESTION TXT";
    case 28: return "QUESTION AAAA";
    case 255: return "QUESTION ANY";
    default: return "QUESTION UNKNOWN";
  }
}

// The table is indexed by the response code, so its order matters: 3 gives "ERROR: NXDomain", 11
// and above the fallback. Count recognises errors by the "ERROR:" prefix, which new texts must
// keep.
const char* ErrorText(unsigned rcode) {
  static const char* const kTexts[] = {"NoError",          "ERROR: FormErr", "ERROR: ServFail", "ERROR: NXDomain",
                                       "ERROR: NotImp",    "ERROR: Refused", "ERROR: YXDomain", "ERROR: YXRRSet",
                                       "ERROR: NXRRSet",   "ERROR: NotAuth", "ERROR: NotZone"};
  return rcode < sizeof kTexts / sizeof kTexts[0] ? kTexts[rcode] : "ERROR: unknown error";
}

// The table and labels use names without their first dot.
const char* Bare(const char* name) { return name[0] == '.' ? name + 1 : name; }

}  // namespace

// Takes four bytes at a time, then the remaining one to three. A length of 7 makes one block and
// enters the tail at case 3. The blocks are read in the machine's byte order, so hashes are not
// portable between platforms of different endianness.
uint32_t MurmurHash2(const void* data, int length, uint32_t seed) {
  constexpr uint32_t m = 0x5BD1E995;
  uint32_t h = seed ^ static_cast<uint32_t>(length);
  const auto* p = static_cast<const unsigned char*>(data);
  while (length >= 4) {
    uint32_t k;
    // Copying instead of casting the pointer allows data that is not aligned to four bytes.
    std::memcpy(&k, p, 4);
    k *= m;
    k ^= k >> 24;
    k *= m;
    h = h * m ^ k;
    p += 4;
    length -= 4;
  }
  switch (length) {
    case 3: h ^= static_cast<uint32_t>(p[2]) << 16; [[fallthrough]];
    case 2: h ^= static_cast<uint32_t>(p[1]) << 8; [[fallthrough]];
    case 1: h ^= p[0]; h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

CBloomFW::CBloomFW(uint32_t bits, int hashes) : m_hashes(hashes) {
  // Starts at 8 so that the array has at least one byte. A request for 100 bits becomes 128: mask
  // 127 and 16 bytes.
  uint32_t size = 8;
  while (size < bits) size <<= 1;
  m_mask = size - 1;
  m_bits.assign(size / 8, 0);
  if (m_hashes > static_cast<int>(sizeof kBloomSeeds / sizeof kBloomSeeds[0]))
    m_hashes = sizeof kBloomSeeds / sizeof kBloomSeeds[0];
}

void CBloomFW::add(const void* data, int length) {
  for (int k = 0; k < m_hashes; ++k) {
    // The mask replaces a modulo, which works only because the size is a power of two. Bit 13, for
    // example, is bit 5 of byte 1.
    const uint32_t bit = MurmurHash2(data, length, kBloomSeeds[k]) & m_mask;
    m_bits[bit >> 3] |= static_cast<unsigned char>(1u << (bit & 7));
  }
}

// One clear bit proves the data was not added since the last reset; true may also come from bits
// that other entries set.
bool CBloomFW::maybe_present(const void* data, int length) const {
  for (int k = 0; k < m_hashes; ++k) {
    const uint32_t bit = MurmurHash2(data, length, kBloomSeeds[k]) & m_mask;
    if (!(m_bits[bit >> 3] & (1u << (bit & 7)))) return false;
  }
  return true;
}

void CBloomFW::reset() { std::fill(m_bits.begin(), m_bits.end(), 0); }

// 2^19 bits take 64 KiB, with three hashes per entry.
CPIDNSWatch::CPIDNSWatch() : m_posted(1u << 19, 3) {}

// Fails if either configuration file cannot be prepared, even when base domain tracking is
// switched off. The site is kept first because the later steps log through it.
long CPIDNSWatch::AttachSite(IVeltorContainer* site) {
  m_site.Keep(site);
  CPolicyFile policy;
  if (policy.Open(site, CLSID_PI_DNSWATCH, "DNSExtractorPolicy.xml",
                  "Error preparing plugin configuration file DNSExtractor. Cant proceed") != KOVA_S_OK)
    return KOVA_E_FAIL;
  const pugi::xml_node p = policy.Policy();
  // The rate becomes a bit mask for Count: 1 gives 0, which counts every message, and 4 gives 3,
  // which counts calls 3, 7, 11 and so on. Only powers of two give an even one-in-N sample.
  m_sampleMask = static_cast<int32_t>(GetIntProperty(p, "SampleRate", 1) - 1);
  m_extractResources = GetBoolProperty(p, "ExtractResources", true);
  m_createDocument = GetBoolProperty(p, "CreateFTSDocument", false);
  m_mergeCDN = GetBoolProperty(p, "MergeCDN", false);
  m_trackBaseDomains = GetBoolProperty(p, "TrackBaseDomains", false);
  m_bloomResetMask = static_cast<int32_t>(GetIntProperty(p, "BloomFilterResetMask", 0x1FFFFF));
  m_alertOnError = GetBoolProperty(p, "GenerateAlertOnError", true);
  m_site.Log(kLogInfo, "Attached site to DNS Watch Plugin");

  // The domain tracker reads its rules itself; the watcher only makes sure its file exists.
  char* rules = nullptr;
  // The returned path is not used, but its buffer belongs to this method and is released on both
  // outcomes.
  if (site->GetPluginConfigFile(GUID_DOMAIN_TRACKER, "BaseDomainRules.xml", &rules) != KOVA_S_OK || !rules) {
    delete[] rules;
    m_site.Log(kLogError, "Error preparing plugin configuration file BaseDomainRules. Cant proceed");
    return KOVA_E_FAIL;
  }
  delete[] rules;
  m_site.Log(kLogInfo, "Prepared config file BaseDomainRules.xml");
  return KOVA_S_OK;
}

long CPIDNSWatch::DetachSite() {
  m_site.Reset();
  return KOVA_S_OK;
}

long CPIDNSWatch::GetPluginID(char** shortName, char** name, char** vendor, unsigned int* major,
                              unsigned int* minor) {
  return PutPluginID(shortName, name, vendor, major, minor, "DNS Watcher",
                     "Listens to DNS traffic and extracts host name information", kStandardVendor);
}

long CPIDNSWatch::GetProtID(IID* protocol, char** name) {
  if (!protocol || !name) return KOVA_E_POINTER;
  *protocol = UPID_DNS;
  *name = FreshText("DNS");
  return KOVA_S_OK;
}

// Claims the whole buffer as DNS header and marks the layer as the last, so no payload is left for
// a further protocol. Names are not decoded here; that waits for Count.
long CPIDNSWatch::GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition,
                                IVeltorParseContext* context) {
  if (!layer || !disposition || !context) return KOVA_E_POINTER;
  unsigned char* data = nullptr;
  int length = 0;
  if (layer->GetBuffer(&data, &length) != KOVA_S_OK || !data || length < kHeaderSize) return kBadMessage;
  context->SetHeaderLength(length);
  *disposition = DC_LAST_LAYER;
  return KOVA_S_OK;
}

// The count is written out by hand and must follow the length of kDNSPorts.
long CPIDNSWatch::GetPrefAPHosts(unsigned short* count, ACCPT_T** records) {
  if (!count || !records) return KOVA_E_POINTER;
  *count = 2;
  *records = const_cast<ACCPT_T*>(kDNSPorts);  // static, stays the library's
  return KOVA_S_OK;
}

long CPIDNSWatch::GetAPClientProtID(IID* protocol) { return PutValue(protocol, UPID_DNS); }
long CPIDNSWatch::GetAttachmentProtID(IID* protocol) { return PutValue(protocol, UPID_DNS); }

bool CPIDNSWatch::DecodeName(char* out, const unsigned char* at, int* consumed) {
  int written = 0;
  out[0] = '\0';
  *consumed = 0;
  const unsigned char* p = at;
  bool jumped = false;
  auto fail = [&](const char* reason) {
    std::snprintf(out, 512, "%s", reason);
    return false;
  };
  while (true) {
    if (p >= m_end) {
      // A name that runs up to the end without its zero byte reads as if one followed.
      if (p == m_end && p != at) {
        // Counts the absent zero byte too, so the length can reach one past the message; callers
        // check bounds again before reading what follows.
        if (!jumped) *consumed = static_cast<int>(p - at) + 1;
        return true;
      }
      return fail("");
    }
    const unsigned value = *p;
    if (value == 0) {
      if (!jumped) *consumed = static_cast<int>(p - at) + 1;
      out[written] = '\0';
      return true;
    }
    if (value < 64) {
      // A label ending exactly at m_end is accepted, and the next pass treats the name as
      // complete. A longer one throws, which leaves ExtractNames at once and makes Count tag the
      // flow.
      if (p + 1 + value > m_end)
        throw std::domain_error("DoComputeDNSName overshot guard byte by " + NumberText(m_end - (p + 1 + value)) +
                                " bytes (Exploit attempt?)");
      // Room for the dot, the label and the closing zero byte within 512.
      if (written + 1 + static_cast<int>(value) > 511) return fail("");
      out[written++] = '.';
      std::memcpy(out + written, p + 1, value);
      written += static_cast<int>(value);
      out[written] = '\0';
      p += 1 + value;
      continue;
    }
    // A compression pointer; its second byte must lie inside the message as well.
    if (p + 1 >= m_end) return fail("Invalid DNS Name : Pointer outside frame");
    // The low 14 bits are an offset from the message start: C0 0C gives 12, the first byte after
    // the header.
    const unsigned char* target = m_start + (Read16(p) & 0x3FFF);
    if (target == p) return fail("Invalid DNS Name : Loop Detected (Self Pointer)");
    if (++m_hops > kMaxHops) return fail("Invalid DNS Name : Loop Detected (Too Deep)");
    if (target >= m_end) return fail("Invalid DNS Name : Pointer outside frame");
    // Only the first jump fixes the length, because the name ends in place after its two pointer
    // bytes. "www" followed by a pointer consumes 6, however long the target is.
    if (!jumped) *consumed = static_cast<int>(p - at) + 2;
    jumped = true;
    p = target;
  }
}

// Appends, so several answers for one name build a single text, such as "ANSWER" followed by a
// CNAME part and then an A part.
void CPIDNSWatch::AddAnswer(const std::string& key, const char* tag, const std::string& value) {
  auto [entry, inserted] = m_names.try_emplace(key);
  if (inserted) entry->second = "ANSWER";
  entry->second.append(tag).append(value);
}

bool CPIDNSWatch::ReadRecord(const unsigned char* at, char* name, RecordView* record) {
  m_hops = 0;
  int nameLength = 0;
  if (!DecodeName(name, at, &nameLength)) return false;
  const unsigned char* fixed = at + nameLength;
  // The ten fixed bytes are type, class, TTL and data length; they must be inside the message
  // before the length at offset 8 is read.
  if (fixed + 10 > m_end) return false;
  const uint16_t dataLength = Read16(fixed + 8);
  if (fixed + 10 + dataLength > m_end) return false;
  *record = {fixed,
             fixed + 10,
             Read16(fixed),
             Read16(fixed + 2),
             dataLength,
             static_cast<uint32_t>(fixed[4]) << 24 | static_cast<uint32_t>(fixed[5]) << 16 |
                 static_cast<uint32_t>(fixed[6]) << 8 | fixed[7],
             nameLength + 10 + dataLength};
  return true;
}

// Returns false for an unreadable record or a refused host label, and ExtractNames then gives up
// on the message. An undecodable target name only drops that one answer.
bool CPIDNSWatch::ExtractRecord(IVeltorStatsEngine* engine, const unsigned char* at, int* consumed) {
  char own[512];
  RecordView record;
  if (!ReadRecord(at, own, &record)) return false;
  *consumed = record.consumed;
  const uint16_t type = record.type, dataLength = record.dataLength;
  const unsigned char* data = record.data;
  // Answers are filed under the queried name when there is one, so the links of a CNAME chain
  // gather in one entry. The record's own name serves when the message has no question.
  const std::string key = Bare(m_question[0] ? m_question : own);

  if (type == 1 && dataLength == 4) {
    char hostKey[16];
    // Hosts keys are four hexadecimal bytes: 10, 1, 2, 255 become "0A.01.02.FF". With m_mergeCDN
    // the label is the queried name, otherwise the record's own.
    std::snprintf(hostKey, sizeof hostKey, "%02X.%02X.%02X.%02X", data[0], data[1], data[2], data[3]);
    if (engine->UpdateKeyInfo(GUID_GROUP_HOSTS, hostKey, m_mergeCDN ? key.c_str() : Bare(own), "") != KOVA_S_OK)
      return false;
    if (m_trackBaseDomains && m_record.count < kMaxAddressKeys) std::memcpy(m_record.keys[m_record.count++], hostKey, 16);
    if (m_extractResources) {
      char dotted[16];
      std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", data[0], data[1], data[2], data[3]);
      AddAnswer(key, " A ", dotted);
    }
  } else if (type == 28 && dataLength == 16) {
    if (m_extractResources) {
      char text[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, data, text, sizeof text);
      AddAnswer(key, " AAAA ", text);
    }
  } else if (type == 5 || type == 12 || type == 15 || type == 47) {
    // MX data begins with a two-byte preference that is skipped to reach the name, hence the
    // minimum length.
    if (m_extractResources && !(type == 15 && dataLength < 2)) {
      char target[512];
      int targetLength = 0;
      m_hops = 0;
      const char* tag = type == 5 ? " CNAME " : type == 12 ? " PTR " : type == 15 ? " MX " : " NSEC ";
      if (DecodeName(target, data + (type == 15 ? 2 : 0), &targetLength)) AddAnswer(key, tag, Bare(target));
    }
  }
  // Records of other types (OPT, NS, SOA, signatures ...) are passed over.
  return true;
}

long CPIDNSWatch::ExtractNames(IVeltorStatsEngine* engine) {
  const unsigned char* h = m_start;
  const int questions = Read16(h + 4), answers = Read16(h + 6), authority = Read16(h + 8),
            additional = Read16(h + 10);
  // With resources on, a bare question is worth decoding for its label; with them off, only
  // answers matter.
  if (m_extractResources ? questions == 0 && answers == 0 : answers == 0) return KOVA_S_OK;
  // The reserved Z bit only: AD and CD are ordinary in validated answers.
  if ((h[3] & 0x40) || questions + answers + authority + additional > kMaxRecords) return KOVA_E_FAIL;
  if (m_trackBaseDomains) {
    std::memset(&m_record, 0, sizeof m_record);
    m_recordBuilt = true;
  }
  const bool response = h[2] & 0x80;
  m_question[0] = '\0';
  const unsigned char* p = h + kHeaderSize;
  // m_question is overwritten on each pass, so with several questions the last one names the
  // answers. Type and class take the four bytes after the name.
  for (int i = 0; i < questions; ++i) {
    int length = 0;
    m_hops = 0;
    if (!DecodeName(m_question, p, &length)) {
      m_question[0] = '\0';
      return kBadMessage;
    }
    if (p + length + 4 > m_end) return kBadMessage;
    if (m_extractResources && !response) m_names.try_emplace(Bare(m_question), QuestionText(Read16(p + length)));
    p += length + 4;
  }
  // An error response ends here with its error text as the resource, and its records are not read.
  // Queries do not get this far with an error text, whatever their code bits say.
  if (response && (h[3] & 0x0F) && m_question[0] && m_extractResources) {
    m_names.try_emplace(Bare(m_question), ErrorText(h[3] & 0x0F));
    return KOVA_S_OK;
  }
  if (p == m_end || answers == 0) return KOVA_S_OK;
  if (m_trackBaseDomains && m_question[0]) std::snprintf(m_record.name, sizeof m_record.name, "%s", Bare(m_question));
  // Answers, then the authority records passed over, then the additional records.
  const int records = answers + authority + additional;
  for (int i = 0; i < records; ++i) {
    int length = 0;
    // With 2 answers and 1 authority record, index 2 is the authority one. It is read only for its
    // length, to find where the additional records start.
    const bool authorityRecord = i >= answers && i < answers + authority;
    char name[512];
    RecordView passed;
    if (authorityRecord ? !ReadRecord(p, name, &passed) : !ExtractRecord(engine, p, &length)) return kBadMessage;
    if (authorityRecord) length = passed.consumed;
    p += length;
    // The message may end before the header's counts are used up; that is accepted as long as it
    // ends on a record boundary.
    if (p == m_end) return KOVA_S_OK;
  }
  return KOVA_S_OK;
}

// The key may be used only when `ok` comes back true.
void CPIDNSWatch::FlowKeyOf(IVeltorProtData* layer, char* key, int size, bool* ok) const {
  IVeltorDatagram* datagram = nullptr;
  *ok = layer->GetDatagram(&datagram) == KOVA_S_OK && datagram && datagram->GetFlowKey(key, size) == KOVA_S_OK;
}

long CPIDNSWatch::Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) {
  if (!engine || !layer) return KOVA_E_POINTER;
  // Skipped messages are counted too, since both masks work on the running call number.
  ++m_calls;
  if (m_sampleMask != 0 && (m_calls & m_sampleMask) != m_sampleMask) return KOVA_S_OK;
  // With the default mask this happens once in 2,097,152 calls. It lets known records be posted
  // again and keeps the filter from filling up. Sampling is tested first, so a skipped call cannot
  // trigger it.
  if ((m_calls & m_bloomResetMask) == m_bloomResetMask) {
    m_posted.reset();
    m_site.Log(kLogInfo, "DNSWATCHER: BLOOM FILTER RESET event");
  }
  unsigned char* data = nullptr;
  int length = 0;
  if (layer->GetBuffer(&data, &length) != KOVA_S_OK || !data || length < kHeaderSize) return KOVA_E_FAIL;
  // These point into the layer's own buffer and must be set before any decoding.
  m_start = data;
  m_end = data + length;
  m_recordBuilt = false;
  try {
    if (ExtractNames(engine) == KOVA_S_OK && m_extractResources) {
      for (const auto& [name, text] : m_names) {
        engine->AddResourceForFlow(GUID_GROUP_DNS_RESOURCES, name.c_str(), text.c_str());
        if (m_alertOnError && text.compare(0, 6, "ERROR:") == 0) {
          char flowKey[128];
          bool ok = false;
          FlowKeyOf(layer, flowKey, sizeof flowKey, &ok);
          if (ok)
            engine->AddAlertBL(GUID_GROUP_DNS_ALERTS, flowKey, "DNSALERT", 3,
                               ("DNS error for " + name + " with " + text).c_str());
        }
      }
    }
    // The document is written even when ExtractNames reports failure; an exception there skips it.
    if (m_createDocument) {
      MakeFTSDoc();
      engine->AddFTSDocument(GUID_GROUP_DNS_FTS, "", m_document.c_str());
    }
  } catch (const std::exception& e) {
    // Names collected before the exception must not leak into the next message. The method still
    // reports success, and the tracker record is not posted.
    m_names.clear();
    m_site.Log(kLogWarn,
               std::string("[PIDNSWatch] Potentially corrupt DNS packet, flow tagged with DNSERR. Location=") + e.what());
    char flowKey[256];
    bool ok = false;
    FlowKeyOf(layer, flowKey, sizeof flowKey, &ok);
    if (ok) engine->TagFlow(GUID_GROUP_TCP_SESSIONS, flowKey, "DNSERR");
    return KOVA_S_OK;
  }
  m_names.clear();
  // Only a record built from this message is posted; one left from an earlier message never is.
  if (m_trackBaseDomains && m_recordBuilt && m_record.count > 0 && !m_posted.maybe_present(&m_record, sizeof m_record)) {
    // A filter collision can hold back a record that was never posted, until the next reset.
    m_posted.add(&m_record, sizeof m_record);
    engine->PostMessageBackend(GUID_DOMAIN_TRACKER, 0, &m_record, sizeof m_record);
  }
  return KOVA_S_OK;
}

}  // namespace veltor::plugins
