// The plug-in manager and the plug-in context with real plug-in libraries and a real configuration
// database.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/pluginhost/KovaPtr.h"
#include "engine/pluginhost/PlugInContext.h"
#include "engine/pluginhost/PlugInManager.h"
#include "engine/pluginhost/VeltorContainer.h"
#include "engine/pluginhost/tests/support/HostTree.h"
#include "sdk/VeltorIds.h"
#include "sdk/VeltorModule.h"

using veltor::sdk::CKovaPtr;
using veltor::test::CommandOutput;
using veltor::test::HostTree;
using veltor::test::LogCapture;
using veltor::test::ReadFile;

namespace {

constexpr const char* kCounterGroup = "{12345678-9ABC-DEF0-1122-334455667788}";
constexpr const char* kCounterClsid = "{7E570001-0001-4000-8000-000000000001}";

void ReleaseAll(std::vector<IVeltorPlugin*>& list) {
  for (IVeltorPlugin* p : list) p->Release();
  list.clear();
}

class PlugInHost : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("HOSTPLUGIN_COUNTER_VARS"); }
  void TearDown() override { unsetenv("HOSTPLUGIN_COUNTER_VARS"); }
};

TEST_F(PlugInHost, ManagerLoadsOnlyLibrariesAndWritesTheRegistry) {
  HostTree tree({"groups", "sessions", "noentry"});
  veltor::test::WriteFile(tree.libDir + "/c.txt", "not a library");
  // A real library under a versioned name is not taken.
  CommandOutput("install -m 0755 '" VELTOR_HOST_PLUGINS "/libhostplugin_refuse.so' '" + tree.libDir + "/b.so.1'");
  mkdir((tree.libDir + "/d.so").c_str(), 0755);
  LogCapture log(tree.root + "/log");

  CXPlugInManager manager(tree.config, -1);
  EXPECT_TRUE(log.Has("Error in plugin entry point : "));
  EXPECT_TRUE(log.Has("libhostplugin_noentry.so"));
  EXPECT_FALSE(log.Has("b.so.1"));
  EXPECT_FALSE(manager.NetflowTap());

  // Five components (the second session group too: registration is the context's business) and the core.
  EXPECT_EQ(tree.Sql("SELECT COUNT(*) FROM VELTOR_PLUGINS"), "6\n");
  EXPECT_EQ(tree.Sql(std::string("SELECT Name,ShortName,Vendor,MajorVersion,MinorVersion,BuildNumber,Description,"
                                 "Type,Enabled,LibraryName=='") +
                     tree.libDir + "/libhostplugin_groups.so' FROM VELTOR_PLUGINS WHERE GUID='" + kCounterClsid + "'"),
            "Test counter group|Counter|Host Tests|2|5|0|Veltor Plugin|Counter Group|True|1\n");
  EXPECT_EQ(tree.Sql("SELECT Name,ShortName,LibraryName,MajorVersion,MinorVersion,BuildNumber,Type,Enabled FROM "
                     "VELTOR_PLUGINS WHERE GUID='{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}'"),
            "NetVeltor Core|Core|Core|7|0|3188|System Core|True\n");

  std::vector<IVeltorPlugin*> first, second;
  ASSERT_TRUE(manager.GetPluginMasterList(first));
  ASSERT_TRUE(manager.GetPluginMasterList(second));
  ASSERT_EQ(first.size(), 5u);
  ASSERT_EQ(second.size(), 5u);
  for (size_t i = 0; i < first.size(); ++i) EXPECT_NE(first[i], second[i]);
  ReleaseAll(first);
  ReleaseAll(second);
}

