/*
 * Meters Ethernet frames by address, address pair, VLAN, destination kind and ethertype, and sends
 * readable labels for the addresses it meets. AttachSite sets the sample mask and the switches and
 * loads the vendor map before counting starts. Count then takes one frame, gets key texts and hash
 * words from small direct-mapped caches, updates the counters and calls Label. Label skips
 * addresses already in the labelled set, so repeated addresses cost little. The caches, the set
 * and m_key are plain members without a lock, so one instance must not count on two threads at
 * once.
 */
#include "plugins/countgroups/MacStats.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "plugins/countgroups/CountCommon.h"
#include "plugins/frame/GroupIds.h"
#include "plugins/frame/PacketBytes.h"
#include "plugins/frame/PluginIds.h"
#include "sdk/VeltorAPI.h"
#include "sdk/VeltorHash.h"
#include "sdk/VeltorIds.h"

namespace veltor::plugins {

namespace {

// Count feeds meter 0 here. Direction is already in the key, since A to B and B to A are different
// pair texts.
const VARDEFS_T kDirMacMeters[] = {
    {0, RATE_COUNTER, 10, 0, "Tot", "Total ", "Bps"},
    {1, RATE_COUNTER, 0, 0, "AZ", "A->Z", "Bps"},
    {2, RATE_COUNTER, 0, 0, "ZA", "Z->A", "Bps"},
};

constexpr size_t kMacTextLength = 17;
constexpr size_t kPairKeyLength = 2 * kMacTextLength + 3;
// With this cut a label has at most 12 + 1 + 8 = 21 characters, well inside Label's 64-byte
// buffer.
constexpr size_t kVendorLength = 12;
constexpr size_t kOUICacheLimit = 256;

}  // namespace

const GroupTable kDirMacGroup = {
    GUID_GROUP_DIR_MAC, "Dir Mac", "Traffic between two MACs", "DIRMACS", true, 10, 60000, 1000, 500, kDirMacMeters, 3};
const GroupComponentId kCGDirMacId = {"Dir Mac Counter Group", "Support metering of traffic between MACs", nullptr,
                                      nullptr};
const CounterIdentity kMacStatsId = {&UPID_ETHERNET2, "MAC Layer Statistics",
                                     "Generates MAC Conversations and other MAC level counters"};

long CPIMacStats::AttachSite(IVeltorContainer* site) {
  m_site.Keep(site);
  m_site.Log(kLogDebug, "Attached site to MAC Layer Statistics Plugin");
  CPolicyFile policy;
  if (policy.Open(site, CLSID_PI_MACSTATS, "MacCounterPolicy.xml",
                  "Error preparing plugin configuration file PIMAC. Cant proceed") != KOVA_S_OK)
    return KOVA_E_FAIL;
  if (!ReadSampleRate(m_site, policy, "SampleRate", "MAC Layer Statistics Plugin", &m_sampleMask)) return KOVA_E_FAIL;
  m_meterPairs = GetBoolProperty(policy.Policy(), "MeterMACPairs", true);
  m_meterBroadcast = GetBoolProperty(policy.Policy(), "MeterBroadcast", true);
  m_lookupOUI = GetBoolProperty(policy.Policy(), "LookupOUI", true);

  char* directory = nullptr;
  // Unlike a missing vendor file, a missing data directory fails the attach. The buffer is freed
  // on both paths.
  if (site->GetPluginsDataDirectory(&directory) != KOVA_S_OK || !directory) {
    delete[] directory;
    m_site.Log(kLogError, "Error getting plugin data path PIMACSTATS, quit");
    return KOVA_E_FAIL;
  }
  const std::string path = std::string(directory) + "/oui-database.txt";
  delete[] directory;
  if (!LoadMasterMap(path)) {
    m_site.Log(kLogWarn, "MACSTATS : OUI datafile not found, disabling lookup");
    // This stops the multicast and redundancy labels as well, since Count calls Label only while
    // the flag is set.
    m_lookupOUI = false;
  }
  return KOVA_S_OK;
}

bool CPIMacStats::LoadMasterMap(const std::string& path) {
  // Cleared before the open, so a failed load leaves an empty map and not the entries of an
  // earlier one.
  m_master.clear();
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    TrimLineEnd(&line);
    const std::vector<std::string> fields = SplitFields(line, '|');
    if (fields.size() != 2) continue;
    // A first field that is not a decimal OUI (a comment, a stray word, a number beyond 24 bits) is skipped.
    const char* text = fields[0].c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it, so an old ERANGE would reject a good
    // line.
    errno = 0;
    const long oui = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || oui < 0 || oui > 0xFFFFFF) continue;
    // emplace keeps the first vendor of a repeated OUI. The key is the three address bytes as one
    // number: 00:1B:21 is 0x001B21, so its line starts with 6945.
    m_master.emplace(static_cast<uint32_t>(oui), fields[1].substr(0, kVendorLength));
  }
  return true;
}

