#include "engine/packetstore/RingWFileDMA.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "common/tests/support/TestSupport.h"
#include "engine/packetstore/tests/support/RingFixtures.h"

namespace {

using veltor::packetpipe::CDirectFile;
using veltor::packetpipe::CRingKdf;
using veltor::packetpipe::CRingWFileDMA;
using veltor::packetpipe::CRingWriteChunk;
using veltor::ring_test::MakeChunk;
using veltor::ring_test::ReadRingFile;
using veltor::ring_test::U32;

const std::string kKey = "0123456789abcdef";
const CRingKdf kKdf{std::string(16, '\x11'), 150000};
constexpr uint64_t kBlock = 4194304;
constexpr uint64_t kBlock0 = 4096 + 1048576;

TEST(RingWFileDMA, NewFileHeaderAndFirstSync) {
  veltor::test::TempDir dir;
  const std::string path = dir / "ring";
  {
    CRingWFileDMA w(path, 3 * kBlock, 60, 1048576, "aes-128-ctr", kKey, kKdf);
    ASSERT_TRUE(w.HasFile());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kBlock0);  // ends after the BLOCK META
    const std::string h = veltor::test::ReadFile(path).substr(0, 4096);
    EXPECT_EQ(veltor::ring_test::U64(h, 0), 0x00040002F00DBABAULL);
    EXPECT_EQ(U32(h, 8), kBlock);
    EXPECT_EQ(U32(h, 12), 32768u);  // block count 32768, write head 0
    EXPECT_EQ(h.substr(24, 8), std::string(8, '\0'));  // the nonce's counter half
    EXPECT_NE(h.substr(16, 8), std::string(8, '\0'));
    EXPECT_EQ(std::string(h.c_str() + 32), "aes-128-ctr");  // as written
    EXPECT_EQ(U32(h, 48), 4096u);
    EXPECT_EQ(U32(h, 52), 4040u);
    EXPECT_EQ(h.substr(56, 16), kKdf.salt);
    EXPECT_EQ(U32(h, 72), 150000u);
    EXPECT_EQ(U32(h, 76), 1u);
    EXPECT_EQ(h.substr(80), std::string(4096 - 80, '\0'));

    // The first chunk is synced at once: meta sections and block 0 in place.
    ASSERT_TRUE(w.WriteChunk(*MakeChunk(3, 100, 5000)));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kBlock0 + kBlock);
    const auto view = ReadRingFile(path, kKey);
    ASSERT_TRUE(view.ok);
    ASSERT_EQ(view.blocks.size(), 1u);
    EXPECT_EQ(view.blocks[0].size(), 3u);
    EXPECT_EQ(view.blocks[0][2].seconds, 5002);
  }
  // A second file of the same key gets another nonce.
  CRingWFileDMA other(dir / "ring2", kBlock, 60, 1048576, "AES-128-CTR", kKey, kKdf);
  EXPECT_NE(veltor::test::ReadFile(dir / "ring2").substr(16, 8), veltor::test::ReadFile(path).substr(16, 8));
  // A file that exists is never opened again: the writer is left without one.
  CRingWFileDMA again(path, kBlock, 60, 1048576, "AES-128-CTR", kKey, kKdf);
  EXPECT_FALSE(again.HasFile());
  EXPECT_FALSE(again.WriteChunk(*MakeChunk(1, 10, 1)));
}

TEST(RingWFileDMA, BlockChangesAtLPlus32AndEachBlockHasItsOwnKeyStream) {
  veltor::test::TempDir dir;
  const std::string path = dir / "ring";
  const uint32_t region = kBlock - 32768;
  // One chunk leaving exactly L + 32 free for a chunk of L bytes, then one leaving L + 31.
  const uint32_t L = 1000 + 32;
  {
    CRingWFileDMA w(path, 2 * kBlock, 60, 1048576, "AES-128-CTR", kKey, kKdf);
    const uint32_t first = region - (L + 32);
    ASSERT_TRUE(w.WriteChunk(*MakeChunk(1, first - 32, 100)));
    ASSERT_TRUE(w.WriteChunk(*MakeChunk(1, L - 32, 101)));  // fits exactly
    EXPECT_EQ(w.Meta().writeHead, 0);
    EXPECT_TRUE(w.WriteChunk(*MakeChunk(1, 1, 102)));  // 33 bytes with 32 free: next block
    EXPECT_EQ(w.Meta().writeHead, 1);
    EXPECT_EQ(w.BlockMeta(0).packets, 2u);
    EXPECT_EQ(w.BlockMeta(0).bytes, region - 32);
    EXPECT_EQ(w.BlockMeta(1).packets, 1u);
    EXPECT_EQ(w.TotalPackets(), 3);
  }
  auto view = ReadRingFile(path, kKey);
  ASSERT_TRUE(view.ok);
  ASSERT_EQ(view.blocks.size(), 2u);
  EXPECT_EQ(view.blocks[1][0].seconds, 102);
  EXPECT_EQ(view.blocks[1][0].bytes.size(), 1u);
  // Block 1 under block 0's counter gives no valid record: the blocks do not share key stream.
  view = ReadRingFile(path, kKey, true);
  EXPECT_FALSE(view.ok);
  ASSERT_EQ(view.blocks.size(), 2u);
  EXPECT_EQ(view.blocks[0].size(), 2u);
  EXPECT_TRUE(view.blocks[1].empty());
  // The wrong key reads nothing either.
  EXPECT_FALSE(ReadRingFile(path, "fedcba9876543210").ok);
}