TEST_F(PlugInHost, RegistryKeepsDisabledRowsAndRewritesOnlyOnACountChange) {
  HostTree tree({"groups"});
  // Three components and the core: four rows, of them a disabled counter and three stale ones.
  tree.Sql(std::string("INSERT INTO VELTOR_PLUGINS (GUID,Name,Enabled) VALUES ('") + kCounterClsid +
           "','edited','no'),('{00000000-0000-0000-0000-0000000000AA}','stale','True'),"
           "('{00000000-0000-0000-0000-0000000000BB}','stale','True'),('{00000000-0000-0000-0000-0000000000CC}','stale','True')");
  {
    LogCapture log(tree.root + "/log");
    CXPlugInManager manager(tree.config, -1);
    EXPECT_TRUE(log.Has("Skipping User Disabled plugin : "));
    EXPECT_EQ(tree.Sql("SELECT COUNT(*) FROM VELTOR_PLUGINS WHERE Name='stale'"), "3\n");
    EXPECT_TRUE(log.Has("PLUGIN:SAVESTATE plugins count unchanged"));
    std::vector<IVeltorPlugin*> list;
    ASSERT_TRUE(manager.GetPluginMasterList(list));
    EXPECT_EQ(list.size(), 2u);
    ReleaseAll(list);
  }
  tree.Sql("DELETE FROM VELTOR_PLUGINS WHERE Name='stale'");
  CXPlugInManager manager(tree.config, -1);
  EXPECT_EQ(tree.Sql("SELECT COUNT(*) FROM VELTOR_PLUGINS WHERE Name<>'stale'"), "4\n");
  EXPECT_EQ(tree.Sql(std::string("SELECT Name,Enabled FROM VELTOR_PLUGINS WHERE GUID='") + kCounterClsid + "'"),
            "Test counter group|False\n");
}

TEST_F(PlugInHost, NetflowTapFromModeAndFromTheCaptureProfile) {
  {
    HostTree tree({});
    CommandOutput("sed -i 's|<VeltorMode>standard|<VeltorMode>SFLOW_TAP|' '" + tree.config + "'");
    EXPECT_TRUE(CXPlugInManager(tree.config, -1).NetflowTap());
  }
  HostTree tree({});
  tree.Sql("INSERT INTO VELTOR_CAPTURE_PROFILES (ProfileName,RowStatus,Adapter,NetflowPacketMode) VALUES "
           "('idle','Disabled','eth9','true'),('first','Active','eth0','false'),('second','active','eth1','TRUE')");
  EXPECT_FALSE(CXPlugInManager(tree.config, 0).NetflowTap());
  EXPECT_TRUE(CXPlugInManager(tree.config, 1).NetflowTap());
  EXPECT_FALSE(CXPlugInManager(tree.config, 2).NetflowTap());
}

TEST_F(PlugInHost, LibrariesOthersCanWriteAreRefused) {
  HostTree tree({"groups"});
  chmod((tree.libDir + "/libhostplugin_groups.so").c_str(), 0775);
  LogCapture log(tree.root + "/log");
  CXPlugInManager manager(tree.config, -1);
  EXPECT_TRUE(log.Has("writable by its group or by others"));
  EXPECT_EQ(tree.Sql("SELECT COUNT(*) FROM VELTOR_PLUGINS"), "1\n");
}

TEST_F(PlugInHost, LuaDirectoriesInOrderAndScriptsOthersCanWriteAreRefused) {
  HostTree tree({});
  mkdir((tree.libDir + "/lua").c_str(), 0755);
  std::string script = tree.libDir + "/lua/open.lua";
  veltor::test::WriteFile(script, "-- VeltorPlugin\n");
  chmod(script.c_str(), 0666);
  setenv("VELTOR_LUA_PATHS", (tree.root + "/one;" + tree.root + "/two").c_str(), 1);
  LogCapture log(tree.root + "/log");
  { CXPlugInManager manager(tree.config, -1); }
  unsetenv("VELTOR_LUA_PATHS");
  std::string text = log.text();
  size_t at = 0;
  for (std::string dir : {tree.libDir + "/lua", tree.dbRoot + "/config/local-lua", tree.dbRoot + "/config/lua",
                          tree.root + "/one", tree.root + "/two"}) {
    size_t next = text.find("Installing Lua plugins from directory :  " + dir, at);
    ASSERT_NE(next, std::string::npos) << dir;
    at = next;
  }
  EXPECT_TRUE(log.Has("Refusing code file " + script + ": writable by its group or by others"));
}

