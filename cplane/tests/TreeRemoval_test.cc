// The trees of a deleted context go aside at once and are removed after the answer, with what an agent that
// ended earlier left aside in the same directories.

#include "cplane/TreeRemoval.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/tests/support/TestSupport.h"

namespace veltor::test {
namespace {

namespace fs = std::filesystem;

// The names in `dir`, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Until `dir` holds exactly `names`, 30 s at most: the removal runs on a thread of its own.
bool Holds(const std::string& dir, const std::vector<std::string>& names) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Names(dir) != names) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(TreeRemoval, TreesGoAsideAtOnceAndAreRemovedAfterwardsWithWhatAnEarlierAgentLeft) {
  TempDir dir;
  const std::string data = dir / "data", logs = dir / "logs";
  for (const std::string& d : {data + "/context_main/meters", logs + "/context_main"}) fs::create_directories(d);
  WriteFile(data + "/context_main/meters/slice", "x");
  WriteFile(data + "/keep", "stays");
  // What an agent that ended before its removal was done left, and a hidden entry that is nobody's move.
  const std::string left = data + "/.context_old.removing-1-1";
  fs::create_directories(left + "/sub");
  WriteFile(left + "/sub/file", "x");
  fs::create_directories(data + "/.hidden");

  const auto remove = veltor::cplane::MoveAsideForRemoval(
      {data + "/context_main", logs + "/context_main", data + "/context_missing"}, "[TEST] ");
  // The original names are free at once (a new context of that name starts clean); nothing is removed yet.
  EXPECT_FALSE(fs::exists(data + "/context_main"));
  EXPECT_FALSE(fs::exists(logs + "/context_main"));
  const std::vector<std::string> aside = Names(data);
  ASSERT_EQ(aside.size(), 4u);
  EXPECT_TRUE(veltor::cplane::IsMovedAsideName(aside[0])) << aside[0];
  EXPECT_EQ(aside[0].rfind(".context_main.removing-" + std::to_string(getpid()) + "-", 0), 0u) << aside[0];
  EXPECT_FALSE(veltor::cplane::IsMovedAsideName(".hidden"));
  fs::create_directories(data + "/context_main");

  remove();
  EXPECT_TRUE(Holds(data, {".hidden", "context_main", "keep"})) << testing::PrintToString(Names(data));
  EXPECT_TRUE(Holds(logs, {})) << testing::PrintToString(Names(logs));
  EXPECT_EQ(ReadFile(data + "/keep"), "stays");
  // As an agent does before it ends: no removal thread may outlive the test.
  veltor::cplane::WaitForTreeRemovals();
}

TEST(TreeRemoval, OnlyTheNamesAMoveGivesCountAsMovedAside) {
  for (const char* name : {".context_main.removing-12-1", ".caps.removing-1-99", ".a.removing-0-0"})
    EXPECT_TRUE(veltor::cplane::IsMovedAsideName(name)) << name;
  for (const char* name : {"context_main", ".hidden", ".removing-1-1", "..removing-1-1", ".a.removing-", ".a.removing-1",
                           ".a.removing-1-", ".a.removing--1", ".a.removing-1-x", ".a.removing-x-1", "a.removing-1-1",
                           ".a.removing-1-1/b"})
    EXPECT_FALSE(veltor::cplane::IsMovedAsideName(name)) << name;
}

}  // namespace
}  // namespace veltor::test
