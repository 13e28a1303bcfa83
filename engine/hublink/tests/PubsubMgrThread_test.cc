// The publish/subscribe manager between a REQ client on its control endpoint, the back-end engines' input
// queues, and stand-in hubs subscribed to its publications.

#include "engine/hublink/PubsubMgrThread.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <thread>

#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"
#include "engine/EngineGlobals.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "engine/messaging/PMSBuilders.h"
#include "idl/ReqClient.h"

using veltor::test::CStandInAgent;
using veltor::test::CStandInHub;
using veltor::test::LogCapture;
using veltor::test::TempDir;
using Ctl = VRP::SubscribeCtl;

namespace {

constexpr const char* kGroup = "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}";

// The agent's publish endpoints by hub node; a node it does not know gets an error reply.
struct PubEndpoints {
  std::map<std::string, std::vector<std::string>> lists;
  // Looks the request's destination node up in the lists and copies its endpoints into the reply
  // in their order. A node without a list gets ERROR_RESPONSE naming the command it asked with,
  // which is how a test plays a hub the agent does not know.
  std::optional<VRP::Message> operator()(const VRP::Message& request) const {
    VRP::Message reply;
    const auto it = lists.find(request.destination_node());
    if (it == lists.end()) {
      reply.set_command(VRP::Message::ERROR_RESPONSE);
      reply.mutable_error_response()->set_original_command(request.command());
      reply.mutable_error_response()->set_error_code(-1);
      reply.mutable_error_response()->set_error_message("unknown node");
      return reply;
    }
    reply.set_command(VRP::Message::CONTEXT_CONFIG_RESPONSE);
    reply.mutable_context_config_response()->set_context_name(request.context_config_request().context_name());
    for (const std::string& e : it->second) reply.mutable_context_config_response()->add_endpoints_pub(e);
    return reply;
  }
};

// Takes plain ints for the control and stabber types so that a test can also send values the
// enumerations lack. An empty key and a zero meter are left unset in the message instead of being
// sent as such.
VRP::Message Subscribe(int ctl, int stabber, const std::string& guid = kGroup, const std::string& key = "",
                       int64_t meter = 0) {
  VRP::Message m;
  m.set_command(VRP::Message::STAB_PUBSUB_CTL);
  Ctl* s = m.mutable_subscribe_ctl();
  s->set_context("lab");
  // Values outside the enumerations travel as the raw field, as a client of another build may send them.
  if (Ctl::CtlType_IsValid(ctl))
    s->set_ctl(static_cast<Ctl::CtlType>(ctl));
  else
    s->mutable_unknown_fields()->append({'\x10', static_cast<char>(ctl)});
  // 0x18 is the protobuf tag of field 3 as a varint (3 << 3 | 0), so Subscribe(0, 9) appends the
  // bytes 18 09. The value goes out as a single varint byte and therefore has to stay below 128.
  if (Ctl::StabberType_IsValid(stabber))
    s->set_stabber(static_cast<Ctl::StabberType>(stabber));
  else
    s->mutable_unknown_fields()->append({'\x18', static_cast<char>(stabber)});
  s->set_guid(guid);
  if (!key.empty()) s->set_key(key);
  if (meter != 0) s->set_meter(meter);
  return m;
}

VRP::Message Hello() {
  VRP::Message m;
  m.set_command(VRP::Message::HELLO_REQUEST);
  m.mutable_hello_request()->set_station_id("cli");
  return m;
}

// Fixture whose steps have an order: Configure first, because a manager asks the agent for its
// endpoints while it is constructed, then Run, then Exchange, which needs the manager's control
// endpoint.
class Pubsub : public ::testing::Test {
 protected:
  // Configuration, domain file and agent; `probe` adds to a run-state directory in the scratch directory.
  void Configure(std::map<std::string, std::string> probe, PubEndpoints answers) {
    // emplace keeps an entry that is already there, so a test that passes its own
    // App/RunStateDirectory overrides the scratch directory.
    probe.emplace("App/RunStateDirectory", m_dir.path());
    // The new agent is constructed before the assignment destroys the previous one, so for a
    // moment both exist. The serial number gives each its own ipc path, which a test calling
    // Configure once per case depends on.
    m_agent = std::make_unique<CStandInAgent>(Ipc("agent" + std::to_string(++m_serial)), std::move(answers));
    // The domain file carries the agent's endpoint, so the agent has to exist before the files are
    // written.
    const auto files = veltor::test::WriteContextFiles(m_dir.path(), "lab", probe,
                                                       {{"Domain/LocalReq", m_agent->endpoint()}});
    g_strConfigFile = files.config;
    g_strDomainFile = files.domain;
    g_strContextName = "lab";
  }
  std::string Ipc(const std::string& name) const { return "ipc://" + m_dir.path() + "/" + name; }

