#pragma once
// Decoding (and single-value encoding) of the traffic-interval records' unsigned LEB128 varints; the array
// encoder is beside the format in TrfFormat.h. A decode never reads past the bytes it is given.

#include <cstddef>
#include <cstdint>

#include "hub/stores/TrfFormat.h"

namespace veltor::utils::varint {

// One value, 1 to 10 bytes; the byte count goes to *outBytes.
inline void EncodeU64(uint64_t value, uint8_t* out, uint8_t* outBytes) {
  size_t n = 0;
  EncodeU64Array(&value, 1, out, &n);
  *outBytes = static_cast<uint8_t>(n);
}

// On entry *avail is the number of bytes that may be read, on return the number consumed. A varint cut off
// by the end returns what was read and reports one byte more than was available, so a caller's loop ends;
// 0 bytes available give 0 and one byte consumed.
inline uint64_t DecodeU64(const uint8_t* in, uint8_t* avail) {
  const unsigned n = *avail;
  uint64_t value = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (i < 10) value |= static_cast<uint64_t>(in[i] & 0x7F) << (7 * i);
    if ((in[i] & 0x80) == 0) {
      *avail = static_cast<uint8_t>(i + 1);
      return value;
    }
  }
  *avail = static_cast<uint8_t>(n + 1);
  return value;
}

// Decodes varints until the end of the buffer; `out` must have room for `len` values. The count decoded
// goes to *count.
inline void DecodeU64Array(const uint8_t* in, size_t len, uint64_t* out, int* count) {
  int n = 0;
  for (size_t at = 0; at < len;) {
    const size_t left = len - at;
    uint8_t avail = static_cast<uint8_t>(left > 255 ? 255 : left);
    out[n++] = DecodeU64(in + at, &avail);
    at += avail;
  }
  *count = n;
}

}  // namespace veltor::utils::varint
