// HTTP and TLS content through the built engine in the run mode "offline": a capture of real clients and
// servers (curl against python3's http.server, openssl s_client against s_server with a chain of root,
// intermediate and server certificate and with a self-signed one, curl against an FTP server in passive
// mode) is imported with content work on, into a stand-in hub that keeps every frame and into the built
// flush daemon, whose resource and full-text stores are read back with sqlite3. What the hub gets is
// compared with tshark's fields of the same capture and with what openssl says of the certificates. Lua
// scripts beside the run watch it: a flow monitor logs the flows' attributes, a resource monitor relabels
// the URI log and a full-text monitor logs the header documents. With the packet store on, every stored FTP
// data connection shows port 20, whichever shard takes it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/FlowKeys.h"
#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/capture/tests/support/NetLab.h"
#include "engine/engines/tests/support/FlushdImport.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "engine/metering/tests/support/ConfigDb.h"
#include "hub/flushd/tests/support/HubTree.h"
#include "sdk/VeltorHash.h"

namespace {

using veltor::test::CommandOutput;
using C = FLUSHER::Message;

const std::string kUriLog = "{4EF9DEB9-4332-4867-A667-6A30C5900E9E}";
const std::string kCertLog = "{5AEE3F0B-9304-44BE-BBD0-0467052CF468}";
const std::string kHeaderDocs = "{28217924-E7A5-4523-993C-44B52758D5A8}";
const std::string kCertDocs = "{9FEB8ADE-ADBB-49AD-BC68-C6A02F389C71}";
// HTTP requests curl makes in record_content.sh: one, three on a kept-alive connection, the large header, two chunked.
constexpr uint64_t kRequestsMade = 7;

// The flow monitor logs each flow's key at its start (attribute ""), and every attribute but the records
// (binary) and the end mark ("^D"), the header blocks by their size.
const char* const kFlowMonitor = R"(VeltorPlugin = {
  id = { name = 'attributes', description = 'logs flow attributes', author = 'veltor', version_major = 1,
         version_minor = 0 },
  flowmonitor = { onflowattribute = function(e, flow, start, name, value)
    if name == '' then T.loginfo('flow ' .. flow:key()) end
    if name == 'TLS:RECORD' or name == '' or name == '^D' then return end
    local text = value:size() > 0 and value:tostring() or ''
    if name == 'HTTP-Header' then text = tostring(value:size()) end
    T.loginfo('attr ' .. flow:key() .. ' ' .. name .. '=' .. text)
  end } }
)";

std::vector<std::vector<std::string>> Rows(const std::string& text, char separator = '\t') {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> row;
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, separator);) row.push_back(f);
    if (!line.empty() && line.back() == separator) row.push_back("");
    rows.push_back(row);
  }
  return rows;
}

// Microseconds of an epoch text such as "1766850000.123456789".
int64_t Usec(const std::string& epoch) {
  const size_t dot = epoch.find('.');
  return std::stoll(epoch.substr(0, dot)) * 1000000 + std::stoll((epoch.substr(dot + 1) + "000000").substr(0, 6));
}

std::string KeyAddress(const std::string& dotted) {
  unsigned a, b, c, d;
  sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  char out[16];
  snprintf(out, sizeof out, "%02X.%02X.%02X.%02X", a, b, c, d);
  return out;
}

std::string KeyPort(const std::string& port) {
  char out[8];
  snprintf(out, sizeof out, "p-%04X", static_cast<unsigned>(std::stoul(port)));
  return out;
}

// A client port from which a connection to 127.0.0.4:21 goes to the second of the offline pipe's two shards.
uint16_t PortOnSecondShard() {
  for (uint16_t port = 40000;; ++port) {
    iphdr ip{};
    ip.protocol = IPPROTO_TCP;
    ip.saddr = htonl(0x7F000001);
    ip.daddr = htonl(0x7F000004);
    tcphdr tcp{};
    tcp.source = htons(port);
    tcp.dest = htons(21);
    char key[128];
    MakeSessionKeyFromIP4Header(&ip, &tcp, key);
    if (veltor::MurmurHash2(key, kSessionKeyIP4Size - 1, veltor::kKeyHashSeed) & 1) return port;
  }
}

