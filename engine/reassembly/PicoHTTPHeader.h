#pragma once
// One parsed HTTP/1.x request or response header of the file-extraction stage. The record keeps its own copy
// of the header bytes and every parsed text points into that copy, so it outlives the reassembly buffers.
// Accessors copy into the caller's buffer and terminate it. One thread at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <oneapi/tbb/scalable_allocator.h>

#include "common/HttpParse.h"

class CPicoHTTPHeader {
 public:
  // Throws std::runtime_error "unable to parse HTTP header" for a block that is not a whole HTTP/1.x header
  // (a response is told by "HTTP" in exact case at its start; anything else parses as a request).
  CPicoHTTPHeader(const char* bytes, size_t length);
  CPicoHTTPHeader(const CPicoHTTPHeader&) = delete;
  CPicoHTTPHeader& operator=(const CPicoHTTPHeader&) = delete;

  // The value of the first line named `name` (any case) whose value is shorter than `size`; null when none.
  const char* GetValue(const char* name, char* buffer, size_t size) const;
  // Every line whose name has at most 127 and whose value at most 2047 characters, in order.
  void ForEachHeader(const std::function<void(const char* name, const char* value)>& fn) const;
  // The first 31 characters of the method at most against `name`, any case; a response has no method.
  bool IsMethod(const char* name) const;
  // Whether `pattern` (RE2) matches anywhere in the value of `name`; false when absent or the pattern is bad.
  bool MatchValue(const char* name, const char* pattern) const;
  bool IsRequest() const { return method != nullptr; }
  bool IsResponse() const { return method == nullptr; }
  char* GetPath(char* buffer, size_t size) const;      // the URI's head
  char* GetPathTail(char* buffer, size_t size) const;  // the URI's tail
  char* GetMethod(char* buffer, size_t size) const;
  int GetStatus() const { return status; }
  int64_t GetContentLength() const { return contentlength; }
  // Whether a Content-Length line was there (a 0 then means an empty body, not one up to the flow's end).
  bool HasContentLength() const { return hascontentlength; }
  bool IsChunked() const { return chunked; }
  bool IsGzip() const { return gzip; }
  void DebugDump() const;

 private:
  const char* method = nullptr;
  uint64_t methodlen = 0;
  const char* path = nullptr;
  uint64_t pathlen = 0;
  int minorversion = 0;
  int status = 0;
  HttpHeaderLine headers[kHttpHeaderLines] = {};
  uint64_t numheaders = kHttpHeaderLines;
  const char* reason = nullptr;
  uint64_t reasonlen = 0;
  int64_t contentlength = 0;
  bool hascontentlength = false;
  bool chunked = false;
  bool gzip = false;
  std::vector<char, tbb::scalable_allocator<char>> buffer;
};
