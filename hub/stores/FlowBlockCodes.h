#pragma once
// The compressor codes of stored flow blocks (the text of ZBLK_COMPRESSOR_CODE), compared as exact byte
// strings.

#include <optional>
#include <string_view>

// The codes that keep every byte come first, up to kNone; the lossy call-log codes follow.
enum class FlowCompressor {
  kLz4,
  kLz4Fast5,
  kLz4Fast10,
  kLz4Fast16,
  kNone,
  kIPv4CallLog,
  kIPv4CallLogPro,
  kIPCallLogProMax,
  kIPCallLogProMaxMac,
  kIPCallLogUltraMac,
};

inline constexpr std::string_view kFlowCompressorCodes[] = {
    "lz4",
    "lz4-fast5",
    "lz4-fast10",
    "lz4-fast16",
    "none",
    "lz4-ipv4-call-log-with-nat",
    "lz4-ipv4-call-log-with-nat-pro",
    "lz4-ip-call-log-with-nat-pro-max",
    "lz4-ip-call-log-with-nat-pro-max-mac",
    "lz4-ip-call-log-with-nat-ultra-mac",
};

constexpr std::string_view FlowCompressorCode(FlowCompressor c) { return kFlowCompressorCodes[static_cast<int>(c)]; }

constexpr std::optional<FlowCompressor> FlowCompressorFromCode(std::string_view code) {
  for (int i = 0; i < static_cast<int>(std::size(kFlowCompressorCodes)); ++i)
    if (kFlowCompressorCodes[i] == code) return static_cast<FlowCompressor>(i);
  return std::nullopt;
}