  // A manager of `queues` serving on its own thread.
  CPubsubMgrThread& Run(CAnalysisQueues& queues) {
    m_mgr.emplace(queues.Count(), queues.Queues());
    // std::thread runs a copy of the manager, while m_mgr stays behind as the handle for
    // CtlEndpoint and Stop. Stop on m_mgr therefore has to take effect in the copy as well, or the
    // join in TearDown does not return.
    m_thread = std::thread(*m_mgr);
    return *m_mgr;
  }
  // Stops before joining, since the thread serves until told to. The two checks cover tests that
  // never call Run and those that have already joined the thread themselves.
  void TearDown() override {
    if (m_mgr) m_mgr->Stop();
    if (m_thread.joinable()) m_thread.join();  // a manager that cannot stop hangs the test here
  }

  VRP::Message Exchange(const VRP::Message& request) {
    // Made at the first exchange because the control endpoint comes from m_mgr, which is empty
    // until Run. Later exchanges of the same test reuse the connection.
    if (!m_client) m_client.emplace(m_clientContext.get(), m_mgr->CtlEndpoint(), 0);
    VRP::Message reply;
    m_client->Exchange(request, reply, 60);
    return reply;
  }

  // Declared first because m_log's initialiser uses it, and so destroyed last, after the members
  // that keep files or sockets in the directory.
  TempDir m_dir;
  LogCapture m_log{m_dir / "log"};
  int m_serial = 0;
  std::unique_ptr<CStandInAgent> m_agent;
  std::optional<CPubsubMgrThread> m_mgr;
  std::thread m_thread;
  // Declared before m_client so that the client, which is made from this context, is destroyed
  // first.
  VRP::CZmqContext m_clientContext;
  std::optional<VRP::CReqClient> m_client;
};

}  // namespace

