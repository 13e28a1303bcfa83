// The domain client against a stand-in node agent: which nodes get asked, what they are asked, and what a
// silent or failing node makes of the answer.

#include "engine/hublink/DomainClient.h"

#include <gtest/gtest.h>

#include <set>

#include "common/tests/support/TestSupport.h"
#include "engine/hublink/tests/support/StandIns.h"

using veltor::test::CStandInAgent;
using veltor::test::LogCapture;
using veltor::test::TempDir;
namespace domain = veltor::idl::domain;

namespace {

// How the stand-in agent's nodes behave: silent ones never answer, the others answer hellos, and context
// queries as `contexts` says ("running", "stopped", "error", "empty").
struct Nodes {
  std::set<std::string> silent;
  // A node missing here counts as running, so a case lists only the nodes that deviate.
  std::map<std::string, std::string> contexts;

  // Silence is tested before the command, so a silent node ignores hellos and context queries
  // alike. A returned nullopt stands for no answer, which the client can notice only by its
  // timeout.
  std::optional<VRP::Message> operator()(const VRP::Message& request) const {
    const std::string& node = request.destination_node();
    if (silent.count(node) != 0) return std::nullopt;
    VRP::Message reply;
    if (request.command() == VRP::Message::HELLO_REQUEST) {
      reply.set_command(VRP::Message::HELLO_RESPONSE);
      reply.mutable_hello_response()->set_node_id(node);
      return reply;
    }
    const auto it = contexts.find(node);
    const std::string state = it == contexts.end() ? "running" : it->second;
    if (state == "error") {
      reply.set_command(VRP::Message::ERROR_RESPONSE);
      auto* e = reply.mutable_error_response();
      e->set_original_command(request.command());
      e->set_error_code(-1);
      e->set_error_message("no such context");
      return reply;
    }
    reply.set_command(VRP::Message::CONTEXT_INFO_RESPONSE);
    // The state "empty" sends a valid response without items, unlike "stopped", whose item has
    // running set to false.
    if (state != "empty") {
      auto* item = reply.mutable_context_info_response()->add_items();
      item->set_context_name(request.context_info_request().context_name());
      item->set_initialized(true);
      item->set_running(state == "running");
    }
    return reply;
  }
};

// Keeps order and repeats, so a comparison also catches a node asked twice or out of turn.
std::vector<std::string> Destinations(const std::vector<VRP::Message>& requests) {
  std::vector<std::string> out;
  for (const VRP::Message& r : requests) out.push_back(r.destination_node());
  return out;
}

class DomainClient : public ::testing::Test {
 protected:
  // A domain file whose //Domain/LocalReq is `endpoint`.
  std::string DomainFile(const std::string& endpoint) {
    return veltor::test::WriteContextFiles(m_dir.path(), "", {}, {{"Domain/LocalReq", endpoint}}).domain;
  }
  std::string Ipc(const std::string& name) const { return "ipc://" + m_dir.path() + "/" + name; }

  TempDir m_dir;
  // Declared after m_dir because its file lies in that directory: it is built after the directory
  // and destroyed before it.
  LogCapture m_log{m_dir / "log"};
};

}  // namespace

// "context_a_b" giving "a_b" shows that the name keeps later underscores. The last two paths yield
// an empty name, one for want of the underscore after "context", the other for a different file
// name.
TEST(DomainClientNames, ContextNameComesFromTheContextDirectory) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/veltor-probe/dom/probe7/context_lab-2/veltorProbeConfig.xml", "lab-2"},
      {"/opt/veltor-probe/dom/probe7/context_a_b/veltorProbeConfig.xml", "a_b"},
      {"/opt/veltor-probe/dom/probe7/context0/veltorProbeConfig.xml", ""},
      {"/opt/veltor-probe/dom/probe7/context_lab/other.xml", ""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(domain::GetContextName(path), name) << path;
}

