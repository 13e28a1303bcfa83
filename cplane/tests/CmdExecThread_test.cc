// The command executor on a real REP socket, driven by a REQ client as the responder drives it.

#include "cplane/CmdExecThread.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/tests/support/TestSupport.h"
#include "cplane/tests/support/CplaneDomain.h"
#include "idl/PBufUtils.h"
#include "idl/ReqClient.h"
#include "idl/VrpFraming.h"

namespace veltor::test {
namespace {

// What the handlers saw, shared with the test.
struct Journal {
  // Guards events, because the handlers add to it from outside the test's thread while the test
  // reads it.
  std::mutex mutex;
  std::vector<std::string> events;
  void Add(const std::string& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
  }
  // Returns a copy, so a test can compare the events without holding the lock against handlers
  // still running.
  std::vector<std::string> Get() {
    std::lock_guard lock(mutex);
    return events;
  }
};

VRP::Message Hello(const std::string& what, bool async = false) { return HelloTo("", what, async); }

VRP::Message Poll(int64_t token) {
  VRP::Message msg;
  msg.set_command(VRP::Message_Command_ASYNC_REQUEST);
  msg.mutable_async_request()->set_token(token);
  return msg;
}

class ExecutorTest : public ::testing::Test {
 protected:
  // Must run before Ask or SendExit, since it sets the endpoint, starts the executor and creates
  // the client. The limits are passed in here, so a test has to choose them first.
  void Start(CmdExecLimits limits = {}) {
    endpoint = "ipc://" + (dir / "exec");
    // The handlers capture these pointers instead of the fixture. They stay valid because TearDown
    // joins the thread before the members are destroyed.
    auto journal = &this->journal;
    auto release = &this->release;
    CCmdExecThread exec(dir / "agent.xml", "probe0", endpoint, [journal, release](DomainHandlerTable& table) {
      table[VRP::Message_Command_SUBSYSTEM_INIT] = [journal](const VRP::Message& m, const task_context_t& c) {
        // A message with only its command set takes 2 bytes, one for the field tag and one for the
        // value, so the comparison is true and the line reads "init 1 probe0".
        journal->Add("init " + std::to_string(m.ByteSizeLong() == 2) + " " + c.nodeId);
        return CPBufUtils::MkOKResponse(m, "init");
      };
      // Never called: the executor serves these two itself.
      table[VRP::Message_Command_ASYNC_REQUEST] = [journal](const VRP::Message& m, const task_context_t&) {
        journal->Add("async handler");
        return m;
      };
      // Both commands share one handler, so a single "async handler" line would betray either of
      // them reaching the table.
      table[VRP::Message_Command_SUBSYSTEM_EXIT] = table[VRP::Message_Command_ASYNC_REQUEST];
      table[VRP::Message_Command_HELLO_REQUEST] = [journal, release](const VRP::Message& m, const task_context_t& c) {
        const std::string what = m.hello_request().message();
        if (what == "throw") throw std::runtime_error("handler says no");
        // An int is not a std::exception, so this takes a different way out of the handler than
        // the throw above and carries no text for the reply.
        if (what == "odd") throw 7;
        // Keeps a request unfinished for as long as the test needs; the loop ends once release is
        // set.
        if (what == "wait")
          while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (what == "actions") {
          c.postReplyActions.push_back([journal]() { journal->Add("action 1"); });
          c.postReplyActions.push_back([journal]() { journal->Add("action 2"); });
        }
        // Written after the actions were queued, so "hello actions" standing before "action 1" in
        // the journal shows that they were deferred and not run on the spot.
        journal->Add("hello " + what + " " + c.logPrefix);
        VRP::Message reply;
        reply.set_command(VRP::Message_Command_HELLO_RESPONSE);
        reply.mutable_hello_response()->set_node_id(what);
        return reply;
      };
    }, limits);
    thread = std::thread(std::move(exec));
    client = std::make_unique<VRP::CReqClient>(context.get(), endpoint, 0);
  }

  VRP::Message Ask(const VRP::Message& request) {
    VRP::Message reply;
    client->Exchange(request, reply, 10);
    return reply;
  }

  // Polls until the reply is not ASYNC_RESPONSE.
  VRP::Message Await(int64_t token) {
    // Only the number of polls is bounded, with no pause between them. An ERROR_RESPONSE ends the
    // loop too, so a failed handler or an unknown token comes back at once.
    for (int i = 0; i < 20; ++i) {
      VRP::Message reply = Ask(Poll(token));
      if (reply.command() != VRP::Message_Command_ASYNC_RESPONSE) return reply;
    }
    ADD_FAILURE() << "token " << token << " never ready";
    return {};
  }