// Construction alone settles the endpoints, so most checks need no running thread. Without
// Domain/Hub the manager asks for hub0; the partner is asked second, and only when
// Domain/HAPair/Hub is set.
TEST_F(Pubsub, TheHubsPublishEndpointsDecideWhetherTheManagerRuns) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> probe;
    PubEndpoints answers;
    std::string pub, haPub;
    std::vector<std::string> asked;
    std::vector<std::string> logged;
  } cases[] = {
      {"one hub", {}, {{{"hub0", {"tcp://q", "tcp://p0"}}}}, "tcp://p0", "", {"hub0"}, {}},
      {"one entry only", {}, {{{"hub0", {"tcp://q"}}}}, "", "", {"hub0"},
       {"[PSTHR] Unable to get PUL end point from domain , feature disabledno pub endpoitn from domain",
        " PubSubMgr thread quitting. Unable to get control and PULL socket information "}},
      {"partner only", {{"Domain/HAPair/Hub", "hub1"}}, {{{"hub1", {"tcp://q", "tcp://p1"}}}}, "", "tcp://p1",
       {"hub0", "hub1"},
       {"[PSTHR] ##HA## Found HA Enabled : HA HUB : hub1",
        "[PSTHR] Unable to get PUL end point from domain , feature disabledUnable to get backend ZMQ connection endpoints",
        " PubSubMgr thread quitting. Unable to get control and PULL socket information "}},
      {"partner with one entry", {{"Domain/Hub", "hubA"}, {"Domain/HAPair/Hub", "hubB"}},
       {{{"hubA", {"tcp://q", "tcp://pA"}}, {"hubB", {"tcp://q"}}}}, "tcp://pA", "", {"hubA", "hubB"},
       {"feature disabledno pub endpoint from domain"}},
  };
  CAnalysisQueues queues(1, 4);
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The log grows over all cases, so each case searches only the text written after this point.
    // Otherwise an earlier case's ##HA## line would upset the last check.
    const size_t from = m_log.text().size();
    Configure(c.probe, c.answers);
    CPubsubMgrThread mgr(queues.Count(), queues.Queues());
    EXPECT_EQ(mgr.PubEndpoint(), c.pub);
    EXPECT_EQ(mgr.HAPubEndpoint(), c.haPub);
    EXPECT_EQ(mgr.CtlEndpoint(), "ipc://" + m_dir.path() + "/csk");
    std::vector<std::string> asked;
    for (const VRP::Message& r : m_agent->Requests()) {
      asked.push_back(r.destination_node());
      EXPECT_EQ(r.command(), VRP::Message::CONTEXT_CONFIG_REQUEST);
      EXPECT_EQ(r.context_config_request().context_name(), "lab");
    }
    EXPECT_EQ(asked, c.asked);
    // Without an endpoint for its own hub the manager gives up, even where the partner's is known,
    // as in the "partner only" case. The copy runs on the test's own thread, so one that did not
    // return would hang the test.
    if (c.pub.empty()) {
      CPubsubMgrThread copy = mgr;
      copy();  // returns at once
    }
    const std::string text = m_log.text().substr(from);
    for (const std::string& line : c.logged) EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find("##HA##") != std::string::npos, c.probe.count("Domain/HAPair/Hub") != 0);
  }
}

TEST_F(Pubsub, AControlSocketThatCannotBeBoundEndsTheThread) {
  Configure({{"App/RunStateDirectory", "/nonexistent/run"}}, {{{"hub0", {"tcp://q", Ipc("pub0")}}}});
  CAnalysisQueues queues(1, 4);
  Run(queues);
  // No Stop comes first: the failed bind has to end the thread by itself. Joining before the log
  // is read also ensures that the line has been written.
  m_thread.join();
  EXPECT_TRUE(m_log.Has("[PSTHR] Quitting zmq_bind() on ipc:///nonexistent/run/csk failed err = "));
}

