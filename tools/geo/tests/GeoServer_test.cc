// veltor_geoserver as built, on data of the test's own, asked by an outside Python client.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>

#include "common/VeltTime.h"
#include "idl/tests/support/PeerProcess.h"
#include "idl/tests/support/PythonSchemas.h"
#include "tools/geo/tests/GeoTestSupport.h"

using namespace veltor::geo::test;
using veltor::test::CPeerProcess;
using veltor::test::TempDir;
using veltor::test::WriteFile;

namespace {

const std::string kClient = "/usr/bin/python3 " VELTOR_TEST_DATA "/geo_client.py";

std::string Config(const TempDir& dir, const std::string& zmq, int reloadSecs, const std::string& user = "root.root",
                   const std::string& log = "log", const std::string& pidFile = "gs.pid") {
  return "<veltorGeo><App><User>" + user + "</User></App><Logging><Logdir>" + dir.path() + "/" + log +
         "</Logdir><GeoLoglevel>DBG</GeoLoglevel></Logging><GeoServer><ZmqConnection>" + zmq +
         "</ZmqConnection><BaseDir>" + dir.path() + "/data</BaseDir><BGPRoutesDir>" + dir.path() +
         "/routes</BGPRoutesDir><ReloadSecs>" + std::to_string(reloadSecs) + "</ReloadSecs><PidFile>" + dir.path() +
         "/" + pidFile + "</PidFile></GeoServer></veltorGeo>";
}

TEST(GeoServerStart, CommandLineAndConfiguration) {
  TempDir dir;
  const std::string good = dir / "good.xml";
  WriteFile(good, Config(dir, "ipc://" + dir.path() + "/s/geo", 0));
  WriteFile(dir / "nozmq.xml", "<c><GeoServer><BaseDir>/x</BaseDir></GeoServer></c>");
  WriteFile(dir / "emptyzmq.xml", "<c><GeoServer><ZmqConnection></ZmqConnection></GeoServer></c>");
  WriteFile(dir / "baduser.xml", "<c><App><User>nosuchuser.nosuchgroup</User></App><GeoServer><ZmqConnection>"
                                 "ipc:///nonexistent/x</ZmqConnection></GeoServer></c>");
  const std::string usage = "Usage : veltor_geoserver [ --version ] [-demon | -nodemon ]  config-file \n";
  struct Case {
    std::string args;
    int status;
    std::string out, err;  // pieces
  } cases[] = {
      {"--version", 0, "8.0.3027\n", ""},
      {"--version extra", 0, "8.0.3027\n", ""},
      {"--help", 0, usage, ""},
      {"", 255, usage, ""},
      {"-nodemon", 255, usage, ""},
      {"-demon", 255, usage, ""},
      {"-nodemon " + good + " x", 255, usage, ""},
      {"-other " + good, 255, usage, ""},
      {"-nodemon " + (dir / "missing.xml"), 255, usage, "\n\nInvalid config file " + dir.path() + "/missing.xml\n"},
      {"-demon good.xml", 255, "", "Specify full pathnames with -demon : good.xml \n"},
      {"-nodemon " + (dir / "nozmq.xml"), 255, "", "Node not found: //GeoServer/ZmqConnection"},
      {"-nodemon " + (dir / "emptyzmq.xml"), 255, "",
       "Missing //GeoServer/ZmqConnection in config file " + dir.path() + "/emptyzmq.xml"},
  };
  for (const auto& c : cases) {
    RunResult r = RunCommand("cd " + dir.path() + " && " + Program("veltor_geoserver") + " " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args << ": " << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
  }
  if (geteuid() == 0) {
    RunResult r = RunCommand(Program("veltor_geoserver") + " -nodemon " + (dir / "baduser.xml"));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("veltor_geoserver: "), std::string::npos) << r.err;
    EXPECT_NE(access("/nonexistent", F_OK), 0);
  }
}

class GeoServer : public ::testing::Test {
 protected:
  void Start(int reloadSecs, const std::string& user = "root.root") {
    mkdir((dir / "data").c_str(), 0755);
    mkdir((dir / "routes").c_str(), 0755);
    mkdir((dir / "log").c_str(), 0755);
    ASSERT_EQ(RunCommand(kClient + " make " + (dir / "data") + " 1 11").status, 0);
    ASSERT_EQ(RunCommand(kClient + " make " + (dir / "data") + " 3 12").status, 0);
    MakeAsKeys(dir / "data/ASKEYS.SQT", {{"64501", "AS-ONE", "First network"},
                                         {"64502", "AS-TWO", ""},
                                         {"64503", "OLD", "old row"},
                                         {"64503", "NEW", "later row"},
                                         {"AS64504", "LETTERS", "reads as zero"}});
    endpoint = "ipc://" + dir.path() + "/not/yet/geo.sock";
    WriteFile(dir / "geo.xml", Config(dir, endpoint, reloadSecs, user));
    server = std::make_unique<CPeerProcess>(
        std::vector<std::string>{Program("veltor_geoserver"), "-nodemon", dir / "geo.xml"});
    ASSERT_TRUE(WaitForFileText(Log(), "veltor_geoserver ready : ROUTER bind() on " + endpoint)) << Log();
  }
  void TearDown() override {
    if (server) server->Signal(SIGKILL);
  }
  std::string Log() const { return dir / "log/gs-001.log"; }
  std::vector<std::string> Ask(const std::string& requests) {
    RunResult r = RunCommand(kClient + " " + veltor::test::PythonSchemaDir() + " " + endpoint + " " + requests);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    size_t pos = 0, end;
    while ((end = r.out.find('\n', pos)) != std::string::npos) {
      lines.push_back(r.out.substr(pos, end - pos));
      pos = end + 1;
    }
    return lines;
  }
  TempDir dir;
  std::string endpoint;
  std::unique_ptr<CPeerProcess> server;
};

TEST_F(GeoServer, GreetsLooksUpAndRefuses) {
  // A PID file naming another live program (this test) is taken over.
  WriteFile(dir / "gs.pid", std::to_string(getpid()));
  Start(0);
  EXPECT_TRUE(WaitForFileText(Log(), "reload_secs=0"));
  EXPECT_TRUE(WaitForFileText(Log(), "Preloaded GeoIP data in "));
  EXPECT_TRUE(WaitForFileText(Log(), "PID " + std::to_string(server->pid()) + " written to file "));
  EXPECT_EQ(veltor::test::ReadFile(dir / "gs.pid"), std::to_string(server->pid()));

  // The daemon's clock: time() reads a coarser one, which can still show the last second after it.
  const long before = CVeltTime::now_tv_sec();
  auto hello = Ask("hello:station-9");
  const long after = CVeltTime::now_tv_sec();
  ASSERT_EQ(hello.size(), 1u);
  const std::string prefix = "command: HELLO_RESPONSE hello_response { node_id: \"veltor_geoserver\" station_id: "
                             "\"station-9\" greeting: \"hello from veltor_geoserver\" local_time_secs: ";
  ASSERT_EQ(hello[0].rfind(prefix, 0), 0u) << hello[0];
  const long greeted = std::stol(hello[0].substr(prefix.size()));
  EXPECT_GE(greeted, before);
  EXPECT_LE(greeted, after);

  EXPECT_EQ(Ask("lookup " + (dir / "data") + " 3"), std::vector<std::string>{"ok"});

  EXPECT_EQ(Ask("asn:64501,64502,64503,0,99"),
            std::vector<std::string>{
                "command: ASN_LOOKUP_RESPONSE asn_lookup_response { details { as_number: 64501 label: \"AS-ONE\" "
                "description: \"First network\" } details { as_number: 64502 label: \"AS-TWO\" description: \"\" } "
                "details { as_number: 64503 label: \"NEW\" description: \"later row\" } details { as_number: 0 "
                "label: \"LETTERS\" description: \"reads as zero\" } details { as_number: 99 } }"});

  // An unserved command, a body that does not decode, and the server answering on after both.
  auto refused = Ask("code:3 hex:0aff hello:after");
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0], "command: ERROR_RESPONSE error_response { original_command: 3 error_code: -1 "
                        "error_message: \"veltor_geoserver: unsupported command\" }");
  EXPECT_NE(refused[1].find("error_message: \"Error handling VRP Request : "), std::string::npos) << refused[1];
  EXPECT_NE(refused[2].find("station_id: \"after\""), std::string::npos) << refused[2];
  EXPECT_EQ(Ask("twice"), (std::vector<std::string>{"first", "second"}));

  // ReloadSecs 0: a newer generation is never taken, however many requests pass.
  ASSERT_EQ(RunCommand(kClient + " make " + (dir / "data") + " 0x10 13").status, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Ask("lookup " + (dir / "data") + " 3"), std::vector<std::string>{"ok"});
  EXPECT_EQ(veltor::test::ReadFile(Log()).find("GeoServerData: reloaded"), std::string::npos);
}

