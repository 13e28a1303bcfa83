// Prefix database costs: longest match per lookup for IPv4 and IPv6 over tables of internet size (keys over the
// whole table, which walk cold memory, and keys in a hot set), the heap bytes each prefix costs after
// collapsing, lookups with names through the C interface, the load of a 400,000-line GeoLite2 blocks file; and
// the geo server: IP lookups over its socket beside a bare ROUTER echo, and BEST_MATCH beside the sqlite3 program.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <zmq.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/GeoAPI.h"
#include "common/sqlite3x_command.h"
#include "idl/ZmqSocket.h"
#include "idl/vrp.pb.h"
#include "tools/geo/RouteDB.h"
#include "common/ftrie.h"
#include "common/ftrie6.h"

namespace {

// Both table sizes count distinct prefixes; the builders draw until the set holds this many, so
// the per-prefix figures divide by an exact number.
constexpr size_t kPrefixes4 = 500000;
constexpr size_t kPrefixes6 = 100000;
constexpr size_t kBlockLines = 400000;
// Must stay a power of two: the lookup loops wrap their index with i & (kKeys - 1), which walks
// the key list in a circle without a division.
constexpr size_t kKeys = 1 << 20;
constexpr size_t kHotPrefixes = 4096;

// Large blocks (the lookup index) come from mmap and are counted apart from the heap arena.
size_t HeapInUse() {
  // mallinfo2 reports in size_t, so the sums don't wrap for large heaps. Callers use only the
  // difference of two readings, so whatever was allocated earlier cancels out.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

using Weights = std::vector<std::pair<unsigned, unsigned>>;  // (prefix length, weight)

// Weighted draw: a number below the sum of the weights is walked down the list until it falls
// inside an entry. With kLengths4, whose weights add up to 1000, a pick of 650 passes the 600 of
// /24, becomes 50, and 50 < 100 gives /23. The weights must not add up to zero, because the sum is
// the divisor.
unsigned PickLength(std::mt19937_64& rng, const Weights& weights) {
  unsigned total = 0;
  for (const auto& w : weights) total += w.second;
  unsigned pick = static_cast<unsigned>(rng() % total);
  for (const auto& [len, weight] : weights) {
    if (pick < weight) return len;
    pick -= weight;
  }
  // Not reached, since the pick is below the sum of the weights; it gives every path a return
  // value.
  return weights.front().first;
}

// Lengths roughly as in full routing tables.
const Weights kLengths4 = {
    {24, 600}, {23, 100}, {22, 90}, {21, 50}, {20, 45}, {19, 35}, {18, 20}, {17, 15}, {16, 30},
    {15, 3},   {14, 2},   {13, 1},  {12, 1},  {28, 3},  {29, 2},  {30, 2},  {32, 1},
};
// These add up to 1000 as well, so a weight reads as tenths of a percent: 450 makes about 45% of
// the draws a /48.
const Weights kLengths6 = {
    {48, 450}, {32, 150}, {44, 100}, {40, 50}, {36, 40}, {29, 50}, {56, 80}, {64, 50}, {46, 20}, {47, 10},
};

// The byte counts are growth of the heap since just before the first insert: bytesBuilt after the
// last one, bytesCollapsed after collapse_leaves(). The key lists are filled later and are in
// neither figure.
struct Table4 {
  ptreearray_node_4_t tree;
  std::vector<uint32_t> keys;     // inside any stored prefix
  std::vector<uint32_t> hotKeys;  // inside a few thousand prefixes, as a probe's flows mostly are
  size_t bytesBuilt = 0;
  size_t bytesCollapsed = 0;
};

struct Table6 {
  ptreearray_node_5_t tree;
  std::vector<bits128_t> keys;
  std::vector<bits128_t> hotKeys;
  size_t bytesBuilt = 0;
  size_t bytesCollapsed = 0;
};

// Built on the first call and kept until the process ends, so both runs of the benchmark share one
// table. The fixed seed makes each run of the program use the same prefixes.
Table4& Tables4() {
  static Table4* table = [] {
    std::mt19937_64 rng(4);
    std::set<std::pair<uint32_t, unsigned>> prefixes;
    // The set drops repeated draws, so the loop counts distinct prefixes. Short lengths have fewer
    // possible values and repeat more often, which leaves their share slightly below their weight.
    while (prefixes.size() < kPrefixes4) {
      const unsigned len = PickLength(rng, kLengths4);
      const uint32_t addr = static_cast<uint32_t>(rng() % 0xDF000000u + 0x01000000u) & (~0u << (32 - len));
      prefixes.emplace(addr, len);
    }
    auto* t = new Table4;
    // Read after the prefix set and the Table4 object exist, so neither counts as a cost of the
    // tree.
    const size_t before = HeapInUse();
    unsigned id = 0;
    for (const auto& [addr, len] : prefixes) {
      bits32_t bits{len, addr};
      bits32_t::iterator it(bits);
      // Ids start at 1 and end at 500,000, so no stored value equals 0 or the 0xFFFFFFFF that the
      // lookups pass as second argument. The set is ordered by address and then length, so of two
      // prefixes with the same address the shorter goes in first.
      t->tree.insert(it, ++id);
    }
    t->bytesBuilt = HeapInUse() - before;
    t->tree.collapse_leaves();
    t->bytesCollapsed = HeapInUse() - before;
    // Keys inside stored prefixes, in random order.
    std::vector<std::pair<uint32_t, unsigned>> list(prefixes.begin(), prefixes.end());
    // Picks one of the first `spread` list entries and fills its host bits at random; for a /24
    // that is the low 8 bits. A /32 has no host bits and is handled apart, because shifting a
    // 32-bit value by 32 is undefined.
    auto key = [&](size_t spread) {
      const auto& [addr, len] = list[rng() % spread];
      return addr | static_cast<uint32_t>(rng() & (len == 32 ? 0 : ~0u >> len));
    };
    // Has to come before the keys are drawn. The list arrives sorted by address, so without the
    // shuffle the first 4096 entries, the hot set, would be neighbours at the low end of the
    // address space instead of a sample of the whole table.
    std::shuffle(list.begin(), list.end(), rng);
    for (size_t i = 0; i < kKeys; ++i) t->keys.push_back(key(list.size()));
    for (size_t i = 0; i < kKeys; ++i) t->hotKeys.push_back(key(kHotPrefixes));
    return t;
  }();
  return *table;
}

Table6& Tables6() {
  static Table6* table = [] {
    std::mt19937_64 rng(6);
    // Allocations of /32 and shorter under 2000::/3, with longer prefixes inside them, as registries hand out.
    std::vector<uint64_t> allocations;
    // The shift leaves the top three bits free for 001, which is 2000::/3, and the mask clears the
    // lower 32 bits, which leaves a /32 base.
    for (int i = 0; i < 30000; ++i) allocations.push_back((0x2000000000000000ull | (rng() >> 3)) & ~0xFFFFFFFFull);
    std::set<std::pair<uint64_t, unsigned>> prefixes;
    while (prefixes.size() < kPrefixes6) {
      const unsigned len = PickLength(rng, kLengths6);
      const uint64_t base = allocations[rng() % allocations.size()];
      // Prefixes longer than /32 get random bits below their allocation's base, so many of them
      // share the same upper bits. Shorter ones take none, and the mask on the next line cuts the
      // base down: a /29 loses its last three bits.
      const uint64_t inside = len > 32 ? rng() & 0xFFFFFFFFull : 0;
      const uint64_t addr = (base | inside) & (~0ull << (64 - len));
      prefixes.emplace(addr, len);
    }
    auto* t = new Table6;
    const size_t before = HeapInUse();
    unsigned id = 0;
    for (const auto& [high, len] : prefixes) {
      bits128_t bits;
      bits.nbits = len;
      bits.high = high;
      bits128_t::iterator it(bits);
      t->tree.insert(it, ++id);
    }
    // Taken before collapse_leaves(), so the difference to bytesCollapsed is what collapsing
    // saves.
    t->bytesBuilt = HeapInUse() - before;
    t->tree.collapse_leaves();
    t->bytesCollapsed = HeapInUse() - before;
    std::vector<std::pair<uint64_t, unsigned>> list(prefixes.begin(), prefixes.end());
    auto key = [&](size_t spread) {
      const auto& [high, len] = list[rng() % spread];
      bits128_t k;
      k.nbits = 128;
      k.high = high | (rng() & (~0ull >> len));
      k.low = rng();
      return k;
    };
    std::shuffle(list.begin(), list.end(), rng);
    for (size_t i = 0; i < kKeys; ++i) t->keys.push_back(key(list.size()));
    for (size_t i = 0; i < kKeys; ++i) t->hotKeys.push_back(key(kHotPrefixes));
    return t;
  }();
  return *table;
}

// Arg 0: keys spread over the whole table (every lookup walks cold memory); 1: keys in a hot set of prefixes.
void BM_LongestMatch4(benchmark::State& state) {
  // The first call builds the table, which takes far longer than a lookup; it stands outside the
  // loop and is not timed.
  Table4& t = Tables4();
  const auto& keys = state.range(0) ? t.hotKeys : t.keys;
  size_t i = 0;
  for (auto _ : state) {
    bits32_t key{32, keys[i++ & (kKeys - 1)]};
    bits32_t::iterator it(key);
    benchmark::DoNotOptimize(t.tree.longest_match(it, 0xFFFFFFFF));
  }
  state.counters["prefixes"] = static_cast<double>(kPrefixes4);
  state.counters["bytes_per_prefix"] = static_cast<double>(t.bytesCollapsed) / kPrefixes4;
  state.counters["bytes_per_prefix_uncollapsed"] = static_cast<double>(t.bytesBuilt) / kPrefixes4;
}
BENCHMARK(BM_LongestMatch4)->ArgName("hot")->Arg(0)->Arg(1);

void BM_LongestMatch6(benchmark::State& state) {
  Table6& t = Tables6();
  const auto& keys = state.range(0) ? t.hotKeys : t.keys;
  size_t i = 0;
  for (auto _ : state) {
    // The stored keys already carry a length of 128 bits, so the iterator is made from them
    // directly, where the IPv4 loop first has to wrap a bare address.
    bits128_t::iterator it(keys[i++ & (kKeys - 1)]);
    benchmark::DoNotOptimize(t.tree.longest_match(it, 0xFFFFFFFF));
  }
  state.counters["prefixes"] = static_cast<double>(kPrefixes6);
  state.counters["bytes_per_prefix"] = static_cast<double>(t.bytesCollapsed) / kPrefixes6;
  state.counters["bytes_per_prefix_uncollapsed"] = static_cast<double>(t.bytesBuilt) / kPrefixes6;
}
BENCHMARK(BM_LongestMatch6)->ArgName("hot")->Arg(0)->Arg(1);

// A scratch directory with a GeoLite2 City IPv4 blocks file of 400,000 lines and its locations file.
struct BlocksFiles {
  std::string dir;
  std::string blocks;
  BlocksFiles() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a string literal.
    char templ[] = "/tmp/veltor-bench-geo-XXXXXX";
    dir = mkdtemp(templ);
    blocks = dir + "/GeoLite2-City-Blocks-IPv4.csv";
    // The deleter closes the file when the constructor ends, which also flushes it, so the blocks
    // are complete on disk before a benchmark opens them.
    std::unique_ptr<FILE, int (*)(FILE*)> b(std::fopen(blocks.c_str(), "w"), std::fclose);
    std::fprintf(b.get(), "network,geoname_id,registered_country_geoname_id,represented_country_geoname_id,"
                          "is_anonymous_proxy,is_satellite_provider,postal_code,latitude,longitude,accuracy_radius\n");
    std::mt19937_64 rng(400);
    for (size_t i = 0; i < kBlockLines; ++i) {
      const uint32_t net = 0x01000000u + static_cast<uint32_t>(i) * 256 * 3;
      // Ids run from 1000000 to 1004999, the same 5000 that the locations file below lists, so
      // each block's geoname_id finds a row there.
      const int geoname = 1000000 + static_cast<int>(rng() % 5000);
      std::fprintf(b.get(), "%u.%u.%u.0/24,%d,6252001,,0,0,%05d,%.4f,%.4f,%d\n", net >> 24, (net >> 16) & 255,
                   (net >> 8) & 255, geoname, static_cast<int>(rng() % 99999), 37.0 + (rng() % 1000) / 100.0,
                   -122.0 + (rng() % 1000) / 100.0, 1000);
    }
    std::unique_ptr<FILE, int (*)(FILE*)> l(std::fopen((dir + "/GeoLite2-City-Locations-en.csv").c_str(), "w"),
                                            std::fclose);
    std::fprintf(l.get(), "geoname_id,locale_code,continent_code,continent_name,country_iso_code,country_name,"
                          "subdivision_1_iso_code,subdivision_1_name,subdivision_2_iso_code,subdivision_2_name,"
                          "city_name,metro_code,time_zone,is_in_european_union\n");
    for (int i = 0; i < 5000; ++i)
      std::fprintf(l.get(), "%d,en,NA,\"North America\",US,\"United States\",CA,California,,,\"City %d\",807,"
                            "America/Los_Angeles,0\n", 1000000 + i, i);
  }
  ~BlocksFiles() { std::filesystem::remove_all(dir); }
};

// Shared by the load and the lookup benchmark; the files are written once, on first use, and
// removed when the program exits.
BlocksFiles& Files() {
  static BlocksFiles files;
  return files;
}

void BM_LoadCityBlocks400k(benchmark::State& state) {
  const std::string& path = Files().blocks;
  for (auto _ : state) {
    void* handle = GeoIP_open(path.c_str(), 0);
    benchmark::DoNotOptimize(handle);
    // Freeing a loaded database is kept off the clock, so the figure is the load alone.
    state.PauseTiming();
    GeoIP_delete(handle);
    state.ResumeTiming();
  }
  state.counters["lines"] = static_cast<double>(kBlockLines);
}
BENCHMARK(BM_LoadCityBlocks400k)->Unit(benchmark::kMillisecond)->Iterations(3);

// The per-flow question: names of the block covering an address, through the C interface.
void BM_GeoIPByIpnum(benchmark::State& state) {
  // Static because the benchmark library may call this function several times while it settles on
  // an iteration count; the 400,000 lines are then loaded just once.
  static void* handle = GeoIP_open(Files().blocks.c_str(), 0);
  std::mt19937_64 rng(1);
  std::vector<unsigned> keys(kKeys);
  for (auto& k : keys) k = 0x01000000u + static_cast<unsigned>(rng() % (kBlockLines * 256 * 3));
  size_t i = 0;
  const char* first;
  const char* second;
  for (auto _ : state) benchmark::DoNotOptimize(GeoIP_by_ipnum(handle, keys[i++ & (kKeys - 1)], &first, &second));
}
BENCHMARK(BM_GeoIPByIpnum);

// The probe's own per-flow question: is this address at home? A handful of pushed prefixes, most flows
// ending on one side outside them.
void BM_HomeNetworkLookup(benchmark::State& state) {
  void* home = GeoIP_new();
  for (const char* cidr : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "198.51.100.0/24",
                           "203.0.113.0/25", "192.0.2.128/26", "44.0.0.0/9"})
    GeoIP_push_v4_str(home, cidr, "HOME", "");
  std::mt19937_64 rng(2);
  std::vector<unsigned> keys(kKeys);
  for (auto& k : keys) k = rng() % 2 ? 0x0A000000u | static_cast<unsigned>(rng() & 0xFFFFFF) : static_cast<unsigned>(rng());
  size_t i = 0;
  const char* first;
  const char* second;
  for (auto _ : state) benchmark::DoNotOptimize(GeoIP_by_ipnum(home, keys[i++ & (kKeys - 1)], &first, &second));
  GeoIP_delete(home);
}
BENCHMARK(BM_HomeNetworkLookup);


