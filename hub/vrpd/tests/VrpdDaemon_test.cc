// The built daemon on a hub configuration in a scratch directory: command line, start-up, the front end as
// outside clients see it, and the stop.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <sstream>
#include <thread>

#include "common/Platform.h"
#include "common/VeltTime.h"
#include "common/tests/support/TestSupport.h"
#include "hub/vrpd/tests/support/HubTree.h"
#include "idl/ReqClient.h"
#include "idl/ZmqSocket.h"

using veltor::test::Count;
using veltor::test::HubTree;
using veltor::test::ReadFile;
using veltor::test::VrpdProcess;
using veltor::test::WaitForText;

namespace {

// access() follows symbolic links, so a link whose target is missing counts as absent.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The station id comes back in the reply, which lets a caller tell its own answer from another
// client's.
VRP::Message Hello(const std::string& station) {
  VRP::Message m;
  m.set_command(VRP::Message::HELLO_REQUEST);
  m.mutable_hello_request()->set_station_id(station);
  return m;
}

}  // namespace

// Each case runs the daemon until it exits by itself, then compares the exit status and looks for
// a fragment of the output. A fragment such as "Usage : vrpd " therefore matches whatever follows
// it.
TEST(VrpdCommandLine, AnswersVersionHelpAndRefusesBadStarts) {
  HubTree hub;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // a piece of standard output and error
  };
  // --version wins over a further argument, and a directory is refused like a missing file. The
  // last case names a file that does not exist from the current directory, so it fails as invalid.
  // The run after the loop uses a relative name that does exist and gets the full-pathname message
  // instead.
  const std::vector<Case> cases = {
      {{"--version"}, 0, "8.0.3434\n"},
      {{"--version", "more"}, 0, "8.0.3434\n"},
      {{"--help"}, 0, "Usage : vrpd [ --version ] [-demon | -nodemon ]  config-file \n"},
      {{}, 255, "Usage : vrpd "},
      {{"-demon"}, 255, "Usage : vrpd "},
      {{"-nodemon", hub.config, "extra"}, 255, "Usage : vrpd "},
      {{"-nodemon", hub.Path("missing.xml")}, 255, "\n\nInvalid config file " + hub.Path("missing.xml") + "\n"},
      {{"-nodemon", hub.root}, 255, "Invalid config file "},
      {{"-bogus", hub.config}, 255, "Usage : vrpd "},
      {{"-demon", "relative.xml"}, 255, "Invalid config file relative.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    VrpdProcess vrpd(c.args);
    EXPECT_EQ(vrpd.WaitFor(20000), c.status);
    EXPECT_NE(vrpd.output().find(c.output), std::string::npos) << vrpd.output();
  }
  // Checked once after the loop, so a PID file left behind by any of the cases shows up here.
  EXPECT_FALSE(Exists(hub.pidFile));

  // A relative path exists here only from the scratch directory's point of view.
  char* here = get_current_dir_name();
  // get_current_dir_name() returns malloc'ed memory, so the path is copied before that memory is
  // freed.
  const std::string cwd = here;
  free(here);
  // The working directory belongs to the whole test process and is inherited by the daemon it
  // starts. The checks up to the second chdir() are EXPECTs, which do not return early, so the old
  // directory is restored even when one of them fails.
  ASSERT_EQ(chdir(hub.root.c_str()), 0);
  VrpdProcess relative({"-demon", "veltorHubConfig.xml"});
  EXPECT_EQ(relative.WaitFor(20000), 255);
  EXPECT_NE(relative.output().find("Specify full pathnames with -demon : veltorHubConfig.xml \n"), std::string::npos);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST(VrpdDaemon, ServesHelloAndUnknownCommandsToAPythonClient) {
  HubTree hub;
  // Runs the same exchange over the ipc endpoint and over TCP. The TCP entry with port 0 only
  // selects the branch below, which replaces it with a concrete address.
  for (const std::string& endpoint : {hub.endpoint, std::string("tcp://127.0.0.1:0")}) {
    SCOPED_TRACE(endpoint);
    std::string target = endpoint;
    if (endpoint.rfind("tcp", 0) == 0) {
      // A port the kernel has just handed out and taken back.
      VRP::CZmqContext ctx;
      // Binding to port * lets the system choose, and LastEndpoint() reports the number chosen.
      // Probe and context end with this block, before the daemon is started on that address.
      VRP::CZmqSocket probe(ctx.get(), ZMQ_ROUTER);
      probe.Bind("tcp://127.0.0.1:*");
      target = probe.LastEndpoint();
    }
    hub.Set("Server/ZmqConnection", target);
    auto vrpd = VrpdProcess::Serve(hub, 2);
    // The daemon's clock: time() reads a coarser one, which can still show the last second after it.
    const long before = CVeltTime::now_tv_sec();
    // One output line is expected per argument, in the same order: a hello, five bare command
    // codes and one message of raw bytes.
    const std::vector<std::string> lines = veltor::test::PythonClient(
        target, {"hello:station-7", "code:0", "code:2", "code:157", "code:7", "code:116", "hex:ffffffff"});
    const long after = CVeltTime::now_tv_sec();
    ASSERT_EQ(lines.size(), 7u) << testing::PrintToString(lines);

    std::istringstream hello(lines[0]);
    std::string name, node, station, greeting;
    long secs = 0;
    // Extraction splits at blanks, so a line like "HELLO_RESPONSE VRP-0: station-7 hello_from_vrp
    // 1700000000" fills the five variables. The node keeps its colon, and with two workers it is
    // either VRP-0: or VRP-1:.
    hello >> name >> node >> station >> greeting >> secs;
    EXPECT_EQ(name, "HELLO_RESPONSE");
    EXPECT_TRUE(node == "VRP-0:" || node == "VRP-1:") << node;
    EXPECT_EQ(station, "station-7");
    EXPECT_EQ(greeting, "hello_from_vrp");
    // The reply's time must lie between the two readings taken around the client run. The bounds
    // are inclusive because all three are whole seconds and may be equal.
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);
    // The request's code appears twice in the reply, as the error's own number and at the end of
    // the text: 157 gives "ERROR_RESPONSE 157 -1 ... code = 157".
    for (const auto& [line, code] : std::vector<std::pair<std::string, int>>{
             {lines[1], 0}, {lines[2], 2}, {lines[3], 157}, {lines[4], 7}, {lines[5], 116}}) {
      EXPECT_EQ(line, "ERROR_RESPONSE " + std::to_string(code) +
                          " -1 Error handling VRP Request : Unknown command received code = " + std::to_string(code));
    }
    // Bytes that do not parse yield no command to echo, so the code is 0. Only the beginning of
    // the text is compared.
    EXPECT_EQ(lines[6].rfind("ERROR_RESPONSE 0 -1 Error handling VRP Request : VRP/recvlabels/parse - malformed", 0),
              0u)
        << lines[6];
    // The daemon is stopped before its log is read, so the log is no longer growing when it is
    // searched.
    EXPECT_EQ(vrpd->Stop(), 0);
    const std::string log = hub.Log();
    EXPECT_NE(log.find("Rcv HELLO_REQUEST  station_id: station-7, message: from python"), std::string::npos);
    EXPECT_NE(log.find("[REQ] Unknown command received code = 157"), std::string::npos);
    EXPECT_NE(log.find("VRP:PROXY Frontend VRP HELLO_REQUEST from "), std::string::npos);
  }
}

