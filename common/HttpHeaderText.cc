#include "common/HttpHeaderText.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace {

constexpr char kFieldEnd = '\x0f';

// The header a line may be dropped as, chosen by its first two characters.
const char* Candidate(const char* line) {
  if (line[0] == '\0') return nullptr;
  switch (line[0] << 8 | line[1]) {
    case 'E' << 8 | '-': return "E-Tag";
    case 'P' << 8 | '3': return "P3P";
    case 'E' << 8 | 'T': return "ETag";
    case 'C' << 8 | 'a': return "Cache-Control";
    case 'D' << 8 | 'a': return "Date";
    case 'L' << 8 | 'a': return "Last-Modified";
    case 'K' << 8 | 'e': return "Keep-Alive";
    case 'R' << 8 | 'e': return "Referer";
    case 'S' << 8 | 'e': return "Set-Cookie";
    case 'I' << 8 | 'f': return "If-";
    case 'A' << 8 | 'g': return "Age";
    case 'C' << 8 | 'o': return "Cookie";
    case 'L' << 8 | 'o': return "Location";
    case 'E' << 8 | 'x': return "Expires";
    default: return nullptr;
  }
}

// A prefix test over the candidate's length, bounded by the line's length before its line feed was skipped,
// as the tokenizer gave it.
bool StartsWith(const char* line, const char* name, size_t token_length) {
  return strncmp(line, name, std::min(strlen(name), token_length)) == 0;
}

bool Dropped(const char* line, size_t token_length) {
  const char* name = Candidate(line);
  if (name == nullptr) return false;
  if (StartsWith(line, name, token_length)) return true;
  return strcmp(name, "Cookie") == 0 && StartsWith(line, "Content-Length", token_length);
}

}  // namespace

std::string HttpHeaderToFTSText(const StrTokenizer& lines) {
  if (lines.GetCount() == 0) throw std::invalid_argument("Malformed httpheader : no tokens ");
  const char* first = lines.GetToken(0);
  const size_t first_length = strlen(first);
  if (first_length < 6) throw std::invalid_argument("Malformed httpheader hlen<=5");

  std::string out;
  if (strncmp(first, "HTTP/", 5) == 0) {
    out.append("CODE^").append(first, first_length);
  } else {
    out.append("URI^").append(first, std::min<size_t>(first_length, 29));
  }
  out += kFieldEnd;

  for (size_t i = 1; i < lines.GetCount(); ++i) {
    const char* token = lines.GetToken(i);
    const size_t token_length = strlen(token);
    const char* line = token[0] == '\n' ? token + 1 : token;
    if (*line == '\0' || Dropped(line, token_length)) continue;
    const char* colon = strchr(line, ':');
    if (colon == nullptr) throw std::invalid_argument("Malformed httpheader (h:v)");
    for (const char* p = line; p < colon; ++p)
      out += *p == '-' ? '_' : static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    out += '^';
    out.append(colon + 1);
    out += kFieldEnd;
  }
  return out;
}
