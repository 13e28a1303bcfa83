#pragma once
// HTTP/1.x request and status lines with their header lines, parsed in place: every text handed out points
// into the caller's bytes, nothing is copied or allocated. Built on Debian's http-parser; the results are
// those the content handlers and the file extraction rely on: the header block's length, -1 for bytes that
// are no HTTP/1.x header block (or hold more header lines than the caller has room for) and -2 for a block
// that has not ended yet.

#include <cstddef>

struct HttpHeaderLine {
  // A line that continues the one before it (obsolete folding) has a null name of length 0.
  const char* name;
  size_t nameLength;
  const char* value;  // without the blanks around it
  size_t valueLength;
};

inline constexpr size_t kHttpHeaderLines = 32;

// `lineCount` holds the room of `lines` on entry and the number of lines parsed on return. `previousLength`
// is accepted for the callers' sake and not used: the bytes are parsed from their start every time.
int HttpParseRequest(const char* bytes, size_t length, const char** method, size_t* methodLength, const char** uri,
                     size_t* uriLength, int* minorVersion, HttpHeaderLine* lines, size_t* lineCount,
                     size_t previousLength);
int HttpParseResponse(const char* bytes, size_t length, int* minorVersion, int* status, const char** reason,
                      size_t* reasonLength, HttpHeaderLine* lines, size_t* lineCount, size_t previousLength);
