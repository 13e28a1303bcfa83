// The configuration exchange with a stand-in node agent that answers for the configuration node, with
// archives made by the tar program, and the presets on a real configuration database.

#include "engine/engines/PrimedDBFactory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/sqlite3x.h"
#include "common/tests/support/TestSupport.h"
#include "engine/EngineGlobals.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "engine/metering/tests/support/ConfigDb.h"
#include "engine/pluginhost/tests/support/HostTree.h"

using veltor::test::CStandInAgent;
using veltor::test::LogCapture;
using veltor::test::ReadFile;
using veltor::test::TempDir;
using veltor::test::WriteFile;

namespace {

// A gzip tar archive of `dir`'s entries, made by tar.
std::string Archive(const std::string& dir, const std::vector<std::string>& members) {
  std::vector<std::string> args = {"tar", "-c", "-z", "-f", dir + ".tgz", "-C", dir};
  args.insert(args.end(), members.begin(), members.end());
  std::string out;
  EXPECT_EQ(veltor::utils::proc::RunPopen2(args, out), 0) << out;
  return ReadFile(dir + ".tgz");
}

// A gzip tar archive with one member of that name holding "evil", written by Python's tarfile, which keeps
// names tar itself would clean.
std::string CraftedArchive(const std::string& path, const std::string& member) {
  const std::string script = "import io,sys,tarfile\n"
                             "t=tarfile.open(sys.argv[1],'w:gz')\n"
                             "i=tarfile.TarInfo(sys.argv[2]); i.size=4\n"
                             "t.addfile(i, io.BytesIO(b'evil')); t.close()\n";
  std::string out;
  EXPECT_EQ(veltor::utils::proc::RunPopen2(std::vector<std::string>{"/usr/bin/python3", "-c", script, path, member}, out), 0)
      << out;
  return ReadFile(path);
}

// The domain: nodes that answer hellos, and the configuration node's replies.
struct Domain {
  std::set<std::string> down;
  std::string archive;
  bool silent = false;
  bool refuseUpload = false;

  std::optional<VRP::Message> operator()(const VRP::Message& request) const {
    VRP::Message reply;
    if (down.count(request.destination_node())) return std::nullopt;
    if (request.command() == VRP::Message::HELLO_REQUEST) {
      reply.set_command(VRP::Message::HELLO_RESPONSE);
      reply.mutable_hello_response()->set_node_id(request.destination_node());
      return reply;
    }
    if (silent) return std::nullopt;
    const bool upload = request.context_config_request().has_config_payload();
    if (upload && refuseUpload) {
      reply.set_command(VRP::Message::ERROR_RESPONSE);
      reply.mutable_error_response()->set_original_command(request.command());
      reply.mutable_error_response()->set_error_code(-1);
      reply.mutable_error_response()->set_error_message("database refused");
      return reply;
    }
    reply.set_command(VRP::Message::CONTEXT_CONFIG_RESPONSE);
    reply.mutable_context_config_response()->set_context_name(request.context_config_request().context_name());
    if (!upload) reply.mutable_context_config_response()->set_config_archive(archive);
    return reply;
  }
};

class PrimedDBFactory : public ::testing::Test {
 protected:
  void SetUp() override {
    g_strProbeID = "probe7";
    g_strContextName = "context0";
    g_strProfile = "profile0";
    m_root = m_dir / "db";
    MiscUtils::EnsureDirExists(m_root);
  }
  void Start(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> probe = {{"App/DBRoot", m_root},
                                                {"App/ConfigDB", m_root + "/config/VELTORCONFIG.SQDB"},
                                                {"App/User", "root.root"}};
    probe.insert(extra.begin(), extra.end());
    const std::string agent = "ipc://" + m_dir.path() + "/agent";
    m_config = veltor::test::WriteContextFiles(m_dir.path(), "", probe, {{"Domain/LocalReq", agent}}).config;
    m_agent.reset();
    m_agent = std::make_unique<CStandInAgent>(agent, m_domain);
  }