// What a library's package counts: its own references and each factory's, read by adding one and giving it
// back.
struct PackageCounts {
  unsigned int package = 0;
  std::vector<unsigned int> factories;
  bool operator==(const PackageCounts&) const = default;
};

PackageCounts CountsOf(IVeltorComponentPackage* package) {
  PackageCounts counts;
  package->AddRef();
  counts.package = package->Release();
  unsigned int components = 0;
  package->GetComponentCount(&components);
  for (unsigned int i = 0; i < components; ++i) {
    IID clsid{};
    IKovaClassFactory* factory = nullptr;
    package->GetComponentCLSID(i, &clsid);
    package->GetClassFactory(clsid, &factory);
    counts.factories.push_back(factory ? factory->Release() : 0);
  }
  return counts;
}

std::string Describe(const PackageCounts& counts) {
  std::string text = "package " + std::to_string(counts.package) + ", factories";
  for (unsigned int count : counts.factories) text += " " + std::to_string(count);
  return text;
}

// A library's package and its factories are the process's, shared by every manager, and the live capture
// heads build theirs on threads of their own at the same moment: managers built and destroyed at once on
// several threads leave each count where the managers alone would.
TEST_F(PlugInHost, ManagersOnSeveralThreadsAtOnceKeepEveryCountExact) {
  HostTree tree({"groups", "sessions", "decoders"});
  // The first manager writes the registry, which the others then only read.
  { CXPlugInManager first(tree.config, -1); }
  std::vector<CKovaPtr<IVeltorComponentPackage>> packages;
  for (const char* name : {"groups", "sessions", "decoders"}) {
    // Loaded by the first manager and kept resident: the same copy the managers get.
    void* handle = dlopen((tree.libDir + "/libhostplugin_" + name + ".so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << name;
    auto getPackage = reinterpret_cast<PFN_VxPIGetPackage>(dlsym(handle, "VxPIGetPackage"));
    ASSERT_NE(getPackage, nullptr) << name;
    packages.emplace_back();
    ASSERT_EQ(getPackage(packages.back().Receive()), 0) << name;
    dlclose(handle);
  }
  // At rest: the library's reference and this test's on each package, the package's on each factory.
  std::vector<PackageCounts> atRest, alive;
  for (const auto& package : packages) {
    atRest.push_back(CountsOf(package.get()));
    ASSERT_EQ(atRest.back().package, 2u);
    ASSERT_FALSE(atRest.back().factories.empty());
    for (unsigned int count : atRest.back().factories) ASSERT_EQ(count, 1u);
  }
  constexpr int kThreads = 6, kRounds = 60;
  // While every manager lives, each holds one more reference on each factory, none on a package.
  for (PackageCounts counts : atRest) {
    for (unsigned int& count : counts.factories) count += kThreads;
    alive.push_back(counts);
  }

  std::vector<std::unique_ptr<CXPlugInManager>> managers(kThreads);
  std::barrier step(kThreads + 1);
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        step.arrive_and_wait();
        managers[t] = std::make_unique<CXPlugInManager>(tree.config, -1);
        step.arrive_and_wait();
        step.arrive_and_wait();  // counted
        managers[t].reset();
        step.arrive_and_wait();
        step.arrive_and_wait();  // counted
        if (failed) return;
      }
    });
  auto expect = [&](const std::vector<PackageCounts>& expected, int round, const char* when) {
    for (size_t i = 0; i < packages.size(); ++i) {
      const PackageCounts counts = CountsOf(packages[i].get());
      if (counts == expected[i]) continue;
      ADD_FAILURE() << "library " << i << " " << when << " round " << round << ": " << Describe(counts)
                    << ", expected " << Describe(expected[i]);
      failed = true;
    }
  };
  for (int round = 0; round < kRounds; ++round) {
    step.arrive_and_wait();
    step.arrive_and_wait();
    expect(alive, round, "with every manager built");
    step.arrive_and_wait();
    step.arrive_and_wait();
    expect(atRest, round, "with every manager destroyed");
    step.arrive_and_wait();
    if (failed) break;
  }
  for (std::thread& thread : threads) thread.join();
}

