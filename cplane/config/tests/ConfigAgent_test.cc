// The built veltor_cp_config registered with the built router: the store tree, context lifecycle, bulk
// transfer, the capture-profile parameter, the small handlers, start-up migrations and the change watcher
// pushing to a stand-in hub (cp_test_agent as hub0).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <set>

#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/tests/support/TestSupport.h"
#include "cplane/config/ConfigDatabase.h"
#include "cplane/tests/support/CplaneDomain.h"

namespace veltor::test {
namespace {

namespace fs = std::filesystem;

// A non-zero exit is recorded as a failure with the first and last argument and the output, but
// the test goes on and still gets the output.
std::string RunTool(const std::vector<std::string>& args) {
  std::string out;
  EXPECT_EQ(veltor::utils::proc::RunPopen2(args, out), 0) << args[0] << " " << args.back() << ": " << out;
  return out;
}

// The agent may hold a database for a moment (its start-up, a push): wait for it as any client would.
std::string Sql(const std::string& db, const std::string& sql) {
  // The timeout is set before the statement runs, so a locked database is waited for up to 5000
  // ms.
  return RunTool({"sqlite3", "-cmd", ".timeout 5000", db, sql});
}

// Base of the tests here. SetUp just writes the configuration and names the paths; Start launches
// router and agent. In between a test can prepare the store or change the configuration the agent
// will find.
class ConfigAgentTest : public ::testing::Test {
 protected:
  // Takes the options so that a derived fixture can ask for another kind of domain before anything
  // is started.
  explicit ConfigAgentTest(DomainOptions options = {}) : domain(std::move(options)) {}

  void SetUp() override {
    domain.AddNode("config0");
    domain.AddNode("hub0");
    store = domain.Dir() + "/store";
    config = domain.Dir() + "/config.xml";
    std::string text = MiscUtils::File2String(domain.AgentConfig().c_str());
    // The configuration names the user and group the tests run under, with "root" where the lookup
    // finds no entry.
    const passwd* pw = getpwuid(geteuid());
    const group* gr = getgrgid(getegid());
    // 6 is the length of "<Node>": the tag is replaced by itself followed by the User element,
    // which so becomes the first child.
    text.replace(text.find("<Node>"), 6,
                 "<Node><User>" + std::string(pw ? pw->pw_name : "root") + "." + (gr ? gr->gr_name : "root") + "</User>");
    // 18 is the length of the closing tag. The last one is taken and put back after the ConfigDB
    // element, whose RootDir and DataDir are the keys the store handlers read. The store is named
    // here but not created.
    text.replace(text.rfind("</ZYDASurgeConfig>"), 18,
                 "  <ConfigDB><RootDir>" + store + "</RootDir><DataDir>" +
                     veltor::domain::config::CreationScriptDir() + "</DataDir></ConfigDB>\n</ZYDASurgeConfig>\n");
    WriteFile(config, text);
    // Takes the endpoint made for the one-letter name "x", cuts its last two characters and
    // appends ".config0". Ask sends its requests there.
    local = domain.RequestEndpoint("x").substr(0, domain.RequestEndpoint("x").size() - 2) + ".config0";
  }

  // The router has to be registered before the agent connects to it. When this has run through,
  // `log` names the agent's log and the agent is registered, so requests can be sent.
  void Start(bool backup = false) {
    router = domain.StartRouter(backup);
    ASSERT_TRUE(WaitForText(domain.RouterLog("router0", backup), "Successfully registered this command responder"));
    std::vector<std::string> argv = {BuiltProgram("veltor_cp_config"), "-nodemon", config, "config0"};
    if (backup) argv.push_back("backup-ha");
    agent = std::make_unique<CPeerProcess>(argv);
    const std::string logDir = domain.Dir() + "/log/config0";
    // Looks up to 200 times with 50 ms between, about 10 seconds. The name after "cf-" is not
    // known beforehand, so the directory is searched; a found file ends the loop through `log`.
    for (int i = 0; i < 200 && log.empty(); ++i) {
      // The agent makes this directory itself, so it may not be there in the first rounds.
      if (fs::exists(logDir))
        for (const auto& e : fs::directory_iterator(logDir))
          if (e.path().filename().string().rfind("cf-", 0) == 0) log = e.path();
      if (log.empty()) usleep(50000);
    }
    ASSERT_FALSE(log.empty()) << "no agent log";
    ASSERT_TRUE(WaitForText(log, "REGISTRATION SUCCESS")) << MiscUtils::File2String(log.c_str());
  }

  // Takes the message by value, so setting the destination does not change the caller's copy and
  // one request can be sent several times.
  VRP::Message Ask(VRP::Message request) {
    request.set_destination_node("config0");
    return Exchange(local, request);
  }

  // This and the two builders below leave the destination empty; Ask fills it in.
  static VRP::Message Create(const std::string& name) {
    VRP::Message m;
    m.set_command(VRP::Message_Command_CONTEXT_CREATE_REQUEST);
    m.mutable_context_create_request()->set_context_name(name);
    return m;
  }
  static VRP::Message Delete(const std::string& name, bool reset = false) {
    VRP::Message m;
    m.set_command(VRP::Message_Command_CONTEXT_DELETE_REQUEST);
    m.mutable_context_delete_request()->set_context_name(name);
    if (reset) m.mutable_context_delete_request()->set_reset_only(true);
    return m;
  }
  // An empty name leaves the field unset, which the agent takes as the default context.
  static VRP::Message Config(const std::string& name) {
    VRP::Message m;
    m.set_command(VRP::Message_Command_CONTEXT_CONFIG_REQUEST);
    if (!name.empty()) m.mutable_context_config_request()->set_context_name(name);
    return m;
  }

  // "OK <code> <text>" or "ERROR <text>", so a table of cases can name what it expects.
  static std::string Outcome(const VRP::Message& reply) {
    // The code is the number of the command being answered: a creation gives "OK 108 ...", a
    // deletion "OK 109 ...".
    if (reply.command() == VRP::Message_Command_OK_RESPONSE)
      return "OK " + std::to_string(reply.ok_response().original_command()) + " " + reply.ok_response().message();
    if (reply.command() == VRP::Message_Command_ERROR_RESPONSE) return "ERROR " + reply.error_response().error_message();
    // Another kind of reply is printed in full, so a failed comparison shows what came instead.
    return reply.DebugString();
  }

  std::string Profile(const std::string& contextDir) const { return store + "/domain0/" + contextDir + "/profile0"; }

