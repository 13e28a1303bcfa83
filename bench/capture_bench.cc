// Records per second through each capture reader over one large file (50000 packets of 64 to 1514 bytes),
// written once by libpcap in every form the offline import reads.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <pcap/pcap.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/CaptureReaders.h"

namespace {

// Writes one seeded sequence of packets as a microsecond and a nanosecond pcap, compresses copies
// of them, and times reading each back record by record. The first benchmark to run makes all the
// files, and later ones find them through g_dir. Opening the reader is part of every timed
// iteration. main deletes the directory after the last benchmark.
constexpr int kPackets = 50000;

std::string g_dir;

void WritePcap(const std::string& path, int precision) {
  pcap_t* dead = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, 65535, precision);
  pcap_dumper_t* dump = pcap_dump_open(dead, path.c_str());
  std::mt19937 rng(7);
  std::vector<u_char> bytes(1514, 0x42);
  for (int i = 0; i < kPackets; ++i) {
    pcap_pkthdr h{};
    h.ts.tv_sec = 1700000000 + i / 1000;
    // In a nanosecond file this field carries nanoseconds: packet 1234 gets 234000 or 234000000,
    // both 0.234 s past second 1700000001.
    h.ts.tv_usec = (i % 1000) * (precision == PCAP_TSTAMP_PRECISION_NANO ? 1000000 : 1000);
    // Gives 64 to 1513 bytes, which keeps pcap_dump, reading caplen bytes, inside the 1514-byte
    // buffer.
    h.caplen = h.len = 64 + rng() % (1514 - 64);
    pcap_dump(reinterpret_cast<u_char*>(dump), &h, bytes.data());
  }
  pcap_dump_close(dump);
  pcap_close(dead);
}

std::string Slurp(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  std::string s;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

void Gzip(const std::string& from, const std::string& to) {
  const std::string data = Slurp(from);
  gzFile gz = gzopen(to.c_str(), "wb6");
  gzwrite(gz, data.data(), static_cast<unsigned>(data.size()));
  gzclose(gz);
}

void Bzip2(const std::string& from, const std::string& to) {
  const std::string data = Slurp(from);
  FILE* f = fopen(to.c_str(), "wb");
  int e;
  BZFILE* bz = BZ2_bzWriteOpen(&e, f, 9, 0, 0);
  BZ2_bzWrite(&e, bz, const_cast<char*>(data.data()), static_cast<int>(data.size()));
  // Finishes the bzip2 stream but leaves f open, hence the fclose after it.
  BZ2_bzWriteClose(&e, bz, 0, nullptr, nullptr);
  fclose(f);
}

void Prepare() {
  if (!g_dir.empty()) return;
  // mkdtemp writes the chosen name into this array, so it cannot be a pointer to a string literal.
  char templ[] = "/tmp/veltor-bench-capture-XXXXXX";
  g_dir = mkdtemp(templ);
  WritePcap(g_dir + "/usec.pcap", PCAP_TSTAMP_PRECISION_MICRO);
  WritePcap(g_dir + "/nsec.pcap", PCAP_TSTAMP_PRECISION_NANO);
  Gzip(g_dir + "/usec.pcap", g_dir + "/usec.pcap.gz");
  Bzip2(g_dir + "/usec.pcap", g_dir + "/usec.pcap.bz2");
  Gzip(g_dir + "/nsec.pcap", g_dir + "/nsec.pcap.gz");
}

void ReadFile(benchmark::State& state, const char* name) {
  Prepare();
  const std::string path = g_dir + "/" + name;
  std::vector<char> buf;
  long records = 0;
  for (auto _ : state) {
    pcap_file_header header;
    std::string error;
    std::unique_ptr<CIOWrap> reader = OpenCaptureReader(path, header, error);
    if (!reader) {
      state.SkipWithError(error.c_str());
      return;
    }
    buf.resize(header.snaplen);  // no record hands out more
    for (;;) {
      reader->Next();
      // The record header as four words: seconds, fraction, captured length, original length. h[2]
      // is thus the number of data bytes to read next.
      uint32_t h[4];
      if (!reader->Read(h, sizeof h) || !reader->Read(buf.data(), h[2])) break;
      ++records;
    }
  }
  // The count runs over all iterations, so three passes over the 50000 packets report 150000
  // items.
  state.SetItemsProcessed(records);
}

BENCHMARK_CAPTURE(ReadFile, plain, "usec.pcap")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadFile, gzip, "usec.pcap.gz")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadFile, bzip2, "usec.pcap.bz2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadFile, libpcap_nsec, "nsec.pcap")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadFile, libpcap_nsec_gzip, "nsec.pcap.gz")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // g_dir is still empty when no benchmark ran, for example under a filter that matches none.
  if (!g_dir.empty()) (void)system(("rm -rf '" + g_dir + "'").c_str());
  return 0;
}
