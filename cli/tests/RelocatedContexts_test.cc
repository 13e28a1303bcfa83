// The records of relocated contexts on a real scratch prefix: written, read back, listed and removed; records
// that others could have written (a link, a writable directory, another owner, a bad line) are refused.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <tuple>

#include "cli/RelocatedContexts.h"
#include "common/tests/support/TestSupport.h"

namespace veltor::cli {
namespace {

namespace fs = std::filesystem;
using veltor::test::ThrownText;

// Gives each test its own scratch prefix and fixes the program, domain and node to veltor-probe,
// domain0 and probe0, so that a test names only the context. Record, Read and Write pass the same
// ids on, so the path a test inspects is the file the other two work on.
class RelocatedRecords : public ::testing::Test {
 protected:
  // Only the program's state directory is made here; the relocated/domain0/probe0 levels below it
  // are left to the first Write.
  void SetUp() override { fs::create_directories(prefix / "var/lib/veltor-probe"); }
  std::string Record(const std::string& ctx = "context_nf1") const {
    return RelocatedRecordPath(prefix.path(), "veltor-probe", "domain0", "probe0", ctx);
  }
  std::vector<RelocatedPlace> Read(const std::string& ctx = "context_nf1") const {
    return RelocatedPlacesOf(prefix.path(), "veltor-probe", "domain0", "probe0", ctx);
  }
  void Write(const std::vector<RelocatedPlace>& places, const std::string& ctx = "context_nf1") const {
    RecordRelocatedPlaces(prefix.path(), "veltor-probe", "domain0", "probe0", ctx, places);
  }
  veltor::test::TempDir prefix;
};

TEST_F(RelocatedRecords, WrittenReadListedAndRemoved) {
  EXPECT_EQ(Record(), prefix / "var/lib/veltor-probe/relocated/domain0/probe0/context_nf1");
  // A record that was never written reads as an empty list, not as an error.
  EXPECT_TRUE(Read().empty());
  const RelocatedPlace one{"/vol1/lib/veltor-probe/domain0/probe0/context_nf1", "/vol1/log/veltor-probe/domain0/probe0/context_nf1"};
  const RelocatedPlace two{"/vol+2/lib/x", "/vol+2/log/x"};
  Write({one, two});
  EXPECT_EQ(Read(), (std::vector<RelocatedPlace>{one, two}));
  // A second write replaces the record: of {one, two} only two is left. The write for context0
  // that follows must not touch it.
  Write({two});
  Write({one}, "context0");
  EXPECT_EQ(Read(), std::vector<RelocatedPlace>{two});
  const auto all = RelocatedContextsOf(prefix.path(), "veltor-probe", "domain0");
  ASSERT_EQ(all.size(), 2u);
  // Keyed by context, so the checks don't depend on the order in which the contexts are listed.
  std::map<std::string, std::vector<RelocatedPlace>> byContext;
  for (const auto& c : all) {
    EXPECT_EQ(c.node, "probe0");
    byContext[c.contextDir] = c.places;
  }
  EXPECT_EQ(byContext["context0"], std::vector<RelocatedPlace>{one});
  EXPECT_EQ(byContext["context_nf1"], std::vector<RelocatedPlace>{two});
  struct stat st {};
  ASSERT_EQ(stat(Record().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Writing no places removes the record file, after which reading is back to the empty list of
  // the start.
  Write({});
  EXPECT_FALSE(fs::exists(Record()));
  EXPECT_TRUE(Read().empty());
  EXPECT_TRUE(RelocatedContextsOf(prefix.path(), "veltor-hub", "domain0").empty());
}

TEST_F(RelocatedRecords, IdsThatAreNoPathElementsAreRefused) {
  // Each tuple has one bad id: "../x" and ".." would climb out of the tree, "context_a/b" would
  // add a level, "nf1" lacks the context_ prefix and "context_" has nothing after it.
  for (const auto& [domain, node, ctx] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"../x", "probe0", "context0"}, {"domain0", "..", "context0"}, {"domain0", "probe0", "context_a/b"},
           {"domain0", "probe0", "nf1"}, {"domain0", "probe0", "context_"}}) {
    EXPECT_THROW(RelocatedRecordPath(prefix.path(), "veltor-probe", domain, node, ctx), std::invalid_argument)
        << domain << " " << node << " " << ctx;
  }
  // "default" and "context0" share one directory name; other names get the context_ prefix.
  EXPECT_EQ(ContextDirName("default"), "context0");
  EXPECT_EQ(ContextDirName("context0"), "context0");
  EXPECT_EQ(ContextDirName("nf-1"), "context_nf-1");
}

TEST_F(RelocatedRecords, UntrustedRecordsAreRefused) {
  const RelocatedPlace place{"/vol/lib/x", "/vol/log/x"};
  Write({place});
  const std::string node = prefix / "var/lib/veltor-probe/relocated/domain0/probe0";
  const std::string record = Record();
  // `what` is a piece of the expected message; `spoil` puts one thing wrong and `mend` undoes it.
  struct Case {
    const char* what;
    std::function<void()> spoil, mend;
  };
  const std::vector<Case> cases = {
      {"others may write it", [&] { chmod(node.c_str(), 0777); }, [&] { chmod(node.c_str(), 0755); }},
      {"others may write it", [&] { chmod(record.c_str(), 0666); }, [&] { chmod(record.c_str(), 0644); }},
      {"a symbolic link",
       [&] {
         // The link leads to the untouched record, so only its being a link can cause the refusal.
         fs::rename(record, node + "/kept");
         fs::create_symlink(node + "/kept", record);
       },
       [&] {
         fs::remove(record);
         fs::rename(node + "/kept", record);
       }},
      {"not a line of a data and log pair", [&] { veltor::test::WriteFile(record, "data=/a\nlog=rel\n"); },
       [&] { Write({place}); }},
      {"a data line without its log line", [&] { veltor::test::WriteFile(record, "data=/a\nlog=/b\ndata=/c\n"); },
       [&] { Write({place}); }},
      {"not a line of a data and log pair", [&] { veltor::test::WriteFile(record, "data=/a/../b\nlog=/b\n"); },
       [&] { Write({place}); }},
  };
  for (const Case& c : cases) {
    c.spoil();
    EXPECT_NE(ThrownText<std::runtime_error>([&] { Read(); }).find(c.what), std::string::npos) << c.what;
    // Listing must refuse the same record that Read refuses, and its message must name the path.
    EXPECT_NE(ThrownText<std::runtime_error>([&] { RelocatedContextsOf(prefix.path(), "veltor-probe", "domain0"); })
                  .find(node),
              std::string::npos)
        << c.what;
    // Reading well after the mend shows that the spoiling alone caused the refusal, and gives the
    // next case a good record to start from.
    c.mend();
    EXPECT_EQ(Read(), std::vector<RelocatedPlace>{place}) << c.what;
  }
  // Only root may give a file away, so other users skip this check. It comes last because the
  // owner is not put back.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(record.c_str(), 65534, 65534), 0);
    EXPECT_NE(ThrownText<std::runtime_error>([&] { Read(); }).find("owned by uid 65534"), std::string::npos);
  }
}

}  // namespace
}  // namespace veltor::cli
