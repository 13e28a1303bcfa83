// The geo agent as built, in a scratch domain with the built router: its command line, its start-up checks,
// the geo server's endpoint and start, its handlers and its ordered end.

#include <gtest/gtest.h>

#include "cplane/geo/tests/GeoAgentFixture.h"

namespace veltor::test {
namespace {

// One run of the program that is expected to end by itself, with its exit status and a text its
// output has to contain. The version and help calls, which end with 0, are in the same table.
struct Refusal {
  std::vector<std::string> args;  // after the program; "CONFIG" stands for the agent's configuration
  // As the parent sees it, from 0 to 255; an exit with -1 shows as 255.
  int status;
  std::string text;
};

TEST_F(GeoAgentTest, CommandLineAndStartUpChecks) {
  // The same existing file under a relative name, so that the refusal with -demon is about the
  // form of the path and not about a missing file.
  const std::string relative = fs::relative(config, fs::current_path()).string();
  // Each row breaks one thing: a word too many, a missing configuration, a certificate made out to
  // another node (geo1), a node that was never added and so has no certificate (geo7), a relative
  // path, an unknown option.
  const std::vector<Refusal> cases = {
      {{"--version"}, 0, "8.0.3027\n"},
      {{"--help"}, 0, "Usage : veltor_cp_geo  [ --version ] [-demon | -nodemon ]  cplane-config-file GEO-id\n"},
      {{}, 255, "Usage : veltor_cp_geo"},
      {{"--bogus"}, 255, "Usage : veltor_cp_geo"},
      {{"-nodemon", "CONFIG", "geo0", "backup-ha"}, 255, "Usage : veltor_cp_geo"},
      {{"-nodemon", config + ".missing", "geo0"}, 255, "Invalid config file " + config + ".missing"},
      {{"-nodemon", "CONFIG", "geo1"}, 255, "GEO ID (geo1) does not match that in certificate (geo9) "},
      {{"-nodemon", "CONFIG", "geo7"}, 255, "Unable to find geo certificate file" + domain->ConfigRoot() + "/geo7.cert"},
      {{"-demon", relative, "geo0"}, 255, "Specify full pathnames with -demon : " + relative},
      {{"-other", "CONFIG", "geo0"}, 255, "Usage : veltor_cp_geo"},
  };
  for (const Refusal& c : cases) {
    std::vector<std::string> argv = {BuiltProgram("veltor_cp_geo")};
    for (const std::string& a : c.args) argv.push_back(a == "CONFIG" ? config : a);
    CPeerProcess run(argv);
    EXPECT_EQ(run.Wait(), c.status) << argv.back();
    // A search, not a comparison, because the output may hold more than the expected text, as when
    // the usage goes on with its options.
    EXPECT_NE(run.output().find(c.text), std::string::npos) << argv.back() << ": " << run.output();
  }
  // Without its local endpoints the agent has no way in or out: it names the missing key and stops.
  for (const std::string key : {"LocalReq", "LocalRep"}) {
    SCOPED_TRACE(key);
    std::string text = Slurp(config);
    const size_t from = text.find("<" + key + ">");
    const std::string close = "</" + key + ">";
    // Cuts the whole element, both tags included. With <LocalReq>x</LocalReq> at 100, the closing
    // tag is found at 111 and is 11 long, so 111 + 11 - 100 = 22 characters go.
    text.erase(from, text.find(close) + close.size() - from);
    const std::string cfg = domain->Dir() + "/no-" + key + ".xml";
    WriteFile(cfg, text);
    CPeerProcess run({BuiltProgram("veltor_cp_geo"), "-nodemon", cfg, "geo0"});
    ASSERT_EQ(run.WaitFor(30000), 255);  // an agent that ran on would be killed, not waited for
    EXPECT_NE(run.output().find("//Domain/" + key + " is missing from " + cfg), std::string::npos) << run.output();
  }
  // No refusal wrote the log or the PID file.
  EXPECT_FALSE(fs::exists(Log()));
  // This test never calls StartAgent, so a log or PID file found here could come only from the
  // runs above.
  EXPECT_FALSE(fs::exists(domain->Dir() + "/run/geo0/run/veltor_cp_geo.pid"));
}

// Follows one geo server through two lives of the agent: the first agent starts it, a rival agent
// is turned away, the first ends in order, and its successor finds the server still running.
TEST_F(GeoAgentTest, StartsTheServerOnceOnTheEndpointTheRouterNamesAndEndsInOrder) {
  StartAgent();
  ASSERT_TRUE(WaitForText(Log(), "GETSERVICES wrote ZmqConnection=")) << Slurp(Log());
  const std::string endpoint = "ipc://" + domain->Dir() + "/domainrun/geo0/geoserver.sock";
  EXPECT_EQ(Xpath(geoConfig, "string(//GeoServer/ZmqConnection)"), endpoint);
  ASSERT_TRUE(WaitUntil([&] { return !Slurp(serverPid).empty(); })) << Slurp(Log());
  const std::string pid = Slurp(serverPid);
  std::string cmdline = Slurp("/proc/" + pid + "/cmdline");
  // The arguments in cmdline are separated by NUL bytes. They are built as one-character strings
  // because the literal "\0" would be appended as an empty string. The text is searched for, since
  // the script's interpreter stands before it.
  EXPECT_NE(cmdline.find(bin + "/veltor_geoserver" + std::string(1, '\0') + "-demon" + std::string(1, '\0') + geoConfig),
            std::string::npos);
  // Comparing the whole file proves a single start, as a second one would have added another line.
  EXPECT_EQ(Slurp(serverArgs), "-demon " + geoConfig + "\n");
  EXPECT_TRUE(WaitForText(Log(), "Starting veltor_geoserver using cmdline " + bin + "/veltor_geoserver -demon " + geoConfig));

  // A second agent of the node is refused while the first runs.
  {
    CPeerProcess second(std::vector<std::string>{BuiltProgram("veltor_cp_geo"), "-nodemon", config, "geo0"});
    EXPECT_EQ(second.Wait(), 255);
    EXPECT_NE(second.output().find("veltor_cp_geo: already running pidfile="), std::string::npos) << second.output();
  }

  StopAgent();
  const std::vector<std::string> steps = {"HA-SWITCH : Responder thread quit (step 1/3)",
                                          "HA-SWITCH : Executor thread quit (step 2/3)",
                                          "HA-SWITCH : Requestor thread quit (step 3/3)"};
  const std::string log = Slurp(Log());
  size_t at = 0;
  for (const std::string& step : steps) {
    // Each search begins where the previous step was found, so the steps must stand in the log in
    // this order. If one is missing, the position becomes npos and the later searches fail as
    // well.
    at = log.find(step, at);
    EXPECT_NE(at, std::string::npos) << step;
  }

  // Started again while the server runs: it is not started twice.
  StartAgent();
  EXPECT_TRUE(WaitForText(Log(), "veltor_geoserver already running pid=" + pid + " pidfile=" + serverPid));
  // Still the one line of the first start, so the second agent left the running server alone.
  EXPECT_EQ(Slurp(serverArgs), "-demon " + geoConfig + "\n");
  StopAgent();
}

// The same domain with the service listed under a TCP port, which leads the agent to the other
// form of the endpoint.
class GeoTcpServiceTest : public GeoAgentTest {
 protected:
  void SetUp() override {
    // Has to come before the base SetUp, which builds the router's service entry from it.
    servicePort = "5599";
    GeoAgentTest::SetUp();
  }
};

TEST_F(GeoTcpServiceTest, TheServerListensOnTheNodesAddressAndTheServicePort) {
  StartAgent();
  ASSERT_TRUE(WaitForText(Log(), "GETSERVICES wrote ZmqConnection=")) << Slurp(Log());
  EXPECT_EQ(Xpath(geoConfig, "string(//GeoServer/ZmqConnection)"), "tcp://127.0.0.1:5599");
  StopAgent();
}

// Sets the command and, for a context configuration request alone, the context name "default".
// Requests of the other kinds go out without a body, and tests add to the result what they need.
VRP::Message ContextRequest(VRP::Message_Command command) {
  VRP::Message m;
  m.set_command(command);
  if (command == VRP::Message_Command_CONTEXT_CONFIG_REQUEST) m.mutable_context_config_request()->set_context_name("default");
  return m;
}

// Sends requests of each handled kind to one running agent, in an order that matters: the queries
// expect the file as SetUp wrote it, apart from the endpoint, so they precede the setting that
// changes ReloadSecs.
TEST_F(GeoAgentTest, HandlersAnswerForTheGeoServersConfiguration) {
  StartAgent();
  ASSERT_TRUE(WaitForText(Log(), "GETSERVICES wrote ZmqConnection="));
  const std::string endpoint = "ipc://" + domain->Dir() + "/domainrun/geo0/geoserver.sock";

  VRP::Message hello = ContextRequest(VRP::Message_Command_HELLO_REQUEST);
  VRP::Message reply = Send(hello);
  ASSERT_EQ(reply.command(), VRP::Message_Command_HELLO_RESPONSE);
  EXPECT_EQ(reply.hello_response().node_id(), "geo0");
  EXPECT_EQ(reply.hello_response().station_id(), "");
  EXPECT_EQ(reply.hello_response().greeting(), "hello from geo exec, ready to serve");
  EXPECT_TRUE(reply.hello_response().is_primary());
  EXPECT_FALSE(reply.hello_response().local_time().empty());
  // The station id comes back as it was sent: empty in the first greeting, which had none, and
  // "shell7" here.
  hello.mutable_hello_request()->set_station_id("shell7");
  EXPECT_EQ(Send(hello).hello_response().station_id(), "shell7");

  for (const auto command : {VRP::Message_Command_CONTEXT_START_REQUEST, VRP::Message_Command_CONTEXT_STOP_REQUEST,
                             VRP::Message_Command_CONTEXT_INFO_REQUEST, VRP::Message_Command_CONTEXT_CREATE_REQUEST,
                             VRP::Message_Command_CONTEXT_DELETE_REQUEST}) {
    reply = Send(ContextRequest(command));
    ASSERT_EQ(reply.command(), VRP::Message_Command_OK_RESPONSE) << command;
    // The answer names the command it belongs to, which tells these five otherwise equal replies
    // apart.
    EXPECT_EQ(reply.ok_response().original_command(), command);
    EXPECT_EQ(reply.ok_response().message(), "success (no per-context data on this node)");
  }

  // Queries: plain, "*" paths, the server's endpoint, and a key that selects nothing.
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"//GeoServer/ReloadSecs", "60"},
      {"//Lookup/*", "one,two,three"},
      {"geoserver_query", endpoint},
      {"//GeoServer/Nothing", ""},
      {"", ""},
  };
  VRP::Message nodeQuery = ContextRequest(VRP::Message_Command_NODE_CONFIG_REQUEST);
  VRP::Message contextQuery = ContextRequest(VRP::Message_Command_CONTEXT_CONFIG_REQUEST);
  // Replaces "default", so that the name in the reply is shown to come from the request.
  contextQuery.mutable_context_config_request()->set_context_name("ctx9");
  for (const auto& [name, value] : queries) {
    // Both requests carry the same keys in the same order, which lets one loop below compare the
    // two replies by index.
    nodeQuery.mutable_node_config_request()->add_get_params()->set_name(name);
    contextQuery.mutable_context_config_request()->add_get_params()->set_name(name);
  }
  reply = Send(nodeQuery);
  ASSERT_EQ(reply.command(), VRP::Message_Command_NODE_CONFIG_RESPONSE) << reply.DebugString();
  // An assertion, because the loop below indexes the values and must not run past a shorter list.
  ASSERT_EQ(reply.node_config_response().param_values_size(), static_cast<int>(queries.size()));
  const VRP::Message context = Send(contextQuery);
  ASSERT_EQ(context.command(), VRP::Message_Command_CONTEXT_CONFIG_RESPONSE) << context.DebugString();
  const VRP::ContextConfigResponse& cc = context.context_config_response();
  EXPECT_EQ(cc.context_name(), "ctx9");
  EXPECT_EQ(cc.profile(), "profile0");
  ASSERT_EQ(cc.endpoints_query_size(), 1);
  EXPECT_EQ(cc.endpoints_query(0), endpoint);
  ASSERT_EQ(cc.param_values_size(), static_cast<int>(queries.size()));
  for (size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(reply.node_config_response().param_values(i).name(), queries[i].first);
    EXPECT_EQ(reply.node_config_response().param_values(i).value(), queries[i].second) << queries[i].first;
    EXPECT_EQ(cc.param_values(i).value(), queries[i].second) << queries[i].first;
  }