  TempDir m_dir;
  std::string m_root;
  std::string m_config;
  Domain m_domain;
  std::unique_ptr<CStandInAgent> m_agent;
};

TEST_F(PrimedDBFactory, PrivilegedPrimingUnpacksTheRunningConfiguration) {
  const std::string source = m_dir / "src";
  MiscUtils::EnsureDirExists_P(source + "/lua");
  WriteFile(source + "/VELTORCONFIG.SQDB", "primed?");
  WriteFile(source + "/lua/new.lua", "-- current");
  m_domain.archive = Archive(source, {"VELTORCONFIG.SQDB", "lua"});
  MiscUtils::EnsureDirExists_P(m_root + "/config/lua");
  MiscUtils::EnsureDirExists_P(m_root + "/run");
  WriteFile(m_root + "/config/lua/old.lua", "-- stale");
  for (const char* name : {"hosts.SQT", "xSQTx", "keep.db"}) WriteFile(m_root + "/run/" + name, "");
  Start();

  CPrimedDBFactory factory(m_config);
  EXPECT_EQ(factory.Hub(), "hub0");
  EXPECT_EQ(factory.ConfigNode(), "config0");
  ASSERT_TRUE(factory.PrimePrivileged());
  EXPECT_EQ(ReadFile(m_root + "/config/VELTORCONFIG.SQDB"), "primed?");
  EXPECT_TRUE(MiscUtils::ValidFile(m_root + "/config/lua/new.lua"));
  EXPECT_FALSE(MiscUtils::ValidFile(m_root + "/config/lua/old.lua"));
  EXPECT_TRUE(MiscUtils::ValidDir(m_root + "/caps"));
  EXPECT_FALSE(MiscUtils::ValidFile(m_root + "/run/hosts.SQT"));
  EXPECT_FALSE(MiscUtils::ValidFile(m_root + "/run/xSQTx"));
  EXPECT_TRUE(MiscUtils::ValidFile(m_root + "/run/keep.db"));

  const auto requests = m_agent->Requests();
  std::vector<std::string> pinged;
  for (const auto& r : requests)
    if (r.command() == VRP::Message::HELLO_REQUEST) pinged.push_back(r.destination_node());
  EXPECT_EQ(pinged, (std::vector<std::string>{"hub0", "config0", "probe7"}));
  const VRP::Message& download = requests.back();
  EXPECT_EQ(download.command(), VRP::Message::CONTEXT_CONFIG_REQUEST);
  EXPECT_EQ(download.destination_node(), "config0");
  EXPECT_EQ(download.source_node(), "probe7");
  EXPECT_EQ(download.context_config_request().context_name(), "context0");
  EXPECT_EQ(download.context_config_request().profile(), "profile0");
}

TEST_F(PrimedDBFactory, AFailedDownloadLeavesTheConfigurationAndSaysSo) {
  MiscUtils::EnsureDirExists_P(m_root + "/config");
  WriteFile(m_root + "/config/VELTORCONFIG.SQDB", "previous");

  struct Case {
    const char* what;
    std::function<void(Domain&)> arrange;
  };
  const std::vector<Case> cases = {
      {"member with ..", [&](Domain& d) { d.archive = CraftedArchive(m_dir / "a.tgz", "../../escape"); }},
      {"absolute member", [&](Domain& d) { d.archive = CraftedArchive(m_dir / "b.tgz", m_dir / "escape"); }},
      {"not an archive", [](Domain& d) { d.archive = "no tar here"; }},
      {"no reply", [](Domain& d) { d.silent = true; }},
  };
  for (const Case& c : cases) {
    m_domain = Domain{};
    c.arrange(m_domain);
    WriteFile(m_dir / "escape", "outside");
    Start();
    LogCapture log(m_dir / "log");
    CPrimedDBFactory factory(m_config, 1);
    EXPECT_FALSE(factory.DownloadConfig("context0", m_root + "/config")) << c.what;
    EXPECT_EQ(ReadFile(m_root + "/config/VELTORCONFIG.SQDB"), "previous") << c.what;
    EXPECT_EQ(ReadFile(m_dir / "escape"), "outside") << c.what;
    EXPECT_TRUE(log.Has("The running configuration was not downloaded: the engine runs on the configuration already in "))
        << c.what;
  }
}

TEST_F(PrimedDBFactory, UnreachableDomainAndTheUploadsAnswer) {
  m_domain.down = {"hub0"};
  Start();
  EXPECT_FALSE(CPrimedDBFactory(m_config).PrimePrivileged());

  Start({{"Domain/HAPair/Hub", "hub1"}});
  LogCapture log(m_dir / "log");
  EXPECT_TRUE(CPrimedDBFactory(m_config).PrimePrivileged());
  EXPECT_TRUE(log.Has("HAPair present. Hub Master hub0 down. But Hub HA Slave hub1 is up"));

  WriteFile(m_root + "/config/VELTORCONFIG.SQDB", "the primed bytes");
  CPrimedDBFactory factory(m_config);
  EXPECT_TRUE(factory.UploadPrimedDB("context0", m_root + "/config/VELTORCONFIG.SQDB"));
  const VRP::Message upload = m_agent->Requests().back();
  EXPECT_EQ(upload.context_config_request().config_payload(), "the primed bytes");
  EXPECT_FALSE(upload.has_source_node());

  m_domain.refuseUpload = true;
  Start({{"Domain/HAPair/Hub", "hub1"}});
  EXPECT_FALSE(factory.UploadPrimedDB("context0", m_root + "/config/VELTORCONFIG.SQDB"));
  EXPECT_TRUE(log.Has("Primed config refused by config0 : cmd="));

  // Without the plug-in host's configuration the plug-in context cannot be made: the priming says so.
  EXPECT_FALSE(factory.PrimeUnprivileged());
  EXPECT_TRUE(log.Has("PI Context failed to initialize, Cannot continue ! "));
}

TEST_F(PrimedDBFactory, PrimingRegistersThePluginsGroupsAndSendsTheDatabaseBack) {
  veltor::test::HostTree host({"groups"});
  const std::string source = m_dir / "running";
  MiscUtils::EnsureDirExists(source);
  ASSERT_TRUE(MiscUtils::CopyFile(host.configDB, source + "/VELTORCONFIG.SQDB"));
  const std::string running = Archive(source, {"VELTORCONFIG.SQDB"});
  const std::map<std::string, std::string> settings = {{"App/PluginsLibDirectory", host.libDir},
                                                       {"App/PluginsConfDirectory", host.confDir},
                                                       {"App/PluginsDataDirectory", host.dataDir},
                                                       {"App/RunStateDirectory", host.runDir},
                                                       {"App/VeltorMode", "standard"},
                                                       {"Probe/Name", "test probe"}};
  const auto downloads = [&] {
    int n = 0;
    for (const VRP::Message& r : m_agent->Requests())
      n += r.command() == VRP::Message::CONTEXT_CONFIG_REQUEST && !r.context_config_request().has_config_payload();
    return n;
  };
  EXPECT_EQ(host.SqlIn(m_dir / "running/VELTORCONFIG.SQDB", "SELECT COUNT(*) FROM VELTOR_COUNTER_GROUPS"), "0\n");

  // A start whose privileged half did not get the configuration downloads it again in the other half.
  m_domain.archive = "no tar here";
  Start(settings);
  CPrimedDBFactory retrying(m_config);
  ASSERT_TRUE(retrying.PrimePrivileged());
  m_domain.archive = running;
  Start(settings);
  ASSERT_TRUE(retrying.PrimeUnprivileged());
  EXPECT_EQ(downloads(), 1);

  // Both halves of one start on one factory: the configuration is fetched once.
  Start(settings);
  CPrimedDBFactory factory(m_config);
  ASSERT_TRUE(factory.PrimePrivileged());
  ASSERT_TRUE(factory.PrimeUnprivileged());
  EXPECT_EQ(downloads(), 1);
  const VRP::Message upload = m_agent->Requests().back();
  ASSERT_TRUE(upload.context_config_request().has_config_payload());
  WriteFile(m_dir / "uploaded.sqdb", upload.context_config_request().config_payload());
  EXPECT_EQ(ReadFile(m_root + "/config/VELTORCONFIG.SQDB"), upload.context_config_request().config_payload());
  EXPECT_EQ(host.SqlIn(m_dir / "uploaded.sqdb", "SELECT COUNT(*) > 0 FROM VELTOR_COUNTER_GROUPS"), "1\n");
  EXPECT_EQ(host.SqlIn(m_dir / "uploaded.sqdb", "SELECT COUNT(*) > 0 FROM VELTOR_PLUGINS"), "1\n");
}

TEST_F(PrimedDBFactory, PresetsChooseTheActiveGroups) {
  Start();
  const std::string db = m_root + "/config/VELTORCONFIG.SQDB";
  MiscUtils::EnsureDirExists_P(m_root + "/config");
  std::string rows;
  int n = 0;
  for (const char* name : {"Hosts", "Internal Hosts", "Country", "Web.l", "Other"})
    rows += veltor::test::CounterGroupRow("{00000000-0000-0000-0000-00000000000" + std::to_string(++n) + "}", name,
                                          200, 100, "Inactive");
  rows += veltor::test::CounterGroupRow("{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}", "Apps", 10, 5, "Inactive");
  const auto active = [&] {
    sqlite3x::sqlite3_connection c(db);
    sqlite3x::sqlite3_command q(c, "SELECT Name FROM VELTOR_COUNTER_GROUPS WHERE ROWSTATUS = 'Active' ORDER BY Name;");
    std::vector<std::string> out;
    auto cur = q.executecursor();
    while (cur.step()) out.push_back(cur.getstring(0));
    return out;
  };
  struct Case {
    std::string preset;
    std::vector<std::string> active;
  };
  const std::vector<Case> cases = {
      {"enterprise_netflow", {"Apps", "Hosts", "Internal Hosts", "Web.l"}},
      {"service_provider", {"Apps", "Country", "Hosts", "Web.l"}},
      {"service_provider\n", {}},
      {"anything", {}},
  };
  for (const Case& c : cases) {
    unlink(db.c_str());
    veltor::test::MakeConfigDb(db, rows);
    LogCapture log(m_dir / "log");
    CPrimedDBFactory(m_config).ApplyPreset(c.preset);
    EXPECT_EQ(active(), c.active) << c.preset;
    EXPECT_TRUE(log.Has("[PrimedDBFactory]Applying Preset Config " + c.preset)) << c.preset;
  }
  sqlite3x::sqlite3_connection c(db);
  EXPECT_EQ(c.executeint("SELECT TrackHiWater FROM VELTOR_COUNTER_GROUPS WHERE Name = 'Apps';"), 10);
  CPrimedDBFactory(m_config).ApplyPreset("enterprise_netflow");
  EXPECT_EQ(c.executeint("SELECT TrackHiWater FROM VELTOR_COUNTER_GROUPS WHERE Name = 'Apps';"), 100000);
}

}  // namespace