// A silent node ends the round: with b silent, a and b are asked and c is not. The overlay node is
// skipped, so a list holding only that node sends no request and still counts as answered.
TEST_F(DomainClient, PingAsksEveryNodeButOverlayAndStopsAtTheFirstSilentOne) {
  struct Case {
    std::vector<std::string> nodes;
    std::set<std::string> silent;
    bool answered;
    std::vector<std::string> asked;
  } cases[] = {
      {{"config0", "overlay", "hub0"}, {}, true, {"config0", "hub0"}},
      {{"overlay"}, {}, true, {}},
      {{"a", "b", "c"}, {"b"}, false, {"a", "b"}},
  };
  // A new number per case gives each agent an ipc path of its own.
  int serial = 0;
  for (const Case& c : cases) {
    CStandInAgent agent(Ipc("agent" + std::to_string(++serial)), Nodes{c.silent, {}});
    EXPECT_EQ(domain::PingDomainNodes(DomainFile(agent.endpoint()), c.nodes), c.answered);
    const std::vector<VRP::Message> requests = agent.Requests();
    EXPECT_EQ(Destinations(requests), c.asked);
    for (const VRP::Message& r : requests) {
      EXPECT_EQ(r.command(), VRP::Message::HELLO_REQUEST);
      EXPECT_EQ(r.hello_request().station_id(), "veltor");
    }
  }
  // Left by the third case, the only one with a silent node.
  EXPECT_TRUE(m_log.Has("PingDomainNodes Failed to exchange HelloRequest with node = b err=Timeout try restarting "
                        "domain on that node ( eg. veltorctl_probe restart  domain ) "));
}

// The failures surface at different points. A ZeroMQ connect to an ipc path without a listener
// succeeds, so only the missing answer shows it; an unknown transport is refused by zmq_connect
// itself; a missing //Domain/LocalReq throws instead of returning false.
TEST_F(DomainClient, PingWithoutAnAgentIsFalseAndWithoutAnEndpointThrows) {
  // Nobody listens: the ping times out and the close is bounded by the linger, so the call returns.
  EXPECT_FALSE(domain::PingDomainNodes(DomainFile(Ipc("nobody")), {"hub0"}));
  EXPECT_FALSE(domain::PingDomainNodes(DomainFile("bogus://agent"), {"hub0"}));
  EXPECT_TRUE(m_log.Has("PingDomainNodes zmq_connect to bogus://agent failed  err="));
  const std::string noKey = veltor::test::WriteContextFiles(m_dir.path(), "", {}, {{"Domain/Other", "x"}}).domain;
  EXPECT_THROW(domain::PingDomainNodes(noKey, {"hub0"}), std::invalid_argument);
}

// The first node that is not running decides: with hub0 stopped, hub1 is not asked, while with
// hub1 stopped both are. An empty node list counts as running.
TEST_F(DomainClient, ContextIsRunningOnlyWhereEveryNodeSaysSo) {
  struct Case {
    const char* what;
    std::string context;
    std::vector<std::string> nodes;
    std::map<std::string, std::string> states;
    bool running;
    std::vector<std::string> asked;
    const char* thrown;  // what IsContextRunning_Throw raises, or null
  } cases[] = {
      {"running on both", "lab", {"hub0", "hub1"}, {}, true, {"hub0", "hub1"}, nullptr},
      {"stopped on the second", "lab", {"hub0", "hub1"}, {{"hub1", "stopped"}}, false, {"hub0", "hub1"}, nullptr},
      {"stopped on the first", "lab", {"hub0", "hub1"}, {{"hub0", "stopped"}}, false, {"hub0"}, nullptr},
      {"no entry for the context", "lab", {"hub0"}, {{"hub0", "empty"}}, false, {"hub0"}, nullptr},
      {"no nodes", "lab", {}, {}, true, {}, nullptr},
      {"default context", "", {"hub0"}, {}, true, {"hub0"}, nullptr},
      {"error reply", "lab", {"hub0", "hub1"}, {{"hub0", "error"}}, false, {"hub0"},
       "Failed to get ContextInfoResponse from  node = hub0 err=no such context"},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CStandInAgent agent(Ipc("agent" + std::to_string(++serial)), Nodes{{}, c.states});
    const std::string file = DomainFile(agent.endpoint());
    EXPECT_EQ(domain::IsContextRunning(file, c.context, c.nodes), c.running);
    // Read before IsContextRunning_Throw repeats the queries below, so the list is compared with
    // the first call's requests alone.
    const std::vector<VRP::Message> requests = agent.Requests();
    EXPECT_EQ(Destinations(requests), c.asked);
    for (const VRP::Message& r : requests) {
      EXPECT_EQ(r.command(), VRP::Message::CONTEXT_INFO_REQUEST);
      // An empty context name goes out as "default".
      EXPECT_EQ(r.context_info_request().context_name(), c.context.empty() ? "default" : c.context);
    }
    // The two variants part ways on the error reply: IsContextRunning returns false and this one
    // throws. A stopped context or a missing entry is an ordinary answer and throws in neither.
    const std::string thrown =
        veltor::test::ThrownText<std::runtime_error>([&] { domain::IsContextRunning_Throw(file, c.context, c.nodes); });
    EXPECT_EQ(thrown, c.thrown != nullptr ? c.thrown : "(no exception)");
    if (c.thrown != nullptr) {
      EXPECT_TRUE(m_log.Has(std::string("IsContextRunning/ Exception ex= ") + c.thrown));
    }
  }
}

