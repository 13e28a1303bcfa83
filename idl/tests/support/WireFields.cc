#include "idl/tests/support/WireFields.h"

#include <cstdint>
#include <stdexcept>

namespace veltor::test {

namespace {

uint64_t ReadVarint(std::string_view bytes, size_t& pos) {
  uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= bytes.size()) throw std::runtime_error("truncated varint");
    const auto b = static_cast<uint8_t>(bytes[pos++]);
    value |= uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return value;
  }
  throw std::runtime_error("varint longer than ten bytes");
}

void AppendVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

}  // namespace

std::vector<WireField> SplitWire(std::string_view bytes) {
  std::vector<WireField> fields;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t start = pos;
    const uint64_t tag = ReadVarint(bytes, pos);
    const int wireType = static_cast<int>(tag & 7);
    size_t payloadStart = pos;
    size_t length = 0;
    switch (wireType) {
      case 0:
        ReadVarint(bytes, pos);
        length = pos - payloadStart;
        break;
      case 1:
        length = 8;
        break;
      case 2:
        length = ReadVarint(bytes, pos);
        payloadStart = pos;
        break;
      case 5:
        length = 4;
        break;
      default:
        throw std::runtime_error("unexpected wire type " + std::to_string(wireType));
    }
    if (length > bytes.size() - payloadStart) throw std::runtime_error("field runs past the end");
    pos = payloadStart + length;
    fields.push_back(
        {static_cast<int>(tag >> 3), wireType, bytes.substr(start, pos - start), bytes.substr(payloadStart, length)});
  }
  return fields;
}

std::vector<int> WireNumbers(std::string_view bytes) {
  std::vector<int> numbers;
  for (const WireField& f : SplitWire(bytes)) numbers.push_back(f.number);
  return numbers;
}

std::string WithoutField(std::string_view bytes, int number) {
  std::string out;
  for (const WireField& f : SplitWire(bytes))
    if (f.number != number) out.append(f.record);
  return out;
}

std::string WithLastPayload(std::string_view bytes, int number, std::string_view payload) {
  const std::vector<WireField> fields = SplitWire(bytes);
  size_t last = fields.size();
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].number == number && fields[i].wireType == 2) last = i;
  if (last == fields.size()) throw std::runtime_error("no field " + std::to_string(number) + " to replace");
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i != last) {
      out.append(fields[i].record);
      continue;
    }
    AppendVarint(out, (static_cast<uint64_t>(number) << 3) | 2);
    AppendVarint(out, payload.size());
    out.append(payload);
  }
  return out;
}

}  // namespace veltor::test