TEST_F(PlugInHost, ContextRegistersGroupsAndProtocolsOnceAndDropsARefusingPlugIn) {
  HostTree tree({"groups", "sessions", "refuse"});
  LogCapture log(tree.root + "/log");
  CXPlugInManager manager(tree.config, -1);
  std::string afterFirst;
  {
    CXPlugInContext context(&manager, 1000);
    EXPECT_EQ(context.m_plugins.size(), 5u);  // the refusing plug-in is gone
    EXPECT_TRUE(log.Has("Unable to AttachSite to plugin, disabling the plugin!"));
    unsigned long id = 0;
    context.Site()->GetContainerID(&id);
    EXPECT_EQ(id, 1000u);
  }
  // The counter group once (its twin declares the same GUID), with the constants and the two "uniqs" rows.
  EXPECT_EQ(tree.Sql("SELECT CounterGUID,Name,Description,TopNCommitIntervalSecs,BucketSizeMS,TrackHiWater,"
                     "TrackLoWater,TailPruneFactor,CardinalityEstimateBits,EnableSliceKeys,RowStatus,"
                     "CreateTimestamp=ModifyTimestamp,CreateTimestamp>1700000000,ResolverCounterGUID IS NULL FROM "
                     "VELTOR_COUNTER_GROUPS"),
            std::string(kCounterGroup) + "|Test traffic|Test counter group|300|60000|1000|100|11|8|1|Active|1|1|1\n");
  EXPECT_EQ(tree.Sql(std::string("SELECT SubItem,VarType,TopNCount,BottomNCount,Name,Description,Units FROM "
                                 "VELTOR_CTL_COUNTERVARS WHERE ItemGUID='") +
                     kCounterGroup + "' ORDER BY SubItem"),
            "0|2|10|0|bytes|Total bytes|Bytes\n1|2|10|0|packets||Packets\n2|4|5|5|bps|Bit rate|\n"
            "3|5|20|20|uniqs|Unused Cardinality counter|Uniques \n4|5|20|20|uniqs|Unused Cardinality counter|Uniques \n");
  // One session group; the one without a volume cut-off leaves no row.
  EXPECT_EQ(tree.Sql("SELECT SessionGUID,Name,TimeoutSecs,TrackHiWater,TrackLoWater,ActiveTrackingAgeLimit,"
                     "VolumeCutoffBytes,RowStatus,SKH,SKP,SKI,SKA0,SKA1,SKA2 FROM VELTOR_SESSION_GROUPS"),
            "{7E570002-0002-4000-8000-000000000011}|Test sessions|120|4000|300|300|65536|Active|12|8|8|6|2|8\n");
  EXPECT_EQ(tree.Sql("SELECT COUNT(*) FROM VELTOR_CTL_COUNTERVARS WHERE "
                     "ItemGUID='{7E570002-0002-4000-8000-000000000011}'"),
            "4\n");
  EXPECT_TRUE(log.Has("API Error : Required property VolumeCutoffBytes not provided by plugin "));
  EXPECT_TRUE(log.Has("Skipping session group due to error : {7E570002-0002-4000-8000-000000000012}"));
  EXPECT_EQ(tree.Sql("SELECT COUNT(*) FROM VELTOR_CTL_COUNTERVARS WHERE "
                     "ItemGUID='{7E570002-0002-4000-8000-000000000012}'"),
            "0\n");
  EXPECT_EQ(tree.Sql("SELECT GUID,Name FROM VELTOR_PROTOCOLS"), "{7E570001-0001-4000-8000-000000000010}|TESTPROTO\n");
  // The preset keys: the duplicate was refused with a warning, null texts stored empty.
  std::string keys = tree.runDir + "/persist/c-12345678-9ABC-DEF0-1122-334455667788.SQT";
  EXPECT_EQ(tree.SqlIn(keys, "SELECT Key,UserLabel,UserDescription FROM KEYS ORDER BY Key"),
            "100|Continue|\n200|OK|Success\n");
  EXPECT_TRUE(log.Has("Container CreateKey: Failed to save key in DB "));

  // A second start changes no row, and the key database is not loaded again.
  afterFirst = tree.Dump();
  tree.SqlIn(keys, "DELETE FROM KEYS WHERE Key='100'");
  { CXPlugInContext again(&manager, 1001); }
  EXPECT_EQ(tree.Dump(), afterFirst);
  EXPECT_EQ(tree.SqlIn(keys, "SELECT COUNT(*) FROM KEYS"), "1\n");
}

