#pragma once
// The Ethernet-layer meter of libcountgroups (MAC addresses, MAC pairs, VLANs, ethertypes, layer-2 totals
// and spanning tree) with its MAC key labels, and the "Dir Mac" group definition.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "plugins/frame/GroupComponent.h"
#include "plugins/frame/CounterBase.h"
#include "plugins/frame/PolicyFile.h"

namespace veltor::plugins {

extern const GroupTable kDirMacGroup;
extern const GroupComponentId kCGDirMacId;
extern const CounterIdentity kMacStatsId;

class CPICGDirMac : public CPIGroupComponent<kDirMacGroup, kCGDirMacId> {
 public:
  VELTOR_GROUP_COMPONENT_MAP(CPICGDirMac, kDirMacGroup)
};

class CPIMacStats : public CPICounter<kMacStatsId> {
 public:
  BEGIN_KOVA_MAP(CPIMacStats)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorSimpleCounter)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  // Reads "MacCounterPolicy.xml" and the vendor file; KOVA_E_FAIL without a policy or data directory, or
  // with a sample rate that is not a power of two. A missing vendor file only turns the labels off.
  long AttachSite(IVeltorContainer* site) override;
  long Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) override;

  // The vendor file: "OUI|vendor" lines, the OUI in decimal; false when the file cannot be opened.
  bool LoadMasterMap(const std::string& path);
  // The vendor of an OUI (empty when unknown), through the cache.
  const std::string& LookupOUI(uint32_t oui);
  // The label of a well-known multicast or router-redundancy address, written into `out`; null otherwise.
  static const char* LookupMcast(const char* mac, char* out, size_t size);
  // 17 characters and a NUL.
  static char* FormatMAC(const unsigned char* address, char* out);

 private:
  // An address's text and its key's hash word, made once while the address stays in the cache. A link's
  // packets carry few addresses (its routers', its hosts'), so most packets format and hash none.
  struct MacText {
    unsigned char address[6];
    bool used = false;
    uint32_t labelledIn = 0;  // m_labelGeneration when the address was last labelled or found labelled
    uint32_t hashWord = 0;
    char text[18];
  };
  MacText& TextOf(const unsigned char* address);
  // The same for an address pair's key ("source ->destination"), by the frame's first 12 bytes (the
  // destination, then the source): a link's conversations repeat as its addresses do.
  struct PairText {
    unsigned char addresses[12];
    bool used = false;
    uint32_t hashWord = 0;
    char text[2 * 17 + 3 + 1];
  };
  const PairText& PairOf(const unsigned char* frame);
  static constexpr size_t kPairSlots = 16;
  PairText m_pairs[kPairSlots];
  void Label(IVeltorStatsEngine* engine, MacText& mac);
  static constexpr size_t kTextSlots = 16;
  MacText m_texts[kTextSlots];
  // Counts the clears of the labelled set; a text labelled in the current generation needs no new look.
  uint32_t m_labelGeneration = 1;

  uint32_t m_packetNumber = 0;
  uint32_t m_sampleMask = 0;
  bool m_meterPairs = true;
  bool m_meterBroadcast = true;
  bool m_lookupOUI = true;
  char m_key[64] = {};
  std::map<uint32_t, std::string> m_master;
  std::map<uint32_t, std::string> m_cache;
  static constexpr size_t kLabelledSlots = 4096;
  // The labelled set: hashes of the addresses labelled so far, open addressing with linear probing (0 marks
  // an empty slot, so a hash of 0 is stored as 1). Emptied with the cache, or when three quarters full.
  bool MarkLabelled(uint32_t hash);
  void ClearLabelled();
  std::vector<uint32_t> m_labelled = std::vector<uint32_t>(kLabelledSlots, 0);
  size_t m_labelledCount = 0;
};

}  // namespace veltor::plugins
