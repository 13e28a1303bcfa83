/*
 * Checks how CRingConfig::Load turns a configuration and its passphrase file into ring settings,
 * which inputs it refuses and what it logs, and checks the key derivation against the openssl
 * tool. The table tests give every case a new RingContext and CRingConfig, so no setting carries
 * over. Where log lines matter, LogCapture is set up before Load runs.
 */
#include "engine/packetstore/RingConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/AESCipher.h"
#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"
#include "engine/packetstore/tests/support/RingFixtures.h"

namespace {

using veltor::packetpipe::CRingConfig;
using veltor::ring_test::Keys;
using veltor::ring_test::RingContext;

// FileSizeMB is used when it is above 0, otherwise FileSizeKB: 8192 KB gives 8388608 bytes. 40000
// MB is 41943040000 bytes and is cut to 34359738368, which makes 8192 blocks, well within the
// writer's limit of 32768.
TEST(RingConfig, FileSizes) {
  struct Case {
    std::map<std::string, std::string> ring;
    uint64_t size;
    const char* warn;
  };
  const std::vector<Case> cases = {
      {{{"FileSizeMB", "2048"}}, 2147483648ULL, nullptr},
      {{{"FileSizeMB", "0"}, {"FileSizeKB", "8192"}}, 8388608ULL, nullptr},
      {{{"FileSizeMB", "40000"}}, 34359738368ULL,
       "Ring: Max allowed size of file = 32GB, you have specified 41943040000 cutting down to 32GB "},
      // Below one block (the default 100 KB among them) a store would hold nothing.
      {{}, 4194304ULL, "Ring: File size 102400 is below one block, raised to 4194304"},
      {{{"FileSizeKB", "512"}}, 4194304ULL, "Ring: File size 524288 is below one block"},
  };
  for (const Case& c : cases) {
    veltor::test::TempDir logs;
    veltor::test::LogCapture log(logs / "log");
    RingContext ctx(c.ring);
    CRingConfig config;
    ASSERT_TRUE(config.Load(ctx.configPath()));
    EXPECT_EQ(config.fileSize, c.size);
    // A null warn checks the size alone; it does not assert that nothing was logged.
    if (c.warn) {
      EXPECT_TRUE(log.Has(c.warn)) << log.text();
    }
  }
}

// Comment lines at the top are skipped and the next line is the phrase, byte for byte, with
// trailing spaces kept. An empty line there is refused rather than skipped, even when a phrase
// follows it.
TEST(RingConfig, PassphraseFiles) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    std::string passphrase;
  };
  const std::vector<Case> cases = {
      {"comments, then the phrase with its trailing space", "# a comment\n#\nsecret words \n", true, "secret words "},
      {"no final newline", "secret", true, "secret"},
      {"empty file", "", false, ""},
      {"only comments", "# one\n# two\n", false, ""},
      {"a comment without newline", "# one", false, ""},
      {"empty first line", "\nsecret\n", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    veltor::test::TempDir logs;
    veltor::test::LogCapture log(logs / "log");
    RingContext ctx;
    veltor::test::WriteFile(ctx.path("ringpass.txt"), c.text);
    CRingConfig config;
    EXPECT_EQ(config.Load(ctx.configPath()), c.ok);
    if (c.ok) {
      EXPECT_EQ(config.passphrase, c.passphrase);
      EXPECT_TRUE(log.Has("Ring: AES passphrase loaded from  " + ctx.path("ringpass.txt")));
      // The phrase must not reach the log. A log line holding the word "secret" for another reason
      // would fail this too.
      EXPECT_FALSE(log.Has(c.passphrase));
    }
    if (!c.ok) {
      EXPECT_TRUE(log.Has("Ring: Unable to read passphrase file " + ctx.path("ringpass.txt")));
      EXPECT_TRUE(log.Has("Ring: Cannot continue due to error loading ring security parameters "));
    }
  }
}