  // Sends SUBSYSTEM_EXIT as the agent's main thread does; returns the socket, for a reply that must not come.
  VRP::CZmqSocket SendExit() {
    VRP::Message exitMsg;
    exitMsg.set_command(VRP::Message_Command_SUBSYSTEM_EXIT);
    // A REQ socket must receive its reply before it may send again, and none comes to this
    // command. A socket of its own keeps the client usable.
    VRP::CZmqSocket req(context.get(), ZMQ_REQ);
    // TearDown drops the returned socket straight after the send. With this linger ZeroMQ goes on
    // trying to deliver the message for up to 1000 ms after the close; with 0 it could be
    // discarded and the join would wait forever.
    req.SetOption(ZMQ_LINGER, 1000);
    req.Connect(endpoint.c_str());
    VRP::Send(req.get(), exitMsg);
    return req;
  }

  void TearDown() override {
    // Set before the exit is sent, so that a handler still in its "wait" loop can finish. A test
    // may therefore end with such a request running, as the expiry test does with token 1.
    release = true;
    // False when the test never called Start or has already joined the thread itself; then nobody
    // is left to take an exit.
    if (thread.joinable()) {
      SendExit();
      thread.join();
    }
  }

  // Declared first because the log is built from it, and so destroyed last, after everything that
  // uses files below it.
  TempDir dir;
  LogCapture log{dir / "log"};
  std::string endpoint;
  Journal journal;
  std::atomic<bool> release{false};
  // Declared before the client, so the client built on this context is destroyed first.
  VRP::CZmqContext context;
  std::unique_ptr<VRP::CReqClient> client;
  std::thread thread;
};

TEST_F(ExecutorTest, SynchronousRequestsGetTheirHandlersReplyOrAnError) {
  Start();
  struct Case {
    VRP::Message request;
    VRP::Message_Command command;
    std::string text;  // node id of the HELLO_RESPONSE, or the error text
  };
  VRP::Message config;
  config.set_command(VRP::Message_Command_CONFIG_REQUEST);
  // Asking for asynchronous work does not help a command without a handler: it gets the error
  // directly, not a token.
  VRP::Message configAsync = config;
  configAsync.set_run_async(true);
  const std::vector<Case> cases = {
      {Hello("a"), VRP::Message_Command_HELLO_RESPONSE, "a"},
      {Hello("throw"), VRP::Message_Command_ERROR_RESPONSE, "handler says no"},
      {Hello("odd"), VRP::Message_Command_ERROR_RESPONSE, "handler failed with a non-standard exception"},
      {config, VRP::Message_Command_ERROR_RESPONSE, "Unknown command received 103"},
      {configAsync, VRP::Message_Command_ERROR_RESPONSE, "Unknown command received 103"},
      {Poll(99), VRP::Message_Command_ERROR_RESPONSE, "Async request token not found id = 99"},
  };
  // All rows go through one client and one executor, so each row after a failing one also shows
  // that the executor survived the error.
  for (const Case& c : cases) {
    const VRP::Message reply = Ask(c.request);
    ASSERT_EQ(reply.command(), c.command) << reply.DebugString();
    if (c.command == VRP::Message_Command_ERROR_RESPONSE) {
      EXPECT_EQ(reply.error_response().error_message(), c.text);
      EXPECT_EQ(reply.error_response().original_command(), c.request.command());
      EXPECT_EQ(reply.error_response().error_code(), -1);
    } else {
      EXPECT_EQ(reply.hello_response().node_id(), c.text);
    }
  }
  EXPECT_TRUE(log.Has("[CFGEXC][probe0]S/R dispatch error = handler says no"));
  EXPECT_TRUE(log.Has("Unknown VRP command received  103"));
  // The init handler ran once, first, with a message holding only its command; the two commands the executor
  // serves itself never reached their handlers.
  const auto events = journal.Get();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "init 1 probe0");
  EXPECT_EQ(std::count(events.begin(), events.end(), "async handler"), 0);

