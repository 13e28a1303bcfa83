/*
 * Parses one header block in the constructor and works out there how the body is framed, using the
 * same by-name lookup that callers use. Later calls only read the parsed lines. Text leaves
 * through one bounded copy helper that cuts what does not fit, whereas the lookup passes over a
 * value that is too long.
 */
#include "engine/reassembly/PicoHTTPHeader.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <re2/re2.h>

#include "common/VeltLogger.h"

namespace {

// Copies at most size - 1 characters and a terminator: 10 characters into a buffer of 4 give 3 and
// the zero. With size 0 nothing is written, not even the terminator. `from` may be null when
// length is 0.
char* CopyOut(const char* from, size_t length, char* buffer, size_t size) {
  if (size == 0) return buffer;
  const size_t n = std::min(length, size - 1);
  if (n > 0) std::memcpy(buffer, from, n);
  buffer[n] = '\0';
  return buffer;
}

}  // namespace

CPicoHTTPHeader::CPicoHTTPHeader(const char* bytes, size_t length) : buffer(bytes, bytes + length) {
  const char* b = buffer.data();
  // Goes in as the room in `headers` and comes back as the number of lines parsed.
  size_t lines = kHttpHeaderLines;
  int result;
  if (length >= 4 && std::memcmp(b, "HTTP", 4) == 0) {
    size_t rlen = 0;
    result = HttpParseResponse(b, length, &minorversion, &status, &reason, &rlen, headers, &lines, 0);
    reasonlen = rlen;
  } else {
    size_t mlen = 0, plen = 0;
    result = HttpParseRequest(b, length, &method, &mlen, &path, &plen, &minorversion, headers, &lines, 0);
    methodlen = mlen;
    pathlen = plen;
  }
  if (result < 0) {
    buffer.clear();
    buffer.shrink_to_fit();
    throw std::runtime_error("unable to parse HTTP header");
  }
  // Must be set before the lookups below, which walk this many lines; until now it held the full
  // capacity.
  numheaders = lines;
  char value[256];
  if (GetValue("Content-Length", value, sizeof value)) {
    contentlength = static_cast<int>(std::strtol(value, nullptr, 10));
    hascontentlength = true;
  }
  // Only the first 7 characters count, in any case, so "Chunked;x" is taken as chunked.
  if (GetValue("Transfer-Encoding", value, sizeof value)) chunked = strncasecmp(value, "chunked", 7) == 0;
  if (GetValue("Content-Encoding", value, sizeof value)) gzip = strncasecmp(value, "gzip", 4) == 0;
}

const char* CPicoHTTPHeader::GetValue(const char* name, char* out, size_t size) const {
  const size_t nlen = std::strlen(name);
  for (uint64_t i = 0; i < numheaders; ++i) {
    const HttpHeaderLine& h = headers[i];
    // Parsed names are not terminated, so the lengths must agree before the characters are
    // compared.
    if (h.name == nullptr || h.nameLength != nlen || strncasecmp(h.name, name, nlen) != 0) continue;
    // A value that does not fit is passed over: a later line of the same name may.
    if (h.valueLength >= size) continue;
    return CopyOut(h.value, h.valueLength, out, size);
  }
  return nullptr;
}

void CPicoHTTPHeader::ForEachHeader(const std::function<void(const char*, const char*)>& fn) const {
  // Both buffers are reused for each line, so the callback must copy whatever it keeps.
  char name[128], value[2048];
  for (uint64_t i = 0; i < numheaders; ++i) {
    const HttpHeaderLine& h = headers[i];
    if (h.nameLength > 127 || h.valueLength > 2047) continue;
    fn(CopyOut(h.name ? h.name : "", h.nameLength, name, sizeof name),
       CopyOut(h.value, h.valueLength, value, sizeof value));
  }
}

bool CPicoHTTPHeader::IsMethod(const char* name) const {
  char m[32];
  CopyOut(method ? method : "", method ? methodlen : 0, m, sizeof m);
  return strcasecmp(m, name) == 0;
}

bool CPicoHTTPHeader::MatchValue(const char* name, const char* pattern) const {
  char value[256];
  if (GetValue(name, value, sizeof value) == nullptr) return false;
  // The pattern is compiled on each call; Quiet leaves reporting a bad one to the log line below.
  RE2 re(pattern, RE2::Quiet);
  if (!re.ok()) {
    SURGELOG.error("LUA PicoHTTPHeader match_value: Invalid regex %s", pattern);
    return false;
  }
  return RE2::PartialMatch(value, re);
}

char* CPicoHTTPHeader::GetPath(char* out, size_t size) const { return CopyOut(path, path ? pathlen : 0, out, size); }

char* CPicoHTTPHeader::GetPathTail(char* out, size_t size) const {
  const uint64_t len = path ? pathlen : 0;
  // For a path of 10 characters and a size of 5, keep is 4 and the copy starts at offset 6.
  const uint64_t keep = size == 0 ? 0 : std::min<uint64_t>(len, size - 1);
  return CopyOut(path ? path + (len - keep) : nullptr, keep, out, size);
}

char* CPicoHTTPHeader::GetMethod(char* out, size_t size) const {
  return CopyOut(method, method ? methodlen : 0, out, size);
}

void CPicoHTTPHeader::DebugDump() const {
  ForEachHeader([](const char* n, const char* v) { std::printf("%s:  %s\n", n, v); });
}