// The items of one group's blocks, in order.
template <typename Item, typename Get>
std::vector<Item> Items(const std::vector<C>& messages, int begin, int item, int end, const std::string& guid,
                        Get get) {
  std::vector<Item> out;
  bool in = false;
  for (const C& m : messages) {
    if (m.command() == begin)
      in = (begin == C::BEGIN_RESOURCE_FLUSH ? m.begin_resource_flush().guid() : m.begin_fts_flush().guid()) == guid;
    else if (m.command() == end)
      in = false;
    else if (m.command() == item && in)
      out.push_back(get(m));
  }
  return out;
}

std::vector<FLUSHER::ResourceFlush> Resources(const std::vector<C>& messages, const std::string& guid) {
  return Items<FLUSHER::ResourceFlush>(messages, C::BEGIN_RESOURCE_FLUSH, C::RESOURCE_FLUSH, C::END_RESOURCE_FLUSH,
                                       guid, [](const C& m) { return m.resource_flush(); });
}

std::vector<FLUSHER::FTSFlush> Documents(const std::vector<C>& messages, const std::string& guid) {
  return Items<FLUSHER::FTSFlush>(messages, C::BEGIN_FTS_FLUSH, C::FTS_FLUSH, C::END_FTS_FLUSH, guid,
                                  [](const C& m) { return m.fts_flush(); });
}

std::string Fingerprint(const std::string& certFile) {
  std::string fp = CommandOutput("openssl x509 -noout -fingerprint -sha1 -in '" + certFile + "'");
  fp = fp.substr(fp.find('=') + 1);
  std::string out;
  for (char c : fp)
    if (isxdigit(static_cast<unsigned char>(c))) out.push_back(static_cast<char>(tolower(c)));
  return out;
}

// The PEM blocks `openssl s_client -showcerts` printed.
std::vector<std::string> PemBlocks(const std::string& text) {
  std::vector<std::string> out;
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----\n";
  for (size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1))
    out.push_back(text.substr(at, text.find(end, at) + end.size() - at));
  return out;
}