// The geo server as built, on ipc, with tables of the published size: an IP_LOOKUP_REQUEST of 1,000 mixed
// addresses, beside the bare round trip of a ROUTER that echoes a reply of the same size; the start-up load
// is the "Preloaded GeoIP data in" line of the server's log (level INFO).
struct GeoServerRun {
  std::string dir, endpoint;
  pid_t pid = -1;
  std::string request;
  size_t replySize = 0;

  static void Csv(const std::string& path, const char* header, size_t rows, bool v6, bool asn) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "w"), std::fclose);
    std::fprintf(f.get(), "%s\n", header);
    for (size_t i = 0; i < rows; ++i) {
      const unsigned n = static_cast<unsigned>(i);
      if (v6)
        std::fprintf(f.get(), "2001:%x:%x::/48", (n >> 16) & 0xffff, n & 0xffff);
      else
        std::fprintf(f.get(), "%u.%u.%u.0/24", 1 + (n >> 16), (n >> 8) & 255, n & 255);
      // The ids wrap so that they match the other inputs: AS numbers 1 to 100000 are the keys put
      // into ASKEYS.SQT, and 1000 to 1249 are the ids in the country locations file.
      if (asn)
        std::fprintf(f.get(), ",%u,\"Org %u\"\n", 1 + n % 100000, n % 100000);
      else
        std::fprintf(f.get(), ",%u,%u,,0,0\n", 1000 + n % 250, 1000 + n % 250);
    }
  }

  // The order matters: all input files and the configuration are written and closed before the
  // server is started, since it is a separate process that reads them from disk.
  GeoServerRun() {
    char templ[] = "/tmp/veltor-bench-geosrv-XXXXXX";
    dir = mkdtemp(templ);
    const std::string data = dir + "/data";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(dir + "/log");
    const char* country = "network,geoname_id,registered_country_geoname_id,represented_country_geoname_id,"
                          "is_anonymous_proxy,is_satellite_provider";
    const char* asnHeader = "network,autonomous_system_number,autonomous_system_organization";
    Csv(data + "/incoming_1_GeoLite2-Country-Blocks-IPv4.csv", country, 500000, false, false);
    Csv(data + "/incoming_1_GeoLite2-Country-Blocks-IPv6.csv", country, 200000, true, false);
    Csv(data + "/incoming_1_GeoLite2-ASN-Blocks-IPv4.csv", asnHeader, 500000, false, true);
    Csv(data + "/incoming_1_GeoLite2-ASN-Blocks-IPv6.csv", asnHeader, 200000, true, true);
    {
      std::unique_ptr<FILE, int (*)(FILE*)> l(
          std::fopen((data + "/incoming_1_GeoLite2-Country-Locations-en.csv").c_str(), "w"), std::fclose);
      std::fprintf(l.get(), "geoname_id,locale_code,continent_code,continent_name,country_iso_code,country_name,"
                            "is_in_european_union\n");
      for (int i = 0; i < 250; ++i) std::fprintf(l.get(), "%d,en,EU,Europe,C%d,\"Country %d\",0\n", 1000 + i, i, i);
    }
    {
      sqlite3x::sqlite3_connection con(data + "/ASKEYS.SQT");
      con.executenonquery("CREATE TABLE KEYS (KEY TEXT, USERLABEL TEXT, USERDESCRIPTION TEXT)");
      // One transaction around all 100,000 inserts; otherwise SQLite would commit each row on its
      // own, which is far slower.
      con.executenonquery("BEGIN");
      sqlite3x::sqlite3_command ins(con, "INSERT INTO KEYS VALUES (?, ?, ?)");
      for (int i = 1; i <= 100000; ++i) {
        ins.bind(1, std::to_string(i));
        ins.bind(2, "AS-" + std::to_string(i));
        ins.bind(3, "Network " + std::to_string(i));
        ins.executenonquery();
      }
      con.executenonquery("COMMIT");
    }
    endpoint = "ipc://" + dir + "/geo.sock";
    const std::string config = dir + "/geo.xml";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // ahead of the fork.
    std::ofstream(config) << "<c><App><User>" << (geteuid() == 0 ? "root.root" : "") << "</User></App><Logging><Logdir>" << dir << "/log</Logdir><GeoLoglevel>INFO</GeoLoglevel>"
                          << "</Logging><GeoServer><ZmqConnection>" << endpoint << "</ZmqConnection><BaseDir>"
                          << data << "</BaseDir><ReloadSecs>0</ReloadSecs><PidFile>" << dir
                          << "/gs.pid</PidFile></GeoServer></c>";
    // The server is looked up relative to the running benchmark: a program at
    // /build/bench/geo_bench starts /build/bin/veltor_geoserver.
    const std::string program =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().string() + "/bin/veltor_geoserver";
    pid = fork();
    if (pid == 0) {
      execl(program.c_str(), program.c_str(), "-nodemon", config.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit leaves without running static destructors or flushing
      // the parent's copied stdio buffers; the parent is not told and sees only that no answer
      // arrives.
      _exit(127);
    }
    std::mt19937 rng(1000);
    VRP::Message m;
    m.set_command(VRP::Message::IP_LOOKUP_REQUEST);
    for (int i = 0; i < 1000; ++i) {
      // Numbers up to 599,999 go beyond both tables, so the request mixes hits and misses: about
      // five in six of the IPv4 addresses are covered, and about one in three of the IPv6 ones,
      // whose table has 200,000 rows.
      const unsigned n = rng() % 600000;
      char text[64];
      if (i % 2)
        std::snprintf(text, sizeof text, "2001:%x:%x::%x", (n >> 16) & 0xffff, n & 0xffff, i);
      else
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", 1 + (n >> 16), (n >> 8) & 255, n & 255, i & 255);
      m.mutable_ip_lookup_request()->add_addresses(text);
    }
    // Serialized once and reused, so building the request is not part of a measured round trip.
    // The Partial variant does not check for required fields that are unset.
    m.SerializePartialToString(&request);
  }
  ~GeoServerRun() {
    // The guard matters because pid stays -1 if fork fails, and kill(-1, ...) would signal every
    // process the user is allowed to signal.
    if (pid > 0) {
      kill(pid, SIGKILL);
      // Waits until the server is really gone, so that it cannot write into the directory while it
      // is being removed.
      waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
  }
};

GeoServerRun& Server() {
  static GeoServerRun run;
  return run;
}

// One request and its reply on a DEALER socket. The empty frame is the delimiter a REQ socket
// would add by itself. All frames of the reply are read, so nothing is left over for the next
// call, and the last one, the body, is returned. A failed receive, a timeout included, throws.
std::string Exchange(void* sock, const std::string& body) {
  zmq_send(sock, "", 0, ZMQ_SNDMORE);
  zmq_send(sock, body.data(), body.size(), 0);
  std::string last;
  int more = 1;
  while (more) {
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    if (zmq_msg_recv(&frame, sock, 0) < 0) throw std::runtime_error("recv failed");
    last.assign(static_cast<const char*>(zmq_msg_data(&frame)), zmq_msg_size(&frame));
    more = zmq_msg_more(&frame);
    zmq_msg_close(&frame);
  }
  return last;
}

void BM_GeoServerIpLookup1000(benchmark::State& state) {
  GeoServerRun& run = Server();
  VRP::CZmqContext ctx;
  VRP::CZmqSocket sock(ctx.get(), ZMQ_DEALER);
  // Five minutes, in milliseconds: the first request has to wait for the server to load its
  // tables. ZeroMQ connects in the background, so connecting before the server has bound its
  // endpoint is no error.
  sock.SetOption(ZMQ_RCVTIMEO, 300000);
  sock.Connect(run.endpoint.c_str());
  // The first answer comes once the tables are loaded.
  try {
    // Also kept in the shared run object, where the echo benchmark picks it up to answer with the
    // same number of bytes.
    run.replySize = Exchange(sock.get(), run.request).size();
  } catch (const std::exception&) {
    state.SkipWithError("veltor_geoserver did not answer (see its log under the scratch directory)");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(Exchange(sock.get(), run.request));
  state.counters["reply_bytes"] = static_cast<double>(run.replySize);
}
BENCHMARK(BM_GeoServerIpLookup1000)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_RouterEchoSameSizes(benchmark::State& state) {
  GeoServerRun& run = Server();
  // Benchmarks run in the order they are registered, so the size is normally known by now; 60000
  // stands in when the server benchmark was filtered out or got no answer.
  const size_t replySize = run.replySize ? run.replySize : 60000;
  VRP::CZmqContext ctx;
  const std::string endpoint = "ipc://" + run.dir + "/echo.sock";
  VRP::CZmqSocket router(ctx.get(), ZMQ_ROUTER);
  router.Bind(endpoint.c_str());
  std::thread echo([&] {
    const std::string reply(replySize, 'r');
    for (;;) {
      std::vector<std::string> frames;
      int more = 1;
      while (more) {
        zmq_msg_t frame;
        zmq_msg_init(&frame);
        if (zmq_msg_recv(&frame, router.get(), 0) < 0) return;
        frames.emplace_back(static_cast<const char*>(zmq_msg_data(&frame)), zmq_msg_size(&frame));
        more = zmq_msg_more(&frame);
        zmq_msg_close(&frame);
      }
      // The body is the last frame, after the peer identity that the ROUTER puts in front and the
      // empty delimiter. No reply is sent to "stop", so the client must not wait for one.
      if (frames.back() == "stop") return;
      // The identity goes first: the ROUTER uses it to choose the peer and strips it, so the
      // client receives the delimiter and the body.
      zmq_send(router.get(), frames[0].data(), frames[0].size(), ZMQ_SNDMORE);
      zmq_send(router.get(), "", 0, ZMQ_SNDMORE);
      zmq_send(router.get(), reply.data(), reply.size(), 0);
    }
  });
  {
    VRP::CZmqSocket sock(ctx.get(), ZMQ_DEALER);
    sock.Connect(endpoint.c_str());
    for (auto _ : state) benchmark::DoNotOptimize(Exchange(sock.get(), run.request));
    zmq_send(sock.get(), "", 0, ZMQ_SNDMORE);
    zmq_send(sock.get(), "stop", 4, 0);
    // The thread uses the router, the context and locals of this function by reference, so it has
    // to end before they are destroyed.
    echo.join();
  }
}
BENCHMARK(BM_RouterEchoSameSizes)->Unit(benchmark::kMicrosecond)->Iterations(200);

// BEST_MATCH of one address on a route database of 1,000,000 IPv4 routes, beside the sqlite3 program running
// the same covering statement on the same file (per statement, its start amortised over 100 runs).
struct RouteDbFile {
  std::string dir, db;
  RouteDbFile() {
    char templ[] = "/tmp/veltor-bench-routes-XXXXXX";
    dir = mkdtemp(templ);
    db = dir + "/bench_routes.db.sqlite3";
    sqlite3x::sqlite3_connection con(db);
    con.executenonquery("CREATE TABLE PREFIX_PATHS_V4 (PREFIX TEXT, ASPATH TEXT)");
    con.executenonquery("CREATE TABLE PREFIX_PATHS_V6 (PREFIX TEXT, ASPATH TEXT)");
    // A single transaction for the million rows, for the same reason as in the AS key table.
    con.executenonquery("BEGIN");
    sqlite3x::sqlite3_command ins(con, "INSERT INTO PREFIX_PATHS_V4 VALUES (?, ?)");
    std::mt19937 rng(1);
    for (int i = 0; i < 1000000; ++i) {
      // Lengths from 16 to 24. The network then loses its host bits: for a /20, 0xffffffff >> 20
      // clears the low 12. Repeated prefixes are kept as separate rows, as the table declares no
      // unique key.
      const int len = 16 + static_cast<int>(rng() % 9);
      const uint32_t a = (1u + rng() % 223) << 24 | (rng() & 0xffffffu);
      const uint32_t net = a & ~(0xffffffffu >> len);
      char text[32];
      std::snprintf(text, sizeof text, "%u.%u.%u.%u/%d", net >> 24, (net >> 16) & 255, (net >> 8) & 255, net & 255,
                    len);
      ins.bind(1, std::string(text));
      ins.bind(2, "174 " + std::to_string(rng() % 60000));
      ins.executenonquery();
    }
    con.executenonquery("COMMIT");
  }
  ~RouteDbFile() { std::filesystem::remove_all(dir); }
};

RouteDbFile& Routes() {
  static RouteDbFile file;
  return file;
}

void BM_BestMatchOneAddress(benchmark::State& state) {
  sqlite3x::sqlite3_connection con;
  // Opening the database and parsing the target happen once, ahead of the loop, so an iteration is
  // the match alone.
  veltor::geo::OpenRouteDatabase(con, Routes().db);
  const veltor::geo::ParsedTarget t = veltor::geo::parse_target("100.64.12.34");
  for (auto _ : state) {
    veltor::geo::RouteRow best;
    benchmark::DoNotOptimize(veltor::geo::BestMatchRoute(con, t, best));
  }
}
BENCHMARK(BM_BestMatchOneAddress)->Unit(benchmark::kMillisecond);

void BM_Sqlite3ProgramCoveringStatement(benchmark::State& state) {
  const std::string script = Routes().dir + "/covering.sql";
  {
    std::ofstream out(script);
    // One run of the program executes the statement 100 times, so its start-up is spread over
    // them. The patterns compare text, not address ranges: '100.%' matches every route whose first
    // octet is 100, roughly 4,500 of the million.
    for (int i = 0; i < 100; ++i)
      out << "SELECT PREFIX, ASPATH FROM PREFIX_PATHS_V4 WHERE PREFIX LIKE '100.64.12.34%' OR PREFIX LIKE "
             "'100.64.12.%' OR PREFIX LIKE '100.64.%' OR PREFIX LIKE '100.%';\n";
  }
  const std::string command = "/usr/bin/sqlite3 " + Routes().db + " < " + script + " > /dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
  state.counters["statements"] = 100;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100);
}
BENCHMARK(BM_Sqlite3ProgramCoveringStatement)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// The shared fixtures are function-level statics, so they are destroyed after main returns; that
// is when the geo server is stopped and the scratch directories go.
BENCHMARK_MAIN();
