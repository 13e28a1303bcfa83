#pragma once
// Reads and edits the top level of an encoded protobuf message without its schema, so that tests can look at
// field numbers and take fields out of messages that another implementation encoded.

#include <string>
#include <string_view>
#include <vector>

namespace veltor::test {

struct WireField {
  int number;
  int wireType;              // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
  std::string_view record;   // tag, length and payload
  std::string_view payload;  // the value's bytes (for wire type 2 without its length)
};

// The top-level fields in encoded order. Throws std::runtime_error on malformed bytes.
std::vector<WireField> SplitWire(std::string_view bytes);

// The field numbers in encoded order.
std::vector<int> WireNumbers(std::string_view bytes);

// The message without any occurrence of field `number`.
std::string WithoutField(std::string_view bytes, int number);

// The message with the payload of the last occurrence of length-delimited field `number` replaced.
// Throws std::runtime_error when there is none.
std::string WithLastPayload(std::string_view bytes, int number, std::string_view payload);

}  // namespace veltor::test