class OfflineContent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: records its capture in a network namespace of its own";
    if (CommandOutput("tshark -v 2>/dev/null").empty()) GTEST_SKIP() << "tshark is not available";
    if (CommandOutput("/usr/bin/python3 -c 'import pyftpdlib; print(1)' 2>/dev/null").empty())
      GTEST_SKIP() << "python3-pyftpdlib is not installed";
    veltor::test::PrepareMeteringTree(tree);
    if (HasFatalFailure()) return;
    tree.Set("Reassembly/TCPReassembly/Direction", "IN,OUT");
    // The content groups have no rows until an operator declares them.
    veltor::test::RunSqlite(tree.configDB,
                            "DELETE FROM VELTOR_RESOURCE_GROUPS; DELETE FROM VELTOR_FTS_GROUPS;\n"
                            "INSERT INTO VELTOR_RESOURCE_GROUPS (RESOURCEGUID, NAME, DESCRIPTION, ROWSTATUS) VALUES "
                            "('" + kUriLog + "','URI Log','',  'Active'), ('" + kCertLog + "','Certificate Log','','active');\n"
                            "INSERT INTO VELTOR_FTS_GROUPS (FTSGUID, Name, Description, RowStatus) VALUES ('" +
                                kHeaderDocs + "','HTTP Headers','','Active'), ('" + kCertDocs + "','Certificates','','Active');\n");
    // The recording is the reference: one that lost a frame on a loaded machine, or whose client ports tshark
    // dissects as another protocol, would fail the comparisons below without any fault of the engine.
    veltor::test::ReferenceTries tries;
    uint64_t requests = 0;
    std::string said;
    do {
      CommandOutput("unshare -n sh '" VELTOR_SOURCE_DIR "/engine/engines/tests/data/record_content.sh' '" + pcap +
                    "' " + std::to_string(PortOnSecondShard()));
      said = CommandOutput("cat '" + tree.Path("tcpdump.err") + "'");
      const bool whole = said.find("\n0 packets dropped by kernel") != std::string::npos &&
                         Tshark("tcp.analysis.lost_segment || tcp.analysis.ack_lost_segment", "-e frame.number")
                             .empty();
      requests = whole ? Rows(Tshark("http.request", "-e tcp.stream")).size() : 0;
    } while (tries.Again("tshark's reading of " + pcap + " (its HTTP requests, none lost)", requests,
                         kRequestsMade, said));
    ASSERT_EQ(requests, kRequestsMade) << "the reference stayed incomplete, not the engine";
    CommandOutput("mkdir -p '" + lua + "' && chmod 0755 '" + lua + "'");
    veltor::test::WriteFile(lua + "/flows.lua", kFlowMonitor);
    veltor::test::WriteFile(lua + "/uris.lua", "VeltorPlugin = { id = { name = 'uris' }, resource_monitor = {\n"
                                               "  resource_guid = '" + kUriLog + "',\n"
                                               "  onnewresource = function(e, x)\n"
                                               "    x:set_label(x:label() .. ' sport:' .. x:source_port()) end } }\n");
    veltor::test::WriteFile(lua + "/docs.lua", "VeltorPlugin = { id = { name = 'docs' }, fts_monitor = {\n"
                                               "  fts_guid = '" + kHeaderDocs + "',\n"
                                               "  onnewfts = function(e, d) T.loginfo('doc ' .. d:key()) end } }\n");
    CommandOutput("chmod 0644 '" + lua + "'/*.lua");
    setenv("VELTOR_LUA_PATHS", lua.c_str(), 1);
  }
  void TearDown() override { unsetenv("VELTOR_LUA_PATHS"); }

  // What the scripts logged after `tag` ("[flows.lua] attr "), one entry per line.
  std::vector<std::string> Logged(const std::string& tag) {
    std::vector<std::string> out;
    for (const std::string& line : veltor::test::LogMessages(tree.Log()))
      if (const size_t at = line.find(tag); at != std::string::npos) out.push_back(line.substr(at + tag.size()));
    return out;
  }

  veltor::test::RunResult Import(const std::string& flushEndpoint) {
    veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
      return veltor::test::AgentAnswer(r, {flushEndpoint});
    });
    return veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", pcap});
  }

  std::vector<C> ImportIntoStandIn() {
    veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
    hub.Start();
    const veltor::test::RunResult run = Import(hub.endpoint());
    EXPECT_EQ(run.status, 0) << run.output << tree.Log();
    std::vector<C> messages = veltor::test::UntilClosed(hub);
    EXPECT_TRUE(!messages.empty() && messages.back().command() == C::CLOSE_ENGINE) << tree.Log();
    return messages;
  }

  std::string Tshark(const std::string& filter, const std::string& fields) {
    // The servers' ports are named: a client port that tshark knows for another protocol would take the stream.
    return CommandOutput("tshark -r '" + pcap + "' -o http.desegment_body:FALSE -d tcp.port==8089-8090,http "
                         "-d tcp.port==8443-8444,tls -Y '" + filter + "' -T fields " +
                         fields + " 2>/dev/null");
  }

  // Per request as tshark sees it: URI, label without the time, time, and the endpoints in key form.
  struct Exchange {
    std::string uri, label;
    int64_t usec;
    std::string sourceIP, sourcePort, destIP, destPort, clientPort;
  };
  std::vector<Exchange> TsharkExchanges() {
    std::map<std::string, std::vector<std::vector<std::string>>> responses;  // by stream, in order
    for (auto& r : Rows(Tshark("http.response", "-e tcp.stream -e http.response.version -e http.response.code "
                                                "-e http.response.phrase -e http.content_type -e frame.time_epoch")))
      responses[r[0]].push_back(r);
    std::vector<Exchange> out;
    std::map<std::string, size_t> next;
    for (auto& q : Rows(Tshark("http.request", "-e tcp.stream -e http.request.method -e http.host "
                                               "-e http.request.uri -e http.request.version -e frame.time_epoch "
                                               "-e ip.src -e tcp.srcport -e ip.dst -e tcp.dstport"))) {
      const auto& r = responses[q[0]].at(next[q[0]]++);
      out.push_back({q[1] + " " + q[2] + " " + q[3] + " " + q[4], r[1] + " " + r[2] + " " + r[3] + " " + r[4],
                     Usec(r[5]) - Usec(q[5]), KeyAddress(q[6]), KeyPort(q[7]), KeyAddress(q[8]), KeyPort(q[9]),
                     q[7]});
    }
    return out;
  }

  veltor::test::ContextTree tree;
  std::string pcap = tree.Path("content.pcap");
  std::string lua = tree.Path("scripts");
};