uid_t OwnerOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

TEST_F(GeoServer, RunsAsItsUserRefusesASecondStartAndDetaches) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the server drops to another user";
  constexpr uid_t kNobody = 65534;
  // Everything the server makes lies in places only the dropped user can reach if the drop came first.
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  for (const char* sub : {"log", "log2"}) {
    ASSERT_EQ(mkdir((dir / sub).c_str(), 0755), 0);
    ASSERT_EQ(chown((dir / sub).c_str(), kNobody, kNobody), 0);
  }
  Start(0, "nobody.nogroup");
  const std::string status = veltor::test::ReadFile("/proc/" + std::to_string(server->pid()) + "/status");
  EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nGid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
  for (const std::string& made : {Log(), dir / "gs.pid", dir / "not/yet"}) EXPECT_EQ(OwnerOf(made), kNobody) << made;

  RunResult second = RunCommand(Program("veltor_geoserver") + " -nodemon " + (dir / "geo.xml"));
  EXPECT_EQ(second.status, 255);
  EXPECT_NE(second.err.find("veltor_geoserver: already running pidfile=" + (dir / "gs.pid")), std::string::npos)
      << second.err;
  EXPECT_EQ(veltor::test::ReadFile(dir / "gs.pid"), std::to_string(server->pid()));

  // -demon: the starting process returns at once and the detached server answers and owns its PID file.
  const std::string endpoint2 = "ipc://" + dir.path() + "/demon.sock";
  WriteFile(dir / "demon.xml", Config(dir, endpoint2, 0, "nobody.nogroup", "log2", "demon.pid"));
  struct KillFromPidFile {
    std::string path, config;
    ~KillFromPidFile() { veltor::test::SignalFromPidFile(path, SIGKILL, config); }
  } reaper{dir / "demon.pid", dir / "demon.xml"};
  RunResult demon = RunCommand(Program("veltor_geoserver") + " -demon " + (dir / "demon.xml"));
  ASSERT_EQ(demon.status, 0) << demon.err;
  ASSERT_TRUE(WaitForFileText(dir / "log2/gs-001.log", "veltor_geoserver ready : ROUTER bind() on " + endpoint2));
  const pid_t detached = static_cast<pid_t>(std::stol(veltor::test::ReadFile(dir / "demon.pid")));
  const std::string cmdline = veltor::test::ReadFile("/proc/" + std::to_string(detached) + "/cmdline");
  EXPECT_NE(cmdline.find("veltor_geoserver"), std::string::npos);
  EXPECT_EQ(getsid(detached), detached);
  RunResult hello = RunCommand(kClient + " " + veltor::test::PythonSchemaDir() + " " + endpoint2 + " hello:d");
  EXPECT_NE(hello.out.find("station_id: \"d\""), std::string::npos) << hello.out << hello.err;
}

