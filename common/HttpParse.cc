/*
 * Runs http-parser over the caller's buffer with callbacks that note where each piece lies, so the
 * first line and the headers come out as pointers into those bytes. Each entry point keeps a Parse
 * on its stack, and Run hands it to the callbacks through the parser's data pointer. The callbacks
 * fill it until the end of the headers pauses the parser; Run then turns the outcome into a
 * length, -1 or -2. On failure the line count is still updated and some header slots may be
 * filled, but the other results are left untouched.
 */
#include "common/HttpParse.h"

#include <http_parser.h>

#include <cstring>

namespace {

struct Parse {
  const char* bytes;
  HttpHeaderLine* lines;
  size_t room;
  size_t count = 0;
  bool overflow = false;
  bool inValue = false;  // the last callback was a value: a further value continues the line
  const char* uri = nullptr;
  size_t uriLength = 0;
  const char* reason = nullptr;
  size_t reasonLength = 0;
  bool complete = false;
};

Parse& Of(http_parser* p) { return *static_cast<Parse*>(p->data); }

// Takes the caller's next slot, or null when they are used up; the callback then returns 1, which
// stops the parser. The slot is cleared because the later steps tell by its null pointers what has
// been set.
HttpHeaderLine* NewLine(Parse& s) {
  if (s.count == s.room) {
    s.overflow = true;
    return nullptr;
  }
  HttpHeaderLine* line = &s.lines[s.count++];
  *line = HttpHeaderLine{nullptr, 0, nullptr, 0};
  return line;
}

int OnUrl(http_parser* p, const char* at, size_t n) {
  Parse& s = Of(p);
  if (s.uri == nullptr) s.uri = at;
  // Measured from the first piece, so adjoining pieces become one text.
  s.uriLength = static_cast<size_t>(at + n - s.uri);
  return 0;
}

int OnStatus(http_parser* p, const char* at, size_t n) {
  Parse& s = Of(p);
  if (s.reason == nullptr) s.reason = at;
  s.reasonLength = static_cast<size_t>(at + n - s.reason);
  return 0;
}

int OnField(http_parser* p, const char* at, size_t n) {
  Parse& s = Of(p);
  // The parser hands a name over in one piece unless the bytes run out inside it, which they cannot here;
  // a piece right behind the last name still belongs to it.
  const HttpHeaderLine* last = s.count > 0 ? &s.lines[s.count - 1] : nullptr;
  if (s.inValue || last == nullptr || last->name == nullptr || last->name + last->nameLength != at) {
    HttpHeaderLine* line = NewLine(s);
    if (line == nullptr) return 1;
    line->name = at;
  }
  s.inValue = false;
  HttpHeaderLine& line = s.lines[s.count - 1];
  line.nameLength = static_cast<size_t>(at + n - line.name);
  return 0;
}

int OnValue(http_parser* p, const char* at, size_t n) {
  Parse& s = Of(p);
  if (s.count == 0) return 1;
  // For "X: a", a line break and " b", the gap between the pieces "a" and "b" holds a line feed,
  // so "b" gets a slot whose name stays null. Without a line feed in the gap the piece extends the
  // current value.
  HttpHeaderLine* line = &s.lines[s.count - 1];
  // A value piece after the previous line's end is a continuation line of its own.
  if (s.inValue && line->value != nullptr && at > line->value + line->valueLength &&
      memchr(line->value + line->valueLength, '\n', static_cast<size_t>(at - line->value - line->valueLength))) {
    line = NewLine(s);
    if (line == nullptr) return 1;
  }
  if (line->value == nullptr) line->value = at;
  line->valueLength = static_cast<size_t>(at + n - line->value);
  s.inValue = true;
  return 0;
}

int OnHeadersComplete(http_parser* p) {
  Of(p).complete = true;
  // Stops before the body, which is not this code's concern. A pause counts as a parser error, so
  // success is told by `complete`, not by the error number.
  http_parser_pause(p, 1);
  return 0;
}

void Trim(HttpHeaderLine* lines, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    HttpHeaderLine& l = lines[i];
    if (l.value == nullptr) {
      // A header without a value gets an empty text at the end of its name, so callers meet no
      // null value.
      l.value = l.name != nullptr ? l.name + l.nameLength : "";
      continue;
    }
    while (l.valueLength > 0 && (l.value[0] == ' ' || l.value[0] == '\t')) ++l.value, --l.valueLength;
    while (l.valueLength > 0 && (l.value[l.valueLength - 1] == ' ' || l.value[l.valueLength - 1] == '\t' ||
                                 l.value[l.valueLength - 1] == '\r'))
      --l.valueLength;
  }
}

// Runs the parser to the end of the header block; the header length, -1 or -2.
int Run(http_parser_type type, const char* bytes, size_t length, http_parser& parser, Parse& state) {
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_url = OnUrl;
  settings.on_status = OnStatus;
  settings.on_header_field = OnField;
  settings.on_header_value = OnValue;
  settings.on_headers_complete = OnHeadersComplete;
  http_parser_init(&parser, type);
  parser.data = &state;
  const size_t parsed = http_parser_execute(&parser, &settings, bytes, length);
  if (state.overflow) return -1;
  // No error and no end of headers means the bytes ran out, hence -2.
  if (!state.complete) return HTTP_PARSER_ERRNO(&parser) == HPE_OK ? -2 : -1;
  if (parser.http_major != 1) return -1;
  // Paused on the block's last line feed, which the parser has not counted yet.
  const size_t end = parsed < length && bytes[parsed] == '\n' ? parsed + 1 : parsed;
  Trim(state.lines, state.count);
  return static_cast<int>(end);
}

}  // namespace

int HttpParseRequest(const char* bytes, size_t length, const char** method, size_t* methodLength, const char** uri,
                     size_t* uriLength, int* minorVersion, HttpHeaderLine* lines, size_t* lineCount,
                     size_t previousLength) {
  (void)previousLength;
  Parse state{bytes, lines, *lineCount};
  http_parser parser;
  const int r = Run(HTTP_REQUEST, bytes, length, parser, state);
  *lineCount = state.count;
  if (r < 0) return r;
  // The parser reports the method as a number, so its text is taken from the bytes: "GET /a
  // HTTP/1.1" gives the 3 characters before the first space.
  const char* space = static_cast<const char*>(memchr(bytes, ' ', static_cast<size_t>(r)));
  if (space == nullptr || state.uri == nullptr) return -1;
  *method = bytes;
  *methodLength = static_cast<size_t>(space - bytes);
  *uri = state.uri;
  *uriLength = state.uriLength;
  *minorVersion = parser.http_minor;
  return r;
}

int HttpParseResponse(const char* bytes, size_t length, int* minorVersion, int* status, const char** reason,
                      size_t* reasonLength, HttpHeaderLine* lines, size_t* lineCount, size_t previousLength) {
  (void)previousLength;
  Parse state{bytes, lines, *lineCount};
  http_parser parser;
  const int r = Run(HTTP_RESPONSE, bytes, length, parser, state);
  *lineCount = state.count;
  if (r < 0) return r;
  *minorVersion = parser.http_minor;
  *status = static_cast<int>(parser.status_code);
  if (state.reason != nullptr) {
    *reason = state.reason;
    *reasonLength = state.reasonLength;
  } else {
    // No reason phrase: an empty text where it would begin.
    const char* eol = static_cast<const char*>(memchr(bytes, '\r', static_cast<size_t>(r)));
    *reason = eol != nullptr ? eol : bytes + r;
    *reasonLength = 0;
  }
  return r;
}
