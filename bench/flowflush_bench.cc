// The flush daemon's flow and document paths: IP_FLOW_FLUSH records per second through one layer thread into
// the flow store (the record built, numbered, added to its block and the 15 indexes, the blocks written), and
// document rows per second through the document writer, against the flush budget of 5 seconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/ScratchDir.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "hub/flushd/EventTables.h"
#include "hub/flushd/LayerThread.h"

namespace {

using veltor::bench::Scratch;

std::string WriteConfig(const std::string& name) {
  const std::string dir = Scratch().path() + "/" + name;
  std::filesystem::create_directories(dir + "/traffic");
  const std::string xml = "<ZYDASurgeConfig><App><DebugMode>false</DebugMode><TrafficDBRoot>" + dir +
                          "/traffic</TrafficDBRoot><DBRoot>" + dir +
                          "</DBRoot></App><Probes><Probe><ProbeID>probe0</ProbeID><Layer>0</Layer></Probe></Probes>"
                          "<StatsEngine><SlicePolicy><SliceWindow>hourly</SliceWindow><Operational><SliceCount>24</SliceCount>"
                          "</Operational></SlicePolicy><Flushers><Flusher><DBInstance>0</DBInstance></Flusher>"
                          "</Flushers></StatsEngine>"
                          "</ZYDASurgeConfig>";
  const std::string path = dir + "/veltorHubConfig.xml";
  std::ofstream(path) << xml;
  return path;
}

FLUSHER::Message* Command(FLUSHER::Message::Command c) {
  auto* m = new FLUSHER::Message;
  m->set_command(c);
  m->set_probe_id("probe0");
  return m;
}

// Queues `m` (and frees it) in the frame blocks a dispatcher hands a layer thread.
void Push(LayerQueue& queue, CFrameBlock*& block, FLUSHER::Message* m) {
  if (block == nullptr) block = new CFrameBlock;
  if (!block->Add(*m)) {
    queue.push(block);
    block = new CFrameBlock;
    block->Add(*m);
  }
  delete m;
}

// The flows the benchmark's stores hold: a run's slices may share a flow file, whose ids then run on, and
// the benchmark's runs share the scratch directory.
int64_t StoredFlows() {
  int64_t stored = 0;
  const std::string root = Scratch().path() + "/flows/traffic";
  if (!std::filesystem::exists(root)) return 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().filename() != "0.flw") continue;
    sqlite3x::sqlite3_connection con(entry.path().string());
    stored += sqlite3x::sqlite3_command(con, "SELECT IFNULL(MAX(ID_TO), 0) FROM ZFLOWBLOCKS").executeint64();
  }
  return stored;
}

// One engine flush of 100000 flows per iteration, the layer thread fed from its queue as a dispatcher feeds it.
void BM_FlowFlushThroughLayer(benchmark::State& state) {
  SURGELOG.SetPriorityLevel(VeltLogger::WARN);
  constexpr int kFlows = 100000;
  const std::string config = WriteConfig("flows");
  const int64_t storedBefore = StoredFlows();
  char key[64];
  int64_t ts = 1773137100;
  for (auto _ : state) {
    LayerQueue queue;
    CFrameBlock* block = nullptr;
    CLayerThread layer("probe0", 0, "fe-f", 0, &queue, config);
    FLUSHER::Message* begin = Command(FLUSHER::Message::BEGIN_ENGINE_FLUSH);
    begin->mutable_begin_engine_flush()->set_engine_id(0);
    begin->mutable_begin_engine_flush()->set_timestamp(ts);
    Push(queue, block, begin);
    FLUSHER::Message* flows = Command(FLUSHER::Message::BEGIN_IP_FLOW_FLUSH);
    flows->mutable_begin_ip_flow_flush()->set_guid("{99A78737-4B41-4387-8F31-8077DB917336}");
    Push(queue, block, flows);
    for (int i = 0; i < kFlows; ++i) {
      FLUSHER::Message* m = Command(FLUSHER::Message::IP_FLOW_FLUSH);
      FLUSHER::IPFlowFlush* f = m->mutable_ip_flow_flush();
      snprintf(key, sizeof key, "06A:0A.%02X.%02X.%02X:p-%04X_C0.A8.%02X.%02X:p-01BB", (i >> 16) & 255, (i >> 8) & 255,
               i & 255, 1024 + i % 50000, (i * 7 >> 8) & 255, (i * 13) & 255);
      f->set_key(key);
      f->set_start_time(ts - 60);
      f->set_last_time(ts - 1);
      f->set_az_bytes(1500 * i);
      f->set_za_bytes(i);
      f->set_az_packets(10);
      f->set_za_packets(9);
      f->set_az_payload_bytes(1400);
      f->set_za_payload_bytes(0);
      f->set_setup_rtt(20);
      f->set_retransmissions(0);
      Push(queue, block, m);
    }
    FLUSHER::Message* end = Command(FLUSHER::Message::END_IP_FLOW_FLUSH);
    end->mutable_end_ip_flow_flush()->set_flush_type(FLUSHER::EndIPFlowFlush::FLUSH_AND_CLOSE);
    Push(queue, block, end);
    queue.push(block);
    queue.push(nullptr);
    const auto start = std::chrono::steady_clock::now();
    layer();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ts += 3600;  // a slice of its own per iteration
  }
  // Every flow of every iteration is in a store: a benchmark of dropped flows would measure nothing.
  const int64_t stored = StoredFlows() - storedBefore;
  if (stored != static_cast<int64_t>(state.iterations()) * kFlows)
    state.SkipWithError(("flows stored: " + std::to_string(stored)).c_str());
  state.SetItemsProcessed(state.iterations() * kFlows);
}
BENCHMARK(BM_FlowFlushThroughLayer)->UseManualTime()->Unit(benchmark::kMillisecond);

// Document rows of 1 KiB text into one hourly document file, one flush (transaction) of 10000 per iteration.
void BM_DocumentRows(benchmark::State& state) {
  constexpr int kDocs = 10000;
  const std::string dir = Scratch().path() + "/docs";
  std::filesystem::create_directories(dir);
  FLUSHER::FTSFlush doc;
  doc.set_timestamp(1773137100);
  doc.set_flow_key("06A:0A.01.02.03:p-9C40_0A.09.08.07:p-0050");
  doc.set_attributes("HOST^www.example.com\x0F");
  std::string text;
  for (int w = 0; text.size() < 1024; ++w) text += "word" + std::to_string(w * 7919 % 5000) + " ";
  doc.set_full_content(text);
  int64_t id = 0;
  for (auto _ : state) {
    CFtsDBW w;
    w.Open(dir, 1773137100);
    w.Prepare();
    for (int i = 0; i < kDocs; ++i) {
      doc.set_doc_id(++id);
      w.Insert(doc);
    }
    w.Close();
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
  state.counters["docs_in_budget_5s"] = benchmark::Counter(5.0 * static_cast<double>(state.iterations() * kDocs),
                                                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DocumentRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
