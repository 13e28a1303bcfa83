// The engine program's command line, run as a child process on real context trees.
#include "engine/app/EngineMain.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "common/FileUtils.h"
#include "engine/EngineGlobals.h"
#include "engine/app/tests/support/ContextTree.h"
#include "lua/DispatchT.h"

namespace {

using veltor::test::ContextTree;
using veltor::test::RunVeltor;
using veltor::test::TempDir;
using veltor::test::WriteFile;

// The tests compare whole output with this text by equality, so every byte counts, down to the tab
// after "lua" and the spaces before line ends. The list is not the full set of modes: initdb and
// migratedb pass IsValidRunMode in the identity test without appearing here.
const char kUsage[] =
    "Usage: veltor [--version|--listdev] | [-demon|-nodemon]  /path/to/config/file -mode {runmode} -in ifile "
    "-out ofile -args extra_args \n"
    "{runmode} = select ONE  of the following \n"
    "         *  online_rxring       - Linux RX RING  [default]\n"
    "            online_pfring       - Use native PF_RING API (requires libs)\n"
    "            online_libpcap      - LIBPCAP \n"
    "            online_afpacket     - AF_PACKET with FANOUT flow based load balancing\n"
    "            offline             - read pcap files (also need -in option)\n"
    "            idsalert            - alerts only processing via unix socket \n"
    "            offlineoverlay      - read pcap files overlaying on existing DB\n"
    "            idsalertoverlay     - alerts only overlaying on stats db\n"
    "            crashpcap           - for debugging, gen a pcap file from prev run\n"
    "            instant             - for debugging, gen pkts from /dev/random like device\n"
    "            lua\t                - a lua input filter drives the pipeline\n"
    "            online_rxring_max   - NEW! high performance RX_RING\n"
    "            online_afpacket_max - NEW! high performance AF_PACKET\n";

// What a start that got as far as the engine factory prints: the stand-in agent reports no hub endpoints.
const char kStartFailed[] = "Error starting veltor : check log file below for exact cause\n";

// Plain substring search, for output that mixes fixed text with parts that vary per run. An empty
// `part` matches everything, so a check needs real text to mean anything.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A whole log message: it ends where the logger resets the colour.
std::string Whole(const std::string& message) { return message + "\x1b[m\n"; }

// Filler words that are no option and no path, so that a form built from them varies only in its
// length: Words(3) is "w w w". `n` must not be negative, as the cast would turn it into a huge
// size.
std::vector<std::string> Words(int n) { return std::vector<std::string>(static_cast<size_t>(n), "w"); }

// Every form must be turned down with the usage text alone and status 255. A parent sees only the
// low eight bits of an exit code, so -1 would also read as 255. The forms that name a
// configuration use a real one, which leaves the wording of the command as the reason for the
// refusal.
TEST(EngineCommandLine, WrongFormsPrintTheUsageText) {
  ContextTree tree;
  tree.ServeDomain();
  // Starts that are accepted in the other tests have four, six or eight words, because -in, -out
  // and -args each bring a value. The filler forms cover two words and odd lengths; the later ones
  // have a plausible length but one wrong word each: an unknown first option, a misspelt -mode, a
  // mode in the wrong case, or -input for -in.
  const std::vector<std::vector<std::string>> forms = {
      {},
      {"-nodemon"},
      {"-demon"},
      {"--demonize"},
      Words(2),
      Words(3),
      Words(5),
      Words(7),
      Words(9),
      Words(11),
      Words(13),
      {"-start", tree.config, "-mode", "offline"},
      {"-nodemon", tree.config, "-mod", "offline"},
      {"-nodemon", tree.config, "-mode", "LUA"},
      {"-nodemon", tree.config, "-mode", "online"},
      {"-nodemon", tree.config, "-mode", "offline", "-input", "/tmp"},
      {"-nodemon", tree.config, "-mode", "offline", "-in", "/tmp", "-o", "/tmp"},
      // -args counts only as the second-last word.
      {"-nodemon", tree.config, "-mode", "offline", "-args", "x", "-in", "/tmp"},
  };
  // EXPECT lets the loop go on after a mismatch, so each message prints its form; otherwise
  // nothing would tell which one failed.
  for (const auto& form : forms) {
    const auto run = RunVeltor(form);
    EXPECT_EQ(run.status, 255) << ::testing::PrintToString(form);
    EXPECT_EQ(run.output, kUsage) << ::testing::PrintToString(form);
  }
}

TEST(EngineCommandLine, VersionAndDeviceList) {
  // The first element spells out its type because a bare braced list gives the loop nothing to
  // deduce from; the second is then converted to the same type. Words after --version change
  // neither status nor output.
  for (const auto& form : {std::vector<std::string>{"--version"}, {"--version", "a", "b", "c"}}) {
    const auto run = RunVeltor(form);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "8.0.3434\n");
  }