  // Unlike the exit and poll commands, an init sent by a client does go to its handler. It is sent
  // after the journal was copied, so it does not disturb the checks above.
  VRP::Message init;
  init.set_command(VRP::Message_Command_SUBSYSTEM_INIT);
  EXPECT_EQ(Ask(init).ok_response().message(), "init");
}

TEST_F(ExecutorTest, PostReplyActionsRunInOrderOnceForSyncAndAsync) {
  Start();
  EXPECT_EQ(Ask(Hello("actions")).command(), VRP::Message_Command_HELLO_RESPONSE);
  // The reply to "actions" can arrive before its actions have run. The answer to "b" proves they
  // are done, which makes the journal complete enough to compare.
  EXPECT_EQ(Ask(Hello("b")).command(), VRP::Message_Command_HELLO_RESPONSE);
  std::vector<std::string> expected = {"init 1 probe0", "hello actions [CFGEXC][probe0]", "action 1", "action 2",
                                       "hello b [CFGEXC][probe0]"};
  EXPECT_EQ(journal.Get(), expected);

  // An asynchronous handler's actions run once its reply has been fetched.
  const VRP::Message queued = Ask(Hello("actions", true));
  ASSERT_EQ(queued.command(), VRP::Message_Command_ASYNC_RESPONSE);
  EXPECT_EQ(Await(queued.async_response().token()).command(), VRP::Message_Command_HELLO_RESPONSE);
  // The actions follow the reply, before the executor takes the next request.
  EXPECT_EQ(Ask(Hello("c")).command(), VRP::Message_Command_HELLO_RESPONSE);
  expected.insert(expected.end(), {"hello actions [CFGEXC][probe0]", "action 1", "action 2", "hello c [CFGEXC][probe0]"});
  EXPECT_EQ(journal.Get(), expected);
}

TEST_F(ExecutorTest, AsynchronousRequestsAreQueuedPolledAndCollectedOnce) {
  Start();
  const VRP::Message first = Ask(Hello("wait", true));
  const VRP::Message second = Ask(Hello("throw", true));
  ASSERT_EQ(first.command(), VRP::Message_Command_ASYNC_RESPONSE);
  EXPECT_EQ(first.async_response().token(), 1);
  EXPECT_EQ(first.async_response().status(), "async queued");
  EXPECT_EQ(second.async_response().token(), 2);

  // Token 1 waits for the release: not ready, and the answer names token 1.
  const VRP::Message notReady = Ask(Poll(1));
  ASSERT_EQ(notReady.command(), VRP::Message_Command_ASYNC_RESPONSE);
  EXPECT_EQ(notReady.async_response().token(), 1);
  EXPECT_EQ(notReady.async_response().status(), "not ready yet ");

  // Token 2 is collected while token 1 is still held, so a blocked request does not hold up a
  // later one.
  const VRP::Message failed = Await(2);
  ASSERT_EQ(failed.command(), VRP::Message_Command_ERROR_RESPONSE);
  EXPECT_EQ(failed.error_response().error_message(), "handler says no");

  release = true;
  const VRP::Message done = Await(1);
  ASSERT_EQ(done.command(), VRP::Message_Command_HELLO_RESPONSE);
  EXPECT_EQ(done.hello_response().node_id(), "wait");
  EXPECT_EQ(Ask(Poll(1)).error_response().error_message(), "Async request token not found id = 1");
}

TEST_F(ExecutorTest, PendingAsynchronousRequestsAreBoundedAndUnfetchedResultsExpire) {
  CmdExecLimits limits;
  limits.maxPendingAsync = 2;
  limits.asyncResultSecs = 1;
  Start(limits);
  EXPECT_EQ(Ask(Hello("wait", true)).async_response().token(), 1);
  EXPECT_EQ(Ask(Hello("x", true)).async_response().token(), 2);
  // The limit is 2. Token 1 is running and token 2 may well have finished, but an unfetched result
  // keeps its place, so the third request is refused.
  const VRP::Message refused = Ask(Hello("y", true));
  ASSERT_EQ(refused.command(), VRP::Message_Command_ERROR_RESPONSE);
  EXPECT_EQ(refused.error_response().error_message(), "too many asynchronous requests pending (2), try again later");

  // Token 2 finished and is never fetched: it is dropped once it has waited its second, and that frees
  // a place while token 1 still runs.
  VRP::Message config;
  // This command has no handler here, so the requests of the loop below are answered with errors
  // and take up no asynchronous place.
  config.set_command(VRP::Message_Command_CONFIG_REQUEST);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!log.Has("Dropping ASYNC result of token 2") && std::chrono::steady_clock::now() < deadline) {
    Ask(config);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(log.Has("Dropping ASYNC result of token 2"));
  EXPECT_EQ(Ask(Poll(2)).command(), VRP::Message_Command_ERROR_RESPONSE);
  // The refused "y" used up no number: after tokens 1 and 2 the next one is 3.
  EXPECT_EQ(Ask(Hello("z", true)).async_response().token(), 3);
  // A running request is never dropped.
  EXPECT_EQ(Ask(Poll(1)).async_response().status(), "not ready yet ");
}

TEST_F(ExecutorTest, SubsystemExitEndsTheThreadWithoutAReply) {
  Start();
  EXPECT_EQ(Ask(Hello("a")).command(), VRP::Message_Command_HELLO_RESPONSE);
  // Kept in a variable because a discarded socket would close, and no reply could then be looked
  // for.
  VRP::CZmqSocket req = SendExit();
  // Joining here leaves TearDown nothing to stop. It also means that the executor is gone before
  // the poll, so only a reply already sent could still arrive.
  thread.join();
  zmq_pollitem_t item = {req.get(), 0, ZMQ_POLLIN, 0};
  // A result of 0 means that no socket became readable within the 200 ms.
  EXPECT_EQ(zmq_poll(&item, 1, 200), 0);
  EXPECT_TRUE(log.Has("Exiting subsystem thread due to command "));
  EXPECT_TRUE(log.Has("Thread exiting on user request"));
}

}  // namespace
}  // namespace veltor::test
