/*
 * Checks how the Lua search directories are put together and how scripts are found in them. The
 * first test passes the directories in directly and varies VELTOR_LUA_PATHS; the second writes a
 * config and a script tree into a temporary directory and checks the order and depth of the walk.
 * Both change the process environment, so each unsets the variable at its end, and they must not
 * run at the same time in one process.
 */
#include "lua/LuaUtils.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "common/FileUtils.h"
#include "common/tests/support/TestSupport.h"

namespace {

using veltor::test::TempDir;
using veltor::test::WriteFile;

TEST(LuaUtils, DirectoryListAndSearchPath) {
  const std::string base =
      "/d/config/local-lua/?.lua;/d/config/local-lua/helpers/?.lua;/d/config/lua/?.lua;/d/config/lua/helpers/?.lua;"
      "/p/lua/?.lua;/p/lua/helpers/?.lua;";
  // Empty entries in the variable are dropped and a missing final slash is added. Any non-empty
  // value also adds one separator, so ";;" names no directory yet still leaves an extra ";" on
  // both results.
  const struct {
    const char* variable;  // null: unset
    std::string dirs;
    std::string search;
  } cases[] = {
      {nullptr, "/d/config/local-lua/;/d/config/lua/;/p/lua/", base},
      {"", "/d/config/local-lua/;/d/config/lua/;/p/lua/", base},
      {"/x", "/d/config/local-lua/;/d/config/lua/;/p/lua/;/x/;", base + ";/x/?.lua;/x/helpers/?.lua;"},
      {"/x;;/y/", "/d/config/local-lua/;/d/config/lua/;/p/lua/;/x/;/y/;",
       base + ";/x/?.lua;/x/helpers/?.lua;/y/?.lua;/y/helpers/?.lua;"},
      {";;", "/d/config/local-lua/;/d/config/lua/;/p/lua/;", base + ";"},
  };
  for (const auto& c : cases) {
    if (c.variable == nullptr) {
      unsetenv("VELTOR_LUA_PATHS");
    } else {
      setenv("VELTOR_LUA_PATHS", c.variable, 1);
    }
    // The plugin directory is passed first but comes third in both results, after the two config
    // directories.
    const auto [dirs, search] = CLuaUtils::MkLuaDirAndSearchPath("/p/lua/", "/d/config/local-lua/", "/d/config/lua/");
    EXPECT_EQ(dirs, c.dirs) << (c.variable ? c.variable : "(unset)");
    EXPECT_EQ(search, c.search) << (c.variable ? c.variable : "(unset)");
  }
  unsetenv("VELTOR_LUA_PATHS");
  // One pass: three slashes become two.
  EXPECT_EQ(CLuaUtils::MkLuaDirAndSearchPath("/p", "/d//x", "/g///h").first, "/d/x/;/g//h/;/p/");
}

TEST(LuaUtils, ScriptsAreFoundInDirectoryOrderTwoLevelsDeep) {
  TempDir dir;
  const std::string config = dir / "veltorProbeConfig.xml";
  WriteFile(config, "<ZYDASurgeConfig><App><DBRoot>" + dir.path() + "/db</DBRoot><PluginsLibDirectory>" + dir.path() +
                        "/plugins</PluginsLibDirectory></App></ZYDASurgeConfig>");
  for (const char* sub : {"/db/config/local-lua/a/b/c", "/db/config/lua", "/plugins/lua", "/extra"})
    ASSERT_TRUE(MiscUtils::EnsureDirExists_P(dir.path() + sub));
  for (const char* file :
       {"/db/config/local-lua/a/b/deep.lua", "/db/config/local-lua/a/b/c/deeper.lua", "/db/config/lua/notes.txt",
        "/db/config/lua/filter.lua", "/plugins/lua/filter.lua", "/extra/filter.lua"})
    WriteFile(dir.path() + file, "VeltorPlugin = {}\n");
  setenv("VELTOR_LUA_PATHS", (dir.path() + "/extra").c_str(), 1);

  std::vector<std::string> seen;
  CLuaUtils::MkLuaSearchPath(config, [&](const std::string& path) { seen.push_back(path); });
  const std::string d = dir.path();
  // deep.lua sits two directories down and is reported; deeper.lua, one further down, is not, nor
  // is notes.txt. The double slash marks where the searched directory ends.
  EXPECT_EQ(seen, (std::vector<std::string>{d + "/db/config/local-lua//a/b/deep.lua", d + "/db/config/lua//filter.lua",
                                            d + "/plugins/lua//filter.lua", d + "/extra//filter.lua"}));
  // Three directories hold a filter.lua; the earliest in search order wins.
  EXPECT_EQ(CLuaUtils::FindScript(config, "filter.lua"), d + "/db/config/lua//filter.lua");
  // A name matches as the tail of a path, so "ilter.lua" finds filter.lua.
  EXPECT_EQ(CLuaUtils::FindScript(config, "ilter.lua"), d + "/db/config/lua//filter.lua");
  EXPECT_EQ(CLuaUtils::FindScript(config, "deeper.lua"), "");
  unsetenv("VELTOR_LUA_PATHS");

  WriteFile(config, "<ZYDASurgeConfig><App/></ZYDASurgeConfig>");
  EXPECT_EQ(veltor::test::ThrownText<std::invalid_argument>([&] { CLuaUtils::FindScript(config, "x.lua"); }),
            "Node not found: /ZYDASurgeConfig/App/DBRoot");
}

}  // namespace
