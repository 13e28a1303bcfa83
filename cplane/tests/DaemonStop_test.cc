// SIGTERM sent to the detached agents, veltor_ipdrd, veltor_geoserver and veltor_udpsink at random moments of
// their work: while they start, just after, while they serve a request and while they idle. No thread of theirs
// takes it, and each must end by itself with status 0 within its stop time, its PID file gone. The test is the
// subreaper of what it starts, so a detached daemon becomes its child once its starter has gone, and its status
// is read through a pidfd; in the sanitizer tree a report ends the daemon with another status, and is kept in
// the scratch directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/ProcUtils.h"
#include "common/tests/support/TestSupport.h"
#include "cplane/tests/support/CplaneDomain.h"
#include "idl/VrpFraming.h"
#include "idl/ZmqSocket.h"

namespace veltor::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each daemon is started and stopped this many times, at a moment drawn anew each time.
constexpr int kRounds = 20;

enum class Moment { kStarting, kJustStarted, kServing, kIdle };
const char* const kMomentNames[] = {"while it starts", "just after its start", "while it serves a request",
                                    "while it idles"};

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
bool PidfdSignal(int fd, int sig) { return syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0; }

std::string OwnUser() {
  std::string user, group;
  veltor::utils::proc::RunPopen2(std::vector<std::string>{"id", "-un"}, user);
  veltor::utils::proc::RunPopen2(std::vector<std::string>{"id", "-gn"}, group);
  return user.substr(0, user.find('\n')) + "." + group.substr(0, group.find('\n'));
}

// A request sent and left in flight: nobody waits for its answer, and nothing waits for it at the end.
class CInFlight {
 public:
  CInFlight(const std::string& endpoint, const VRP::Message& request) : m_socket(m_context.get(), ZMQ_REQ) {
    m_socket.SetOption(ZMQ_LINGER, 0);
    m_socket.Connect(endpoint.c_str());
    VRP::Send(m_socket.get(), request);
  }

 private:
  VRP::CZmqContext m_context;
  VRP::CZmqSocket m_socket;
};

// Kills what the test started and left behind should the test itself be killed (a ctest time-out): a process
// in a session of its own that holds a pidfd of every daemon it is told of and kills them all once the test's
// end of its input closes.
class CLeftoverGuard {
 public:
  CLeftoverGuard() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    m_pid = fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid == 0) {
      setsid();
      dup2(fds[0], 0);
      execl("/usr/bin/python3", "python3", "-c",
            "import os, signal, sys\n"
            "held = []\n"
            "for line in sys.stdin:\n"
            "    try: held.append(os.pidfd_open(int(line)))\n"
            "    except OSError: pass\n"
            "for fd in held:\n"
            "    try: signal.pidfd_send_signal(fd, signal.SIGKILL)\n"
            "    except OSError: pass\n",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[0]);
    m_out = fds[1];
  }
  ~CLeftoverGuard() {
    close(m_out);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_t pid() const { return m_pid; }
  void Watch(pid_t pid) {
    const std::string line = std::to_string(pid) + "\n";
    ssize_t ignored = write(m_out, line.data(), line.size());
    (void)ignored;
  }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
};

// One daemon as a user runs it: its command line (detaching), its PID file, its stop time, and the requests
// of its work: one put in flight, one carried out to its answer.
struct Daemon {
  std::vector<std::string> argv;
  std::string pidFile;
  std::string log;  // for a failure's message
  std::chrono::seconds stopTime{5};
  std::function<std::shared_ptr<void>()> sendRequest;  // returns at once with what keeps the request going
  std::function<void()> serveRequest;                  // returns once the daemon answered it
  std::function<void()> beforeStart;                   // what the next start is to find (optional)
  std::function<void()> beforeStop;                    // what happens to its files just before SIGTERM (optional)
  Moment earliest = Moment::kStarting;                 // the first moment it is stopped at
};

// What every row's daemon has: a scratch directory, and for an agent its domain with the router running.
struct Scene {
  std::unique_ptr<CDomainFixture> domain;
  std::unique_ptr<CPeerProcess> router;
  std::unique_ptr<TempDir> dir;
  std::string Dir() const { return domain ? domain->Dir() : dir->path(); }
};