  // The same devices, in libpcap's order, as libpcap gives this process.
  std::string expected;
  pcap_if_t* devices = nullptr;
  char error[PCAP_ERRBUF_SIZE];
  // Zero means the listing worked, even when it found nothing and left `devices` null. On an error
  // `expected` stays empty, and the test then demands an engine that prints nothing and still ends
  // with status 0.
  if (pcap_findalldevs(&devices, error) == 0) {
    const std::string rule(75, '-');
    expected = rule + "\nNum     Name            Description \n" + rule + "\n";
    int n = 0;
    for (pcap_if_t* d = devices; d != nullptr; d = d->next) {
      char line[512];
      // Numbers start at 1 and columns are padded on the right: a first device "lo" without
      // description gives "1", two spaces, a tab, "lo" filled to 15 characters, a tab and "not
      // available". The description may be null, which must not reach %s. snprintf cuts a line at
      // 511 characters.
      snprintf(line, sizeof line, "%-3d\t%-15s\t%s\n", ++n, d->name,
               d->description != nullptr ? d->description : "not available");
      expected += line;
    }
    if (n == 0) expected += "  no interfaces found on machine \n  perhaps you are not running as root ? \n";
    expected += rule + "\n";
    // The names and descriptions belong to the list, so it can be freed only after they have been
    // copied into `expected`.
    pcap_freealldevs(devices);
  }
  const auto run = RunVeltor({"--listdev", "x", "y", "z"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, expected);
}

TEST(EngineCommandLine, ConfigurationAndInputPathsAreChecked) {
  ContextTree tree;
  tree.ServeDomain();
  const std::string lonely = tree.Path("other.xml");
  // The file exists, so it gets past the existence check and is refused for not belonging to a
  // context.
  WriteFile(lonely, "<ZYDASurgeConfig/>");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nodemon", "/no/such/veltorProbeConfig.xml", "-mode", "offline"},
       "Config file /no/such/veltorProbeConfig.xml does not exist\n"},
      {{"-nodemon", tree.root, "-mode", "offline"}, "Config file " + tree.root + " does not exist\n"},
      {{"-nodemon", lonely, "-mode", "offline"}, "Config file " + lonely + " is not a context's file"},
      {{"-nodemon", tree.config, "-mode", "offline", "-in", tree.Path("none.pcap")},
       "Input file/directory " + tree.Path("none.pcap") + " does not exist\n"},
      {{"-nodemon", tree.config, "-mode", "offline", "-in", "/dev/null"},
       "Input file/directory /dev/null does not exist\n"},
      {{"-nodemon", tree.config, "-mode", "offline", "-in", tree.root, "-out", "/dev/null"},
       "Output file/directory /dev/null does not exist\n"},
      // A value is a path, never a command: it is only looked up.
      {{"-nodemon", tree.config, "-mode", "offline", "-in", "$(touch " + tree.Path("ran") + ")"},
       "Input file/directory $(touch " + tree.Path("ran") + ") does not exist\n"},
      {{"-nodemon", tree.config, "-mode", "lua", "-in", "/no/such/in.lua"},
       "Input lua script /no/such/in.lua does not exist. \n"
       "Do not use absolute paths to search in standard veltor LUA locations\n"},
      // A directory and a regular file are accepted; the start then fails at the engine factory.
      {{"-nodemon", tree.config, "-mode", "offline", "-in", tree.root}, kStartFailed},
      {{"-nodemon", tree.config, "-mode", "offline", "-in", tree.config, "-out", tree.root}, kStartFailed},
  };
  // The message is searched for, not compared, since more can follow it: a start that fails at the
  // factory also prints a "log:" line after kStartFailed.
  for (const auto& c : cases) {
    const auto run = RunVeltor(c.args);
    EXPECT_EQ(run.status, 255) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(Contains(run.output, c.message)) << run.output;
  }
  // This file is the witness for the "$(touch ...)" case: a shell expanding that value would have
  // created it.
  EXPECT_FALSE(MiscUtils::ValidFile(tree.Path("ran")));

  // The domain file must exist.
  unlink(tree.domainFile.c_str());
  // This comes last because the tree cannot serve another start once its domain file is gone. The
  // expected text stops at the colon, before the details of the failure.
  const auto run = RunVeltor({"-nodemon", tree.config, "-mode", "offline"});
  EXPECT_EQ(run.status, 255);
  EXPECT_TRUE(Contains(run.output, "Unable to start veltor : realpath() cannot convert to canonical: ")) << run.output;
}