TEST(RingWFileDMA, FullFileRefusesAndKeepsItsBlocks) {
  veltor::test::TempDir dir;
  const std::string path = dir / "ring";
  const uint32_t big = 4000000;  // one such chunk per block
  {
    CRingWFileDMA w(path, 2 * kBlock + 5, 60, 65536, "NONE", "", kKdf);
    EXPECT_EQ(w.Blocks(), 2);
    ASSERT_TRUE(w.WriteChunk(*MakeChunk(1, big, 10)));
    ASSERT_TRUE(w.WriteChunk(*MakeChunk(1, big, 20)));
    EXPECT_FALSE(w.WriteChunk(*MakeChunk(1, big, 30)));
    EXPECT_FALSE(w.WriteChunk(*MakeChunk(1, 10, 40)));  // a full file takes nothing more
    EXPECT_EQ(w.Meta().writeHead, 1);
  }
  const auto view = ReadRingFile(path, "");
  ASSERT_TRUE(view.ok);
  EXPECT_EQ(view.writeHead, 1);
  ASSERT_EQ(view.blocks.size(), 2u);
  EXPECT_EQ(view.blocks[1][0].seconds, 20);
  EXPECT_EQ(std::string(view.header.c_str() + 32), "NONE");
  EXPECT_EQ(view.size, kBlock0 + 2 * kBlock);
}

TEST(RingWFileDMA, StreamingModeAndSizeLimits) {
  veltor::test::TempDir dir;
  {
    // 10001 s: the meta sections keep their creation-time content until the writer goes.
    CRingWFileDMA w(dir / "s", kBlock, 10001, 1048576, "AES-128-CTR", kKey, kKdf);
    EXPECT_TRUE(w.Streaming());
    ASSERT_TRUE(w.WriteChunk(*MakeChunk(2, 50, 10)));
    const std::string meta = veltor::test::ReadFile(dir / "s").substr(4096, 32);
    EXPECT_EQ(meta, std::string(32, '\0'));
  }
  EXPECT_EQ(ReadRingFile(dir / "s", kKey).blocks.at(0).size(), 2u);
  EXPECT_FALSE(CRingWFileDMA(dir / "n", kBlock, 10000, 1048576, "AES-128-CTR", kKey, kKdf).Streaming());

  // 32768 blocks are accepted (the file is only as long as what was written), one more is refused.
  {
    CRingWFileDMA most(dir / "max", 137438953472ULL, 60, 1048576, "AES-128-CTR", kKey, kKdf);
    EXPECT_EQ(most.Blocks(), 32768);
  }
  EXPECT_EQ(veltor::test::ThrownText([&] {
              CRingWFileDMA w(dir / "over", 137438953472ULL + kBlock, 60, 1048576, "AES-128-CTR", kKey, kKdf);
            }),
            "Ring size is too big, exceeds number of blocks");
  EXPECT_EQ(veltor::test::ThrownText([&] {
              CRingWFileDMA w(dir / "long", kBlock, 60, 1048576, "AES-128-CTR-XYZW", kKey, kKdf);
            }),
            "unknown encryption algo, length too big, were outta here. ");
}

// A write that fails (here a file-size limit, as a full disk would) is kept: Finish says the file is not
// whole, with the first failure's errno, whether it struck a block or the closing meta write. A file the
// caller made is written through its descriptor.
TEST(RingWFileDMA, AFailedWriteLeavesTheFileIncompleteAndSaysWhy) {
  veltor::test::TempDir dir;
  const struct {
    const char* what;
    rlim_t limit;  // bytes the file may grow to
    bool whole;
  } cases[] = {
      {"no limit", RLIM_INFINITY, true},
      {"the block does not fit", kBlock0 + 65536, false},
      {"not even the meta sections", 4096, false},
  };
  for (const auto& c : cases) {
    const int status = veltor::test::RunInChild([&] {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{c.limit, c.limit};
      setrlimit(RLIMIT_FSIZE, &limit);
      CDirectFile file;
      if (!file.Adopt(open(dir.path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600), "unnamed")) return 10;
      CRingWFileDMA w(std::move(file), "unnamed", kBlock, 10001, 65536, "NONE", "", kKdf);
      if (w.HasFile()) w.WriteChunk(*MakeChunk(3, 1000, 10));
      const bool whole = w.HasFile() && w.Finish();
      if (whole != c.whole) return 11;
      if (!whole && w.WriteError() != EFBIG) return 12;
      return w.Finish() ? 13 : 0;  // once only: a finished writer has no file
    });
    EXPECT_EQ(status, 0) << c.what;
  }
  EXPECT_EQ(CDirectFile().Adopt(-1, "none"), false);
}

}  // namespace
