#include "engine/reassembly/PicoHTTPHeader.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"

using veltor::test::LogCapture;
using veltor::test::TempDir;

namespace {

CPicoHTTPHeader Parse(const std::string& text) { return CPicoHTTPHeader(text.data(), text.size()); }

TEST(PicoHTTPHeader, LookupsCompareWholeNamesInAnyCaseAndSkipValuesTooLong) {
  const std::string longHost(64, 'h');
  const CPicoHTTPHeader h = Parse("GET /a/b.png HTTP/1.1\r\nhost: " + longHost + "\r\nContent-Length: 12\r\n"
                                  "Content: seven\r\nHOST: short.example\r\n\r\n");
  struct Case {
    const char* name;
    size_t size;
    std::string want;  // "-": not found
  } cases[] = {
      {"Host", 64, "short.example"},  // the first line's value does not fit, the second one's does
      {"Host", 65, longHost},         // now the first fits
      {"content-length", 256, "12"},
      {"Content", 256, "seven"},      // equal length only: not "Content-Length"
      {"Content-Len", 256, "-"},
      {"Content-Lengths", 256, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.size));
    std::vector<char> buffer(c.size);
    const char* got = h.GetValue(c.name, buffer.data(), buffer.size());
    EXPECT_EQ(got ? std::string(got) : "-", c.want);
  }
  EXPECT_EQ(h.GetContentLength(), 12);
  EXPECT_TRUE(h.IsRequest());
}

TEST(PicoHTTPHeader, RequestAndResponseFields) {
  const CPicoHTTPHeader post = Parse("POST /upload/this/file HTTP/1.0\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(post.IsMethod("post"));
  EXPECT_FALSE(post.IsMethod("GET"));
  char buffer[8];
  EXPECT_STREQ(post.GetPath(buffer, sizeof buffer), "/upload");
  EXPECT_STREQ(post.GetPathTail(buffer, sizeof buffer), "is/file");
  EXPECT_STREQ(post.GetMethod(buffer, 3), "PO");

  const CPicoHTTPHeader resp = Parse("HTTP/1.1 206 Partial\r\nTransfer-Encoding: CHUNKED\r\n"
                                     "Content-Encoding: gzip, br\r\nX-Ok: 1\r\n\r\n");
  EXPECT_TRUE(resp.IsResponse());
  EXPECT_TRUE(resp.IsMethod(""));  // a response compares as an empty method
  EXPECT_FALSE(resp.IsMethod("post"));
  EXPECT_EQ(resp.GetStatus(), 206);
  EXPECT_TRUE(resp.IsChunked());
  EXPECT_TRUE(resp.IsGzip());
  EXPECT_EQ(resp.GetContentLength(), 0);
  EXPECT_FALSE(resp.HasContentLength());
  std::vector<std::string> lines;
  resp.ForEachHeader([&](const char* n, const char* v) { lines.push_back(std::string(n) + "=" + v); });
  EXPECT_EQ(lines, (std::vector<std::string>{"Transfer-Encoding=CHUNKED", "Content-Encoding=gzip, br", "X-Ok=1"}));
}

TEST(PicoHTTPHeader, MatchValueAndItsBadPatterns) {
  TempDir dir;
  LogCapture log(dir / "log");
  const CPicoHTTPHeader h = Parse("GET / HTTP/1.1\r\nUser-Agent: curl/7.88.1\r\n\r\n");
  EXPECT_TRUE(h.MatchValue("user-agent", "curl/[0-9.]+"));
  EXPECT_FALSE(h.MatchValue("User-Agent", "^wget"));
  EXPECT_FALSE(h.MatchValue("Accept", "."));
  EXPECT_FALSE(h.MatchValue("User-Agent", "(unclosed"));
  EXPECT_TRUE(log.Has("LUA PicoHTTPHeader match_value: Invalid regex (unclosed"));
}

TEST(PicoHTTPHeader, RefusesWhatIsNoHeader) {
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 33; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  // A lower-case protocol name is read as a request line; a method of 40 characters is none the parser knows.
  for (const std::string& text : {std::string("http/1.1 200 OK\r\nHost: a\r\n\r\n"), std::string("garbage\r\n\r\n"),
                                  many + "\r\n", std::string("GET / HTTP/1.1\r\nHost: a\r\n"),
                                  std::string(40, 'M') + " /x HTTP/1.1\r\nHost: a\r\n\r\n"}) {
    SCOPED_TRACE(text.substr(0, 20));
    try {
      Parse(text);
      ADD_FAILURE() << "parsed";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "unable to parse HTTP header");
    }
  }
}

}  // namespace