TEST(EngineCommandLine, DemonNeedsAnAbsolutePathAndDetaches) {
  ContextTree tree;
  tree.ServeDomain();
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The working directory belongs to the whole process and children inherit it, so the relative
  // path resolves in both runs. It is put back before the checks, so that a failing check cannot
  // leave later tests in the wrong directory.
  ASSERT_EQ(chdir(tree.root.c_str()), 0);
  const std::string relative = "veltor-probe/dom1/probe7/context0/veltorProbeConfig.xml";
  const auto refused = RunVeltor({"-demon", relative, "-mode", "offline"});
  const auto attached = RunVeltor({"-nodemon", relative, "-mode", "online_rxring"});
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(refused.status, 255);
  EXPECT_EQ(refused.output, "Specify full pathnames with -demon : " + relative + " \n");
  EXPECT_EQ(attached.status, 255);
  // Whole ties the match to the end of the message: after the mode come one space and the colour
  // reset, nothing else.
  EXPECT_TRUE(Contains(tree.Log(), Whole("Cmdline  : " + veltor::test::VeltorPath() + " -nodemon " + relative +
                                         " -mode online_rxring ")))
      << "the recorded command line holds the words as typed";

  // crashpcap and migratedb never detach: the caller sees the outcome.
  unlink((tree.logDir + "/ns-001.log").c_str());
  const auto crash = RunVeltor({"-demon", tree.config, "-mode", "crashpcap"});
  EXPECT_EQ(crash.status, 255);
  // The std::string around "log: " is needed because two character arrays cannot be added.
  EXPECT_EQ(crash.output, kStartFailed + std::string("log: ") + tree.logDir + "/ns-001.log\n");

  // Any other mode detaches, and the starter waits until the engine runs or fails: a start that fails in the
  // background still reaches the terminal, with its status.
  unlink((tree.logDir + "/ns-001.log").c_str());
  const auto detached = RunVeltor({"-demon", tree.config, "-mode", "offline", "-in", tree.root});
  EXPECT_EQ(detached.status, 255);
  EXPECT_EQ(detached.output, kStartFailed + std::string("log: ") + tree.logDir + "/ns-001.log\n");
  // The log file was removed before this run because a restarted engine goes on with the file it
  // wrote last, and an earlier failed start could have left the same ALERT line there.
  const std::string log = tree.Log();
  EXPECT_TRUE(Contains(log, Whole(" -demon " + tree.config + " -mode offline -in " + tree.root + " "))) << log;
  EXPECT_TRUE(Contains(log, "ALERT Error : Surge Server Failed to initialize, Quitting!")) << log;
}

