// The request workers and the load balancer in process, with stand-in query classes in the dispatch table:
// the three run forms, the per-instance threads, failures, and the flow-query file export.

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zmq.h>

#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/tests/support/TestSupport.h"
#include "hub/vrpd/DispatcherThread.h"
#include "hub/vrpd/QueryBase.h"
#include "hub/vrpd/QueryTable.h"
#include "hub/vrpd/RequestPath.h"
#include "hub/vrpd/SessionExport.h"
#include "hub/vrpd/tests/support/HubTree.h"
#include "idl/ReqClient.h"
#include "idl/VrpFraming.h"
#include "idl/tests/support/ZmqEndpoints.h"
#include "idl/ZmqSocket.h"

using veltor::test::HubTree;
using veltor::test::ReadFile;

namespace {

// What the stand-in queries did, and where they are told to fail.
struct Script {
  // Instance threads and the worker write here while the test thread reads, so the members below
  // are touched only under this lock.
  std::mutex mutex;
  std::vector<std::string> events;
  std::set<int> failNew, failRun;

  void Note(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
  }
  void Reset(std::set<int> newFails = {}, std::set<int> runFails = {}) {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
    failNew = std::move(newFails);
    failRun = std::move(runFails);
  }
  // Takes the set by reference, so that its contents are read only after the lock is held.
  bool Fails(const std::set<int>& which, int i) {
    std::lock_guard<std::mutex> lock(mutex);
    return which.count(i) != 0;
  }
};
Script script;

// Answers with its instance number; its flow form answers one session per instance.
class CStandIn : public CQueryBase {
 public:
  CStandIn(const VRP::Message& request, const std::string& config, int32_t instance, int32_t instances)
      : CQueryBase(request, config, instance, instances), m_request(request) {
    // Noted before the check, so an instance whose constructor throws still leaves its "new"
    // event.
    script.Note("new " + std::to_string(instance));
    if (script.Fails(script.failNew, instance))
      throw std::runtime_error("instance " + std::to_string(instance) + " cannot be built");
  }
  const char* DBFilePrefix() const override { return "c-"; }
  const char* DBFileSuffix() const override { return ".SQT"; }

  void operator()() {
    script.Note("run " + std::to_string(nOperInstance));
    if (script.Fails(script.failRun, nOperInstance))
      throw std::runtime_error("instance " + std::to_string(nOperInstance) + " failed");
    msgResponse.set_command(VRP::Message::OK_RESPONSE);
    msgResponse.mutable_ok_response()->set_original_command(m_request.command());
    msgResponse.mutable_ok_response()->set_message("single " + std::to_string(nOperInstance) + "/" +
                                                   std::to_string(nOperInstances));
  }
  // An exception that left a thread's function would end the process, so it is kept as text. The
  // prefix lets a test tell this path from a failure in the sequential one.
  void RunInThread() {
    try {
      (*this)();
    } catch (const std::exception& e) {
      csErrorText = std::string("stand-in exception: ") + e.what();
    }
  }
  // Adds this instance's share to a reply that all instances have in common; instances 0, 1 and 2
  // merged in that order leave the message "012".
  void reduce_to(VRP::Message& reply) {
    script.Note("merge " + std::to_string(nOperInstance));
    if (m_request.command() == VRP::Message::QUERY_SESSIONS_REQUEST) {
      reply.set_command(VRP::Message::QUERY_SESSIONS_RESPONSE);
      VRP::QuerySessionsResponse* r = reply.mutable_query_sessions_response();
      r->set_session_group(m_request.query_sessions_request().session_group());
      VRP::SessionT* s = r->add_sessions();
      s->set_session_id("flow-" + std::to_string(nOperInstance));
      s->mutable_time_interval()->mutable_from()->set_tv_sec(100 + nOperInstance);
      s->mutable_time_interval()->mutable_to()->set_tv_sec(200 + nOperInstance);
      s->mutable_source_ip()->set_key("0A.00.00.01");
      s->set_az_bytes(1000 * nOperInstance);
      s->set_tags("web");
      return;
    }
    reply.set_command(VRP::Message::OK_RESPONSE);
    VRP::OKResponse* ok = reply.mutable_ok_response();
    ok->set_original_command(m_request.command());
    ok->set_message(ok->message() + std::to_string(nOperInstance));
  }