TEST_F(Pubsub, EachControlRequestBecomesARecordForEveryEngine) {
  struct Case {
    const char* what;
    VRP::Message request;
    uint16_t type;  // 0: nothing queued
    // nullptr expects the OK reply; a text expects an error reply with exactly that message.
    const char* reply;
    const char* logged;
  } cases[] = {
      {"subscribe counter item", Subscribe(0, 0, kGroup, "K1"), PM_STABBER_COUNTER_ITEM_ADD, nullptr, nullptr},
      {"subscribe alert", Subscribe(0, 1), PM_STABBER_ALERT_ADD, nullptr, nullptr},
      {"subscribe flow", Subscribe(0, 2, kGroup, "06A:*"), PM_STABBER_FLOW_ADD, nullptr, nullptr},
      {"subscribe topper", Subscribe(0, 3, kGroup, "", 7), PM_STABBER_TOPPER_ADD, nullptr, nullptr},
      {"unsubscribe counter item", Subscribe(1, 0, kGroup, "K1"), PM_STABBER_COUNTER_ITEM_DEL, nullptr, nullptr},
      {"unsubscribe alert", Subscribe(1, 1), PM_STABBER_ALERT_DEL, nullptr, nullptr},
      {"unsubscribe flow", Subscribe(1, 2, kGroup, "06A:*"), PM_STABBER_FLOW_DEL, nullptr, nullptr},
      {"unsubscribe topper", Subscribe(1, 3, kGroup, "", 7), PM_STABBER_TOPPER_DEL, nullptr, nullptr},
      {"clear all", Subscribe(2, 4, ""), PM_STABBER_CLEAR_ALL, nullptr, nullptr},
      {"subscribe all", Subscribe(0, 4), 0, nullptr, nullptr},
      {"clear flows", Subscribe(2, 2), 0, nullptr, nullptr},
      {"unknown stabber type", Subscribe(0, 9), 0, nullptr, nullptr},
      {"unknown control type", Subscribe(3, 0, kGroup, "K1"), 0, nullptr,
       "[PSTHR]Unknown stabber control command received valid controls are (SUBSCRIBE,UNSUBSCRIBE,CLEARALL) =3"},
      {"another command", Hello(), 0, nullptr,
       "[PSTHR]Unknown stabber control command received ignoring=1"},
      {"bad group", Subscribe(0, 0, "abc", "K1"), 0, "PSTHR: Error in dispatching subscribe msg=Invalid guid format, expect {..}",
       "[PSTHR] Error dispatching front end =Invalid guid format, expect {..}"},
  };
  Configure({}, {{{"hub0", {"tcp://q", Ipc("pub0")}}}});
  CAnalysisQueues queues(4, 16);
  Run(queues);
  const IID group = MiscUtils::ParseGUIDString(kGroup);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The records are expected in the queues by the time the reply is here, so the pops below do
    // not wait.
    const VRP::Message reply = Exchange(c.request);
    // Requests that queue nothing, such as an unknown type, are still answered with OK; only the
    // malformed guid gets an error.
    if (c.reply == nullptr) {
      EXPECT_EQ(reply.command(), VRP::Message::OK_RESPONSE);
      // 80 is expected for the HELLO_REQUEST row too, whose own command number the log line gives
      // as 1, so the reply does not echo the incoming command.
      EXPECT_EQ(reply.ok_response().original_command(), 80);
      EXPECT_EQ(reply.ok_response().message(), "subscribe done");
    } else {
      EXPECT_EQ(reply.command(), VRP::Message::ERROR_RESPONSE);
      EXPECT_EQ(reply.error_response().original_command(), 80);
      EXPECT_EQ(reply.error_response().error_message(), c.reply);
    }
    if (c.logged != nullptr) {
      EXPECT_TRUE(m_log.Has(c.logged)) << m_log.text();
    }
    for (int q = 0; q < queues.Count(); ++q) {
      PMS_BASE* rec = nullptr;
      const bool got = queues[q].try_pop(rec);
      EXPECT_EQ(got, c.type != 0) << q;
      if (!got) continue;
      EXPECT_EQ(rec->msgtype, c.type);
      EXPECT_EQ(IsEqualIID(rec->guid, group), c.type != PM_STABBER_CLEAR_ALL);
      // The fallthrough gives a counter item both checks, its key and its subscriber context. A
      // flow's delete record, in contrast, must carry no context.
      switch (c.type) {
        case PM_STABBER_COUNTER_ITEM_ADD:
          EXPECT_STREQ(PMSCast<PMS_STABBER_KEY>(rec)->key, "K1");
          [[fallthrough]];
        case PM_STABBER_FLOW_ADD:
          EXPECT_NE(PMSCast<PMS_STABBER_KEY>(rec)->subscriber, nullptr);  // the context publications go through
          break;
        case PM_STABBER_FLOW_DEL: EXPECT_EQ(PMSCast<PMS_STABBER_KEY>(rec)->subscriber, nullptr); break;
        case PM_STABBER_TOPPER_ADD:
        case PM_STABBER_TOPPER_DEL: EXPECT_EQ(PMSCast<PMS_STABBER_TOPPER>(rec)->meter, 7); break;
        default: break;
      }
      // Every queue holds a record of its own, and whoever pops it frees it.
      FreePMS(rec);
    }
  }
}