  // Settings: one is written and read back; a query in the same request sees the file as it was.
  VRP::Message set = ContextRequest(VRP::Message_Command_CONTEXT_CONFIG_REQUEST);
  set.mutable_context_config_request()->set_context_name("default");
  VRP::NameValue* q = set.mutable_context_config_request()->add_get_params();
  q->set_name("//GeoServer/ReloadSecs");
  VRP::NameValue* s = set.mutable_context_config_request()->add_set_params();
  s->set_name("//GeoServer/ReloadSecs");
  s->set_value("90");
  reply = Send(set);
  ASSERT_EQ(reply.command(), VRP::Message_Command_CONTEXT_CONFIG_RESPONSE) << reply.DebugString();
  // The reply gives 60 although the same request set 90: the queries were answered before the
  // setting was written. The file itself then holds 90.
  EXPECT_EQ(reply.context_config_response().param_values(0).value(), "60");
  EXPECT_EQ(Xpath(geoConfig, "string(//GeoServer/ReloadSecs)"), "90");

  // Refused settings name the key and leave the file as it was.
  const std::string before = Slurp(geoConfig);
  // The key as sent, the element name the error has to show, and the value tried, which defaults
  // to a path outside the scratch domain.
  struct Refused {
    std::string key, shown, value = "/tmp/elsewhere";
  };
  const std::vector<Refused> refused = {
      {"//GeoServer/BaseDir", "BaseDir"},   {"//GeoServer/PidFile", "PidFile"},
      {"//Logging/Logdir", "Logdir"},       {"//GeoServer/ZmqConnection", "ZmqConnection"},
      {"/*/GeoServer/BGPRoutesDir", "BGPRoutesDir"},
      {"//Logging/GeoLogfile", "GeoLogfile", "../../../bait/geo-log-???.log"},
      {"/ZYDASurgeConfig/Logging/GeoLogfile", "GeoLogfile", "gs-???.log"},
  };
  for (const auto& [key, shown, value] : refused) {
    VRP::Message bad = ContextRequest(VRP::Message_Command_CONTEXT_CONFIG_REQUEST);
    VRP::NameValue* b = bad.mutable_context_config_request()->add_set_params();
    b->set_name(key);
    b->set_value(value);
    reply = Send(bad);
    ASSERT_EQ(reply.command(), VRP::Message_Command_ERROR_RESPONSE) << key;
    // The message carries both the short element name and the key exactly as the request spelled
    // it.
    EXPECT_NE(reply.error_response().error_message().find("Setting " + shown + " cannot be changed by a request (" +
                                                          key + ")"),
              std::string::npos)
        << reply.error_response().error_message();
  }
  // Two settings that are allowed by name but cannot be carried out, each with the exact error
  // text.
  const std::vector<std::pair<std::string, std::string>> failing = {
      {"//GeoServer/ReloadSecs", "Config parameter //GeoServer/ReloadSecs has an empty value, not set on geo node"},
      {"//GeoServer/Nothing", "Node not found: //GeoServer/Nothing"},
  };
  for (const auto& [key, text] : failing) {
    VRP::Message bad = ContextRequest(VRP::Message_Command_CONTEXT_CONFIG_REQUEST);
    VRP::NameValue* b = bad.mutable_context_config_request()->add_set_params();
    b->set_name(key);
    // Only the unknown key gets a value. Without one it would stop at the complaint about an empty
    // value, as ReloadSecs does, and the lookup of the node would not be reached.
    if (key.find("Nothing") != std::string::npos) b->set_value("1");
    reply = Send(bad);
    EXPECT_EQ(reply.error_response().error_message(), text);
  }
  // The whole text is compared, so none of the refused or failed settings changed anything, not
  // even the layout.
  EXPECT_EQ(Slurp(geoConfig), before);

  // Without the server's configuration file every query fails, even an empty one.
  fs::rename(geoConfig, geoConfig + ".away");
  for (const auto command : {VRP::Message_Command_NODE_CONFIG_REQUEST, VRP::Message_Command_CONTEXT_CONFIG_REQUEST}) {
    // These requests ask for no key, so the error comes from the check for the file itself and not
    // from a lookup in it.
    reply = Send(ContextRequest(command));
    EXPECT_EQ(reply.error_response().error_message(), "Geoserver configuration file not found " + geoConfig);
  }
  fs::rename(geoConfig + ".away", geoConfig);
  StopAgent();
}

}  // namespace
}  // namespace veltor::test