 private:
  // Only a reference: the request must outlive the query object.
  const VRP::Message& m_request;
};

// Gives each run form one command, and the flow query a second parallel entry whose last argument
// is the name the log check looks for.
CQueryTable StandInTable() {
  CQueryTable table;
  table.Add({VRP::Message::COUNTER_ITEM_REQUEST, [](const VRP::Message&) { return "Rcv STAND-IN merged"; },
             vrpd::Merged<CStandIn>()});
  table.Add({VRP::Message::COUNTER_GROUP_TOPPER_REQUEST, [](const VRP::Message&) { return "Rcv STAND-IN parallel"; },
             vrpd::MergedParallel<CStandIn>()});
  table.Add({VRP::Message::TIMESLICES_REQUEST, [](const VRP::Message&) { return "Rcv STAND-IN single"; },
             vrpd::Single<CStandIn>()});
  table.Add({VRP::Message::QUERY_SESSIONS_REQUEST, [](const VRP::Message&) { return "Rcv STAND-IN flows"; },
             vrpd::MergedParallel<CStandIn>(), "VRP::Message::QUERY_SESSIONS_REQUEST"});
  return table;
}

// The daemon's request path in this process, the proxy on a thread of its own, and one client.
class InProcessServer {
 public:
  // The context is declared first, since the path is built from it and has to be destroyed before
  // it. The event descriptor starts at zero and is therefore not readable until the destructor
  // writes to it.
  InProcessServer(const HubTree& hub, const CQueryTable& table, int workers, int instances)
      : m_path(m_ctx.get()), m_stop(eventfd(0, EFD_CLOEXEC)) {
    EXPECT_TRUE(m_path.Bind("inproc://front"));
    m_path.StartWorkers(workers, hub.config, instances, table);
    // Run blocks until the stop descriptor becomes readable, so it needs its own thread.
    m_proxy = std::thread([this] { m_path.Run(m_stop); });
    m_client.emplace(m_ctx.get(), "inproc://front", 0);
  }
  // The order matters: the write ends Run, and after the join the proxy thread no longer uses the
  // path that is stopped here. The client goes before the context is destroyed, because ending a
  // ZeroMQ context waits for its open sockets; the descriptor is closed when nothing polls it any
  // more.
  ~InProcessServer() {
    const uint64_t one = 1;
    EXPECT_EQ(write(m_stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    m_proxy.join();
    m_client.reset();
    m_path.Stop();
    close(m_stop);
  }

  VRP::Message Ask(const VRP::Message& request) {
    VRP::Message reply;
    m_client->Exchange(request, reply, 20);
    return reply;
  }

 private:
  VRP::CZmqContext m_ctx;
  CRequestPath m_path;
  int m_stop;
  std::thread m_proxy;
  std::optional<VRP::CReqClient> m_client;
};

VRP::Message Request(VRP::Message::Command command) {
  VRP::Message m;
  m.set_command(command);
  return m;
}

std::vector<std::string> Events() {
  std::lock_guard<std::mutex> lock(script.mutex);
  return script.events;
}

class Dispatch : public ::testing::Test {
 protected:
  // The script is shared by the whole process, so what an earlier test left in it is cleared
  // first.
  void SetUp() override { script.Reset(); }
  // For lines written by another thread that may not have reached the log yet when the reply
  // arrives.
  bool WaitForLog(const std::string& piece) {
    return veltor::test::WaitForText([this] { return log.text(); }, piece);
  }

  HubTree hub;
  veltor::test::LogCapture log{hub.Path("test.log")};
  const CQueryTable table = StandInTable();
};

}  // namespace

TEST_F(Dispatch, MergedKindsRunEveryInstanceInOrderAndFailAsAWhole) {
  InProcessServer server(hub, table, 1, 3);
  VRP::Message reply = server.Ask(Request(VRP::Message::COUNTER_ITEM_REQUEST));
  EXPECT_EQ(reply.command(), VRP::Message::OK_RESPONSE);
  EXPECT_EQ(reply.ok_response().message(), "012");
  // Nine events in strict sequence: an instance is built, run and merged before the next one is
  // built.
  EXPECT_EQ(Events(), (std::vector<std::string>{"new 0", "run 0", "merge 0", "new 1", "run 1", "merge 1", "new 2",
                                                "run 2", "merge 2"}));
  EXPECT_TRUE(log.Has("VRP-0:Rcv STAND-IN merged"));

  script.Reset({}, {1});
  reply = server.Ask(Request(VRP::Message::COUNTER_ITEM_REQUEST));
  EXPECT_EQ(reply.command(), VRP::Message::ERROR_RESPONSE);
  EXPECT_EQ(reply.error_response().original_command(), VRP::Message::COUNTER_ITEM_REQUEST);
  EXPECT_EQ(reply.error_response().error_code(), -1);
  EXPECT_EQ(reply.error_response().error_message(), "Error handling VRP Request : instance 1 failed");
  // Instance 0 had already merged its "0" when instance 1 failed; that partial answer must not
  // reach the client.
  EXPECT_FALSE(reply.has_ok_response());
  EXPECT_TRUE(log.Has("[VRP][VRP-0:]S/R dispatch error = instance 1 failed"));

  // Without parallel queries configured the parallel kind runs as the merged one does.
  script.Reset();
  reply = server.Ask(Request(VRP::Message::COUNTER_GROUP_TOPPER_REQUEST));
  EXPECT_EQ(reply.ok_response().message(), "012");
  EXPECT_EQ(Events().size(), 9u);
}

TEST_F(Dispatch, ParallelKindsGiveTheSequentialReplyOrTheLastFailure) {
  hub.Set("Server/ParallelQueries", "true");
  InProcessServer server(hub, table, 2, 3);
  VRP::Message reply = server.Ask(Request(VRP::Message::COUNTER_GROUP_TOPPER_REQUEST));
  EXPECT_EQ(reply.ok_response().message(), "012");
  // The "run" events come from separate threads in no fixed order, so only the merges, which must
  // follow the instance order, are compared.
  std::vector<std::string> merges;
  for (const std::string& e : Events())
    if (e.rfind("merge", 0) == 0) merges.push_back(e);
  EXPECT_EQ(merges, (std::vector<std::string>{"merge 0", "merge 1", "merge 2"}));

  script.Reset({}, {0, 2});
  reply = server.Ask(Request(VRP::Message::COUNTER_GROUP_TOPPER_REQUEST));
  EXPECT_EQ(reply.command(), VRP::Message::ERROR_RESPONSE);
  // With instances 0 and 2 failing, the text of the higher one is expected, and with the prefix
  // that RunInThread puts there.
  EXPECT_EQ(reply.error_response().error_message(),
            "Error handling VRP Request : stand-in exception: instance 2 failed");
  EXPECT_EQ(reply.error_response().original_command(), VRP::Message::COUNTER_GROUP_TOPPER_REQUEST);
  for (const std::string& e : Events()) EXPECT_EQ(e.rfind("merge", 0), std::string::npos) << e;
  EXPECT_TRUE(log.Has("MRMT:Reducer S/R dispatch error = stand-in exception: instance 2 failed"));

  // A constructor that throws after earlier instances started: those are joined, the worker answers.
  script.Reset({2}, {});
  reply = server.Ask(Request(VRP::Message::COUNTER_GROUP_TOPPER_REQUEST));
  // No prefix this time: the constructor runs outside RunInThread, so its text arrives unchanged.
  EXPECT_EQ(reply.error_response().error_message(), "Error handling VRP Request : instance 2 cannot be built");
  const std::vector<std::string> events = Events();
  // Both runs must already be recorded when the error reply arrives, as the started threads are
  // waited for before the answer.
  EXPECT_NE(std::find(events.begin(), events.end(), "run 0"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "run 1"), events.end());
  VRP::Message hello = Request(VRP::Message::HELLO_REQUEST);
  hello.mutable_hello_request()->set_station_id("after");
  EXPECT_EQ(server.Ask(hello).hello_response().station_id(), "after");
}

TEST_F(Dispatch, SingleKindsAnswerWithInstanceZeroAndNoInstancesMergeNothing) {
  hub.Set("Server/ParallelQueries", "true");
  {
    InProcessServer server(hub, table, 1, 3);
    const VRP::Message reply = server.Ask(Request(VRP::Message::TIMESLICES_REQUEST));
    EXPECT_EQ(reply.ok_response().message(), "single 0/3");
    EXPECT_EQ(Events(), (std::vector<std::string>{"new 0", "run 0"}));
  }
  script.Reset();
  InProcessServer server(hub, table, 1, 0);
  // With no instances nothing ever sets a command, so the merged kinds give an empty message; the
  // single kind runs instance 0 even then.
  EXPECT_FALSE(server.Ask(Request(VRP::Message::COUNTER_ITEM_REQUEST)).has_command());
  EXPECT_FALSE(server.Ask(Request(VRP::Message::COUNTER_GROUP_TOPPER_REQUEST)).has_command());
  EXPECT_EQ(server.Ask(Request(VRP::Message::TIMESLICES_REQUEST)).ok_response().message(), "single 0/0");
}

TEST_F(Dispatch, FlowQueriesExportOnlyAsAPlainNewFileInTheExportDirectory) {
  const std::string exports = hub.Path("exports");
  ASSERT_EQ(mkdir(exports.c_str(), 0755), 0);
  hub.Set("Server/SessionExportDir", exports);
  hub.Set("Server/ParallelQueries", "true");
  InProcessServer server(hub, table, 1, 2);
  auto ask = [&](const std::string& name) {
    VRP::Message m = Request(VRP::Message::QUERY_SESSIONS_REQUEST);
    m.mutable_query_sessions_request()->set_outputpath(name);
    return server.Ask(m);
  };

  VRP::Message reply = ask("flows.csv");
  ASSERT_EQ(reply.command(), VRP::Message::QUERY_SESSIONS_RESPONSE) << reply.DebugString();
  // The sessions go to the file instead of the reply, which carries just the status.
  EXPECT_EQ(reply.query_sessions_response().sessions_size(), 0);
  EXPECT_EQ(reply.query_sessions_response().status(), "success");
  // Column by column for instance 1: id, source address, four empty keys, 101, 201, 1000 and four
  // zero counters, five empty columns, the tags, then five zeros. The closing comma ends the 24th
  // column.
  EXPECT_EQ(ReadFile(exports + "/flows.csv"),
            "flow-0,0A.00.00.01,,,,,100,200,0,0,0,0,0,,,,,,web,0,0,0,0,0,\n"
            "flow-1,0A.00.00.01,,,,,101,201,1000,0,0,0,0,,,,,,web,0,0,0,0,0,\n");
  EXPECT_TRUE(log.Has("VRP::Message::QUERY_SESSIONS_REQUEST in "));

  const std::string outside = hub.Path("outside.csv");
  // The link's target does not exist, so an open that followed the link would create it. O_EXCL
  // refuses the link itself, hence "File exists" for it below.
  ASSERT_EQ(symlink(outside.c_str(), (exports + "/link.csv").c_str()), 0);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"flows.csv", "Session export failed: cannot create " + exports + "/flows.csv : File exists"},
      {"link.csv", "Session export failed: cannot create " + exports + "/link.csv : File exists"},
      {"../escape.csv", "Session export refused: not a plain file name: ../escape.csv"},
      {outside, "Session export refused: not a plain file name: " + outside},
      {"..", "Session export refused: not a plain file name: .."},
      {"", "Session export refused: not a plain file name: "},
  };
  for (const auto& [name, text] : refused) {
    SCOPED_TRACE(name);
    reply = ask(name);
    EXPECT_EQ(reply.command(), VRP::Message::ERROR_RESPONSE);
    EXPECT_EQ(reply.error_response().error_message(), "Error handling VRP Request : " + text);
    EXPECT_FALSE(reply.query_sessions_response().has_status());
  }
  // lstat does not follow links, so it reports whatever lies at these two paths outside the export
  // directory; both must be absent.
  struct stat st;
  EXPECT_NE(lstat(outside.c_str(), &st), 0);
  EXPECT_NE(lstat(hub.Path("escape.csv").c_str(), &st), 0);

