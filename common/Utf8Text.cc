#include "common/Utf8Text.h"

#include <utility>

namespace veltor::text {

namespace {

// The length of the valid UTF-8 sequence at p (RFC 3629: no overlong forms, no surrogates, at most
// U+10FFFF), or 0 when the byte at p starts none.
size_t SequenceLength(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto tail = [&](size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 2) return 0;
    const unsigned char d = p[1];
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F)) return 0;
    return tail(1) && tail(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 2) return 0;
    const unsigned char d = p[1];
    if ((c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F)) return 0;
    return tail(1) && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

bool UpperHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// A backslash at i that a reader would take for the start of an escape.
bool EscapeLike(std::string_view s, size_t i) {
  return i + 3 < s.size() && s[i + 1] == 'x' && UpperHex(static_cast<unsigned char>(s[i + 2])) &&
         UpperHex(static_cast<unsigned char>(s[i + 3]));
}

}  // namespace

bool IsUtf8TextAsIs(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c == '\\' && EscapeLike(bytes, i)) return false;
      ++i;
      continue;
    }
    const size_t length = SequenceLength(p + i, n - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

void AssignUtf8Text(std::string& out, std::string_view bytes) {
  if (IsUtf8TextAsIs(bytes)) {
    out.assign(bytes.data(), bytes.size());
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    const size_t length = c == '\\' && EscapeLike(bytes, i) ? 0 : SequenceLength(p + i, n - i);
    if (length == 0) {
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 0xF];
      ++i;
    } else {
      text.append(bytes.data() + i, length);
      i += length;
    }
  }
  out = std::move(text);
}

size_t Utf8CutLength(std::string_view text, size_t n) {
  if (n >= text.size()) return text.size();
  // A cut inside a sequence moves back to the sequence's lead byte.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace veltor::text
