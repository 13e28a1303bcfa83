/*
 * Runs HttpParseRequest and HttpParseResponse over tables of byte strings and compares the
 * outcome. Request and Response make the call and copy what was found into a Parsed, since the
 * parser hands back pointers and lengths. A positive result is the length of the header block, -1
 * means the bytes are refused, and -2 means the block is incomplete.
 */
#include "common/HttpParse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Parsed {
  int result = 0;
  std::string first, second;  // method and URI, or status and reason
  int minor = -1;
  std::vector<std::string> lines;  // "name=value", "(cont)=value" for a continuation line
};

Parsed Lines(Parsed p, const HttpHeaderLine* lines, size_t count) {
  // A null name marks a continuation line and is tested first, because no string can be built from
  // it. The parts are not terminated, so their lengths are needed.
  for (size_t i = 0; i < count; ++i)
    p.lines.push_back((lines[i].name ? std::string(lines[i].name, lines[i].nameLength) : "(cont)") + "=" +
                      std::string(lines[i].value, lines[i].valueLength));
  return p;
}

Parsed Request(const std::string& bytes, size_t room = kHttpHeaderLines) {
  // With 40 slots there is space beyond the default room, so the refusal of a 33rd line comes from
  // count and not from the size of this array.
  HttpHeaderLine lines[40];
  // Goes in as the number of slots the parser may fill and comes back as the number of lines
  // found.
  size_t count = room;
  const char *method = nullptr, *uri = nullptr;
  size_t methodLength = 0, uriLength = 0;
  Parsed p;
  p.result = HttpParseRequest(bytes.data(), bytes.size(), &method, &methodLength, &uri, &uriLength, &p.minor, lines,
                              &count, 0);
  // The pointers are used only after a success; otherwise they may still be null.
  if (p.result > 0) {
    EXPECT_EQ(method, bytes.data()) << "points into the bytes";
    p.first.assign(method, methodLength);
    p.second.assign(uri, uriLength);
  }
  return p.result > 0 ? Lines(p, lines, count) : p;
}

Parsed Response(const std::string& bytes, size_t room = kHttpHeaderLines) {
  HttpHeaderLine lines[40];
  size_t count = room;
  const char* reason = nullptr;
  size_t reasonLength = 0;
  int status = 0;
  Parsed p;
  p.result = HttpParseResponse(bytes.data(), bytes.size(), &p.minor, &status, &reason, &reasonLength, lines, &count, 0);
  if (p.result > 0) {
    // The status becomes text so that it fits the field a request uses for its method.
    p.first = std::to_string(status);
    p.second.assign(reason, reasonLength);
  }
  return p.result > 0 ? Lines(p, lines, count) : p;
}

// ManyLines(2) gives "X-0: v" and "X-1: v" with their line ends; the blank line that closes the
// block is left to the caller.
std::string ManyLines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
  return s;
}

std::vector<std::string> ManyLinesParsed(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("X-" + std::to_string(i) + "=v");
  return out;
}

