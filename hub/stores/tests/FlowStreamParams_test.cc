/*
 * Looks up parameters in an XML file the tests write, with built-in defaults behind it, and checks
 * that the first good value for a name stays for the life of the process while a failed lookup
 * leaves nothing behind. The suite registers one path once; later tests write to that same path
 * and then look up names not read before.
 */
#include "hub/stores/FlowStreamParams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "hub/stores/tests/support/FlowStoreFixture.h"

using veltor::test::ThrownText;

// The caches live for the process: every test reads names no other test reads.
class FlowStreamParams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new veltor::test::TempDir;
    config = *dir / "veltorHubConfig.xml";
    veltor::test::WriteFlowStreamConfig(config, {{"kPROTO_BLOOM_BITS", "1024"},
                                                 {"kGEN1_BLOOM_BITS", "0x2000"},
                                                 {"kGEN2_BLOOM_BITS", "many"},
                                                 {"kGEN3_BLOOM_BITS", ""},
                                                 {"ZFLOWBLOCK_COMPRESSOR_CODE", "lz5"},
                                                 {"MY_TEXT", "some text"}});
    SetFlowStreamConfigFile(config);
  }
  static void TearDownTestSuite() { delete dir; }
  // gtest makes a new fixture object for each test, so the directory and path are static to be
  // shared. The pointer lets TearDownTestSuite end the directory's life before static destruction.
  static inline veltor::test::TempDir* dir = nullptr;
  static inline std::string config;
};

// Depends on the file as SetUpTestSuite wrote it, so it has to run before the tests that write to
// the same path.
TEST_F(FlowStreamParams, ConfiguredValuesAndDefaults) {
  const std::pair<const char*, int> cases[] = {
      {"kPROTO_BLOOM_BITS", 1024},  // configured
      {"kGEN1_BLOOM_BITS", 8192},   // hexadecimal
      {"kGEN2_BLOOM_BITS", 0},      // not a number: 0, not the default
      {"kGEN3_BLOOM_BITS", 4096},   // empty node: the default
      {"kHOST_BLOOM_BITS", 131072}, {"kHOST_BLOOM_HASHES", 3}, {"kHOST_BUMPX_BUCKETS", 131072},
      {"kAPP_A_BLOOM_BITS", 65536}, {"kAPP_BUMPX_BUCKETS", 4096}, {"kAUX0_BLOOM_HASHES", 2},
      {"kAUX2_BUMPX_BUCKETS", 32768}, {"kHOST16_BLOOM_BITS", 32768}, {"kGEN3_BUMPX_BUCKETS", 128},
  };
  for (const auto& [name, value] : cases) EXPECT_EQ(FlowStreamParam(name), value) << name;
  EXPECT_EQ(FlowStreamParamText("MY_TEXT"), "some text");
}

TEST_F(FlowStreamParams, FirstValueReadStays) {
  EXPECT_EQ(FlowStreamParam("kAUX1_BLOOM_BITS"), 1024);
  // The default 1024 is already cached, so the 2048 written here is not seen. kNO_DEFAULT has not
  // been read yet and gets its value from the new file.
  veltor::test::WriteFlowStreamConfig(config, {{"kAUX1_BLOOM_BITS", "2048"}, {"kNO_DEFAULT", "77"}});
  EXPECT_EQ(FlowStreamParam("kAUX1_BLOOM_BITS"), 1024);
  EXPECT_EQ(FlowStreamParam("kNO_DEFAULT"), 77);
}

TEST_F(FlowStreamParams, MissingNameWithoutDefaultThrowsAndIsNotCached) {
  EXPECT_EQ(ThrownText<std::invalid_argument>([] { FlowStreamParam("kAPP_A_BLOOM_HASHES"); }),
            "Node not found: //DBParameters/FlowStream/kAPP_A_BLOOM_HASHES");
  veltor::test::WriteFlowStreamConfig(config, {{"kAPP_A_BLOOM_HASHES", "2"}});
  // This could not succeed if the exception had left an entry for the name in the cache.
  EXPECT_EQ(FlowStreamParam("kAPP_A_BLOOM_HASHES"), 2);
}

TEST_F(FlowStreamParams, UnknownCompressorCodeIsRefusedUntilMended) {
  veltor::test::WriteFlowStreamConfig(config, {{"ZFLOWBLOCK_COMPRESSOR_CODE", "lz5"}});
  EXPECT_EQ(ThrownText<std::invalid_argument>([] { FlowStreamParamText("ZFLOWBLOCK_COMPRESSOR_CODE"); }),
            "Unknown flow block compressor code: lz5");
  veltor::test::WriteFlowStreamConfig(config, {{"ZFLOWBLOCK_COMPRESSOR_CODE", "lz4-fast10"}});
  EXPECT_EQ(FlowStreamParamText("ZFLOWBLOCK_COMPRESSOR_CODE"), "lz4-fast10");
  // The accepted lz4-fast10 is cached by now, so this later text no longer matters.
  veltor::test::WriteFlowStreamConfig(config, {{"ZFLOWBLOCK_COMPRESSOR_CODE", "none"}});
  EXPECT_EQ(FlowStreamParamText("ZFLOWBLOCK_COMPRESSOR_CODE"), "lz4-fast10");
}

TEST_F(FlowStreamParams, ConcurrentFirstLookupsAgree) {
  veltor::test::WriteFlowStreamConfig(config, {{"kHOST24_BLOOM_BITS", "512"}});
  // The threads race on a configured name and a defaulted one. They are joined before the counter
  // is read or goes out of scope.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (FlowStreamParam("kHOST24_BLOOM_BITS") != 512 || FlowStreamParam("kHOST24_BUMPX_BUCKETS") != 65536) ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}
