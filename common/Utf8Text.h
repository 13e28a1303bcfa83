#pragma once
// Traffic bytes as the text of a message field that a reader checks for UTF-8. The form is injective, so
// that two different byte strings never store the same text: every byte that is not part of a valid UTF-8
// sequence becomes "\xHH" (upper-case hex), and a backslash that the reader could take for the start of such
// an escape (one followed by 'x' and two upper-case hex digits) becomes "\x5C". Valid UTF-8 stays byte for
// byte otherwise, backslashes included: cross keys join their parts with one.

#include <cstddef>
#include <string>
#include <string_view>

namespace veltor::text {

// True when Utf8Text would give the bytes back unchanged.
bool IsUtf8TextAsIs(std::string_view bytes);
// `bytes` in the form above into `out` (replaced).
void AssignUtf8Text(std::string& out, std::string_view bytes);
inline std::string Utf8Text(std::string_view bytes) {
  std::string out;
  AssignUtf8Text(out, bytes);
  return out;
}
// The longest length of at most `n` that ends `text` on a character boundary: what a cut keeps valid.
size_t Utf8CutLength(std::string_view text, size_t n);

}  // namespace veltor::text
