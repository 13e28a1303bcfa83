// The framework's downloader against a serving node of a running domain (the test agent as config0, its
// files read by the framework's sandboxed reader), through another node's requester.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/FileUtils.h"
#include "cplane/DomainDownload.h"
#include "cplane/tests/support/CplaneDomain.h"

namespace veltor::test {
namespace {

namespace fs = std::filesystem;
using veltor::cplane::CPrivateDownloadDir;
using veltor::cplane::DownloadFailure;
using veltor::cplane::DownloadFiles;

// Without the i / 7 term the pattern would repeat every 256 bytes. With it, data shifted by a
// larger power of two no longer matches, so a block written twice or at the wrong offset shows up.
// Byte 7 is (917 + 1) & 0xff = 150.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

class DomainDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    domain.AddNode("config0");
    domain.AddNode("probe0");
    router = domain.StartRouter();
    // The router must be registered before the agents start, since they register through it.
    ASSERT_TRUE(WaitForText(domain.RouterLog(), "Successfully registered this command responder"));
    for (const char* node : {"config0", "probe0"}) {
      agents.push_back(domain.StartAgent(node));
      ASSERT_TRUE(WaitForText(domain.AgentLog(node), "REGISTRATION SUCCESS"));
    }
    served = domain.Dir() + "/log/config0/files";
    fs::create_directories(served + "/feed-0A1B2C3D-0000-1111-2222-33334444AAAA/0");
  }

  void Serve(const std::string& name, const std::string& content) { WriteFile(served + "/" + name, content); }

  // Members are destroyed in reverse order: the agents first, then the router, and last the domain
  // whose directory and logs they use.
  CDomainFixture domain;
  std::unique_ptr<CPeerProcess> router;
  std::vector<std::unique_ptr<CPeerProcess>> agents;
  std::string served;
};

TEST_F(DomainDownloadTest, FetchesWholeFilesInChunksAndRefusesNamesThatLeaveTheTarget) {
  const std::string feed = "feed-0A1B2C3D-0000-1111-2222-33334444AAAA";
  // Requested and stored names differ only in the last entry, where the braces around the id are
  // dropped.
  const struct {
    std::string name;    // as requested
    std::string stored;  // where it lands under the target
    size_t size;
  } files[] = {
      {feed + "/0/large.bin", feed + "/0/large.bin", 100000},
      {feed + "/exact.bin", feed + "/exact.bin", 65536},
      {"empty.bin", "empty.bin", 0},
      {"feed-{0A1B2C3D-0000-1111-2222-33334444AAAA}/small.txt", feed + "/small.txt", 21},
  };
  std::vector<std::string> names;
  for (const auto& f : files) {
    Serve(f.stored, Bytes(f.size));
    names.push_back(f.name);
  }
  // The last name turns into ../outside.bin once its braces are dropped, so the check has to hold
  // for the name as stored, not only as requested.
  const std::vector<std::string> refused = {"../outside.bin", "/etc/hostname", feed + "/../../outside.bin", "",
                                            "a//b", "{..}/outside.bin"};
  names.insert(names.end(), refused.begin(), refused.end());
  // Passes the name check but is not served. Standing after the refused names, it also shows that
  // a refusal does not end the download.
  names.push_back("missing.bin");

  std::vector<DownloadFailure> failures;
  std::string target;
  {
    CPrivateDownloadDir dir("veltor-test-download");
    target = dir.path();
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The same prefix gives another directory while the first still exists.
    EXPECT_NE(CPrivateDownloadDir("veltor-test-download").path(), target);

    failures = DownloadFiles(domain.RequestEndpoint("probe0"), "config0", names, target);
    for (const auto& f : files) {
      SCOPED_TRACE(f.name);
      ASSERT_TRUE(fs::is_regular_file(target + "/" + f.stored));
      // Compared inside EXPECT_TRUE, so a mismatch does not print up to 100000 raw bytes.
      EXPECT_TRUE(MiscUtils::File2String((target + "/" + f.stored).c_str()) == Bytes(f.size));
    }
    // Three of the refused names would resolve to this path beside the target.
    EXPECT_FALSE(fs::exists(fs::path(target).parent_path() / "outside.bin"));
  }
  EXPECT_FALSE(fs::exists(target)) << "the private directory goes with its owner";

  // Failures keep the order of the request: six refusals, then missing.bin, seven in all.
  ASSERT_EQ(failures.size(), refused.size() + 1);
  for (size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(failures[i].name, refused[i]);
    EXPECT_NE(failures[i].reason.find("refused"), std::string::npos) << failures[i].reason;
  }
  EXPECT_EQ(failures.back().name, "missing.bin");
  EXPECT_NE(failures.back().reason.find("missing.bin"), std::string::npos) << failures.back().reason;
  EXPECT_EQ(veltor::cplane::DescribeFailures({{"a", "x"}, {"b", "y"}}), "a (x), b (y)");
}

TEST_F(DomainDownloadTest, AnUnansweredChunkEndsTheDownloadAndLeavesTheRestUntried) {
  // Really served, so its absence below comes from the time-out on "hang" before it.
  Serve("after.bin", "after");
  CPrivateDownloadDir dir("veltor-test-download");
  const std::vector<DownloadFailure> failures =
      DownloadFiles(domain.RequestEndpoint("probe0"), "config0", {"hang", "after.bin"}, dir.path());
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].reason, "Timeout");
  EXPECT_EQ(failures[1].name, "after.bin");
  EXPECT_EQ(failures[1].reason, "not tried after a time-out");
  EXPECT_FALSE(fs::exists(dir.path() + "/after.bin"));
}

}  // namespace
}  // namespace veltor::test
