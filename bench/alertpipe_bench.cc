// IDS alerts from one unix datagram socket: a bare receive loop of the records beside the whole alert pipe
// (input, update, markers, output) into a back-end queue drained by a consumer thread, with the sender
// writing as fast as it can. "lost" counts alerts sent that never reached the queue.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/ScratchDir.h"
#include "engine/capture/AlertPipe.h"
#include "engine/messaging/PMSBuilders.h"

namespace {

using namespace veltor::alertpipe;

// Both benchmarks send copies of one fixed alert record from a second thread through SendAll, and
// differ in who receives them. The bare loop knows the count and stops after n receives. The pipe
// is told to end by a closing datagram, and its consumer thread stops at the shutdown message on
// the queue; only then are the alerts counted.
std::vector<uint8_t> Record() {
  std::vector<uint8_t> b(sizeof(SnortAlertRecord), 0);
  auto* r = reinterpret_cast<SnortAlertRecord*>(b.data());
  strcpy(r->message, "bench");
  const uint8_t ip[24] = {0x45, 0, 0, 40, 0, 0, 0, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 0x04, 0xD2, 0, 80};
  memcpy(r->pkt, ip, sizeof ip);
  r->sigId = 1, r->classification = 1, r->priority = 1, r->refSec = 1700000000;
  return b;
}

sockaddr_un Address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copying one byte less than the field holds keeps the final zero of the cleared struct, so the
  // path stays terminated; a longer path is cut.
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

// Sends `n` records (blocking sends: the socket's queue paces the sender), then optionally the end datagram.
void SendAll(const std::string& path, int n, bool eof) {
  const std::vector<uint8_t> rec = Record();
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  const sockaddr_un a = Address(path);
  // A failed send is repeated after 100 microseconds until the socket accepts the record, so the
  // receiver can rely on n of them arriving.
  for (int i = 0; i < n; ++i)
    while (sendto(fd, rec.data(), rec.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) usleep(100);
  if (eof) sendto(fd, "VELTOR_PIPEEOF", 14, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  close(fd);
}

void BM_BareReceive(benchmark::State& state) {
  veltor::bench::ScratchDir dir;
  const std::string path = dir.path() + "/bare.sock";
  const int n = static_cast<int>(state.range(0));
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  const sockaddr_un a = Address(path);
  bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  std::vector<uint8_t> buf(sizeof(SnortAlertRecord));
  for (auto _ : state) {
    // No end datagram here: it would stay queued and be taken for one of the next pass's n
    // records.
    auto sender = std::async(std::launch::async, [&] { SendAll(path, n, false); });
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(recv(fd, buf.data(), buf.size(), 0));
    sender.get();
  }
  close(fd);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BareReceive)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AlertPipe(benchmark::State& state) {
  veltor::bench::ScratchDir dir;
  const std::string path = dir.path() + "/pipe.sock", config = dir.path() + "/config.xml";
  const std::string db = dir.path() + "/config.sqdb";
  std::ofstream(config) << "<ZYDASurgeConfig><App><ConfigDB>" << db << "</ConfigDB></App><IDSAlerts><UnixSocket>"
                        << path << "</UnixSocket></IDSAlerts></ZYDASurgeConfig>";
  std::system(("sqlite3 '" + db + "' 'CREATE TABLE VELTOR_SESS_TAGGER_POLICIES (id INTEGER PRIMARY KEY, TaggerName, "
               "TaggerRule, TaggerTag, CheckContent, RowStatus)'").c_str());
  const int n = static_cast<int>(state.range(0));
  int64_t lost = 0;
  for (auto _ : state) {
    CPMSQueue queue(100000);
    std::atomic<int64_t> alerts{0};
    std::thread consumer([&] {
      for (;;) {
        PMS_BASE* r = nullptr;
        queue.pop(r);
        // The type is read before FreePMS, since the record is gone afterwards.
        const bool end = r->msgtype == PM_PIPE_SHUTDOWN;
        alerts += r->msgtype == PM_ALERT_UPDATE;
        FreePMS(r);
        if (end) return;
      }
    });
    CPipeAlert pipe(config, 1, &queue, 2);
    // A socket file left by the previous pass would satisfy the access() wait below before this
    // pipe has bound its own.
    unlink(path.c_str());
    auto run = std::async(std::launch::async, [pipe]() mutable { return pipe(); });
    while (access(path.c_str(), F_OK) != 0) usleep(100);
    SendAll(path, n, true);
    // The pipe's run is over before the join, and the join comes before alerts is read, so records
    // still queued behind the last alert are counted too.
    run.get();
    consumer.join();
    // Summed over the passes, not averaged: 19,990 alerts counted out of 20,000 add 10.
    lost += n - alerts.load();
  }
  state.counters["lost"] = static_cast<double>(lost);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AlertPipe)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
