/*
 * Holds the decisions the packet counters share: whether an address is at home, which direction
 * that gives, how a rate becomes a sampling mask, and how sampled bytes are scaled. A counter
 * reads its masks while attaching; for a packet it keeps, it asks the home test about both ends,
 * hands the answers to DirectionOf and writes hosts through CountHost. Nothing here keeps state
 * between calls.
 */
#include "plugins/countgroups/CountCommon.h"

namespace veltor::plugins {

Direction DirectionOf(bool sourceHome, bool destinationHome) {
  if (!sourceHome && destinationHome) return {2, &kKeyIntoHome};
  if (sourceHome && !destinationHome) return {3, &kKeyOutOfHome};
  if (sourceHome) return {5, &kKeyWithinHome};
  return {6, &kKeyTransit};
}

// A null site or a failed query answers false, so such an address is treated as external.
bool IsHome(IVeltorContainer* site, uint32_t address) {
  bool home = false;
  return site && site->IsHomeNetworkIP(address, &home) == KOVA_S_OK && home;
}

bool IsHome6(IVeltorContainer* site, const unsigned char* address) {
  bool home = false;
  return site && site->IsHomeNetworkIPv6(address, &home) == KOVA_S_OK && home;
}

bool ReadSampleRate(const CSiteRef& site, const CPolicyFile& policy, const char* name, const char* component,
                    uint32_t* mask) {
  const long rate = GetIntProperty(policy.Policy(), name, 1);
  // A power of two shares no bit with the number below it: 8 & 7 is 0 and gives mask 7, while 6 &
  // 5 is 4 and is refused.
  if (rate <= 0 || (rate & (rate - 1)) != 0 || rate > (1L << 30)) {
    site.Log(kLogError, std::string(name) + " " + NumberText(rate) + " in '" + policy.Path() +
                            "' is not a power of two from 1 upward; " + component + " disabled");
    return false;
  }
  *mask = static_cast<uint32_t>(rate - 1);
  return true;
}

void CountHost(IVeltorStatsEngine* engine, const IID& group, int keyLength, const char* key, bool source, bool home,
               long bytes, long packets) {
  // A home host that sends 400 bytes in 4 packets adds 400 to meters 0, 2 and 6, and 4 to meter 3.
  const int meters[] = {0, source ? 2 : 1, home ? 6 : 7, 3};
  const long values[] = {bytes, bytes, bytes, packets};
  engine->UpdateCounterN(group, keyLength, key, 4, meters, values);
}

long AggregateBytes(int wire, uint32_t sampleMask, uint32_t extraMask) {
  // Both masks are runs of low bits, so a packet passing both passes the larger one: masks 3 and 7
  // give wire * 8.
  const uint32_t coarser = extraMask > sampleMask ? extraMask : sampleMask;
  return static_cast<long>(wire) * (static_cast<long>(coarser) + 1);
}

const char* FlowTag(uint8_t protocol, bool source) {
  // The flow counters copy exactly six bytes of a tag, so a new one must have that length.
  switch (protocol) {
    case 1:
      return source ? "icmp00" : "icmp01";
    case 2:
      return source ? "igmp00" : "igmp01";
    case 3:
      return source ? "ggp000" : "ggp001";
    case 4:
      return source ? "ipip00" : "ipip01";
    case 8:
      return source ? "egp000" : "egp001";
    case 9:
      return source ? "igp000" : "igp001";
    case 47:
      return source ? "gre000" : "gre001";
    case 50:
      return source ? "esp000" : "esp001";
    case 51:
      return source ? "ah0000" : "ah0001";
    default:
      return nullptr;
  }
}

std::vector<std::string> SplitFields(const std::string& line, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = line.find(separator, start);
    if (end == std::string::npos) end = line.size();
    if (end > start) fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

void TrimLineEnd(std::string* line) {
  if (!line->empty() && line->back() == '\r') line->pop_back();
}

}  // namespace veltor::plugins
