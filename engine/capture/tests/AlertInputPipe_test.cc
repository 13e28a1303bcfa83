// The alert input on real unix datagram sockets and the whole alert pipe on a thread, fed by a sender of
// this process (or, for the control datagram of another user, a child that dropped its rights).

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/capture/AlertPipe.h"
#include "engine/messaging/PMSBuilders.h"

namespace {

using namespace veltor::alertpipe;
using veltor::test::CommandOutput;

std::vector<uint8_t> SnortBytes(uint8_t proto, uint32_t sid, uint32_t nethdr = 14, uint8_t version = 4) {
  std::vector<uint8_t> b(sizeof(SnortAlertRecord), 0);
  auto* r = reinterpret_cast<SnortAlertRecord*>(b.data());
  strcpy(r->message, "ET TEST");
  r->nethdr = nethdr;
  // Only what fits in the packet bytes is written.
  if (uint64_t{nethdr} + 20 <= sizeof r->pkt) {
    uint8_t* ip = r->pkt + nethdr;
    ip[0] = static_cast<uint8_t>(version << 4 | 5);
    ip[9] = proto;
    const uint8_t a[4] = {10, 0, 0, 1}, d[4] = {10, 0, 0, 2};
    memcpy(ip + 12, a, 4);
    memcpy(ip + 16, d, 4);
    if (uint64_t{nethdr} + 24 <= sizeof r->pkt) ip[20] = 0x04, ip[21] = 0xD2, ip[22] = 0, ip[23] = 80;
  }
  r->sigId = sid, r->classification = 3, r->priority = 2, r->refSec = 1700000000;
  return b;
}

void Send(const std::string& path, const void* data, size_t len) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr), static_cast<ssize_t>(len))
      << strerror(errno);
  close(fd);
}
void Send(const std::string& path, const std::vector<uint8_t>& b) { Send(path, b.data(), b.size()); }
void SendEOF(const std::string& path) { Send(path, "VELTOR_PIPEEOFxyz", 17); }

std::string Config(veltor::test::TempDir& dir, const std::vector<std::string>& sockets) {
  std::string xml = "<ZYDASurgeConfig><App><ConfigDB>" + (dir / "config.sqdb") + "</ConfigDB></App><IDSAlerts>";
  for (const std::string& s : sockets) xml += "<UnixSocket>" + s + "</UnixSocket>";
  xml += "</IDSAlerts></ZYDASurgeConfig>";
  veltor::test::WriteFile(dir / "config.xml", xml);
  CommandOutput("sqlite3 '" + (dir / "config.sqdb") + "' \"CREATE TABLE IF NOT EXISTS VELTOR_SESS_TAGGER_POLICIES (id "
                "INTEGER PRIMARY KEY, TaggerName, TaggerRule, TaggerTag, CheckContent, RowStatus)\"");
  return dir / "config.xml";
}

// Calls the input until it has handed `alerts` raw alerts or ended; returns the end flag's token count.
struct Pulled {
  int alerts = 0;
  bool ended = false;
};
Pulled Pull(CFilterSnortUnsock& in, int alerts, int maxCalls = 200) {
  Pulled p;
  for (int i = 0; i < maxCalls && p.alerts < alerts && !p.ended; ++i) {
    auto* t = static_cast<CAlertToken*>(in(nullptr));
    if (t == nullptr) break;
    p.alerts += static_cast<int>(t->inputs.size());
    p.ended = t->endOfInput;
    for (SnortAlertRecord* r : t->inputs) FreeRawAlert(r);
    t->inputs.clear();
    t->endOfInput = false;
  }
  return p;
}