// 200 clients with 5 rounds each make 1000 exchanges over 4 workers. A reply routed to the wrong
// client shows up as a station id that the receiver did not send.
TEST(VrpdDaemon, TwoHundredConcurrentClientsEachGetTheirOwnAnswer) {
  HubTree hub;
  hub.Set("Server/NumServers", "4");
  auto vrpd = VrpdProcess::Serve(hub, 4);
  // A ZeroMQ context may be shared between threads but ordinary sockets may not, so each thread
  // builds its own client on this one context. Declared before the threads, it outlives their use
  // of it.
  VRP::CZmqContext ctx;
  constexpr int kClients = 200;
  constexpr int kRounds = 5;
  std::atomic<int> own{0}, wrong{0}, failed{0};
  std::vector<std::thread> clients;
  // Holds the threads back until all of them have been created, so that their requests overlap
  // instead of trickling in as threads start.
  std::atomic<bool> go{false};
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because the loop goes on changing it while the threads run.
    // Everything else is captured by reference and stays alive until the joins below.
    clients.emplace_back([&, c] {
      VRP::CReqClient client(ctx.get(), hub.endpoint, 0);
      while (!go) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        // Unique to client and round, for example "client-17-3", so a late reply to an earlier
        // round of the same client would count as wrong too.
        const std::string station = "client-" + std::to_string(c) + "-" + std::to_string(r);
        VRP::Message reply;
        try {
          client.Exchange(Hello(station), reply, 30);
        } catch (const std::exception&) {
          // An exception leaving the thread function would terminate the whole test program.
          // Counting it and going on keeps own + wrong + failed equal to the number of exchanges.
          ++failed;
          continue;
        }
        const bool mine = reply.command() == VRP::Message::HELLO_RESPONSE &&
                          reply.hello_response().station_id() == station &&
                          reply.hello_response().node_id().rfind("VRP-", 0) == 0;
        ++(mine ? own : wrong);
      }
    });
  }
  go = true;
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(own, kClients * kRounds);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(vrpd->Stop(), 0);
}