  // A failed query exports nothing and says so.
  script.Reset({}, {1});
  reply = ask("failed.csv");
  EXPECT_EQ(reply.command(), VRP::Message::ERROR_RESPONSE);
  EXPECT_FALSE(reply.query_sessions_response().has_status());
  EXPECT_NE(lstat((exports + "/failed.csv").c_str(), &st), 0);
}

TEST(SessionExport, RefusesWithoutAConfiguredDirectory) {
  // The name is a plain one, so the empty directory alone causes the refusal.
  EXPECT_EQ(veltor::test::ThrownText([] { ExportSessions(VRP::QuerySessionsResponse(), "", "x.csv"); }),
            "Session export refused: the hub configuration names no export directory");
}

TEST_F(Dispatch, AWorkerAnswersWhatItCanAndRenewsASocketItCannotAnswerOn) {
  // The test plays the load balancer's back end.
  VRP::CZmqContext ctx;
  // A ROUTER socket puts the sender's identity in front of what it receives and takes the first
  // frame of what it sends as the receiver.
  VRP::CZmqSocket back(ctx.get(), ZMQ_ROUTER);
  // The renewed socket comes back under the identity "VRP-7:"; handover lets it take that identity
  // from the old connection instead of being turned away.
  back.SetOption(ZMQ_ROUTER_HANDOVER, 1);
  veltor::test::Bounded(back);
  back.Bind(kVrpBackendEndpoint);
  std::thread worker(CDispatcherThread(ctx.get(), 7, hub.config, 1, table));
  auto next = [&](std::vector<std::string>& labels) {
    VRP::Message m;
    labels.clear();
    VRP::RecvWithLabel(back.get(), m, labels);
    return m;
  };
  std::vector<std::string> labels;
  // The check-in has to be read before anything is sent, since a ROUTER by default silently drops
  // messages to an identity it does not know yet.
  VRP::Message checkin = next(labels);
  EXPECT_EQ(checkin.command(), VRP::Message::DOMAIN_REQUEST);
  EXPECT_EQ(checkin.domain_request().operation(), VRP::REGISTER);
  EXPECT_EQ(checkin.domain_request().node_id(), "VRP-7:");
  EXPECT_EQ(checkin.domain_request().message(), "VRP Worker checking in.");
  EXPECT_EQ(labels, (std::vector<std::string>{"VRP-7:"}));

  // A body that is not a VRP message still has a client to answer.
  const std::string junk = "\xff\xff\xff\xff";
  // Frames by hand: worker identity, empty frame, client label, empty frame, then the body.
  // Sending an empty frame returns 0, so the check asks for at least 0 and not for more.
  for (const std::string& frame : {std::string("VRP-7:"), std::string(), std::string("client-1"), std::string()})
    ASSERT_GE(zmq_send(back.get(), frame.data(), frame.size(), ZMQ_SNDMORE), 0);
  ASSERT_GE(zmq_send(back.get(), junk.data(), junk.size(), 0), 0);
  VRP::Message reply = next(labels);
  EXPECT_EQ(labels, (std::vector<std::string>{"VRP-7:", "client-1"}));
  EXPECT_EQ(reply.command(), VRP::Message::ERROR_RESPONSE);
  EXPECT_EQ(reply.error_response().error_message().rfind("Error handling VRP Request : VRP/recvlabels/parse", 0), 0u);

  // A request without a client label cannot be answered: the worker starts over on a new socket.
  VRP::SendWithLabel(back.get(), Request(VRP::Message::HELLO_REQUEST), {"VRP-7:"});
  // A second registration is the sign of the new socket, and reading it makes sure that the
  // identity is known again before the next send.
  checkin = next(labels);
  EXPECT_EQ(checkin.command(), VRP::Message::DOMAIN_REQUEST);
  EXPECT_TRUE(WaitForLog("VRP-7: renewed its socket and checked in again"));
  VRP::Message hello = Request(VRP::Message::HELLO_REQUEST);
  hello.mutable_hello_request()->set_station_id("again");
  VRP::SendWithLabel(back.get(), hello, {"VRP-7:", "client-2"});
  reply = next(labels);
  EXPECT_EQ(labels, (std::vector<std::string>{"VRP-7:", "client-2"}));
  EXPECT_EQ(reply.hello_response().station_id(), "again");
  EXPECT_EQ(reply.hello_response().node_id(), "VRP-7:");

  // Shutting the context down makes the worker's blocking socket calls fail with ETERM; without it
  // the join would wait for a worker that is still waiting for requests.
  zmq_ctx_shutdown(ctx.get());
  worker.join();
  back.Close();
}
