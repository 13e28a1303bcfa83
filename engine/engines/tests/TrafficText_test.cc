// Texts taken from traffic through the built engine in the run mode "offline": curl sends a Host value and a
// request target of bytes that are no UTF-8, a server answers with a Latin-1 content type, a plain exchange
// rides beside them. The hub's schema declares these fields UTF-8 strings: a reader that checks them (the
// pure-Python protobuf runtime over the generated schema) must take every message the hub gets, and the
// texts must still tell the bytes apart.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "engine/metering/tests/support/ConfigDb.h"
#include "idl/tests/support/PythonSchemas.h"

namespace {

using veltor::test::CommandOutput;
using C = FLUSHER::Message;

const std::string kUriLog = "{4EF9DEB9-4332-4867-A667-6A30C5900E9E}";
const std::string kHeaderDocs = "{28217924-E7A5-4523-993C-44B52758D5A8}";

class TrafficText : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: records its capture in a network namespace of its own";
    for (const char* tool : {"curl", "tcpdump"})
      if (CommandOutput(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " is not available";
    veltor::test::PrepareMeteringTree(tree);
    if (HasFatalFailure()) return;
    tree.Set("Reassembly/TCPReassembly/Direction", "IN,OUT");
    veltor::test::RunSqlite(tree.configDB,
                            "DELETE FROM VELTOR_RESOURCE_GROUPS; DELETE FROM VELTOR_FTS_GROUPS;\n"
                            "INSERT INTO VELTOR_RESOURCE_GROUPS (RESOURCEGUID, NAME, DESCRIPTION, ROWSTATUS) VALUES "
                            "('" + kUriLog + "','URI Log','','Active');\n"
                            "INSERT INTO VELTOR_FTS_GROUPS (FTSGUID, Name, Description, RowStatus) VALUES ('" +
                                kHeaderDocs + "','HTTP Headers','','Active');\n");
    CommandOutput("unshare -n sh '" VELTOR_SOURCE_DIR "/engine/engines/tests/data/record_traffic_text.sh' '" + pcap +
                  "'");
  }

  veltor::test::ContextTree tree;
  std::string pcap = tree.Path("text.pcap");
};

TEST_F(TrafficText, EveryTextReachesTheHubAsUtf8AndTheBytesStayApart) {
  veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
  hub.Start();
  const veltor::test::RunResult run = veltor::test::ImportOffline(tree, pcap, hub);
  ASSERT_EQ(run.status, 0) << run.output << tree.Log();
  const std::vector<C> messages = veltor::test::UntilClosed(hub);
  ASSERT_TRUE(!messages.empty() && messages.back().command() == C::CLOSE_ENGINE) << tree.Log();

  // The reader that checks: every message taken.
  std::string frames;
  for (const std::string& f : hub.Frames()) {
    const uint32_t n = static_cast<uint32_t>(f.size());
    frames += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
    frames += f;
  }
  veltor::test::WriteFile(tree.Path("frames.bin"), frames);
  const std::string judged = CommandOutput("/usr/bin/python3 '" VELTOR_SOURCE_DIR
                                           "/engine/engines/tests/data/check_utf8.py' '" +
                                           veltor::test::PythonSchemaDir() + "' '" + tree.Path("frames.bin") + "' 2>&1");
  EXPECT_NE(judged.find(" refused 0\n"), std::string::npos) << judged;
  EXPECT_EQ(judged.find("messages 0 "), std::string::npos) << judged;

  // The texts: invalid bytes as their escapes, the text of an escape kept apart from the byte, valid text as
  // it came.
  std::vector<std::string> uris, documents;
  std::string group;
  std::map<std::string, int> keys;  // counter keys of the web groups
  for (const C& m : messages) {
    if (m.command() == C::BEGIN_RESOURCE_FLUSH) group = m.begin_resource_flush().guid();
    if (m.command() == C::BEGIN_FTS_FLUSH) group = m.begin_fts_flush().guid();
    if (m.command() == C::BEGIN_CG_FLUSH) group = m.begin_cg_flush().guid();
    if (m.command() == C::RESOURCE_FLUSH && group == kUriLog)
      uris.push_back(m.resource_flush().resource_uri() + " | " + m.resource_flush().user_label());
    if (m.command() == C::FTS_FLUSH && group == kHeaderDocs) documents.push_back(m.fts_flush().full_content());
    if (m.command() == C::CG_FLUSH) ++keys[m.cg_flush().key()];
  }
  std::string all;
  for (const std::string& u : uris) all += u + "\n";
  EXPECT_NE(all.find("GET h\\xFF\\xFE.example /p\\xFF\\x5CxFF\\q HTTP/1.1"), std::string::npos) << all;
  EXPECT_NE(all.find("GET www.example.com /plain HTTP/1.1"), std::string::npos) << all;
  EXPECT_NE(all.find("text/h\\xE9ml"), std::string::npos) << all;
  bool hostileDocument = false;
  for (const std::string& d : documents)
    hostileDocument |= d.find("Host: h\\xFF\\xFE.example\r\n") != std::string::npos;
  EXPECT_TRUE(hostileDocument) << documents.size() << " documents";
  int hostileKeys = 0, plainKeys = 0;
  for (const auto& [key, n] : keys) {
    hostileKeys += key.find("h\\xFF\\xFE.example") != std::string::npos || key == "text/h\\xE9ml";
    plainKeys += key.find("example.com") != std::string::npos || key == "text/plain";
  }
  EXPECT_GE(hostileKeys, 2) << tree.Log();
  EXPECT_GE(plainKeys, 2);
}

}  // namespace
