#pragma once
// The call-log codecs of flow blocks: each keeps only what a subscriber call log needs (addresses, ports,
// protocol, times and the NAT, AAA and MAC values of the tags), packs it into a compact column layout of
// fixed size and compresses that with LZ4. Decoding rebuilds a plain layout-8 buffer in which every other
// column is zero. Re-entrant; compact buffers live on the heap.
//
//   "lz4-ipv4-call-log-with-nat"           IPv4 only, times as base + 2^k, the first dotted address of the tags
//   "lz4-ipv4-call-log-with-nat-pro"       IPv4 only, exact times, the first dotted address of the tags
//   "lz4-ip-call-log-with-nat-pro-max"     IPv4 or IPv6 (one family per block), NAT address and port, user
//                                          name, add and delete times, device address
//   "lz4-ip-call-log-with-nat-pro-max-mac" as pro-max, plus the MAC address
//   "lz4-ip-call-log-with-nat-ultra-mac"   as pro-max-mac, with address slots that hold either family
//
// Encoders read a layout-8 plain buffer and return the size of the LZ4 result written to `out`, or 0 when it
// does not fit `capacity`. Decoders fill a plain buffer of 1982480 bytes (std::invalid_argument for another
// size) and return false when the blob did not decompress to the whole compact layout; the buffer then holds
// the records decoded up to where the data ended.

#include <cstddef>
#include <cstdint>

#include "hub/stores/FlowBlockBuffer.h"

inline constexpr size_t kIPv4CallLogSize = 77848;
inline constexpr size_t kIPv4CallLogProSize = 102416;
inline constexpr size_t kIPCallLogProMaxSize = 327696;
inline constexpr size_t kIPCallLogMacSize = 352272;

size_t EncodeIPv4CallLog(const FlowBlockBuffer& plain, uint8_t* out, size_t capacity);
size_t EncodeIPv4CallLogPro(const FlowBlockBuffer& plain, uint8_t* out, size_t capacity);
size_t EncodeIPCallLogProMax(const FlowBlockBuffer& plain, uint8_t* out, size_t capacity);
size_t EncodeIPCallLogProMaxMac(const FlowBlockBuffer& plain, uint8_t* out, size_t capacity);
size_t EncodeIPCallLogUltraMac(const FlowBlockBuffer& plain, uint8_t* out, size_t capacity);

bool DecodeIPv4CallLog(const uint8_t* blob, FlowBlockBuffer& plain, size_t blobSize);
bool DecodeIPv4CallLogPro(const uint8_t* blob, FlowBlockBuffer& plain, size_t blobSize);
bool DecodeIPCallLogProMax(const uint8_t* blob, FlowBlockBuffer& plain, size_t blobSize);
bool DecodeIPCallLogProMaxMac(const uint8_t* blob, FlowBlockBuffer& plain, size_t blobSize);
bool DecodeIPCallLogUltraMac(const uint8_t* blob, FlowBlockBuffer& plain, size_t blobSize);

// Whether the plain block's records are all of one address family, as the two pro-max layouts need (their
// IPv4 columns share bytes with the IPv6 slots).
bool CallLogSingleFamily(const FlowBlockBuffer& plain);
