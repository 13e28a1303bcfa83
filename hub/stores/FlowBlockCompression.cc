/*
 * Turns a plain block buffer into the blob to store and back again, with one switch per direction
 * over the compressor codes. Compression settles on a code first, runs LZ4 or a call-log encoder,
 * and takes a byte count of 0 as the sign to hand out the plain buffer instead. The code in the
 * result can therefore differ from the one asked for, and decompression needs the one in the
 * result.
 */
#include "hub/stores/FlowBlockCompression.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "hub/stores/FlowRecordCodecs.h"

FlowBlockBlob CompressFlowBlock(const FlowBlockBuffer& plain, FlowCompressor code) {
  FlowBlockBlob blob;
  blob.code = code;
  // Settled before any output is made: the switch below runs on blob.code, not on `code`.
  if ((code == FlowCompressor::kIPCallLogProMax || code == FlowCompressor::kIPCallLogProMaxMac) &&
      !CallLogSingleFamily(plain))
    blob.code = FlowCompressor::kIPCallLogUltraMac;
  const char* src = reinterpret_cast<const char*>(plain.data());
  const int plainSize = static_cast<int>(plain.size());
  size_t n = 0;
  auto output = [&blob](size_t capacity) {
    blob.owned = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    return blob.owned.get();
  };
  // LZ4 gives 0 when the result would pass plainSize bytes, so a fast blob is never larger than
  // the plain buffer.
  auto fast = [&](int acceleration) {
    return LZ4_compress_fast(src, reinterpret_cast<char*>(output(plainSize)), plainSize, plainSize, acceleration);
  };
  size_t (*encoder)(const FlowBlockBuffer&, uint8_t*, size_t) = nullptr;
  switch (blob.code) {
    case FlowCompressor::kLz4: {
      // The bound lies above the plain size (1982480 bytes give 1982480 + 7774 + 16 = 1990270), so
      // a blob of this code may be larger than its input.
      const int bound = LZ4_compressBound(plainSize);
      const int got = LZ4_compress_default(src, reinterpret_cast<char*>(output(bound)), plainSize, bound);
      if (got <= 0) throw std::runtime_error("LZ4 compression of a flow block failed");
      n = static_cast<size_t>(got);
      break;
    }
    case FlowCompressor::kLz4Fast5: n = static_cast<size_t>(std::max(fast(5), 0)); break;
    case FlowCompressor::kLz4Fast10: n = static_cast<size_t>(std::max(fast(10), 0)); break;
    case FlowCompressor::kLz4Fast16: n = static_cast<size_t>(std::max(fast(16), 0)); break;
    case FlowCompressor::kNone: break;
    case FlowCompressor::kIPv4CallLog: encoder = EncodeIPv4CallLog; break;
    case FlowCompressor::kIPv4CallLogPro: encoder = EncodeIPv4CallLogPro; break;
    case FlowCompressor::kIPCallLogProMax: encoder = EncodeIPCallLogProMax; break;
    case FlowCompressor::kIPCallLogProMaxMac: encoder = EncodeIPCallLogProMaxMac; break;
    case FlowCompressor::kIPCallLogUltraMac: encoder = EncodeIPCallLogUltraMac; break;
  }
  if (encoder != nullptr) n = encoder(plain, output(plain.size()), plain.size());
  if (n == 0) {
    // "none", or a result that did not fit the output limit: the plain buffer itself, which always does.
    blob.code = FlowCompressor::kNone;
    blob.owned.reset();
    blob.data = plain.data();
    blob.size = plain.size();
  } else {
    blob.data = blob.owned.get();
    blob.size = n;
  }
  return blob;
}

bool DecompressFlowBlock(FlowCompressor code, const uint8_t* blob, size_t size, FlowBlockBuffer& plain) {
  switch (code) {
    case FlowCompressor::kLz4:
    case FlowCompressor::kLz4Fast5:
    case FlowCompressor::kLz4Fast10:
    case FlowCompressor::kLz4Fast16:
      // Acceleration matters only to the compressor, so the four codes share one decoder. A
      // negative result means a malformed stream or one with more output than plain.size().
      return LZ4_decompress_safe(reinterpret_cast<const char*>(blob), reinterpret_cast<char*>(plain.data()),
                                 static_cast<int>(size), static_cast<int>(plain.size())) >= 0;
    case FlowCompressor::kNone:
      // A short blob fills only the front of the buffer and still gives true; CFlowBlockZR::Load
      // compares the sizes itself for this code.
      memcpy(plain.data(), blob, std::min(size, plain.size()));
      return true;
    case FlowCompressor::kIPv4CallLog: return DecodeIPv4CallLog(blob, plain, size);
    case FlowCompressor::kIPv4CallLogPro: return DecodeIPv4CallLogPro(blob, plain, size);
    case FlowCompressor::kIPCallLogProMax: return DecodeIPCallLogProMax(blob, plain, size);
    case FlowCompressor::kIPCallLogProMaxMac: return DecodeIPCallLogProMaxMac(blob, plain, size);
    case FlowCompressor::kIPCallLogUltraMac: return DecodeIPCallLogUltraMac(blob, plain, size);
  }
  return false;
}