TEST(AlertInput, SocketSetUpPathLengthStaleSocketsAndMode) {
  veltor::test::TempDir dir;
  veltor::test::LogCapture log(dir / "log");
  std::string longPath = dir.path() + "/";
  longPath += std::string(107 - longPath.size(), 's');
  const std::string tooLong = longPath + "t";
  const std::string stale = dir / "stale.sock", plain = dir / "plain";
  {
    CFilterSnortUnsock first(Config(dir, {stale}), false, nullptr);
  }
  veltor::test::WriteFile(plain, "keep me");
  CFilterSnortUnsock in(Config(dir, {longPath, tooLong, stale, plain}), false, nullptr);
  EXPECT_EQ(in.SocketCount(), 2u);
  EXPECT_TRUE(log.Has("FilterSnortUnsock[Setup]: Unix socket path is too long: " + tooLong));
  EXPECT_TRUE(log.Has("FilterSnortUnsock[Setup]: IDS Waiting for IDS alerts on " + stale));
  EXPECT_EQ(veltor::test::ReadFile(plain), "keep me");
  struct stat st{};
  ASSERT_EQ(stat(longPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // Both sockets feed the one input.
  Send(longPath, SnortBytes(6, 1));
  Send(stale, SnortBytes(17, 2));
  EXPECT_EQ(Pull(in, 2).alerts, 2);
}

// Every socket(2) of the process fails with EMFILE from here on (a seccomp filter; children only).
bool RefuseSockets() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// While no socket can be made the input retries every 5 s; a stop request ends that wait, whether it came
// before or while the input waits, and the input is left without the socket.
TEST(AlertInput, AStopEndsTheRetriesForASocket) {
  veltor::test::TempDir dir;
  const std::string config = Config(dir, {dir / "ids.sock"});
  for (bool during : {false, true}) {
    SCOPED_TRACE(during);
    const std::string logPath = dir / (during ? "during.log" : "before.log");
    const int status = veltor::test::RunInChild([&] {
      alarm(60);  // a wait that never ends fails the case
      veltor::test::LogCapture log(logPath);
      auto stop = std::make_shared<CAlertStop>();
      std::thread asker;
      if (during)
        asker = std::thread([&] {
          while (!log.Has("Unable to open unix domain socket : retrying in 5..")) usleep(10000);
          stop->requested = true;
        });
      else
        stop->requested = true;
      if (!RefuseSockets()) return 3;
      const size_t sockets = CFilterSnortUnsock(config, false, stop).SocketCount();
      if (asker.joinable()) asker.join();
      return sockets == 0 && log.Has("Stop requested, no socket for " + (dir / "ids.sock")) ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << veltor::test::ReadFile(logPath);
  }
}

// Short datagrams, offsets that put the header or the ports outside the packet bytes, and other versions are
// refused and counted; a record without packet is dropped; only whole, sound records go on.
TEST(AlertInput, RefusesRecordsThatPointOutsideTheirBytes) {
  veltor::test::TempDir dir;
  veltor::test::LogCapture log(dir / "log");
  const std::string sock = dir / "a.sock";
  CFilterSnortUnsock in(Config(dir, {sock}), false, nullptr);
  std::vector<uint8_t> shortOne = SnortBytes(6, 1);
  shortOne.resize(shortOne.size() - 1);
  std::vector<uint8_t> noPacket = SnortBytes(6, 1);
  reinterpret_cast<SnortAlertRecord*>(noPacket.data())->valFlags = 1;
  // A sender of its own: the socket holds only a few records until the input reads them.
  auto sender = std::async(std::launch::async, [&] {
    Send(sock, shortOne);
    Send(sock, SnortBytes(6, 1, 65535 - 19));  // header fits no more
    Send(sock, SnortBytes(6, 1, 65535 - 23));  // header fits, ports do not
    Send(sock, SnortBytes(1, 1, 65535 - 20));  // ICMP needs no ports: accepted
    Send(sock, SnortBytes(6, 1, 0xFFFFFFF0));
    Send(sock, SnortBytes(6, 1, 14, 6));
    Send(sock, noPacket);
    Send(sock, SnortBytes(6, 9));
  });
  EXPECT_EQ(Pull(in, 2).alerts, 2);
  sender.get();
  EXPECT_EQ(in.Refused(), 5);
  EXPECT_EQ(in.Alerts(), 2);
  EXPECT_TRUE(log.Has("alert record refused (datagram shorter than a record"));
  EXPECT_TRUE(log.Has("No packet data in Snort Alert, cant derive transport headers"));
}

TEST(AlertInput, TakesTheControlDatagramOnlyFromRootOrItsOwnUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: sends as another user";
  veltor::test::TempDir dir;
  veltor::test::LogCapture log(dir / "log");
  const std::string sock = dir / "a.sock";
  CFilterSnortUnsock in(Config(dir, {sock}), false, nullptr);
  chmod(dir.path().c_str(), 0777);
  chmod(sock.c_str(), 0666);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    _exit(sendto(fd, "VELTOR_PIPEEOF", 14, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 14 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  Send(sock, SnortBytes(6, 1));
  Pulled p = Pull(in, 1);
  EXPECT_FALSE(p.ended);
  EXPECT_EQ(p.alerts, 1);
  EXPECT_TRUE(log.Has("control message from uid 65534"));
  SendEOF(sock);
  EXPECT_TRUE(Pull(in, 1).ended);
  EXPECT_EQ(in(nullptr), nullptr);
}

// The pipe on its thread: alerts from the socket reach the queues, the control datagram ends it with one
// "End of pipeline" per queue after that queue's records.
TEST(AlertPipe, EndsByTheControlDatagramAfterEveryRecord) {
  veltor::test::TempDir dir;
  const std::string sock = dir / "a.sock";
  const std::string config = Config(dir, {sock});
  CPMSQueue queues[4];
  CPipeAlert pipe(config, 4, queues, 2);
  auto run = std::async(std::launch::async, [pipe]() mutable { return pipe(); });
  // Wait for the bind: the socket file appears.
  for (int i = 0; i < 1000 && access(sock.c_str(), F_OK) != 0; ++i) usleep(1000);
  for (uint32_t sid = 1; sid <= 20; ++sid) Send(sock, SnortBytes(6, sid));
  SendEOF(sock);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  int alerts = 0, records = 0;
  for (CPMSQueue& q : queues) {
    PMS_BASE* r = nullptr;
    std::vector<uint16_t> types;
    while (q.try_pop(r)) {
      types.push_back(r->msgtype);
      alerts += r->msgtype == PM_ALERT_UPDATE;
      FreePMS(r);
    }
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), PM_PIPE_SHUTDOWN);
    EXPECT_EQ(std::count(types.begin(), types.end(), PM_PIPE_SHUTDOWN), 1);
    records += static_cast<int>(types.size()) - 1;
  }
  EXPECT_EQ(alerts, 20);
  EXPECT_EQ(records, 20 * 10);
}

// The Barnyard2 pipe converts network-order events, has no control datagram, and ends on a stop request
// with the same end records; a pipe without sockets cycles empty tokens until it is asked to stop.
TEST(AlertPipe, Unified2RecordsAndTheStopRequest) {
  veltor::test::TempDir dir;
  const std::string sock = dir / "barnyard2_alert";
  const std::string config = Config(dir, {sock});
  EXPECT_TRUE(IsUnified2Source(config));
  CPMSQueue queues[1];
  CPipeAlertUnified2 pipe(config, 1, queues, 2);
  auto run = std::async(std::launch::async, [pipe]() mutable { return pipe(); });
  for (int i = 0; i < 1000 && access(sock.c_str(), F_OK) != 0; ++i) usleep(1000);
  Unified2AlertRecord u{};
  strcpy(u.message, "U2 TEST");
  u.nethdr = 0;
  u.pkt[0] = 0x45, u.pkt[9] = 17;
  u.pkt[12] = 10, u.pkt[15] = 1, u.pkt[16] = 10, u.pkt[19] = 2;
  u.pkt[20] = 0, u.pkt[21] = 53, u.pkt[22] = 0x13, u.pkt[23] = 0x88;
  u.signatureId = htonl(2001), u.classificationId = htonl(3), u.priorityId = htonl(2);
  u.eventSecond = htonl(1700000001), u.eventMicrosecond = htonl(9), u.eventId = htonl(77), u.generatorId = htonl(1);
  u.signatureRevision = htonl(4), u.sensorId = htonl(5);
  Send(sock, &u, sizeof u);
  Send(sock, "VELTOR_PIPEEOF", 14);  // no control datagram here: a short record, refused
  // Bounded wait for the first record (a minute).
  PMS_BASE* first = nullptr;
  for (int i = 0; !queues[0].try_pop(first) && i < 60000; ++i) usleep(1000);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->msgtype, PM_ALERT_UPDATE);
  const auto* a = PMSCast<PMS_ALERT_UPDATE>(first);
  EXPECT_STREQ(a->sig_id, "sid-2001");
  EXPECT_STREQ(a->classification, "cid-3");
  EXPECT_STREQ(a->src_port, "p-0035");
  EXPECT_STREQ(a->dst_port, "p-1388");
  EXPECT_EQ(a->head.tv.tv_sec, 1700000001);
  EXPECT_EQ(a->head.tv.tv_usec, 9);
  EXPECT_EQ(a->event_id, 77u);
  EXPECT_EQ(a->sig_rev, 4u);
  EXPECT_EQ(a->priority, 2);
  FreePMS(first);
  pipe.RequestStop();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  std::vector<uint16_t> rest;
  for (PMS_BASE* r = nullptr; queues[0].try_pop(r);) rest.push_back(r->msgtype), FreePMS(r);
  ASSERT_EQ(rest.size(), 10u);
  EXPECT_EQ(rest.back(), PM_PIPE_SHUTDOWN);

  veltor::test::TempDir empty;
  CPMSQueue q2[1];
  CPipeAlert idle(Config(empty, {}), 1, q2, 2);
  auto idleRun = std::async(std::launch::async, [idle]() mutable { return idle(); });
  idle.RequestStop();
  ASSERT_EQ(idleRun.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(idleRun.get(), 0);
  PMS_BASE* end = nullptr;
  ASSERT_TRUE(q2[0].try_pop(end));
  EXPECT_EQ(end->msgtype, PM_PIPE_SHUTDOWN);
  FreePMS(end);
}

}  // namespace