const std::string& CPIMacStats::LookupOUI(uint32_t oui) {
  auto cached = m_cache.find(oui);
  if (cached != m_cache.end()) return cached->second;
  auto known = m_master.find(oui);
  // An unknown OUI is stored as an empty string, so its next look-up ends in the cache. The
  // returned reference lasts until m_cache is cleared.
  return m_cache.emplace(oui, known == m_master.end() ? std::string() : known->second).first->second;
}

const char* CPIMacStats::LookupMcast(const char* mac, char* out, size_t size) {
  // Octets count from 1: octet 4 starts at character 3 * 3 = 9. The prefix tests below are
  // case-sensitive and need upper-case hex.
  auto byte = [mac](int n) {
    return static_cast<int>(std::strtol(std::string(mac + 3 * (n - 1), 2).c_str(), nullptr, 16));
  };
  if (std::strncmp(mac, "01:00:5E", 8) == 0) {
    std::snprintf(out, size, "IPMulticast_%d.%d.%d", byte(4), byte(5), byte(6));
  } else if (std::strncmp(mac, "00:00:0C:07:AC", 14) == 0) {
    std::snprintf(out, size, "HSRP-v1-Group-%d", byte(6));
  } else if (std::strncmp(mac, "00:00:0C:9F:F", 13) == 0) {
    // This group number is 12 bits wide: an address ending in F1:2C gives 1 * 256 + 44 = 300.
    std::snprintf(out, size, "HSRP-v2-Group-%d", (byte(5) & 0x0F) * 256 + byte(6));
  } else if (std::strncmp(mac, "00:00:5E:00:01", 14) == 0) {
    std::snprintf(out, size, "VRRP-VRID-%d", byte(6));
  } else {
    return nullptr;
  }
  return out;
}

char* CPIMacStats::FormatMAC(const unsigned char* address, char* out) {
  char* at = out;
  for (int i = 0; i < 6; ++i) {
    if (i) *at++ = ':';
    VeltorAPI::Byte2Hex(address[i], at);
    at += 2;
  }
  *at = 0;
  return out;
}

CPIMacStats::MacText& CPIMacStats::TextOf(const unsigned char* address) {
  // The low four bits of the XOR choose one of 16 slots: last bytes 3A and 7C give 0x46, slot 6.
  // Another address there is overwritten, so the returned reference may change its content at the
  // next call.
  MacText& slot = m_texts[(address[5] ^ address[4]) & (kTextSlots - 1)];
  if (!slot.used || std::memcmp(slot.address, address, 6) != 0) {
    std::memcpy(slot.address, address, 6);
    FormatMAC(address, slot.text);
    slot.hashWord = veltor::KeyHashWord(slot.text, kMacTextLength);
    slot.used = true;
    // No current generation is 0, so the new address counts as not yet looked at by Label.
    slot.labelledIn = 0;
  }
  return slot;
}

const CPIMacStats::PairText& CPIMacStats::PairOf(const unsigned char* frame) {
  // Shifted so that a pair and its reverse take different slots.
  PairText& slot = m_pairs[(frame[5] ^ frame[4] ^ (frame[11] << 2) ^ frame[10]) & (kPairSlots - 1)];
  if (!slot.used || std::memcmp(slot.addresses, frame, sizeof slot.addresses) != 0) {
    std::memcpy(slot.addresses, frame, sizeof slot.addresses);
    // The frame holds the destination first, so the source is read from byte 6. The order of
    // writes matters: the first FormatMAC puts its NUL at index 17, the arrow overwrites it, and
    // the second ends the key at index 37.
    FormatMAC(frame + 6, slot.text);
    std::memcpy(slot.text + kMacTextLength, " ->", 3);
    FormatMAC(frame, slot.text + kMacTextLength + 3);
    slot.hashWord = veltor::KeyHashWord(slot.text, kPairKeyLength);
    slot.used = true;
  }
  return slot;
}

void CPIMacStats::ClearLabelled() {
  std::fill(m_labelled.begin(), m_labelled.end(), 0);
  m_labelledCount = 0;
  if (++m_labelGeneration == 0) {
    // A generation number comes back: no text may keep a mark from its first round.
    m_labelGeneration = 1;
    for (MacText& mac : m_texts) mac.labelledIn = 0;
  }
}

bool CPIMacStats::MarkLabelled(uint32_t hash) {
  if (hash == 0) hash = 1;
  // At 3072 of 4096 entries the set is emptied, so the probe loop below finds an empty slot to
  // stop at.
  if (m_labelledCount >= kLabelledSlots / 4 * 3) {
    ClearLabelled();
  }
  for (size_t slot = hash & (kLabelledSlots - 1);; slot = (slot + 1) & (kLabelledSlots - 1)) {
    if (m_labelled[slot] == hash) return false;
    if (m_labelled[slot] == 0) {
      m_labelled[slot] = hash;
      ++m_labelledCount;
      return true;
    }
  }
}