TEST(VrpdDaemon, StopsOnSigtermJoiningItsWorkersAndRemovingThePidFile) {
  HubTree hub;
  hub.Set("Server/NumServers", "3");
  auto vrpd = VrpdProcess::Serve(hub, 3);
  // The file holds the bare process number with no newline, as the exact comparison requires.
  EXPECT_EQ(ReadFile(hub.pidFile), std::to_string(vrpd->pid()));
  struct stat st;
  ASSERT_EQ(stat((hub.root + "/vrp.sock").c_str(), &st), 0);
  // The mask drops the file type bits, leaving owner and group read and write and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  const std::string pid = std::to_string(vrpd->pid());
  EXPECT_EQ(vrpd->Stop(), 0);
  EXPECT_FALSE(Exists(hub.pidFile));
  const std::string log = hub.Log();
  // One line for each of the three configured workers shows that all of them ended before the
  // process did.
  EXPECT_EQ(Count(log, " Thread quitting bye "), 3) << log;
  const std::vector<std::string> messages = veltor::test::LogMessages(log);
  const std::string user = veltor::platform::UserName(geteuid());
  // Each entry must equal a whole log message, but their order is not checked. The privilege line
  // depends on who runs the test: root sees a drop to its own user name, anyone else the notice
  // that no drop was needed.
  for (const std::string& line : {
           std::string("INFO Version  : 8.0.3434"),
           std::string("INFO VRP server threads for streaming DB interface frontend"),
           geteuid() == 0 ? "INFO Drop Privilege : Dropped down to user   : " + user
                          : std::string("WARN Priv Drop not needed because we are not running privileged "),
           "INFO PID " + pid + " written to file " + hub.pidFile,
           "INFO VRP ROUTER bind()  on frontend  " + hub.endpoint,
           "DEBUG Deleting PID file " + hub.pidFile,
       })
    EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line << "\n" << log;
}