TEST(RingConfig, PassphraseFileBesideTheConfigurationAndItsWarnings) {
  veltor::test::TempDir logs;
  veltor::test::LogCapture log(logs / "log");
  // An empty PassphraseFile names ringpass.txt beside the configuration file.
  RingContext ctx(Keys{{"PassphraseFile", ""}}, kShippedRingPassphrase);
  // Makes the file readable by others, which must bring a warning but not stop the load.
  chmod(ctx.path("ringpass.txt").c_str(), 0644);
  CRingConfig config;
  ASSERT_TRUE(config.Load(ctx.configPath()));
  EXPECT_EQ(config.passphraseFile, ctx.path("ringpass.txt"));
  EXPECT_TRUE(log.Has("can be read by group or others (mode 0644)"));
  EXPECT_TRUE(log.Has("is the shipped default"));
  EXPECT_FALSE(log.Has(kShippedRingPassphrase));

  // Missing file: refused.
  RingContext missing(Keys{{"PassphraseFile", "/nonexistent/ringpass.txt"}});
  // config still holds the phrase from the load above, so this also shows that a failed read does
  // not fall back on it.
  EXPECT_FALSE(config.Load(missing.configPath()));
}

// Cipher names are accepted in either case, and a missing setting means encryption. Any change to
// the defaults checked at the end alters what an installation without these settings does.
TEST(RingConfig, CipherAndKeyDerivationSettings) {
  struct Case {
    std::map<std::string, std::string> ring;
    bool ok;
    bool encrypts;
  };
  const std::vector<Case> cases = {
      {{{"Encryption", "(absent)"}}, true, true},
      {{{"Encryption", "aes-128-ctr"}}, true, true},
      {{{"Encryption", "NONE"}}, true, false},
      {{{"Encryption", "AES-128-CRT"}}, false, false},  // a typing error no longer stores in clear
      {{{"KdfIterations", "99999"}}, false, true},
      {{{"KdfIterations", "(absent)"}}, true, true},
  };
  for (const Case& c : cases) {
    RingContext ctx(c.ring);
    CRingConfig config;
    EXPECT_EQ(config.Load(ctx.configPath()), c.ok) << config.encryption << " " << config.kdfIterations;
    // Checked for refused settings too. The misspelt cipher does not count as encrypting, so the
    // refusal by Load is what keeps the writer from storing records in clear.
    EXPECT_EQ(CRingConfig::Encrypts(config.encryption), c.encrypts);
  }
  RingContext defaults(Keys{{"KdfIterations", "(absent)"}});
  CRingConfig config;
  ASSERT_TRUE(config.Load(defaults.configPath()));
  EXPECT_EQ(config.kdfIterations, 200000);
  EXPECT_EQ(config.syncSeconds, 60);
  // 1 MiB divides a 4 MiB block, so the writer accepts this default and writes a block in four
  // pieces.
  EXPECT_EQ(config.stripeSize, 1048576);
}

// The same inputs must give the same key, and a change to any one of them another key. That is why
// salt and iteration count are stored in each ring file: without them a reader with the right
// phrase could not derive the key.
TEST(RingConfig, KeyDependsOnPhraseSaltAndCount) {
  const std::string salt(16, '\x5a');
  const std::string key = DeriveRingKeySHA256("pass", salt, 100000);
  // 16 bytes is the only key length the ring writer accepts when it encrypts.
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(key, DeriveRingKeySHA256("pass", salt, 100000));
  EXPECT_NE(key, DeriveRingKeySHA256("pass", std::string(16, '\x5b'), 100000));
  EXPECT_NE(key, DeriveRingKeySHA256("pass", salt, 100001));
  EXPECT_NE(key, DeriveRingKeySHA256("pasS", salt, 100000));
  // The outside tool derives the same bytes.
  std::string hex = veltor::test::CommandOutput(
      "openssl kdf -keylen 16 -kdfopt digest:SHA256 -kdfopt pass:pass -kdfopt hexsalt:5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a "
      "-kdfopt iter:100000 PBKDF2");
  // openssl prints the key as hex pairs with colons between them and a newline, which are removed
  // before comparing. The test needs an openssl command that has the kdf subcommand.
  std::erase(hex, ':');
  std::erase(hex, '\n');
  EXPECT_EQ(hex, MiscUtils::Bin2HexString(key));
}

}  // namespace