TEST_F(PlugInHost, NewVariablesReachTheGroupAndEveryDerivedGroup) {
  HostTree tree({"groups"});
  CXPlugInManager manager(tree.config, -1);
  { CXPlugInContext context(&manager, 1000); }
  // A derived group (a filter of the plug-in's group) and a derived group of that one, with copies of
  // the stored variables, and a group whose rows an operator deleted.
  const char* child = "{00000000-0000-0000-0000-0000000000C1}";
  const char* grandchild = "{00000000-0000-0000-0000-0000000000C2}";
  tree.Sql(std::string("INSERT INTO VELTOR_COUNTER_GROUPS (CounterGUID,Name) VALUES ('") + child + "','child'),('" +
           grandchild + "','grandchild'),('{00000000-0000-0000-0000-0000000000C3}','emptied');"
           "INSERT INTO VELTOR_COUNTER_GROUP_FILTERS (CounterGUID,ParentCounterGUID) VALUES ('" + child + "','" +
           kCounterGroup + "');INSERT INTO VELTOR_COUNTER_GROUP_CROSSKEYS (CounterGUID,ParentCounterGUID) VALUES ('" +
           grandchild + "','" + child + "'),('{00000000-0000-0000-0000-0000000000C3}','" + child + "');" +
           "INSERT INTO VELTOR_CTL_COUNTERVARS (ItemGUID,SubItem,VarType,TopNCount,BottomNCount,Name,Description,Units) "
           "SELECT '" + child + "',SubItem,VarType,TopNCount,BottomNCount,Name,Description,Units FROM "
           "VELTOR_CTL_COUNTERVARS WHERE ItemGUID='" + kCounterGroup + "';" +
           "INSERT INTO VELTOR_CTL_COUNTERVARS (ItemGUID,SubItem,VarType,TopNCount,BottomNCount,Name,Description,Units) "
           "SELECT '" + grandchild + "',SubItem,VarType,TopNCount,BottomNCount,Name,Description,Units FROM "
           "VELTOR_CTL_COUNTERVARS WHERE ItemGUID='" + kCounterGroup + "'");

  setenv("HOSTPLUGIN_COUNTER_VARS", "5", 1);
  LogCapture log(tree.root + "/log");
  { CXPlugInContext context(&manager, 1001); }
  EXPECT_TRUE(log.Has(std::string("Refreshing counter variables for ") + kCounterGroup + " existing_nvars: 5 nvars: 5"));
  EXPECT_TRUE(log.Has(std::string("Counter GUID derived grandchild guid=") + grandchild));
  for (const char* group : {kCounterGroup, child, grandchild}) {
    EXPECT_EQ(tree.Sql(std::string("SELECT group_concat(SubItem || ':' || Name, ',') FROM (SELECT * FROM "
                                   "VELTOR_CTL_COUNTERVARS WHERE ItemGUID='") +
                       group + "' ORDER BY SubItem)"),
              "0:bytes,1:packets,2:bps,3:flows,4:peak,5:uniqs,6:uniqs\n")
        << group;
  }
  EXPECT_EQ(tree.Sql("SELECT COUNT(*) FROM VELTOR_CTL_COUNTERVARS WHERE "
                     "ItemGUID='{00000000-0000-0000-0000-0000000000C3}'"),
            "0\n");
  // Up to date now: a third start changes nothing.
  std::string before = tree.Dump();
  { CXPlugInContext context(&manager, 1002); }
  EXPECT_EQ(tree.Dump(), before);
}