TEST(EngineCommandLine, ExtraArgumentsStayOutOfTheRecordedCommandLine) {
  ContextTree tree;
  tree.ServeDomain();
  const auto run = RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", tree.root, "-args",
                              "--speed 2 ; touch " + tree.Path("ran")});
  EXPECT_EQ(run.status, 255);
  const std::string log = tree.Log();
  // The recorded line must end right after the -in value, so the word -args is left out along with
  // its value.
  EXPECT_TRUE(Contains(log, Whole("INFO  Cmdline  : " + veltor::test::VeltorPath() + " -nodemon " + tree.config +
                                  " -mode offline -in " + tree.root + " ")))
      << log;
  EXPECT_FALSE(Contains(log, "--speed"));
  EXPECT_FALSE(MiscUtils::ValidFile(tree.Path("ran")));
}

TEST(EngineCommandLine, LuaScriptNamesAreSearchedInTheContextsLuaDirectories) {
  ContextTree tree;
  tree.ServeDomain();
  for (const char* dir : {"/config/local-lua/sub", "/config/lua"})
    ASSERT_TRUE(MiscUtils::EnsureDirExists_P(tree.dbRoot + dir));
  WriteFile(tree.dbRoot + "/config/local-lua/sub/oldmyscript.lua", "VeltorPlugin = {}\n");
  WriteFile(tree.dbRoot + "/config/lua/myscript.lua", "VeltorPlugin = {}\n");

  auto run = RunVeltor({"-nodemon", tree.config, "-mode", "lua", "-in", "myscript.lua"});
  EXPECT_EQ(run.status, 255);
  // Only the search report is compared, cut off where the start failure begins. If that text is
  // absent, find returns npos and the whole output is compared. The expected hit shows two rules:
  // local-lua, subdirectories included, goes before config/lua, and a file name that merely ends
  // in the wanted one counts, so oldmyscript.lua wins over the exact myscript.lua.
  EXPECT_EQ(run.output.substr(0, run.output.find(kStartFailed)),
            "Searching lua paths for file  myscript.lua\nFound file " + tree.dbRoot +
                "/config/local-lua//sub/oldmyscript.lua\n");

  run = RunVeltor({"-nodemon", tree.config, "-mode", "lua", "-in", "nowhere.lua"});
  EXPECT_EQ(run.status, 255);
  // Without kStartFailed in the output, the run ended at the search and never tried to start the
  // engine.
  EXPECT_EQ(run.output,
            "Searching lua paths for file  nowhere.lua\nUnable to find in any of the lua search paths : nowhere.lua\n");
}

TEST(EngineCommandLine, StartReachesTheEngineFactoryAndLogsWhereItStopped) {
  ContextTree tree;
  tree.ServeDomain();
  const auto run = RunVeltor({"-nodemon", tree.config, "-mode", "online_libpcap"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.output, kStartFailed + std::string("log: ") + tree.logDir + "/ns-001.log\n");
  const std::string log = tree.Log();
  // Each line is looked for on its own, so their order is not checked. The "due to previous
  // errors" text is the one SetupEngine logs when the factory returns null; an exception would be
  // logged with other words.
  for (const std::string& line : std::vector<std::string>{
           "INFO  Version  : 8.0.3434",
           Whole("INFO  Cmdline  : " + veltor::test::VeltorPath() + " -nodemon " + tree.config +
                 " -mode online_libpcap "),
           " written to file " + tree.pidFile,
           "FATAL [TPEFACTORY]Unable to determine number of backend engines  0",
           "FATAL Unable to create processing engine due to previous errors",
           "ALERT Error : Surge Server Failed to initialize, Quitting!",
       }) {
    EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
  }
}

TEST(EngineCommandLine, RootRefusesAnUnknownRunAsUserBeforeDetaching) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the run-as user is checked only when started as root";
  ContextTree tree;
  tree.ServeDomain();
  tree.Set("App/User", "no-such-veltor-user.nogroup");
  const auto run = RunVeltor({"-demon", tree.config, "-mode", "offline", "-in", tree.root});
  EXPECT_EQ(run.status, 255);
  // A start that fails in the background also reaches the terminal, but with kStartFailed. This
  // different text is what shows that the refusal came before detaching.
  EXPECT_TRUE(Contains(run.output, "Unable to start veltor : Resource Perms: User does not exist [")) << run.output;

  tree.Set("App/User", "");
  const auto missing = RunVeltor({"-demon", tree.config, "-mode", "offline", "-in", tree.root});
  EXPECT_EQ(missing.status, 255);
  EXPECT_TRUE(Contains(missing.output, "Unable to start veltor : Node not found: //App/User")) << missing.output;
}