TEST(VrpdDaemon, AFrontEndThatCannotBeBoundEndsTheStart) {
  HubTree hub;
  // The directory does not exist, so the socket file cannot be created and the bind fails.
  const std::string endpoint = "ipc://" + hub.root + "/no-such-dir/vrp.sock";
  hub.Set("Server/ZmqConnection", endpoint);
  VrpdProcess refused({"-nodemon", hub.config});
  EXPECT_EQ(refused.WaitFor(20000), 255);
  const std::vector<std::string> messages = veltor::test::LogMessages(hub.Log());
  // Compared as a prefix, since the error detail follows it in the log.
  const std::string failed = "ERROR  VRP ROUTER zmq_bind() on frontend  " + endpoint + " failed err = ";
  EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                         [&](const std::string& m) { return m.rfind(failed, 0) == 0; }),
            messages.end())
      << hub.Log();
}

TEST(VrpdDaemon, RefusesASecondInstanceButNotAStalePidFile) {
  HubTree hub;
  // A live process that is not a query daemon does not hold the place.
  veltor::test::WriteFile(hub.pidFile, std::to_string(getpid()));
  auto first = VrpdProcess::Serve(hub, 2);
  EXPECT_EQ(ReadFile(hub.pidFile), std::to_string(first->pid()));

  VrpdProcess second({"-nodemon", hub.config});
  EXPECT_EQ(second.WaitFor(20000), 255);
  EXPECT_NE(second.output().find("veltor_vrpd: already running pidfile=" + hub.pidFile + " \n"), std::string::npos);
  // The refused start must leave the running daemon's PID file as it was.
  EXPECT_EQ(ReadFile(hub.pidFile), std::to_string(first->pid()));
  EXPECT_EQ(first->Stop(), 0);
}

// One query daemon per context, whatever stands at its PID file's name (the run-as user writes its directory):
// while one runs on the context's file, a second is refused before it binds, which would take the first's ipc
// endpoint over, and the first goes on answering there.
TEST(VrpdDaemon, ASecondDaemonOfTheContextIsRefusedWhateverStandsAtThePidFile) {
  const struct {
    const char* name;
    std::function<void(const std::string& at, pid_t first)> put;  // none: the file removed
  } cases[] = {
      {"text", [](const std::string& at, pid_t) { veltor::test::WriteFile(at, "not a process id\n"); }},
      {"FIFO", [](const std::string& at, pid_t) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }},
      {"link to a file naming the first",
       [](const std::string& at, pid_t first) {
         // The link and the file it names are separate; the rename() below moves the link itself
         // and leaves this target in place.
         veltor::test::WriteFile(at + ".target", std::to_string(first));
         ASSERT_EQ(symlink((at + ".target").c_str(), at.c_str()), 0);
       }},
      {"removed", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubTree hub;
    auto first = VrpdProcess::Serve(hub, 2);
    std::remove(hub.pidFile.c_str());
    if (c.put) {
      c.put(hub.Path("replacement"), first->pid());
      ASSERT_EQ(rename(hub.Path("replacement").c_str(), hub.pidFile.c_str()), 0);
    }
    struct stat before {}, after {};
    const std::string socket = hub.endpoint.substr(std::string("ipc://").size());
    ASSERT_EQ(stat(socket.c_str(), &before), 0);

    VrpdProcess second({"-nodemon", hub.config});
    EXPECT_EQ(second.WaitFor(20000), 255);
    EXPECT_NE(second.output().find("veltor_vrpd: already running pidfile=" + hub.pidFile + " \n"), std::string::npos)
        << second.output();
    ASSERT_EQ(stat(socket.c_str(), &after), 0);
    // Binding an ipc endpoint again replaces the socket file, which would normally show as a
    // different inode. The hello that follows confirms that the first daemon still answers there.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the first's endpoint was taken over";
    const auto lines = veltor::test::PythonClient(hub.endpoint, {"hello:x"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("HELLO_RESPONSE", 0), 0u) << lines[0];
    EXPECT_EQ(first->Stop(), 0);
  }
}

TEST(VrpdDaemon, WithoutWorkersEveryRequestGetsAnErrorReply) {
  HubTree hub;
  hub.Set("Server/NumServers", "0");
  VrpdProcess vrpd({"-nodemon", hub.config});
  // With no workers to wait for, the bind message in the log is the sign that requests can be
  // sent.
  ASSERT_TRUE(WaitForText([&] { return hub.Log(); }, "VRP ROUTER bind()  on frontend"));
  const auto lines = veltor::test::PythonClient(hub.endpoint, {"hello:x", "code:157"});
  // The first number is again the request's own command: 1 for the hello, 157 for the bare code.
  // Even a valid hello is answered with an error instead of leaving the client waiting.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ERROR_RESPONSE 1 -1 Error handling VRP Request : no request worker available",
                       "ERROR_RESPONSE 157 -1 Error handling VRP Request : no request worker available"}));
  EXPECT_EQ(vrpd.Stop(), 0);
}

