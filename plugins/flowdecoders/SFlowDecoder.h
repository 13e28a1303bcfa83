#pragma once
// The sFlow datagram decoder (versions 2, 4 and 5): the datagram header, then sample after sample into one
// `_SFSample` record, with a callback after every sample. Plain functions, no state outside the record;
// every read is bounded by the datagram. Pointers in the record point into the caller's buffer and are
// valid during the call only.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "sdk/KovaBase.h"

enum : uint32_t { SFLADDRESSTYPE_IP_V4 = 1, SFLADDRESSTYPE_IP_V6 = 2 };

// A type word and the address bytes in network order; IPv4 uses the first four.
struct SFLAddress {
  uint32_t type;
  unsigned char address[16];
};

// Sample tags of version 5; versions 2 and 4 know only the first two.
enum : uint32_t {
  SFLFLOW_SAMPLE = 1,
  SFLCOUNTERS_SAMPLE = 2,
  SFLFLOW_SAMPLE_EXPANDED = 3,
  SFLCOUNTERS_SAMPLE_EXPANDED = 4
};

constexpr int kSFlowTextSize = 200;

// What one sample sets: cleared at the start of every sample, so that a sample never presents the
// addresses of an earlier one.
struct SFSampleFields {
  uint32_t sampleType;
  uint32_t ds_class, ds_index;

  uint32_t ifIndex, networkType;
  uint64_t ifSpeed;
  uint32_t ifDirection, ifStatus;
  uint64_t ifInOctets;
  uint32_t ifInUcastPkts, ifInMulticastPkts, ifInBroadcastPkts, ifInDiscards, ifInErrors, ifInUnknownProtos;
  uint64_t ifOutOctets;
  uint32_t ifOutUcastPkts, ifOutMulticastPkts, ifOutBroadcastPkts, ifOutDiscards, ifOutErrors, ifPromiscuousMode;

  uint32_t sampledPacketSize, sampleSequenceNo, meanSkipCount, samplePool, dropEvents;
  uint32_t packetDataType, headerProtocol;
  const unsigned char* headerBytes;
  uint32_t headerLen, strippedBytes;
  uint32_t ipv4Found, gotIPV4Struct, ipv4Offset;
  uint32_t ipv6Found, gotIPV6Struct, ipv6Offset;
  uint32_t payloadOffset;
  SFLAddress srcIP, dstIP;
  uint32_t IPProtocol, IPTOS, IPTTL;
  uint32_t srcPort, dstPort, TCPFlags, IPFragmentOffset, UDPBytes;
  uint32_t inputPortFormat, outputPortFormat, inputPort, outputPort;
  uint32_t ethernet_type, ethernet_len;
  unsigned char ethernet_src[8], ethernet_dst[8];
  uint32_t in_vlan, in_priority, out_vlan, out_priority;
  uint32_t num_extended, extendedFlags;
  SFLAddress nextHop;
  uint32_t srcSubnetMask, dstSubnetMask;
  SFLAddress bgp_nexthop;
  uint32_t my_as, src_as, src_peer_as, dst_as_path_len;
  const unsigned char* dst_as_path;
  uint32_t dst_peer_as, dst_as, communities_len;
  const unsigned char* communities;
  uint32_t localpref;
  uint32_t src_user_charset, src_user_len;
  char src_user[kSFlowTextSize];
  uint32_t dst_user_charset, dst_user_len;
  char dst_user[kSFlowTextSize];
  uint32_t url_direction, url_len;
  char url[kSFlowTextSize];
  uint32_t host_len;
  char host[kSFlowTextSize];
  SFLAddress mpls_nexthop, nat_src, nat_dst;
  uint32_t statsSamplingInterval, counterBlockVersion;
};

// Extended records seen in a sample (`extendedFlags`).
enum : uint32_t {
  SASAMPLE_EXTENDED_DATA_SWITCH = 0x1,
  SASAMPLE_EXTENDED_DATA_ROUTER = 0x4,
  SASAMPLE_EXTENDED_DATA_GATEWAY = 0x8,
  SASAMPLE_EXTENDED_DATA_USER = 0x10,
  SASAMPLE_EXTENDED_DATA_URL = 0x20,
  SASAMPLE_EXTENDED_DATA_MPLS = 0x40,
  SASAMPLE_EXTENDED_DATA_NAT = 0x80,
  SASAMPLE_EXTENDED_DATA_MPLS_TUNNEL = 0x100,
  SASAMPLE_EXTENDED_DATA_MPLS_VC = 0x200,
  SASAMPLE_EXTENDED_DATA_MPLS_FTN = 0x400,
  SASAMPLE_EXTENDED_DATA_MPLS_LDP_FEC = 0x800,
  SASAMPLE_EXTENDED_DATA_VLAN_TUNNEL = 0x1000
};

// One record per datagram: the datagram's own fields beside the current sample's.
struct _SFSample : SFSampleFields {
  SFLAddress datagramSourceIP, agent;
  uint32_t agentSubId;
  const unsigned char* datagram;
  uint32_t datagramSize;
  const unsigned char* datagramEnd;
  uint64_t pcapTimestamp;
  const unsigned char* cursor;
  uint32_t datagramVersion;
  uint32_t sysUpTime, packetSequenceNo;
  uint32_t datagramOk;  // 1 while accepted, 0 once refused
};

// The callback's result is not read.
using SFlowSampleCallback = int (*)(void* context, _SFSample* sample);

// A datagram abandoned at a fault: the message of a length error or an early end, or empty where the
// fault has none (a read past the end, a refused version or type).
class SFlowDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

extern "C" {
// Decodes `length` bytes at `buffer`, the callback after every sample; a fault ends the datagram quietly.
VELTOR_SDK_EXPORT void parseSFlowCallback(void* context, SFlowSampleCallback callback, const unsigned char* buffer,
                                          uint32_t length);
// The decoding behind it, on a record that parseSFlowCallback prepared; throws SFlowDecodeError at a fault.
VELTOR_SDK_EXPORT void readSFlowDatagram(void* context, SFlowSampleCallback callback, _SFSample* sample);
// Dotted text of a raw IPv4 address (first byte first); returns `buffer` (16 bytes at least).
VELTOR_SDK_EXPORT char* IP_to_a(uint32_t address, char* buffer);
// Upper-case hex pairs joined by "-", "<*>-" before byte `marker` (when above 0), a line feed after every
// non-zero multiple of `bytesPerLine`; stops 10 bytes before the end of `buffer`. Returns the length.
VELTOR_SDK_EXPORT int printHex(const unsigned char* bytes, int count, char* buffer, int bufferSize, int marker,
                               int bytesPerLine);
// Letters and digits kept, white space as "+", every other byte "%XX"; the fixed text "URLEncode: not enough
// space" when `bufferSize` is below 3 × length + 1.
VELTOR_SDK_EXPORT const char* URLEncode(const char* text, char* buffer, int bufferSize);
// Reads one value in hundredths of a percent for the trace.
VELTOR_SDK_EXPORT void sf_log_percentage(_SFSample* sample, const char* label);
// The trace hook: prints nothing.
VELTOR_SDK_EXPORT void sf_log(const char* format, ...);
}

// The same decoding as parseSFlowCallback; false when a fault ended the datagram, with the fault's message
// (possibly empty) in `message`.
bool DecodeSFlowDatagram(void* context, SFlowSampleCallback callback, const unsigned char* buffer, uint32_t length,
                         std::string* message);
