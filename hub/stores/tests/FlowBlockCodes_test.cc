// Blocks stored under each compressor code. The flow store parameters stay for a process's life, so every
// block here is written by a child process of its own, and the test process reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "hub/stores/FlowBlockCodes.h"
#include "hub/stores/FlowBlockZW.h"
#include "hub/stores/FlowStreamParams.h"
#include "hub/stores/tests/support/FlowStoreFixture.h"

using dbz::bumpz::CYSessItem;
using namespace veltor::test;

namespace {

// Writes one block into the store under the code, in a child process.
void WriteWithCode(const FlowStoreDir& store, std::string_view code, int block, const std::vector<CYSessItem>& records,
                   bool keepBuffer = false) {
  // The configuration has to be on disk before the child starts, since the child names it as its
  // first step. The test process does not set it, so its own parameters stay as they were.
  WriteFlowStreamConfig(store.path("hub.xml"), {{"ZFLOWBLOCK_COMPRESSOR_CODE", std::string(code)}});
  // A failed ASSERT leaves this helper and not the calling test, which goes on to its own checks.
  // Exit code 2 tells a store that did not open from other failures.
  ASSERT_EQ(RunInChild([&] {
              SetFlowStreamConfigFile(store.path("hub.xml"));
              sqlite3* db = nullptr;
              if (sqlite3_open(store.store().c_str(), &db) != SQLITE_OK) return 2;
              CFlowBlockZW w;
              w.InitIndexes(block, 4096);
              for (const CYSessItem& r : records) w.Add(r);
              w.Save(db, store.dir());
              sqlite3_close(db);
              if (keepBuffer) WriteFile(store.path("buffer"), std::string(reinterpret_cast<const char*>(w.buffer().data()), w.buffer().size()));
              return 0;
            }),
            0);
}

}  // namespace

TEST(FlowBlock, EveryCompressorCodeStoresAndReadsBack) {
  const std::vector<CYSessItem> mixed = MixedRecords();
  std::vector<CYSessItem> ipv4;
  // 4096 records fill every slot of the block.
  for (uint32_t i = 0; i < 4096; ++i) ipv4.push_back(SampleFlow(i));
  for (std::string_view code : kFlowCompressorCodes) {
    SCOPED_TRACE(std::string(code));
    const auto kind = *FlowCompressorFromCode(code);
    // This depends on the order of the enumerators: kinds up to kNone are compared field for
    // field. A lossy kind placed before kNone would fail here.
    const bool lossless = kind <= FlowCompressor::kNone;
    const bool ipv4Only = kind == FlowCompressor::kIPv4CallLog || kind == FlowCompressor::kIPv4CallLogPro;
    const std::vector<CYSessItem>& records = ipv4Only ? ipv4 : mixed;
    FlowStoreDir store;
    WriteWithCode(store, code, 7, records);
    // These two kinds are stored under another kind's code, so the row does not repeat the
    // configured one.
    const bool mixedProMax = kind == FlowCompressor::kIPCallLogProMax || kind == FlowCompressor::kIPCallLogProMaxMac;
    // The plain size is 1982480 for every code, as the row gives the size of the buffer and not of
    // the blob.
    EXPECT_EQ(store.Query("SELECT ZBLK_COMPRESSOR_CODE, ZBLK_UNCOMPRESSED_SZ FROM ZFLOWBLOCKS WHERE BLK=7"),
              std::string(mixedProMax ? "lz4-ip-call-log-with-nat-ultra-mac" : code) + "|1982480\n");
    const auto items = ReadAll(store, 7);
    ASSERT_EQ(items.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      const CYSessItem want = Stored(records[i]);
      const CYSessItem& got = *items[i];
      if (lossless) {
        ASSERT_EQ(Line(got), Line(want)) << i;
        continue;
      }
      // An empty address has no dots: the newer codes keep it as the IPv6 address 0.
      const std::string zero6(32, '0');
      ASSERT_EQ(got.ip_a, want.ip_a.empty() ? zero6 : want.ip_a) << i;
      ASSERT_EQ(got.ip_z, want.ip_z.empty() ? zero6 : want.ip_z) << i;
      ASSERT_EQ(got.port_a, want.port_a.empty() ? "p-0000" : want.port_a) << i;
      ASSERT_EQ(got.protocol, want.protocol.empty() ? "00" : want.protocol) << i;
      if (kind != FlowCompressor::kIPv4CallLog) {
        ASSERT_EQ(got.time_to_sec, want.time_to_sec) << i;
      }
      // One comparison covers five fields: for small values the sum is 0 just when each is 0. The
      // joined texts of the next check work the same way.
      ASSERT_EQ(got.flow_id + got.az_bytes + got.retransmissions + got.time_from_usec + got.flow_flags, 0u) << i;
      ASSERT_EQ(got.aux0 + got.aux1 + got.nf_ifindex_in, "") << i;
    }
    // The Python reader is asked about the lossless kinds alone, since its lines are compared with
    // complete records.
    if (lossless) {
      std::string python = "header\t4096\t10\t8\t1982480\n";
      for (const CYSessItem& r : records) python += PythonLine(Stored(r));
      EXPECT_EQ(PythonRead(store, 7), python);
    }
  }
}


TEST(FlowBlock, PlainBlobIsTheBufferItself) {
  FlowStoreDir store;
  WriteWithCode(store, "none", 3, {SampleFlow(0)}, true);
  const std::string blob = ReadFile(store.path("ZFLOWBLOCKS_0000"));
  ASSERT_EQ(blob.size(), 1982480u);
  EXPECT_EQ(blob, ReadFile(store.path("buffer")));
  // The length 6 is needed because the text starts with a zero byte, where a C string would end.
  // The bytes are 4096 as a little-endian 32-bit number (00 10 00 00), then 10 and 8.
  EXPECT_EQ(blob.substr(0, 6), std::string("\x00\x10\x00\x00\x0a\x08", 6));
}
