/*
 * Checks how an HTTP header block becomes one line of name^value fields, each followed by the SI
 * byte. Text splits a block at carriage returns and converts it; fixed blocks cover the field
 * rules and errors, while OneShotServer and curl supply headers from a real exchange. The server
 * answers on its own thread, so its stored request is read after curl has exited.
 */
#include "common/HttpHeaderText.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/tests/support/TestSupport.h"

using veltor::test::ReadFile;
using veltor::test::TempDir;

namespace {

const std::string SI = "\x0f";

// Splitting at '\r' leaves the line feed at the front of later tokens, which the conversion has to
// cope with.
std::string Text(const std::string& block) { return HttpHeaderToFTSText(StrTokenizer(block.c_str(), '\r')); }

// Answers one HTTP request on 127.0.0.1 with a fixed response and keeps the request's header block.
class OneShotServer {
 public:
  explicit OneShotServer(std::string response) : m_response(std::move(response)) {
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is left at 0, so the system picks a free one and getsockname reads it back.
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_listen, 1) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    m_port = ntohs(addr.sin_port);
    // Started last: the socket is already listening, so a client can connect even before the
    // thread reaches accept.
    m_thread = std::thread([this] { Serve(); });
  }
  ~OneShotServer() {
    // On Linux this wakes an accept that is still waiting, so the join ends even if no client
    // came. The socket is closed after the join because the thread uses it until then.
    shutdown(m_listen, SHUT_RDWR);
    m_thread.join();
    close(m_listen);
  }
  int port() const { return m_port; }
  // Valid once the client has its answer.
  const std::string& request() const { return m_request; }

 private:
  void Serve() {
    const int fd = accept(m_listen, nullptr, nullptr);
    if (fd < 0) return;
    char buf[4096];
    ssize_t n;
    // A request can arrive in pieces, so the end marker is searched for in the whole text gathered
    // so far.
    while (m_request.find("\r\n\r\n") == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0)
      m_request.append(buf, n);
    if (write(fd, m_response.data(), m_response.size()) < 0) m_request += "(write failed)";
    close(fd);
  }
  std::string m_response;
  std::string m_request;
  int m_listen = -1;
  int m_port = 0;
  std::thread m_thread;
};

}  // namespace

TEST(HttpHeaderText, CurlRequestAndResponseHeaders) {
  TempDir dir;
  const std::string response =
      "HTTP/1.1 200 OK\r\nDate: Tue, 04 Jun 2024 10:00:00 GMT\r\nServer: tiny/1.0\r\n"
      "Content-Type: text/html\r\nContent-Length: 2\r\nSet-Cookie: s=1\r\nCache-Control: no-cache\r\n"
      "ETag: \"abc\"\r\nX-Powered-By: y\r\nConnection: close\r\n\r\nok";
  OneShotServer server(response);
  // The / binds tighter than +, so the path of the header file is built before it is joined to the
  // command.
  const std::string command = "curl -s --max-time 60 -o /dev/null -D " + dir / "headers" +
                              " -A 'veltor-test/1' -H 'Cookie: k=v' -H 'Referer: http://x.test/' -H "
                              "'If-None-Match: \"abc\"' -H 'X-Trace-Id: 42' http://127.0.0.1:" +
                              std::to_string(server.port()) + "/a/b?q=1";
  ASSERT_EQ(system(command.c_str()), 0);

  const std::string req = server.request();
  const std::string block = req.substr(0, req.find("\r\n\r\n") + 4);
  // Cookie, Referer and If-None-Match were sent but are dropped. Names become lower case with '-'
  // turned into '_', and the blank after the colon stays in the value.
  EXPECT_EQ(Text(block), "URI^GET /a/b?q=1 HTTP/1.1" + SI + "host^ 127.0.0.1:" + std::to_string(server.port()) +
                             SI + "user_agent^ veltor-test/1" + SI + "accept^ */*" + SI + "x_trace_id^ 42" + SI);

  // curl writes the response header block it received, line ends included.
  EXPECT_EQ(Text(ReadFile(dir / "headers")), "CODE^HTTP/1.1 200 OK" + SI + "server^ tiny/1.0" + SI +
                                                 "content_type^ text/html" + SI + "x_powered_by^ y" + SI +
                                                 "connection^ close" + SI);
}

TEST(HttpHeaderText, FieldsAndDroppedHeaders) {
  struct Case {
    std::string block;
    std::string text;
  };
  // A header can be dropped by how its name begins: Dates and Cookie2 go like Date and Cookie,
  // while Da stays. The first colon splits, so "X-A-B:v:w" gives "x_a_b^v:w". The second block is
  // a single token of 48 characters, and its value is cut to 29.
  const std::vector<Case> cases = {
      {"GET /a HTTP/1.1\r\nHost: x.test\r\nCookie: k=v\r\n", "URI^GET /a HTTP/1.1" + SI + "host^ x.test" + SI},
      {"GET /0123456789012345678901234567890123 HTTP/1.1", "URI^GET /012345678901234567890123" + SI},
      {"POST /x\r\nAgent: z\r\nDates: d\r\nCookie2: c\r\nIf-Anything: i\r\nAge: 1\r\nContent-Length: 3\r\n"
       "Content-Type: a/b\r\nE-Tag: e\r\nP3P: p\r\nLast-Modified: l\r\nKeep-Alive: k\r\nExpires: e\r\n"
       "Location: l\r\nSet-Cookie: s\r\nReferer: r\r\nCache-Control: c\r\n\r\n",
       "URI^POST /x" + SI + "content_type^ a/b" + SI},
      {"HTTP/1.0 404\r\nX-A-B:v:w\r\nDa: y", "CODE^HTTP/1.0 404" + SI + "x_a_b^v:w" + SI + "da^ y" + SI},
      {"HTTPS/1 x\r\nhost: h", "URI^HTTPS/1 x" + SI + "host^ h" + SI},  // only "HTTP/" marks a response
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.block), c.text) << c.block;
}

TEST(HttpHeaderText, MalformedBlocksThrow) {
  struct Case {
    std::string block;
    std::string error;
  };
  // "GET /" has exactly the five characters that are still too short; the other block fails at its
  // line without a colon.
  const std::vector<Case> cases = {
      {"GET /", "Malformed httpheader hlen<=5"},
      {"GET /a HTTP/1.1\r\nHost: x\r\nBadHeader\r\n", "Malformed httpheader (h:v)"},
  };
  for (const Case& c : cases) {
    try {
      Text(c.block);
      // ADD_FAILURE does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << c.block;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}
