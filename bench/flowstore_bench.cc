// The flow store: records per second through the block writer (with its 16 bloom filters) and the 15 bumpx
// indexes the flush daemon keeps beside it, stored with the default "lz4" code and read back; and per
// compressor code, the making and decoding of one full block's blob, with the bytes stored per record.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/ScratchDir.h"
#include "hub/stores/Bumpx.h"
#include "hub/stores/FlowBlockCompression.h"
#include "hub/stores/FlowBlockZR.h"
#include "hub/stores/FlowBlockZW.h"
#include "hub/stores/FlowStoreSchema.h"
#include "hub/stores/FlowStreamParams.h"

namespace {

using dbz::bumpz::CYSessItem;

// Builds n flows from the index alone, so runs with the same n store the same data. Flow 300, for
// example, gets id 301, A side 0A.00.01.2C port p-052C, Z side C0.A8.08.3C, and, being a multiple
// of 3, port p-0035 with protocol 11. The A address carries the low 24 bits of the index, so it
// repeats only after 16,777,216 flows.
std::vector<CYSessItem> Flows(size_t n) {
  std::vector<CYSessItem> flows(n);
  char buf[64];
  for (size_t i = 0; i < n; ++i) {
    CYSessItem& f = flows[i];
    f.flow_id = 1 + i;
    snprintf(buf, sizeof buf, "0A.%02X.%02X.%02X", unsigned(i >> 16 & 255), unsigned(i >> 8 & 255), unsigned(i & 255));
    f.ip_a = buf;
    snprintf(buf, sizeof buf, "C0.A8.%02X.%02X", unsigned(i * 7 >> 8 & 255), unsigned(i * 13 & 255));
    f.ip_z = buf;
    snprintf(buf, sizeof buf, "p-%04X", unsigned(1024 + i % 50000));
    f.port_a = buf;
    // Port and protocol hang on the same test and must change together, so that p-01BB stays
    // paired with 06 and p-0035 with 11.
    f.port_z = i % 3 ? "p-01BB" : "p-0035";
    f.protocol = i % 3 ? "06" : "11";
    // A hundred flows start in each second, so a block of 4096 consecutive flows spans 41
    // different start seconds.
    f.time_from_sec = 1700000000 + unsigned(i / 100);
    f.time_to_sec = f.time_from_sec + unsigned(i % 60);
    f.time_from_usec = unsigned(i * 37 % 1000000);
    f.time_to_usec = unsigned(i * 91 % 1000000);
    f.az_bytes = 1000 + i % 9000;
    f.za_bytes = 20000 + i % 90000;
    f.az_packets = 10 + i % 90;
    f.za_packets = 20 + i % 180;
    f.az_payload_bytes = f.az_bytes / 2;
    f.za_payload_bytes = f.za_bytes / 2;
    f.setup_rtt = i % 300;
    f.flow_flags = 0x100;
    if (i % 2 == 0) {
      snprintf(buf, sizeof buf, "[natip]100.64.%u.%u|[natport]%u", unsigned(i >> 8 & 255), unsigned(i & 255),
               unsigned(40000 + i % 20000));
      f.tags = buf;
    }
  }
  return flows;
}

// The flush daemon's bumpx indexes of one index block: table, seed index, bucket count parameter.
struct IndexSet {
  struct Index {
    const char* table;
    std::unique_ptr<CBumpxW> writer;
  };
  // The order of this table is a contract with Add, which reaches each index by its position: a
  // row inserted or moved here sends keys to the wrong index unless the subscripts there change
  // too.
  IndexSet() {
    const struct {
      const char* table;
      const char* buckets;
      int seed;
    } kinds[] = {{"ZBUMPX_K1", "kHOST_BUMPX_BUCKETS", 5},      {"ZBUMPX_SHADOW0_K1", "kHOST_BUMPX_BUCKETS", 8},
                 {"ZBUMPX_K1_A", "kHOST_A_BUMPX_BUCKETS", 5},  {"ZBUMPX_K1_Z", "kHOST_Z_BUMPX_BUCKETS", 5},
                 {"ZBUMPX_K2", "kAPP_BUMPX_BUCKETS", 5},       {"ZBUMPX_K2_A", "kAPP_A_BUMPX_BUCKETS", 5},
                 {"ZBUMPX_K2_Z", "kAPP_Z_BUMPX_BUCKETS", 5},   {"ZBUMPX_PROT", "kPROTO_BUMPX_BUCKETS", 5},
                 {"ZBUMPX_GEN1", "kGEN1_BUMPX_BUCKETS", 5},    {"ZBUMPX_GEN2", "kGEN2_BUMPX_BUCKETS", 5},
                 {"ZBUMPX_GEN3", "kGEN3_BUMPX_BUCKETS", 5},    {"ZBUMPX_INTF", "kGEN3_BUMPX_BUCKETS", 5},
                 {"ZBUMPX_AUX2", "kAUX2_BUMPX_BUCKETS", 5},    {"ZBUMPX_IP4_24", "kHOST24_BUMPX_BUCKETS", 5},
                 {"ZBUMPX_IP4_16", "kHOST16_BUMPX_BUCKETS", 5}};
    for (const auto& k : kinds) indexes.push_back({k.table, std::make_unique<CBumpxW>(FlowStreamParam(k.buckets), k.seed)});
  }
  // Files one flow's keys under the number of the flow block that holds it. Positions 0 and 1 take
  // the same addresses and differ in their seed.
  void Add(const CYSessItem& f, uint64_t block) {
    auto& x = indexes;
    x[0].writer->Add(f.ip_a, block), x[0].writer->Add(f.ip_z, block);
    x[1].writer->Add(f.ip_a, block), x[1].writer->Add(f.ip_z, block);
    x[2].writer->Add(f.ip_a, block), x[3].writer->Add(f.ip_z, block);
    x[4].writer->Add(f.port_a, block), x[4].writer->Add(f.port_z, block);
    x[5].writer->Add(f.port_a, block), x[6].writer->Add(f.port_z, block);
    x[7].writer->Add(f.protocol, block);
    // Flows leaves the router and interface fields at their defaults, so with its data these four
    // indexes see one repeated key.
    x[8].writer->Add(f.nf_routerid, block), x[9].writer->Add(f.nf_ifindex_in, block);
    x[10].writer->Add(f.nf_ifindex_out, block);
    x[11].writer->Add(f.nf_ifindex_in, block), x[11].writer->Add(f.nf_ifindex_out, block);
    // Splits the tags at the bars without copying. A bar at position 0 marks an empty piece, which
    // is skipped; with no bar left, the whole rest is the last tag and the loop ends; after a
    // trailing bar the rest is empty and ends it as well.
    for (std::string_view rest(f.tags); !rest.empty();) {
      const size_t bar = rest.find('|');
      if (bar != 0) x[12].writer->Add(rest.substr(0, bar), block);
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    // Address keys have two hex digits per byte, so cutting the text gives the network: of
    // 0A.01.02.03 the first 8 characters are 0A.01.02 (the /24) and the first 5 are 0A.01 (the
    // /16).
    const std::string_view a(f.ip_a), z(f.ip_z);
    x[13].writer->Add(a.substr(0, 8), block), x[13].writer->Add(z.substr(0, 8), block);
    x[14].writer->Add(a.substr(0, 5), block), x[14].writer->Add(z.substr(0, 5), block);
  }
  // Writes every index to its own table under one shared index block number.
  void Save(sqlite3* db, const std::string& dir, int64_t block) {
    for (auto& i : indexes) i.writer->Save(db, i.table, block, dir);
  }
  std::vector<Index> indexes;
};

struct Store {
  Store() {
    sqlite3_open((scratch.path() + "/0.flw").c_str(), &db);
    CreateFlowStoreTables(db);
  }
  // The destructor body runs before the members are destroyed, so the database is closed while the
  // scratch directory object still exists.
  ~Store() { sqlite3_close(db); }
  veltor::bench::ScratchDir scratch;
  sqlite3* db = nullptr;
};

void BM_WriteWithIndexes(benchmark::State& state) {
  // The count must stay a power of two, because the loop wraps with a mask, and a multiple of
  // 4096, so that the wrap falls between blocks: record 65536 is flow 0 again, at the start of the
  // 17th block.
  const auto flows = Flows(1 << 16);
  Store store;
  auto indexes = std::make_unique<IndexSet>();
  int32_t block = 1, indexBlock = 1, inIndex = 0;
  size_t next = 0;
  for (auto _ : state) {
    CFlowBlockZW w;
    w.InitIndexes(block, 4096);
    for (int i = 0; i < 4096; ++i) {
      const CYSessItem& f = flows[next++ & (flows.size() - 1)];
      w.Add(f);  // ids rise within a block: blocks start at a multiple of 4096 records
      indexes->Add(f, uint64_t(block));
    }
    w.Save(store.db, store.scratch.path());
    // One index block covers 500 flow blocks, 2,048,000 records, so the cost of saving the indexes
    // falls on every 500th iteration. A new set then starts empty for the next index block.
    if (++inIndex == 500) {
      indexes->Save(store.db, store.scratch.path(), indexBlock++);
      indexes = std::make_unique<IndexSet>();
      inIndex = 0;
    }
    ++block;
  }
  state.SetItemsProcessed(state.iterations() * 4096);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(store.db, "SELECT SUM(ZBLK_SZ), COUNT(*) FROM ZFLOWBLOCKS", -1, &st, nullptr);
  // The aggregate yields a row even for an empty table, so the count is checked before dividing by
  // it. Two blocks with sizes totalling 819,200 give 100 bytes per record; the indexes are not in
  // this figure.
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int64(st, 1) > 0)
    state.counters["bytes_per_record"] = double(sqlite3_column_int64(st, 0)) / (4096.0 * sqlite3_column_int64(st, 1));
  sqlite3_finalize(st);
}
// Rates go by wall time, so that waiting for the disk counts too.
BENCHMARK(BM_WriteWithIndexes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The block writer alone: its slots, 16 bloom filters and the save.
void BM_WriteBlocks(benchmark::State& state) {
  const auto flows = Flows(1 << 16);
  Store store;
  int32_t block = 1;
  size_t next = 0;
  // Flows, block size and save match BM_WriteWithIndexes, so the difference between the two is
  // what the indexes cost.
  for (auto _ : state) {
    CFlowBlockZW w;
    w.InitIndexes(block++, 4096);
    for (int i = 0; i < 4096; ++i) w.Add(flows[next++ & (flows.size() - 1)]);
    w.Save(store.db, store.scratch.path());
  }
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_WriteBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadBack(benchmark::State& state) {
  const auto flows = Flows(4096 * 8);
  Store store;
  // The eight blocks are written before the timed loop, numbered from 1.
  for (int b = 0; b < 8; ++b) {
    CFlowBlockZW w;
    w.InitIndexes(b + 1, 4096);
    for (int i = 0; i < 4096; ++i) w.Add(flows[b * 4096 + i]);
    w.Save(store.db, store.scratch.path());
  }
  int b = 0;
  for (auto _ : state) {
    dbz::bumpz::CFlowBlockZR r;
    // Cycles through blocks 1 to 8, then begins again at 1.
    r.Load(store.db, 1 + b++ % 8, store.scratch.path());
    for (uint32_t i = 0; i < r.record_count(); ++i) benchmark::DoNotOptimize(r.ExtractItem(i));
  }
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_ReadBack)->Unit(benchmark::kMillisecond);

// Fills a writer with 4096 flows without saving it. The flows are built on the first call and
// shared by later ones; the caller owns the writer.
std::unique_ptr<CFlowBlockZW> FullBlock() {
  static const auto flows = Flows(4096);
  auto w = std::make_unique<CFlowBlockZW>();
  w->InitIndexes(1, 4096);
  for (const auto& f : flows) w->Add(f);
  return w;
}

void BM_Compress(benchmark::State& state) {
  const auto code = static_cast<FlowCompressor>(state.range(0));
  state.SetLabel(std::string(FlowCompressorCode(code)));
  const auto w = FullBlock();
  size_t size = 0;
  // The input never changes, so the size kept from the last iteration stands for the run.
  for (auto _ : state) size = CompressFlowBlock(w->buffer(), code).size;
  state.SetItemsProcessed(state.iterations() * 4096);
  state.counters["bytes_per_record"] = double(size) / 4096;
}
// The range includes both ends: one run for each compressor value from 0 to 9.
BENCHMARK(BM_Compress)->DenseRange(0, 9)->Unit(benchmark::kMicrosecond);

void BM_Decompress(benchmark::State& state) {
  const auto code = static_cast<FlowCompressor>(state.range(0));
  state.SetLabel(std::string(FlowCompressorCode(code)));
  const auto w = FullBlock();
  // Compression happens once, outside the timing. Decoding below goes by the code the blob
  // carries, not by the one requested.
  const FlowBlockBlob blob = CompressFlowBlock(w->buffer(), code);
  FlowBlockBuffer plain;
  // The clearing is inside the timed loop, so its cost is part of the result.
  for (auto _ : state) {
    plain.Clear();  // the reader decodes into a fresh zeroed buffer
    benchmark::DoNotOptimize(DecompressFlowBlock(blob.code, blob.data, blob.size, plain));
  }
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_Decompress)->DenseRange(0, 9)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