void StartDomain(Scene& scene, const std::string& node) {
  scene.domain = std::make_unique<CDomainFixture>();
  scene.domain->AddNode(node);
  scene.router = scene.domain->StartRouter();
  ASSERT_TRUE(WaitForText(scene.domain->RouterLog(), "Successfully registered this command responder"));
}

// The domain's agent configuration with the run-as user (the test's own) and `node` and `extra` added.
std::string AgentConfig(const Scene& scene, const std::string& name, const std::string& node,
                        const std::string& extra = "") {
  std::string text = ReadFile(scene.domain->AgentConfig());
  text.replace(text.find("<Node>"), 6, "<Node><User>" + OwnUser() + "</User>" + node);
  text.replace(text.rfind("</ZYDASurgeConfig>"), 18, extra + "</ZYDASurgeConfig>\n");
  const std::string path = scene.Dir() + "/" + name + ".xml";
  WriteFile(path, text);
  return path;
}

// An agent: started with -demon as the shells start it; its requests are HELLOs through its own requester.
Daemon Agent(Scene& scene, const std::string& program, const std::string& nodeId, const std::string& requestEndpoint,
             const std::string& config) {
  Daemon d;
  d.argv = {BuiltProgram(program), "-demon", config, nodeId};
  d.pidFile = scene.Dir() + "/run/" + nodeId + "/run/" + program + ".pid";
  d.log = scene.Dir() + "/log/" + nodeId + (program == "veltor_cp_config" ? "/cf-001.log" : "/agent-001.log");
  d.sendRequest = [nodeId, requestEndpoint] {
    return std::make_shared<CInFlight>(requestEndpoint, HelloTo(nodeId, "in flight"));
  };
  d.serveRequest = [nodeId, requestEndpoint] {
    // Until the agent has registered, the router answers for it.
    ASSERT_TRUE(WaitUntil(
        [&] {
          try {
            return Exchange(requestEndpoint, HelloTo(nodeId, "idle next"), 10).command() ==
                   VRP::Message_Command_HELLO_RESPONSE;
          } catch (const std::exception&) {
            return false;
          }
        },
        60));
  };
  return d;
}

Daemon ProbeAgent(Scene& scene) {
  StartDomain(scene, "probe0");
  fs::create_directories(scene.Dir() + "/bin");
  fs::create_directories(scene.Dir() + "/data");
  const std::string config = AgentConfig(scene, "probe", "<BinDir>" + scene.Dir() + "/bin</BinDir><DataDir>" +
                                                             scene.Dir() + "/data</DataDir>");
  return Agent(scene, "veltor_cp_probe", "probe0", "ipc://" + scene.Dir() + "/sock/lq", config);
}

// The probe agent with its trees and ipc sockets removed under it just before the stop, as a tear-down that
// removes an installation before it stops the domain leaves it: its threads learn of the stop all the same.
Daemon ProbeAgentTreeRemoved(Scene& scene) {
  Daemon d = ProbeAgent(scene);
  const std::string dir = scene.Dir();
  d.earliest = Moment::kJustStarted;  // its start may fail without its trees, before it sees the stop
  d.beforeStart = [dir] {
    for (const char* tree : {"bin", "data"}) fs::create_directories(dir + "/" + tree);
  };
  d.beforeStop = [dir] {
    for (const char* tree : {"sock", "run/probe0", "log/probe0", "bin", "data"}) {
      // What the agent makes there meanwhile (an endpoint it binds just then) keeps a directory from going at
      // the first try, as it would keep rm -rf.
      std::error_code error;
      for (int tries = 0; tries < 100 && fs::remove_all(dir + "/" + tree, error) == static_cast<std::uintmax_t>(-1);)
        ++tries;
      ASSERT_FALSE(error) << tree << ": " << error.message();
    }
  };
  return d;
}

Daemon HubAgent(Scene& scene) {
  StartDomain(scene, "hub0");
  fs::create_directories(scene.Dir() + "/data");
  const std::string config = AgentConfig(scene, "hub", "<BinDir>" + std::string(VELTOR_BIN_DIR) +
                                                           "</BinDir><DataDir>" + scene.Dir() + "/data</DataDir>");
  return Agent(scene, "veltor_cp_hub", "hub0", "ipc://" + scene.Dir() + "/sock/lq.hub0", config);
}

