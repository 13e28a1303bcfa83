#pragma once
// What the meters of libcountgroups share: the traffic direction by home network, the 1-in-N sampling
// rates of their policies, the flow tags of protocols without ports and the field splitting of the label
// and vendor files.

#include <cstdint>
#include <string>
#include <vector>

#include "plugins/frame/ComponentBase.h"
#include "plugins/frame/GroupDefinition.h"
#include "plugins/frame/GroupIds.h"
#include "plugins/frame/PolicyFile.h"

namespace veltor::plugins {

// The direction of a packet by home network: its Apps meter and its Aggregates key.
struct Direction {
  int appsMeter;
  const HashedKey* key;
};
Direction DirectionOf(bool sourceHome, bool destinationHome);

bool IsHome(IVeltorContainer* site, uint32_t address);
bool IsHome6(IVeltorContainer* site, const unsigned char* address);

// Reads the rate element `name` of the policy (default 1) into `mask` (rate - 1). Sampling keeps a packet
// when every bit of the mask is set in its number, which is 1 in N only for a power of two: any other rate,
// 0 or below, or above 2^30 logs an ERROR naming the file and `component` and answers false.
bool ReadSampleRate(const CSiteRef& site, const CPolicyFile& policy, const char* name, const char* component,
                    uint32_t* mask);

// The meters of the Hosts and HostsIPv6 groups, which share their layout.
constexpr unsigned short kHostsMeterCount = 17;
extern const VARDEFS_T kHostsMeters[kHostsMeterCount];

// One host's update of a packet: total, transmit (source) or receive, homenet or external, and packets.
void CountHost(IVeltorStatsEngine* engine, const IID& group, int keyLength, const char* key, bool source, bool home,
               long bytes, long packets);

// The bytes of one aggregate update: each stands for the packets of the coarser of the two samplings.
long AggregateBytes(int wire, uint32_t sampleMask, uint32_t extraMask);

// The source or destination flow tag (6 characters) of an IP protocol without ports; null for the others.
const char* FlowTag(uint8_t protocol, bool source);

// The line split at `separator` with empty fields dropped ("a||b" gives two fields).
std::vector<std::string> SplitFields(const std::string& line, char separator);

// The line without its trailing carriage return, for files written with CRLF line ends.
void TrimLineEnd(std::string* line);

}  // namespace veltor::plugins
