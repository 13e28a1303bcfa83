// The probe agent in a domain with a backup router pair: a switch restarts the agent in the other mode,
// registered with the other pair's router, and the node answers there whatever the old agent still does: a
// removal of its that would outlast the new agent's wait, or an end that comes late.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/Platform.h"
#include "common/ProcUtils.h"
#include "cplane/probe/tests/ProbeAgentFixture.h"

namespace veltor::test {
namespace {

namespace fs = std::filesystem;

// A child of the process's main thread, or 0.
pid_t ChildOf(pid_t pid) {
  const std::string id = std::to_string(pid);
  const std::string children = ReadAll("/proc/" + id + "/task/" + id + "/children");
  return children.empty() ? 0 : static_cast<pid_t>(std::stol(children));
}

// The process's state letter ('T' stopped, 'Z' ended), '?' when it is gone.
char StateOf(pid_t pid) {
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// A slow file system under the given directories, for one process: its opens of them wait until Release,
// everyone else's pass at once (fanotify permission events, so root's). The end releases whatever waits.
class CHeldOpens {
 public:
  CHeldOpens(pid_t holder, const std::vector<std::string>& dirs) : m_holder(holder) {
    m_fan.reset(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE));
    if (!m_fan.valid() || !veltor::platform::MakePipe(m_wakeRead, m_wakeWrite)) return;
    for (const std::string& dir : dirs)
      if (fanotify_mark(m_fan.get(), FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, dir.c_str()) != 0) return;
    m_thread = std::thread([this] { Run(); });
  }
  ~CHeldOpens() {
    m_stop = true;
    Release();
    if (m_thread.joinable()) m_thread.join();
  }
  CHeldOpens(const CHeldOpens&) = delete;
  CHeldOpens& operator=(const CHeldOpens&) = delete;

  bool valid() const { return m_thread.joinable(); }
  // The holder's opens held so far.
  int Held() const { return m_held.load(); }
  void Release() {
    m_released = true;
    if (m_wakeWrite.valid()) (void)!write(m_wakeWrite.get(), "x", 1);
  }

 private:
  static void Allow(int fan, int fd) {
    const fanotify_response response{fd, FAN_ALLOW};
    (void)!write(fan, &response, sizeof response);
    close(fd);
  }
  void Run() {
    std::vector<int> waiting;
    while (true) {
      pollfd p[2] = {{m_fan.get(), POLLIN, 0}, {m_wakeRead.get(), POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) break;
      if (p[0].revents & POLLIN) {
        alignas(fanotify_event_metadata) char buf[4096];
        const ssize_t n = read(m_fan.get(), buf, sizeof buf);
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buf);
        for (ssize_t left = n; left > 0 && FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
          if (event->fd < 0) continue;
          if (event->pid == m_holder && !m_released) {
            waiting.push_back(event->fd);
            ++m_held;
          } else {
            Allow(m_fan.get(), event->fd);
          }
        }
      }
      if (m_released || m_stop) {
        for (const int fd : waiting) Allow(m_fan.get(), fd);
        waiting.clear();
      }
      if (m_stop) break;
      if (p[1].revents & POLLIN) {
        char drain[16];
        (void)!read(m_wakeRead.get(), drain, sizeof drain);
      }
    }
    for (const int fd : waiting) Allow(m_fan.get(), fd);
  }

  const pid_t m_holder;
  veltor::platform::UniqueFd m_fan, m_wakeRead, m_wakeWrite;
  std::atomic<int> m_held{0};
  std::atomic<bool> m_released{false}, m_stop{false};
  std::thread m_thread;
};

class ProbeHaTest : public ProbeAgentTest {
 protected:
  void SetUp() override {
    options.backupPair = true;
    options.stoppableAgents = true;  // a test holds the old agent still (SIGSTOP)
    ProbeAgentTest::SetUp();
  }
  void TearDown() override {
    // The restarted agents are no children of the test.
    if (const pid_t pid = veltor::test::SignalFromPidFile(PidFile(), SIGTERM, domain->Dir())) {
      EXPECT_TRUE(WaitGone(pid));
    }
  }
  std::string PidFile() const { return domain->Dir() + "/run/probe0/run/veltor_cp_probe.pid"; }
  std::unique_ptr<CPeerProcess> StartBackupRouter() {
    std::unique_ptr<CPeerProcess> backup = domain->StartRouter(true);
    EXPECT_TRUE(WaitForText(domain->RouterLog("router0", true), "Successfully registered this command responder"));
    return backup;
  }
  VRP::Message Switch(VRP::HAControlRequest_HAOperation operation) {
    VRP::Message msg;
    msg.set_command(VRP::Message_Command_HA_CONTROL_REQUEST);
    msg.mutable_ha_control_request()->set_operation(operation);
    return Send(msg);
  }
  bool Primary() {
    VRP::Message hello;
    hello.set_command(VRP::Message_Command_HELLO_REQUEST);
    const VRP::Message reply = Send(hello);
    EXPECT_EQ(reply.command(), VRP::Message_Command_HELLO_RESPONSE) << reply.ShortDebugString();
    return reply.hello_response().is_primary();
  }
  // Whether the agent's log comes to hold `count` registrations.
  bool Registered(int count) {
    return WaitUntil([&] { return CountText(ProbeLog(), "REGISTRATION SUCCESS") >= count; }, 30);
  }
  // What the agent now in the PID file has as its standard error ("pipe:[n]" and the like).
  std::string ErrorOutput() {
    const pid_t pid = veltor::utils::proc::PidFromFile(PidFile());
    std::error_code error;
    return pid > 0 ? fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/2", error).string() : "";
  }
};

// Each restarted agent writes its errors where the first one did (here the test's pipe, in the foreground a
// terminal): not into a pipe only read while its start was watched, where the first line it writes later (a
// sanitizer's report, an error) would end it with SIGPIPE, its first request unanswered.
TEST_F(ProbeHaTest, SwitchesRestartTheAgentInTheOtherMode) {
  std::unique_ptr<CPeerProcess> backupRouter = StartBackupRouter();
  EXPECT_TRUE(Primary());
  const std::string errors = ErrorOutput();
  ASSERT_FALSE(errors.empty());

  const VRP::Message toBackup = Switch(VRP::HAControlRequest_HAOperation_HA_SWITCH_BACKUP);
  ASSERT_EQ(toBackup.command(), VRP::Message_Command_OK_RESPONSE) << toBackup.ShortDebugString();
  EXPECT_EQ(toBackup.ha_control_response().message(), "exiting and reconnecting to BACKUP domain");
  ASSERT_TRUE(Registered(2)) << ReadAll(ProbeLog());
  ASSERT_TRUE(WaitForText(domain->RouterLog("router0", true), "probe0"));
  EXPECT_FALSE(Primary());
  EXPECT_EQ(ErrorOutput(), errors);

  const VRP::Message toPrimary = Switch(VRP::HAControlRequest_HAOperation_HA_SWITCH_PRIMARY);
  EXPECT_EQ(toPrimary.ha_control_response().message(), "exiting and reconnecting to PRIMARY domain");
  ASSERT_TRUE(Registered(3)) << ReadAll(ProbeLog());
  EXPECT_TRUE(Primary());
  EXPECT_EQ(ErrorOutput(), errors);
}

// A deleted context's removal that goes on past the 5 seconds the next agent waits for the old one (a large
// tree, a slow disk): the switch ends it where it is, as a SIGTERM would, before it starts the next agent,
// whose start-up sweep then removes what is left.
TEST_F(ProbeHaTest, ASwitchEndsARemovalThatWouldOutlastTheNextAgentsWait) {
  std::unique_ptr<CPeerProcess> backupRouter = StartBackupRouter();
  ExpectOk(Create("big"), "Successfully created context: big");
  const std::string caps = DataRoot("big") + "/caps";
  WriteFile(caps + "/slice-1", "x");
  CHeldOpens slowDisk(agent->pid(), {caps});
  if (!slowDisk.valid()) GTEST_SKIP() << "fanotify permission events need CAP_SYS_ADMIN: " << std::strerror(errno);
  ExpectOk(Delete("big", false), "Deleted context successfully : big");
  std::string aside;
  for (const auto& e : fs::directory_iterator(domain->Dir() + "/run/probe0"))
    if (e.path().filename().string().rfind(".context_big.removing-", 0) == 0) aside = e.path();
  ASSERT_FALSE(aside.empty());
  ASSERT_TRUE(WaitUntil([&] { return slowDisk.Held() > 0; })) << "the removal never came to the data tree";

  const VRP::Message toBackup = Switch(VRP::HAControlRequest_HAOperation_HA_SWITCH_BACKUP);
  ASSERT_EQ(toBackup.command(), VRP::Message_Command_OK_RESPONSE) << toBackup.ShortDebugString();
  // Held as long as the switch waits for it; the old code started the next agent meanwhile, which gave up.
  const bool ended = WaitForText(ProbeLog(), " tree removal(s): the next start removes what they leave", 30);
  slowDisk.Release();
  ASSERT_TRUE(ended) << ReadAll(ProbeLog());
  ASSERT_TRUE(Registered(2)) << ReadAll(ProbeLog());
  EXPECT_FALSE(Primary());

  const std::string log = ReadAll(ProbeLog());
  const size_t left = log.find("Not removing " + aside + " now: the agent ends, its next start removes it");
  ASSERT_NE(left, std::string::npos) << log;
  EXPECT_LT(left, log.find("HA-SWITCH : Spawning new HA domain process")) << log;
  EXPECT_TRUE(WaitForText(ProbeLog(), "Removed " + aside + ", left by an earlier run")) << ReadAll(ProbeLog());
  EXPECT_FALSE(fs::exists(aside));
}

// The old agent held still once it has started the next one (a loaded machine, a slow end): the next agent
// neither waits for it nor gives up, its first request is answered, and the old one's end, when it comes,
// leaves the next one's PID file alone.
TEST_F(ProbeHaTest, TheOldAgentsLateEndNeitherKeepsTheNextOneOutNorTakesItsPidFile) {
  std::unique_ptr<CPeerProcess> backupRouter = StartBackupRouter();
  const pid_t old = agent->pid();
  const VRP::Message toBackup = Switch(VRP::HAControlRequest_HAOperation_HA_SWITCH_BACKUP);
  ASSERT_EQ(toBackup.command(), VRP::Message_Command_OK_RESPONSE) << toBackup.ShortDebugString();
  pid_t next = 0;
  ASSERT_TRUE(WaitUntil([&] { return (next = ChildOf(old)) != 0; })) << ReadAll(ProbeLog());
  ASSERT_TRUE(agent->Signal(SIGSTOP));
  struct Resume {
    CPeerProcess& process;
    ~Resume() { process.Signal(SIGCONT); }
  } resume{*agent};
  // It watches the next agent's start for half a second after starting it: still there to be held.
  ASSERT_TRUE(WaitUntil([&] { return StateOf(old) == 'T'; })) << StateOf(old);

  ASSERT_TRUE(Registered(2)) << ReadAll(ProbeLog());
  EXPECT_FALSE(Primary());
  EXPECT_TRUE(WaitUntil([&] { return veltor::utils::proc::PidFromFile(PidFile()) == next; }));

  ASSERT_TRUE(agent->Signal(SIGCONT));
  // Ended (its output stays open in the next agent, so it is not waited for here).
  EXPECT_TRUE(WaitUntil([&] { return StateOf(old) == 'Z' || StateOf(old) == '?'; })) << StateOf(old);
  EXPECT_EQ(veltor::utils::proc::PidFromFile(PidFile()), next);
  EXPECT_FALSE(Primary());
}

}  // namespace
}  // namespace veltor::test