TEST_F(GeoServer, ReloadsNewerData) {
  Start(2);
  EXPECT_EQ(Ask("lookup " + (dir / "data") + " 3"), std::vector<std::string>{"ok"});
  ASSERT_EQ(RunCommand(kClient + " make " + (dir / "data") + " 0x10 13").status, 0);
  ASSERT_TRUE(WaitForFileText(Log(), "reloaded " + dir.path() + "/data/incoming_0x10_GeoLite2-ASN-Blocks-IPv6.csv "
                                     "prefixes="));
  EXPECT_EQ(Ask("lookup " + (dir / "data") + " 0x10"), std::vector<std::string>{"ok"});

  // The loaded file goes and a lower-numbered copy is left: that copy is taken again.
  for (const char* feed : {"Country-Blocks-IPv4", "Country-Blocks-IPv6", "ASN-Blocks-IPv4", "ASN-Blocks-IPv6"})
    unlink((dir.path() + "/data/incoming_0x10_GeoLite2-" + feed + ".csv").c_str());
  ASSERT_TRUE(WaitForFileText(Log(), "reloaded " + dir.path() + "/data/incoming_3_GeoLite2-ASN-Blocks-IPv6.csv"));
  EXPECT_EQ(Ask("lookup " + (dir / "data") + " 3"), std::vector<std::string>{"ok"});

  // A newer file that cannot be read is refused and the data in use answers on.
  ASSERT_EQ(symlink("gone", (dir / "data/incoming_20_GeoLite2-ASN-Blocks-IPv4.csv").c_str()), 0);
  ASSERT_TRUE(WaitForFileText(Log(), "GeoServerData: failed to load " + dir.path() +
                                         "/data/incoming_20_GeoLite2-ASN-Blocks-IPv4.csv err="));
  EXPECT_EQ(Ask("lookup " + (dir / "data") + " 3"), std::vector<std::string>{"ok"});

  // ASKEYS.SQT replaced by a rename is read again.
  MakeAsKeys(dir / "data/ASKEYS.new", {{"64501", "RENAMED", "Renamed network"}});
  ASSERT_EQ(rename((dir / "data/ASKEYS.new").c_str(), (dir / "data/ASKEYS.SQT").c_str()), 0);
  ASSERT_TRUE(WaitForFileText(Log(), "GeoServerData: reloaded 1 ASN names from " + dir.path() + "/data/ASKEYS.SQT"));
  EXPECT_NE(Ask("asn:64501")[0].find("RENAMED"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(GeoServer, AnswersBgpQueries) {
  const std::string routes = dir / "routes";
  mkdir(routes.c_str(), 0755);
  const std::string db = routes + "/10.1.1.1_routes.db.sqlite3";
  MakeRouteDb(db, {{"10.0.0.0/8", "174 15169"}, {"10.1.0.0/16", "174 15169 36040"}, {"192.0.2.0/24", "15169 174"},
                   {"198.51.100.0/24", "15169"}},
              {{"2001:db8::/32", "6939 15169"}});
  const uint64_t T = 1700000000;
  MakeRouteDb(routes + "/10.1.1.1_routes.db.sqlite3." + std::to_string(T), {{"10.0.0.0/8", "1 2"}}, {});
  MakeRouteDb(routes + "/10.1.1.1_routes.db.sqlite3.0x65554280", {{"10.0.0.0/8", "3 4"}}, {});  // T + 86400
  MakeRouteDb(routes + "/v4only_routes.db.sqlite3", {{"10.0.0.0/8", "7 8"}}, {}, false);
  ASSERT_EQ(symlink(db.c_str(), (routes + "/alias_routes.db.sqlite3").c_str()), 0);
  // What a receiver writing leaves beside its databases: no peers of their own.
  veltor::test::WriteFile(db + "-wal", "");
  veltor::test::WriteFile(routes + "/10.1.1.1_routes.db.sqlite3." + std::to_string(T) + "-journal", "");
  Start(0);

  struct Case {
    std::string request, reply;
  } cases[] = {
      {"bgp:", "bgp_query_response { error: \"missing query_type\" }"},
      {"bgp:query_type:PREFIX router:'a-b'", "bgp_query_response { error: \"invalid router\" }"},
      {"bgp:query_type:PREFIX router:'../x'", "bgp_query_response { error: \"invalid router\" }"},
      {"bgp:query_type:BEST_MATCH router:'10.1.1.1' targets:'10.%'", "bgp_query_response { error: \"invalid prefix\" }"},
      {"bgp:query_type:PREFIX router:'10.9.9.9'", "bgp_query_response { error: \"unable to find a routes database\" }"},
      {"hex:08a201920a0c0807220831302e312e312e31",  // query_type 7, router 10.1.1.1
        "bgp_query_response { route_db: \"" + db + "\" error: \"unsupported query_type\" }"},
      {"bgp:query_type:PREFIX router:'10.1.1.1' targets:'2001:db8::/32' targets:'10.0.0.0/8' targets:'10.0.0.0/9'",
       "bgp_query_response { route_db: \"" + db + "\" routes { target: \"10.0.0.0/8\" prefix: \"10.0.0.0/8\" hops { "
       "as_number: 174 } hops { as_number: 15169 } } routes { target: \"2001:db8::/32\" prefix: \"2001:db8::/32\" "
       "hops { as_number: 6939 } hops { as_number: 15169 } } }"},
      {"bgp:query_type:ASN router:'10.1.1.1' as_numbers:15169",
       "bgp_query_response { route_db: \"" + db + "\" routes { target: \"15169\" prefix: \"10.0.0.0/8\" hops { "
       "as_number: 174 } hops { as_number: 15169 } } routes { target: \"15169\" prefix: \"10.1.0.0/16\" hops { "
       "as_number: 174 } hops { as_number: 15169 } hops { as_number: 36040 } } routes { target: \"15169\" prefix: "
       "\"2001:db8::/32\" hops { as_number: 6939 } hops { as_number: 15169 } } }"},
      {"bgp:query_type:BEST_MATCH router:'10.1.1.1' targets:'10.1.2.3' targets:'11.0.0.1'",
       "bgp_query_response { route_db: \"" + db + "\" routes { target: \"10.1.2.3\" prefix: \"10.1.0.0/16\" hops { "
       "as_number: 174 } hops { as_number: 15169 } hops { as_number: 36040 } } }"},
      {"bgp:query_type:PREFIX router:'10.1.1.1' time:" + std::to_string(T) + " targets:'10.0.0.0/8'",
       "bgp_query_response { route_db: \"" + db + "." + std::to_string(T) + "\" routes { target: \"10.0.0.0/8\" "
       "prefix: \"10.0.0.0/8\" hops { as_number: 1 } hops { as_number: 2 } } }"},
      {"bgp:query_type:PREFIX router:'10.1.1.1' time:" + std::to_string(T + 1) + " targets:'10.0.0.0/8'",
       "bgp_query_response { route_db: \"" + db + ".0x65554280\" routes { target: \"10.0.0.0/8\" "
       "prefix: \"10.0.0.0/8\" hops { as_number: 3 } hops { as_number: 4 } } }"},
  };
  for (const auto& c : cases) {
    std::string request = c.request;
    std::replace(request.begin(), request.end(), '\'', '"');
    auto reply = Ask("'" + request + "'");
    ASSERT_EQ(reply.size(), 1u) << c.request;
    EXPECT_EQ(reply[0], "command: BGP_QUERY_RESPONSE " + c.reply) << c.request;
  }

  // Summary: every database, the alias, the database without PREFIX_PATHS_V6 partly filled and logged.
  auto summary = Ask("'bgp:query_type:SUMMARY router:\"a-b\"'");
  ASSERT_EQ(summary.size(), 1u);
  for (const std::string& piece :
       {std::string("collector_status: \"Veltor BGP Route Receiver status file not found\""),
        std::string("peer_summaries { peer: \"alias\" link_target: \"10.1.1.1\" }"),
        std::string("peer_summaries { peer: \"10.1.1.1\" ipv4_prefixes: 4 ipv6_prefixes: 1 first_as_counts { "),
        std::string("first_as_counts { as_number: 15169 count: 2 }"),
        std::string("first_as_counts { as_number: 174 count: 2 }"),
        std::string("peer_summaries { peer: \"10.1.1.1\" ipv4_prefixes: 1 ipv6_prefixes: 0 first_as_counts { "
                    "as_number: 1 count: 1 } }"),
        std::string("peer_summaries { peer: \"v4only\" ipv4_prefixes: 1 }")})
    EXPECT_NE(summary[0].find(piece), std::string::npos) << piece << "\n" << summary[0];
  size_t peers = 0;
  for (size_t at = summary[0].find("peer_summaries {"); at != std::string::npos;
       at = summary[0].find("peer_summaries {", at + 1))
    ++peers;
  EXPECT_EQ(peers, 5u) << summary[0];
  EXPECT_TRUE(WaitForFileText(Log(), "BGPQuery: summary failed for " + routes + "/v4only_routes.db.sqlite3 err="));

  // Best match of many targets against the reference, and the same routes from the tool.
  std::mt19937 rng(5);
  Rows v4, v6;
  for (int i = 0; i < 3000; ++i) {
    int len = 8 + static_cast<int>(rng() % 25);
    uint32_t a = ((i % 7 ? 10u : 100u) << 24) | (rng() & 0x00ffffffu);
    a &= len == 32 ? 0xffffffffu : ~(0xffffffffu >> len);
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u/%d", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255, len);
    v4.push_back({text, "174 " + std::to_string(64512 + rng() % 50)});
  }
  for (int i = 0; i < 300; ++i) {
    int len = 32 + 16 * static_cast<int>(rng() % 2);
    char text[64];
    std::snprintf(text, sizeof text, "2001:%x:%x::/%d", static_cast<unsigned>(rng() % 4),
                  len > 32 ? static_cast<unsigned>(rng() % 3) : 0u, len);
    v6.push_back({text, "6939 " + std::to_string(rng() % 100)});
  }
  MakeRouteDb(routes + "/big_routes.db.sqlite3", v4, v6);
  EXPECT_EQ(Ask("best " + routes + "/big_routes.db.sqlite3 big 9"), std::vector<std::string>{"ok"});

  // The server and the tool asked the same questions find the same routes ("prefix  path").
  const auto serverRoutes = [](const std::string& reply) {
    std::vector<std::string> found;
    static const std::regex route(R"re(prefix: "([^"]+)"((?: hops \{ as_number: \d+ \})*))re");
    static const std::regex hop(R"re(as_number: (\d+))re");
    for (std::sregex_iterator r(reply.begin(), reply.end(), route), end; r != end; ++r) {
      std::string line = (*r)[1].str() + " ";
      const std::string hops = (*r)[2].str();
      for (std::sregex_iterator h(hops.begin(), hops.end(), hop); h != end; ++h) line += " " + (*h)[1].str();
      found.push_back(line);
    }
    return found;
  };
  const auto toolRoutes = [](const std::string& out) {
    std::vector<std::string> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> columns;
      std::istringstream fields(line);
      for (std::string column; std::getline(fields, column, '\t');) columns.push_back(column);
      if (columns.size() == 4) found.push_back(columns[1] + "  " + columns[2]);
    }
    return found;
  };
  struct Both {
    std::string tool, server;
  } both[] = {
      {"-p 2001:db8::/32 10.0.0.0/8 10.0.0.0/9 192.0.2.0/24",
       "query_type:PREFIX targets:'2001:db8::/32' targets:'10.0.0.0/8' targets:'10.0.0.0/9' targets:'192.0.2.0/24'"},
      {"-a 15169", "query_type:ASN as_numbers:15169"},
      {"-a 174 6939", "query_type:ASN as_numbers:174 as_numbers:6939"},
      {"-B -p 10.1.2.3 10.200.0.1 11.0.0.1 2001:db8::1", "query_type:BEST_MATCH targets:'10.1.2.3' targets:'10.200.0.1' "
                                                       "targets:'11.0.0.1' targets:'2001:db8::1'"},
  };
  for (const auto& c : both) {
    RunResult tool = RunCommand(Program("veltor_bgpquery") + " -b " + routes + " -r 10.1.1.1 -t " + c.tool);
    ASSERT_EQ(tool.status, 0) << c.tool << ": " << tool.err;
    std::string request = "bgp:router:'10.1.1.1' " + c.server;
    std::replace(request.begin(), request.end(), '\'', '"');
    auto reply = Ask("'" + request + "'");
    ASSERT_EQ(reply.size(), 1u) << c.server;
    auto fromTool = toolRoutes(tool.out);
    auto fromServer = serverRoutes(reply[0]);
    std::sort(fromTool.begin(), fromTool.end());
    std::sort(fromServer.begin(), fromServer.end());
    EXPECT_FALSE(fromTool.empty()) << c.tool;
    EXPECT_EQ(fromServer, fromTool) << c.tool << "\n" << tool.out << "\n" << reply[0];
  }
}

}  // namespace

namespace {

long PeakKiB(pid_t pid) {
  const std::string status = veltor::test::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// Hostile data files and requests: the server starts, answers each with its refusal and serves on.
TEST_F(GeoServer, RefusesHostileFilesAndRequests) {
  mkdir((dir / "data").c_str(), 0755);
  mkdir((dir / "routes").c_str(), 0755);
  // The newest ASN IPv4 copy is a FIFO: opening it for reading would wait for a writer that never comes.
  ASSERT_EQ(mkfifo((dir / "data/incoming_99_GeoLite2-ASN-Blocks-IPv4.csv").c_str(), 0644), 0);
  // The newest ASN IPv6 copy holds generation 3's rows around a line of 256 MiB.
  ASSERT_EQ(RunCommand(kClient + " make " + (dir / "data") + " 3 12").status, 0);
  const std::string rows = veltor::test::ReadFile(dir / "data/incoming_3_GeoLite2-ASN-Blocks-IPv6.csv");
  const size_t header = rows.find('\n') + 1;
  {
    std::ofstream out(dir / "data/incoming_40_GeoLite2-ASN-Blocks-IPv6.csv", std::ios::binary);
    out << rows.substr(0, header);
    const std::string piece(1 << 20, 'x');
    for (int i = 0; i < 256; ++i) out << piece;
    out << "\n" << rows.substr(header);
    ASSERT_TRUE(out.good());
  }
  ASSERT_EQ(mkfifo((dir / "routes/fifo_routes.db.sqlite3").c_str(), 0644), 0);
  MakeRouteDb(dir / "routes/10.1.1.1_routes.db.sqlite3", {{"10.1.0.0/16", "174 15169"}},
              {{"2001:db8::/32", "6939 15169"}});
  Start(0);
  EXPECT_TRUE(WaitForFileText(Log(), "GeoServerData: failed to load " + dir.path() +
                                         "/data/incoming_99_GeoLite2-ASN-Blocks-IPv4.csv err=not a regular file"));
  EXPECT_TRUE(WaitForFileText(Log(), "/data/incoming_40_GeoLite2-ASN-Blocks-IPv6.csv: skipped 1 lines longer than"));
  // The rows after the long line are there ...
  const std::string row = rows.substr(header, rows.find('\n', header) - header);
  const std::string address = row.substr(0, row.find('/'));
  const std::string asn = row.substr(row.find(',') + 1, row.find(',', row.find(',') + 1) - row.find(',') - 1);
  auto found = Ask("ip:" + address);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].find("asn: \"" + asn + "\""), std::string::npos) << row << "\n" << found[0];
  // ... and the line was never held whole.
  EXPECT_LT(PeakKiB(server->pid()), 192 * 1024);

  // Codes the schema does not name get the error reply, with the code sent; a known but unserved one too.
  for (const long code : {0L, 3L, 99L, 157L, 164L, 1048576L}) {
    auto reply = Ask("raw:" + std::to_string(code));
    ASSERT_EQ(reply.size(), 1u) << code;
    EXPECT_EQ(reply[0], "command: ERROR_RESPONSE error_response { original_command: " + std::to_string(code) +
                            " error_code: -1 error_message: \"veltor_geoserver: unsupported command\" }")
        << code;
  }
  EXPECT_TRUE(WaitForFileText(Log(), "[REQ] Unknown command received code = 1048576"));

  // Prefix lengths beyond the family's are refused for a best match; lengths within it are answered.
  const std::string db = dir / "routes/10.1.1.1_routes.db.sqlite3";
  struct Case {
    std::string request, reply;
  } cases[] = {
      {"query_type:BEST_MATCH router:'10.1.1.1' targets:'2001:db8::1/2147483647'", "error: \"invalid prefix\""},
      {"query_type:BEST_MATCH router:'10.1.1.1' targets:'2001:db8::1/129'", "error: \"invalid prefix\""},
      {"query_type:BEST_MATCH router:'10.1.1.1' targets:'2001:db8::1/99999999999999999999'",
       "error: \"invalid prefix\""},
      {"query_type:BEST_MATCH router:'10.1.1.1' targets:'10.1.2.3/33'", "error: \"invalid prefix\""},
      {"query_type:BEST_MATCH router:'10.1.1.1' targets:'10.1.2.3/2147483647'", "error: \"invalid prefix\""},
      {"query_type:BEST_MATCH router:'10.1.1.1' targets:'2001:db8::1/32' targets:'10.1.2.3/32'",
       "route_db: \"" + db + "\" routes { target: \"2001:db8::1/32\" prefix: \"2001:db8::/32\" hops { as_number: "
       "6939 } hops { as_number: 15169 } } routes { target: \"10.1.2.3/32\" prefix: \"10.1.0.0/16\" hops { "
       "as_number: 174 } hops { as_number: 15169 } }"},
      // A FIFO under a database's name is no database; opening it would hold the server.
      {"query_type:PREFIX router:'fifo' targets:'10.1.0.0/16'", "error: \"unable to find a routes database\""},
  };
  for (const auto& c : cases) {
    std::string request = "bgp:" + c.request;
    std::replace(request.begin(), request.end(), '\'', '"');
    auto reply = Ask("'" + request + "'");
    ASSERT_EQ(reply.size(), 1u) << c.request;
    EXPECT_EQ(reply[0], "command: BGP_QUERY_RESPONSE bgp_query_response { " + c.reply + " }") << c.request;
  }
  auto summary = Ask("'bgp:query_type:SUMMARY'");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_NE(summary[0].find("peer_summaries { peer: \"fifo\" }"), std::string::npos) << summary[0];
  EXPECT_TRUE(WaitForFileText(Log(), "BGPQuery: summary failed for " + dir.path() +
                                         "/routes/fifo_routes.db.sqlite3 err=not a regular file"));
  auto hello = Ask("hello:still-up");
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_NE(hello[0].find("station_id: \"still-up\""), std::string::npos) << hello[0];
}

}  // namespace

namespace {

// The receiver's status file (a fixed path) is a FIFO: the server's summary and the tool's report say it is
// not found instead of waiting for a writer.
TEST_F(GeoServer, ReceiverStatusThatIsNotARegularFileIsNotRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts a scratch /usr/local in a namespace of its own";
  for (const char* sub : {"data", "routes", "log"}) mkdir((dir / sub).c_str(), 0755);
  MakeRouteDb(dir / "routes/10.1.1.1_routes.db.sqlite3", {{"10.1.0.0/16", "174 15169"}}, {});
  endpoint = "ipc://" + dir.path() + "/geo.sock";
  WriteFile(dir / "geo.xml", Config(dir, endpoint, 0));
  const std::string ask = "timeout 60 " + kClient + " " + veltor::test::PythonSchemaDir() + " " + endpoint +
                          " 'bgp:query_type:SUMMARY' 'hello:after'";
  const int status = RunWithScratchUsrLocal([&] {
    if (mkfifo("/usr/local/var/log/veltor-probe/zudadar.status", 0644) != 0) return 10;
    WriteFile(dir / "tool.out", RunCommand("timeout 60 " + Program("veltor_bgpquery") + " -s").out);
    CPeerProcess geo({Program("veltor_geoserver"), "-nodemon", dir / "geo.xml"});
    if (!WaitForFileText(Log(), "veltor_geoserver ready : ROUTER bind() on " + endpoint)) return 11;
    WriteFile(dir / "server.out", RunCommand(ask).out);
    geo.Signal(SIGKILL);
    return 0;
  });
  ASSERT_EQ(status, 0);
  const std::string notFound = "Veltor BGP Route Receiver status file not found";
  EXPECT_EQ(veltor::test::ReadFile(dir / "tool.out").rfind("BGP Route Receiver Process Status\n" + notFound + "\n", 0),
            0u)
      << veltor::test::ReadFile(dir / "tool.out");
  const std::string answered = veltor::test::ReadFile(dir / "server.out");
  EXPECT_NE(answered.find("collector_status: \"" + notFound + "\""), std::string::npos) << answered;
  EXPECT_NE(answered.find("peer_summaries { peer: \"10.1.1.1\" ipv4_prefixes: 1"), std::string::npos) << answered;
  EXPECT_NE(answered.find("station_id: \"after\""), std::string::npos) << answered;
}

}  // namespace