Daemon ConfigAgent(Scene& scene) {
  StartDomain(scene, "config0");
  const std::string config =
      AgentConfig(scene, "config", "",
                  "<ConfigDB><RootDir>" + scene.Dir() + "/store</RootDir><DataDir>" VELTOR_SOURCE_DIR
                  "/cplane/config/sql</DataDir></ConfigDB>\n");
  return Agent(scene, "veltor_cp_config", "config0", "ipc://" + scene.Dir() + "/sock/lq.config0", config);
}

Daemon GeoAgent(Scene& scene) {
  StartDomain(scene, "geo0");
  fs::create_directories(scene.Dir() + "/bin");
  fs::create_directories(scene.Dir() + "/data");
  // No geo service in the domain: the agent waits for the router to name one as long as it runs.
  const std::string config =
      AgentConfig(scene, "geo", "<BinDir>" + scene.Dir() + "/bin</BinDir><DataDir>" + scene.Dir() +
                                    "/data</DataDir><DomainRun>" + scene.Dir() + "/domainrun</DomainRun>");
  return Agent(scene, "veltor_cp_geo", "geo0", "ipc://" + scene.Dir() + "/sock/lq_geo0", config);
}

// veltor_ipdrd -D on a control database of its own, the exports stand-ins that run until they are ended:
// a request inserted before a start is running when the daemon serves; one inserted afterwards is taken
// after the pause that follows the database's change.
Daemon Ipdrd(Scene& scene) {
  scene.dir = std::make_unique<TempDir>();
  const std::string dir = scene.Dir();
  for (const char* d : {"log", "ctl", "bin", "db/run", "out"}) fs::create_directories(dir + "/" + d);
  const std::string db = dir + "/ctl/IPDRCONTROL.SQDB";
  CommandOutput("sqlite3 '" + db + "' < " VELTOR_SOURCE_DIR "/cplane/config/sql/cripdr.sql3");
  for (const char* name : {"veltor_queryflowstream", "veltor_aaaquery"})
    fs::copy_file(std::string(VELTOR_BIN_DIR) + "/../tests/ipdr_standin", dir + "/bin/" + name);
  WriteFile(dir + "/bin/mode", "wait");
  WriteFile(dir + "/hub.xml", "<ZYDASurgeConfig><App><User>" + OwnUser() + "</User><DBRoot>" + dir +
                                  "/db</DBRoot><BinDirectory>" + dir + "/bin</BinDirectory></App><Logging><Logdir>" +
                                  dir + "/log</Logdir><IpdrdLogfile>is-???.log</IpdrdLogfile><IpdrdLoglevel>DEBUG"
                                  "</IpdrdLoglevel></Logging><IPDR><ControlDB>" + db + "</ControlDB><OutputDirectory>" +
                                  dir + "/out</OutputDirectory></IPDR></ZYDASurgeConfig>");
  auto next = std::make_shared<int>(0);
  const auto insert = [db, next] {
    const std::string id = std::to_string(++*next);
    CommandOutput("sqlite3 -cmd '.timeout 10000' '" + db + "' \"INSERT INTO IPDR_CONTROL (ID, CurrentStatus, "
                  "QUERYIP, QUERYWINDOWSTART, QUERYWINDOWEND) VALUES (" + id + ", 'NEW', '10.0.0.1', 1773136800, "
                  "1773147540)\"");
  };
  Daemon d;
  d.argv = {VELTOR_BIN_DIR "/veltor_ipdrd", "-D", "-c", dir + "/hub.xml"};
  d.pidFile = dir + "/db/run/ipdrd.pid";
  d.log = dir + "/log/is-001.log";
  d.stopTime = std::chrono::seconds(10);  // the hub agent's grace before it kills the daemon
  d.beforeStart = insert;
  d.sendRequest = [] { return nullptr; };  // the one inserted before the start runs
  d.serveRequest = insert;
  return d;
}