  // Whether one of the stand-in hub's first `upTo` pushes is of `context` and holds the home network
  // `prefix`; waits for each push in turn.
  bool PushedWithHomeNetwork(const std::string& context, const std::string& prefix, int upTo = 4) {
    // The hub's log tells the number and context of a push; the pushed database lies beside it
    // under the same number.
    const std::string hubLog = domain.AgentLog("hub0");
    for (int n = 1; n <= upTo; ++n) {
      // Ends at "context=", so the wait is for push n of whichever context. Other contexts may be
      // pushed first, which is why several are looked through.
      const std::string line = "config push " + std::to_string(n) + " context=";
      if (!WaitForText(hubLog, line)) return false;
      // The space after the name keeps "main" from matching a longer name that starts with it.
      if (CountText(hubLog, line + context + " ") == 0) continue;
      const std::string file = domain.Dir() + "/log/hub0/push-" + std::to_string(n) + ".sqdb";
      // sqlite3 ends its output with a newline, so one matching row reads "1\n".
      if (Sql(file, "SELECT count(*) FROM VELTOR_HOME_NETWORKS WHERE Prefix = '" + prefix + "'") == "1\n") return true;
    }
    return false;
  }

  // Puts a copy of the context's database with one more home network, as an engine puts its primed one.
  void PutWithHomeNetwork(const std::string& context, const std::string& prefix) {
    // Made once per context and test: copy_file throws when the target exists.
    const std::string image = domain.Dir() + "/put-" + context + ".sqdb";
    fs::copy_file(Profile("context_" + context) + "/VELTORCONFIG.SQDB", image);
    // The row goes into the copy, so the stored database is changed by the put alone and not by a
    // write of the test.
    Sql(image, "INSERT INTO VELTOR_HOME_NETWORKS VALUES (NULL, 'v4', '" + prefix + "', '24')");
    VRP::Message put = Config(context);
    put.mutable_context_config_request()->set_config_payload(MiscUtils::File2String(image.c_str()));
    // A fatal assertion here leaves just this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(Ask(put).command(), VRP::Message_Command_CONTEXT_CONFIG_RESPONSE);
  }

  // The default context made before the start: the watcher has it at once, and the only writes it sees
  // are the test's.
  void MakeDefaultContext() {
    namespace cfgdb = veltor::domain::config;
    // Makes the store and its parents, as the agent has not run yet.
    fs::create_directories(Profile("context0"));
    // 1 means that the database was made. Both are needed for the agent to find the default
    // context complete.
    ASSERT_EQ(cfgdb::EnsureDatabase(cfgdb::CreationScriptDir() + "/crdb.sql3", Profile("context0") + "/VELTORCONFIG.SQDB"), 1);
    ASSERT_EQ(cfgdb::EnsureDatabase(cfgdb::CreationScriptDir() + "/cripdr.sql3", Profile("context0") + "/IPDRCONTROL.SQDB"), 1);
  }