// In process: the identity taken from the configuration path.
TEST(EngineIdentity, ProbeContextDomainAndProfileComeFromThePath) {
  // A context name is what follows "context_", so context_lab2 gives lab2, while context0 keeps
  // its full name. The profile is the file's content without surrounding blanks and line ends: "
  // \tp3 \r\n" gives p3. A file with only a newline counts like no file and gives profile0.
  const struct {
    const char* contextDir;
    const char* profile;  // content of the profile file; null: none
    const char* context;
    const char* profileName;
  } cases[] = {
      {"context_lab2", nullptr, "lab2", "profile0"}, {"context0", nullptr, "context0", "profile0"},
      {"context1", nullptr, "", "profile0"},         {"context0", "p2\n", "context0", "p2"},
      {"context0", "  \tp3 \r\n", "context0", "p3"}, {"context0", "\n", "context0", "profile0"},
  };
  // The globals outlive each round, so the order of cases matters: the last one follows p3 and
  // passes only if SetEngineIdentity puts profile0 back.
  for (const auto& c : cases) {
    ContextTree tree(c.contextDir);
    tree.ServeDomain();
    // The profile file lies beside the configuration file and must be there before
    // SetEngineIdentity reads it.
    if (c.profile != nullptr) WriteFile(tree.Path("veltor-probe/dom1/probe7/") + c.contextDir + "/profile", c.profile);
    ASSERT_TRUE(SetEngineIdentity(tree.config));
    EXPECT_EQ(g_strConfigFile, tree.config);
    EXPECT_EQ(g_strProbeID, "probe7");
    EXPECT_EQ(g_strContextName, c.context) << c.contextDir;
    EXPECT_EQ(g_strDomainFile, tree.domainFile);
    // PrintToString copes with the null profile and shows control characters as escapes.
    EXPECT_EQ(g_strProfile, c.profileName) << ::testing::PrintToString(c.profile);
  }
  EXPECT_FALSE(SetEngineIdentity("/opt/veltor/etc/veltorProbeConfig.xml"));

  for (const char* mode : {"offlineoverlay", "idsalertoverlay"}) {
    // Set anew in each round, since SetRunMode replaces it; otherwise the second mode would pass
    // on the "overlay" left by the first.
    g_strProbeID = "probe7";
    SetRunMode(mode);
    EXPECT_EQ(g_strRunMode, mode);
    EXPECT_EQ(g_strProbeID, "overlay");
    EXPECT_EQ(DispatchT::ProcessTexts().probeId, "overlay");  // what scripts' T.probeid shows
  }
  g_strProbeID = "probe7";
  SetRunMode("offline");
  EXPECT_EQ(g_strProbeID, "probe7");
  // The scripts' text has to follow the id back from "overlay", so it cannot be fixed at its first
  // use.
  EXPECT_EQ(DispatchT::ProcessTexts().probeId, "probe7");
  EXPECT_EQ(DispatchT::ProcessTexts().configFile, g_strConfigFile);
  EXPECT_EQ(DispatchT::ProcessTexts().version, "8.0.3434");
  EXPECT_TRUE(IsValidRunMode("initdb"));
  EXPECT_TRUE(IsValidRunMode("migratedb"));
  // Mode names are case-sensitive, as the refused "LUA" form shows on the command line.
  EXPECT_FALSE(IsValidRunMode("Offline"));
}

}  // namespace