// veltor_geoserver -demon on empty data: its requests are HELLOs.
Daemon GeoServer(Scene& scene) {
  scene.dir = std::make_unique<TempDir>();
  const std::string dir = scene.Dir();
  for (const char* d : {"log", "data", "routes"}) fs::create_directories(dir + "/" + d);
  const std::string endpoint = "ipc://" + dir + "/s/geo";
  WriteFile(dir + "/geo.xml", "<veltorGeo><App><User>" + OwnUser() + "</User></App><Logging><Logdir>" + dir +
                                  "/log</Logdir><GeoLoglevel>DEBUG</GeoLoglevel></Logging><GeoServer><ZmqConnection>" +
                                  endpoint + "</ZmqConnection><BaseDir>" + dir + "/data</BaseDir><BGPRoutesDir>" + dir +
                                  "/routes</BGPRoutesDir><ReloadSecs>1</ReloadSecs><PidFile>" + dir +
                                  "/gs.pid</PidFile></GeoServer></veltorGeo>");
  VRP::Message hello;
  hello.set_command(VRP::Message_Command_HELLO_REQUEST);
  hello.mutable_hello_request()->set_station_id("test");
  Daemon d;
  d.argv = {VELTOR_BIN_DIR "/veltor_geoserver", "-demon", dir + "/geo.xml"};
  d.pidFile = dir + "/gs.pid";
  d.log = dir + "/log/gs-001.log";
  d.sendRequest = [endpoint, hello] { return std::make_shared<CInFlight>(endpoint, hello); };
  d.serveRequest = [endpoint, hello] {
    EXPECT_EQ(Exchange(endpoint, hello, 30).command(), VRP::Message_Command_HELLO_RESPONSE);
  };
  return d;
}

// veltor_udpsink -D: its requests are datagrams, a stream of them kept going while the stop comes.
Daemon UdpSink(Scene& scene) {
  scene.dir = std::make_unique<TempDir>();
  int port = 0;
  {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    close(s);
  }
  const auto send = [port](int count) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    const std::string payload(1000, 'x');
    for (int i = 0; i < count; ++i)
      sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(s);
  };
  Daemon d;
  d.argv = {VELTOR_BIN_DIR "/veltor_udpsink", "-D", "-f", scene.Dir() + "/sink.pid", std::to_string(port)};
  d.pidFile = scene.Dir() + "/sink.pid";
  d.sendRequest = [send] {
    // A sender that goes on until the daemon has ended.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto sender = std::make_shared<std::thread>([send, stop] {
      while (!stop->load()) send(50);
    });
    return std::shared_ptr<void>(nullptr, [stop, sender](void*) {
      stop->store(true);
      sender->join();
    });
  };
  d.serveRequest = [send] { send(100); };
  return d;
}

struct Row {
  const char* name;
  Daemon (*make)(Scene&);
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const Row kRows[] = {
    {"ProbeAgent", ProbeAgent}, {"ProbeAgentTreeRemoved", ProbeAgentTreeRemoved},
    {"HubAgent", HubAgent},     {"ConfigAgent", ConfigAgent},
    {"GeoAgent", GeoAgent},     {"Ipdrd", Ipdrd},
    {"GeoServer", GeoServer},   {"UdpSink", UdpSink},
};

// The process the starter of a detached daemon has forked, once it has (or -1 when the starter ended first).
pid_t ChildOf(const CPeerProcess& starter) {
  const std::string proc = "/proc/" + std::to_string(starter.pid());
  pid_t child = -1;
  WaitUntil(
      [&] {
        const std::string stat = ReadFile(proc + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(close, 3, ") Z") == 0) return true;
        child = std::atoi(ReadFile(proc + "/task/" + std::to_string(starter.pid()) + "/children").c_str());
        return child > 0;
      },
      60);
  return child > 0 ? child : -1;
}

// The value of a line "<field>:\t<value>" of a /proc status text ("" without the line).
std::string StatusField(const std::string& status, const std::string& field) {
  const std::string key = field + ":\t";
  size_t at = status.compare(0, key.size(), key) == 0 ? 0 : status.find('\n' + key);
  if (at == std::string::npos) return "";
  if (at > 0) ++at;
  const size_t from = at + key.size();
  return status.substr(from, status.find('\n', from) - from);
}

// The threads of `pid` that could take a SIGTERM, each "<tid> <name> SigBlk: <mask>": as the kernel picks the
// thread for a process's signal, one that does not hold it and has not ended. An ended one is no taker (a
// zombie, or a thread released while it was read, whose status then shows no signal state at all: its mask
// reads empty and its thread count 0); one that is ending holds every signal, as the C library blocks them
// before it lets the thread go.
std::string ThreadsTakingSigterm(pid_t pid) {
  std::string taking;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const std::string status = ReadFile(task.path().string() + "/status");
    const std::string mask = StatusField(status, "SigBlk");
    if (mask.empty()) continue;  // gone meanwhile
    const std::string state = StatusField(status, "State");
    if (state.rfind('Z', 0) == 0 || state.rfind('X', 0) == 0 || StatusField(status, "Threads") == "0") continue;
    const uint64_t held = std::strtoull(mask.c_str(), nullptr, 16);
    if ((held & (uint64_t{1} << (SIGTERM - 1))) == 0)
      taking += task.path().filename().string() + " " + StatusField(status, "Name") + " SigBlk: " + mask + "\n";
  }
  return taking;
}