// A variable the database refuses: the group's row goes with its variables, and the error leaves the
// context's construction.
TEST_F(PlugInHost, AGroupIsWrittenWholeOrNotAtAll) {
  HostTree tree({"groups"});
  tree.Sql("CREATE TRIGGER refuse BEFORE INSERT ON VELTOR_CTL_COUNTERVARS WHEN NEW.Name='bps' "
           "BEGIN SELECT RAISE(ABORT,'refused'); END;");
  CXPlugInManager manager(tree.config, -1);
  EXPECT_THROW(CXPlugInContext(&manager, 1000), std::exception);
  EXPECT_EQ(tree.Sql("SELECT COUNT(*) FROM VELTOR_COUNTER_GROUPS"), "0\n");
  EXPECT_EQ(tree.Sql("SELECT COUNT(*) FROM VELTOR_CTL_COUNTERVARS"), "0\n");
}

// The listener plug-in registers itself with the container and never takes itself off; the context ends
// it before the container, which must then not release it (AddressSanitizer reports it otherwise).
TEST_F(PlugInHost, BroadcastReachesBothListenerListsAndTeardownCallsNothingFreed) {
  HostTree tree({"listener"});
  std::string heard = tree.root + "/heard";
  setenv("HOSTPLUGIN_LISTENER_LOG", heard.c_str(), 1);
  auto manager = std::make_unique<CXPlugInManager>(tree.config, -1);
  auto context = std::make_unique<CXPlugInContext>(manager.get(), 3);
  // The manager goes first, as the capture heads that drop theirs after set-up do: the libraries stay
  // mapped for the instances.
  manager.reset();
  ASSERT_EQ(context->m_channelListeners.size(), 1u);
  char payload[] = "hello";
  context->BroadcastToChannel(IID_NULL, UPID_IP, (uint64_t{1} << 32) | 5, payload);
  EXPECT_EQ(ReadFile(heard), "5 hello\n5 hello\n");
  context.reset();
  unsetenv("HOSTPLUGIN_LISTENER_LOG");
}

TEST_F(PlugInHost, BaseProtocolByDataLinkType) {
  HostTree tree({});
  CXPlugInManager manager(tree.config, -1);
  LogCapture log(tree.root + "/log");
  CXPlugInContext context(&manager, 1);
  EXPECT_TRUE(log.Has("Unable to retreive plugin master list from plugin manager, quitting!"));
  struct Case {
    int type;
    const IID* protocol;
  } cases[] = {{0, &UPID_IP}, {12, &UPID_IP}, {101, &UPID_IP}, {1, &UPID_ETHERNET2}, {113, &UPID_LINUX_SLL},
               {228, &GUID_NULL}};
  for (const Case& c : cases) EXPECT_TRUE(IsEqualIID(context.GetBaseProtocol(c.type), *c.protocol)) << c.type;
  EXPECT_TRUE(log.Has("Unsupported data link protocol 228"));
  context.SetDataLinkProtocol(113);
  context.SetDataLinkProtocol(228);
  EXPECT_TRUE(IsEqualIID(context.BaseProtocol(), UPID_LINUX_SLL));
}

}  // namespace