TEST(VrpdDaemon, WarnsOfATcpFrontEndBeyondLoopback) {
  HubTree hub;
  VRP::CZmqContext ctx;
  VRP::CZmqSocket probe(ctx.get(), ZMQ_ROUTER);
  probe.Bind("tcp://0.0.0.0:*");
  const std::string any = probe.LastEndpoint();
  // The probe stays in scope until the test ends, so it must be closed here to release the port
  // for the daemon. Its address is read beforehand.
  probe.Close();
  hub.Set("Server/ZmqConnection", any);
  auto vrpd = VrpdProcess::Serve(hub, 2);
  EXPECT_EQ(vrpd->Stop(), 0);
  EXPECT_NE(hub.Log().find("is reachable beyond loopback; the daemon does not authenticate its clients"),
            std::string::npos);
}

TEST(VrpdDaemon, DetachesWithDemonAndStopsFromItsPidFile) {
  HubTree hub;
  // The detached daemon is nobody's child here: should the test fail half-way, it must not outlive it.
  struct KillLeftover {
    const HubTree& hub;
    // Runs on every way out of the test, including a failed ASSERT. The guard is declared after
    // the hub and so destroyed before it, while the hub's paths can still be used.
    ~KillLeftover() { veltor::test::SignalFromPidFile(hub.pidFile, SIGKILL, hub.config); }
  } leftover{hub};
  VrpdProcess parent({"-demon", hub.config});
  EXPECT_EQ(parent.WaitFor(20000), 0);
  ASSERT_TRUE(WaitForText([&] { return hub.Log(); }, "Backend VRP : DOMAIN_REQUEST", 2)) << hub.Log();
  const pid_t daemon = static_cast<pid_t>(std::stol(ReadFile(hub.pidFile)));
  // The process that was started has already exited with 0; the one serving is another, known only
  // through the PID file.
  EXPECT_NE(daemon, parent.pid());
  EXPECT_EQ(veltor::test::PythonClient(hub.endpoint, {"code:157"}).size(), 1u);
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  // waitpid() works only on children, so the end is seen from outside. The lambda turns the file's
  // absence into the text "gone" because WaitForText looks for text.
  EXPECT_TRUE(WaitForText([&] { return Exists(hub.pidFile) ? std::string() : std::string("gone"); }, "gone"));
  EXPECT_TRUE(WaitForText([&] { return hub.Log(); }, "[VRPD] stopped, exit status 0"));
}