void CPIMacStats::Label(IVeltorStatsEngine* engine, MacText& mac) {
  // Marked in this generation: the labelled set still holds the address, so MarkLabelled would say so.
  if (mac.labelledIn == m_labelGeneration) return;
  const unsigned char* address = mac.address;
  const char* text = mac.text;
  const bool fresh = MarkLabelled(veltor::MurmurHash2(address, 6, veltor::kKeyHashSeed));
  // Must follow MarkLabelled, which may clear the set and start a new generation; a number taken
  // earlier would be out of date.
  mac.labelledIn = m_labelGeneration;
  if (!fresh) return;
  char label[64];
  // Tried before the vendor, because redundancy addresses begin with an OUI that the vendor file
  // may list too.
  if (LookupMcast(text, label, sizeof label)) {
    engine->UpdateKeyInfo(GUID_GROUP_MAC, text, label, "");
    return;
  }
  const std::string& vendor = LookupOUI(static_cast<uint32_t>(address[0]) << 16 | address[1] << 8 | address[2]);
  // The mark stays, so an unknown vendor is not tried again until the set is cleared.
  if (vendor.empty()) return;
  std::snprintf(label, sizeof label, "%s:%s", vendor.c_str(), text + kMacTextLength - 8);
  engine->UpdateKeyInfo(GUID_GROUP_MAC, text, label, "");
}

long CPIMacStats::Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) {
  if (m_sampleMask) {
    // With mask 7, packets 7, 15, 23 and so on pass, one in 8, and a 100-byte frame is booked as
    // 800 bytes. The test needs a mask of all ones, hence the power-of-two rate.
    const uint32_t n = ++m_packetNumber;
    if ((n & m_sampleMask) != m_sampleMask) return KOVA_S_OK;
  }
  unsigned char* eth = nullptr;
  int length = 0;
  int wire = 0;
  if (!engine || !layer || layer->GetBuffer(&eth, &length) != KOVA_S_OK || !eth || length < 14) return KOVA_S_OK;
  layer->GetWireLength(&wire);
  const long w = static_cast<long>(wire) * (static_cast<long>(m_sampleMask) + 1);
  const unsigned char* destination = eth;
  const unsigned char* source = eth + 6;
  // Done before this frame's look-ups. Emptying the labelled set as well makes Label send the
  // labels again as addresses return.
  if (m_lookupOUI && m_cache.size() > kOUICacheLimit) {
    m_site.Log(kLogInfo, "MAC : OUI Lookup cache > MAX(512), clearing it and recaching");
    m_cache.clear();
    ClearLabelled();
  }
  // Each address's update and label right after its look-up: the two may share a cache slot. The labels
  // are the only records among these, so they still go out source first.
  MacText& from = TextOf(source);
  engine->UpdateCounterHashed(GUID_GROUP_MAC, from.hashWord, from.text, 0, w);
  if (m_lookupOUI) Label(engine, from);
  MacText& to = TextOf(destination);
  engine->UpdateCounterHashed(GUID_GROUP_MAC, to.hashWord, to.text, 1, w);
  if (m_lookupOUI) Label(engine, to);

  if (m_meterPairs) {
    const PairText& pair = PairOf(eth);
    engine->UpdateCounterBytesHashed(GUID_GROUP_DIR_MAC, pair.hashWord, pair.text, 0);
  }

  if (destination[0] == 0x01 && destination[1] == 0x80 && destination[2] == 0xC2)
    engine->UpdateCounterHashed(GUID_GROUP_APPS, kKeySpanTree.hashWord, kKeySpanTree.text, 0, w);

  uint16_t type = Read16(eth + 12);
  // The tag adds four bytes, so 18 are needed to reach the inner type at offset 16. The mask drops
  // the priority bits: 0xA064 gives key 0064, VLAN 100. One tag is unwrapped; a second one leaves
  // its own type as the ethertype.
  if (type == 0x8100 && length >= 18) {
    VeltorAPI::Short2Hex(Read16(eth + 14) & 0x0FFF, m_key);
    engine->UpdateCounterWithLen(GUID_GROUP_VLAN, 4, m_key, 0, w);
    type = Read16(eth + 16);
  } else {
    // Four characters like the hex keys, yet equal to none of them, as it holds no hex digit.
    engine->UpdateCounterWithLen(GUID_GROUP_VLAN, 4, "UNTG", 0, w);
  }

  if (m_meterBroadcast) {
    // IPv6 multicast (33:33) is layer-2 multicast as much as IPv4's 01:00:5E.
    int meter = 5;
    // Meter 4 takes IP multicast, 3 broadcast, and 5 everything else, 01:80:C2 destinations
    // included.
    if ((destination[0] == 0x01 && destination[1] == 0x00 && destination[2] == 0x5E) ||
        (destination[0] == 0x33 && destination[1] == 0x33))
      meter = 4;
    else if (std::memcmp(destination, "\xFF\xFF\xFF\xFF\xFF\xFF", 6) == 0)
      meter = 3;
    engine->UpdateCounterBytesHashed(GUID_GROUP_AGGREGATES, kKeyTotalBW.hashWord, kKeyTotalBW.text, meter);
  }

  VeltorAPI::Short2Hex(type, m_key);
  // After a tag this is the inner type, so a tagged IPv4 frame counts under 0800 like an untagged
  // one.
  engine->UpdateCounter2(GUID_GROUP_LINK_LAYER, 4, m_key, 0, w, 1, 1);
  return KOVA_S_OK;
}

}  // namespace veltor::plugins
