#pragma once
// A flow block's blob by compressor code, both ways: what the block writer stores and the block reader
// decodes. Every code gives back a 1982480-byte layout-8 buffer; the LZ4 codes and "none" byte for byte,
// the call-log codes (FlowRecordCodecs.h) only the columns they keep.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "hub/stores/FlowBlockBuffer.h"
#include "hub/stores/FlowBlockCodes.h"

struct FlowBlockBlob {
  const uint8_t* data = nullptr;  // into `owned`, or the plain buffer itself for "none"
  size_t size = 0;
  FlowCompressor code = FlowCompressor::kNone;  // the code the blob was made with, to be stored with it
  std::unique_ptr<uint8_t[]> owned;
};

// The blob of a plain buffer. A result that does not fit its code's output limit (the buffer's size for the
// fast and call-log codes) is the plain buffer under "none"; a pro-max block that mixes IPv4 and IPv6 records
// is made with "lz4-ip-call-log-with-nat-ultra-mac", which holds both. Throws std::runtime_error when LZ4
// fails where its bound guarantees room. The blob may point into `plain`: keep it alive while using it.
FlowBlockBlob CompressFlowBlock(const FlowBlockBuffer& plain, FlowCompressor code);

// Decodes a blob into a zeroed buffer of the block's stored size; false when it did not decode completely
// (the buffer then holds what did).
bool DecompressFlowBlock(FlowCompressor code, const uint8_t* blob, size_t size, FlowBlockBuffer& plain);