TEST_F(OfflineContent, TheHubGetsEveryRequestAndCertificateChainAsTsharkAndOpensslSeeThem) {
  const std::vector<C> messages = ImportIntoStandIn();
  if (HasFailure()) return;

  // One URI-log resource per request: its request line with the host, the status line with the content
  // type and the time between the request and the response header.
  std::vector<std::string> got, expected;
  for (const FLUSHER::ResourceFlush& r : Resources(messages, kUriLog))
    got.push_back(r.source_ip() + " " + r.source_port() + " " + r.dest_ip() + " " + r.dest_port() + " | " +
                  r.resource_uri() + " | " + r.user_label());
  const std::vector<Exchange> exchanges = TsharkExchanges();
  ASSERT_EQ(exchanges.size(), 7u);
  // Two of the responses have no length: chunked, one of them gzip.
  EXPECT_EQ(Rows(Tshark("http.transfer_encoding == \"chunked\"", "-e http.content_encoding")),
            (std::vector<std::vector<std::string>>{{"gzip"}, {}}));
  for (const Exchange& e : exchanges)
    expected.push_back(e.sourceIP + " " + e.sourcePort + " " + e.destIP + " " + e.destPort + " | " + e.uri + " | " +
                       e.label + " usec:" + std::to_string(e.usec) + " sport:" + e.clientPort);
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);

  // The method and status-code counter groups count as tshark does.
  auto counted = [&](const std::string& guid) {
    std::map<std::string, long> counts;
    bool in = false;
    for (const C& m : messages) {
      if (m.command() == C::BEGIN_CG_FLUSH) in = m.begin_cg_flush().guid() == guid;
      if (m.command() == C::END_CG_FLUSH) in = false;
      if (in && m.command() == C::CG_FLUSH && m.cg_flush().key().rfind("SYS:", 0) != 0 && m.cg_flush().values_size() > 0)
        counts[m.cg_flush().key()] += m.cg_flush().values(0);
    }
    return counts;
  };
  auto tsharkCounts = [&](const std::string& filter, const std::string& field) {
    std::map<std::string, long> counts;
    for (const auto& row : Rows(Tshark(filter, "-e " + field))) ++counts[row.at(0)];
    return counts;
  };
  EXPECT_EQ(counted("{2A6957EB-4992-46CD-8E49-BE32318669D3}"), tsharkCounts("http.request", "http.request.method"));
  EXPECT_EQ(counted("{25E80A84-C175-4C01-977C-1411F5D10B56}"), tsharkCounts("http.response", "http.response.code"));

  // Every header block is a document: in full once (its id the hash of the raw block), then as a reference.
  const std::vector<FLUSHER::FTSFlush> docs = Documents(messages, kHeaderDocs);
  EXPECT_EQ(docs.size(), 14u);
  std::set<int64_t> sent;
  size_t requests = 0;
  for (const FLUSHER::FTSFlush& d : docs) {
    if (d.has_full_content()) {
      EXPECT_EQ(d.doc_id(), veltor::MurmurHash2(d.full_content().data(), d.full_content().size(), 0x31150604));
      EXPECT_TRUE(sent.insert(d.doc_id()).second) << "sent in full twice: " << d.full_content();
      requests += d.full_content().find("User-Agent: curl/") != std::string::npos ? 1 : 0;
      EXPECT_TRUE(d.full_content().rfind("GET ", 0) == 0 || d.full_content().rfind("HTTP/1.", 0) == 0)
          << d.full_content();
    } else {
      EXPECT_TRUE(sent.count(d.doc_id())) << "a reference to a content not sent";
    }
  }
  EXPECT_EQ(requests, 7u);
  // The full-text monitor saw each of them.
  std::multiset<std::string> docKeys, monitored;
  for (const FLUSHER::FTSFlush& d : docs) docKeys.insert(d.flow_key());
  for (const std::string& key : Logged("[docs.lua] doc ")) monitored.insert(key);
  EXPECT_EQ(monitored, docKeys);

  // Certificate log: one resource per handshake, naming every certificate by its SHA-1 and carrying the
  // PEM blocks as s_client printed them.
  const std::vector<std::string> chain = {Fingerprint(tree.Path("server.crt")), Fingerprint(tree.Path("inter.crt")),
                                          Fingerprint(tree.Path("root.crt"))};
  const std::string self = Fingerprint(tree.Path("self.crt"));
  // LogFullCertChain is on by default: every certificate the server sent.
  std::string serverPem, selfPem;
  for (const std::string& pem : PemBlocks(veltor::test::ReadFile(tree.Path("server.1.showcerts")))) serverPem += pem;
  for (const std::string& pem : PemBlocks(veltor::test::ReadFile(tree.Path("self.1.showcerts")))) selfPem += pem;
  ASSERT_FALSE(serverPem.empty());
  int chains = 0, selfs = 0;
  for (const FLUSHER::ResourceFlush& r : Resources(messages, kCertLog)) {
    if (r.resource_uri().find("SHA1:" + self) != std::string::npos) {
      ++selfs;
      EXPECT_EQ(r.user_label(), selfPem);
      continue;
    }
    ++chains;
    size_t at = 0;
    for (const std::string& fp : chain) {
      const size_t found = r.resource_uri().find("SHA1:" + fp);
      EXPECT_NE(found, std::string::npos) << fp << " in " << r.resource_uri();
      EXPECT_GE(found, at) << "in chain order";
      at = found;
    }
    EXPECT_EQ(r.user_label(), serverPem);
  }
  EXPECT_EQ(chains, 3);
  EXPECT_EQ(selfs, 1);

  // Certificate documents: the chain in full once, then as a reference; the self-signed one in full.
  const std::vector<FLUSHER::FTSFlush> certDocs = Documents(messages, kCertDocs);
  ASSERT_EQ(certDocs.size(), 4u);
  size_t full = 0;
  for (const FLUSHER::FTSFlush& d : certDocs) full += d.has_full_content() ? 1 : 0;
  EXPECT_EQ(full, 2u);
  for (const FLUSHER::FTSFlush& d : certDocs) {
    if (d.has_attributes()) {
      EXPECT_NE(d.attributes().find(" chaindepth"), std::string::npos) << d.attributes();
    }
  }
}