// What the sanitizers reported into the scratch directory.
std::string SanitizerReports(const std::string& dir) {
  std::string reports;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("sanitizer.", 0) == 0) reports += ReadFile(e.path()) + "\n";
  return reports;
}

class DaemonStop : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }
  void TearDown() override {
    scene.router.reset();
    // What the daemons started and left (a stand-in export, say), adopted by the test.
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = ReadFile(e.path().string() + "/stat");
      const size_t close = stat.rfind(')');
      const pid_t pid = std::atoi(name.c_str());
      if (close == std::string::npos || pid == guard.pid() ||
          std::atoi(stat.c_str() + close + 4) != static_cast<int>(getpid()))
        continue;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // The daemon's command line with the sanitizers writing their reports into the scratch directory.
  std::vector<std::string> Command() const {
    const char* asan = std::getenv("ASAN_OPTIONS");
    const char* ubsan = std::getenv("UBSAN_OPTIONS");
    const std::string log = "log_path=" + scene.Dir() + "/sanitizer";
    std::vector<std::string> argv = {"/usr/bin/env", "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":" + log,
                                     "UBSAN_OPTIONS=" + std::string(ubsan ? ubsan : "") + ":" + log};
    argv.insert(argv.end(), daemon.argv.begin(), daemon.argv.end());
    return argv;
  }

  Scene scene;
  Daemon daemon;
  CLeftoverGuard guard;
};