// Detached, the start is its starter's: it ends once the front end is bound, the PID file (made in place of
// a FIFO at its name) naming the daemon, or with the reason and status of a start that failed.
TEST(VrpdDaemon, ADetachedStartEndsWhereItsStarterSeesIt) {
  HubTree hub;
  struct KillLeftover {
    const HubTree& hub;
    ~KillLeftover() { veltor::test::SignalFromPidFile(hub.pidFile, SIGKILL, hub.config); }
  } leftover{hub};
  ASSERT_EQ(mkfifo(hub.pidFile.c_str(), 0600), 0);
  VrpdProcess parent({"-demon", hub.config});
  // Nothing is awaited in the log here: status 0 alone must mean that the PID file can already be
  // used to signal the daemon.
  ASSERT_EQ(parent.WaitFor(20000), 0) << parent.output();
  const pid_t daemon = veltor::test::SignalFromPidFile(hub.pidFile, SIGTERM, hub.config);
  EXPECT_GT(daemon, 0) << "the PID file names the serving daemon";
  // The same hub is used again below, so the first daemon has to be finished before the next
  // start.
  EXPECT_TRUE(WaitForText([&] { return hub.Log(); }, "[VRPD] stopped, exit status 0"));

  const std::string endpoint = "ipc://" + hub.root + "/no-such-dir/vrp.sock";
  hub.Set("Server/ZmqConnection", endpoint);
  VrpdProcess unbound({"-demon", hub.config});
  EXPECT_EQ(unbound.WaitFor(20000), 255);
  EXPECT_NE(unbound.output().find("veltor_vrpd: cannot bind " + endpoint), std::string::npos) << unbound.output();
  EXPECT_FALSE(Exists(hub.pidFile));

  // The endpoint set above still cannot be bound, yet the PID file's error is the one expected, so
  // that file has to be opened before the bind.
  const std::string lost = hub.root + "/none/vrpd.pid";
  hub.Set("Server/PidFile", lost);
  VrpdProcess refused({"-demon", hub.config});
  EXPECT_EQ(refused.WaitFor(20000), 255);
  EXPECT_NE(refused.output().find("veltor_vrpd: Unable to open PID file  " + lost + ": No such file or directory"),
            std::string::npos)
      << refused.output();
}

TEST(VrpdDaemon, AsRootDropsToTheConfiguredUserAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  HubTree hub;
  // After the drop the daemon is no longer root, but still has to create files in this directory.
  chmod(hub.root.c_str(), 0777);
  // Created by root in advance, so the ownership checks below show that an existing log file is
  // handed over to the configured user and group.
  veltor::test::WriteFile(hub.logDir + "/vrpd-001.log", "");
  hub.Set("App/User", "nobody.nogroup");
  auto vrpd = VrpdProcess::Serve(hub, 2);
  const std::string status = ReadFile("/proc/" + std::to_string(vrpd->pid()) + "/status");
  uid_t nobody = 0;
  gid_t nogroup = 0, primary = 0;
  // LookupUser also fills in the user's primary group, which is not compared; the expected group
  // is the one named after the dot in App/User.
  ASSERT_EQ(veltor::platform::LookupUser("nobody", nobody, primary), 0);
  ASSERT_EQ(veltor::platform::LookupGroup("nogroup", nogroup), 0);
  const std::string u = std::to_string(nobody), g = std::to_string(nogroup);
  // The Uid and Gid lines in /proc list the real, effective, saved and filesystem ids. The first
  // three are compared, since a saved id of 0 would let the process become root again.
  EXPECT_NE(status.find("Uid:\t" + u + "\t" + u + "\t" + u), std::string::npos) << status;
  EXPECT_NE(status.find("Gid:\t" + g + "\t" + g + "\t" + g), std::string::npos) << status;
  // Supplementary groups are separate from the Gid line; a list beginning with 0 would mean root's
  // group was kept.
  EXPECT_EQ(status.find("Groups:\t0"), std::string::npos) << status;
  struct stat st;
  ASSERT_EQ(stat((hub.logDir + "/vrpd-001.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody);
  EXPECT_EQ(st.st_gid, nogroup);
  EXPECT_EQ(vrpd->Stop(), 0);
  EXPECT_NE(hub.Log().find("Drop Privilege : Dropped down to user   : nobody"), std::string::npos);

  // An unknown user must end the start with an error rather than let the daemon go on as root, and
  // no PID file may remain.
  hub.Set("App/User", "no-such-user.nogroup");
  VrpdProcess refused({"-nodemon", hub.config});
  EXPECT_EQ(refused.WaitFor(20000), 255);
  EXPECT_NE(hub.Log().find("Drop Privilege : User does not exist  no-such-user"), std::string::npos);
  EXPECT_FALSE(Exists(hub.pidFile));
}