TEST_F(Pubsub, AFullQueueMissesItsCopyWithoutHoldingUpTheOthers) {
  Configure({}, {{{"hub0", {"tcp://q", Ipc("pub0")}}}});
  CAnalysisQueues queues(4, 1);
  // Fills queue 2, whose capacity is one record, before the manager starts, so the alert
  // subscription finds room in queues 0, 1 and 3 only.
  ASSERT_TRUE(queues[2].try_push(NewPMS_STABBER_CLEAR_ALL()));
  Run(queues);
  const size_t lines = m_log.text().size();
  EXPECT_EQ(Exchange(Subscribe(0, 1)).command(), VRP::Message::OK_RESPONSE);
  for (int q = 0; q < 4; ++q) {
    PMS_BASE* rec = nullptr;
    ASSERT_TRUE(queues[q].try_pop(rec)) << q;
    EXPECT_EQ(rec->msgtype, q == 2 ? PM_STABBER_CLEAR_ALL : PM_STABBER_ALERT_ADD) << q;
    FreePMS(rec);
    // Popping has just made room in queue 2, so a manager still waiting to deliver the missed copy
    // could show up here.
    EXPECT_FALSE(queues[q].try_pop(rec)) << q;
  }
  EXPECT_EQ(m_log.text().find("ERROR", lines), std::string::npos);
}

// What a group publishes reaches the hub and the partner hub as it was sent, cut to 65536 bytes at most.
TEST_F(Pubsub, PublicationsReachBothHubsUnchanged) {
  // The hubs come before Configure because their endpoints go into the agent's answers.
  CStandInHub hub0(Ipc("pub0"), ZMQ_SUB), hub1(Ipc("pub1"), ZMQ_SUB);
  Configure({{"Domain/HAPair/Hub", "hub1"}},
            {{{"hub0", {"tcp://q", hub0.endpoint()}}, {"hub1", {"tcp://q", hub1.endpoint()}}}});
  CAnalysisQueues queues(1, 4);
  Run(queues);

  // A group learns the manager's context from its subscription record and publishes through it.
  EXPECT_EQ(Exchange(Subscribe(0, 1)).command(), VRP::Message::OK_RESPONSE);
  PMS_BASE* rec = nullptr;
  ASSERT_TRUE(queues[0].try_pop(rec));
  // Read before the record is freed. An inproc endpoint can be reached only from the context it
  // was bound in, so the push socket has to be made in this one.
  void* context = PMSCast<PMS_STABBER_ALERT>(rec)->subscriber;
  FreePMS(rec);
  void* push = zmq_socket(context, ZMQ_PUSH);
  ASSERT_EQ(zmq_connect(push, "inproc://enginepub"), 0);
  const auto publish = [&](const std::string& text) { zmq_send(push, text.data(), text.size(), 0); };

  // A subscriber that has just connected misses what went before: publish until both hubs hear.
  for (int i = 0; i < 600 && (hub0.Frames().empty() || hub1.Frames().empty()); ++i) {
    publish("/traffic/ hello");
    // At most 600 rounds of 50 ms, about 30 seconds, before the assertions below report a silent
    // hub.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(hub0.Frames().empty());
  ASSERT_FALSE(hub1.Frames().empty());
  const std::string small = " PUBLISH /stab/cg/ {3F2504E0} K1 42";
  // The prefix is 12 bytes long, which makes the message exactly 70000 bytes; the hubs should see
  // the prefix and the first 65524 letters, 65536 bytes in all.
  const std::string big = "/stab/sess/ " + std::string(70000 - 12, 'y');
  publish(small);
  publish(big);
  const std::string cut = big.substr(0, 65536);
  for (const CStandInHub* hub : {&hub0, &hub1}) {
    // Greetings still on their way arrive first; the two publications are the last two frames.
    std::vector<std::string> frames;
    // Both publications go through one push socket and keep their order, so once the cut message
    // is the last frame, the small one must be right before it.
    for (int i = 0; i < 6000 && (frames.empty() || frames.back() != cut); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      frames = hub->Frames();
    }
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[frames.size() - 2], small);
    EXPECT_EQ(frames.back(), cut);
  }
  EXPECT_TRUE(m_log.Has("PSMGR: Message from backend too big : size = 70000, truncaate to 65536"));
  EXPECT_TRUE(m_log.Has("[PSTHR] ##HA##  Also connected to HA node SUB socket at " + hub1.endpoint()));
  zmq_close(push);  // the manager's context ends once every socket made in it has gone
}