// For the result a timeout counts like a stopped node, false with hub1 not asked, but it also
// leaves an exception text in the log.
TEST_F(DomainClient, ANodeThatNeverAnswersMakesTheContextNotRunning) {
  CStandInAgent agent(Ipc("agent"), Nodes{{"hub0"}, {}});
  EXPECT_FALSE(domain::IsContextRunning(DomainFile(agent.endpoint()), "lab", {"hub0", "hub1"}));
  EXPECT_EQ(Destinations(agent.Requests()), std::vector<std::string>{"hub0"});
  EXPECT_TRUE(m_log.Has("IsContextRunning/ Exception ex= Failed to get ContextInfoRequest with node = hub0"));
}

TEST_F(DomainClient, AnyReplyButAnErrorComesBackUnchanged) {
  // Fails only for the destination "bad" and puts the destination into the OK text, so the test
  // can tell which node name reached the agent.
  CStandInAgent agent(Ipc("agent"), [](const VRP::Message& request) -> std::optional<VRP::Message> {
    VRP::Message reply;
    if (request.destination_node() == "bad") {
      reply.set_command(VRP::Message::ERROR_RESPONSE);
      reply.mutable_error_response()->set_original_command(request.command());
      reply.mutable_error_response()->set_error_code(-1);
      reply.mutable_error_response()->set_error_message("refused");
    } else {
      reply.set_command(VRP::Message::OK_RESPONSE);
      reply.mutable_ok_response()->set_original_command(request.command());
      reply.mutable_ok_response()->set_message("fine " + request.destination_node());
    }
    return reply;
  });
  VRP::Message request;
  request.set_command(VRP::Message::CONTEXT_CONFIG_REQUEST);
  request.mutable_context_config_request()->set_context_name("lab");
  request.set_destination_node("hub0");
  // The node argument says "ignored" and the reply "fine hub0": the destination set in the request
  // decides. An OK_RESPONSE to a configuration request comes back as it is, so a caller has to
  // check the kind of reply itself.
  const VRP::Message reply = domain::GetResponseWithTimeout(agent.endpoint(), "ignored", request);
  EXPECT_EQ(reply.command(), VRP::Message::OK_RESPONSE);
  EXPECT_EQ(reply.ok_response().message(), "fine hub0");

  request.set_destination_node("bad");
  // The agent's own text, "refused", goes to the log, while the exception carries a fixed text.
  EXPECT_EQ(veltor::test::ThrownText([&] { domain::GetResponseWithTimeout(agent.endpoint(), "", request); }),
            "Unable to get backend ZMQ connection endpoints");
  EXPECT_TRUE(m_log.Has("Error Response msg=refused"));
  // A failed connect has its own exception text, which tells it from a refusal by the agent.
  EXPECT_EQ(veltor::test::ThrownText([&] { domain::GetResponseWithTimeout("bogus://agent", "", request); }),
            "Unable to connect to domain ");
  EXPECT_TRUE(m_log.Has("Error downloading domain config - socket open  "));
}
