// The flush daemon's hot paths: the slice selection of an engine flush while another process reads the
// catalogue, FLUSHER messages per second through one dispatcher to 1, 4 and 24 layer threads, an offline
// import's end through one layer thread, and what one layer thread writes per second: counter-group records
// into the interval store, topper, seen-key and tracker rows.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ScratchDir.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "hub/flushd/DispatcherThread.h"
#include "hub/flushd/LayoutMgr.h"
#include "hub/flushd/SliceTables.h"
#include "hub/stores/TrfStreamerDB.h"
#include "idl/FlusherFraming.h"
#include "idl/ZmqSocket.h"

namespace {

using veltor::bench::Scratch;

// A hub configuration with `probes` probes, probe<i> on layer i, and its own traffic root.
std::string WriteConfig(const std::string& name, int probes) {
  const std::string dir = Scratch().path() + "/" + name;
  std::filesystem::create_directories(dir + "/traffic");
  std::string xml = "<ZYDASurgeConfig><App><DebugMode>false</DebugMode><TrafficDBRoot>" + dir +
                    "/traffic</TrafficDBRoot><DBRoot>" + dir + "</DBRoot></App><Probes>";
  for (int i = 0; i < probes; ++i)
    xml += "<Probe><ProbeID>probe" + std::to_string(i) + "</ProbeID><Layer>" + std::to_string(i) + "</Layer></Probe>";
  xml += "</Probes><StatsEngine><SlicePolicy><SliceWindow>hourly</SliceWindow><Operational><SliceCount>24"
         "</SliceCount></Operational></SlicePolicy><Flushers><Flusher><DBInstance>0</DBInstance></Flusher></Flushers>"
         "</StatsEngine></ZYDASurgeConfig>";
  const std::string path = dir + "/veltorHubConfig.xml";
  std::ofstream(path) << xml;
  return path;
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// PreDBFlush while a reader keeps short read transactions open on the catalogue, as the query daemon does.
// Argument: 0 every stamp falls into the current slice (the overlay), 1 every stamp starts a new slice.
void BM_SliceSelection(benchmark::State& state) {
  SURGELOG.SetPriorityLevel(VeltLogger::WARN);
  const bool slide = state.range(0) == 1;
  const std::string config = WriteConfig(slide ? "select-new" : "select-overlay", 1);
  CLayoutMgr layout(config, 0, 0);
  int64_t t = 1773137100;
  layout.PreDBFlush(t);

  std::atomic<bool> stop{false};
  std::thread reader([&] {
    sqlite3x::sqlite3_connection con(layout.TrafficDBRoot() + "/METASLICE.SQDB");
    con.setbusytimeout(15000);
    while (!stop) {
      sqlite3x::sqlite3_transaction trans(con);
      sqlite3x::sqlite3_command query(con, "SELECT id, NAME, LAST_FLUSH_TS FROM SLICES ORDER BY id DESC LIMIT 50");
      sqlite3x::sqlite3_cursor rows = query.executecursor();
      while (rows.step()) benchmark::DoNotOptimize(rows.getint64(2));
      rows.close();
      trans.commit();
    }
  });
  for (auto _ : state) {
    t += slide ? 3600 : 1;
    if (!layout.PreDBFlush(t)) state.SkipWithError("PreDBFlush failed");
  }
  stop = true;
  reader.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SliceSelection)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Messages per second from a PUSH socket through the dispatcher's receive, route and queue to the layer
// threads, which take each one through the state machine (data outside a group: ignored). Arguments: the
// number of probes, each on a layer thread of its own; how many messages of one probe come in a row (1:
// every message goes to another layer, the worst case; 1000: probes flush in bursts, as engines do).
void BM_IntakeRouting(benchmark::State& state) {
  SURGELOG.SetPriorityLevel(VeltLogger::WARN);
  const int probes = static_cast<int>(state.range(0));
  const int burst = static_cast<int>(state.range(1));
  const std::string config = WriteConfig("intake" + std::to_string(probes), probes);
  constexpr int kMessages = 100000;

  std::vector<std::string> frames;
  for (int i = 0; i < probes; ++i) {
    FLUSHER::Message m;
    m.set_command(FLUSHER::Message::CG_FLUSH);
    m.set_probe_id("probe" + std::to_string(i));
    m.mutable_cg_flush()->set_timestamp(1773137100);
    m.mutable_cg_flush()->set_key("0A.01.02.03");
    for (int v = 0; v < 8; ++v) m.mutable_cg_flush()->add_values(1500 * v);
    frames.push_back(m.SerializePartialAsString());
  }
  FLUSHER::Message end;
  end.set_command(FLUSHER::Message::TERMINATE_ENGINE);
  end.set_probe_id("probe shutting");
  end.mutable_terminate_engine()->set_text("bench");
  const std::string endFrame = end.SerializePartialAsString();

  int run = 0;
  for (auto _ : state) {
    const std::string endpoint = "ipc://" + Scratch().path() + "/intake" + std::to_string(probes) + "-" +
                                 std::to_string(run++);
    CDispatcherThread dispatcher(0, "fe-f", endpoint, config);
    VRP::CZmqContext ctx;
    VRP::CZmqSocket push(ctx.get(), ZMQ_PUSH);
    push.SetOption(ZMQ_SNDHWM, 0);
    push.Connect(endpoint.c_str());

    const auto start = std::chrono::steady_clock::now();
    std::thread thread([&] { dispatcher(); });
    for (int i = 0; i < kMessages; ++i) {
      const std::string& f = frames[(i / burst) % probes];
      zmq_send(push.get(), f.data(), f.size(), 0);
    }
    zmq_send(push.get(), endFrame.data(), endFrame.size(), 0);
    thread.join();  // every layer thread has handled its share
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_IntakeRouting)
    ->ArgsProduct({{1, 4, 24}, {1, 1000}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

constexpr int kRowsPerFlush = 10000;

std::string Key(int i) { return "0A." + std::to_string(i % 256) + "." + std::to_string(i / 256) + ".07"; }

std::vector<std::string> Keys(int n) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back(Key(i));
  return keys;
}

std::string NewDir(const std::string& name) {
  const std::string dir = Scratch().path() + "/" + name;
  std::filesystem::create_directories(dir);
  return dir;
}

// An offline import's end as one back end's layer thread takes it, into a new slice: the big flush (a hosts
// group with one record and one seen key per host, an IPv6 group with an eighth as many, eight small groups),
// then the final flush (toppers of ten groups, six meters each, and the groups' empty intervals). Every
// message is sent at once, as a lagging layer finds them queued; the time runs until the layer thread has
// handled the last. "cpu_ms": the process's CPU over the run (dispatcher, layer thread, ZeroMQ, the sender).
// Argument: hosts (24,000 is what each of 4 back ends brings of the offline engine benchmark's capture; 0 leaves
// the final flush's toppers most of the time).
void BM_ImportEnd(benchmark::State& state) {
  SURGELOG.SetPriorityLevel(VeltLogger::WARN);
  const int hosts = static_cast<int>(state.range(0));
  constexpr int64_t kStamp = 1798365709;
  std::vector<std::string> frames;
  auto add = [&frames](FLUSHER::Message m) {
    m.set_probe_id("probe0");
    frames.push_back(m.SerializePartialAsString());
  };
  auto message = [](FLUSHER::Message::Command command) {
    FLUSHER::Message m;
    m.set_command(command);
    return m;
  };
  auto guid = [](int g) {
    char text[40];
    snprintf(text, sizeof text, "{%08X-3AD2-43FD-8173-74693EEA08D0}", 0x4CD742B1 + g);
    return std::string(text);
  };
  auto group = [&](int g, int64_t ts, int records, bool inkeys, int meters) {
    FLUSHER::Message b = message(FLUSHER::Message::BEGIN_CG_FLUSH);
    b.mutable_begin_cg_flush()->set_guid(guid(g));
    b.mutable_begin_cg_flush()->set_name("group" + std::to_string(g));
    b.mutable_begin_cg_flush()->set_timestamp(ts);
    b.mutable_begin_cg_flush()->set_bucket_size(60);
    b.mutable_begin_cg_flush()->set_cardinality_bits(8);
    add(b);
    for (int i = 0; i < records; ++i) {
      FLUSHER::Message r = message(FLUSHER::Message::CG_FLUSH);
      r.mutable_cg_flush()->set_timestamp(ts);
      r.mutable_cg_flush()->set_key(Key(i) + "." + std::to_string(g));
      for (int v = 0; v < 8; ++v) r.mutable_cg_flush()->add_values(1500 * v + i);
      add(r);
    }
    FLUSHER::Message e = message(FLUSHER::Message::END_CG_FLUSH);
    e.mutable_end_cg_flush()->set_guid(guid(g));
    add(e);
    for (int m = 0; m < meters; ++m) {
      FLUSHER::Message tb = message(FLUSHER::Message::BEGIN_CGTOP_FLUSH);
      tb.mutable_begin_cgtop_flush()->set_guid(guid(g));
      tb.mutable_begin_cgtop_flush()->set_meter(m < 3 ? m : 0x80 + m);
      add(tb);
      for (int i = 0; i < (m == 0 ? 50 : 5); ++i) {
        FLUSHER::Message t = message(FLUSHER::Message::CGTOP_FLUSH);
        t.mutable_cgtop_flush()->set_timestamp(ts);
        t.mutable_cgtop_flush()->set_key("10.1." + std::to_string(i) + ".7");
        t.mutable_cgtop_flush()->set_value(1000 - i);
        add(t);
      }
      FLUSHER::Message te = message(FLUSHER::Message::END_CGTOP_FLUSH);
      te.mutable_end_cgtop_flush()->set_guid(guid(g));
      add(te);
    }
    if (!inkeys) return;
    FLUSHER::Message kb = message(FLUSHER::Message::BEGIN_CGINKEY_FLUSH);
    kb.mutable_begin_cginkey_flush()->set_guid(guid(g));
    add(kb);
    for (int i = 0; i < records; ++i) {
      FLUSHER::Message k = message(FLUSHER::Message::CGINKEY_FLUSH);
      k.mutable_cginkey_flush()->set_key(Key(i) + "." + std::to_string(g));
      add(k);
    }
    add(message(FLUSHER::Message::END_CGINKEY_FLUSH));
  };
  auto engineFlush = [&](FLUSHER::Message::Command command, int64_t ts) {
    FLUSHER::Message m = message(command);
    if (command == FLUSHER::Message::BEGIN_ENGINE_FLUSH) {
      m.mutable_begin_engine_flush()->set_engine_id(0);
      m.mutable_begin_engine_flush()->set_timestamp(ts);
    } else {
      m.mutable_end_engine_flush()->set_engine_id(0);
      m.mutable_end_engine_flush()->set_timestamp(ts);
    }
    add(m);
  };
  FLUSHER::Message open = message(FLUSHER::Message::OPEN_ENGINE);
  open.mutable_open_engine()->set_engine_id(0);
  open.mutable_open_engine()->set_run_mode("offline");
  add(open);
  engineFlush(FLUSHER::Message::BEGIN_ENGINE_FLUSH, kStamp);
  for (int g = 0; g < 10; ++g) group(g, kStamp, g == 3 ? hosts : g == 5 ? hosts / 8 : 3, true, 0);
  engineFlush(FLUSHER::Message::END_ENGINE_FLUSH, kStamp);
  engineFlush(FLUSHER::Message::BEGIN_ENGINE_FLUSH, kStamp + 60);
  for (int g = 0; g < 10; ++g) group(g, kStamp + 60, 0, false, 6);
  engineFlush(FLUSHER::Message::END_ENGINE_FLUSH, kStamp + 60);
  FLUSHER::Message end = message(FLUSHER::Message::TERMINATE_ENGINE);
  end.mutable_terminate_engine()->set_text("bench");
  add(end);

  int run = 0;
  double cpuSeconds = 0;
  for (auto _ : state) {
    const std::string name = "import-end-" + std::to_string(hosts) + "-" + std::to_string(run++);
    const std::string config = WriteConfig(name, 1);
    const std::string endpoint = "ipc://" + Scratch().path() + "/" + name + ".ipc";
    CDispatcherThread dispatcher(0, "fe-f", endpoint, config);
    VRP::CZmqContext ctx;
    VRP::CZmqSocket push(ctx.get(), ZMQ_PUSH);
    push.SetOption(ZMQ_SNDHWM, 0);
    push.Connect(endpoint.c_str());

    const double cpuBefore = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::thread thread([&] { dispatcher(); });
    for (const std::string& f : frames) zmq_send(push.get(), f.data(), f.size(), 0);
    thread.join();  // the layer thread has handled the terminate, after everything before it
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpuSeconds += ProcessCpuSeconds() - cpuBefore;
  }
  state.counters["cpu_ms"] = cpuSeconds * 1e3 / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames.size()));
}
BENCHMARK(BM_ImportEnd)->Arg(0)->Arg(24000)->Arg(94000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// One counter-group flush per iteration: 10000 records of 8 values into one interval, then its close (the
// records sorted by slot and written, the table entries set). 1024 slots, a daily store of minutes.
void BM_IntervalRecords(benchmark::State& state) {
  const std::vector<std::string> keys = Keys(kRowsPerFlush);
  const int64_t values[8] = {1500, 3, 0, 64000, 12, 1, 99999999, 7};
  veltor::trf::TrfStreamerDB db(NewDir("intervals"), 10, 1440, 60);
  int64_t t = 1773137100;
  for (auto _ : state) {
    db.SetInterval(t);
    for (const std::string& key : keys) db.Add(key, 8, values);
    db.CloseInterval();
    t += 60;
    if (t >= 1773137100 + 1440 * 60) state.SkipWithError("store full");
  }
  state.SetItemsProcessed(state.iterations() * kRowsPerFlush);
}
BENCHMARK(BM_IntervalRecords)->Unit(benchmark::kMillisecond)->Iterations(200);

// One flush per iteration of a group whose buckets are 10 s long: each key's six buckets of the minute one after
// the other, as the engine sends them, each into the interval of its end; the same 10000 records.
void BM_IntervalBuckets(benchmark::State& state) {
  const std::vector<std::string> keys = Keys(kRowsPerFlush / 6);
  const int64_t values[8] = {1500, 3, 0, 64000, 12, 1, 99999999, 7};
  veltor::trf::TrfStreamerDB db(NewDir("buckets"), 10, 8640, 10);
  int64_t t = 1773137100;
  for (auto _ : state) {
    db.SetInterval(t + 60);
    for (const std::string& key : keys)
      for (int64_t end = 10; end <= 60; end += 10) db.AddAt(t + end, key, 8, values);
    db.CloseInterval();
    t += 60;
    if (t >= 1773137100 + 1440 * 60) state.SkipWithError("store full");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()) * 6);
}
BENCHMARK(BM_IntervalBuckets)->Unit(benchmark::kMillisecond)->Iterations(200);

// One topper flush per iteration: Open, Prepare, 10000 rows, commit.
void BM_TopperRows(benchmark::State& state) {
  const std::vector<std::string> keys = Keys(kRowsPerFlush);
  const std::string dir = NewDir("toppers");
  int32_t bucket = 1773137100;
  for (auto _ : state) {
    CTopperDBW w;
    w.Open(dir.c_str());
    w.Prepare(3);
    for (int i = 0; i < kRowsPerFlush; ++i) w.Insert(bucket, keys[i], 1000000 - i);
    w.Close();
    bucket += 60;
  }
  state.SetItemsProcessed(state.iterations() * kRowsPerFlush);
}
BENCHMARK(BM_TopperRows)->Unit(benchmark::kMillisecond);

// One seen-key flush per iteration into a new "0.inki", as an import's big flush writes its largest group's:
// Open, Prepare, one insert per key, commit. Argument: keys (a tenth of them sent twice, as the engine's
// evicted and live items of one host are).
void BM_InKeyRows(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::vector<std::string> keys = Keys(count);
  int run = 0;
  for (auto _ : state) {
    const std::string dir = NewDir("inkeys-" + std::to_string(count) + "-" + std::to_string(run++));
    CInKeyDBW w;
    w.Open(dir.c_str());
    w.Prepare();
    for (int i = 0; i < count; ++i) w.Insert(keys[i]);
    for (int i = 0; i < count; i += 10) w.Insert(keys[i]);
    w.Close();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_InKeyRows)->Arg(24000)->Arg(94000)->Unit(benchmark::kMillisecond);

// One tracker flush per iteration: 10000 ranked sessions of one bucket into their table's primary key.
void BM_TrackerRows(benchmark::State& state) {
  const std::vector<std::string> keys = Keys(kRowsPerFlush);
  const std::string dir = NewDir("trackers");
  FLUSHER::IPFTrackFlush row;
  row.set_start_time(1773137000);
  row.set_last_time(1773137090);
  row.set_flow_tag("tcp/443");
  static int64_t bucket = 1773137100;  // the benchmark runs this more than once on the same file
  for (auto _ : state) {
    CTrackerDBW w;
    w.Open(dir.c_str());
    w.Prepare(0x101);
    row.set_timestamp(bucket);
    for (int i = 0; i < kRowsPerFlush; ++i) {
      row.set_rank(i + 1);
      row.set_key(keys[i]);
      row.set_value(1000000 - i);
      w.Insert(row);
    }
    w.Close();
    bucket += 60;
  }
  state.SetItemsProcessed(state.iterations() * kRowsPerFlush);
}
BENCHMARK(BM_TrackerRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
