// The probe node utilities as built programs beside the outside tools that do the same job: veltor_ixmgtool
// merging eight generated captures of 1,000,000 packets each beside mergecap on the same files (goal: at least
// as fast), and mkfeeddb compiling 1,000,000 feed lines beside tchmgr importtsv of the same keys and values
// (goal: within twice its time).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/ScratchDir.h"

namespace {

constexpr int kFiles = 8;
constexpr uint32_t kPacketsPerFile = 1000000;
constexpr int kFeedLines = 1000000;

std::string BuiltProgram(const std::string& name) {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().string() + "/bin/" + name;
}

void Run(const std::string& command) {
  const int rc = system(command.c_str());
  if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) throw std::runtime_error("failed: " + command);
}

// Eight captures whose packets interleave in time (file i holds every eighth microsecond from i), so that the
// merge switches input at every packet; 60-byte Ethernet/IPv4/UDP frames.
const std::vector<std::string>& Captures() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> out;
    unsigned char frame[60] = {2, 2, 2, 2, 2, 2, 4, 4, 4, 4, 4, 4, 0x08, 0x00, 0x45, 0, 0, 46, 0, 1, 0, 0, 64, 17};
    for (int f = 0; f < kFiles; ++f) {
      const std::string path = veltor::bench::Scratch().path() + "/in" + std::to_string(f) + ".pcap";
      FILE* file = fopen(path.c_str(), "wb");
      const uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
      fwrite(header, sizeof header, 1, file);
      for (uint32_t k = 0; k < kPacketsPerFile; ++k) {
        const uint64_t micros = 1700000000ull * 1000000 + static_cast<uint64_t>(k) * kFiles + f;
        const uint32_t record[4] = {static_cast<uint32_t>(micros / 1000000), static_cast<uint32_t>(micros % 1000000),
                                    sizeof frame, sizeof frame};
        frame[26] = static_cast<unsigned char>(f);
        frame[27] = static_cast<unsigned char>(k);
        fwrite(record, sizeof record, 1, file);
        fwrite(frame, sizeof frame, 1, file);
      }
      fclose(file);
      out.push_back(path);
    }
    return out;
  }();
  return files;
}

std::string Joined(const std::vector<std::string>& files) {
  std::string out;
  for (const std::string& f : files) out += " '" + f + "'";
  return out;
}

void Merge(benchmark::State& state, const std::string& command) {
  const std::string output = veltor::bench::Scratch().path() + "/merged.pcap";
  const std::string inputs = Joined(Captures());
  for (auto _ : state) {
    std::filesystem::remove(output);
    Run(command + " '" + output + "'" + inputs + " >/dev/null 2>&1");
  }
  std::filesystem::remove(output);
  state.SetItemsProcessed(state.iterations() * kFiles * kPacketsPerFile);
}

void BM_IxmgtoolMerge(benchmark::State& state) { Merge(state, BuiltProgram("veltor_ixmgtool") + " -o"); }
void BM_MergecapMerge(benchmark::State& state) { Merge(state, "mergecap -F pcap -w"); }

// One feed directory holding a ZeuS domain list of a million lines, and the same records as a TSV file.
struct FeedFixture {
  std::string dir, tsv;
};
const FeedFixture& Feed() {
  static const FeedFixture fixture = [] {
    FeedFixture f{veltor::bench::Scratch().path() + "/feed", veltor::bench::Scratch().path() + "/records.tsv"};
    std::filesystem::create_directory(f.dir);
    FILE* list = fopen((f.dir + "/zeustracker-domains.txt").c_str(), "w");
    FILE* tsv = fopen(f.tsv.c_str(), "w");
    for (int i = 0; i < kFeedLines; ++i) {
      fprintf(list, "host%d.c2.example.net\n", i);
      fprintf(tsv, "host%d.c2.example.net\tZeUS-C&C\thost%d.c2.example.net\n", i, i);
    }
    fclose(list);
    fclose(tsv);
    return f;
  }();
  return fixture;
}

void Compile(benchmark::State& state, bool ours) {
  const FeedFixture& feed = Feed();
  const std::string db = veltor::bench::Scratch().path() + "/feeds.tch";
  for (auto _ : state) {
    std::filesystem::remove(db);
    if (ours)
      Run(BuiltProgram("mkfeeddb") + " '" + feed.dir + "' '" + db + "' >/dev/null 2>&1");
    else
      Run("tchmgr create '" + db + "' && tchmgr importtsv '" + db + "' '" + feed.tsv + "' >/dev/null 2>&1");
  }
  std::filesystem::remove(db);
  state.SetItemsProcessed(state.iterations() * kFeedLines);
}

void BM_MkfeeddbCompile(benchmark::State& state) { Compile(state, true); }
void BM_TchmgrImport(benchmark::State& state) { Compile(state, false); }

BENCHMARK(BM_IxmgtoolMerge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MergecapMerge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MkfeeddbCompile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TchmgrImport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