TEST(HttpParse, Requests) {
  const std::string curl = "GET /index.html?a=b HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nUser-Agent: curl/7.88.1\r\n"
                           "Accept: */*\r\n\r\n";
  // The three bytes of "a=b" come after the blank line, so the expected result is the full length
  // less 3.
  const std::string post = "POST /form HTTP/1.0\r\nContent-Length: 3\r\n\r\na=b";
  const std::string full = "GET / HTTP/1.1\r\n" + ManyLines(32) + "\r\n";
  // The fixed lengths can be counted by hand: "OPTIONS * HTTP/1.1" has 18 bytes, and two line ends
  // make 22. The binary row gives its length of 14 because the zero byte inside would otherwise
  // end the string early.
  struct Case {
    const char* what;
    std::string bytes;
    int result;
    const char* method;
    const char* uri;
    int minor;
    std::vector<std::string> lines;
  } cases[] = {
      {"curl", curl, static_cast<int>(curl.size()), "GET", "/index.html?a=b", 1,
       {"Host=127.0.0.1:8000", "User-Agent=curl/7.88.1", "Accept=*/*"}},
      {"a body is not the header's", post, static_cast<int>(post.size()) - 3, "POST", "/form", 0,
       {"Content-Length=3"}},
      {"no headers", "OPTIONS * HTTP/1.1\r\n\r\n", 22, "OPTIONS", "*", 1, {}},
      {"blanks around values, an empty value", "GET / HTTP/1.1\r\nA:  x y \t\r\nB:\r\nC: z\r\n\r\n", 39, "GET", "/", 1,
       {"A=x y", "B=", "C=z"}},
      {"a continuation line", "GET / HTTP/1.1\r\nA: one\r\n two\r\nB: b\r\n\r\n", 38, "GET", "/", 1,
       {"A=one", "(cont)=two", "B=b"}},
      {"32 lines fill the room", full, static_cast<int>(full.size()), "GET", "/", 1, ManyLinesParsed(32)},
      {"33 lines do not fit", "GET / HTTP/1.1\r\n" + ManyLines(33) + "\r\n", -1, nullptr, nullptr, -1, {}},
      {"incomplete block", "GET / HTTP/1.1\r\nHost: a\r\n", -2, nullptr, nullptr, -1, {}},
      {"incomplete start line", "GET /inde", -2, nullptr, nullptr, -1, {}},
      {"no method", "BREW / HTTP/1.1\r\n\r\n", -1, nullptr, nullptr, -1, {}},
      {"not HTTP/1.x", "GET / HTTP/2.0\r\n\r\n", -1, nullptr, nullptr, -1, {}},
      {"binary", std::string("\x16\x03\x01\x00\x05hello\r\n\r\n", 14), -1, nullptr, nullptr, -1, {}},
  };
  for (const Case& c : cases) {
    const Parsed p = Request(c.bytes);
    EXPECT_EQ(p.result, c.result) << c.what;
    // Rows that fail hold null for method and URI, and a std::string must not be compared with
    // null, so they stop here.
    if (c.result < 0) continue;
    EXPECT_EQ(p.first, c.method) << c.what;
    EXPECT_EQ(p.second, c.uri) << c.what;
    EXPECT_EQ(p.minor, c.minor) << c.what;
    EXPECT_EQ(p.lines, c.lines) << c.what;
  }
  // Three header lines against a room of 2.
  EXPECT_EQ(Request(curl, 2).result, -1) << "more lines than the caller's room";
}

TEST(HttpParse, Responses) {
  const std::string python = "HTTP/1.0 404 File not found\r\nServer: SimpleHTTP/0.6 Python/3.11.2\r\n"
                             "Content-Type: text/html;charset=utf-8\r\nContent-Length: 335\r\n\r\n<html>";
  // The results again leave out the body: six bytes of "<html>" in the 404, and in the chunked row
  // what follows byte 47. A status with an empty reason is accepted, a reason without a status is
  // not.
  struct Case {
    const char* what;
    std::string bytes;
    int result;
    const char* status;
    const char* reason;
    int minor;
    std::vector<std::string> lines;
  } cases[] = {
      {"http.server's 404", python, static_cast<int>(python.size()) - 6, "404", "File not found", 0,
       {"Server=SimpleHTTP/0.6 Python/3.11.2", "Content-Type=text/html;charset=utf-8", "Content-Length=335"}},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 47, "200", "OK", 1,
       {"Transfer-Encoding=chunked"}},
      {"no reason", "HTTP/1.1 204 \r\n\r\n", 17, "204", "", 1, {}},
      {"incomplete", "HTTP/1.1 200 OK\r\nServer: x\r\n", -2, nullptr, nullptr, -1, {}},
      {"no status", "HTTP/1.1 OK\r\n\r\n", -1, nullptr, nullptr, -1, {}},
      {"a request", "GET / HTTP/1.1\r\n\r\n", -1, nullptr, nullptr, -1, {}},
  };
  for (const Case& c : cases) {
    const Parsed p = Response(c.bytes);
    EXPECT_EQ(p.result, c.result) << c.what;
    // As with requests, the null status and reason of a failing row must not reach the
    // comparisons.
    if (c.result < 0) continue;
    EXPECT_EQ(p.first, c.status) << c.what;
    EXPECT_EQ(p.second, c.reason) << c.what;
    EXPECT_EQ(p.minor, c.minor) << c.what;
    EXPECT_EQ(p.lines, c.lines) << c.what;
  }
}

}  // namespace