// The built flush daemon stores the resources in the layer's "<hour>.res" and the documents in its full-text
// store, where a MATCH finds them.
TEST_F(OfflineContent, TheFlushDaemonStoresResourcesAndIndexesDocuments) {
  veltor::test::HubTree hub;
  veltor::test::ImportIntoFlushd(hub, tree, [&](const std::string& endpoint) { return Import(endpoint); });
  if (HasFatalFailure()) return;

  auto files = [&](const std::string& guid, const char* suffix) {
    return Rows(CommandOutput("find '" + hub.trafficRoot + "' -path '*" + guid.substr(1, 36) + "*' -name '*" + suffix +
                              "' | sort"));
  };
  std::vector<std::string> uris;
  for (const auto& file : files(kUriLog, ".res"))
    for (const auto& row : Rows(CommandOutput("sqlite3 -separator '|' '" + file[0] +
                                              "' 'SELECT SourceIP, DestPort, ResourceURI FROM RESOURCES'"), '|'))
      uris.push_back(row.at(0) + " " + row.at(1) + " " + row.at(2));
  std::vector<std::string> expected;
  for (const Exchange& e : TsharkExchanges()) expected.push_back(e.sourceIP + " " + e.destPort + " " + e.uri);
  std::sort(uris.begin(), uris.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(uris, expected) << hub.Log();

  std::set<std::string> curlDocs, missing;
  for (const auto& file : files(kHeaderDocs, ".fts")) {
    for (const auto& row : Rows(CommandOutput("sqlite3 '" + file[0] +
                                              "' \"SELECT docid FROM VELTOR_FTSI WHERE VELTOR_FTSI MATCH 'curl'\"")))
      curlDocs.insert(row.at(0));
    for (const auto& row : Rows(CommandOutput("sqlite3 '" + file[0] +
                                              "' \"SELECT docid FROM VELTOR_FTSI WHERE VELTOR_FTSI MATCH "
                                              "'\\\"File not found\\\"'\"")))
      missing.insert(row.at(0));
  }
  EXPECT_EQ(curlDocs.size(), 7u) << "one per request";
  EXPECT_EQ(missing.size(), 1u) << "the 404";
}

// The flow monitor gets each flow's attributes in the stage's order: per request its header block, Host,
// User-Agent and the URI-log text; per response its block and Content-Type; per handshake the cipher suite
// and the organisations of the chain. The same chain on two flows of one shard is decoded once.
TEST_F(OfflineContent, FlowMonitorsGetTheAttributesAsTsharkAndOpensslSeeThem) {
  const std::vector<C> messages = ImportIntoStandIn();
  if (HasFailure()) return;

  // Per flow, the HTTP and the TLS attributes in order, as the flow monitor logged them.
  std::map<std::string, std::vector<std::string>> loggedHttp, loggedTls;
  for (const std::string& entry : Logged("[flows.lua] attr ")) {
    const size_t space = entry.find(' ');
    const std::string key = entry.substr(0, space), attribute = entry.substr(space + 1);
    (attribute.rfind("TLS:", 0) == 0 ? loggedTls : loggedHttp)[key].push_back(attribute);
  }
  auto sequences = [](const std::map<std::string, std::vector<std::string>>& byFlow) {
    std::multiset<std::vector<std::string>> out;
    for (const auto& [flow, attributes] : byFlow) out.insert(attributes);
    return out;
  };

  // What tshark sees, per TCP stream in frame order. A header block's attribute is its size, which tshark
  // does not give: any size but 0.
  std::map<std::string, std::vector<std::string>> http;
  for (auto& r : Rows(Tshark("http.request || http.response",
                             "-e tcp.stream -e http.request.method -e http.host -e http.user_agent "
                             "-e http.request.uri -e http.request.version -e http.content_type"))) {
    r.resize(7);
    std::vector<std::string>& flow = http[r[0]];
    flow.push_back("HTTP-Header");
    if (!r[1].empty()) {
      flow.push_back("Host=" + r[2]);
      flow.push_back("User-Agent=" + r[3]);
      flow.push_back("URI=" + r[1] + " " + r[2] + " " + r[4] + " " + r[5]);
    } else if (!r[6].empty()) {
      flow.push_back("Content-Type=" + r[6]);
    }
  }
  for (auto& [key, attributes] : loggedHttp)
    for (std::string& a : attributes)
      if (a.rfind("HTTP-Header=", 0) == 0) {
        EXPECT_NE(a, "HTTP-Header=0");
        a = "HTTP-Header";
      }
  EXPECT_EQ(sequences(loggedHttp), sequences(http));

  auto organisation = [&](const std::string& name) {
    const std::string subject = CommandOutput("openssl x509 -noout -subject -in '" + tree.Path(name + ".crt") + "'");
    const size_t at = subject.find("O = ") + 4;
    return subject.substr(at, subject.find(',', at) - at);
  };
  std::map<std::string, std::vector<std::string>> tls;
  for (const auto& r : Rows(Tshark("tls.handshake.type == 2", "-e tcp.stream -e tcp.srcport -e tls.handshake.ciphersuite"))) {
    std::string cipher = r.at(2).substr(r.at(2).rfind('x') + 1);
    for (char& c : cipher) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    std::vector<std::string>& flow = tls[r[0]];
    flow.push_back("TLS:CIPHER=" + std::string(4 - std::min<size_t>(4, cipher.size()), '0') + cipher);
    if (r[1] == "8444") {
      flow.insert(flow.end(), {"TLS:O=" + organisation("self"), "TLS:CA:ROOT=Self Signed"});
    } else {
      flow.insert(flow.end(), {"TLS:O=" + organisation("server"), "TLS:CA:INTER=" + organisation("inter"),
                               "TLS:CA:ROOT=" + organisation("root")});
    }
  }
  ASSERT_EQ(tls.size(), 4u);
  EXPECT_EQ(sequences(loggedTls), sequences(tls));

  // Ten certificates were met (three chains of three, one self-signed). Each shard decodes a chain once;
  // of three chain flows on two shards at least two share one, so at least one chain is a cache hit.
  const auto counters = veltor::test::StatsPageCounters(tree.runStateDir, "TCPReass");
  const uint64_t hits = counters.count("x509-hits") ? counters.at("x509-hits") : 0;
  const uint64_t misses = counters.count("x509-misses") ? counters.at("x509-misses") : 0;
  EXPECT_EQ(hits + misses, 10u);
  EXPECT_TRUE(hits == 3 || hits == 6) << "hits " << hits << " misses " << misses;
}

// With the packet store on, a data connection to the endpoint of a "227" reply is stored with port 20 on its
// client's end and gets no content work, on either shard of the pipe, also when the reply came in two
// segments; after the last FIN the flow is gone, and the closing ACK keeps its ports.
TEST_F(OfflineContent, FtpDataConnectionsAreStoredWithPort20) {
  const std::string pass = "ftp data pass phrase";
  veltor::test::EnablePacketStore(tree, pass);
  tree.Set("Ring/DefaultMode", "full");
  tree.Set("Ring/FileSizeMB", "8");
  const std::vector<C> messages = ImportIntoStandIn();
  if (HasFailure()) return;

  std::string rings;
  for (const auto& row : Rows(CommandOutput("sqlite3 '" + tree.ringDir + "/METASLICE.SQDB' "
                                            "\"SELECT STATUS || '/' || NAME FROM SLICES ORDER BY id;\"")))
    rings += " '" + tree.ringDir + "/" + row.at(0) + "'";
  ASSERT_FALSE(rings.empty()) << tree.Log();
  const std::string stored = tree.Path("stored.pcap");
  CommandOutput("/usr/bin/python3 '" VELTOR_SOURCE_DIR "/engine/packetstore/tests/data/ring2pcap.py' '" + pass +
                "' '" + stored + "'" + rings);

  auto passive = Rows(Tshark("ftp.passive.port", "-e ftp.passive.ip -e ftp.passive.port"));
  ASSERT_EQ(passive.size(), 20u);
  // The server that splits its replies: tshark reads none of them, the data connections' SYNs show where
  // they went; its control connection is on the second shard, so the first shard's data connections of a
  // slab come before their replies are read by their owner.
  ASSERT_EQ(Rows(Tshark("ip.src == 127.0.0.4 && tcp.srcport == 21 && tcp.payload[0:4] == 32:32:37:20 && tcp.len == 20",
                        "-e tcp.len")).size(), 20u);
  const auto split = Rows(Tshark("ip.dst == 127.0.0.4 && tcp.dstport != 21 && tcp.flags.syn == 1 && tcp.flags.ack == 0",
                                 "-e ip.dst -e tcp.dstport"));
  ASSERT_EQ(split.size(), 20u);
  passive.insert(passive.end(), split.begin(), split.end());
  for (const auto& reply : passive) {
    const std::string ip = reply.at(0), port = reply.at(1), endpoint = KeyAddress(ip) + ":" + KeyPort(port);
    SCOPED_TRACE(endpoint);
    auto frames = [&](const std::string& file) {
      return Rows(CommandOutput("tshark -r '" + file + "' -Y 'ip.addr == " + ip + " && tcp.port == " + port +
                                "' -T fields -e tcp.srcport -e tcp.dstport -e tcp.flags.fin 2>/dev/null"));
    };
    const auto before = frames(pcap), after = frames(stored);
    ASSERT_GE(before.size(), 4u) << "a handshake, the file and the close";
    ASSERT_EQ(after.size(), before.size());
    int fins = 0;
    for (size_t i = 0; i < after.size(); ++i) {
      if (fins == 2) break;
      fins += before[i].at(2) == "1" ? 1 : 0;
      const bool toServer = before[i].at(1) == port;
      EXPECT_NE(before[i].at(toServer ? 0 : 1), "20");
      EXPECT_EQ(after[i], toServer ? (std::vector<std::string>{"20", port, before[i].at(2)})
                                   : (std::vector<std::string>{port, "20", before[i].at(2)}))
          << "frame " << i << " of " << after.size();
    }

    // No content work: no resource, document or attribute names the data connection.
    for (const C& m : messages) {
      if (m.command() == C::FTS_FLUSH) {
        EXPECT_EQ(m.fts_flush().flow_key().find(endpoint), std::string::npos);
      }
      if (m.command() == C::RESOURCE_FLUSH) {
        EXPECT_NE(m.resource_flush().dest_port(), KeyPort(port));
      }
    }
    for (const std::string& entry : Logged("[flows.lua] attr "))
      EXPECT_EQ(entry.find(endpoint), std::string::npos) << entry;
  }
}

}  // namespace