TEST_P(DaemonStop, EndsInOrderWithStatusZeroAndNoPidFileAtAnyMomentOfItsWork) {
  daemon = GetParam().make(scene);
  ASSERT_FALSE(HasFatalFailure());
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < kRounds; ++round) {
    const int first = static_cast<int>(daemon.earliest);
    const auto moment = static_cast<Moment>(first + static_cast<int>(random() % (4 - first)));
    SCOPED_TRACE(std::string(GetParam().name) + " round " + std::to_string(round) + ", " +
                 kMomentNames[static_cast<int>(moment)]);
    if (daemon.beforeStart) daemon.beforeStart();
    CPeerProcess starter(Command());
    pid_t pid = -1;
    if (moment == Moment::kStarting) {
      pid = ChildOf(starter);
      if (pid < 0) {
        ASSERT_EQ(starter.Wait(), 0) << starter.output();
      }
    } else {
      ASSERT_EQ(starter.Wait(), 0) << starter.output();
    }
    if (pid < 0) pid = std::atoi(ReadFile(daemon.pidFile).c_str());
    ASSERT_GT(pid, 1) << daemon.pidFile;
    const int pidfd = PidfdOpen(pid);
    ASSERT_GE(pidfd, 0) << "the daemon " << pid << " ended by itself";
    guard.Watch(pid);
    std::uniform_int_distribution<int> delayMs(0, 300);
    std::shared_ptr<void> inFlight;
    if (moment == Moment::kServing) inFlight = daemon.sendRequest();
    if (moment == Moment::kIdle) daemon.serveRequest();
    if (moment == Moment::kServing || moment == Moment::kIdle)
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
    // No thread of it takes the signal, whichever the kernel would choose (one of its start that is ending,
    // under ThreadSanitizer, ended without running a handler): every one holds SIGTERM, which waits for the
    // daemon's own waits as the process's pending signal.
    EXPECT_EQ(ThreadsTakingSigterm(pid), "");
    if (daemon.beforeStop) daemon.beforeStop();
    ASSERT_TRUE(PidfdSignal(pidfd, SIGTERM));

    pollfd ended{pidfd, POLLIN, 0};
    const bool inTime = poll(&ended, 1, static_cast<int>(daemon.stopTime.count() * 1000)) == 1;
    if (!inTime) PidfdSignal(pidfd, SIGKILL);
    EXPECT_TRUE(inTime) << "still running " << daemon.stopTime.count() << " s after SIGTERM";
    // Its starter's child while it started, so its status is the starter's; the test's once the starter left.
    siginfo_t info{};
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) == 0) {
      EXPECT_EQ(info.si_code, CLD_EXITED) << "ended by signal " << info.si_status;
      EXPECT_EQ(info.si_status, 0);
    }
    close(pidfd);
    EXPECT_EQ(starter.Wait(), 0) << starter.output();
    EXPECT_FALSE(fs::exists(daemon.pidFile));
    EXPECT_EQ(SanitizerReports(scene.Dir()), "");
    inFlight.reset();
    if (HasFailure()) {
      const std::string log = daemon.log.empty() ? "" : ReadFile(daemon.log);
      ADD_FAILURE() << "the end of its log:\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Daemons, DaemonStop, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The check of the threads that could take a SIGTERM, against what the kernel does with one: a process of two
// threads, the first (the leader) and one it started, each holding the signal or not, the leader ended or not.
struct TakerRow {
  const char* what;
  bool leaderHolds, otherHolds, leaderEnds;
  bool otherTakes;  // the check names the second thread alone, and the signal ends the process
};

const TakerRow kTakerRows[] = {
    {"every thread holds it", true, true, false, false},
    {"the second thread does not", true, false, false, true},
    {"the leader, which did not, has ended", false, true, true, false},
};

TEST(DaemonStopCheck, NamesTheThreadThatWouldTakeSigtermAndNoneThatEnded) {
  for (const TakerRow& row : kTakerRows) {
    SCOPED_TRACE(row.what);
    int ready[2], release[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      close(release[1]);
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      sigprocmask(SIG_BLOCK, &term, nullptr);  // the second thread starts with it
      const auto awaitRelease = [&] {
        char byte;
        while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
      };
      std::thread other([&] {
        if (!row.otherHolds) pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
        const pid_t tid = gettid();
        if (write(ready[1], &tid, sizeof tid) != static_cast<ssize_t>(sizeof tid)) _exit(3);
        awaitRelease();
      });
      if (!row.leaderHolds) pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
      if (row.leaderEnds) syscall(SYS_exit, 0);  // this thread alone: the process goes on
      awaitRelease();
    }
    close(ready[1]);
    close(release[0]);
    const std::string task = "/proc/" + std::to_string(pid) + "/task/";
    pid_t other = -1;
    const bool started = read(ready[0], &other, sizeof other) == static_cast<ssize_t>(sizeof other);
    close(ready[0]);
    const bool settled =
        started && (!row.leaderEnds || WaitUntil([&] {
          return StatusField(ReadFile(task + std::to_string(pid) + "/status"), "State").rfind('Z', 0) == 0;
        }));
    const std::string taking = settled ? ThreadsTakingSigterm(pid) : "";
    kill(pid, SIGTERM);
    close(release[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(settled);
    if (row.otherTakes) {
      EXPECT_EQ(taking.substr(0, taking.find(' ')), std::to_string(other)) << taking;
      EXPECT_EQ(taking.find('\n'), taking.size() - 1) << taking;
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    } else {
      EXPECT_EQ(taking, "");
      // Nobody took it: it waited, pending, until the process ended by itself.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
}

}  // namespace
}  // namespace veltor::test
