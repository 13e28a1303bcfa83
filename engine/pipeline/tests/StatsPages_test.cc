// Stage statistics pages, read back from the file with od as an outside reader would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/tests/support/TestSupport.h"
#include "engine/pipeline/GenericStages.h"
#include "engine/pipeline/PipelineContextBase.h"

namespace veltor::test {
namespace {

std::string Od(const std::string& path, size_t offset, size_t bytes, const char* type = "c") {
  std::string out = CommandOutput("od -A n -v -t " + std::string(type) + " -j " + std::to_string(offset) + " -N " +
                                  std::to_string(bytes) + " '" + path + "'");
  std::string squeezed;
  for (char c : out)
    if (c != ' ' && c != '\n') squeezed += c;
  return squeezed;
}

TEST(StatsPages, PagesAndLabelsLieWhereReadersLookForThem) {
  TempDir dir;
  const std::string path = dir / "tstpipe_00";
  const size_t page = static_cast<size_t>(getpagesize());
  {
    CPipelineContextBase context(1, 0x1A, path);
    EXPECT_STREQ(context.Name(), "01-1A");
    uint64_t* gcu = context.GetFilterStats("GCU", veltor::packetpipe::CFilterGCU::kFields);
    uint64_t* fbq = context.GetFilterStats("FBQ", veltor::packetpipe::CFilterFBQ::kFields);
    const FilterStatField longOnes[] = {{"a-label-of-twenty-ch", 8}, {nullptr, 0}};
    context.GetFilterStats("TCPReass-01-02", longOnes);
    EXPECT_EQ(context.GetFilterStats("GCU", nullptr), gcu);
    EXPECT_EQ(reinterpret_cast<char*>(fbq) - reinterpret_cast<char*>(gcu), static_cast<long>(2 * page));
    gcu[0] = 64;
    gcu[2] = 0x0102030405060708;
  }
  EXPECT_EQ(std::ifstream(path, std::ios::ate).tellg(), static_cast<long>(2048 * page));
  // Page 0: the counters; page 1: GCU's labels.
  EXPECT_EQ(Od(path, 0, 8, "u8"), "64");
  EXPECT_EQ(Od(path, 16, 8, "x8"), "0102030405060708");
  EXPECT_EQ(Od(path, page + 0, 8), "GCU\\0\\0\\0\\0\\0");
  EXPECT_EQ(Od(path, page + 8, 4), "GCU\\0");
  EXPECT_EQ(Od(path, page + 40, 16), "packets\\0\\0\\0\\0\\0\\0\\0\\0\\0");
  EXPECT_EQ(Od(path, page + 56, 4, "d4"), "8");
  EXPECT_EQ(Od(path, page + 60, 5), "wire\\0");
  EXPECT_EQ(Od(path, page + 80, 4), "cap\\0");
  EXPECT_EQ(Od(path, page + 100, 20, "x1"), std::string(40, '0'));  // the list ends
  // Page 3: FBQ's labels; page 5: a long name and label cut to their fields.
  EXPECT_EQ(Od(path, 3 * page + 40, 4), "qsz\\0");
  EXPECT_EQ(Od(path, 5 * page, 8), "TCPReas\\0");
  EXPECT_EQ(Od(path, 5 * page + 8, 15), "TCPReass-01-02\\0");
  EXPECT_EQ(Od(path, 5 * page + 40, 16), "a-label-of-twen\\0");
}

TEST(StatsPages, WithoutAPathATemporaryFileServesAndGoes) {
  TempDir dir;
  LogCapture log(dir / "log");
  std::string path;
  {
    CPipelineContextBase context(0, 0, "");
    path = context.StatsPath();
    EXPECT_EQ(path.rfind("/tmp/veltor_pipe.", 0), 0u);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    context.GetFilterStats("GCU", veltor::packetpipe::CFilterGCU::kFields)[0] = 1;
  }
  EXPECT_TRUE(log.Has("Pipeline stats going to temp directory " + path));
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(StatsPages, PastTheLastStageCountersLandOutsideTheFile) {
  TempDir dir;
  LogCapture log(dir / "log");
  CPipelineContextBase context(0, 0, dir / "full");
  static char names[1025][8];
  for (int i = 0; i < 1025; ++i) {
    snprintf(names[i], sizeof names[i], "S%04d", i);
    context.GetFilterStats(names[i], nullptr)[0] = static_cast<uint64_t>(i);
  }
  EXPECT_EQ(context.GetFilterStats(names[1023], nullptr)[0], 1023u);
  EXPECT_EQ(context.GetFilterStats(names[0], nullptr)[0], 0u);
  EXPECT_TRUE(log.Has("has no statistics page left for stage S1024"));
}

TEST(StatsPages, AFileThatCannotBeMadeFailsTheConstruction) {
  EXPECT_EQ(ThrownText<std::domain_error>([] { CPipelineContextBase c(0, 0, "/nonexistent-dir/x"); }),
            "Unable to open mmap file for engine analytics in run directory");
}

}  // namespace
}  // namespace veltor::test