  // Members are destroyed in reverse order, so the agent and the router go before the domain they
  // run in.
  CDomainFixture domain;
  std::string store, config, local, log;
  std::unique_ptr<CPeerProcess> router, agent;
};

// A domain with a backup router pair, the agent started against the backup one.
class ConfigAgentBackupTest : public ConfigAgentTest {
 protected:
  // Static, because it is called to build the argument of the base class before this object
  // exists.
  static DomainOptions BackupPair() {
    DomainOptions options;
    options.backupPair = true;
    return options;
  }
  ConfigAgentBackupTest() : ConfigAgentTest(BackupPair()) {}
};

// Checks what the agent prints and logs when started with "backup-ha": the endpoints of the backup
// router on its output, then the opening log lines.
TEST_F(ConfigAgentBackupTest, SaysItsModeAndLogsItsStartLikeEveryNode) {
  domain.AddNode("haconfig0", "config0");
  Start(true);
  // Stopped and waited for first, so the output is complete when it is read.
  ASSERT_TRUE(agent->Signal(SIGTERM));
  agent->Wait();
  EXPECT_NE(agent->output().find("Domain router [config0] running in HA mode \nFrontend HA endpoint :  " +
                                 domain.frontendBackup + "\nBackend  HA endpoint :  " + domain.backendBackup + "\n"),
            std::string::npos)
      << agent->output();
  // These three must be the first messages, in this order. The version is fixed text and has to
  // follow the program's.
  EXPECT_EQ(FirstLogMessages(log, 3), (std::vector<std::string>{
                                         "INFO veltor configuration node agent",
                                         "INFO Version  : 8.0.3434",
                                         "INFO Configuration server threads starting",
                                     }));
  // The PID file is filled once the agent serves.
  const std::vector<std::string> all = FirstLogMessages(log, 1000);
  // Where the line stands among the others is not checked, as it depends on when the agent begins
  // to serve.
  EXPECT_NE(std::find(all.begin(), all.end(),
                      "INFO PID " + std::to_string(agent->pid()) + " written to file " + domain.Dir() +
                          "/run/config0/run/veltor_cp_config.pid"),
            all.end());
}

// Runs the program without a router: each of these command lines has to end by itself with the
// given status.
TEST_F(ConfigAgentTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    // A process's exit status keeps 8 bits, so a return of -1 shows up as 255.
    int status;
  };
  // The refused ones are: no configuration file, no node, an unknown fourth word, one word too
  // many, a file that is not there, and a relative path with -demon.
  const std::vector<Case> cases = {
      {{"--version"}, 0},
      {{"--help"}, 0},
      {{"-nodemon"}, 255},
      {{"-nodemon", config}, 255},
      {{"-nodemon", config, "config0", "backup"}, 255},
      {{"-nodemon", config, "config0", "backup-ha", "more"}, 255},
      {{"-nodemon", domain.Dir() + "/missing.xml", "config0"}, 255},
      {{"-demon", "relative.xml", "config0"}, 255},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {BuiltProgram("veltor_cp_config")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The last argument names the case when a status differs.
    SCOPED_TRACE(argv.back());
    CPeerProcess p(argv);
    EXPECT_EQ(p.Wait(), c.status);
  }
  std::string out;
  // The loop looks at the status alone; this checks that the version and a newline are all that is
  // printed.
  ASSERT_EQ(veltor::utils::proc::RunPopen2(std::vector<std::string>{BuiltProgram("veltor_cp_config"), "--version"}, out), 0);
  EXPECT_EQ(out, "8.0.3434\n");
}

// Follows a store through its life in one run: migration of an old database, creation of the
// default tree, contexts made and deleted, names refused, and then the smaller requests. Later
// parts count on the contexts that earlier ones leave.
TEST_F(ConfigAgentTest, BuildsTheStoreAndManagesContexts) {
  // A database of an older release is brought forward before the agent serves.
  const std::string old = Profile("context_old") + "/VELTORCONFIG.SQDB";
  fs::create_directories(Profile("context_old"));
  // Tables with a few columns and no VELTOR_DB_VERSION, so the version read below can come from
  // the migration alone.
  Sql(old, "CREATE TABLE VELTOR_CAPTURE_PROFILES (ID INTEGER PRIMARY KEY, Adapter VARCHAR);"
           "CREATE TABLE VELTOR_ALERT_GROUPS (id INTEGER PRIMARY KEY);"
           "CREATE TABLE VELTOR_CTL_COUNTERVARS (id INTEGER PRIMARY KEY, ItemGUID VARCHAR, SubItem INTEGER,"
           " VarType INTEGER, TopNCount INTEGER, Name VARCHAR, Description VARCHAR, Units VARCHAR);"
           "CREATE TABLE VELTOR_COUNTER_GROUPS (id INTEGER PRIMARY KEY, CounterGUID VARCHAR);"
           "CREATE TABLE VELTOR_SESS_TAGGER_POLICIES (id INTEGER PRIMARY KEY);"
           "CREATE TABLE VELTOR_COUNTER_GROUP_KEYSETS (id INTEGER PRIMARY KEY);"
           "CREATE TABLE VELTOR_CI_TCAS (id INTEGER PRIMARY KEY); CREATE TABLE VELTOR_ST_TCAS (id INTEGER PRIMARY KEY);");
  Start();
  EXPECT_TRUE(WaitForText(log, "Checking config DB for migrations: " + old));
  EXPECT_EQ(Sql(old, "SELECT Version FROM VELTOR_DB_VERSION"), "8.0.3328\n");
  EXPECT_EQ(Sql(old, "PRAGMA integrity_check"), "ok\n");
  // InitTree makes this database last. Once it is logged, the directories and the other database
  // are there, and the checks below do not race with the start.
  ASSERT_TRUE(WaitForText(log, "Successfully created bootstrap IPDR DB " + Profile("context0")));

  for (const char* dir : {"allcontexts", "context0/profile0/lua", "context0/profile0/thresholds"})
    EXPECT_TRUE(fs::is_directory(store + "/domain0/" + dir)) << dir;
  // Both scripts bring the version with them, so a new database needs no migration.
  for (const char* db : {"VELTORCONFIG.SQDB", "IPDRCONTROL.SQDB"})
    EXPECT_EQ(Sql(Profile("context0") + "/" + db, "SELECT Version FROM VELTOR_DB_VERSION"), "8.0.3328\n") << db;

  struct Case {
    VRP::Message request;
    std::string outcome;
  };
  // The order matters, since each case acts on what the ones before it left: the second creation
  // of "default" fails because of the first, and the reset of "acme" must leave it for the checks
  // further down.
  const std::vector<Case> cases = {
      {Create("acme"), "OK 108 Successfully created new context acme"},
      {Create("default"), "OK 108 Successfully created new context default"},
      {Create("default"), "ERROR Context already exists [default]"},
      {Delete("acme", true), "OK 109 Reset context. Keeping configuration acme"},
      {Delete("nope", true), "ERROR Not found context [nope] "},
      {Delete("nope"), "ERROR Not found context [nope] "},
      {Delete("default"), "OK 109 Successfully deleted context default"},
      {Delete("old"), "OK 109 Successfully deleted context old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.ShortDebugString());
    EXPECT_EQ(Outcome(Ask(c.request)), c.outcome);
  }
  // Names outside letters, digits, "-" and "_" are refused by every request and leave nothing behind.
  std::set<std::string> entries;
  // Taken before the bad names are tried, to be compared with the directory afterwards.
  for (const auto& entry : fs::directory_iterator(store + "/domain0")) entries.insert(entry.path().filename());
  // The last name is given its length, 3. Without it the string would end at the NUL and be "a",
  // which is a valid name.
  for (const std::string& name : {std::string("../x"), std::string("a..b"), std::string("a.b"), std::string("a b"),
                                  std::string("x\ny"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    // Just the start of the answer is compared, because the refused name follows it. rfind with
    // position 0 gives 0 when the text begins with the pattern.
    for (const VRP::Message& request : {Create(name), Delete(name), Config(name)})
      EXPECT_EQ(Outcome(Ask(request)).rfind("ERROR Invalid context name [", 0), 0u);
  }
  std::set<std::string> after;
  for (const auto& entry : fs::directory_iterator(store + "/domain0")) after.insert(entry.path().filename());
  EXPECT_EQ(after, entries);
  EXPECT_FALSE(fs::exists(store + "/domain0/x"));
  EXPECT_FALSE(fs::exists(store + "/domain0/context_old"));
  // Every line of the store's handlers carries the executor's prefix.
  const std::string tag = "[CFGEXC][config0]";
  const std::vector<std::string> messages = LogMessages(MiscUtils::File2String(log.c_str()));
  // Each line must appear somewhere; the order is not checked. The texts are compared whole,
  // "validdity" included, so a change of wording in a handler has to be made here too.
  for (const std::string& line : {
           "INFO " + tag + "Creating init tree rooted at " + store,
           "INFO " + tag + "Successfully created bootstrap config DB " + Profile("context0") + "/VELTORCONFIG.SQDB",
           "INFO " + tag + "Successfully created bootstrap IPDR DB " + Profile("context0") + "/IPDRCONTROL.SQDB",
           "INFO " + tag + "Checking validdity of tree " + store,
           "INFO " + tag + "Basic checks passed for context creation. Creating db " + store + "/domain0/context_acme",
           "ERROR " + tag + "CONTEXT CREATE : already exists - file = " + store + "/domain0/context_default",
           "WARN " + tag + "Context config root directory not found at = " + store + "/domain0/context_nope",
           "INFO " + tag + "Deleting context at " + store + "/domain0/context_old",
           "INFO " + tag + "Context removed, directory cleaned up at " + store + "/domain0/context_old",
       })
    EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
  // Deleting the default context gives it back fresh.
  EXPECT_TRUE(fs::is_regular_file(Profile("context0") + "/VELTORCONFIG.SQDB"));
  // The empty part checks the profile directory itself. "acme" was reset before, and a reset keeps
  // all of these.
  for (const char* part : {"", "/lua", "/thresholds", "/VELTORCONFIG.SQDB", "/IPDRCONTROL.SQDB"})
    EXPECT_TRUE(fs::exists(Profile("context_acme") + part)) << part;
  // The default context's directory is made by the tree only: "default" was a named context.
  EXPECT_TRUE(fs::is_directory(store + "/domain0/context_default"));

  // Without a context name the request lists the contexts the store holds.
  VRP::Message info;
  info.set_command(VRP::Message_Command_CONTEXT_INFO_REQUEST);
  info.mutable_context_info_request();
  const VRP::Message all = Ask(info);
  ASSERT_EQ(all.command(), VRP::Message_Command_CONTEXT_INFO_RESPONSE) << all.DebugString();
  std::set<std::string> names;
  for (const auto& item : all.context_info_response().items()) {
    names.insert(item.context_name());
    EXPECT_EQ(item.profile(), "profile0");
    EXPECT_EQ(item.version(), "8.0.3434");
    EXPECT_FALSE(item.initialized());  // no plug-in rows
    // The size reported is that of the configuration database file, not of the whole context.
    EXPECT_EQ(item.disk_bytes(), static_cast<int64_t>(fs::file_size(item.config_file())));
  }
  // "old" was deleted above and is not listed. Being a set, this ignores the order and repeated
  // names.
  EXPECT_EQ(names, (std::set<std::string>{"default", "acme"}));
  // An unknown name gives an empty list and not an error, so a client can ask whether a context
  // exists.
  info.mutable_context_info_request()->set_context_name("nope");
  EXPECT_EQ(Ask(info).context_info_response().items_size(), 0);
  // A shell asks for a context before it creates it: a normal step, no error in the log.
  for (const std::string& line : LogMessages(MiscUtils::File2String(log.c_str())))
    EXPECT_EQ(line.find("Unable to open source dir"), std::string::npos) << line;

  VRP::Message hello;
  hello.set_command(VRP::Message_Command_HELLO_REQUEST);
  hello.mutable_hello_request();
  const VRP::Message greeting = Ask(hello);
  EXPECT_EQ(greeting.hello_response().greeting(), "hello from config0,ready to serve");
  EXPECT_TRUE(greeting.hello_response().is_primary());
  // Start and stop are acknowledged for a context the store holds, and answered as not found otherwise.
  for (const std::string name : {"acme", "default", "", "nope"}) {
    VRP::Message start, stop;
    start.set_command(VRP::Message_Command_CONTEXT_START_REQUEST);
    start.mutable_context_start_request()->set_context_name(name);
    stop.set_command(VRP::Message_Command_CONTEXT_STOP_REQUEST);
    stop.mutable_context_stop_request()->set_context_name(name);
    // 110 and 111 are the numbers of the start and stop commands in the acknowledgement.
    for (const auto& [request, code] : {std::pair{start, "110"}, std::pair{stop, "111"}}) {
      const std::string expected = name == "nope" ? "ERROR Not found context [nope] "
                                                  : std::string("OK ") + code + " success." + name;
      EXPECT_EQ(Outcome(Ask(request)), expected) << name;
    }
  }
  // A command this node does not serve is still answered, with an error, so the sender is not left
  // waiting.
  VRP::Message graph;
  graph.set_command(VRP::Message_Command_GRAPH_REQUEST);
  EXPECT_EQ(Ask(graph).command(), VRP::Message_Command_ERROR_RESPONSE);
}

// A context whose database SQLite refuses to make is refused with SQLite's reason, not only said to be
// without its databases.
TEST_F(ConfigAgentTest, ARefusedContextSaysWhySQLiteCouldNotMakeItsDatabase) {
  const std::string scripts = domain.Dir() + "/sql";
  fs::create_directories(scripts);
  // The good script stands beside the failing one, so the configuration database is made and just
  // the second one fails.
  fs::copy_file(veltor::domain::config::CreationScriptDir() + "/crdb.sql3", scripts + "/crdb.sql3");
  // The first statement succeeds and the second fails, which shows whether the table made before
  // the failure stays.
  WriteFile(scripts + "/cripdr.sql3", "CREATE TABLE IPDR_CONTROL (id INTEGER PRIMARY KEY);\n"
                                      "INSERT INTO NO_SUCH_TABLE VALUES (1);\n");
  std::string text = MiscUtils::File2String(config.c_str());
  const std::string dataDir = "<DataDir>" + veltor::domain::config::CreationScriptDir() + "</DataDir>";
  // Must come before Start, so the agent reads the changed directory from its configuration.
  text.replace(text.find(dataDir), dataDir.size(), "<DataDir>" + scripts + "</DataDir>");
  WriteFile(config, text);
  Start();
  // The reply carries the whole chain: CreateContext's text, the profile directory, the file that
  // failed and SQLite's reason. The default context's database fails at the start in the same way,
  // but InitTree just logs it, so the agent is up to answer.
  EXPECT_EQ(Outcome(Ask(Create("acme"))), "ERROR Context created but its databases could not be made [acme] in " +
                                              Profile("context_acme") +
                                              ": IPDRCONTROL.SQDB: no such table: NO_SUCH_TABLE");
  // The configuration database was made; the refused one holds nothing of its script.
  EXPECT_EQ(Sql(Profile("context_acme") + "/VELTORCONFIG.SQDB", "SELECT Version FROM VELTOR_DB_VERSION"),
            "8.0.3328\n");
  // Zero bytes means that the CREATE TABLE before the failing statement was undone too.
  EXPECT_EQ(fs::file_size(Profile("context_acme") + "/IPDRCONTROL.SQDB"), 0u);
}

// Covers the three ways of a configuration request: reading a profile as an archive, replacing its
// database by an image, and setting the capture interface. The image put first stays the reference
// that refused images are compared against.
TEST_F(ConfigAgentTest, TransfersProfilesAndSetsTheCaptureInterface) {
  Start();
  ASSERT_EQ(Outcome(Ask(Create("acme"))), "OK 108 Successfully created new context acme");

  // With neither payload nor parameters the request is a read, here of the default context.
  const VRP::Message got = Ask(Config(""));
  ASSERT_EQ(got.command(), VRP::Message_Command_CONTEXT_CONFIG_RESPONSE) << got.DebugString();
  EXPECT_EQ(got.context_config_response().context_name(), "");
  EXPECT_EQ(got.context_config_response().profile(), "profile0");
  const std::string archive = domain.Dir() + "/ctx.tar.gz";
  // Written to a file so that tar itself can say whether the archive is readable and what it
  // holds.
  WriteFile(archive, got.context_config_response().config_archive());
  const std::string listing = RunTool({"tar", "-tzvf", archive});
  for (const char* member : {"./VELTORCONFIG.SQDB", "./lua/", "./thresholds/"})
    EXPECT_NE(listing.find(member), std::string::npos) << listing;
  // The pattern IPDR*.SQDB must have kept the other database out.
  EXPECT_EQ(listing.find("IPDR"), std::string::npos) << listing;

  // A put replaces the profile's database with exactly the image sent.
  namespace cfgdb = veltor::domain::config;
  const std::string image = domain.Dir() + "/new.sqdb";
  ASSERT_EQ(cfgdb::EnsureDatabase(cfgdb::CreationScriptDir() + "/crdb.sql3", image), 1);
  // Sets a known start for the interface steps: eth0 active, eth1 inactive. The extra table shows
  // that tables beyond the configuration's own are accepted.
  Sql(image, "DELETE FROM VELTOR_CAPTURE_PROFILES;"
             "INSERT INTO VELTOR_CAPTURE_PROFILES (ProfileName, Description, RowStatus, Adapter)"
             " VALUES ('eth0', '', 'Active', 'eth0');"
             "INSERT INTO VELTOR_CAPTURE_PROFILES (ProfileName, Description, RowStatus, Adapter)"
             " VALUES ('eth1', '', 'Inactive', 'eth1');"
             "CREATE TABLE SITE_NOTES (Note VARCHAR);");
  VRP::Message put = Config("acme");
  put.mutable_context_config_request()->set_config_payload(MiscUtils::File2String(image.c_str()));
  // A payload takes the request to PutConfigBulk, so this parameter must have no effect; the
  // comparison below would show a change.
  put.mutable_context_config_request()->add_set_params()->set_name("ignored");
  ASSERT_EQ(Ask(put).command(), VRP::Message_Command_CONTEXT_CONFIG_RESPONSE);
  const std::string stored = Profile("context_acme") + "/VELTORCONFIG.SQDB";
  // cmp exits with 0 when the files are equal byte for byte, and RunTool reports another status as
  // a failure.
  RunTool({"cmp", image, stored});

  // Only a sound database replaces the context's one: not its header alone, nor a torn copy, nor nothing.
  const std::string real = MiscUtils::File2String(image.c_str());
  // The image must be clearly longer than the 4096 bytes kept below, or the cut would not make a
  // torn copy.
  ASSERT_GE(real.size(), 8192u);
  // The length 24 keeps the NUL inside the header text and the one that ends the literal. The last
  // payload is empty but set, so it counts as a put and has to be refused, not answered as a read.
  for (const std::string& payload : {std::string("not a database"), std::string("SQLite format 3\0garbage", 24),
                                     real.substr(0, 4096), std::string()}) {
    SCOPED_TRACE(payload.size());
    VRP::Message bad = Config("acme");
    bad.mutable_context_config_request()->set_config_payload(payload);
    EXPECT_EQ(Ask(bad).command(), VRP::Message_Command_ERROR_RESPONSE);
    // Checked after each refusal: the stored database must still be the image put before.
    RunTool({"cmp", image, stored});
  }
  // Nor a sound database without the configuration's tables and their columns (its own, further ones allowed).
  struct Unfit {
    std::string sql;  // run on a copy of the creation script's database; on an empty file when empty
    std::string lack;
  };
  // An empty database, one table missing, and a table that is there but lacks a needed column.
  const std::vector<Unfit> unfit = {
      {"", "no table VELTOR_DB_VERSION"},
      {"DROP TABLE VELTOR_PLUGINS;", "no table VELTOR_PLUGINS"},
      {"DROP TABLE VELTOR_PROTOCOLS; CREATE TABLE VELTOR_PROTOCOLS (id INTEGER PRIMARY KEY, Label VARCHAR);",
       "table VELTOR_PROTOCOLS has no column GUID"},
  };
  for (const Unfit& u : unfit) {
    SCOPED_TRACE(u.lack);
    const std::string file = domain.Dir() + "/unfit.sqdb";
    // The file of the case before must go, so that each case starts from a new database.
    fs::remove(file);
    if (u.sql.empty()) {
      // Making and dropping a table leaves a valid database file without tables. Without a write,
      // SQLite would leave the file empty and the soundness check would refuse it first.
      Sql(file, "CREATE TABLE t (a); DROP TABLE t;");
    } else {
      ASSERT_EQ(cfgdb::EnsureDatabase(cfgdb::CreationScriptDir() + "/crdb.sql3", file), 1);
      Sql(file, u.sql);
    }
    // Shows that the file is undamaged, so the refusal below comes from the schema check.
    ASSERT_EQ(Sql(file, "PRAGMA quick_check"), "ok\n");
    VRP::Message bad = Config("acme");
    bad.mutable_context_config_request()->set_config_payload(MiscUtils::File2String(file.c_str()));
    EXPECT_EQ(Outcome(Ask(bad)), "ERROR Refused configuration image for " + Profile("context_acme") +
                                     ": not a configuration database (" + u.lack + ")");
    RunTool({"cmp", image, stored});
  }
  // The refused images were staged in this directory, and the guard must have removed each copy.
  for (const auto& entry : fs::directory_iterator(Profile("context_acme")))
    EXPECT_EQ(entry.path().filename().string().find(".VELTORCONFIG"), std::string::npos) << "staged copy left";

  // The first name is valid but has no directory; the second is stopped by the name check before a
  // path is built.
  const std::vector<std::pair<std::string, std::string>> failing = {
      {"nope", "Context doesnt exist at " + store + "/domain0/context_nope"},
      {"../etc", "Invalid context name [../etc]"},
  };
  for (const auto& [name, text] : failing) EXPECT_EQ(Outcome(Ask(Config(name))), "ERROR " + text);
  VRP::Message otherProfile = Config("acme");
  // A valid profile name without a directory: the read is refused and must not create it.
  otherProfile.mutable_context_config_request()->set_profile("profile9");
  EXPECT_EQ(Ask(otherProfile).command(), VRP::Message_Command_ERROR_RESPONSE);
  EXPECT_FALSE(fs::exists(store + "/domain0/context_acme/profile9"));

  // The capture interface: an existing adapter becomes the only active one; a new one is added active.
  const auto setInterface = [&](const std::string& adapter) {
    // The second parameter is one SetParamConfig does not know, so these calls also show that it
    // is passed over.
    VRP::Message m = Config("acme");
    VRP::NameValue* p = m.mutable_context_config_request()->add_set_params();
    p->set_name("interface");
    p->set_value(adapter);
    VRP::NameValue* other = m.mutable_context_config_request()->add_set_params();
    other->set_name("snaplen");
    other->set_value("100");
    return Ask(m);
  };
  // eth1 already has a row, so the update finds it; eth0, active until now, must become inactive.
  ASSERT_EQ(setInterface("eth1").command(), VRP::Message_Command_CONTEXT_CONFIG_RESPONSE);
  EXPECT_EQ(Sql(stored, "SELECT Adapter FROM VELTOR_CAPTURE_PROFILES WHERE RowStatus='Active'"), "eth1\n");
  // No row has eth3, so the update changes nothing and the insert adds an active one.
  ASSERT_EQ(setInterface("eth3").command(), VRP::Message_Command_CONTEXT_CONFIG_RESPONSE);
  EXPECT_EQ(Sql(stored, "SELECT Adapter FROM VELTOR_CAPTURE_PROFILES WHERE RowStatus='Active'"), "eth3\n");
  // eth0, eth1 and eth3: the switch to eth1 before added no row.
  EXPECT_EQ(Sql(stored, "SELECT count(*) FROM VELTOR_CAPTURE_PROFILES"), "3\n");
  // A context straight from the creation script, where the inserted row is the only one and can be
  // read without a filter.
  ASSERT_EQ(Outcome(Ask(Create("full"))), "OK 108 Successfully created new context full");
  VRP::Message full = Config("full");
  VRP::NameValue* p = full.mutable_context_config_request()->add_set_params();
  p->set_name("interface");
  p->set_value("eth2");
  ASSERT_EQ(Ask(full).command(), VRP::Message_Command_CONTEXT_CONFIG_RESPONSE);
  // sqlite3 parts the columns with "|". The names in the query show that the unnamed values of the
  // INSERT landed in the right columns.
  EXPECT_EQ(Sql(Profile("context_full") + "/VELTORCONFIG.SQDB",
                "SELECT ProfileName, Description, RowStatus, Adapter, AF_FanoutGroupID, EnableERSPAN FROM "
                "VELTOR_CAPTURE_PROFILES"),
            "eth2|Inserted using veltor domain tool eth2|Active|eth2|0|False\n");
}

// Follows the numbered pushes of one run: 1 and 2 for two writes, 3 for a put, 4 for a write after
// it, 5 and 6 for a new context. An extra or missing push would shift the numbers that follow.
TEST_F(ConfigAgentTest, PushesEveryWrittenDatabaseToThePairedHub) {
  ASSERT_NO_FATAL_FAILURE(MakeDefaultContext());
  Start();
  auto hub = domain.StartAgent("hub0");
  ASSERT_TRUE(WaitForText(domain.AgentLog("hub0"), "REGISTRATION SUCCESS"));
  const std::string db = Profile("context0") + "/VELTORCONFIG.SQDB";
  // Waits for the watch, so that the first write below falls under it.
  ASSERT_TRUE(WaitForText(log, "iNotify watch added " + db));
  const std::string hubLog = domain.AgentLog("hub0");
  for (int write = 1; write <= 2; ++write) {
    SCOPED_TRACE(write);
    // Each round adds one row, so push 1 must hold one row and push 2 two. This shows that the hub
    // gets the state after the write and not an older copy.
    Sql(db, "INSERT INTO VELTOR_HOME_NETWORKS VALUES (NULL, 'v4', '10.0." + std::to_string(write) + ".0', '24')");
    ASSERT_TRUE(WaitForText(hubLog, "config push " + std::to_string(write) + " context=default"));
    ASSERT_TRUE(WaitForText(log, "Got response " + db));
    const std::string pushed = domain.Dir() + "/log/hub0/push-" + std::to_string(write) + ".sqdb";
    EXPECT_EQ(Sql(pushed, "SELECT count(*) FROM VELTOR_HOME_NETWORKS"), std::to_string(write) + "\n");
    // The copy is taken from a database in use, so it has to be checked for being whole.
    EXPECT_EQ(Sql(pushed, "PRAGMA integrity_check"), "ok\n");
  }
  // Two writes give exactly two pushes; a repeated one would be counted here.
  EXPECT_EQ(CountText(hubLog, "config push "), 2);

  // A bulk put replaces the file by a rename: the new database is watched and pushed as it stands.
  VRP::Message put = Config("");
  // The image is the hub's own first copy, which differs from the stored database by one row, so
  // the put brings a real change.
  put.mutable_context_config_request()->set_config_payload(
      MiscUtils::File2String((domain.Dir() + "/log/hub0/push-1.sqdb").c_str()));
  ASSERT_EQ(Ask(put).command(), VRP::Message_Command_CONTEXT_CONFIG_RESPONSE);
  ASSERT_TRUE(WaitForText(hubLog, "config push 3 context=default"));
  RunTool({"cmp", domain.Dir() + "/log/hub0/push-3.sqdb", db});
  // An inotify watch on a file follows the file and not its name. After the rename this write is
  // seen only if the new file got a watch of its own.
  Sql(db, "DELETE FROM VELTOR_HOME_NETWORKS");
  ASSERT_TRUE(WaitForText(hubLog, "config push 4 context=default"));

  // A new context gets its watch, is pushed once as it stands, and then for every write, under its own name.
  ASSERT_EQ(Ask(Create("x")).command(), VRP::Message_Command_OK_RESPONSE);
  const std::string xdb = Profile("context_x") + "/VELTORCONFIG.SQDB";
  ASSERT_TRUE(WaitForText(log, "iNotify watch added " + xdb));
  ASSERT_TRUE(WaitForText(hubLog, "config push 5 context=x"));
  // Sent after push 5 was seen, so that the write cannot be merged into the first push of the
  // context.
  Sql(xdb, "DELETE FROM VELTOR_HOME_NETWORKS");
  ASSERT_TRUE(WaitForText(hubLog, "config push 6 context=x"));
  ASSERT_EQ(Ask(Delete("x")).command(), VRP::Message_Command_OK_RESPONSE);
  EXPECT_TRUE(WaitForText(log, "iNotify watch removed " + xdb));
  // Removing a watched database must end its watch and not the thread that serves the other
  // contexts.
  EXPECT_EQ(CountText(log, "Config Notify thread quitting"), 0);
}

TEST_F(ConfigAgentTest, AStoreMadeAtTheStartIsWatchedAtOnceAndNotPushedUntilWritten) {
  // No store yet: the agent makes it before its watcher starts, so the watcher neither waits nor pushes the
  // fresh default database (a hub without a default context would refuse it); the first push is of the
  // context made next.
  Start();
  auto hub = domain.StartAgent("hub0");
  ASSERT_TRUE(WaitForText(domain.AgentLog("hub0"), "REGISTRATION SUCCESS"));
  // The watch is already on the default database when the context is created, so a push of that
  // database would have come first and taken number 1.
  ASSERT_TRUE(WaitForText(log, "iNotify watch added " + Profile("context0") + "/VELTORCONFIG.SQDB"));
  ASSERT_EQ(Ask(Create("x")).command(), VRP::Message_Command_OK_RESPONSE);
  const std::string hubLog = domain.AgentLog("hub0");
  ASSERT_TRUE(WaitForText(hubLog, "config push 1 context="));
  // The space after the name ends it, so the first push must be of exactly "x".
  EXPECT_EQ(CountText(hubLog, "config push 1 context=x "), 1) << MiscUtils::File2String(hubLog.c_str());
  // The watcher logs this text when it finds no store; here it must find one at its first look.
  EXPECT_EQ(CountText(log, "Waiting for valid"), 0);
}

TEST_F(ConfigAgentTest, PushesADatabasePutRightAfterItsContextWasCreated) {
  // An engine uploads its primed database moments after its context was made, before the watcher has a
  // watch on the new database: the hub must still receive what was put.
  ASSERT_NO_FATAL_FAILURE(MakeDefaultContext());
  Start();
  auto hub = domain.StartAgent("hub0");
  ASSERT_TRUE(WaitForText(domain.AgentLog("hub0"), "REGISTRATION SUCCESS"));
  ASSERT_TRUE(WaitForText(log, "iNotify watch added " + Profile("context0") + "/VELTORCONFIG.SQDB"));
  // No wait for a watch between this and the put, because that gap is what the test is about.
  ASSERT_EQ(Ask(Create("main")).command(), VRP::Message_Command_OK_RESPONSE);
  ASSERT_NO_FATAL_FAILURE(PutWithHomeNetwork("main", "192.0.2.0"));
  // The context may be pushed as created before it is pushed as put, so the row is searched for in
  // several pushes.
  EXPECT_TRUE(PushedWithHomeNetwork("main", "192.0.2.0"));
}

TEST_F(ConfigAgentTest, PushesTheStoreThatAppearedWhileTheWatcherWaited) {
  // A file where domain0 belongs keeps the agent from making the store, so the watcher waits for it. The
  // store then appears whole, and a database is put at once, before the watcher has looked again.
  fs::create_directories(store);
  // A file in the place of the directory makes the creation of domain0 fail, while the agent
  // itself still starts.
  WriteFile(store + "/domain0", "");
  Start();
  auto hub = domain.StartAgent("hub0");
  ASSERT_TRUE(WaitForText(domain.AgentLog("hub0"), "REGISTRATION SUCCESS"));
  // Shows that the watcher has already looked once and found nothing before the store appears.
  ASSERT_TRUE(WaitForText(log, "Waiting for valid domain root"));
  namespace cfgdb = veltor::domain::config;
  // Built aside and moved into place by one rename, so the watcher cannot meet a store that is
  // half made.
  const std::string staged = domain.Dir() + "/staged-domain0";
  for (const char* context : {"context0", "context_main"}) {
    fs::create_directories(staged + "/" + context + "/profile0");
    ASSERT_EQ(cfgdb::EnsureDatabase(cfgdb::CreationScriptDir() + "/crdb.sql3",
                                    staged + "/" + context + "/profile0/VELTORCONFIG.SQDB"), 1);
  }
  // The file has to go first: a directory cannot be renamed onto a plain file.
  fs::remove(store + "/domain0");
  fs::rename(staged, store + "/domain0");
  // Sent straight after the rename. The row must reach the hub although no watch can be relied on
  // yet.
  ASSERT_NO_FATAL_FAILURE(PutWithHomeNetwork("main", "198.51.100.0"));
  EXPECT_TRUE(PushedWithHomeNetwork("main", "198.51.100.0"));
}

// `keep` becomes restore_mode, which on an add asks for the backup back and on a remove asks to
// keep one. The rules go into an add alone.
VRP::Message FeedRequest(bool add, const std::string& feedId, const std::vector<std::string>& nodes, bool keep,
                         const std::string& rules = "") {
  VRP::Message m;
  m.set_command(VRP::Message_Command_NODE_CONFIG_REQUEST);
  VRP::NodeConfigRequest_IntelFeed* feed =
      add ? m.mutable_node_config_request()->mutable_add_feed() : m.mutable_node_config_request()->mutable_remove_feed();
  feed->set_feed_id(feedId);
  for (const std::string& n : nodes) feed->add_user_nodes(n);
  feed->set_restore_mode(keep);
  if (add) feed->set_rules(rules);
  return m;
}

TEST_F(ConfigAgentTest, FeedRegistryRecordsItsNodesAndKeepsOrRemovesTheRules) {
  Start();
  // Both spellings below, in braces with small letters and plain with capitals, must lead to this
  // one directory.
  const std::string dir = store + "/domain0/allcontexts/feeds/feed-0A1B2C3D-0000-1111-2222-33334444AAAA";
  const std::string braced = "{0a1b2c3d-0000-1111-2222-33334444aaaa}";
  const std::string plain = "0A1B2C3D-0000-1111-2222-33334444AAAA";
  const auto present = [&](const std::string& name) { return fs::exists(dir + "/" + name); };
  const auto content = [&](const std::string& name) { return MiscUtils::File2String((dir + "/" + name).c_str()); };

  // One id of the three is invalid. The request still succeeds and the two valid nodes are
  // recorded.
  EXPECT_EQ(Outcome(Ask(FeedRequest(true, braced, {"probe0", "probe-1", "probe1"}, false, "<rules>one</rules>"))),
            "OK 118 Added feed");
  for (const char* node : {"probe0", "probe1"}) EXPECT_EQ(content(std::string("usedby.") + node), "we're using this feed");
  EXPECT_FALSE(present("usedby.probe-1"));
  EXPECT_EQ(content("rules.xml"), "<rules>one</rules>");
  EXPECT_GE(CountText(log, "Invalid userid - only alphanumeric allowed probe-1"), 1);

  struct Step {
    VRP::Message request;
    std::string outcome;
    std::vector<std::string> present, absent;
    std::string rules;  // what rules.xml holds afterwards, when present
  };
  // Each step starts from the files the one before left. Rules "one" stay while probe1 uses the
  // feed, become the backup, and come back although "two" was sent. After a removal without a
  // backup the last add asks for a restore, finds none and writes "three".
  const std::vector<Step> steps = {
      {FeedRequest(false, plain, {"probe0"}, false), "OK 118 Not removing feed, used by other probes",
       {"usedby.probe1", "rules.xml"}, {"usedby.probe0"}, "<rules>one</rules>"},
      {FeedRequest(false, braced, {"probe1"}, true), "OK 118 Backed up feed", {"_rules.xml_backup"},
       {"usedby.probe1", "rules.xml"}, ""},
      {FeedRequest(true, plain, {"probe1"}, true, "<rules>two</rules>"), "OK 118 Restored feed",
       {"usedby.probe1", "rules.xml"}, {"_rules.xml_backup"}, "<rules>one</rules>"},
      {FeedRequest(false, plain, {"probe1"}, false), "OK 118 Removed feed", {}, {"usedby.probe1", "rules.xml"}, ""},
      {FeedRequest(true, plain, {"probe1"}, true, "<rules>three</rules>"), "OK 118 Added feed", {"rules.xml"}, {},
       "<rules>three</rules>"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.outcome);
    EXPECT_EQ(Outcome(Ask(step.request)), step.outcome);
    for (const std::string& name : step.present) EXPECT_TRUE(present(name)) << name;
    for (const std::string& name : step.absent) EXPECT_FALSE(present(name)) << name;
    // Empty means that the step leaves no rules.xml to compare.
    if (!step.rules.empty()) { EXPECT_EQ(content("rules.xml"), step.rules); }
  }
  VRP::Message neither;
  neither.set_command(VRP::Message_Command_NODE_CONFIG_REQUEST);
  neither.mutable_node_config_request();
  EXPECT_EQ(Outcome(Ask(neither)), "OK 118 Nothing to do ");
  // Ids without a GUID would all share one directory "feed-": each is refused, and no directory appears.
  for (const std::string id : {"", "sales-feed", "{}", "0A1B2C3D-0000-1111-2222"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Outcome(Ask(FeedRequest(true, id, {"probe0"}, false, "<rules>other</rules>"))),
              "ERROR Feed id '" + id + "' holds no GUID");
    EXPECT_EQ(Outcome(Ask(FeedRequest(false, id, {"probe0"}, false))), "ERROR Feed id '" + id + "' holds no GUID");
  }
  // Just the directory of the valid feed may be there after the refused ids.
  EXPECT_EQ(std::distance(fs::directory_iterator(store + "/domain0/allcontexts/feeds"), fs::directory_iterator()), 1);
  EXPECT_EQ(content("rules.xml"), "<rules>three</rules>");
}

// The store's root is reached through a symbolic link, as an installation that moved it to a larger disk has.
class ConfigAgentLinkedStoreTest : public ConfigAgentTest {
 protected:
  // The base class names the store without making it, so the link can take its place before the
  // agent starts.
  void SetUp() override {
    ConfigAgentTest::SetUp();
    fs::create_directories(domain.Dir() + "/disk/store");
    fs::create_directory_symlink(domain.Dir() + "/disk/store", store);
  }
};

// Reads two files chunk by chunk through the linked root and compares the copies, then tries three
// paths that lead out of the feeds directory and an offset that cannot be reached.
TEST_F(ConfigAgentLinkedStoreTest, FileRequestServesChunksOfTheFeedsDirectoryAndNothingElse) {
  const std::string feeds = store + "/domain0/allcontexts/feeds";
  const std::string dir = feeds + "/feed-0A1B2C3D-0000-1111-2222-33334444AAAA";
  fs::create_directories(dir);
  // Its name begins with "feeds", so a check that compares the start of the path without a
  // separator would let it through.
  fs::create_directories(store + "/domain0/allcontexts/feeds2");
  fs::create_directories(store + "/domain0/context0/profile0");
  // 100000 bytes make one full chunk of 65536 and a rest of 34464; the second file is exactly one
  // chunk long.
  std::string large(100000, '\0'), exact(65536, '\0');
  // The bytes depend on their position, so a chunk from a wrong offset changes the checksum. The
  // term i / 251 keeps the pattern from repeating each 256 bytes.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 251);
  for (size_t i = 0; i < exact.size(); ++i) exact[i] = static_cast<char>(i * 13 + 5);
  WriteFile(dir + "/rules.xml", large);
  WriteFile(dir + "/exact.bin", exact);
  WriteFile(store + "/domain0/allcontexts/feeds2/secret.txt", "secret");
  WriteFile(store + "/domain0/context0/profile0/VELTORCONFIG.SQDB", "database");
  WriteFile(domain.Dir() + "/outside.txt", "outside");
  // The link lies inside the feed's directory but its target is outside the store.
  fs::create_symlink(domain.Dir() + "/outside.txt", dir + "/link.txt");
  Start();

  const auto request = [](const std::string& name, int64_t offset) {
    VRP::Message m;
    m.set_command(VRP::Message_Command_FILE_REQUEST);
    m.mutable_file_request()->set_file_name(name);
    m.mutable_file_request()->set_offset(offset);
    return m;
  };
  // The last chunk gives -1 as next offset and sets eof. A file of exactly 65536 bytes reports the
  // end one request later: the first answer is a full chunk without eof, the second holds 0 bytes.
  // The names vary in braces and case and must find the same files.
  const struct {
    std::string name;
    int64_t offset;
    size_t bytes;
    int64_t next;
    bool eof;
  } chunks[] = {
      {"feed-0A1B2C3D-0000-1111-2222-33334444AAAA/rules.xml", 0, 65536, 65536, false},
      {"feed-{0a1b2c3d-0000-1111-2222-33334444aaaa}/rules.xml", 65536, 34464, -1, true},
      {"feed-0A1B2C3D-0000-1111-2222-33334444AAAA/exact.bin", 0, 65536, 65536, false},
      {"feed-0a1b2c3d-0000-1111-2222-33334444aaaa/exact.bin", 65536, 0, -1, true},
  };
  std::string rules, exactCopy;
  for (const auto& c : chunks) {
    SCOPED_TRACE(c.name + " @" + std::to_string(c.offset));
    const VRP::Message reply = Ask(request(c.name, c.offset));
    ASSERT_EQ(reply.command(), VRP::Message_Command_FILE_RESPONSE) << Outcome(reply);
    const VRP::FileResponse& r = reply.file_response();
    // The name comes back in the spelling of the request, not in the cleaned one.
    EXPECT_EQ(r.file_name(), c.name);
    EXPECT_EQ(r.data().size(), c.bytes);
    EXPECT_EQ(r.next_offset(), c.next);
    EXPECT_EQ(r.eof(), c.eof);
    (c.name.find("rules") != std::string::npos ? rules : exactCopy) += r.data();
  }
  const std::string copies = domain.Dir() + "/copies";
  fs::create_directories(copies);
  WriteFile(copies + "/rules.xml", rules);
  WriteFile(copies + "/exact.bin", exactCopy);
  // sha1sum prints 40 hex digits and then the path; the path differs between copy and source and
  // is cut off.
  const auto sha1 = [](const std::string& path) { return RunTool({"sha1sum", path}).substr(0, 40); };
  EXPECT_EQ(sha1(copies + "/rules.xml"), sha1(dir + "/rules.xml"));
  EXPECT_EQ(sha1(copies + "/exact.bin"), sha1(dir + "/exact.bin"));

  // Three ways out: up with "..", through a symbolic link, and into the neighbour with a similar
  // name.
  for (const std::string name : {"../../context0/profile0/VELTORCONFIG.SQDB",
                                  "feed-0A1B2C3D-0000-1111-2222-33334444AAAA/link.txt", "../feeds2/secret.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(Outcome(Ask(request(name, 0))),
                ::testing::StartsWith("ERROR SECURITY ALERT - can only do FileRequest within the feeds directory f="));
  }
  // The path is allowed here, so the answer must be about the offset and not the security message.
  EXPECT_THAT(Outcome(Ask(request("feed-0A1B2C3D-0000-1111-2222-33334444AAAA/rules.xml", -1))),
              ::testing::StartsWith("ERROR Failure in seek to position : -1"));
}

}  // namespace
}  // namespace veltor::test
