// The name of a hub context's logrotate file: one per installation, domain, hub and context, the same for
// every spelling of one prefix, and never a name logrotate skips.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>

#include <re2/re2.h>

#include "cli/ContextCommands.h"
#include "common/tests/support/TestSupport.h"

namespace veltor::cli {
namespace {

TEST(HubTasksLogrotate, OneNamePerInstallationDomainHubAndContext) {
  veltor::test::TempDir a, b;
  std::filesystem::create_directories(a / "real");
  std::filesystem::create_directory_symlink(a / "real", a / "link");
  const std::string name = HubTasksLogrotateFile(a / "real", "domain0", "hub0", "context_nf1");
  EXPECT_TRUE(RE2::FullMatch(name, R"(/etc/logrotate\.d/veltor-hubtasks\.domain0_hub0__nf1-[0-9a-f]{8})")) << name;
  // One installation however its prefix is spelled.
  for (const std::string& same : {a / "real/", a / "link", a.path() + "//real"})
    EXPECT_EQ(HubTasksLogrotateFile(same, "domain0", "hub0", "context_nf1"), name) << same;
  std::set<std::string> names = {name};
  for (const auto& [prefix, domain, hub, ctx] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {b.path(), "domain0", "hub0", "context_nf1"}, {a / "real", "domain1", "hub0", "context_nf1"},
           {a / "real", "domain0", "hub1", "context_nf1"}, {a / "real", "domain0", "hub0", "context0"},
           {a / "real", "domain0", "hub0", "context_nf-2"}})
    names.insert(HubTasksLogrotateFile(prefix, domain, hub, ctx));
  EXPECT_EQ(names.size(), 6u);
  EXPECT_TRUE(names.count(HubTasksLogrotateFile(a / "real", "domain0", "hub0", "context0")));
  EXPECT_NE(HubTasksLogrotateFile(a / "real", "domain0", "hub0", "context0").find("hub0_0-"), std::string::npos);
  for (const auto& [domain, hub, ctx] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"../x", "hub0", "context0"}, {"domain0", "probe0", "context0"}, {"domain0", "hub0", "nf1"},
           {"domain0", "hub0", "context_a.b"}, {"domain0", "hub/0", "context0"}})
    EXPECT_THROW(HubTasksLogrotateFile(a.path(), domain, hub, ctx), std::invalid_argument) << domain << hub << ctx;
}

}  // namespace
}  // namespace veltor::cli
