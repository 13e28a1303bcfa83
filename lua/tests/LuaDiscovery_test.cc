// Finding plug-in scripts in a context's directories and loading them into hosts of one kind.
#include "lua/LuaDiscovery.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/tests/support/TestSupport.h"

namespace {

using veltor::test::LogCapture;
using veltor::test::TempDir;
using veltor::test::WriteFile;

struct Tree {
  Tree() {
    config = dir / "veltorProbeConfig.xml";
    WriteFile(config, "<ZYDASurgeConfig><App><DBRoot>" + dir.path() + "/db</DBRoot><PluginsLibDirectory>" + dir.path() +
                          "/plugins</PluginsLibDirectory></App></ZYDASurgeConfig>");
    // No local-lua directory: one ERROR line per pass.
    for (const char* sub : {"/db/config/lua/s1/s2/s3", "/plugins/lua"})
      EXPECT_TRUE(MiscUtils::EnsureDirExists_P(dir.path() + sub));
    chmod((dir.path() + "/db/config/lua").c_str(), 0755);
  }
  std::string Put(const std::string& relative, const std::string& text) {
    const std::string path = dir.path() + relative;
    WriteFile(path, text);
    chmod(path.c_str(), 0644);
    return path;
  }
  TempDir dir;
  std::string config;
};

// A host of the kind "KIND": other scripts are refused at discovery, as the real hosts do.
struct KindHost {
  KindHost(const std::string& path, const std::string& searchPath, int id) : path(path), search(searchPath), id(id) {
    const std::string text = MiscUtils::File2String(path.c_str());
    if (text.find("KIND") == std::string::npos) throw std::invalid_argument("Not a Kind LuaSurrogate");
    if (text.find("BROKEN") != std::string::npos) throw std::runtime_error("kind table is broken");
  }
  void AttachSite(IVeltorContainer* c) { site = c; }
  std::string path, search;
  int id;
  IVeltorContainer* site = nullptr;
};

TEST(LuaDiscovery, ScriptsByNameDepthAndContentWithTheirLogLines) {
  unsetenv("VELTOR_LUA_PATHS");
  Tree t;
  const std::string lua = t.dir.path() + "/db/config/lua/";
  t.Put("/db/config/lua/a.lua", "VeltorPlugin = { KIND = {} }");
  t.Put("/db/config/lua/s1/s2/deep.lua", "-- VeltorPlugin KIND");
  t.Put("/db/config/lua/s1/s2/s3/deeper.lua", "VeltorPlugin = { KIND = {} }");
  t.Put("/db/config/lua/notes.txt", "VeltorPlugin KIND");
  t.Put("/db/config/lua/module.lua", "return {}");
  t.Put("/db/config/lua/other.lua", "VeltorPlugin = { other = {} }");
  t.Put("/db/config/lua/broken.lua", "VeltorPlugin = { KIND = {} } -- BROKEN");
  const std::string open = t.Put("/plugins/lua/open.lua", "VeltorPlugin = { KIND = {} }");
  chmod(open.c_str(), 0666);
  LogCapture log(t.dir / "log");
  auto hosts = veltor::lua::LoadLua<KindHost>(t.config, 7, nullptr);
  std::vector<std::string> paths;
  for (const auto& h : hosts) {
    paths.push_back(h->path);
    EXPECT_EQ(h->id, 7);
    EXPECT_NE(h->search.find(lua + "?.lua;"), std::string::npos);
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{lua + "/a.lua", lua + "/s1/s2/deep.lua"}));
  const auto messages = veltor::test::LogMessages(log.text());
  auto has = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) != messages.end(); };
  EXPECT_TRUE(has("DEBUG IntLoadLua Ignoring source (does not appear to be a VeltorPlugin) " + lua + "/module.lua"));
  EXPECT_TRUE(has("DEBUG IntLoadLua discovery  scanning script " + lua + "/other.lua : Not a Kind LuaSurrogate"));
  EXPECT_TRUE(has("ERROR IntLoadLua error scanning script " + lua + "/broken.lua : kind table is broken"));
  int missing = 0, refused = 0;
  for (const std::string& m : messages) {
    missing += m.find("ERROR Unable to open source dir " + t.dir.path() + "/db/config/local-lua/") == 0;
    refused += m.find("Refusing code file " + t.dir.path() + "/plugins/lua/open.lua") != std::string::npos;
  }
  EXPECT_EQ(missing, 1);
  EXPECT_EQ(refused, 1);
}

TEST(LuaDiscovery, UnreadableAndOverlongScriptsAreRefused) {
  unsetenv("VELTOR_LUA_PATHS");
  Tree t;
  LogCapture log(t.dir / "log");
  EXPECT_FALSE(veltor::lua::IsPluginSource(t.dir / "absent.lua"));
  EXPECT_TRUE(log.Has("Unable to read file " + t.dir / "absent.lua" + " err=No such file or directory"));
  std::string deep = "/db/config/lua";
  while (t.dir.path().size() + deep.size() < 1030) deep += "/" + std::string(100, 'x');
  ASSERT_TRUE(MiscUtils::EnsureDirExists_P(t.dir.path() + deep));
  // The walk goes two levels down; the long directory is given as an extra one.
  setenv("VELTOR_LUA_PATHS", (t.dir.path() + deep).c_str(), 1);
  const std::string path = t.Put(deep + "/long.lua", "VeltorPlugin = { KIND = {} }");
  int offered = 0;
  veltor::lua::IntLoadLua(t.config, [&](const std::string&, const std::string&) { ++offered; });
  unsetenv("VELTOR_LUA_PATHS");
  EXPECT_EQ(offered, 0);
  EXPECT_TRUE(log.Has("IntLoadLua Refusing script, its path is longer than 1024 characters : "));
  EXPECT_THROW(veltor::lua::IntLoadLua(t.dir / "missing.xml", [](const std::string&, const std::string&) {}),
               std::exception);
}

}  // namespace
